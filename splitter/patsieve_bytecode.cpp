// patsieve bytecode: instruction sizes, the header readers, and the case
// canonicalization and allocation hook shared by the compiler and the matcher.
#include "patsieve_bytecode.h"

#include <cstdlib>

#include "glyphtab.h"

namespace psv_bytecode {

namespace {

const uint8_t OPCODE_SIZE[REOP_COUNT] = {
    1, 3, 5, 1, 1, 1, 1, 5, 5, 5, 1, 2, 2, 3, 5, 5, 1, 1, 1, 2, 2, 3, 3, 5, 5, 1, 5, 1, 17,
};

}  // namespace

size_t instruction_size(const uint8_t *p)
{
    // Each interval is two 2-byte bounds, so three intervals make 3 + 4 * 3 = 15 bytes.
    if (p[0] == REOP_CLASS_U16)
        return 3 + 4 * static_cast<size_t>(get_u16(p + 1));
    if (p[0] == REOP_CLASS_U32)
        return 3 + 8 * static_cast<size_t>(get_u16(p + 1));
    return OPCODE_SIZE[p[0]];
}

}  // namespace psv_bytecode

using namespace psv_bytecode;

uint32_t psv_canonicalize(uint32_t c, int unicode)
{
    if (c < 128) {
        if (unicode)
            return c >= 'A' && c <= 'Z' ? c + 32 : c;
        return c >= 'a' && c <= 'z' ? c - 32 : c;
    }
    if (c > 0x10FFFF)
        return c;
    uint32_t r[3];
    if (unicode) {
        unicode_case_convert(r, c, UNICODE_CASE_FOLD);
        return r[0];
    }
    int n = unicode_case_convert(r, c, UNICODE_CASE_UPPER);
    // A character keeps itself when its upper case has several characters, as U+00DF does, or
    // falls into ASCII, as U+017F does.
    return n == 1 && r[0] >= 128 ? r[0] : c;
}

void *psv_alloc_hook(void *opaque, void *block, size_t size)
{
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (opaque) {
        psv_limits *l = static_cast<psv_limits *>(opaque);
        l->n_allocs++;
        // Resizes count as well as new blocks. With alloc_fail_after = 3 the third request and all
        // later ones fail, and the old block stays allocated.
        if (l->alloc_fail_after > 0 && l->n_allocs >= l->alloc_fail_after)
            return nullptr;
    }
    return realloc(block, size);
}

int psv_capture_count(const uint8_t *bytecode) { return bytecode[1]; }
int psv_bytecode_flags(const uint8_t *bytecode) { return bytecode[0]; }
const char *psv_group_name_block(const uint8_t *bytecode)
{
    // The names follow the code, whose length is the 32-bit field at header byte 3. Without the
    // flag nothing is stored there, hence null.
    if (!(bytecode[0] & PSV_FLAG_NAMED_GROUPS))
        return nullptr;
    return reinterpret_cast<const char *>(bytecode + PSV_HEADER_SIZE + get_u32(bytecode + 3));
}

