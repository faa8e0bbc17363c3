// Sentence splitter: prefix files, the per-language rules of pass 1, the
// blank-line breaks and the word-pair tests of pass 2.
#include "sentence_splitter.h"

#include <dirent.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "char_range.h"
#include "glyphtab.h"
#include "patsieve.h"
#include "string_dict.h"
#include "toolbox.h"

namespace {

[[noreturn]] void die(const char *fmt, ...) ZQ_PRINTF(1, 2);
void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

[[noreturn]] void die_path(const std::string &path)
{
    perror(path.c_str());
    exit(1);
}

// ---- Patterns ("%s" is the language's class text).
const char RULE_1[] = "[?!\u061F\\x{0964}\\x{0965}] +(['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[%s])";
const char RULE_2[] = "\\.[\\.]+ +(['\"(\\[\u00BF\u00A1\\p{Pi}]*[%s])";
const char RULE_3[] =
    "[?!\u061F\\.\\x{0964}\\x{0965}][ ]*[\\x{300d}\\x{300f}'\"\\)\\]\\p{Pf}]+ +(['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[ ]*[%s])";
const char RULE_4[] =
    "[?!\u061F\\.\\x{0964}\\x{0965}] +([\\x{300d}\\x{300f}'\"\\(\\[\u00BF\u00A1\\p{Pi}]+[ ]*[%s])";
const char RULE_5[] = "[\\x{3002}\\x{ff0e}\\x{FF1F}\\x{FF01}]+\\s*[\"\\x{201d}\\x{201e}\\x{300d}\\x{300f}]?\\s*()";
const char RULE_6[] = "[\\.?!\u061F] *(\\p{Unified_Ideograph})";
const char RULE_7[] =
    "(?:[\\.\\?!\\x{06d4}]|\\.\\.+)['\"\\x{201e}\\x{bb}\\(\\[\u00BF\u00A1\\p{Pf}]*\\s+(['\"\\x{201e}\\x{bb}\\(\\[\u00BF\u00A1\\p{Pi}]*[\\x{0600}-\\x{06ff}])";
const char TEST_A[] = "([\\p{Alphabetic}\\p{Decimal_Number}\\.-]*)(['\"\\)\\]%%\\p{Pf}]*)\\.+$";
const char TEST_B[] = "(\\.)[\\p{Upper}-]+(\\.+)$";
const char TEST_C[] = "^\\(?(([0-9]+)|([ivx]+)|([A-Za-z]))\\)?\\.$";
const char TEST_D[] = "^([ ]*['\"\\(\\[\u00BF\u00A1\\p{Pi}]*[ ]*[0-9%s])";
const char TEST_E[] = "^[0-9]+";

struct script_class {
    const char *langs[2];
    const char *cls;
};
const script_class SCRIPT_CLASSES[] = {
    {{"hi", "mr"}, "\\p{sc=Devanagari}"}, {{"gu", nullptr}, "\\p{sc=Gujarati}"},
    {{"as", "bn"}, "\\p{sc=Bengali}"},    {{"kn", nullptr}, "\\p{sc=Kannada}"},
    {{"ml", nullptr}, "\\p{sc=Malayalam}"}, {{"or", nullptr}, "\\p{sc=Oriya}"},
    {{"pa", nullptr}, "\\p{sc=Gurmukhi}"}, {{"ta", nullptr}, "\\p{sc=Tamil}"},
    {{"te", nullptr}, "\\p{sc=Telugu}"},   {{"ko", nullptr}, "\\p{sc=Hangul}"},
    {{"fa", "ar"}, "\\p{sc=Arabic}"},      {{"he", nullptr}, "\\p{sc=Hebrew}"},
};

std::string class_text(const char *lang)
{
    std::string cls = "\\p{Upper}0-9";
    for (const auto &sc : SCRIPT_CLASSES)
        for (const char *l : sc.langs)
            if (l && !strcmp(l, lang))
                cls += sc.cls;
    return cls;
}

bool is_white(uint32_t c) { return psv_is_white_space(static_cast<int32_t>(c)) != 0; }

// Blanks: the white space that does not end a line.
bool is_blank(uint32_t c)
{
    return c == 0x20 || c == 0xA0 || c == 0x09 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The compiled patterns of one split, freed with it.
struct rule_set {
    enum { R1, R2, R3, R4, R5, R6, R7 };
    std::vector<int> ids;            // rules of pass 1, in order
    std::vector<uint8_t *> pass1;    // their bytecode
    uint8_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr;

    explicit rule_set(const char *lang)
    {
        const std::string cls = class_text(lang);
        const char *rules[] = {RULE_1, RULE_2, RULE_3, RULE_4, RULE_5, RULE_6, RULE_7};
        const bool cjk = !strcmp(lang, "zh") || !strcmp(lang, "ja");
        for (int r = R1; r <= R7; r++) {
            if ((r == R5 || r == R6) && !cjk)
                continue;
            if (r == R7 && strcmp(lang, "ur") != 0)
                continue;
            ids.push_back(r);
            pass1.push_back(sentence_splitter_compile_rule("s", rules[r], cls.c_str()));
        }
        a = sentence_splitter_compile_rule("", TEST_A);
        b = sentence_splitter_compile_rule("", TEST_B);
        c = sentence_splitter_compile_rule("", TEST_C);
        d = sentence_splitter_compile_rule("", TEST_D, cls.c_str());
        e = sentence_splitter_compile_rule("", TEST_E);
    }
    ~rule_set()
    {
        for (uint8_t *p : pass1)
            free(p);
        free(a), free(b), free(c), free(d), free(e);
    }
    rule_set(const rule_set &) = delete;
    rule_set &operator=(const rule_set &) = delete;
};

thread_local sentence_split_stats stats;

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// psv_exec over text[0, n) from start; 1 or 0 with caps filled (5 groups at most).
int exec_or_die(const uint8_t *bc, const uint32_t *text, int32_t start, int32_t n, const uint8_t **cap)
{
    const uint64_t t0 = stats.timing ? now_ns() : 0;
    int r = psv_exec(cap, bc, reinterpret_cast<const uint8_t *>(text), start, n, 2, nullptr);
    if (stats.timing) {
        stats.exec_ns += now_ns() - t0;
        stats.exec_calls++;
    }
    if (r < 0)
        die("psv_exec: error\n");
    return r;
}

int32_t index_of(const uint8_t *p, const uint32_t *base)
{
    return static_cast<int32_t>((p - reinterpret_cast<const uint8_t *>(base)) / 4);
}

const prefix_table *find_table(const sentence_splitter *s, const char *lang)
{
    for (const char *want : {lang, "en"})
        for (const prefix_link *l = s->head.next; l != &s->head; l = l->next) {
            const prefix_table *t = reinterpret_cast<const prefix_table *>(l);
            if (!strcmp(t->lang, want))
                return t;
        }
    return nullptr;
}

// ---- Test A computed directly (linear in the word): the match the pattern
// "([C1]*)([C2]*)\.+$" finds with its search loop, where C1 is Alphabetic,
// Decimal_Number, "." and "-", and C2 is ' " ) ] % and Final_Punctuation.
//
// The trailing periods W[D, m) are the only text "\.+$" can match, and
// "[C2]*" cannot cross a period, so group 1 may end at any a in [E, m - 1],
// where W[E, D) is the longest run of C2 before D. Greedy group 1 from the
// start s ends at the last C1 character of its run, A(s), or gives back to
// the first a that fits: min(A(s), m - 1), valid when it is at least
// max(s, E). The search takes the first such s. Group 2 is [a, D) when a <= D,
// else empty.
struct test_a_sets {
    char_range c1, pf;
    test_a_sets()
    {
        char_range_init(&c1, nullptr, nullptr);
        char_range_init(&pf, nullptr, nullptr);
        char_range t;
        char_range_init(&t, nullptr, nullptr);
        unicode_property_ranges(&t, "Alphabetic");
        unicode_category_ranges(&c1, "Nd");
        char_range_add_points(&c1, t.points, t.len);
        const uint32_t extra[] = {'-', '-' + 1, '.', '.' + 1};
        char_range_add_points(&c1, extra, 4);
        char_range_free(&t);
        unicode_category_ranges(&pf, "Pf");
    }
    static bool has(const char_range &r, uint32_t c)
    {
        const uint32_t *b = r.points, *e = r.points + r.len;
        return ((std::upper_bound(b, e, c) - b) & 1) != 0;
    }
    bool in_c1(uint32_t c) const { return has(c1, c); }
    bool in_c2(uint32_t c) const
    {
        return c == '\'' || c == '"' || c == ')' || c == ']' || c == '%' || has(pf, c);
    }
};

// Groups 1 and 2 of test A over w[0, m) as [g1s, g1e), [g2s, g2e); false without a match.
bool test_a_direct(const uint32_t *w, int32_t m, int32_t g[4])
{
    static const test_a_sets sets;
    if (m == 0 || w[m - 1] != '.')
        return false;
    int32_t D = m;
    while (D > 0 && w[D - 1] == '.')
        D--;
    int32_t E = D;
    while (E > 0 && sets.in_c2(w[E - 1]))
        E--;
    // run_end: end of the C1 run holding s (s itself when w[s] is not in C1).
    int32_t run_end = 0;
    for (int32_t s = 0; s < m; s++) {
        if (run_end <= s) {
            run_end = s;
            while (run_end < m && sets.in_c1(w[run_end]))
                run_end++;
        }
        const int32_t a = std::min(run_end, m - 1);
        if (a >= std::max(s, E)) {
            g[0] = s, g[1] = a;
            g[2] = a, g[3] = a <= D ? D : a;
            return true;
        }
    }
    return false;
}

bool test_a_pattern(const uint8_t *bc, const uint32_t *w, int32_t m, int32_t g[4])
{
    const uint8_t *cap[6];
    if (!exec_or_die(bc, w, 0, m, cap))
        return false;
    for (int k = 0; k < 4; k++)
        g[k] = index_of(cap[2 + k], w);
    return true;
}

bool matches(const uint8_t *bc, const uint32_t *w, int32_t m)
{
    const uint8_t *cap[10];
    return exec_or_die(bc, w, 0, m, cap) == 1;
}

// Pass 1, position i (not a line feed): the boundary of the first rule that
// matches, or -1. `memo` carries the results at i - 1 of the rules whose
// result repeats along a run (see pass_one).
struct rule_result {
    int32_t at = -1;     // position the result is for
    int32_t boundary;    // -1 for no match
};

bool in_rule5_class(uint32_t c) { return c == 0x3002 || c == 0xFF0E || c == 0xFF1F || c == 0xFF01; }

// Every rule is sticky and begins with one of these characters (the union of
// their first classes), so elsewhere none can match.
bool may_begin_rule(uint32_t c)
{
    switch (c) {
    case '.': case '?': case '!': case 0x061F: case 0x0964: case 0x0965: case 0x06D4:
    case 0x3002: case 0xFF0E: case 0xFF1F: case 0xFF01:
        return true;
    default:
        return false;
    }
}

void pass_one(const rule_set &rs, const uint32_t *t, int32_t n, u32_array *out, bool direct)
{
    rule_result memo[7];
    const uint8_t *cap[4];
    int32_t i = 0;
    while (i < n) {
        if (t[i] != 0x0A) {
            if (direct && !may_begin_rule(t[i])) {
                i++;
                continue;
            }
            for (size_t k = 0; k < rs.ids.size(); k++) {
                const int id = rs.ids[k];
                // Along a run the result of some rules is that of the previous
                // position: rule 2 inside a run of periods (two more follow
                // the one before), rule 7 on a period after a period, rule 5
                // inside a run of its full stops (its "+" reaches the same end
                // and the rest is optional).
                bool repeat = false;
                if (direct && i > 0 && memo[id].at == i - 1) {
                    if (id == rule_set::R2)
                        repeat = t[i - 1] == '.' && t[i] == '.' && i + 1 < n && t[i + 1] == '.';
                    else if (id == rule_set::R7)
                        repeat = t[i - 1] == '.' && t[i] == '.';
                    else if (id == rule_set::R5)
                        repeat = in_rule5_class(t[i - 1]) && in_rule5_class(t[i]);
                }
                int32_t boundary;
                if (repeat) {
                    boundary = memo[id].boundary;
                } else {
                    boundary = exec_or_die(rs.pass1[k], t, i, n, cap) ? index_of(cap[2], t) : -1;
                }
                memo[id].at = i;
                memo[id].boundary = boundary;
                if (boundary >= 0) {
                    uint32_t b = static_cast<uint32_t>(boundary);
                    u32_array_append(out, &b, 1);
                    break;
                }
            }
            i++;
            continue;
        }
        if (i + 1 == n)
            break;
        // A blank line: white space up to another line feed.
        bool blank = false;
        for (int32_t j = i + 1; j < n; j++) {
            if (!is_white(t[j]))
                break;
            if (t[j] == 0x0A) {
                blank = true;
                int32_t k = j + 1;
                while (k < n && is_white(t[k]))
                    k++;
                uint32_t b = static_cast<uint32_t>(k);
                u32_array_append(out, &b, 1);
                i = k;
                break;
            }
        }
        if (!blank)
            i++;
    }
}

void pass_two(const rule_set &rs, const prefix_table *table, const uint32_t *t, int32_t n,
              u32_array *out, bool direct)
{
    int32_t i = 0;
    while (i < n && is_white(t[i]))
        i++;
    if (i >= n)
        return;
    int32_t s1 = i, e1 = i;
    while (e1 < n && !is_white(t[e1]))
        e1++;
    for (;;) {
        int32_t s2 = e1;
        while (s2 < n && is_white(t[s2]))
            s2++;
        if (s2 >= n)
            break;
        int32_t e2 = s2;
        while (e2 < n && !is_white(t[e2]))
            e2++;
        const uint32_t *w1 = t + s1, *w2 = t + s2;
        const int32_t m1 = e1 - s1, m2 = e2 - s2;
        bool boundary = false;
        int32_t g[4];
        if (direct ? test_a_direct(w1, m1, g) : test_a_pattern(rs.a, w1, m1, g)) {
            const bool counts = g[2] == g[3] && g[0] < g[1];
            const string_dict_entry *entry = nullptr;
            if (counts && table)
                entry = string_dict_find(table->prefixes, w1 + g[0], static_cast<uint32_t>(4 * (g[1] - g[0])));
            const int score = entry ? static_cast<int>(entry->score) : 0;
            boundary = true;
            if (score == 1) {
                boundary = false;
            } else if (matches(rs.b, w1, m1)) {
                boundary = false;
            } else {
                int32_t k = s1;
                while (k > 0 && is_blank(t[k - 1]))
                    k--;
                const bool line_start = k == 0 || t[k - 1] == 0x0A;
                if (line_start && matches(rs.c, w1, m1))
                    boundary = false;
                else if (!matches(rs.d, w2, m2))
                    boundary = false;
                else if (score == 2 && matches(rs.e, w2, m2))
                    boundary = false;
            }
        }
        if (boundary) {
            uint32_t b = static_cast<uint32_t>(s2);
            u32_array_append(out, &b, 1);
        }
        s1 = s2, e1 = e2;
    }
}

uint32_t split(const sentence_splitter *s, uint32_t **out, const uint32_t *t, int32_t n, const char *lang,
               bool direct)
{
    if (!lang)
        lang = "";
    const prefix_table *table = find_table(s, lang);
    rule_set rs(lang);
    u32_array found;
    u32_array_init(&found);
    if (n > 0 && t) {
        pass_one(rs, t, n, &found, direct);
        pass_two(rs, table, t, n, &found, direct);
    } else {
        n = 0;
    }
    if (found.len)
        qsort(found.data, found.len, sizeof(uint32_t), sentence_splitter_cmp_u32);
    // Keep an entry when something other than white space follows it before
    // the next kept entry's position; from the top down, stopping at 0.
    std::vector<uint32_t> kept;
    uint32_t limit = static_cast<uint32_t>(n);
    for (uint64_t k = found.len; k-- > 0;) {
        const uint32_t b = found.data[k];
        if (b == 0)
            break;
        bool text = false;
        for (uint32_t j = b; j < limit && !text; j++)
            text = !is_white(t[j]);
        if (text)
            kept.push_back(b);
        limit = b;
    }
    u32_array_free(&found);
    std::reverse(kept.begin(), kept.end());
    uint32_t *res = static_cast<uint32_t *>(realloc_or_exit(nullptr, std::max<size_t>(1, kept.size()) * 4));
    if (!kept.empty())
        memcpy(res, kept.data(), kept.size() * 4);
    *out = res;
    return static_cast<uint32_t>(kept.size());
}

// Reads one prefix file into dict.
void read_prefix_file(FILE *f, const std::string &path, string_dict *dict)
{
    auto is_space = [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    char line[1024];
    for (;;) {
        size_t len = 0;
        int c;
        while ((c = getc(f)) != EOF && c != '\n') {
            if (len == 1023)
                die("Line too long\n");
            line[len++] = static_cast<char>(c);
        }
        if (c == EOF && ferror(f))
            die_path(path);
        size_t p = 0;
        while (p < len && is_space(static_cast<unsigned char>(line[p])))
            p++;
        if (p < len && line[p] != '#') {
            size_t q = p;
            while (q < len && !is_space(static_cast<unsigned char>(line[q])))
                q++;
            uint32_t *cps = nullptr;
            size_t n = utf8_to_code_points(&cps, line + p, q - p);
            if (n > 0) {
                size_t r = q;
                while (r < len && is_space(static_cast<unsigned char>(line[r])))
                    r++;
                static const char numeric[] = "#NUMERIC_ONLY#";
                const bool numeric_only =
                    len - r >= sizeof numeric - 1 && memcmp(line + r, numeric, sizeof numeric - 1) == 0;
                string_dict_entry *e = string_dict_add(dict, cps, static_cast<uint32_t>(4 * n), 1);
                e->score = numeric_only ? 2.0f : 1.0f;
            }
            free(cps);
        }
        if (c == EOF)
            break;
    }
}

}  // namespace

sentence_splitter *sentence_splitter_new(const char *dir)
{
    sentence_splitter *s = static_cast<sentence_splitter *>(alloc_zeroed(sizeof(sentence_splitter)));
    s->head.prev = s->head.next = &s->head;
    sentence_splitter_load_prefixes(s, dir);
    return s;
}

void sentence_splitter_load_prefixes(sentence_splitter *s, const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        die_path(dir);
    while (const dirent *de = readdir(d)) {
        const char *code;
        if (!str_skip_prefix(de->d_name, "nonbreaking_prefix.", &code) || strlen(code) != 2)
            continue;
        // The path is built whole; one the system cannot take is an error.
        const std::string path = std::string(dir) + "/" + de->d_name;
        if (path.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            die_path(path);
        }
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            die_path(path);
        prefix_table *t = static_cast<prefix_table *>(alloc_zeroed(sizeof(prefix_table)));
        t->prefixes = string_dict_new();
        read_prefix_file(f, path, t->prefixes);
        fclose(f);
        str_copy_bounded(t->lang, sizeof t->lang, code);
        // Append before the head.
        t->link.prev = s->head.prev;
        t->link.next = &s->head;
        s->head.prev->next = &t->link;
        s->head.prev = &t->link;
    }
    closedir(d);
}

void sentence_splitter_free(sentence_splitter *s)
{
    if (!s)
        return;
    prefix_link *l = s->head.next;
    while (l != &s->head) {
        prefix_link *next = l->next;
        prefix_table *t = reinterpret_cast<prefix_table *>(l);
        string_dict_free(t->prefixes);
        free(t);
        l = next;
    }
    free(s);
}

uint32_t sentence_split(const sentence_splitter *s, uint32_t **out, const uint32_t *text, int32_t n,
                        const char *lang)
{
    return split(s, out, text, n, lang, true);
}

uint32_t sentence_split_reference(const sentence_splitter *s, uint32_t **out, const uint32_t *text,
                                  int32_t n, const char *lang)
{
    return split(s, out, text, n, lang, false);
}

uint8_t *sentence_splitter_compile_rule(const char *flags, const char *fmt, ...)
{
    // The pattern is formatted whole (the fixed ones are far below 1024 bytes).
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> pattern(static_cast<size_t>(std::max(len, 0)) + 1);
    vsnprintf(pattern.data(), pattern.size(), fmt, ap2);
    va_end(ap2);

    int f = PSV_FLAG_UNICODE;
    if (*flags == 's') {
        f |= PSV_FLAG_STICKY;
        flags++;
    }
    if (*flags)
        die("regexp: invalid flags: '%c'\n", *flags);
    char msg[64];
    int32_t n;
    uint8_t *bc = psv_compile(&n, msg, sizeof msg, pattern.data(), pattern.size() - 1, f, nullptr);
    if (!bc)
        die("error: %s\n", msg);
    return bc;
}

sentence_split_stats *sentence_split_thread_stats() { return &stats; }

int sentence_splitter_cmp_u32(const void *a, const void *b)
{
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}
