// The network entry points through the public API: layouts, views, element
// types and the consuming rule (the fixture's checked mode fails on any
// leaked handle), against naive double-precision references, and results
// that are identical whatever the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "wz.h"
#include "wz_test_util.h"

namespace {

using wzt::make;
using wzt::noise;
using wzt::values;

using Nn = wzt::Ctx;

// At x = 1 this gives 0.8412 where the erf form gives 0.8413, a gap far above the tolerances used
// below, so an operator built on the erf form fails.
double gelu_ref(double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))); }
double sigmoid_ref(double x) { return 1 / (1 + std::exp(-x)); }

// Callers give operands different salts so that swapping two of them changes the result. The
// thread-count test compares whole runs byte for byte, so the same salt and index must give the
// same value in each run.
wz_tensor* rnd(wz_device* dev, const std::vector<int64_t>& dims, int salt, int type = WZ_TYPE_F32,
               double scale = 2.0) {
    return make(dev, type, dims, [&](int64_t i) { return noise(i, salt, scale); });
}

// The array comes from wz_malloc and the caller releases it with wz_free after the attention call,
// which takes over the handles but not the array. A null entry is allowed and stands for an item
// without a bias.
wz_tensor** item_array(std::initializer_list<wz_tensor*> handles) {
    auto** a = static_cast<wz_tensor**>(wz_malloc(handles.size() * sizeof(wz_tensor*)));
    size_t i = 0;
    for (wz_tensor* t : handles) a[i++] = t;
    return a;
}

// ---------------------------------------------------------------------------
// Attention reference on logical values. q (d, H, Lq, R), k (d, Hkv, Lk, R),
// v (dv, Hkv, Lk, R) in the heads-second order; bias (Lb, 1, H) or empty.
struct Dims4 {
    int64_t n0, n1, n2, n3;
    // Axis 0 varies fastest. With n0 = 8, at(1, 2, 0, 0) is 1 + 8 * 2 = 17. n3 does not enter the
    // offset, so a step along axis 3 skips n0 * n1 * n2 values.
    int64_t at(int64_t a, int64_t b, int64_t c, int64_t d) const { return a + n0 * (b + n1 * (c + n2 * d)); }
};

// Computes softmax(scale * q.k) * v one query at a time, in double. Mode 3 masks later keys, mode
// 1 adds the bias table, and other modes leave the scores alone. The result is (dv, H, Lq, R),
// heads second like the inputs.
std::vector<double> attention_ref(const std::vector<double>& q, Dims4 qd, const std::vector<double>& k,
                                  Dims4 kd, const std::vector<double>& v, Dims4 vd, int mode,
                                  const std::vector<double>& bias, float scale) {
    const int64_t d = qd.n0, H = qd.n1, Lq = qd.n2, R = qd.n3, Hkv = kd.n1, Lk = kd.n2, dv = vd.n0;
    // The bias holds Lb values per head, so its length follows from the total size. The max avoids
    // a division by zero when there are no heads.
    const int64_t Lb = int64_t(bias.size()) / std::max<int64_t>(H, 1);
    // Index of relative position 0 within one head's bias row: Lq + 128 rounded down to a multiple
    // of 8, for example 128 for Lq = 4 and 136 for Lq = 9. Tables passed in must be laid out
    // around the same origin.
    const int64_t shift = (Lq + 128) & ~int64_t(7);
    std::vector<double> out(size_t(dv * H * Lq * R), 0.0);
    for (int64_t r = 0; r < R; ++r)
        for (int64_t h = 0; h < H; ++h)
            for (int64_t l = 0; l < Lq; ++l) {
                // Consecutive query heads share one key/value head. With H = 8 and Hkv = 2, heads
                // 0 to 3 read group 0 and heads 4 to 7 read group 1. H must be a multiple of Hkv.
                const int64_t g = h / (H / Hkv);
                std::vector<double> s(size_t(Lk), -INFINITY);
                double mx = -INFINITY;
                for (int64_t j = 0; j < Lk; ++j) {
                    // The queries are the last Lq of the Lk positions, so query l sits at position
                    // Lk - Lq + l and may see keys up to and including itself. With Lk = 11 and Lq
                    // = 6, query 0 sees keys 0 to 5. Skipped keys keep their score of -inf.
                    if (mode == 3 && j > Lk - Lq + l) continue;
                    double dot = 0;
                    for (int64_t e = 0; e < d; ++e) dot += q[size_t(qd.at(e, h, l, r))] * k[size_t(kd.at(e, g, j, r))];
                    dot *= scale;
                    // The column depends on j - l alone, so the table must already include the
                    // offset of the cached positions. For Lq = 4, l = 3 and j = 0 the column is
                    // 128 - 3 = 125; the room left of the origin keeps the index from going
                    // negative.
                    if (mode == 1 && !bias.empty()) dot += bias[size_t(h * Lb + shift + j - l)];
                    s[size_t(j)] = dot;
                    mx = std::max(mx, dot);
                }
                // With all keys masked, subtracting the maximum would give -inf - -inf, which is
                // NaN. The output stays at its initial zeros instead.
                if (mx == -INFINITY) continue;
                double sum = 0;
                // Subtracting the maximum first makes the largest weight exp(0) = 1, so nothing
                // overflows and the sum is at least 1. Masked scores of -inf become weights of
                // exactly 0.
                for (auto& x : s) sum += (x = std::exp(x - mx));
                for (int64_t e = 0; e < dv; ++e) {
                    double o = 0;
                    for (int64_t j = 0; j < Lk; ++j) o += s[size_t(j)] * v[size_t(vd.at(e, g, j, r))];
                    out[size_t(e + dv * (h + H * (l + Lq * r)))] = o / sum;
                }
            }
    return out;
}

// Values of a 4-D tensor with axes 1 and 2 swapped (to the heads-second order).
std::vector<double> swap12(const std::vector<double>& a, Dims4 d) {
    // The swap undoes itself when called again with the swapped dimensions, which is how the
    // layout test brings its reference back to the original order.
    std::vector<double> out(a.size());
    for (int64_t i3 = 0; i3 < d.n3; ++i3)
        for (int64_t i2 = 0; i2 < d.n2; ++i2)
            for (int64_t i1 = 0; i1 < d.n1; ++i1)
                for (int64_t i0 = 0; i0 < d.n0; ++i0)
                    out[size_t(i0 + d.n0 * (i2 + d.n2 * (i1 + d.n1 * i3)))] = a[size_t(d.at(i0, i1, i2, i3))];
    return out;
}

