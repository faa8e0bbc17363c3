// Quantized block formats: round trips, error bounds against the usual
// one-scale-per-32 formats, half-precision conversions.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "matmul_kernels.h"
#include "quant.h"

using namespace wz::quant;

namespace {

// A fixed seed gives the same samples on each run, so a failure can be repeated. The algorithm
// behind normal_distribution is left to the standard library, so another toolchain may draw other
// values; limits in the tests must not be tuned to one exact sample.
std::vector<float> gaussian(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Treats x as a single column. The buffer is sized by row_bytes, which counts whole blocks, so a
// length that is not a multiple of 32 still has room for its last block. With search false,
// quantize_col skips the scale search.
std::vector<float> round_trip(int type, const std::vector<float>& x, bool search = true) {
    std::vector<uint8_t> q(size_t(row_bytes(type, int64_t(x.size()))));
    quantize_col(type, x.data(), int64_t(x.size()), q.data(), search);
    std::vector<float> y(x.size());
    dequantize_col(type, q.data(), int64_t(x.size()), y.data());
    return y;
}

// Square root of the squared error over the squared signal; the number of values cancels out. For
// x = {3, 4} and y = {3, 3} this is sqrt(1 / 25) = 0.2. The sums are kept in double so that long
// columns do not lose small terms. An x of zeros gives 0 / 0, so callers pass data with some
// nonzero value.
double rel_rms(const std::vector<float>& x, const std::vector<float>& y) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        e += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
        s += double(x[i]) * x[i];
    }
    return std::sqrt(e / s);
}

// The usual symmetric block format: f16 scale per 32 values, the value of
// largest magnitude mapped to qmin (or amax/127 for 8 bits), round to nearest.
std::vector<float> baseline(const std::vector<float>& x, int qmin, int qmax) {
    // The length must be a multiple of 32: the inner loops run to b + 32 without checking the end
    // of x.
    std::vector<float> y(x.size());
    for (size_t b = 0; b < x.size(); b += 32) {
        // amax finds the largest magnitude while mx keeps that value with its sign, which the
        // scale below needs.
        float amax = 0, mx = 0;
        for (size_t i = b; i < b + 32; i++)
            if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]), mx = x[i];
        // Dividing by the negative qmin puts the largest value on the one level that has no
        // positive twin. With qmin = -8 and mx = 4, d is -0.5 and 4 / -0.5 = -8, so a negative
        // scale is normal here. The 8-bit range is symmetric and needs no such sign.
        float d = qmax == 127 ? amax / 127 : mx / float(qmin);
        // The scale goes through f16 before use, so the reference error includes the rounding that
        // a stored scale suffers.
        d = f16_to_f32(f32_to_f16(d));
        // A block of zeros has d = 0; an inverse of 0 then yields zeros where 1 / d would bring in
        // infinity and NaN.
        float id = d ? 1 / d : 0;
        for (size_t i = b; i < b + 32; i++)
            y[i] = d * std::clamp(std::nearbyint(x[i] * id), float(qmin), float(qmax));
    }
    return y;
}

// One format with its range of integer levels. The tests also read qmax to tell the formats apart:
// 127 selects the 8-bit scale rule in baseline, and 127 or 7 selects the tolerance in the column
// length test.
struct FormatCase {
    int type;
    const char* name;
    int qmin, qmax;
    double bound;  // stated relative RMS error on Gaussian data (QUANT.md)
};

const FormatCase kFormats[] = {
    {T_BF8, "bf8", -127, 127, 0.0051},
    {T_BF8L_GPU, "bf8l", -127, 127, 0.0051},
    {T_BF4, "bf4", -8, 7, 0.083},
    {T_BF3, "bf3", -4, 3, 0.166},
};

}  // namespace

// Compares three errors on the same 4096 blocks: with search, without it, and the reference from
// baseline. The quick path has no absolute bound, but it too must not lose to the reference.
TEST(Quant, ErrorWithinBoundAndNoWorseThanTheUsualFormat) {
    const auto x = gaussian(32 * 4096, 7);
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        const double ours = rel_rms(x, round_trip(f.type, x));
        const double fast = rel_rms(x, round_trip(f.type, x, false));
        const double usual = rel_rms(x, baseline(x, f.qmin, f.qmax));
        std::printf("%-5s relative rms error: %.5f (no search %.5f, usual format %.5f)\n", f.name,
                    ours, fast, usual);
        EXPECT_LE(ours, f.bound);
        // The tiny factor absorbs rounding in the last digits when both sides end up with
        // practically the same scales.
        EXPECT_LE(ours, usual * 1.0000001);
        EXPECT_LE(fast, usual * 1.0000001);
    }
}

