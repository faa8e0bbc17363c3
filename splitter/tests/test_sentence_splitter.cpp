// Tests of the sentence splitter: documented cases with small prefix
// fixtures, prefix-file reading, the failure messages, the shortcuts of
// sentence_split against the plain algorithm on random text, and random
// comparison with a JavaScript re-implementation on node's RegExp.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "sentence_splitter.h"
#include "string_dict.h"

namespace {

using units = std::vector<uint32_t>;
namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp fills in the six X characters in place, so it needs a writable array and not a
        // string literal. It returns that same array, which is copied into path before it goes out
        // of scope.
        char buf[] = "/tmp/splitter_test.XXXXXX";
        path = mkdtemp(buf);
    }
    // Deletes recursively, which the tests that create folders inside path rely on.
    ~temp_dir() { fs::remove_all(path); }
    // The stream is a temporary, so it is flushed and closed at the end of the statement. The file
    // is therefore complete by the time a splitter or node opens it.
    void write(const std::string &name, const std::string &content) const
    {
        std::ofstream(path + "/" + name, std::ios::binary) << content;
    }
};

// One char32_t becomes one code point, so the offsets in these tests count code points, never
// bytes.
units cps(const std::u32string &s) { return units(s.begin(), s.end()); }

// Runs either sentence_split or sentence_split_reference and returns the boundaries as a vector.
// The C function hands over a malloc-style buffer through out and returns its length, and this
// helper takes care of freeing it.
std::vector<uint32_t> split(const sentence_splitter *s, const units &text, const char *lang,
                            bool reference = false)
{
    uint32_t *out = nullptr;
    uint32_t n = reference ? sentence_split_reference(s, &out, text.data(), static_cast<int32_t>(text.size()), lang)
                           : sentence_split(s, &out, text.data(), static_cast<int32_t>(text.size()), lang);
    // A buffer is expected even when there is no boundary, as for the empty text in
    // DocumentedCases.
    EXPECT_NE(out, nullptr);
    std::vector<uint32_t> r(out, out + n);
    free(out);
    return r;
}

// Owns one splitter for the length of a scope. Do not copy it: both copies would free the same
// pointer.
struct splitter_ptr {
    sentence_splitter *s;
    explicit splitter_ptr(const std::string &dir) : s(sentence_splitter_new(dir.c_str())) {}
    ~splitter_ptr() { sentence_splitter_free(s); }
};

// Runs every row through both algorithms with the same expected result, so a row pins the
// documented behaviour and not just the agreement of the two.
TEST(SentenceSplitter, DocumentedCases)
{
    struct row {
        const char *prefixes;  // content of nonbreaking_prefix.en, or NULL for none
        const char *lang;
        std::u32string text;
        // Index of the first code point of each sentence after the first. "Hello world. This is
        // it." gives 13: the period is at 11, the space at 12, the T at 13. Neither 0 nor the end
        // of the text is listed, so "a\n\n " expects nothing although a blank line follows the a.
        std::vector<uint32_t> want;
    } rows[] = {
        {nullptr, "en", U"", {}},
        {nullptr, "en", U"Hello world. This is it.", {13}},
        {"Mr\n", "en", U"Mr. Smith", {}},
        {"Mr\n", "en", U"Dr. Smith", {4}},
        {"No #NUMERIC_ONLY#\n", "en", U"No. 5", {}},
        {"No #NUMERIC_ONLY#\n", "en", U"No. Five", {4}},
        {nullptr, "en", U"1. Introduction", {}},
        {nullptr, "en", U"a\n  1. Introduction", {}},
        {nullptr, "en", U"see page 1. Next", {12}},
        {nullptr, "en", U"U.S. Army", {}},
        {nullptr, "en", U"Wait... What", {8}},
        {nullptr, "en", U"He said \u201CStop!\u201D Then", {16}},
        {nullptr, "en", U"a\n\nb", {3}},
        {nullptr, "en", U"a\n\n ", {}},
        {nullptr, "en", U"a\r\n\r\nb", {5}},
        {nullptr, "zh", U"\u4F60\u597D\u3002\u4E16\u754C", {3}},
        {nullptr, "hi", U"\u0915\u0964 \u0916", {3}},
        {nullptr, "en", U"\u0915\u0964 \u0916", {}},
        {nullptr, "en", U"Is it? Yes! No. (Maybe) \u00BFQu\u00E9?", {7, 12, 16}},
        {nullptr, "ur", U"\u0627. \u0628", {3}},
        {"Mr\n", "de", U"Mr. Smith", {}},  // no German table: the English one
        {nullptr, "en", U"e.g. Smith", {5}},
        {"e.g\n", "en", U"e.g. Smith", {}},
        {nullptr, "en", U"end. \"Quote\" starts", {5}},
        {nullptr, "en", U"A.B. Smith", {}},
    };
    for (const auto &r : rows) {
        // A new folder for each row, so that the prefixes of one row cannot affect the next.
        temp_dir dir;
        if (r.prefixes)
            dir.write("nonbreaking_prefix.en", r.prefixes);
        splitter_ptr s(dir.path);
        const units text = cps(r.text);
        EXPECT_EQ(split(s.s, text, r.lang), r.want) << ::testing::PrintToString(text) << " " << r.lang;
        EXPECT_EQ(split(s.s, text, r.lang, true), r.want) << "reference";
    }
}