// Self-attention as the engine calls it: q, k and v are head views of one
// projection (d, H + 2 Hkv, w, B); two streams with caches of their own
// (rows 2 and 1, positions p = 5 and 0) take keys from cache views; mode 1
// adds a bias slice of (Lb, 1, H).
struct EngineCase {
    const char* name;
    int64_t d, H, Hkv, w;
    int mode;
    int type;
};

// Returns the library's output as doubles and, when ref_out is not null, stores the reference in
// the same order. The thread-count test passes null because it compares runs with each other.
std::vector<double> run_engine_case(wz_device* cpu, const EngineCase& c, std::vector<double>* ref_out) {
    // The rows add up to B = 3, so the two streams split the batch between them. The capacity
    // leaves at least 3 positions after the last one in use, even for the stream that starts at p
    // = 5.
    const int64_t rows[2] = {2, 1}, pos[2] = {5, 0}, cap = 5 + c.w + 3, B = 3;
    wz_tensor* qkv = rnd(cpu, {c.d, c.H + 2 * c.Hkv, c.w, B}, 1, c.type);
    wz_tensor* q = wz_slice_alias(qkv, 1, 0, c.H);
    std::vector<double> ref;
    // Two items of four handles each, in the order q, k, v, bias.
    auto** items = static_cast<wz_tensor**>(wz_malloc(8 * sizeof(wz_tensor*)));
    int64_t row0 = 0;
    const float scale = 1.0f / std::sqrt(float(c.d));
    for (int s = 0; s < 2; ++s) {
        // Keys cover the p cached positions plus the w new ones. For w = 6 the first stream has 11
        // keys and the second, starting at 0, has 6.
        const int64_t Lk = pos[s] + c.w;
        // The caches start full of noise. Positions before p thus act as earlier keys and values,
        // while those from Lk on hold data that would spoil the result if the operator read past
        // the view.
        wz_tensor* kc = rnd(cpu, {c.d, c.Hkv, cap, rows[s]}, 10 + s, c.type);
        wz_tensor* vc = rnd(cpu, {c.d, c.Hkv, cap, rows[s]}, 20 + s, c.type);
        // The new keys and values go into the caches at positions p..p+w-1.
        wz_tensor* knew = wz_slice_alias(qkv, 1, c.H, c.H + c.Hkv);
        wz_tensor* vnew = wz_slice_alias(qkv, 1, c.H + c.Hkv, c.H + 2 * c.Hkv);
        for (auto [cache, fresh] : {std::pair{kc, knew}, std::pair{vc, vnew}}) {
            // Both are views, so the copy writes straight into the cache storage. The copy does
            // not take its operands, hence the two frees after it.
            wz_tensor* dst = wz_slice_alias(cache, 2, pos[s], Lk);
            wz_tensor* src = wz_slice_alias(fresh, 3, row0, row0 + rows[s]);
            wz_tensor_copy(dst, src);
            wz_free_tensor(dst);
            wz_free_tensor(src);
        }
        wz_free_tensor(knew);
        wz_free_tensor(vnew);
        wz_tensor* qi = wz_slice_alias(q, 3, row0, row0 + rows[s]);
        // The view ends at Lk although the cache goes on to cap, so neighbouring rows are cap
        // positions apart in memory, not Lk.
        wz_tensor* ki = wz_slice_alias(kc, 2, 0, Lk);
        wz_tensor* vi = wz_slice_alias(vc, 2, 0, Lk);
        wz_tensor* bias = nullptr;
        std::vector<double> bv;
        if (c.mode == 1) {
            // The left part matches the shift in attention_ref and the right part is Lk rounded up
            // to a multiple of 8. For w = 4 and Lk = 9 this gives 128 + 16 = 144 columns, and the
            // highest column read is 128 + 8 = 136.
            const int64_t Lb = ((c.w + 128) & ~int64_t(7)) + ((Lk + 7) & ~int64_t(7));
            bias = make(cpu, WZ_TYPE_F32, {Lb, 1, c.H}, [&](int64_t i) {
                // The magnitude grows with the head number i / Lb, so reading another head's row
                // shows up. Scattered -inf entries check that a bias can also mask single keys.
                return i % 11 == 3 ? -INFINITY : -0.1 * double((i % Lb) % 9) * double(1 + i / Lb);
            });
            bv = values(bias);
        }
        const Dims4 qd{c.d, c.H, c.w, rows[s]}, kd{c.d, c.Hkv, Lk, rows[s]};
        // Values have the same shape as keys here, so kd serves for both.
        auto part = attention_ref(values(qi), qd, values(ki), kd, values(vi), kd, c.mode, bv, scale);
        // Rows are the outermost axis, so appending the parts stream by stream gives the layout of
        // the joint (d, H, w, B) output.
        ref.insert(ref.end(), part.begin(), part.end());
        items[4 * s] = qi, items[4 * s + 1] = ki, items[4 * s + 2] = vi, items[4 * s + 3] = bias;
        // The views in items still refer to this storage, so they must keep it alive until the
        // attention call has read it.
        wz_free_tensor(kc);
        wz_free_tensor(vc);
        row0 += rows[s];
    }
    // The low bits carry the mode, 0x10 selects the heads-second layout and 0x20 is the
    // single-query hint. Mode 3 with w = 1 therefore gives 0x33.
    const int flags = c.mode | 0x10 | (c.w == 1 ? 0x20 : 0);
    wz_tensor* out = wz_fused_attention(items, 2, scale, flags);
    // This releases the array alone; the attention call has already consumed the handles in it.
    wz_free(items);
    EXPECT_EQ(wz_tensor_get_item_type(out), c.type);
    EXPECT_EQ(wz_tensor_get_dim(out, 0), c.d);
    EXPECT_EQ(wz_tensor_get_dim(out, 1), c.H);
    EXPECT_EQ(wz_tensor_get_dim(out, 2), c.w);
    EXPECT_EQ(wz_tensor_get_dim(out, 3), B);
    // Output order (d, H, w, B): the reference parts are (d, H, w, rows) each.
    auto got = values(out);
    wz_free_tensor(out);
    wz_free_tensor(q);
    wz_free_tensor(qkv);
    if (ref_out) *ref_out = ref;
    return got;
}

