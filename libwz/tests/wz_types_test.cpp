// Element conversions on edge values, copies and moves.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "wz_impl.h"
#include "wz_test_util.h"

using TypesTest = wzt::Ctx;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copying the bytes reinterprets the bit pattern without breaking the aliasing rules; 0x00000001,
// for example, becomes the smallest f32 subnormal.
float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Nearest value of a binary format with `man` fraction bits, minimum normal
// exponent emin and largest finite value maxv, ties to even, computed in
// double (an independent reference for the conversions).
double ref_round(double x, int man, int emin, double maxv) {
    // NaN and the infinities pass through unchanged, since log2 and the quantum below have no
    // meaning for them.
    if (std::isnan(x) || std::isinf(x)) return x;
    double a = std::fabs(x);
    // The exponent never goes below emin, so zero and subnormals share the step of the smallest
    // normals. For f16 (man 10, emin -14) that step is 2^-24.
    int e = a == 0 ? emin : std::max(emin, int(std::floor(std::log2(a))));
    double quantum = std::ldexp(1.0, e - man);
    // With 7 fraction bits the step just above 1 is 2^-7. 1 + 2^-8 is then 128.5 steps and goes to
    // 128 (1.0), while 1 + 3 * 2^-8 is 129.5 steps and goes to 130.
    double r = std::nearbyint(a / quantum) * quantum; // default mode: ties to even
    // Overflow starts half a step above maxv. For f16 that is 65504 + 2^(15 - 10 - 1) = 65520, and
    // the tie itself becomes infinity, hence the >= in the next test.
    double halfway_inf = maxv + std::ldexp(1.0, int(std::floor(std::log2(maxv))) - man - 1);
    if (a >= halfway_inf) r = INFINITY;
    // The rounding worked on the magnitude, so the sign comes back here; a negative value that
    // rounds to nothing stays -0.0.
    return std::copysign(r, x);
}

// Converts the f32 values to `type` and back to f32 through the library.
std::vector<float> round_trip(wz_device *cpu, const std::vector<float> &in, int type) {
    // A new tensor is contiguous, so the values can go in and come out with one plain memcpy.
    wz_tensor *t = wz_new_tensor_1d(cpu, WZ_TYPE_F32, int64_t(in.size()));
    std::memcpy(wz_tensor_get_ptr(t), in.data(), in.size() * 4);
    // Each wz_convert consumes the handle it is given, so t must be replaced by the result. One
    // handle is left at the end, and the single free below releases it.
    t = wz_convert(wz_convert(t, type), WZ_TYPE_F32);
    std::vector<float> out(in.size());
    std::memcpy(out.data(), wz_tensor_get_ptr(t), in.size() * 4);
    wz_free_tensor(t);
    return out;
}

std::vector<float> edge_inputs() {
    // The list holds values on both sides of format limits. 65519.99 still rounds to the largest
    // f16, 65504, while 65520 overflows. 2.9802322e-08 is 2^-25, half the smallest f16 subnormal,
    // and ties to zero; the next entry is one f32 step above it and rounds up.
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, kInf, -kInf, FLT_MAX, -FLT_MAX, FLT_MIN,
                            from_bits(1), from_bits(0x007fffff), 65504.0f, 65519.99f, 65520.0f,
                            -65520.0f, 6.1035156e-05f, 5.9604645e-08f, 2.9802322e-08f,
                            2.9802326e-08f, 1e-10f, 3.0e38f, 0.1f, 1.0f / 3.0f};
    // Ties in both formats: 1 + k * 2^-9 and 1 + k * 2^-12 for small k.
    for (int k = 1; k < 8; k++) {
        // 2^-8 is half a bf16 step at 1, so odd k give ties and even k give exact values.
        v.push_back(1.0f + float(k) * std::ldexp(1.0f, -8));
        // The same for f16, whose step at 1 is 2^-10: odd k fall halfway between two codes.
        v.push_back(1.0f + float(k) * std::ldexp(1.0f, -11));
        v.push_back(std::ldexp(1.0f, -20) * (1.0f + float(k) / 8.0f)); // f16 subnormal ties
    }
    // The exponents run from -30 to 29, so the magnitudes reach from below the f16 subnormals to
    // far beyond the f16 overflow limit. The fixed salt makes every run use the same values.
    for (int i = 0; i < 2000; i++) v.push_back(float(wzt::noise(i, 3, 1.0) * std::ldexp(1.0, (i % 60) - 30)));
    return v;
}

} // namespace

