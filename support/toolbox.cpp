// toolbox: buffers, arrays, string helpers, size printing, paths, UTF-8.
#include "toolbox.h"

#include <unistd.h>

#include <atomic>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Directories are cut off at the last slash, so the message does not depend on where the sources
// were built. The program then ends through abort(), not through an exit status.
void zq_assert_fail(const char* expr, const char* file, int line) {
    const char* base = std::strrchr(file, '/');
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", base ? base + 1 : file, line, expr);
    std::fflush(stderr);
    std::abort();
}

// Null means the built-in line. It is atomic because any thread may run out of memory while
// another sets the report.
static std::atomic<void (*)(void)> g_default_report{nullptr};

void set_out_of_memory_report(void (*report)(void)) { g_default_report.store(report); }

// A report must not allocate through the helpers here. The flag is already set by then, so a
// second failure would park the reporting thread itself and the program would not end.
void exit_out_of_memory(void (*report)(void)) {
    // The flag is never cleared. The first thread to set it does the reporting and exiting, and
    // later ones wait in a loop, as pause() returns after a handled signal. Without this, messages
    // could repeat and several threads would call exit() at once.
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set())
        for (;;) pause();
    // A report passed by the caller wins over the installed one, and the plain line is the last
    // resort.
    if (!report) report = g_default_report.load();
    if (report) report();
    else std::fputs("out of memory\n", stderr);
    std::exit(1);
}

[[noreturn]] static void out_of_memory() { exit_out_of_memory(nullptr); }

// Blocks are handed to callers who free them with free(), so everything
// comes from malloc/realloc.
void* realloc_or_exit(void* block, size_t n_bytes) {
    // A negative number converted to size_t also ends up above this limit and is stopped here.
    if (n_bytes > (size_t)PTRDIFF_MAX) out_of_memory();
    // A size of 0 is raised to 1, because realloc with 0 may return null, which the next line
    // would take for exhausted memory. Callers can thus rely on a non-null block.
    void* p = std::realloc(block, n_bytes ? n_bytes : 1);
    if (!p) out_of_memory();
    return p;
}

size_t mul_size_or_exit(size_t n_items, size_t item_size) {
    size_t r;
    if (__builtin_mul_overflow(n_items, item_size, &r)) out_of_memory();
    return r;
}

// The result is never below needed and never below capacity. Growing by half keeps the number of
// reallocations small over many appends.
uint64_t grow_capacity(uint64_t capacity, uint64_t needed) {
    uint64_t grown;
    if (__builtin_add_overflow(capacity, capacity / 2, &grown)) out_of_memory();
    return grown > needed ? grown : needed;
}

// ---------------------------------------------------------------------------
// byte_buf

void byte_buf_init(byte_buf* b) {
    b->data = nullptr;
    b->size = 0;
    b->capacity = 0;
}

// Only the block and the capacity change, not size. Pointers into the old block are stale
// afterwards, since realloc may move it. The result is always 0, as failure ends the program.
int byte_buf_grow(byte_buf* b, uint64_t needed) {
    uint64_t cap = grow_capacity(b->capacity, needed);
    // This matters where size_t is narrower than 64 bits; the cast below would otherwise cut the
    // capacity.
    if (cap > SIZE_MAX) out_of_memory();
    b->data = static_cast<uint8_t*>(realloc_or_exit(b->data, (size_t)cap));
    b->capacity = cap;
    return 0;
}

// The source must not lie inside the buffer when growth is needed, because the block may move
// before the copy; byte_buf_append_self exists for that case. A count of 0 still raises size to
// offset when offset is larger.
void byte_buf_write_at(byte_buf* b, uint64_t offset, const void* src, size_t count) {
    uint64_t end;
    if (__builtin_add_overflow(offset, (uint64_t)count, &end)) out_of_memory();
    if (end > b->capacity) byte_buf_grow(b, end);
    // With a count of 0 either pointer may be null, which memcpy does not allow.
    if (count) std::memcpy(b->data + offset, src, count);
    // Size only ever rises here, so a write inside the data does not shorten it.
    if (end > b->size) b->size = end;
}

void byte_buf_append(byte_buf* b, const void* src, size_t count) {
    byte_buf_write_at(b, b->size, src, count);
}

void byte_buf_append_byte(byte_buf* b, uint8_t c) {
    if (b->size + 1 > b->capacity) byte_buf_grow(b, b->size + 1);
    b->data[b->size++] = c;
}

