// UTF-8 conversion and validation, checked against Python's codec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ref_helper.h"
#include "toolbox.h"

namespace {

using support_test::hex;
using support_test::unhex;

// The list holds ints so that values such as 0xC0 can be written without a narrowing error where
// char is signed. Appending char by char also keeps zero bytes.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += (char)c;
    return s;
}

// The rows pair the last value of each length with the first of the next, such as 0x7FF with 2
// bytes and 0x800 with 3. Values from 2^31 on have no form and give length 0.
TEST(Utf8Encode, Lengths) {
    struct row {
        uint32_t c;
        int len;
    };
    const row rows[] = {{0, 1},         {0x7F, 1},      {0x80, 2},       {0x7FF, 2},
                        {0x800, 3},     {0xFFFF, 3},    {0x10000, 4},    {0x1FFFFF, 4},
                        {0x200000, 5},  {0x3FFFFFF, 5}, {0x4000000, 6},  {0x7FFFFFFF, 6},
                        {0x80000000, 0}, {0xFFFFFFFF, 0}};
    for (const row& r : rows) {
        uint8_t out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(utf8_encode_char(out, r.c), r.len) << std::hex << r.c;
        if (r.len == 0) {
            // A refused value must leave the output untouched, which the 0xAA fill makes visible.
            EXPECT_EQ(out[0], 0xAA) << "wrote for " << std::hex << r.c;
        }
    }
    uint8_t out[6];
    // The longest form carries 31 bits: one in the lead byte, giving 0xFC | 1 = 0xFD, and six in
    // each of the five followers.
    ASSERT_EQ(utf8_encode_char(out, 0x7FFFFFFF), 6);
    EXPECT_EQ(std::string((char*)out, 6), bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}));
    // The smallest five-byte value has no bits in its lead byte. Its single set bit, bit 21, lands
    // in the first follower as 0x80 | 0x08 = 0x88.
    ASSERT_EQ(utf8_encode_char(out, 0x200000), 5);
    EXPECT_EQ(std::string((char*)out, 5), bytes({0xF8, 0x88, 0x80, 0x80, 0x80}));
}

// The reference file is one run of encodings in code point order without separators, so the two
// sides stay in step only as long as every length agrees.
TEST(Utf8Encode, EveryCodePointMatchesPython) {
    support_test::temp_dir tmp;
    std::string path = tmp.file("all.bin");
    int rc = support_test::run_reference({"encode_all", path});
    // A result of -1 is treated as a missing interpreter and skips the test; any other nonzero
    // result fails it.
    if (rc == -1) GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(rc, 0);
    size_t n = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char* ref = file_read_rest(&n, f);
    std::fclose(f);
    ASSERT_NE(ref, nullptr);
    size_t pos = 0;
    // The loop runs through the surrogates as well, so the reference has to hold their three-byte
    // forms too.
    for (uint32_t c = 0; c < 0x110000; c++) {
        uint8_t out[6];
        int len = utf8_encode_char(out, c);
        // The bound is checked first, so that the comparison cannot read past a reference file
        // that is too short.
        ASSERT_LE(pos + (size_t)len, n);
        ASSERT_EQ(std::memcmp(out, ref + pos, (size_t)len), 0) << "U+" << std::hex << c;
        pos += (size_t)len;
    }
    // Bytes left over in the reference would mean that it encodes more than the loop produced.
    EXPECT_EQ(pos, n);
    std::free(ref);
}

TEST(Utf8Decode, EveryCodePointRoundTrips) {
    auto check = [](uint32_t c) {
        // Six bytes hold the longest sequence; the seventh is for the stray follower placed behind
        // it.
        uint8_t out[7];
        int len = utf8_encode_char(out, c);
        out[len] = 0x80;  // a stray follower after the sequence must not be read
        const uint8_t* next = nullptr;
        int got = utf8_decode_char(out, len, &next);
        // The value alone is not enough: next must also point just behind the sequence, or a
        // caller walking through text would lose its place.
        if ((uint32_t)got != c || next != out + len) {
            ADD_FAILURE() << "value " << std::hex << c;
            return false;
        }
        return true;
    };
    // The loop ends at the first failure, because a broken decoder would otherwise report over a
    // million values.
    for (uint32_t c = 0; c < 0x110000; c++)
        if (!check(c)) return;
    // The historical forms beyond U+10FFFF, sampled up to 2^31 - 1.
    for (uint64_t c = 0x110000; c < 0x80000000u; c += 0x3FF1)
        if (!check((uint32_t)c)) return;
    for (uint32_t c : {0x1FFFFFu, 0x200000u, 0x3FFFFFFu, 0x4000000u, 0x7FFFFFFFu}) check(c);
}

