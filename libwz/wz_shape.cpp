// Shape operations: reshapes and views, slices, broadcasts, resize, split,
// concatenation, permutation, repetition, padding, column gathers.
#include <algorithm>
#include <vector>

#include "wz_impl.h"
#include "wz_grad.h"

namespace {

// Any axis up to WZ_MAX_DIMS passes, even one beyond a tensor's n_dims. Dimensions past n_dims
// have size 1 and can be sliced or joined like the others; callers then raise n_dims to axis + 1.
void check_axis(int axis, const char *what) {
    WZ_ASSERT(axis >= 0 && axis < WZ_MAX_DIMS, "%s: axis %d", what, axis);
}

bool is_quant(const wz_tensor *t) { return wz_traits(t->type).quantized; }

// A contiguous tensor of t's type, device and the given shape.
wz_tensor *alloc_like(const wz_tensor *t, int n_dims, const int64_t *ne, bool zero, const char *origin) {
    // zero asks for cleared memory. wz_resize and wz_pad depend on it because they leave part of
    // the result unwritten, while the callers that pass false go on to write the whole result.
    return wz_tensor_alloc(t->storage->dev, t->type, n_dims, ne, zero, origin);
}

int used_dims(const int64_t *ne, int at_least) {
    // Drops trailing dimensions of size 1 but keeps at least at_least of them. With ne = {5, 3, 1,
    // 1} and at_least = 1 the count goes 4, 3, 2 and stops because ne[1] is 3.
    int n = WZ_MAX_DIMS;
    while (n > at_least && ne[n - 1] == 1) n--;
    return n;
}

} // namespace

// ---------------------------------------------------------------------------
// Reshapes.

wz_tensor *wz_reshape(wz_tensor *t, int n_dims, const int64_t *dims) {
    // Takes over the caller's handle t and returns a view with new sizes and strides. Elements
    // keep their logical order, dimension 0 running fastest, so no data moves unless t has gaps or
    // permuted strides.
    WZ_PROF("wz_reshape");
    const char *what = "wz_reshape";
    wz_check_tensor(t, what);
    if (wz_graph_on(t)) return wz_grad_reshape(t, n_dims, dims);
    WZ_ASSERT(n_dims >= 1 && n_dims <= WZ_MAX_DIMS, "%s: %d dimensions", what, n_dims);
    // Dimensions the caller did not name stay at 1, which keeps the element product and the
    // strides valid for all WZ_MAX_DIMS entries.
    int64_t ne[WZ_MAX_DIMS] = {1, 1, 1, 1};
    int64_t n = 1;
    for (int i = 0; i < n_dims; i++) {
        WZ_ASSERT(dims[i] >= 0, "%s: dimension %d is %lld", what, i, (long long)dims[i]);
        ne[i] = dims[i];
        n *= dims[i];
    }
    WZ_ASSERT(n == wz_nelements(t), "%s: %lld elements into %lld", what, (long long)wz_nelements(t),
              (long long)n);
    WZ_ASSERT(!t->strided_block, "%s: tensor in the strided layout", what);
    if (is_quant(t)) // rows of blocks: only the outer dimensions may change
        WZ_ASSERT(ne[0] == t->ne[0], "%s: dimension 0 of a %s tensor changes (%lld to %lld)", what,
                  wz_type_name(t->type), (long long)t->ne[0], (long long)ne[0]);
    // The test comes first because wz_make_contiguous also copies a contiguous tensor whose
    // storage is shared. Skipping it here keeps the result on the same storage, which wz_add_col
    // needs to write through to acc.
    if (!wz_is_contiguous(t)) t = wz_make_contiguous(t);
    int64_t nb[WZ_MAX_DIMS];
    wz_contiguous_strides(t->type, ne, nb);
    // The view must exist before t is released, since it is then what keeps the storage alive.
    // Reshaping f32 {6, 4} to {3, 8} gives rows of 12 bytes instead of 24 over the same 96 bytes.
    wz_tensor *r = wz_tensor_view(t, n_dims, ne, nb, t->offset, what);
    wz_free_tensor(t);
    return r;
}

