// Matrix products through the public interface: every weight type and form
// (transpose flags, bias kinds, strided views, the strided layout, the
// batched form, old quantized pairs) against a naive double-precision
// product; the same bits for any thread count and instruction set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "matmul_kernels.h"
#include "wz.h"

namespace {

// Pairs a context of a given thread count with its CPU device. The destructor expects no live
// tensors, so each test also checks ownership: products and conversions take over their operands,
// while aliases and duplicates must be freed by whoever made them.
struct Ctx {
    // Must stay declared before cpu: members are initialized in declaration order, and the device
    // is created from this context.
    wz_context *ctx;
    wz_device *cpu;
    explicit Ctx(int threads) : ctx(wz_context_init(threads)), cpu(wz_new_cpu_device(ctx)) {}
    ~Ctx() {
        // Counted before the context ends. After a fatal assertion that returns early with a
        // tensor still held, this expectation can fail as well, as a consequence of the first
        // failure.
        EXPECT_EQ(wz_context_get_live_tensors(ctx), 0);
        wz_context_end(ctx);
    }
};

// The same size and seed give the same values on each call. The bit-for-bit tests rely on this:
// they rebuild weights and inputs for each product, since a product uses up its operands.
std::vector<float> gaussian(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v) x = d(rng);
    return v;
}

// Copies column-major data, n0 being the contiguous dimension. v needs at least n0 * n1 * n2
// values; a longer one is cut off, which the batched test uses to take a bias vector from a larger
// array.
wz_tensor *f32_tensor(wz_device *dev, const std::vector<float> &v, int64_t n0, int64_t n1, int64_t n2 = 1) {
    wz_tensor *t = n2 > 1 ? wz_new_tensor_3d(dev, WZ_TYPE_F32, n0, n1, n2) : wz_new_tensor_2d(dev, WZ_TYPE_F32, n0, n1);
    std::memcpy(wz_tensor_get_ptr(t), v.data(), size_t(n0 * n1 * n2) * 4);
    return t;
}

// Values of any tensor in logical order (keeps t).
std::vector<float> values(wz_tensor *t) {
    // The conversion takes over its argument, so it gets a duplicate and t stays with the caller.
    // Making the result contiguous matters for slices, whose columns have gaps that the single
    // memcpy below would copy as values.
    wz_tensor *f = wz_make_contiguous(wz_convert(wz_dup_tensor(t), WZ_TYPE_F32));
    const int64_t n = wz_tensor_get_n_elements(f);
    std::vector<float> v(static_cast<size_t>(n));
    std::memcpy(v.data(), wz_tensor_get_ptr(f), size_t(n) * 4);
    wz_free_tensor(f);
    return v;
}

// Reference: alpha * op(W) op(X) + bias in double; W given by its values in
// the stored shape (s0, s1).
std::vector<double> reference(const std::vector<float> &w, int64_t s0, int64_t s1, bool ta,
                              const std::vector<float> &x, int64_t x0, bool tb, int64_t n,
                              const std::vector<float> *bias, bool bias_vec, float alpha,
                              std::vector<double> *mag) {
    // m and k belong to op(W), not to the stored matrix: a stored 64 x 37 matrix with ta set gives
    // m = 37 and k = 64.
    const int64_t m = ta ? s1 : s0, k = ta ? s0 : s1;
    std::vector<double> y(size_t(m * n));
    mag->assign(size_t(m * n), 0.0);
    for (int64_t j = 0; j < n; j++)
        for (int64_t o = 0; o < m; o++) {
            double s = 0, a = 0;
            for (int64_t i = 0; i < k; i++) {
                // Both forms index column-major storage with s0 rows. In a stored 37 x 19 matrix
                // without ta, row o = 2 and step i = 3 are at 3 * 37 + 2 = 113; with ta, o picks
                // the column instead.
                const double wv = ta ? w[size_t(o * s0 + i)] : w[size_t(i * s0 + o)];
                const double xv = tb ? x[size_t(i * x0 + j)] : x[size_t(j * x0 + i)];
                s += wv * xv;
                a += std::fabs(wv * xv);
            }
            // The bias is added after scaling, so alpha does not touch it. A vector is indexed by
            // row alone and thus repeats for each column.
            double b = bias ? (*bias)[size_t(bias_vec ? o : j * m + o)] : 0.0;
            y[size_t(j * m + o)] = alpha * s + b;
            (*mag)[size_t(j * m + o)] = std::fabs(alpha) * a + std::fabs(b) * 1e-6 + 1e-30;
        }
    return y;
}