TEST(Quant, EveryValueWithinHalfAStepOfItsBlockScale) {
    const auto x = gaussian(32 * 256, 11, 3.0f);
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> q(size_t(row_bytes(f.type, int64_t(x.size()))));
        quantize_col(f.type, x.data(), int64_t(x.size()), q.data());
        std::vector<float> y(x.size());
        dequantize_col(f.type, q.data(), int64_t(x.size()), y.data());
        for (size_t b = 0; b < x.size() / 32; b++) {
            uint16_t h;
            // A block starts with its f16 scale, so the scale of block b lies at b * block_bytes.
            // It is copied out with memcpy because that offset need not be aligned for a uint16_t.
            std::memcpy(&h, q.data() + b * size_t(block_bytes(f.type)), 2);
            // The sign is dropped here because this value serves as a step size; the signed scale
            // is read again below, where the direction of the level range matters.
            const float d = std::fabs(f16_to_f32(h));
            float amax = 0;
            for (size_t i = 32 * b; i < 32 * b + 32; i++) amax = std::max(amax, std::fabs(x[i]));
            // The scale may clip an outlier, but never by much.
            EXPECT_LE(amax, d * std::max(-f.qmin, f.qmax) * 1.5f);
            // Rounding to the nearest level: values inside the level range
            // (for the scale's sign) are within half a step.
            uint16_t hs;
            std::memcpy(&hs, q.data() + b * size_t(block_bytes(f.type)), 2);
            // With a negative scale the range is mirrored: for bf4 and sd = -0.5, the value 4 sits
            // at level -8 and is in range, while -4 would sit at +8 and be clipped.
            const float sd = f16_to_f32(hs);
            for (size_t i = 32 * b; i < 32 * b + 32; i++) {
                const float t = x[i] / sd;
                // Half a level is added at both ends because such values still round to the
                // outermost level. For bf4, t = 7.4 becomes 7 with an error of 0.4 steps and is
                // checked; t = 7.8 is clipped to 7 and is skipped.
                if (t >= f.qmin - 0.5f && t <= f.qmax + 0.5f) {
                    // The small factor allows for float rounding in the division above and in the
                    // decoding.
                    ASSERT_LE(std::fabs(x[i] - y[i]), 0.5f * d * 1.0001f);
                }
            }
        }
    }
}

TEST(Quant, ColumnsOfAnyLengthZeroAndExtremeValues) {
    struct Case {
        std::vector<float> x;
        const char* what;
    };
    std::vector<Case> cases = {
        {std::vector<float>(1, 0.75f), "one value"},
        {gaussian(50, 3), "50 values: a partly used last block"},
        {std::vector<float>(64, 0.0f), "zeros"},
        {std::vector<float>(32, 1e9f), "beyond the scale range saturates"},
        {std::vector<float>(32, 1e-30f), "tiny values"},
    };
    for (const auto& c : cases)
        for (const auto& f : kFormats) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.what);
            // The size is rounded up to whole blocks: 50 values give (50 + 31) / 32 = 2 blocks.
            EXPECT_EQ(row_bytes(f.type, int64_t(c.x.size())),
                      int64_t((c.x.size() + 31) / 32) * block_bytes(f.type));
            const auto y = round_trip(f.type, c.x);
            // Tolerance as a share of the block's largest magnitude. Half a step is about 1/254 =
            // 0.004 for 8 bits, 1/16 = 0.063 for bf4 and 1/8 = 0.125 for bf3; the rest leaves room
            // for a scale that clips the largest value.
            const float step = f.qmax == 127 ? 0.005f : f.qmax == 7 ? 0.15f : 0.3f;
            // 65504 is the largest finite f16, so the largest value a block can express is that
            // scale times its outermost level: 8 * 65504 = 524032 for bf4, far below the 1e9 in
            // the saturation case.
            const float saturated = float(std::max(-f.qmin, f.qmax)) * 65504.0f;
            for (size_t i = 0; i < c.x.size(); i++) {
                ASSERT_TRUE(std::isfinite(y[i]));
                float amax = 0;
                // i / 32 * 32 is the start of the block holding i; the minimum stops the scan at
                // the end of a partly used last block.
                for (size_t j = i / 32 * 32; j < std::min(c.x.size(), i / 32 * 32 + 32); j++)
                    amax = std::max(amax, std::fabs(c.x[j]));
                // Of the cases above, just the 1e9 column exceeds this limit and is held to the
                // saturated value. The added 1e-30 in the other branch accepts zero for the tiny
                // values, whose scale is too small for f16.
                if (amax < 1e5f)
                    EXPECT_NEAR(y[i], c.x[i], amax * step + 1e-30);
                else
                    EXPECT_NEAR(y[i], saturated, saturated * 0.01);
            }
        }
    // Non-finite input values are stored as zero; the rest of the block survives.
    std::vector<float> x = gaussian(32, 5);
    x[3] = NAN;
    x[4] = INFINITY;
    const auto y = round_trip(T_BF8, x);
    EXPECT_EQ(y[3], 0.0f);
    EXPECT_EQ(y[4], 0.0f);
    // A neighbour in the same block must keep its normal precision, which shows that the infinity
    // did not enter the choice of scale.
    EXPECT_NEAR(y[0], x[0], 0.05);
}

