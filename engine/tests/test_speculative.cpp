// Speculative sampling: greedy output equal to plain greedy output for
// several draft/target pairs, the number of proposals per state, batches
// mixing speculating and ordinary states, the token counts of the
// penalties, the prefix cache, and the drafts that are refused.
#include <unistd.h>

#include <functional>
#include <memory>

#include "gguf2wz.h"
#include "test_sampling_util.h"

using namespace sampling_test;

namespace {

// One model file loaded twice on one context: `plain` as it is, `speculative` with
// a draft model attached.
struct model_pair {
    // Both models are loaded on this context and share what it holds, such as the prefix cache.
    engine_context* ctx = nullptr;
    completion_model* plain = nullptr;
    completion_model* speculative = nullptr;

    // The target is loaded twice so that weights changed in memory in one copy leave the other
    // alone. k_max is fixed when the draft is attached, so a test of another value needs a new
    // pair.
    model_pair(const std::string& target_path, const std::string& draft_path, int k_max) {
        ctx = engine_context_create(2, 0);
        plain = completion_model_load(ctx, target_path.c_str());
        speculative = completion_model_load(ctx, target_path.c_str());
        completion_model_set_sps_model(speculative, draft_path.c_str(), k_max);
    }
    ~model_pair() {
        // The models go before the context they were loaded on.
        completion_model_free(speculative);
        completion_model_free(plain);
        engine_context_free(ctx);
    }
    // A copy would free the same three objects a second time.
    model_pair(const model_pair&) = delete;
    model_pair& operator=(const model_pair&) = delete;
};

// Writes a small generated model and returns its path, which the caller must unlink. Equal type,
// settings, seed and scale give equal weights; the pair whose draft is always right relies on
// that.
std::string write_model(const std::string& type, const settings_t& settings,
                        const std::string& file, uint64_t seed, float scale = 0.3f) {
    mkmodel_options o;
    o.type = type;
    o.settings = settings;
    o.scale = scale;
    o.seed = seed;
    const std::string path = unique_path(file);
    EXPECT_EQ(mkmodel_write(o, path.c_str()), "");
    return path;
}

struct run_result {
    std::vector<int32_t> tokens;
    int finish;
    int n_accepted, n_drafted;
};

// Runs one state alone to its end. The counters are copied out before the state is freed, so the
// result stays usable afterwards.
run_result generate(completion_model* mdh, const std::vector<int32_t>& prompt,
                    const generation_params& p) {
    generation_state* zq = generation_state_create(mdh, prompt.data(), (int)prompt.size(), &p);
    run_result r;
    r.tokens = run_all(mdh, {zq})[0];
    r.finish = zq->finish;
    r.n_accepted = zq->n_accepted;
    r.n_drafted = zq->n_drafted;
    generation_state_free(zq);
    return r;
}

// A draft/target pair: files written by `make` (target path, draft path),
// and what the acceptance must show.
struct pair_case {
    const char* name;
    std::function<bool(std::string*, std::string*)> make;  // false: skip
    std::function<void(model_pair&)> adjust;               // changes weights in memory
    // ANY puts no condition on how many proposals are accepted. ALL requires every proposal to be
    // accepted, and NONE requires that none is and that the plain output lacks the draft's fixed
    // token.
    enum { ANY, ALL, NONE } acceptance;
};

std::vector<pair_case> pair_cases() {
    std::vector<pair_case> v;
    // Target and draft have unrelated weights, so the output must come out right whatever the
    // draft proposes.
    v.push_back({"random draft",
                 [](std::string* t, std::string* d) {
                     *t = write_model("gpt2", {}, "t_gpt2.bin", 1);
                     *d = write_model("gpt2", {{"n_layer", "1"}}, "d_gpt2.bin", 2);
                     return true;
                 },
                 nullptr, pair_case::ANY});
    // Both files use seed 3 and the same settings, so in greedy mode the draft picks what the
    // target picks and each proposal is accepted.
    v.push_back({"same model (always right)",
                 [](std::string* t, std::string* d) {
                     *t = write_model("llama", {}, "t_llama.bin", 3);
                     *d = write_model("llama", {}, "d_llama.bin", 3);
                     return true;
                 },
                 nullptr, pair_case::ALL});
    // The longest prompt has 16 tokens and up to 40 follow, more than the window of 24, so the
    // stream can slide while proposals are being made and dropped.
    v.push_back({"first layer of a sliding-window model",
                 [](std::string* t, std::string* d) {
                     *t = write_model("mistral", {{"n_layer", "3"}, {"sliding_window", "24"}},
                                      "t_mistral.bin", 4);
                     *d = unique_path("d_mistral.bin");
                     return mkmodel_first_layers(t->c_str(), d->c_str(), 1) == "";
                 },
                 nullptr, pair_case::ANY});
    v.push_back({"fixed draft (always wrong)",
                 [](std::string* t, std::string* d) {
                     *t = write_model("gpt2", {}, "t2_gpt2.bin", 5);
                     *d = write_model("gpt2", {}, "d2_gpt2.bin", 6);
                     return true;
                 },
                 // The draft always proposes token 3, which this target
                 // never chooses greedily (checked below).
                 [](model_pair& m) {
                     // The eight live tokens get -5 and the rest -1e4. Token 3 is then raised to
                     // 5, which makes it the draft's greedy choice at every position. This must
                     // follow fix_logits, which writes every output row.
                     const double peak[8] = {-5, -5, -5, -5, -5, -5, -5, -5};
                     fix_logits(m.speculative->sps_model->trf_state, peak);
                     wz_set1_f32_1d(m.speculative->sps_model->trf_state->proj_f.tensor, 3, 5.0f);
                 },
                 pair_case::NONE});
    v.push_back({"real model and its first two layers",
                 [](std::string* t, std::string* d) {
                     const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
                     // Without the shared model file the pair is skipped instead of failing.
                     if (access(gguf.c_str(), R_OK) != 0) return false;
                     *t = unique_path("stories260K.bin");
                     *d = unique_path("stories260K_2.bin");
                     // The second step reads the file the first one writes, so the order matters.
                     return gguf_to_model(gguf.c_str(), t->c_str()) == "" &&
                            mkmodel_first_layers(t->c_str(), d->c_str(), 2) == "";
                 },
                 nullptr, pair_case::ANY});
    return v;
}

TEST(SpeculativeGreedy, EqualsPlainGreedy) {
    for (const pair_case& c : pair_cases()) {
        SCOPED_TRACE(c.name);
        std::string target, draft;
        if (!c.make(&target, &draft)) {
            printf("skipped %s: no shared data\n", c.name);
            continue;
        }
        // A new pair is loaded for each k_max, so `adjust` has to be applied again to the fresh
        // weights.
        for (int k_max = 1; k_max <= 4; k_max++) {
            SCOPED_TRACE(k_max);
            model_pair m(target, draft, k_max);
            if (c.adjust) c.adjust(m);
            const int V = m.plain->trf_state->n_logits;
            int accepted = 0, drafted = 0;
            for (int i = 0; i < 3; i++) {
                // Prompt lengths are 2, 9 and 16, each with its own seed.
                const std::vector<int32_t> prompt = random_prompt(2 + 7 * i, V, 40 + i);
                generation_params p;
                generation_params_init(&p);
                p.max_new_tokens = 40;
                const run_result want = generate(m.plain, prompt, p);
                const run_result got = generate(m.speculative, prompt, p);
                EXPECT_EQ(got.tokens, want.tokens) << "prompt " << i;
                EXPECT_EQ(got.finish, want.finish) << "prompt " << i;
                // This guards the assumption behind NONE: if the target chose token 3 by itself, a
                // proposal would rightly be accepted and the count of 0 below would be wrong.
                if (c.acceptance == pair_case::NONE) {
                    for (int32_t t : want.tokens) ASSERT_NE(t, 3) << "the fixed draft would be right";
                }
                accepted += got.n_accepted;
                drafted += got.n_drafted;
            }
            // Without this the comparison would also pass if no proposal had ever been made.
            EXPECT_GT(drafted, 0);
            if (k_max == 4) printf("%s: %d of %d proposals accepted\n", c.name, accepted, drafted);
            if (c.acceptance == pair_case::ALL) {
                EXPECT_EQ(accepted, drafted);
            }
            if (c.acceptance == pair_case::NONE) {
                EXPECT_EQ(accepted, 0);
            }
        }
        // The files are needed until the last k_max, because every model_pair loads them again.
        unlink(target.c_str());
        unlink(draft.c_str());
    }
}

// The proposals per state: b = min(R / k - 1, k_max) for k speculating
// states when k <= R / 2, else none (R 16, k_max 4); a state one token short
// of its limit samples normally.
TEST(SpeculativeStep, ProposalsPerState) {
    const std::string target = write_model("gpt2", {}, "b_gpt2.bin", 1);
    const std::string draft = write_model("gpt2", {}, "b_draft.bin", 2);
    model_pair m(target, draft, 4);
    fix_logits(m.speculative->sps_model->trf_state);  // never proposes its end of text
    // Traced: 1 state gives min(16 - 1, 4) = 4; 3 states give 16 / 3 = 5 in integers, so 4; 8
    // states give 2 - 1 = 1; 9 is more than 16 / 2, so 0. In the last row the first step uses one
    // of the two tokens, leaving one, so nothing is proposed.
    const struct {
        int states, max_new, b;
    } table[] = {{1, 20, 4}, {3, 20, 4}, {8, 20, 1}, {9, 20, 0}, {1, 2, 0}};
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.states << " states, " << row.max_new << " tokens");
        generation_params p;
        generation_params_init(&p);
        p.max_new_tokens = row.max_new;
        std::vector<generation_state*> states;
        const std::vector<int32_t> prompt = random_prompt(5, m.speculative->trf_state->n_logits, 1);
        for (int i = 0; i < row.states; i++)
            states.push_back(generation_state_create(m.speculative, prompt.data(), 5, &p));
        // The counters are global and keep growing, so a snapshot is taken and the difference is
        // checked.
        const generation_counters before = generation_stats;
        // The first step takes in the prompts and the second is the decoding step, where proposals
        // are made. The run list is built anew for each step.
        for (int step = 0; step < 2; step++) {
            list_link run;
            list_init(&run);
            for (auto* zq : states) generation_list_insert(&run, zq);
            generation_step(m.speculative, &run);
        }
        for (auto* zq : states) {
            EXPECT_EQ(zq->sps_k, row.b);
            EXPECT_GE(zq->n_new_tokens, 1);
            // n_drafted must be positive exactly where proposals are expected. The row count below
            // equals the number of states even with 4 proposals, so a speculating state counts as
            // one decode row.
            EXPECT_EQ(zq->n_drafted > 0, row.b > 0);
        }
        // One prompt chunk each, then the decoding step's batches.
        EXPECT_EQ(generation_stats.decode_rows - before.decode_rows, row.states);
        for (auto* zq : states) generation_state_free(zq);
    }
    unlink(target.c_str());
    unlink(draft.c_str());
}

