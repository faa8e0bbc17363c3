// The network kernels on raw arrays against naive double-precision
// references, on every instruction set this machine runs, with results
// compared across thread counts.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "nn_kernels.h"
#include "page_end_buffer.h"

namespace nn = wz::nn;

namespace {

// A parallel-for on n threads that hands tasks out from a shared counter, so
// task-to-thread assignment varies from run to run.
nn::ParallelFor threads_for(int n_threads) {
    // The count is captured by value because the closure outlives this call. Each use of the
    // returned callable starts its own threads and joins them before it returns, so no pool is
    // kept between kernel calls.
    return [n_threads](int64_t n, const nn::Task& task) {
        // fetch_add returns the value before the addition, so every index from 0 to n - 1 goes to
        // exactly one worker. Each worker stops at its first index of n or more, and with n = 0 no
        // task runs at all.
        std::atomic<int64_t> next{0};
        auto work = [&] {
            for (int64_t i; (i = next.fetch_add(1)) < n;) task(i);
        };
        std::vector<std::thread> pool;
        // The count starts at 1 because the calling thread is a worker too: threads_for(1) creates
        // no thread and runs the tasks in order, which gives the single-threaded result that the
        // others are compared with.
        for (int t = 1; t < n_threads; ++t) pool.emplace_back(work);
        work();
        // The workers hold references to next, task and n on this stack frame, so all of them must
        // have finished before the lambda returns. The join also makes their writes visible to the
        // caller.
        for (auto& th : pool) th.join();
    };
}

// The generator is seeded afresh on each call, so the same size, seed and range give the same
// values again. Tests use different seeds where two arrays must not be equal.
std::vector<float> random_vec(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Lists the instruction sets by casting 0, 1, 2 and so on up to best_isa() to the enum. This
// relies on the enumerators being numbered without gaps and in ascending order of what a machine
// needs.
std::vector<nn::Isa> isas() {
    std::vector<nn::Isa> out;
    for (int i = 0; i <= int(nn::best_isa()); ++i) out.push_back(nn::Isa(i));
    return out;
}

// force_isa changes a setting that outlives the call, and a failed ASSERT leaves the test body at
// once. Putting the default back in a destructor covers that exit as well, so the next test does
// not inherit the forced set.
struct IsaGuard {
    ~IsaGuard() { nn::force_isa(wz::default_isa()); }
};

// Stricter than ==, which takes 0.0f and -0.0f as equal, and unlike == it accepts a NaN against
// the same NaN.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// ---------------------------------------------------------------------------
TEST(NnGemm, MatchesDoubleReferenceOnEveryIsaAndTail) {
    IsaGuard guard;
    // Each entry is M, N, K. The sizes mix multiples of common vector widths with sizes just off
    // them, such as 33 columns, so full blocks and leftover rows and columns both run. K = 0 is an
    // empty product: it must give zeros, or leave C as it was when accumulating.
    const int64_t sizes[][3] = {{1, 1, 1},   {1, 33, 7},  {13, 17, 5},  {12, 32, 64},
                                {25, 70, 3}, {7, 5, 0},   {48, 40, 129}};
    for (nn::Isa isa : isas()) {
        nn::force_isa(isa);
        for (auto& s : sizes) {
            const int64_t M = s[0], N = s[1], K = s[2];
            // The strides are wider than the rows, so a kernel that took N or K for the stride
            // would read or write the wrong elements. The two spare columns of C also serve as
            // guards.
            const int64_t lda = K + 3, ldb = N + 5, ldc = N + 2;
            auto A = random_vec(size_t(M * lda), 1);
            // With K = 0 the matrix B has no rows. The max keeps one row allocated, so B.data()
            // still points at real storage.
            auto B = random_vec(size_t(std::max<int64_t>(K, 1) * ldb), 2);
            for (bool acc : {false, true}) {
                // C starts with random values in both modes. Without accumulation they must be
                // overwritten, and with it they must be the starting sum, so a mix-up of the two
                // shows either way.
                auto C = random_vec(size_t(M * ldc), 3);
                auto C0 = C;
                nn::gemm_f32(M, N, K, A.data(), lda, B.data(), ldb, C.data(), ldc, acc);
                for (int64_t i = 0; i < M; ++i)
                    for (int64_t j = 0; j < ldc; ++j) {
                        if (j >= N) {  // outside the product: untouched
                            ASSERT_EQ(C[i * ldc + j], C0[i * ldc + j]);
                            continue;
                        }
                        // The reference sums in double, so its own rounding is far below the
                        // tolerance. Both matrices are row-major: A[i * lda + k] times B[k * ldb +
                        // j].
                        double r = acc ? C0[i * ldc + j] : 0.0;
                        for (int64_t k = 0; k < K; ++k)
                            r += double(A[i * lda + k]) * B[k * ldb + j];
                        // The float rounding error grows with the number of terms, so the bound
                        // does too: 1e-5 for K = 0 and 1.3e-3 for K = 129.
                        ASSERT_NEAR(C[i * ldc + j], r, 1e-5 * (K + 1))
                            << "isa " << int(isa) << " M " << M << " N " << N << " K " << K;
                    }
            }
        }
    }
}

// Checks the in-place exponential and its returned sum over the arguments that a softmax sees once
// the row maximum has been taken off, which are zero or negative.
TEST(NnSoftmaxRows, ExpMatchesLibmOverTheRange) {
    IsaGuard guard;
    std::vector<float> x;
    for (float v = -100.0f; v <= 0.0f; v += 0.173f) x.push_back(v);
    // Minus infinity stands for a masked key. It goes last so that y.back() can be tested for an
    // exact zero below, and so that the reference maximum can leave it out.
    x.push_back(-INFINITY);
    for (nn::Isa isa : isas()) {
        nn::force_isa(isa);
        // exp_shift_sum overwrites its input, so each instruction set gets a fresh copy and x
        // keeps the arguments for the reference.
        auto y = x;
        float s = nn::exp_shift_sum(y.data(), int64_t(y.size()), 0.0f);
        double ref = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            double e = std::exp(double(x[i]));
            ref += e;
            // The relative part allows less than two float rounding steps. The absolute part is
            // for arguments below about -87.3, where the result is under the smallest normal float
            // of about 1.2e-38: a kernel may keep such a value or give zero.
            ASSERT_NEAR(y[i], e, 2e-7 * e + 1e-37) << "x " << x[i] << " isa " << int(isa);
        }
        EXPECT_NEAR(s, ref, 1e-6 * ref);
        EXPECT_EQ(y.back(), 0.0f);
        EXPECT_EQ(nn::row_max(x.data(), int64_t(x.size())), *std::max_element(x.begin(), x.end() - 1));
    }
}

// Rows of every length up to twice the widest vector, at several offsets:
// the largest value, and the exponentials and their sum against libm, on
// every instruction set, with nothing written past the row.
TEST(NnSoftmaxRows, EveryLengthAndOffsetOnEveryIsa) {
    IsaGuard guard;
    // The longest row, 40 elements at offset 3, ends at element 43 of 48, so at least five
    // elements after it are there to show a write past the end.
    const std::vector<float> x = random_vec(48, 17, -30.0f, 3.0f);
    for (nn::Isa isa : isas()) {
        nn::force_isa(isa);
        for (int64_t n = 0; n <= 40; ++n)
            for (int64_t off : {0, 1, 3}) {
                SCOPED_TRACE("isa " + std::to_string(int(isa)) + " length " + std::to_string(n) + " offset " +
                             std::to_string(off));
                const float* row = x.data() + off;
                // The maximum of an empty row is minus infinity, the value that any element beats.
                // It is a separate case because max_element on an empty range returns the end,
                // which must not be dereferenced.
                const float want_max = n ? *std::max_element(row, row + n) : -INFINITY;
                ASSERT_EQ(nn::row_max(row, n), want_max);
                // y starts as a copy of all of x, so the guard check further down can compare
                // every element outside the row with x itself.
                std::vector<float> y(x.begin(), x.end());
                const float s = nn::exp_shift_sum(y.data() + off, n, 2.0f);
                double ref = 0.0;
                for (int64_t i = 0; i < n; ++i) {
                    // The order matters for the tolerance: between 16 and 32 a float subtraction
                    // can round by up to about 1e-6, and exp turns that into a relative error some
                    // five times the 2e-7 allowed here.
                    const double e = std::exp(double(row[i] - 2.0f));  // the kernels subtract in f32
                    ref += e;
                    ASSERT_NEAR(y[size_t(off + i)], e, 2e-7 * e + 1e-37) << i;
                }
                // For an empty row ref is 0, and so is the tolerance, which means the kernel must
                // return exactly 0.
                EXPECT_NEAR(s, ref, 1e-6 * ref);
                for (size_t i = 0; i < y.size(); ++i) {
                    if (int64_t(i) < off || int64_t(i) >= off + n) {
                        ASSERT_TRUE(same_bits(y[i], x[i])) << "changed " << i;
                    }
                }
            }
    }
}

// Goes through all 65536 f16 bit patterns: the row load must agree with the element load, storing
// a loaded value must give its own pattern back, and ties must go to the even neighbour.
TEST(NnElem, HalfConversionsRoundTripAndRoundToEven) {
    std::vector<uint16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i);
    std::vector<float> fast(all.size());
    nn::load_row(nn::Elem::f16, all.data(), 1, fast.data(), int64_t(all.size()));
    for (uint32_t h = 0; h < 65536; ++h) {
        const float v = nn::load_elem(nn::Elem::f16, all.data(), h);
        // A NaN need only stay a NaN here. Its payload is not compared, and it skips the round
        // trip and the tie check, which have no meaning for it.
        if (std::isnan(v)) {
            ASSERT_TRUE(std::isnan(fast[h]));
            continue;
        }
        ASSERT_EQ(fast[h], v) << h;
        // Every f16 value is exactly representable as a float, so the way there and back has to be
        // lossless, down to the sign of zero.
        uint16_t back = 0;
        nn::store_elem(nn::Elem::f16, &back, 0, v);
        ASSERT_EQ(back, h) << "round trip of " << v;
        // Halfway to the next value up (same sign) rounds to the even one.
        if ((h & 0x7fff) < 0x7bff) {
            // 0x7bff is the largest finite pattern, so the condition keeps h + 1 finite and of the
            // same sign. Adding 1 to the pattern moves one step away from zero, for negative
            // values too.
            const float next = nn::load_elem(nn::Elem::f16, all.data(), h + 1);
            // The midpoint needs one fraction bit more than f16 has, so a float holds it exactly.
            // Above 0x3c00 (1.0) it is 1.00048828125 and goes back down to 0x3c00. Above 0x3c01 it
            // goes up to 0x3c02, because 0x3c01 is odd.
            const float mid = float((double(v) + double(next)) / 2);
            nn::store_elem(nn::Elem::f16, &back, 0, mid);
            ASSERT_EQ(back, (h & 1) ? h + 1 : h) << "halfway above " << v;
        }
    }
    uint16_t b = 0;
    // 65520 lies halfway between 65504, the largest finite f16 value, and 65536, the next step.
    // The tie goes to the even pattern, which is that of infinity.
    nn::store_elem(nn::Elem::f16, &b, 0, 65520.0f);  // rounds past the largest finite value
    EXPECT_EQ(b, 0x7c00);
    nn::store_elem(nn::Elem::bf16, &b, 0, 1.0f + 1.0f / 256);  // halfway: to even (1.0)
    EXPECT_EQ(b, 0x3f80);
}

