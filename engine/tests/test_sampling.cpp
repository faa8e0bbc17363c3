// The token sampler: deterministic penalty effects, typical sampling over
// zero probabilities, and one end-to-end check through a model whose logits
// are fixed by its weights.
#include "test_sampling_util.h"

using namespace sampling_test;

namespace {

// Typical sampling with tokens of probability 0 (the rest of the
// vocabulary) still draws from the live tokens only.
TEST_F(sampler_fixture, TypicalIgnoresZeroProbabilities) {
    setting c;
    c.typical_p = 0.95f;
    const std::vector<int> got = draw(c, 200, 5);
    EXPECT_EQ(got[8], 0);
}

// Greedy choices flipped or not by the penalties: token A (logit 1.0,
// generated three times) against token B (0.6).
TEST_F(sampler_fixture, PenaltiesShiftLogitsExactly) {
    struct row {
        float frequency, presence, repetition;
        int want;  // 0: A, 1: B
    };
    const row rows[] = {
        {0, 0, 1, 0},      {0, 0.3f, 1, 0},  // 1.0 - 0.3 = 0.7 > 0.6
        {0, 0.5f, 1, 1},   // presence counts once: 0.5 < 0.6
        {0.1f, 0, 1, 0},   // 1.0 - 3 * 0.1 = 0.7
        {0.2f, 0, 1, 1},   // 1.0 - 3 * 0.2 = 0.4
        {0, 0, 1.5f, 0},   // 1.0 / 1.5 = 0.667
        {0, 0, 2.0f, 1},   // 1.0 / 2 = 0.5
    };
    const int A = 20, B = 21;
    for (const row& r : rows) {
        generation_params p;
        generation_params_init(&p);
        p.frequency_penalty = r.frequency;
        p.presence_penalty = r.presence;
        p.repetition_penalty = r.repetition;
        const int32_t prompt[] = {1};
        generation_state* zq = generation_state_create(h->mdh, prompt, 1, &p);
        if (zq->token_counts) wz_set1_f32_1d(zq->token_counts, A, 3.0f);
        std::vector<float> v(s()->n_logits, -5.0f);
        v[A] = 1.0f;
        v[B] = 0.6f;
        const rnd_state before = zq->sampler_rnd;
        const int t = trf_sample_token(s(), zq, logits_tensor(v));
        EXPECT_EQ(t, r.want == 0 ? A : B) << r.frequency << " " << r.presence << " " << r.repetition;
        // One random number is drawn even for a single candidate.
        EXPECT_NE(std::memcmp(&before, &zq->sampler_rnd, sizeof before), 0);
        if (zq->token_counts) {
            EXPECT_EQ(wz_get1_f32_1d(zq->token_counts, t), t == A ? 4.0f : 1.0f);
        }
        generation_state_free(zq);
    }
}

// End to end: a model whose final norm outputs the same unit vector at
// every position, and whose output projection maps it to fixed logits,
// generates tokens distributed as softmax(logits / T).
TEST(SamplingEndToEnd, FixedLogitsModel) {
    handle h("gpt2", {{"n_ctx", "2048"}}, "fixed_logits_gpt2.bin");
    fix_logits(h.s);

    setting c;
    c.temperature = 1.2f;
    generation_params p;
    generation_params_init(&p);
    p.temperature = c.temperature;
    p.top_k = 0;
    p.max_new_tokens = 1500;
    p.seed = 3;
    const int32_t prompt[] = {1, 2, 3};
    generation_state* zq = generation_state_create(h.mdh, prompt, 3, &p);
    auto out = run_all(h.mdh, {zq})[0];
    generation_state_free(zq);
    ASSERT_EQ(out.size(), 1500u);
    std::vector<int> got(8, 0);
    for (int32_t t : out) {
        ASSERT_GE(t, FIRST);
        ASSERT_LT(t, FIRST + 8);
        got[t - FIRST]++;
    }
    double margin;
    int df;
    const double x = chi2(got, reference(c, &margin), 1500, &df);
    EXPECT_LT(x, chi2_limit(df));
}

}  // namespace