// Compares the library's round trip with ref_round. Every bf16 value is exact in f32 and double,
// so the results must be equal, not merely close.
TEST_F(TypesTest, Bf16RoundsToNearestEven) {
    std::vector<float> in = edge_inputs();
    std::vector<float> out = round_trip(cpu, in, WZ_TYPE_BF16);
    for (size_t i = 0; i < in.size(); i++) {
        double want = ref_round(in[i], 7, -126, 3.3895313892515355e38);
        EXPECT_EQ(double(out[i]), want) << "input " << in[i];
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(out[i]), std::signbit(in[i])) << "input " << in[i];
    }
    // The payload of 0x7f800001 lies only in the lowest bit. Keeping just the top 16 bits would
    // give 0x7f80, which is infinity, so the conversion has to force a fraction bit to stay NaN.
    std::vector<float> nan = round_trip(cpu, {kNaN, -kNaN, from_bits(0x7f800001)}, WZ_TYPE_BF16);
    for (float f : nan) EXPECT_TRUE(std::isnan(f));
}

TEST_F(TypesTest, F16RoundsToNearestEvenWithSubnormalsAndOverflow) {
    std::vector<float> in = edge_inputs();
    std::vector<float> out = round_trip(cpu, in, WZ_TYPE_F16);
    for (size_t i = 0; i < in.size(); i++) {
        // The f16 parameters are 10 fraction bits, smallest normal 2^-14 and largest finite value
        // 65504. edge_inputs also holds values below 2^-14, which exercise the clamped exponent in
        // ref_round.
        double want = ref_round(in[i], 10, -14, 65504.0);
        EXPECT_EQ(double(out[i]), want) << "input " << in[i];
        EXPECT_EQ(std::signbit(out[i]), std::signbit(in[i])) << "input " << in[i];
    }
    // As with bf16, shifting the fraction of 0x7f800001 down to 10 bits leaves zero, which would
    // read as infinity.
    std::vector<float> nan = round_trip(cpu, {kNaN, from_bits(0x7f800001)}, WZ_TYPE_F16);
    for (float f : nan) EXPECT_TRUE(std::isnan(f));
}

// f32 holds every f16 value exactly, so widening and narrowing again must give back the same code,
// signed zeros, subnormals and infinities included.
TEST_F(TypesTest, EveryF16CodeSurvivesTheRoundTrip) {
    wz_tensor *h = wz_new_tensor_1d(cpu, WZ_TYPE_F16, 65536);
    uint16_t *p = static_cast<uint16_t *>(wz_tensor_get_ptr(h));
    for (int i = 0; i < 65536; i++) p[i] = uint16_t(i);
    // The duplicate handle is what the inner conversion consumes; h stays valid and is freed at
    // the end.
    wz_tensor *back = wz_convert(wz_convert(wz_dup_tensor(h), WZ_TYPE_F32), WZ_TYPE_F16);
    const uint16_t *q = static_cast<const uint16_t *>(wz_tensor_get_ptr(back));
    for (int i = 0; i < 65536; i++) {
        bool nan = (i & 0x7c00) == 0x7c00 && (i & 0x3ff);
        // NaN codes only have to remain NaN, because the conversion sets the quiet bit: 0x7c01
        // comes back as 0x7e01. All other codes must match bit for bit.
        if (nan) ASSERT_TRUE((q[i] & 0x7c00) == 0x7c00 && (q[i] & 0x3ff)) << i;
        else ASSERT_EQ(q[i], i) << i;
    }
    wz_free_tensor(h);
    wz_free_tensor(back);
}