TEST_F(Nn, AttentionAsTheEngineCallsIt) {
    const EngineCase cases[] = {
        {"causal prefill", 16, 4, 4, 6, 3, WZ_TYPE_F32},
        {"causal one position", 16, 4, 4, 1, 3, WZ_TYPE_F32},
        {"grouped-query", 8, 8, 2, 3, 3, WZ_TYPE_F32},
        {"bias (window, ALiBi, T5)", 8, 3, 3, 4, 1, WZ_TYPE_F32},
        {"bias one position", 8, 3, 3, 1, 1, WZ_TYPE_F32},
        {"no mask (encoder)", 8, 2, 2, 5, 2, WZ_TYPE_F32},
        {"bf16", 16, 2, 1, 4, 3, WZ_TYPE_BF16},
    };
    for (const auto& c : cases) {
        std::vector<double> ref;
        auto got = run_engine_case(cpu, c, &ref);
        ASSERT_EQ(got.size(), ref.size()) << c.name;
        // bf16 keeps 8 significant bits, a relative rounding error of up to about 0.4 percent per
        // value, so it needs a much wider tolerance than f32.
        const double tol = c.type == WZ_TYPE_F32 ? 2e-5 : 1e-2;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], tol) << c.name << " at " << i;
    }
}

TEST_F(Nn, AttentionBiasSliceOfACausalTableEqualsCausalMode) {
    // The engine's bias slice: a table whose entry i stands for the relative
    // position i - C (key minus query), here 0 up to 0 and -inf after, cut
    // from C - W1 - p to C - p + W2. With it, mode 1 must give exactly mode 3.
    const int64_t d = 8, H = 2, w = 5, p = 9, Lk = p + w, n_ctx = 64;
    // For n_ctx = 64 the centre C is 192 and the table length L is 192 + 64 = 256.
    const int64_t C = (n_ctx + 128) & ~int64_t(7), L = C + ((n_ctx + 7) & ~int64_t(7));
    wz_tensor* table = make(cpu, WZ_TYPE_F32, {L, 1, H}, [&](int64_t i) { return i % L - C > 0 ? -INFINITY : 0.0; });
    // W1 = 128 and W2 = 16, so the slice takes table entries 55 up to 199. Query 0 and key 9 are
    // the same position: their slice column 128 + 9 = 137 is table entry 192 = C, where the bias
    // is 0. Key 10 lands one further, on -inf.
    const int64_t W1 = (w + 128) & ~int64_t(7), W2 = (p + w + 7) & ~int64_t(7);
    wz_tensor* slice = wz_slice(table, 0, C - W1 - p, C - p + W2);
    wz_tensor* q = rnd(cpu, {d, H, w, 1}, 50);
    wz_tensor* k = rnd(cpu, {d, H, Lk, 1}, 51);
    wz_tensor* v = rnd(cpu, {d, H, Lk, 1}, 52);
    // Attention consumes its operands, so the first call gets duplicates and the second the
    // originals. The slice is used once and is handed over directly.
    wz_tensor** a = item_array({wz_dup_tensor(q), wz_dup_tensor(k), wz_dup_tensor(v), slice});
    wz_tensor** b = item_array({q, k, v, nullptr});
    wz_tensor* with_bias = wz_fused_attention(a, 1, 0.3f, 0x11);
    wz_tensor* causal = wz_fused_attention(b, 1, 0.3f, 0x13);
    wz_free(a);
    wz_free(b);
    auto x = values(with_bias), y = values(causal);
    wz_free_tensor(with_bias);
    wz_free_tensor(causal);
    // Exact equality is intended: adding 0 leaves a score unchanged and -inf removes the key, so
    // both calls should work on the same numbers.
    ASSERT_EQ(x, y);
}

TEST_F(Nn, AttentionSingleQueryHintChangesNothing) {
    const int64_t d = 16, H = 4, Lk = 33;
    for (int mode : {1, 2, 3}) {
        wz_tensor* q = rnd(cpu, {d, H, 1, 2}, 60);
        wz_tensor* k = rnd(cpu, {d, H, Lk, 2}, 61);
        wz_tensor* v = rnd(cpu, {d, H, Lk, 2}, 62);
        // The length follows the same rule as the engine's slices: 1 + 128 rounded down is 128,
        // and Lk = 33 rounded up is 40. The bias is passed in all three modes, so the hint must
        // not change how it is treated in modes 2 and 3 either.
        wz_tensor* bias = make(cpu, WZ_TYPE_F32, {128 + 40, 1, H}, [](int64_t i) { return -0.01 * double(i % 37); });
        wz_tensor** a = item_array({wz_dup_tensor(q), wz_dup_tensor(k), wz_dup_tensor(v), wz_dup_tensor(bias)});
        wz_tensor** b = item_array({q, k, v, bias});
        wz_tensor* plain = wz_fused_attention(a, 1, 0.25f, mode | 0x10);
        // 0x30 is the layout bit 0x10 plus the hint 0x20. The hint is valid here because there is
        // one query position.
        wz_tensor* hinted = wz_fused_attention(b, 1, 0.25f, mode | 0x30);
        wz_free(a);
        wz_free(b);
        EXPECT_EQ(values(plain), values(hinted)) << "mode " << mode;
        wz_free_tensor(plain);
        wz_free_tensor(hinted);
    }
}

TEST_F(Nn, AttentionCrossAttentionOneItemPerRow) {
    // Queries of 3 rows against per-row keys of 9 encoder positions (0x12).
    const int64_t d = 8, H = 2, w = 2, B = 3, Le = 9;
    wz_tensor* q = rnd(cpu, {d, H, w, B}, 3);
    auto** items = static_cast<wz_tensor**>(wz_malloc(4 * B * sizeof(wz_tensor*)));
    std::vector<double> ref;
    for (int64_t r = 0; r < B; ++r) {
        // Salts depend on the row, so each row has its own keys and values, and an item paired
        // with the wrong row gives a wrong result.
        wz_tensor* k = rnd(cpu, {d, H, Le, 1}, 30 + int(r));
        wz_tensor* v = rnd(cpu, {d, H, Le, 1}, 40 + int(r));
        wz_tensor* qr = wz_slice_alias(q, 3, r, r + 1);
        auto part = attention_ref(values(qr), {d, H, w, 1}, values(k), {d, H, Le, 1}, values(v), {d, H, Le, 1}, 2, {}, 0.5f);
        ref.insert(ref.end(), part.begin(), part.end());
        items[4 * r] = qr, items[4 * r + 1] = k, items[4 * r + 2] = v, items[4 * r + 3] = nullptr;
    }
    // The per-row views are still waiting in items; this gives up just the handle of the whole
    // tensor.
    wz_free_tensor(q);
    wz_tensor* out = wz_fused_attention(items, int(B), 0.5f, 0x12);
    wz_free(items);
    auto got = values(out);
    wz_free_tensor(out);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 2e-5);
}