// Depends on the order of the type constants: whatever is numbered from WZ_TYPE_BF8 up counts as
// quantized, so a float type placed there would get the wrong shapes in these tests.
bool is_quant(int t) { return t >= WZ_TYPE_BF8; }
bool is_bf8l(int t) { return t == WZ_TYPE_BF8L_GPU || t == WZ_TYPE_BF8L_CPU; }

// A factor on the sum of absolute terms, not on the result, so cancellation to nearly zero does
// not make the check too strict. Bf16 shares the looser bound with the quantized types: rounding a
// value to its 8 significant bits can shift it by 2^-8, about 0.0039, and 8e-3 leaves room for two
// such errors.
double tolerance(int type) {
    return type == WZ_TYPE_F32 || type == WZ_TYPE_F16 ? 3e-5 : 8e-3;
}

struct Case {
    int type;
    int64_t m, k, n;  // product shape: op(W) is m x k
    bool ta, tb;
    int bias;         // 0 none, 1 vector, 2 full
    bool view;        // weights and input as strided views of larger tensors
};

// Builds the operands, computes the reference from their values as read back after conversion and
// slicing, then runs the product. Loss from converting the weights is therefore in both sides and
// not counted as an error. A fatal assertion leaves only this function, so the caller goes on with
// its next case.
void check_case(const Ctx &c, const Case &cs) {
    SCOPED_TRACE(testing::Message() << "type " << wz_type_name(cs.type) << " m " << cs.m << " k " << cs.k
                                    << " n " << cs.n << " ta " << cs.ta << " tb " << cs.tb << " bias "
                                    << cs.bias << " view " << cs.view);
    const int64_t s0 = cs.ta ? cs.k : cs.m, s1 = cs.ta ? cs.m : cs.k;
    // Quantized types get no row offset, because a slice starting at row 5 would begin inside a
    // block of 32. Their views only drop a column.
    const int64_t pad = cs.view && !is_quant(cs.type) ? 5 : 0;  // extra rows in front (float types)
    // The two spare columns are there for every case. With m = 37, k = 19 and a view, a 42 x 21
    // matrix is made, and rows 5 to 41 and columns 1 to 19 are used.
    const auto wv = gaussian(size_t((s0 + pad) * (s1 + 2)), uint32_t(cs.m + 31 * cs.k));
    wz_tensor *wfull = wz_convert(f32_tensor(c.cpu, wv, s0 + pad, s1 + 2), cs.type);
    wz_tensor *w = pad ? wz_slice_alias(wfull, 0, pad, pad + s0) : wz_dup_tensor(wfull);
    if (cs.view) {  // drop the first column too
        // Slicing leaves its source with the caller, so the old handle is freed after each slice;
        // the alias remains usable without it.
        wz_tensor *w2 = wz_slice_alias(w, 1, 1, 1 + s1);
        wz_free_tensor(w);
        w = w2;
    } else {
        wz_tensor *w2 = wz_slice_alias(w, 1, 0, s1);
        wz_free_tensor(w);
        w = w2;
    }
    wz_free_tensor(wfull);
    const auto wvals = values(w);

    const int64_t x0 = cs.tb ? cs.n : cs.k, x1 = cs.tb ? cs.k : cs.n;
    const auto xv = gaussian(size_t((x0 + 3) * x1), 77);
    wz_tensor *xfull = f32_tensor(c.cpu, xv, x0 + 3, x1);
    // Done for every case, whatever cs.view says: the input never starts at the beginning of its
    // buffer.
    wz_tensor *x = wz_slice_alias(xfull, 0, 3, 3 + x0);  // columns x0 + 3 apart
    wz_free_tensor(xfull);
    const auto xvals = values(x);

    std::vector<float> bv;
    wz_tensor *b = nullptr;
    if (cs.bias == 1) {
        bv = gaussian(size_t(cs.m), 5);
        b = wz_new_tensor_1d(c.cpu, WZ_TYPE_F32, cs.m);
        std::memcpy(wz_tensor_get_ptr(b), bv.data(), bv.size() * 4);
    } else if (cs.bias == 2) {
        bv = gaussian(size_t(cs.m * cs.n), 6);
        b = f32_tensor(c.cpu, bv, cs.m, cs.n);
    }
    const float alpha = 1.25f;
    std::vector<double> mag;
    const auto ref = reference(wvals, s0, s1, cs.ta, xvals, x0, cs.tb, cs.n, cs.bias ? &bv : nullptr,
                               cs.bias == 1, alpha, &mag);
    const int flags = cs.type == WZ_TYPE_BF8L_GPU || cs.type == WZ_TYPE_BF8L_CPU ? 1 : 0;
    // Takes over w, x and b, which is why only y is freed below. b is null when the case has no
    // bias.
    wz_tensor *y = wz_matmul_add2(w, x, b, cs.ta, cs.tb, alpha, flags);
    ASSERT_EQ(wz_tensor_get_dim(y, 0), cs.m);
    ASSERT_EQ(wz_tensor_get_dim(y, 1), cs.n);
    ASSERT_EQ(wz_tensor_get_item_type(y), WZ_TYPE_F32);
    const auto yv = values(y);
    wz_free_tensor(y);
    for (size_t i = 0; i < ref.size(); i++)
        ASSERT_NEAR(yv[i], ref[i], tolerance(cs.type) * mag[i]) << "element " << i;
}