// The row conversions of every instruction set give the scalar routines'
// bits: all 65536 f16 codes, and f32 values around every f16 rounding
// boundary (halfway cases and their neighbours), overflow, subnormals,
// infinities and NaN payloads. Odd lengths exercise the loops' tails.
TEST_F(TypesTest, F16RowsMatchTheScalarConversionsOnEveryInstructionSet) {
    std::vector<uint16_t> codes(65536);
    for (int i = 0; i < 65536; i++) codes[size_t(i)] = uint16_t(i);
    std::vector<float> f32s = edge_inputs();
    // Codes 0 to 0x7bff are the non-negative finite f16 values in ascending order, so h and h + 1
    // are always neighbours.
    for (uint32_t h = 0; h < 0x7c00; h++) {
        // The f32 halfway between code h and h + 1 (of either sign), and
        // the floats just around it.
        const float lo = wz_f16_to_f32(uint16_t(h));
        // The code after 0x7bff is infinity, which has no midpoint. 65536 is the value the next
        // step would reach, and (65504 + 65536) / 2 = 65520 is the overflow boundary.
        const float hi = h == 0x7bff ? 65536.0f : wz_f16_to_f32(uint16_t(h + 1));
        const double mid = (double(lo) + double(hi)) / 2;
        uint32_t u;
        const float m = float(mid);
        std::memcpy(&u, &m, 4);
        // Adjacent bit patterns of positive floats are adjacent values, so u - 1 and u + 1 are the
        // nearest floats on each side of the tie. The smallest u is 0x33000000 (2^-25), so the
        // subtraction cannot wrap.
        for (uint32_t v : {u - 1, u, u + 1})
            for (uint32_t sign : {0u, 0x80000000u}) f32s.push_back(from_bits(v | sign));
    }
    // Besides NaN payloads these hold the f16 limits as bits: 0x477ff000 is 65520 and 0x477fefff
    // the float just below it; 0x38800000 is 2^-14, the smallest normal f16, and 0x387fffff its
    // lower neighbour.
    for (uint32_t bits : {0x7f800000u, 0x7f800001u, 0x7fc00000u, 0x7fbfffffu, 0x7f802000u,
                          0x7fffffffu, 0xff800001u, 0xffc12345u, 0x00000001u, 0x80000001u,
                          0x007fffffu, 0x477fefffu, 0x477ff000u, 0x33000000u, 0x33000001u,
                          0x387fffffu, 0x38800000u, 0x7f7fffffu})
        f32s.push_back(from_bits(bits));
    for (int i = 0; i < 20000; i++)
        f32s.push_back(float(wzt::noise(i, 5, 1.0) * std::ldexp(1.0, (i % 80) - 40)));

    // The scalar results are computed once and serve as the expected bits for each isa value
    // below.
    std::vector<float> want_f32(codes.size());
    for (size_t i = 0; i < codes.size(); i++) want_f32[i] = wz_f16_to_f32(codes[i]);
    std::vector<uint16_t> want_f16(f32s.size());
    for (size_t i = 0; i < f32s.size(); i++) want_f16[i] = wz_f32_to_f16(f32s[i]);
    for (int isa : {0, 1, 2}) {
        SCOPED_TRACE(isa);
        for (size_t n : {codes.size(), size_t(15), size_t(17), size_t(7)}) {
            // Infinity is code 0x7c00, so the row of 15 covers 0x7bf8 to 0x7c06 and mixes finite
            // codes, infinity and NaNs in one row. The row of 7 stops at 0x7bfe.
            const size_t at = n == codes.size() ? 0 : 0x7bf8;  // short rows end past infinity
            std::vector<float> got(n);
            wz_f16_row_to_f32(codes.data() + at, got.data(), int64_t(n), isa);
            // The bytes are compared because NaN never equals itself and -0.0 equals 0.0.
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(std::memcmp(&got[i], &want_f32[at + i], 4), 0) << "f16 code " << codes[at + i];
        }
        std::vector<uint16_t> got(f32s.size());
        wz_f32_row_to_f16(f32s.data(), got.data(), int64_t(got.size()), isa);
        for (size_t i = 0; i < got.size(); i++) {
            uint32_t u;
            // The message shows the input's bits, since a printed float would hide a NaN's
            // payload.
            std::memcpy(&u, &f32s[i], 4);
            ASSERT_EQ(got[i], want_f16[i]) << "f32 bits " << std::hex << u;
        }
    }
    // The scalar routines themselves: NaN made quiet with its payload, a
    // signalling f16 NaN included.
    uint32_t u;
    // Payload 1 moves up 13 bits to 0x2000, and the quiet bit 0x400000 is added: 0x7f800000 +
    // 0x400000 + 0x2000 = 0x7fc02000.
    const float q = wz_f16_to_f32(0x7c01);
    std::memcpy(&u, &q, 4);
    EXPECT_EQ(u, 0x7fc02000u);
    // The opposite direction: 0x2000 moves down to 1, the quiet bit is 0x200, and with sign and
    // exponent 0xfc00 the code is 0xfe01.
    EXPECT_EQ(wz_f32_to_f16(from_bits(0xff802000u)), 0xfe01);
}