TEST_F(Nn, AttentionPositionsBeforeHeadsLayout) {
    // The image model's layouts: (d, n, H, B) with mode 3 (text encoder) and
    // (c, n, 1, N) with mode 2 (one head over 300 positions).
    struct Case {
        int64_t d, n, H, B;
        // Neither case sets 0x10, which is what tells the operator that positions come before
        // heads.
        int flags;
    } cases[] = {{16, 13, 3, 2, 3}, {24, 300, 1, 2, 2}};
    for (auto c : cases) {
        wz_tensor* q = rnd(cpu, {c.d, c.n, c.H, c.B}, 5);
        wz_tensor* k = rnd(cpu, {c.d, c.n, c.H, c.B}, 6);
        wz_tensor* v = rnd(cpu, {c.d, c.n, c.H, c.B}, 7);
        const Dims4 src{c.d, c.n, c.H, c.B}, hs{c.d, c.H, c.n, c.B};
        // The reference works in heads-second order, so its inputs are swapped on the way in and
        // its result is swapped back before the comparison.
        auto ref_hs = attention_ref(swap12(values(q), src), hs, swap12(values(k), src), hs,
                                    swap12(values(v), src), hs, c.flags, {}, 0.25f);
        auto ref = swap12(ref_hs, hs);  // back to (d, n, H, B)
        wz_tensor** items = item_array({q, k, v, nullptr});
        wz_tensor* out = wz_fused_attention(items, 1, 0.25f, c.flags);
        wz_free(items);
        auto got = values(out);
        EXPECT_EQ(wz_tensor_get_dim(out, 1), c.n);
        EXPECT_EQ(wz_tensor_get_dim(out, 2), c.H);
        wz_free_tensor(out);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 2e-5) << "flags " << c.flags;
    }
}

// Results do not depend on the thread count.
TEST(NnThreads, IdenticalResultsForAnyThreadCount) {
    // This test does not use the fixture, so it has to turn on the leak check itself.
    wz_set_checked_mode(WZ_CHECKED_FATAL);
    std::vector<std::vector<double>> runs;
    for (int threads : {1, 2, 5, 8}) {
        wz_context* ctx = wz_context_init(threads);
        wz_device* cpu = wz_new_cpu_device(ctx);
        std::vector<double> all;
        // The 70 query positions and 37 output channels below do not divide evenly among most of
        // the thread counts, so a result that depended on how work is split would tend to show.
        for (const EngineCase& c : {EngineCase{"gqa", 32, 8, 2, 70, 3, WZ_TYPE_F32},
                                    EngineCase{"bias", 16, 4, 4, 9, 1, WZ_TYPE_F32}}) {
            auto got = run_engine_case(cpu, c, nullptr);
            all.insert(all.end(), got.begin(), got.end());
        }
        wz_tensor* x = rnd(cpu, {19, 11, 9, 2}, 8);
        wz_tensor* w = rnd(cpu, {19, 3, 3, 37}, 9);
        // Each step consumes its input, so y can simply be reassigned. The convolution gives (37,
        // 6, 5, 2), since (11 + 2 - 3) / 2 + 1 = 6 and (9 + 2 - 3) / 2 + 1 = 5, and the group norm
        // then has one channel per group.
        wz_tensor* y = wz_conv_2d(x, w, nullptr, 1, 1, 1, 1, 2, 2, 1, 1);
        y = wz_group_norm(y, nullptr, nullptr, 37, 1e-5f);
        y = wz_fused_layer_norm(y, nullptr, nullptr, 1e-5f, 1);
        auto v = values(y);
        all.insert(all.end(), v.begin(), v.end());
        wz_free_tensor(y);
        wz_context_end(ctx);
        runs.push_back(all);
    }
    // Comparing bytes is stricter than comparing values: 0.0 and -0.0 count as different, and a
    // NaN matches the same NaN.
    for (size_t i = 1; i < runs.size(); ++i)
        ASSERT_EQ(0, std::memcmp(runs[0].data(), runs[i].data(), runs[0].size() * sizeof(double)))
            << "run " << i;
}

// ---------------------------------------------------------------------------
// Norms.

TEST_F(Nn, LayerNormOnAViewWithGainAndOptionalBias) {
    // x is a strided view (every other column of a wider tensor), in bf16 too.
    for (int type : {WZ_TYPE_F32, WZ_TYPE_BF16})
        for (int center : {1, 0})
            for (bool with_bias : {true, false}) {
                const int64_t n = 37, cols = 6;
                wz_tensor* base = rnd(cpu, {n, 2 * cols}, 11, type, 3.0);
                // The view takes columns 6 to 11 of 12, so its data begins 6 * 37 = 222 elements
                // into the base. An operator that ignored the view's offset would normalise the
                // wrong columns.
                wz_tensor* view = wz_slice_alias(base, 1, cols, 2 * cols);
                wz_tensor* g = rnd(cpu, {n}, 12);
                wz_tensor* b = with_bias ? rnd(cpu, {n}, 13) : nullptr;
                // Read before the call because the norm consumes the view, the gain and the bias.
                auto xv = values(view), gv = values(g);
                auto bv = b ? values(b) : std::vector<double>(size_t(n), 0.0);
                wz_tensor* y = wz_fused_layer_norm(view, g, b, 1e-5f, center);
                wz_free_tensor(base);
                EXPECT_EQ(wz_tensor_get_item_type(y), type);
                auto yv = values(y);
                wz_free_tensor(y);
                for (int64_t c = 0; c < cols; ++c) {
                    double mean = 0, ss = 0;
                    for (int64_t i = 0; i < n; ++i) mean += xv[size_t(c * n + i)];
                    // Without centring the mean is taken as 0, and the divisor below becomes the
                    // root mean square instead of the standard deviation.
                    mean = center ? mean / n : 0;
                    for (int64_t i = 0; i < n; ++i) ss += std::pow(xv[size_t(c * n + i)] - mean, 2);
                    for (int64_t i = 0; i < n; ++i) {
                        // The epsilon is added to the mean square inside the root, and the sum is
                        // divided by n, not n - 1.
                        double r = (xv[size_t(c * n + i)] - mean) / std::sqrt(ss / n + 1e-5) * gv[size_t(i)] + bv[size_t(i)];
                        ASSERT_NEAR(yv[size_t(c * n + i)], r, type == WZ_TYPE_F32 ? 1e-5 : 3e-2 * (1 + std::abs(r)));
                    }
                }
            }
}

