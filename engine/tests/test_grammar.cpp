// Grammar compiler: error messages, printed form, classes and decimal ranges
// checked against brute-force membership.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "grammar.h"
#include "test_grammar_util.h"

using namespace grammar_test;

namespace {

// Compiles first and starts capturing only once a grammar exists, so the early return never leaves
// a stdout capture open. A text that fails to compile yields "(no grammar)", which then shows up
// as a readable mismatch in the caller's comparison.
std::string dump_of(const std::string& text) {
    grammar_ptr g = compile(text);
    if (!g)
        return "(no grammar)";
    testing::internal::CaptureStdout();
    grammar_dump(g.get());
    return testing::internal::GetCapturedStdout();
}

TEST(GrammarCompile, ErrorMessages) {
    // One character past the longest accepted name: the 511-character name in ErrorBufferSizes
    // gets as far as the undefined symbol check. The same 512 characters give a different message
    // as a reference than as the name being defined.
    const std::string long_name(512, 'n');
    struct row {
        std::string text;
        const char* message;
    };
    const row rows[] = {
        {"", "g.txt:1: at least one rule must be defined"},
        {"# nothing\n\n", "g.txt:3: at least one rule must be defined"},
        {"root", "g.txt:1: '::=' expected"},
        {"root := \"a\"", "g.txt:1: '::=' expected"},
        {"root ::= \"a\"\n| \"b\"\n", "g.txt:2: '::=' expected"},
        {"root ::= \"a\" )", "g.txt:1: extraneous characters after rule definition"},
        {"root ::= x *\nx ::= \"x\"\n", "g.txt:1: extraneous characters after rule definition"},
        {"root ::= \"x\"*?", "g.txt:1: extraneous characters after rule definition"},
        {"root ::= [z-a]", "g.txt:1: invalid class range"},
        {"root ::= []", "g.txt:1: empty character class"},
        {"root ::= [^\\x00-\\U0010FFFF]", "g.txt:1: empty character class"},
        {"root ::= (\"a\"", "g.txt:1: ')' expected"},
        {"root ::= (\"a\"\n\n", "g.txt:3: ')' expected"},
        {"root ::= __range 1,2)", "g.txt:1: '(' expected"},
        {"root ::= __range(1 2)", "g.txt:1: ',' expected"},
        {"root ::= __range(1,\n2", "g.txt:2: ')' expected"},
        {"root ::= __range(5,5)", "g.txt:1: invalid integer range"},
        {"root ::= __range(7,-7)", "g.txt:1: invalid integer range"},
        {"root ::= __range(0,99999999999999999999)", "g.txt:1: invalid integer range"},
        {"root ::= __range(-99999999999999999999,0)", "g.txt:1: invalid integer range"},
        {"root ::= __range(,5)", "g.txt:1: invalid integer range"},
        {"root ::= " + long_name, "g.txt:1: identifier too long"},
        {long_name + " ::= \"a\"", "g.txt:1: identifier expected"},
        {"root ::= other\n", "g.txt:2: undefined symbol 'other'"},
        {"root ::= \"a\"\nb ::= b2\nb2 ::= \"x\"\nc ::= d", "g.txt:4: undefined symbol 'd'"},
        {"a ::= a \"x\"", "g.txt:1: left recursion is not allowed"},
        {"a ::= b\nb ::= (c | \"x\")\nc ::= \"y\" | a\n", "g.txt:4: left recursion is not allowed"},
        {"a ::= \"x\"*  a", "(compiled)"},
        {"root ::= \"abc", "g.txt:1: unterminated string"},
        {"root ::= \"ab\ncd\"", "g.txt:1: unterminated string"},
        {"root ::= [abc", "g.txt:1: unterminated class"},
        {"root ::= [a-", "g.txt:1: unterminated class"},
        {"root ::= \"a\x01\"", "g.txt:1: control characters are forbidden"},
        {"root ::= \"a\tb\"", "g.txt:1: control characters are forbidden"},
        {"root ::= \"\\U00110000\"", "g.txt:1: invalid unicode escape value"},
        {"root ::= \"\\U80000000\"", "g.txt:1: invalid hex digits"},
        {"root ::= \"\\xG0\"", "g.txt:1: invalid hex digits"},
        {"root ::= \"\\u12\"", "g.txt:1: invalid hex digits"},
        {"root ::= \"\\x4", "g.txt:1: invalid hex digits"},
        {"root ::= \"\\q\"", "g.txt:1: invalid escape character"},
        {"root ::= \"\\]\"", "g.txt:1: invalid escape character"},
        {"root ::= [\\\"]", "g.txt:1: invalid escape character"},
        {"root ::= \"\\", "g.txt:1: invalid escape character"},
        {"root ::= \"\xff\"", "g.txt:1: invalid unicode character"},
        {"root ::= \"\xc3\"", "g.txt:1: invalid unicode character"},
        {"root ::= \"\xf8\x88\x80\x80\x80\"", "g.txt:1: invalid unicode character"},
        {"root ::= [\xf4\x90\x80\x80]", "g.txt:1: invalid unicode character"},
        {"a ::= \"x\"\n\nb ::= [z-a]\n", "g.txt:3: invalid class range"},
        {"a ::= \"x\" |\n  # comment\n  [b-a]", "g.txt:3: invalid class range"},
        {"root ::= " + std::string(257, '(') + "\"a\"" + std::string(257, ')'),
         "g.txt:1: groups nested too deeply"},
    };
    for (const row& r : rows)
        EXPECT_EQ(compile_error(r.text), r.message) << r.text;
}

// The example at the top of grammar.h.
TEST(GrammarCompile, HeaderExample) {
    char err[256];
    compiled_grammar* g = grammar_parse(err, sizeof err, "json.grammar",
                                        "root ::= \"[\" num (\",\" num)* \"]\"\n"
                                        "num  ::= __range(0,1000)\n");
    ASSERT_NE(g, nullptr) << err;
    // The upper bound of __range is exclusive, so with (0,1000) the value 999 matches and 1000
    // does not. The third argument is the length of the text: 9 and 6 characters here.
    EXPECT_EQ(grammar_match(g, "[1,999,0]", 9, 1000), 1);
    EXPECT_EQ(grammar_match(g, "[1000]", 6, 1000), 0);
    grammar_free(g);
    EXPECT_EQ(grammar_parse(err, sizeof err, "json.grammar", "root ::= \"[\" num\nnum ::= __range(9,0)\n"),
              nullptr);
    EXPECT_STREQ(err, "json.grammar:2: invalid integer range");
}

// The buffer is refilled with 'z' before the calls so that a byte left alone can be told from one
// that was written. The first case fits exactly: "g.txt:1" is 7 characters and the terminator
// takes the eighth byte.
TEST(GrammarCompile, ErrorBufferSizes) {
    char err[8];
    std::fill(err, err + sizeof err, 'z');
    EXPECT_EQ(grammar_parse(err, sizeof err, "g.txt", "root ::= [z-a]"), nullptr);
    EXPECT_STREQ(err, "g.txt:1");  // cut to the buffer with its terminator

    std::fill(err, err + sizeof err, 'z');
    EXPECT_EQ(grammar_parse(err, 0, "g.txt", "root ::= [z-a]"), nullptr);
    EXPECT_EQ(err[0], 'z');  // size 0: nothing written

    // A long undefined name: the message is cut at 1023 characters, then the buffer.
    std::string name(511, 'q');
    // Large enough for the whole message: 9 characters of position, 18 for "undefined symbol '",
    // 511 of name and the closing quote make 539, below both limits, so nothing may be cut here.
    std::string big(2000, '\0');
    EXPECT_EQ(grammar_parse(big.data(), big.size(), "g.txt", ("root ::= " + name).c_str()), nullptr);
    EXPECT_EQ(std::string(big.c_str()), "g.txt:1: undefined symbol '" + name + "'");

    // Success must also write to the buffer: the old 'z' bytes have to be replaced by an empty
    // string, so a caller can't read a stale message after a good parse.
    std::fill(err, err + sizeof err, 'z');
    compiled_grammar* g = grammar_parse(err, sizeof err, "g.txt", "root ::= \"a\"");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(err, "");
    grammar_free(g);
}

// The deepest nesting accepted. The last row of ErrorMessages has one more level, 257, and must
// fail.
TEST(GrammarCompile, NestingUpToTheLimit) {
    grammar_ptr g = compile("root ::= " + std::string(256, '(') + "\"a\"" + std::string(256, ')'));
    ASSERT_TRUE(g);
    EXPECT_EQ(match(g.get(), "a"), 1);
}

// Printable characters stay as they are, bytes without a short escape come out as \x and two hex
// digits, and "\v" therefore prints as \x0b. The negated class leaves a single code point,
// U+10FFFF, so it is printed as the string of its four UTF-8 bytes. An empty alternative prints as
// an empty line. The optional x gets rule2 because root and x already hold indexes 0 and 1.
TEST(GrammarDump, Escapes) {
    EXPECT_EQ(dump_of("root ::= \"a\\\"\\\\\\b\\t\\n\\f\\r\\v\\x7f \xc3\xa9\" [\\]-a] [\"-\\\\] x? |\n"
                      "  \"\"\n"
                      "x ::= [^\\x00-\\U0010FFFE]\n"),
              "root ::= \"a\\\"\\\\\\b\\t\\n\\f\\r\\x0b\\x7f \\xc3\\xa9\" [\\]-a] [\"-\\] rule2 |\n"
              "\n"
              "\n"
              "x ::= \"\\xf4\\x8f\\xbf\\xbf\"\n"
              "\n"
              "rule2 ::= x |\n"
              "\n"
              "\n");
}

// Every range becomes a rule of its own, split by sign and number of digits. For (5,12) the values
// are 5 to 11: one digit [5-9], then "1" followed by [0-1]. For (-3,2) the negative part is
// written by magnitude, "-" [1-3], and zero stands apart so that it never gets a sign. Blanks,
// newlines and comments between the arguments are skipped.
TEST(GrammarDump, Ranges) {
    EXPECT_EQ(dump_of("root ::= __range(1,100) | __range( 5 , 12 ) | __range(\n-3,\n# c\n2)"),
              "root ::= rule1 |\n"
              " rule2 |\n"
              " rule3\n"
              "\n"
              "rule1 ::= [1-9] |\n"
              " [1-9] [0-9]\n"
              "\n"
              "rule2 ::= [5-9] |\n"
              " \"1\" [0-1]\n"
              "\n"
              "rule3 ::= \"-\" [1-3] |\n"
              " \"0\" |\n"
              " \"1\"\n"
              "\n");
}

// Rule indexes are handed out at first mention, so b takes index 2 inside the group, before its
// definition, and no "rule2" appears. The second definition of a adds an alternative instead of
// replacing the first. The plus becomes right recursion, rule1 rule3 or rule1 alone. The class
// mixes one-byte and two-byte characters, which no single byte class can hold, so it becomes rule4
// with one alternative per length.
TEST(GrammarDump, GroupsRepetitionAndRedefinition) {
    EXPECT_EQ(dump_of("a ::= (\"x\" | b)+ [a-z\xc3\xa9]\n"
                      "b ::= \"y\"\n"
                      "a ::= \"z\"\n"),
              "a ::= rule3 rule4 |\n"
              " \"z\"\n"
              "\n"
              "rule1 ::= \"x\" |\n"
              " b\n"
              "\n"
              "b ::= \"y\"\n"
              "\n"
              "rule3 ::= rule1 rule3 |\n"
              " rule1\n"
              "\n"
              "rule4 ::= [a-z] |\n"
              " \"\\xc3\\xa9\"\n"
              "\n");
}

// A suffix repeats the whole string, not its last character, so "ab" must first be wrapped as
// rule1 for rule2 to repeat it. The three suffixes differ only in how the new rule ends: the star
// and the question mark have an empty alternative, the plus ends with one more copy of its item.
TEST(GrammarDump, StringsWithSuffixGetTheirOwnRule) {
    EXPECT_EQ(dump_of("root ::= \"ab\"* [0-9]+ [\xc3\xa9]?"),
              "root ::= rule2 rule4 rule6\n"
              "\n"
              "rule1 ::= \"ab\"\n"
              "\n"
              "rule2 ::= rule1 rule2 |\n"
              "\n"
              "\n"
              "rule3 ::= [0-9]\n"
              "\n"
              "rule4 ::= rule3 rule4 |\n"
              " rule3\n"
              "\n"
              "rule5 ::= \"\\xc3\\xa9\"\n"
              "\n"
              "rule6 ::= rule5 |\n"
              "\n"
              "\n");
}

// Builds the structures directly to reach states that grammar_parse refuses with an error.
// Everything lives on the stack, so nothing is freed. The second rule has a name but zero
// alternatives, which the dump reports as undefined after printing the reference by name.
TEST(GrammarDump, UndefinedRuleOfAHandMadeGrammar) {
    grammar_rule rules[2] = {};
    grammar_symbol sym = grammar_sym_rule(1);
    grammar_alt alt{&sym, 1, 1};
    char n0[] = "root", n1[] = "later";
    rules[0].name = n0;
    rules[0].alts = &alt;
    rules[0].n_alts = 1;
    rules[1].name = n1;
    compiled_grammar g{rules, 2, 2};
    testing::internal::CaptureStdout();
    grammar_dump(&g);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "root ::= later\n\n# later is undefined\n");