// The bf16 row conversions of every instruction set give the scalar
// routines' bits: all 65536 codes, and f32 values around every rounding
// boundary, infinities and NaN payloads, in rows of odd lengths (the loops'
// tails) with nothing written past them.
TEST_F(TypesTest, Bf16RowsMatchTheScalarConversionsOnEveryInstructionSet) {
    std::vector<uint16_t> codes(65536);
    for (int i = 0; i < 65536; i++) codes[size_t(i)] = uint16_t(i);
    std::vector<float> f32s = edge_inputs();
    // The upper half is the bf16 code and the lower half decides the rounding: 0x8000 is the tie,
    // 0x7fff and 0x8001 lie beside it. The step 7 is odd, so both even and odd codes occur and
    // ties are tested rounding down as well as up.
    for (uint32_t hi = 0; hi < 0x10000; hi += 7)
        for (uint32_t low : {0x7fffu, 0x8000u, 0x8001u, 0x0000u, 0xffffu}) f32s.push_back(from_bits(hi << 16 | low));
    // 0x7f7f8000 lies halfway between the largest finite bf16, 0x7f7f, and infinity, 0x7f80; the
    // even code is infinity.
    for (uint32_t bits : {0x7f800001u, 0x7fc00000u, 0x7fbfffffu, 0xff800001u, 0xffc12345u, 0x7f7fffffu,
                          0x7f7f8000u, 0xff7fffffu})
        f32s.push_back(from_bits(bits));
    for (int isa : {0, 1}) {
        SCOPED_TRACE(isa);
        for (size_t n : {codes.size(), size_t(15), size_t(17), size_t(7)}) {
            // Infinity is code 0x7f80, five places after the start, so even the row of 7 (0x7f7b
            // to 0x7f81) contains infinity and a NaN.
            const size_t at = n == codes.size() ? 0 : 0x7f7b;  // short rows end past infinity
            // The extra last element is a guard: it must still be -7 after the call, or a loop's
            // tail wrote past n.
            std::vector<float> got(n + 1, -7.0f);
            wz_bf16_row_to_f32(codes.data() + at, got.data(), int64_t(n), isa);
            for (size_t i = 0; i < n; i++) {
                const float want = wz_bf16_to_f32(codes[at + i]);
                ASSERT_EQ(std::memcmp(&got[i], &want, 4), 0) << "bf16 code " << codes[at + i];
            }
            ASSERT_EQ(got[n], -7.0f);
        }
        for (size_t n : {f32s.size(), size_t(15), size_t(17), size_t(7)}) {
            // The guard element again, here with a bit pattern for the 16-bit output.
            std::vector<uint16_t> got(n + 1, 0xabcd);
            wz_f32_row_to_bf16(f32s.data(), got.data(), int64_t(n), isa);
            for (size_t i = 0; i < n; i++) {
                uint32_t u;
                std::memcpy(&u, &f32s[i], 4);
                ASSERT_EQ(got[i], wz_f32_to_bf16(f32s[i])) << "f32 bits " << std::hex << u;
            }
            ASSERT_EQ(got[n], 0xabcd);
        }
    }
}