const int kTypes[] = {WZ_TYPE_F32, WZ_TYPE_BF16, WZ_TYPE_F16, WZ_TYPE_BF8,
                      WZ_TYPE_BF4, WZ_TYPE_BF3,  WZ_TYPE_BF8L_GPU, WZ_TYPE_BF8L_CPU};

}  // namespace

TEST(Matmul, EveryWeightTypeAndShapeClass) {
    Ctx c(4);
    for (int type : kTypes) {
        std::vector<Case> cases;
        // Quantized matrices keep dimension 0 (of the stored matrix) a multiple of 32.
        const int64_t m = is_quant(type) && !is_bf8l(type) ? 96 : 37;
        // Bf8l weights are used transposed, so k is their stored dimension 0 and m is free to be
        // 37.
        const int64_t k = is_bf8l(type) ? 64 : 19;
        const bool ta = is_bf8l(type);
        for (int64_t n : {1, 2, 13, 40})
            for (int bias : {0, 1, 2}) cases.push_back({type, m, k, n, ta, false, bias, false});
        cases.push_back({type, m, k, 5, ta, true, 1, false});   // input transposed
        cases.push_back({type, m, k, 1, ta, false, 2, true});   // views as operands
        cases.push_back({type, m, k, 17, ta, true, 0, true});
        // Adding 128 keeps whole blocks for the block types (96 + 128 = 224) and an odd count for
        // the others (165). For bf8l the 300 is the stored dimension 0: 9 blocks of 32 and 12
        // values over.
        cases.push_back({type, m + 128, 300, 1, ta, false, 1, false});  // longer rows
        if (!is_quant(type)) {
            cases.push_back({type, 19, 37, 3, true, false, 1, false});  // transposed dense weights
            cases.push_back({type, 19, 37, 1, true, true, 2, true});
            cases.push_back({type, 1, 1, 1, false, false, 1, false});
        }
        for (const Case &cs : cases) check_case(c, cs);
    }
}

