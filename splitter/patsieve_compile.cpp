// patsieve compiler: pattern text to bytecode.
#include "patsieve.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "char_range.h"
#include "glyphtab.h"
#include "toolbox.h"

#include "patsieve_bytecode.h"

using namespace psv_bytecode;

namespace {

// Both defaults apply when psv_limits is absent or its field is 0; a negative max_depth also
// selects the default.
constexpr int32_t DEFAULT_MAX_DEPTH = 1000;
constexpr uint64_t DEFAULT_MAX_CODE = 64ull << 20;
// Stack the compiler may use per nesting level before psv_stack_guard refuses.
constexpr uint64_t STACK_BYTES_PER_LEVEL = 4096;

// Fixed sets, as [lo, hi) bounds.
const uint32_t DIGIT_SET[] = {0x30, 0x3A};
// Ten intervals, 20 bounds. parse_class_atom passes that count as a literal, so it must change
// together with the table. psv_is_white_space walks the same table by its size.
const uint32_t SPACE_SET[] = {0x09, 0x0E, 0x20, 0x21, 0xA0, 0xA1, 0x1680, 0x1681,
                              0x2000, 0x200B, 0x2028, 0x202A, 0x202F, 0x2030, 0x205F, 0x2060,
                              0x3000, 0x3001, 0xFEFF, 0xFF00};
const uint32_t WORD_SET[] = {0x30, 0x3A, 0x41, 0x5B, 0x5F, 0x60, 0x61, 0x7B};
// Word characters under unicode ignore-case: also U+017F and U+212A, whose
// canonical forms are "s" and "k".
const uint32_t WORD_SET_UI[] = {0x30, 0x3A, 0x41, 0x5B, 0x5F, 0x60, 0x61, 0x7B,
                                0x17F, 0x180, 0x212A, 0x212B};

// Case canonicalization pairs: every code point whose canonical form differs,
// with that form; built once per mode.
struct canon_pair {
    uint32_t from, to;
};

std::vector<canon_pair> build_canon_pairs(int unicode)
{
    std::vector<canon_pair> pairs;
    char_range cr;
    // No opaque is passed, so this work does not count against the psv_limits of whichever caller
    // happens to come first.
    char_range_init(&cr, nullptr, nullptr);
    if (unicode_case_change_ranges(&cr, unicode ? 4 : 1) == 0) {
        for (int32_t i = 0; i + 1 < cr.len; i += 2)
            for (uint32_t c = cr.points[i]; c < cr.points[i + 1]; c++) {
                uint32_t k = psv_canonicalize(c, unicode);
                if (k != c)
                    pairs.push_back({c, k});
            }
    }
    char_range_free(&cr);
    return pairs;
}

// The first call builds both lists, whichever mode it asks for. Function-local statics are
// initialized once even when several threads arrive together, and afterwards the lists are only
// read.
const std::vector<canon_pair> &canon_pairs(int unicode)
{
    static const std::vector<canon_pair> u = build_canon_pairs(1);
    static const std::vector<canon_pair> l = build_canon_pairs(0);
    return unicode ? u : l;
}

bool range_contains(const char_range &cr, uint32_t c)
{
    // Bounds are sorted: c is a member when an odd number of bounds are <= c.
    const uint32_t *b = cr.points, *e = cr.points + cr.len;
    // With bounds {0x30, 0x3A}, c = 0x35 has one bound at or below it and is a member. c = 0x3A
    // has two and is not, because the upper bound is exclusive.
    return ((std::upper_bound(b, e, c) - b) & 1) != 0;
}

// ---------------------------------------------------------------------------
// Compiler.// Compiler.

struct compile_error {};

// A char_range owned by a scope.
struct range_set {
    char_range cr;
    // Allocations are made through psv_alloc_hook and so count toward the caller's limits. The
    // destructor also runs when fail throws, which is why the parse functions need no cleanup of
    // their own.
    explicit range_set(void *opaque) { char_range_init(&cr, opaque, psv_alloc_hook); }
    ~range_set() { char_range_free(&cr); }
    // A copy would share cr.points, and both destructors would free it.
    range_set(const range_set &) = delete;
    range_set &operator=(const range_set &) = delete;
};

// Address of a local in the outermost psv_compile on this thread, and the bytes of stack allowed
// below it. A null base means that no compile is running, and psv_stack_guard then reports no
// overflow.
thread_local const char *compile_stack_base;
thread_local uint64_t compile_stack_limit;

// The state of one compilation. There is no syntax tree: p moves through the pattern while code
// grows, and quantifiers and alternations insert instructions in front of bytes already written.
// Positions in code are therefore kept as offsets, which count from the start of the header.
struct parse_state {
    byte_buf code;
    const uint8_t *p, *end, *start;
    int32_t flags;
    bool unicode, ignore_case, dotall;
    // Number of the next group to open. It starts at 1 because group 0 is the whole match, and it
    // stops at 255 so that it fits the one-byte header field.
    int32_t capture_count;
    // -1 until total_captures has scanned the pattern.
    int32_t total_capture_count;
    // -1 while unknown, 0 when the pattern has no named group, 1 once one has been seen.
    int32_t has_named_groups;
    void *opaque;
    // One 0-terminated entry per group in opening order, empty for an unnamed group. The position
    // of an entry therefore gives the group number, starting from 1.
    byte_buf group_names;
    char msg[128];
    int32_t depth, max_depth;
    uint64_t max_code;
};

[[noreturn]] void fail(parse_state *s, const char *fmt, ...) ZQ_PRINTF(2, 3);
// Does not return: the text goes to msg, and psv_compile catches the exception, frees the code and
// copies msg out. Memory held across a call to this must belong to parse_state or to an object
// with a destructor.
void fail(parse_state *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->msg, sizeof s->msg, fmt, ap);
    va_end(ap);
    throw compile_error{};
}

[[noreturn]] void fail_escape(parse_state *s) { fail(s, "invalid escape sequence in regular expression"); }

// Byte at p + k, or -1 past the end of the pattern.
inline int peek(const parse_state *s, size_t k = 0)
{
    // The bytes left are compared with k before the read. The -1 equals no byte value, so callers
    // can test for a character without a separate end check.
    return static_cast<size_t>(s->end - s->p) > k ? s->p[k] : -1;
}

// Checks the limit and allocates nothing. It runs before the code grows, so code.size stays within
// max_code, which psv_compile caps so that offsets fit in 32 signed bits.
void reserve_code(parse_state *s, uint64_t more)
{
    if (s->code.size + more > s->max_code)
        fail(s, "out of memory");
}

void emit(parse_state *s, const void *data, size_t n)
{
    reserve_code(s, n);
    byte_buf_append(&s->code, data, n);
}
void emit_op(parse_state *s, uint8_t op) { emit(s, &op, 1); }
void emit_op_u8(parse_state *s, uint8_t op, uint8_t v)
{
    uint8_t b[2] = {op, v};
    emit(s, b, 2);
}
void emit_op_u32(parse_state *s, uint8_t op, uint32_t v)
{
    uint8_t b[5] = {op};
    put_u32(b + 1, v);
    emit(s, b, 5);
}

// Inserts n bytes at offset pos, moving what follows.
void insert(parse_state *s, uint64_t pos, const uint8_t *data, size_t n)
{
    reserve_code(s, n);
    uint64_t old = s->code.size;
    // Growing may move code.data, so a pointer into the code taken before an insert must not be
    // used after it.
    if (old + n > s->code.capacity)
        byte_buf_grow(&s->code, old + n);
    s->code.size = old + n;
    // The two ranges can overlap, hence memmove. Jumps are relative, and callers insert at the
    // start of a finished block, so the jumps inside the moved bytes still land where they should.
    memmove(s->code.data + pos + n, s->code.data + pos, old - pos);
    memcpy(s->code.data + pos, data, n);
}