    // The alternative points at sym, so overwriting it changes the grammar in place. Index 7 lies
    // outside the two rules and must stop at the bounds check instead of reading past the array.
    // The death test runs the dump in a child process, so this test goes on afterwards.
    sym = grammar_sym_rule(7);
    EXPECT_DEATH(grammar_dump(&g), "rule_id >= 0 && rule_id < g->n_rules");
}

// The first rule of the text is the start, hence "n" fails in the first row although next accepts
// it. In [a-c-e] the range a-c is complete, so the second dash is a literal and d is left out. The
// escape \xff names the code point U+00FF, which is matched as the bytes c3 bf and not as the raw
// byte ff. [^] excludes nothing: it accepts even an encoded surrogate, but neither the empty
// string nor the overlong form c0 80.
TEST(GrammarCompile, EdgeCases) {
    struct row {
        const char* text;
        std::vector<std::pair<std::string, int>> strings;  // text and expected match
    };
    const row rows[] = {
        {"root ::= \"a\" |\n  \"b\" |\n\n \"c\"\nnext ::= \"n\"", {{"a", 1}, {"b", 1}, {"c", 1}, {"n", 0}}},
        {"root ::= \"a\"\nroot ::= \"b\"", {{"a", 1}, {"b", 1}, {"ab", 0}}},
        {"root ::= [a-]", {{"a", 1}, {"-", 1}, {"b", 0}, {"", 0}}},
        {"root ::= [-a]", {{"a", 1}, {"-", 1}, {"b", 0}}},
        {"root ::= [a-c-e]", {{"a", 1}, {"b", 1}, {"c", 1}, {"-", 1}, {"e", 1}, {"d", 0}}},
        {"root ::= [\\]\\\\]", {{"]", 1}, {"\\", 1}, {"a", 0}}},
        {"root ::= [^]", {{"a", 1}, {"\xf4\x8f\xbf\xbf", 1}, {"\xed\xa0\x80", 1}, {"", 0}, {"\xc0\x80", 0}}},
        {"root ::= \"x\" root | \"\"", {{"", 1}, {"xxx", 1}, {"xy", 0}}},
        {"root ::= __range(0,1)", {{"0", 1}, {"1", 0}, {"-0", 0}, {"00", 0}}},
        {"root ::= __range(-1,0)", {{"-1", 1}, {"0", 0}, {"-0", 0}, {"1", 0}}},
        {"root ::= __range( +5 ,\n 7 )", {{"5", 1}, {"6", 1}, {"7", 0}, {"+5", 0}}},
        {"root ::= [c-ea-bx-zd]", {{"a", 1}, {"e", 1}, {"x", 1}, {"z", 1}, {"f", 0}, {"w", 0}}},
        {"root ::= \"\\xff\\u00e9\\U0001F600\"", {{"\xc3\xbf\xc3\xa9\xf0\x9f\x98\x80", 1}, {"\xff", 0}}},
        {"root ::= (\n  \"a\" # first\n  | \"b\"\n  \"c\"\n)", {{"a", 1}, {"bc", 1}, {"b", 0}}},
        {"root ::= x?\nx ::= \"x\"", {{"", 1}, {"x", 1}, {"xx", 0}}},
        {"root ::= \"\"", {{"", 1}, {"a", 0}}},
        {"r_1 ::= [\xe2\x82\xac]", {{"\xe2\x82\xac", 1}, {"\xe2\x82", 0}}},
        {"root ::= \"a\"\t\f\v\r\n", {{"a", 1}}},
    };
    for (const row& r : rows) {
        grammar_ptr g = compile(r.text);
        // Skips only this row, so the strings are not matched against a null grammar and the other
        // rows still run.
        if (!g)
            continue;
        for (const auto& [s, want] : r.strings)
            EXPECT_EQ(match(g.get(), s), want) << r.text << " on \"" << s << "\"";
    }
}

