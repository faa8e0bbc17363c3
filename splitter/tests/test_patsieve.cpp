// Tests of the regular-expression engine: bytecode layouts, compiler
// messages and limits, the matcher against a table made with node's RegExp
// (tests/gen_match_table.mjs) at every text width, the deliberate differences
// from ECMAScript, and the property sets against the Unicode 14.0 npm package.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "patsieve.h"

namespace {

using bytes = std::vector<uint8_t>;
using units = std::vector<uint32_t>;

// Owns one compile result. The bytecode goes back through free, so whatever psv_compile returns
// has to come from the malloc family. Moving is cheap and copying is ruled out by the unique_ptr,
// so helpers take it by const reference. As a condition it tells success from failure, which is
// how the tests write ASSERT_TRUE(c).
struct compiled {
    std::unique_ptr<uint8_t, decltype(&free)> bc{nullptr, &free};
    int32_t len = 0;
    std::string msg;
    explicit operator bool() const { return bc != nullptr; }
};

compiled compile(const std::string &pattern, int flags, void *opaque = nullptr)
{
    compiled c;
    char msg[128];
    // The buffer is filled with a visible letter first, so a compile that succeeds without writing
    // a terminator would leave x's in the message. The golden test relies on this when it expects
    // an empty message after a success.
    memset(msg, 'x', sizeof msg);
    // The length is passed apart from the characters, so a pattern may hold a 0 byte. opaque is
    // null for ordinary compiles; the limit tests hand in a psv_limits through it.
    c.bc.reset(psv_compile(&c.len, msg, sizeof msg, pattern.data(), pattern.size(), flags, opaque));
    c.msg = msg;
    return c;
}

std::string compile_error(const std::string &pattern, int flags)
{
    compiled c = compile(pattern, flags);
    // An empty string means that the pattern compiled, so one comparison covers both outcomes. The
    // bytecode is released on return.
    return c ? "" : c.msg;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Room for a space, two digits and the terminator, the longest piece written per byte.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Reads four bytes, lowest first, at any alignment. The top byte is made unsigned before the
// shift, because 0x80 or more shifted by 24 would not fit a signed int. F5 FF FF FF gives
// 0xFFFFFFF5, which a caller casting to int32_t reads as -11.
uint32_t u32at(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Readable listing of the code, one instruction per ";".
std::string disasm(const compiled &c)
{
    // Indexed by opcode value, so the order has to follow the REOP_ numbering exactly: the golden
    // bytes 0A, 0B and 0C are entries 10, 11 and 12, that is SUCCEED, OPEN and CLOSE. An opcode
    // inserted into the engine's list needs its name at the same place here.
    static const char *names[REOP_COUNT] = {
        "NONE", "CHAR", "CHAR32", "ANY_BUT_NL", "ANY", "LINE_START", "LINE_END", "JUMP",
        "FORK_JUMP", "FORK_NEXT", "SUCCEED", "OPEN", "CLOSE", "CLEAR", "DEC_JNZ", "PUSH",
        "POP", "EDGE", "NOT_EDGE", "BACKREF", "BACKREF_BACK", "CLASS", "CLASS32", "LOOK",
        "LOOK_NOT", "PUSH_POS", "JUMP_IF_MOVED", "STEP_BACK", "REPEAT"};
    // Bytes 3 to 6 of the header hold the length of the code alone. The end is taken from there
    // and not from c.len, because a block of group names may follow the code and would otherwise
    // be listed as instructions.
    const uint8_t *p = c.bc.get() + PSV_HEADER_SIZE, *end = p + u32at(c.bc.get() + 3);
    std::string s;
    while (p < end) {
        int op = *p;
        if (!s.empty())
            s += "; ";
        s += names[op];
        // Each case sets the whole length of its instruction, opcode byte included. A wrong length
        // puts the walk out of step, and operand bytes would then be printed as opcodes.
        size_t size;
        switch (op) {
        case REOP_CHAR_U16: s += " " + std::to_string(p[1] | p[2] << 8); size = 3; break;
        case REOP_CHAR_U32: s += " " + std::to_string(u32at(p + 1)); size = 5; break;
        case REOP_JUMP: case REOP_FORK_JUMP_FIRST: case REOP_FORK_NEXT_FIRST:
        case REOP_DEC_JUMP_NZ: case REOP_LOOK: case REOP_LOOK_NOT: case REOP_JUMP_IF_MOVED:
            // Distances are signed and count from the end of the instruction. In "FORK_NEXT 8;
            // CHAR 97; JUMP 3; CHAR 98" the 8 steps over a CHAR of 3 bytes and a JUMP of 5,
            // landing on the second CHAR.
            s += " " + std::to_string(static_cast<int32_t>(u32at(p + 1))); size = 5; break;
        case REOP_PUSH_VALUE: s += " " + std::to_string(u32at(p + 1)); size = 5; break;
        case REOP_GROUP_OPEN: case REOP_GROUP_CLOSE: case REOP_MATCH_GROUP_TEXT:
        case REOP_MATCH_GROUP_TEXT_BACKWARD:
            s += " " + std::to_string(p[1]); size = 2; break;
        case REOP_GROUPS_CLEAR:
            s += " " + std::to_string(p[1]) + " " + std::to_string(p[2]); size = 3; break;
        case REOP_CLASS_U16: case REOP_CLASS_U32: {
            // A 16-bit count of ranges, then an inclusive low and high bound for each: 2 bytes a
            // bound in the narrow form, 4 in the wide one. Two narrow ranges therefore take 3 + 2
            // * 4 = 11 bytes.
            int n = p[1] | p[2] << 8;
            bool wide = op == REOP_CLASS_U32;
            for (int i = 0; i < n; i++) {
                const uint8_t *e = p + 3 + i * (wide ? 8 : 4);
                uint32_t lo = wide ? u32at(e) : (e[0] | e[1] << 8);
                uint32_t hi = wide ? u32at(e + 4) : (e[2] | e[3] << 8);
                s += " " + std::to_string(lo) + "-" + std::to_string(hi);
            }
            size = 3 + n * (wide ? 8 : 4);
            break;
        }
        case REOP_REPEAT_ATOM:
            // The operands are the length of the repeated body, the least and greatest count, and
            // the characters one round consumes. For "a*" they are 4 0 2147483647 1: the body is a
            // CHAR of 3 bytes and its own SUCCEED, and the largest int stands for no upper bound.
            s += " " + std::to_string(u32at(p + 1)) + " " + std::to_string(u32at(p + 5)) + " " +
                 std::to_string(static_cast<int32_t>(u32at(p + 9))) + " " +
                 std::to_string(u32at(p + 13));
            // Only the record's own 17 bytes are skipped, so the body is listed after it as
            // ordinary instructions, ending in its SUCCEED.
            size = 17;
            break;
        // Opcodes without operands. A new opcode that has operands must get a case of its own, or
        // this branch would read them as code.
        default: size = 1; break;
        }
        p += size;
    }
    return s;
}

// A subject encoded at a width: 0 bytes, 1 UTF-16 units, 2 code points.
bytes encode(const units &u, int width)
{
    bytes b;
    for (uint32_t c : u) {
        if (width == 0) {
            // Keeps the low 8 bits only, so width 0 suits just subjects whose units are all at
            // most 0xFF.
            b.push_back(static_cast<uint8_t>(c));
        } else if (width == 1) {
            // One element makes one 16-bit unit, low byte first. Nothing is split into surrogates
            // here; a character above U+FFFF must already be two elements of the subject.
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(static_cast<uint8_t>(c >> 8));
        } else {
            for (int k = 0; k < 4; k++)
                b.push_back(static_cast<uint8_t>(c >> (8 * k)));
        }
    }
    return b;
}

// The outcome of one psv_exec call: r is 1 for a match, 0 for none and negative for a failure. The
// groups are filled only for a match, as indices in units of the subject and not in bytes.
struct match_result {
    int r = 0;
    std::vector<std::pair<int, int>> groups;  // -1, -1 for an unset group
};

match_result run(const compiled &c, const units &subject, int width, int start = 0,
                 void *opaque = nullptr)
{
    bytes text = encode(subject, width);
    text.reserve(4);  // a real buffer also for an empty subject
    // The count includes group 0, the whole match, and each group needs a start and an end
    // pointer.
    int n = psv_capture_count(c.bc.get());
    std::vector<const uint8_t *> cap(2 * n, nullptr);
    match_result m;
    // Start and length count units of the given width, while the captures come back as byte
    // pointers into text.
    m.r = psv_exec(cap.data(), c.bc.get(), text.data(), start, static_cast<int32_t>(subject.size()),
                   width, opaque);
    if (m.r == 1) {
        // Pointer differences are divided by the unit size to get indices: at width 2 a capture 8
        // bytes into the text is index 2. This has to happen before returning, since the pointers
        // refer to the local buffer.
        const int unit = width == 0 ? 1 : width == 1 ? 2 : 4;
        for (int g = 0; g < n; g++) {
            // A group counts as set only when both of its ends are, so one that was opened but not
            // closed shows as unset.
            if (!cap[2 * g] || !cap[2 * g + 1])
                m.groups.push_back({-1, -1});
            else
                m.groups.push_back({static_cast<int>((cap[2 * g] - text.data()) / unit),
                                    static_cast<int>((cap[2 * g + 1] - text.data()) / unit)});
        }
    }
    return m;
}

std::string show(const match_result &m)
{
    // Gives every outcome a text of its own, so comparing strings also tells a failed run from a
    // missing match. A match of "(a)|b" on "b" reads "[0,1][unset]".
    if (m.r != 1)
        return m.r == 0 ? "none" : "error";
    std::string s;
    for (auto [a, b] : m.groups)
        s += a < 0 ? "[unset]" : "[" + std::to_string(a) + "," + std::to_string(b) + "]";
    return s;
}

// Takes each char32_t as one unit unchanged. Tests at width 1 therefore spell a surrogate pair as
// two escapes, such as D83D followed by DE00.
units utf32(const std::u32string &s) { return units(s.begin(), s.end()); }

std::string match(const std::string &pattern, int flags, const std::u32string &subject,
                  int width = 2, int start = 0)
{
    // A compile failure is returned as text, so a table row shows the compiler's message in place
    // of a match result.
    compiled c = compile(pattern, flags);
    if (!c)
        return "compile error: " + c.msg;
    return show(run(c, utf32(subject), width, start));
}

constexpr int U = PSV_FLAG_UNICODE, Y = PSV_FLAG_STICKY, I = PSV_FLAG_IGNORECASE,
              M = PSV_FLAG_MULTILINE;

// ---------------------------------------------------------------------------

TEST(PatsieveBytecode, GoldenEncodings)
{
    struct row {
        const char *pattern;
        int flags;
        // The whole output in hex: a flag byte, the capture count, a stack depth, four bytes of
        // code length, then the code. Without the sticky flag the code begins with a search loop:
        // 08 06 00 00 00 is a fork over the 6 bytes that follow, 04 consumes one character, and 07
        // F5 FF FF FF jumps back 11 bytes to the fork. With it, "a" needs 8 bytes of code in place
        // of 19.
        const char *bytes;
    } rows[] = {
        {"a", Y, "20 01 00 08 00 00 00 0B 00 01 61 00 0C 00 0A"},
        {"a", 0, "00 01 00 13 00 00 00 08 06 00 00 00 04 07 F5 FF FF FF 0B 00 01 61 00 0C 00 0A"},
        {"", Y, "20 01 00 05 00 00 00 0B 00 0C 00 0A"},
        {"a*", Y,
         "20 01 00 1A 00 00 00 0B 00 1C 04 00 00 00 00 00 00 00 FF FF FF 7F 01 00 00 00 01 61 00 0A "
         "0C 00 0A"},
        // Caller bits of 128 and more are not stored.
        {"", Y | 0x180, "20 01 00 05 00 00 00 0B 00 0C 00 0A"},
    };
    for (const auto &r : rows) {
        compiled c = compile(r.pattern, r.flags);
        ASSERT_TRUE(c) << r.pattern << ": " << c.msg;
        EXPECT_EQ(c.msg, "");
        EXPECT_EQ(hex(c.bc.get(), c.len), r.bytes) << r.pattern << " flags " << r.flags;
        EXPECT_EQ(psv_group_name_block(c.bc.get()), nullptr);
        // The header keeps the low seven bits of the caller's flags. Sticky with 0x180 added comes
        // back as plain sticky, the 20 at the start of that row.
        EXPECT_EQ(psv_bytecode_flags(c.bc.get()), r.flags & 0x7F);
    }
}

TEST(PatsieveBytecode, Layouts)
{
    struct row {
        // Rows with a counted group show how loops are built. "(a){2,3}" pushes 2 and runs the
        // body until DEC_JNZ reaches zero, then pushes 1 for the optional round, whose DEC_JNZ -17
        // goes back to the fork so that each extra round stays a choice. Greedy loops try the body
        // first and lazy ones the way out, which is why "*" and "*?" use opposite forks.
        const char *pattern;
        int flags;
        // In the narrow class form an upper bound of 65535 means "and everything above", so "[^]"
        // is CLASS 0-65535. A class that really ends at U+FFFF must take the wide form, as the
        // CLASS32 65535-65535 row shows. The empty class has no ranges at all and becomes a CHAR32
        // with the value 4294967295.
        const char *code;
    } rows[] = {
        // The atom starts with a fork: not known to consume, so the loop checks progress.
        {"(?:a|b)*", Y,
         "OPEN 0; FORK_NEXT 22; PUSH_POS; FORK_NEXT 8; CHAR 97; JUMP 3; CHAR 98; JUMP_IF_MOVED -27; "
         "CLOSE 0; SUCCEED"},
        // Two characters are a simple atom: one repetition record of width 2.
        {"(?:ab)*", Y, "OPEN 0; REPEAT 7 0 2147483647 2; CHAR 97; CHAR 98; SUCCEED; CLOSE 0; SUCCEED"},
        {"(?:ab)*?", Y, "OPEN 0; FORK_JUMP 11; CHAR 97; CHAR 98; JUMP -16; CLOSE 0; SUCCEED"},
        {"(a)*", Y, "OPEN 0; CLEAR 1 1; FORK_NEXT 12; OPEN 1; CHAR 97; CLOSE 1; JUMP -17; CLOSE 0; SUCCEED"},
        {"(a){0}", Y, "OPEN 0; CLEAR 1 1; CLOSE 0; SUCCEED"},
        {"x{0}", Y, "OPEN 0; CLOSE 0; SUCCEED"},
        {"(?:a|b)+", Y,
         "OPEN 0; FORK_NEXT 8; CHAR 97; JUMP 3; CHAR 98; FORK_NEXT 22; PUSH_POS; FORK_NEXT 8; CHAR 97; "
         "JUMP 3; CHAR 98; JUMP_IF_MOVED -27; CLOSE 0; SUCCEED"},
        {"(a)+", Y, "OPEN 0; OPEN 1; CHAR 97; CLOSE 1; FORK_JUMP -12; CLOSE 0; SUCCEED"},
        {"(a){2,3}", Y,
         "OPEN 0; PUSH 2; OPEN 1; CHAR 97; CLOSE 1; DEC_JNZ -12; POP; PUSH 1; FORK_NEXT 12; OPEN 1; "
         "CHAR 97; CLOSE 1; DEC_JNZ -17; POP; CLOSE 0; SUCCEED"},
        {"(a)?", Y, "OPEN 0; CLEAR 1 1; FORK_NEXT 7; OPEN 1; CHAR 97; CLOSE 1; CLOSE 0; SUCCEED"},
        {"(a){0,3}?", Y,
         "OPEN 0; CLEAR 1 1; PUSH 3; FORK_JUMP 12; OPEN 1; CHAR 97; CLOSE 1; DEC_JNZ -17; POP; "
         "CLOSE 0; SUCCEED"},
        {"a|b|c", Y,
         "OPEN 0; FORK_NEXT 21; FORK_NEXT 8; CHAR 97; JUMP 3; CHAR 98; JUMP 3; CHAR 99; CLOSE 0; SUCCEED"},
        // Lookbehind: terms last to first, each character between two steps back.
        {"(?<=a(b))", Y,
         "OPEN 0; LOOK 15; CLOSE 1; STEP_BACK; CHAR 98; STEP_BACK; OPEN 1; STEP_BACK; CHAR 97; "
         "STEP_BACK; SUCCEED; CLOSE 0; SUCCEED"},
        {"(?<!\\1(a))", Y,
         "OPEN 0; LOOK_NOT 12; CLOSE 1; STEP_BACK; CHAR 97; STEP_BACK; OPEN 1; BACKREF_BACK 1; "
         "SUCCEED; CLOSE 0; SUCCEED"},
        {"[^]", Y, "OPEN 0; CLASS 0-65535; CLOSE 0; SUCCEED"},
        {"[]", Y, "OPEN 0; CHAR32 4294967295; CLOSE 0; SUCCEED"},
        {"[\\u{10000}]", Y | U, "OPEN 0; CLASS32 65536-65536; CLOSE 0; SUCCEED"},
        {"[\\u{FFFF}]", Y | U, "OPEN 0; CLASS32 65535-65535; CLOSE 0; SUCCEED"},
        {"[^a]", Y | U, "OPEN 0; CLASS 0-96 98-65535; CLOSE 0; SUCCEED"},
        {"\\u{10FFFF}", Y | U, "OPEN 0; CHAR32 1114111; CLOSE 0; SUCCEED"},
        {"\\uD83D\\uDE00", Y | U, "OPEN 0; CHAR32 128512; CLOSE 0; SUCCEED"},
        {"\\uD83D\\uDE00", Y, "OPEN 0; CHAR 55357; CHAR 56832; CLOSE 0; SUCCEED"},
        {"[a-c]", Y | I, "OPEN 0; CLASS 65-67 97-99; CLOSE 0; SUCCEED"},
        {"[A-C]", Y | I | U, "OPEN 0; CLASS 65-67 97-99; CLOSE 0; SUCCEED"},
        {"k", Y | I, "OPEN 0; CHAR 75; CLOSE 0; SUCCEED"},
        {"K", Y | I | U, "OPEN 0; CHAR 107; CLOSE 0; SUCCEED"},
        {"\\0", Y | U, "OPEN 0; CHAR 0; CLOSE 0; SUCCEED"},
        {"\\12", Y, "OPEN 0; CHAR 10; CLOSE 0; SUCCEED"},
        {"\\47", Y, "OPEN 0; CHAR 39; CLOSE 0; SUCCEED"},
        {"\\k<n>(?<n>x)", Y, "OPEN 0; BACKREF 1; OPEN 1; CHAR 120; CLOSE 1; CLOSE 0; SUCCEED"},
        {"a{,5}", Y,
         "OPEN 0; CHAR 97; CHAR 123; CHAR 44; CHAR 53; CHAR 125; CLOSE 0; SUCCEED"},
        {"(?=a)*", Y,
         "OPEN 0; FORK_NEXT 15; PUSH_POS; LOOK 4; CHAR 97; SUCCEED; JUMP_IF_MOVED -20; CLOSE 0; SUCCEED"},
    };
    for (const auto &r : rows) {
        compiled c = compile(r.pattern, r.flags);
        ASSERT_TRUE(c) << r.pattern << ": " << c.msg;
        // The listing is compared as a whole, so changing the size of an instruction also changes
        // the jump distances expected in many rows.
        EXPECT_EQ(disasm(c), r.code) << r.pattern;
    }
    // In legacy mode "\u{41}" is "u" repeated 41 times.
    compiled c = compile("\\u{41}", Y);
    EXPECT_EQ(disasm(c), "OPEN 0; REPEAT 4 41 41 1; CHAR 117; SUCCEED; CLOSE 0; SUCCEED");
}

TEST(PatsieveBytecode, HeaderAndNameBlock)
{
    // The middle group has no name, and the last name holds an escape that must be stored decoded.
    // Together they check that the names stay lined up with the group numbers.
    compiled c = compile("(?<first>a)(b)(?<z\\u0301>c)", U);
    ASSERT_TRUE(c) << c.msg;
    EXPECT_EQ(psv_capture_count(c.bc.get()), 4);
    EXPECT_EQ(psv_bytecode_flags(c.bc.get()), U | PSV_FLAG_NAMED_GROUPS);
    const char *names = psv_group_name_block(c.bc.get());
    ASSERT_NE(names, nullptr);
    // The name block runs to the end of the bytecode, so its length is the total less its offset.
    // The 11 bytes are "first" and its 0, a lone 0 for the unnamed group, and z, the two UTF-8
    // bytes of U+0301 and a 0. The length is given outright because the text contains zeros.
    EXPECT_EQ(std::string(names, c.len - (names - reinterpret_cast<char *>(c.bc.get()))),
              std::string("first\0\0z\xCC\x81\0", 11));
    compiled plain = compile("(a)(b)", U | 1 | 64);
    EXPECT_EQ(psv_bytecode_flags(plain.bc.get()), U | 1 | 64);
    EXPECT_EQ(psv_group_name_block(plain.bc.get()), nullptr);
    // The third header byte gives the stack depth the loops need. A plain sequence needs none, and
    // a one-character repetition such as a{2} keeps its count in its own record, so only loops
    // around larger atoms add to it.
    EXPECT_EQ(static_cast<int>(plain.bc.get()[2]), 0);
    compiled counted = compile("(?:a{2}){3}", U);  // the inner count is a REPEAT_ATOM
    EXPECT_EQ(static_cast<int>(counted.bc.get()[2]), 1);
    // The alternation keeps the inner loop from becoming a repetition record, so both loops push a
    // counter and the depth is 2.
    compiled nested = compile("(?:(?:a|b){2}){3}", U);
    EXPECT_EQ(static_cast<int>(nested.bc.get()[2]), 2);
}

TEST(PatsieveCompiler, Messages)
{
    struct row {
        const char *pattern;
        int flags;
        // Wording is compared exactly. The flags matter as much as the pattern: "a{,5}" is an
        // error in unicode mode but literal text without it, and "(?=a)*" is refused only in
        // unicode mode.
        const char *msg;
    } rows[] = {
        {"[a", 0, "unexpected end"},
        {"a\\", 0, "unexpected end"},
        {"a\\", U, "unexpected end"},
        {"\\q", U, "invalid escape sequence in regular expression"},
        {"\\-", U, "invalid escape sequence in regular expression"},
        {"[\\-]", U, "invalid escape sequence in regular expression"},
        {"\\u{110000}", U, "invalid escape sequence in regular expression"},
        {"\\x4", U, "invalid escape sequence in regular expression"},
        {"\\c1", U, "invalid escape sequence in regular expression"},
        {"[\\c_]", U, "invalid escape sequence in regular expression"},
        {"\\00", U, "invalid decimal escape in regular expression"},
        {"\\2(a)", U, "back reference out of range in regular expression"},
        {"\\pL", U, "expecting '{' after \\p"},
        {"\\p{Foo}", U, "unknown unicode property name"},
        {"\\p{Lu=x}", U, "unknown unicode property name"},
        {"\\p{aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}", U,
         "unknown unicode property name"},
        {"\\p{sc=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}", U,
         "unknown unicode property value"},
        {"\\p{L", U, "expecting '}'"},
        {"\\p{sc=Foo}", U, "unknown unicode script"},
        {"\\p{scx=Foo}", U, "unknown unicode script"},
        {"\\p{gc=Foo}", U, "unknown unicode general category"},
        {"\xC3", U, "malformed unicode char"},
        {"a\xFF", 0, "malformed unicode char"},
        {"\xF0\x9F\x98\x80", 0, "malformed unicode char"},
        {"(?", 0, "invalid group"},
        {"(?a)", 0, "invalid group"},
        {"(?<1>a)", 0, "invalid group name"},
        {"(?<>a)", U, "invalid group name"},
        {"(?<a)", U, "invalid group name"},
        {"(?<n>x)(?<n>y)", 0, "duplicate group name"},
        {"\\k", U, "expecting group name"},
        {"(?<n>a)\\k", 0, "expecting group name"},
        {"\\k<1>", U, "invalid group name"},
        {"\\k<m>(?<n>a)", U, "group name not defined"},
        {"(", 0, "expecting ')'"},
        {"(a", U, "expecting ')'"},
        {"a{2", U, "expecting '}'"},
        {"{", U, "syntax error"},
        {"}", U, "syntax error"},
        {"]", U, "syntax error"},
        {"*a", 0, "nothing to repeat"},
        {"a|+", 0, "nothing to repeat"},
        {"a**", 0, "nothing to repeat"},
        {"^*", 0, "nothing to repeat"},
        {"\\b+", U, "nothing to repeat"},
        {"(?<=a)*", 0, "nothing to repeat"},
        {"(?=a)*", U, "nothing to repeat"},
        {"{1,2}", 0, "nothing to repeat"},
        {"a{2,1}", 0, "invalid repetition count"},
        {"a{,5}", U, "invalid repetition count"},
        {"[z-a]", 0, "invalid class range"},
        {"[\\d-z]", U, "invalid class range"},
        {"[a-\\w]", U, "invalid class range"},
        {")", 0, "extraneous characters at the end"},
        {"a)b", U, "extraneous characters at the end"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(compile_error(r.pattern, r.flags), r.msg) << r.pattern << " flags " << r.flags;

    // The message is cut to the buffer and always terminated; out length 0.
    for (int size : {1, 5, 128}) {
        char msg[128];
        memset(msg, 'x', sizeof msg);
        // Starts at a nonzero value so that the check for 0 proves the failed compile wrote it.
        int32_t n = 7;
        EXPECT_EQ(psv_compile(&n, msg, size, "(", 1, 0, nullptr), nullptr);
        EXPECT_EQ(n, 0);
        // One byte of the buffer is kept for the terminator: size 1 gives an empty string, size 5
        // gives "expe", and 128 holds the whole message.
        EXPECT_EQ(std::string(msg), std::string("expecting ')'").substr(0, size - 1));
    }
}

TEST(PatsieveCompiler, LegacyReadings)
{
    struct row {
        const char *pattern;
        // Only the instructions between the opening and closing of group 0. In "[\\c1]" the
        // digit's code 49 keeps its low five bits, giving 17. In "\\400" the octal escape stops at
        // \40, which is 32, because a third digit would pass 255; the 0 left over is the character
        // 48.
        const char *code;
    } rows[] = {
        {"\\c1", "CHAR 92; CHAR 99; CHAR 49"},
        {"[\\c1]", "CLASS 17-17"},
        {"\\8", "CHAR 56"},
        {"\\k", "CHAR 107"},
        {"\\k<n>", "CHAR 107; CHAR 60; CHAR 110; CHAR 62"},
        {"\\p{L}", "CHAR 112; CHAR 123; CHAR 76; CHAR 125"},
        {"\\x4", "CHAR 120; CHAR 52"},
        {"\\-", "CHAR 45"},
        {"{", "CHAR 123"},
        {"a{", "CHAR 97; CHAR 123"},
        {"}]", "CHAR 125; CHAR 93"},
        {"[\\d-z]", "CLASS 45-45 48-57 122-122"},
        {"\\0009", "CHAR 0; CHAR 57"},
        {"\\377", "CHAR 255"},
        {"\\400", "CHAR 32; CHAR 48"},
    };
    for (const auto &r : rows) {
        compiled c = compile(r.pattern, Y);
        ASSERT_TRUE(c) << r.pattern << ": " << c.msg;
        std::string d = disasm(c);
        // Cuts off "OPEN 0; ", 8 characters, and "; CLOSE 0; SUCCEED", 18 characters. Each row has
        // to produce at least one instruction, since the two separators overlap when nothing lies
        // between them.
        EXPECT_EQ(d.substr(8, d.size() - 8 - 18), r.code) << r.pattern;
    }
}

TEST(PatsieveCompiler, Limits)
{
    std::string groups;
    // 254 groups and group 0 make 255, the most that the one-byte count in the header can hold.
    // One more group, named or not, has to be refused.
    for (int i = 0; i < 254; i++)
        groups += "()";
    compiled c = compile(groups, 0);
    ASSERT_TRUE(c) << c.msg;
    EXPECT_EQ(psv_capture_count(c.bc.get()), 255);
    EXPECT_EQ(compile_error(groups + "()", 0), "too many captures");
    EXPECT_EQ(compile_error(groups + "(?<n>)", 0), "too many captures");

    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; i++)
            s += "(?:";
        // The innermost alternation is too complex for a repetition record, so each {2} around it
        // needs a counter on the stack. The counted body is emitted once, so the code grows by a
        // fixed amount per level and the depth limit is met before the size limit.
        s += "(?:a|b)";
        for (int i = 0; i < levels; i++)
            s += "){2}";
        return s;
    };
    compiled deep = compile(nested(255), U);
    ASSERT_TRUE(deep) << deep.msg;
    EXPECT_EQ(static_cast<int>(deep.bc.get()[2]), 255);
    EXPECT_EQ(compile_error(nested(256), U), "too many imbricated quantifiers");

    // 122 bytes is the longest group name accepted; the second check adds a single letter.
    std::string name(122, 'n');
    EXPECT_EQ(compile_error("(?<" + name + ">a)", U), "");
    EXPECT_EQ(compile_error("(?<" + name + "n>a)", U), "invalid group name");

    auto points = [](int n) {
        std::string s = "[";
        char b[32];
        for (int i = 0; i < n; i++) {
            // Takes every other code point, so no two neighbours can merge and n points stay n
            // ranges. The largest value, 2 * 65534, is still well below U+10FFFF.
            snprintf(b, sizeof b, "\\u{%X}", 2 * i);
            s += b;
        }
        return s + "]";
    };
    EXPECT_EQ(compile_error(points(65534), U), "");
    EXPECT_EQ(compile_error(points(65535), U), "too many ranges");
}

TEST(PatsieveCompiler, DeepNestingFailsCleanly)
{
    // Far deeper than the limit: an error, not a crash; run on a small stack.
    std::string deep;
    for (int i = 0; i < 100000; i++)
        deep += "(?:";
    std::string msg_a, msg_b, msg_c;
    // The messages are collected in strings outside the thread and read only after the join, so
    // the assertions run on the main thread.
    std::thread t([&] {
        msg_a = compile_error(deep, 0);
        std::string looks;
        for (int i = 0; i < 100000; i++)
            looks += "(?=";
        msg_b = compile_error(looks, U);
        std::string ok;
        for (int i = 0; i < 300; i++)
            ok += "(";
        ok = std::string(200, '(') + "a" + std::string(200, ')');
        msg_c = compile_error(ok, 0);
    });
    t.join();
    EXPECT_EQ(msg_a, "stack overflow");
    EXPECT_EQ(msg_b, "stack overflow");
    EXPECT_EQ(msg_c, "");
    psv_limits lim{};
    // Two nested groups fit in a depth of 3 and three do not. The fields left at zero set no
    // tighter limit of their own.
    lim.max_depth = 3;
    EXPECT_TRUE(compile("((a))", 0, &lim));
    EXPECT_EQ(compile("(((a)))", 0, &lim).msg, "stack overflow");
}

TEST(PatsieveCompiler, CodeSizeIsCapped)
{
    // Each level copies its atom: the code doubles per level.
    std::string p = "(?:a|b)";
    // "+" around an atom that is not simple emits it once as the required round and once more
    // inside the loop. Forty levels would mean about 2^40 copies, so the compiler has to give up
    // during growth and not after it.
    for (int i = 0; i < 40; i++)
        p = "(?:" + p + ")+";
    EXPECT_EQ(compile_error(p, U), "out of memory");
    psv_limits lim{};
    // Each letter costs 3 bytes of code. 600 letters need 1800 bytes and pass the cap, while 250
    // need 750 and leave room for the header, the search loop and group 0.
    lim.max_code_bytes = 1000;
    EXPECT_EQ(compile(std::string(600, 'a'), 0, &lim).msg, "out of memory");
    EXPECT_TRUE(compile(std::string(250, 'a'), 0, &lim));
}

TEST(PatsieveCompiler, AllocationFailureIsReported)
{
    psv_limits lim{};
    lim.alloc_fail_after = 1;
    EXPECT_EQ(compile("\\p{L}", U, &lim).msg, "out of memory");
    // The struct also carries the running count of allocations, so it is cleared before the next
    // compile; otherwise the count of the first would carry over.
    lim = {};
    lim.alloc_fail_after = 1;
    EXPECT_EQ(compile("[ab]", U, &lim).msg, "out of memory");
}

TEST(PatsieveCompiler, NoReadPastTheEnd)
{
    // Patterns cut out of a larger buffer: the bytes after the end must not count.
    struct row {
        const char *buffer;
        size_t len;
        int flags;
        const char *msg;
    } rows[] = {
        {"a\\b", 2, 0, "unexpected end"},
        {"[a]", 2, 0, "unexpected end"},
        {"(?<n>)", 4, U, "invalid group name"},
        {"\\k<n>(?<n>a)", 4, U, "invalid group name"},
        {"\\u{41}", 5, U, "invalid escape sequence in regular expression"},
        {"\\p{L}", 4, U, "expecting '}'"},
        {"a{2}", 3, U, "expecting '}'"},
        {"\\12(a)", 3, U, "back reference out of range in regular expression"},
        {"\xC3\xA9", 1, U, "malformed unicode char"},
    };
    for (const auto &r : rows) {
        // The copy has no terminator, so the compiler can rely on the length alone. In most rows
        // the next byte of the longer buffer would have completed the construct: "a{2" lacks only
        // its brace.
        std::unique_ptr<char[]> copy(new char[r.len]);
        memcpy(copy.get(), r.buffer, r.len);  // exact size: the sanitizer sees any over-read
        char msg[128];
        int32_t n;
        uint8_t *bc = psv_compile(&n, msg, sizeof msg, copy.get(), r.len, r.flags, nullptr);
        EXPECT_EQ(bc, nullptr) << r.buffer;
        // Does nothing when the expectation above holds, and releases the bytecode when it does
        // not.
        free(bc);
        EXPECT_EQ(std::string(msg), r.msg) << r.buffer;
    }
    // A 0 byte inside the pattern is the character U+0000.
    compiled c = compile(std::string("a\0b", 3), Y);
    EXPECT_EQ(disasm(c), "OPEN 0; CHAR 97; CHAR 0; CHAR 98; CLOSE 0; SUCCEED");
}

TEST(PatsieveCompiler, WhiteSpace)
{
    // The set of ECMAScript's \s, with both ends of the run U+2000 to U+200A. The second list
    // takes near misses: U+200B directly after that run, and U+0085, which Unicode calls white
    // space and ECMAScript does not. It also has a negative and a very large value, which must
    // simply answer 0.
    for (int32_t c : {9, 10, 11, 12, 13, 32, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000, 0xFEFF})
        EXPECT_EQ(psv_is_white_space(c), 1) << c;
    for (int32_t c : {0, 8, 14, 31, 33, 0x85, 0x180E, 0x200B, 0xFF00, -1, 0x7FFFFFFF})
        EXPECT_EQ(psv_is_white_space(c), 0) << c;
}

// ---------------------------------------------------------------------------
// The matcher against node's RegExp.

int flags_of(const std::string &f)
{
    int flags = 0;
    // A letter outside these five adds nothing, so other flags in the table are dropped silently.
    for (char c : f)
        flags |= c == 'i' ? I : c == 'm' ? M : c == 's' ? PSV_FLAG_DOTALL : c == 'u' ? U : c == 'y' ? Y : 0;
    return flags;
}

TEST(PatsieveMatcher, AgreesWithNodeAtEveryWidth)
{
    std::ifstream in(ZQ_SOURCE_DIR "/splitter/tests/data/match_table.jsonl");
    ASSERT_TRUE(in) << "missing match table";
    std::string line;
    int rows = 0, runs = 0, bad = 0;
    while (std::getline(in, line)) {
        // Each line is one object: pattern, flags, subject as UTF-16 units, start index and the
        // expected result. That result is an array of groups for a match, the string "error" when
        // node refuses the pattern, and anything else means no match.
        json_value v = json_parse(line.c_str());
        ASSERT_FALSE(json_is_error(v)) << line;
        std::string pattern = json_string_chars(json_get_property(v, "p"));
        std::string fl = json_string_chars(json_get_property(v, "f"));
        int flags = flags_of(fl);
        json_value s = json_get_property(v, "s");
        units u16;
        for (int i = 0; i < json_array_length(s); i++)
            u16.push_back(static_cast<uint32_t>(json_to_int64(json_array_item(s, i))));
        int start = static_cast<int>(json_to_int64(json_get_property(v, "i")));
        json_value m = json_get_property(v, "m");
        std::string want;
        const char *ms = json_string_chars(m);
        bool want_error = ms && std::string(ms) == "error";
        std::vector<int> want_idx;  // UTF-16 indices, -1 unset
        if (m.kind == JSON_KIND_ARRAY) {
            for (int g = 0; g < json_array_length(m); g++) {
                json_value p = json_array_item(m, g);
                // A group that took no part is not an array; it is kept as a pair of -1 so that
                // the positions in want_idx stay two per group.
                if (p.kind == JSON_KIND_ARRAY) {
                    want_idx.push_back(static_cast<int>(json_to_int64(json_array_item(p, 0))));
                    want_idx.push_back(static_cast<int>(json_to_int64(json_array_item(p, 1))));
                } else {
                    want_idx.push_back(-1);
                    want_idx.push_back(-1);
                }
            }
        }
        // Read before json_free, as m belongs to v. The pattern, flags, subject and indices have
        // been copied out by now for the same reason.
        bool matched = m.kind == JSON_KIND_ARRAY;
        json_free(v);
        rows++;
        compiled c = compile(pattern, flags);
        if (want_error) {
            EXPECT_FALSE(c) << "/" << pattern << "/" << fl << " compiles, node refuses it";
            continue;
        }
        if (!c) {
            ADD_FAILURE() << "/" << pattern << "/" << fl << ": " << c.msg;
            continue;
        }
        // Code points of the subject and the map from UTF-16 index to code-point index.
        units cps;
        // One entry more than there are units, since a match may end behind the last one. The
        // second unit of a pair keeps -1, because no code point starts there: for D83D DE00 the
        // map is 0, -1, 1.
        std::vector<int> to_cp(u16.size() + 1, -1);
        bool lone = false;
        for (size_t i = 0; i < u16.size();) {
            to_cp[i] = static_cast<int>(cps.size());
            uint32_t a = u16[i];
            if (a >= 0xD800 && a <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 &&
                u16[i + 1] <= 0xDFFF) {
                // Each half carries ten bits. D83D gives 0x3D and DE00 gives 0x200, joined to
                // 0xF600, and adding 0x10000 makes U+1F600.
                cps.push_back((((a & 0x3FF) << 10) | (u16[i + 1] & 0x3FF)) + 0x10000);
                i += 2;
            } else {
                lone = lone || (a >= 0xD800 && a <= 0xDFFF);
                cps.push_back(a);
                i++;
            }
        }
        to_cp[u16.size()] = static_cast<int>(cps.size());
        // True for pairs, which make the code points fewer than the units, and for lone halves,
        // which leave the counts equal.
        bool has_surrogates = cps.size() != u16.size() || lone;
        bool all_latin1 = true;
        for (uint32_t x : u16)
            all_latin1 = all_latin1 && x <= 0xFF;
        for (int width = 0; width <= 2; width++) {
            units subject = u16;
            std::vector<int> idx = want_idx;
            int st = start;
            // Bytes can stand for the subject only when every unit is at most 0xFF.
            if (width == 0 && !all_latin1)
                continue;
            if (width == 2) {
                // Without the unicode flag node matches the two halves of a pair separately, while
                // a 32-bit text holds one character there, so the results cannot be compared.
                if (has_surrogates && !(flags & U))
                    continue;
                if (lone)
                    continue;
                subject = cps;
                st = to_cp[start];
                // A start or group boundary between the halves of a pair has no index in code
                // points. Such a case is left to the 16-bit run.
                bool inside = st < 0;
                for (int &k : idx)
                    if (k >= 0) {
                        k = to_cp[k];
                        inside = inside || k < 0;
                    }
                if (inside)
                    continue;
            }
            match_result got = run(c, subject, width, st);
            runs++;
            match_result want_m;
            want_m.r = matched ? 1 : 0;
            for (size_t k = 0; k + 1 < idx.size(); k += 2)
                want_m.groups.push_back({idx[k], idx[k + 1]});
            // The counter goes up on every mismatch, but only the first 40 are printed, so a broad
            // failure stays readable while the final check on bad still sees all of them.
            if (show(got) != show(want_m) && ++bad <= 40)
                ADD_FAILURE() << "/" << pattern << "/" << fl << " width " << width << " start " << st
                              << " subject " << ::testing::PrintToString(subject) << ": got "
                              << show(got) << ", node " << show(want_m);
        }
    }
    // Floors on the number of rows and runs, so that a truncated table or an overeager skip above
    // cannot pass as success.
    EXPECT_GT(rows, 2000);
    EXPECT_GT(runs, 5000);
    EXPECT_EQ(bad, 0);
}

// Where the engine deliberately differs from ECMAScript, and the mended faults.
TEST(PatsieveMatcher, DeliberateDifferences)
{
    struct row {
        const char *pattern;
        int flags;
        std::u32string subject;
        int width, start;
        // Groups in order, as show prints them. For "(?:(a)|b)*" on "ab" the second round takes b,
        // and ECMAScript would then report group 1 as unset; here it keeps [0,1] from the first
        // round.
        const char *want;
    } rows[] = {
        // Captures are cleared once before a loop, not per iteration.
        {"(?:(a)|b)*", 0, U"ab", 2, 0, "[0,2][0,1]"},
        {"((a)|b)+", 0, U"ab", 2, 0, "[0,2][1,2][0,1]"},
        // An empty iteration leaves the loop and keeps its captures.
        {"(?:()|a)*", 0, U"", 2, 0, "[0,0][0,0]"},
        {"(?:()|a){0,2}", 0, U"", 2, 0, "[0,0][0,0]"},
        // \x{...} is accepted in unicode mode.
        {"\\x{41}\\x{1F600}", U, U"A\U0001F600", 2, 0, "[0,2]"},
        // A start inside a surrogate pair starts at its low half.
        {".", U, U"\xD83D\xDE00", 1, 1, "[1,2]"},
        // Word characters are ASCII only, also under unicode ignore-case.
        {"\\b", U | I, U"\u017F", 2, 0, "none"},
        // A back reference inside its own group, to a stale end: matches empty.
        {"(?:c(a\\1))*", 0, U"cacaca", 2, 0, "[0,6][5,6]"},
        // Greedy give-back never crosses where the repetition began.
        {"[^a]*(?=\\u{1F600})", U | Y, U"\xD83D\xDE00", 1, 1, "none"},
        {"[^a]*\\u{1F600}", U | Y, U"\xD83D\xDE00", 1, 1, "none"},
        {"[^a]*", U | Y, U"\xD83D\xDE00", 1, 1, "[1,2]"},
        // The empty class matches nothing, not even the unit 0xFFFFFFFF.
        {"[]", 0, U"\xFFFFFFFF", 2, 0, "none"},
        {"[^]", 0, U"\xFFFFFFFF", 2, 0, "[0,1]"},
        // Text before the start is seen by anchors and lookbehind.
        {"(?<=ab)c", 0, U"abc", 2, 2, "[2,3]"},
        {"\\Bb", Y, U"ab", 2, 1, "[1,2]"},
        {"^b", Y, U"ab", 2, 1, "none"},
        // 8-bit texts are Latin-1.
        {"[\\u{E9}]", U, U"\u00E9", 0, 0, "[0,1]"},
        {"\u00E9", 0, U"\u00E9", 0, 0, "[0,1]"},
        // 32-bit units above U+10FFFF are characters too.
        {"[^a]", U, U"\x7FFFFFFF", 2, 0, "[0,1]"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(match(r.pattern, r.flags, r.subject, r.width, r.start), r.want)
            << r.pattern << " width " << r.width;
}

TEST(PatsieveMatcher, BadArgumentsAreRejected)
{
    compiled c = compile("a", 0);
    const uint8_t text[4] = {'a', 'a', 'a', 'a'};
    // Two pointers are enough, as both patterns of this test have only group 0.
    const uint8_t *cap[2];
    EXPECT_EQ(psv_exec(cap, c.bc.get(), text, -1, 4, 0, nullptr), -1);
    EXPECT_EQ(psv_exec(cap, c.bc.get(), text, 5, 4, 0, nullptr), -1);
    EXPECT_EQ(psv_exec(cap, c.bc.get(), text, 0, -1, 0, nullptr), -1);
    EXPECT_EQ(psv_exec(cap, c.bc.get(), text, 0, 4, 3, nullptr), -1);
    EXPECT_EQ(psv_exec(cap, c.bc.get(), nullptr, 0, 4, 0, nullptr), -1);
    EXPECT_EQ(psv_exec(nullptr, c.bc.get(), text, 0, 4, 0, nullptr), -1);
    // A start equal to the length is valid and merely finds nothing, unlike the 5 above, which
    // lies past the end and is an error.
    EXPECT_EQ(psv_exec(cap, c.bc.get(), text, 4, 4, 0, nullptr), 0);
    // A NULL text of length 0 still gives group 0 a non-NULL position.
    compiled e = compile("", 0);
    EXPECT_EQ(psv_exec(cap, e.bc.get(), nullptr, 0, 0, 2, nullptr), 1);
    EXPECT_NE(cap[0], nullptr);
    EXPECT_EQ(cap[0], cap[1]);
}

TEST(PatsieveMatcher, LimitsReturnMinusOne)
{
    // The first record cannot be allocated.
    compiled fork = compile("a|ab", 0);
    psv_limits lim{};
    lim.alloc_fail_after = 1;
    EXPECT_EQ(run(fork, utf32(U"ab"), 2, 0, &lim).r, -1);
    compiled plain = compile("ab", Y);
    lim = {};
    lim.alloc_fail_after = 1;
    EXPECT_EQ(run(plain, utf32(U"ab"), 2, 0, &lim).r, 1);  // no choice point, no allocation
    // Confirms that the run above passed because it never asked for memory, not because the
    // failure was set too late.
    EXPECT_EQ(lim.n_allocs, 0);

    // A pathological pattern over a long subject ends at the stack cap, in bounded memory.
    compiled loop = compile("(?:a|ab)*c", Y);
    units subject(1 << 20, 'a');
    lim = {};
    // Every a leaves a way back to try, so records pile up with the length of the subject. A
    // million characters share 8 MiB, about 8 bytes each, and the run has to end with -1 and not
    // with a false "no match".
    lim.max_stack_bytes = 8 << 20;
    EXPECT_EQ(run(loop, subject, 2, 0, &lim).r, -1);
    // Zero lifts the small cap again. The same pattern then matches 500 times "ab" and the c, 1001
    // units in all.
    lim.max_stack_bytes = 0;
    units small;
    for (int i = 0; i < 500; i++)
        small.insert(small.end(), {'a', 'b'});
    small.push_back('c');
    EXPECT_EQ(show(run(loop, small, 2, 0, &lim)), "[0,1001]");

    // Exponential backtracking ends at the step budget.
    compiled expo = compile("(?:a|a)*b", 0);
    // Both branches take the same letter, so n letters can be split in 2^n ways before the missing
    // b is certain. Forty letters exhaust the million steps and give -1; five need few enough for
    // a true 0.
    lim = {};
    lim.max_steps = 1000000;
    EXPECT_EQ(run(expo, units(40, 'a'), 2, 0, &lim).r, -1);
    EXPECT_EQ(run(expo, units(5, 'a'), 2, 0, &lim).r, 0);
}

TEST(PatsieveMatcher, PartExamples)
{
    struct row {
        const char *pattern;
        int flags;
        std::u32string subject;
        int width;
        // Expected groups in the form show prints. "(?:a|)*b" and "(?:a?)*?b" on "c" are there for
        // termination: their bodies can match nothing, and the loop must still end.
        const char *want;
    } rows[] = {
        {"a|ab", 0, U"ab", 2, "[0,1]"},
        {"a*ab", 0, U"aaab", 2, "[0,4]"},
        {"(a)|b", 0, U"b", 2, "[0,1][unset]"},
        {"(?:(a)|b)\\1", 0, U"b", 2, "[0,1][unset]"},
        {"(?=(a))a", 0, U"a", 2, "[0,1][0,1]"},
        {"(?!(a))b", 0, U"b", 2, "[0,1][unset]"},
        {"b", 0, U"ab", 2, "[1,2]"},
        {"b", Y, U"ab", 2, "none"},
        {"a$", M, U"a\nb", 2, "[0,1]"},
        {"a$\\n", M, U"a\nb", 2, "[0,2]"},
        {"\\bfoo", 0, U"foo", 2, "[0,3]"},
        {"o\\b", 0, U"foo", 2, "[2,3]"},
        {"\\Bo", 0, U"foo", 2, "[1,2]"},
        {".", U, U"\xD83D\xDE00", 1, "[0,2]"},
        {".", 0, U"\xD83D\xDE00", 1, "[0,1]"},
        {"(?:a|)*b", 0, U"c", 2, "none"},
        {"(?:a?)*?b", 0, U"c", 2, "none"},
        {"k", I, U"K", 2, "[0,1]"},
        {"K", I | U, U"k", 2, "[0,1]"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(match(r.pattern, r.flags, r.subject, r.width), r.want) << r.pattern;
}

// ---------------------------------------------------------------------------
// Property sets against the npm package @unicode/unicode-14.0.0.

std::vector<uint32_t> class_bounds(const compiled &c)
{
    // Sticky pattern "\p{..}": OPEN 0, then the class.
    const uint8_t *p = c.bc.get() + PSV_HEADER_SIZE + 2;
    std::vector<uint32_t> b;
    // An empty set compiles to the CHAR32 that matches nothing, and has no bounds to list.
    if (*p == REOP_CHAR_U32)
        return b;
    int n = p[1] | p[2] << 8;
    bool wide = *p == REOP_CLASS_U32;
    for (int i = 0; i < n; i++) {
        const uint8_t *e = p + 3 + i * (wide ? 8 : 4);
        uint32_t lo = wide ? u32at(e) : (e[0] | e[1] << 8);
        uint32_t hi = wide ? u32at(e + 4) : (e[2] | e[3] << 8);
        // Bounds are turned from inclusive to half-open: a range of 65 to 90 becomes 65, 91. The
        // result is a list of points where membership switches, which makes it easy to compare and
        // to complement.
        b.push_back(lo);
        // An open top: 0xFFFF in the 16-bit form, 0xFFFFFFFF in the 32-bit one.
        b.push_back((wide ? hi == 0xFFFFFFFF : hi == 0xFFFF) ? 0xFFFFFFFF : hi + 1);
    }
    return b;
}

TEST(PatsieveProperties, MatchUnicode14Package)
{
    const std::string dir = ZQ_BINARY_DIR "/npm-ucd14";
    const std::string pkg = dir + "/node_modules/@unicode/unicode-14.0.0";
    // An installed package.json marks an earlier install, so npm runs only the first time in a
    // build directory. A machine without network skips the test and does not fail it.
    if (FILE *f = fopen((pkg + "/package.json").c_str(), "r")) {
        fclose(f);
    } else if (system(("npm install --no-audit --no-fund --silent --prefix " + dir +
                       " @unicode/unicode-14.0.0@2.0.7 > /dev/null 2>&1")
                          .c_str()) != 0) {
        GTEST_SKIP() << "npm package @unicode/unicode-14.0.0 could not be installed (npm unreachable?)";
    }
    const char *props =
        "ASCII,ASCII_Hex_Digit,Alphabetic,Any,Assigned,Bidi_Control,Bidi_Mirrored,Case_Ignorable,"
        "Cased,Changes_When_Casefolded,Changes_When_Casemapped,Changes_When_Lowercased,"
        "Changes_When_NFKC_Casefolded,Changes_When_Titlecased,Changes_When_Uppercased,Dash,"
        "Default_Ignorable_Code_Point,Deprecated,Diacritic,Emoji,Emoji_Component,Emoji_Modifier,"
        "Emoji_Modifier_Base,Emoji_Presentation,Extended_Pictographic,Extender,Grapheme_Base,"
        "Grapheme_Extend,Hex_Digit,IDS_Binary_Operator,IDS_Trinary_Operator,ID_Continue,ID_Start,"
        "Ideographic,Join_Control,Logical_Order_Exception,Lowercase,Math,Noncharacter_Code_Point,"
        "Pattern_Syntax,Pattern_White_Space,Quotation_Mark,Radical,Regional_Indicator,"
        "Sentence_Terminal,Soft_Dotted,Terminal_Punctuation,Unified_Ideograph,Uppercase,"
        "Variation_Selector,White_Space,XID_Continue,XID_Start";
    // The two macros are string literals, so the paths are fixed when the test is built. The
    // property names go to the script as a single comma-separated argument.
    std::string cmd = "node " ZQ_SOURCE_DIR "/text/tests/ucd_reference_npm.mjs " + pkg + " " + props;
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[65536];
    size_t n;
    // Reads to the end of the output before pclose, whose status then tells whether the script
    // succeeded.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    if (pclose(f) != 0)
        GTEST_SKIP() << "node could not read the package";
    std::istringstream lines(out);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream ss(line);
        std::string tag, kind, name;
        ss >> tag >> kind >> name;
        // Data lines read "set", a kind, a name and then the bounds; lines with another tag are
        // passed over.
        if (tag != "set")
            continue;
        std::vector<uint32_t> want;
        uint32_t x;
        // Takes numbers until the line runs out. A line without any leaves want empty, which
        // class_bounds also returns for an empty set.
        while (ss >> x)
            want.push_back(x);
        // Surrogates are code points too; the sets hold them as the package does.
        std::string pattern = kind == "gc"    ? "\\p{gc=" + name + "}"
                              : kind == "sc"  ? "\\p{sc=" + name + "}"
                              : kind == "scx" ? "\\p{Script_Extensions=" + name + "}"
                                              : "\\p{" + name + "}";
        compiled c = compile(pattern, U | Y);
        ASSERT_TRUE(c) << pattern << ": " << c.msg;
        EXPECT_EQ(class_bounds(c), want) << pattern;
        // Script sets are left out here because a lone name in \p{...} is looked up only among
        // general categories and binary properties.
        if (kind == "gc" || kind == "prop") {
            // The complement and the lone-name form.
            compiled inv = compile("\\P{" + name + "}", U | Y);
            ASSERT_TRUE(inv) << name << ": " << inv.msg;
            std::vector<uint32_t> ib = class_bounds(inv);
            std::vector<uint32_t> w2;
            if (want.empty() || want[0] != 0)
                w2.push_back(0);
            // The complement of a list of switching points is the same list with 0 toggled at the
            // front and 0xFFFFFFFF at the back. {65, 91} becomes {0, 65, 91, 0xFFFFFFFF}, an empty
            // set becomes {0, 0xFFFFFFFF}, and the full set becomes empty. The added bool skips
            // the leading 0 when there is one.
            w2.insert(w2.end(), want.begin() + (!want.empty() && want[0] == 0), want.end());
            if (w2.back() == 0xFFFFFFFF)
                w2.pop_back();
            else
                w2.push_back(0xFFFFFFFF);
            EXPECT_EQ(ib, w2) << "\\P{" << name << "}";
        }
        checked++;
    }
    // 53 is the number of names in props; the rest is a floor for the general categories and for
    // the two kinds of script sets. It catches a script that ends early but still reports success.
    EXPECT_GE(checked, 38 + 2 * 150 + 53);
}

}  // namespace

namespace {

// The sentence splitter's patterns ("%s" is the language's class text).
const char *const kSplitterPatterns[] = {
    "[?!\u061F\\x{0964}\\x{0965}] +(['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[%s])",
    "\\.[\\.]+ +(['\"(\\[\u00BF\u00A1\\p{Pi}]*[%s])",
    "[?!\u061F\\.\\x{0964}\\x{0965}][ ]*[\\x{300d}\\x{300f}'\"\\)\\]\\p{Pf}]+ +(['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[ ]*[%s])",
    "[?!\u061F\\.\\x{0964}\\x{0965}] +([\\x{300d}\\x{300f}'\"\\(\\[\u00BF\u00A1\\p{Pi}]+[ ]*[%s])",
    "[\\x{3002}\\x{ff0e}\\x{FF1F}\\x{FF01}]+\\s*[\"\\x{201d}\\x{201e}\\x{300d}\\x{300f}]?\\s*()",
    "[\\.?!\u061F] *(\\p{Unified_Ideograph})",
    "(?:[\\.\\?!\\x{06d4}]|\\.\\.+)['\"\\x{201e}\\x{bb}\\(\\[\u00BF\u00A1\\p{Pf}]*\\s+(['\"\\x{201e}\\x{bb}\\(\\[\u00BF\u00A1\\p{Pi}]*[\\x{0600}-\\x{06ff}])",
    "([\\p{Alphabetic}\\p{Decimal_Number}\\.-]*)(['\"\\)\\]%%\\p{Pf}]*)\\.+$",
    "(\\.)[\\p{Upper}-]+(\\.+)$",
    "^\\(?(([0-9]+)|([ivx]+)|([A-Za-z]))\\)?\\.$",
    "^([ ]*['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[ ]*[0-9%s])",
    "^[0-9]+",
};

std::string format_rule(const std::string &fmt, const std::string &cls)
{
    std::string out;
    for (size_t i = 0; i < fmt.size(); i++) {
        if (fmt[i] == '%' && i + 1 < fmt.size()) {
            // Does the little of printf that the patterns need: "%s" becomes the class text and
            // "%%" a single percent sign. A percent sign at the very end is copied as it is.
            out += fmt[i + 1] == 's' ? cls : std::string(1, fmt[i + 1]);
            i++;
        } else {
            out += fmt[i];
        }
    }
    return out;
}

}  // namespace

TEST(PatsieveCompiler, SplitterPatternsCompile)
{
    const char *scripts[] = {"", "Devanagari", "Gujarati", "Bengali", "Kannada", "Malayalam", "Oriya",
                             "Gurmukhi", "Tamil", "Telugu", "Hangul", "Arabic", "Hebrew"};
    for (const char *sc : scripts) {
        // With "Hangul" this gives \p{Upper}0-9\p{sc=Hangul}, text to stand inside a bracketed
        // class. The parentheses around the conditional are needed, since + binds tighter than ?:.
        std::string cls = std::string("\\p{Upper}0-9") + (*sc ? std::string("\\p{sc=") + sc + "}" : "");
        // Every pattern is tried with every script, both searching and sticky: 13 classes, 12
        // patterns and 2 flag sets make 312 compiles.
        for (const char *fmt : kSplitterPatterns)
            for (int flags : {U, U | Y}) {
                std::string p = format_rule(fmt, cls);
                EXPECT_EQ(compile_error(p, flags), "") << p << " flags " << flags;
            }
    }
    // Rule 3 finds a sentence after a closing quotation mark.
    std::string rule3 = format_rule(kSplitterPatterns[2], "\\p{Upper}0-9");
    // The sticky match starts at the exclamation mark, index 13, and takes the closing quotation
    // mark at 14 and the space at 15. Group 1 begins at 16, the T of "Then", which is where the
    // new sentence starts.
    EXPECT_EQ(match(rule3, U | Y, U"He said \u201CStop!\u201D Then", 2, 13), "[13,17][16,17]");
}