TEST(Quant, ConvertColsBetweenEveryPairOfTypes) {
    const int64_t n0 = 64, n1 = 3;
    const auto x = gaussian(size_t(n0 * n1), 9);
    const int types[] = {T_F32, T_BF16, T_F16, T_BF8, T_BF4, T_BF3, T_BF8L_GPU, T_BF8L_CPU};
    // Each pair runs f32 to a, a to b, and b back to f32, so the error of two lossy steps can add
    // up.
    for (int a : types)
        for (int b : types) {
            SCOPED_TRACE(testing::Message() << a << " -> " << b);
            std::vector<uint8_t> sa(size_t(row_bytes(a, n0) * n1)), sb(size_t(row_bytes(b, n0) * n1));
            // Strides are in bytes: an f32 column of n0 values takes n0 * 4, while the other types
            // take their stride from row_bytes.
            convert_cols(T_F32, reinterpret_cast<const uint8_t*>(x.data()), n0 * 4, a, sa.data(), n0, n1);
            convert_cols(a, sa.data(), row_bytes(a, n0), b, sb.data(), n0, n1);
            std::vector<float> y(x.size());
            convert_cols(b, sb.data(), row_bytes(b, n0), T_F32, reinterpret_cast<uint8_t*>(y.data()), n0,
                         n1);
            // The coarser type of the pair decides. Two independent errors add as squares, so bf3
            // twice gives about 0.166 * 1.41 = 0.235 and bf4 twice about 0.083 * 1.41 = 0.117,
            // just under these limits.
            const double tol = (a == T_BF3 || b == T_BF3) ? 0.25 : (a == T_BF4 || b == T_BF4) ? 0.12 : 0.01;
            EXPECT_LE(rel_rms(x, y), tol);
        }
    // The two bf8l codes share their bytes.
    std::vector<uint8_t> g(size_t(row_bytes(T_BF8L_GPU, n0))), c(g.size());
    quantize_col(T_BF8L_GPU, x.data(), n0, g.data());
    convert_cols(T_BF8L_GPU, g.data(), int64_t(g.size()), T_BF8L_CPU, c.data(), n0, 1);
    EXPECT_EQ(g, c);
}

// The target attribute lets this function use F16C instructions without building the whole file
// for them. Calling it on a CPU that lacks them is an illegal instruction, so the test checks the
// CPU first.
__attribute__((target("f16c"))) static uint16_t hw_f16(float f) {
    return uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) static float hw_f32(uint16_t h) { return _cvtsh_ss(h); }