TEST(Matmul, EveryInstructionSetAgreesWithTheReference) {
    Ctx c(3);
    // Counts through the enumerators, which must be consecutive from 0 and ordered by capability
    // up to the best one of this CPU.
    for (int isa = 0; isa <= int(wz::mm::best_isa()); isa++) {
        wz::mm::force_isa(wz::mm::Isa(isa));
        SCOPED_TRACE(wz::mm::isa_name(wz::mm::Isa(isa)));
        for (int type : kTypes) {
            const bool bf8l = is_bf8l(type);
            const int64_t m = is_quant(type) && !bf8l ? 64 : 45, k = bf8l ? 96 : 33;
            check_case(c, {type, m, k, 1, bf8l, false, 1, false});
            check_case(c, {type, m, k, 30, bf8l, false, 2, false});
        }
    }
    // The forced choice is global and would carry over into later tests. Failures inside
    // check_case still reach this line.
    wz::mm::force_isa(wz::mm::default_isa());
}

TEST(Matmul, StridedLayoutForEveryBlockAndOddRowCounts) {
    Ctx c(4);
    struct S {
        int type;
        int64_t m;
        int block;
    };
    // Float types include row counts that leave the last block partly used, such as 257 rows in
    // blocks of 64: four full blocks and one row. The quantized ones fill their blocks exactly.
    const S cases[] = {{WZ_TYPE_F16, 50, 32}, {WZ_TYPE_F16, 257, 64}, {WZ_TYPE_BF8, 128, 64},
                       {WZ_TYPE_BF4, 96, 32},  {WZ_TYPE_BF8, 192, 32}, {WZ_TYPE_F32, 70, 64},
                       {WZ_TYPE_BF16, 64, 64}, {WZ_TYPE_BF3, 64, 32}};
    for (const S &s : cases)
        for (int64_t n : {1, 9}) {
            SCOPED_TRACE(testing::Message() << wz_type_name(s.type) << " m " << s.m << " block " << s.block << " n " << n);
            const int64_t k = 41;
            wz_tensor *w = wz_convert(f32_tensor(c.cpu, gaussian(size_t(s.m * k), 3), s.m, k), s.type);
            // Read before the layout change, which takes over w.
            const auto wvals = values(w);
            wz_tensor *ws = wz_convert_mat_strided(w, s.block);
            // The strided tensor reports its logical row count, not one rounded up to whole
            // blocks.
            EXPECT_EQ(wz_tensor_get_dim(ws, 0), s.m);
            EXPECT_EQ(wz_tensor_get_dim(ws, 1), k);
            EXPECT_EQ(wz_tensor_get_item_type(ws), s.type);
            const auto xv = gaussian(size_t(k * n), 8);
            const auto bv = gaussian(size_t(s.m), 9);
            wz_tensor *b = wz_new_tensor_1d(c.cpu, WZ_TYPE_F32, s.m);
            std::memcpy(wz_tensor_get_ptr(b), bv.data(), bv.size() * 4);
            std::vector<double> mag;
            const auto ref = reference(wvals, s.m, k, false, xv, k, false, n, &bv, true, 1.0f, &mag);
            wz_tensor *y = wz_matmul_add_stride(ws, f32_tensor(c.cpu, xv, k, n), b);
            const auto yv = values(y);
            wz_free_tensor(y);
            for (size_t i = 0; i < ref.size(); i++) ASSERT_NEAR(yv[i], ref[i], tolerance(s.type) * mag[i]);
        }
}