TEST_F(Nn, GroupNormPerImageAndGroup) {
    const int64_t C = 8, W = 3, H = 2, N = 2, G = 4;
    wz_tensor* x = rnd(cpu, {C, W, H, N}, 14, WZ_TYPE_F32, 5.0);
    wz_tensor* w = rnd(cpu, {C}, 15);
    wz_tensor* b = rnd(cpu, {C}, 16);
    auto xv = values(x), wv = values(w), bv = values(b);
    wz_tensor* y = wz_group_norm(x, w, b, int(G), 1e-5f);
    auto yv = values(y);
    wz_free_tensor(y);
    // Width and height are flattened into S = 6 positions. With two channels per group, each mean
    // and variance is taken over 12 values of one image.
    const int64_t S = W * H, cg = C / G;
    for (int64_t n = 0; n < N; ++n)
        for (int64_t g = 0; g < G; ++g) {
            double mean = 0, ss = 0;
            for (int64_t p = 0; p < S; ++p)
                for (int64_t c = g * cg; c < (g + 1) * cg; ++c) mean += xv[size_t(c + C * (p + S * n))];
            mean /= double(S * cg);
            for (int64_t p = 0; p < S; ++p)
                for (int64_t c = g * cg; c < (g + 1) * cg; ++c) ss += std::pow(xv[size_t(c + C * (p + S * n))] - mean, 2);
            for (int64_t p = 0; p < S; ++p)
                for (int64_t c = g * cg; c < (g + 1) * cg; ++c) {
                    const size_t i = size_t(c + C * (p + S * n));
                    // The statistics belong to the group, but gain and bias are looked up per
                    // channel.
                    ASSERT_NEAR(yv[i], (xv[i] - mean) / std::sqrt(ss / double(S * cg) + 1e-5) * wv[size_t(c)] + bv[size_t(c)], 1e-5);
                }
        }
}

// ---------------------------------------------------------------------------
// Convolutions.

TEST_F(Nn, Conv1dAsTheSpeechFrontEnd) {
    // (n_mels, L, 1) with weights (n_mels, 3, d): padding 1 and 1, strides 1 and 2.
    const int64_t cin = 5, L = 11, cout = 6;
    for (int stride : {1, 2}) {
        wz_tensor* x = rnd(cpu, {cin, L, 1}, 17);
        wz_tensor* w = rnd(cpu, {cin, 3, cout}, 18, WZ_TYPE_F16, 1.0);
        wz_tensor* b = rnd(cpu, {cout}, 19);
        // Reading the weights back after creation gives the reference the values as rounded to
        // f16, so that rounding does not count as an error of the convolution.
        auto xv = values(x), wv = values(w), bv = values(b);
        wz_tensor* y = wz_conv_1d(x, w, b, 1, 1, stride, 1);
        // The length of 11 stays 11 at stride 1 and becomes 10 / 2 + 1 = 6 at stride 2.
        const int64_t Lout = (L + 2 - 3) / stride + 1;
        ASSERT_EQ(wz_tensor_get_n_dims(y), 3);
        ASSERT_EQ(wz_tensor_get_dim(y, 0), cout);
        ASSERT_EQ(wz_tensor_get_dim(y, 1), Lout);
        auto yv = values(y);
        wz_free_tensor(y);
        for (int64_t o = 0; o < Lout; ++o)
            for (int64_t co = 0; co < cout; ++co) {
                double acc = bv[size_t(co)];
                for (int64_t t = 0; t < 3; ++t) {
                    // Tap t of output o reads input o * stride - 1 + t, the 1 being the padding in
                    // front. Output 0 starts at -1, a padded position that contributes nothing.
                    const int64_t i = o * stride - 1 + t;
                    if (i < 0 || i >= L) continue;
                    for (int64_t ci = 0; ci < cin; ++ci) acc += xv[size_t(ci + cin * i)] * wv[size_t(ci + cin * (t + 3 * co))];
                }
                ASSERT_NEAR(yv[size_t(co + cout * o)], acc, 1e-5);
            }
    }
}

TEST_F(Nn, Conv2dPaddingOrderIsBeforeAfterAlongWidthThenHeight) {
    // Padding (0, 1, 0, 1) with stride 2: the extra zero row and column are
    // on the right and the bottom. A one-hot input and a kernel that picks
    // one tap show where each output reads.
    const int64_t W = 4, H = 4;
    // Moving the single 1 over all 16 pixels shows the complete read pattern, including the pixels
    // that must affect no output.
    for (int64_t hot = 0; hot < W * H; ++hot) {
        wz_tensor* x = make(cpu, WZ_TYPE_F32, {1, W, H, 1}, [&](int64_t i) { return i == hot ? 1.0 : 0.0; });
        // Weight (1, kx, ky, 1): tap (kx, ky) = (2, 1) gets 1.
        wz_tensor* w = make(cpu, WZ_TYPE_F32, {1, 3, 3, 1}, [](int64_t i) { return i == 2 + 3 * 1 ? 1.0 : 0.0; });
        wz_tensor* y = wz_conv_2d(x, w, nullptr, 0, 1, 0, 1, 2, 2, 1, 1);
        ASSERT_EQ(wz_tensor_get_dim(y, 1), 2);
        ASSERT_EQ(wz_tensor_get_dim(y, 2), 2);
        auto yv = values(y);
        wz_free_tensor(y);
        const int64_t hx = hot % W, hy = hot / W;
        for (int64_t oy = 0; oy < 2; ++oy)
            for (int64_t ox = 0; ox < 2; ++ox) {
                // Output (ox, oy) reads pixel (2 ox + 2, 2 oy + 1). For ox = 1 that is column 4,
                // the padding on the right, so just the hot pixels 6 and 14 light an output.
                // Padding on the left, or swapped kernel axes, would move the pattern.
                const bool reads = ox * 2 + 2 == hx && oy * 2 + 1 == hy;
                ASSERT_EQ(yv[size_t(ox + 2 * oy)], reads ? 1.0 : 0.0) << "hot " << hot;
            }
    }
}