TEST(SentenceSplitter, PrefixFiles)
{
    temp_dir dir;
    // Each line exercises one rule of the file format, and the scores below check the outcome. The
    // literal "ab\xFF" is closed before "cd" because a hex escape takes every hex digit that
    // follows, and c and d are hex digits.
    std::string en = "# comment\n"
                     "\n"
                     "   Mr   trailing words\n"
                     "\tDr\r\n"                   // CR is white space
                     "No #NUMERIC_ONLY# x\n"
                     "Fig#NUMERIC_ONLY#\n"        // no white space: part of the prefix
                     "dup\n"
                     "dup #NUMERIC_ONLY#\n"       // later wins
                     "\xC3\xA9t\xC3\xA9\n"        // UTF-8
                     "ab\xFF" "cd\n"              // cut at the invalid byte
                     "\xFF\n"                     // nothing left: skipped
                     "last";                      // no final line feed
    // The leading line feed ends the "last" line, so that the 1023 letters form a line of their
    // own. One letter more is the "Line too long" case in the Failures test.
    en += "\n" + std::string(1023, 'x') + "\n";   // the longest line allowed
    dir.write("nonbreaking_prefix.en", en);
    // These three names differ from the expected pattern by a longer extension, a shorter one and
    // another stem. None may produce a table, which the single-table check and the zero score of
    // "Ignored" confirm.
    dir.write("nonbreaking_prefix.eng", "Ignored\n");
    dir.write("nonbreaking_prefix.e", "Ignored\n");
    dir.write("other.en", "Ignored\n");
    splitter_ptr s(dir.path);
    // The tables hang on a circular list with head as its sentinel, so head.next pointing back at
    // head means that no table was loaded. This has to be fatal, since the code below would
    // otherwise read head as if it were a table.
    ASSERT_NE(s.s->head.next, &s.s->head);
    EXPECT_EQ(s.s->head.next->next, &s.s->head);  // one table
    // The cast from link to table holds only while the link is the first member of prefix_table.
    const prefix_table *t = reinterpret_cast<const prefix_table *>(s.s->head.next);
    EXPECT_STREQ(t->lang, "en");
    // Looks up a prefix by its raw code points. The key length is in bytes, four for each code
    // point, so "Mr" is a key of 8 bytes. A found prefix scores 1 if it is a plain one and 2 if it
    // is marked #NUMERIC_ONLY#; 0 stands for not found.
    auto score = [&](const std::u32string &w) {
        const string_dict_entry *e = string_dict_find(t->prefixes, w.data(), static_cast<uint32_t>(4 * w.size()));
        return e ? e->score : 0.0f;
    };
    EXPECT_EQ(score(U"Mr"), 1.0f);
    EXPECT_EQ(score(U"Dr"), 1.0f);
    EXPECT_EQ(score(U"No"), 2.0f);
    EXPECT_EQ(score(U"Fig#NUMERIC_ONLY#"), 1.0f);
    EXPECT_EQ(score(U"dup"), 2.0f);
    EXPECT_EQ(score(U"\u00E9t\u00E9"), 1.0f);
    EXPECT_EQ(score(U"ab"), 1.0f);
    EXPECT_EQ(score(U"last"), 1.0f);
    EXPECT_EQ(score(U"Ignored"), 0.0f);
    EXPECT_EQ(score(std::u32string(1023, U'x')), 1.0f);
    EXPECT_EQ(t->prefixes->count, 10u);

    // Two tables: the language's own first, else "en".
    dir.write("nonbreaking_prefix.fr", "M\n");
    // Loads the folder again into the live splitter, now with the French file in it. "M." is then
    // found in the table of "fr" itself, while "xx" has no table and finds "Mr" through "en".
    sentence_splitter_load_prefixes(s.s, dir.path.c_str());
    EXPECT_EQ(split(s.s, cps(U"M. Dupont"), "fr"), std::vector<uint32_t>{});
    EXPECT_EQ(split(s.s, cps(U"Mr. Dupont"), "xx"), std::vector<uint32_t>{});
}