// Matrix i of the weights multiplies matrix i of the input. A full bias has its own matrix for
// each i, while a vector serves the whole batch.
TEST(Matmul, BatchedProductAsTheLoraCorrectionUsesIt) {
    Ctx c(4);
    const int64_t m = 24, k = 16, n = 3, count = 4;
    for (int type : {WZ_TYPE_F32, WZ_TYPE_BF16, WZ_TYPE_F16}) {
        const auto av = gaussian(size_t(m * k * count), 1), xv = gaussian(size_t(k * n * count), 2),
                   cv = gaussian(size_t(m * n * count), 3);
        wz_tensor *a = wz_convert(f32_tensor(c.cpu, av, m, k, count), type);
        const auto avals = values(a);
        for (int bias : {0, 1, 2}) {
            wz_tensor *b = nullptr;
            if (bias == 1) b = wz_reshape_1d(f32_tensor(c.cpu, cv, m, 1), m);  // a vector of m
            if (bias == 2) b = f32_tensor(c.cpu, cv, m, n, count);
            // The product uses up its operands, so it gets a duplicate of a; the original serves
            // all three bias kinds and is freed after them.
            wz_tensor *y = wz_matmul_add(wz_dup_tensor(a), f32_tensor(c.cpu, xv, k, n, count), b, 0, 0, 1.0f);
            ASSERT_EQ(wz_tensor_get_dim(y, 2), count);
            const auto yv = values(y);
            wz_free_tensor(y);
            for (int64_t i = 0; i < count; i++) {
                // Cuts matrix i out of the flat arrays: for i = 2 the weights start at 2 * 24 * 16
                // = 768.
                std::vector<float> ai(avals.begin() + i * m * k, avals.begin() + (i + 1) * m * k);
                std::vector<float> xi(xv.begin() + i * k * n, xv.begin() + (i + 1) * k * n);
                std::vector<float> ci(cv.begin() + (bias == 2 ? i * m * n : 0), cv.begin() + (bias == 2 ? (i + 1) * m * n : m));
                std::vector<double> mag;
                const auto ref = reference(ai, m, k, false, xi, k, false, n, bias ? &ci : nullptr, bias == 1, 1.0f, &mag);
                for (int64_t e = 0; e < m * n; e++)
                    ASSERT_NEAR(yv[size_t(i * m * n + e)], ref[size_t(e)], tolerance(type) * mag[size_t(e)])
                        << "matrix " << i << " bias " << bias;
            }
        }
        wz_free_tensor(a);
    }
}

TEST(Matmul, SameBitsForAnyThreadCount) {
    std::vector<std::vector<float>> first;
    for (int threads : {1, 3, 8}) {
        Ctx c(threads);
        std::vector<std::vector<float>> got;
        for (int type : kTypes)
            for (int64_t n : {1, 50}) {
                const bool bf8l = is_bf8l(type);
                const int64_t s0 = 320, s1 = 200;
                wz_tensor *w = wz_convert(f32_tensor(c.cpu, gaussian(size_t(s0 * s1), 4), s0, s1), type);
                // Bf8l is multiplied transposed, so its depth is the stored 320 and the result has
                // 200 rows; for the others it is the reverse.
                const int64_t k = bf8l ? s0 : s1;
                wz_tensor *y = wz_matmul_add2(w, f32_tensor(c.cpu, gaussian(size_t(k * n), 5), k, n), nullptr,
                                              bf8l, 0, 1.0f, bf8l);
                got.push_back(values(y));
                wz_free_tensor(y);
            }
        // The single-thread run becomes the standard for the others. Entries match by position
        // because the loops have a fixed order: case 5 is F16 with 50 columns. Comparing bytes
        // also tells 0 from -0, which == would not.
        if (first.empty())
            first = got;
        else
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(std::memcmp(first[i].data(), got[i].data(), got[i].size() * 4), 0)
                    << "case " << i << " threads " << threads;
    }
}