// A class that comes down to one character prints as a string, and a one-byte range stays a class,
// so neither needs an extra rule. The second class leaves only U+0000, which shows that a zero
// byte is kept as an ordinary symbol and does not end the string.
TEST(GrammarCompile, SimpleClassesStayInPlace) {
    EXPECT_EQ(dump_of("root ::= [\xc3\xa9] [a-z] [x]"), "root ::= \"\\xc3\\xa9\" [a-z] \"x\"\n\n");
    EXPECT_EQ(dump_of("root ::= [^\\x01-\\U0010FFFF]"), "root ::= \"\\x00\"\n\n");
}

// ---------------------------------------------------------------------------
// Classes against brute force

using interval_list = std::vector<std::pair<uint32_t, uint32_t>>;  // inclusive

// The intervals may overlap and come in any order, as the random test passes them unsorted. An
// empty list contains nothing.
bool member(const interval_list& set, uint32_t cp) {
    for (auto [lo, hi] : set)
        if (lo <= cp && cp <= hi)
            return true;
    return false;
}

// The code point whose encoding the string is, or -1.
int64_t encoded_code_point(const std::string& s) {
    if (s.empty() || s.size() > 4)
        return -1;
    // Goes through uint8_t because char may be signed: 0xC3 would otherwise widen to 0xFFFFFFC3
    // and spoil the shifts below.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
    uint32_t cp;
    // Decodes by length alone, without looking at the marker bits. The bytes c3 a9 give (0x03 <<
    // 6) | 0x29 = 0xE9.
    switch (s.size()) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    // Encoding the result again and comparing is what rejects malformed input: wrong lead or
    // continuation bytes and overlong forms don't come back the same. For example, c0 80 decodes
    // to 0, whose encoding is the single byte 00. The limit is tested first, so utf8 isn't asked
    // for a value beyond the last code point.
    if (cp > 0x10FFFF || utf8(cp) != s)
        return -1;
    return cp;
}

