// Generation states and the generation step: creation rules, greedy
// equivalences (batched and alone, chunked prefill, sliding window), every
// family, scoring.
#include <climits>
#include <cmath>
#include <cstring>

#include "grammar.h"
#include "gguf2wz.h"
#include "test_generation_util.h"

using namespace gen_test;

namespace {

// Gives the tests a parameter set from generation_params_init, so that each test overrides just
// the fields it is about. The values it starts from are greedy ones (top_k 1), and max_new_tokens
// is 0, which yields a single token, so a test that wants a longer output has to raise it.
generation_params defaults() {
    generation_params p;
    generation_params_init(&p);
    return p;
}

// Pins the defaults the other tests build on. A penalty is off at its neutral value, and n_beams
// and typical_p at 1 are what a grammar requires, so changing a default here changes what many
// later cases exercise.
TEST(GenerationParams, Defaults) {
    generation_params p = defaults();
    EXPECT_EQ(p.top_k, 1);
    EXPECT_EQ(p.top_p, 1.0f);
    EXPECT_EQ(p.temperature, 1.0f);
    EXPECT_EQ(p.max_new_tokens, 0);
    // INT_MAX, so by default the context alone can shorten a prompt.
    EXPECT_EQ(p.max_input_tokens, 2147483647);
    EXPECT_EQ(p.repetition_penalty, 1.0f);
    EXPECT_EQ(p.typical_p, 1.0f);
    EXPECT_EQ(p.n_beams, 1);
    EXPECT_EQ(p.grammar_budget, 1000);
    EXPECT_EQ(p.lora, nullptr);
    EXPECT_EQ(p.logit_bias, nullptr);
}

// Checks how a prompt and a request for new tokens share a context of 512. Prompt and request are
// both kept when they fit; otherwise the request is held to half the context, 256, and the prompt
// loses tokens from its front until the sum fits.
TEST(GenerationState, ContextFitting) {
    handle h("gpt2", {{"n_ctx", "512"}}, "fit_gpt2.bin");
    struct row {
        int prompt, max_input, max_new;
        // What creation must arrive at: the prompt tokens left, the granted number of new tokens,
        // and whether the prompt was cut.
        int kept, new_limit, truncated;
    };
    // For 500 prompt tokens and 100 new ones the sum is 600, so the prompt shrinks to 512 - 100 =
    // 412. For 700 and 600 the request first drops to 256, which leaves 512 - 256 = 256 for the
    // prompt. In the last row INT_MAX is likewise reduced to 256, and the 100 prompt tokens stay
    // whole.
    const row rows[] = {
        {700, INT_MAX, 600, 256, 256, 1},  // both halves of the context
        {100, INT_MAX, 50, 100, 50, 0},    // fits: nothing cut
        {100, 40, 50, 40, 50, 1},          // max_input_tokens cuts a fitting prompt
        {500, INT_MAX, 100, 412, 100, 1},  // the prompt gives way
        {100, INT_MAX, -5, 100, 0, 0},     // a negative request counts as none
        {600, INT_MAX, -5, 512, 0, 1},     // ... and never leaves the cache short of the prompt
        {100, INT_MAX, INT_MAX, 100, 256, 0},  // no overflow in the sum
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.prompt << " " << r.max_input << " " << r.max_new);
        std::vector<int32_t> prompt = random_prompt(r.prompt, h.s->n_logits, r.prompt);
        generation_params p = defaults();
        p.max_input_tokens = r.max_input;
        p.max_new_tokens = r.max_new;
        generation_state* zq = generation_state_create(h.mdh, prompt.data(), r.prompt, &p);
        EXPECT_EQ(zq->input_buf_len, r.kept);
        EXPECT_EQ(zq->max_new_tokens, r.new_limit);
        EXPECT_EQ(zq->prompt_truncated, r.truncated);
        // The first new token is predicted from the last kept prompt token, so the index counts in
        // the shortened buffer and not in the caller's prompt.
        EXPECT_EQ(zq->first_logits_pos, r.kept - 1);
        // With 700 tokens cut to 256 the buffer starts at prompt[444]. Checking both ends shows
        // that a contiguous tail was kept.
        EXPECT_EQ(zq->input_buf[0], prompt[r.prompt - r.kept]);  // the last tokens stay
        EXPECT_EQ(zq->input_buf[r.kept - 1], prompt.back());
        // A lower bound, since the cache may be larger than needed. It must never be smaller than
        // the prompt and the granted tokens together.
        EXPECT_GE(trf_stream_cache_capacity(&zq->cache), r.kept + r.new_limit);
        generation_state_free(zq);
    }
}