// Row loads of both half formats on every instruction set: every value, and
// lengths around the vector widths at several offsets, against the element
// load.
TEST(NnElem, RowLoadsMatchElementLoadsOnEveryIsa) {
    IsaGuard guard;
    // The three extra entries leave a full 65536 values in the row even when it starts at offset
    // 3.
    std::vector<uint16_t> all(65536 + 3);
    // The multiplier is odd, so the first 65536 products taken modulo 65536 hit every pattern
    // exactly once. They come in mixed order, so one vector holds unlike kinds of value instead of
    // a run of neighbours.
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i * 40503u);
    // Accepts equal bits or two NaNs of any payload. Comparing bits first keeps the two zeros
    // apart, which a plain == would not.
    auto same = [](float a, float b) {
        uint32_t x, y;
        std::memcpy(&x, &a, 4), std::memcpy(&y, &b, 4);
        return x == y || (std::isnan(a) && std::isnan(b));
    };
    for (nn::Elem e : {nn::Elem::bf16, nn::Elem::f16})
        for (nn::Isa isa : isas()) {
            nn::force_isa(isa);
            // One slot more than the longest row, so that even at offset 0 there is an element
            // after the end to hold the marker -7.
            std::vector<float> out(all.size() + 1);
            for (int64_t off = 0; off < 4; ++off) {
                std::fill(out.begin(), out.end(), -7.0f);
                const int64_t n = int64_t(all.size()) - off;
                nn::load_row(e, all.data() + off, 1, out.data(), n);
                for (int64_t i = 0; i < n; ++i)
                    ASSERT_TRUE(same(out[size_t(i)], nn::load_elem(e, all.data() + off, i)))
                        << "element " << i << " offset " << off << " isa " << int(isa);
                ASSERT_EQ(out[size_t(n)], -7.0f) << "written past the end";
            }
            // Short rows are where the code for leftover elements does most or all of the work.
            // The source offset n % 3 changes with the length, so alignment and length vary
            // together.
            for (int64_t n = 0; n <= 40; ++n) {
                std::fill(out.begin(), out.end(), -7.0f);
                nn::load_row(e, all.data() + n % 3, 1, out.data(), n);
                for (int64_t i = 0; i < n; ++i)
                    ASSERT_TRUE(same(out[size_t(i)], nn::load_elem(e, all.data() + n % 3, i))) << n;
                ASSERT_EQ(out[size_t(n)], -7.0f) << "length " << n << " isa " << int(isa);
            }
        }
}