void insert_op_u32(parse_state *s, uint64_t pos, uint8_t op, uint32_t v)
{
    uint8_t b[5] = {op};
    put_u32(b + 1, v);
    insert(s, pos, b, 5);
}

// Jump instruction at the end of the code that lands on `target`.
void emit_jump_to(parse_state *s, uint8_t op, uint64_t target)
{
    // Offsets count from the end of the 5-byte jump. With 50 bytes of code and target 20, the
    // offset is 20 - 55 = -35.
    int64_t off = static_cast<int64_t>(target) - static_cast<int64_t>(s->code.size + 5);
    emit_op_u32(s, op, static_cast<uint32_t>(static_cast<int32_t>(off)));
}

void check_stack(parse_state *s)
{
    // Two limits apply: the count of nesting levels and the stack really used. The caller lowers
    // depth again after the nested parse; on failure that does not matter, because the exception
    // ends the compilation.
    if (++s->depth > s->max_depth || psv_stack_guard(s->opaque))
        fail(s, "stack overflow");
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }
int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum { ESC_MALFORMED = -1, ESC_NONE = -2 };

// Reads exactly n hex digits at *pp (bounded by end); -1 when they are not there.
int64_t read_hex(const uint8_t **pp, const uint8_t *end, int n)
{
    // Works on a copy, so *pp moves only when all n digits were there and a caller can go back to
    // the same place after a failure.
    const uint8_t *p = *pp;
    int64_t v = 0;
    for (int i = 0; i < n; i++) {
        if (p >= end)
            return -1;
        int h = hex_value(*p++);
        if (h < 0)
            return -1;
        v = v * 16 + h;
    }
    *pp = p;
    return v;
}

// Escape reading: *pp is just after the backslash. Returns the character,
// ESC_MALFORMED or ESC_NONE (the character has no escape meaning; *pp is
// left on it).
int64_t read_escape(const uint8_t **pp, const uint8_t *end, bool unicode)
{
    const uint8_t *p = *pp;
    if (p >= end)
        return ESC_MALFORMED;
    int c = *p++;
    switch (c) {
    case 'b': *pp = p; return 0x08;
    case 'f': *pp = p; return 0x0C;
    case 'n': *pp = p; return 0x0A;
    case 'r': *pp = p; return 0x0D;
    case 't': *pp = p; return 0x09;
    case 'v': *pp = p; return 0x0B;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (unicode) {
            // Under unicode, \0 is the null character only when no digit follows. \00 and \1 to \7
            // are malformed here.
            if (c == '0' && !(p < end && is_digit(*p))) {
                *pp = p;
                return 0;
            }
            return ESC_MALFORMED;
        }
        int v = c - '0';
        if (p < end && *p >= '0' && *p <= '7') {
            v = v * 8 + (*p++ - '0');
            // A third octal digit is taken only while the result fits a byte. \377 reads 31 and
            // then 31 * 8 + 7 = 255, whereas \400 reaches 32 after two digits and leaves the last
            // 0 as a character of its own.
            if (v < 32 && p < end && *p >= '0' && *p <= '7')
                v = v * 8 + (*p++ - '0');
        }
        *pp = p;
        return v;
    }
    case 'x':
    case 'u': {
        if (unicode && p < end && *p == '{') {
            p++;
            int64_t v = 0;
            int n = 0;
            while (p < end && hex_value(*p) >= 0) {
                v = v * 16 + hex_value(*p++);
                n++;
                // Tested after each digit, so v cannot overflow however many digits the braces
                // hold. Leading zeros are accepted.
                if (v > 0x10FFFF)
                    return ESC_MALFORMED;
            }
            if (n == 0 || p >= end || *p != '}')
                return ESC_MALFORMED;
            *pp = p + 1;
            return v;
        }
        int64_t v = read_hex(&p, end, c == 'x' ? 2 : 4);
        if (v < 0)
            return ESC_MALFORMED;
        if (unicode && c == 'u' && v >= 0xD800 && v <= 0xDBFF && end - p >= 6 && p[0] == '\\' &&
            p[1] == 'u') {
            const uint8_t *q = p + 2;
            int64_t lo = read_hex(&q, end, 4);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                v = (((v & 0x3FF) << 10) | (lo & 0x3FF)) + 0x10000;
                p = q;
            }
        }
        *pp = p;
        return v;
    }
    default:
        return ESC_NONE;
    }
}

// strchr also finds the terminating 0 of the list, so without c > 0 a null byte would count as a
// syntax character.
bool is_syntax_char(int c) { return c > 0 && strchr("^$\\.*+?()[]{}|/", c) != nullptr; }

// Reads one UTF-8 character at *pp (bounded); -1 when malformed.
int64_t read_utf8(const uint8_t **pp, const uint8_t *end)
{
    // The caller must make sure that *pp is before end, since the first byte is read without a
    // check.
    const uint8_t *p = *pp;
    if (*p < 0x80) {
        *pp = p + 1;
        return *p;
    }
    // The decoder is told how many bytes are left, so a sequence cut short by the end of the
    // pattern is not read past it.
    int avail = static_cast<int>(std::min<ptrdiff_t>(end - p, 6));
    const uint8_t *next;
    int c = utf8_decode_char(p, avail, &next);
    if (c < 0)
        return -1;
    *pp = next;
    return c;
}

bool is_id_start(uint32_t c)
{
    if (c < 128)
        return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return unicode_is_id_start(c);
}
bool is_id_continue(uint32_t c)
{
    if (c < 128)
        return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9');
    return unicode_is_id_continue(c) || c == 0x200C || c == 0x200D;
}

// Reads a group name up to ">" from *pp into buf (0-terminated UTF-8).
// Returns false for an invalid name; *pp moves past ">" on success.
bool read_group_name(const uint8_t **pp, const uint8_t *end, bool unicode, char buf[128])
{
    const uint8_t *p = *pp;
    size_t n = 0;
    for (;;) {
        if (p >= end)
            return false;
        if (*p == '>')
            break;
        int64_t c;
        if (*p == '\\') {
            p++;
            if (p >= end || *p != 'u')
                return false;
            c = read_escape(&p, end, unicode);
            if (c < 0)
                return false;
        } else if (*p >= 0x80) {
            c = read_utf8(&p, end);
            if (c < 0)
                return false;
        } else {
            c = *p++;
        }
        if (c > 0x10FFFF)
            return false;
        uint32_t u = static_cast<uint32_t>(c);
        if (n == 0 ? !is_id_start(u) : !is_id_continue(u))
            return false;
        // Seven free bytes are required before each character. A character up to 0x10FFFF takes at
        // most four, so there is also room for the final 0.
        if (n + 7 > 128)
            return false;
        n += static_cast<size_t>(utf8_encode_char(reinterpret_cast<uint8_t *>(buf + n), u));
    }
    if (n == 0)
        return false;
    buf[n] = 0;
    *pp = p + 1;
    return true;
}