// Speculating states (greedy and sampled, one with a penalty) batched with
// ordinary ones (typical sampling, beams) give what each gives alone.
TEST(SpeculativeStep, MixedBatchEqualsAlone) {
    const std::string target = write_model("gpt2", {}, "mix_gpt2.bin", 11);
    const std::string draft = write_model("gpt2", {{"n_layer", "1"}}, "mix_draft.bin", 12);
    // k_max 3: three speculating states get 3 proposals, as one alone does.
    model_pair m(target, draft, 3);
    const int V = m.speculative->trf_state->n_logits;
    std::vector<generation_params> params(5);
    for (auto& p : params) {
        generation_params_init(&p);
        p.max_new_tokens = 30;
    }
    // State 0 keeps the greedy defaults. The sampled states get seeds of their own, so that a
    // second run can repeat their random draws.
    params[1].temperature = 0.9f, params[1].top_k = 0, params[1].seed = 5;
    params[2].typical_p = 0.9f, params[2].top_k = 0, params[2].seed = 6;
    params[3].n_beams = 2;
    params[4].temperature = 1.1f, params[4].top_k = 20, params[4].top_p = 0.9f, params[4].seed = 7,
    params[4].frequency_penalty = 0.3f;
    std::vector<std::vector<int32_t>> prompts;
    for (int i = 0; i < 5; i++) prompts.push_back(random_prompt(3 + 4 * i, V, 60 + i));
    // Each call makes a new state from the same prompt and parameters. The alone and batched runs
    // need separate states, since running one uses up its random sequence.
    auto make = [&](int i) {
        return generation_state_create(m.speculative, prompts[i].data(), (int)prompts[i].size(), &params[i]);
    };
    // A beam state's answer is in best_tokens instead of the tokens handed out step by step, so
    // this must be called before the state is freed.
    auto result = [](generation_state* zq, const std::vector<int32_t>& out) {
        if (zq->n_beams > 1) return std::vector<int32_t>(zq->best_tokens.data, zq->best_tokens.data + zq->best_tokens.len);
        return out;
    };
    std::vector<std::vector<int32_t>> alone;
    for (int i = 0; i < 5; i++) {
        generation_state* zq = make(i);
        // States 2 (typical sampling) and 3 (beams) must not speculate; 0, 1 and 4 must.
        EXPECT_EQ(zq->use_sps, i == 2 || i == 3 ? 0 : 1) << i;
        alone.push_back(result(zq, run_all(m.speculative, {zq})[0]));
        generation_state_free(zq);
    }
    std::vector<generation_state*> states;
    for (int i = 0; i < 5; i++) states.push_back(make(i));
    auto out = run_all(m.speculative, states);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(result(states[i], out[i]), alone[i]) << i;
        // Two empty results would compare equal, so empty ones are ruled out.
        EXPECT_FALSE(alone[i].empty()) << i;
    }
    // Shows that speculation stayed on inside the mixed batch.
    EXPECT_GT(states[1]->n_drafted, 0);
    for (auto* zq : states) generation_state_free(zq);
    unlink(target.c_str());
    unlink(draft.c_str());
}

