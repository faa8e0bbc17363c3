// Code-point sets as sorted interval bounds, grown through an allocation hook.
#include "char_range.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps a set as a flat array of ascending bounds: an even index opens an interval, the next index
// closes it. char_range_op sweeps two such arrays and appends through add_bound, which grows
// storage with grow_to; compress then restores canonical pairs. char_range_init must come first,
// since growth and freeing go through the hook it stores.
void *char_range_default_hook(void *, void *block, size_t size)
{
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return realloc(block, size);
}

void char_range_init(char_range *cr, void *opaque, char_range_alloc_hook hook)
{
    cr->len = 0;
    cr->size = 0;
    cr->points = nullptr;
    cr->opaque = opaque;
    cr->alloc_hook = hook ? hook : char_range_default_hook;
}

void char_range_free(char_range *cr)
{
    if (cr->points)
        cr->alloc_hook(cr->opaque, cr->points, 0);
    cr->points = nullptr;
    cr->len = 0;
    cr->size = 0;
}

// Grows the bound array to at least `need` bounds (larger of size * 3 / 2 and need).
static int grow_to(char_range *cr, int32_t need)
{
    int32_t new_size = static_cast<int32_t>(static_cast<int64_t>(cr->size) * 3 / 2);
    if (new_size < need)
        new_size = need;
    // points and size change only once the hook succeeds, so a failure leaves the old bounds in
    // use.
    void *p = cr->alloc_hook(cr->opaque, cr->points, static_cast<size_t>(new_size) * sizeof(uint32_t));
    if (!p)
        return -1;
    cr->points = static_cast<uint32_t *>(p);
    cr->size = new_size;
    return 0;
}

int char_range_reserve(char_range *cr, int32_t size)
{
    if (size <= cr->size)
        return 0;
    return grow_to(cr, size);
}

static int add_bound(char_range *cr, uint32_t v)
{
    if (cr->len >= cr->size && grow_to(cr, cr->len + 1))
        return -1;
    cr->points[cr->len++] = v;
    return 0;
}

// Drops empty pairs and merges touching ones.
static void compress(char_range *cr)
{
    uint32_t *p = cr->points;
    int32_t i = 0, k = 0;
    while (i + 1 < cr->len) {
        uint32_t lo = p[i], hi = p[i + 1];
        i += 2;
        if (lo == hi)
            continue;
        // Writing in place works because k never passes i. Here [1,3) [3,3) [3,7) collapses to
        // [1,7).
        while (i + 1 < cr->len && p[i] == hi) {  // chain of touching (or empty) pairs
            hi = p[i + 1];
            i += 2;
        }
        p[k++] = lo;
        p[k++] = hi;
    }
    cr->len = k;
}

int char_range_copy(char_range *cr, const char_range *src)
{
    if (src->len > cr->size && grow_to(cr, src->len))
        return -1;
    // An empty source may have null points, which memcpy must not receive.
    if (src->len)
        memcpy(cr->points, src->points, static_cast<size_t>(src->len) * sizeof(uint32_t));
    cr->len = src->len;
    return 0;
}

int char_range_op(char_range *cr, const uint32_t *a, int32_t a_len, const uint32_t *b,
                  int32_t b_len, int op)
{
    if (op < CHAR_RANGE_UNION || op > CHAR_RANGE_XOR) {
        fprintf(stderr, "char_range_op: invalid operation %d\n", op);
        abort();
    }
    int32_t ia = 0, ib = 0;
    while (ia < a_len || ib < b_len) {
        uint32_t v;
        // A bound present in both lists is consumed from both at once, so [1,5) united with [5,8)
        // gets no break at 5.
        if (ia < a_len && ib < b_len && a[ia] == b[ib]) {
            v = a[ia++];
            ib++;
        } else if (ib >= b_len || (ia < a_len && a[ia] < b[ib])) {
            v = a[ia++];
        } else {
            v = b[ib++];
        }
        // An odd count of consumed bounds means v lies inside that list's interval; an odd cr->len
        // means an output interval is open. A bound is emitted only when the two disagree: the
        // union of [1,5) and [3,8) emits 1 and 8 and skips 3 and 5.
        int sa = ia & 1, sb = ib & 1, state;
        switch (op) {
        case CHAR_RANGE_UNION: state = sa | sb; break;
        case CHAR_RANGE_INTER: state = sa & sb; break;
        default: state = sa ^ sb; break;
        }
        if (state != (cr->len & 1) && add_bound(cr, v))
            return -1;
    }
    compress(cr);
    return 0;
}

int char_range_add_points(char_range *cr, const uint32_t *points, int32_t len)
{
    uint32_t *old = cr->points;
    int32_t old_len = cr->len;
    // Detaching the old array gives the union an empty target while its bounds are still being
    // read; it is released only after success.
    cr->points = nullptr;
    cr->len = 0;
    int32_t old_size = cr->size;
    cr->size = 0;
    if (char_range_op(cr, old, old_len, points, len, CHAR_RANGE_UNION)) {
        // Keep the set as it was: drop the partial union, put the old bounds back.
        char_range_free(cr);
        cr->points = old;
        cr->len = old_len;
        cr->size = old_size;
        return -1;
    }
    if (old)
        cr->alloc_hook(cr->opaque, old, 0);
    return 0;
}

int char_range_invert(char_range *cr)
{
    if (char_range_reserve(cr, cr->len + 2))
        return -1;
    if (cr->len)
        memmove(cr->points + 1, cr->points, static_cast<size_t>(cr->len) * sizeof(uint32_t));
    // Shifting by one slot turns gaps into intervals: 5,9 becomes 0,5,9,0xFFFFFFFF. A set starting
    // at 0 yields the empty pair [0,0), which compress drops.
    cr->points[0] = 0;
    cr->points[cr->len + 1] = 0xFFFFFFFF;
    cr->len += 2;
    compress(cr);
    return 0;
}