wz_tensor *wz_reshape_1d(wz_tensor *t, int64_t n0) { return wz_reshape(t, 1, &n0); }
wz_tensor *wz_reshape_2d(wz_tensor *t, int64_t n0, int64_t n1) {
    int64_t d[] = {n0, n1};
    return wz_reshape(t, 2, d);
}
wz_tensor *wz_reshape_3d(wz_tensor *t, int64_t n0, int64_t n1, int64_t n2) {
    int64_t d[] = {n0, n1, n2};
    return wz_reshape(t, 3, d);
}
wz_tensor *wz_reshape_4d(wz_tensor *t, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    int64_t d[] = {n0, n1, n2, n3};
    return wz_reshape(t, 4, d);
}

// ---------------------------------------------------------------------------
// Slices.

wz_tensor *wz_slice_alias(wz_tensor *t, int axis, int64_t start, int64_t end) {
    // Unlike most operations here, this one leaves t with the caller, so both handles have to be
    // freed. Writes through the view reach t's data.
    const char *what = "wz_slice_alias";
    wz_check_tensor(t, what);
    if (wz_graph_on(t)) return wz_grad_slice_alias(t, axis, start, end);
    check_axis(axis, what);
    // start == end is accepted and gives an empty view.
    WZ_ASSERT(0 <= start && start <= end && end <= t->ne[axis],
              "%s: [%lld, %lld) outside dimension %d of size %lld", what, (long long)start,
              (long long)end, axis, (long long)t->ne[axis]);
    // Along axis 0 these layouts have no byte stride per single element, so an offset of start *
    // nb[0] would not land on element start.
    if (is_quant(t) || t->strided_block)
        WZ_ASSERT(axis > 0, "%s: axis 0 of a %s tensor", what, wz_type_name(t->type));
    int64_t ne[WZ_MAX_DIMS], nb[WZ_MAX_DIMS];
    std::memcpy(ne, t->ne, sizeof ne);
    std::memcpy(nb, t->nb, sizeof nb);
    // Only the size along axis and the offset change; the strides stay. Taking columns 2 to 5 of a
    // tensor with nb[1] = 32 moves the offset by 64 bytes and sets ne[1] to 3.
    ne[axis] = end - start;
    return wz_tensor_view(t, std::max(t->n_dims, axis + 1), ne, nb, t->offset + start * t->nb[axis],
                          what);
}

wz_tensor *wz_slice(wz_tensor *t, int axis, int64_t start, int64_t end) {
    WZ_PROF("wz_slice");
    // The owning form of wz_slice_alias: it consumes t and returns a packed copy, so a small slice
    // does not keep a large storage alive.
    wz_tensor *v = wz_slice_alias(t, axis, start, end);
    wz_free_tensor(t);
    // With a training graph the copy has to be a recorded operation, and wz_tensor_copy refuses
    // such a source. wz_make_contiguous goes through its gradient version instead.
    if (wz_graph_on(v)) return wz_make_contiguous(v);
    wz_tensor *r = alloc_like(v, v->n_dims, v->ne, false, "wz_slice");
    wz_tensor_copy(r, v);
    wz_free_tensor(v);
    return r;
}

void wz_split_2(wz_tensor *t, int64_t n_a, int64_t n_b, int axis, wz_tensor **out_a,
                wz_tensor **out_b) {
    const char *what = "wz_split_2";
    wz_check_tensor(t, what);
    check_axis(axis, what);
    // The two parts must cover the dimension exactly, though either may be empty. The outputs are
    // aliases of one storage, not copies.
    WZ_ASSERT(n_a >= 0 && n_b >= 0 && n_a + n_b == t->ne[axis],
              "%s: %lld + %lld does not split dimension %d of size %lld", what, (long long)n_a,
              (long long)n_b, axis, (long long)t->ne[axis]);
    *out_a = wz_slice_alias(t, axis, 0, n_a);
    *out_b = wz_slice_alias(t, axis, n_a, n_a + n_b);
    // Safe to release only after both aliases hold the storage.
    wz_free_tensor(t);
}

