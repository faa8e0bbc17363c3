// Matrix-product kernels over raw pointers: every weight type and layout on
// every instruction set this machine runs, against a double-precision
// product of the dequantized weights; the same bits for any thread count.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "matmul_kernels.h"
#include "quant.h"
#include "page_end_buffer.h"

using namespace wz::mm;
using namespace wz::quant;

namespace {

// A parallel-for over n threads (tasks taken from an atomic counter).
ParallelFor threads(int n) {
    return [n](int64_t count, const Task& task) {
        std::atomic<int64_t> next{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < n; t++)
            ts.emplace_back([&] {
                for (int64_t i; (i = next.fetch_add(1)) < count;) task(i);
            });
        for (auto& t : ts) t.join();
    };
}

std::vector<float> gaussian(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

struct Matrix {
    int type;
    int64_t m, k;
    std::vector<uint8_t> bytes;  // plain layout
    std::vector<float> deq;      // dequantized, column-major m x k
};

Matrix make_matrix(int type, int64_t m, int64_t k, uint32_t seed) {
    Matrix w{type, m, k, {}, {}};
    const auto x = gaussian(size_t(m * k), seed);
    const int64_t cb = row_bytes(type, m);
    w.bytes.resize(size_t(cb * k));
    convert_cols(T_F32, reinterpret_cast<const uint8_t*>(x.data()), m * 4, type, w.bytes.data(), m, k);
    w.deq.resize(size_t(m * k));
    for (int64_t i = 0; i < k; i++) dequantize_col(type, w.bytes.data() + i * cb, m, w.deq.data() + i * m);
    return w;
}

struct Shape {
    int64_t m, k, n;
    bool trans;
    int64_t panel;  // strided layout
    int bias;       // 0 none, 1 vector, 2 matrix
    bool quads = false;  // bf4 and bf8 strided in quads (k a multiple of 32)
};

// The strided layout of w in quads, panel after panel.
std::vector<uint8_t> quads_of(const Matrix& w, int64_t panel) {
    std::vector<uint8_t> plain(size_t(strided_bytes(w.type, w.m, w.k, panel)));
    pack_strided(w.type, w.bytes.data(), row_bytes(w.type, w.m), w.m, w.k, panel, plain.data());
    std::vector<uint8_t> quads(plain.size());
    const int64_t panel_bytes = w.k * row_bytes(w.type, panel);
    for (size_t o = 0; o < plain.size(); o += size_t(panel_bytes))
        quads_from_strided(w.type, plain.data() + o, w.k, panel, quads.data() + o);
    return quads;
}

std::vector<Isa> isas() {
    std::vector<Isa> v;
    for (int i = 0; i <= int(best_isa()); i++) v.push_back(Isa(i));
    return v;
}

// Runs one product; returns y (rows x n).
std::vector<float> run(const Matrix& w, const Shape& s, const std::vector<float>& x,
                       const std::vector<float>& bias, const Kernels& kt, const ParallelFor& par,
                       float alpha) {
    std::vector<uint8_t> strided;
    WeightView v{w.type, w.bytes.data(), w.m, w.k, 0, row_bytes(w.type, w.m)};
    if (s.panel) {
        strided.resize(size_t(strided_bytes(w.type, w.m, w.k, s.panel)));
        pack_strided(w.type, w.bytes.data(), row_bytes(w.type, w.m), w.m, w.k, s.panel, strided.data());
        v.data = strided.data();
        v.panel = s.panel;
        if (s.quads) {
            strided = quads_of(w, s.panel);
            v.data = strided.data();
            v.quads = true;
        }
    }
    const int64_t rows = s.trans ? w.k : w.m, depth = s.trans ? w.m : w.k;
    std::vector<float> y(size_t(rows * s.n), -1.0f);
    Gemm g;
    g.w = v;
    g.trans = s.trans;
    g.x = x.data();
    g.ldx = depth + 3;  // columns of x are not packed tightly
    g.n = s.n;
    g.y = y.data();
    g.ldy = rows;
    g.alpha = alpha;
    g.bias = s.bias ? bias.data() : nullptr;
    g.ldb = s.bias == 2 ? rows : 0;
    gemm(g, par, kt);
    return y;
}

// Whether the product of shape s takes the inputs in 8-bit integers
// (Kernels::i8_types: the single- and few-column products of the strided
// layout and of the dot form; i8_wide_types: the wider strided products).
bool integer_form(const Kernels& kt, int type, const Shape& s) {
    if (s.quads) type = type == T_BF8 ? kBf8Quads : kBf4Quads;
    return (kt.i8_types >> type & 1) && (s.panel || s.trans) &&
           (s.n <= kFewCols || (s.panel && (kt.i8_wide_types >> type & 1)));
}

// The most the integer form may differ from the float form in row r for the
// inputs x. Blocks along the rows: the scaled inputs z = d·x of 32 steps of
// a block are rounded to multiples of s = max |z| / 127, so each step adds
// at most |level|·s/2. The dot form (blocks along the inputs): the inputs
// of a block are rounded to multiples of s = max |x| / 127, each step adds
// at most |W|·s/2.
double integer_bound(const Matrix& w, const float* x, int64_t r, bool dot) {
    if (dot) {
        double bound = 0;
        for (int64_t g = 0; g < w.m; g += 32) {
            const int64_t e = std::min(w.m, g + 32);
            float amax = 0;
            for (int64_t i = g; i < e; i++) amax = std::max(amax, std::fabs(x[i]));
            const double s = amax / 127.0f;
            for (int64_t i = g; i < e; i++) bound += std::fabs(w.deq[size_t(r * w.m + i)]) * s / 2;
        }
        return bound * 1.0001;
    }
    const int64_t cb = row_bytes(w.type, w.m), blk = row_bytes(w.type, 32), b = r / 32;
    auto scale = [&](int64_t i) {
        uint16_t h;
        std::memcpy(&h, w.bytes.data() + i * cb + b * blk, 2);
        return f16_to_f32(h);
    };
    double bound = 0;
    for (int64_t g = 0; g < w.k; g += 32) {
        const int64_t e = std::min(w.k, g + 32);
        float amax = 0;
        for (int64_t i = g; i < e; i++) amax = std::max(amax, std::fabs(scale(i) * x[i]));
        const double s = amax / 127.0f;
        for (int64_t i = g; i < e; i++)
            if (scale(i) != 0) bound += std::fabs(w.deq[size_t(i * w.m + r)] / scale(i)) * s / 2;
    }
    return bound * 1.0001;
}

}  // namespace

TEST(MatmulKernels, EveryTypeShapeAndInstructionSetMatchesTheDoubleReference) {
    const int types[] = {T_F32, T_BF16, T_F16, T_BF8, T_BF4, T_BF3, T_BF8L_CPU};
    const Shape shapes[] = {
        {64, 40, 1, false, 0, 1},  {96, 33, 3, false, 0, 0},   {128, 70, 29, false, 0, 2},
        {320, 130, 13, false, 0, 1}, {64, 9, 40, false, 64, 0}, {96, 45, 1, false, 32, 2},
        {192, 300, 17, false, 64, 1}, {64, 50, 1, true, 0, 1},  {96, 37, 14, true, 0, 2},
        {600, 20, 2, false, 0, 0},   {32, 600, 25, false, 0, 1}, {64, 520, 30, true, 0, 0},
        {4160, 300, 1, false, 0, 2},  // several row blocks and column groups of the plain layout
        {600, 530, 1, false, 0, 1},   // the same with a partly used last block of rows
        {4160, 300, 6, false, 0, 1},  {192, 300, 8, false, 64, 2}, {96, 45, 4, false, 32, 0},
    };
    // Float weights also take rows that are not a multiple of 32.
    const Shape odd[] = {{37, 19, 1, false, 0, 1}, {37, 19, 5, false, 0, 2}, {37, 300, 8, false, 0, 1}, {50, 21, 13, false, 32, 1},
                         {100, 7, 1, false, 64, 0}, {19, 37, 1, true, 0, 1}, {21, 45, 7, true, 0, 2},
                         {1, 1, 1, false, 0, 1}};
    for (int type : types) {
        std::vector<Shape> list(std::begin(shapes), std::end(shapes));
        if (is_float(type)) list.insert(list.end(), std::begin(odd), std::end(odd));
        for (const Shape& s : list) {
            if (s.panel && s.trans) continue;
            const bool bf8l = type == T_BF8L_CPU;
            if (bf8l != s.trans && !is_float(type)) continue;  // bf8l only in the dot form
            const Matrix w = make_matrix(type, s.m, s.k, uint32_t(s.m * 7 + s.k));
            const int64_t rows = s.trans ? s.k : s.m, depth = s.trans ? s.m : s.k;
            const auto x = gaussian(size_t((depth + 3) * s.n), 5);
            const auto bias = gaussian(size_t(rows * s.n), 6);
            const float alpha = 0.75f;
            for (Isa isa : isas()) {
                SCOPED_TRACE(testing::Message() << "type " << type << " m " << s.m << " k " << s.k
                                                << " n " << s.n << " trans " << s.trans << " panel "
                                                << s.panel << " bias " << s.bias << " isa " << isa_name(isa));
                force_isa(isa);
                const Kernels& kt = kernels();
                ASSERT_EQ(kt.isa, isa);
                const auto y = run(w, s, x, bias, kt, threads(3), alpha);
                const bool bf16 = kt.kernel_bf16 && s.n > 1 && type != T_F32 && type != T_F16;
                for (int64_t j = 0; j < s.n; j++)
                    for (int64_t r = 0; r < rows; r++) {
                        double ref = 0, mag = 0;
                        for (int64_t i = 0; i < depth; i++) {
                            const double wv = s.trans ? w.deq[size_t(r * s.m + i)] : w.deq[size_t(i * s.m + r)];
                            const double xv = x[size_t(j * (depth + 3) + i)];
                            ref += wv * xv;
                            mag += std::fabs(wv * xv);
                        }
                        ref *= alpha;
                        mag *= alpha;
                        const double b = s.bias == 1 ? bias[size_t(r)] : s.bias == 2 ? bias[size_t(j * rows + r)] : 0;
                        ref += b;
                        const double i8 = integer_form(kt, type, s)
                                              ? alpha * integer_bound(w, &x[size_t(j * (depth + 3))], r, s.trans)
                                              : 0.0;
                        const double tol = (bf16 ? 8e-3 : (depth + 4) * 1.2e-7) * (mag + i8) + i8 +
                                           1e-6 * std::fabs(b) + 1e-30;
                        ASSERT_NEAR(y[size_t(j * rows + r)], ref, tol) << "row " << r << " column " << j;
                    }
            }
        }
    }
    force_isa(default_isa());
}

// Every row of the strided layout is computed, whatever part of its last
// panel the rows use, with any depth and column count, on every table, in
// every format (bf4 and bf8 also in quads): each result within its
// format's bound of the double product of the dequantized weights.
TEST(MatmulKernels, EveryRowOfTheStridedLayoutIsComputed) {
    const int types[] = {T_F32, T_BF16, T_F16, T_BF8, T_BF4, T_BF3};
    const int64_t row_counts[] = {1, 31, 33, 40, 63, 72, 100};
    const int64_t depths[] = {32, 45, 300};
    const int64_t column_counts[] = {1, 3, 9, 65};
    int products = 0;
    for (int type : types)
        for (int64_t m : row_counts)
            for (int64_t k : depths) {
                const Matrix w = make_matrix(type, m, k, uint32_t(m * 31 + k));
                const auto x = gaussian(size_t((k + 3) * 65), 3);
                const auto bias = gaussian(size_t(m), 4);
                for (int64_t n : column_counts) {
                    if (m * k * n > 300000) continue;  // seconds in the sanitizer build
                    // The double reference of each column and its scale.
                    std::vector<double> ref(size_t(m * n)), mag(size_t(m * n));
                    for (int64_t j = 0; j < n; j++)
                        for (int64_t i = 0; i < k; i++) {
                            const double xv = x[size_t(j * (k + 3) + i)];
                            for (int64_t r = 0; r < m; r++) {
                                const double p = double(w.deq[size_t(i * m + r)]) * xv;
                                ref[size_t(j * m + r)] += p;
                                mag[size_t(j * m + r)] += std::fabs(p);
                            }
                        }
                    for (int64_t panel : {32, 64})
                        for (bool quads : {false, true}) {
                            if (quads && (k % 32 || (type != T_BF4 && type != T_BF8))) continue;
                            const Shape s{m, k, n, false, panel, 1, quads};
                            for (Isa isa : isas()) {
                                wz::IsaScope scope(isa);
                                const Kernels& kt = kernels();
                                SCOPED_TRACE(testing::Message() << "type " << type << " m " << m << " k " << k
                                                                << " n " << n << " panel " << panel << " quads "
                                                                << quads << " " << kt.name);
                                const auto y = run(w, s, x, bias, kt, threads(2), 1.0f);
                                // (The scalar table hands quads to the AVX2 table.)
                                const Kernels& ran = quads && !kt.quads ? *avx2_kernels() : kt;
                                const bool bf16 = ran.kernel_bf16 && n > kFewCols && type != T_F32 &&
                                                  type != T_F16 && !integer_form(ran, type, s);
                                for (int64_t j = 0; j < n; j++)
                                    for (int64_t r = 0; r < m; r++) {
                                        const size_t o = size_t(j * m + r);
                                        const double i8 = integer_form(ran, type, s)
                                                              ? integer_bound(w, &x[size_t(j * (k + 3))], r, false)
                                                              : 0.0;
                                        const double tol = (bf16 ? 8e-3 : (k + 4) * 1.2e-7) * (mag[o] + i8) + i8 +
                                                           1e-6 * std::fabs(bias[size_t(r)]) + 1e-30;
                                        ASSERT_NEAR(y[o], ref[o] + bias[size_t(r)], tol)
                                            << "row " << r << " column " << j;
                                    }
                                products++;
                            }
                        }
                }
            }
    EXPECT_GT(products, 0);
}

TEST(MatmulKernels, SameBitsForAnyThreadCount) {
    const int types[] = {T_F32, T_BF16, T_F16, T_BF8, T_BF4, T_BF3};
    const Shape shapes[] = {{640, 96, 1, false, 0, 1}, {640, 96, 1, false, 64, 1}, {320, 200, 37, false, 0, 2},
                            {4160, 600, 1, false, 0, 1}, {4160, 600, 5, false, 0, 2}, {640, 96, 7, false, 64, 1},
                            {96, 640, 1, true, 0, 0}, {96, 640, 20, true, 0, 1}};
    for (int type : types)
        for (const Shape& s : shapes) {
            const Matrix w = make_matrix(type, s.m, s.k, 3);
            const int64_t rows = s.trans ? s.k : s.m, depth = s.trans ? s.m : s.k;
            const auto x = gaussian(size_t((depth + 3) * s.n), 1);
            const auto bias = gaussian(size_t(rows * s.n), 2);
            const auto one = run(w, s, x, bias, kernels(), serial_for, 1.0f);
            for (int t : {2, 5, 8}) {
                const auto y = run(w, s, x, bias, kernels(), threads(t), 1.0f);
                ASSERT_EQ(std::memcmp(one.data(), y.data(), one.size() * 4), 0)
                    << "type " << type << " threads " << t << " n " << s.n;
            }
        }
}

// A product of one column with f32 weights in the plain layout gives the
// bits of that column of a product of many: both add the columns in the
// same order, one block of 256 at a time (a few columns and more than
// kFewCols, which the matrix product's tiles take).
TEST(MatmulKernels, OneColumnGivesTheBitsOfAColumnOfTheF32MatrixProduct) {
    const Shape shapes[] = {{100, 600, 7, false, 0, 1}, {4160, 300, 5, false, 0, 2}, {64, 40, 3, false, 0, 0},
                            {100, 600, 12, false, 0, 1}, {4160, 300, 20, false, 0, 2}, {37, 530, 9, false, 0, 1}};
    for (const Shape& s : shapes) {
        const Matrix w = make_matrix(T_F32, s.m, s.k, 9);
        const auto x = gaussian(size_t((s.k + 3) * s.n), 3);
        const auto bias = gaussian(size_t(s.m * s.n), 4);
        for (Isa isa : isas()) {
            force_isa(isa);
            const auto all = run(w, s, x, bias, kernels(), threads(3), 0.5f);
            for (int64_t j = 0; j < s.n; j++) {
                const std::vector<float> xj(x.begin() + j * (s.k + 3), x.begin() + (j + 1) * (s.k + 3));
                const std::vector<float> bj(bias.begin() + (s.bias == 2 ? j * s.m : 0),
                                            bias.begin() + (s.bias == 2 ? j * s.m : 0) + s.m);
                Shape one = s;
                one.n = 1;
                const auto y = run(w, one, xj, bj, kernels(), threads(3), 0.5f);
                for (int64_t r = 0; r < s.m; r++)
                    ASSERT_EQ(std::memcmp(&y[size_t(r)], &all[size_t(j * s.m + r)], 4), 0)
                        << "m " << s.m << " k " << s.k << " column " << j << " row " << r << " isa "
                        << isa_name(isa);
            }
        }
    }
    force_isa(default_isa());
}

// Products of 2 to kFewCols columns read the weights once for all columns
// and give each column the bits it has alone (a decoding step of several
// positions or beams then gives each what a single step gives it), on every
// instruction set, in both layouts, with the float types' odd row counts.
TEST(MatmulKernels, FewColumnsGiveEachColumnItsBitsAlone) {
    const int types[] = {T_F32, T_BF16, T_F16, T_BF8, T_BF4, T_BF3, T_BF8L_CPU};
    const Shape shapes[] = {{96, 70, 0, false, 0, 2}, {4160, 300, 0, false, 0, 1},
                            {192, 130, 0, false, 64, 2}, {96, 45, 0, false, 32, 1},
                            {37, 19, 0, false, 0, 2}, {50, 21, 0, false, 32, 0}, {600, 530, 0, false, 0, 1},
                            {160, 7, 0, false, 64, 1}, {96, 33, 0, false, 64, 0}, {64, 301, 0, false, 32, 2}};
    // bf8l: the dot form (all columns at once where the table has a kernel
    // for it, else one after the other).
    const Shape dot[] = {{64, 96, 0, true, 0, 2}, {45, 37, 0, true, 0, 1}, {300, 130, 0, true, 0, 0}};
    for (int type : types) {
        std::vector<Shape> list(std::begin(shapes), std::end(shapes));
        if (type == T_BF8L_CPU) list.assign(std::begin(dot), std::end(dot));
        for (Shape s : list) {
            if (s.m % 32 && !is_float(type) && !s.trans) continue;
            const Matrix w = make_matrix(type, s.m, s.k, 9);
            const int64_t rows = s.trans ? s.k : s.m, depth = s.trans ? s.m : s.k, ld = depth + 3;
            const auto x = gaussian(size_t(ld * kFewCols), 7);
            const auto bias = gaussian(size_t(rows * kFewCols), 8);
            for (Isa isa : isas()) {
                force_isa(isa);
                std::vector<std::vector<float>> alone;
                for (int j = 0; j < kFewCols; j++) {
                    Shape one = s;
                    one.n = 1;
                    const std::vector<float> xj(x.begin() + j * ld, x.begin() + (j + 1) * ld);
                    const int64_t b0 = s.bias == 2 ? j * rows : 0;  // a bias vector serves every column
                    const std::vector<float> bj(bias.begin() + b0, bias.begin() + b0 + rows);
                    alone.push_back(run(w, one, xj, bj, kernels(), threads(2), 0.75f));
                }
                for (int n = 2; n <= kFewCols; n++) {
                    s.n = n;
                    const auto y = run(w, s, x, bias, kernels(), threads(3), 0.75f);
                    for (int j = 0; j < n; j++)
                        ASSERT_EQ(std::memcmp(y.data() + j * rows, alone[size_t(j)].data(), size_t(rows) * 4), 0)
                            << "type " << type << " m " << s.m << " panel " << s.panel << " isa "
                            << isa_name(isa) << " n " << n << " column " << j;
                }
            }
        }
    }
    force_isa(default_isa());
}

// The integer form against the scalar table's float form: every column
// count of the few-column kernels, odd depths, both panel sizes and the dot
// form, each column within its bound; the same bits with any thread count.
// Inputs with a zero column, a zero group, an outlier, and a NaN and an
// infinity (which make their columns' results non-finite, as in the float
// form).
TEST(MatmulKernels, IntegerFormStaysWithinItsBoundOfTheFloatForm) {
    const Shape rows_blocked[] = {{64, 1, 0, false, 64, 0},    {96, 7, 0, false, 32, 1},
                                  {192, 45, 0, false, 64, 2},  {128, 301, 0, false, 64, 0},
                                  {96, 1000, 0, false, 32, 1}, {64, 33, 0, false, 64, 2}};
    const Shape quads[] = {{64, 32, 0, false, 64, 0, true}, {96, 96, 0, false, 32, 1, true},
                           {192, 1024, 0, false, 64, 2, true}};
    const Shape dot[] = {{64, 96, 0, true, 0, 1},  {45, 37, 0, true, 0, 0}, {300, 70, 0, true, 0, 2},
                         {1000, 20, 0, true, 0, 1}, {7, 5, 0, true, 0, 1}};
    int checked = 0;
    for (Isa isa : isas()) {
        wz::IsaScope scope(isa);
        const Kernels& kt = kernels();
        for (int type : {T_BF8, T_BF4, T_BF3, T_BF8L_CPU}) {
            std::vector<Shape> shapes(std::begin(rows_blocked), std::end(rows_blocked));
            if (type == T_BF8L_CPU) shapes.assign(std::begin(dot), std::end(dot));
            if (type == T_BF8 || type == T_BF4) shapes.insert(shapes.end(), std::begin(quads), std::end(quads));
            for (Shape s : shapes) {
                if (!integer_form(kt, type, s)) continue;
                const Matrix w = make_matrix(type, s.m, s.k, uint32_t(s.m + s.k));
                const int64_t rows = s.trans ? s.k : s.m, depth = s.trans ? s.m : s.k, ld = depth + 3;
                auto x = gaussian(size_t(ld * kFewCols), 22);
                for (int64_t i = 0; i < depth; i++) x[size_t(ld + i)] = 0.0f;                   // column 1
                for (int64_t i = 32; i < std::min<int64_t>(depth, 64); i++) x[size_t(2 * ld + i)] = 0.0f;
                x[size_t(3 * ld + depth / 2)] = 1e4f;                                        // an outlier
                x[size_t(5 * ld + depth - 1)] = NAN;
                x[size_t(6 * ld)] = INFINITY;
                const auto bias = gaussian(size_t(rows * kFewCols), 23);
                const float alpha = 0.5f;
                s.n = kFewCols;
                Shape float_form = s;  // (quads are always taken by the integer kernels)
                float_form.quads = false;
                const auto ref = run(w, float_form, x, bias, kScalarKernels, threads(2), alpha);
                for (int n = 1; n <= kFewCols; n++) {
                    s.n = n;
                    SCOPED_TRACE(testing::Message() << kt.name << " type " << type << " m " << s.m << " k " << s.k
                                                    << " panel " << s.panel << " n " << n);
                    ASSERT_TRUE(integer_form(kt, type, s));
                    const auto y = run(w, s, x, bias, kt, threads(3), alpha);
                    const auto y1 = run(w, s, x, bias, kt, serial_for, alpha);
                    ASSERT_EQ(0, std::memcmp(y.data(), y1.data(), y.size() * 4));
                    for (int64_t j = 0; j < n; j++)
                        for (int64_t r = 0; r < rows; r++) {
                            const float got = y[size_t(j * rows + r)], want = ref[size_t(j * rows + r)];
                            if (j == 5 || j == 6) {
                                ASSERT_FALSE(std::isfinite(got)) << "row " << r << " column " << j;
                                ASSERT_FALSE(std::isfinite(want));
                                continue;
                            }
                            double mag = 0;
                            for (int64_t i = 0; i < depth; i++) {
                                const float wv = s.trans ? w.deq[size_t(r * s.m + i)] : w.deq[size_t(i * s.m + r)];
                                mag += std::fabs(double(wv) * x[size_t(j * ld + i)]);
                            }
                            const double bound = alpha * integer_bound(w, &x[size_t(j * ld)], r, s.trans);
                            const double b = bias[size_t(s.bias == 2 ? j * rows + r : r)] * (s.bias != 0);
                            const double tol = bound + 2 * (depth + 4) * 1.2e-7 * (alpha * mag + bound) +
                                               1e-6 * std::fabs(b) + 1e-30;
                            ASSERT_NEAR(got, want, tol) << "row " << r << " column " << j;
                        }
                    checked++;
                }
            }
        }
    }
    if (!checked) GTEST_SKIP() << "no kernel table here takes the integer form";
}

namespace {

}  // namespace

TEST(MatmulKernels, FewColumnKernelsReadOnlyTheirInputs) {
    const int types[] = {T_F32, T_BF16, T_F16, T_BF8, T_BF4, T_BF3};
    const int64_t k = 300;  // not a whole number of the kernels' runs of steps
    for (Isa isa : isas()) {
        force_isa(isa);
        const Kernels& kt = kernels();
        if (!kt.gemv_few) continue;
        const int64_t panel = 32 * std::min(kt.gemv_nb, 2);
        for (int type : types) {
            const Matrix w = make_matrix(type, panel, k, uint32_t(type + 11));
            const int64_t cs = row_bytes(type, panel);
            PageEndBuffer weights(size_t(cs * k));
            pack_strided(type, w.bytes.data(), cs, panel, k, panel, weights.data());
            for (int n = 1; n <= kFewCols; n++) {
                SCOPED_TRACE(std::string(kt.name) + " type " + std::to_string(type) + ", " + std::to_string(n) + " columns");
                const auto x = gaussian(size_t(k * n), uint32_t(n));
                // Only the n values of each step are the kernel's to read.
                const size_t xbytes = size_t((k - 1) * kFewCols + n) * 4;
                PageEndBuffer xt(xbytes);
                auto* xf = reinterpret_cast<float*>(xt.data());
                for (int64_t i = 0; i < k; i++)
                    for (int j = 0; j < n; j++) xf[i * kFewCols + j] = x[size_t(j * k + i)];
                PageEndBuffer xc(x.size() * 4);  // the same column by column
                std::memcpy(xc.data(), x.data(), x.size() * 4);
                std::vector<float> y(size_t(panel * n), -1.0f);
                std::vector<float> one(static_cast<size_t>(panel));
                kt.gemv_few(type, weights.data(), cs, int(panel), k, n, xf, reinterpret_cast<float*>(xc.data()), k,
                            y.data(), panel);
                std::vector<float> xpad(size_t((k + 31) / 32 * 32), 0.0f);
                for (int j = 0; j < n; j++) {
                    std::copy(x.begin() + j * k, x.begin() + (j + 1) * k, xpad.begin());
                    kt.gemv(type, weights.data(), cs, int(panel), k, xpad.data(), one.data());
                    ASSERT_EQ(0, std::memcmp(one.data(), y.data() + j * panel, size_t(panel) * 4)) << "column " << j;
                }
            }
        }
    }
    force_isa(default_isa());
}

TEST(MatmulKernels, StridedLayoutRoundTrip) {
    for (int type : {T_F16, T_BF8, T_BF4, T_F32})
        for (int64_t panel : {32, 64}) {
            const int64_t m = is_float(type) ? 50257 % 1000 : 320, k = 5;
            const Matrix w = make_matrix(type, m, k, 4);
            std::vector<uint8_t> s(size_t(strided_bytes(type, m, k, panel)));
            pack_strided(type, w.bytes.data(), row_bytes(type, m), m, k, panel, s.data());
            std::vector<uint8_t> back(w.bytes.size());
            unpack_strided(type, s.data(), m, k, panel, back.data());
            EXPECT_EQ(back, w.bytes) << type << " " << panel;
        }
}

namespace {

uint16_t to_bf16(float f) { return f32_to_bf16(f); }

}  // namespace

// Inputs, bias and outputs stored as bf16 give the bits of the f32 form on
// the same values, rounded once at the end, on every path of the product.
TEST(MatmulKernels, Bf16StorageGivesTheBitsOfTheF32Form) {
    const int types[] = {T_F32, T_BF16, T_F16, T_BF8, T_BF4, T_BF3};
    const Shape shapes[] = {{64, 40, 1, false, 0, 1},   {96, 33, 3, false, 0, 0},
                            {128, 70, 29, false, 0, 2}, {192, 301, 17, false, 64, 1},
                            {96, 37, 14, true, 0, 2},   {64, 50, 1, true, 0, 1},
                            {640, 64, 520, false, 0, 2}, {2080, 64, 40, false, 32, 0}};
    for (int type : types)
        for (const Shape& s : shapes) {
            const Matrix w = make_matrix(type, s.m, s.k, 11);
            const int64_t rows = s.trans ? s.k : s.m, depth = s.trans ? s.m : s.k;
            const int64_t ldx = depth + 3;
            auto x = gaussian(size_t(ldx * s.n), 1);
            auto bias = gaussian(size_t(rows * s.n), 2);
            std::vector<uint16_t> x16(x.size()), b16(bias.size());
            for (size_t i = 0; i < x.size(); i++) x[i] = bf16_to_f32(x16[i] = to_bf16(x[i]));
            for (size_t i = 0; i < bias.size(); i++) bias[i] = bf16_to_f32(b16[i] = to_bf16(bias[i]));
            for (Isa isa : isas()) {
                // The large shapes (several column tiles, small row tiles)
                // on the best table only.
                if (s.m * s.k * s.n > 1000000 && isa != best_isa()) continue;
                force_isa(isa);
                const auto y = run(w, s, x, bias, kernels(), threads(3), 0.5f);
                for (int mask : {1, 2, 4, 7}) {  // which of x, bias, y are bf16
                    SCOPED_TRACE(testing::Message() << "type " << type << " m " << s.m << " n " << s.n
                                                    << " trans " << s.trans << " isa " << isa_name(isa)
                                                    << " mask " << mask);
                    std::vector<uint8_t> strided;
                    WeightView v{w.type, w.bytes.data(), w.m, w.k, 0, row_bytes(w.type, w.m)};
                    if (s.panel) {
                        strided.resize(size_t(strided_bytes(w.type, w.m, w.k, s.panel)));
                        pack_strided(w.type, w.bytes.data(), row_bytes(w.type, w.m), w.m, w.k, s.panel,
                                     strided.data());
                        v.data = strided.data();
                        v.panel = s.panel;
                    }
                    std::vector<float> yf(size_t(rows * s.n), -1.0f);
                    std::vector<uint16_t> y16(size_t(rows * s.n), 0xffff);
                    Gemm g;
                    g.w = v;
                    g.trans = s.trans;
                    g.ldx = ldx;
                    g.n = s.n;
                    g.ldy = rows;
                    g.alpha = 0.5f;
                    g.ldb = s.bias == 2 ? rows : 0;
                    if (mask & 1) g.x16 = x16.data(); else g.x = x.data();
                    if (s.bias) {
                        if (mask & 2) g.b16 = b16.data(); else g.bias = bias.data();
                    }
                    if (mask & 4) g.y16 = y16.data(); else g.y = yf.data();
                    gemm(g, threads(3), kernels());
                    for (size_t i = 0; i < y.size(); i++) {
                        if (mask & 4)
                            ASSERT_EQ(y16[i], to_bf16(y[i])) << "element " << i;
                        else
                            ASSERT_EQ(std::memcmp(&yf[i], &y[i], 4), 0) << "element " << i;
                    }
                }
            }
        }
    force_isa(default_isa());
}

// bf4 and bf8 in quads (the integer kernels' strided form) hold the bytes of
// the plain strided layout in another order. On the AVX2 table bf4 gives the
// bits of that layout, and so does bf8 past kFewCols columns (the float
// matrix product); each column gets the bits it has alone in the integer
// form (bf4 with any number of columns), and every table gives the integer
// form the same bits (the scalar one hands quads to the AVX2 table).
TEST(MatmulKernels, QuadsGiveEachColumnItsBitsAlone) {
    if (best_isa() < Isa::avx2) GTEST_SKIP() << "quads are the AVX2 table's form";
    struct Case {
        int64_t m, k, panel;
    };
    const Case cases[] = {{64, 32, 64}, {96, 96, 64}, {96, 320, 32}, {160, 64, 32}, {320, 544, 64}};
    for (int type : {T_BF4, T_BF8})
        for (const Case& c : cases) {
            const Matrix w = make_matrix(type, c.m, c.k, 21);
            std::vector<uint8_t> plain(size_t(strided_bytes(type, c.m, c.k, c.panel)));
            pack_strided(type, w.bytes.data(), row_bytes(type, c.m), c.m, c.k, c.panel, plain.data());
            const std::vector<uint8_t> quads = quads_of(w, c.panel);
            std::vector<uint8_t> back(plain.size());
            const int64_t panel_bytes = c.k * row_bytes(type, c.panel);
            for (size_t o = 0; o < plain.size(); o += size_t(panel_bytes))
                strided_from_quads(type, quads.data() + o, c.k, c.panel, back.data() + o);
            ASSERT_EQ(back, plain) << "type " << type << " m " << c.m << " k " << c.k << " panel " << c.panel;
            for (int64_t n : {1, 2, 3, 5, 8, 9, 40, 70}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " m " << c.m << " k " << c.k << " panel "
                                                << c.panel << " n " << n);
                auto x = gaussian(size_t((c.k + 3) * n), 5);
                // An infinite and a NaN input: the same bits on every table too.
                x[size_t((n >= 2 ? c.k + 3 : 0) + 5)] = INFINITY;
                if (n >= 3) x[size_t(2 * (c.k + 3) + 7)] = NAN;
                const auto bias = gaussian(size_t(c.m), 6);
                const Shape s{c.m, c.k, n, false, c.panel, 1, true};
                force_isa(Isa::avx2);
                const auto expected = run(w, s, x, bias, kernels(), threads(3), 1.0f);
                const bool integer = type == T_BF4 || n <= kFewCols;
                if (type == T_BF4 || !integer) {
                    Shape plain_shape = s;
                    plain_shape.quads = false;
                    const auto y = run(w, plain_shape, x, bias, kernels(), threads(2), 1.0f);
                    ASSERT_EQ(std::memcmp(y.data(), expected.data(), y.size() * 4), 0) << "the plain layout";
                }
                for (int64_t j = 0; integer && j < n; j += std::max<int64_t>(1, n / 5)) {
                    const std::vector<float> xj(x.begin() + j * (c.k + 3), x.begin() + (j + 1) * (c.k + 3));
                    const auto alone =
                        run(w, {c.m, c.k, 1, false, c.panel, 1, true}, xj, bias, kernels(), threads(1), 1.0f);
                    ASSERT_EQ(std::memcmp(alone.data(), expected.data() + j * c.m, alone.size() * 4), 0)
                        << "column " << j;
                }
                // The integer form gives the same bits on every table; the
                // float matrix product (bf8, and bf4 on the AVX-512 tables,
                // past kFewCols columns) those of each table's plain layout.
                for (Isa isa : isas()) {
                    force_isa(isa);
                    const auto y = run(w, s, x, bias, kernels(), threads(isa == Isa::avx2 ? 2 : 3), 1.0f);
                    if (!kernels().quads || integer_form(kernels(), type, s)) {  // (scalar: the AVX2 table)
                        ASSERT_EQ(std::memcmp(y.data(), expected.data(), y.size() * 4), 0) << isa_name(isa);
                    } else {
                        Shape plain_shape = s;
                        plain_shape.quads = false;
                        const auto yp = run(w, plain_shape, x, bias, kernels(), threads(2), 1.0f);
                        ASSERT_EQ(std::memcmp(y.data(), yp.data(), y.size() * 4), 0) << isa_name(isa);
                    }
                }
            }
        }
    force_isa(default_isa());
}