TEST(Quant, HalfPrecisionMatchesTheHardwareConversion) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no F16C on this CPU";
    for (uint32_t h = 0; h < 65536; h++) {
        const float a = f16_to_f32(uint16_t(h)), b = hw_f32(uint16_t(h));
        // NaNs are compared just as NaNs, since their payload bits may differ between the two
        // conversions.
        if (std::isnan(b)) {
            ASSERT_TRUE(std::isnan(a));
            continue;
        }
        // Comparing bytes tells +0 from -0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&a, &b, 4), 0) << h;
    }
    std::mt19937 rng(1);
    for (int i = 0; i < 2000000; i++) {
        uint32_t bits = rng();
        // Starts at 2^-25, half the smallest f16 subnormal, and takes 128 steps per power of two,
        // so 1000 steps reach past 2^-18. Random bit patterns would seldom land in this narrow
        // range, where ties and lost bits matter.
        if (i < 1000) bits = 0x33000000u + uint32_t(i) * 0x10000u;  // around the subnormals
        float f;
        std::memcpy(&f, &bits, 4);
        if (std::isnan(f)) continue;
        ASSERT_EQ(f32_to_f16(f), hw_f16(f)) << std::hex << bits;
    }
    // bf16 keeps 7 fraction bits, so neighbours near 1 are 1/128 apart. 1 + 1/256 is halfway
    // between 0x3f80 and 0x3f81 and goes down to the even code; 1 + 3/256 is halfway between
    // 0x3f81 and 0x3f82 and goes up.
    EXPECT_EQ(f32_to_bf16(1.0f + 1.0f / 256), 0x3f80);  // tie to even
    EXPECT_EQ(f32_to_bf16(1.0f + 3.0f / 256), 0x3f82);
    EXPECT_EQ(bf16_to_f32(0x3fc0), 1.5f);
}

namespace {

// Blocks that reach the corners of the scale search: each is one block of 32
// values, run through every instruction set and compared byte for byte.
struct BlockCase {
    const char* what;
    std::vector<float> (*make)();
};

std::vector<float> block_of(float v) { return std::vector<float>(32, v); }
// Takes the block by value, so it edits its own copy. Positions are not checked and must lie
// inside the block.
std::vector<float> with(std::vector<float> x, std::initializer_list<std::pair<int, float>> set) {
    for (auto [i, v] : set) x[size_t(i)] = v;
    return x;
}

// An entry must make exactly 32 values. The joined column then holds entry k as block k, so a
// reported block number points straight to its entry here.
const BlockCase kBlockCases[] = {
    {"gaussian", [] { return gaussian(32, 21); }},
    {"zeros", [] { return block_of(0.0f); }},
    {"negative zeros", [] { return block_of(-0.0f); }},
    {"a constant", [] { return block_of(0.3f); }},
    {"one value, the rest zero", [] { return with(block_of(0.0f), {{17, -0.02f}}); }},
    {"largest magnitude tied, negative first",
     [] { return with(gaussian(32, 22, 0.5f), {{5, -2.0f}, {9, 2.0f}}); }},
    {"largest magnitude tied, positive first",
     [] { return with(gaussian(32, 23, 0.5f), {{2, 2.0f}, {30, -2.0f}}); }},
    {"integers: many scales fit equally",
     [] {
         std::vector<float> x(32);
         for (int i = 0; i < 32; i++) x[size_t(i)] = float(i % 16 - 8);
         return x;
     }},
    {"half steps: codes round to even",
     [] {
         std::vector<float> x(32);
         // Runs from -3.875 to 3.875 in steps of 0.25. At a scale of 0.25 the first value is -15.5
         // levels, and the others are halfway between two codes as well.
         for (int i = 0; i < 32; i++) x[size_t(i)] = 0.25f * float(i - 16) + 0.125f;
         return x;
     }},
    {"NaN and infinities among finite values",
     [] { return with(gaussian(32, 24), {{0, NAN}, {7, INFINITY}, {8, -INFINITY}, {31, -NAN}}); }},
    {"all NaN", [] { return block_of(NAN); }},
    {"only infinities and zeros", [] { return with(block_of(0.0f), {{3, INFINITY}, {4, -INFINITY}}); }},
    {"beyond the largest scale: saturation", [] { return with(gaussian(32, 25, 1e9f), {{6, -3e38f}}); }},
    {"the largest float", [] { return with(block_of(1.0f), {{12, 3.4028235e38f}, {13, -3.4028235e38f}}); }},
    {"just below the scale limit", [] { return with(gaussian(32, 26, 1e6f), {{1, 65504.0f * 127.4f}}); }},
    {"scales in the f16 subnormals", [] { return gaussian(32, 27, 2e-7f); }},
    {"too small for any scale", [] { return gaussian(32, 28, 1e-30f); }},
    {"float subnormals", [] { return gaussian(32, 29, 1e-39f); }},
    {"an outlier", [] { return with(gaussian(32, 30, 0.01f), {{20, 5.0f}}); }},
    {"mixed huge and tiny", [] { return with(gaussian(32, 31, 1e-20f), {{0, 1e20f}}); }},
};

// Blocks of varied size: Gaussian, on a grid, small integers times a scale,
// with outliers.
std::vector<float> random_blocks(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> x = gaussian(n, seed + 1);
    for (size_t b = 0; b < n; b += 32) {
        // The scale is a power of two from 2^-30 to 2^29, so multiplying by it keeps grid and
        // integer blocks exact.
        const float scale = std::ldexp(1.0f, int(rng() % 60) - 30);
        // Kind 0 matches no branch below and leaves the block Gaussian.
        const unsigned kind = rng() % 5;
        for (size_t i = b; i < std::min(n, b + 32); i++) {
            float v = x[i];
            if (kind == 1) v = std::round(v * 4) / 4;
            if (kind == 2) v = float(int(rng() % 16) - 8);
            if (kind == 3) v = float(int(rng() % 255) - 127);
            // The generator is drawn from here just for kind 4. Adding or removing a draw in a
            // branch therefore changes the blocks that follow it.
            if (kind == 4 && rng() % 8 == 0) v *= 30;
            x[i] = v * scale;
        }
    }
    return x;
}

// The bytes of quantize_col on the instruction set isa.
std::vector<uint8_t> quantized_on(wz::mm::Isa isa, int type, const std::vector<float>& x,
                                  bool search) {
    // The forced instruction set outlives this call, so the previous one is put back before
    // returning; otherwise later tests would run on the wrong one.
    const wz::mm::Isa before = wz::mm::force_isa(isa);
    // The fill makes unwritten bytes visible: if one instruction set writes a padding byte and
    // another skips it, the results differ unless the written byte happens to be 0xee.
    std::vector<uint8_t> q(size_t(row_bytes(type, int64_t(x.size()))), 0xee);
    quantize_col(type, x.data(), int64_t(x.size()), q.data(), search);
    wz::mm::force_isa(before);
    return q;
}

}  // namespace