TEST_F(Nn, Conv2dMatchesReferenceWithBiasAndOtherTypes) {
    struct Case {
        // p holds the padding before and after along width, then before and after along height; s
        // holds the strides along width and height.
        int64_t cin, W, H, N, cout, k, p[4], s[2];
        int type;
    } cases[] = {
        {3, 7, 5, 2, 4, 3, {1, 1, 1, 1}, {1, 1}, WZ_TYPE_F32},
        {5, 8, 6, 1, 7, 3, {0, 1, 0, 1}, {2, 2}, WZ_TYPE_F32},
        {6, 5, 5, 1, 3, 1, {0, 0, 0, 0}, {1, 1}, WZ_TYPE_F16},
        {4, 9, 4, 1, 5, 3, {2, 0, 1, 0}, {1, 2}, WZ_TYPE_BF16},
    };
    for (const auto& c : cases) {
        wz_tensor* x = rnd(cpu, {c.cin, c.W, c.H, c.N}, 20, c.type, 1.0);
        wz_tensor* w = rnd(cpu, {c.cin, c.k, c.k, c.cout}, 21, c.type, 1.0);
        wz_tensor* b = rnd(cpu, {c.cout}, 22, c.type, 1.0);
        auto xv = values(x), wv = values(w), bv = values(b);
        wz_tensor* y = wz_conv_2d(x, w, b, int(c.p[0]), int(c.p[1]), int(c.p[2]), int(c.p[3]), int(c.s[0]), int(c.s[1]), 1, 1);
        // In the last case the width is (9 + 2 - 3) / 1 + 1 = 9 and the height (4 + 1 - 3) / 2 + 1
        // = 2, so mixing up the two axes changes the shape as well as the values.
        const int64_t OW = (c.W + c.p[0] + c.p[1] - c.k) / c.s[0] + 1, OH = (c.H + c.p[2] + c.p[3] - c.k) / c.s[1] + 1;
        ASSERT_EQ(wz_tensor_get_dim(y, 1), OW);
        ASSERT_EQ(wz_tensor_get_dim(y, 2), OH);
        EXPECT_EQ(wz_tensor_get_item_type(y), c.type);
        auto yv = values(y);
        wz_free_tensor(y);
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox)
                    for (int64_t co = 0; co < c.cout; ++co) {
                        double acc = bv[size_t(co)];
                        for (int64_t ky = 0; ky < c.k; ++ky)
                            for (int64_t kx = 0; kx < c.k; ++kx) {
                                // Only the padding in front shifts the read position. Padding at
                                // the end just allows more outputs, and taps outside the image
                                // count as zeros.
                                const int64_t ix = ox * c.s[0] - c.p[0] + kx, iy = oy * c.s[1] - c.p[2] + ky;
                                if (ix < 0 || ix >= c.W || iy < 0 || iy >= c.H) continue;
                                for (int64_t ci = 0; ci < c.cin; ++ci)
                                    acc += xv[size_t(ci + c.cin * (ix + c.W * (iy + c.H * n)))] *
                                           wv[size_t(ci + c.cin * (kx + c.k * (ky + c.k * co)))];
                            }
                        const double got = yv[size_t(co + c.cout * (ox + OW * (oy + OH * n)))];
                        // The factor 1 + |acc| makes the bound absolute for small results and
                        // relative for large ones, as the half-width types round relative to
                        // magnitude.
                        ASSERT_NEAR(got, acc, c.type == WZ_TYPE_F32 ? 1e-5 : 2e-2 * (1 + std::abs(acc)));
                    }
    }
}

TEST_F(Nn, UpsampleNearestTwice) {
    wz_tensor* x = rnd(cpu, {3, 2, 3, 2}, 23, WZ_TYPE_F16);
    auto xv = values(x);
    wz_tensor* y = wz_upsample(x, 2);
    ASSERT_EQ(wz_tensor_get_dim(y, 1), 4);
    ASSERT_EQ(wz_tensor_get_dim(y, 2), 6);
    EXPECT_EQ(wz_tensor_get_item_type(y), WZ_TYPE_F16);
    auto yv = values(y);
    wz_free_tensor(y);
    // Integer halving maps output columns 2 and 3 to input column 1. Values are copied and not
    // computed, so the comparison is exact even in f16.
    for (int64_t n = 0; n < 2; ++n)
        for (int64_t yy = 0; yy < 6; ++yy)
            for (int64_t xx = 0; xx < 4; ++xx)
                for (int64_t c = 0; c < 3; ++c)
                    ASSERT_EQ(yv[size_t(c + 3 * (xx + 4 * (yy + 6 * n)))], xv[size_t(c + 3 * (xx / 2 + 2 * (yy / 2 + 3 * n)))]);
}

// ---------------------------------------------------------------------------
// RWKV attention: states updated in place; w positions at once equal w
// single steps (what prefill and generation rely on).