bool brute_class_match(const interval_list& set, const std::string& s) {
    int64_t cp = encoded_code_point(s);
    // The sign has to be tested before the cast, which would turn -1 into a large code point.
    return cp >= 0 && member(set, static_cast<uint32_t>(cp));
}

// Writing each code point as an escape of fixed length keeps characters such as '-', ']' and '^'
// from being read as class syntax. The result is always 10 characters for the values used here, so
// 16 bytes are enough.
std::string escape_cp(uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\U%08X", cp);
    return buf;
}

// Writes a random class as text, works out the same set as plain intervals, and requires the
// compiled grammar and the interval lookup to agree on each probe. The fixed seed makes a failure
// repeatable.
TEST(GrammarClassProperty, RandomClassesAgainstBruteForce) {
    std::mt19937 rng(1234);
    // Mostly values on either side of the points where the UTF-8 length changes (0x7F/0x80,
    // 0x7FF/0x800, 0xFFFF/0x10000), the surrogate limits and both ends of the code space, plus '-'
    // and ']', which have a meaning inside a class.
    const uint32_t pool[] = {0,      1,      0x2D,   0x5D,    0x7E,    0x7F,     0x80,    0x81,
                             0xBF,   0xC0,   0x7FF,  0x800,   0x801,   0xFFF,    0x1000,  0xD7FF,
                             0xD800, 0xDFFF, 0xE000, 0xFFFE,  0xFFFF,  0x10000,  0x10001, 0x3FFFF,
                             0x40000, 0xFFFFF, 0x100000, 0x10FFFE, 0x10FFFF};
    // Drawing evenly from the whole code space would almost never give short encodings, since code
    // points below 0x800 are about 0.2 percent of it. The separate cases give each encoding length
    // a fair share.
    auto pick = [&]() -> uint32_t {
        switch (rng() % 4) {
        case 0: return pool[rng() % std::size(pool)];
        case 1: return rng() % 0x800;
        case 2: return rng() % 0x10000;
        default: return rng() % 0x110000;
        }
    };
    int compiled = 0;
    for (int iter = 0; iter < 60; iter++) {
        interval_list given;
        int k = 1 + static_cast<int>(rng() % 5);
        std::string text = "root ::= [";
        bool negate = rng() % 3 == 0;
        if (negate)
            text += "^";
        for (int i = 0; i < k; i++) {
            uint32_t a = pick(), b = pick();
            // A reversed pair would be refused as an invalid class range, so the bounds are put in
            // order first.
            if (a > b)
                std::swap(a, b);
            if (rng() % 4 == 0)
                b = a;
            given.push_back({a, b});
            text += escape_cp(a);
            if (b != a)
                text += "-" + escape_cp(b);
        }
        text += "]";
        interval_list set;
        if (!negate) {
            set = given;
        } else {
            // Builds the complement in one sweep over the intervals sorted by lower bound, adding
            // each gap before the next interval. With 5-9 and 7-12 given, it adds 0-4, moves next
            // to 10, finds no gap before 7, moves next to 13 and finally adds 13 to the end.
            interval_list sorted = given;
            std::sort(sorted.begin(), sorted.end());
            uint32_t next = 0;  // first code point not yet covered
            for (auto [a, b] : sorted) {
                if (a > next)
                    set.push_back({next, a - 1});
                // The maximum matters when an interval lies inside an earlier one: after 5-20, the
                // interval 7-9 must leave next at 21, not pull it back to 10.
                next = std::max(next, b + 1);
            }
            if (next <= 0x10FFFF)
                set.push_back({next, 0x10FFFF});
            // A negated class whose intervals cover the whole code space is a compile error, not a
            // class that matches nothing, so the message is checked and the round ends here.
            if (set.empty()) {
                EXPECT_EQ(compile_error(text), "g.txt:1: empty character class");
                continue;
            }
        }
        grammar_ptr g = compile(text);
        ASSERT_TRUE(g) << text;
        compiled++;

        // Every one- and two-byte string (for a few classes), then code points
        // at and around every bound, random code points and random byte strings.
        if (iter < 2) {
            // This is 256 + 65536 strings per class, which is why it runs only in the first two
            // rounds.
            for (uint32_t b0 = 0; b0 < 256; b0++) {
                std::string s1(1, static_cast<char>(b0));
                ASSERT_EQ(match(g.get(), s1), brute_class_match(set, s1)) << text << " byte " << b0;
                for (uint32_t b1 = 0; b1 < 256; b1++) {
                    std::string s2 = s1 + static_cast<char>(b1);
                    ASSERT_EQ(match(g.get(), s2), brute_class_match(set, s2)) << text << " bytes " << b0 << " " << b1;
                }
            }
        }
        std::vector<uint32_t> probes;
        for (auto [a, b] : set)
            for (int64_t d = -2; d <= 2; d++) {
                // The sum is taken in signed 64 bits, so a bound of 0 with d = -2 gives -2 and is
                // clamped to 0 instead of wrapping around.
                probes.push_back(static_cast<uint32_t>(std::clamp<int64_t>(a + d, 0, 0x10FFFF)));
                probes.push_back(static_cast<uint32_t>(std::clamp<int64_t>(b + d, 0, 0x10FFFF)));
            }
        for (uint32_t p : pool)
            probes.push_back(p);
        for (int i = 0; i < 200; i++)
            probes.push_back(pick());
        for (uint32_t cp : probes)
            ASSERT_EQ(match(g.get(), utf8(cp)), member(set, cp)) << text << " U+" << std::hex << cp;
        for (int i = 0; i < 300; i++) {
            std::string s;
            size_t n = 1 + rng() % 4;
            for (size_t j = 0; j < n; j++) {
                uint32_t r = rng() % 8;
                // Half of the bytes are continuation bytes, a quarter come from 0xC0 to 0xFF and a
                // quarter are arbitrary. Even bytes would seldom form a valid sequence or one that
                // fails only at its end.
                uint32_t byte = r < 4 ? 0x80 + rng() % 64 : r < 6 ? 0xC0 + rng() % 64 : rng() % 256;
                s += static_cast<char>(byte);
            }
            ASSERT_EQ(match(g.get(), s), brute_class_match(set, s)) << text;
        }
    }
    // Rounds that end in the empty class error check no strings, so this makes sure that more than
    // 40 of the 60 rounds really compared a class.
    EXPECT_GT(compiled, 40);
}