// ---------------------------------------------------------------------------
// Broadcast views.

static wz_tensor *broadcast_view(wz_tensor *t, const int64_t *sizes, const char *what) {
    wz_check_tensor(t, what);
    if (wz_graph_on(t)) return wz_grad_broadcast(t, sizes);
    int64_t ne[WZ_MAX_DIMS], nb[WZ_MAX_DIMS];
    for (int i = 0; i < WZ_MAX_DIMS; i++) {
        // A dimension that already has the wanted size keeps its stride. One of size 1 gets stride
        // 0, so every index along it reads the same bytes: {4, 1} seen as {4, 3} shows one column
        // three times.
        ne[i] = sizes[i];
        nb[i] = t->nb[i];
        if (t->ne[i] == sizes[i]) continue;
        // Only size 1 can be stretched, to any size including 0. Other mismatches would need real
        // repetition, which wz_repeat_1d does by copying.
        WZ_ASSERT(t->ne[i] == 1, "%s: dimension %d of size %lld cannot become %lld", what, i,
                  (long long)t->ne[i], (long long)sizes[i]);
        WZ_ASSERT(sizes[i] >= 0, "%s: size %lld", what, (long long)sizes[i]);
        if (i == 0) WZ_ASSERT(!is_quant(t), "%s: dimension 0 of a quantized tensor", what);
        nb[i] = 0;
    }
    // n_dims grows when an outer dimension was stretched but never falls below t's own count.
    wz_tensor *r = wz_tensor_view(t, used_dims(ne, t->n_dims), ne, nb, t->offset, what);
    wz_free_tensor(t);
    return r;
}

wz_tensor *wz_resize_alias(wz_tensor *t, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    int64_t sizes[] = {n0, n1, n2, n3};
    return broadcast_view(t, sizes, "wz_resize_alias");
}

wz_tensor *wz_resize_alias_1(wz_tensor *t, int axis, int64_t n, int64_t n_check) {
    const char *what = "wz_resize_alias_1";
    wz_check_tensor(t, what);
    check_axis(axis, what);
    // A negative n_check means the caller has no second size to compare.
    WZ_ASSERT(n_check < 0 || n_check == n, "%s: sizes %lld and %lld differ", what, (long long)n,
              (long long)n_check);
    int64_t sizes[WZ_MAX_DIMS];
    std::memcpy(sizes, t->ne, sizeof sizes);
    sizes[axis] = n;
    return broadcast_view(t, sizes, what);
}

// ---------------------------------------------------------------------------
// Resize of dimension 0.

wz_tensor *wz_resize(wz_tensor *t, int64_t n) {
    WZ_PROF("wz_resize");
    const char *what = "wz_resize";
    wz_check_tensor(t, what);
    wz_refuse_graph(t, what);
    WZ_ASSERT(n >= 0, "%s: size %lld", what, (long long)n);
    WZ_ASSERT(!t->strided_block, "%s: tensor in the strided layout", what);
    // Returns the caller's own handle when nothing changes, so t is consumed and one handle comes
    // back on both paths.
    if (n == t->ne[0]) return t;
    int64_t ne[WZ_MAX_DIMS];
    std::memcpy(ne, t->ne, sizeof ne);
    ne[0] = n;
    // Cleared memory supplies the elements added when dimension 0 grows; when it shrinks, keep
    // limits the copy to the new size.
    wz_tensor *r = alloc_like(t, t->n_dims, ne, true, what);
    int64_t keep = std::min(n, t->ne[0]);
    if (is_quant(t)) {
        // Whole blocks: copy the leading blocks of every row.
        WZ_ASSERT(n % wz_traits(t->type).block == 0, "%s: %lld is not a whole number of %s blocks",
                  what, (long long)n, wz_type_name(t->type));
        // Rows are copied as bytes because a quantized row cannot be sliced along dimension 0,
        // which the other branch does.
        const int64_t bytes = wz_row_bytes(t->type, keep);
        const int64_t rows = t->ne[1] * t->ne[2] * t->ne[3];
        for (int64_t row = 0; row < rows; row++) {
            // Splits the flat row number with dimension 1 fastest. If an outer dimension is 0 then
            // rows is 0 and these divisions are not reached.
            int64_t i1 = row % t->ne[1], i2 = row / t->ne[1] % t->ne[2], i3 = row / t->ne[1] / t->ne[2];
            std::memcpy(wz_data(r) + i1 * r->nb[1] + i2 * r->nb[2] + i3 * r->nb[3],
                        wz_data(t) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], size_t(bytes));
        }
    } else if (keep > 0) {
        // Two aliases of equal shape let wz_tensor_copy deal with t's strides. Both are temporary
        // handles and are freed right after. With keep == 0 there is nothing to copy and the
        // result stays zero.
        wz_tensor *src = wz_slice_alias(t, 0, 0, keep);
        wz_tensor *dst = wz_slice_alias(r, 0, 0, keep);
        wz_tensor_copy(dst, src);
        wz_free_tensor(src);
        wz_free_tensor(dst);
    }
    wz_free_tensor(t);
    return r;
}