// Creation normalises the sampler settings: a temperature of 0.01 or less becomes 0.01 with top_k
// forced to 1, whatever top_k was asked for, and a top_k below 1 becomes the vocabulary size.
// Other values pass unchanged.
TEST(GenerationState, SamplerSettings) {
    handle h("gpt2", {}, "settings_gpt2.bin");
    const int V = h.s->n_logits;
    struct row {
        float temperature;
        int top_k;
        float want_temperature;
        int want_top_k;
    };
    const row rows[] = {
        {0.0f, 40, 0.01f, 1},  // greedy
        {0.005f, 40, 0.01f, 1},
        {0.01f, 40, 0.01f, 1},  // 0.01f is below 0.01 as a double
        {0.02f, 40, 0.02f, 40},
        {0.7f, 0, 0.7f, V},    // top_k below 1: no cut
        {0.7f, -3, 0.7f, V},
        {1.0f, 5, 1.0f, 5},
    };
    const int32_t prompt[] = {1, 2, 3};
    for (const row& r : rows) {
        generation_params p = defaults();
        p.temperature = r.temperature;
        p.top_k = r.top_k;
        generation_state* zq = generation_state_create(h.mdh, prompt, 3, &p);
        // Exact float comparison works here because the temperature is either passed through or
        // replaced by the constant, with no arithmetic on it.
        EXPECT_EQ(zq->temperature, r.want_temperature);
        EXPECT_EQ(zq->top_k, r.want_top_k);
        generation_state_free(zq);
    }
}

TEST(GenerationState, EmptyPromptIsEndOfText) {
    handle h("gpt2", {}, "empty_gpt2.bin");
    generation_params p = defaults();
    // A null pointer is accepted with length 0. The state then gets one end-of-text token, since
    // the model needs at least one input position to predict from.
    generation_state* zq = generation_state_create(h.mdh, nullptr, 0, &p);
    ASSERT_EQ(zq->input_buf_len, 1);
    EXPECT_EQ(zq->input_buf[0], h.mdh->tokenizer->eos_id);
    generation_state_free(zq);
}

TEST(GenerationState, LogitBiasAndPenaltyTensors) {
    handle h("gpt2", {}, "bias_gpt2.bin");
    const int V = h.s->n_logits;
    // The list mixes a duplicate id with ids just outside both ends of the vocabulary, -1 and V,
    // and its last valid id, V - 1.
    const logit_bias_item items[] = {{5, 1.0f}, {-1, 3.0f}, {V, 2.0f}, {5, 2.5f}, {V - 1, -1.0f}};
    generation_params p = defaults();
    p.logit_bias = items;
    p.n_logit_bias = 5;
    const int32_t prompt[] = {1, 2, 3};
    generation_state* zq = generation_state_create(h.mdh, prompt, 3, &p);
    ASSERT_NE(zq->logit_bias, nullptr);
    // The sum covers the entries not checked one by one. Ids 5 and V - 1 give 2.5 - 1 = 1.5, so a
    // stray write of the 3 or the 2 would show up; adding the duplicates instead of replacing
    // would give 3.5 at id 5.
    double sum = 0;
    for (int i = 0; i < V; i++) sum += wz_get1_f32_1d(zq->logit_bias, i);
    EXPECT_EQ(wz_get1_f32_1d(zq->logit_bias, 5), 2.5f);  // the later item wins
    EXPECT_EQ(wz_get1_f32_1d(zq->logit_bias, V - 1), -1.0f);
    EXPECT_DOUBLE_EQ(sum, 1.5);  // ids outside the vocabulary were ignored
    generation_state_free(zq);

    struct row {
        float freq, pres, rep;
        bool counts, ones;
    };
    // Neutral is 0 for the frequency and presence penalties but 1 for repetition. Any active
    // penalty needs the token counts, while the tensor of ones is created just for presence and
    // repetition.
    const row rows[] = {{0, 0, 1, false, false}, {0.5f, 0, 1, true, false},
                        {0, 0.5f, 1, true, true}, {0, 0, 1.2f, true, true}};
    for (const row& r : rows) {
        generation_params q = defaults();
        q.frequency_penalty = r.freq;
        q.presence_penalty = r.pres;
        q.repetition_penalty = r.rep;
        generation_state* z = generation_state_create(h.mdh, prompt, 3, &q);
        EXPECT_EQ(z->token_counts != nullptr, r.counts);
        EXPECT_EQ(z->ones != nullptr, r.ones);
        generation_state_free(z);
    }
}