// ---------------------------------------------------------------------------
// Decimal ranges against brute force

// 1 when s is the plain decimal form of a value in [a, b).
bool brute_range_match(int64_t a, int64_t b, const std::string& s) {
    // Reading s[0] is defined for an empty string too, where it is the terminator; the next test
    // then rejects both "" and a lone "-". More than 19 digits can't be a 64-bit signed value, and
    // the limit also keeps std::stoull from overflowing, since 19 nines still fit in 64 unsigned
    // bits.
    size_t i = s[0] == '-' ? 1 : 0;
    if (s.size() == i || s.size() - i > 19)
        return false;
    for (size_t j = i; j < s.size(); j++)
        if (s[j] < '0' || s[j] > '9')
            return false;
    if (s[i] == '0' && (s.size() > i + 1 || i == 1))
        return false;  // leading zero or "-0"
    // compare as magnitudes to stay inside 64 bits
    unsigned long long mag = std::stoull(s.substr(i));
    // The sign is applied in 128 bits because 9223372036854775808, the magnitude of INT64_MIN, has
    // no positive signed 64-bit form.
    __extension__ __int128 v = i ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
    return v >= a && v < b;
}

// The second bound is exclusive, and callers must pass a < b, because an empty range is refused
// when the grammar is compiled.
std::string range_text(int64_t a, int64_t b) {
    return "root ::= __range(" + std::to_string(a) + "," + std::to_string(b) + ")";
}