TEST(Quant, EveryInstructionSetWritesTheScalarBytes) {
    const int types[] = {T_BF8, T_BF8L_GPU, T_BF8L_CPU, T_BF4, T_BF3};
    // All the corner blocks in one column, then each alone; then many
    // Gaussian blocks of varied size with a partly used group of lanes and
    // a partly used last block.
    std::vector<std::pair<std::string, std::vector<float>>> columns;
    std::vector<float> all;
    for (const auto& c : kBlockCases) {
        auto x = c.make();
        // The values must be copied into the joined column before the next line moves x away.
        all.insert(all.end(), x.begin(), x.end());
        columns.emplace_back(c.what, std::move(x));
    }
    columns.emplace_back("every corner block in one column", all);
    // 53 full blocks and 11 more values make 54 blocks, the last one partly used.
    columns.emplace_back("random blocks", random_blocks(32 * 53 + 11, 40));
    // Enough blocks that two candidate scales of nearly equal error meet:
    // there a sum rounded differently (a fused multiply-add) picks the other.
    columns.emplace_back("many random blocks", random_blocks(32 * 12000, 41));

    // Relies on the Isa values being ordered from scalar upwards. If the best one is below avx2
    // the loop body does not run, and the skip at the end reports that nothing was compared.
    for (int isa = int(wz::mm::Isa::avx2); isa <= int(wz::mm::best_isa()); isa++)
        for (int type : types)
            for (bool search : {true, false})
                for (const auto& [what, x] : columns) {
                    SCOPED_TRACE(testing::Message() << wz::mm::isa_name(wz::mm::Isa(isa)) << ", type "
                                                    << type << (search ? "" : ", no search") << ": "
                                                    << what);
                    const auto got = quantized_on(wz::mm::Isa(isa), type, x, search);
                    const auto want = quantized_on(wz::mm::Isa::scalar, type, x, search);
                    ASSERT_EQ(got.size(), want.size());
                    const size_t bb = size_t(block_bytes(type));
                    size_t differ = 0, first = 0;
                    // Counts differing blocks instead of stopping at the first. differ++ is
                    // reached just on a mismatch and is 0 the first time, so first keeps the
                    // earliest block.
                    for (size_t b = 0; b < want.size() / bb; b++)
                        if (std::memcmp(&got[b * bb], &want[b * bb], bb) != 0 && differ++ == 0) first = b;
                    EXPECT_EQ(differ, 0u) << "first at block " << first;
                }
    if (wz::mm::best_isa() < wz::mm::Isa::avx2) GTEST_SKIP() << "no AVX2 on this CPU";
}