// With a frequency penalty, the counts after every step are those of the
// tokens handed out so far.
TEST(SpeculativeStep, PenaltyCountsFollowHandedOutTokens) {
    const std::string target = write_model("gpt2", {}, "pen_gpt2.bin", 1);
    const std::string draft = write_model("gpt2", {}, "pen_draft.bin", 2);
    model_pair m(target, draft, 4);
    // Target and draft get different fixed distributions over the same eight tokens, so some
    // proposals are accepted and some rejected; both kinds are needed to test the counts.
    fix_logits(m.speculative->trf_state);
    const double other[8] = {0.5, 2.0, -0.3, 1.0, 1.4, 0.2, 0.9, -1.0};
    fix_logits(m.speculative->sps_model->trf_state, other);
    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = 120;
    p.top_k = 0;
    p.frequency_penalty = 0.5f;
    p.seed = 9;
    const int32_t prompt[] = {1, 2};
    generation_state* zq = generation_state_create(m.speculative, prompt, 2, &p);
    std::vector<int> counts(m.speculative->trf_state->n_logits, 0);
    int steps = 0;
    while (zq->finish == 0) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        generation_step(m.speculative, &run);
        // new_tokens holds what this step handed out, so it is added up before the next step
        // replaces it.
        for (int j = 0; j < zq->n_new_tokens; j++) counts[zq->new_tokens[j]]++;
        // The check runs after every step, so a rejected proposal left in the counts is caught
        // where it happens and not just at the end.
        for (int t = FIRST; t < FIRST + 8; t++)
            ASSERT_EQ(wz_get1_f32_1d(zq->token_counts, t), (float)counts[t]) << "step " << steps;
        steps++;
    }
    // The run ends by its length limit. The penalty takes 0.5 per occurrence, at most 60 over 120
    // tokens, so the live tokens stay far above the -1e4 of the others, end of text included.
    EXPECT_EQ(zq->finish, 2);
    EXPECT_GT(zq->n_accepted, 0);
    EXPECT_LT(zq->n_accepted, zq->n_drafted);
    // One token per step would need about 120 steps for the 120 tokens.
    EXPECT_LT(steps, 100);  // several tokens per step
    generation_state_free(zq);
    unlink(target.c_str());
    unlink(draft.c_str());
}