void byte_buf_append_str(byte_buf* b, const char* s) {
    byte_buf_append(b, s, std::strlen(s));
}

int byte_buf_append_self(byte_buf* b, uint64_t offset, uint64_t count) {
    // The second comparison subtracts instead of adding, as offset + count could wrap around and
    // pass. The first one guarantees that the subtraction does not go below zero.
    ZQ_ASSERT(offset <= b->size && count <= b->size - offset);
    byte_buf_grow(b, b->size + count);
    // Both addresses are taken after the growth. The ranges cannot overlap, as the source ends at
    // or before size and the destination starts there.
    if (count) std::memcpy(b->data + b->size, b->data + offset, (size_t)count);
    b->size += count;
    return 0;
}

int byte_buf_printf(byte_buf* b, const char* fmt, ...) {
    // The headroom lets short texts succeed in one pass; longer ones are measured by that pass and
    // formatted again.
    if (b->size + 256 > b->capacity) byte_buf_grow(b, b->size + 256);
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy. Each list is ended on
    // every path out.
    va_copy(ap2, ap);
    uint64_t room = b->capacity - b->size;
    size_t limit = room > (uint64_t)SIZE_MAX ? SIZE_MAX : (size_t)room;
    int ret = std::vsnprintf(reinterpret_cast<char*>(b->data + b->size), limit, fmt, ap);
    va_end(ap);
    if (ret < 0) {  // an encoding error: nothing appended
        va_end(ap2);
        return 0;
    }
    // The result does not count the terminator, so a length equal to the room means that the last
    // character was cut. The growth then asks for one byte more than the text.
    if ((uint64_t)ret >= room) {
        byte_buf_grow(b, b->size + (uint64_t)ret + 1);
        int64_t size = (int64_t)(b->capacity - b->size);
        ret = std::vsnprintf(reinterpret_cast<char*>(b->data + b->size), (size_t)size, fmt, ap2);
        ZQ_ASSERT(ret < size);
    }
    va_end(ap2);
    // Size moves past the text but not past the terminator, so the next append starts on top of
    // it.
    b->size += (uint64_t)ret;
    return ret;
}

void byte_buf_free(byte_buf* b) {
    std::free(b->data);
    byte_buf_init(b);
}

// ---------------------------------------------------------------------------
// u32_array

void u32_array_init(u32_array* a) {
    a->data = nullptr;
    a->len = 0;
    a->capacity = 0;
}

// The array is treated as fresh: an earlier block in data is neither reused nor freed. For n = 0
// data is still non-null, as the allocator hands out at least one byte.
void u32_array_init_copy(u32_array* a, const uint32_t* src, uint64_t n) {
    size_t bytes = mul_size_or_exit((size_t)n, sizeof(uint32_t));
    a->data = static_cast<uint32_t*>(realloc_or_exit(nullptr, bytes));
    if (n) std::memcpy(a->data, src, bytes);
    a->len = n;
    a->capacity = n;
}

uint32_t* u32_array_grow(u32_array* a, uint64_t needed) {
    uint64_t cap = grow_capacity(a->capacity, needed);
    if (cap > SIZE_MAX) out_of_memory();
    // Capacity counts elements, so the size in bytes needs its own overflow check: 2^62 elements
    // pass the growth rule but make 2^64 bytes.
    size_t bytes = mul_size_or_exit((size_t)cap, sizeof(uint32_t));
    a->data = static_cast<uint32_t*>(realloc_or_exit(a->data, bytes));
    a->capacity = cap;
    return a->data;
}

void u32_array_append(u32_array* a, const uint32_t* src, uint64_t count) {
    uint64_t end;
    if (__builtin_add_overflow(a->len, count, &end)) out_of_memory();
    if (end > a->capacity) u32_array_grow(a, end);
    // This product cannot overflow, because count is within the capacity, whose size in bytes was
    // checked when it was allocated.
    if (count) std::memcpy(a->data + a->len, src, (size_t)count * sizeof(uint32_t));
    a->len = end;
}

void u32_array_free(u32_array* a) {
    // The reset that follows makes a second call harmless, as free() ignores null.
    std::free(a->data);
    u32_array_init(a);
}

// ---------------------------------------------------------------------------
// Strings and memory

