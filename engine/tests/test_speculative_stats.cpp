// Speculative sampling against exact distributions: with a target and a
// draft model that give fixed logits at every position, the handed-out
// tokens follow the target's sampler distribution (chi-square, with the
// draft's distribution as negative control), and the share of accepted
// proposals is the sum over tokens of min(p, q).
#include <unistd.h>

#include "test_sampling_util.h"

using namespace sampling_test;

namespace {

const double DRAFT_LOGITS[8] = {0.5, 2.0, -0.3, 1.0, 1.4, 0.2, 0.9, -1.0};

TEST(SpeculativeDistribution, TokensFollowTheTarget) {
    mkmodel_options o;
    o.type = "gpt2";
    o.settings = {{"n_ctx", "4096"}};
    o.scale = 0.3f;
    const std::string path = unique_path("stats_gpt2.bin");
    ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
    engine_context* ctx = engine_context_create(2, 0);
    completion_model* mdh = completion_model_load(ctx, path.c_str());
    completion_model_set_sps_model(mdh, path.c_str(), 4);
    unlink(path.c_str());
    fix_logits(mdh->trf_state);
    fix_logits(mdh->sps_model->trf_state, DRAFT_LOGITS);

    const int N = 2000;
    std::vector<setting> table(4);
    table[0].name = "plain";
    table[1].name = "hot top-k 3", table[1].temperature = 1.5f, table[1].top_k = 3;
    table[2].name = "top-p 0.8", table[2].top_p = 0.8f;
    table[3].name = "cold top-k 5 top-p 0.9", table[3].temperature = 0.7f, table[3].top_k = 5,
    table[3].top_p = 0.9f;
    uint32_t seed = 1;
    for (const setting& c : table) {
        SCOPED_TRACE(c.name);
        double margin;
        const std::vector<double> p = reference(c, &margin);
        ASSERT_GT(margin, 1e-4);
        const std::vector<double> q = reference(c, &margin, DRAFT_LOGITS);
        ASSERT_GT(margin, 1e-4);
        generation_params gp;
        generation_params_init(&gp);
        gp.temperature = c.temperature;
        gp.top_k = c.top_k;
        gp.top_p = c.top_p;
        gp.max_new_tokens = N;
        gp.seed = seed++;
        const int32_t prompt[] = {1, 2, 3};
        generation_state* zq = generation_state_create(mdh, prompt, 3, &gp);
        const std::vector<int32_t> out = run_all(mdh, {zq})[0];
        ASSERT_EQ((int)out.size(), N);
        std::vector<int> got(8, 0);
        for (int32_t t : out) {
            ASSERT_GE(t, FIRST);
            ASSERT_LT(t, FIRST + 8);
            got[t - FIRST]++;
        }
        int df;
        const double x = chi2(got, p, N, &df);
        EXPECT_LT(x, chi2_limit(df)) << "df " << df;
        // Negative control: the draft's own distribution does not fit.
        EXPECT_GT(chi2(got, q, N, &df), chi2_limit(df));

        // Acceptance: each verified proposal is accepted with probability
        // sum min(p, q); its standard error from the number verified.
        double expected = 0;
        for (int i = 0; i < 8; i++) expected += std::min(p[i], q[i]);
        const double n = zq->n_drafted;
        ASSERT_GT(n, 500);
        const double rate = zq->n_accepted / n;
        const double sigma = std::sqrt(expected * (1 - expected) / n);
        EXPECT_NEAR(rate, expected, 4.5 * sigma) << zq->n_accepted << " of " << n;
        generation_state_free(zq);
    }
    completion_model_free(mdh);
    engine_context_free(ctx);
}

}  // namespace
