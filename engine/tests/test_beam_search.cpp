// Beam search against a brute-force search that evaluates every hypothesis
// from scratch (transformer and RWKV), the Whisper rules as tables, the
// length-limit result and the no-speech probability.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "test_generation_util.h"

using namespace gen_test;

namespace {

// Log-probabilities (double) of the token after `seq`, from logits of a
// fresh evaluation of the whole sequence, scaled by 1/T, plus a bias on one
// token.
std::vector<double> fresh_log_probs(trf_state* s, const std::vector<int32_t>& seq, float T,
                                    int bias_token, float bias) {
    stream_cache c{};
    trf_stream_cache_init(s, &c, (int)seq.size(), 1, s->device);
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, (int64_t)seq.size(), 1);
    std::copy(seq.begin(), seq.end(), static_cast<int32_t*>(wz_tensor_get_ptr(t)));
    stream_cache* streams[] = {&c};
    wz_tensor* lg = wz_make_contiguous(wz_tensor_to_cpu_device(trf_eval_logits(s, 1, streams, t, 1)));
    const float* q = static_cast<const float*>(wz_tensor_get_ptr(lg));
    const int V = s->n_logits;
    std::vector<double> x(V);
    for (int v = 0; v < V; v++) x[v] = (double)q[v] / T + (v == bias_token ? bias : 0.0);
    wz_free_tensor(lg);
    trf_stream_cache_free(s, &c);
    const double m = *std::max_element(x.begin(), x.end());
    double z = 0;
    for (double v : x) z += std::exp(v - m);
    for (double& v : x) v = v - m - std::log(z);
    return x;
}

struct ref_beam {
    std::vector<int32_t> tokens;
    double score = 0;
};

struct ref_search {
    std::vector<ref_beam> beams;
    int n_finished = 0;
    std::vector<int32_t> best;
    double best_score = 0;
    int finish = 0;
    int duplicates = 0;

    void record(const std::vector<int32_t>& tokens, double f) {
        if (n_finished == 0 || f > best_score) {
            best = tokens;
            best_score = f;
        }
        n_finished++;
    }

    // One step of the search with every hypothesis re-evaluated.
    void step(trf_state* s, const std::vector<int32_t>& prompt, bool first, float T, int eos,
              float eos_bias) {
        const int n = (int)beams.size();
        const int V = s->n_logits;
        const int rows = first ? 1 : n;
        std::vector<std::vector<double>> lp(rows);
        struct cand {
            double total;
            int64_t index;
        };
        std::vector<cand> cands;
        for (int b = 0; b < rows; b++) {
            std::vector<int32_t> seq = prompt;
            seq.insert(seq.end(), beams[b].tokens.begin(), beams[b].tokens.end());
            lp[b] = fresh_log_probs(s, seq, T, eos, eos_bias);
            for (int t = 0; t < V; t++) cands.push_back({beams[b].score + lp[b][t], (int64_t)b * V + t});
        }
        std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
            return a.total > b.total || (a.total == b.total && a.index < b.index);
        });
        std::vector<int64_t> kept;
        for (size_t j = 0; (int)kept.size() < n; j++) {
            const int b = (int)(cands[j].index / V), t = (int)(cands[j].index % V);
            if (t == eos)
                record(beams[b].tokens, (beams[b].score + lp[b][t]) / (double)(beams[b].tokens.size() + 1));
            else
                kept.push_back(cands[j].index);
        }
        finish = n_finished >= n ? 1 : 0;
        std::vector<int> slot(n, -1);
        std::vector<bool> used(n, false);
        std::vector<int> dups;
        for (int c = 0; c < n; c++) {
            const int src = (int)(kept[c] / V);
            if (!used[src]) {
                used[src] = true;
                slot[c] = src;
            } else {
                dups.push_back(c);
            }
        }
        duplicates += (int)dups.size();
        std::vector<ref_beam> old = beams;
        size_t d = 0;
        for (int b = 0; b < n; b++)
            if (!used[b]) {
                slot[dups[d]] = b;
                beams[b] = old[kept[dups[d]] / V];
                d++;
            }
        for (int c = 0; c < n; c++) {
            const int src = (int)(kept[c] / V);
            beams[slot[c]].tokens.push_back((int32_t)(kept[c] % V));
            beams[slot[c]].score += lp[src][kept[c] % V];
        }
    }

    void at_limit() {
        if (n_finished != 0) return;
        for (const ref_beam& b : beams) record(b.tokens, b.score / (double)(b.tokens.size() + 1));
    }
};

