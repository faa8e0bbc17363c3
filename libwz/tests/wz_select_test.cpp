// Top-k selection, host reductions and random numbers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "wz_test_util.h"

using SelectTest = wzt::Ctx;

namespace {
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reference order: key descending, NaN last, ties by index.
std::vector<uint32_t> ref_order(const std::vector<float> &keys) {
    std::vector<uint32_t> ix(keys.size());
    std::iota(ix.begin(), ix.end(), 0u);
    std::stable_sort(ix.begin(), ix.end(), [&](uint32_t a, uint32_t b) {
        bool na = std::isnan(keys[a]), nb = std::isnan(keys[b]);
        // NaN compares false with everything, so a plain > would not be a valid ordering for the
        // sort. Here a number goes before NaN, and two NaN count as equal.
        if (na || nb) return !na && nb;
        return keys[a] > keys[b];
    });
    return ix;
}
} // namespace

// For n = 12 and k = 5 the wanted indices are 6, 1, 3, 9, 11: the 3.0 first, then the three 2.0 by
// index, then 1.0. With k = 20 all 12 come back, ending with -inf at 5 and NaN at 8.
TEST_F(SelectTest, TopkReturnsTheBestFirstWithTiesByIndex) {
    // Two rows of 6: flat indices run over both.
    std::vector<float> v = {0.5f, 2.0f, -1.0f, 2.0f, 0.0f, -kInf, 3.0f, 0.5f, kNaN, 2.0f, -3.0f, 1.0f};
    wz_tensor *t = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 6, 2);
    std::memcpy(wz_tensor_get_ptr(t), v.data(), v.size() * 4);
    // The conversion gets a duplicate, since t itself is still read in the loop and freed at the
    // end.
    wz_tensor *half = wz_convert(wz_dup_tensor(t), WZ_TYPE_BF16); // exact for these values
    for (wz_tensor *src : {t, half}) {
        for (int64_t n : {int64_t(6), int64_t(12)}) {
            for (int k : {1, 3, 5, 20}) {
                wz_topk_item *items = nullptr;
                int got = wz_topk(&items, src, n, k);
                std::vector<float> first(v.begin(), v.begin() + n);
                std::vector<uint32_t> want = ref_order(first);
                // Stops the test on a wrong count, so the loop below cannot index past want.
                ASSERT_EQ(got, std::min<int>(k, int(n)));
                for (int i = 0; i < got; i++) {
                    EXPECT_EQ(items[i].index, want[size_t(i)]) << "n " << n << " k " << k << " i " << i;
                    // NaN never equals itself, so for that item only the index is checked.
                    if (!std::isnan(v[want[size_t(i)]])) {
                        EXPECT_EQ(items[i].value, v[want[size_t(i)]]);
                    }
                }
                wz_free(items);
            }
        }
    }
    wz_free_tensor(t); // wz_topk keeps its operand
    wz_free_tensor(half);
}

TEST_F(SelectTest, TopkpCutsByCountAndMassAndKeepsOne) {
    const std::vector<float> p = {0.1f, 0.4f, 0.05f, 0.3f, 0.15f};
    struct Case {
        int top_k;
        float top_p;
        std::vector<uint32_t> want;
        double mass;
    };
    const Case cases[] = {
        {0, 1.0f, {1, 3, 4, 0, 2}, 1.0},   // k < 1: no cut
        {-5, 1.0f, {1, 3, 4, 0, 2}, 1.0},
        {2, 1.0f, {1, 3}, 0.7},
        {10, 0.5f, {1, 3}, 0.7},           // the item crossing the mass is kept
        {10, 0.7f, {1, 3}, 0.7},           // reaching it exactly stops
        {10, 0.0f, {1}, 0.4},              // always one item
        {10, -1.0f, {1}, 0.4},
        {1, 0.99f, {1}, 0.4},
    };
    for (const Case &c : cases) {
        wz_topk_item *items = nullptr;
        // No expected mass is negative, so a call that leaves this untouched fails the check.
        double mass = -1;
        // p serves as both weights and sort keys here. With top_p 0.5 the running mass is 0.4,
        // then 0.7, so two items stay.
        int n = wz_topkp(&items, &mass, p.data(), p.data(), int64_t(p.size()), c.top_k, c.top_p);
        ASSERT_EQ(n, int(c.want.size())) << c.top_k << " " << c.top_p;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(items[i].index, c.want[size_t(i)]);
            EXPECT_EQ(items[i].value, p[c.want[size_t(i)]]);
        }
        EXPECT_NEAR(mass, c.mass, 1e-6);
        wz_free(items);
    }
    // Separate keys (typical sampling), NaN keys last.
    const std::vector<float> keys = {kNaN, -0.5f, -0.1f, -0.1f, -2.0f};
    wz_topk_item *items = nullptr;
    double mass = 0;
    // Order comes from keys, not p. A top_k of 0 and a top_p above the total mass of 1.0 switch
    // off both cuts, so all five items return.
    int n = wz_topkp(&items, &mass, p.data(), keys.data(), 5, 0, 2.0f);
    ASSERT_EQ(n, 5);
    const uint32_t want[] = {2, 3, 1, 4, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(items[i].index, want[i]);
    wz_free(items);
}