// For an encoder-decoder model the prompt goes to the encoder, and the decoder gets a short prompt
// of its own. The limit on input tokens therefore applies to the encoder side and the limit on new
// tokens to the decoder's context.
TEST(GenerationState, EncoderInputAndDecoderPrompts) {
    handle h("t5", {}, "prompts_t5.bin");
    text_tokenizer* tok = h.mdh->tokenizer;
    const int eos = tok->eos_id;
    std::vector<int32_t> prompt = random_prompt(30, 200, 3);
    generation_params p = defaults();
    p.max_input_tokens = 10;
    p.source_lang = 77;
    p.max_new_tokens = 1000;
    tok->has_languages = 1;  // as a multilingual vocabulary
    generation_state* zq = generation_state_create(h.mdh, prompt.data(), 30, &p);
    // The flag belongs to the tokenizer that the whole handle shares, so it is set just for the
    // creation call, which is where the encoder input is built.
    tok->has_languages = 0;
    ASSERT_NE(zq->encoder_input, nullptr);
    ASSERT_EQ(zq->encoder_input_len, 10);
    EXPECT_EQ(zq->prompt_truncated, 1);
    const auto* e = static_cast<const int32_t*>(wz_tensor_get_ptr(zq->encoder_input));
    EXPECT_EQ(e[0], 77);  // the language token stays
    // The ten places hold the language token, eight prompt tokens and the end of text. Index 1
    // maps to prompt[22] and index 8 to prompt[29], so the cut removes the front of the prompt and
    // neither of the added tokens.
    for (int i = 1; i < 9; i++) EXPECT_EQ(e[i], prompt[30 - 9 + i]);
    EXPECT_EQ(e[9], eos);
    // t5: the decoder starts from token 0; the context limits new tokens.
    ASSERT_EQ(zq->input_buf_len, 1);
    EXPECT_EQ(zq->input_buf[0], 0);
    EXPECT_EQ(zq->first_logits_pos, 0);
    // The 1000 requested tokens are cut to the decoder's context less its single start token. The
    // encoder's ten tokens take nothing from it.
    EXPECT_EQ(zq->max_new_tokens, h.s->decoder.n_ctx - 1);
    generation_state_free(zq);  // frees the unconsumed encoder input
}

// The whisper decoder prompt is built from control tokens: start of transcript, language, task.
// Text passed as the prompt is treated as preceding text and placed in front of them.
TEST(GenerationState, WhisperDecoderPrompt) {
    handle h("whisper", {}, "prompt_whisper.bin");
    const text_tokenizer* tok = h.mdh->tokenizer;
    generation_params p = defaults();
    p.target_lang = tok->languages[1].id;
    p.max_new_tokens = 448;
    // The audio features are handed over to the state with the call; the test keeps no pointer to
    // them and frees just the state.
    generation_state* zq = generation_state_create_ex(h.mdh, nullptr, 0, &p, random_mel(h.s, 1));
    ASSERT_EQ(zq->input_buf_len, 3);
    EXPECT_EQ(zq->input_buf[0], tok->sot_id);
    EXPECT_EQ(zq->input_buf[1], p.target_lang);
    EXPECT_EQ(zq->input_buf[2], tok->transcribe_id);
    EXPECT_EQ(zq->first_logits_pos, 0);
    // The three control tokens occupy decoder positions too, so of the 448 requested tokens 445
    // remain.
    EXPECT_EQ(zq->max_new_tokens, 448 - 3);
    generation_state_free(zq);

    const int32_t prev[] = {40, 41, 42, 43};
    zq = generation_state_create_ex(h.mdh, prev, 4, &p, random_mel(h.s, 2));
    // One start-of-previous token, the four previous tokens and the three control tokens make 8,
    // which puts the start of transcript at index 5.
    ASSERT_EQ(zq->input_buf_len, 8);
    EXPECT_EQ(zq->input_buf[0], tok->startofprev_id);
    EXPECT_EQ(zq->input_buf[4], 43);
    EXPECT_EQ(zq->input_buf[5], tok->sot_id);
    EXPECT_EQ(zq->first_logits_pos, 0);
    generation_state_free(zq);
}