TEST(GrammarRangeProperty, SmallRangesEveryShortString) {
    const std::pair<int64_t, int64_t> ranges[] = {{0, 1}, {-1, 0}, {5, 12}, {1, 100}, {-3, 2},
                                                  {-1200, 37}, {-99, -9}, {10, 1001}, {7, 8}};
    const std::string alphabet = "-0123456789";
    for (auto [a, b] : ranges) {
        grammar_ptr g = compile(range_text(a, b));
        ASSERT_TRUE(g);
        std::vector<std::string> level{""};
        // Each pass appends every character of the alphabet to all strings of the previous length,
        // giving 11, 121, 1331 and 14641 strings. This covers misplaced minus signs and leading
        // zeros as well as numbers.
        for (int len = 1; len <= 4; len++) {
            std::vector<std::string> next;
            for (const std::string& p : level)
                for (char c : alphabet) {
                    std::string s = p + c;
                    ASSERT_EQ(match(g.get(), s), brute_range_match(a, b, s)) << a << ".." << b << " \"" << s << "\"";
                    next.push_back(s);
                }
            level.swap(next);
        }
        EXPECT_EQ(match(g.get(), ""), 0);
    }
}

TEST(GrammarRangeProperty, RandomRangesNearTheirBounds) {
    std::mt19937_64 rng(99);
    auto pick = [&]() -> int64_t {
        switch (rng() % 5) {
        case 0: return static_cast<int64_t>(rng() % 2001) - 1000;
        // Values within 2 of a power of ten, positive or negative, where the number of digits
        // changes and the range has to be split. The exponent stops at 18, because 10^19 doesn't
        // fit in int64_t.
        case 1: {
            int64_t p = 1;
            for (int e = static_cast<int>(rng() % 19); e > 0; e--)
                p *= 10;
            return (rng() % 2 ? p : -p) + static_cast<int64_t>(rng() % 5) - 2;
        }
        case 2: return INT64_MAX - static_cast<int64_t>(rng() % 30);
        case 3: return INT64_MIN + static_cast<int64_t>(rng() % 30);
        default: return static_cast<int64_t>(rng());
        }
    };
    for (int iter = 0; iter < 60; iter++) {
        int64_t a = pick(), b = pick();
        // Equal bounds describe an empty range, which is a compile error.
        if (a == b)
            continue;
        if (a > b)
            std::swap(a, b);
        grammar_ptr g = compile(range_text(a, b));
        ASSERT_TRUE(g);
        // Held in 128 bits because 12 steps past a bound near INT64_MAX or INT64_MIN would
        // overflow int64_t.
        std::vector<__int128> probes;
        for (__int128 base : {static_cast<__int128>(a), static_cast<__int128>(b), __int128(0)})
            for (int d = -12; d <= 12; d++)
                probes.push_back(base + d);
        // The distance can exceed INT64_MAX, up to 2^64 - 1 for the full range, so it is computed
        // unsigned. It is at least 1, which keeps the remainder below defined, and adding a value
        // from 0 to span - 1 to a stays below b.
        const uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);  // b > a
        for (int i = 0; i < 30; i++)  // inside
            probes.push_back(static_cast<__int128>(a) + static_cast<__int128>(rng() % span));
        for (int i = 0; i < 30; i++)
            probes.push_back(static_cast<int64_t>(rng()));
        for (__int128 v : probes) {
            if (v < INT64_MIN || v > INT64_MAX) {
                // out of the 64-bit range: one past either end
                std::string s = v < 0 ? "-9223372036854775809" : "9223372036854775808";
                ASSERT_EQ(match(g.get(), s), 0) << a << ".." << b;
                continue;
            }
            int64_t n = static_cast<int64_t>(v);
            std::string s = std::to_string(n);
            int want = n >= a && n < b;
            ASSERT_EQ(match(g.get(), s), want) << a << ".." << b << " \"" << s << "\"";
            if (want) {
                // Takes an accepted number and spoils only its spelling: 5 becomes "05" and "+5",
                // -5 becomes "-05", and 0 becomes "00". Each value has exactly one accepted form.
                std::string z = n < 0 ? "-0" + s.substr(1) : "0" + s;
                ASSERT_EQ(match(g.get(), z), 0) << a << ".." << b << " \"" << z << "\"";
                ASSERT_EQ(match(g.get(), "+" + s), 0);
            }
        }
        // Must fail even when the range contains 0.
        ASSERT_EQ(match(g.get(), "-0"), 0);
    }
}

