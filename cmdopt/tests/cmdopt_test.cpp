// Option parser: argument vectors against reordering, getters and exact messages.
#include "cmdopt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the option parser over argument vectors and compares the reordered vector, the first
// positional index and the getters' answers with what each table row expects. run_case parses with
// a fresh state and writes its results as text, so ParseTable can compare them directly. A row
// that expects a fatal error runs in a forked child, because cmdopt_fatal ends the process; the
// child's output goes to temporary files that the parent reads once the child has ended. Separate
// tests cover table order, the table limit, growth of the results and the help layout.
struct ChildResult {
    int exit_status;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Takes over f and closes it, which also deletes a tmpfile. The rewind is needed because the child
// writes through a duplicate of the same open file, so the shared offset stands at the end of its
// output.
std::string slurp(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Runs fn in a forked child with stdout and stderr captured; a child that
// returns from fn exits with status 0.
ChildResult run_in_child(const std::function<void()>& fn) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // Text still buffered here would be copied into the child by fork and flushed into the
    // captured files as if fn had printed it.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Replacing descriptors 1 and 2 catches what the parser prints through stdout and stderr
        // without changing those streams.
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        fn();
        // _exit flushes nothing, so a fn that returns needs this. The fatal path ends in
        // std::exit, which flushes by itself.
        std::fflush(stdout);
        std::fflush(stderr);
        // The child must not return into the test runner, nor run the exit handlers it inherited
        // from the parent.
        _exit(0);
    }
    int status = 0;
    // The files are complete only after the child has ended, so the wait comes before both slurp
    // calls.
    waitpid(pid, &status, 0);
    // A child ended by a signal, such as the abort of a failed CMDOPT_CHECK, gives -1, which
    // matches neither of the statuses 0 and 1 that the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// Mixes rows with a short name, a long name or both, with and without an argument. The error cases
// rely on the names that are absent: "-cuda" is read as grouped short names and stops at 'c',
// since only the long "cuda" exists.
const cmdopt_desc kOptions[] = {
    {"h,help", 0, "show the help", nullptr},
    {"T,threads", CMDOPT_HAS_ARG, "number of threads", "n"},
    {"cuda", 0, "use the GPU", nullptr},
    {"m,model", CMDOPT_HAS_ARG, "model file", "file"},
    {"v", 0, "more output", nullptr},
    {"x,scale", CMDOPT_HAS_ARG, "scale factor", nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// A getter call and its expected result, written "kind:name=result":
// get (value or "null"), has, count, int, float (results printed with %g).
std::string call_getter(cmdopt_state* s, const std::string& query) {
    size_t colon = query.find(':');
    std::string kind = query.substr(0, colon);
    std::string name = query.substr(colon + 1);
    if (kind == "get") {
        const char* v = cmdopt_get(s, name.c_str());
        // An absent option reads as "null" while an empty argument reads as an empty text, so
        // "get:m=null" and "get:m=" are different results.
        return v ? v : "null";
    }
    if (kind == "has") return std::to_string(cmdopt_has(s, name.c_str()));
    if (kind == "count") return std::to_string(cmdopt_get_count(s, name.c_str()));
    // The defaults -7 here and -7.5 below are not used as option values in the table, so seeing
    // one proves that the option was absent.
    if (kind == "int") return std::to_string(cmdopt_get_int(s, name.c_str(), -7));
    char buf[64];
    // %g keeps six significant digits: -3.4028234e38 is expected as -3.40282e+38, and 1e-50, too
    // small for a float, as 0.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(cmdopt_get_float(s, name.c_str(), -7.5f)));
    return buf;
}

// A non-empty fatal selects the child run, where reordered, first and the getter results are not
// compared; such rows leave them at "" and 0. Their getters are still called, since the error may
// come from one of them.
struct ParseCase {
    std::vector<std::string> args;    // after the program name
    std::string reordered;            // the vector after parsing, words joined by ' '
    int first;                        // index of the first positional word
    std::vector<std::string> getters; // "kind:name=expected"
    std::string fatal;                // expected message (without "zq: " and '\n'), or empty
};

// Indices count the program name as 0. For file1 -m x file2 -- -v the option area takes "-m", "x"
// and "--" at 1 to 3, so the first positional word is at 4, and the "-v" after "--" is not counted
// as an option.
const ParseCase kCases[] = {
    // Values attached, separate, grouped.
    {{"-T", "4"}, "-T 4", 3, {"get:T=4", "int:threads=4", "get:m=null", "int:m=-7"}, ""},
    {{"-T4"}, "-T4", 2, {"get:T=4", "has:cuda=0"}, ""},
    {{"--cuda"}, "--cuda", 2, {"has:cuda=1", "has:v=0", "has:h=0"}, ""},
    {{"-vhT8", "f"}, "-vhT8 f", 2, {"has:v=1", "has:help=1", "int:T=8"}, ""},
    {{"-vT", "9", "f"}, "-vT 9 f", 3, {"has:v=1", "get:threads=9"}, ""},
    {{"-vvv", "-v", "--help"}, "-vvv -v --help", 4, {"count:v=4", "count:h=1", "count:cuda=0"}, ""},
    // Last occurrence wins, under any of the option's names.
    {{"-m", "a", "-m", "b"}, "-m a -m b", 5, {"get:m=b"}, ""},
    {{"-m", "a", "--model", "b"}, "-m a --model b", 5, {"get:m=b", "get:model=b"}, ""},
    {{"--model", "b", "-ma"}, "--model b -ma", 4, {"get:model=a"}, ""},
    // Reordering: options first, positional words last, in their order.
    {{}, "", 1, {"has:v=0"}, ""},
    {{"a", "b"}, "a b", 1, {}, ""},
    {{"file1", "-m", "x", "file2", "--", "-v"}, "-m x -- file1 file2 -v", 4,
     {"get:m=x", "has:v=0"}, ""},
    {{"a", "-", "b", "-v"}, "- -v a b", 3, {"has:v=1"}, ""},
    {{"--", "--", "-v"}, "-- -- -v", 2, {"has:v=0"}, ""},
    {{"a", "--", "-m", "x"}, "-- a -m x", 2, {"get:m=null"}, ""},
    // An option's argument is the next word, whatever it looks like.
    {{"-m", "-v", "p"}, "-m -v p", 3, {"get:m=-v", "has:v=0"}, ""},
    {{"--model", "--", "p", "-v"}, "--model -- -v p", 4, {"get:m=--", "has:v=1"}, ""},
    {{"-m", ""}, "-m ", 3, {"get:m="}, ""},
    // Parse errors.
    {{"-cuda"}, "", 0, {}, "unknown option: '-c'"},
    {{"--T"}, "", 0, {}, "unknown option: '--T'"},
    {{"--model=x"}, "", 0, {}, "unknown option: '--model=x'"},
    {{"--mod", "x"}, "", 0, {}, "unknown option: '--mod'"},
    {{"a", "-vq"}, "", 0, {}, "unknown option: '-q'"},
    {{"-v", "-m"}, "", 0, {}, "option '-m' must have an argument"},
    {{"--model"}, "", 0, {}, "option '--model' must have an argument"},
    // Integer values.
    {{"-T", "12"}, "-T 12", 3, {"int:T=12"}, ""},
    {{"-T", "1e3"}, "-T 1e3", 3, {"int:T=1000"}, ""},
    {{"-T", ""}, "-T ", 3, {"int:T=0"}, ""},
    {{"-T", "-2147483648"}, "-T -2147483648", 3, {"int:T=-2147483648"}, ""},
    {{"-T", "2147483647"}, "-T 2147483647", 3, {"int:T=2147483647"}, ""},
    {{"-T", "1.5"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    {{"-T", "12x"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    {{"-T", "12x"}, "", 0, {"int:threads=0"}, "option --threads expects an integer"},
    {{"-T", "nan"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    {{"-T", "inf"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    {{"-T", "-inf"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    {{"-T", "2147483648"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    {{"-T", "-2147483649"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    {{"-T", "1e10"}, "", 0, {"int:T=0"}, "option -T expects an integer"},
    // Floating point values.
    {{"-x", "1.5"}, "-x 1.5", 3, {"float:x=1.5", "float:T=-7.5"}, ""},
    {{"-x", ""}, "-x ", 3, {"float:scale=0"}, ""},
    {{"-x", "0x10"}, "-x 0x10", 3, {"float:x=16"}, ""},
    {{"-x", "-3.4028234e38"}, "-x -3.4028234e38", 3, {"float:x=-3.40282e+38"}, ""},
    {{"-x", "1e-50"}, "-x 1e-50", 3, {"float:x=0"}, ""},
    {{"-x", "2,5"}, "", 0, {"float:x=0"}, "option -x expects a floating point value"},
    {{"-x", "nan"}, "", 0, {"float:x=0"}, "option -x expects a floating point value"},
    {{"-x", "inf"}, "", 0, {"float:scale=0"}, "option --scale expects a floating point value"},
    {{"-x", "1e39"}, "", 0, {"float:x=0"}, "option -x expects a floating point value"},
    {{"-x", "-1e300"}, "", 0, {"float:x=0"}, "option -x expects a floating point value"},
    // The program's own misuse of the getters.
    {{}, "", 0, {"get:q"}, "option '-q' does not exist"},
    {{}, "", 0, {"has:quiet"}, "option '--quiet' does not exist"},
    {{}, "", 0, {"get:v"}, "option '-v' does not have an argument"},
    {{}, "", 0, {"int:cuda"}, "option '--cuda' does not have an argument"},
    {{}, "", 0, {"has:T"}, "option '-T' has an argument"},
    {{}, "", 0, {"count:threads"}, "option '--threads' has an argument"},
};

// Parses the case's vector and calls its getters; returns the reordered
// vector, the first index and the getter results in the table's notation.
struct Outcome {
    std::string reordered;
    int first;
    std::vector<std::string> getters;
};

Outcome run_case(const ParseCase& c) {
    // argv points into these strings, so storage must not grow once the pointers are taken. The
    // parser moves the pointers, not the characters.
    std::vector<std::string> storage = {"zq"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    cmdopt_state* s = cmdopt_init("zq");
    cmdopt_add_desc(s, kOptions);
    Outcome o;
    o.first = cmdopt_parse(s, static_cast<int>(argv.size()), argv.data());
    // The separator depends on the index, not on the word, so an empty argument still shows: "-m"
    // and "" give "-m " with a trailing blank.
    for (size_t i = 1; i < argv.size(); i++) o.reordered += (i > 1 ? " " : "") + std::string(argv[i]);
    for (const auto& g : c.getters) {
        // A query without '=', as in the misuse rows, makes find return npos, and substr then
        // keeps the whole text.
        std::string call = g.substr(0, g.find('='));
        o.getters.push_back(call + "=" + call_getter(s, call));
    }
    // Recorded values point into argv, but call_getter has already copied them to strings, so the
    // outcome outlives both the state and storage.
    cmdopt_free(s);
    return o;
}

// The brackets keep empty words and blanks visible: "-m" with an empty argument reads "argv: [-m]
// []".
std::string describe(const ParseCase& c) {
    std::string d = "argv:";
    for (const auto& a : c.args) d += " [" + a + "]";
    return d;
}

TEST(Cmdopt, ParseTable) {
    for (const ParseCase& c : kCases) {
        // All cases share one test body, so a failure needs the vector in its trace to tell which
        // row it came from.
        SCOPED_TRACE(describe(c));
        if (c.fatal.empty()) {
            Outcome o = run_case(c);
            EXPECT_EQ(o.reordered, c.reordered);
            EXPECT_EQ(o.first, c.first);
            EXPECT_EQ(o.getters, c.getters);
        } else {
            ChildResult r = run_in_child([&] { run_case(c); });
            // Status 1 comes from cmdopt_fatal; a case that wrongly passes would return from
            // run_case and give 0.
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, "zq: " + c.fatal + "\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(Cmdopt, TablesAreSearchedInRegistrationOrder) {
    // Both tables have a "v". The parser records the row it matched, and a getter counts the
    // results of the row its name leads to, so "v" and "verbose" are counted apart although this
    // row lists both.
    static const cmdopt_desc second[] = {
        {"v,verbose", 0, "shadowed by the first table's v", nullptr},
        {"o,output", CMDOPT_HAS_ARG, "output file", nullptr},
        {nullptr, 0, nullptr, nullptr},
    };
    std::string w[] = {"zq", "--verbose", "-o", "out", "-v", "in"};
    char* argv[] = {w[0].data(), w[1].data(), w[2].data(), w[3].data(), w[4].data(), w[5].data()};
    cmdopt_state* s = cmdopt_init("zq");
    cmdopt_add_desc(s, kOptions);
    cmdopt_add_desc(s, second);
    // The options and the argument of -o fill positions 1 to 4, which leaves "in" at 5.
    EXPECT_EQ(cmdopt_parse(s, 6, argv), 5);
    EXPECT_STREQ(cmdopt_get(s, "output"), "out");
    EXPECT_EQ(cmdopt_get_count(s, "v"), 1);        // the first table's row
    EXPECT_EQ(cmdopt_get_count(s, "verbose"), 1);  // the second table's row
    cmdopt_free(s);
}

TEST(Cmdopt, SixteenTablesAtMost) {
    cmdopt_state* s = cmdopt_init("zq");
    // Registering the same table repeatedly is fine, since each call stores one more pointer and
    // makes no check for duplicates.
    for (int i = 0; i < CMDOPT_MAX_DESC; i++) cmdopt_add_desc(s, kOptions);
    // The seventeenth registration happens in the child's copy of the state, so the parent can
    // still free its own.
    ChildResult r = run_in_child([&] { cmdopt_add_desc(s, kOptions); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "zq: too many cmd desc\n");
    cmdopt_free(s);
}

TEST(Cmdopt, ManyResultsGrow) {
    std::vector<std::string> storage = {"zq"};
    // Each word such as "-T7" holds option and value together, so 1000 words give 1000 results.
    // The capacity grows 4, 6, 9, 13 and so on, by half each time.
    for (int i = 0; i < 1000; i++) storage.push_back("-T" + std::to_string(i));
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    cmdopt_state* s = cmdopt_init("zq");
    cmdopt_add_desc(s, kOptions);
    // None of the words is positional, so the returned index equals argc, 1001.
    EXPECT_EQ(cmdopt_parse(s, static_cast<int>(argv.size()), argv.data()), 1001);
    EXPECT_EQ(s->result_count, 1000);
    EXPECT_GE(s->result_capacity, 1000);
    EXPECT_EQ(cmdopt_get_int(s, "T", 0), 999);
    cmdopt_free(s);
}

// Help lines: the text starts at column 24, or at the next multiple of 8
// above the names and argument when they reach column 24.
TEST(Cmdopt, HelpColumns) {
    // The widths sit on both sides of the limits: 23 still pads to column 24 with one blank, 24
    // and 25 move on to 32, and 32 moves on to 40.
    static const cmdopt_desc table[] = {
        {"h,help", 0, "show the help", nullptr},                 // 9 characters
        {"seed", CMDOPT_HAS_ARG, "random seed", nullptr},        // "--seed arg": 10
        {"abcdefghijklmnopqrstu", 0, "23 wide", nullptr},        // 23
        {"abcdefghijklmnopqrstuv", 0, "24 wide", nullptr},       // 24
        {"n,negative-prompt", CMDOPT_HAS_ARG, "25 wide", "text"},  // 25
        {"p,prompt-from-file-n", CMDOPT_HAS_ARG, "32 wide", "filename"},  // 32
        {",x", 0, "empty name", nullptr},                        // "- -x": 5
        {nullptr, 0, nullptr, nullptr},
    };
    ChildResult r = run_in_child([&] { cmdopt_show_desc(table); });
    EXPECT_EQ(r.exit_status, 0);
    // Each run of blanks is the target column less the width of the names: 24 - 9 = 15 for the
    // first row, 32 - 25 = 7 for the "25 wide" row, and 24 - 4 = 20 for "- -x", whose empty name
    // prints as a bare dash.
    std::string expected = "-h --help" + std::string(15, ' ') + "show the help\n" +
                           "--seed arg" + std::string(14, ' ') + "random seed\n" +
                           "--abcdefghijklmnopqrstu" + " " + "23 wide\n" +
                           "--abcdefghijklmnopqrstuv" + std::string(8, ' ') + "24 wide\n" +
                           "-n --negative-prompt text" + std::string(7, ' ') + "25 wide\n" +
                           "-p --prompt-from-file-n filename" + std::string(8, ' ') + "32 wide\n" +
                           "- -x" + std::string(20, ' ') + "empty name\n";
    EXPECT_EQ(r.out, expected);
}

}  // namespace