// Unsupported parameters stop the process by an assertion instead of returning an error. The
// patterns match the assertion text, so rewording a condition in the engine breaks this test. Each
// death statement runs in a child process, which is why the handle stays usable afterwards.
TEST(GenerationStateDeathTest, TooManyBeams) {
    handle h("gpt2", {}, "death_gpt2.bin");
    generation_params p = defaults();
    p.n_beams = 17;
    const int32_t prompt[] = {1, 2};
    EXPECT_DEATH(generation_state_create(h.mdh, prompt, 2, &p), "p->n_beams <= N_BEAMS_MAX");
    char err[64];
    compiled_grammar* g = grammar_parse(err, sizeof err, "g", "root ::= \"a\"\n");
    // A beam count that the first check lets through, so that the one refusing it is the rule that
    // a grammar needs a single beam and no typical sampling.
    p.n_beams = 2;
    p.grammar = g;
    EXPECT_DEATH(generation_state_create(h.mdh, prompt, 2, &p),
                 "p->n_beams == 1 && p->typical_p == 1");
    grammar_free(g);
}

TEST(GenerationStep, LengthLimitAndEndOfText) {
    handle h("llama", {}, "limit_llama.bin");
    const std::vector<int32_t> prompt = random_prompt(10, h.s->n_logits, 5);
    // Even a limit of 0 or less hands out one token: evaluating the prompt already yields the
    // logits for it, and the length is checked after sampling. The finish code 2 stands for the
    // length limit.
    for (int max_new : {-5, 0, 1}) {
        int finish = 0;
        auto out = greedy(h.mdh, prompt, max_new, nullptr, &finish);
        EXPECT_EQ(out.size(), 1u) << max_new;
        EXPECT_EQ(finish, 2);
    }
    auto out = greedy(h.mdh, prompt, 7);
    EXPECT_EQ(out.size(), 7u);

    // The end of text as the first sampled token: nothing handed out.
    const logit_bias_item push_eos[] = {{h.mdh->tokenizer->eos_id, 1000.0f}};
    generation_params p = defaults();
    p.max_new_tokens = 10;
    p.logit_bias = push_eos;
    p.n_logit_bias = 1;
    generation_state* zq = generation_state_create(h.mdh, prompt.data(), 10, &p);
    list_link run;
    list_init(&run);
    generation_list_insert(&run, zq);
    generation_step(h.mdh, &run);
    // A finished state is taken off the run list by the step but not freed, so its results can
    // still be read and the caller has to free it. Finish code 1 marks the end of text, which is
    // not counted as a new token.
    EXPECT_TRUE(list_empty(&run));
    EXPECT_EQ(zq->finish, 1);
    EXPECT_EQ(zq->n_new_tokens, 0);
    generation_state_free(zq);
}

