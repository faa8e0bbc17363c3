// Generation grammars: the text-format compiler, the printer and the
// byte-level matcher with the sampling filter.
#include "grammar.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "char_range.h"
#include "gpt2_tokenizer.h"
#include "toolbox.h"

namespace {

// ---------------------------------------------------------------------------
// Arrays and symbols

// Grows a plain array to max(cap + cap/2, needed) elements.
template <class T>
void grow_array(T** data, int32_t* cap, int64_t needed) {
    if (needed <= *cap)
        return;
    ZQ_ASSERT(needed <= INT32_MAX);
    uint64_t c = grow_capacity(static_cast<uint64_t>(*cap), static_cast<uint64_t>(needed));
    // Growth by half can overshoot the int32_t range even though needed does not. The clamp still
    // leaves room for needed, which the assertion above has bounded.
    if (c > INT32_MAX)
        c = INT32_MAX;
    *data = static_cast<T*>(realloc_or_exit(*data, mul_size_or_exit(c, sizeof(T))));
    *cap = static_cast<int32_t>(c);
}

// Allocates at least one element, so a stack of length 0 still owns a buffer and is freed in the
// same way as the others.
grammar_symbol* alloc_symbols(int64_t n) {
    ZQ_ASSERT(n >= 0 && n <= INT32_MAX);
    return static_cast<grammar_symbol*>(
        realloc_or_exit(nullptr, static_cast<size_t>(n > 0 ? n : 1) * sizeof(grammar_symbol)));
}

// The mask keeps the low 30 bits, where a rule reference holds its rule id.
uint32_t symbol_rule(grammar_symbol s) { return s & 0x3FFFFFFFu; }
// A range symbol packs two inclusive byte bounds, the lower one in bits 8 to 15 and the upper one
// in bits 0 to 7.
uint32_t range_lo(grammar_symbol s) { return (s >> 8) & 0xFF; }
uint32_t range_hi(grammar_symbol s) { return s & 0xFF; }

constexpr int32_t GRAMMAR_NAME_MAX = 511;     // characters of a rule name
constexpr int32_t GRAMMAR_DEPTH_MAX = 256;    // nesting of groups
// Keeps rule ids within the 30 bits that symbol_rule extracts; a larger id would run into the tag
// bits.
constexpr uint32_t GRAMMAR_RULES_MAX = 0x3FFFFFFF;

// ---------------------------------------------------------------------------
// Building the grammar

int32_t grammar_new_rule(compiled_grammar* g, const char* name, size_t name_len) {
    ZQ_ASSERT(static_cast<uint32_t>(g->n_rules) < GRAMMAR_RULES_MAX);
    // Growing may move the rules array, so a grammar_rule pointer taken earlier is stale after
    // this call. Callers keep the returned id and look the rule up again.
    grow_array(&g->rules, &g->cap_rules, static_cast<int64_t>(g->n_rules) + 1);
    grammar_rule* r = &g->rules[g->n_rules];
    *r = grammar_rule{};
    // The rule owns this copy and grammar_free releases it. A null name marks an internal rule
    // made for a group, class, range or repetition, which is referred to by id and never entered
    // in the name map.
    r->name = name ? mem_clone_terminated(name, name_len) : nullptr;
    return g->n_rules++;
}

// Adds an alternative given first symbol first; it is stored reversed.
void grammar_add_alt(compiled_grammar* g, int32_t rule, const grammar_symbol* fwd, size_t n) {
    grammar_rule* r = &g->rules[rule];
    grow_array(&r->alts, &r->cap_alts, static_cast<int64_t>(r->n_alts) + 1);
    grammar_alt* a = &r->alts[r->n_alts++];
    *a = grammar_alt{};
    // An empty alternative keeps len 0 and no symbol array, yet it counts in n_alts. That is how a
    // rule matching only the empty string still passes the undefined-symbol check in
    // parse_grammar.
    if (n == 0)
        return;
    ZQ_ASSERT(n <= INT32_MAX);
    grow_array(&a->symbols, &a->cap, static_cast<int64_t>(n));
    // The sequence A B C is stored as C B A. grammar_expand copies it onto a stack whose top is
    // the last element, so A ends up on top and is matched first.
    for (size_t i = 0; i < n; i++)
        a->symbols[i] = fwd[n - 1 - i];
    a->len = static_cast<int32_t>(n);
}

void grammar_add_alt(compiled_grammar* g, int32_t rule, const std::vector<grammar_symbol>& fwd) {
    grammar_add_alt(g, rule, fwd.data(), fwd.size());
}

// ---------------------------------------------------------------------------
// Parser

struct parse_ctx {
    grammar_parser p;
    std::unordered_map<std::string, int32_t> names;  // named rules by name
};

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
}
bool is_alpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; }
bool is_word(char ch) { return is_alpha(ch) || (ch >= '0' && ch <= '9'); }

// Skips white space; with `newlines` also newlines (counted) and comments.
void skip_space(grammar_parser* p, bool newlines) {
    for (;;) {
        // The text is zero-terminated and '\0' is not blank, so the loop ends there without a
        // separate length check.
        char ch = *p->cur;
        if (is_blank(ch)) {
            p->cur++;
        } else if (newlines && ch == '\n') {
            p->line++;
            p->cur++;
        } else if (newlines && ch == '#') {
            // Stops in front of the newline, so that the next turn of the outer loop counts the
            // line for error messages.
            while (*p->cur != '\0' && *p->cur != '\n')
                p->cur++;
        } else {
            return;
        }
    }
}

// Looks a name up and creates the rule on first sight, whether that is a use or a definition. A
// forward reference thus gets a rule without alternatives, which a later definition fills in;
// parse_grammar reports those that stay empty.
int32_t rule_by_name(parse_ctx& c, const char* name, size_t len) {
    std::string key(name, len);
    auto it = c.names.find(key);
    if (it != c.names.end())
        return it->second;
    int32_t id = grammar_new_rule(c.p.g, name, len);
    c.names.emplace(std::move(key), id);
    return id;
}

