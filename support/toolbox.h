// toolbox: growable byte buffers and 32-bit arrays, bounded string helpers,
// a byte-range search, heap helpers, size printing, a path joiner and the
// UTF-8 converters.
//
// Ownership: every block handed out (buffer and array data, mem_clone,
// mem_clone_terminated, alloc_zeroed, UTF-8 outputs) comes from malloc and is
// released with the standard free(). Heap exhaustion prints "out of memory"
// (or the program's own line: set_out_of_memory_report) and ends the
// program with status 1.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define ZQ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ZQ_PRINTF(fmt_index, first_arg)
#endif

// Always-on assertion for broken internal invariants: prints the expression,
// the source file and the line to stderr and aborts.
[[noreturn]] void zq_assert_fail(const char* expr, const char* file, int line);
#define ZQ_ASSERT(e) ((e) ? (void)0 : zq_assert_fail(#e, __FILE__, __LINE__))

// Ends the program for memory that ran out, which several threads may meet
// at once: the first to get here runs report() (the program's one line and
// cleanup; null: "out of memory") and exits with status 1; any other waits
// for that end. So the message comes once and the exit handlers run on one
// thread only.
[[noreturn]] void exit_out_of_memory(void (*report)(void));
// The report that exit_out_of_memory(null), and so every helper below that
// meets exhausted memory, runs: a program sets its own line once at start;
// null (the default) prints "out of memory".
void set_out_of_memory_report(void (*report)(void));

// ---------------------------------------------------------------------------
// Growth rule shared by byte_buf, u32_array and the JSON containers:
// new capacity = max(capacity + capacity / 2, needed), computed in 64 bits.
// A result that cannot be represented ends the program ("out of memory").
uint64_t grow_capacity(uint64_t capacity, uint64_t needed);

// realloc that never returns NULL: on exhaustion (or a size that cannot be
// represented) prints "out of memory" and exits with status 1. A request of
// 0 bytes still returns a valid block.
void* realloc_or_exit(void* block, size_t n_bytes);
// n_items * item_size with overflow checked (exits like realloc_or_exit).
size_t mul_size_or_exit(size_t n_items, size_t item_size);

// ---------------------------------------------------------------------------
// Growable byte buffer. An all-zero record is an empty buffer. No terminator
// is kept: text users append a 0 byte themselves (it then counts in size).
struct byte_buf {
    uint8_t* data;      // heap block of `capacity` bytes, NULL until first growth
    uint64_t size;      // bytes in use
    uint64_t capacity;  // bytes allocated
};

void byte_buf_init(byte_buf* b);
// Reallocates at once by the growth rule (even when the room is there).
int byte_buf_grow(byte_buf* b, uint64_t needed);
void byte_buf_write_at(byte_buf* b, uint64_t offset, const void* src, size_t count);
void byte_buf_append(byte_buf* b, const void* src, size_t count);
void byte_buf_append_byte(byte_buf* b, uint8_t c);
void byte_buf_append_str(byte_buf* b, const char* s);
// Appends a copy of data[offset, offset + count), which must lie within size.
int byte_buf_append_self(byte_buf* b, uint64_t offset, uint64_t count);
// Appends formatted text (terminator written but not counted); returns its length.
int byte_buf_printf(byte_buf* b, const char* fmt, ...) ZQ_PRINTF(2, 3);
void byte_buf_free(byte_buf* b);

// ---------------------------------------------------------------------------
// Growable array of 32-bit elements (token ids, code points).
struct u32_array {
    uint32_t* data;     // heap block of `capacity` elements, NULL when empty
    uint64_t len;       // elements in use
    uint64_t capacity;  // elements allocated
};

void u32_array_init(u32_array* a);
// data = a new block of exactly n elements copied from src; len = capacity = n.
// The previous contents are not freed.
void u32_array_init_copy(u32_array* a, const uint32_t* src, uint64_t n);
// Reallocates at once by the growth rule; returns the new data.
uint32_t* u32_array_grow(u32_array* a, uint64_t needed);
void u32_array_append(u32_array* a, const uint32_t* src, uint64_t count);
void u32_array_free(u32_array* a);

// ---------------------------------------------------------------------------
// Strings and memory.