// Twenty one-beam states stepped together (batches of 16 and 4) give what
// each gives alone.
TEST(GenerationStep, BatchedEqualsAlone) {
    handle h("llama", {}, "batch_llama.bin");
    std::vector<std::vector<int32_t>> prompts;
    // The lengths run from 3 to 41 in steps of 2, so the rows of one batch all sit at different
    // positions. A mix-up of positions or caches between rows would change the output.
    for (int i = 0; i < 20; i++) prompts.push_back(random_prompt(3 + i * 2, h.s->n_logits, 100 + i));
    std::vector<std::vector<int32_t>> alone;
    for (const auto& pr : prompts) alone.push_back(greedy(h.mdh, pr, 6));

    generation_params p = defaults();
    p.max_new_tokens = 6;
    std::vector<generation_state*> states;
    for (const auto& pr : prompts)
        states.push_back(generation_state_create(h.mdh, pr.data(), (int)pr.size(), &p));
    // The first step evaluates the prompts; the next is a decoding step of
    // all twenty.
    list_link run;
    list_init(&run);
    for (auto* zq : states) generation_list_insert(&run, zq);
    generation_step(h.mdh, &run);
    std::vector<std::vector<int32_t>> together(20);
    // new_tokens holds the output of the latest step only, so it has to be copied before the next
    // step. That is also why index 0 is read again after the second one.
    for (int i = 0; i < 20; i++) together[i].push_back(states[i]->new_tokens[0]);
    // The list is rebuilt so that the second step gets all twenty states in the same order,
    // whatever the first step left linked.
    list_init(&run);
    for (auto* zq : states) generation_list_insert(&run, zq);
    // The counters are global and keep growing over the tests, so they are copied here and
    // compared by difference.
    const generation_counters before = generation_stats;
    generation_step(h.mdh, &run);
    EXPECT_EQ(generation_stats.decode_batches - before.decode_batches, 2);  // 16 + 4
    EXPECT_EQ(generation_stats.decode_rows - before.decode_rows, 20);
    for (int i = 0; i < 20; i++) together[i].push_back(states[i]->new_tokens[0]);
    // Two of the six tokens are already collected; run_all supplies the rest, which is appended
    // before comparing with the state's solo run.
    auto rest = run_all(h.mdh, states);
    for (int i = 0; i < 20; i++) {
        together[i].insert(together[i].end(), rest[i].begin(), rest[i].end());
        EXPECT_EQ(together[i], alone[i]) << i;
        generation_state_free(states[i]);
    }
}

// A long prompt in chunks of 512 takes three steps and continues exactly as
// the same prompt evaluated in one chunk.
TEST(GenerationStep, ChunkedPrefillEqualsOneChunk) {
    // The prompt is longer than half the context, but 1300 + 8 fits into 2048, so creation leaves
    // it whole.
    handle h("llama", {{"n_ctx", "2048"}}, "chunk_llama.bin");
    const std::vector<int32_t> prompt = random_prompt(1300, h.s->n_logits, 9);
    generation_params p = defaults();
    p.max_new_tokens = 8;

    generation_state* zq = generation_state_create(h.mdh, prompt.data(), 1300, &p);
    int steps = 0;
    const generation_counters before = generation_stats;
    // Each step evaluates one chunk: 512, 512 and then 276 tokens. No token may be handed out
    // while part of the prompt is pending, because the logits that predict it come from the last
    // chunk.
    while (zq->prefill_pending) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        generation_step(h.mdh, &run);
        steps++;
        if (zq->prefill_pending) {
            EXPECT_EQ(zq->n_new_tokens, 0);
        }
    }
    EXPECT_EQ(steps, 3);
    // Equality shows that no prompt token was skipped or evaluated twice at a chunk border.
    EXPECT_EQ(generation_stats.prefill_tokens - before.prefill_tokens, 1300);
    // The step that finishes the prompt also samples the first token. It must be saved here, since
    // run_all returns just what comes after.
    std::vector<int32_t> chunked(zq->new_tokens, zq->new_tokens + zq->n_new_tokens);
    auto rest = run_all(h.mdh, {zq});
    chunked.insert(chunked.end(), rest[0].begin(), rest[0].end());
    generation_state_free(zq);

    // Larger than the prompt, so the run below takes it in a single chunk.
    h.mdh->prefill_chunk = 4096;
    EXPECT_EQ(greedy(h.mdh, prompt, 8), chunked);
    EXPECT_EQ(chunked.size(), 8u);
}