// Capture scan over the whole pattern: the group count (at most 255), or
// with `name` that group's number (-1 when absent). Settles has_named_groups.
int32_t capture_scan(parse_state *s, const char *name)
{
    // Reads the raw text from the start whatever s->p is, because a reference may name a group
    // further on. Escaped characters and bracket classes are skipped, so \( and [(] do not count.
    // Group 0 is included: (a)(?:b)(?<n>c) gives 3.
    const uint8_t *p = s->start, *end = s->end;
    int32_t count = 1;
    bool named = false;
    while (p < end && count < 255) {
        int c = *p++;
        if (c == '\\') {
            if (p < end)
                p++;
        } else if (c == '[') {
            while (p < end && *p != ']') {
                if (*p == '\\' && p + 1 < end)
                    p++;
                p++;
            }
            if (p < end)
                p++;
        } else if (c == '(') {
            if (p < end && *p == '?') {
                // "(?<" opens a named group unless "=" or "!" follows, which makes it a
                // lookbehind. Other "(?" forms capture nothing.
                if (end - p >= 2 && p[1] == '<' && !(end - p >= 3 && (p[2] == '=' || p[2] == '!'))) {
                    named = true;
                    if (name) {
                        const uint8_t *q = p + 2;
                        char buf[128];
                        // count has not been raised for this group yet, so it is the number the
                        // group will receive.
                        if (read_group_name(&q, end, s->unicode, buf) && strcmp(buf, name) == 0)
                            return count;
                    }
                    count++;
                }
            } else {
                count++;
            }
        }
    }
    // "No names" is settled only when the scan got to the end. One that stopped at 255 groups has
    // not seen the rest of the pattern.
    if (named)
        s->has_named_groups = 1;
    else if (s->has_named_groups < 0 && (p >= end))
        s->has_named_groups = 0;
    return name ? -1 : count;
}

int32_t total_captures(parse_state *s)
{
    // The scan runs at most once per compilation, and only when a numeric reference goes beyond
    // the groups opened so far.
    if (s->total_capture_count < 0)
        s->total_capture_count = capture_scan(s, nullptr);
    return s->total_capture_count;
}

bool has_named_groups(parse_state *s)
{
    if (s->has_named_groups < 0) {
        capture_scan(s, nullptr);
        if (s->has_named_groups < 0)
            s->has_named_groups = 0;
    }
    return s->has_named_groups == 1;
}

// Group number of a name among the groups opened so far, else -1.
int32_t find_opened_name(const parse_state *s, const char *name)
{
    // Starts at group 1, since group 0 has no entry. The empty entry of an unnamed group cannot
    // match, because read_group_name refuses empty names.
    const uint8_t *p = s->group_names.data, *end = p + s->group_names.size;
    int32_t g = 1;
    while (p < end) {
        size_t n = strlen(reinterpret_cast<const char *>(p));
        if (strcmp(reinterpret_cast<const char *>(p), name) == 0)
            return g;
        p += n + 1;
        g++;
    }
    return -1;
}

// ---- Sets.

// cr becomes its union with the sorted bounds b[0, n): 0 or -1. An empty set
// takes a plain copy.
int range_add(char_range *cr, const uint32_t *b, int32_t n)
{
    if (cr->len == 0) {
        if (n == 0)
            return 0;
        if (char_range_reserve(cr, n))
            return -1;
        memcpy(cr->points, b, sizeof(uint32_t) * static_cast<size_t>(n));
        cr->len = n;
        return 0;
    }
    return char_range_add_points(cr, b, n);
}

void set_add_bounds(parse_state *s, range_set &r, const uint32_t *b, int32_t n)
{
    if (range_add(&r.cr, b, n))
        fail(s, "out of memory");
}

void set_invert(parse_state *s, range_set &r)
{
    if (char_range_invert(&r.cr))
        fail(s, "out of memory");
}

// Adds the canonical form of every member whose canonical form differs.
void set_close_case(parse_state *s, range_set &r)
{
    // New members are collected first and added in one union, so the set does not change while
    // canon_pairs is being walked against it.
    std::vector<uint32_t> add;
    for (const canon_pair &cp : canon_pairs(s->unicode))
        if (range_contains(r.cr, cp.from) && !range_contains(r.cr, cp.to))
            add.push_back(cp.to);
    std::sort(add.begin(), add.end());
    std::vector<uint32_t> b;
    for (uint32_t c : add) {
        // Turns the sorted points into [lo, hi) bounds and joins neighbours. 0x61, 0x62, 0x62,
        // 0x70 become 0x61, 0x63, 0x70, 0x71. A point appears twice when two characters share a
        // canonical form, and the repeat is dropped.
        if (!b.empty() && b.back() == c)
            b.back() = c + 1;
        else if (b.empty() || b.back() < c)
            b.insert(b.end(), {c, c + 1});
    }
    if (!b.empty())
        set_add_bounds(s, r, b.data(), static_cast<int32_t>(b.size()));
}

// The set of a property escape, added to cr: 0, -1 (allocation failed) or -2
// (unknown name). Sets are computed once per name and kept for the process.
int property_ranges(char_range *cr, char kind, const char *name)
{
    static std::mutex lock;
    static std::map<std::string, std::vector<uint32_t>> cache;
    // The kind is part of the key, so a name looked up both as a category and as a script keeps
    // two separate entries.
    std::string key = std::string(1, kind) + name;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = cache.find(key);
        if (it != cache.end())
            return range_add(cr, it->second.data(), static_cast<int32_t>(it->second.size()));
    }
    // The lookup works in a temporary set because the cache needs this property alone, while cr
    // may already hold other members.
    char_range t;
    char_range_init(&t, nullptr, nullptr);
    int ret;
    if (kind == 's' || kind == 'x') {
        ret = unicode_script_ranges(&t, name, kind == 'x');
    } else {
        ret = unicode_category_ranges(&t, name);
        // A lone name is tried as a general category first and as a property only when that name
        // is unknown. Other errors are not retried.
        if (ret == -2 && kind == 'n') {
            char_range_free(&t);
            char_range_init(&t, nullptr, nullptr);
            ret = unicode_property_ranges(&t, name);
        }
    }
    if (ret == 0) {
        std::vector<uint32_t> b(t.points, t.points + t.len);
        // cr is filled before b is moved into the cache, because the move leaves b without its
        // contents.
        ret = range_add(cr, b.data(), static_cast<int32_t>(b.size()));
        // The lock is not held during the lookup, so two threads may compute the same set. emplace
        // keeps the first entry and drops the second.
        std::lock_guard<std::mutex> g(lock);
        cache.emplace(std::move(key), std::move(b));
    }
    char_range_free(&t);
    return ret;
}