// ---------------------------------------------------------------------------
// Concatenation.

wz_tensor *wz_concat(wz_tensor **items, int n_items, int axis) {
    // One item with a training graph is enough to send the whole list to the recorded version.
    for (int i = 0; items && i < n_items; i++)
        if (wz_graph_on(items[i])) return wz_grad_concat(items, n_items, axis);
    WZ_PROF("wz_concat");
    const char *what = "wz_concat";
    WZ_ASSERT(n_items >= 1, "%s: %d items", what, n_items);
    check_axis(axis, what);
    wz_tensor *first = items[0];
    wz_check_tensor(first, what);
    int64_t ne[WZ_MAX_DIMS];
    std::memcpy(ne, first->ne, sizeof ne);
    // The size along axis starts at 0 and is summed over the items, including item 0. Joining
    // sizes 2, 0 and 3 gives 5; an empty item adds nothing.
    ne[axis] = 0;
    int n_dims = std::max(first->n_dims, axis + 1);
    for (int k = 0; k < n_items; k++) {
        wz_check_tensor(items[k], what);
        for (int i = 0; i < WZ_MAX_DIMS; i++)
            if (i != axis)
                WZ_ASSERT(items[k]->ne[i] == first->ne[i],
                          "%s: item %d has size %lld in dimension %d, item 0 %lld", what, k,
                          (long long)items[k]->ne[i], i, (long long)first->ne[i]);
        ne[axis] += items[k]->ne[axis];
        n_dims = std::max(n_dims, items[k]->n_dims);
    }
    // The result takes the type and device of item 0. Items of another type are converted by the
    // slice copy.
    wz_tensor *r = alloc_like(first, n_dims, ne, false, what);
    int64_t at = 0;
    for (int k = 0; k < n_items; k++) {
        // at is the running start of item k along axis. For sizes 2 and 3 the copies begin at 0
        // and 2.
        wz_tensor_copy_slice(r, items[k], axis, at, items[k]->ne[axis], 0);
        at += items[k]->ne[axis];
    }
    // Inputs are released only after the last copy, and the caller gives up all of them.
    for (int k = 0; k < n_items; k++) wz_free_tensor(items[k]);
    return r;
}

wz_tensor *wz_concat_2(wz_tensor *a, wz_tensor *b, int axis) {
    wz_tensor *items[] = {a, b};
    return wz_concat(items, 2, axis);
}

// ---------------------------------------------------------------------------
// Permutation and transposition.