void str_copy_bounded(char* dst, int size, const char* src) {
    // The size is signed so that a caller's negative remainder is caught here, before the cast
    // would turn it into a huge bound.
    if (size <= 0) return;
    size_t n = 0;
    // One place is held back for the terminator: with size 4 and "abcdef" the loop stops at n = 3,
    // and dst[3] takes the NUL.
    while (n + 1 < (size_t)size && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = '\0';
}

char* str_append_bounded(char* dst, int size, const char* src) {
    if (size <= 0) return dst;
    // The search is bounded because dst may have no terminator within size. In that case there is
    // no end to append to, and dst is returned unchanged.
    size_t len = strnlen(dst, (size_t)size);
    if (len >= (size_t)size) return dst;
    str_copy_bounded(dst + len, size - (int)len, src);
    return dst;
}

int str_skip_prefix(const char* s, const char* prefix, const char** after) {
    size_t n = std::strlen(prefix);
    // strncmp stops at the end of s, so s may be shorter than the prefix.
    if (std::strncmp(s, prefix, n) != 0) return 0;
    if (after) *after = s + n;
    return 1;
}

int str_ends_with(const char* s, const char* suffix) {
    size_t n = std::strlen(s), m = std::strlen(suffix);
    // The length test comes first and keeps s + n - m from pointing before the string.
    return m <= n && std::memcmp(s + n - m, suffix, m) == 0;
}

const void* mem_find(const void* hay, size_t n, const void* needle, size_t m) {
    // This test comes before any pointer is used, so an empty needle works with a null haystack as
    // well.
    if (m == 0) return hay;
    if (m > n) return nullptr;
    const uint8_t* h = static_cast<const uint8_t*>(hay);
    const uint8_t* nd = static_cast<const uint8_t*>(needle);
    if (m == 1) return std::memchr(h, nd[0], n);
    // Written as i + m <= n, the bound keeps the whole needle inside the haystack. Comparing the
    // first byte saves a memcmp call at most positions.
    for (size_t i = 0; i + m <= n; i++) {
        if (h[i] == nd[0] && std::memcmp(h + i, nd, m) == 0) return h + i;
    }
    return nullptr;
}

void* alloc_zeroed(size_t n) {
    void* p = realloc_or_exit(nullptr, n);
    // For n = 0 the single byte that was really allocated is cleared as well.
    std::memset(p, 0, n ? n : 1);
    return p;
}

void* mem_clone(const void* src, size_t n) {
    void* p = realloc_or_exit(nullptr, n);
    if (n) std::memcpy(p, src, n);
    return p;
}

char* mem_clone_terminated(const void* src, size_t n) {
    // n + 1 would wrap to 0, and the terminator would be written far outside a one-byte block.
    if (n == SIZE_MAX) out_of_memory();
    char* p = static_cast<char*>(realloc_or_exit(nullptr, n + 1));
    if (n) std::memcpy(p, src, n);
    p[n] = '\0';
    return p;
}

char* format_size_si(char* buf, int buf_size, uint64_t value) {
    if (buf_size <= 0) return buf;
    if (value < 1000) {
        std::snprintf(buf, (size_t)buf_size, "%" PRIu64, value);
        return buf;
    }
    static const char suffixes[] = "kMGT";
    uint64_t unit = 1000;
    int k = 0;
    // Dividing the value avoids multiplying unit beyond 64 bits. For 999999 the quotient 999 is
    // below 1000 and it stays with k; for 1000000 it moves on to M.
    while (k < 3 && value / 1000 >= unit) {
        unit *= 1000;
        k++;
    }
    char c = suffixes[k];
    uint64_t quotient = value / unit;
    // Digits are cut, not rounded: floor before the formatter sees them.
    if (quotient < 10) {
        // Multiplying first keeps the input exact, as the product is below 10^15 here. For 1999
        // this gives 199900 / 1000 = 199.9, floored to 199 and printed as 1.99.
        double v = std::floor((double)value * 100 / (double)unit) / 100;
        std::snprintf(buf, (size_t)buf_size, "%0.2f%c", v, c);
    } else if (quotient < 100) {
        double v = std::floor((double)value * 10 / (double)unit) / 10;
        std::snprintf(buf, (size_t)buf_size, "%0.1f%c", v, c);
    } else {
        std::snprintf(buf, (size_t)buf_size, "%" PRIu64 "%c", quotient, c);
    }
    return buf;
}

void path_relative_to_file(char* dst, int dst_size, const char* base, const char* name) {
    if (dst_size <= 0) return;
    const char* colon = std::strchr(name, ':');
    // What counts is the character after the first colon, or the first character if there is no
    // colon. A backslash there means that name is rooted and base is ignored.
    char lead = colon ? colon[1] : name[0];
    if (lead == '\\') {
        str_copy_bounded(dst, dst_size, name);
        return;
    }
    size_t prefix = 0;
    if (const char* slash = std::strrchr(base, '\\')) prefix = (size_t)(slash - base) + 1;
    // A drive without a backslash still has to be kept, so the prefix ends after the last
    // backslash or the first colon, whichever is later: "C:a.bin" keeps "C:".
    if (const char* bcolon = std::strchr(base, ':')) {
        size_t after = (size_t)(bcolon - base) + 1;
        if (after > prefix) prefix = after;
    }
    // The cut leaves room for the terminator. If the prefix fills the buffer, the append below
    // finds one byte left and adds nothing.
    if (prefix > (size_t)dst_size - 1) prefix = (size_t)dst_size - 1;
    std::memcpy(dst, base, prefix);
    dst[prefix] = '\0';
    str_append_bounded(dst, dst_size, name);
}

// ---------------------------------------------------------------------------
// Double-to-integer conversions

int double_to_int32_exact(double v, int32_t* out) {
    // The comparisons are false for NaN; the bounds are exact doubles.
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return 0;
    // The range test has to come first, because converting a double outside the int32 range is
    // undefined.
    int32_t t = (int32_t)v;
    // Converting back reveals a lost fraction: 2.5 becomes 2, and 2.0 differs from 2.5. Negative
    // zero passes, as it compares equal to 0.
    if ((double)t != v) return 0;
    *out = t;
    return 1;
}

int64_t double_to_int64_saturated(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is an exact double while INT64_MAX is not, so the test uses >= against 2^63. Every
    // double below it fits, which keeps the final cast defined.
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)v;
}

