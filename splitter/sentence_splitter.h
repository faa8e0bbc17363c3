// Sentence splitter: finds where sentences begin in a text of Unicode code
// points, from per-language punctuation rules (regular expressions of
// patsieve) and lists of nonbreaking prefixes (abbreviations such as "Mr"
// that end in a period without ending a sentence).
//
// Prefix files are named "nonbreaking_prefix." and a two-letter language
// code; one prefix a line, "#" starts a comment line, and "#NUMERIC_ONLY#"
// after a prefix makes it nonbreaking only before a number. The project
// ships files for en, de, fr and es in splitter/nonbreaking_prefixes (copied
// beside the programs into the build's bin/nonbreaking_prefixes).
//
//   sentence_splitter *s = sentence_splitter_new("nonbreaking_prefixes");
//   uint32_t *starts;
//   uint32_t n = sentence_split(s, &starts, text, text_len, "en");
//   ... starts[0 .. n) ascending, each > 0 ...
//   free(starts);
//   sentence_splitter_free(s);
//
// Errors (unreadable directory or file, an overlong line, an engine failure)
// print one line on standard error and end the process with status 1.
// Splits may run in parallel on one splitter; creating, loading and freeing
// must not overlap a split.
#pragma once

#include <cstdint>

struct string_dict;

// A link of the circular list of prefix tables; the splitter's head is one too.
struct prefix_link {
    prefix_link *prev;  // for the head: the last table
    prefix_link *next;  // for the head: the first table
};

struct prefix_table {
    prefix_link link;
    char lang[16];           // the two letters of the file name
    string_dict *prefixes;   // keys: code points, 4 bytes each; score 1 plain, 2 numeric only
};

struct sentence_splitter {
    prefix_link head;  // an empty splitter's links point at the head itself
};

sentence_splitter *sentence_splitter_new(const char *dir);
// Appends one table per prefix file of dir, in directory-listing order.
void sentence_splitter_load_prefixes(sentence_splitter *s, const char *dir);
void sentence_splitter_free(sentence_splitter *s);

// The sentence starts after the first sentence of text[0, n): their number,
// and through *out a new heap array of them (free with free(); handed out
// also when the number is 0).
uint32_t sentence_split(const sentence_splitter *s, uint32_t **out, const uint32_t *text, int32_t n,
                        const char *lang);

// The same result by the plain algorithm: every rule tried at every position
// and every word test run as its pattern. Quadratic on runs of periods and
// long words; kept to check sentence_split against.
uint32_t sentence_split_reference(const sentence_splitter *s, uint32_t **out, const uint32_t *text,
                                  int32_t n, const char *lang);

// Formats a pattern (printf-style) and compiles it: flag text "" is the
// unicode flag, "s" unicode and sticky. Errors end the process.
uint8_t *sentence_splitter_compile_rule(const char *flags, const char *fmt, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Time spent in the regular-expression matcher by the splits of the calling
// thread while `timing` is set (for benchmarks).
struct sentence_split_stats {
    bool timing;
    uint64_t exec_calls;
    uint64_t exec_ns;
};
sentence_split_stats *sentence_split_thread_stats();

// qsort comparison of two uint32_t values: -1, 0 or 1.
int sentence_splitter_cmp_u32(const void *a, const void *b);
