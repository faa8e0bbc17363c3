// patsieve: a small backtracking regular-expression engine with the
// ECMAScript pattern syntax, in a strict (unicode flag) and a lenient legacy
// form.
//
// psv_compile turns a UTF-8 pattern into one self-contained heap block of
// bytecode (header, code, optional group-name block; freed with free()).
// psv_exec runs it over a text of 8-, 16- or 32-bit units. Bytecode is
// read-only: any number of matches may run over it from any threads.
//
//   char msg[64];
//   int32_t n;
//   uint8_t *bc = psv_compile(&n, msg, sizeof msg, "a(b+)", 5, PSV_FLAG_UNICODE, nullptr);
//   std::vector<const uint8_t *> cap(2 * psv_capture_count(bc));
//   int r = psv_exec(cap.data(), bc, text, 0, text_len, 2, nullptr);  // 32-bit text
//   free(bc);
//
// Limits: the opaque pointer of psv_compile and psv_exec is either NULL (the
// defaults of psv_limits) or a psv_limits record. The compiler refuses nesting
// deeper than max_depth and code larger than max_code_bytes; the matcher
// returns -1 when its backtracking stack would exceed max_stack_bytes or after
// max_steps instructions.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags (low 8 bits are stored in byte 0 of the bytecode).
enum {
    PSV_FLAG_IGNORECASE = 2,
    PSV_FLAG_MULTILINE = 4,
    PSV_FLAG_DOTALL = 8,
    PSV_FLAG_UNICODE = 16,
    PSV_FLAG_STICKY = 32,
    PSV_FLAG_NAMED_GROUPS = 128,  // set by the compiler only
};

// Instructions: opcode byte, then operands (little-endian). Jump offsets are
// signed 32-bit, relative to the end of the instruction holding them.
enum {
    REOP_NONE = 0,                        // 1, never emitted
    REOP_CHAR_U16 = 1,                    // 3: u16 char
    REOP_CHAR_U32 = 2,                    // 5: u32 char (0xFFFFFFFF: empty class)
    REOP_ANY_BUT_NEWLINE = 3,             // 1
    REOP_ANY_CHAR = 4,                    // 1
    REOP_AT_LINE_START = 5,               // 1
    REOP_AT_LINE_END = 6,                 // 1
    REOP_JUMP = 7,                        // 5: i32 offset
    REOP_FORK_JUMP_FIRST = 8,             // 5: i32 offset
    REOP_FORK_NEXT_FIRST = 9,             // 5: i32 offset
    REOP_SUCCEED = 10,                    // 1
    REOP_GROUP_OPEN = 11,                 // 2: u8 group
    REOP_GROUP_CLOSE = 12,                // 2: u8 group
    REOP_GROUPS_CLEAR = 13,               // 3: u8 first, u8 last
    REOP_DEC_JUMP_NZ = 14,                // 5: i32 offset
    REOP_PUSH_VALUE = 15,                 // 5: u32 value
    REOP_POP_VALUE = 16,                  // 1
    REOP_AT_WORD_EDGE = 17,               // 1
    REOP_NOT_AT_WORD_EDGE = 18,           // 1
    REOP_MATCH_GROUP_TEXT = 19,           // 2: u8 group
    REOP_MATCH_GROUP_TEXT_BACKWARD = 20,  // 2: u8 group
    REOP_CLASS_U16 = 21,                  // 3 + 4n: u16 n, n x (u16 lo, u16 hi)
    REOP_CLASS_U32 = 22,                  // 3 + 8n: u16 n, n x (u32 lo, u32 hi)
    REOP_LOOK = 23,                       // 5: i32 offset past the body
    REOP_LOOK_NOT = 24,                   // 5: i32 offset past the body
    REOP_PUSH_POSITION = 25,              // 1
    REOP_JUMP_IF_MOVED = 26,              // 5: i32 offset
    REOP_STEP_BACK = 27,                  // 1
    REOP_REPEAT_ATOM = 28,                // 17: u32 atom length, min, max, width
    REOP_COUNT = 29,
};

// Size of the bytecode header: flags, capture count, stack size, u32 code length.
constexpr int PSV_HEADER_SIZE = 7;
// Repetition count meaning "unbounded".
constexpr uint32_t PSV_REPEAT_INF = 0x7FFFFFFF;

// Optional limits, passed as the opaque pointer. Zero fields take the default.
struct psv_limits {
    int32_t max_depth;         // nesting of groups and lookarounds (default 1000)
    uint64_t max_code_bytes;   // compiled code (default 64 MiB)
    uint64_t max_stack_bytes;  // matcher's backtracking stack (default 256 MiB)
    uint64_t max_steps;        // matcher instructions per call (default unlimited)
    int64_t alloc_fail_after;  // when > 0: allocation number alloc_fail_after fails
    int64_t n_allocs;          // allocations counted through psv_alloc_hook
};

// Compiles pattern[0, len) (UTF-8). Returns the bytecode (free with free())
// and its total size in *out_len, msg[0] = 0; on failure NULL, *out_len = 0 and
// the message copied into msg (cut to msg_size - 1, always terminated).
uint8_t *psv_compile(int32_t *out_len, char *msg, int32_t msg_size, const char *pattern,
                     size_t len, int32_t flags, void *opaque);

// Runs the bytecode over text[0, len) units of width code 0 (8-bit), 1 (16-bit)
// or 2 (32-bit), from unit `start`. Returns 1 with captures[0, 2 x capture
// count) filled (NULL for a group that took no part), 0 for no match, -1 when
// a limit was hit, memory ran out or the arguments are invalid.
int32_t psv_exec(const uint8_t **captures, const uint8_t *bytecode, const uint8_t *text,
                 int32_t start, int32_t len, int32_t width, void *opaque);

int psv_capture_count(const uint8_t *bytecode);
int psv_bytecode_flags(const uint8_t *bytecode);
// NULL without named groups; else the names of groups 1.. (0-terminated each).
const char *psv_group_name_block(const uint8_t *bytecode);

// 1 for a member of the "\s" set, else 0.
int psv_is_white_space(int32_t c);

// realloc through the limits' allocation counter; size 0 frees and returns NULL.
void *psv_alloc_hook(void *opaque, void *block, size_t size);
// Non-zero when the compiler must not recurse further (the thread's stack use
// since psv_compile began exceeds what the depth limit allows).
int psv_stack_guard(void *opaque);

// Case canonicalization used under the ignore-case flag (unicode: ASCII lower
// case, else simple case folding; legacy: ASCII upper case, else the single
// upper-case code point of 128 or more).
uint32_t psv_canonicalize(uint32_t c, int unicode);