// A sliding-window model whose cache holds only the window plus one chunk
// decodes past its capacity exactly as with a cache for everything.
TEST(GenerationStep, SlidingWindowEqualsLargeCache) {
    handle h("mistral", {{"sliding_window", "8"}}, "window_mistral.bin");
    const std::vector<int32_t> prompt = random_prompt(30, h.s->n_logits, 11);
    // Has to be set before the state is created, because the cache is sized then: a window of 8
    // plus a chunk of 4 gives the 12 checked below.
    h.mdh->prefill_chunk = 4;
    generation_params p = defaults();
    p.max_new_tokens = 40;
    generation_state* zq = generation_state_create(h.mdh, prompt.data(), 30, &p);
    EXPECT_EQ(trf_stream_cache_capacity(&zq->cache), 12);
    auto small = run_all(h.mdh, {zq})[0];
    // Guards the test itself: 30 prompt and 40 new tokens far exceed 12 places, and without a
    // moved window the comparison would prove nothing.
    EXPECT_GT(zq->cache.pos_offset, 0);  // the window moved
    generation_state_free(zq);

    // A window plus this chunk is more than the 70 positions needed, so the reference run never
    // has to drop any.
    h.mdh->prefill_chunk = 4096;
    auto large = greedy(h.mdh, prompt, 40);
    EXPECT_EQ(small.size(), 40u);
    EXPECT_EQ(small, large);
}

// Every family that decodes tokens generates (soundpress decodes embeddings),
// and two states together give what each gives alone.
TEST(GenerationStep, EveryFamily) {
    const char* const types[] = {"gpt2",    "gptj",    "fairseq_gpt", "gptneox", "m2m100",
                                 "codegen", "opt",     "bloom",       "t5",      "whisper",
                                 "rwkv",    "llama",   "nllb200",     "ul2",     "falcon",
                                 "falcon2", "falcon_llama", "mpt",    "mistral"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        handle h(type, {}, std::string("family_") + type + ".bin");
        const bool whisper = h.s->model == MODEL_WHISPER;
        // Whisper's random prompts are drawn from the first 256 ids instead of its full output
        // range.
        const int V = whisper ? 256 : h.s->n_logits;
        // For whisper the two prompts cover both forms of its decoder prompt, without and with
        // preceding text. For the others the lengths 7 and 12 differ, so the pair is not aligned.
        const std::vector<int32_t> a = random_prompt(whisper ? 0 : 7, V, 1);
        const std::vector<int32_t> b = random_prompt(whisper ? 3 : 12, V, 2);
        generation_params p = defaults();
        p.max_new_tokens = 5;
        if (whisper) p.target_lang = h.mdh->tokenizer->languages[0].id;
        // Makes a new tensor for every state, as a state takes over the one it is given. Using the
        // same seed again gives the solo run the same audio as the paired run.
        auto mel = [&](uint64_t seed) { return whisper ? random_mel(h.s, seed) : nullptr; };
        generation_state* za = generation_state_create_ex(h.mdh, a.data(), (int)a.size(), &p, mel(1));
        generation_state* zb = generation_state_create_ex(h.mdh, b.data(), (int)b.size(), &p, mel(2));
        auto both = run_all(h.mdh, {za, zb});
        generation_state_free(za);
        generation_state_free(zb);
        generation_state* z1 = generation_state_create_ex(h.mdh, a.data(), (int)a.size(), &p, mel(1));
        auto one = run_all(h.mdh, {z1})[0];
        generation_state_free(z1);
        generation_state* z2 = generation_state_create_ex(h.mdh, b.data(), (int)b.size(), &p, mel(2));
        auto two = run_all(h.mdh, {z2})[0];
        generation_state_free(z2);
        // Without this, two empty outputs would count as equal.
        EXPECT_FALSE(one.empty());
        EXPECT_EQ(both[0], one);
        EXPECT_EQ(both[1], two);
    }
}

