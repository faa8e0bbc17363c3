// The network operations' entry points: they check their operands, bring
// them to the kernels' form (nn_kernels.h) and apply the consuming rule.
//
// Operands of f32, bf16 and f16 are accepted everywhere; the kernels compute
// in f32 and results take the element type of the main operand (q for
// attention, x for norms and convolutions).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "nn_kernels.h"
#include "wz_impl.h"
#include "wz_grad.h"

namespace nn = wz::nn;

namespace {

// Bridges the two threading interfaces: wz_parallel_for hands out ranges [b, e), while the kernels
// expect one call per task index, so each range is unrolled here. The returned closure keeps the
// raw ctx pointer and must not be used after the context is gone.
nn::ParallelFor pool_for(wz_context* ctx) {
    return [ctx](int64_t n, const nn::Task& task) {
        wz_parallel_for(ctx, n, 1, [&](int64_t b, int64_t e, int) {
            for (int64_t i = b; i < e; ++i) task(i);
        });
    };
}

bool is_float_type(int type) {
    return type == WZ_TYPE_F32 || type == WZ_TYPE_BF16 || type == WZ_TYPE_F16;
}

// The assertion narrows the type to three formats, which is why the last arm of the conditional
// can stand for f16 without testing for it.
nn::Elem elem_of(const wz_tensor* t, const char* what) {
    WZ_ASSERT(is_float_type(t->type) && !t->strided_block, "%s: %s operand (f32, bf16 or f16 needed)",
              what, wz_type_name(t->type));
    return t->type == WZ_TYPE_F32 ? nn::Elem::f32 : t->type == WZ_TYPE_BF16 ? nn::Elem::bf16 : nn::Elem::f16;
}

// The null test has to come first because the later checks read through t. elem_of is called for
// its assertion and its result is dropped.
void check_operand(const wz_tensor* t, const char* what) {
    WZ_ASSERT(t != nullptr, "%s: null operand", what);
    wz_check_tensor(t, what);
    elem_of(t, what);
    wz_refuse_graph(t, what);  // operations with a backward rule record before they get here
}

// A contiguous f32 handle with t's contents: t itself duplicated when it
// already is one, else a converted copy. [keeps t]
wz_tensor* f32_of(wz_tensor* t) {
    // Both paths give the caller a handle of its own to free, separate from t. The first may still
    // refer to t's storage, so writing through it can change t; wz_rwkv_att depends on this and
    // compares storage pointers to tell the two cases apart.
    if (t->type == WZ_TYPE_F32 && wz_is_contiguous(t)) return wz_dup_tensor(t);
    return wz_to_f32_contiguous(t);
}

float* fdata(wz_tensor* t) { return reinterpret_cast<float*>(wz_data(t)); }

// A new f32 tensor of the given shape on t's device.
wz_tensor* new_f32_like(const wz_tensor* t, int n_dims, const int64_t* ne, const char* what) {
    return wz_tensor_alloc(t->storage->dev, WZ_TYPE_F32, n_dims, ne, false, what);
}

// The result in the element type `type` (y is consumed).
wz_tensor* as_type(wz_tensor* y, int type) { return type == WZ_TYPE_F32 ? y : wz_convert(y, type); }

// Optional per-channel vector (gain or bias) of n elements as f32. [keeps t]
wz_tensor* vector_of(wz_tensor* t, int64_t n, const char* what, const char* name) {
    // An absent vector passes through as null, and callers that need one must test the result
    // themselves. The check is on the element count and not on the shape, so (n) and (1, n) are
    // both accepted.
    if (!t) return nullptr;
    check_operand(t, what);
    WZ_ASSERT(wz_nelements(t) == n, "%s: %s has %lld elements, %lld needed", what, name,
              (long long)wz_nelements(t), (long long)n);
    return f32_of(t);
}

// ---------------------------------------------------------------------------
// Element-wise maps over one to three operands with the rules of wz_add:
// an operand with the first one's element count is read element by element
// in logical order; otherwise each of its sizes equals the result's or is 1
// (broadcast).

int64_t rows_of(const int64_t* ne) { return ne[1] * ne[2] * ne[3]; }

// Splits the flat row number r of the result into its indices on axes 1 to 3, axis 1 running
// fastest. With ne = (8, 3, 2, 4), row 17 gives i1 = 17 % 3 = 2, i2 = 5 % 2 = 1 and i3 = 17 / 6 =
// 2. Where x has size 1 the index is dropped, so the same data is read again for each position of
// the result.
void load_bcast_row(const wz_tensor* x, int64_t r, const int64_t* ne, float* dst) {
    const int64_t i1 = r % ne[1], i2 = (r / ne[1]) % ne[2], i3 = r / (ne[1] * ne[2]);
    const char* p = wz_data(x) + (x->ne[1] == 1 ? 0 : i1 * x->nb[1]) +
                    (x->ne[2] == 1 ? 0 : i2 * x->nb[2]) + (x->ne[3] == 1 ? 0 : i3 * x->nb[3]);
    // A stride of 0 makes the load repeat one element ne[0] times, which is how broadcasting along
    // axis 0 works.
    const int64_t s0 = x->ne[0] == 1 ? 0 : wz_stride_el(x, 0);
    wz_load_f32(x->type, p, s0, dst, ne[0]);
}

// Settles the result's shape and type, then runs fn over rows of axis 0 that have been converted
// to f32. fn receives the row length, N input rows and one output row, none of which overlap. The
// operands are consumed; ops is taken by reference because a reshape below replaces its entries.
template <int N, class Fn>
wz_tensor* map_rows(wz_tensor* (&ops)[N], const char* what, Fn fn) {
    WZ_PROF(what);
    for (auto* t : ops) check_operand(t, what);
    // Result geometry: the first operand's, grown along broadcast dimensions.
    int64_t ne[WZ_MAX_DIMS];
    int n_dims = ops[0]->n_dims;
    int type = ops[0]->type;
    std::copy(ops[0]->ne, ops[0]->ne + WZ_MAX_DIMS, ne);
    for (int j = 1; j < N; ++j) {
        wz_tensor*& t = ops[j];
        // Equal counts take precedence over broadcasting. A first operand of (4, 1) with a second
        // of (1, 4) has 4 elements on both sides, so the second is reshaped and paired element by
        // element, and the result is (4, 1) and not (4, 4).
        bool same = std::equal(ne, ne + WZ_MAX_DIMS, t->ne);
        if (!same && wz_nelements(t) == wz_nelements(ops[0])) {
            // t is a reference into ops, so the reshaped handle is the one that is read in the
            // loop and freed at the end.
            t = wz_reshape(t, n_dims, ne);  // same count: element by element in logical order
            same = true;
        }
        if (same) continue;
        bool grew = false;
        for (int i = 0; i < WZ_MAX_DIMS; ++i) {
            WZ_ASSERT(t->ne[i] == ne[i] || t->ne[i] == 1 || ne[i] == 1,
                      "%s: operand %d of (%lld, %lld, %lld, %lld) does not fit (%lld, %lld, %lld, %lld)",
                      what, j, (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2],
                      (long long)t->ne[3], (long long)ne[0], (long long)ne[1], (long long)ne[2],
                      (long long)ne[3]);
            // The result grows where it had size 1 so far: (4, 1) with (4, 5) becomes (4, 5). The
            // opposite case, a size of 1 in t, needs nothing here because load_bcast_row repeats
            // the data.
            if (ne[i] == 1 && t->ne[i] != 1) {
                ne[i] = t->ne[i];
                grew = true;
            }
        }
        if (grew) {
            n_dims = std::max(n_dims, t->n_dims);
            // When growth leads exactly to t's shape, t counts as the main operand and gives the
            // type: (1, 5) in f32 with (4, 5) in f16 yields f16. With (4, 1) and (1, 5) the result
            // (4, 5) matches neither, and the type stays as it was.
            if (std::equal(ne, ne + WZ_MAX_DIMS, t->ne)) type = t->type;
        }
    }
    wz_tensor* r = wz_tensor_alloc(ops[0]->storage->dev, type, n_dims, ne, false, what);
    const int64_t n0 = ne[0];
    // Aims at about 16384 elements per piece of work: rows of 512 give a grain of 32. The inner
    // max avoids a division by zero for empty rows, the outer one keeps the grain at 1 or more for
    // rows longer than 16384.
    const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(n0, 1));
    wz_parallel_for(wz_ctx(r), rows_of(ne), grain, [&](int64_t beg, int64_t end, int) {
        // Scratch of N input rows followed by one output row. It is allocated inside the worker
        // function so that ranges running at the same time do not share it.
        std::vector<float> buf(size_t(n0) * (N + 1));
        const float* in[N];
        for (int j = 0; j < N; ++j) in[j] = buf.data() + size_t(n0) * j;
        float* out = buf.data() + size_t(n0) * N;
        for (int64_t row = beg; row < end; ++row) {
            for (int j = 0; j < N; ++j) load_bcast_row(ops[j], row, ne, buf.data() + size_t(n0) * j);
            fn(n0, in, out);
            // The same split of the row number as in load_bcast_row, without the size 1 tests
            // because r has the full result shape. wz_store_row writes the f32 row into r, whose
            // type may differ.
            const int64_t i1 = row % ne[1], i2 = (row / ne[1]) % ne[2], i3 = row / (ne[1] * ne[2]);
            wz_store_row(r, i1, i2, i3, out);
        }
    });
    // The loaders read from the operands until the parallel loop has finished, so they are
    // released only now.
    for (auto* t : ops) wz_free_tensor(t);
    return r;
}