// Row stores of both half formats on every instruction set give the bits
// of the element store: values around every f16 and bf16 rounding boundary,
// overflow, subnormals, infinities and NaNs with payloads, in rows of every
// length up to a few vectors at several offsets, nothing written past them.
TEST(NnElem, RowStoresMatchElementStoresOnEveryIsa) {
    IsaGuard guard;
    auto from_bits = [](uint32_t u) {
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    };
    std::vector<float> x;
    // Hand-picked edges as float bits. 0x477ff000 is 65520, the first value that f16 rounds to
    // infinity, and 0x477fefff is the one just below it. 0x33000000 is 2^-25, a tie between zero
    // and the smallest f16 subnormal, and 0x33000001 must round up. 0x3f808000 and 0x3f818000 are
    // bf16 ties that go to 0x3f80 and 0x3f82.
    for (uint32_t bits : {0x7f800000u, 0xff800000u, 0x7f800001u, 0x7fc00000u, 0xffc12345u, 0x7fbfffffu,
                          0x7f802000u, 0x7fffffffu, 0x00000001u, 0x80000001u, 0x007fffffu, 0x477fefffu,
                          0x477ff000u, 0x33000000u, 0x33000001u, 0x387fffffu, 0x38800000u, 0x7f7fffffu,
                          0x3f808000u, 0x3f818000u, 0x3f807fffu, 0xff7fffffu, 0x80000000u, 0x00000000u})
        x.push_back(from_bits(bits));
    std::mt19937 gen(9);
    for (int i = 0; i < 4000; ++i) {
        // bf16 keeps the high 16 bits: halfway cases and their neighbours.
        const uint32_t hi = gen() & 0xffff0000u;
        // The low halves are just under the tie, on it, just over it, and far above it. On the
        // tie, the lowest bit of the random high half decides the direction.
        for (uint32_t low : {0x7fffu, 0x8000u, 0x8001u, 0xffffu}) x.push_back(from_bits(hi | low));
        // f16 keeps 10 of the 23 fraction bits: the same around its range
        // (subnormals, normals, overflow).
        const uint32_t kept = (gen() & 0x80000000u) | (100u + gen() % 44) << 23 | (gen() & 0x7fe000u);
        // Bits 0 to 12 are the ones dropped, so 0x1000 is the tie. The exponent fields 100 to 143
        // stand for 2^-27 to 2^16, from below the smallest f16 subnormal at 2^-24 to past the
        // overflow limit.
        for (uint32_t low : {0x0fffu, 0x1000u, 0x1001u}) x.push_back(from_bits(kept | low));
        x.push_back(from_bits(gen()));
    }
    for (nn::Elem e : {nn::Elem::bf16, nn::Elem::f16}) {
        std::vector<uint16_t> want(x.size());
        // The element store gives the expected bits once per format, before any instruction set is
        // forced, so every set is held to the same answer, NaN payloads included.
        for (size_t i = 0; i < x.size(); ++i) nn::store_elem(e, want.data(), int64_t(i), x[i]);
        for (nn::Isa isa : isas()) {
            nn::force_isa(isa);
            // The last slot is never part of the row and must keep its 0xabcd.
            std::vector<uint16_t> got(x.size() + 1, 0xabcd);
            nn::store_row(e, got.data(), 1, x.data(), int64_t(x.size()));
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_EQ(got[i], want[i]) << "element " << int(e) << " isa " << int(isa) << " bits " << std::hex
                                           << std::bit_cast<uint32_t>(x[i]);
            ASSERT_EQ(got.back(), 0xabcd);
            for (int64_t n = 0; n <= 40; ++n)
                for (int64_t off : {0, 1, 3}) {
                    std::vector<uint16_t> row(48, 0xabcd);
                    // The source starts at 7 * n, so every length meets other values and another
                    // source alignment. The furthest read ends at 7 * 40 + 40 = 320, well inside
                    // x, and want is indexed with the same shift.
                    nn::store_row(e, row.data() + off, 1, x.data() + 7 * n, n);
                    // Checks all 48 slots: those in [off, off + n) hold the expected bits and the
                    // others keep the marker, so writes before the row are caught as well as
                    // writes after it.
                    for (int64_t i = 0; i < 48; ++i)
                        ASSERT_EQ(row[size_t(i)], i >= off && i < off + n ? want[size_t(7 * n + i - off)] : 0xabcd)
                            << "element " << int(e) << " isa " << int(isa) << " length " << n << " offset " << off;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Attention.

struct AttnCase {
    // Shown in the failure messages, the only way to tell which table entry failed.
    const char* name;
    // d is the length of one query or key head and dv that of one value head, which is also the
    // output's. H query heads share Hkv key/value heads, so H must be a multiple of Hkv. Lq and Lk
    // count query and key positions, and R counts the rows.
    int64_t d, dv, H, Hkv, Lq, Lk, R;
    nn::AttnMask mask;
    bool transpose_q;  // q stored with positions before heads (the other layout)
    bool strided_kv;   // k/v views inside a larger cache
    // Used for the queries, keys and values alike. The output is f32 in every case.
    nn::Elem elem;
    // Bias: head 0 sees no key at all, the others none of the first 100
    // keys of query 0 (whole runs of keys masked).
    bool masked_runs = false;
    // One row of keys and values (R = 1) that every query row reads.
    bool shared_kv = false;
};

// Naive reference: for query (h, l, r) the weights over keys k.
void attention_reference(const AttnCase& c, const std::vector<float>& q, const nn::View4& qv,
                         const std::vector<float>& k, const nn::View4& kv,
                         const std::vector<float>& v, const nn::View4& vv,
                         const std::vector<float>& bias, int64_t Lb, float scale,
                         std::vector<double>& out) {
    // Reads one element through a view. The strides count elements, not bytes, so the same view
    // works on the float copy here and on the packed storage that the kernel reads.
    auto at = [](const std::vector<float>& a, const nn::View4& w, int64_t i0, int64_t i1,
                 int64_t i2, int64_t i3) {
        return double(a[size_t(i0 * w.s[0] + i1 * w.s[1] + i2 * w.s[2] + i3 * w.s[3])]);
    };
    // Everything starts at zero, and a query that sees no key is left that way. That is the result
    // the kernel has to give for it.
    out.assign(size_t(c.dv * c.H * c.Lq * c.R), 0.0);
    // The place in a head's bias row for a key at the same position as the query. It is Lq + 128
    // rounded down to a multiple of 8: 128 for Lq = 6 and 192 for Lq = 70.
    const int64_t shift = (c.Lq + 128) & ~int64_t(7);
    for (int64_t r = 0; r < c.R; ++r)
        for (int64_t h = 0; h < c.H; ++h) {
            // Neighbouring query heads share a key/value head. With H = 8 and Hkv = 2, heads 0 to
            // 3 read head 0 and heads 4 to 7 read head 1.
            const int64_t g = h / (c.H / c.Hkv);
            for (int64_t l = 0; l < c.Lq; ++l) {
                // Keys skipped by the causal mask keep minus infinity, which the exponential below
                // turns into a weight of exactly zero.
                std::vector<double> s(size_t(c.Lk), -INFINITY);
                double mx = -INFINITY;
                for (int64_t kk = 0; kk < c.Lk; ++kk) {
                    // The queries are lined up with the last Lq keys. With Lq = 5 and Lk = 300,
                    // query 0 sees keys 0 to 295 and query 4 sees all 300. With Lq = 12 and Lk = 5
                    // the limit is negative for queries 0 to 6, which see nothing.
                    if (c.mask == nn::AttnMask::causal && kk > c.Lk - c.Lq + l) continue;
                    double dot = 0.0;
                    const int64_t rk = c.shared_kv ? 0 : r;
                    for (int64_t e = 0; e < c.d; ++e)
                        dot += at(q, qv, e, h, l, r) * at(k, kv, e, g, kk, rk);
                    dot *= scale;
                    // The bias depends only on the head and on the distance kk - l. It is added
                    // after the scaling, so it is not scaled itself, and an entry of minus
                    // infinity masks the key.
                    if (c.mask == nn::AttnMask::bias)
                        dot += bias[size_t(h * Lb + shift + kk - l)];
                    s[size_t(kk)] = dot;
                    mx = std::max(mx, dot);
                }
                // No visible key: the output stays zero. Going on would compute minus infinity
                // less minus infinity, and the NaN would spread to the whole row.
                if (mx == -INFINITY) continue;
                double sum = 0.0;
                // With the maximum taken off, the largest weight is exactly 1. So no exponential
                // can overflow and the sum, which divides the output below, is at least 1.
                for (auto& x : s) sum += (x = std::exp(x - mx));
                for (int64_t e = 0; e < c.dv; ++e) {
                    double o = 0.0;
                    for (int64_t kk = 0; kk < c.Lk; ++kk)
                        o += s[size_t(kk)] * at(v, vv, e, g, kk, c.shared_kv ? 0 : r);
                    // The head's elements vary fastest, then the heads, the positions and the
                    // rows. The output strides given to the kernel in run_attention_case must
                    // describe this same order, because the two arrays are compared index by
                    // index.
                    out[size_t(e + c.dv * (h + c.H * (l + c.Lq * r)))] = o / sum;
                }
            }
        }
}

// Gives the value that x has once it is stored as e. The two 16-bit slots make room for an f32,
// and the half formats use the first one only.
float round_to(nn::Elem e, float x) {
    uint16_t b[2];
    nn::store_elem(e, b, 0, x);
    return nn::load_elem(e, b, 0);
}

// Builds one case's inputs, computes the reference once, then runs the kernel on every instruction
// set and with several thread counts against it. A failed ASSERT ends only this case, since it
// returns from this function and not from the calling test.
void run_attention_case(const AttnCase& c) {
    const float scale = 1.0f / std::sqrt(float(c.d));
    // q: contiguous, either (d, H, Lq, R) or (d, Lq, H, R) in memory.
    nn::View4 qv;
    qv.elem = c.elem;
    // The extents come in the order element, head, position, row whatever the memory layout. Only
    // the strides tell the two layouts apart.
    qv.n[0] = c.d, qv.n[1] = c.H, qv.n[2] = c.Lq, qv.n[3] = c.R;
    if (c.transpose_q) {
        // Positions lie next to each other within a head. With d = 40, Lq = 65 and H = 3 the next
        // position is 40 elements on, the next head 2600 and the next row 7800.
        qv.s[0] = 1, qv.s[2] = c.d, qv.s[1] = c.d * c.Lq, qv.s[3] = c.d * c.Lq * c.H;
    } else {
        qv.s[0] = 1, qv.s[1] = c.d, qv.s[2] = c.d * c.H, qv.s[3] = c.d * c.H * c.Lq;
    }
    // k/v: inside a cache of capacity Lk + pad positions, and with extra heads.
    const int64_t cap = c.strided_kv ? c.Lk + 5 : c.Lk;
    // The view still reports Hkv heads and Lk positions. The additional head and the five spare
    // positions hold random numbers, so a kernel that derived its steps from the extents would
    // read wrong keys and miss the reference.
    const int64_t hk = c.strided_kv ? c.Hkv + 1 : c.Hkv;
    // Keys and values differ only in head length, so one lambda builds both views. A shared case
    // gets a row extent of 1, which is how the kernel is told that all query rows read the same
    // row.
    auto make_kv = [&](int64_t dd) {
        nn::View4 w;
        w.elem = c.elem;
        w.n[0] = dd, w.n[1] = c.Hkv, w.n[2] = c.Lk, w.n[3] = c.shared_kv ? 1 : c.R;
        w.s[0] = 1, w.s[1] = dd, w.s[2] = dd * hk, w.s[3] = dd * hk * cap;
        return w;
    };
    nn::View4 kv = make_kv(c.d), vv = make_kv(c.dv);
    std::vector<float> q = random_vec(size_t(c.d * c.H * c.Lq * c.R), 11, -2, 2);
    const int64_t rkv = c.shared_kv ? 1 : c.R;
    std::vector<float> k = random_vec(size_t(c.d * hk * cap * rkv), 12, -2, 2);
    std::vector<float> v = random_vec(size_t(c.dv * hk * cap * rkv), 13);
    // Rounding the floats first makes the reference work on exactly the numbers that the kernel
    // loads. The tolerance then has to cover the attention arithmetic only, not the loss of
    // precision in storing the inputs.
    for (auto* a : {&q, &k, &v})
        for (auto& x : *a) x = round_to(c.elem, x);
    // Storage in the case's element type.
    auto pack = [&](const std::vector<float>& a) {
        // Two 16-bit slots per value are enough for f32. The half formats fill only the first half
        // of the buffer.
        std::vector<uint16_t> raw(a.size() * 2);
        for (size_t i = 0; i < a.size(); ++i) nn::store_elem(c.elem, raw.data(), int64_t(i), a[i]);
        return raw;
    };
    // The views keep bare pointers into these buffers, so the buffers have to live until the last
    // kernel call.
    auto qs = pack(q), ks = pack(k), vs = pack(v);
    qv.data = qs.data(), kv.data = ks.data(), vv.data = vs.data();

    // Bias: ALiBi-like slope plus a few -inf entries, (Lb, 1, H).
    const int64_t Lb = ((c.Lq + 128) & ~int64_t(7)) + (c.Lk + 7) / 8 * 8;
    // Lb is the zero-distance index plus Lk rounded up to a multiple of 8: 128 + 48 = 176 for Lq =
    // 6 and Lk = 45. The indices in use then run from 128 - 5 = 123 to 128 + 44 = 172, all inside
    // the row.
    std::vector<float> bias(size_t(Lb * c.H));
    const int64_t shift = (c.Lq + 128) & ~int64_t(7);
    // One entry in 13 is minus infinity, so single masked keys are scattered among visible ones.
    // The modulus of 17 limits the finite entries to between -0.8 * (h + 1) and 0, so no head's
    // weights collapse onto one key. With masked_runs, query l loses its first 100 + l keys.
    for (int64_t h = 0; h < c.H; ++h)
        for (int64_t e = 0; e < Lb; ++e)
            bias[size_t(h * Lb + e)] = (e % 13 == 5 || (c.masked_runs && (h == 0 || e < shift + 100)))
                                           ? -INFINITY
                                           : -0.05f * float(h + 1) * float(std::abs(e - Lb / 2) % 17);

    std::vector<double> ref;
    attention_reference(c, q, qv, k, kv, v, vv, bias, Lb, scale, ref);

    nn::AttnProblem p;
    p.q = qv, p.k = kv, p.v = vv;
    // The array is built for every case but passed on only with the bias mask. The heads lie end
    // to end, so the stride from head to head equals the length.
    if (c.mask == nn::AttnMask::bias) {
        p.bias = bias.data(), p.bias_len = Lb, p.bias_head_stride = Lb;
    }
    // A null result means that the shapes are accepted. The check comes before the first run so
    // that a slip in the table shows as a rejected shape and not as a bad memory access.
    ASSERT_EQ(nn::attention_check(p, c.mask), nullptr) << c.name;
    for (nn::Isa isa : isas()) {
        nn::force_isa(isa);
        // Emptied for each instruction set: bits must agree between thread counts on one set,
        // while different sets only have to meet the tolerance.
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            // Filled with NaN because no comparison with NaN holds, so an element that the kernel
            // left unwritten fails the check.
            std::vector<float> out(ref.size(), NAN);
            p.out = out.data(), p.out_elem = nn::Elem::f32;
            p.os[0] = 1, p.os[1] = c.dv, p.os[2] = c.dv * c.H, p.os[3] = c.dv * c.H * c.Lq;
            nn::attention(&p, 1, scale, c.mask, threads_for(threads));
            const double tol = c.elem == nn::Elem::f32 ? 2e-5 : 2e-5;
            for (size_t i = 0; i < ref.size(); ++i)
                ASSERT_NEAR(out[i], ref[i], tol) << c.name << " at " << i << " isa " << int(isa);
            // The one-thread run comes first and becomes the standard for the runs with 3 and 8
            // threads. The comparison is on bits, so even a changed order of additions between
            // tasks would show.
            if (first.empty()) first = out;
            else ASSERT_EQ(0, std::memcmp(first.data(), out.data(), out.size() * 4))
                     << c.name << ": results differ with " << threads << " threads, isa " << int(isa);
        }
        // A few queries (up to eight): the vectorised forms give the
        // one-product-per-chunk form's bits on their instruction set.
        if (c.Lq <= 8) {
            std::vector<float> generic(ref.size(), NAN);
            p.out = generic.data();
            // This switch stays in force until it is cleared, so it is turned off straight after
            // the one call. Otherwise the following instruction sets and cases would run the
            // generic form and the vectorised ones would go unchecked.
            nn::force_generic_decode(true);
            nn::attention(&p, 1, scale, c.mask, threads_for(3));
            nn::force_generic_decode(false);
            ASSERT_EQ(0, std::memcmp(first.data(), generic.data(), generic.size() * 4)) << c.name << " isa " << int(isa);
        }
    }
    // The attention tests built on this helper hold no IsaGuard, so the default is put back here
    // once a case has run through.
    nn::force_isa(wz::default_isa());
}

TEST(NnAttention, MatchesDoubleReferenceOverShapesMasksAndLayouts) {
    using M = nn::AttnMask;
    // Fields in order: name, d, dv, H, Hkv, Lq, Lk, R, mask, transpose_q, strided_kv, elem, then
    // optionally masked_runs and shared_kv. Setting shared_kv therefore means writing masked_runs
    // as well. The entry without keys has Lk = 0 and must come out as all zeros.
    const AttnCase cases[] = {
        {"one query causal", 16, 16, 4, 4, 1, 37, 2, M::causal, false, true, nn::Elem::f32},
        {"prefill causal", 32, 32, 2, 2, 70, 70, 1, M::causal, false, false, nn::Elem::f32},
        {"continued causal Lq<Lk", 8, 8, 3, 3, 5, 300, 2, M::causal, false, true, nn::Elem::f32},
        {"gqa", 16, 16, 8, 2, 9, 130, 2, M::causal, false, true, nn::Elem::f32},
        {"gqa multi-query", 16, 16, 6, 1, 3, 20, 1, M::none, false, false, nn::Elem::f32},
        {"no mask other layout", 40, 40, 3, 3, 65, 65, 2, M::none, true, false, nn::Elem::f32},
        {"causal other layout", 24, 24, 2, 2, 33, 33, 1, M::causal, true, false, nn::Elem::f32},
        {"cross attention", 16, 8, 4, 4, 7, 150, 1, M::none, false, false, nn::Elem::f32},
        {"bias", 16, 16, 4, 4, 6, 45, 2, M::bias, false, true, nn::Elem::f32},
        {"bias one query", 16, 16, 2, 2, 1, 260, 1, M::bias, false, true, nn::Elem::f32},
        {"odd head size", 5, 7, 3, 3, 4, 9, 1, M::causal, false, false, nn::Elem::f32},
        {"long sequence", 16, 16, 1, 1, 300, 700, 1, M::causal, false, false, nn::Elem::f32},
        {"bf16 inputs", 16, 16, 2, 2, 10, 40, 1, M::causal, false, true, nn::Elem::bf16},
        {"f16 inputs", 16, 16, 2, 2, 10, 40, 1, M::none, false, true, nn::Elem::f16},
        {"more queries than keys", 8, 8, 1, 1, 12, 5, 1, M::causal, false, false, nn::Elem::f32},
        {"no keys", 8, 8, 1, 1, 3, 0, 1, M::none, false, false, nn::Elem::f32},
        {"large head", 512, 512, 1, 1, 20, 20, 1, M::none, true, false, nn::Elem::f32},
        {"many heads, packed per task", 8, 8, 16, 16, 10, 30, 8, M::causal, false, true, nn::Elem::f32},
        {"long sequence, large head", 96, 80, 1, 1, 200, 260, 1, M::none, true, false, nn::Elem::f32},
        // Generation over a cache: 32 query heads on 4 key/value heads, keys
        // in several chunks, lengths on and off the chunk size.
        {"decode gqa f32 cache", 64, 64, 32, 4, 1, 300, 1, M::causal, false, true, nn::Elem::f32},
        {"decode gqa bf16 cache", 64, 64, 32, 4, 1, 300, 2, M::causal, false, true, nn::Elem::bf16},
        {"decode gqa f16 cache", 64, 64, 32, 4, 1, 129, 1, M::causal, false, true, nn::Elem::f16},
        {"decode one chunk exactly", 64, 64, 8, 2, 1, 64, 1, M::causal, false, true, nn::Elem::bf16},
        {"decode two chunks exactly", 32, 32, 4, 1, 1, 128, 1, M::none, false, true, nn::Elem::f32},
        {"four queries over chunks", 16, 24, 6, 2, 4, 200, 2, M::causal, false, true, nn::Elem::bf16},
        {"four queries, fewer keys", 16, 16, 4, 2, 4, 2, 1, M::causal, false, false, nn::Elem::f32},
        {"decode multi-head", 48, 40, 5, 5, 2, 140, 1, M::none, true, true, nn::Elem::f16},
        {"decode bias over chunks", 16, 16, 4, 2, 1, 500, 1, M::bias, false, true, nn::Elem::f32},
        {"decode masked runs", 16, 16, 4, 2, 1, 300, 1, M::bias, false, true, nn::Elem::bf16, true},
        {"decode wide heads", 80, 136, 4, 2, 1, 333, 2, M::causal, false, true, nn::Elem::bf16},
        {"decode odd heads", 21, 9, 6, 3, 3, 77, 1, M::bias, false, true, nn::Elem::f16},
        {"two queries masked runs", 8, 8, 2, 1, 2, 170, 2, M::bias, false, false, nn::Elem::f32, true},
        // Eight positions at a time (a draft checked in one evaluation).
        {"eight queries, gqa, over chunks", 16, 16, 8, 2, 8, 200, 2, M::causal, false, true, nn::Elem::bf16},
        // Rows (beams) over one row of keys and values: the encoder output.
        {"shared keys, one query per row", 64, 64, 8, 8, 1, 1500, 5, M::none, false, true, nn::Elem::f32, false, true},
        {"shared f16 keys over chunks", 16, 24, 4, 4, 1, 200, 3, M::none, false, true, nn::Elem::f16, false, true},
        {"shared bf16 keys, gqa, two queries", 16, 16, 6, 2, 2, 130, 4, M::causal, false, true, nn::Elem::bf16, false, true},
        {"shared keys, one chunk", 8, 8, 2, 2, 1, 40, 5, M::bias, false, false, nn::Elem::f32, false, true},
        {"shared keys, packed queries", 16, 16, 2, 2, 9, 150, 3, M::none, true, true, nn::Elem::f32, false, true},
        {"shared keys, one row", 16, 16, 2, 2, 1, 70, 1, M::none, false, true, nn::Elem::f16, false, true},
        {"shared keys, five positions", 64, 64, 8, 8, 5, 1500, 1, M::none, false, true, nn::Elem::f16, false, true},
    };
    for (const auto& c : cases) run_attention_case(c);
}

// One to eight queries over keys and values of each format, with head
// sizes and key counts that are no whole number of vectors: one or two
// query heads per key/value head, and rows over shared keys.
TEST(NnAttention, FewQueriesOverEveryFormatAndOddSizes) {
    using M = nn::AttnMask;
    // Indexed modulo 3, so the mask changes with the query count without a loop of its own. At one
    // query the first case below takes bias and the second takes none.
    const M masks[] = {M::causal, M::bias, M::none};
    for (nn::Elem e : {nn::Elem::f32, nn::Elem::f16, nn::Elem::bf16})
        for (int64_t lq = 1; lq <= 8; ++lq) {
            SCOPED_TRACE("element " + std::to_string(int(e)) + ", " + std::to_string(lq) + " queries");
            // Groups of 2 lq queries: up to 16.
            run_attention_case({"odd sizes, gqa", 13, 19, 4, 2, lq, 131, 1, masks[lq % 3], lq % 2 == 0, true, e});
            // Three rows over one row of keys: groups of 3 lq queries.
            run_attention_case({"odd sizes, shared keys", 24, 9, 2, 2, lq, 67, 3, masks[(lq + 1) % 3], false, true, e,
                                false, true});
            // One key; groups of an odd number of queries.
            if (lq % 2 == 1) run_attention_case({"one key", 8, 8, 3, 3, lq, 1, 1, M::none, false, false, e});
        }
    // Groups of every size the vector forms take apart (1 to 8 queries
    // straight from the key rows, more over transposed keys, 7 and 8 in one
    // pass over the values), each over head sizes off a whole block of key
    // elements (16 floats, 32 bf16) or of 16 output elements, and key counts
    // that leave a part of a vector in the last chunk.
    struct Group {
        // Each key/value head serves a group of H / Hkv * Lq queries: {8, 2, 1} makes groups of 4
        // and {4, 1, 3} groups of 12.
        int64_t H, Hkv, Lq;
    };
    const Group groups[] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {8, 2, 1}, {5, 1, 1}, {6, 1, 1},
                            {7, 1, 1}, {8, 1, 1}, {6, 1, 2}, {7, 1, 2}, {4, 1, 3}};
    struct Sizes {
        int64_t d, dv, Lk;
    };
    const Sizes sizes[] = {{40, 40, 100}, {72, 72, 65}, {80, 40, 129}, {128, 72, 7},
                           {33, 40, 1},   {33, 72, 100}, {72, 40, 129}};
    const nn::Elem elems[] = {nn::Elem::f32, nn::Elem::f16, nn::Elem::bf16};
    // Each group meets each element type once, while the sizes are paired off diagonally to keep
    // the run short: 33 cases instead of 231. Group 0 gets sizes 0, 1 and 2 as f32, f16 and bf16,
    // and the index wraps after seven.
    for (size_t ei = 0; ei < 3; ++ei)
        for (size_t gi = 0; gi < std::size(groups); ++gi) {
            const Group& gr = groups[gi];
            const Sizes& sz = sizes[(gi + ei) % std::size(sizes)];
            SCOPED_TRACE("element " + std::to_string(int(elems[ei])) + ", " + std::to_string(gr.H / gr.Hkv * gr.Lq) +
                         " queries a group, d " + std::to_string(sz.d) + ", dv " + std::to_string(sz.dv) + ", " +
                         std::to_string(sz.Lk) + " keys");
            // The mask, the query layout and the cache padding all follow from gi, which mixes
            // them without more loops. The bias cases, at gi % 3 == 1, are the ones with tightly
            // packed keys and values.
            run_attention_case({"group sizes", sz.d, sz.dv, gr.H, gr.Hkv, gr.Lq, sz.Lk, 1, masks[gi % 3], gi % 2 == 1,
                                gi % 3 != 1, elems[ei]});
        }
}

// Keys and values that end where a page ends, the next page inaccessible:
// the few-query forms read nothing past the last row.
TEST(NnAttention, FewQueriesReadOnlyTheirKeysAndValues) {
    IsaGuard guard;
    const int64_t H = 4, Hkv = 2, Lk = 75;
    // Head sizes under one block of key elements, and over one of 32 bf16
    // elements with one more after it.
    struct Heads {
        int64_t d, dv;
    };
    for (const Heads& hs : {Heads{13, 11}, Heads{33, 40}})
        for (nn::Elem e : {nn::Elem::f32, nn::Elem::f16, nn::Elem::bf16}) {
            const int64_t d = hs.d, dv = hs.dv;
            const size_t es = nn::elem_size(e);
            // The sizes are exact to the byte, with no padding, so that the last key and the last
            // value end right at the page boundary. Rounding them up would hide a read past the
            // end.
            PageEndBuffer kb(size_t(d * Hkv * Lk) * es), vb(size_t(dv * Hkv * Lk) * es);
            const std::vector<float> kf = random_vec(size_t(d * Hkv * Lk), 3), vf = random_vec(size_t(dv * Hkv * Lk), 4);
            for (size_t i = 0; i < kf.size(); ++i) nn::store_elem(e, kb.data(), int64_t(i), kf[i]);
            for (size_t i = 0; i < vf.size(); ++i) nn::store_elem(e, vb.data(), int64_t(i), vf[i]);
            for (int64_t lq = 1; lq <= 8; ++lq) {
                const std::vector<float> q = random_vec(size_t(d * H * lq), 5);
                // Builds a densely packed view. The row extent is left as View4 sets it, and the
                // buffers hold a single row.
                auto view = [&](const void* data, nn::Elem el, int64_t n0, int64_t heads, int64_t len) {
                    nn::View4 w;
                    w.data = data, w.elem = el;
                    w.n[0] = n0, w.n[1] = heads, w.n[2] = len;
                    w.s[0] = 1, w.s[1] = n0, w.s[2] = n0 * heads, w.s[3] = n0 * heads * len;
                    return w;
                };
                nn::AttnProblem p;
                // The queries are f32 whatever the type of the keys, and they lie in an ordinary
                // vector: only the keys and values are guarded. This is also where half-precision
                // keys meet f32 queries.
                p.q = view(q.data(), nn::Elem::f32, d, H, lq);
                p.k = view(kb.data(), e, d, Hkv, Lk);
                p.v = view(vb.data(), e, dv, Hkv, Lk);
                p.os[0] = 1, p.os[1] = dv, p.os[2] = dv * H, p.os[3] = dv * H * lq;
                ASSERT_EQ(nn::attention_check(p, nn::AttnMask::causal), nullptr);
                for (nn::Isa isa : isas()) {
                    nn::force_isa(isa);
                    std::vector<float> out(size_t(dv * H * lq), NAN);
                    p.out = out.data();
                    nn::attention(&p, 1, 0.3f, nn::AttnMask::causal, threads_for(2));
                    // No reference is needed, because a read past the buffers stops the program.
                    // The finite check shows that every output was written: they start as NaN, and
                    // with 75 keys and at most eight queries each query sees some key.
                    for (float o : out)
                        ASSERT_TRUE(std::isfinite(o)) << "isa " << int(isa) << ", " << lq << " queries, d " << d;
                }
            }
        }
}

// Problems of different lengths in one call (streams of a batch) give
// what each gives alone, bit for bit.
TEST(NnAttention, BatchOfProblemsMatchesEachAlone) {
    struct Shape {
        int64_t Lq, Lk;
    };
    // The lengths differ widely, from a single key to 200 and from one query to ten, so the
    // problems split into unequal amounts of work and take different forms within one call.
    const Shape shapes[] = {{1, 200}, {1, 70}, {3, 1}, {10, 90}, {1, 64}};
    const int64_t d = 32, H = 8, Hkv = 2, R = 2;
    // Owns the storage that the views point into. When the outer vector grows it moves the inner
    // ones, which keeps their heap buffers, so the pointers handed out by raw stay valid.
    std::vector<std::vector<uint16_t>> store;
    std::vector<nn::AttnProblem> problems;
    std::vector<std::vector<float>> outs;
    uint32_t seed = 40;
    for (const Shape& sh : shapes) {
        // The seed moves on with each call, so no two buffers are alike. If one problem read
        // another's data, the result would differ from its run alone.
        auto raw = [&](int64_t n) {
            const std::vector<float> v = random_vec(size_t(n), seed++, -2, 2);
            std::vector<uint16_t> r(v.size());
            for (size_t i = 0; i < v.size(); ++i) nn::store_elem(nn::Elem::bf16, r.data(), int64_t(i), v[i]);
            store.push_back(std::move(r));
            return store.back().data();
        };
        auto view = [](const void* data, int64_t heads, int64_t len) {
            nn::View4 w;
            w.data = data, w.elem = nn::Elem::bf16;
            w.n[0] = d, w.n[1] = heads, w.n[2] = len, w.n[3] = R;
            w.s[0] = 1, w.s[1] = d, w.s[2] = d * heads, w.s[3] = d * heads * len;
            return w;
        };
        nn::AttnProblem p;
        p.q = view(raw(d * H * sh.Lq * R), H, sh.Lq);
        p.k = view(raw(d * Hkv * sh.Lk * R), Hkv, sh.Lk);
        p.v = view(raw(d * Hkv * sh.Lk * R), Hkv, sh.Lk);
        p.os[0] = 1, p.os[1] = d, p.os[2] = d * H, p.os[3] = d * H * sh.Lq;
        // The output pointer is not set at this stage. It is filled in before each run, as the
        // same problems are run into different buffers.
        ASSERT_EQ(nn::attention_check(p, nn::AttnMask::causal), nullptr);
        problems.push_back(p);
        outs.emplace_back(size_t(d * H * sh.Lq * R));
    }
    std::vector<std::vector<float>> alone = outs;
    for (size_t i = 0; i < problems.size(); ++i) {
        // Works on a copy, so the problems kept for the batch do not end up pointing at the
        // buffers of the single runs.
        nn::AttnProblem p = problems[i];
        p.out = alone[i].data();
        nn::attention(&p, 1, 0.2f, nn::AttnMask::causal, nn::serial_for);
    }
    for (int threads : {1, 8}) {
        for (size_t i = 0; i < problems.size(); ++i) {
            // Refilled for each thread count. Otherwise the correct results of the previous round
            // could hide a problem that was skipped.
            std::fill(outs[i].begin(), outs[i].end(), NAN);
            problems[i].out = outs[i].data();
        }
        nn::attention(problems.data(), int64_t(problems.size()), 0.2f, nn::AttnMask::causal, threads_for(threads));
        for (size_t i = 0; i < problems.size(); ++i)
            EXPECT_EQ(0, std::memcmp(outs[i].data(), alone[i].data(), outs[i].size() * 4))
                << "problem " << i << " with " << threads << " threads";
    }
}

// Rows that share one row of keys and values get what each gets alone
// with its own copy of them, bit for bit, for any number of threads.
TEST(NnAttention, SharedKeysMatchPerRowCopies) {
    struct Shape {
        int64_t Lq, Lk, R;
        nn::Elem elem;
    };
    // Key counts of 1, 64 and 129 and query counts up to 12 lead through the few-query forms as
    // well as the one for longer inputs, in all three element types.
    const Shape shapes[] = {{1, 1500, 5, nn::Elem::f32}, {1, 300, 5, nn::Elem::f16},
                            {2, 64, 3, nn::Elem::bf16},  {1, 1, 2, nn::Elem::f32},
                            {3, 129, 4, nn::Elem::f16},  {12, 200, 2, nn::Elem::f32}};
    const int64_t d = 32, H = 4, Hkv = 4;
    uint32_t seed = 70;
    for (const Shape& sh : shapes) {
        auto raw = [&](int64_t n) {
            const std::vector<float> v = random_vec(size_t(n), seed++, -2, 2);
            // Counts 16-bit units: two per value for f32 and one for the half formats.
            std::vector<uint16_t> r(v.size() * nn::elem_size(sh.elem) / 2);
            for (size_t i = 0; i < v.size(); ++i) nn::store_elem(sh.elem, r.data(), int64_t(i), v[i]);
            return r;
        };
        // Keys and values of one position: all heads of k, then all of v
        // (the encoder's layout); q (d, H, Lq, R).
        const std::vector<uint16_t> kv = raw(2 * d * Hkv * sh.Lk), q = raw(d * H * sh.Lq * sh.R);
        // ld is the distance from one position to the next. For keys and values it is 2 * d * Hkv
        // = 256 elements, 128 of keys followed by 128 of values, so both views step over each
        // other's data.
        auto view = [&](const void* data, int64_t heads, int64_t len, int64_t rows, int64_t ld) {
            nn::View4 w;
            w.data = data, w.elem = sh.elem;
            w.n[0] = d, w.n[1] = heads, w.n[2] = len, w.n[3] = rows;
            w.s[0] = 1, w.s[1] = d, w.s[2] = ld, w.s[3] = ld * len;
            return w;
        };
        const size_t es = nn::elem_size(sh.elem);
        nn::AttnProblem shared;
        shared.q = view(q.data(), H, sh.Lq, sh.R, d * H);
        shared.k = view(kv.data(), Hkv, sh.Lk, 1, 2 * d * Hkv);
        // The values of position 0 start after its keys. The offset is worked out in bytes through
        // a char pointer because the element size varies: 512 bytes for f32 and 256 for the half
        // formats.
        shared.v = view(reinterpret_cast<const char*>(kv.data()) + d * Hkv * es, Hkv, sh.Lk, 1, 2 * d * Hkv);
        shared.os[0] = 1, shared.os[1] = d, shared.os[2] = d * H, shared.os[3] = d * H * sh.Lq;
        ASSERT_EQ(nn::attention_check(shared, nn::AttnMask::none), nullptr);
        // The same rows, each with its own copy of the keys and values.
        std::vector<uint16_t> copies;
        // The copies follow one another without a gap, which is what the row stride ld * len in
        // the view expects.
        for (int64_t r = 0; r < sh.R; ++r) copies.insert(copies.end(), kv.begin(), kv.end());
        // Queries and output strides are taken over unchanged. Only the key and value views are
        // replaced, so any difference in the results comes from the sharing.
        nn::AttnProblem own = shared;
        own.k = view(copies.data(), Hkv, sh.Lk, sh.R, 2 * d * Hkv);
        own.v = view(reinterpret_cast<const char*>(copies.data()) + d * Hkv * es, Hkv, sh.Lk, sh.R, 2 * d * Hkv);
        std::vector<float> want(size_t(d * H * sh.Lq * sh.R));
        own.out = want.data();
        nn::attention(&own, 1, 0.25f, nn::AttnMask::none, nn::serial_for);
        for (int threads : {1, 3, 8}) {
            std::vector<float> got(want.size(), NAN);
            shared.out = got.data();
            nn::attention(&shared, 1, 0.25f, nn::AttnMask::none, threads_for(threads));
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                << "Lq " << sh.Lq << " Lk " << sh.Lk << " R " << sh.R << " with " << threads << " threads";
        }
    }
}

// Starts from a bad shape, mends it, then breaks one condition at a time and undoes it before the
// next, so each rejection can be put down to a single cause.
TEST(NnAttention, RejectsInconsistentShapes) {
    nn::AttnProblem p;
    // One float stands behind all the views, which is enough because this test calls
    // attention_check and never runs the kernel.
    float dummy = 0;
    for (nn::View4* v : {&p.q, &p.k, &p.v}) v->data = &dummy;
    p.q.n[0] = 4, p.q.n[1] = 6, p.q.n[2] = 1;
    p.k.n[0] = 4, p.k.n[1] = 4, p.k.n[2] = 3;
    p.v.n[0] = 4, p.v.n[1] = 4, p.v.n[2] = 3;
    EXPECT_NE(nn::attention_check(p, nn::AttnMask::none), nullptr);  // 6 % 4
    p.k.n[1] = p.v.n[1] = 3;
    EXPECT_EQ(nn::attention_check(p, nn::AttnMask::none), nullptr);
    // The key heads are now longer than the query heads, 5 against 4, so no dot product can be
    // formed.
    p.k.n[0] = 5;
    EXPECT_NE(nn::attention_check(p, nn::AttnMask::none), nullptr);
    p.k.n[0] = 4;
    // Two values for three keys: each weight needs a value of its own.
    p.v.n[2] = 2;
    EXPECT_NE(nn::attention_check(p, nn::AttnMask::none), nullptr);
    p.v.n[2] = 3;
    p.q.n[3] = 3, p.k.n[3] = p.v.n[3] = 1;  // one row of keys for three rows
    EXPECT_EQ(nn::attention_check(p, nn::AttnMask::none), nullptr);
    // Three query rows over two key rows. The row count has to be equal to the queries' or 1.
    p.k.n[3] = p.v.n[3] = 2;
    EXPECT_NE(nn::attention_check(p, nn::AttnMask::none), nullptr);
    // Keys and values have to agree with each other too: one row of keys with two rows of values
    // is turned down.
    p.k.n[3] = 1;
    EXPECT_NE(nn::attention_check(p, nn::AttnMask::none), nullptr);
    p.q.n[3] = p.k.n[3] = p.v.n[3] = 1;
    p.bias = &dummy, p.bias_len = 128 + 3;  // ((1 + 128) & ~7) + Lk
    EXPECT_EQ(nn::attention_check(p, nn::AttnMask::bias), nullptr);
    // One entry short. Query 0 reaches its last key at index 128 + 2 = 130, which needs a length
    // of 131.
    p.bias_len = 128 + 2;
    EXPECT_NE(nn::attention_check(p, nn::AttnMask::bias), nullptr);
}

// ---------------------------------------------------------------------------
// Normalisation.

// Layer and RMS norm give the scalar table's bits on every table, for every
// length up to a few vectors and odd column strides, with and without the
// scale and shift; the columns' gaps are left alone.
TEST(NnNorm, LayerAndRmsNormGiveTheScalarBitsOnEveryIsa) {
    IsaGuard guard;
    for (bool center : {true, false})
        for (int64_t n = 1; n <= 40; ++n)
            for (int gb = 0; gb < 4; ++gb) {
                // Each column is followed by gap elements, three in the input and one in the
                // output, so a kernel that assumed packed columns would shift from the second
                // column on.
                const int64_t cols = 5, ldx = n + 3, ldy = n + 1;
                auto x = random_vec(size_t(cols * ldx), uint32_t(n), -3, 5);
                auto g = random_vec(size_t(n), 6), b = random_vec(size_t(n), 7);
                // Bit 0 of gb switches the scale on and bit 1 the shift, so the four values cover
                // both, either one and neither. A null pointer means that the step is left out.
                const float* gp = gb & 1 ? g.data() : nullptr;
                const float* bp = gb & 2 ? b.data() : nullptr;
                std::vector<float> want(size_t(cols * ldy), -7.0f);
                // The scalar result is computed first and serves as the standard for every set,
                // the scalar one included.
                nn::force_isa(nn::Isa::scalar);
                nn::layer_norm(n, cols, x.data(), ldx, want.data(), ldy, gp, bp, 1e-5f, center, nn::serial_for);
                for (nn::Isa isa : isas()) {
                    nn::force_isa(isa);
                    std::vector<float> y(want.size(), -7.0f);
                    nn::layer_norm(n, cols, x.data(), ldx, y.data(), ldy, gp, bp, 1e-5f, center, nn::serial_for);
                    // Compares the whole buffer, so the -7 in the gap after each column has to
                    // survive as well.
                    ASSERT_EQ(0, std::memcmp(y.data(), want.data(), y.size() * 4))
                        << "isa " << int(isa) << " center " << center << " n " << n << " scale/shift " << gb;
                }
            }
}

// Sets the norm against a double-precision computation, here with longer columns and several
// threads, so that a mistake common to all instruction sets shows too.
TEST(NnNorm, LayerAndRmsNormMatchReference) {
    for (bool center : {true, false})
        for (int64_t n : {1, 7, 64, 333}) {
            const int64_t cols = 37, ldx = n + 3;
            auto x = random_vec(size_t(cols * ldx), 5, -3, 5);
            auto g = random_vec(size_t(n), 6), b = random_vec(size_t(n), 7);
            for (bool with_gb : {true, false}) {
                std::vector<float> y(size_t(cols * n));
                nn::layer_norm(n, cols, x.data(), ldx, y.data(), n, with_gb ? g.data() : nullptr,
                               with_gb ? b.data() : nullptr, 1e-5f, center, threads_for(3));
                for (int64_t c = 0; c < cols; ++c) {
                    double mean = 0, ss = 0;
                    for (int64_t i = 0; i < n; ++i) mean += x[size_t(c * ldx + i)];
                    // Without centring the mean counts as zero. The sum of squares below is then
                    // taken about zero, which turns the layer norm into the RMS norm.
                    mean = center ? mean / n : 0.0;
                    for (int64_t i = 0; i < n; ++i) ss += std::pow(x[size_t(c * ldx + i)] - mean, 2);
                    // The epsilon is added to the mean square inside the root, so even a column of
                    // equal values has a finite factor.
                    const double inv = 1.0 / std::sqrt(ss / n + 1e-5);
                    for (int64_t i = 0; i < n; ++i) {
                        double r = (x[size_t(c * ldx + i)] - mean) * inv;
                        if (with_gb) r = r * g[size_t(i)] + b[size_t(i)];
                        ASSERT_NEAR(y[size_t(c * n + i)], r, 1e-5) << "center " << center << " n " << n;
                    }
                }
            }
        }
}

TEST(NnNorm, GroupNormMatchesReference) {
    // Each entry is channels, positions, images, groups. In {32, 1, 3, 32} a group is a single
    // number, so its variance is zero: the epsilon keeps the division finite and the result is
    // just the shift. {12, 40, 2, 1} puts all channels in one group.
    const int64_t shapes[][4] = {{64, 5, 2, 32}, {6, 9, 1, 3}, {32, 1, 3, 32}, {12, 40, 2, 1}};
    for (auto& s : shapes) {
        const int64_t C = s[0], S = s[1], N = s[2], G = s[3];
        auto x = random_vec(size_t(C * S * N), 8, -2, 6);
        auto g = random_vec(size_t(C), 9), b = random_vec(size_t(C), 10);
        std::vector<float> y(x.size());
        nn::group_norm(C, S, N, G, x.data(), y.data(), g.data(), b.data(), 1e-5f, threads_for(4));
        const int64_t cg = C / G;
        // Mean and variance belong to one image and one group and run over all its positions. The
        // scale and shift, in contrast, are per channel.
        for (int64_t img = 0; img < N; ++img)
            for (int64_t grp = 0; grp < G; ++grp) {
                double mean = 0, ss = 0;
                auto at = [&](int64_t p, int64_t c) { return double(x[size_t(img * C * S + p * C + c)]); };
                for (int64_t p = 0; p < S; ++p)
                    for (int64_t c = grp * cg; c < (grp + 1) * cg; ++c) mean += at(p, c);
                mean /= double(cg * S);
                for (int64_t p = 0; p < S; ++p)
                    for (int64_t c = grp * cg; c < (grp + 1) * cg; ++c) ss += std::pow(at(p, c) - mean, 2);
                const double inv = 1.0 / std::sqrt(ss / double(cg * S) + 1e-5);
                for (int64_t p = 0; p < S; ++p)
                    for (int64_t c = grp * cg; c < (grp + 1) * cg; ++c)
                        ASSERT_NEAR(y[size_t(img * C * S + p * C + c)], (at(p, c) - mean) * inv * g[size_t(c)] + b[size_t(c)], 1e-5)
                            << "C " << C << " G " << G;
            }
    }
}

// ---------------------------------------------------------------------------
// Convolution.

void conv_reference(const nn::ConvShape& s, const std::vector<float>& x, const std::vector<float>& w,
                    const float* bias, std::vector<double>& out) {
    const int64_t OW = s.out_w(), OH = s.out_h();
    out.assign(size_t(s.cout * OW * OH * s.n), 0.0);
    for (int64_t img = 0; img < s.n; ++img)
        for (int64_t oy = 0; oy < OH; ++oy)
            for (int64_t ox = 0; ox < OW; ++ox)
                for (int64_t co = 0; co < s.cout; ++co) {
                    double acc = bias ? bias[co] : 0.0;
                    for (int64_t ky = 0; ky < s.kh; ++ky)
                        for (int64_t kx = 0; kx < s.kw; ++kx) {
                            // Turns an output and a kernel coordinate into an input column. With
                            // stride 2, left padding 1 and dilation 1, output 0 reads columns -1,
                            // 0 and 1, and output 1 reads 1, 2 and 3.
                            const int64_t ix = ox * s.stride_w - s.pad_w0 + kx * s.dil_w;
                            const int64_t iy = oy * s.stride_h - s.pad_h0 + ky * s.dil_h;
                            // Padding counts as zeros, so positions outside the image add nothing.
                            // The padding on the far side enters only through the output size.
                            if (ix < 0 || ix >= s.w || iy < 0 || iy >= s.h) continue;
                            // In both arrays the input channel varies fastest, then the column,
                            // then the row. The last index is the image for the input and the
                            // output channel for the weights.
                            for (int64_t ci = 0; ci < s.cin; ++ci)
                                acc += double(x[size_t(ci + s.cin * (ix + s.w * (iy + s.h * img)))]) *
                                       w[size_t(ci + s.cin * (kx + s.kw * (ky + s.kh * co)))];
                        }
                    out[size_t(co + s.cout * (ox + OW * (oy + OH * img)))] = acc;
                }
}

TEST(NnConv, MatchesReferenceOverPaddingStrideAndDilation) {
    IsaGuard guard;
    struct Case {
        const char* name;
        nn::ConvShape s;
        bool bias;
    };
    // Argument order: input channels, width, height, images, output channels, kernel width and
    // height, padding left, right, top and bottom, strides, and dilations, which are 1 if left
    // out.
    auto shape = [](int64_t cin, int64_t w, int64_t h, int64_t n, int64_t cout, int64_t kw, int64_t kh,
                    int64_t pw0, int64_t pw1, int64_t ph0, int64_t ph1, int64_t sw, int64_t sh,
                    int64_t dw = 1, int64_t dh = 1) {
        nn::ConvShape s;
        s.cin = cin, s.w = w, s.h = h, s.n = n, s.cout = cout, s.kw = kw, s.kh = kh;
        s.pad_w0 = pw0, s.pad_w1 = pw1, s.pad_h0 = ph0, s.pad_h1 = ph1;
        s.stride_w = sw, s.stride_h = sh, s.dil_w = dw, s.dil_h = dh;
        return s;
    };
    const Case cases[] = {
        {"3x3 same", shape(8, 9, 7, 2, 16, 3, 3, 1, 1, 1, 1, 1, 1), true},
        {"3x3 odd channels", shape(3, 11, 5, 1, 5, 3, 3, 1, 1, 1, 1, 1, 1), true},
        {"asymmetric padding stride 2", shape(6, 10, 8, 2, 7, 3, 3, 0, 1, 0, 1, 2, 2), true},
        {"stride 2 pad 1", shape(33, 9, 9, 1, 40, 3, 3, 1, 1, 1, 1, 2, 2), false},
        {"1x1", shape(20, 6, 4, 3, 35, 1, 1, 0, 0, 0, 0, 1, 1), true},
        {"1x1 no bias", shape(64, 7, 1, 1, 33, 1, 1, 0, 0, 0, 0, 1, 1), false},
        {"1d kernel 3 stride 2", shape(13, 30, 1, 2, 9, 3, 1, 1, 1, 0, 0, 2, 1), true},
        {"dilation", shape(4, 12, 10, 1, 6, 3, 3, 2, 2, 2, 2, 1, 1, 2, 2), true},
        {"rectangular kernel", shape(5, 8, 6, 1, 4, 3, 2, 1, 0, 0, 1, 1, 2), true},
        {"many channels", shape(300, 5, 3, 1, 70, 3, 3, 1, 1, 1, 1, 1, 1), true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(nn::conv_check(c.s), nullptr) << c.name;
        auto x = random_vec(size_t(c.s.cin * c.s.w * c.s.h * c.s.n), 21);
        auto w = random_vec(size_t(c.s.cin * c.s.kw * c.s.kh * c.s.cout), 22);
        auto b = random_vec(size_t(c.s.cout), 23);
        std::vector<double> ref;
        conv_reference(c.s, x, w, c.bias ? b.data() : nullptr, ref);
        std::vector<float> first;
        for (nn::Isa isa : isas()) {
            nn::force_isa(isa);
            for (int threads : {1, 4}) {
                std::vector<float> out(ref.size(), NAN);
                nn::conv2d(c.s, x.data(), w.data(), c.bias ? b.data() : nullptr, out.data(), threads_for(threads));
                // The bound grows with the square root of the number of products in one output.
                // With 300 channels and a 3x3 kernel that is 2700 products, so about 5e-4.
                for (size_t i = 0; i < ref.size(); ++i)
                    ASSERT_NEAR(out[i], ref[i], 1e-5 * std::sqrt(double(c.s.cin * c.s.kw * c.s.kh)) + 1e-6)
                        << c.name << " at " << i;
                // Bits are compared between one and four threads on the best instruction set only.
                // The other sets are held to the tolerance alone.
                if (isa == nn::best_isa()) {
                    if (first.empty()) first = out;
                    else ASSERT_EQ(0, std::memcmp(first.data(), out.data(), out.size() * 4)) << c.name;
                }
            }
        }
    }
}

TEST(NnConv, RejectsBadArguments) {
    nn::ConvShape s;
    s.cin = 2, s.w = 2, s.h = 2, s.cout = 1, s.kw = 3, s.kh = 3;
    EXPECT_NE(nn::conv_check(s), nullptr);  // kernel larger than the input
    // Padding on the leading side is enough: the input spans 2 + 1 = 3 in each direction, which
    // just fits the kernel and leaves a single output.
    s.pad_w0 = s.pad_h0 = 1;
    EXPECT_EQ(nn::conv_check(s), nullptr);
    s.stride_w = 0;
    EXPECT_NE(nn::conv_check(s), nullptr);
    // The stride is put back first, so the negative padding is the only thing left to reject.
    s.stride_w = 1, s.pad_w1 = -1;
    EXPECT_NE(nn::conv_check(s), nullptr);
}

TEST(NnUpsample, NearestTimesTwo) {
    const int64_t C = 3, W = 4, H = 2, N = 2;
    auto x = random_vec(size_t(C * W * H * N), 30);
    std::vector<float> out(size_t(C * W * H * N * 4));
    nn::upsample_nearest(C, W, H, N, 2, x.data(), out.data(), threads_for(2));
    // Walks over the output and halves its coordinates to find the source pixel, so columns 0 and
    // 1 both come from column 0. The values are copied and not computed, so they are compared for
    // equality.
    for (int64_t n = 0; n < N; ++n)
        for (int64_t y = 0; y < 2 * H; ++y)
            for (int64_t xx = 0; xx < 2 * W; ++xx)
                for (int64_t c = 0; c < C; ++c)
                    ASSERT_EQ(out[size_t(c + C * (xx + 2 * W * (y + 2 * H * n)))],
                              x[size_t(c + C * (xx / 2 + W * (y / 2 + H * n)))]);
}

// ---------------------------------------------------------------------------
// RWKV: the stable recurrence against the plain one in double precision.

TEST(NnRwkv, StableFormMatchesPlainRecurrence) {
    const int64_t D = 300, T = 5, B = 2;
    auto k = random_vec(size_t(D * T * B), 40, -3, 3), v = random_vec(size_t(D * T * B), 41);
    auto u = random_vec(size_t(D), 42), w0 = random_vec(size_t(D), 43, -2, 1);
    std::vector<float> w(static_cast<size_t>(D));
    // The decay exponents have to be negative for old values to fade. Drawing w0 from -2 to 1
    // makes them run from about -0.14 to -2.7, which covers slow and fast decay.
    for (int64_t c = 0; c < D; ++c) w[size_t(c)] = -std::exp(w0[size_t(c)]);
    // Run the kernel twice (T positions then T more) from the initial states.
    std::vector<float> aa(size_t(D * B), 0.0f), bb(size_t(D * B), 0.0f), pp(size_t(D * B), -1e38f);
    // The plain numerator and denominator, which start at zero like aa and bb. They live outside
    // the loop over the passes because the second pass continues from the state that the first one
    // left.
    std::vector<double> num(size_t(D * B), 0.0), den(size_t(D * B), 0.0);
    // The second pass shows that aa, bb and pp, which the kernel updates in place, carry
    // everything needed: cutting a sequence into two calls must not change its outputs.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<float> out(size_t(D * T * B));
        nn::rwkv_att(D, T, B, k.data(), v.data(), aa.data(), bb.data(), pp.data(), u.data(), w.data(),
                     out.data(), threads_for(3));
        for (int64_t r = 0; r < B; ++r)
            for (int64_t c = 0; c < D; ++c) {
                double& a = num[size_t(r * D + c)];
                double& b = den[size_t(r * D + c)];
                for (int64_t t = 0; t < T; ++t) {
                    const size_t col = size_t((t + T * r) * D + c);
                    const double ek = std::exp(double(k[col]));
                    const double eu = std::exp(double(u[size_t(c)]));
                    // The factor exp(u) weights the current position in the output only. The sums
                    // carried to the next position take the same key without it, so the order of
                    // output first and update second matters.
                    const double ref = (a + eu * ek * v[col]) / (b + eu * ek);
                    ASSERT_NEAR(out[col], ref, 1e-5 * (1 + std::abs(ref))) << "pass " << pass;
                    const double ew = std::exp(double(w[size_t(c)]));
                    a = ew * a + ek * v[col];
                    b = ew * b + ek;
                }
                // The states hold the sums scaled by exp(-pp).
                const double scale = std::exp(double(pp[size_t(r * D + c)]));
                // Multiplying by exp(pp) undoes the scaling. The stored values themselves are not
                // checked, because the same sum can be split between aa and pp in more than one
                // way.
                ASSERT_NEAR(aa[size_t(r * D + c)] * scale, a, 1e-4 * (1 + std::abs(a)));
                ASSERT_NEAR(bb[size_t(r * D + c)] * scale, b, 1e-4 * (1 + std::abs(b)));
            }
    }
}

TEST(NnRwkv, LargeKeysDoNotOverflow) {
    const int64_t D = 2, T = 3, B = 1;
    // Values come two per position, so channel 0 has the keys 500, 800, 90 and channel 1 has -500,
    // 0, 90. exp(500) is beyond float and exp(800) beyond double, while exp(-500) is zero in float
    // and would make the plain form divide zero by zero.
    std::vector<float> k = {500, -500, 800, 0, 90, 90}, v = {1, 2, 3, 4, 5, 6};
    std::vector<float> u = {0, 0}, w = {-0.5f, -0.5f};
    std::vector<float> aa(2, 0), bb(2, 0), pp(2, -1e38f), out(6);
    nn::rwkv_att(D, T, B, k.data(), v.data(), aa.data(), bb.data(), pp.data(), u.data(), w.data(),
                 out.data(), nn::serial_for);
    for (float o : out) EXPECT_TRUE(std::isfinite(o));
    EXPECT_NEAR(out[2], 3.0f, 1e-5);  // position 1, channel 0: the key of 800 dominates
}

// ---------------------------------------------------------------------------
TEST(NnElementwise, CmulBothLayouts) {
    const int64_t n = 8;
    auto x = random_vec(n, 50), c = random_vec(n, 51);
    for (int layout : {0, 1})
        for (bool conj : {false, true}) {
            std::vector<float> y(n);
            nn::cmul_row(n, x.data(), c.data(), y.data(), layout, conj);
            for (int64_t i = 0; i < n / 2; ++i) {
                // Layout 0 keeps the two parts of a number side by side, layout 1 puts all first
                // parts before all second parts. With n = 8, number 1 is at elements 2 and 3 or at
                // elements 1 and 5.
                const int64_t ia = layout == 0 ? 2 * i : i, ib = layout == 0 ? 2 * i + 1 : i + n / 2;
                // Conjugation turns the sign of the second part of c, which reverses the direction
                // of the rotation. x is not conjugated.
                const double co = c[size_t(ia)], si = conj ? -c[size_t(ib)] : c[size_t(ib)];
                EXPECT_NEAR(y[size_t(ia)], x[size_t(ia)] * co - x[size_t(ib)] * si, 1e-6);
                EXPECT_NEAR(y[size_t(ib)], x[size_t(ia)] * si + x[size_t(ib)] * co, 1e-6);
            }
        }
}

TEST(NnElementwise, GeluIsTheTanhForm) {
    for (double x : {-6.0, -1.5, -0.3, 0.0, 0.7, 2.0, 9.0}) {
        const double ref = 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
        // The bound grows with x because gelu(x) approaches x itself, and the float rounding error
        // grows with it.
        EXPECT_NEAR(nn::gelu(float(x)), ref, 1e-6 * (1 + std::abs(x)));
    }
    EXPECT_NEAR(nn::sigmoid(-100.0f), 0.0f, 1e-30);
    // exp(-100) is about 4e-44, far below half a rounding step at 1, so the result has to be
    // exactly 1.
    EXPECT_EQ(nn::sigmoid(100.0f), 1.0f);
}

// Short rows at several offsets give, element by element, the bits the
// same values give inside a long row (the tails take the vectors' path), in
// place too, and nothing is written past them.
TEST(NnElementwise, RowTailsMatchLongRowsOnEveryIsa) {
    IsaGuard guard;
    const std::vector<float> x = random_vec(48, 23, -12.0f, 12.0f);
    using RowFn = void (*)(const float*, float*, int64_t);
    // The swish row takes a further factor, so lambdas without captures wrap it. They convert to
    // plain function pointers, which lets one table drive all the kernels.
    const struct {
        const char* name;
        RowFn f;
    } fns[] = {{"gelu", nn::gelu_row},
               {"swish", [](const float* a, float* b, int64_t n) { nn::swish_row(a, b, n, 1.702f); }},
               {"silu", [](const float* a, float* b, int64_t n) { nn::swish_row(a, b, n, 1.0f); }},
               {"sigmoid", nn::sigmoid_row}};
    for (nn::Isa isa : isas()) {
        nn::force_isa(isa);
        for (const auto& fn : fns) {
            // The standard comes from the same instruction set as the short rows, since only bits
            // from the same code path can be expected to match.
            std::vector<float> whole(x.size());
            fn.f(x.data(), whole.data(), int64_t(x.size()));
            for (int64_t n = 0; n <= 40; ++n)
                for (int64_t off : {0, 1, 5}) {
                    // Two targets: y shows stray writes through its -7 filler, and inplace, which
                    // starts as x, shows them through values that no longer match x.
                    std::vector<float> y(x.size(), -7.0f), inplace = x;
                    fn.f(x.data() + off, y.data() + off, n);
                    // Input and output are the same memory, so a kernel that wrote an element
                    // before it had finished reading it would fail here and nowhere else in this
                    // test.
                    fn.f(inplace.data() + off, inplace.data() + off, n);
                    for (int64_t i = 0; i < int64_t(x.size()); ++i) {
                        const bool in_row = i >= off && i < off + n;
                        ASSERT_TRUE(same_bits(y[size_t(i)], in_row ? whole[size_t(i)] : -7.0f))
                            << fn.name << " isa " << int(isa) << " length " << n << " offset " << off << " at " << i;
                        ASSERT_TRUE(same_bits(inplace[size_t(i)], in_row ? whole[size_t(i)] : x[size_t(i)]))
                            << fn.name << " in place, isa " << int(isa) << " length " << n << " at " << i;
                    }
                }
        }
    }
}

TEST(NnElementwise, VectorRowsMatchReferenceOnEveryIsa) {
    IsaGuard guard;
    std::vector<float> x;
    for (float v = -30.0f; v <= 30.0f; v += 0.0371f) x.push_back(v);
    // Extreme inputs go beyond the dense range: the cube of 1e30 does not fit in a float, yet gelu
    // has to give about 1e30 for it, and 0 for -1e30.
    for (float v : {-1e30f, -200.0f, 0.0f, 200.0f, 1e30f}) x.push_back(v);
    for (nn::Isa isa : isas()) {
        nn::force_isa(isa);
        std::vector<float> g(x.size()), s(x.size()), sg(x.size());
        nn::gelu_row(x.data(), g.data(), int64_t(x.size()));
        nn::swish_row(x.data(), s.data(), int64_t(x.size()), 1.702f);
        nn::sigmoid_row(x.data(), sg.data(), int64_t(x.size()));
        for (size_t i = 0; i < x.size(); ++i) {
            const double v = x[i];
            const double sig = 1 / (1 + std::exp(-v)), sw = v / (1 + std::exp(-1.702 * v));
            // Past 100 the tanh has long settled at 1 or -1, so the reference is simply v or 0.
            const double ge = std::abs(v) > 100 ? (v > 0 ? v : 0.0)
                                                 : 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
            // The tolerance has a relative part for large results. At v = 1e30 it is about 1e24,
            // while near zero it is 1e-6.
            ASSERT_NEAR(g[i], ge, 1e-6 * (1 + std::abs(ge))) << "gelu " << v << " isa " << int(isa);
            ASSERT_NEAR(s[i], sw, 1e-6 * (1 + std::abs(sw))) << "swish " << v << " isa " << int(isa);
            ASSERT_NEAR(sg[i], sig, 1e-6) << "sigmoid " << v << " isa " << int(isa);
        }
    }
}

}  // namespace

namespace {

// Rows that end where a page ends, the next page inaccessible: every row
// kernel on every instruction set reads and writes only its n elements
// (a vector tail that touched the next page would fault).
TEST(NnRowKernels, ReadAndWriteOnlyTheirRows) {
    IsaGuard guard;
    for (nn::Isa isa : isas()) {
        nn::force_isa(isa);
        for (int64_t n = 1; n <= 33; ++n) {
            SCOPED_TRACE("isa " + std::to_string(int(isa)) + " length " + std::to_string(n));
            const std::vector<float> v = random_vec(size_t(n), uint32_t(n), -3.0f, 3.0f);
            // Four bytes for each element and nothing more, so that the last element ends at the
            // page boundary. Buffers are made anew for each length, because the end of the data
            // must stay where the page ends.
            PageEndBuffer a(size_t(n) * 4), b(size_t(n) * 4);
            std::copy(v.begin(), v.end(), a.floats());
            std::copy(v.begin(), v.end(), b.floats());
            EXPECT_EQ(nn::row_max(a.floats(), n), *std::max_element(v.begin(), v.end()));
            // b is still a copy of a at this point, so the product is a sum of squares and must be
            // positive. The check has to come before axpy_f32 and scale_row change b.
            EXPECT_GT(nn::dot_f32(a.floats(), b.floats(), n), 0.0f);
            nn::axpy_f32(b.floats(), 0.5f, a.floats(), n);
            nn::scale_row(b.floats(), n, 2.0f);
            // From here on b is only an output and is overwritten by each call. The results are
            // not looked at: other tests cover the values, and this one is about which memory is
            // touched.
            nn::gelu_row(a.floats(), b.floats(), n);
            nn::swish_row(a.floats(), b.floats(), n, 1.0f);
            nn::sigmoid_row(a.floats(), b.floats(), n);
            for (nn::Elem e : {nn::Elem::bf16, nn::Elem::f16}) {
                // Two bytes for each element, again ending at the page boundary. The row store has
                // to stay inside it when writing, and the row load after it when reading.
                PageEndBuffer half(size_t(n) * 2);
                nn::store_row(e, half.data(), 1, a.floats(), n);
                nn::load_row(e, half.data(), 1, b.floats(), n);
            }
            // The scale and shift arrays are read by the norm as well, so they get guarded buffers
            // of their own.
            PageEndBuffer g(size_t(n) * 4), sh(size_t(n) * 4);
            std::fill(g.floats(), g.floats() + n, 1.5f);
            std::fill(sh.floats(), sh.floats() + n, 0.5f);
            for (bool center : {true, false})
                nn::layer_norm(n, 1, a.floats(), n, b.floats(), n, g.floats(), sh.floats(), 1e-5f, center, nn::serial_for);
            // Comes last because it replaces a by its exponentials, and the calls before it take a
            // as their input.
            EXPECT_GT(nn::exp_shift_sum(a.floats(), n, 3.0f), 0.0f);
        }
    }
}

}  // namespace