// The target's stream cache goes to the prefix cache with the tokens it
// holds; the draft state's does not; a later generation that starts from
// the stored prefix gives the plain greedy output.
TEST(SpeculativeStep, PrefixCacheHoldsTargetOnly) {
    const std::string target = write_model("llama", {}, "pc_llama.bin", 3);
    const std::string draft = write_model("llama", {{"n_layer", "1"}}, "pc_draft.bin", 4);
    model_pair m(target, draft, 4);
    engine_context_set_cache_limits(m.ctx, 8, INT64_MAX);
    const std::vector<int32_t> prompt = random_prompt(9, m.speculative->trf_state->n_logits, 5);
    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = 25;
    p.use_prefix_cache = 1;
    const run_result first = generate(m.speculative, prompt, p);
    // One generation leaves one entry; storing the draft's stream as well would show up here or in
    // the draft model's own list below.
    EXPECT_EQ(m.ctx->prefix_count, 1);
    EXPECT_TRUE(list_empty(&m.speculative->sps_model->prefix_entries));
    // The first prompt and reply continued.
    std::vector<int32_t> longer = prompt;
    // The second prompt begins with the first prompt and its reply, so the stored prefix can be
    // used. The extra token 7 makes it longer than anything generated before.
    longer.insert(longer.end(), first.tokens.begin(), first.tokens.end());
    longer.push_back(7);
    const run_result again = generate(m.speculative, longer, p);
    generation_params q = p;
    // The plain model shares the context, so the prefix cache is turned off for the reference,
    // which is then computed from the whole prompt.
    q.use_prefix_cache = 0;
    EXPECT_EQ(again.tokens, generate(m.plain, longer, q).tokens);
    unlink(target.c_str());
    unlink(draft.c_str());
}