template <class Op>
wz_tensor* unary(wz_tensor* t, const char* what, Op op) {
    wz_tensor* ops[1] = {t};
    return map_rows(ops, what, [&](int64_t n, const float* const* in, float* out) {
        for (int64_t i = 0; i < n; ++i) out[i] = op(in[0][i]);
    });
}

// ---------------------------------------------------------------------------
// Attention operands.

// View of t in the heads-second order: (d, H, L, R); without heads_second t
// is (d, L, H, R) and axes 1 and 2 are swapped.
nn::View4 view_of(const wz_tensor* t, bool heads_second, const char* what) {
    // No data is moved: the view borrows t's memory, so t must stay alive until the kernel has
    // run.
    nn::View4 v;
    v.data = wz_data(t);
    v.elem = elem_of(t, what);
    // The tensor holds strides in bytes and the kernels count in elements, hence the division by
    // the element's size.
    const int64_t es = wz_traits(t->type).block_bytes;
    for (int i = 0; i < 4; ++i) {
        v.n[i] = t->ne[i];
        v.s[i] = t->nb[i] / es;
    }
    if (!heads_second) {
        // Size and stride are exchanged together, so the view still reaches the same elements,
        // with the heads now on axis 1.
        std::swap(v.n[1], v.n[2]);
        std::swap(v.s[1], v.s[2]);
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attention.

wz_tensor* wz_fused_attention(wz_tensor** items, int n_items, float scale, int flags) {
    WZ_PROF("wz_fused_attention");
    const char* what = "wz_fused_attention";
    WZ_ASSERT(items != nullptr && n_items >= 1, "%s: %d items", what, n_items);
    // Items lie in groups of four: q, k, v, bias. One recorded operand in any item sends the whole
    // call to the gradient version, and this must happen before check_operand, which refuses such
    // tensors.
    for (int i = 0; i < 4 * n_items; ++i)
        if (wz_graph_on(items[i])) return wz_grad_attention(items, n_items, scale, flags);
    // The low four bits select the mask and bit 0x10 the axis order: flags of 0x13 mean a causal
    // mask with the heads on axis 2 of the operands as seen by index 1 of the view.
    const int mode = flags & 0xf;
    WZ_ASSERT(mode >= 1 && mode <= 3, "%s: mode %d (1 bias, 2 no mask, 3 causal)", what, mode);
    const bool heads_second = (flags & 0x10) != 0;
    const nn::AttnMask mask = nn::AttnMask(mode);

    std::vector<nn::AttnProblem> problems(static_cast<size_t>(n_items));
    // Keeps the bias handles made below until the kernel is done, since the problems hold just raw
    // pointers into them.
    std::vector<wz_tensor*> biases(static_cast<size_t>(n_items), nullptr);
    wz_tensor* q0 = items[0];
    for (int i = 0; i < n_items; ++i) {
        wz_tensor *q = items[4 * i], *k = items[4 * i + 1], *v = items[4 * i + 2], *b = items[4 * i + 3];
        for (wz_tensor* t : {q, k, v}) check_operand(t, what);
        nn::AttnProblem& p = problems[size_t(i)];
        p.q = view_of(q, heads_second, what);
        p.k = view_of(k, heads_second, what);
        p.v = view_of(v, heads_second, what);
        // The results are laid one after another along axis 3 of a single tensor, so the items
        // have to agree on the other axes. Key length and the size of axis 3 may differ between
        // items.
        WZ_ASSERT(q->ne[0] == q0->ne[0] && q->ne[1] == q0->ne[1] && q->ne[2] == q0->ne[2] &&
                      v->ne[0] == items[2]->ne[0],
                  "%s: item %d differs from item 0 in query or value shape", what, i);
        // In the other two modes a supplied bias is left unread, but it is still consumed with the
        // rest of the items.
        if (mask == nn::AttnMask::bias && b) {
            check_operand(b, what);
            // Dimension 0 must be contiguous for the row reads.
            wz_tensor* bc = (b->type == WZ_TYPE_F32 && b->nb[0] == 4) ? wz_dup_tensor(b) : wz_to_f32_contiguous(b);
            // An f32 bias needs only its first axis packed to be used through a duplicate; gaps
            // between heads are covered by the head stride taken from nb below.
            biases[size_t(i)] = bc;
            const int64_t H = p.q.n[1];
            p.bias = wz_data(bc);
            p.bias_elem = nn::Elem::f32;
            p.bias_len = bc->ne[0];
            // The heads may sit on axis 2, as (Lb, 1, H), or on axis 1, as (Lb, H). The matching
            // byte stride is divided by 4 to count floats, as the kernel expects.
            if (bc->ne[1] == 1 && bc->ne[2] == H && bc->ne[3] == 1) {
                p.bias_head_stride = bc->nb[2] / 4;
            } else if (bc->ne[1] == H && bc->ne[2] == 1 && bc->ne[3] == 1) {
                p.bias_head_stride = bc->nb[1] / 4;
            } else {
                WZ_ASSERT(wz_nelements(bc) == bc->ne[0] && H == 1,
                          "%s: bias of (%lld, %lld, %lld) for %lld heads", what, (long long)bc->ne[0],
                          (long long)bc->ne[1], (long long)bc->ne[2], (long long)H);
                p.bias_head_stride = 0;
            }
        }
        // Runs after the bias fields are filled in, so that the check sees the complete problem.
        const char* err = nn::attention_check(p, mask);
        WZ_ASSERT(err == nullptr, "%s: item %d: %s", what, i, err ? err : "");
    }

    // Output: the items' outputs along dimension 3, in q's layout and type.
    int64_t rows = 0;
    // For items with 2 and 3 entries on axis 3 the output gets 5, and the second item starts at
    // entry 2.
    for (const auto& p : problems) rows += p.q.n[3];
    const int64_t dv = items[2]->ne[0];
    // Axes 1 and 2 are copied from q as the caller laid it out, without the swap made in the
    // views; axis 0 takes the value size, which may differ from the query size.
    int64_t ne[4] = {dv, q0->ne[1], q0->ne[2], rows};
    wz_tensor* out = new_f32_like(q0, 4, ne, what);
    int64_t row0 = 0;
    for (auto& p : problems) {
        p.out = fdata(out) + row0 * out->nb[3] / 4;
        p.out_elem = nn::Elem::f32;
        for (int i = 0; i < 4; ++i) p.os[i] = out->nb[i] / 4;
        // Repeats the swap of view_of for the output strides: the kernel writes in (value, head,
        // query) order and the result lands in the caller's layout.
        if (!heads_second) std::swap(p.os[1], p.os[2]);
        row0 += p.q.n[3];
    }
    nn::attention(problems.data(), n_items, scale, mask, pool_for(wz_ctx(q0)));

    // The type is saved first because q0 is among the tensors freed below. The kernel wrote f32,
    // and the conversion to this type comes last.
    const int type = q0->type;
    for (wz_tensor* b : biases) wz_free_tensor(b);
    for (int i = 0; i < 4 * n_items; ++i) wz_free_tensor(items[i]);
    return as_type(out, type);
}

// ---------------------------------------------------------------------------
// Normalisation.

wz_tensor* wz_fused_layer_norm(wz_tensor* x, wz_tensor* g, wz_tensor* b, float eps, int center) {
    WZ_PROF("wz_fused_layer_norm");
    const char* what = "wz_fused_layer_norm";
    // The gradient version takes over before check_operand, which would refuse a recorded tensor.
    if (wz_graph_on(x) || wz_graph_on(g) || wz_graph_on(b)) return wz_grad_layer_norm(x, g, b, eps, center);
    check_operand(x, what);
    const int64_t n = x->ne[0];
    wz_tensor* gf = vector_of(g, n, what, "gain");
    wz_tensor* bf = vector_of(b, n, what, "bias");
    wz_tensor* xf = f32_of(x);
    wz_tensor* y = new_f32_like(x, x->n_dims, x->ne, what);
    // Each run of n elements along axis 0 is normalised by itself, and the other three axes are
    // flattened into columns. Both buffers are contiguous, so the column distance is n.
    nn::layer_norm(n, rows_of(x->ne), fdata(xf), n, fdata(y), n, gf ? fdata(gf) : nullptr,
                   bf ? fdata(bf) : nullptr, eps, center != 0, pool_for(wz_ctx(x)));
    const int type = x->type;
    for (wz_tensor* t : {xf, gf, bf, x, g, b}) wz_free_tensor(t);
    return as_type(y, type);
}

wz_tensor* wz_group_norm(wz_tensor* x, wz_tensor* w, wz_tensor* b, int n_groups, float eps) {
    WZ_PROF("wz_group_norm");
    const char* what = "wz_group_norm";
    check_operand(x, what);
    const int64_t C = x->ne[0];
    // n_groups >= 1 is tested first, which keeps the remainder from dividing by zero. With 320
    // channels in 32 groups, each mean and variance covers 10 channels over all positions of one
    // image.
    WZ_ASSERT(n_groups >= 1 && C % n_groups == 0, "%s: %lld channels in %d groups", what, (long long)C,
              n_groups);
    wz_tensor* wf = vector_of(w, C, what, "weight");
    wz_tensor* bf = vector_of(b, C, what, "bias");
    wz_tensor* xf = f32_of(x);
    wz_tensor* y = new_f32_like(x, x->n_dims, x->ne, what);
    // Axes 1 and 2 together are the positions and axis 3 counts the images, so a tensor with a
    // size of 1 on axis 3 is normalised as a single image.
    nn::group_norm(C, x->ne[1] * x->ne[2], x->ne[3], n_groups, fdata(xf), fdata(y),
                   wf ? fdata(wf) : nullptr, bf ? fdata(bf) : nullptr, eps, pool_for(wz_ctx(x)));
    const int type = x->type;
    for (wz_tensor* t : {xf, wf, bf, x, w, b}) wz_free_tensor(t);
    return as_type(y, type);
}

// ---------------------------------------------------------------------------
// Convolution and upsampling.

namespace {

// Shared tail of both convolutions: the callers translate their axes into s, and from here on the
// two differ just in the shape of the result. Consumes x, w and b.
wz_tensor* convolve(wz_tensor* x, wz_tensor* w, wz_tensor* b, nn::ConvShape s, int out_dims,
                    const char* what) {
    // The shape must pass before out_w and out_h are used, since they divide by the strides.
    const char* err = nn::conv_check(s);
    WZ_ASSERT(err == nullptr, "%s: %s", what, err ? err : "");
    wz_tensor* bf = vector_of(b, s.cout, what, "bias");
    wz_tensor* xf = f32_of(x);
    // Contiguous f32, bf16 or f16 weights are read as they are (converted
    // while they are packed); other forms go through an f32 copy.
    const bool typed = wz_is_contiguous(w) &&
                       (w->type == WZ_TYPE_F32 || w->type == WZ_TYPE_BF16 || w->type == WZ_TYPE_F16);
    // Both paths produce a separate handle, so the cleanup below can free wf and w alike.
    wz_tensor* wf = typed ? wz_dup_tensor(w) : f32_of(w);
    const nn::Elem we = wf->type == WZ_TYPE_BF16 ? nn::Elem::bf16
                        : wf->type == WZ_TYPE_F16 ? nn::Elem::f16
                                                   : nn::Elem::f32;
    // Width 10 with padding 1 on both sides, 3 taps, dilation 1 and stride 2 gives (10 + 2 - 2 -
    // 1) / 2 + 1 = 5.
    int64_t ne[4] = {s.cout, s.out_w(), s.out_h(), s.n};
    // A 1-D result has no height axis, so the batch moves to axis 2. The data needs no rearranging
    // because the height computed for this case is 1.
    if (out_dims == 3) ne[2] = s.n, ne[3] = 1;
    wz_tensor* y = new_f32_like(x, out_dims, ne, what);
    nn::conv2d(s, fdata(xf), wz_data(wf), bf ? fdata(bf) : nullptr, fdata(y), pool_for(wz_ctx(x)),
               we);
    const int type = x->type;
    for (wz_tensor* t : {xf, wf, bf, x, w, b}) wz_free_tensor(t);
    return as_type(y, type);
}

}  // namespace

wz_tensor* wz_conv_1d(wz_tensor* x, wz_tensor* w, wz_tensor* b, int pad0, int pad1, int stride,
                      int dilation) {
    WZ_PROF("wz_conv_1d");
    const char* what = "wz_conv_1d";
    check_operand(x, what);
    check_operand(w, what);
    WZ_ASSERT(x->ne[3] == 1 && w->ne[3] == 1, "%s: 3-D operands needed", what);
    WZ_ASSERT(w->ne[0] == x->ne[0], "%s: weights for %lld input channels, input has %lld", what,
              (long long)w->ne[0], (long long)x->ne[0]);
    nn::ConvShape s;
    // The 1-D case runs as a 2-D one of height 1. The batch and the output channels are read from
    // axis 2 here, but from axis 3 in wz_conv_2d.
    s.cin = x->ne[0], s.w = x->ne[1], s.h = 1, s.n = x->ne[2];
    s.kw = w->ne[1], s.kh = 1, s.cout = w->ne[2];
    s.pad_w0 = pad0, s.pad_w1 = pad1, s.stride_w = stride, s.dil_w = dilation;
    return convolve(x, w, b, s, 3, what);
}

wz_tensor* wz_conv_2d(wz_tensor* x, wz_tensor* w, wz_tensor* b, int pad0, int pad1, int pad2,
                      int pad3, int stride0, int stride1, int dilation0, int dilation1) {
    WZ_PROF("wz_conv_2d");
    const char* what = "wz_conv_2d";
    check_operand(x, what);
    check_operand(w, what);
    WZ_ASSERT(w->ne[0] == x->ne[0], "%s: weights for %lld input channels, input has %lld", what,
              (long long)w->ne[0], (long long)x->ne[0]);
    nn::ConvShape s;
    s.cin = x->ne[0], s.w = x->ne[1], s.h = x->ne[2], s.n = x->ne[3];
    s.kw = w->ne[1], s.kh = w->ne[2], s.cout = w->ne[3];
    // The first two paddings belong to axis 1, before and after the data, and the last two to axis
    // 2.
    s.pad_w0 = pad0, s.pad_w1 = pad1, s.pad_h0 = pad2, s.pad_h1 = pad3;
    s.stride_w = stride0, s.stride_h = stride1, s.dil_w = dilation0, s.dil_h = dilation1;
    return convolve(x, w, b, s, 4, what);
}

wz_tensor* wz_upsample(wz_tensor* x, int factor) {
    WZ_PROF("wz_upsample");
    const char* what = "wz_upsample";
    check_operand(x, what);
    WZ_ASSERT(factor >= 1, "%s: factor %d", what, factor);
    wz_tensor* xf = f32_of(x);
    // (4, 8, 8, 1) with factor 2 becomes (4, 16, 16, 1); channels and batch keep their sizes.
    int64_t ne[4] = {x->ne[0], x->ne[1] * factor, x->ne[2] * factor, x->ne[3]};
    wz_tensor* y = new_f32_like(x, 4, ne, what);
    nn::upsample_nearest(x->ne[0], x->ne[1], x->ne[2], x->ne[3], factor, fdata(xf), fdata(y),
                         pool_for(wz_ctx(x)));
    const int type = x->type;
    wz_free_tensor(xf);
    wz_free_tensor(x);
    return as_type(y, type);
}

// ---------------------------------------------------------------------------
// RWKV attention.

wz_tensor* wz_rwkv_att(wz_tensor* s0, wz_tensor* s1, wz_tensor* s2, wz_tensor* k, wz_tensor* v,
                       wz_tensor* time_first, wz_tensor* time_decay) {
    // The three states belong to the caller: they are updated and not freed, while the other
    // operands are consumed.
    WZ_PROF("wz_rwkv_att");
    const char* what = "wz_rwkv_att";
    for (wz_tensor* t : {s0, s1, s2, k, v}) check_operand(t, what);
    const int64_t D = k->ne[0];
    // The row count comes from the first state, and the other two must match it below. The max
    // prevents a division by zero when there are no channels.
    const int64_t B = wz_nelements(s0) / std::max<int64_t>(D, 1);
    for (wz_tensor* s : {s0, s1, s2})
        WZ_ASSERT(s->ne[0] == D && wz_nelements(s) == D * B, "%s: state of (%lld, %lld) for %lld channels",
                  what, (long long)s->ne[0], (long long)s->ne[1], (long long)D);
    // B >= 1 stands first so that the remainder never divides by zero: with D = 0 the checks above
    // leave B at 0.
    WZ_ASSERT(B >= 1 && wz_nelements(k) % (D * B) == 0 && wz_nelements(v) == wz_nelements(k),
              "%s: keys of %lld and values of %lld elements for %lld rows of %lld", what,
              (long long)wz_nelements(k), (long long)wz_nelements(v), (long long)B, (long long)D);
    // For D = 768, states of 1536 elements give B = 2, and keys of 15360 elements then give T = 10
    // positions per row.
    const int64_t T = wz_nelements(k) / (D * B);
    wz_tensor* uf = vector_of(time_first, D, what, "time_first");
    wz_tensor* wf = vector_of(time_decay, D, what, "time_decay");
    // vector_of lets null through for optional vectors; here both are required.
    WZ_ASSERT(uf && wf, "%s: time_first and time_decay are needed", what);
    wz_tensor* kf = f32_of(k);
    wz_tensor* vf = f32_of(v);
    // The states are updated in place; other than contiguous f32 they go
    // through a copy that is written back.
    wz_tensor* st[3] = {s0, s1, s2};
    wz_tensor* work[3];
    for (int i = 0; i < 3; ++i) work[i] = f32_of(st[i]);
    wz_tensor* y = new_f32_like(k, k->n_dims, k->ne, what);
    nn::rwkv_att(D, T, B, fdata(kf), fdata(vf), fdata(work[0]), fdata(work[1]), fdata(work[2]),
                 fdata(uf), fdata(wf), fdata(y), pool_for(wz_ctx(k)));
    for (int i = 0; i < 3; ++i) {
        // A different storage means f32_of made a converted copy, so the new state has to be
        // carried back in the state's own type and layout. With shared storage the kernel has
        // already updated it.
        if (work[i]->storage != st[i]->storage) wz_tensor_copy(st[i], work[i]);
        wz_free_tensor(work[i]);
    }
    const int type = k->type;
    for (wz_tensor* t : {kf, vf, uf, wf, k, v, time_first, time_decay}) wz_free_tensor(t);
    return as_type(y, type);
}

// ---------------------------------------------------------------------------
// Activations and other element-wise functions.

wz_tensor* wz_exp(wz_tensor* t) {
    // Here and in the functions below, the test for recording precedes the map, because map_rows
    // checks its operands and refuses recorded ones. Functions without this branch therefore do
    // not accept such tensors.
    if (wz_graph_on(t)) return wz_grad_unary(WZ_GOP_EXP, t, 0.0f);
    return unary(t, "wz_exp", [](float x) { return std::exp(x); });
}
wz_tensor* wz_neg(wz_tensor* t) {
    if (wz_graph_on(t)) return wz_grad_unary(WZ_GOP_NEG, t, 0.0f);
    return unary(t, "wz_neg", [](float x) { return -x; });
}
// Row-wise forms for the vectorised activations.
template <class RowOp>
wz_tensor* unary_rows(wz_tensor* t, const char* what, RowOp op) {
    // op gets whole rows as (input, output, length), the argument order of the kernels' row
    // functions.
    wz_tensor* ops[1] = {t};
    return map_rows(ops, what, [&](int64_t n, const float* const* in, float* out) { op(in[0], out, n); });
}

wz_tensor* wz_gelu(wz_tensor* t) {
    if (wz_graph_on(t)) return wz_grad_unary(WZ_GOP_GELU, t, 0.0f);
    return unary_rows(t, "wz_gelu", nn::gelu_row);
}
wz_tensor* wz_relu(wz_tensor* t) {
    if (wz_graph_on(t)) return wz_grad_unary(WZ_GOP_RELU, t, 0.0f);
    // A NaN input fails the comparison and gives 0.
    return unary(t, "wz_relu", [](float x) { return x > 0.0f ? x : 0.0f; });
}
wz_tensor* wz_sqr_relu(wz_tensor* t) {
    return unary(t, "wz_sqr_relu", [](float x) { return x > 0.0f ? x * x : 0.0f; });
}
wz_tensor* wz_sigmoid(wz_tensor* t) {
    if (wz_graph_on(t)) return wz_grad_unary(WZ_GOP_SIGMOID, t, 0.0f);
    return unary_rows(t, "wz_sigmoid", nn::sigmoid_row);
}
wz_tensor* wz_swish(wz_tensor* t, float beta) {
    if (wz_graph_on(t)) return wz_grad_unary(WZ_GOP_SWISH, t, beta);
    return unary_rows(t, "wz_swish", [beta](const float* x, float* y, int64_t n) { nn::swish_row(x, y, n, beta); });
}
wz_tensor* wz_geglu(wz_tensor* value, wz_tensor* gate) {
    if (wz_graph_on(value) || wz_graph_on(gate)) return wz_grad_gated(WZ_GOP_GEGLU, value, gate, 1.0f);
    wz_tensor* ops[2] = {value, gate};
    // Computes value * gelu(gate). The activated gate is built in out first and then multiplied by
    // the value row, which needs no extra buffer because out does not overlap the inputs.
    return map_rows(ops, "wz_geglu", [](int64_t n, const float* const* in, float* out) {
        nn::gelu_row(in[1], out, n);
        for (int64_t i = 0; i < n; ++i) out[i] *= in[0][i];
    });
}
wz_tensor* wz_gated_swish(wz_tensor* value, wz_tensor* gate, float beta) {
    if (wz_graph_on(value) || wz_graph_on(gate)) return wz_grad_gated(WZ_GOP_GATED_SWISH, value, gate, beta);
    wz_tensor* ops[2] = {value, gate};
    return map_rows(ops, "wz_gated_swish", [beta](int64_t n, const float* const* in, float* out) {
        nn::swish_row(in[1], out, n, beta);
        for (int64_t i = 0; i < n; ++i) out[i] *= in[0][i];
    });
}
wz_tensor* wz_lerp(wz_tensor* u, wz_tensor* v, wz_tensor* t) {
    wz_tensor* ops[3] = {u, v, t};
    return map_rows(ops, "wz_lerp", [](int64_t n, const float* const* in, float* out) {
        // u = 2, v = 6 and t = 0.25 give 2 + 4 * 0.25 = 3. As t goes through the broadcast rules,
        // one weight can serve a whole row or tensor.
        for (int64_t i = 0; i < n; ++i) out[i] = in[0][i] + (in[1][i] - in[0][i]) * in[2][i];
    });
}

wz_tensor* wz_cmul(wz_tensor* x, wz_tensor* coef, int conj, int layout) {
    const char* what = "wz_cmul";
    WZ_ASSERT(x && coef, "%s: null operand", what);
    if (wz_graph_on(x) || wz_graph_on(coef)) return wz_grad_cmul(x, coef, conj, layout);
    WZ_ASSERT(layout == 0 || layout == 1, "%s: pair layout %d (0 interleaved, 1 halves)", what, layout);
    // Stricter than map_rows on axis 0: a size of 1 would be repeated there, but the coefficients
    // are cosine and sine pairs. Broadcasting remains possible along the other axes.
    WZ_ASSERT(x->ne[0] % 2 == 0 && coef->ne[0] == x->ne[0],
              "%s: dimension 0 of %lld and coefficients of %lld (equal and even needed)", what,
              (long long)x->ne[0], (long long)coef->ne[0]);
    wz_tensor* ops[2] = {x, coef};
    return map_rows(ops, what, [conj, layout](int64_t n, const float* const* in, float* out) {
        nn::cmul_row(n, in[0], in[1], out, layout, conj != 0);
    });
}

wz_tensor* wz_indexed_log(wz_tensor* probs, wz_tensor* targets) {
    WZ_PROF("wz_indexed_log");
    const char* what = "wz_indexed_log";
    if (wz_graph_on(probs)) return wz_grad_indexed_log(probs, targets);
    check_operand(probs, what);
    WZ_ASSERT(targets != nullptr, "%s: null targets", what);
    wz_check_tensor(targets, what);
    WZ_ASSERT(targets->type == WZ_TYPE_I32, "%s: %s targets (i32 needed)", what, wz_type_name(targets->type));
    const int64_t V = probs->ne[0];
    const int64_t n = wz_nelements(targets);
    // One target per column of V entries, whatever the shape of targets; the result takes that
    // shape.
    WZ_ASSERT(V >= 1 && wz_nelements(probs) == V * n, "%s: %lld targets for %lld columns of %lld", what,
              (long long)n, (long long)(V ? wz_nelements(probs) / V : 0), (long long)V);
    wz_tensor* pf = f32_of(probs);
    wz_tensor* tc = wz_is_contiguous(targets) ? wz_dup_tensor(targets) : wz_make_contiguous(wz_dup_tensor(targets));
    const int32_t* idx = reinterpret_cast<const int32_t*>(wz_data(tc));
    // All targets are checked before the first lookup, since a value outside the column would read
    // a neighbouring column or beyond the data.
    for (int64_t j = 0; j < n; ++j)
        WZ_ASSERT(idx[j] >= 0 && idx[j] < V, "%s: target %d of column %lld outside [0, %lld)", what,
                  idx[j], (long long)j, (long long)V);
    wz_tensor* y = new_f32_like(probs, targets->n_dims, targets->ne, what);
    const float* p = fdata(pf);
    float* out = fdata(y);
    // With V = 5, target 3 of column 2 reads element 2 * 5 + 3 = 13. A probability of 0 gives
    // minus infinity.
    for (int64_t j = 0; j < n; ++j) out[j] = std::log(p[j * V + idx[j]]);
    const int type = probs->type;
    for (wz_tensor* t : {pf, tc, probs, targets}) wz_free_tensor(t);
    return as_type(y, type);
}

wz_tensor* wz_indexed_log_soft_max(wz_tensor* logits, wz_tensor* targets, wz_tensor* weights) {
    WZ_PROF("wz_indexed_log_soft_max");
    const char* what = "wz_indexed_log_soft_max";
    WZ_ASSERT(logits != nullptr, "%s: null logits", what);
    if (wz_graph_on(logits)) return wz_grad_indexed_log_soft_max(logits, targets, weights);
    check_operand(logits, what);
    WZ_ASSERT(targets != nullptr, "%s: null targets", what);
    wz_check_tensor(targets, what);
    WZ_ASSERT(targets->type == WZ_TYPE_I32, "%s: %s targets (i32 needed)", what, wz_type_name(targets->type));
    const int64_t V = logits->ne[0];
    const int64_t n = wz_nelements(targets);
    WZ_ASSERT(V >= 1 && wz_nelements(logits) == V * n, "%s: %lld targets for %lld columns of %lld", what,
              (long long)n, (long long)(V ? wz_nelements(logits) / V : 0), (long long)V);
    if (weights) {
        check_operand(weights, what);
        WZ_ASSERT(wz_nelements(weights) == n, "%s: %lld weights for %lld targets", what,
                  (long long)wz_nelements(weights), (long long)n);
    }
    wz_tensor* xf = f32_of(logits);
    wz_tensor* wf = weights ? f32_of(weights) : nullptr;
    // The indices are read below as one flat array, so they must be contiguous; working on a
    // duplicate leaves the caller's handle for the cleanup at the end.
    wz_tensor* tc = wz_make_contiguous(wz_dup_tensor(targets));
    const int32_t* idx = reinterpret_cast<const int32_t*>(wz_data(tc));
    for (int64_t j = 0; j < n; ++j)
        WZ_ASSERT(idx[j] >= 0 && idx[j] < V, "%s: target %d of column %lld outside [0, %lld)", what,
                  idx[j], (long long)j, (long long)V);
    wz_tensor* y = new_f32_like(logits, targets->n_dims, targets->ne, what);
    const float* x = fdata(xf);
    const float* w = wf ? fdata(wf) : nullptr;
    float* out = fdata(y);
    wz_parallel_for(wz_ctx(y), n, 1, [&](int64_t b, int64_t e, int) {
        // One column of scratch per range, overwritten for each target in it.
        std::vector<float> ex(static_cast<size_t>(V));
        for (int64_t j = b; j < e; ++j) {
            const float wj = w ? w[j] : 1.0f;
            // A zero weight skips the column altogether. Multiplying instead would turn an
            // infinite logarithm into NaN.
            if (wj == 0.0f) {
                out[j] = 0.0f;
                continue;
            }
            const float* c = x + j * V;
            // exp_shift_sum overwrites its input, and the original column is still needed below;
            // it may also be the caller's own storage.
            std::copy(c, c + V, ex.begin());
            // Subtracting the maximum keeps the exponents at 0 or below, so a finite column cannot
            // overflow and its sum is about 1 or more. Logits (1000, 1000) give a sum of 2 and a
            // result of -log 2, about -0.693, where exp(1000) would be infinite in f32.
            const float mx = nn::row_max(c, V);
            const double tot = nn::exp_shift_sum(ex.data(), V, mx);
            // log softmax is (c - mx) - log(tot), since the shift cancels out. The difference and
            // the logarithm are taken in double and rounded to f32 once, after the weight is
            // applied.
            out[j] = float(wj * ((double(c[idx[j]]) - mx) - std::log(tot)));
        }
    });
    for (wz_tensor* t : {xf, wf, tc, logits, targets, weights}) wz_free_tensor(t);
    // Returned as f32 whatever the type of the logits, without the conversion made by
    // wz_indexed_log.
    return y;
}
