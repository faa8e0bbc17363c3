// Sentence-splitter speed on English prose: sentences per second over 10 MB,
// the share of the time spent in the regular-expression matcher, and the
// ratio of the 10 MB time to the 1 MB time (10 when the cost grows linearly).
//   bench_splitter [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sentence_splitter.h"
#include "toolbox.h"

namespace {

// Deterministic English-like prose: sentences of common words with names,
// titles and abbreviations, numbers, quotations, questions and paragraphs.
std::string make_prose(size_t bytes)
{
    const char *words[] = {"the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as",
                           "was", "with", "be", "by", "on", "not", "he", "this", "are", "or",
                           "his", "from", "at", "which", "but", "have", "an", "had", "they",
                           "you", "were", "their", "one", "all", "we", "can", "her", "has",
                           "there", "been", "if", "more", "when", "will", "would", "who", "so",
                           "river", "city", "morning", "letter", "house", "garden", "question"};
    const char *starts[] = {"The", "It", "She", "He", "They", "We", "In", "After", "When",
                            "Mr. Brown", "Dr. Smith", "Mrs. Hall", "St. Paul", "Prof. Lee",
                            "The U.S. Army", "Alice", "London"};
    const char *extras[] = {"e.g. the old one", "etc.", "No. 5", "p. 12", "Jan. 3",
                            "at 10.30", "about 3.5 miles", "(see Fig. 2)", "i.e. later"};
    // The fixed seed gives the same text on every run, so timings of different builds compare on
    // equal input.
    uint64_t seed = 7;
    // Steps a 64-bit linear congruential generator and draws from its high 31 bits, since the low
    // bits of such a generator repeat with short periods. rnd(n) lies in 0 to n - 1, so rnd(10) ==
    // 0 holds about once in ten.
    auto rnd = [&](uint64_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % n;
    };
    std::string t;
    t.reserve(bytes + 256);
    while (t.size() < bytes) {
        // Kept until the sentence ends so that an opening quotation mark gets its closing one,
        // after the end mark.
        bool quote = rnd(10) == 0;
        if (quote)
            t += "\"";
        t += starts[rnd(std::size(starts))];
        int n = 5 + static_cast<int>(rnd(18));
        for (int i = 0; i < n; i++) {
            t += ' ';
            if (rnd(25) == 0)
                t += extras[rnd(std::size(extras))];
            else
                t += words[rnd(std::size(words))];
            if (rnd(12) == 0)
                t += ',';
        }
        // The repeated full stop is a weight: four draws in seven end with it, one in seven with
        // each other mark.
        const char *ends[] = {".", ".", ".", ".", "?", "!", "..."};
        t += ends[rnd(std::size(ends))];
        if (quote)
            t += "\"";
        t += rnd(15) == 0 ? "\n\n" : " ";
    }
    // The loop overshoots by part of a sentence; the cut may fall inside a word but not inside a
    // character, as the text is all ASCII.
    t.resize(bytes);
    return t;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv)
{
    const double mb = argc > 1 ? atof(argv[1]) : 10.0;
    const std::string prose = make_prose(static_cast<size_t>(mb * 1e6));
    uint32_t *cps = nullptr;
    const size_t n = utf8_to_code_points(&cps, prose.data(), prose.size());
    sentence_splitter *s = sentence_splitter_new(ZQ_PREFIX_DIR);

    // Times one split of the first len code points; releasing the result stays outside the
    // measured span.
    auto run = [&](size_t len, uint32_t *count) {
        uint32_t *out = nullptr;
        double t0 = now();
        *count = sentence_split(s, &out, cps, static_cast<int32_t>(len), "en");
        double dt = now() - t0;
        free(out);
        return dt;
    };
    uint32_t count_small = 0, count_full = 0;
    // The short input is a prefix of the long one, so both share the same kind of text.
    const size_t small = n / 10;
    // The minimum of several runs drops those slowed by other load; 1e9 is just a start value
    // above any real time.
    double t_small = 1e9;
    for (int k = 0; k < 3; k++)
        t_small = std::min(t_small, run(small, &count_small));
    double t_full = 1e9;
    for (int k = 0; k < 2; k++)
        t_full = std::min(t_full, run(n, &count_full));

    // Cleared after the plain runs so that the counters cover the timed run alone, and the cost of
    // timing each matcher call stays out of t_full.
    sentence_split_stats *st = sentence_split_thread_stats();
    *st = {};
    st->timing = true;
    uint32_t count_timed;
    const double t_timed = run(n, &count_timed);
    st->timing = false;

    printf("English prose: %.1f MB, %zu code points, %u sentence starts\n", prose.size() / 1e6, n,
           count_full);
    printf("split: %.3f s, %.0f sentences/s, %.2f MB/s\n", t_full, count_full / t_full,
           prose.size() / 1e6 / t_full);
    // Nanoseconds become seconds before the division: 5e8 ns in a 2 s run prints 25 %.
    printf("time in the matcher: %.0f %% (%llu calls, %.0f ns each, measured in a separate run)\n",
           100.0 * st->exec_ns * 1e-9 / t_timed, static_cast<unsigned long long>(st->exec_calls),
           st->exec_calls ? st->exec_ns / static_cast<double>(st->exec_calls) : 0.0);
    // Quadratic cost would print about 100.
    printf("time for the whole text / time for a tenth of it: %.2f (10 is linear)\n", t_full / t_small);
    sentence_splitter_free(s);
    free(cps);
    return 0;
}