// Two readings are compared: the decoder takes surrogates and values up to 2^31 - 1, while
// utf8_is_valid refuses both. Both refuse overlong forms, such as C1 BF, which would decode to
// 0x7F although one byte is enough for that.
TEST(Utf8Decode, Table) {
    struct row {
        std::string in;
        int avail;
        int lenient;  // code point, -1 when invalid
        int used;     // bytes consumed on success
        int strict;   // utf8_is_valid of the whole input
    };
    const row rows[] = {
        {"A", 1, 'A', 1, 1},
        {"A", 0, 'A', 1, 1},  // an ASCII byte is read whatever the count says
        {bytes({0xC0, 0x80}), 2, -1, 0, 0},                    // overlong NUL
        {bytes({0xC1, 0xBF}), 2, -1, 0, 0},                    // overlong 0x7F
        {bytes({0xC2, 0x80}), 2, 0x80, 2, 1},
        {bytes({0xE0, 0x9F, 0xBF}), 3, -1, 0, 0},              // overlong 0x7FF
        {bytes({0xE2, 0x82, 0xAC}), 3, 0x20AC, 3, 1},
        {bytes({0xE2, 0x82, 0xAC}), 2, -1, 0, 1},              // cut off by the count
        {bytes({0xE2, 0x28, 0xAC}), 3, -1, 0, 0},              // bad follower
        {bytes({0xED, 0xA0, 0x80}), 3, 0xD800, 3, 0},          // surrogate: lenient only
        {bytes({0xED, 0xBF, 0xBF}), 3, 0xDFFF, 3, 0},
        {bytes({0xEE, 0x80, 0x80}), 3, 0xE000, 3, 1},
        {bytes({0xF0, 0x8F, 0xBF, 0xBF}), 4, -1, 0, 0},        // overlong 0xFFFF
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), 4, 0x10FFFF, 4, 1},
        {bytes({0xF4, 0x90, 0x80, 0x80}), 4, 0x110000, 4, 0},  // above U+10FFFF
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), 4, 0x1FFFFF, 4, 0},
        {bytes({0xF8, 0x87, 0xBF, 0xBF, 0xBF}), 5, -1, 0, 0},  // overlong 5-byte
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), 5, 0x200000, 5, 0},
        {bytes({0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF}), 6, -1, 0, 0},
        {bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), 6, 0x4000000, 6, 0},
        {bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), 6, 0x7FFFFFFF, 6, 0},
        {bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), 5, -1, 0, 0},
        {bytes({0x80}), 1, -1, 0, 0},                          // lone follower
        {bytes({0xBF}), 1, -1, 0, 0},
        {bytes({0xFE}), 1, -1, 0, 0},
        {bytes({0xFF}), 1, -1, 0, 0},
        {bytes({0xC3}), 1, -1, 0, 0},                          // cut off by the end
    };
    for (const row& r : rows) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r.in.data());
        const uint8_t* next = nullptr;
        int got = utf8_decode_char(p, r.avail, &next);
        EXPECT_EQ(got, r.lenient) << hex(r.in) << " avail " << r.avail;
        if (r.lenient < 0) {
            // Since next starts as null, this shows that a failed decode does not touch the
            // caller's pointer.
            EXPECT_EQ(next, nullptr) << "out pointer moved for " << hex(r.in);
        } else {
            EXPECT_EQ(next, p + r.used) << hex(r.in);
        }
        // The validity check sees the whole input and ignores avail. A row whose count cuts the
        // input short is checked only if it expects a valid result, as the complete E2 82 AC does.
        if (r.avail == (int)r.in.size() || r.strict == 1) {
            EXPECT_EQ(utf8_is_valid(p, r.in.size()), r.strict) << hex(r.in);
        }
    }
    EXPECT_EQ(utf8_is_valid(reinterpret_cast<const uint8_t*>(""), 0), 1);
    // With a length of 0 the pointer is not read, so null is allowed here.
    EXPECT_EQ(utf8_is_valid(static_cast<const uint8_t*>(nullptr), 0), 1);
}

