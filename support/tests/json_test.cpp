// JSON values, reader, printer and typed property readers. The reader and
// printer are compared with Python's json module (tools/support_ref.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "ref_helper.h"

namespace {

using support_test::hex;
using support_test::unhex;

// Leaves v with the caller and frees only the text buffer. The string is built from the returned
// length, and the byte after it must be the terminating zero.
std::string to_text(json_value v) {
    size_t n = 0;
    char* t = json_to_text(v, &n);
    std::string s(t, n);
    EXPECT_EQ(t[n], 0);
    std::free(t);
    return s;
}

// The compact text of a parsed document, or "error: <message> @<offset>".
std::string parse_to_text(const std::string& text) {
    // Starts at an impossible offset, so an error that failed to report its place would show up in
    // the text.
    size_t at = SIZE_MAX;
    json_value v = json_parse_at(text.c_str(), &at);
    std::string r;
    if (v.kind == JSON_KIND_ERROR)
        r = "error: " + std::string(json_error_message(v)) + " @" + std::to_string(at);
    else
        r = to_text(v);
    // An error is a value too and is released like any other, which is why its message is copied
    // into r first.
    json_free(v);
    return r;
}

// Canonical texts from Python's json module, nullopt where it rejects the
// document. Empty vector: python3 is not available.
std::vector<std::optional<std::string>> python_canon(const std::vector<std::string>& docs) {
    support_test::temp_dir tmp;
    std::string in = tmp.file("docs.txt"), out = tmp.file("canon.txt");
    FILE* f = std::fopen(in.c_str(), "w");
    // Documents may hold line breaks and raw bytes; hex keeps each one on a single line.
    for (const auto& d : docs) std::fprintf(f, "%s\n", hex(d).c_str());
    std::fclose(f);
    std::vector<std::optional<std::string>> r;
    int rc = support_test::run_reference({"canon", in, out});
    // Returns before the output file is read, as it need not exist. Callers take the empty vector
    // as the sign to skip.
    if (rc == -1) return r;
    EXPECT_EQ(rc, 0);
    for (const auto& line : support_test::read_lines(out)) {
        // A lone dash marks a rejected document and cannot be mistaken for hex digits.
        if (line == "-")
            r.push_back(std::nullopt);
        else
            r.push_back(unhex(line));
    }
    // Callers index the result by document number, so one entry per document is needed.
    EXPECT_EQ(r.size(), docs.size());
    return r;
}

// ---------------------------------------------------------------------------
// Reader: tables of the dialect's rules

struct parse_row {
    std::string in;
    std::string expected;  // compact text, or "error: <message> @<offset>"
};

void check_rows(const std::vector<parse_row>& rows) {
    // Uses EXPECT, so one wrong row does not hide the ones after it.
    for (const auto& r : rows) EXPECT_EQ(parse_to_text(r.in), r.expected) << "input: " << r.in;
}

// Whole numbers that fit 32 bits print as integers however they were written. Too large a value is
// an error at the start of the number, while too small a one becomes 0. An incomplete form is read
// as far as it makes sense: in "0x" the 0 is taken as the number, and the x at offset 1 is the
// unexpected character.
TEST(JsonRead, Numbers) {
    check_rows({
        {"0", "0"},
        {"-0", "0"},
        {"1.0", "1"},
        {"1e3", "1000"},
        {"1E+3", "1000"},
        {"0x10", "16"},
        {"0x1p4", "16"},
        {"007", "7"},
        {"1.", "1"},
        {"0.5", "0.5"},
        {"-2.5e-3", "-0.0025"},
        {"2147483647", "2147483647"},
        {"2147483648", "2147483648"},  // a double, printed without a point
        {"-2147483648", "-2147483648"},
        {"-2147483649", "-2147483649"},
        {"1e-400", "0"},
        {"123456789012345678901234567890", "1.23456789012346e+29"},
        {"1e400", "error: invalid number syntax @0"},
        {"-1e400", "error: invalid number syntax @0"},
        {"-nan", "error: invalid number syntax @0"},
        {"-inf", "error: invalid number syntax @0"},
        {"-Infinity", "error: invalid number syntax @0"},
        {"[1, -NAN]", "error: invalid number syntax @4"},
        {"+1", "error: unexpected character @0"},
        {".5", "error: unexpected character @0"},
        {"-", "error: unexpected characters at the end @0"},
        {"[-]", "error: expecting ',' or ']' @1"},
        {"[1 2]", "error: expecting ',' or ']' @3"},
        {"0x", "error: unexpected characters at the end @1"},
        {"1e", "error: unexpected characters at the end @1"},
        {"1x", "error: unexpected characters at the end @1"},
    });
    // The kind needs its own check because the text does not show it: 2147483648 would print the
    // same from an integer or a double. It is one above the largest 32-bit integer, so it must be
    // a double.
    json_value v = json_parse("1e3");
    EXPECT_EQ(v.kind, JSON_KIND_INT);
    v = json_parse("2147483648");
    EXPECT_EQ(v.kind, JSON_KIND_DOUBLE);
    EXPECT_EQ(v.d, 2147483648.0);
    // Reading turns negative zero into the integer 0 and drops the sign; a double -0.0 made
    // directly prints as "-0" in the printer test.
    v = json_parse("-0.0");
    EXPECT_EQ(v.kind, JSON_KIND_INT);
    EXPECT_EQ(v.i, 0);
}

// In a locale with a decimal comma, the C library's own number functions expect and print "2,5".
// JSON needs the point whatever the process has set.
TEST(JsonRead, NumbersIgnoreTheProcessLocale) {
    const char* comma_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
    const char* found = nullptr;
    for (const char* l : comma_locales) {
        // setlocale returns null and changes nothing when the locale is not installed. The first
        // success stays in effect for the rest of the test.
        if (std::setlocale(LC_NUMERIC, l)) {
            found = l;
            break;
        }
    }
    // Declared outside the block below so that a locale built there keeps its files until the test
    // ends.
    support_test::temp_dir tmp;
    if (!found) {
        // Build one for this test when the system has the locale sources.
        std::string dir = tmp.file("de_DE.UTF-8");
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", dir.c_str(), nullptr};
        if (run_command_argv(argv) == 0) {
            // glibc searches the LOCPATH folder for a subfolder with the locale's name, which is
            // why dir is called de_DE.UTF-8. The variable is needed only while setlocale loads it.
            setenv("LOCPATH", tmp.path.c_str(), 1);
            if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) found = "de_DE.UTF-8 (built)";
            unsetenv("LOCPATH");
        }
    }
    if (!found) GTEST_SKIP() << "no locale with a decimal comma is available";
    // Without this probe the test could pass under a locale that prints a point, and would then
    // prove nothing.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%g", 2.5);
    EXPECT_STREQ(probe, "2,5");  // the locale is in effect
    json_value v = json_parse("[2.5, 0.125]");
    std::string text = to_text(v);
    json_free(v);
    // Reading and printing are both done by now. The locale belongs to the whole process, so it is
    // put back before later tests run.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(text, "[2.5,0.125]") << found;
}