TEST(WzVec, SumMaxAndLogSumExp) {
    std::vector<float> v;
    // An odd length leaves a remainder for any loop that works in blocks of 2, 4, 8 or more.
    for (int i = 0; i < 1001; i++) v.push_back(float(wzt::noise(i, 4, 3.0)));
    double s = 0, m = -INFINITY;
    for (float x : v) s += x, m = std::max(m, double(x));
    EXPECT_NEAR(vec_sum_f32(v.data(), int64_t(v.size())), s, 1e-4);
    EXPECT_EQ(vec_max_f32(v.data(), int64_t(v.size())), float(m));
    double lse = 0;
    // Subtracting the maximum keeps each exponent at or below 0, so exp cannot overflow; m is
    // added back after the log.
    for (float x : v) lse += std::exp(double(x) - m);
    EXPECT_NEAR(vec_logsumexp_f32(v.data(), int64_t(v.size())), m + std::log(lse), 1e-5);
    // Shifting by the maximum would compute -inf minus -inf, which is NaN, yet the result has to
    // be -inf.
    const float all_inf[] = {-kInf, -kInf, -kInf};
    EXPECT_EQ(vec_logsumexp_f32(all_inf, 3), -kInf);
    EXPECT_EQ(vec_max_f32(all_inf, 3), -kInf);
    // An empty sum is 0 and its log is -inf.
    EXPECT_EQ(vec_logsumexp_f32(all_inf, 0), -kInf);
    // exp(1000) overflows even a double, so the direct formula would give inf instead of about
    // 1000.693.
    const float big[] = {1000.0f, 1000.0f};
    EXPECT_NEAR(vec_logsumexp_f32(big, 2), 1000.0 + std::log(2.0), 1e-3);
    EXPECT_EQ(vec_sum_f32(v.data(), 0), 0.0f);
}

TEST(WzRnd, UniformIsDeterministicAndBelowOne) {
    rnd_state a, b;
    rnd_init(&a, 0);
    rnd_init(&b, 0);
    double sum = 0;
    for (int i = 0; i < 100000; i++) {
        float u = rnd_unif(&a);
        // Both generators advance one draw per pass, so they stay in step for the whole loop.
        ASSERT_EQ(u, rnd_unif(&b));
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        sum += u;
    }
    EXPECT_NEAR(sum / 100000, 0.5, 0.01);
    rnd_state c;
    rnd_init(&c, 1);
    // a is 100000 draws ahead by now; seeding it again makes this compare the first draws of seeds
    // 0 and 1.
    rnd_init(&a, 0);
    EXPECT_NE(rnd_unif(&a), rnd_unif(&c));
    static_assert(sizeof(rnd_state) == 32);
}

TEST(WzRnd, NormalFillDoesNotDependOnTheThreadCount) {
    std::vector<std::vector<double>> runs;
    // Each run builds its own context and generator with the same seed and fill order, leaving the
    // thread count as the only difference.
    for (int threads : {1, 2, 5}) {
        wz_context *ctx = wz_context_init(threads);
        wz_device *cpu = wz_new_cpu_device(ctx);
        wz_rnd *rnd = wz_rnd_init(cpu, 42);
        wz_tensor *a = wz_new_tensor_3d(cpu, WZ_TYPE_F32, 7, 33, 9);
        wz_tensor *b = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 5);
        wz_tensor_set_normal(a, rnd, 0.0f, 1.0f);
        // Drawn from the same generator after a, so these five values also show whether the first
        // fill left the same state behind.
        wz_tensor_set_normal(b, rnd, 3.0f, 0.5f);
        std::vector<double> v = wzt::values(a), w = wzt::values(b);
        v.insert(v.end(), w.begin(), w.end());
        runs.push_back(v);
        wz_free_tensor(a);
        wz_free_tensor(b);
        wz_rnd_end(rnd);
        wz_context_end(ctx);
    }
    // Exact equality, with no tolerance: every value must match bit for bit apart from the sign of
    // zero.
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
    // Moments of the first fill.
    double m = 0, s2 = 0;
    const size_t n = 7 * 33 * 9;
    for (size_t i = 0; i < n; i++) m += runs[0][i];
    m /= n;
    for (size_t i = 0; i < n; i++) s2 += (runs[0][i] - m) * (runs[0][i] - m);
    // With 2079 samples the standard error of the mean is about 0.022, so 0.1 leaves more than
    // four of them.
    EXPECT_NEAR(m, 0.0, 0.1);
    EXPECT_NEAR(std::sqrt(s2 / n), 1.0, 0.1);
    // The second fill sits behind the first n values; the tolerance of 3.0 is six of its standard
    // deviations of 0.5.
    for (size_t i = n; i < n + 5; i++) EXPECT_NEAR(runs[0][i], 3.0, 3.0);
}
