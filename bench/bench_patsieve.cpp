// Regular-expression speed: compiles and runs a handful of typical patterns
// (sentence-splitter rules, a word pattern, an e-mail-like pattern, a
// case-insensitive alternation) over 1 MB of mixed text, finding all matches,
// and prints the time beside node's RegExp on the same text: V8's bytecode
// interpreter (--regexp-interpret-all) and its default compiled engine.
// "vs interp" above 1 means faster than node's interpreter.
//   bench_patsieve [megabytes [pattern name]]   (with a name: that pattern only, no node)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "patsieve.h"
#include "toolbox.h"

namespace {

// Times a regular-expression engine on generated text held in two storage widths and sets the
// results beside node's. The UTF-8 text is written to a temporary file for node and also decoded
// into code points, from which the 32-bit and 16-bit copies are built. One pattern table drives
// both sides: node's figures come back over a pipe, keyed by pattern name, and are gathered before
// the rows are printed. A pattern is compiled once, then scanned several times in each width,
// keeping the fastest pass. A last loop times compilation alone.
struct pattern_case {
    // Joins the two sides: it is written to the pattern file and looked up in node's results,
    // which are read with %63s, so it must have no spaces and at most 63 characters.
    const char *name;
    const char *flags;  // node's letters
    const char *pattern;
};

const pattern_case cases[] = {
    {"split_rule1", "u", "[?!\u061F\\x{0964}\\x{0965}] +(['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[\\p{Upper}0-9])"},
    {"split_rule3", "u",
     "[?!\u061F\\.\\x{0964}\\x{0965}][ ]*[\\x{300d}\\x{300f}'\"\\)\\]\\p{Pf}]+ +(['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[ ]*[\\p{Upper}0-9])"},
    {"split_rule4", "u",
     "[?!\u061F\\.\\x{0964}\\x{0965}] +([\\x{300d}\\x{300f}'\"\\(\\[\u00BF\u00A1\\p{Pi}]+[ ]*[\\p{Upper}0-9])"},
    {"word", "u", "\\p{L}+"},
    {"ascii_word", "", "\\b\\w+\\b"},
    {"email", "", "[\\w.+-]+@[\\w-]+\\.[\\w.-]+"},
    {"alternation_i", "i", "\\b(?:the|and|that|with|from|this)\\b"},
    {"number", "", "\\d+(?:[.,]\\d+)*"},
};

int flags_of(const char *f)
{
    int flags = 0;
    for (; *f; f++)
        flags |= *f == 'i' ? PSV_FLAG_IGNORECASE : *f == 'u' ? PSV_FLAG_UNICODE : *f == 'm' ? PSV_FLAG_MULTILINE : 0;
    return flags;
}

// Deterministic mixed text: English-like prose with names, numbers, quotes,
// e-mail addresses, some French, German and Russian, CJK sentences, and
// paragraphs separated by blank lines.
std::string make_text(size_t bytes)
{
    const char *words[] = {"the", "and", "that", "with", "from", "this", "model", "runs", "on",
                           "a", "local", "machine", "quickly", "sentence", "of", "text", "is",
                           "split", "into", "parts", "We", "found", "it", "good", "very", "well"};
    const char *caps[] = {"Mr.", "Dr.", "The", "It", "London", "Paris", "Alice", "Bob", "U.S.A."};
    const char *foreign[] = {"\u00e9t\u00e9", "d\u00e9j\u00e0", "Stra\u00dfe", "\u00fcber",
                             "\u043f\u0440\u0438\u0432\u0435\u0442", "\u043c\u0438\u0440",
                             "\u00bfQu\u00e9", "na\u00efve"};
    uint64_t seed = 42;
    auto rnd = [&](uint64_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so the upper 31 are used.
        return (seed >> 33) % n;
    };
    std::string t;
    // The size is tested between sentences, so the text may run past the requested bytes by part
    // of one, and no character is cut.
    while (t.size() < bytes) {
        int kind = static_cast<int>(rnd(20));
        if (kind == 0) {
            t += "\u6211\u4eec\u5728\u672c\u5730\u8fd0\u884c\u6a21\u578b\u3002";
        } else {
            t += caps[rnd(9)];
            int n = 4 + static_cast<int>(rnd(14));
            for (int i = 0; i < n; i++) {
                t += ' ';
                int w = static_cast<int>(rnd(40));
                // Of 40 draws, 0-25 index the 26 plain words directly, 26-29 give a foreign word,
                // 30-32 a number, and 33, 34 and 35 one special form each; 36-39 fall back to a
                // plain word.
                if (w < 26)
                    t += words[w];
                else if (w < 30)
                    t += foreign[rnd(8)];
                else if (w < 33)
                    t += std::to_string(rnd(100000)) + (rnd(2) ? ".5" : "");
                else if (w == 33)
                    t += "name" + std::to_string(rnd(100)) + "@example.org";
                else if (w == 34)
                    t += "\u201cquoted words\u201d";
                else if (w == 35)
                    t += "(see p. 4)";
                else
                    t += words[rnd(26)];
            }
            const char *ends[] = {".", ".", ".", "!", "?", "...", ".\u201d", "?)"};
            t += ends[rnd(8)];
        }
        t += rnd(12) == 0 ? "\n\n" : " ";
    }
    return t;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// All matches from the start, as node's global exec loop finds them.
long all_matches(const uint8_t *bc, const std::vector<uint8_t> &text, int32_t len, int width)
{
    // Two pointers per capture, start and end; the first pair spans the whole match.
    std::vector<const uint8_t *> cap(2 * psv_capture_count(bc));
    const size_t unit = width == 1 ? 2 : 4;
    long n = 0;
    int32_t start = 0;
    // Equality is allowed so that an empty match at the very end of the text is still tried.
    while (start <= len) {
        int r = psv_exec(cap.data(), bc, text.data(), start, len, width, nullptr);
        if (r != 1)
            break;
        n++;
        // Captures are byte addresses while start counts units: an end 12 bytes in is position 3
        // in 32-bit text and 6 in 16-bit text.
        int32_t end = static_cast<int32_t>((cap[1] - text.data()) / unit);
        // An empty match at 5 resumes at 6, or the loop would find it forever; a match from 3 to 7
        // resumes at 7.
        start = end == (cap[0] - text.data()) / static_cast<long>(unit) ? end + 1 : end;
    }
    return n;
}

}  // namespace

int main(int argc, char **argv)
{
    const double mb = argc > 1 ? atof(argv[1]) : 1.0;
    const char *only = argc > 2 ? argv[2] : nullptr;
    const std::string text = make_text(static_cast<size_t>(mb * 1e6));
    uint32_t *cps = nullptr;
    const size_t n_cp = utf8_to_code_points(&cps, text.data(), text.size());
    std::vector<uint8_t> t32(n_cp * 4), t16;
    memcpy(t32.data(), cps, n_cp * 4);
    for (size_t i = 0; i < n_cp; i++) {  // the text is within the BMP
        // Low byte first: U+6211 is stored as 0x11, 0x62. With one unit per code point, n_cp is
        // the length of both copies.
        t16.push_back(static_cast<uint8_t>(cps[i]));
        t16.push_back(static_cast<uint8_t>(cps[i] >> 8));
    }
    free(cps);

    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/bench_patsieve.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string text_file = std::string(dir) + "/text.txt", pat_file = std::string(dir) + "/patterns.tsv";
    FILE *f = fopen(text_file.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    f = fopen(pat_file.c_str(), "wb");
    for (const auto &c : cases)
        fprintf(f, "%s\t%s\t%s\n", c.name, c.flags, c.pattern);
    // Closing flushes the buffered lines, so node finds the complete file when it starts.
    fclose(f);

    // node's figures: name -> seconds per pass, for the interpreter and the default engine.
    std::map<std::string, double> interp, jit;
    std::map<std::string, long> node_count;
    for (int mode = 0; mode < (only ? 0 : 2); mode++) {
        std::string cmd = std::string("node ") + (mode == 0 ? "--regexp-interpret-all " : "") +
                          ZQ_BENCH_SOURCE_DIR "/bench_patsieve.mjs " + text_file + " " + pat_file;
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            char name[64];
            double secs;
            long count = 0;
            // Name and time are required, the count is optional; lines of another shape are
            // skipped.
            if (sscanf(line, "%63s %lf %ld", name, &secs, &count) >= 2) {
                (mode == 0 ? interp : jit)[name] = secs;
                if (count)
                    node_count[name] = count;
            }
        }
        if (p)
            pclose(p);
    }
    unlink(text_file.c_str());
    unlink(pat_file.c_str());
    // rmdir removes only an empty directory, so both files go first.
    rmdir(dir);

    printf("text: %.2f MB, %zu code points\n", text.size() / 1e6, n_cp);
    printf("%-14s %9s %9s %9s %9s %9s %8s\n", "pattern", "ms(32bit)", "ms(16bit)", "node-int", "node-jit",
           "vs interp", "matches");
    for (const auto &c : cases) {
        if (only && strcmp(only, c.name) != 0)
            continue;
        int32_t len;
        char msg[128];
        uint8_t *bc = psv_compile(&len, msg, sizeof msg, c.pattern, strlen(c.pattern), flags_of(c.flags), nullptr);
        if (!bc) {
            printf("%-14s compile error: %s\n", c.name, msg);
            continue;
        }
        // The minimum of three passes is the one least disturbed by other load on the machine.
        double best32 = 1e9, best16 = 1e9;
        long count = 0, count16 = 0;
        for (int k = 0; k < 3; k++) {
            double t0 = now();
            count = all_matches(bc, t32, static_cast<int32_t>(n_cp), 2);
            best32 = std::min(best32, now() - t0);
            t0 = now();
            count16 = all_matches(bc, t16, static_cast<int32_t>(n_cp), 1);
            best16 = std::min(best16, now() - t0);
        }
        free(bc);
        // A missing figure becomes 0 and prints as such. The ratio uses the 32-bit time: node at
        // 30 ms against 20 ms here gives 1.50.
        const double ni = interp.count(c.name) ? interp[c.name] : 0, nj = jit.count(c.name) ? jit[c.name] : 0;
        printf("%-14s %9.2f %9.2f %9.2f %9.2f %9.2f %8ld%s\n", c.name, best32 * 1e3, best16 * 1e3, ni * 1e3,
               nj * 1e3, ni > 0 ? ni / best32 : 0.0, count,
               node_count.count(c.name) && (node_count[c.name] != count || count16 != count) ? " (differs from node)" : "");
    }
    // Compilation of all patterns (each with a distinct suffix, as node's side does).
    const int reps = 2000;
    double t0 = now();
    for (int k = 0; k < reps; k++)
        for (const auto &c : cases) {
            // Pass 7 appends "|x{7}", so no pass repeats an earlier pattern text and a cache keyed
            // by source could not skip the work.
            std::string p = std::string(c.pattern) + "|x{" + std::to_string(k) + "}";
            int32_t len;
            char msg[128];
            // Releasing the bytecode is part of the measured time.
            free(psv_compile(&len, msg, sizeof msg, p.data(), p.size(), flags_of(c.flags), nullptr));
        }
    // Divided by passes, not by patterns: the figure is the cost of compiling the whole table
    // once.
    const double ours = (now() - t0) / reps;
    printf("compile all %zu patterns: %.1f us, node-int %.1f us, node-jit %.1f us\n", std::size(cases),
           ours * 1e6, interp["compile"] * 1e6, jit["compile"] * 1e6);
    return 0;
}