// One input with its expected result for each integer type. The results are doubles because a
// double holds every i32 exactly, which a float does not.
struct IntCase {
    float in;
    double i32, i8, u8;
};

TEST_F(TypesTest, FloatToIntegerTruncatesSaturatesAndMapsNaNToZero) {
    // Truncation goes toward zero on both sides (2.9 gives 2, -2.9 gives -2), then the type's
    // range limits the result: 128 stays 128 as i32 and u8 but becomes 127 as i8, and negative
    // inputs give 0 as u8.
    const IntCase cases[] = {
        {0.0f, 0, 0, 0},          {2.9f, 2, 2, 2},
        {-2.9f, -2, -2, 0},       {127.5f, 127, 127, 127},
        {128.0f, 128, 127, 128},  {255.9f, 255, 127, 255},
        {256.0f, 256, 127, 255},  {-129.0f, -129, -128, 0},
        {3e9f, 2147483647, 127, 255}, {-3e9f, -2147483648.0, -128, 0},
        {kInf, 2147483647, 127, 255}, {-kInf, -2147483648.0, -128, 0},
        {kNaN, 0, 0, 0},
    };
    std::vector<float> in;
    for (const auto &c : cases) in.push_back(c.in);
    for (int type : {WZ_TYPE_I32, WZ_TYPE_I8, WZ_TYPE_U8}) {
        wz_tensor *t = wz_new_tensor_1d(cpu, WZ_TYPE_F32, int64_t(in.size()));
        std::memcpy(wz_tensor_get_ptr(t), in.data(), in.size() * 4);
        t = wz_convert(t, type);
        for (size_t i = 0; i < in.size(); i++) {
            double want = type == WZ_TYPE_I32 ? cases[i].i32 : type == WZ_TYPE_I8 ? cases[i].i8 : cases[i].u8;
            double got;
            // The integers are read straight from storage. wzt::values goes through f32, where
            // 2147483647 would turn into 2147483648.
            const char *p = static_cast<const char *>(wz_tensor_get_ptr(t));
            if (type == WZ_TYPE_I32) got = reinterpret_cast<const int32_t *>(p)[i];
            else if (type == WZ_TYPE_I8) got = reinterpret_cast<const int8_t *>(p)[i];
            else got = reinterpret_cast<const uint8_t *>(p)[i];
            EXPECT_EQ(got, want) << "input " << in[i] << " to " << wz_type_name(type);
        }
        wz_free_tensor(t);
    }
}