TEST(JsonRead, StringsAndEscapes) {
    struct row {
        std::string in;       // a string literal
        std::string bytes;    // its bytes, or "error: ..."
    };
    // A surrogate pair joins into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, four bytes in UTF-8. Error offsets differ by cause. A bad escape points at
    // its backslash, a missing low surrogate at the place right after the first escape (1 + 6 =
    // 7), invalid UTF-8 at the opening quote, and an unterminated string at the line break or the
    // end of the text.
    const row rows[] = {
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\u0000")", std::string("\0", 1)},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {R"("\"\'\/\\")", "\"'/\\"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {"\"tab\there\x01\x7f\"", "tab\there\x01\x7f"},  // raw control bytes are kept
        {"\"\r\"", "\r"},
        {"\"\xC3\xA9\"", "\xC3\xA9"},
        {R"("\uDE00")", "error: unexpected low surrogate @1"},
        {R"("\uD83D")", "error: expecting low surrogate @7"},
        {R"("\uD83Dx")", "error: expecting low surrogate @7"},
        {R"("\uD83D\u0041")", "error: expecting low surrogate @7"},
        {R"("\uD83D\uD83D")", "error: expecting low surrogate @7"},
        {R"("\uD83D\uZZZZ")", "error: expecting 4 hex digits @7"},
        {R"("\u12G4")", "error: expecting 4 hex digits @1"},
        {R"("\u12")", "error: expecting 4 hex digits @1"},
        {R"("\x41")", "error: unknown escape code @1"},
        {R"("\U0041")", "error: unknown escape code @1"},
        {"\"\\", "error: unknown escape code @1"},
        {"\"ab\ncd\"", "error: unterminated string @3"},
        {"\"abc", "error: unterminated string @4"},
        {"\"\xC0\x80\"", "error: invalid utf-8 byte sequence @0"},
        {"\"\xED\xA0\x80\"", "error: invalid utf-8 byte sequence @0"},
        {"\"\xF4\x90\x80\x80\"", "error: invalid utf-8 byte sequence @0"},
        {"\"\xE2\x82\"", "error: invalid utf-8 byte sequence @0"},
        {"  \"\xFF\"", "error: invalid utf-8 byte sequence @2"},
    };
    for (const row& r : rows) {
        size_t at = SIZE_MAX;
        json_value v = json_parse_at(r.in.c_str(), &at);
        std::string got;
        if (v.kind == JSON_KIND_ERROR) {
            got = "error: " + std::string(json_error_message(v)) + " @" + std::to_string(at);
        } else {
            size_t n = 0;
            const char* p = json_string_chars_len(v, &n);
            EXPECT_EQ(v.kind, JSON_KIND_STRING);
            got = p ? std::string(p, n) : "<not a string>";
            if (p) {
                // Even with zero bytes inside, one more zero follows the counted length.
                EXPECT_EQ(p[n], 0);
            }
        }
        EXPECT_EQ(got, r.bytes) << "input: " << r.in;
        json_free(v);
    }
}

TEST(JsonRead, EndOfTextInsideContainers) {
    check_rows({
        {"", "error: unexpected end of file @0"},
        {"  \n", "error: unexpected end of file @3"},
        {"{", "error: Invalid property name @1"},
        {"{a", "error: ':' expected @2"},
        {"{\"a\" ", "error: ':' expected @5"},
        {"{a:", "error: unexpected end of file @3"},
        {"{a:1", "error: expecting ',' or '}' @4"},
        {"{a:1,", "error: Invalid property name @5"},
        {"[", "error: unexpected end of file @1"},
        {"[1", "error: expecting ',' or ']' @2"},
        {"[1,", "error: unexpected end of file @3"},
        {"[\"ab", "error: unterminated string @4"},
        {"{\"ab", "error: unterminated string @4"},
        {"/* open", "error: unexpected end of file @7"},
        {"[1, /* open", "error: unexpected end of file @11"},
    });
}

TEST(JsonRead, CommentsAndBlanks) {
    check_rows({
        {"1 // a comment", "1"},
        {"// lead\n2", "2"},
        {"/* c */ true", "true"},
        {"[1,/* x */2 // y\n,3]", "[1,2,3]"},
        {"/**/null/**/", "null"},
        {"/* a /* b */ 4", "4"},  // comments do not nest
        {"5 /* open to the end", "5"},
        {"\v\f\t\r\n 6 \v", "6"},
        {"/ 1", "error: unexpected character @0"},
        {"1 /", "error: unexpected characters at the end @2"},
        {"1 / 2", "error: unexpected characters at the end @2"},
        {"[1 /x/ 2]", "error: expecting ',' or ']' @3"},
        {"/* a */ */ 1", "error: unexpected character @8"},
    });
}