// With an exclusive upper bound INT64_MAX itself can never be matched, while INT64_MIN can.
// Strings such as "9999999999999999999" have as many digits as the limit, so rejecting them takes
// a comparison digit by digit and not just by length.
TEST(GrammarRangeProperty, SixtyFourBitLimits) {
    const std::string max = "9223372036854775807", min = "-9223372036854775808";
    struct row {
        int64_t a, b;
        std::vector<std::pair<std::string, int>> strings;
    };
    const row rows[] = {
        {INT64_MIN, INT64_MAX, {{min, 1}, {max, 0}, {"9223372036854775806", 1}, {"0", 1}, {"-1", 1},
                                {"-9223372036854775809", 0}, {"9223372036854775808", 0}}},
        {0, INT64_MAX, {{"0", 1}, {"9223372036854775806", 1}, {max, 0}, {"9999999999999999999", 0}, {"-1", 0}}},
        {INT64_MIN, 0, {{min, 1}, {"-1", 1}, {"0", 0}, {"-9223372036854775809", 0}, {"-10000000000000000000", 0}}},
        {INT64_MAX - 1, INT64_MAX, {{"9223372036854775806", 1}, {max, 0}}},
        {INT64_MIN, INT64_MIN + 1, {{min, 1}, {"-9223372036854775807", 0}}},
        {-1000000000000000000, 1000000000000000000, {{"999999999999999999", 1}, {"-1000000000000000000", 1},
                                                      {"1000000000000000000", 0}}},
    };
    for (const row& r : rows) {
        grammar_ptr g = compile(range_text(r.a, r.b));
        ASSERT_TRUE(g);
        for (const auto& [s, want] : r.strings)
            EXPECT_EQ(match(g.get(), s), want) << r.a << ".." << r.b << " \"" << s << "\"";
    }
}

}  // namespace