TEST_F(TypesTest, IntegerConversionsSaturateAndStayExact) {
    wz_tensor *t = wz_new_tensor_1d(cpu, WZ_TYPE_I32, 5);
    int32_t *p = static_cast<int32_t *>(wz_tensor_get_ptr(t));
    // 16777217 is 2^24 + 1, the first positive integer that f32 cannot hold, so it reveals any
    // detour through f32.
    const int32_t in[] = {-300, -1, 100, 300, 16777217};
    std::memcpy(p, in, sizeof in);
    // Both conversions get duplicates because t is still needed as the source of the copy below.
    wz_tensor *u8 = wz_convert(wz_dup_tensor(t), WZ_TYPE_U8);
    wz_tensor *i8 = wz_convert(wz_dup_tensor(t), WZ_TYPE_I8);
    const uint8_t *pu = static_cast<const uint8_t *>(wz_tensor_get_ptr(u8));
    const int8_t *pi = static_cast<const int8_t *>(wz_tensor_get_ptr(i8));
    EXPECT_EQ((std::vector<int>{pu[0], pu[1], pu[2], pu[3], pu[4]}), (std::vector<int>{0, 0, 100, 255, 255}));
    EXPECT_EQ((std::vector<int>{pi[0], pi[1], pi[2], pi[3], pi[4]}), (std::vector<int>{-128, -1, 100, 127, 127}));
    // i32 -> i32 through a copy keeps values beyond 2^24 exact.
    wz_tensor *c = wz_new_tensor_1d(cpu, WZ_TYPE_I32, 5);
    wz_tensor_copy(c, t);
    // A copy by way of f32 would give 16777216 here.
    EXPECT_EQ(static_cast<int32_t *>(wz_tensor_get_ptr(c))[4], 16777217);
    for (wz_tensor *x : {t, u8, i8, c}) wz_free_tensor(x);
}

TEST_F(TypesTest, ConvertToTheSameTypeReturnsTheTensor) {
    wz_tensor *t = wz_new_tensor_1d(cpu, WZ_TYPE_BF16, 4);
    // No new handle is made, so t is freed exactly once.
    EXPECT_EQ(wz_convert(t, WZ_TYPE_BF16), t);
    wz_free_tensor(t);
}

TEST_F(TypesTest, ConvertOfAStridedViewKeepsLogicalOrder) {
    wz_tensor *t = wzt::make(cpu, WZ_TYPE_F32, {5, 4}, [](int64_t i) { return double(i); });
    // The slice keeps t with the test, and the conversion consumes the view. Rows 1 and 2 of each
    // column of 5 are selected: 1, 2 from the first column, 6, 7 from the second, and so on,
    // packed together in the result.
    wz_tensor *v = wz_convert(wz_slice_alias(t, 0, 1, 3), WZ_TYPE_F16);
    EXPECT_EQ(wzt::values(v), (std::vector<double>{1, 2, 6, 7, 11, 12, 16, 17}));
    EXPECT_TRUE(wz_tensor_is_contiguous(v));
    wz_free_tensor(t);
    wz_free_tensor(v);
}

// ---------------------------------------------------------------------------
// Copies.

TEST_F(TypesTest, CopyConvertsBetweenTypesAndLayouts) {
    // The values 0 to 5.5 in halves are exact in bf16 and f16, so the comparisons below need no
    // tolerance.
    wz_tensor *src = wzt::make(cpu, WZ_TYPE_F32, {3, 4}, [](int64_t i) { return 0.5 * double(i); });
    wz_tensor *dst = wz_new_tensor_2d(cpu, WZ_TYPE_BF16, 4, 3); // same count, other shape
    wz_tensor_copy(dst, src);
    EXPECT_EQ(wzt::values(dst), wzt::values(src));
    // Into a strided view of a larger tensor.
    wz_tensor *big = wz_new_tensor_2d(cpu, WZ_TYPE_F16, 6, 4);
    wz_tensor *view = wz_slice_alias(big, 0, 2, 5);
    wz_tensor_copy(view, src);
    std::vector<double> b = wzt::values(big);
    for (int64_t c = 0; c < 4; c++)
        for (int64_t r = 0; r < 6; r++) {
            // View row r - 2 of column c comes from source element (r - 2) + 3 * c; row 3, column
            // 2 gives 0.5 * 7 = 3.5. Rows outside the view keep the zeros of the new tensor.
            double want = (r >= 2 && r < 5) ? 0.5 * double((r - 2) + 3 * c) : 0.0;
            EXPECT_EQ(b[size_t(r + 6 * c)], want) << r << "," << c;
        }
    for (wz_tensor *x : {src, dst, big, view}) wz_free_tensor(x);
}