TEST_F(Nn, RwkvStepByStepEqualsAllAtOnce) {
    const int64_t D = 7, w = 4, B = 2;
    wz_tensor* k = rnd(cpu, {D, w, B}, 24, WZ_TYPE_F32, 4.0);
    wz_tensor* v = rnd(cpu, {D, w, B}, 25);
    wz_tensor* u = rnd(cpu, {D}, 26);
    // The decay is minus an exponential and so negative, which puts exp(decay) between 0 and 1 and
    // makes old terms fade.
    wz_tensor* decay = wz_neg(wz_exp(rnd(cpu, {D}, 27)));
    // Two sets of three states: st[0] for the call over all positions and st[1] for the single
    // steps, so neither run sees the other's updates.
    wz_tensor* st[2][3];
    for (auto& s : st) {
        for (auto& t : s) t = wz_new_tensor_2d(cpu, WZ_TYPE_F32, D, B);
        // The plain recurrence below has no counterpart to this third state. Starting it at -1e38,
        // still finite in f32, must give the same outputs as starting that recurrence from num =
        // den = 0.
        wz_tensor_set_f32(s[2], -1e38f);
    }
    // The states are updated in place and stay with the caller, while the other operands are
    // consumed and therefore duplicated.
    wz_tensor* all = wz_rwkv_att(st[0][0], st[0][1], st[0][2], wz_dup_tensor(k), wz_dup_tensor(v),
                                 wz_dup_tensor(u), wz_dup_tensor(decay));
    auto allv = values(all);
    wz_free_tensor(all);
    auto kv = values(k), vv = values(v), uv = values(u), wv = values(decay);
    for (int64_t t = 0; t < w; ++t) {
        wz_tensor* kt = wz_slice(wz_dup_tensor(k), 1, t, t + 1);
        wz_tensor* vt = wz_slice(wz_dup_tensor(v), 1, t, t + 1);
        // Passing the same states at each step carries the history forward, so the steps must run
        // in order of t.
        wz_tensor* one = wz_rwkv_att(st[1][0], st[1][1], st[1][2], kt, vt, wz_dup_tensor(u), wz_dup_tensor(decay));
        auto ov = values(one);
        wz_free_tensor(one);
        for (int64_t r = 0; r < B; ++r)
            for (int64_t c = 0; c < D; ++c) ASSERT_FLOAT_EQ(ov[size_t(c + D * r)], allv[size_t(c + D * (t + w * r))]);
    }
    // The final states must agree too, otherwise single steps that follow a run over many
    // positions would drift from it.
    for (int i = 0; i < 3; ++i) {
        auto a = values(st[0][i]), b = values(st[1][i]);
        for (size_t j = 0; j < a.size(); ++j) ASSERT_FLOAT_EQ(a[j], b[j]);
    }
    // Against the plain recurrence in double precision.
    for (int64_t r = 0; r < B; ++r)
        for (int64_t c = 0; c < D; ++c) {
            double num = 0, den = 0;
            for (int64_t t = 0; t < w; ++t) {
                const size_t i = size_t(c + D * (t + w * r));
                const double ek = std::exp(kv[i]), eu = std::exp(uv[size_t(c)]);
                // The current position is weighted with u in place of the decay, and the output
                // uses the sums of the earlier positions. The state update must come after this
                // check; at t = 0 the expected output is just vv[i].
                ASSERT_NEAR(allv[i], (num + eu * ek * vv[i]) / (den + eu * ek), 1e-5);
                num = std::exp(wv[size_t(c)]) * num + ek * vv[i];
                den = std::exp(wv[size_t(c)]) * den + ek;
            }
        }
    for (auto& s : st)
        for (auto& t : s) wz_free_tensor(t);
    for (wz_tensor* t : {k, v, u, decay}) wz_free_tensor(t);
}

// ---------------------------------------------------------------------------
// Activations.

TEST_F(Nn, UnaryActivations) {
    struct Case {
        const char* name;
        wz_tensor* (*op)(wz_tensor*);
        double (*ref)(double);
    } cases[] = {
        {"exp", wz_exp, [](double x) { return std::exp(x); }},
        {"neg", wz_neg, [](double x) { return -x; }},
        {"gelu (tanh form)", wz_gelu, gelu_ref},
        {"relu", wz_relu, [](double x) { return std::max(x, 0.0); }},
        {"squared relu", wz_sqr_relu, [](double x) { return x > 0 ? x * x : 0.0; }},
        {"sigmoid", wz_sigmoid, sigmoid_ref},
    };
    for (const auto& c : cases) {
        wz_tensor* base = rnd(cpu, {9, 4}, 30, WZ_TYPE_F32, 6.0);
        // Keeps 5 of the 9 elements in each column, so the columns are not adjacent in memory and
        // an operator that treated the view as one solid block would read elements outside it.
        wz_tensor* x = wz_slice_alias(base, 0, 2, 7);  // strided rows
        auto xv = values(x);
        wz_tensor* y = c.op(x);
        auto yv = values(y);
        EXPECT_EQ(wz_tensor_get_dim(y, 0), 5);
        wz_free_tensor(y);
        wz_free_tensor(base);
        for (size_t i = 0; i < xv.size(); ++i)
            ASSERT_NEAR(yv[i], c.ref(xv[i]), 1e-6 * (1 + std::abs(c.ref(xv[i])))) << c.name << " of " << xv[i];
    }
    for (float beta : {1.0f, 1.702f}) {
        wz_tensor* x = rnd(cpu, {17}, 31, WZ_TYPE_F32, 6.0);
        auto xv = values(x);
        wz_tensor* y = wz_swish(x, beta);
        auto yv = values(y);
        wz_free_tensor(y);
        // Beta scales the argument of the sigmoid but not the outer factor x.
        for (size_t i = 0; i < xv.size(); ++i) ASSERT_NEAR(yv[i], xv[i] * sigmoid_ref(beta * xv[i]), 1e-6);
    }
}

TEST_F(Nn, GatedFormsAndLerp) {
    // geglu and gated swish on the two halves of one projection (views).
    wz_tensor* h = rnd(cpu, {12, 3}, 32, WZ_TYPE_F32, 3.0);
    auto hv = values(h);
    wz_tensor *gate, *value;
    // The split consumes the duplicate and returns two handles: elements 0 to 5 of each column are
    // the gate and 6 to 11 the value.
    wz_split_2(wz_dup_tensor(h), 6, 6, 0, &gate, &value);
    // The value comes first and the gate second. The activation applies to the gate alone, so
    // swapping them gives different numbers. The next call takes the original handles, which is
    // why this one gets duplicates.
    wz_tensor* g1 = wz_geglu(wz_dup_tensor(value), wz_dup_tensor(gate));
    wz_tensor* g2 = wz_gated_swish(value, gate, 1.0f);
    auto a = values(g1), b = values(g2);
    wz_free_tensor(g1), wz_free_tensor(g2), wz_free_tensor(h);
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t i = 0; i < 6; ++i) {
            const double gt = hv[size_t(i + 12 * c)], vl = hv[size_t(6 + i + 12 * c)];
            ASSERT_NEAR(a[size_t(i + 6 * c)], vl * gelu_ref(gt), 1e-5);
            ASSERT_NEAR(b[size_t(i + 6 * c)], vl * gt * sigmoid_ref(gt), 1e-5);
        }
    // lerp with the mix vector broadcast over positions and rows.
    wz_tensor* u = rnd(cpu, {5, 2, 3}, 33), *v = rnd(cpu, {5, 2, 3}, 34), *t = rnd(cpu, {5}, 35);
    auto uv = values(u), vv = values(v), tv = values(t);
    wz_tensor* l = wz_lerp(u, v, t);
    auto lv = values(l);
    wz_free_tensor(l);
    // The mix vector has 5 entries along the fastest axis, so i % 5 finds the entry for any
    // position and row. A weight of 0 gives u and 1 gives v.
    for (size_t i = 0; i < lv.size(); ++i) ASSERT_NEAR(lv[i], uv[i] + (vv[i] - uv[i]) * tv[i % 5], 1e-6);
}