// Scoring a continuation: the log-likelihood is the sum of the log
// probabilities computed from the logits of every position in double.
TEST(GenerationStep, ScoreContinuation) {
    handle h("gpt2", {}, "score_gpt2.bin");
    trf_state* s = h.s;
    const std::vector<int32_t> prompt = random_prompt(6, s->n_logits, 21);
    const std::vector<int32_t> greedy_cont = greedy(h.mdh, prompt, 5);
    const std::vector<int32_t> other = random_prompt(5, s->n_logits, 22);

    // The greedy continuation should be reported as greedy, while the random one exercises
    // arbitrary tokens. Iterating over pointers lets the end of the loop tell which one it is
    // scoring.
    for (const auto* cont : {&greedy_cont, &other}) {
        std::vector<int32_t> all = prompt;
        all.insert(all.end(), cont->begin(), cont->end());
        // Reference from the logits of every position of the whole sequence.
        stream_cache c{};
        trf_stream_cache_init(s, &c, (int)all.size(), 1, s->device);
        wz_tensor* t = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, (int64_t)all.size(), 1);
        std::copy(all.begin(), all.end(), static_cast<int32_t*>(wz_tensor_get_ptr(t)));
        stream_cache* streams[] = {&c};
        // The logits are moved to the CPU and made contiguous because the loop below reads them as
        // a flat array, V floats per position.
        wz_tensor* lg = wz_make_contiguous(wz_tensor_to_cpu_device(trf_eval_logits_all(s, 1, streams, t)));
        const float* q = static_cast<const float*>(wz_tensor_get_ptr(lg));
        double want = 0;
        bool want_greedy = true;
        const int V = s->n_logits;
        // The logits at position i predict token i + 1. With 6 prompt and 5 continuation tokens, i
        // runs from 5 to 9 and scores tokens 6 to 10; the prompt's own tokens are not scored.
        for (size_t i = prompt.size() - 1; i + 1 < all.size(); i++) {
            const float* col = q + i * V;
            // Subtracting the maximum first makes the largest exponential exactly 1, so large
            // logits cannot overflow the sum.
            double m = -INFINITY, z = 0;
            for (int v = 0; v < V; v++) m = std::max(m, (double)col[v]);
            for (int v = 0; v < V; v++) z += std::exp((double)col[v] - m);
            want += (double)col[all[i + 1]] - m - std::log(z);
            // The comparison is strict, so a token that ties with the best logit still counts as
            // greedy.
            for (int v = 0; v < V; v++)
                if (col[v] > col[all[i + 1]]) want_greedy = false;
        }
        wz_free_tensor(lg);
        trf_stream_cache_free(s, &c);

        generation_params p = defaults();
        p.score_continuation = 1;
        p.check_greedy = 1;
        p.continuation = cont->data();
        p.n_continuation = (int)cont->size();
        generation_state* zq = generation_state_create(h.mdh, prompt.data(), (int)prompt.size(), &p);
        auto out = run_all(h.mdh, {zq});
        // Scoring hands out no tokens; the results are in log_likelihood and is_greedy.
        EXPECT_TRUE(out[0].empty());
        EXPECT_EQ(zq->finish, 1);
        // The tolerance grows with the size of the sum: at -30 it is 0.031, near 0 it is 0.001.
        EXPECT_NEAR(zq->log_likelihood, want, 1e-3 * (1 + std::fabs(want)));
        EXPECT_EQ(zq->is_greedy, want_greedy ? 1 : 0);
        // A check that does not depend on the reference loop: these tokens came from greedy
        // decoding itself.
        if (cont == &greedy_cont) {
            EXPECT_EQ(zq->is_greedy, 1);
        }
        generation_state_free(zq);
    }
}

