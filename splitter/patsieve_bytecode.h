// patsieve bytecode: what the compiler writes and the matcher reads, and the
// helpers both use. The opcodes and the header layout are in patsieve.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "patsieve.h"

namespace psv_bytecode {

inline const psv_limits *limits_of(void *opaque) { return static_cast<const psv_limits *>(opaque); }

inline uint64_t limit_or(uint64_t v, uint64_t dflt) { return v ? v : dflt; }

// Little-endian field access.
inline uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t get_i32(const uint8_t *p) { return static_cast<int32_t>(get_u32(p)); }
inline void put_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Size of the instruction at p (class opcodes carry their interval list).
size_t instruction_size(const uint8_t *p);

inline bool is_consuming(int op)
{
    return op == REOP_CHAR_U16 || op == REOP_CHAR_U32 || op == REOP_ANY_BUT_NEWLINE ||
           op == REOP_ANY_CHAR || op == REOP_CLASS_U16 || op == REOP_CLASS_U32;
}

inline bool is_line_terminator(uint32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

inline bool is_word_char(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace psv_bytecode