void check_against_brute_force(const char* type, const char* file, int n_beams, int max_new,
                               float T, float eos_bias, int* duplicates, int* finished, int* early) {
    SCOPED_TRACE(type);
    handle h(type, {}, file, 0.5f, 7);
    trf_state* s = h.s;
    const int eos = h.mdh->tokenizer->eos_id;
    const std::vector<int32_t> prompt = random_prompt(5, s->n_logits, 31);
    const logit_bias_item bias[] = {{eos, eos_bias}};
    generation_params p;
    generation_params_init(&p);
    p.n_beams = n_beams;
    p.max_new_tokens = max_new;
    p.temperature = T;
    p.logit_bias = bias;
    p.n_logit_bias = 1;
    generation_state* zq = generation_state_create(h.mdh, prompt.data(), (int)prompt.size(), &p);

    // A state whose result can no longer change ends early; the reference
    // then goes on to its own end and must come to the same result.
    ref_search ref;
    ref.beams.resize(n_beams);
    bool settled = false;
    for (int step = 0;; step++) {
        if (!settled) {
            list_link run;
            list_init(&run);
            generation_list_insert(&run, zq);
            generation_step(h.mdh, &run);
            EXPECT_EQ(zq->n_new_tokens, 0);  // a beam state hands out nothing
        }
        if (step >= max_new) {
            ref.at_limit();
            if (!settled) {
                EXPECT_EQ(zq->finish, 2);
            }
            break;
        }
        ref.step(s, prompt, step == 0, T, eos, eos_bias);
        if (!settled) {
            if (zq->finish == 1 && ref.finish == 0) {
                settled = true;
                (*early)++;
            } else {
                ASSERT_EQ(zq->finish, ref.finish) << "step " << step;
            }
            for (int b = 0; b < n_beams; b++) {
                const beam& got = zq->beams[b];
                const std::vector<int32_t> toks(got.tokens.data, got.tokens.data + got.tokens.len);
                ASSERT_EQ(toks, ref.beams[b].tokens) << "step " << step << " beam " << b;
                EXPECT_NEAR(got.score, ref.beams[b].score, 1e-3) << "step " << step << " beam " << b;
                EXPECT_EQ(zq->cur_tokens[b], ref.beams[b].tokens.back());
            }
        }
        if (ref.finish) break;
    }
    const std::vector<int32_t> best(zq->best_tokens.data, zq->best_tokens.data + zq->best_tokens.len);
    EXPECT_EQ(best, ref.best);
    EXPECT_NEAR(zq->best_score, ref.best_score, 1e-3);
    if (settled)
        EXPECT_LE(zq->n_finished, ref.n_finished);
    else
        EXPECT_EQ(zq->n_finished, ref.n_finished);
    *duplicates += ref.duplicates;
    *finished += ref.n_finished;
    generation_state_free(zq);
}

// The kept cache rows must follow their beams: a search that re-evaluates
// every hypothesis from scratch finds the same beams at every step.
TEST(BeamSearch, MatchesBruteForceTransformer) {
    int dups = 0, finished = 0, early = 0;
    check_against_brute_force("gpt2", "beam_gpt2.bin", 3, 6, 0.8f, 3.0f, &dups, &finished, &early);
    check_against_brute_force("llama", "beam_llama.bin", 4, 5, 1.0f, 0.0f, &dups, &finished, &early);
    // A likely end of text at once, and beams far behind it: the search
    // ends before its limit with the result the full search finds.
    check_against_brute_force("gpt2", "beam_gpt2.bin", 3, 4, 1.5f, 6.0f, &dups, &finished, &early);
    EXPECT_GT(dups, 0);  // rows were copied between beams
    EXPECT_GT(finished, 0);
    EXPECT_GT(early, 0);
}