enum char_context { IN_STRING, IN_CLASS };

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// One character of a string or class: its code point in *out.
int parse_char(grammar_parser* p, char_context ctx, uint32_t* out) {
    auto ch = static_cast<unsigned char>(*p->cur);
    if (ch == '\0' || ch == '\n')
        return grammar_error(p, "unterminated %s", ctx == IN_STRING ? "string" : "class");
    // A raw tab is rejected here as well, since it is below 32; inside a string or class it has to
    // be written as \t.
    if (ch < 32)
        return grammar_error(p, "control characters are forbidden");
    if (ch == '\\') {
        char e = p->cur[1];
        int digits = 0;
        uint32_t v = 0;
        switch (e) {
        case '\\': v = '\\'; break;
        case 'b': v = 8; break;
        case 'f': v = 12; break;
        case 'n': v = 10; break;
        case 'r': v = 13; break;
        case 't': v = 9; break;
        case 'v': v = 11; break;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        // A quote may be escaped only in a string and a closing bracket only in a class, the
        // places where each would otherwise end the construct.
        case '"':
            if (ctx != IN_STRING)
                return grammar_error(p, "invalid escape character");
            v = '"';
            break;
        case ']':
            if (ctx != IN_CLASS)
                return grammar_error(p, "invalid escape character");
            v = ']';
            break;
        default:
            return grammar_error(p, "invalid escape character");
        }
        for (int i = 0; i < digits; i++) {
            // stops at the first non-digit, so never passes the terminator
            int d = hex_value(p->cur[2 + i]);
            if (d < 0)
                return grammar_error(p, "invalid hex digits");
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        // Eight digits fill 32 bits exactly, so no digit is shifted out and the checks see the
        // whole value: \Uffffffff fails here, \U00110000 at the next test.
        if (v & 0x80000000u)
            return grammar_error(p, "invalid hex digits");
        if (v >= 0x110000)
            return grammar_error(p, "invalid unicode escape value");
        p->cur += 2 + digits;
        *out = v;
        return 0;
    }
    if (ch < 128) {
        p->cur++;
        *out = ch;
        return 0;
    }
    // Bounds the decoder by the terminator as well as by six bytes, so a sequence cut off by the
    // end of the text is not read past it.
    int avail = static_cast<int>(strnlen(p->cur, 6));
    const char* next = nullptr;
    int cp = utf8_decode_char(p->cur, avail, &next);
    if (cp < 0 || cp >= 0x110000)
        return grammar_error(p, "invalid unicode character");
    p->cur = next;
    *out = static_cast<uint32_t>(cp);
    return 0;
}

// Escapes name code points, not raw bytes, so the text form \xe9 becomes the two symbols C3 and
// A9. The matcher itself works on single bytes.
void push_utf8(std::vector<grammar_symbol>& seq, uint32_t cp) {
    uint8_t buf[6];
    int n = utf8_encode_char(buf, cp);
    for (int i = 0; i < n; i++)
        seq.push_back(grammar_sym_byte(buf[i]));
}

int parse_string(grammar_parser* p, std::vector<grammar_symbol>& seq) {
    p->cur++;  // '"'
    // An escaped quote is consumed whole by parse_char, so a quote seen here is the closing one.
    // The empty string adds no symbols and is valid.
    while (*p->cur != '"') {
        uint32_t cp;
        if (parse_char(p, IN_STRING, &cp) < 0)
            return -1;
        push_utf8(seq, cp);
    }
    p->cur++;
    return 0;
}

// The alternatives of a class rule for the code points [lo, hi): blocks of
// UTF-8 sequences that are products of byte ranges.
void class_blocks(compiled_grammar* g, int32_t rule, uint32_t lo, uint32_t hi) {
    if (hi > 0x110000)
        hi = 0x110000;
    while (lo < hi) {
        grammar_symbol sym[4];
        // ASCII is one byte per code point, so the whole part below 128 becomes a single
        // alternative. What remains starts at 128 and goes through the multi-byte path.
        if (lo < 128) {
            uint32_t end = hi < 128 ? hi : 128;
            sym[0] = end - lo == 1 ? grammar_sym_byte(lo) : grammar_sym_range(lo, end - 1);
            grammar_add_alt(g, rule, sym, 1);
            lo = end;
            continue;
        }
        int n = lo < 0x800 ? 2 : lo < 0x10000 ? 3 : 4;
        // A block must not mix sequences of different lengths, so it ends at 0x800 or 0x10000 at
        // the latest, where UTF-8 needs one more byte.
        uint32_t limit = n == 2 ? (hi < 0x800 ? hi : 0x800) : n == 3 ? (hi < 0x10000 ? hi : 0x10000) : hi;
        // p is the number of code points covered by trailing bytes that run over their full 80-BF
        // span. It grows by 64 while lo is aligned to the larger unit and that unit still fits
        // below limit.
        uint32_t p = 1;
        while (lo % (64 * p) == 0 && lo + 64 * p <= limit)
            p *= 64;
        // The block ends at the next multiple of 64 * p, or at the last whole multiple of p below
        // limit, so only one byte position varies partially. Example [0xE9, 0x181): first
        // 0xE9-0xFF as C3 [A9-BF], then 0x100-0x17F with p = 64 as [C4-C5] [80-BF], and last 0x180
        // as C6 80.
        uint32_t next = (lo / (64 * p) + 1) * (64 * p);
        uint32_t end = next <= limit ? next : lo + (limit - lo) / p * p;
        uint32_t last = end - 1;
        static const uint32_t lead_base[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
        for (int i = 0; i < n; i++) {
            // Each continuation byte carries six bits, so byte i is found by dropping the bits of
            // the bytes behind it. For n = 2 the shifts are 6 and 0.
            int shift = 6 * (n - 1 - i);
            uint32_t a, b;
            if (i == 0) {
                a = lead_base[n] + (lo >> shift);
                b = lead_base[n] + (last >> shift);
            } else {
                a = 0x80 + ((lo >> shift) & 63);
                b = 0x80 + ((last >> shift) & 63);
            }
            // Comparing the first and last code point byte by byte describes the whole block only
            // because of how end was chosen: positions after the varying one run from 80 to BF in
            // full.
            sym[i] = a == b ? grammar_sym_byte(a) : grammar_sym_range(a, b);
        }
        grammar_add_alt(g, rule, sym, static_cast<size_t>(n));
        lo = end;
    }
}

// A class: its symbols are added in place (*in_place = true) or a rule
// reference is added.
int parse_class(grammar_parser* p, std::vector<grammar_symbol>& seq, bool* in_place) {
    p->cur++;  // '['
    bool negate = false;
    if (*p->cur == '^') {
        negate = true;
        p->cur++;
    }
    // Only the plain form is refused. A negated class without items goes on with an empty list,
    // and its complement is every code point.
    if (*p->cur == ']' && !negate)
        return grammar_error(p, "empty character class");

    char_range cr;
    char_range_init(&cr, nullptr, nullptr);
    // The guard keeps the address of cr, not a copy, so it also frees the points that cr takes
    // over from lim below. It covers the error returns inside the item loop too.
    struct guard {
        char_range* r;
        ~guard() { char_range_free(r); }
    } cr_guard{&cr};

    std::vector<std::pair<uint32_t, uint32_t>> items;  // [lo, hi) as written
    while (*p->cur != ']') {
        uint32_t a, b;
        if (parse_char(p, IN_CLASS, &a) < 0)
            return -1;
        b = a;
        // A '-' right before the closing bracket is an ordinary character: [a-] holds 'a' and '-',
        // while [a-c] is a range.
        if (*p->cur == '-' && p->cur[1] != ']') {
            p->cur++;
            if (parse_char(p, IN_CLASS, &b) < 0)
                return -1;
            if (a > b)
                return grammar_error(p, "invalid class range");
        }
        // Items are half-open, so the end is b + 1. It cannot wrap, because parse_char returns
        // nothing above 0x10FFFF.
        items.push_back({a, b + 1});
    }
    p->cur++;  // ']'

    // Sorted and merged once, so long classes cost n log n.
    std::sort(items.begin(), items.end());
    std::vector<uint32_t> bounds;
    for (const auto& [lo, hi] : items) {
        // Because the items are sorted, comparing with the last end is enough. Using <= also joins
        // neighbours: a-c and d give [97, 100) and [100, 101), merged to [97, 101).
        if (!bounds.empty() && lo <= bounds.back()) {
            bounds.back() = std::max(bounds.back(), hi);
        } else {
            bounds.push_back(lo);
            bounds.push_back(hi);
        }
    }
    ZQ_ASSERT(bounds.size() <= INT32_MAX);
    if (!bounds.empty())
        ZQ_ASSERT(char_range_add_points(&cr, bounds.data(), static_cast<int32_t>(bounds.size())) == 0);

    if (negate) {
        ZQ_ASSERT(char_range_invert(&cr) == 0);
        static const uint32_t unicode[2] = {0, 0x110000};
        char_range lim;
        char_range_init(&lim, nullptr, nullptr);
        // Cuts the complement down to valid code points, which end before 0x110000.
        ZQ_ASSERT(char_range_op(&lim, cr.points, cr.len, unicode, 2, CHAR_RANGE_INTER) == 0);
        // The old points are released before the assignment overwrites the pointer to them. From
        // then on cr owns the points of lim, so lim must not be freed as well.
        char_range_free(&cr);
        cr = lim;
    }
    // Reached by a negated class that excludes every code point, such as [^\x00-\U0010ffff].
    if (cr.len == 0)
        return grammar_error(p, "empty character class");

    // One code point needs no rule of its own, but it may take several byte symbols. Reporting it
    // as in place makes a following suffix apply to all of them and not just to the last byte.
    if (cr.len == 2 && cr.points[1] - cr.points[0] == 1) {
        push_utf8(seq, cr.points[0]);
        *in_place = true;
    } else if (cr.len == 2 && cr.points[1] <= 128) {
        seq.push_back(grammar_sym_range(cr.points[0], cr.points[1] - 1));
        *in_place = true;
    } else {
        int32_t rule = grammar_new_rule(p->g, nullptr, 0);
        // The points come in pairs [start, end), so each step handles one interval. All intervals
        // add their alternatives to the same new rule.
        for (int32_t i = 0; i < cr.len; i += 2)
            class_blocks(p->g, rule, cr.points[i], cr.points[i + 1]);
        seq.push_back(grammar_sym_rule(static_cast<uint32_t>(rule)));
        *in_place = false;
    }
    return 0;
}

// The alternatives of a range rule for the integers [lo, hi), given as
// magnitudes (hi <= 2^63 + 1); negative ones get a leading '-'. Every step is
// checked against hi - lo, so nothing overflows near the 64-bit limits.
void range_blocks(compiled_grammar* g, int32_t rule, uint64_t lo, uint64_t hi, bool negative) {
    std::vector<grammar_symbol> alt;
    // Zero is taken out first because it is a multiple of every p, which would make the block
    // search below mix numbers of different lengths. It also gives the digit 0 its own
    // alternative, so no other number starts with 0.
    if (lo < hi && lo == 0) {
        grammar_symbol zero = grammar_sym_byte('0');
        grammar_add_alt(g, rule, &zero, 1);
        lo = 1;
    }
    while (lo < hi) {
        const uint64_t room = hi - lo;
        // p is the largest power of ten that divides lo and still fits in the remaining room. The
        // digits below p can then run from 0 to 9 freely. The limit on p keeps 10 * p from
        // overflowing.
        uint64_t p = 1;
        while (p <= UINT64_MAX / 10 && lo % (10 * p) == 0 && 10 * p <= room)
            p *= 10;
        uint64_t end;
        uint64_t span = room / p * p;  // largest multiple of p that fits
        if (p <= UINT64_MAX / 10) {
            uint64_t chunk = 10 * p;
            // Stopping at the next multiple of 10 * p lets only one digit vary partially and keeps
            // the digit count constant. For [5, 123) the blocks are 5-9, 10-99, 100-119 and
            // 120-122, the last two written as 1 [0-1] [0-9] and 1 2 [0-2].
            uint64_t to_next = chunk - lo % chunk;
            end = lo + (to_next <= room ? to_next : span);
        } else {
            end = lo + span;
        }
        char da[24], db[24];
        // Prints both ends of the block; positions where they agree become fixed bytes, and the
        // others become ranges. Equal lengths are required for this pairing, hence the assertion.
        int na = std::snprintf(da, sizeof da, "%llu", static_cast<unsigned long long>(lo));
        int nb = std::snprintf(db, sizeof db, "%llu", static_cast<unsigned long long>(end - 1));
        ZQ_ASSERT(na == nb);
        alt.clear();
        if (negative)
            alt.push_back(grammar_sym_byte('-'));
        for (int i = 0; i < nb; i++)
            alt.push_back(da[i] == db[i] ? grammar_sym_byte(static_cast<uint8_t>(da[i]))
                                         : grammar_sym_range(static_cast<uint8_t>(da[i]),
                                                             static_cast<uint8_t>(db[i])));
        grammar_add_alt(g, rule, alt);
        lo = end;
    }
}

int expect_char(grammar_parser* p, char ch) {
    skip_space(p, true);
    if (*p->cur != ch)
        return grammar_error(p, "'%c' expected", ch);
    p->cur++;
    return 0;
}

int parse_integer(grammar_parser* p, int64_t* out) {
    // Skips white space before strtoll does, so that newlines in front of the number are counted
    // in p->line.
    skip_space(p, true);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p->cur, &end, 10);
    // end == p->cur means that no digit was found, and ERANGE that the value does not fit. errno
    // is cleared before the call because strtoll leaves it alone on success.
    if (end == p->cur || errno == ERANGE)
        return grammar_error(p, "invalid integer range");
    p->cur = end;
    *out = v;
    return 0;
}

// "__range" has been read.
int parse_range(grammar_parser* p, std::vector<grammar_symbol>& seq) {
    int64_t a, b;
    if (expect_char(p, '(') < 0 || parse_integer(p, &a) < 0 || expect_char(p, ',') < 0 ||
        parse_integer(p, &b) < 0 || expect_char(p, ')') < 0)
        return -1;
    // The upper bound is exclusive, so equal bounds would describe no number at all. With a < b,
    // at least one of the two branches below adds alternatives.
    if (a >= b)
        return grammar_error(p, "invalid integer range");
    int32_t rule = grammar_new_rule(p->g, nullptr, 0);
    if (a < 0) {
        // magnitudes from max(1 - b, 1) up to 1 - a, in unsigned arithmetic
        uint64_t lo = b >= 1 ? 1 : 1 - static_cast<uint64_t>(b);
        // The subtraction is done unsigned because the smallest int64_t has no positive
        // counterpart; for it hi becomes 2^63 + 1.
        uint64_t hi = 1 - static_cast<uint64_t>(a);
        range_blocks(p->g, rule, lo, hi, true);
    }
    // The non-negative part shares the rule with the negative one. When a is below zero it starts
    // at 0, so (-5, 10) adds 0 to 9 here.
    if (b > 0)
        range_blocks(p->g, rule, a > 0 ? static_cast<uint64_t>(a) : 0, static_cast<uint64_t>(b), false);
    seq.push_back(grammar_sym_rule(static_cast<uint32_t>(rule)));
    return 0;
}

int parse_alternatives(parse_ctx& c, int32_t rule, bool in_group);

int parse_sequence(parse_ctx& c, std::vector<grammar_symbol>& seq, bool in_group) {
    grammar_parser* p = &c.p;
    for (;;) {
        // Outside a group a newline or '#' is left in place and ends the alternative, which is
        // what separates one definition from the next. Inside parentheses both are skipped.
        skip_space(p, in_group);
        // Remembers where this element begins, so that a suffix can cut out exactly its symbols,
        // however many there are.
        size_t start = seq.size();
        bool in_place = false;
        char ch = *p->cur;
        if (ch == '"') {
            if (parse_string(p, seq) < 0)
                return -1;
            in_place = true;
        } else if (ch == '[') {
            if (parse_class(p, seq, &in_place) < 0)
                return -1;
        } else if (ch == '(') {
            p->cur++;
            // Groups recurse through parse_alternatives, so this limit bounds the native call
            // depth. The count is lowered only after a closed group, as an error ends the whole
            // parse.
            if (++p->depth > GRAMMAR_DEPTH_MAX)
                return grammar_error(p, "groups nested too deeply");
            int32_t rule = grammar_new_rule(p->g, nullptr, 0);
            if (parse_alternatives(c, rule, true) < 0)
                return -1;
            if (*p->cur != ')')
                return grammar_error(p, "'%c' expected", ')');
            p->cur++;
            p->depth--;
            seq.push_back(grammar_sym_rule(static_cast<uint32_t>(rule)));
        } else if (is_alpha(ch)) {
            const char* name = p->cur;
            while (is_word(*p->cur)) {
                if (p->cur - name >= GRAMMAR_NAME_MAX)
                    return grammar_error(p, "identifier too long");
                p->cur++;
            }
            size_t len = static_cast<size_t>(p->cur - name);
            // The name __range is reserved: it is read as an integer range and never reaches
            // rule_by_name at this point.
            if (len == 7 && std::memcmp(name, "__range", 7) == 0) {
                if (parse_range(p, seq) < 0)
                    return -1;
            } else {
                int32_t rule = rule_by_name(c, name, len);
                seq.push_back(grammar_sym_rule(static_cast<uint32_t>(rule)));
            }
        } else {
            return 0;  // cannot start an element: the alternative ends here
        }

        // The suffix must follow its element directly, since no white space is skipped here. A
        // second suffix, as in x**, cannot start an element; it ends the alternative and is
        // reported by the caller.
        char suffix = *p->cur;
        if (suffix != '*' && suffix != '+' && suffix != '?')
            continue;
        p->cur++;
        grammar_symbol x;
        // A repetition works on a single symbol, so elements written in place, such as the three
        // bytes of "abc", are first wrapped in a rule. Groups, names and ranges are already one
        // rule reference.
        if (in_place) {
            int32_t own = grammar_new_rule(p->g, nullptr, 0);
            grammar_add_alt(p->g, own, seq.data() + start, seq.size() - start);
            x = grammar_sym_rule(static_cast<uint32_t>(own));
        } else {
            ZQ_ASSERT(seq.size() == start + 1);
            x = seq[start];
        }
        int32_t rep = grammar_new_rule(p->g, nullptr, 0);
        grammar_symbol self = grammar_sym_rule(static_cast<uint32_t>(rep));
        // Repetition is right-recursive: x* becomes R ::= x R | empty, x+ becomes R ::= x R | x,
        // and x? becomes R ::= x | empty. Putting R first instead would be left recursion, which
        // check_left_recursion refuses.
        grammar_symbol x_rep[2] = {x, self};
        if (suffix == '*') {
            grammar_add_alt(p->g, rep, x_rep, 2);
            grammar_add_alt(p->g, rep, nullptr, 0);
        } else if (suffix == '+') {
            grammar_add_alt(p->g, rep, x_rep, 2);
            grammar_add_alt(p->g, rep, &x, 1);
        } else {
            grammar_add_alt(p->g, rep, &x, 1);
            grammar_add_alt(p->g, rep, nullptr, 0);
        }
        // Replaces the element's symbols by one reference to the new rule, leaving the earlier
        // elements of the sequence untouched.
        seq.resize(start);
        seq.push_back(self);
    }
}

int parse_alternatives(parse_ctx& c, int32_t rule, bool in_group) {
    std::vector<grammar_symbol> seq;
    for (;;) {
        // Newlines are skipped here even outside a group, so an alternative may start on the line
        // after '::=' or after '|'.
        skip_space(&c.p, true);
        seq.clear();
        if (parse_sequence(c, seq, in_group) < 0)
            return -1;
        // Alternatives are appended, never replaced, so defining the same name twice gives one
        // rule with the alternatives of both definitions. An empty sequence is added as an empty
        // alternative.
        grammar_add_alt(c.p.g, rule, seq);
        if (*c.p.cur != '|')
            return 0;
        c.p.cur++;
    }
}

// One definition; the cursor is on the first character of its name.
int parse_rule_def(parse_ctx& c) {
    grammar_parser* p = &c.p;
    const char* name = p->cur;
    p->cur++;  // the first character, whatever it is
    while (is_word(*p->cur)) {
        if (p->cur - name >= GRAMMAR_NAME_MAX)
            return grammar_error(p, "identifier expected");
        p->cur++;
    }
    size_t len = static_cast<size_t>(p->cur - name);
    skip_space(p, true);
    if (std::strncmp(p->cur, "::=", 3) != 0)
        return grammar_error(p, "'::=' expected");
    p->cur += 3;
    // The rule is created before its body is read. The first definition therefore gets id 0, ahead
    // of any rule its body mentions, and start_set relies on rule 0 being the start rule.
    int32_t rule = rule_by_name(c, name, len);
    if (parse_alternatives(c, rule, false) < 0)
        return -1;
    char ch = *p->cur;
    if (ch != '\n' && ch != '#' && ch != '\0')
        return grammar_error(p, "extraneous characters after rule definition");
    return 0;
}

// Depth-first over first symbols, with an explicit stack.
int check_left_recursion(grammar_parser* p) {
    compiled_grammar* g = p->g;
    // visiting marks the rules on the current path and done those fully explored. Meeting a
    // visiting rule again closes a cycle, whereas a done rule can be skipped, so each rule is
    // pushed at most once.
    for (int32_t i = 0; i < g->n_rules; i++)
        g->rules[i].done = g->rules[i].visiting = 0;
    struct frame {
        int32_t rule;
        int32_t alt;  // next alternative to follow
    };
    std::vector<frame> stack;
    for (int32_t i = 0; i < g->n_rules; i++) {
        if (g->rules[i].done)
            continue;
        g->rules[i].visiting = 1;
        stack.push_back({i, 0});
        while (!stack.empty()) {
            frame& f = stack.back();
            grammar_rule* r = &g->rules[f.rule];
            if (f.alt == r->n_alts) {
                r->visiting = 0;
                r->done = 1;
                stack.pop_back();
                continue;
            }
            const grammar_alt* a = &r->alts[f.alt++];
            if (a->len == 0)
                continue;
            // Alternatives are stored reversed, so the last element is the symbol that is matched
            // first.
            grammar_symbol first = a->symbols[a->len - 1];
            if (grammar_symbol_tag(first) != GRAMMAR_TAG_RULE)
                continue;
            auto next = static_cast<int32_t>(symbol_rule(first));
            grammar_rule* nr = &g->rules[next];
            if (nr->visiting)
                return grammar_error(p, "left recursion is not allowed");
            if (nr->done)
                continue;
            nr->visiting = 1;
            stack.push_back({next, 0});  // f is not used after this
        }
    }
    return 0;
}

int parse_grammar(parse_ctx& c) {
    grammar_parser* p = &c.p;
    for (;;) {
        skip_space(p, true);
        if (*p->cur == '\0')
            break;
        if (parse_rule_def(c) < 0)
            return -1;
    }
    compiled_grammar* g = p->g;
    if (g->n_rules == 0)
        return grammar_error(p, "at least one rule must be defined");
    // Runs after all definitions are read, because a rule may be used before it is defined. An
    // alternative of length 0 is enough to count as defined.
    for (int32_t i = 0; i < g->n_rules; i++) {
        if (g->rules[i].n_alts > 0)
            continue;
        if (g->rules[i].name)
            return grammar_error(p, "undefined symbol '%s'", g->rules[i].name);
        return grammar_error(p, "undefined internal symbol %d", i);
    }
    return check_left_recursion(p);
}

// ---------------------------------------------------------------------------
// Printer

void dump_byte(std::string& o, uint32_t b, bool in_range) {
    switch (b) {
    case 8: o += "\\b"; return;
    case 9: o += "\\t"; return;
    case 10: o += "\\n"; return;
    case 12: o += "\\f"; return;
    case 13: o += "\\r"; return;
    default: break;
    }
    if (in_range && b == ']') {
        o += "\\]";
    } else if (!in_range && (b == '"' || b == '\\')) {
        o += '\\';
        o += static_cast<char>(b);
    } else if (b >= 32 && b <= 126) {
        o += static_cast<char>(b);
    } else {
        // Bytes outside printable ASCII are written as two hex digits, so the output stays ASCII;
        // the byte C3 prints as \xc3.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", b);
        o += buf;
    }
}

void dump_rule_name(std::string& o, const compiled_grammar* g, int32_t rule_id) {
    ZQ_ASSERT(rule_id >= 0 && rule_id < g->n_rules);
    if (g->rules[rule_id].name) {
        o += g->rules[rule_id].name;
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "rule%u", static_cast<unsigned>(rule_id));
        o += buf;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Compiler interface

int grammar_error(grammar_parser* p, const char* format, ...) {
    // Returns -1 in every case, so a caller can report and fail in one statement. With no buffer,
    // the message is not formatted at all.
    if (p->error_size == 0)
        return -1;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    std::snprintf(p->error_buf, static_cast<size_t>(p->error_size), "%s:%d: %s",
                  p->filename ? p->filename : "", p->line, msg);
    return -1;
}

compiled_grammar* grammar_parse(char* error_buf, size_t error_size, const char* filename,
                                const char* text) {
    ZQ_ASSERT(text != nullptr);
    parse_ctx c;
    c.p.filename = filename;
    c.p.line = 1;
    c.p.cur = text;
    c.p.error_buf = error_buf;
    // A null buffer is turned into size 0, the one value that grammar_error and the success path
    // below test before touching the buffer.
    c.p.error_size = error_buf ? error_size : 0;
    // The zeroed structure is a valid empty grammar, so grammar_free can release it at whatever
    // point parsing fails. On success the caller takes ownership.
    c.p.g = static_cast<compiled_grammar*>(alloc_zeroed(sizeof(compiled_grammar)));
    c.p.depth = 0;
    if (parse_grammar(c) < 0) {
        grammar_free(c.p.g);
        return nullptr;
    }
    if (c.p.error_size != 0)
        error_buf[0] = '\0';
    return c.p.g;
}

void grammar_free(compiled_grammar* g) {
    if (!g)
        return;
    // Frees from the inside out: the symbols of each alternative, then the alternatives and the
    // name, then the rule array. Null pointers from empty alternatives and internal rules are
    // harmless to free.
    for (int32_t i = 0; i < g->n_rules; i++) {
        grammar_rule* r = &g->rules[i];
        for (int32_t j = 0; j < r->n_alts; j++)
            std::free(r->alts[j].symbols);
        std::free(r->alts);
        std::free(r->name);
    }
    std::free(g->rules);
    std::free(g);
}

void grammar_dump(const compiled_grammar* g) {
    std::string o;
    for (int32_t i = 0; i < g->n_rules; i++) {
        const grammar_rule* r = &g->rules[i];
        o.clear();
        if (r->n_alts == 0) {
            o += "# ";
            dump_rule_name(o, g, i);
            o += " is undefined\n";
            std::fputs(o.c_str(), stdout);
            continue;
        }
        dump_rule_name(o, g, i);
        o += " ::=";
        for (int32_t j = 0; j < r->n_alts; j++) {
            const grammar_alt* a = &r->alts[j];
            bool in_string = false;
            // Walks backwards to restore the written order. Consecutive bytes are gathered in one
            // quoted string, which is closed when a range or rule follows or the alternative ends.
            for (int32_t k = a->len - 1; k >= 0; k--) {
                grammar_symbol s = a->symbols[k];
                uint32_t tag = grammar_symbol_tag(s);
                if (tag == GRAMMAR_TAG_BYTE) {
                    if (!in_string) {
                        o += " \"";
                        in_string = true;
                    }
                    dump_byte(o, s & 0xFF, false);
                    continue;
                }
                if (in_string) {
                    o += '"';
                    in_string = false;
                }
                if (tag == GRAMMAR_TAG_RANGE) {
                    o += " [";
                    dump_byte(o, range_lo(s), true);
                    o += '-';
                    dump_byte(o, range_hi(s), true);
                    o += ']';
                } else if (tag == GRAMMAR_TAG_RULE) {
                    o += ' ';
                    dump_rule_name(o, g, static_cast<int32_t>(symbol_rule(s)));
                } else {
                    ZQ_ASSERT(0);
                }
            }
            if (in_string)
                o += '"';
            if (j + 1 < r->n_alts)
                o += " |";
            o += '\n';
        }
        o += '\n';
        std::fputs(o.c_str(), stdout);
    }
}

// ---------------------------------------------------------------------------
// Matcher

namespace {

constexpr uint32_t STACK_HASH_MUL = 263;

constexpr uint32_t inverse_odd(uint32_t a) {
    uint32_t x = a;  // correct to 3 bits; each Newton step doubles them
    // The correct low bits go 3, 6, 12, 24, 48, so five steps are more than the 32 bits need. This
    // works for odd values only, since even numbers have no inverse modulo 2^32.
    for (int i = 0; i < 5; i++)
        x *= 2 - a * x;
    return x;
}
// Removing the top of a stack: hash' = (hash - top) / 263 (mod 2^32).
constexpr uint32_t STACK_HASH_INV = inverse_odd(STACK_HASH_MUL);
static_assert(STACK_HASH_MUL * STACK_HASH_INV == 1u);

// Undoes one push, hash * 263 + symbol, in constant time. Thus popping never needs to rehash the
// symbols underneath.
uint32_t hash_pop(uint32_t hash, grammar_symbol top) { return (hash - top) * STACK_HASH_INV; }

bool stack_equal(const grammar_stack& a, const grammar_stack& b) {
    // The hash and length reject most unequal stacks cheaply; the final comparison of symbols
    // makes the result exact even when two hashes collide.
    return a.hash == b.hash && a.len == b.len &&
           std::memcmp(a.symbols, b.symbols, static_cast<size_t>(a.len) * sizeof(grammar_symbol)) == 0;
}

bool set_contains(const grammar_stack_set* set, const grammar_stack& st) {
    for (int32_t i = 0; i < set->count; i++)
        if (stack_equal(set->stacks[i], st))
            return true;
    return false;
}

void set_push(grammar_stack_set* set, const grammar_stack& st) {
    grow_array(&set->stacks, &set->cap, static_cast<int64_t>(set->count) + 1);
    // Copies the structure but not the symbols, so the set becomes the owner of the buffer and the
    // caller must not free it.
    set->stacks[set->count++] = st;
}

// Takes the stack over: appended, or freed when an equal one is present.
void set_add_unique(grammar_stack_set* set, const grammar_stack& st) {
    if (set_contains(set, st))
        std::free(st.symbols);
    else
        set_push(set, st);
}

// Frees the stacks; keeps the array for reuse.
void set_clear(grammar_stack_set* set) {
    for (int32_t i = 0; i < set->count; i++)
        std::free(set->stacks[i].symbols);
    set->count = 0;
}

void set_copy(grammar_stack_set* dst, const grammar_stack_set* src) {
    set_clear(dst);
    grow_array(&dst->stacks, &dst->cap, src->count);
    for (int32_t i = 0; i < src->count; i++) {
        const grammar_stack& s = src->stacks[i];
        grammar_stack d = s;
        // Each stack gets its own buffer, because grammar_advance takes over or frees the stacks
        // it is given. The source set is left as it was.
        d.symbols = alloc_symbols(s.len);
        if (s.len)
            std::memcpy(d.symbols, s.symbols, static_cast<size_t>(s.len) * sizeof(grammar_symbol));
        dst->stacks[i] = d;
    }
    dst->count = src->count;
}

// The expansion of the one-symbol stack of rule 0.
int start_set(const compiled_grammar* g, grammar_stack_set* out, int32_t budget) {
    ZQ_ASSERT(g->n_rules > 0);
    grammar_stack_set work{};
    grammar_symbol* start = alloc_symbols(1);
    start[0] = grammar_sym_rule(0);
    // The work set now owns start. If the budget runs out, unprocessed stacks remain in it, and
    // the call to grammar_stack_set_free releases them.
    grammar_stack_set_add(&work, start);
    int r = grammar_expand(g, out, &work, budget);
    grammar_stack_set_free(&work);
    return r;
}

int state_init(grammar_state* s) {
    // Cleared before the attempt, so a failed start is not tried again; later calls stop at the
    // failed flag instead.
    s->needs_init = 0;
    int r = start_set(s->grammar, &s->set, s->budget);
    if (r < 0) {
        s->failed = 1;
        return -1;
    }
    s->accepting = r;
    return 0;
}

// The token's bytes, or length 0 for the ids without any.
int token_bytes(const grammar_state* s, uint32_t token, const uint8_t** bytes) {
    const char* t = "";
    int n = 0;
    if (s->tokenizer && token <= INT32_MAX)
        n = tokenizer_get_token(s->tokenizer, &t, static_cast<int32_t>(token));
    *bytes = reinterpret_cast<const uint8_t*>(t);
    return n;
}

// 1 when every byte of the token can be consumed from the state's set, 0 when
// not, -1 when an expansion between two bytes ran out of budget.
int try_token(const grammar_state* s, const uint8_t* bytes, int n, grammar_stack_set* copy,
              grammar_stack_set* tmp) {
    // Works on a copy so that testing a candidate leaves the state unchanged. Afterwards copy
    // holds the expanded stacks and tmp those that have consumed a byte, in turns.
    set_copy(copy, &s->set);
    for (int i = 0; i < n; i++) {
        grammar_advance(tmp, copy, bytes[i]);
        if (tmp->count == 0)
            return 0;
        // After the last byte a surviving stack is proof enough, so the final expansion and its
        // share of the budget are saved.
        if (i == n - 1)
            return 1;
        if (grammar_expand(s->grammar, copy, tmp, s->budget) < 0)
            return -1;
    }
    return 0;
}

}  // namespace

void grammar_stack_set_add(grammar_stack_set* set, grammar_symbol* symbols) {
    // The hash starts from 1, the value of an empty stack, and one push gives 1 * 263 + symbol.
    // grammar_expand and hash_pop follow the same scheme, so hashes built in different ways can be
    // compared.
    grammar_stack st{symbols, 1, 1u * STACK_HASH_MUL + symbols[0]};
    set_add_unique(set, st);
}

void grammar_stack_set_free(grammar_stack_set* set) {
    set_clear(set);
    std::free(set->stacks);
    set->stacks = nullptr;
    set->cap = 0;
}

// Rewrites rule references on top of the stacks until each remaining stack has a byte or range on
// top. Those go to out and the work set is consumed. Returns 1 if some stack ran empty, meaning
// the input so far is a complete match, 0 if none did, and -1 when the budget is used up.
int grammar_expand(const compiled_grammar* g, grammar_stack_set* out, grammar_stack_set* work,
                   int32_t budget) {
    set_clear(out);
    int accepting = 0;
    int32_t expansions = 0;
    while (work->count > 0) {
        grammar_stack st = work->stacks[--work->count];
        // Empty stacks are recorded in the return value and never reach out. This is why
        // grammar_advance and the filter may read the top of each stack without a length check of
        // their own.
        if (st.len == 0) {
            accepting = 1;
            std::free(st.symbols);
            continue;
        }
        grammar_symbol top = st.symbols[st.len - 1];
        if (grammar_symbol_tag(top) != GRAMMAR_TAG_RULE) {
            set_add_unique(out, st);
            continue;
        }
        // Only replacements of a rule count against the budget; settled stacks are free. On
        // failure out is incomplete and work keeps its remaining stacks, which the caller has to
        // release.
        if (expansions >= budget) {
            std::free(st.symbols);
            return -1;
        }
        expansions++;
        uint32_t rule_id = symbol_rule(top);
        ZQ_ASSERT(rule_id < static_cast<uint32_t>(g->n_rules));
        const grammar_rule* r = &g->rules[rule_id];
        const int32_t base_len = st.len - 1;
        // The hash of the part below the popped rule is computed once and shared by all
        // alternatives, which then add only their own symbols.
        const uint32_t base_hash = hash_pop(st.hash, top);
        for (int32_t j = 0; j < r->n_alts; j++) {
            const grammar_alt* a = &r->alts[j];
            int64_t len = static_cast<int64_t>(base_len) + a->len;
            ZQ_ASSERT(len <= INT32_MAX);
            grammar_stack ns{alloc_symbols(len), static_cast<int32_t>(len), base_hash};
            if (base_len)
                std::memcpy(ns.symbols, st.symbols, static_cast<size_t>(base_len) * sizeof(grammar_symbol));
            // Appending the reversed alternative puts its first symbol on top. With R ::= "a" R,
            // the stack [R] becomes [R, 'a'], and once 'a' is consumed R is on top again.
            for (int32_t k = 0; k < a->len; k++) {
                ns.symbols[base_len + k] = a->symbols[k];
                ns.hash = ns.hash * STACK_HASH_MUL + a->symbols[k];
            }
            set_add_unique(work, ns);
        }
        std::free(st.symbols);
    }
    return accepting;
}

// Feeds one byte to each stack. The input set must come from grammar_expand, as a rule reference
// on top trips the assertion. The result must be expanded before the next byte, for it may hold
// empty stacks and rule tops.
void grammar_advance(grammar_stack_set* out, grammar_stack_set* in, uint8_t byte) {
    set_clear(out);
    for (int32_t i = 0; i < in->count; i++) {
        grammar_stack st = in->stacks[i];
        int32_t stack_len = st.len;
        ZQ_ASSERT(stack_len > 0);
        grammar_symbol top = st.symbols[stack_len - 1];
        bool admitted;
        if (grammar_symbol_tag(top) == GRAMMAR_TAG_BYTE) {
            admitted = (top & 0xFF) == byte;
        } else if (grammar_symbol_tag(top) == GRAMMAR_TAG_RANGE) {
            admitted = range_lo(top) <= byte && byte <= range_hi(top);
        } else {
            ZQ_ASSERT(0);
        }
        if (!admitted) {
            std::free(st.symbols);
            continue;
        }
        // Pops in place: the buffer moves on to out unchanged, or is freed there if an equal stack
        // is already present.
        st.len--;
        st.hash = hash_pop(st.hash, top);
        set_add_unique(out, st);
    }
    // Every stack has been handed over or freed by now, so only the count is reset; clearing the
    // set would free the buffers that out owns.
    in->count = 0;
}

grammar_state* grammar_state_new(const compiled_grammar* g, const text_tokenizer* tokenizer,
                                 int32_t budget) {
    auto* s = static_cast<grammar_state*>(alloc_zeroed(sizeof(grammar_state)));
    // The state borrows the tokenizer and the grammar. grammar_state_free releases neither, so
    // both must outlive the state.
    s->tokenizer = tokenizer;
    s->grammar = g;
    // The value -1 means there is no end token, and the eos >= 0 tests below then skip that case.
    s->eos = tokenizer ? tokenizer->eos_id : -1;
    s->accepting = 0;
    // The start set is built on first use, so a budget too small for it shows up in the first
    // filter or accept call, not here.
    s->needs_init = 1;
    s->budget = budget;
    return s;
}

void grammar_state_free(grammar_state* s) {
    if (!s)
        return;
    grammar_stack_set_free(&s->set);
    std::free(s);
}

// Compacts items in place, keeps their order and returns how many remain. On -1 the front of the
// array may already be overwritten, so its contents should not be used. The stack set is not
// advanced in any case.
int grammar_filter_candidates(grammar_state* s, grammar_candidate* items, int n) {
    if (s->needs_init && state_init(s) < 0)
        return -1;
    if (s->failed)
        return -1;
    if (n < 1)
        return 0;

    // Collects the bytes that some stack can take next. Tokens starting with another byte are
    // dropped without copying the set, which is the costly part of try_token.
    bool first_byte[256] = {};
    for (int32_t i = 0; i < s->set.count; i++) {
        const grammar_stack& st = s->set.stacks[i];
        grammar_symbol top = st.symbols[st.len - 1];
        if (grammar_symbol_tag(top) == GRAMMAR_TAG_BYTE)
            first_byte[top & 0xFF] = true;
        else
            for (uint32_t b = range_lo(top); b <= range_hi(top); b++)
                first_byte[b] = true;
    }

    grammar_stack_set copy{}, tmp{};
    int kept = 0;
    int result = 0;
    for (int i = 0; i < n; i++) {
        const grammar_candidate item = items[i];
        bool keep = false;
        // The end token is judged only by whether the text so far is complete, not by its bytes.
        if (s->eos >= 0 && item.token == static_cast<uint32_t>(s->eos)) {
            keep = s->accepting != 0;
        } else {
            const uint8_t* bytes;
            int len = token_bytes(s, item.token, &bytes);
            if (len > 0 && first_byte[bytes[0]]) {
                int r = try_token(s, bytes, len, &copy, &tmp);
                if (r < 0) {
                    result = -1;
                    break;
                }
                keep = r == 1;
            }
        }
        // kept never exceeds i, so this overwrites only entries that have already been examined.
        if (keep)
            items[kept++] = item;
    }
    grammar_stack_set_free(&copy);
    grammar_stack_set_free(&tmp);
    return result < 0 ? -1 : kept;
}

int grammar_accept_token(grammar_state* s, int32_t token) {
    if (s->needs_init && state_init(s) < 0)
        return -1;
    if (s->failed)
        return -1;
    // The end token consumes nothing and leaves the state as it is.
    if (s->eos >= 0 && token == s->eos)
        return 0;
    const uint8_t* bytes;
    int len = token < 0 ? 0 : token_bytes(s, static_cast<uint32_t>(token), &bytes);
    // Tokens without bytes, among them negative ids, are accepted without moving the grammar
    // forward.
    if (len == 0)
        return 0;
    grammar_stack_set tmp{};
    int result = 0;
    for (int i = 0; i < len; i++) {
        // Advances the state's own set, with no copy to return to. If no stack admits a byte, the
        // set stays empty and accepting becomes 0, yet the call returns 0; a later filter call
        // then keeps no candidate.
        grammar_advance(&tmp, &s->set, bytes[i]);
        int r = grammar_expand(s->grammar, &s->set, &tmp, s->budget);
        if (r < 0) {
            // The set is incomplete at this point, so the state is marked as failed and later
            // calls return -1.
            s->failed = 1;
            result = -1;
            break;
        }
        s->accepting = r;
    }
    grammar_stack_set_free(&tmp);
    return result;
}

// Matches a whole buffer without a state or tokenizer. Returns 1 if the grammar accepts exactly
// these bytes, 0 if not and -1 if one expansion exceeds the budget, which applies anew to each
// byte. For length 0 the answer is that of the start set.
int grammar_match(const compiled_grammar* g, const void* bytes, size_t length, int32_t budget) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    grammar_stack_set set{}, tmp{};
    int r = start_set(g, &set, budget);
    for (size_t i = 0; i < length && r >= 0; i++) {
        grammar_advance(&tmp, &set, b[i]);
        // No stack took the byte, so no continuation can match and the remaining input need not be
        // read.
        if (tmp.count == 0) {
            r = 0;
            break;
        }
        r = grammar_expand(g, &set, &tmp, budget);
    }
    grammar_stack_set_free(&set);
    grammar_stack_set_free(&tmp);
    return r;
}