// Copies between tensors of one type and shape are byte copies: whole
// tensors (in pieces on the threads when large), packed rows into a view of
// a larger tensor and out of one.
TEST_F(TypesTest, SameTypeCopiesKeepEveryByte) {
    struct Case {
        int type;
        int64_t n0, n1;
        bool dst_view, src_view;
    };
    const Case cases[] = {
        {WZ_TYPE_F32, 1000, 700, false, false},  // several pieces of 1 MiB
        {WZ_TYPE_BF16, 96, 5, false, false},
        {WZ_TYPE_BF8, 96, 7, false, false},
        {WZ_TYPE_BF4, 2048, 300, false, false},
        {WZ_TYPE_BF4, 64, 9, true, false},
        {WZ_TYPE_BF8, 40, 9, false, true},
        {WZ_TYPE_F16, 33, 9, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(wz_type_name(c.type)) + " " + std::to_string(c.n0) + "x" + std::to_string(c.n1));
        // Views take columns 2 .. 2 + n1 of a tensor of n1 + 5 columns.
        auto make = [&](bool view, int salt) {
            wz_tensor *f = wzt::make(cpu, WZ_TYPE_F32, {c.n0, view ? c.n1 + 5 : c.n1},
                                     [&](int64_t i) { return wzt::noise(i, salt); });
            wz_tensor *t = wz_convert(f, c.type);
            if (!view) return t;
            // The view holds a reference to the storage, so the parent's handle can go at once and
            // the caller has a single handle to free.
            wz_tensor *v = wz_slice_alias(t, 1, 2, 2 + c.n1);
            wz_free_tensor(t);
            return v;
        };
        // Different salts give the two tensors different contents, so a copy that did nothing
        // would be noticed.
        wz_tensor *src = make(c.src_view, 1), *dst = make(c.dst_view, 2);
        wz_tensor_copy(dst, src);
        // Byte strides of the columns and the bytes of one.
        const bool packed = c.type == WZ_TYPE_BF8 || c.type == WZ_TYPE_BF4;
        // Strides are counted in elements for plain types but in bytes for the quantized ones. A
        // unit of 1 for the latter lets the same pointer arithmetic serve both.
        const int64_t es = packed ? 1 : c.type == WZ_TYPE_F32 ? 4 : 2;
        // A plain column has n0 * es bytes, such as 33 * 2 = 66 for the f16 case. For a packed
        // column the stride gives its size in bytes.
        const int64_t row = packed ? wz_tensor_get_stride(src, 1) : c.n0 * es;
        for (int64_t j = 0; j < c.n1; j++) {
            const char *a = static_cast<const char *>(wz_tensor_get_ptr(src)) + j * es * wz_tensor_get_stride(src, 1);
            const char *b = static_cast<const char *>(wz_tensor_get_ptr(dst)) + j * es * wz_tensor_get_stride(dst, 1);
            ASSERT_EQ(std::memcmp(a, b, size_t(row)), 0) << "column " << j;
        }
        wz_free_tensor(src);
        wz_free_tensor(dst);
    }
}

TEST_F(TypesTest, CopySliceWithinOneTensorIsOverlapSafe) {
    // A cache-like tensor (d, heads, positions, rows); shift positions 3..9 to 0..6 and back.
    for (int dir = 0; dir < 2; dir++) {
        wz_tensor *t = wzt::make(cpu, WZ_TYPE_F32, {2, 2, 10, 2}, [](int64_t i) { return double(i); });
        std::vector<double> before = wzt::values(t);
        // Direction 0 moves positions 3..9 down to 0..6, direction 1 moves 0..6 up to 3..9. The
        // ranges share positions 3..6, so a plain ascending loop would overwrite sources it has
        // yet to read when moving up.
        int64_t dst0 = dir ? 3 : 0, src0 = dir ? 0 : 3;
        wz_tensor_copy_slice(t, t, 2, dst0, 7, src0);
        std::vector<double> after = wzt::values(t);
        for (int64_t r = 0; r < 2; r++)
            for (int64_t p = 0; p < 10; p++)
                for (int64_t e = 0; e < 4; e++) {
                    int64_t idx = e + 4 * p + 40 * r;
                    // One position holds 2 * 2 = 4 elements and one row 10 * 4 = 40. In direction
                    // 1, position 5 must hold what position 2 held before; positions outside the
                    // target range must be unchanged.
                    double want = (p >= dst0 && p < dst0 + 7) ? before[size_t(e + 4 * (p - dst0 + src0) + 40 * r)]
                                                              : before[size_t(idx)];
                    ASSERT_EQ(after[size_t(idx)], want) << "dir " << dir << " p " << p;
                }
        wz_free_tensor(t);
    }
}