TEST(BeamSearch, MatchesBruteForceRwkv) {
    int dups = 0, finished = 0, early = 0;
    check_against_brute_force("rwkv", "beam_rwkv.bin", 3, 6, 0.9f, 2.5f, &dups, &finished, &early);
    EXPECT_GT(dups, 0);
}

// The length-limit result: the best live beam by score / (count + 1), the
// lowest beam on ties; a finished hypothesis is kept as it is.
TEST(BeamSearch, LengthLimitResult) {
    generation_state zq{};
    zq.n_beams = 3;
    beam beams[3] = {};
    zq.beams = beams;
    const uint32_t a[] = {5, 6}, b[] = {7, 8, 9}, c[] = {1, 2};
    u32_array_init_copy(&beams[0].tokens, a, 2);
    u32_array_init_copy(&beams[1].tokens, b, 3);
    u32_array_init_copy(&beams[2].tokens, c, 2);
    beams[0].score = -3.0f;  // -1.0 per token
    beams[1].score = -4.0f;  // -1.0: a tie, beam 0 stays
    beams[2].score = -6.0f;
    beam_search_finish_at_limit(&zq);
    EXPECT_EQ(zq.n_finished, 3);
    ASSERT_EQ(zq.best_tokens.len, 2u);
    EXPECT_EQ(zq.best_tokens.data[0], 5u);
    EXPECT_EQ(zq.best_score, -1.0f);

    beams[2].score = 0.0f;  // better, but a hypothesis has finished already
    beam_search_finish_at_limit(&zq);
    EXPECT_EQ(zq.best_tokens.data[0], 5u);
    for (beam& bm : beams) u32_array_free(&bm.tokens);
    u32_array_free(&zq.best_tokens);
}

// When the search may end before its length limit: only once no live beam
// can beat the best finished hypothesis however it goes on. A beam of score
// S and n tokens, with k steps left, reaches at best S / (n + k).
TEST(BeamSearch, SettledTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char* name;
        int n_finished;
        float best_score;
        std::vector<std::pair<float, int>> beams;  // score, token count
        int64_t steps_left;
        bool settled;
    } rows[] = {
        {"nothing finished", 0, 0.0f, {{-100.0f, 5}}, 10, false},
        {"far behind", 1, -0.01f, {{-30.0f, 5}, {-60.0f, 5}}, 95, true},
        {"could still catch up over a long tail", 1, -0.5f, {{-30.0f, 5}}, 95, false},
        {"bound equal to the best: cannot replace it", 1, -0.25f, {{-25.0f, 5}}, 95, true},
        {"bound just above the best", 1, -0.25f, {{-24.99f, 5}}, 95, false},
        {"one beam of several still in reach", 2, -0.2f, {{-50.0f, 9}, {-1.0f, 9}}, 91, false},
        {"no step left", 1, -5.0f, {{0.0f, 5}}, 0, true},
        {"a positive score proves nothing", 1, -0.01f, {{1e-7f, 5}}, 95, false},
        {"a NaN score proves nothing", 1, -0.01f, {{nan, 5}}, 95, false},
        {"a NaN best proves nothing", 1, nan, {{-30.0f, 5}}, 95, false},
        {"-inf beams never win", 1, -3.0f, {{-INFINITY, 5}}, 95, true},
    };
    for (const row& r : rows) {
        generation_state zq{};
        zq.n_beams = (int)r.beams.size();
        std::vector<beam> beams(r.beams.size());
        for (size_t b = 0; b < beams.size(); b++) {
            std::vector<uint32_t> toks((size_t)r.beams[b].second, 7u);
            u32_array_init_copy(&beams[b].tokens, toks.data(), toks.size());
            beams[b].score = r.beams[b].first;
        }
        zq.beams = beams.data();
        zq.n_finished = r.n_finished;
        zq.best_score = r.best_score;
        EXPECT_EQ(beam_search_settled(&zq, r.steps_left), r.settled) << r.name;
        for (beam& bm : beams) u32_array_free(&bm.tokens);
    }
}