// A draft model that cannot serve the target is refused when attached.
TEST(SpeculativeDeathTest, DraftRefused) {
    // In this style the child process starts the test program afresh instead of going on from a
    // fork, which matters once the parent may have threads. The child runs this test again up to
    // the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first two rows fail on the vocabulary. In the third, target and draft use the family's
    // own vocabulary, so what is refused is the model type.
    struct refusal {
        const char* type;
        const char* draft_vocab;  // "": the family's own
        settings_t draft_settings;
        const char* message;
    } table[] = {
        {"gpt2", "spm", {}, "draft model's vocabulary has 384 tokens, the model's 287"},
        {"llama", "words", {}, "draft model's vocabulary has"},
        {"rwkv", "", {}, "key/value caches, not rwkv"},
    };
    for (const refusal& r : table) {
        SCOPED_TRACE(r.message);
        mkmodel_options o;
        o.type = r.type;
        const std::string target = unique_path("refuse_target.bin");
        ASSERT_EQ(mkmodel_write(o, target.c_str()), "");
        // The same options object is reused, so the draft keeps the target's type and differs just
        // in what is set here.
        o.settings = r.draft_settings;
        o.vocab = r.draft_vocab;
        const std::string draft = unique_path("refuse_draft.bin");
        ASSERT_EQ(mkmodel_write(o, draft.c_str()), "");
        EXPECT_EXIT(
            {
                engine_context* ctx = engine_context_create(1, 0);
                completion_model* mdh = completion_model_load(ctx, target.c_str());
                completion_model_set_sps_model(mdh, draft.c_str(), 2);
                exit(0);
            },
            testing::ExitedWithCode(1), r.message);
        // The child leaves through exit, so these lines are reached in the parent alone.
        unlink(target.c_str());
        unlink(draft.c_str());
    }
}

// A draft that always proposes its end of text makes no proposals: the
// state samples as without a draft, and the end of text is not counted.
TEST(SpeculativeStep, DraftEndOfTextEndsProposals) {
    const std::string target = write_model("gpt2", {}, "eot_gpt2.bin", 1);
    const std::string draft = write_model("gpt2", {}, "eot_draft.bin", 2);
    model_pair m(target, draft, 4);
    trf_state* ds = m.speculative->sps_model->trf_state;
    const double low[8] = {-5, -5, -5, -5, -5, -5, -5, -5};
    // fix_logits sets every output row, so the end-of-text row must be raised after it. With 5
    // against -5 and -1e4, end of text is the draft's greedy choice at each position.
    fix_logits(ds, low);
    const int eos = m.speculative->tokenizer->eos_id;
    wz_set1_f32_1d(ds->proj_f.tensor, eos, 5.0f);
    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = 30;
    // The penalty is there so that the state keeps token_counts, which are checked below.
    p.frequency_penalty = 0.5f;
    const std::vector<int32_t> prompt = random_prompt(6, m.speculative->trf_state->n_logits, 3);
    generation_state* zq = generation_state_create(m.speculative, prompt.data(), 6, &p);
    const std::vector<int32_t> out = run_all(m.speculative, {zq})[0];
    EXPECT_EQ(out, generate(m.plain, prompt, p).tokens);
    // The end of text that the draft proposes does not count as a drafted token.
    EXPECT_EQ(zq->n_drafted, 0);
    // The whole vocabulary is compared, so a stray count for the end-of-text token would be found
    // as well.
    std::vector<float> counts(m.speculative->trf_state->n_logits, 0.0f);
    for (int32_t t : out) counts[t] += 1;
    for (int t = 0; t < m.speculative->trf_state->n_logits; t++)
        ASSERT_EQ(wz_get1_f32_1d(zq->token_counts, t), counts[t]) << t;
    generation_state_free(zq);
    unlink(target.c_str());
    unlink(draft.c_str());
}