TEST_F(TypesTest, CopyVecCopiesEveryPair) {
    wz_tensor *cache = wz_new_tensor_3d(cpu, WZ_TYPE_BF16, 3, 8, 2);
    wz_tensor *src = wzt::make(cpu, WZ_TYPE_F32, {3, 2, 2}, [](int64_t i) { return double(i + 1); });
    wz_tensor *dsts[2], *srcs[2];
    for (int r = 0; r < 2; r++) {
        // Two slices in turn select row r and then positions 4 and 5 of the cache. The
        // intermediate handle can be freed because the second view keeps the storage alive.
        wz_tensor *row = wz_slice_alias(cache, 2, r, r + 1);
        dsts[r] = wz_slice_alias(row, 1, 4, 6);
        wz_free_tensor(row);
        srcs[r] = wz_slice_alias(src, 2, r, r + 1);
    }
    wz_tensor_copy_vec(dsts, srcs, 2);
    std::vector<double> c = wzt::values(cache);
    for (int r = 0; r < 2; r++)
        for (int p = 0; p < 2; p++)
            for (int e = 0; e < 3; e++)
                EXPECT_EQ(c[size_t(e + 3 * (4 + p) + 24 * r)], double(e + 3 * p + 6 * r + 1));
    for (int r = 0; r < 2; r++) {
        wz_free_tensor(dsts[r]);
        wz_free_tensor(srcs[r]);
    }
    wz_free_tensor(cache);
    wz_free_tensor(src);
}

TEST_F(TypesTest, CopyWithDifferentCountsStops) {
    wz_tensor *a = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 3);
    wz_tensor *b = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 4);
    // The statement runs in a child process that is expected to die, so both handles are still
    // live in this one and must be freed.
    EXPECT_DEATH(wz_tensor_copy(a, b), "element counts differ");
    wz_free_tensor(a);
    wz_free_tensor(b);
}

TEST_F(TypesTest, MovesBetweenCpuDevicesKeepTheTensor) {
    wz_device *other = wz_new_cpu_device(ctx);
    wz_tensor *t = wzt::make(cpu, WZ_TYPE_F32, {3}, [](int64_t i) { return double(i); });
    // The move consumes t, so its result has to replace it. The second device belongs to the
    // context and is released in TearDown with it.
    t = wz_tensor_to_device(t, other);
    t = wz_tensor_to_cpu_device(t);
    EXPECT_EQ(wzt::values(t), (std::vector<double>{0, 1, 2}));
    wz_free_tensor(t);
}

TEST_F(TypesTest, FillSetsEveryElementOfAView) {
    wz_tensor *t = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 3, 3);
    wz_tensor *v = wz_slice_alias(t, 1, 1, 2);
    wz_tensor_set_f32(v, -1e38f);
    // Only column 1 may change; the zeros on either side show that the fill stays inside the view.
    // The expected values carry the f suffix so that they are rounded just as the stored ones are.
    EXPECT_EQ(wzt::values(t), (std::vector<double>{0, 0, 0, -1e38f, -1e38f, -1e38f, 0, 0, 0}));
    wz_free_tensor(v);
    wz_free_tensor(t);
}
