// Sets of code points kept as sorted interval bounds.
//
// A set is a list of bound pairs [lo, hi): it holds every value v with
// lo <= v < hi for some pair. After every operation that compresses, the
// pairs are sorted, non-empty and neither overlap nor touch. Any unsigned
// 32-bit value except 0xFFFFFFFF can be a member.
//
// All growth goes through the set's allocation hook: hook(opaque, block, size)
// returns the reallocated block or NULL when memory is exhausted; size 0 frees
// the block and returns NULL. Operations that grow return -1 when the hook
// fails, else 0.
//
//   char_range a, b, r;
//   char_range_init(&a, nullptr, nullptr);  // default hook: realloc/free
//   ...
//   char_range_init(&r, nullptr, nullptr);
//   char_range_op(&r, a.points, a.len, b.points, b.len, CHAR_RANGE_INTER);
#pragma once

#include <cstddef>
#include <cstdint>

using char_range_alloc_hook = void *(*)(void *opaque, void *block, size_t size);

struct char_range {
    int32_t len;       // bounds in use; even after every operation
    int32_t size;      // bounds allocated
    uint32_t *points;  // `size` bounds; NULL while nothing was allocated
    void *opaque;      // passed to alloc_hook
    char_range_alloc_hook alloc_hook;
};

enum {
    CHAR_RANGE_UNION = 0,
    CHAR_RANGE_INTER = 1,
    CHAR_RANGE_XOR = 2,
};

// realloc for a non-zero size; free (returning NULL) for size 0.
void *char_range_default_hook(void *opaque, void *block, size_t size);

// Empty set with the given hook (NULL selects char_range_default_hook).
void char_range_init(char_range *cr, void *opaque, char_range_alloc_hook hook);
void char_range_free(char_range *cr);
// Makes room for `size` bounds: 0, or -1 when the hook fails (set unchanged).
int char_range_reserve(char_range *cr, int32_t size);
// Target's bounds become a copy of the source's: 0 or -1.
int char_range_copy(char_range *cr, const char_range *src);
// Merges bound lists a and b with `op` (CHAR_RANGE_UNION/INTER/XOR) into cr,
// which is expected empty: 0 or -1. Any other op stops the program.
int char_range_op(char_range *cr, const uint32_t *a, int32_t a_len,
                  const uint32_t *b, int32_t b_len, int op);
// cr becomes its union with the given bounds: 0 or -1.
int char_range_add_points(char_range *cr, const uint32_t *points, int32_t len);
// cr becomes its complement within [0, 0xFFFFFFFF): 0 or -1.
int char_range_invert(char_range *cr);