TEST(Matmul, SameBitsForAnyThreadCountOnTheAvx2Table) {
    if (wz::mm::best_isa() < wz::mm::Isa::avx2) GTEST_SKIP() << "no AVX2 on this CPU";
    // Forced because a CPU with a better table may otherwise run that one and leave this one
    // untested.
    wz::mm::force_isa(wz::mm::Isa::avx2);
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        Ctx c(threads);
        wz_tensor *w = f32_tensor(c.cpu, gaussian(size_t(300 * 260), 4), 300, 260);
        wz_tensor *b = wz_reshape_1d(f32_tensor(c.cpu, gaussian(300, 6), 300, 1), 300);
        wz_tensor *y = wz_matmul_add(w, f32_tensor(c.cpu, gaussian(size_t(260 * 70), 5), 260, 70), b, 0, 0, 0.5f);
        const auto v = values(y);
        wz_free_tensor(y);
        if (first.empty())
            first = v;
        else
            ASSERT_EQ(std::memcmp(first.data(), v.data(), v.size() * 4), 0) << "threads " << threads;
    }
    wz::mm::force_isa(wz::mm::default_isa());
}

// A batch gives each of its entries the result it would have with other
// neighbours: a column's bits do not depend on where it lies in X or on how
// many columns X has, on every instruction set of this CPU.
TEST(Matmul, ColumnResultDoesNotDependOnItsPlace) {
    Ctx c(3);
    for (auto isa : {wz::mm::Isa::scalar, wz::mm::Isa::avx2, wz::mm::best_isa()}) {
        // Skips AVX2 where the CPU lacks it. Where the best set is itself in the list, it simply
        // runs twice.
        if (isa > wz::mm::best_isa()) continue;
        wz::mm::force_isa(isa);
        for (int type : {int(WZ_TYPE_F32), int(WZ_TYPE_BF16)}) {
            const int64_t m = 300, k = 260, n = 70, off = 5, n2 = 40;
            const std::vector<float> xs = gaussian(size_t(k * n), 5);
            // Multiplies columns first to first + cols - 1 of xs. The weights are rebuilt from the
            // same seed on each call, since the product consumes them.
            auto product = [&](int64_t first, int64_t cols) {
                std::vector<float> part(xs.begin() + first * k, xs.begin() + (first + cols) * k);
                wz_tensor *w = wz_convert(f32_tensor(c.cpu, gaussian(size_t(m * k), 4), m, k), type);
                wz_tensor *y = wz_matmul_add(w, f32_tensor(c.cpu, part, k, cols), nullptr, 0, 0, 1.0f);
                std::vector<float> v = values(y);
                wz_free_tensor(y);
                return v;
            };
            const std::vector<float> all = product(0, n), part = product(off, n2);
            // Column 5 of the full result starts at 5 * 300 = 1500 floats, and the 40 columns from
            // there must equal the whole smaller product.
            ASSERT_EQ(std::memcmp(all.data() + off * m, part.data(), part.size() * 4), 0)
                << "isa " << int(isa) << " type " << type;
        }
    }
    wz::mm::force_isa(wz::mm::default_isa());
}

TEST(Matmul, HalfPrecisionInputGivesAResultOfItsType) {
    Ctx c(2);
    const int64_t m = 32, k = 20, n = 3;
    const auto wv = gaussian(size_t(m * k), 1), xv = gaussian(size_t(k * n), 2);
    wz_tensor *x = wz_convert(f32_tensor(c.cpu, xv, k, n), WZ_TYPE_BF16);
    // Read back after rounding to bf16, so the reference sees the same inputs as the product.
    const auto xvals = values(x);
    wz_tensor *y = wz_matmul(f32_tensor(c.cpu, wv, m, k), x);
    EXPECT_EQ(wz_tensor_get_item_type(y), WZ_TYPE_BF16);
    std::vector<double> mag;
    const auto ref = reference(wv, m, k, false, xvals, k, false, n, nullptr, false, 1.0f, &mag);
    const auto yv = values(y);
    wz_free_tensor(y);
    // The first term allows for rounding the result to bf16, at most 2^-8 of its size; the second
    // covers errors of the summation, which matter when terms cancel.
    for (size_t i = 0; i < ref.size(); i++) EXPECT_NEAR(yv[i], ref[i], 4e-3 * std::fabs(ref[i]) + 1e-5 * mag[i]);
}