// Decoding keeps everything before the first bad or cut-off sequence and drops the rest, so "ab",
// FF, "cd" gives two values. It uses the lenient reading, which is why a surrogate and 0x200000
// come through.
TEST(Utf8ToCodePoints, StopsAtTheFirstFailure) {
    struct row {
        std::string in;
        std::vector<uint32_t> expected;
    };
    const row rows[] = {
        {"", {}},
        {"a" + bytes({0xE2}), {0x61}},
        {bytes({0xE2}), {}},
        {bytes({0xFF}) + "abc", {}},
        {"ab" + bytes({0xFF}) + "cd", {0x61, 0x62}},
        {"x" + bytes({0xE2, 0x82, 0xAC}) + "y" + bytes({0xF0, 0x9F, 0x98, 0x80}),
         {0x78, 0x20AC, 0x79, 0x1F600}},
        {bytes({0xED, 0xA0, 0x80, 0xF8, 0x88, 0x80, 0x80, 0x80}), {0xD800, 0x200000}},
        {std::string("a\0b", 3), {0x61, 0, 0x62}},
    };
    for (const row& r : rows) {
        // The pointer starts out as a non-null dummy, so finding null afterwards proves that the
        // function stored it.
        uint32_t* out = reinterpret_cast<uint32_t*>(1);
        size_t n = utf8_to_code_points(&out, r.in.data(), r.in.size());
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), r.expected) << hex(r.in);
        if (r.expected.empty()) {
            EXPECT_EQ(out, nullptr) << hex(r.in);
        }
        // The array belongs to the caller; for an empty result this is free(nullptr), which does
        // nothing.
        std::free(out);
    }
}

// Values that cannot be encoded are passed over without ending the conversion, so the 'b' after
// 0x80000000 is still written.
TEST(CodePointsToUtf8, Table) {
    struct row {
        std::vector<uint32_t> in;
        std::string expected;
    };
    const row rows[] = {
        {{}, ""},
        {{0x61, 0x20AC, 0x1F600}, "a" + bytes({0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
        {{0x61, 0x80000000, 0x62}, "ab"},  // values of 2^31 and more contribute nothing
        {{0}, std::string("\0", 1)},
        {{0xD800}, bytes({0xED, 0xA0, 0x80})},
    };
    for (const row& r : rows) {
        char* out = nullptr;
        size_t n = code_points_to_utf8(&out, r.in.data(), r.in.size());
        // Even an empty result has a block, because the terminator is always stored. The returned
        // length leaves that terminator out.
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, n), r.expected);
        EXPECT_EQ(out[n], 0);
        std::free(out);
    }
}

// Each line holds the input in hex, a space, the verdict as one digit, another space and the
// repaired text in hex. The same input thus checks both the validator and the repair.
TEST(Utf8IsValid, AgreesWithPythonOnRandomBytes) {
    support_test::temp_dir tmp;
    std::string path = tmp.file("utf8.txt");
    int rc = support_test::run_reference({"utf8", "20240501", "200000", path});
    if (rc == -1) GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(rc, 0);
    auto lines = support_test::read_lines(path);
    // A short file would let the test pass on fewer samples, so the count is checked before any
    // line is used.
    ASSERT_EQ(lines.size(), 200000u);
    int mismatches = 0, valid = 0, repairs = 0;
    for (const auto& line : lines) {
        size_t sp = line.find(' ');
        // A single dot stands for the empty string, which would otherwise leave nothing before the
        // space.
        std::string in = line.substr(0, sp) == "." ? "" : unhex(line.substr(0, sp));
        int expected = line[sp + 1] - '0';
        valid += expected;
        int got = utf8_is_valid(reinterpret_cast<const uint8_t*>(in.data()), in.size());
        // The counter goes up on each mismatch, but only the first ten are printed; the totals are
        // checked after the loop.
        if (got != expected && ++mismatches <= 10)
            ADD_FAILURE() << hex(in) << ": ours " << got << ", Python " << expected;
        // The repair replaces what Python's decoder replaces, piece by piece.
        const std::string h = line.substr(sp + 3);
        const std::string want = h == "." ? "" : unhex(h);
        size_t n = 0;
        char* fixed = utf8_repair(in.data(), in.size(), &n);
        if (std::string(fixed, n) != want && ++repairs <= 10)
            ADD_FAILURE() << hex(in) << ": repaired " << hex(std::string(fixed, n)) << ", Python " << h;
        EXPECT_EQ(fixed[n], 0);
        std::free(fixed);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(repairs, 0);
    // If nearly all samples had the same verdict, a validator that always gave that answer would
    // hardly be noticed. At least a tenth of the 200000 must fall on either side.
    EXPECT_GT(valid, 20000);  // both verdicts well represented
    EXPECT_LT(valid, 180000);
}

}  // namespace