TEST(JsonRead, BareWords) {
    // These two sit on either side of the length limit for words. As a value, both are reported
    // with 127 letters, the longer one cut. As a property name, 127 letters are accepted and 128
    // are refused.
    std::string w127(127, 'w'), w128(128, 'w');
    check_rows({
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"[true,false,null]", "[true,false,null]"},
        {"undefined", "error: unknown identifier: 'undefined' @0"},
        {"NaN", "error: unknown identifier: 'NaN' @0"},
        {"Infinity", "error: unknown identifier: 'Infinity' @0"},
        {"True", "error: unknown identifier: 'True' @0"},
        {"[nul]", "error: unknown identifier: 'nul' @1"},
        {"$x", "error: unknown identifier: '$x' @0"},
        {"_", "error: unknown identifier: '_' @0"},
        {"truex", "error: unknown identifier: 'truex' @0"},
        {w127, "error: unknown identifier: '" + w127 + "' @0"},
        {w128, "error: unknown identifier: '" + w127 + "' @0"},
        {"{" + w127 + ":1}", "{\"" + w127 + "\":1}"},
        {"{" + w128 + ":1}", "error: Invalid property name @1"},
        {"'a'", "error: unexpected character @0"},
    });
}

TEST(JsonRead, ObjectsAndArrays) {
    check_rows({
        {"{}", "{}"},
        {"[]", "[]"},
        {"{ a : 1 , $b_2 : [1,2,], }", "{\"a\":1,\"$b_2\":[1,2]}"},
        {"{a:1,'b':2}", "error: Invalid property name @5"},
        {"{\"\":1}", "error: Invalid property name @1"},
        {"{1:2}", "error: Invalid property name @1"},
        {"{a:1,a:2,b:3,a:4}", "{\"a\":4,\"b\":3}"},
        {"{\"a\":1,a:2}", "{\"a\":2}"},
        {"{\"a\\u0000b\":1,\"a\":2}", "{\"a\\u0000b\":1,\"a\":2}"},
        {"{a:1,,b:2}", "error: Invalid property name @5"},
        {"{,}", "error: Invalid property name @1"},
        {"{a 1}", "error: ':' expected @3"},
        {"{a:1 b:2}", "error: expecting ',' or '}' @5"},
        {"{a:1]", "error: expecting ',' or '}' @4"},
        {"[,1]", "error: unexpected character @1"},
        {"[1,,2]", "error: unexpected character @3"},
        {"[1}", "error: expecting ',' or ']' @2"},
        {"[[1,2],{x:[]}]", "[[1,2],{\"x\":[]}]"},
        {"{a:{b:{c:\"\\uZZZZ\"}}}", "error: expecting 4 hex digits @10"},
        {"1 2", "error: unexpected characters at the end @2"},
        {"{} x", "error: unexpected characters at the end @3"},
        {"\"s\"", "\"s\""},
        {"  42  ", "42"},
    });
}

TEST(JsonRead, NestingIsBounded) {
    // Wraps inner in depth copies of open and close. With brackets and no blanks, the result is
    // already compact text and can be compared with itself after a round trip.
    auto nested = [](int depth, const char* open, const char* close, const char* inner) {
        std::string s;
        for (int i = 0; i < depth; i++) s += open;
        s += inner;
        for (int i = 0; i < depth; i++) s += close;
        return s;
    };
    std::string ok = nested(JSON_MAX_DEPTH, "[", "]", "1");
    EXPECT_EQ(parse_to_text(ok), ok);
    // The first bracket is at offset 0, so the first one too many is at offset JSON_MAX_DEPTH.
    EXPECT_EQ(parse_to_text(nested(JSON_MAX_DEPTH + 1, "[", "]", "1")),
              "error: nesting too deep @" + std::to_string(JSON_MAX_DEPTH));
    // The innermost {} is a level of its own, so one wrapper fewer reaches the limit exactly.
    std::string obj_ok = nested(JSON_MAX_DEPTH - 1, "{a:", "}", "{}");
    json_value v = json_parse(obj_ok.c_str());
    EXPECT_EQ(v.kind, JSON_KIND_OBJECT);
    json_free(v);
    // Each "{a:" takes three bytes, which puts the {} that goes too deep at three times the limit.
    EXPECT_EQ(parse_to_text(nested(JSON_MAX_DEPTH, "{a:", "}", "{}")),
              "error: nesting too deep @" + std::to_string(3 * JSON_MAX_DEPTH));
    // Far deeper than any stack could take by recursion: an error, no crash.
    std::string deep(1000000, '[');
    EXPECT_EQ(parse_to_text(deep), "error: nesting too deep @" + std::to_string(JSON_MAX_DEPTH));
    // Objects and arrays alternate here, so both kinds must count toward the limit. Only the first
    // 24 characters are compared, which leaves the offset out.
    std::string mixed;
    for (int i = 0; i < 100000; i++) mixed += "{a:[";
    EXPECT_EQ(parse_to_text(mixed).substr(0, 24), "error: nesting too deep ");
    // Depth is counted per path, not per document.
    std::string wide = "[" + ok;
    // Each copy of ok already uses the full depth, and the bracket around them adds one level, so
    // even the first copy is too deep.
    for (int i = 0; i < 100; i++) wide += "," + ok;
    wide += "]";
    EXPECT_EQ(parse_to_text(wide).substr(0, 24), "error: nesting too deep ");
    std::string siblings = "[";
    // Together with the outer bracket each sibling reaches the limit exactly. A counter that was
    // not lowered on closing would fail from the second sibling on.
    for (int i = 0; i < 100; i++) siblings += (i ? "," : "") + nested(JSON_MAX_DEPTH - 1, "[", "]", "");
    siblings += "]";
    EXPECT_EQ(parse_to_text(siblings), siblings);
}