TEST(Matmul, ConversionsToAndFromTheQuantizedTypes) {
    Ctx c(2);
    const int64_t m = 64, k = 7;
    const auto v = gaussian(size_t(m * k), 12);
    for (int type : {WZ_TYPE_BF8, WZ_TYPE_BF4, WZ_TYPE_BF3, WZ_TYPE_BF8L_GPU}) {
        wz_tensor *q = wz_convert_to_bf(f32_tensor(c.cpu, v, m, k), type, 1);
        EXPECT_EQ(wz_tensor_get_item_type(q), type);
        EXPECT_EQ(wz_tensor_get_dim(q, 0), m);
        const auto back = values(q);
        double e = 0, s = 0;
        for (size_t i = 0; i < v.size(); i++) e += (v[i] - back[i]) * (v[i] - back[i]), s += v[i] * v[i];
        // Root-mean-square error relative to the values, with a limit that loosens as the codes
        // get coarser.
        EXPECT_LT(std::sqrt(e / s), type == WZ_TYPE_BF3 ? 0.2 : type == WZ_TYPE_BF4 ? 0.1 : 0.01);
        // From every float type, and the bf8l codes into each other.
        for (int from : {WZ_TYPE_BF16, WZ_TYPE_F16}) {
            // Rounding to a 16-bit float first can push a value over to a neighbouring code, so
            // the result is held near the direct conversion, not equal to it.
            wz_tensor *q2 = wz_convert(wz_convert(f32_tensor(c.cpu, v, m, k), from), type);
            const auto b2 = values(q2);
            wz_free_tensor(q2);
            for (size_t i = 0; i < v.size(); i++) ASSERT_NEAR(b2[i], back[i], 0.3);
        }
        if (type == WZ_TYPE_BF8L_GPU) {
            wz_tensor *cpu = wz_convert(wz_dup_tensor(q), WZ_TYPE_BF8L_CPU);
            // Exact equality: going from one bf8l form to the other must not lose anything.
            EXPECT_EQ(values(cpu), back);
            wz_free_tensor(cpu);
        }
        wz_free_tensor(q);
    }
}

TEST(Matmul, OldQuantizedPairBecomesOneTensor) {
    Ctx c(1);
    const int64_t m = 64, k = 3, ns = 2;  // two scales per column: blocks of 32
    wz_tensor *codes = wz_new_tensor_2d(c.cpu, WZ_TYPE_I8, m, k);
    auto *cp = static_cast<int8_t *>(wz_tensor_get_ptr(codes));
    // The remainder lies in 0 to 254, so codes run from -127 to 127 and -128 does not occur; i = 7
    // gives 259 % 255 - 127 = -123.
    for (int64_t i = 0; i < m * k; i++) cp[i] = int8_t((i * 37) % 255 - 127);
    // Powers of two make each code times scale exact in float, which is what allows the equality
    // check below.
    std::vector<float> sv = {0.5f, 0.25f, 1.0f, 2.0f, 0.125f, 4.0f};
    wz_tensor *scales = f32_tensor(c.cpu, sv, ns, k);
    wz_tensor *r = wz_convert_from_old_bf(codes, scales, WZ_TYPE_F32);
    const auto rv = values(r);
    wz_free_tensor(r);
    // Row 40 of column 1 is element 104: its code is 3848 % 255 - 127 = -104, its scale is sv[1 *
    // 2 + 40 / 32] = sv[3] = 2, so -208 is expected.
    for (int64_t j = 0; j < k; j++)
        for (int64_t i = 0; i < m; i++)
            ASSERT_EQ(rv[size_t(j * m + i)], float((j * m + i) * 37 % 255 - 127) * sv[size_t(j * ns + i / 32)]);
}
