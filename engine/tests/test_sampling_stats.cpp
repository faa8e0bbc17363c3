// The token sampler against exact distributions: chi-square tests of the
// drawn tokens over a table of temperature, top-k, top-p, typical and
// penalty settings against a double-precision reference, with negative
// controls that must fail.
#include "test_sampling_util.h"

using namespace sampling_test;

namespace {

TEST_F(sampler_fixture, MatchesExactDistributions) {
    const int N = 12000;
    uint32_t seed = 1;
    for (const setting& c : settings()) {
        SCOPED_TRACE(c.name);
        double margin;
        const std::vector<double> want = reference(c, &margin);
        ASSERT_GT(margin, 1e-4) << "the cut must not be borderline";
        const std::vector<int> got = draw(c, N, seed++);
        EXPECT_EQ(got[8], 0) << "a token outside the candidates was drawn";
        int df;
        const double x = chi2(std::vector<int>(got.begin(), got.begin() + 8), want, N, &df);
        EXPECT_LT(x, chi2_limit(df)) << "df " << df;
    }
}

// The same statistics must reject samples drawn from a slightly different
// distribution: a wrong temperature, one candidate too many, and a penalty
// left out.
TEST_F(sampler_fixture, NegativeControlsFail) {
    const int N = 12000;
    struct control {
        setting drawn, assumed;
    };
    std::vector<control> controls(3);
    controls[0].drawn.temperature = 0.7f;
    controls[0].assumed.temperature = 0.8f;
    controls[1].drawn.top_k = 3;
    controls[1].assumed.top_k = 4;
    controls[2].drawn.presence = 0.3f;
    controls[2].assumed.presence = 0.0f;
    for (const control& c : controls) {
        double margin;
        const std::vector<double> wrong = reference(c.assumed, &margin);
        const std::vector<int> got = draw(c.drawn, N, 77);
        int df;
        const double x = chi2(std::vector<int>(got.begin(), got.begin() + 8), wrong, N, &df);
        EXPECT_GT(x, chi2_limit(df));
    }
}

}  // namespace