TEST(SentenceSplitter, ShippedPrefixFiles)
{
    // ZQ_SOURCE_DIR has to be a string literal supplied by the build, as it is joined to the next
    // literal at compile time.
    const std::string dir = ZQ_SOURCE_DIR "/splitter/nonbreaking_prefixes";
    splitter_ptr s(dir);
    int tables = 0;
    for (const prefix_link *l = s.s->head.next; l != &s.s->head; l = l->next)
        tables++;
    // Adding or removing a shipped language file means changing this number.
    EXPECT_EQ(tables, 4);
    struct row {
        const char *lang;
        std::u32string text;
        std::vector<uint32_t> want;
    } rows[] = {
        {"en", U"Mr. Smith met Dr. Jones. They talked.", {25}},
        {"en", U"See No. 5 for details. Then go.", {23}},
        {"de", U"Das ist z.B. ein Test. Hier.", {23}},
        {"fr", U"M. Dupont est l\u00E0. Il part.", {18}},
        {"es", U"El Sr. Garc\u00EDa lleg\u00F3. Luego.", {21}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(split(s.s, cps(r.text), r.lang), r.want) << r.lang;
}

// The text cut at the splitter's boundaries, each piece without the white
// space that ends it.
std::vector<std::u32string> sentences(const sentence_splitter *s, const std::u32string &text, const char *lang)
{
    std::vector<std::u32string> r;
    size_t from = 0;
    std::vector<uint32_t> starts = split(s, cps(text), lang);
    // The splitter does not report the end of the text, so it is added here; without it the last
    // sentence would be lost. A text without boundaries thus comes back as one piece.
    starts.push_back(static_cast<uint32_t>(text.size()));
    for (uint32_t to : starts) {
        std::u32string piece = text.substr(from, to - from);
        // Only spaces are stripped, which is enough because the test below joins its sentences
        // with single spaces. For "He joined a sect. Then he left." the boundary is 18, the first
        // piece is 18 long, and stripping leaves the 17 characters of the sentence.
        while (!piece.empty() && piece.back() == U' ')
            piece.pop_back();
        r.push_back(piece);
        from = to;
    }
    return r;
}

// Common abbreviations of the shipped lists, capitalised at a sentence start
// and in their multi-part forms, and words that stay sentence ends: ordinary
// words listed only before numbers, and unit letters left out of the lists.
TEST(SentenceSplitter, ShippedPrefixesKeepCommonAbbreviations)
{
    const std::string dir = ZQ_SOURCE_DIR "/splitter/nonbreaking_prefixes";
    splitter_ptr s(dir);
    struct row {
        const char *lang;
        std::vector<std::u32string> want;  // the sentences; the text is them joined by spaces
    } rows[] = {
        {"en", {U"(see Fig. 3)"}},
        {"en", {U"See Fig. 3 and Figs. 4 and 5 in Sec. 2 and Eq. 7."}},
        {"en", {U"Cf. Smith and Jones."}},
        {"en", {U"E.g. Paris is big."}},
        {"en", {U"Approx. 20 people came with Pres. Lincoln."}},
        {"en", {U"It was built c. 1900 by hand.", U"Points a, b and c.", U"Then we left."}},
        {"en", {U"See ref. 5 here.", U"I met the ref.", U"He was kind."}},
        {"en", {U"He joined a sect.", U"Then he left."}},
        {"de", {U"Vgl. Abs. 3"}},
        {"de", {U"Ca. 20 Leute kamen."}},
        {"de", {U"Die M\u00FCller GmbH & Co. KG zahlt."}},
        {"de", {U"Es gibt z. B. \u00C4pfel und Birnen."}},
        {"de", {U"Das Geld reicht, d. h. Sparen lohnt sich u. U. Jahre lang."}},
        {"de", {U"Bzgl. Kap. 3 und Tab. 2 vgl. Anm. 4 der Hrsg. Meier u. a. Autoren."}},
        {"de", {U"Wir fuhren zum Kap.", U"Dort war es kalt."}},
        {"de", {U"Der Turm ist 30 m.", U"Er steht."}},
        {"de", {U"Das war im Jahr 800 n. Chr.", U"Danach kam Karl."}},
        {"es", {U"Los EE. UU. votaron"}},
        {"es", {U"P\u00E1g. 5 dice"}},
        {"es", {U"Vive en EE. UU.", U"El presidente habl\u00F3."}},
        {"es", {U"La Avda. Libertad es larga y la firma el Lcdo. Garc\u00EDa."}},
        {"es", {U"Aprox. 20 personas vieron la fig. 3 y el cap. 2.", U"Luego sigue."}},
        {"es", {U"Fuimos al mar.", U"Luego comimos."}},
        {"fr", {U"Cf. chap. 3."}},
        {"fr", {U"Cf. Dupont, c.-\u00E0-d. Martin."}},
        {"fr", {U"Env. 20 personnes lisent le t. 2 et le Vol. 3."}},
        {"fr", {U"Il a pris le vol.", U"Il est parti."}},
        // Limits of the fixed rules and of the lists, as the README describes them.
        {"de", {U"Wir kommen am 3.", U"Oktober."}},
        {"en", {U"See Eq.", U"(3) and Mr.", U"\"Smith\" here."}},
        {"de", {U"Er ging. \u201EHalt!\u201C Dann rief er."}},
        {"de", {U"Warte\u2026 Dann Eins\nZwei"}},
        {"de", {U"Er fuhr 130 km/h. Dann bremste er."}},
    };
    // The text is built from the expected sentences and must split back into exactly that list. A
    // missed boundary merges two entries and a false one adds an entry, so both kinds of error
    // show.
    for (const auto &r : rows) {
        std::u32string text;
        for (const auto &w : r.want)
            text += (text.empty() ? U"" : U" ") + w;
        EXPECT_EQ(sentences(s.s, text, r.lang), r.want) << r.lang << " " << ::testing::PrintToString(cps(text));
    }
}

TEST(SentenceSplitterDeathTest, Failures)
{
    // In this style each child process starts the test binary anew and repeats this test up to the
    // statement under test. It then makes temporary folders of its own with other random names,
    // which is why the patterns below match only the end of a path.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir dir;
    EXPECT_EXIT(sentence_splitter_new((dir.path + "/missing").c_str()), ::testing::ExitedWithCode(1),
                "missing: No such file or directory");
    // One letter over the limit that PrefixFiles loads successfully, so the two tests fix the
    // limit from both sides.
    dir.write("nonbreaking_prefix.en", std::string(1024, 'x') + "\n");
    EXPECT_EXIT(sentence_splitter_new(dir.path.c_str()), ::testing::ExitedWithCode(1), "^Line too long\n$");
    temp_dir unreadable;
    // The name matches a prefix file, but reading it fails. This also works when the tests run as
    // root, whom file permissions would not stop.
    mkdir((unreadable.path + "/nonbreaking_prefix.en").c_str(), 0755);  // a folder, not a file
    EXPECT_EXIT(sentence_splitter_new(unreadable.path.c_str()), ::testing::ExitedWithCode(1),
                "nonbreaking_prefix.en: Is a directory");
    // The first pattern is an unknown flag, the second a known flag given twice; the message names
    // the offending letter.
    EXPECT_EXIT(sentence_splitter_compile_rule("x", "a"), ::testing::ExitedWithCode(1),
                "^regexp: invalid flags: 'x'\n$");
    EXPECT_EXIT(sentence_splitter_compile_rule("ss", "a"), ::testing::ExitedWithCode(1),
                "^regexp: invalid flags: 's'\n$");
    // The format expands to "(a", a group that is never closed, so the error comes from the
    // regular expression compiler itself.
    EXPECT_EXIT(sentence_splitter_compile_rule("", "(%s", "a"), ::testing::ExitedWithCode(1),
                "^error: expecting '\\)'\n$");
    // A folder whose path fits, holding a prefix file whose path does not:
    // an error, not a truncated path.
    temp_dir deep;
    std::string path = deep.path;
    // The path is built from many short folders because a single file name is limited to far less
    // than PATH_MAX. With a PATH_MAX of 4096 the loop stops once the path has 3985 characters or
    // more, and mkdir is needed at every level as it does not create parents.
    while (path.size() + 101 < PATH_MAX - 10) {
        path += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    // Fills the path up to PATH_MAX - 9 characters, 4087 of 4096, so the folder can still be
    // opened. Adding "/nonbreaking_prefix.en" takes 22 more and gives 4109, which is over the
    // limit. The size is read before the append, and the loop leaves between 1 and 101 letters for
    // this name.
    path += "/" + std::string(PATH_MAX - 10 - path.size(), 'e');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // The prefix file cannot be created through its full path, which is too long by design. The
    // test therefore enters the folder, uses the bare name and goes back, since the working
    // directory is shared by the whole process and later tests.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(path.c_str()), 0);
    std::ofstream("nonbreaking_prefix.en") << "Mr\n";
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EXIT(sentence_splitter_new(path.c_str()), ::testing::ExitedWithCode(1),
                "nonbreaking_prefix.en: File name too long");
}

TEST(SentenceSplitter, CompileRuleFlags)
{
    // The pattern is a printf format: the first call compiles "x[0-9]", the second a single
    // percent sign. The caller owns the returned buffer and releases it with free.
    uint8_t *a = sentence_splitter_compile_rule("", "x[%s]", "0-9");
    uint8_t *b = sentence_splitter_compile_rule("s", "%%");
    EXPECT_EQ(a[0], 16);
    EXPECT_EQ(b[0], 48);
    free(a);
    free(b);
    // The comparison function takes pointers to its values, in the form qsort expects.
    uint32_t x = 3, y = 7;
    EXPECT_EQ(sentence_splitter_cmp_u32(&x, &y), -1);
    EXPECT_EQ(sentence_splitter_cmp_u32(&y, &x), 1);
    EXPECT_EQ(sentence_splitter_cmp_u32(&x, &x), 0);
}

// ---------------------------------------------------------------------------
// Random texts: an alphabet of letters, digits, punctuation, quotation marks
// (Pi, Pf), white space and a few characters of other scripts whose Unicode
// data is the same in every version since 14.0, with runs of periods and
// long words mixed in.

units random_text(std::mt19937 &rng, size_t len)
{
    // Entries are picked with equal chance, so the repeated space and period come up more often
    // and give more possible sentence ends. "Mr", "No" and the single letters let the texts hit
    // the prefixes used by the tests below.
    static const std::u32string pieces[] = {
        U"a", U"b", U"x", U"A", U"B", U"Mr", U"No", U"U", U"S", U"e", U"g", U"i", U"v", U"1", U"2", U"0",
        U" ", U" ", U" ", U" ", U"\n", U"\t", U"\u00A0", U".", U".", U".", U"?", U"!", U"-", U",", U"(",
        U")", U"[", U"]", U"'", U"\"", U"%", U"\u201C", U"\u201D", U"\u00AB", U"\u00BB", U"\u00BF", U"\u00A1",
        U"\u3002", U"\uFF0E", U"\uFF01", U"\u300D", U"\u4E00", U"\u4E8C", U"\u0964", U"\u0915", U"\u0627",
        U"\u06D4", U"\u061F", U"\u00E9", U"\u00C9", U"\r",
    };
    units t;
    // The standard fixes the output of mt19937 but not that of this distribution, so a seed
    // reproduces the same texts only with the same standard library.
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    // len is a minimum: the last piece is added whole, so a text can end up to 238 code points
    // longer.
    while (t.size() < len) {
        // Runs of periods, long words and runs of ideographic full stops each come up about once
        // in 40 draws; the other 37 values take an entry from the list.
        int kind = static_cast<int>(rng() % 40);
        if (kind == 0) {
            t.insert(t.end(), 2 + rng() % 60, '.');  // a run of periods
        } else if (kind == 1) {
            // Between 40 and 239 characters without white space. The modulus 6 is the number of
            // characters in the literal and keeps its terminating zero out.
            for (size_t k = 40 + rng() % 200; k > 0; k--)  // a long word
                t.push_back("aB.-'1"[rng() % 6]);
        } else if (kind == 2) {
            t.insert(t.end(), 2 + rng() % 20, 0x3002);
        } else {
            for (char32_t c : pieces[pick(rng)])
                t.push_back(c);
        }
    }
    return t;
}

// Used in rotation by case number. Languages without a prefix file in the test folder fall back to
// the "en" table, but they can still differ in their sentence-ending characters, as the "hi" and
// "en" rows of DocumentedCases show.
const char *const kLangs[] = {"en", "zh", "ur", "hi", "xx", "ja", "ar"};

TEST(SentenceSplitter, ShortcutsAgreeWithPlainAlgorithm)
{
    temp_dir dir;
    // These prefixes can all be formed from the pieces of random_text, including the ones with an
    // inner period, so the prefix lookup is really exercised.
    dir.write("nonbreaking_prefix.en", "Mr\nNo #NUMERIC_ONLY#\ne.g\nU.S\nA\n");
    splitter_ptr s(dir.path);
    // A fixed seed, so a failing case number can be run again.
    std::mt19937 rng(7);
    int compared = 0;
    for (int k = 0; k < 300; k++) {
        const units t = random_text(rng, 20 + rng() % 400);
        const char *lang = kLangs[k % std::size(kLangs)];
        auto fast = split(s.s, t, lang), plain = split(s.s, t, lang, true);
        ASSERT_EQ(fast, plain) << "case " << k << " " << lang << " " << ::testing::PrintToString(t);
        compared++;
    }
    EXPECT_EQ(compared, 300);
}

TEST(SentenceSplitter, PeriodRunsAndLongWordsStayLinear)
{
    // Runs of 200000 periods or full stops, a word of 100000 letters before a
    // period, 50000 periods before ",.": the plain algorithm does quadratic
    // or cubic work here (minutes), the splitter linear work (milliseconds).
    // The results are checked against the plain algorithm on smaller random
    // cases above; here they must simply come back.
    splitter_ptr s(temp_dir().path);
    // The splitter above was built from an empty folder that is already deleted, so it has no
    // prefix tables and no lookup can cut the work short.
    for (const units &t : {units(200000, '.'), [] {
                               units w(100000, 'a');
                               w.push_back('.');
                               w.push_back(' ');
                               w.push_back('B');
                               return w;
                           }(),
                           [] {
                               units w(50000, '.');
                               w.push_back(',');
                               w.push_back('.');
                               w.push_back(' ');
                               w.push_back('B');
                               return w;
                           }()}) {
        for (const char *lang : {"en", "ur", "zh"}) {
            auto r = split(s.s, t, lang);
            // Only a bound, as the aim is the running time: a text here has at most one place, the
            // final B, where a new sentence could begin.
            EXPECT_LE(r.size(), 1u) << lang;
        }
    }
    // Nothing follows the run of full stops, and the end of the text is not a boundary, so the
    // result is empty.
    units cjk(200000, 0x3002);
    EXPECT_EQ(split(s.s, cjk, "zh"), std::vector<uint32_t>{});
}

TEST(SentenceSplitter, AgreesWithJavaScriptReference)
{
    if (system("node --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "node is not installed";
    temp_dir dir;
    dir.write("nonbreaking_prefix.en", "# test\nMr\nNo #NUMERIC_ONLY#\ne.g\nU.S\nA\n\u00E9t\u00E9\n");
    // Gives "ur" a table of its own with a letter that random_text produces, so the cases cover
    // both a language's own table and the fallback to "en".
    dir.write("nonbreaking_prefix.ur", "\u0627\n");
    splitter_ptr s(dir.path);
    std::mt19937 rng(11);
    std::vector<std::pair<const char *, units>> cases;
    // All cases are generated before any is run, because the answers from node are matched to them
    // by position.
    for (int k = 0; k < 400; k++)
        cases.push_back({kLangs[k % std::size(kLangs)], random_text(rng, 10 + rng() % 200)});
    // The JSON can be put together without escaping: texts are written as arrays of code point
    // numbers, and the language codes and folder name contain no quotes or backslashes. The folder
    // is passed along so that both sides read the same prefix files.
    std::string json = "{\"dir\": \"" + dir.path + "\", \"cases\": [";
    for (size_t k = 0; k < cases.size(); k++) {
        json += (k ? ",{\"lang\":\"" : "{\"lang\":\"") + std::string(cases[k].first) + "\",\"text\":[";
        for (size_t i = 0; i < cases[k].second.size(); i++)
            json += (i ? "," : "") + std::to_string(cases[k].second[i]);
        json += "]}";
    }
    json += "]}";
    dir.write("input.json", json);
    const std::string cmd = "node " ZQ_SOURCE_DIR "/splitter/tests/splitter_ref.mjs " + dir.path + "/input.json";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, so the script is never stopped by a full pipe or a closed
    // one.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A failing script ends the test here, with whatever it wrote to standard output.
    ASSERT_EQ(pclose(p), 0) << out;
    std::istringstream lines(out);
    std::string line;
    size_t k = 0;
    int bad = 0;
    // Line k holds the boundaries of case k as a JSON array. Lines beyond the last case are
    // ignored, while missing ones leave k too small for the check after the loop.
    while (std::getline(lines, line) && k < cases.size()) {
        json_value v = json_parse(line.c_str());
        std::vector<uint32_t> want;
        for (int i = 0; i < json_array_length(v); i++)
            want.push_back(static_cast<uint32_t>(json_to_int64(json_array_item(v, i))));
        json_free(v);
        auto got = split(s.s, cases[k].second, cases[k].first);
        // bad counts every mismatch, but only the first ten are printed, so that one broken rule
        // does not flood the log.
        if (got != want && ++bad <= 10)
            ADD_FAILURE() << "case " << k << " " << cases[k].first << " "
                          << ::testing::PrintToString(cases[k].second) << ": got "
                          << ::testing::PrintToString(got) << ", node " << ::testing::PrintToString(want);
        k++;
    }
    EXPECT_EQ(k, cases.size());
    EXPECT_EQ(bad, 0);
}

}  // namespace