void set_property(parse_state *s, range_set &r)
{
    // *s->p is "p" or "P".
    bool invert = *s->p == 'P';
    s->p++;
    if (peek(s) != '{')
        fail(s, "expecting '{' after \\p");
    s->p++;
    auto read_word = [&](char *out, const char *too_long) {
        size_t n = 0;
        for (;;) {
            int c = peek(s);
            if (!(is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'))
                break;
            // 63 characters and the final 0 fill the 64-byte buffers.
            if (n == 63)
                fail(s, "%s", too_long);
            out[n++] = static_cast<char>(c);
            s->p++;
        }
        out[n] = 0;
    };
    char name[64], value[64];
    value[0] = 0;
    read_word(name, "unknown unicode property name");
    bool has_value = false;
    if (peek(s) == '=') {
        s->p++;
        has_value = true;
        read_word(value, "unknown unicode property value");
    }
    if (peek(s) != '}')
        fail(s, "expecting '}'");
    s->p++;
    // kind: 's' script, 'x' script extensions, 'g' category, 'n' lone name.
    char kind;
    const char *key;
    // Only these three properties and their short forms take a value, and the spelling must match
    // exactly. A value after any other name fails.
    if (has_value && (!strcmp(name, "Script") || !strcmp(name, "sc")))
        kind = 's', key = value;
    else if (has_value && (!strcmp(name, "Script_Extensions") || !strcmp(name, "scx")))
        kind = 'x', key = value;
    else if (has_value && (!strcmp(name, "General_Category") || !strcmp(name, "gc")))
        kind = 'g', key = value;
    else if (!has_value)
        kind = 'n', key = name;
    else
        fail(s, "unknown unicode property name");
    int ret = property_ranges(&r.cr, kind, key);
    if (ret == -2)
        fail(s, kind == 'g' ? "unknown unicode general category"
                : kind == 'n' ? "unknown unicode property name" : "unknown unicode script");
    if (ret)
        fail(s, "out of memory");
    // Inverts all of r, so r must be empty on entry. Both callers of parse_class_atom pass a fresh
    // range_set for this reason.
    if (invert)
        set_invert(s, r);
}

// A class atom: a character (>= 0) or, with CLASS_ATOM_SET, a set in r.
constexpr int64_t CLASS_ATOM_SET = -10;

// On return s->p is just past the atom. Escapes are tried in order: fixed sets, properties,
// control letters, then read_escape. What remains is an error under unicode, apart from syntax
// characters; otherwise the backslash is dropped and the character stands for itself.
int64_t parse_class_atom(parse_state *s, range_set &r, bool in_class)
{
    if (s->p >= s->end)
        fail(s, "unexpected end");
    int c = *s->p;
    if (c != '\\') {
        if (c < 0x80) {
            s->p++;
            return c;
        }
        int64_t v = read_utf8(&s->p, s->end);
        if (v < 0 || (!s->unicode && v > 0xFFFF))
            fail(s, "malformed unicode char");
        return v;
    }
    if (s->p + 1 >= s->end)
        fail(s, "unexpected end");
    const uint8_t *after = s->p + 1;
    c = *after;
    switch (c) {
    case 'd': case 'D': case 's': case 'S': case 'w': case 'W': {
        s->p += 2;
        // Setting bit 0x20 gives the lower-case letter, so \D picks the same table as \d. The
        // inversion below then depends on the case of the original letter.
        int lc = c | 0x20;
        if (lc == 'd')
            set_add_bounds(s, r, DIGIT_SET, 2);
        else if (lc == 's')
            set_add_bounds(s, r, SPACE_SET, 20);
        else if (s->ignore_case && s->unicode)
            set_add_bounds(s, r, WORD_SET_UI, 12);
        else
            set_add_bounds(s, r, WORD_SET, 8);
        if (c < 'a')
            set_invert(s, r);
        return CLASS_ATOM_SET;
    }
    case 'p': case 'P':
        if (s->unicode) {
            s->p++;
            set_property(s, r);
            return CLASS_ATOM_SET;
        }
        // Without unicode, \p and \P are just the letters.
        s->p += 2;
        return c;
    case 'c': {
        int n = after + 1 < s->end ? after[1] : -1;
        // The low five bits give the control character: \cA and \ca are both 1. Without unicode a
        // class also accepts digits and "_", so \c1 there gives 0x31 & 31 = 17.
        if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') ||
            (in_class && !s->unicode && (is_digit(n) || n == '_'))) {
            s->p += 3;
            return n & 31;
        }
        if (s->unicode)
            fail_escape(s);
        s->p++;  // the backslash is the character; "c" is read next
        return '\\';
    }
    default:
        break;
    }
    const uint8_t *q = after;
    int64_t v = read_escape(&q, s->end, s->unicode);
    if (v >= 0) {
        s->p = q;
        return v;
    }
    if (v == ESC_MALFORMED) {
        if (s->unicode)
            fail_escape(s);
        s->p = after + 1;
        return c;
    }
    // No escape meaning.
    if (is_syntax_char(c)) {
        s->p = after + 1;
        return c;
    }
    if (s->unicode)
        fail_escape(s);
    s->p = after;  // the character itself, read as a plain character
    int64_t w = read_utf8(&s->p, s->end);
    if (w < 0 || (!s->unicode && w > 0xFFFF))
        fail(s, "malformed unicode char");
    return w;
}

// Emits a consuming instruction (wrapped in STEP_BACK in backward direction).
void emit_consuming_begin(parse_state *s, bool back)
{
    // Begin and end must be called as a pair with the same `back`, with a single consuming
    // instruction between them.
    if (back)
        emit_op(s, REOP_STEP_BACK);
}
void emit_consuming_end(parse_state *s, bool back)
{
    if (back)
        emit_op(s, REOP_STEP_BACK);
}

void emit_char(parse_state *s, uint32_t c, bool back)
{
    // Under ignore-case the code holds the canonical form, which depends on the mode: "K" is
    // stored as "k" with unicode, and "k" as "K" without.
    if (s->ignore_case)
        c = psv_canonicalize(c, s->unicode);
    emit_consuming_begin(s, back);
    if (c > 0xFFFF) {
        emit_op_u32(s, REOP_CHAR_U32, c);
    } else {
        uint8_t b[3] = {REOP_CHAR_U16, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
        emit(s, b, 3);
    }
    emit_consuming_end(s, back);
}

void emit_class(parse_state *s, const range_set &r, bool back)
{
    int32_t n = r.cr.len / 2;
    // The interval count is stored in two bytes.
    if (n >= 65535)
        fail(s, "too many ranges");
    emit_consuming_begin(s, back);
    if (n == 0) {
        // An empty set, such as [], becomes a character test that cannot succeed, because
        // 0xFFFFFFFF lies beyond the last code point 0x10FFFF.
        emit_op_u32(s, REOP_CHAR_U32, 0xFFFFFFFF);
    } else {
        const uint32_t *b = r.cr.points;
        // The last bound decides between 2-byte and 4-byte intervals. An open end of 0xFFFFFFFF
        // says nothing about width, so the start of that interval is used: {0x80, 0xFFFFFFFF} is
        // written in the narrow form with its end clamped to 0xFFFF.
        uint32_t t = b[2 * n - 1];
        if (t == 0xFFFFFFFF)
            t = b[2 * n - 2];
        bool wide = t > 0xFFFF;
        size_t size = 3 + static_cast<size_t>(n) * (wide ? 8 : 4);
        // The limit is tested before the temporary buffer is allocated; emit tests it again when
        // appending.
        reserve_code(s, size);
        std::vector<uint8_t> out(size);
        out[0] = wide ? REOP_CLASS_U32 : REOP_CLASS_U16;
        out[1] = static_cast<uint8_t>(n);
        out[2] = static_cast<uint8_t>(n >> 8);
        uint8_t *o = out.data() + 3;
        for (int32_t i = 0; i < n; i++) {
            // Bounds in the set are half-open, those in the code inclusive: [0x30, 0x3A) is
            // written as 0x30 to 0x39. An open end must stay 0xFFFFFFFF and is not lowered by one.
            uint32_t lo = b[2 * i], hi = b[2 * i + 1] == 0xFFFFFFFF ? 0xFFFFFFFF : b[2 * i + 1] - 1;
            if (wide) {
                put_u32(o, lo);
                put_u32(o + 4, hi);
                o += 8;
            } else {
                if (hi > 0xFFFF)
                    hi = 0xFFFF;
                o[0] = static_cast<uint8_t>(lo);
                o[1] = static_cast<uint8_t>(lo >> 8);
                o[2] = static_cast<uint8_t>(hi);
                o[3] = static_cast<uint8_t>(hi >> 8);
                o += 4;
            }
        }
        emit(s, out.data(), size);
    }
    emit_consuming_end(s, back);
}

void parse_bracket_class(parse_state *s, bool back)
{
    s->p++;  // "["
    bool invert = false;
    if (peek(s) == '^') {
        invert = true;
        s->p++;
    }
    // Characters and ranges are gathered as intervals [lo, hi) and merged
    // once at the end, so a class of many atoms costs n log n, not n
    // squared; sets (escapes, properties) are merged as they come.
    std::vector<std::pair<uint32_t, uint32_t>> members;
    range_set cls(s->opaque);
    auto add_set = [&](const range_set &r) { set_add_bounds(s, cls, r.cr.points, r.cr.len); };
    auto add_chars = [&](int64_t lo, int64_t hi) {
        members.push_back({static_cast<uint32_t>(lo), static_cast<uint32_t>(hi) + 1});
    };
    for (;;) {
        if (s->p >= s->end)
            fail(s, "unexpected end");
        if (*s->p == ']') {
            s->p++;
            break;
        }
        range_set a(s->opaque);
        int64_t c1 = parse_class_atom(s, a, true);
        // A "-" just before "]" is not a range operator, so [a-] holds "a" and "-". A leading "-"
        // is read as an ordinary atom.
        if (peek(s) == '-' && peek(s, 1) != ']') {
            const uint8_t *dash = s->p;
            s->p++;
            range_set b(s->opaque);
            int64_t c2 = parse_class_atom(s, b, true);
            // A set cannot be the end of a range. Without unicode the "-" then becomes literal:
            // [\d-x] adds the digits, goes back to the dash, and reads "-" and "x" as two more
            // members. The second atom is parsed again, so its first result is dropped.
            if (c1 == CLASS_ATOM_SET || c2 == CLASS_ATOM_SET) {
                if (s->unicode)
                    fail(s, "invalid class range");
                if (c1 == CLASS_ATOM_SET)
                    add_set(a);
                else
                    add_chars(c1, c1);
                s->p = dash;  // "-" is read next as a literal
                continue;
            }
            if (c2 < c1)
                fail(s, "invalid class range");
            add_chars(c1, c2);
            continue;
        }
        if (c1 == CLASS_ATOM_SET)
            add_set(a);
        else
            add_chars(c1, c1);
    }
    if (!std::is_sorted(members.begin(), members.end()))
        std::sort(members.begin(), members.end());
    std::vector<uint32_t> bounds;
    for (const auto &m : members) {
        // Overlapping and touching intervals become one. [a-cb-f] gives {0x61, 0x64} and {0x62,
        // 0x67}, merged to {0x61, 0x67}. This needs the members sorted by their lower bound.
        if (!bounds.empty() && m.first <= bounds.back()) {
            bounds.back() = std::max(bounds.back(), m.second);
        } else {
            bounds.push_back(m.first);
            bounds.push_back(m.second);
        }
    }
    if (!bounds.empty())
        set_add_bounds(s, cls, bounds.data(), static_cast<int32_t>(bounds.size()));
    // Case closing must come before inversion. For [^a] under ignore-case without unicode the set
    // is first widened to "a" and "A"; inverting first would leave "A" in the result.
    if (s->ignore_case)
        set_close_case(s, cls);
    if (invert)
        set_invert(s, cls);
    emit_class(s, cls, back);
}

void parse_disjunction(parse_state *s, bool back);

// Consumption analysis: true when the atom's code always consumes input.
bool always_consumes(const uint8_t *a, const uint8_t *end)
{
    // Skips instructions that do not settle the question and judges by the first other one. The
    // answer errs toward false: an alternation begins with a fork and gives false even if both
    // branches consume. That costs parse_quantifier only a position check it could have done
    // without.
    while (a < end) {
        int op = *a;
        switch (op) {
        case REOP_GROUP_OPEN: case REOP_GROUP_CLOSE: case REOP_GROUPS_CLEAR:
        case REOP_MATCH_GROUP_TEXT: case REOP_MATCH_GROUP_TEXT_BACKWARD:
        case REOP_AT_LINE_START: case REOP_AT_LINE_END: case REOP_AT_WORD_EDGE:
        case REOP_NOT_AT_WORD_EDGE: case REOP_PUSH_VALUE: case REOP_PUSH_POSITION:
        case REOP_POP_VALUE: case REOP_STEP_BACK:
            a += instruction_size(a);
            continue;
        default:
            return is_consuming(op);
        }
    }
    return false;
}

// Simple atom for REOP_REPEAT_ATOM: returns its width, or 0 when not simple.
uint32_t simple_atom_width(const uint8_t *a, const uint8_t *end)
{
    // Counts the consuming instructions; edge and line tests add nothing, so an atom made only of
    // them gives 0. STEP_BACK is not in the list either, which keeps backward atoms out of
    // REOP_REPEAT_ATOM, as are groups and forks.
    uint32_t width = 0;
    while (a < end) {
        int op = *a;
        if (is_consuming(op))
            width++;
        else if (!(op == REOP_AT_LINE_START || op == REOP_AT_LINE_END || op == REOP_AT_WORD_EDGE ||
                   op == REOP_NOT_AT_WORD_EDGE))
            return 0;
        a += instruction_size(a);
    }
    return width;
}

// Reads a decimal number saturating at 0x7FFFFFFF.
uint32_t read_count(parse_state *s)
{
    uint64_t v = 0;
    while (s->p < s->end && is_digit(*s->p)) {
        v = v * 10 + static_cast<uint64_t>(*s->p++ - '0');
        // Clamping at each digit keeps v small enough not to overflow. A clamped maximum equals
        // PSV_REPEAT_INF and so means no upper limit.
        if (v > PSV_REPEAT_INF)
            v = PSV_REPEAT_INF;
    }
    return static_cast<uint32_t>(v);
}

// Appends a copy of code[from, from + len).
void emit_copy(parse_state *s, uint64_t from, uint64_t len)
{
    // The copied bytes need no adjusting, because the jumps in an atom are relative and stay
    // inside it.
    reserve_code(s, len);
    byte_buf_append_self(&s->code, from, len);
}

// Wraps the code from atom_start to the end in its repetition. Groups cap_before to capture_count
// - 1 were opened inside the atom. Without a quantifier at s->p the code stays as it is.
void parse_quantifier(parse_state *s, uint64_t atom_start, int32_t cap_before)
{
    int c = peek(s);
    uint32_t min, max;
    if (c == '*') {
        min = 0, max = PSV_REPEAT_INF;
        s->p++;
    } else if (c == '+') {
        min = 1, max = PSV_REPEAT_INF;
        s->p++;
    } else if (c == '?') {
        min = 0, max = 1;
        s->p++;
    } else if (c == '{') {
        const uint8_t *save = s->p;
        s->p++;
        // Without unicode, a "{" that does not start a complete count is put back, and the next
        // parse_term reads it as a literal, as in a{x}.
        if (!is_digit(peek(s))) {
            if (s->unicode)
                fail(s, "invalid repetition count");
            s->p = save;
            return;
        }
        min = max = read_count(s);
        if (peek(s) == ',') {
            s->p++;
            // {2} gives 2 and 2, {2,} gives 2 and no limit, {2,5} gives 2 and 5.
            max = is_digit(peek(s)) ? read_count(s) : PSV_REPEAT_INF;
        }
        if (peek(s) != '}') {
            if (s->unicode)
                fail(s, "expecting '%c'", '}');
            s->p = save;
            return;
        }
        s->p++;
        if (max < min)
            fail(s, "invalid repetition count");
    } else {
        return;
    }
    bool greedy = true;
    if (peek(s) == '?') {
        greedy = false;
        s->p++;
    }
    // F stands in front of the atom and its jump skips it; B stands behind and its jump goes back
    // to it. Greedy tries the atom first, so F prefers the next instruction and B the jump. Lazy
    // swaps the two.
    const uint8_t F = greedy ? REOP_FORK_NEXT_FIRST : REOP_FORK_JUMP_FIRST;
    const uint8_t B = greedy ? REOP_FORK_JUMP_FIRST : REOP_FORK_NEXT_FIRST;
    uint64_t len = s->code.size - atom_start;
    const uint8_t *a = s->code.data + atom_start;
    // A greedy repeat of a simple atom becomes one instruction in front of the atom instead of a
    // loop of forks. x{0} is left to the code below, which removes the atom.
    if (greedy && max > 0) {
        uint32_t width = simple_atom_width(a, a + len);
        if (width) {
            // The atom ends with its own SUCCEED, and the stored length of len + 1 includes it.
            emit_op(s, REOP_SUCCEED);
            uint8_t ins[17] = {REOP_REPEAT_ATOM};
            put_u32(ins + 1, static_cast<uint32_t>(len + 1));
            put_u32(ins + 5, min);
            put_u32(ins + 9, max);
            put_u32(ins + 13, width);
            insert(s, atom_start, ins, 17);
            return;
        }
    }
    // An atom that may match nothing could loop forever, so its unbounded loop is closed by
    // JUMP_IF_MOVED instead of JUMP. This has to be worked out here, while `a` still points at the
    // atom, because the inserts below can move the buffer.
    bool check = !always_consumes(a, a + len);
    if (min == 0) {
        // When zero rounds are allowed, the groups in the atom are cleared first, so a skipped
        // atom leaves no old captures. For (a)? that is groups 1 to 1. Moving atom_start by 3
        // keeps this instruction outside the loop.
        if (s->capture_count > cap_before) {
            uint8_t gc[3] = {REOP_GROUPS_CLEAR, static_cast<uint8_t>(cap_before),
                             static_cast<uint8_t>(s->capture_count - 1)};
            insert(s, atom_start, gc, 3);
            atom_start += 3;
        }
        // For x{0} the atom's code is dropped, but its groups stay counted, so the numbers of
        // later groups do not change.
        if (max == 0) {
            s->code.size = atom_start;
        } else if (max == 1) {
            insert_op_u32(s, atom_start, F, static_cast<uint32_t>(len));
        } else if (max == PSV_REPEAT_INF) {
            // The exit jump skips the atom and the 5-byte jump behind it. The checked form also
            // skips the one-byte PUSH_POSITION: for a 7-byte atom the offsets are 12 and 13.
            if (!check) {
                insert_op_u32(s, atom_start, F, static_cast<uint32_t>(len + 5));
            } else {
                uint8_t ins[6] = {F};
                put_u32(ins + 1, static_cast<uint32_t>(len + 6));
                ins[5] = REOP_PUSH_POSITION;
                insert(s, atom_start, ins, 6);
            }
            emit_jump_to(s, check ? REOP_JUMP_IF_MOVED : REOP_JUMP, atom_start);
        } else {
            // Layout: push max, F, atom, DEC_JUMP_NZ, POP_VALUE. The loop returns to F at
            // atom_start + 5, since going back to the push would restart the count. Both ways out
            // arrive at POP_VALUE, which keeps the value stack balanced.
            uint8_t ins[10] = {REOP_PUSH_VALUE};
            put_u32(ins + 1, max);
            ins[5] = F;
            put_u32(ins + 6, static_cast<uint32_t>(len + 5));
            insert(s, atom_start, ins, 10);
            emit_jump_to(s, REOP_DEC_JUMP_NZ, atom_start + 5);
            emit_op(s, REOP_POP_VALUE);
        }
        return;
    }
    // x+ needs a single copy of the atom, with a fork behind it that goes back. An atom that may
    // match nothing takes the longer form below, which has the position check.
    if (min == 1 && max == PSV_REPEAT_INF && !check) {
        emit_jump_to(s, B, atom_start);
        return;
    }
    // The mandatory part, with the atom itself.
    uint64_t a_at = atom_start;
    // The atom is counted down from min in place, and the inserted push moves it 5 bytes along.
    // For min = 3 the counter goes 3, 2, 1, 0 and the atom runs three times.
    if (min > 1) {
        insert_op_u32(s, atom_start, REOP_PUSH_VALUE, min);
        a_at = atom_start + 5;
        emit_jump_to(s, REOP_DEC_JUMP_NZ, a_at);
        emit_op(s, REOP_POP_VALUE);
    }
    if (max == min)
        return;
    // The optional rounds use a second copy of the atom, taken from a_at because the first one may
    // have moved. The fork in front of the copy is also the loop target.
    if (max == PSV_REPEAT_INF) {
        uint64_t f_at = s->code.size;
        if (!check) {
            emit_op_u32(s, F, static_cast<uint32_t>(len + 5));
        } else {
            emit_op_u32(s, F, static_cast<uint32_t>(len + 6));
            emit_op(s, REOP_PUSH_POSITION);
        }
        emit_copy(s, a_at, len);
        emit_jump_to(s, check ? REOP_JUMP_IF_MOVED : REOP_JUMP, f_at);
    } else {
        // Only the rounds beyond the minimum are counted here: x{2,5} pushes 3.
        emit_op_u32(s, REOP_PUSH_VALUE, max - min);
        uint64_t f_at = s->code.size;
        emit_op_u32(s, F, static_cast<uint32_t>(len + 5));
        emit_copy(s, a_at, len);
        emit_jump_to(s, REOP_DEC_JUMP_NZ, f_at);
        emit_op(s, REOP_POP_VALUE);
    }
}

void expect_close(parse_state *s)
{
    if (peek(s) != ')')
        fail(s, "expecting '%c'", ')');
    s->p++;
}

void parse_back_reference(parse_state *s, int32_t g, bool back)
{
    emit_op_u8(s, back ? REOP_MATCH_GROUP_TEXT_BACKWARD : REOP_MATCH_GROUP_TEXT, static_cast<uint8_t>(g));
}

// Parses one term (and its quantifier).
void parse_term(parse_state *s, bool back)
{
    // Both values are taken before the term is parsed; they tell parse_quantifier which code and
    // which groups the quantifier covers.
    uint64_t atom_start = s->code.size;
    int32_t cap_before = s->capture_count;
    bool quantifiable = true;
    int c = *s->p;
    switch (c) {
    case '^':
        // Returns without looking for a quantifier, so in ^* the "*" starts the next term and
        // fails with "nothing to repeat". The same holds for $, \b and \B.
        s->p++;
        emit_op(s, REOP_AT_LINE_START);
        return;
    case '$':
        s->p++;
        emit_op(s, REOP_AT_LINE_END);
        return;
    case '.':
        s->p++;
        emit_consuming_begin(s, back);
        emit_op(s, s->dotall ? REOP_ANY_CHAR : REOP_ANY_BUT_NEWLINE);
        emit_consuming_end(s, back);
        break;
    case '(': {
        bool capture = false;
        if (peek(s, 1) == '?') {
            int c2 = peek(s, 2);
            if (c2 == ':') {
                s->p += 3;
                check_stack(s);
                parse_disjunction(s, back);
                s->depth--;
                expect_close(s);
                break;
            }
            bool lookbehind = c2 == '<' && (peek(s, 3) == '=' || peek(s, 3) == '!');
            if (c2 == '=' || c2 == '!' || lookbehind) {
                bool negative = lookbehind ? peek(s, 3) == '!' : c2 == '!';
                s->p += lookbehind ? 4 : 3;
                uint64_t look_at = s->code.size;
                emit_op_u32(s, negative ? REOP_LOOK_NOT : REOP_LOOK, 0);
                check_stack(s);
                // The direction depends on this group alone and not on `back`: a lookahead inside
                // a lookbehind is parsed forward again.
                parse_disjunction(s, lookbehind);
                s->depth--;
                expect_close(s);
                emit_op(s, REOP_SUCCEED);
                // Fills in the length left as 0 above: the body with its SUCCEED, counted from the
                // end of the 5-byte look instruction. The address is formed from look_at now, as
                // the buffer may have moved meanwhile.
                put_u32(s->code.data + look_at + 1, static_cast<uint32_t>(s->code.size - look_at - 5));
                // A lookbehind never takes a quantifier, and a lookahead takes one only without
                // unicode.
                quantifiable = !lookbehind && !s->unicode;
                break;
            }
            if (c2 == '<') {
                s->p += 3;
                char name[128];
                if (!read_group_name(&s->p, s->end, s->unicode, name))
                    fail(s, "invalid group name");
                if (find_opened_name(s, name) >= 0)
                    fail(s, "duplicate group name");
                if (s->capture_count >= 255)
                    fail(s, "too many captures");
                byte_buf_append(&s->group_names, name, strlen(name) + 1);
                s->has_named_groups = 1;
                capture = true;
            } else {
                fail(s, "invalid group");
            }
        } else {
            s->p++;
            if (s->capture_count >= 255)
                fail(s, "too many captures");
            // An unnamed group adds an empty name, so that later names keep the position that
            // matches their number.
            byte_buf_append_byte(&s->group_names, 0);
            capture = true;
        }
        if (capture) {
            // The number is taken before the body is parsed, so an outer group comes before those
            // inside it: in ((a)b) the outer group is 1.
            int32_t g = s->capture_count++;
            // In backward direction the right end of the group is reached first, so the close
            // instruction goes in front of the body and the open one behind it.
            emit_op_u8(s, back ? REOP_GROUP_CLOSE : REOP_GROUP_OPEN, static_cast<uint8_t>(g));
            check_stack(s);
            parse_disjunction(s, back);
            s->depth--;
            emit_op_u8(s, back ? REOP_GROUP_OPEN : REOP_GROUP_CLOSE, static_cast<uint8_t>(g));
            expect_close(s);
        }
        break;
    }
    case '*': case '+': case '?':
        fail(s, "nothing to repeat");
    case '{': {
        if (s->unicode)
            fail(s, "syntax error");
        // Without unicode a "{" here is a literal, unless it forms a complete count such as {2} or
        // {2,5}, which has no atom to apply to.
        const uint8_t *q = s->p + 1;
        if (q < s->end && is_digit(*q)) {
            while (q < s->end && is_digit(*q))
                q++;
            if (q < s->end && *q == ',') {
                q++;
                while (q < s->end && is_digit(*q))
                    q++;
            }
            if (q < s->end && *q == '}')
                fail(s, "nothing to repeat");
        }
        s->p++;
        emit_char(s, '{', back);
        break;
    }
    case ']': case '}':
        if (s->unicode)
            fail(s, "syntax error");
        s->p++;
        emit_char(s, static_cast<uint32_t>(c), back);
        break;
    case '[':
        parse_bracket_class(s, back);
        break;
    case '\\': {
        int e = peek(s, 1);
        if (e == 'b' || e == 'B') {
            s->p += 2;
            emit_op(s, e == 'b' ? REOP_AT_WORD_EDGE : REOP_NOT_AT_WORD_EDGE);
            return;
        }
        if (e == '0') {
            s->p += 2;
            uint32_t v = 0;
            if (s->unicode) {
                if (is_digit(peek(s)))
                    fail(s, "invalid decimal escape in regular expression");
            } else {
                // Up to two more octal digits: \012 gives 1 * 8 + 2 = 10.
                for (int i = 0; i < 2 && peek(s) >= '0' && peek(s) <= '7'; i++)
                    v = v * 8 + static_cast<uint32_t>(*s->p++ - '0');
            }
            emit_char(s, v, back);
            break;
        }
        if (e >= '1' && e <= '9') {
            const uint8_t *digits = s->p + 1;
            s->p++;
            uint64_t v = 0;
            while (s->p < s->end && is_digit(*s->p)) {
                v = v * 10 + static_cast<uint64_t>(*s->p++ - '0');
                if (v > 2147483647)
                    v = 2147483647;
            }
            // Groups already opened are checked first, which avoids the scan in the common case.
            // In \1(a) no group is open yet, but the whole pattern counts 2, so the reference is
            // accepted. A clamped number is out of range.
            bool in_range = v <= 2147483646 &&
                            (static_cast<int64_t>(v) < s->capture_count ||
                             static_cast<int64_t>(v) < total_captures(s));
            if (in_range) {
                parse_back_reference(s, static_cast<int32_t>(v), back);
                break;
            }
            if (s->unicode)
                fail(s, "back reference out of range in regular expression");
            // Legacy: the digits are a character.
            const uint8_t *q = digits;
            uint32_t ch;
            int d = *q++ - '0';
            if (d >= 8) {
                ch = static_cast<uint32_t>('0' + d);
            } else {
                ch = static_cast<uint32_t>(d);
                // A first digit of 3 or less allows two more octal digits, a larger one allows
                // one, so the value is at most 255. Without such a group, \12 is character 10, and
                // \8 is the digit "8". Digits not used are read as plain characters.
                int more = d <= 3 ? 2 : 1;
                for (int i = 0; i < more && q < s->end && *q >= '0' && *q <= '7'; i++)
                    ch = ch * 8 + static_cast<uint32_t>(*q++ - '0');
            }
            s->p = q;
            emit_char(s, ch, back);
            break;
        }
        if (e == 'k') {
            const uint8_t *after_k = s->p + 2;
            // Without unicode, and with no named group in the whole pattern, \k is just the letter
            // "k". In all other cases a bad or unknown name is an error.
            bool lenient = !s->unicode && !has_named_groups(s);
            s->p = after_k;
            int32_t g = -1;
            if (peek(s) != '<') {
                if (!lenient)
                    fail(s, "expecting group name");
            } else {
                s->p++;
                char name[128];
                if (!read_group_name(&s->p, s->end, s->unicode, name)) {
                    if (!lenient)
                        fail(s, "invalid group name");
                } else {
                    g = find_opened_name(s, name);
                    // The name may belong to a group that opens further on, which only a scan of
                    // the text can find.
                    if (g < 0)
                        g = capture_scan(s, name);
                    if (g < 0 && !lenient)
                        fail(s, "group name not defined");
                }
            }
            if (g < 0) {
                // Goes back to just after the "k", so that a following <name> is read as ordinary
                // text.
                s->p = after_k;
                emit_char(s, 'k', back);
                break;
            }
            parse_back_reference(s, g, back);
            break;
        }
        [[fallthrough]];
    }
    default: {
        range_set r(s->opaque);
        int64_t v = parse_class_atom(s, r, false);
        if (v == CLASS_ATOM_SET) {
            // Property sets are closed under case; \d, \s, \w are emitted as they are.
            if (s->ignore_case && s->p[-1] == '}')
                set_close_case(s, r);
            emit_class(s, r, back);
        } else {
            emit_char(s, static_cast<uint32_t>(v), back);
        }
        break;
    }
    }
    // Must run while the atom is still the last thing in the code, since parse_quantifier takes
    // everything from atom_start to the end as the atom.
    if (quantifiable)
        parse_quantifier(s, atom_start, cap_before);
}

// Moves code[from, end) in front of code[to, from).
void rotate_to_front(parse_state *s, uint64_t to, uint64_t from)
{
    uint8_t *d = s->code.data;
    // Relative jumps stay inside their own term, so whole terms can change places without being
    // patched.
    std::rotate(d + to, d + from, d + s->code.size);
}

void parse_alternative(parse_state *s, bool back)
{
    uint64_t alt_start = s->code.size;
    while (s->p < s->end && *s->p != '|' && *s->p != ')') {
        uint64_t t0 = s->code.size;
        // The term is complete with its quantifier before it is moved, so both travel together. In
        // backward direction each new term goes in front of the earlier ones: the terms a, b, c
        // end up as c, b, a.
        parse_term(s, back);
        if (back && t0 > alt_start)
            rotate_to_front(s, alt_start, t0);
    }
}

void parse_disjunction(parse_state *s, bool back)
{
    uint64_t start = s->code.size;
    parse_alternative(s, back);
    while (s->p < s->end && *s->p == '|') {
        s->p++;
        // For a|b the code is FORK, a, JUMP, b, where the fork skips a and the 5-byte JUMP. With a
        // third alternative, everything so far becomes the first branch of a new fork, so earlier
        // alternatives are still tried first.
        uint64_t len = s->code.size - start;
        insert_op_u32(s, start, REOP_FORK_NEXT_FIRST, static_cast<uint32_t>(len + 5));
        // Taken after the insert, which shifts the code by 5. The offset stays 0 until the next
        // alternative has been parsed and its length is known.
        uint64_t jump_at = s->code.size;
        emit_op_u32(s, REOP_JUMP, 0);
        parse_alternative(s, back);
        put_u32(s->code.data + jump_at + 1, static_cast<uint32_t>(s->code.size - jump_at - 5));
    }
}

// Largest value-stack depth of the code.
int32_t compute_stack_size(const uint8_t *code, size_t len)
{
    // One straight pass without following jumps is enough, because parse_quantifier writes each
    // push ahead of its atom and the matching pop behind it. JUMP_IF_MOVED counts as the pop for
    // PUSH_POSITION. In (?:(?:a|b){2}){3} the two counters give a depth of 2.
    int32_t depth = 0, max = 0;
    size_t i = 0;
    while (i < len) {
        int op = code[i];
        if (op == REOP_PUSH_VALUE || op == REOP_PUSH_POSITION) {
            if (++depth > max)
                max = depth;
        } else if (op == REOP_POP_VALUE || op == REOP_JUMP_IF_MOVED) {
            depth--;
        }
        i += instruction_size(code + i);
    }
    return max;
}

}  // namespace

int psv_is_white_space(int32_t c)
{
    // A negative c turns into a large unsigned value that lies in none of the intervals, so the
    // result is 0.
    uint32_t u = static_cast<uint32_t>(c);
    for (size_t i = 0; i < sizeof SPACE_SET / sizeof SPACE_SET[0]; i += 2)
        if (u >= SPACE_SET[i] && u < SPACE_SET[i + 1])
            return 1;
    return 0;
}

int psv_stack_guard(void *)
{
    if (!compile_stack_base)
        return 0;
    char here;
    // Distance from the marker in the outermost psv_compile to this local, for a stack that grows
    // toward lower addresses.
    uint64_t used = static_cast<uint64_t>(compile_stack_base - &here);
    return used > compile_stack_limit;
}

// Returns a buffer that the caller then owns, or null with *out_len set to 0 and the message in
// msg. The layout is header, search loop unless sticky, the pattern inside group 0, SUCCEED, and
// the group names if there are any. A null pattern is compiled as an empty one.
uint8_t *psv_compile(int32_t *out_len, char *msg, int32_t msg_size, const char *pattern,
                     size_t len, int32_t flags, void *opaque)
{
    parse_state s{};
    s.p = s.start = reinterpret_cast<const uint8_t *>(pattern ? pattern : "");
    s.end = s.start + (pattern ? len : 0);
    s.flags = flags & 0x7F;
    s.unicode = flags & PSV_FLAG_UNICODE;
    s.ignore_case = flags & PSV_FLAG_IGNORECASE;
    s.dotall = flags & PSV_FLAG_DOTALL;
    s.capture_count = 1;
    s.total_capture_count = -1;
    s.has_named_groups = -1;
    s.opaque = opaque;
    const psv_limits *lim = limits_of(opaque);
    s.max_depth = lim && lim->max_depth > 0 ? lim->max_depth : DEFAULT_MAX_DEPTH;
    s.max_code = limit_or(lim ? lim->max_code_bytes : 0, DEFAULT_MAX_CODE);
    // Keeps code sizes within a signed 32-bit value, which jump offsets and *out_len rely on.
    if (s.max_code > 0x7FFFFFF0ull)
        s.max_code = 0x7FFFFFF0ull;

    char base_marker;
    const char *saved_base = compile_stack_base;
    uint64_t saved_limit = compile_stack_limit;
    // Only the outermost compile on a thread sets the base; a nested one keeps measuring from
    // there. With the default depth the limit is (1000 + 16) * 4096 = 4161536 bytes.
    if (!compile_stack_base) {
        compile_stack_base = &base_marker;
        compile_stack_limit = (static_cast<uint64_t>(s.max_depth) + 16) * STACK_BYTES_PER_LEVEL;
    }
    uint8_t *result = nullptr;
    try {
        // Only the flags are known now; the other header fields are filled in once the code is
        // complete.
        uint8_t header[PSV_HEADER_SIZE] = {static_cast<uint8_t>(s.flags)};
        emit(&s, header, sizeof header);
        // Without the sticky flag a small loop lets the match begin at a later position. The
        // fork's offset 6 skips ANY_CHAR and the 5-byte JUMP to reach the pattern, and the last
        // four bytes are -11, which leads back to the fork.
        if (!(flags & PSV_FLAG_STICKY)) {
            const uint8_t loop[11] = {REOP_FORK_JUMP_FIRST, 6, 0, 0, 0, REOP_ANY_CHAR,
                                      REOP_JUMP, 0xF5, 0xFF, 0xFF, 0xFF};
            emit(&s, loop, sizeof loop);
        }
        emit_op_u8(&s, REOP_GROUP_OPEN, 0);
        check_stack(&s);
        parse_disjunction(&s, false);
        emit_op_u8(&s, REOP_GROUP_CLOSE, 0);
        emit_op(&s, REOP_SUCCEED);
        // parse_disjunction stops early only at a ")" that no group was waiting for.
        if (s.p < s.end)
            fail(&s, "extraneous characters at the end");
        int32_t stack_size = compute_stack_size(s.code.data + PSV_HEADER_SIZE,
                                                s.code.size - PSV_HEADER_SIZE);
        // The depth is stored in one header byte.
        if (stack_size > 255)
            fail(&s, "too many imbricated quantifiers");
        s.code.data[1] = static_cast<uint8_t>(s.capture_count);
        s.code.data[2] = static_cast<uint8_t>(stack_size);
        // Written before the names are appended, so it counts the code alone; psv_group_name_block
        // uses it to find the names.
        put_u32(s.code.data + 3, static_cast<uint32_t>(s.code.size - PSV_HEADER_SIZE));
        // Unnamed groups add one byte each, so a larger block means at least one real name.
        // (a)(?<n>b) has 1 + 2 = 3 bytes for 2 groups, and its names are stored.
        if (s.group_names.size > static_cast<uint64_t>(s.capture_count - 1)) {
            emit(&s, s.group_names.data, s.group_names.size);
            s.code.data[0] |= PSV_FLAG_NAMED_GROUPS;
        }
        result = s.code.data;
        *out_len = static_cast<int32_t>(s.code.size);
        // The buffer now belongs to the caller through result, so the state gives up its pointer.
        s.code.data = nullptr;
        if (msg_size > 0)
            msg[0] = 0;
    } catch (const compile_error &) {
        byte_buf_free(&s.code);
        *out_len = 0;
        str_copy_bounded(msg, msg_size, s.msg);
    }
    // Reached on success and on failure alike, as is the restoring of the stack base below,
    // without which later compiles on this thread would measure from a marker that no longer
    // exists.
    byte_buf_free(&s.group_names);
    compile_stack_base = saved_base;
    compile_stack_limit = saved_limit;
    return result;
}