TEST_F(Nn, CmulRotatesBothPairLayouts) {
    // Rotation by angle theta_i with the coefficient layout of the pairs.
    const int64_t R = 8, n = 3;
    for (int layout : {0, 1})
        for (int conj : {0, 1}) {
            wz_tensor* x = rnd(cpu, {R, n}, 36);
            auto angle = [](int64_t pair, int64_t col) { return 0.3 * double(pair + 1) * double(col + 1); };
            wz_tensor* coef = make(cpu, WZ_TYPE_F32, {R, n}, [&](int64_t i) {
                const int64_t e = i % R, col = i / R;
                // Layout 0 pairs neighbours, layout 1 pairs element e with e + R / 2. With R = 8,
                // element 5 is the second half of pair 2 in layout 0 and of pair 1 in layout 1.
                // The first element of a pair holds the cosine, the second the sine.
                const int64_t pair = layout == 0 ? e / 2 : e % (R / 2);
                const bool first = layout == 0 ? e % 2 == 0 : e < R / 2;
                return first ? std::cos(angle(pair, col)) : std::sin(angle(pair, col));
            });
            auto xv = values(x);
            wz_tensor* y = wz_cmul(x, coef, conj, layout);
            auto yv = values(y);
            wz_free_tensor(y);
            for (int64_t col = 0; col < n; ++col)
                for (int64_t p = 0; p < R / 2; ++p) {
                    const int64_t ia = col * R + (layout == 0 ? 2 * p : p), ib = col * R + (layout == 0 ? 2 * p + 1 : p + R / 2);
                    // Conjugation negates the sine and so turns by the opposite angle; the
                    // coefficients themselves are the same in both cases.
                    const double th = conj ? -angle(p, col) : angle(p, col);
                    ASSERT_NEAR(yv[size_t(ia)], xv[size_t(ia)] * std::cos(th) - xv[size_t(ib)] * std::sin(th), 1e-6);
                    ASSERT_NEAR(yv[size_t(ib)], xv[size_t(ia)] * std::sin(th) + xv[size_t(ib)] * std::cos(th), 1e-6);
                }
        }
}

TEST_F(Nn, IndexedLogPicksTheTargets) {
    // The values run from 0.05 to 0.28, so each logarithm is finite.
    wz_tensor* p = make(cpu, WZ_TYPE_F32, {4, 3, 2}, [](int64_t i) { return 0.05 + 0.01 * double(i); });
    auto pv = values(p);
    // The targets are 0, 3, 2, 1, 0, 3, so each of the four classes is picked at least once.
    wz_tensor* tg = make(cpu, WZ_TYPE_I32, {3, 2}, [](int64_t i) { return double((i * 3) % 4); });
    wz_tensor* y = wz_indexed_log(p, tg);
    ASSERT_EQ(wz_tensor_get_dim(y, 0), 3);
    ASSERT_EQ(wz_tensor_get_dim(y, 1), 2);
    auto yv = values(y);
    wz_free_tensor(y);
    // Position j owns the four values from 4 * j on. For j = 1 the target is 3, which selects
    // pv[7] = 0.12 and expects log(0.12), about -2.12.
    for (int64_t j = 0; j < 6; ++j) ASSERT_NEAR(yv[size_t(j)], std::log(pv[size_t(4 * j + (j * 3) % 4)]), 1e-6);
}

TEST_F(Nn, TrainingEntryPointsWithoutTrainableParameters) {
    // A loss that no trainable parameter contributed to: nothing to update.
    wz_tensor* loss = wz_new_f32(cpu, 1.0f);
    // The return value of 0 means no parameter was updated. The loss handle remains usable
    // afterwards, while the gradient is handed over to the call.
    EXPECT_EQ(wz_backward(loss, wz_new_f32(cpu, 1.0f), sgd_opt_update_var, nullptr), 0);
    // Both calls pass the same handle through, so there is still one reference and a single free
    // below.
    wz_tensor* same = wz_tensor_stop_eval_graph(wz_tensor_enable_eval_graph(loss));
    EXPECT_EQ(same, loss);
    wz_free_tensor(loss);
    wz_param_list list{};
    wz_param_list_init(&list, ctx);
    wz_sgd_opt_set_all(&list, nullptr);
    // Setting the optimizer on a list without parameters must leave it with none.
    EXPECT_EQ(list.optimizer, nullptr);
    wz_param_list_end(&list);
}

using NnDeath = wzt::Ctx;

TEST_F(NnDeath, BadOperandsStopWithAMessage) {
    // In this style the child process starts the test binary afresh instead of continuing from a
    // fork, which matters when the parent may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so tensors made there do not count as leaks in the
    // parent. Six query heads cannot be shared out evenly over four key/value heads. The text is
    // matched against part of the error output.
    EXPECT_DEATH(
        {
            wz_tensor* q = wz_new_tensor_4d(cpu, WZ_TYPE_F32, 8, 6, 1, 1);
            wz_tensor* k = wz_new_tensor_4d(cpu, WZ_TYPE_F32, 8, 4, 3, 1);
            wz_tensor* v = wz_new_tensor_4d(cpu, WZ_TYPE_F32, 8, 4, 3, 1);
            wz_fused_attention(item_array({q, k, v, nullptr}), 1, 1.0f, 0x12);
        },
        "multiple of key/value heads");
    // A kernel of 3 on an unpadded image of width 2 has no position where it fits.
    EXPECT_DEATH(
        {
            wz_tensor* x = wz_new_tensor_4d(cpu, WZ_TYPE_F32, 3, 2, 2, 1);
            wz_tensor* w = wz_new_tensor_4d(cpu, WZ_TYPE_F32, 3, 3, 3, 1);
            wz_conv_2d(x, w, nullptr, 0, 0, 0, 0, 1, 1, 1, 1);
        },
        "kernel larger than the padded input");
    // With four classes the valid targets are 0 to 3, so 4 is the first value past the end.
    EXPECT_DEATH(
        {
            wz_tensor* p = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 4, 1);
            wz_tensor* t = make(cpu, WZ_TYPE_I32, {1}, [](int64_t) { return 4.0; });
            wz_indexed_log(p, t);
        },
        "outside");
}

}  // namespace