wz_tensor *wz_permute(wz_tensor *t, int n, const int *perm) {
    WZ_PROF("wz_permute");
    const char *what = "wz_permute";
    wz_check_tensor(t, what);
    wz_refuse_graph(t, what);
    WZ_ASSERT(n >= 1 && n <= WZ_MAX_DIMS, "%s: %d axes", what, n);
    WZ_ASSERT(!is_quant(t) && !t->strided_block, "%s: %s tensor", what, wz_type_name(t->type));
    // perm[i] names the source axis that becomes result axis i. With {1, 0} a 3 by 5 tensor
    // becomes 5 by 3 and its two strides swap. Axes from n upward stay in place.
    bool seen[WZ_MAX_DIMS] = {};
    int64_t ne[WZ_MAX_DIMS], nb[WZ_MAX_DIMS];
    std::memcpy(ne, t->ne, sizeof ne);
    std::memcpy(nb, t->nb, sizeof nb);
    for (int i = 0; i < n; i++) {
        // The range test must come before seen[perm[i]], which it guards as an index. n distinct
        // values below n are necessarily a full permutation.
        WZ_ASSERT(perm[i] >= 0 && perm[i] < n && !seen[perm[i]], "%s: not a permutation", what);
        seen[perm[i]] = true;
        ne[i] = t->ne[perm[i]];
        nb[i] = t->nb[perm[i]];
    }
    wz_tensor *v = wz_tensor_view(t, std::max(n, t->n_dims), ne, nb, t->offset, what);
    wz_free_tensor(t);
    // The permuted view has out-of-order strides, so it is copied into a packed tensor. Callers
    // get independent data, not an alias of t.
    wz_tensor *r = alloc_like(v, v->n_dims, v->ne, false, what);
    wz_tensor_copy(r, v);
    wz_free_tensor(v);
    return r;
}

wz_tensor *wz_transpose(wz_tensor *t) {
    static const int perm[] = {1, 0};
    return wz_permute(t, 2, perm);
}

// ---------------------------------------------------------------------------
// Repetition and padding.

wz_tensor *wz_repeat_1d(wz_tensor *t, int64_t n) {
    WZ_PROF("wz_repeat_1d");
    const char *what = "wz_repeat_1d";
    wz_check_tensor(t, what);
    wz_refuse_graph(t, what);
    WZ_ASSERT(n >= 0, "%s: count %lld", what, (long long)n);
    int64_t ne[WZ_MAX_DIMS];
    std::memcpy(ne, t->ne, sizeof ne);
    // This is the first axis past all dimensions in use, so its size is 1 and becomes n: five
    // values repeated three times give {5, 3}.
    int axis = used_dims(t->ne, t->n_dims);
    // When all dimensions are in use, the last one is extended instead. With ne[3] = 2 and n = 3
    // it becomes 6, and the copies start at 0, 2 and 4.
    if (axis >= WZ_MAX_DIMS) axis = WZ_MAX_DIMS - 1;
    // Tiling the whole tensor along `axis` equals tiling along a new outer
    // dimension when every dimension beyond axis has size 1.
    ne[axis] *= n;
    wz_tensor *r = alloc_like(t, axis + 1, ne, false, what);
    const int64_t step = t->ne[axis];
    for (int64_t k = 0; k < n; k++) wz_tensor_copy_slice(r, t, axis, k * step, step, 0);
    wz_free_tensor(t);
    return r;
}