// ---------------------------------------------------------------------------
// UTF-8

int utf8_encode_char(uint8_t* out, uint32_t c) {
    // The output needs room for up to 6 bytes. Surrogates and values above U+10FFFF are encoded
    // like any others; only values from 2^31 on are refused, with 0 and no write.
    if (c < 0x80) {
        out[0] = (uint8_t)c;
        return 1;
    }
    int n;
    if (c < 0x800) n = 2;
    else if (c < 0x10000) n = 3;
    else if (c < 0x200000) n = 4;
    else if (c < 0x4000000) n = 5;
    else if (c < 0x80000000u) n = 6;
    else return 0;
    static const uint8_t lead_bits[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Followers are filled from the back, six bits at a time, and the rest goes into the lead
    // byte. For 0x20AC the loop writes AC, then 82, and leaves 2, so the lead is 0xE0 | 2 = 0xE2.
    for (int i = n - 1; i > 0; i--) {
        out[i] = (uint8_t)(0x80 | (c & 0x3F));
        c >>= 6;
    }
    out[0] = (uint8_t)(lead_bits[n] | c);
    return n;
}

// Number of followers announced by a lead byte, -1 when it cannot lead.
static int utf8_followers(uint8_t c) {
    if (c < 0x80) return 0;
    // 0x80 to 0xBF are followers themselves. C0 and C1 still count as leads here; their values
    // always fall below the two-byte minimum and are refused there.
    if (c < 0xC0) return -1;
    if (c < 0xE0) return 1;
    if (c < 0xF0) return 2;
    if (c < 0xF8) return 3;
    if (c < 0xFC) return 4;
    if (c < 0xFE) return 5;
    return -1;
}

// Indexed by the number of followers: the smallest value that needs that many. Anything lower is
// an overlong form.
static const uint32_t utf8_min_value[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

// Decodes one sequence of at most avail bytes; -1 on failure, else the value
// and the sequence length through *len.
static int64_t utf8_read(const uint8_t* p, size_t avail, size_t* len) {
    // The first byte is read whatever avail says, so the caller must have at least one.
    uint8_t c = p[0];
    int k = utf8_followers(c);
    if (k < 0) return -1;
    if (k == 0) {
        *len = 1;
        return c;
    }
    if (avail < (size_t)k + 1) return -1;
    // The mask keeps the payload bits of the lead byte: 0x1F for one follower, 0x0F for two, down
    // to 0x01 for five.
    uint32_t v = c & (0x3Fu >> k);
    for (int i = 1; i <= k; i++) {
        if ((p[i] & 0xC0) != 0x80) return -1;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // E0 9F BF decodes to 0x7FF, below the 0x800 that two followers require, so it is refused.
    if (v < utf8_min_value[k]) return -1;
    *len = (size_t)k + 1;
    return v;
}

int utf8_decode_char(const uint8_t* p, int avail, const uint8_t** next) {
    size_t len = 0;
    // A negative count becomes 0 instead of a huge size_t. Failure returns before next is written,
    // and the largest value, 2^31 - 1, still fits the int result.
    int64_t v = utf8_read(p, avail < 0 ? 0 : (size_t)avail, &len);
    if (v < 0) return -1;
    *next = p + len;
    return (int)v;
}

size_t utf8_to_code_points(uint32_t** out, const uint8_t* p, size_t n) {
    u32_array a;
    u32_array_init(&a);
    size_t i = 0;
    while (i < n) {
        size_t len = 0;
        int64_t v = utf8_read(p + i, n - i, &len);
        // The first failure ends the loop without an error, so the result covers only the text
        // before it. If nothing was decoded, the array was never allocated and the caller gets
        // null.
        if (v < 0) break;
        if (a.len + 1 > a.capacity) u32_array_grow(&a, a.len + 1);
        a.data[a.len++] = (uint32_t)v;
        i += len;
    }
    *out = a.data;
    return (size_t)a.len;
}

size_t code_points_to_utf8(char** out, const uint32_t* cps, size_t n) {
    byte_buf b;
    byte_buf_init(&b);
    uint8_t tmp[6];
    for (size_t i = 0; i < n; i++) {
        int len = utf8_encode_char(tmp, cps[i]);
        // A value that cannot be encoded has length 0, so this appends nothing and the loop goes
        // on.
        byte_buf_append(&b, tmp, (size_t)len);
    }
    // The length is taken before the terminator is added, so it counts the text only. The block
    // then passes to the caller, who frees it.
    size_t len = (size_t)b.size;
    byte_buf_append_byte(&b, 0);
    *out = reinterpret_cast<char*>(b.data);
    return len;
}

int utf8_is_valid(const uint8_t* p, size_t n) {
    size_t i = 0, bad = 0;
    while (i < n) {
        // The length of the bad piece is not needed here; the first one settles the answer.
        const size_t len = utf8_char_length(p + i, n - i, &bad);
        if (len == 0) return 0;
        i += len;
    }
    return 1;
}

// At least one byte must be present. The result is the length of a valid sequence, or 0 with the
// length of the bad piece in bad_len, which is not written on success.
size_t utf8_char_length(const uint8_t* p, size_t n, size_t* bad_len) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    // Followers and the range of the first one (which rules out overlong
    // forms, surrogates and values above U+10FFFF).
    size_t k = 0;
    // Only the first follower can have a narrower range. After E0 it starts at A0, as 9F would
    // still give an overlong value; after ED it ends at 9F, as A0 would begin the surrogates.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        k = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        k = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        k = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad_len = 1;
        return 0;
    }
    size_t i = 1;
    for (; i <= k && i < n; i++) {
        const uint8_t b = p[i];
        // The first follower is tested against its special range, later ones only for the follower
        // pattern.
        if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    }
    // If the loop stopped early, i is the number of bytes that still formed a proper beginning. E2
    // 82 41 gives 2, so the 41 is looked at again as the start of a new character.
    if (i == k + 1) return k + 1;
    *bad_len = i;
    return 0;
}

// The result is a new block with a terminator that out_len does not count, and the caller frees
// it. Valid input is copied unchanged.
char* utf8_repair(const char* p, size_t n, size_t* out_len) {
    byte_buf b;
    byte_buf_init(&b);
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    size_t i = 0;
    while (i < n) {
        size_t bad = 0;
        const size_t len = utf8_char_length(u + i, n - i, &bad);
        if (len) {
            byte_buf_append(&b, u + i, len);
            i += len;
        } else {
            // One U+FFFD replaces each bad piece, not each byte: a cut-off E2 82 gives one. ED A0
            // 80 gives three, since A0 is not allowed after ED and each byte then fails alone.
            byte_buf_append(&b, "\xEF\xBF\xBD", 3);
            // The bad length is at least 1, so the loop always moves forward.
            i += bad;
        }
    }
    if (out_len) *out_len = (size_t)b.size;
    byte_buf_append_byte(&b, 0);
    return reinterpret_cast<char*>(b.data);
}