// A rejection whose residual max(0, p - q) is 0 everywhere (possible only
// through rounding) draws the replacement from the target's distribution,
// not always its highest token id.
TEST(SpeculativeStep, ZeroResidualDrawsFromTarget) {
    const std::string target = write_model("gpt2", {}, "zr_gpt2.bin", 1);
    // The target serves as its own draft because its proposals are not used: the test fills in the
    // draft data by hand and calls sps_verify directly, without generation_step.
    model_pair m(target, target, 1);
    trf_state* s = m.speculative->trf_state;
    const int A = FIRST, B = FIRST + 1;
    generation_params p;
    generation_params_init(&p);
    p.top_k = 0;
    p.max_new_tokens = 10;
    const int32_t prompt[] = {1, 2};
    generation_state* zq = generation_state_create(m.speculative, prompt, 2, &p);
    ASSERT_TRUE(zq->use_sps);
    std::vector<int> got(2, 0);
    for (int trial = 0; trial < 400; trial++) {
        // Target: A and B at 1/2 each. Draft list: both at 0.6, so the
        // proposal A is rejected when u > 5/6 and p - q < 0 everywhere.
        wz_tensor* logits = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_F32, s->n_logits, 2);
        // The logits have two columns, one for the proposal and one for the token that follows if
        // it is accepted. They are filled on the CPU device and then moved to the model's.
        auto* lp = static_cast<float*>(wz_tensor_get_ptr(logits));
        for (int col = 0; col < 2; col++)
            for (int t = 0; t < s->n_logits; t++)
                lp[(int64_t)col * s->n_logits + t] = t == A || t == B ? 0.0f : -1e4f;
        logits = wz_tensor_to_device(logits, s->device);
        // The list is handed to the state through draft_candidates and is not freed here, so it
        // comes from wz_malloc and is allocated anew for each trial.
        auto* items = static_cast<wz_topk_item*>(wz_malloc(2 * sizeof(wz_topk_item)));
        // The two values add up to 1.2 on purpose. A proposal is accepted with probability 0.5 /
        // 0.6 = 5/6, and p - q is -0.1 for both tokens, which leaves no positive residual to draw
        // from.
        items[0] = {0.6f, (uint32_t)A};
        items[1] = {0.6f, (uint32_t)B};
        zq->draft_candidates[0] = {items, 2};
        // The state now looks as if one token, A, had just been proposed.
        zq->sps_k = 1;
        zq->new_tokens[0] = A;
        const int accepted = zq->n_accepted;
        sps_verify(zq, logits);
        // n_accepted is a running total, so an unchanged value means this proposal was rejected.
        // Just those trials count, since an accepted one does not reach the replacement draw.
        if (zq->n_accepted == accepted) {
            ASSERT_EQ(zq->n_new_tokens, 1);
            ASSERT_TRUE(zq->new_tokens[0] == A || zq->new_tokens[0] == B);
            got[zq->new_tokens[0] == B]++;
        }
    }
    // About 67 rejections, split evenly between A and B.
    EXPECT_GT(got[0] + got[1], 30);
    // Of 400 trials about 400 / 6 = 67 are rejected, some 33 for each token, so 10 is a loose
    // bound. A replacement fixed on one token would leave the other at 0.
    EXPECT_GT(got[0], 10);
    EXPECT_GT(got[1], 10);
    generation_state_free(zq);
    unlink(target.c_str());
}

TEST(SpeculativeSampling, KeyComparator) {
    // The order is by token id and not by value. 4000000000 does not fit a signed 32-bit integer,
    // so a comparison that treated ids as signed would put it first.
    wz_topk_item items[] = {{0.1f, 7}, {0.5f, 2}, {0.2f, 4000000000u}, {0.2f, 0}};
    qsort(items, 4, sizeof items[0], trf_cmp_key_asc);
    EXPECT_EQ(items[0].index, 0u);
    EXPECT_EQ(items[1].index, 2u);
    EXPECT_EQ(items[2].index, 7u);
    EXPECT_EQ(items[3].index, 4000000000u);
    // An item compared with itself gives 0, as qsort requires of a consistent comparator.
    EXPECT_EQ(trf_cmp_key_asc(&items[1], &items[1]), 0);
}

}  // namespace