// The premise of that test: every log-probability the step adds is at most
// 0, also for rows with one dominant logit and after the timestamps'
// renormalisation.
TEST(BeamSearch, LogProbabilitiesNeverExceedZero) {
    handle h("gpt2", {}, "beam_logp_gpt2.bin");
    const int64_t V = 64;
    std::vector<std::vector<float>> rows = {
        std::vector<float>(V, 0.0f), std::vector<float>(V, -1e30f), std::vector<float>(V, 3.0f)};
    rows[1][5] = 80.0f;
    rows[2][0] = 1e4f;
    std::vector<float> spread(V);
    for (int64_t i = 0; i < V; i++) spread[i] = (float)((i * 37) % 23) * 1.7f - 20.0f;
    rows.push_back(spread);
    for (const auto& r : rows) {
        wz_tensor* t = wz_new_tensor_1d(h.s->device, WZ_TYPE_F32, V);
        for (int64_t i = 0; i < V; i++) wz_set1_f32_1d(t, i, r[i]);
        wz_tensor* lp = wz_make_contiguous(wz_tensor_to_cpu_device(wz_log(wz_soft_max(t))));
        std::vector<float> x(static_cast<const float*>(wz_tensor_get_ptr(lp)),
                             static_cast<const float*>(wz_tensor_get_ptr(lp)) + V);
        wz_free_tensor(lp);
        for (float v : x) EXPECT_LE(v, 0.0f);
        for (int32_t tb : {1, 5, 40, 63}) {
            std::vector<float> y = x;
            whisper_prefer_timestamps(y.data(), V, tb);
            for (float v : y) EXPECT_LE(v, 0.0f) << tb;
        }
    }
}

// Four states of five beams go into one batch of 20 rows (the batch closes
// once it reaches 16) and find what each finds alone.
TEST(BeamSearch, BatchedStatesEqualAlone) {
    handle h("llama", {}, "beam_batch_llama.bin", 0.5f, 5);
    generation_params p;
    generation_params_init(&p);
    p.n_beams = 5;
    p.max_new_tokens = 5;
    std::vector<std::vector<int32_t>> prompts;
    for (int i = 0; i < 4; i++) prompts.push_back(random_prompt(4 + 3 * i, h.s->n_logits, 50 + i));
    auto result = [](const generation_state* zq) {
        return std::vector<uint32_t>(zq->best_tokens.data, zq->best_tokens.data + zq->best_tokens.len);
    };
    std::vector<std::vector<uint32_t>> alone;
    for (const auto& pr : prompts) {
        generation_state* zq = generation_state_create(h.mdh, pr.data(), (int)pr.size(), &p);
        run_all(h.mdh, {zq});
        alone.push_back(result(zq));
        generation_state_free(zq);
    }
    std::vector<generation_state*> states;
    for (const auto& pr : prompts)
        states.push_back(generation_state_create(h.mdh, pr.data(), (int)pr.size(), &p));
    list_link run;
    list_init(&run);
    for (auto* zq : states) generation_list_insert(&run, zq);
    generation_step(h.mdh, &run);  // the prompts
    list_init(&run);
    for (auto* zq : states) generation_list_insert(&run, zq);
    const generation_counters before = generation_stats;
    generation_step(h.mdh, &run);
    EXPECT_EQ(generation_stats.decode_batches - before.decode_batches, 1);
    EXPECT_EQ(generation_stats.decode_rows - before.decode_rows, 20);
    run_all(h.mdh, states);
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(alone[i].empty());
        EXPECT_EQ(result(states[i]), alone[i]) << i;
        generation_state_free(states[i]);
    }
}

struct whisper_vocab : testing::Test {
    static inline text_tokenizer* tok = nullptr;
    static void SetUpTestSuite() {
        int n = 0;
        const std::string text = mkmodel_vocab_text("whisper", &n);
        tok = tokenizer_load_mem(text.data(), text.size(), "whisper");
    }
    static void TearDownTestSuite() { tokenizer_free(tok); }
};