wz_tensor *wz_pad(wz_tensor *t, int64_t before, int axes, int64_t after, int mode) {
    WZ_PROF("wz_pad");
    const char *what = "wz_pad";
    wz_check_tensor(t, what);
    wz_refuse_graph(t, what);
    WZ_ASSERT(before >= 0 && after >= 0, "%s: padding %lld, %lld", what, (long long)before,
              (long long)after);
    WZ_ASSERT(mode == 0 || mode == 1, "%s: mode %d", what, mode);
    WZ_ASSERT(!is_quant(t) && !t->strided_block, "%s: %s tensor", what, wz_type_name(t->type));
    int64_t ne[WZ_MAX_DIMS], lo[WZ_MAX_DIMS] = {};
    std::memcpy(ne, t->ne, sizeof ne);
    int n_dims = t->n_dims;
    for (int i = 0; i < WZ_MAX_DIMS; i++) {
        // axes is a bit mask, bit i selecting dimension i. The same before and after apply to each
        // selected dimension: axes = 3 pads dimensions 0 and 1.
        if (!(axes & (1 << i))) continue;
        // Edge mode repeats the first or last element, and an empty dimension has neither.
        WZ_ASSERT(mode == 0 || t->ne[i] > 0, "%s: edge padding of an empty dimension", what);
        ne[i] += before + after;
        lo[i] = before;
        n_dims = std::max(n_dims, i + 1);
    }
    // In mode 0 the padding is whatever this allocation clears, since the loop skips positions
    // outside t.
    wz_tensor *r = alloc_like(t, n_dims, ne, true, what);
    const int64_t es = wz_traits(t->type).block_bytes;
    for (int64_t i3 = 0; i3 < ne[3]; i3++)
        for (int64_t i2 = 0; i2 < ne[2]; i2++)
            for (int64_t i1 = 0; i1 < ne[1]; i1++)
                for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                    int64_t o[] = {i0, i1, i2, i3};
                    int64_t src = t->offset;
                    bool inside = true;
                    for (int d = 0; d < WZ_MAX_DIMS; d++) {
                        // s is the source coordinate. With size 3, before = 2 and after = 1,
                        // result positions 0 to 5 map to -2 to 3. Edge mode clamps them to 0, 0,
                        // 0, 1, 2, 2.
                        int64_t s = o[d] - lo[d];
                        if (s < 0 || s >= t->ne[d]) {
                            if (mode == 0) {
                                inside = false;
                                break;
                            }
                            s = s < 0 ? 0 : t->ne[d] - 1;
                        }
                        src += s * t->nb[d];
                    }
                    if (!inside) continue;
                    // src already includes t->offset, so it is added to the start of the storage
                    // and not to wz_data(t).
                    std::memcpy(wz_data(r) + i0 * r->nb[0] + i1 * r->nb[1] + i2 * r->nb[2] + i3 * r->nb[3],
                                static_cast<char *>(t->storage->data) + src, size_t(es));
                }
    wz_free_tensor(t);
    return r;
}

// ---------------------------------------------------------------------------
// Column gathers.

static std::vector<int32_t> read_indices(wz_tensor *idx, const char *what) {
    wz_check_tensor(idx, what);
    WZ_ASSERT(idx->type == WZ_TYPE_I32, "%s: indices of type %s", what, wz_type_name(idx->type));
    // Flattens indices of any shape in logical order. idx stays owned by the caller.
    std::vector<int32_t> v(static_cast<size_t>(wz_nelements(idx)));
    if (v.empty()) return v;
    if (wz_is_contiguous(idx)) {
        std::memcpy(v.data(), wz_data(idx), v.size() * 4);
    } else {
        // Gaps or permuted strides rule out a single memcpy, so the values are packed into a
        // temporary first.
        wz_tensor *c = wz_tensor_alloc(idx->storage->dev, WZ_TYPE_I32, idx->n_dims, idx->ne, false, what);
        wz_tensor_copy(c, idx);
        std::memcpy(v.data(), wz_data(c), v.size() * 4);
        wz_free_tensor(c);
    }
    return v;
}