TEST(JsonRead, ParseLen) {
    const char text[] = "[1,2]garbage";
    json_value v = json_parse_len(text, 5);
    EXPECT_EQ(to_text(v), "[1,2]");
    json_free(v);
    // Four bytes leave out the closing bracket although it is next in memory. The error shows that
    // reading stops at the given length and not at the terminating zero.
    v = json_parse_len(text, 4);
    EXPECT_STREQ(json_error_message(v), "expecting ',' or ']'");
    json_free(v);
    v = json_parse_len("", 0);
    EXPECT_STREQ(json_error_message(v), "unexpected end of file");
    json_free(v);
}

// The relaxed dialect's extras: accepted here, rejected by Python's strict
// reader.
TEST(JsonRead, RelaxedDialectExtrasVersusPython) {
    // The rows cover bare names, trailing commas, comments, hexadecimal, leading zeros, a bare
    // decimal point, the \' escape, raw control bytes in strings, and vertical tab and form feed
    // as blanks.
    const std::vector<parse_row> rows = {
        {"{a:1}", "{\"a\":1}"},
        {"{$b_2:1,_c:2}", "{\"$b_2\":1,\"_c\":2}"},
        {"[1,2,]", "[1,2]"},
        {"{\"a\":1,}", "{\"a\":1}"},
        {"// c\n[1]", "[1]"},
        {"[1 /* c */]", "[1]"},
        {"0x1F", "31"},
        {"007", "7"},
        {"1.", "1"},
        {"-0x10", "-16"},
        {"\"\\'\"", "\"'\""},
        {"\"a\tb\"", "\"a\\tb\""},
        {"\"\x01\"", "\"\\u0001\""},
        {"\v1", "1"},
        {"[\f]", "[]"},
    };
    // Runs before Python is asked for, so the reader's own results are checked even where the
    // comparison is skipped.
    check_rows(rows);
    std::vector<std::string> docs;
    for (const auto& r : rows) docs.push_back(r.in);
    auto ref = python_canon(docs);
    if (ref.empty()) GTEST_SKIP() << "python3 is not available";
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_FALSE(ref[i].has_value()) << "Python accepts " << rows[i].in;
}

// Malformed documents: the exact message and where it was found; Python's
// reader rejects each of them too.
TEST(JsonRead, MalformedVersusPython) {
    // Offsets count bytes from the start of the document. In the last row the two inner arrays are
    // closed, and the outer one is still waiting at offset 10, the end of the text.
    const std::vector<parse_row> rows = {
        {"", "error: unexpected end of file @0"},
        {"[1,]x", "error: unexpected characters at the end @4"},
        {"{\"a\" 1}", "error: ':' expected @5"},
        {"{\"a\":1 \"b\":2}", "error: expecting ',' or '}' @7"},
        {"[1 2]", "error: expecting ',' or ']' @3"},
        {"[01x]", "error: expecting ',' or ']' @3"},
        {"{'a':1}", "error: Invalid property name @1"},
        {"{\"\":1}", "error: Invalid property name @1"},
        {"[.1]", "error: unexpected character @1"},
        {"[+1]", "error: unexpected character @1"},
        {"[NaN]", "error: unknown identifier: 'NaN' @1"},
        {"[Infinity]", "error: unknown identifier: 'Infinity' @1"},
        {"[-Infinity]", "error: invalid number syntax @1"},
        {"[1e999]", "error: invalid number syntax @1"},
        {"[\"\\x\"]", "error: unknown escape code @2"},
        {"[\"\\u00G0\"]", "error: expecting 4 hex digits @2"},
        {"[\"\\uDC00\"]", "error: unexpected low surrogate @2"},
        {"[\"\\uD800\\n\"]", "error: expecting low surrogate @8"},
        {"[\"a\nb\"]", "error: unterminated string @3"},
        {"[\"\xFF\"]", "error: invalid utf-8 byte sequence @1"},
        {"[\"\xED\xBF\xBF\"]", "error: invalid utf-8 byte sequence @1"},
        {"[,]", "error: unexpected character @1"},
        {"{,}", "error: Invalid property name @1"},
        {"[1,,]", "error: unexpected character @3"},
        {"[truth]", "error: unknown identifier: 'truth' @1"},
        {"{\"a\":1}}", "error: unexpected characters at the end @7"},
        {"\"abc", "error: unterminated string @4"},
        {"[1,[2,[3]]", "error: expecting ',' or ']' @10"},
    };
    check_rows(rows);
    std::vector<std::string> docs;
    for (const auto& r : rows) docs.push_back(r.in);
    auto ref = python_canon(docs);
    if (ref.empty()) GTEST_SKIP() << "python3 is not available";
    // Python keeps lone surrogates and takes the empty name; this reader does not.
    const std::vector<std::string> python_accepts = {"{\"\":1}", "[\"\\uDC00\"]", "[\"\\uD800\\n\"]"};
    for (size_t i = 0; i < rows.size(); i++) {
        bool accepted = std::find(python_accepts.begin(), python_accepts.end(), rows[i].in) != python_accepts.end();
        // Compares in both directions: a document in the list that Python refuses fails as well as
        // an unlisted one that it accepts.
        EXPECT_EQ(ref[i].has_value(), accepted) << rows[i].in;
    }
}