TEST_F(whisper_vocab, MaskRules) {
    const int64_t V = tokenizer_get_vocab_size(tok);
    const int TB = tok->timestamp_begin_id;
    const int eot = tok->eos_id;
    const int text = 70, lang0 = tok->languages[0].id, lang2 = tok->languages[2].id;
    ASSERT_EQ(tok->n_languages, 3);
    ASSERT_EQ(V, TB + 1501);
    const int specials[] = {tok->sot_id,       tok->translate_id,   tok->transcribe_id, tok->startoflm_id,
                            tok->startofprev_id, tok->nospeech_id, tok->notimestamps_id};
    struct row {
        const char* name;
        std::vector<uint32_t> beam;
        std::vector<int> masked, allowed;  // sample ids beyond the specials and languages
    };
    const uint32_t T = (uint32_t)TB;
    const std::vector<row> rows = {
        {"empty beam", {}, {}, {0, text, eot, TB, TB + 7, (int)V - 1}},
        {"one text token", {text}, {}, {text, eot, TB, TB + 3}},
        {"text then timestamp: only timestamps or the end",
         {text, T + 3},
         {0, text, eot - 1, TB, TB + 2},
         {eot, TB + 3, TB + 4, (int)V - 1}},
        {"two timestamps: no timestamp", {T + 1, T + 3}, {TB, TB + 3, TB + 9, (int)V - 1}, {0, text, eot}},
        // After text the closing timestamp lies beyond the opening one: no
        // segment of zero length, also at <|0.00|>.
        {"after text from <|0.00|>: beyond it", {T, text}, {TB}, {TB + 1, text, eot}},
        {"after text from TB+5: beyond it", {text, T + 5, text}, {TB, TB + 4, TB + 5}, {TB + 6, text, eot}},
        // An initial timestamp opens a segment: text follows, no timestamp.
        {"an initial timestamp opens a pair", {T + 2}, {TB, TB + 2, TB + 3, (int)V - 1}, {0, text, eot}},
        // The opening timestamp after a closing one may repeat its time...
        {"closed: the next opens at the same time or later",
         {T, text, T + 7},
         {0, text, TB, TB + 6},
         {TB + 7, TB + 8, eot}},
        // ...but then text must follow, and the close after it lies beyond.
        {"closed and reopened at once: no timestamp", {T, text, T + 7, T + 7}, {TB, TB + 7, TB + 8}, {text, eot}},
        {"reopened at the same time, then text", {T, text, T + 7, T + 7, text}, {TB, TB + 7}, {TB + 8, text, eot}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int8_t> mask(V, 0);
        whisper_build_mask_row(tok, r.beam.data(), r.beam.size(), mask.data(), V);
        for (int id : specials) EXPECT_EQ(mask[id], 1) << id;
        EXPECT_EQ(mask[lang0], 1);
        EXPECT_EQ(mask[lang2], 1);
        EXPECT_EQ(mask[lang2 + 1], lang2 + 1 == tok->translate_id ? 1 : 0);
        for (int id : r.masked) EXPECT_EQ(mask[id], 1) << id;
        for (int id : r.allowed) EXPECT_EQ(mask[id], 0) << id;
    }
}

TEST_F(whisper_vocab, TimestampPreference) {
    const int64_t V = 10;
    const int TB = 6;  // ids 6..9 are timestamps
    struct row {
        const char* name;
        std::vector<float> in;
        bool prefer;
    };
    const float ninf = -INFINITY;
    const std::vector<row> rows = {
        {"timestamps carry more", {std::log(0.3f), std::log(0.05f), ninf, ninf, ninf, ninf,
                                   std::log(0.4f), std::log(0.25f), ninf, ninf}, true},
        {"equal: nothing changes", {0.0f, -3.0f, ninf, ninf, ninf, ninf, 0.0f, ninf, ninf, ninf}, false},
        {"text carries more", {std::log(0.6f), ninf, ninf, ninf, ninf, ninf,
                               std::log(0.2f), std::log(0.2f), ninf, ninf}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<float> x = r.in;
        whisper_prefer_timestamps(x.data(), V, TB);
        if (!r.prefer) {
            EXPECT_EQ(x, r.in);
            continue;
        }
        double lse = 0;
        for (int i = TB; i < V; i++) lse += std::exp((double)r.in[i]);
        lse = std::log(lse);
        for (int i = 0; i < TB; i++) EXPECT_EQ(x[i], ninf);
        for (int i = TB; i < V; i++)
            if (std::isfinite(r.in[i])) {
                EXPECT_NEAR(x[i], r.in[i] - lse, 1e-6);
            }
    }
}

// A Whisper beam search obeys the timestamp rules, and the no-speech
// probability is read after <|startoftranscript|> also with previous text.
TEST(BeamSearchWhisper, RulesAndNoSpeech) {
    handle h("whisper", {}, "beam_whisper.bin", 0.3f, 3);
    trf_state* s = h.s;
    const text_tokenizer* tok = h.mdh->tokenizer;
    const int TB = tok->timestamp_begin_id;
    const int32_t prev[] = {72, 101, 108};
    generation_params p;
    generation_params_init(&p);
    p.n_beams = 3;
    p.max_new_tokens = 12;
    p.target_lang = tok->languages[0].id;
    wz_tensor* mel = random_mel(s, 9);
    generation_state* zq = generation_state_create_ex(h.mdh, prev, 3, &p, wz_dup_tensor(mel));
    run_all(h.mdh, {zq});
    ASSERT_NE(zq->finish, 0);

    // Reference no-speech probability: softmax at the <|startoftranscript|>
    // position of the decoder prompt, cross-attending to the same window.
    stream_cache c{};
    trf_stream_cache_init(s, &c, zq->input_buf_len, 1, s->device);
    trf_eval_encoder(s, wz_dup_tensor(mel), &c.cross_k, &c.cross_v);
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, zq->input_buf_len, 1);
    std::copy(zq->input_buf, zq->input_buf + zq->input_buf_len, static_cast<int32_t*>(wz_tensor_get_ptr(t)));
    stream_cache* streams[] = {&c};
    wz_tensor* lg = wz_make_contiguous(wz_tensor_to_cpu_device(trf_eval_logits_all(s, 1, streams, t)));
    const float* q = static_cast<const float*>(wz_tensor_get_ptr(lg));
    auto prob = [&](int pos) {
        const float* col = q + (int64_t)pos * s->n_logits;
        double m = -INFINITY, z = 0;
        for (int v = 0; v < s->n_logits; v++) m = std::max(m, (double)col[v]);
        for (int v = 0; v < s->n_logits; v++) z += std::exp(col[v] - m);
        return std::exp(col[tok->nospeech_id] - m) / z;
    };
    ASSERT_EQ(zq->input_buf[4], tok->sot_id);
    EXPECT_NEAR(zq->no_speech_prob, prob(4), 1e-5);
    EXPECT_GT(std::fabs(prob(4) - prob(0)), 1e-7);  // position 0 would be another value
    wz_free_tensor(lg);
    trf_stream_cache_free(s, &c);

    // The result: no specials or languages; a timestamp after text is
    // followed by a timestamp or nothing; a timestamp that opens a segment
    // (the first one, or one after a closing one) is followed by text;
    // timestamps grow, and only an opening one may repeat the closing time
    // before it.
    const std::vector<uint32_t> best(zq->best_tokens.data, zq->best_tokens.data + zq->best_tokens.len);
    EXPECT_FALSE(best.empty());
    int last_ts = -1;
    auto is_ts = [&](size_t i) { return (int)best[i] >= TB; };
    for (size_t i = 0; i < best.size(); i++) {
        const int id = (int)best[i];
        EXPECT_TRUE(id < tok->eos_id || id >= TB) << id;
        const bool after_close = i >= 2 && is_ts(i - 1) && !is_ts(i - 2);
        if (is_ts(i)) {
            if (after_close) {
                EXPECT_GE(id - TB, last_ts) << i;
            } else {
                EXPECT_GT(id - TB, last_ts) << i;
            }
            if (i >= 1 && is_ts(i - 1)) {
                EXPECT_TRUE(after_close) << "a timestamp after an opening one at " << i;
            }
            last_ts = std::max(last_ts, id - TB);
        } else if (after_close) {
            ADD_FAILURE() << "text after a closing timestamp at " << i;
        }
    }
    generation_state_free(zq);
    wz_free_tensor(mel);
}

// The Whisper rules through the beam step: logits in, choice out. Both beams
// hold the same tokens and logits, so each keeps its slot and takes the best
// admissible token.
TEST(BeamSearchWhisper, ChoiceTable) {
    handle h("whisper", {}, "beam_choice_whisper.bin");
    const text_tokenizer* tok = h.mdh->tokenizer;
    const int V = h.s->n_logits;
    const uint32_t TB = (uint32_t)tok->timestamp_begin_id;
    const int text = 70;
    struct row {
        const char* name;
        std::vector<uint32_t> beam;
        std::vector<std::pair<int, float>> logits;  // the rest is -10
        int want;
    };
    const std::vector<row> rows = {
        {"best text", {text}, {{text, 5.0f}, {(int)TB, 1.0f}}, text},
        {"specials and languages suppressed",
         {text},
         {{tok->sot_id, 50.0f}, {tok->languages[0].id, 40.0f}, {tok->nospeech_id, 30.0f}, {text + 1, 2.0f}},
         text + 1},
        {"text then timestamp: a later timestamp",
         {text, TB + 3},
         {{text, 10.0f}, {(int)TB + 1, 9.0f}, {(int)TB + 4, 8.0f}},
         (int)TB + 4},
        {"two timestamps: text", {TB + 1, TB + 3}, {{(int)TB + 5, 10.0f}, {text, 1.0f}}, text},
        {"an initial timestamp: text, not a second one", {TB + 3}, {{(int)TB + 3, 10.0f}, {text, 1.0f}}, text},
        {"after text: the close lies beyond the opening",
         {TB + 3, text},
         {{(int)TB + 3, 10.0f}, {(int)TB + 4, 5.0f}},
         (int)TB + 4},
        {"timestamps carry more mass", {text},
         {{text, 2.0f}, {(int)TB, 1.1f}, {(int)TB + 1, 1.0f}, {(int)TB + 2, 1.0f}, {(int)TB + 3, 1.0f},
          {(int)TB + 4, 1.0f}, {(int)TB + 5, 1.0f}, {(int)TB + 6, 1.0f}, {(int)TB + 7, 1.0f}},
         (int)TB},
        {"text carries more", {text}, {{text, 5.0f}, {(int)TB, 1.0f}, {(int)TB + 1, 1.0f}}, text},
    };
    generation_params p;
    generation_params_init(&p);
    p.n_beams = 2;
    p.max_new_tokens = 20;
    p.target_lang = tok->languages[0].id;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        generation_state* zq = generation_state_create_ex(h.mdh, nullptr, 0, &p, random_mel(h.s, 1));
        zq->prefill_pending = 0;
        std::vector<float> v(V, -10.0f);
        for (const auto& [id, x] : r.logits) v[id] = x;
        wz_tensor* logits = wz_new_tensor_2d(h.s->device, WZ_TYPE_F32, V, 2);
        for (int b = 0; b < 2; b++) {
            u32_array_append(&zq->beams[b].tokens, r.beam.data(), r.beam.size());
            for (int i = 0; i < V; i++) wz_set1_f32_1d(logits, (int64_t)b * V + i, v[i]);
        }
        trf_beam_search_step(zq->cur_tokens, h.mdh, zq, logits);
        EXPECT_EQ(zq->cur_tokens[0], r.want);
        EXPECT_EQ(zq->cur_tokens[1], r.want);
        generation_state_free(zq);
    }
}

}  // namespace