wz_tensor *wz_get_col(wz_tensor *table, wz_tensor *idx) {
    WZ_PROF("wz_get_col");
    const char *what = "wz_get_col";
    wz_check_tensor(table, what);
    if (wz_graph_on(table)) return wz_grad_get_col(table, idx);
    wz_refuse_graph(idx, what);
    std::vector<int32_t> ix = read_indices(idx, what);
    WZ_ASSERT(!table->strided_block, "%s: table in the strided layout", what);
    WZ_ASSERT(table->ne[2] == 1 && table->ne[3] == 1, "%s: table of more than 2 dimensions", what);
    const int64_t n_cols = table->ne[1];
    // All indices are checked before the allocation and the threaded loop, so the workers can use
    // them unchecked. Repeated indices are fine: each entry only reads the table.
    for (size_t j = 0; j < ix.size(); j++)
        WZ_ASSERT(ix[j] >= 0 && ix[j] < n_cols, "%s: index %d (entry %zu) outside [0, %lld)", what,
                  ix[j], j, (long long)n_cols);
    int64_t ne[] = {table->ne[0], int64_t(ix.size())};
    wz_tensor *r = alloc_like(table, 2, ne, false, what);
    const int64_t es = wz_traits(table->type).block_bytes;
    // A packed column can be copied whole. Quantized columns always take that way because single
    // elements cannot be addressed inside a block.
    const bool packed = is_quant(table) || table->nb[0] == es;
    const int64_t rb = wz_row_bytes(table->type, table->ne[0]);
    // Entry j writes only column j of the result, so threads never share a destination. At least
    // 16 columns per chunk keeps small gathers from being split finely.
    wz_parallel_for(wz_ctx(table), int64_t(ix.size()), 16, [&](int64_t b, int64_t e, int) {
        for (int64_t j = b; j < e; j++) {
            const char *src = wz_data(table) + ix[size_t(j)] * table->nb[1];
            char *dst = wz_data(r) + j * r->nb[1];
            if (packed) std::memcpy(dst, src, size_t(rb));
            else
                for (int64_t i = 0; i < table->ne[0]; i++)
                    std::memcpy(dst + i * es, src + i * table->nb[0], size_t(es));
        }
    });
    wz_free_tensor(table);
    wz_free_tensor(idx);
    return r;
}

wz_tensor *wz_add_col(wz_tensor *y, wz_tensor *idx, wz_tensor *acc) {
    WZ_PROF("wz_add_col");
    const char *what = "wz_add_col";
    wz_check_tensor(y, what);
    wz_check_tensor(acc, what);
    if (wz_graph_on(y) || wz_graph_on(acc)) return wz_grad_add_col(y, idx, acc);
    wz_refuse_graph(idx, what);
    std::vector<int32_t> ix = read_indices(idx, what);
    WZ_ASSERT(!is_quant(y) && !is_quant(acc), "%s: quantized operand", what);
    WZ_ASSERT(y->ne[0] == acc->ne[0], "%s: heights %lld and %lld differ", what, (long long)y->ne[0],
              (long long)acc->ne[0]);
    // The outer dimensions are flattened into one column count. idx needs one entry per column of
    // y, and its values select columns of acc.
    const int64_t y_cols = y->ne[1] * y->ne[2] * y->ne[3];
    const int64_t acc_cols = acc->ne[1] * acc->ne[2] * acc->ne[3];
    WZ_ASSERT(int64_t(ix.size()) == y_cols, "%s: %zu indices for %lld columns", what, ix.size(),
              (long long)y_cols);
    // View both as 2-D (height, columns).
    wz_tensor *y2 = wz_reshape_2d(y, y->ne[0], y_cols);
    // acc has to be returned, so a duplicate handle is given to the reshape to consume.
    wz_tensor *a2 = wz_reshape_2d(wz_dup_tensor(acc), acc->ne[0], acc_cols);
    const int64_t d = a2->ne[0];
    std::vector<float> ya(static_cast<size_t>(d)), aa(static_cast<size_t>(d));
    // The loop is serial because several entries may name the same column. With indices {2, 2} the
    // second pass reloads column 2 and adds to the first sum, so both contributions are kept.
    for (int64_t j = 0; j < y_cols; j++) {
        int32_t c = ix[size_t(j)];
        WZ_ASSERT(c >= 0 && c < acc_cols, "%s: index %d outside [0, %lld)", what, c, (long long)acc_cols);
        wz_load_row(y2, j, 0, 0, ya.data());
        wz_load_row(a2, c, 0, 0, aa.data());
        for (int64_t i = 0; i < d; i++) aa[size_t(i)] += ya[size_t(i)];
        wz_store_row(a2, c, 0, 0, aa.data());
    }
    // a2 may be a copy when acc was not contiguous: write it back.
    if (a2->storage != acc->storage) wz_tensor_copy(acc, a2);
    // Comes after the write-back, which reads a2. That copy may have different shapes on its two
    // sides; wz_tensor_copy needs only equal element counts.
    wz_free_tensor(a2);
    wz_free_tensor(y2);
    wz_free_tensor(idx);
    return acc;
}