// Strict JSON documents: our reader and printer against json.loads and the
// canonical compact form.
TEST(JsonRead, DocumentsVersusPython) {
    // Accepted and rejected documents are mixed, and the loop below sorts them by Python's answer.
    // Doubles print with 15 significant digits, so 0.30000000000000004 comes out as 0.3, and the
    // canonical text has to round the same way to match.
    const std::vector<std::string> docs = {
        "{}",
        "[]",
        "0",
        "-0",
        "[1.0, 1e3, -0.0, 0.1, 2.5, 1e-5, 1E-7, 123.456e10]",
        "[2147483647, 2147483648, -2147483648, -2147483649, 4294967296]",
        "[9007199254740993, 1e21, 1e-300, 5e-324, 1.7976931348623157e308]",
        "[0.30000000000000004, 3.141592653589793, 1e308, 100000000000000000000000]",
        "[1E400]",
        "[-1e400]",
        "\"\"",
        "\"\\u0000\\u001f\\u0020\\u007f\\u0080\"",
        "\"\\/\\\\\\\"\\b\\f\\n\\r\\t\"",
        "\"\\ud83d\\ude00 \\uD834\\uDD1E \xF0\x9F\x98\x80\"",
        "\"\xE2\x82\xAC \xC3\xA9 \xEF\xBF\xBF \xF4\x8F\xBF\xBF\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "{\"a\":1,\"b\":[true,null]}",
        "{\"a\":1,\"b\":2,\"a\":3}",
        "{\"x\":{\"y\":{\"z\":[[],[{}],{\"0\":0}]}}}",
        "{\"\":1}",
        " \t\r\n[ 1 , 2 ]\n ",
        "[true, false, null]",
        "{\"k\\u0000\":\"v\"}",
        "[1,]",
        "{\"a\" 1}",
        "[01]",
        "[NaN]",
        "[Infinity]",
        "[-Infinity]",
        "\"\xC0\x80\"",
        "[\"tab\tinside\"]",
        "123abc",
    };
    auto ref = python_canon(docs);
    if (ref.empty()) GTEST_SKIP() << "python3 is not available";
    // Where the two readers differ on purpose: Python keeps lone
    // surrogates, accepts the empty name and leading-zero rejection
    // differs; our reader keeps what the dialect allows.
    for (size_t i = 0; i < docs.size(); i++) {
        std::string ours = parse_to_text(docs[i]);
        // Looks for the prefix at position 0 only. A string value prints with its quote first, so
        // a document's own text cannot pass for an error.
        bool ours_ok = ours.rfind("error: ", 0) != 0;
        const std::string& d = docs[i];
        // The known differences are handled first and leave with continue; otherwise the general
        // comparison at the end of the loop would report them as failures.
        if (d == "\"\\ud800\"" || d == "\"\\udc00\"") {
            EXPECT_TRUE(ref[i].has_value());
            EXPECT_FALSE(ours_ok) << d;
            continue;
        }
        if (d == "{\"\":1}") {  // an empty name is no valid property name here
            EXPECT_TRUE(ref[i].has_value());
            EXPECT_EQ(ours, "error: Invalid property name @1");
            continue;
        }
        if (d == "[1,]" || d == "[01]" || d == "[\"tab\tinside\"]") {  // relaxed dialect
            EXPECT_FALSE(ref[i].has_value());
            EXPECT_TRUE(ours_ok) << d;
            continue;
        }
        // Where Python accepts, the two texts must be equal byte for byte. Where it rejects, only
        // the fact of an error counts, since the messages belong to this reader.
        if (ref[i]) {
            EXPECT_EQ(ours, *ref[i]) << "document: " << d;
        } else {
            EXPECT_FALSE(ours_ok) << "document: " << d << " gave " << ours;
        }
    }
}

TEST(JsonRead, RandomDocumentsVersusPython) {
    support_test::temp_dir tmp;
    std::string path = tmp.file("random.txt");
    int rc = support_test::run_reference({"random", "7", "3000", path});
    // A missing Python skips the test, but a reference run that fails for another reason is a
    // failure.
    if (rc == -1) GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(rc, 0);
    auto lines = support_test::read_lines(path);
    // Guards against a short or empty file, with which the loop would pass after checking almost
    // nothing.
    ASSERT_GT(lines.size(), 2900u);
    int failures = 0;
    for (const auto& line : lines) {
        // Each line holds the document and its expected text, both in hex with one space between.
        // Hex contains no spaces, so the first one is the border.
        size_t sp = line.find(' ');
        std::string doc = unhex(line.substr(0, sp)), expected = unhex(line.substr(sp + 1));
        std::string ours = parse_to_text(doc);
        // The counter rises only on a mismatch, and just the first five are printed. The check
        // below runs only when this one matched, so a document counts at most once.
        if (ours != expected && ++failures <= 5)
            ADD_FAILURE() << "document: " << doc << "\nours:   " << ours << "\nPython: " << expected;
        // The printed text reads back to a value that prints the same.
        if (ours == expected && parse_to_text(ours) != ours && ++failures <= 5)
            ADD_FAILURE() << "reprinting changes " << ours;
    }
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Printer

TEST(JsonPrint, Values) {
    json_value obj = json_make_object();
    json_set_property(obj, "a", json_make_int(1));
    json_value arr = json_make_array();
    json_array_set(arr, 0, json_make_bool(1));
    json_array_set(arr, 1, json_make_null());
    // obj takes over arr here, together with the items in it, so freeing obj releases the whole
    // tree.
    json_set_property(obj, "b", arr);
    EXPECT_EQ(to_text(obj), "{\"a\":1,\"b\":[true,null]}");
    json_free(obj);

    struct row {
        json_value v;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles print with up to 15 significant digits and no trailing zeros, so 3.0 gives "3" and a
    // third gives fifteen 3s. The sign of zero is kept. NaN, the infinities and undefined print as
    // words that the reader itself refuses, so such values do not survive a round trip.
    const row rows[] = {
        {json_make_double(2.5), "2.5"},
        {json_make_double(3.0), "3"},
        {json_make_double(0.1), "0.1"},
        {json_make_double(1.0 / 3), "0.333333333333333"},
        {json_make_double(1e-5), "1e-05"},
        {json_make_double(1e21), "1e+21"},
        {json_make_double(-0.0), "-0"},
        {json_make_double(123456789012345678.0), "1.23456789012346e+17"},
        {json_make_double(std::nan("")), "NaN"},
        {json_make_double(inf), "Infinity"},
        {json_make_double(-inf), "-Infinity"},
        {json_make_int(INT32_MIN), "-2147483648"},
        {json_make_bool(0), "false"},
        {json_make_undefined(), "undefined"},
    };
    for (const row& r : rows) EXPECT_EQ(to_text(r.v), r.text);
    // An error prints as the bare word without its message, which is why parse_to_text above
    // builds its error texts from the message instead.
    json_value err = json_make_error("bad %d", 1);
    EXPECT_EQ(to_text(err), "error");
    json_free(err);
    json_value bad{};
    // 9 is no valid kind. The printer must stop on it and not write something plausible.
    bad.kind = 9;
    byte_buf b{};
    EXPECT_DEATH(json_print(&b, bad), "assertion failed");
}

TEST(JsonPrint, StringEscapes) {
    struct row {
        std::string in;
        std::string out;
    };
    const row rows[] = {
        {"\t\x01/\xC3\xA9", "\"\\t\\u0001/\xC3\xA9\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {std::string("\0\x0b\x1f", 3), "\"\\u0000\\u000b\\u001f\""},
        {"\x7f\x80\xff ", "\"\x7f\x80\xff \""},  // bytes from 0x7F up are copied
        {"", "\"\""},
        {"plain text", "\"plain text\""},
    };
    for (const row& r : rows) {
        byte_buf b{};
        // The leading x shows that printing appends to the buffer and keeps what is already there.
        byte_buf_append_str(&b, "x");
        json_print_string(&b, r.in.data(), r.in.size());
        EXPECT_EQ(std::string((char*)b.data, (size_t)b.size), "x" + r.out) << hex(r.in);
        byte_buf_free(&b);
        // The same bytes go through a string value as well, so json_to_text must agree with the
        // direct call. The explicit length keeps the zero byte in the fourth row.
        json_value s = json_make_string_len(r.in.data(), r.in.size());
        EXPECT_EQ(to_text(s), r.out);
        json_free(s);
    }
    // A caller that does not need the length may pass null for it.
    char* t = json_to_text(json_make_int(7), nullptr);
    EXPECT_STREQ(t, "7");
    std::free(t);
}

// ---------------------------------------------------------------------------
// Values

TEST(JsonValue, ObjectsKeepOrderAndReplaceInPlace) {
    json_value o = json_make_object();
    EXPECT_EQ(json_set_property(o, "x", json_make_int(1)), 0);
    EXPECT_EQ(json_set_property(o, "y", json_make_string("s")), 0);
    // The new value takes the old one's place, so x still comes first, and it may be of another
    // kind.
    EXPECT_EQ(json_set_property(o, "x", json_make_string("replaced")), 0);
    EXPECT_EQ(to_text(o), "{\"x\":\"replaced\",\"y\":\"s\"}");
    EXPECT_EQ(json_property_count(o), 2);
    EXPECT_STREQ(json_string_chars(json_get_property(o, "x")), "replaced");
    // A missing name and a value that is no object both give undefined, so the lookup alone does
    // not tell them apart.
    EXPECT_EQ(json_get_property(o, "z").kind, JSON_KIND_UNDEFINED);
    EXPECT_EQ(json_get_property(json_make_int(1), "x").kind, JSON_KIND_UNDEFINED);
    // Both outs start with values that no property has, so the checks below show that they were
    // really written.
    const char* name = "?";
    size_t len = 99;
    json_value v = json_property_at(o, 1, &name, &len);
    EXPECT_STREQ(name, "y");
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(json_string_chars(v), "s");
    // Index 2 is one past the last property. For an object the name is set to null, unlike the
    // array case below.
    v = json_property_at(o, 2, &name, &len);
    EXPECT_EQ(v.kind, JSON_KIND_UNDEFINED);
    EXPECT_EQ(name, nullptr);
    name = "kept";
    json_value arr = json_make_array();
    v = json_property_at(arr, 0, &name, &len);  // no object: the outs stay as they were
    EXPECT_EQ(v.kind, JSON_KIND_UNDEFINED);
    EXPECT_STREQ(name, "kept");
    json_free(arr);
    // A non-object leaves the value with the caller.
    json_value s = json_make_string("mine");
    // On success the object owns the value, but on -1 ownership does not move. The string must
    // still be readable and is freed here; a caller that ignored the result would leak it.
    EXPECT_EQ(json_set_property(json_make_null(), "a", s), -1);
    EXPECT_STREQ(json_string_chars(s), "mine");
    json_free(s);
    json_free(o);
    // -1 sets a value that is no object apart from an empty object, whose count is 0.
    EXPECT_EQ(json_property_count(json_make_int(3)), -1);
}

// An index may replace an existing item or equal the count, which appends. Anything higher is
// refused, so an array has no gaps. With two items, index 2 would append and index 3 returns -1.
TEST(JsonValue, ArraySet) {
    json_value a = json_make_array();
    EXPECT_EQ(json_array_set(a, 1, json_make_int(9)), -1);  // past the count
    EXPECT_EQ(json_array_set(a, 0, json_make_int(1)), 0);
    EXPECT_EQ(json_array_set(a, 1, json_make_string("two")), 0);
    EXPECT_EQ(json_array_set(a, 1, json_make_int(2)), 0);    // replaces (frees "two")
    EXPECT_EQ(json_array_set(a, 3, json_make_int(4)), -1);
    EXPECT_EQ(to_text(a), "[1,2]");
    EXPECT_EQ(json_array_length(a), 2);
    EXPECT_EQ(json_array_item(a, 1).i, 2);
    EXPECT_EQ(json_array_item(a, 2).kind, JSON_KIND_UNDEFINED);
    EXPECT_EQ(json_array_item(json_make_int(1), 0).kind, JSON_KIND_UNDEFINED);
    EXPECT_EQ(json_array_length(json_make_null()), -1);
    EXPECT_EQ(json_array_set(json_make_null(), 0, json_make_int(1)), -1);
    // Grows the array by one item at a time to go through repeated enlargement. Item i holds i +
    // 1, so the last one, 999, must hold 1000.
    for (uint32_t i = 2; i < 1000; i++) ASSERT_EQ(json_array_set(a, i, json_make_int((int)i + 1)), 0);
    EXPECT_EQ(json_array_length(a), 1000);
    EXPECT_EQ(json_array_item(a, 999).i, 1000);
    json_free(a);
}

TEST(JsonValue, AccessorsOnOtherKinds) {
    json_value i = json_make_int(5);
    // Starts at a non-zero value to show that the length is set to 0 when there is no string, and
    // not left alone.
    size_t len = 7;
    EXPECT_EQ(json_string_chars(i), nullptr);
    EXPECT_EQ(json_string_chars_len(i, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(json_error_message(i), nullptr);
    EXPECT_EQ(json_to_double(i), 5.0);
    EXPECT_EQ(json_to_int64(i), 5);
    EXPECT_EQ(json_to_double(json_make_double(2.5)), 2.5);
    // Conversion cuts toward zero: -2.9 gives -2, where rounding down would give -3. Values beyond
    // the range stop at its ends and NaN gives 0; a plain C cast is undefined for these.
    EXPECT_EQ(json_to_int64(json_make_double(-2.9)), -2);
    EXPECT_EQ(json_to_int64(json_make_double(1e30)), INT64_MAX);
    EXPECT_EQ(json_to_int64(json_make_double(-1e30)), INT64_MIN);
    EXPECT_EQ(json_to_int64(json_make_double(std::nan(""))), 0);
    // A boolean is not treated as a number, so true gives 0 and not 1.
    EXPECT_EQ(json_to_double(json_make_bool(1)), 0.0);
    EXPECT_EQ(json_to_int64(json_make_null()), 0);
    json_value s = json_make_string("abc");
    EXPECT_EQ(json_to_double(s), 0.0);
    EXPECT_EQ(json_error_message(s), nullptr);
    json_free(s);
}

TEST(JsonValue, ErrorMessagesAreCutTo255Bytes) {
    std::string long_text(400, 'm');
    // The finished message is 401 bytes, 400 letters and the exclamation mark. The cut applies
    // after formatting, so the end is lost and no failure is reported.
    json_value e = json_make_error("%s!", long_text.c_str());
    EXPECT_EQ(std::strlen(json_error_message(e)), 255u);
    // An error's text is reachable only through json_error_message, so it cannot be taken for
    // string data by accident.
    EXPECT_EQ(json_string_chars(e), nullptr);
    json_free(e);
    e = json_make_error("unknown identifier: '%s'", "x");
    EXPECT_STREQ(json_error_message(e), "unknown identifier: 'x'");
    json_free(e);
}

TEST(JsonValue, FreeRejectsUnknownKinds) {
    json_value bad{};
    bad.kind = 9;
    EXPECT_DEATH(json_free(bad), "assertion failed");
    // These kinds are accepted by json_free, so callers can free a result without checking its
    // kind first.
    json_free(json_make_undefined());
    json_free(json_make_null());
}

// ---------------------------------------------------------------------------
// Typed property readers

const char* kReaderDoc =
    "{s:\"text\", i:7, d:2.5, big:3e9, four:4.0, zero:0, neg:-5, b:true, f:false, n:null,"
    " e:\"gptj\", E:\"GPTJ\", z:\"gptj\\u0000x\", o:{}, a:[1], one:1, huge:1e300, max:2147483647}";

// Runs one reader with fixed extra arguments; "ok <out>" or "<message>",
// followed by " [untouched]" when the out kept its initial value.
std::string run_reader(const std::string& reader, json_value obj, const char* name) {
    json_value r{};
    std::string out;
    if (reader == "string" || reader == "string_opt") {
        const char* s = "INIT";
        r = reader == "string" ? json_read_string(&s, obj, name)
                               : json_read_string_opt(&s, obj, name, "DEF");
        out = std::string(s);
    } else if (reader == "bool_opt") {
        // 12345 stands for "not written": no row expects it as a result, and it is shown as INIT.
        int v = 12345;
        r = json_read_bool_opt(&v, obj, name, 7);
        out = v == 12345 ? "INIT" : std::to_string(v);
    } else if (reader == "int" || reader == "int_small" || reader == "int_opt") {
        int v = 12345;
        if (reader == "int") r = json_read_int(&v, obj, name, 1, 2147483647);
        if (reader == "int_small") r = json_read_int(&v, obj, name, -10, 10);
        // The default of -3 lies outside the range of 1 to 100 on purpose, to show which check
        // applies to it.
        if (reader == "int_opt") r = json_read_int_opt(&v, obj, name, 1, 100, -3);
        out = v == 12345 ? "INIT" : std::to_string(v);
    } else if (reader == "double_opt") {
        double v = 12345;
        r = json_read_double_opt(&v, obj, name, 0.25);
        char buf[64];
        // 17 significant digits tell any two doubles apart; 9 do the same for float below. There
        // is no INIT form here because on error these readers set the out to 0.
        std::snprintf(buf, sizeof buf, "%.17g", v);
        out = buf;
    } else if (reader == "float_opt") {
        float v = 12345;
        r = json_read_float_opt(&v, obj, name, 0.75f);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.9g", (double)v);
        out = buf;
    } else if (reader == "enum_opt") {
        int v = 12345;
        // Names and their numbers follow the default in pairs, up to a null pointer. The cast
        // matters, since a bare NULL in a variable argument list may be passed as an integer of
        // another size.
        r = json_read_enum_opt(&v, obj, name, 9, "none", 0, "gptj", 1, "gptneox", 2,
                               (const char*)nullptr);
        out = v == 12345 ? "INIT" : std::to_string(v);
    } else {
        ADD_FAILURE() << "no reader " << reader;
    }
    std::string result;
    // The readers return undefined on success and an error value otherwise. Any other kind is a
    // failure.
    if (r.kind == JSON_KIND_UNDEFINED) {
        result = "ok " + out;
    } else {
        EXPECT_EQ(r.kind, JSON_KIND_ERROR);
        // The out value goes after the message, so each error row also checks what the reader did
        // to it.
        result = std::string(json_error_message(r)) + " | " + out;
    }
    json_free(r);
    return result;
}

TEST(JsonReaders, Table) {
    json_value obj = json_parse(kReaderDoc);
    ASSERT_EQ(obj.kind, JSON_KIND_OBJECT);
    // Undefined, NaN and infinity cannot be written in the document text, so they are set by hand.
    // 1e39 is a normal double but above the largest float, about 3.4e38, so the float reader turns
    // it into infinity.
    json_set_property(obj, "u", json_make_undefined());
    json_set_property(obj, "nan", json_make_double(std::nan("")));
    json_set_property(obj, "inf", json_make_double(INFINITY));
    json_set_property(obj, "fbig", json_make_double(1e39));
    struct row {
        const char* reader;
        const char* name;
        std::string expected;
    };
    // A missing property and an undefined one are treated alike: the optional readers use the
    // default, the required ones report an error. Null is a present value of the wrong kind and is
    // refused even by the optional readers. For integers, a wrong kind names the property, while a
    // number that is fractional or too large gives the plain message. 4.0 passes because the
    // reader already stored it as an integer.
    const row rows[] = {
        // strings
        {"string", "s", "ok text"},
        {"string", "missing", "missing: string expected | INIT"},
        {"string", "u", "u: string expected | INIT"},
        {"string", "i", "i: string expected | INIT"},
        {"string", "n", "n: string expected | INIT"},
        {"string_opt", "s", "ok text"},
        {"string_opt", "missing", "ok DEF"},
        {"string_opt", "u", "ok DEF"},
        {"string_opt", "n", "n: string expected | INIT"},
        {"string_opt", "a", "a: string expected | INIT"},
        // booleans
        {"bool_opt", "b", "ok 1"},
        {"bool_opt", "f", "ok 0"},
        {"bool_opt", "missing", "ok 7"},
        {"bool_opt", "one", "one: boolean expected | INIT"},
        {"bool_opt", "n", "n: boolean expected | INIT"},
        {"bool_opt", "s", "s: boolean expected | INIT"},
        // integers
        {"int", "i", "ok 7"},
        {"int", "four", "ok 4"},
        {"int", "max", "ok 2147483647"},
        {"int", "zero", "value not in range: [1:2147483647]\n | INIT"},
        {"int", "d", "integer expected | INIT"},
        {"int", "big", "integer expected | INIT"},
        {"int", "huge", "integer expected | INIT"},
        {"int", "nan", "integer expected | INIT"},
        {"int", "inf", "integer expected | INIT"},
        {"int", "s", "s: integer expected | INIT"},
        {"int", "b", "b: integer expected | INIT"},
        {"int", "n", "n: integer expected | INIT"},
        {"int", "missing", "missing: integer expected | INIT"},
        {"int", "u", "u: integer expected | INIT"},
        {"int_small", "neg", "ok -5"},
        {"int_small", "max", "value not in range: [-10:10]\n | INIT"},
        {"int_opt", "missing", "ok -3"},  // the default is not range-checked
        {"int_opt", "u", "ok -3"},
        {"int_opt", "i", "ok 7"},
        {"int_opt", "zero", "value not in range: [1:100]\n | INIT"},
        {"int_opt", "d", "integer expected | INIT"},
        {"int_opt", "s", "s: integer expected | INIT"},
        // floating point
        {"double_opt", "d", "ok 2.5"},
        {"double_opt", "i", "ok 7"},
        {"double_opt", "big", "ok 3000000000"},
        {"double_opt", "missing", "ok 0.25"},
        {"double_opt", "s", "s: number expected | 0"},
        {"double_opt", "b", "b: number expected | 0"},
        {"double_opt", "n", "n: number expected | 0"},
        {"float_opt", "d", "ok 2.5"},
        {"float_opt", "i", "ok 7"},
        {"float_opt", "missing", "ok 0.75"},
        {"float_opt", "fbig", "ok inf"},
        {"float_opt", "a", "a: number expected | 0"},
        // enumerations
        {"enum_opt", "e", "ok 1"},
        {"enum_opt", "E", "E: invalid enumeration value | INIT"},
        {"enum_opt", "z", "z: invalid enumeration value | INIT"},  // bytes after a \u0000 count
        {"enum_opt", "missing", "ok 9"},
        {"enum_opt", "i", "i: string expected | INIT"},
        {"enum_opt", "n", "n: string expected | INIT"},
    };
    for (const row& r : rows)
        EXPECT_EQ(run_reader(r.reader, obj, r.name), r.expected) << r.reader << " " << r.name;
    json_free(obj);
}

TEST(JsonReaders, ObjectExpected) {
    // The check for an object comes before the property lookup, so even the optional readers fail
    // here and do not fall back to their defaults.
    json_value not_obj[] = {json_make_int(1), json_make_null(), json_make_undefined()};
    for (json_value v : not_obj) {
        for (const char* reader : {"string", "string_opt", "bool_opt", "int", "int_opt", "enum_opt"})
            EXPECT_EQ(run_reader(reader, v, "x"), "object expected | INIT") << reader;
        // The floating point readers set the out to 0 before this error too, so a caller cannot
        // count on its earlier value.
        EXPECT_EQ(run_reader("double_opt", v, "x"), "object expected | 0");
        EXPECT_EQ(run_reader("float_opt", v, "x"), "object expected | 0");
    }
}

}  // namespace
