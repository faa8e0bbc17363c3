// FFT plans and kernels against a naive DFT in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "fft.h"
#include "fft_kernels.h"
#include "isa.h"
#include "wz.h"

namespace {

using cd = std::complex<double>;

// A 64-byte aligned array of n complex floats from libwz's allocator.
struct Buf {
    float* p;
    int n;
    // Eight complex numbers of zeroed slack follow the n that set and get touch.
    explicit Buf(int n_) : p(static_cast<float*>(wz_malloc(sizeof(float) * 2 * (n_ + 8)))), n(n_) {
        std::memset(p, 0, sizeof(float) * 2 * (n + 8));
    }
    ~Buf() { wz_free(p); }
    // The destructor frees p, so a copy would free the same array twice.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    cd at(int i) const { return {p[2 * i], p[2 * i + 1]}; }
    // Reads n values whatever the size of v, so v must hold at least n.
    void set(const std::vector<cd>& v) {
        for (int i = 0; i < n; i++) p[2 * i] = (float)v[i].real(), p[2 * i + 1] = (float)v[i].imag();
    }
    std::vector<cd> get() const {
        std::vector<cd> v(n);
        for (int i = 0; i < n; i++) v[i] = at(i);
        return v;
    }
};

std::vector<cd> random_signal(int n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<cd> v(n);
    // Each part is rounded to float before it is widened again, so storing the signal in a Buf
    // loses nothing. That is what lets check_size demand an error of exactly 0.0 for an unchanged
    // input.
    for (auto& c : v) c = cd((float)u(g), (float)u(g));
    return v;
}

// X_k = sum_j x_j e^(-2 pi i jk/n) for the bins in `bins` (all when
// empty), in double precision.
std::vector<cd> naive_dft(const std::vector<cd>& x, const std::vector<int>& bins = {}) {
    const int n = (int)x.size();
    // The n-th roots of unity are tabulated once; the minus sign on the sine makes this the
    // forward transform.
    std::vector<double> c(n), s(n);
    for (int k = 0; k < n; k++) c[k] = std::cos(2 * M_PI * k / n), s[k] = -std::sin(2 * M_PI * k / n);
    // Bins that are not asked for stay zero, so callers may compare only the bins they requested.
    std::vector<cd> out(n);
    auto one = [&](int k) {
        double re = 0, im = 0;
        // idx is j * k mod n, kept by addition. As k < n, one subtraction is enough to wrap it:
        // for n = 4 and k = 3 it runs 0, 3, 2, 1. This avoids both a large product and the
        // rounding of large angles.
        for (int j = 0, idx = 0; j < n; j++) {
            const double xr = x[j].real(), xi = x[j].imag();
            re += xr * c[idx] - xi * s[idx];
            im += xr * s[idx] + xi * c[idx];
            idx += k;
            if (idx >= n) idx -= n;
        }
        out[k] = cd(re, im);
    };
    if (bins.empty())
        for (int k = 0; k < n; k++) one(k);
    else
        for (int k : bins) one(k);
    return out;
}

// The inverse transform from the forward one: X_inv[k] = X[(n - k) mod n].
std::vector<cd> inverse_of(const std::vector<cd>& fwd) {
    const int n = (int)fwd.size();
    std::vector<cd> inv(n);
    // The outer modulo maps k = 0 to bin 0 instead of to n, which is past the end.
    for (int k = 0; k < n; k++) inv[k] = fwd[(n - k) % n];
    return inv;
}

// Relative L2 error over `bins` (all when empty).
double rel_error(const std::vector<cd>& got, const std::vector<cd>& want,
                 const std::vector<int>& bins = {}) {
    double e = 0, s = 0;
    auto add = [&](int k) {
        e += std::norm(got[k] - want[k]);
        s += std::norm(want[k]);
    };
    if (bins.empty())
        for (size_t k = 0; k < want.size(); k++) add((int)k);
    else
        for (int k : bins) add(k);
    // When the reference is all zero over the bins, the divisor becomes 1 and the result is the
    // absolute error, not a division by zero.
    return std::sqrt(e / (s > 0 ? s : 1));
}

// Single precision with float-rounded angles: a few 1e-7 per stage.
double tolerance(int n) { return 1.5e-6 * std::log2((double)n); }

bool supported(int n) {
    // This is the tests' own statement of the sizes a plan accepts: even, with no prime factor
    // above 7. 400 divides down to 1, while 22 leaves 11 and is left out.
    if (n < 2 || n % 2) return false;
    for (int f : {2, 3, 5, 7})
        while (n % f == 0) n /= f;
    return n == 1;
}

std::vector<int> sizes_up_to(int limit) {
    std::vector<int> v;
    for (int n = 2; n <= limit; n++)
        if (supported(n)) v.push_back(n);
    return v;
}

std::vector<int> plan_radices(const fft_plan* p) { return {p->radix, p->radix + p->n_stages}; }

// Limits the vector width of the plans made in its scope.
struct SimdLimit {
    explicit SimdLimit(int level) { fft_set_simd(level); }
    // The limit is lifted altogether, not put back to an earlier value, so these scopes must not
    // be nested.
    ~SimdLimit() { fft_set_simd(-1); }
};

// Runs every mode of size n on one signal and compares with the DFT (all
// bins, or `bins` for large sizes).
void check_size(int n, const std::vector<int>& bins = {}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const auto x = random_signal(n, 1000 + n);
    // inverse_of reads bin (n - k) mod n of the forward transform, so the mirrored bins must be
    // computed too: bin 1 of 65536 also needs 65535. When bins is empty this list stays empty as
    // well, and naive_dft then computes everything.
    std::vector<int> fwd_bins = bins;
    for (int k : bins) fwd_bins.push_back((n - k) % n);
    // One slow reference serves both directions, since the inverse is only a reordering of the
    // forward bins.
    const auto fwd = naive_dft(x, fwd_bins), inv = inverse_of(fwd);
    const double tol = tolerance(n);
    Buf in(n), out(n), work(n), data(n), perm(n);

    // Out of place on every vector width the CPU has (the wide kernels
    // replace some stages' two-lane kernels).
    for (int simd = FFT_SIMD_SSE; simd <= fft_get_simd(); simd++)
    for (int flags : {(int)FFT_OUT_OF_PLACE, FFT_OUT_OF_PLACE | FFT_INVERSE}) {
        SCOPED_TRACE("simd " + std::to_string(simd));
        const auto& want = flags & FFT_INVERSE ? inv : fwd;
        // The limit must be set before fft_init, as it affects only plans made afterwards. It ends
        // with each pass of the inner loop, so the outer loop's condition again sees the full
        // width.
        SimdLimit limit(simd);
        fft_plan* p = fft_init(n, flags);
        if (simd == FFT_SIMD_SSE) {
            for (int i = 0; i < p->n_stages; i++) EXPECT_EQ(p->kernel_wide[i], nullptr);
        }
        ASSERT_NE(p, nullptr);
        // With a work array: in is left unchanged.
        in.set(x);
        ASSERT_EQ(fft_exec(p, out.p, in.p, work.p), 0);
        EXPECT_LT(rel_error(out.get(), want, bins), tol) << "flags " << flags << " with work";
        // Exact equality is meant: with a work array not one bit of the input may change.
        EXPECT_EQ(rel_error(in.get(), x), 0.0);
        // Without: in is scratch.
        in.set(x);
        ASSERT_EQ(fft_exec(p, out.p, in.p, nullptr), 0);
        EXPECT_LT(rel_error(out.get(), want, bins), tol) << "flags " << flags << " without work";
        // The overwriting of the input is checked only from three stages on; for shorter plans the
        // test makes no demand either way.
        if (p->n_stages >= 3) {
            EXPECT_GT(rel_error(in.get(), x), 0.0);
        }
        fft_free(p);
    }

    for (int flags : {0, (int)FFT_INVERSE}) {
        fft_plan* p = fft_init(n, flags);
        ASSERT_NE(p, nullptr);
        // The width of the permutation table switches at n = 65536: smaller plans hold just the
        // 16-bit table, larger ones just the 32-bit one.
        EXPECT_EQ(p->perm32 != nullptr, n >= 65536);
        EXPECT_EQ(p->perm16 != nullptr, n < 65536);
        // Decimation in time: digit-reversed input (scatter), natural output.
        in.set(x);
        // The permutation returns the number of elements moved, n on success, where the transforms
        // return 0.
        ASSERT_EQ(fft_permute_scatter(p, data.p, in.p), n);
        ASSERT_EQ(fft_exec_inplace(p, data.p), 0);
        EXPECT_LT(rel_error(data.get(), flags ? inv : fwd, bins), tol) << "in-place DIT " << flags;
        // Decimation in frequency: natural input, digit-reversed output (gather).
        data.set(x);
        ASSERT_EQ(fft_exec_inplace_reverse(p, data.p), 0);
        ASSERT_EQ(fft_permute_gather(p, perm.p, data.p), n);
        // The expected directions are swapped compared with the run above: on the same plan,
        // fft_exec_inplace_reverse computes the opposite transform to fft_exec_inplace. A plan
        // made without FFT_INVERSE therefore gives the inverse here.
        EXPECT_LT(rel_error(perm.get(), flags ? fwd : inv, bins), tol) << "in-place DIF " << flags;
        fft_free(p);
    }
}

TEST(Fft, EverySizeUpTo4096MatchesNaiveDft) {
    for (int n : sizes_up_to(4096)) {
        check_size(n);
        // An ASSERT inside check_size leaves only that function, so the loop has to stop by itself
        // after a fatal failure.
        if (HasFatalFailure()) return;
    }
}

TEST(Fft, LargeSizesMatchNaiveDftOnSampledBins) {
    std::vector<int> bins;
    std::mt19937 g(7);
    // Sampling about 50 bins keeps the reference at n steps per bin; all bins of 65536 would take
    // over four billion steps. The first and last bins are added because random picks may miss the
    // ends.
    for (int i = 0; i < 48; i++) bins.push_back((int)(g() % 65536));
    bins.push_back(0);
    bins.push_back(65535);
    check_size(65536, bins);
    // The same list is folded into the smaller size, 13440, so that every index is valid: 65535
    // becomes 11775. A bin that occurs twice merely counts twice in the error.
    for (int& b : bins) b %= 2 * 3 * 5 * 7 * 64;
    check_size(2 * 3 * 5 * 7 * 64, bins);
}

TEST(Fft, RoundTripGivesNTimesTheInput) {
    for (int simd = FFT_SIMD_SSE; simd <= fft_get_simd(); simd++)
    for (int n : {2, 6, 8, 400, 1000, 4096}) {
        SimdLimit limit(simd);
        const auto x = random_signal(n, n);
        Buf a(n), b(n), c(n);
        fft_plan* f = fft_init(n, FFT_OUT_OF_PLACE);
        fft_plan* i = fft_init(n, FFT_OUT_OF_PLACE | FFT_INVERSE);
        a.set(x);
        // Without a work array the plan may use its input as scratch, so a and b are spoiled; the
        // comparison below uses the untouched vector x.
        fft_exec(f, b.p, a.p, nullptr);
        fft_exec(i, c.p, b.p, nullptr);
        auto y = c.get();
        // Neither direction scales its result, so the round trip returns n times the signal and
        // the division by n is left to the caller.
        for (auto& v : y) v /= n;
        EXPECT_LT(rel_error(y, x), 2 * tolerance(n)) << n;
        fft_free(f);
        fft_free(i);
    }
}

TEST(Fft, Factoring) {
    struct Case {
        int n;
        std::vector<int> radices;
    };
    // The order matters as well as the factors: the power of two left over from the eights comes
    // first, then the eights, then 3, 5 and 7. 400 = 16 * 25 becomes 2, 8, 5, 5, and 32 becomes 4,
    // 8.
    const Case cases[] = {{400, {2, 8, 5, 5}}, {64, {8, 8}}, {6, {2, 3}}, {2, {2}},
                          {4, {4}},           {8, {8}},    {16, {2, 8}}, {32, {4, 8}},
                          {2 * 9 * 7, {2, 3, 3, 7}}};
    for (const auto& c : cases) {
        fft_plan* p = fft_init(c.n, FFT_OUT_OF_PLACE);
        ASSERT_NE(p, nullptr) << c.n;
        EXPECT_EQ(plan_radices(p), c.radices) << c.n;
        // sign is 1 for forward and 0 for inverse, the opposite of the h used to index
        // fft_kernels.
        EXPECT_EQ(p->sign, 1);
        EXPECT_EQ(p->out_of_place, 1);
        fft_free(p);
    }
    fft_plan* p = fft_init(400, FFT_OUT_OF_PLACE | FFT_INVERSE);
    EXPECT_EQ(p->sign, 0);
    fft_free(p);
}

TEST(Fft, RefusesBadSizesAndArguments) {
    // The list covers negative, zero, odd and too small sizes, and prime factors of 11 and 13. 1
    // << 30 has only the factor 2, so it is refused for its magnitude alone.
    for (int n : {-400, -2, -1, 0, 1, 3, 401, 22, 2 * 11, 2 * 13 * 5, 1 << 30, INT32_MIN})
        EXPECT_EQ(fft_init(n, FFT_OUT_OF_PLACE), nullptr) << n;
    EXPECT_EQ(fft_init(400, 16), nullptr);

    fft_plan* oop = fft_init(8, FFT_OUT_OF_PLACE);
    fft_plan* ip = fft_init(8, 0);
    Buf a(8), b(8), w(8);
    EXPECT_EQ(fft_exec(nullptr, a.p, b.p, nullptr), -1);
    EXPECT_EQ(fft_exec(oop, nullptr, b.p, nullptr), -1);
    EXPECT_EQ(fft_exec(oop, a.p, nullptr, nullptr), -1);
    // Output and input must be different arrays, and on the next line the work array must not be
    // the output.
    EXPECT_EQ(fft_exec(oop, a.p, a.p, nullptr), -1);
    EXPECT_EQ(fft_exec(oop, a.p, b.p, a.p), -1);
    // The kind of plan must match the call: an in-place plan is refused here, and the out-of-place
    // plan is refused by both in-place functions below.
    EXPECT_EQ(fft_exec(ip, a.p, b.p, nullptr), -1);
    EXPECT_EQ(fft_exec_inplace(oop, a.p), -1);
    EXPECT_EQ(fft_exec_inplace(ip, nullptr), -1);
    EXPECT_EQ(fft_exec_inplace(nullptr, a.p), -1);
    EXPECT_EQ(fft_exec_inplace_reverse(oop, a.p), -1);
    EXPECT_EQ(fft_exec_inplace_reverse(nullptr, a.p), -1);
    EXPECT_EQ(fft_permute_scatter(oop, a.p, b.p), -1);  // no table
    EXPECT_EQ(fft_permute_gather(ip, a.p, a.p), -1);
    EXPECT_EQ(fft_permute_gather(nullptr, a.p, b.p), -1);
    EXPECT_EQ(fft_get_perm16(nullptr), nullptr);
    // Arrays off the 16-byte grid: refused instead of a faulting vector load.
    EXPECT_EQ(fft_exec(oop, a.p + 2, b.p, nullptr), -1);
    EXPECT_EQ(fft_exec(oop, a.p, b.p + 1, nullptr), -1);
    EXPECT_EQ(fft_exec(oop, a.p, b.p, w.p + 2), -1);
    EXPECT_EQ(fft_exec_inplace(ip, a.p + 2), -1);
    EXPECT_EQ(fft_exec_inplace_reverse(ip, a.p + 2), -1);
    EXPECT_EQ(fft_permute_gather(ip, a.p + 2, b.p), -1);
    // The same plan and arrays succeed once they are aligned and distinct, which shows that the
    // refusals above came from the arguments.
    EXPECT_EQ(fft_exec(oop, a.p, b.p, w.p), 0);
    // Freeing a null plan must be harmless.
    fft_free(nullptr);
    fft_free(oop);
    fft_free(ip);
}

TEST(Fft, OneStagePlansReadTheirFirstStageTwiddles) {
    // Sizes 2, 4 and 8 have one stage that is both first and last.
    for (int n : {2, 4, 8})
        for (int flags : {(int)FFT_OUT_OF_PLACE, FFT_OUT_OF_PLACE | FFT_INVERSE}) {
            fft_plan* p = fft_init(n, flags);
            ASSERT_EQ(p->n_stages, 1);
            // With one stage the radix is n itself and m is 1, hence the group for odd m. The slot
            // is 7 * h + code with h = 1 - sign: for n = 8 that is slot 1 forward and slot 8
            // inverse.
            EXPECT_EQ(p->kernel_b[0], fft_kernels[FFT_GROUP_FIRST_ODD][7 * (1 - p->sign) + fft_radix_code(n)]);
            // Its entries (all 1) lie inside the block.
            for (int k = 0; k < n - 1; k++) {
                // A radix-n stage has n - 1 entries of 8 floats. Float 0 is the cosine and float 5
                // the sine of the first lane, so a factor of 1 reads as 1 and 0.
                const float* e = p->stage_twiddle_ptr[0] + 8 * k;
                EXPECT_EQ(e[0], 1.0f);
                EXPECT_EQ(e[5], 0.0f);
            }
            fft_free(p);
        }
    Buf in(2), out(2);
    fft_plan* p = fft_init(2, FFT_OUT_OF_PLACE);
    in.set({cd(1, 2), cd(3, 5)});
    fft_exec(p, out.p, in.p, nullptr);
    // Small integers are exact in floats, so equality holds without a tolerance: the sum is 4 + 7i
    // and the difference -2 - 3i.
    EXPECT_EQ(out.at(0), cd(4, 7));
    EXPECT_EQ(out.at(1), cd(-2, -3));
    fft_free(p);
}

TEST(Fft, SpectrogramSizeRunsWideKernelsInEveryStage) {
    if (fft_get_simd() == FFT_SIMD_SSE) GTEST_SKIP() << "the CPU has neither AVX2 nor AVX-512";
    for (int simd = FFT_SIMD_AVX2; simd <= fft_get_simd(); simd++) {
        SimdLimit limit(simd);
        fft_plan* p = fft_init(400, FFT_OUT_OF_PLACE);
        // Each stage of 400 = 2 * 8 * 5 * 5 meets the condition of some wide kind, even for K = 8.
        // With n = r * m * L, the stages have L = 1, m = 200, then L = 2, m = 25, then L = 16, and
        // at last L = 80, m = 1; 16 and 80 are multiples of 8.
        for (int s = 0; s < p->n_stages; s++) EXPECT_NE(p->kernel_wide[s], nullptr) << simd << " " << s;
        fft_free(p);
        p = fft_init(400, 0);  // in place: the two-lane kernels only
        for (int s = 0; s < p->n_stages; s++) EXPECT_EQ(p->kernel_wide[s], nullptr);
        fft_free(p);
    }
}

TEST(Fft, KeepsTheFullTwiddleTableOnRequest) {
    fft_plan* p = fft_init(400, FFT_OUT_OF_PLACE | FFT_KEEP_TWIDDLES);
    ASSERT_NE(fft_get_twiddles(p), nullptr);
    const float* t = fft_get_twiddles(p);
    EXPECT_EQ(t[0], 1.0f);
    // Entry 100 of 400 is a quarter turn, so its real part is 0 and its imaginary part is sigma,
    // the sign of the angle. This makes the sign convention visible in one number.
    EXPECT_NEAR(t[2 * 100], 0.0f, 1e-7);
    EXPECT_NEAR(t[2 * 100 + 1], 1.0f, 1e-7);  // forward: sigma = +1
    fft_free(p);
    p = fft_init(400, FFT_OUT_OF_PLACE);
    EXPECT_EQ(fft_get_twiddles(p), nullptr);
    fft_free(p);
    p = fft_init(400, FFT_KEEP_TWIDDLES);  // in place, forward DIT: sigma = -1
    // The in-place plan stores the conjugate of the out-of-place table for the same forward
    // direction, so the two tables cannot be exchanged.
    EXPECT_NEAR(fft_get_twiddles(p)[2 * 100 + 1], -1.0f, 1e-7);
    EXPECT_NE(fft_get_perm16(p), nullptr);
    EXPECT_EQ(fft_get_perm32(p), nullptr);
    fft_free(p);
    // FFT_PERM32 asks for the 32-bit table at a size that would otherwise get only the 16-bit one.
    p = fft_init(400, FFT_PERM32);
    EXPECT_NE(fft_get_perm32(p), nullptr);
    fft_free(p);
}

// ---------------------------------------------------------------------------
// Kernels alone.

struct KernelCase {
    // radix is the radix itself, not its code; kernel_of translates it into a table slot.
    int group, radix;
    bool inverse;
};

std::vector<KernelCase> all_kernels() {
    std::vector<KernelCase> v;
    // Groups 0 to 3 have all six radices and the later groups only 8, 4 and 2. In two directions
    // that makes (4 * 6 + 3 * 3) * 2 = 66 cases.
    for (int g = 0; g < FFT_N_GROUPS; g++)
        for (int r : {8, 4, 2, 3, 5, 7})
            for (bool inv : {false, true})
                if (g < 4 || r == 8 || r == 4 || r == 2) v.push_back({g, r, inv});
    return v;
}

fft_kernel* kernel_of(const KernelCase& c) {
    return fft_kernels[c.group][7 * c.inverse + fft_radix_code(c.radix)];
}

TEST(FftKernels, TableHoldsFiftyNineKernels) {
    std::set<fft_kernel*> distinct;
    int filled = 0;
    for (int g = 0; g < FFT_N_GROUPS; g++)
        for (int s = 0; s < FFT_N_SLOTS; s++)
            if (fft_kernels[g][s]) filled++, distinct.insert(fft_kernels[g][s]);
    // The 66 filled slots hold 59 different functions, because each of the 7 groups uses one
    // radix-2 kernel for both directions: 66 - 7 = 59.
    EXPECT_EQ(filled, 4 * 12 + 3 * 6);
    EXPECT_EQ(distinct.size(), 59u);
    for (int g = 0; g < FFT_N_GROUPS; g++) {
        for (int s : {0, 7, 14, 15}) EXPECT_EQ(fft_kernels[g][s], nullptr);
        EXPECT_EQ(fft_kernels[g][3], fft_kernels[g][10]);  // radix 2: both directions
    }
    for (const auto& c : all_kernels()) EXPECT_NE(kernel_of(c), nullptr);
}

// Unit twiddle entries for `count` entries.
std::vector<float> unit_twiddles(int count) {
    std::vector<float> t;
    // Each entry stands for cosine 1 and sine 0 in both lanes, in the order the header gives, so
    // the twiddle products leave the values as they are and only the DFT itself is tested.
    for (int i = 0; i < count; i++) t.insert(t.end(), {1, 1, 1, 1, -0.0f, 0, -0.0f, 0});
    return t;
}

// Runs one kernel on `blocks` radix-r DFTs with unit twiddles, lanes laid
// out as its group reads them; returns the outputs per block (block b,
// output k) and checks that nothing past the r * blocks outputs changes.
std::vector<std::vector<cd>> run_kernel(const KernelCase& c, const std::vector<std::vector<cd>>& x,
                                        bool same_array = false) {
    const int r = c.radix, blocks = (int)x.size();
    const int n = r * blocks;
    // Room for two lanes per element, as the in-place groups with L = 2 need 2 * n complex
    // numbers, plus 8 more to catch stray writes.
    Buf src(2 * n + 8), dst(2 * n + 8);
    // A marker that the overrun checks below look for; it also replaces the zeros Buf starts with,
    // so a stray write of zero would be noticed.
    for (int i = 0; i < 2 * (2 * n + 8); i++) dst.p[i] = 12345.0f;
    std::vector<float> tw = unit_twiddles((blocks + 1) * (r - 1) + 8);
    fft_kernel* k = kernel_of(c);
    auto put = [&](Buf& b, int i, cd v) { b.p[2 * i] = (float)v.real(), b.p[2 * i + 1] = (float)v.imag(); };
    std::vector<std::vector<cd>> y(blocks, std::vector<cd>(r));
    switch (c.group) {
    case FFT_GROUP_MIDDLE:  // m = blocks (j), L = 2 (two equal lanes)
    case FFT_GROUP_LAST:    // m = 1, L = 2 * blocks
    {
        const bool last = c.group == FFT_GROUP_LAST;
        // Both groups take whole pairs of lanes, so each block is stored twice side by side. The
        // middle group spreads the blocks over j, the last stage over l because its m must be 1.
        const int m = last ? 1 : blocks, L = last ? 2 * blocks : 2;
        // x_q of (j, l) at j L + l + q n/r, n = r m L.
        const int n_r = m * L;
        Buf s2(r * n_r), d2(r * n_r);
        for (int b = 0; b < blocks; b++)
            for (int q = 0; q < r; q++)
                for (int lane = 0; lane < 2; lane++) {
                    const int j = last ? 0 : b, l = (last ? 2 * b : 0) + lane;
                    // For radix 4, two blocks and the last stage, L = 4 and n_r = 4, so input q =
                    // 1 of block 1 goes to elements 6 and 7.
                    put(s2, j * L + l + q * n_r, x[b][q]);
                }
        // Only the last-stage kernels may write over their source, so same_array is meant for that
        // group alone.
        Buf& out = same_array ? s2 : d2;
        k(nullptr, out.p, m, L, r, tw.data(), s2.p, n_r);
        for (int b = 0; b < blocks; b++)
            for (int kk = 0; kk < r; kk++) {
                const int j = last ? 0 : b, l = last ? 2 * b : 0;
                y[b][kk] = out.at((j * r + kk) * L + l);
                // Both lanes were given the same input, so their results must agree bit for bit.
                EXPECT_EQ(out.at((j * r + kk) * L + l + 1), y[b][kk]);
            }
        return y;
    }
    case FFT_GROUP_FIRST_ODD:
    case FFT_GROUP_FIRST_EVEN: {  // L = 1, m = blocks: x_q of j at j + q m
        // The inputs of one DFT lie m elements apart, while its outputs come out next to each
        // other: with radix 4 and 3 blocks, block 1 reads elements 1, 4, 7, 10 and writes 4 to 7.
        for (int b = 0; b < blocks; b++)
            for (int q = 0; q < r; q++) put(src, b + q * blocks, x[b][q]);
        k(nullptr, dst.p, blocks, 1, r, tw.data(), src.p, blocks);
        for (int b = 0; b < blocks; b++)
            for (int kk = 0; kk < r; kk++) y[b][kk] = dst.at(b * r + kk);
        // The index counts floats, so 2 * n is the first one after the n complex outputs.
        for (int i = 2 * n; i < 2 * (n + 8); i++) EXPECT_EQ(dst.p[i], 12345.0f) << "wrote past r m";
        return y;
    }
    case FFT_GROUP_INPLACE_FIRST:  // blocks of r consecutive elements
    case FFT_GROUP_DIT:
    case FFT_GROUP_DIF: {  // L = 2 (two equal lanes), m = blocks: element l + q L of block b
        // The first in-place stage works on single consecutive elements; the other two groups need
        // a pair of lanes, which again carry equal data.
        const int L = c.group == FFT_GROUP_INPLACE_FIRST ? 1 : 2;
        for (int b = 0; b < blocks; b++)
            for (int q = 0; q < r; q++)
                for (int l = 0; l < L; l++) put(dst, b * r * L + l + q * L, x[b][q]);
        // In-place kernels work on the destination alone, so the source is null and its stride 0.
        k(nullptr, dst.p, blocks, L, r, tw.data(), nullptr, 0);
        for (int b = 0; b < blocks; b++)
            for (int kk = 0; kk < r; kk++) y[b][kk] = dst.at(b * r * L + kk * L);
        for (int i = 2 * n * L; i < 2 * (n * L + 8); i++)
            EXPECT_EQ(dst.p[i], 12345.0f) << "wrote past the blocks";
        return y;
    }
    }
    return y;
}

std::string name_of(const KernelCase& c) {
    return "group " + std::to_string(c.group) + " radix " + std::to_string(c.radix) +
           (c.inverse ? " inverse" : " forward");
}

TEST(FftKernels, EachKernelComputesItsRadixDft) {
    for (const auto& c : all_kernels()) {
        SCOPED_TRACE(name_of(c));
        // The radix-2 kernel has no direction.
        const bool inv = c.radix == 2 ? false : c.inverse;
        // One to five blocks give both odd and even counts, so kernels that work on pairs also
        // meet a leftover block.
        for (int blocks : {1, 2, 3, 4, 5}) {
            // This group is defined for even m only, and m is the number of blocks here.
            if (c.group == FFT_GROUP_FIRST_EVEN && blocks % 2) continue;
            std::vector<std::vector<cd>> x;
            for (int b = 0; b < blocks; b++) x.push_back(random_signal(c.radix, 31 * b + c.radix));
            const auto y = run_kernel(c, x);
            for (int b = 0; b < blocks; b++)
                EXPECT_LT(rel_error(y[b], inv ? inverse_of(naive_dft(x[b])) : naive_dft(x[b])), 3e-7) << "blocks " << blocks;
        }
    }
}

TEST(FftKernels, RadixFourOnUnitVectors) {
    const KernelCase c{FFT_GROUP_LAST, 4, false};
    // The second block is a unit pulse at index 1, so its outputs are the powers of e^(-2 pi i /
    // 4): 1, -i, -1, i. A kernel with the wrong direction would swap -i and i.
    auto y = run_kernel(c, {{1, 0, 0, 0}, {0, 1, 0, 0}});
    EXPECT_EQ(y[0], (std::vector<cd>{1, 1, 1, 1}));
    EXPECT_EQ(y[1], (std::vector<cd>{1, cd(0, -1), -1, cd(0, 1)}));
}

TEST(FftKernels, ForwardThenInverseIsRTimesIdentity) {
    for (const auto& c : all_kernels()) {
        // Inverse cases are skipped because each forward case runs its inverse itself; the even
        // group is skipped because the three blocks used here make m odd.
        if (c.inverse || c.group == FFT_GROUP_FIRST_EVEN) continue;
        SCOPED_TRACE(name_of(c));
        std::vector<std::vector<cd>> x;
        for (int b = 0; b < 3; b++) x.push_back(random_signal(c.radix, 7 * b + c.radix));
        auto y = run_kernel(c, x);
        auto z = run_kernel({c.group, c.radix, true}, y);
        for (int b = 0; b < 3; b++) {
            auto want = x[b];
            // The kernels do not scale, so one pass each way multiplies the input by the radix.
            for (auto& v : want) v *= (double)c.radix;
            EXPECT_LT(rel_error(z[b], want), 5e-7);
        }
    }
}

TEST(FftKernels, LastStageMayWriteItsSource) {
    for (int r : {8, 4, 2, 3, 5, 7}) {
        std::vector<std::vector<cd>> x;
        for (int b = 0; b < 3; b++) x.push_back(random_signal(r, 5 * b + r));
        const KernelCase c{FFT_GROUP_LAST, r, false};
        // Equality is exact: writing over the source must not alter even the rounding of the
        // results.
        EXPECT_EQ(run_kernel(c, x, true), run_kernel(c, x, false)) << r;
    }
}

}  // namespace

// The tensor library's instruction set bounds the vector width of the plans.
TEST(Fft, WidthFollowsTheLibrarysInstructionSet) {
    // Taken before any scope opens, so that the last line can check that leaving the scopes brings
    // the full width back.
    const int widest = fft_get_simd();
    {
        wz::IsaScope scalar(wz::Isa::scalar);
        EXPECT_EQ(fft_get_simd(), FFT_SIMD_SSE);
    }
    if (wz::best_isa() >= wz::Isa::avx2) {
        wz::IsaScope avx2(wz::Isa::avx2);
        // The minimum covers a machine whose own limit is lower: the library's setting can narrow
        // the vectors but not widen them beyond what was available.
        EXPECT_EQ(fft_get_simd(), std::min(widest, int(FFT_SIMD_AVX2)));
    }
    EXPECT_EQ(fft_get_simd(), widest);
}