// size <= 0 writes nothing; otherwise copies at most size - 1 bytes and terminates.
void str_copy_bounded(char* dst, int size, const char* src);
// Appends src within a destination of `size` bytes; returns dst.
char* str_append_bounded(char* dst, int size, const char* src);
// 1 when s starts with prefix (*after, if given, = just past it), else 0.
int str_skip_prefix(const char* s, const char* prefix, const char** after);
int str_ends_with(const char* s, const char* suffix);
// First occurrence of needle[0, m) in hay[0, n); m == 0 gives hay; NULL if none.
const void* mem_find(const void* hay, size_t n, const void* needle, size_t m);
inline void* mem_find(void* hay, size_t n, const void* needle, size_t m) {
    return const_cast<void*>(mem_find(static_cast<const void*>(hay), n, needle, m));
}
void* alloc_zeroed(size_t n);
void* mem_clone(const void* src, size_t n);
// count + 1 bytes: the copy and a 0 byte.
char* mem_clone_terminated(const void* src, size_t n);

// Three significant digits (cut, not rounded) and a k/M/G/T suffix, at most
// 9 characters: 999 -> "999", 1999 -> "1.99k", 99999 -> "99.9k", 1e15 -> "1000T".
// The buffer should hold at least 10 bytes; returns buf.
char* format_size_si(char* buf, int buf_size, uint64_t value);

// Resolves `name` against the directory of `base` (backslash-separated paths,
// ':' marks a drive): ("C:\\models\\a.bin", "b.json") -> "C:\\models\\b.json".
void path_relative_to_file(char* dst, int dst_size, const char* base, const char* name);

// ---------------------------------------------------------------------------
// Double-to-integer conversions that never hit undefined behaviour.

// 1 and *out = v when v is exactly a signed 32-bit integer (no fraction, in
// range, not NaN); 0 otherwise (*out untouched). -0.0 counts as 0.
int double_to_int32_exact(double v, int32_t* out);
// Truncation toward zero, saturated to the int64 range; NaN gives 0.
int64_t double_to_int64_saturated(double v);

// ---------------------------------------------------------------------------
// UTF-8. Lenient reading (decoding) accepts 5- and 6-byte forms and
// surrogates; strict reading (utf8_is_valid) accepts only Unicode scalar
// values up to U+10FFFF. Overlong forms fail both.

// Writes 1..6 bytes into out (room for 6 needed); returns the length, or 0
// (nothing written) for c >= 2^31.
int utf8_encode_char(uint8_t* out, uint32_t c);
// Lenient reading of one sequence at p with `avail` bytes available: returns
// the code point and sets *next past it, or -1 (next untouched). An ASCII
// byte is read whatever avail says.
int utf8_decode_char(const uint8_t* p, int avail, const uint8_t** next);
// Decodes until the first failing sequence into a new heap array (*out, NULL
// when nothing was decoded); returns the number of code points.
size_t utf8_to_code_points(uint32_t** out, const uint8_t* p, size_t n);
// Encodes the code points (values >= 2^31 contribute nothing) into a new
// terminated heap block; returns its length without the terminator.
size_t code_points_to_utf8(char** out, const uint32_t* cps, size_t n);
// 1 when the whole range is strictly valid UTF-8 (an empty range is), else 0.
int utf8_is_valid(const uint8_t* p, size_t n);
// Strict reading of one sequence at p with n >= 1 bytes available: its
// length (1 to 4), or 0 when p starts no valid sequence; *bad_len then
// receives the length of the sequence's maximal valid prefix, at least 1
// (the bytes that one U+FFFD stands for).
size_t utf8_char_length(const uint8_t* p, size_t n, size_t* bad_len);
// A new terminated heap copy of n bytes with every invalid sequence (each
// maximal prefix as above) replaced by U+FFFD; *out_len (optional)
// receives the copy's length without the terminator.
char* utf8_repair(const char* p, size_t n, size_t* out_len);

// char-typed conveniences
inline int utf8_encode_char(char* out, uint32_t c) {
    return utf8_encode_char(reinterpret_cast<uint8_t*>(out), c);
}
inline int utf8_decode_char(const char* p, int avail, const char** next) {
    return utf8_decode_char(reinterpret_cast<const uint8_t*>(p), avail,
                            reinterpret_cast<const uint8_t**>(next));
}
inline size_t utf8_to_code_points(uint32_t** out, const char* p, size_t n) {
    return utf8_to_code_points(out, reinterpret_cast<const uint8_t*>(p), n);
}
inline int utf8_is_valid(const char* p, size_t n) {
    return utf8_is_valid(reinterpret_cast<const uint8_t*>(p), n);
}
inline size_t utf8_char_length(const char* p, size_t n, size_t* bad_len) {
    return utf8_char_length(reinterpret_cast<const uint8_t*>(p), n, bad_len);
}