// A grammar restricts the sampled text; a grammar that admits none of the
// best candidates ends the generation with code 3.
TEST(GenerationStep, Grammar) {
    handle h("gpt2", {}, "grammar_gpt2.bin");
    const text_tokenizer* tok = h.mdh->tokenizer;
    // Looks up the id of a text that must be a single token. The encoder allocates the array, and
    // the caller releases it with free. EXPECT is used because a fatal assertion cannot return
    // from a function that has a value.
    auto id = [&](const char* text) {
        uint32_t* ids = nullptr;
        const int n = tokenizer_encode_alloc(tok, &ids, text, strlen(text));
        EXPECT_EQ(n, 1) << text;
        const int32_t t = (int32_t)ids[0];
        free(ids);
        return t;
    };
    char err[256];
    compiled_grammar* g = grammar_parse(err, sizeof err, "yes_no", "root ::= \"yes\" | \"no\"\n");
    ASSERT_NE(g, nullptr) << err;
    // Bias the grammar's letters and the end of text into the 40 best.
    std::vector<logit_bias_item> bias;
    for (const char* c : {"y", "e", "s", "n", "o"}) bias.push_back({id(c), 8.0f});
    // The end of text gets the strongest bias on purpose: the grammar has to hold it back until
    // the word is complete, or the text would come out empty or cut short.
    bias.push_back({tok->eos_id, 9.0f});
    const std::vector<int32_t> prompt = random_prompt(5, h.s->n_logits, 4);
    for (uint32_t seed = 1; seed <= 6; seed++) {
        generation_params p = defaults();
        p.grammar = g;
        // No cut to the single best token, so the seeds can lead to either word.
        p.top_k = 0;
        p.seed = seed;
        // Enough for the longer word and the end of text, so the finish code must be 1 and not the
        // length limit's 2.
        p.max_new_tokens = 10;
        p.logit_bias = bias.data();
        p.n_logit_bias = (int)bias.size();
        generation_state* zq = generation_state_create(h.mdh, prompt.data(), 5, &p);
        auto out = run_all(h.mdh, {zq});
        std::string text;
        for (int32_t t : out[0]) {
            const char* b;
            const int len = tokenizer_get_token(tok, &b, t);
            text.append(b, len);
        }
        EXPECT_TRUE(text == "yes" || text == "no") << text;
        EXPECT_EQ(zq->finish, 1);
        generation_state_free(zq);
    }

    // Nothing admissible among the best candidates.
    compiled_grammar* z = grammar_parse(err, sizeof err, "z", "root ::= \"zzz\"\n");
    ASSERT_NE(z, nullptr) << err;
    generation_params p = defaults();
    p.grammar = z;
    p.max_new_tokens = 10;
    std::vector<logit_bias_item> crowd;
    // Fifty strongly favoured ids are more than the 40 candidates, so no token that could start
    // the required text gets among them.
    for (int t = 100; t < 150; t++) crowd.push_back({t, 30.0f});
    p.logit_bias = crowd.data();
    p.n_logit_bias = (int)crowd.size();
    generation_state* zq = generation_state_create(h.mdh, prompt.data(), 5, &p);
    auto out = run_all(h.mdh, {zq});
    EXPECT_TRUE(out[0].empty());
    // The generation ends cleanly with its own finish code and no text, instead of emitting a
    // token the grammar forbids.
    EXPECT_EQ(zq->finish, 3);
    generation_state_free(zq);
    grammar_free(z);
    grammar_free(g);
}

// A real trained model: greedy decoding from the start token tells the
// story its makers published.
TEST(GenerationStep, RealModelStory) {
    const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
    if (access(gguf.c_str(), R_OK) != 0) GTEST_SKIP() << "no shared data at " << gguf;
    const std::string path = unique_path("stories260K.bin");
    ASSERT_EQ(gguf_to_model(gguf.c_str(), path.c_str()), "");
    engine_context* ctx = engine_context_create(2, 0);
    completion_model* mdh = completion_model_load(ctx, path.c_str());
    // The name is removed as soon as the model is loaded, so no converted file stays behind if a
    // later check fails. On POSIX systems an open or mapped file remains usable after this.
    unlink(path.c_str());
    const text_tokenizer* tok = mdh->tokenizer;
    ASSERT_GE(tok->bos_id, 0);
    const std::vector<int32_t> prompt = {tok->bos_id};
    std::string text;
    // The pieces are appended by pointer and length and joined before comparing, so the check
    // depends on the text and not on how it is split into tokens. Only the beginning has to match,
    // as twenty tokens may run past the sentence.
    for (int32_t t : greedy(mdh, prompt, 20)) {
        const char* b;
        const int len = tokenizer_get_token(tok, &b, t);
        text.append(b, len);
    }
    // The first piece carries the word marker's space.
    EXPECT_EQ(text.rfind(" Once upon a time, there was a little girl named Lily.", 0), 0u) << text;
    // The model goes first because it was loaded into the context.
    completion_model_free(mdh);
    engine_context_free(ctx);
}

}  // namespace
