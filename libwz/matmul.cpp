// Matrix products on tensors, the strided CPU layout and the quantized
// conversions: the public entry points over the kernels of matmul_driver.cpp.
#include <algorithm>
#include <atomic>
#include <vector>

#include "matmul_kernels.h"
#include "quant.h"
#include "wz_impl.h"
#include "wz_grad.h"

namespace mm = wz::mm;
namespace q = wz::quant;

// ---------------------------------------------------------------------------
// The quantized formats as the core sees them.

void wz_quant_block(int type, int64_t *block, int64_t *block_bytes) {
    *block = q::kBlock;
    *block_bytes = q::block_bytes(type);
}

void wz_quant_to_f32(int type, const void *src, float *dst, int64_t n0, int64_t n_rows) {
    const int64_t rb = q::row_bytes(type, n0);
    for (int64_t r = 0; r < n_rows; r++)
        q::dequantize_col(type, static_cast<const uint8_t *>(src) + r * rb, n0, dst + r * n0);
}

void wz_quant_from_f32(int type, const float *src, void *dst, int64_t n0, int64_t n_rows) {
    const int64_t rb = q::row_bytes(type, n0);
    for (int64_t r = 0; r < n_rows; r++)
        q::quantize_col(type, src + r * n0, n0, static_cast<uint8_t *>(dst) + r * rb);
}

namespace {

mm::ParallelFor pool_of(wz_context *ctx) {
    return [ctx](int64_t n, const mm::Task &task) {
        wz_parallel_for(ctx, n, 1, [&](int64_t b, int64_t e, int) {
            for (int64_t i = b; i < e; i++) task(i);
        });
    };
}

// A tensor's values as contiguous f32: either its own data or a copy.
struct F32Data {
    // Owned, and set only when a conversion was needed; otherwise p points into the tensor itself,
    // which then has to outlive this object.
    wz_tensor *copy = nullptr;
    const float *p = nullptr;
    F32Data() = default;
    explicit F32Data(wz_tensor *t) {
        // Leaves p null: matmul_impl passes no tensor when there is no bias and when bf16 values
        // are read directly.
        if (!t) return;
        if (t->type == WZ_TYPE_F32 && wz_is_contiguous(t)) {
            p = reinterpret_cast<const float *>(wz_data(t));
        } else {
            copy = wz_to_f32_contiguous(t);
            p = reinterpret_cast<const float *>(wz_data(copy));
        }
    }
    ~F32Data() { wz_free_tensor(copy); }
    F32Data(const F32Data &) = delete;
    F32Data &operator=(const F32Data &) = delete;
};

// Trailing dimensions of size 1 do not count, but at least one is kept: (8, 4, 1, 1) gives 2 and
// (8, 1, 1, 1) gives 1.
int dims_used(const wz_tensor *t) {
    int n = t->n_dims;
    while (n > 1 && t->ne[n - 1] == 1) n--;
    return n;
}

// The weight as the kernels read it: rows of dimension 0 contiguous, any
// column stride. Float views with other strides are copied first.
wz_tensor *weight_ready(wz_tensor *a) {
    // The caller replaces its pointer by the result and frees only that, whether it is the same
    // tensor or a copy.
    if (a->strided_block || wz_traits(a->type).quantized) return a;
    const int64_t es = wz_traits(a->type).block_bytes;
    bool ok = a->nb[0] == es || a->ne[0] == 1;
    // Gaps between columns are fine, since the kernels step by col_bytes: f32 with 8 rows passes
    // at 64 bytes per column, as 64 >= 8 * 4, but a stride of 0 or 16 forces a copy.
    for (int i = 1; i < WZ_MAX_DIMS && ok; i++)
        if (a->ne[i] > 1 && a->nb[i] < a->ne[0] * es) ok = false;  // overlapping or broadcast columns
    return ok ? a : wz_make_contiguous(a);
}

// Computes alpha * op(a) * op(x) + b with one gemm call per matrix of a batch, and frees a, x and
// b at the end, so a caller hands them over. The shapes are checked before the result is
// allocated.
wz_tensor *matmul_impl(wz_tensor *a, wz_tensor *x, wz_tensor *b, int ta, int tb, float alpha,
                       const char *what) {
    WZ_PROF("wz_matmul");
    wz_check_tensor(a, what);
    wz_check_tensor(x, what);
    if (b) wz_check_tensor(b, what);
    const int a_type = a->type;
    WZ_ASSERT(wz_traits(a_type).is_float || wz_traits(a_type).quantized,
              "%s: weights of type %s", what, wz_type_name(a_type));
    WZ_ASSERT(wz_traits(x->type).is_float, "%s: input of type %s", what, wz_type_name(x->type));
    WZ_ASSERT(!x->strided_block, "%s: input in the strided layout", what);
    // The transposed kernels step from column to column by col_bytes alone and know nothing of
    // panels.
    WZ_ASSERT(!a->strided_block || !ta, "%s: transposed product of a strided matrix", what);
    const int ad = dims_used(a);
    WZ_ASSERT(ad <= 3, "%s: weights have %d dimensions", what, a->n_dims);
    const bool batched = ad == 3;
    const int64_t count = batched ? a->ne[2] : 1;
    WZ_ASSERT(!batched || !a->strided_block, "%s: batched product of a strided matrix", what);

    const int64_t m = ta ? a->ne[1] : a->ne[0];
    const int64_t k = ta ? a->ne[0] : a->ne[1];
    // x: (k, n[, count]) or with tb (n, k[, count]).
    const int64_t xk = tb ? x->ne[1] : x->ne[0];
    int64_t n;
    if (batched) {
        WZ_ASSERT(x->ne[2] == count && x->ne[3] == 1,
                  "%s: batched product of %lld matrices with an input of %lld x %lld", what,
                  (long long)count, (long long)x->ne[2], (long long)x->ne[3]);
        n = tb ? x->ne[0] : x->ne[1];
    } else {
        // The higher dimensions of x count as further columns: an x of (k, 5, 3) is multiplied as
        // n = 15 columns, and the result gets the shape (m, 5, 3) below.
        n = (tb ? x->ne[0] : x->ne[1]) * x->ne[2] * x->ne[3];
        WZ_ASSERT(!tb || (x->ne[2] == 1 && x->ne[3] == 1), "%s: transposed input of more than 2 dimensions", what);
    }
    WZ_ASSERT(xk == k, "%s: matrix (%lld, %lld)%s times input of %lld rows", what,
              (long long)a->ne[0], (long long)a->ne[1], ta ? " transposed" : "", (long long)xk);

    // Result shape: (m, n) or (m, dims 1.. of x), or (m, n, count).
    int64_t rdims[WZ_MAX_DIMS] = {m, 1, 1, 1};
    int rn = 2;
    if (batched) {
        rdims[1] = n;
        rdims[2] = count;
        rn = 3;
    } else if (tb) {
        rdims[1] = n;
    } else {
        rn = std::max(2, x->n_dims);
        for (int i = 1; i < WZ_MAX_DIMS; i++) rdims[i] = x->ne[i];
    }

    // Bias: a vector of m values or a tensor of the result's element count.
    int64_t ldb = 0;
    if (b) {
        const int64_t be = wz_nelements(b);
        WZ_ASSERT(b->ne[0] == m && (be == m || be == m * n * count),
                  "%s: bias (%lld, %lld, %lld) for a result of (%lld, %lld, %lld)", what,
                  (long long)b->ne[0], (long long)b->ne[1], (long long)b->ne[2], (long long)m,
                  (long long)n, (long long)count);
        // A stride of 0 makes epilogue read the same m values for every column j, which is how a
        // bias vector is added to the whole result.
        ldb = be == m ? 0 : m;
    }

    a = weight_ready(a);
    wz_context *ctx = wz_ctx(a);
    wz_tensor *r = wz_tensor_alloc(a->storage->dev, x->type, rn, rdims, false, what);
    // bf16 values: the product reads and writes them as they are stored (no
    // f32 copies).
    const bool x16 = !tb && x->type == WZ_TYPE_BF16 && wz_is_contiguous(x);
    const bool b16 = b && b->type == WZ_TYPE_BF16 && wz_is_contiguous(b);
    const bool y16 = r->type == WZ_TYPE_BF16;
    {
        // The block ends before a, x and b are freed, because xf and bf may point into them.
        F32Data xf(x16 ? nullptr : x), bf(b16 ? nullptr : b);
        wz_buffer<float> xt;  // op(x) when transposed: (k, n[, count])
        const float *xp = xf.p;
        if (tb) {
            // The kernels want each input column contiguous, so rows and columns are swapped: with
            // k = 2 and n = 3, the value at i = 1, j = 0 moves from index 3 to index 1.
            xt.resize(size_t(k * n * count));
            for (int64_t c = 0; c < count; c++)
                for (int64_t i = 0; i < k; i++)
                    for (int64_t j = 0; j < n; j++) xt[size_t(c * k * n + j * k + i)] = xp[c * k * n + i * n + j];
            xp = xt.data();
        }
        F32Data rtmp;
        wz_buffer<float> ybuf;
        float *yp;
        if (r->type == WZ_TYPE_F32 || y16) {
            yp = reinterpret_cast<float *>(wz_data(r));
        } else {
            ybuf.resize(size_t(m * n * count));
            yp = ybuf.data();
        }
        const mm::ParallelFor par = pool_of(ctx);
        for (int64_t c = 0; c < count; c++) {
            mm::Gemm g;
            g.w.type = a_type;
            g.w.data = reinterpret_cast<const uint8_t *>(wz_data(a)) + c * a->nb[2];
            // The shape as stored, not that of op(a): gemm swaps m and k itself when trans is set.
            g.w.m = a->ne[0];
            g.w.k = a->ne[1];
            g.w.panel = a->strided_block;
            g.w.quads = a->strided_quads;
            // With a single column nb[1] is not checked by weight_ready and need not match the row
            // size, so the stride is computed instead.
            g.w.col_bytes = a->ne[1] > 1 ? a->nb[1] : q::row_bytes(a_type, a->ne[0]);
            g.trans = ta != 0;
            g.x = xp + c * k * n;
            g.ldx = k;
            g.n = n;
            g.y = yp + c * m * n;
            g.ldy = m;
            g.alpha = alpha;
            g.bias = bf.p ? bf.p + (ldb ? c * m * n : 0) : nullptr;
            g.ldb = ldb;
            // xf was left empty in this case; the packing code behind gemm looks at x16 first and
            // reads x only when that is null.
            if (x16) {
                g.x = nullptr;
                g.x16 = reinterpret_cast<const uint16_t *>(wz_data(x)) + c * k * n;
            }
            if (b16)
                g.b16 = reinterpret_cast<const uint16_t *>(wz_data(b)) + (ldb ? c * m * n : 0);
            if (y16) {
                g.y = nullptr;
                g.y16 = reinterpret_cast<uint16_t *>(wz_data(r)) + c * m * n;
            }
            mm::gemm(g, par, mm::kernels());
        }
        if (r->type != WZ_TYPE_F32 && !y16) {
            // Storing is cut into pieces of 16384 values: 40000 values make three tasks, the last
            // one covering 32768 to 40000.
            const int64_t total = m * n * count, piece = 16384;
            const int64_t es = wz_traits(r->type).block_bytes;
            char *rd = wz_data(r);
            wz_parallel_for(ctx, (total + piece - 1) / piece, 1, [&](int64_t b, int64_t e, int) {
                const int64_t i0 = b * piece, i1 = std::min(total, e * piece);
                wz_store_f32(r->type, rd + i0 * es, 1, yp + i0, i1 - i0);
            });
        }
    }
    wz_free_tensor(a);
    wz_free_tensor(x);
    wz_free_tensor(b);
    return r;
}

}  // namespace

wz_tensor *wz_matmul_add(wz_tensor *a, wz_tensor *x, wz_tensor *b, int ta, int tb, float alpha) {
    if (wz_graph_on(a) || wz_graph_on(x) || wz_graph_on(b)) return wz_grad_matmul(a, x, b, ta, tb, alpha, 0);
    return matmul_impl(a, x, b, ta, tb, alpha, "wz_matmul_add");
}

wz_tensor *wz_matmul_add2(wz_tensor *a, wz_tensor *x, wz_tensor *b, int ta, int tb, float alpha,
                          int flags) {
    // flags 1 (bf8l) only says how the matrix is stored; ta gives the product.
    if (wz_graph_on(a) || wz_graph_on(x) || wz_graph_on(b)) return wz_grad_matmul(a, x, b, ta, tb, alpha, flags);
    (void)flags;
    return matmul_impl(a, x, b, ta, tb, alpha, "wz_matmul_add2");
}

wz_tensor *wz_matmul_add_stride(wz_tensor *w, wz_tensor *x, wz_tensor *b) {
    WZ_ASSERT(!wz_graph_on(w) && !wz_graph_on(x) && !wz_graph_on(b),
              "wz_matmul_add_stride: no backward pass for the strided layout");
    return matmul_impl(w, x, b, 0, 0, 1.0f, "wz_matmul_add_stride");
}

wz_tensor *wz_matmul(wz_tensor *a, wz_tensor *b) {
    if (wz_graph_on(a) || wz_graph_on(b)) return wz_grad_matmul(a, b, nullptr, 0, 0, 1.0f, 0);
    return matmul_impl(a, b, nullptr, 0, 0, 1.0f, "wz_matmul");
}

// ---------------------------------------------------------------------------
// Layouts and conversions.

wz_tensor *wz_strided_from_columns(wz_device *dev, int type, int64_t m, int64_t k, int block,
                                   const wz_column_reader &read) {
    const char *what = "wz_convert_mat_strided";
    // Rounded up to whole panels: m = 70 with block = 32 gives mp = 96 and three panels.
    const int64_t mp = (m + block - 1) / block * block;
    const int64_t dims[2] = {mp, k};
    wz_tensor *r = wz_tensor_alloc(dev, type, 2, dims, false, what);
    r->ne[0] = m;  // rows past m are the zero padding of the last panel
    r->strided_block = block;
    uint8_t *dst = reinterpret_cast<uint8_t *>(wz_data(r));
    // Column i of panel p starts at (p * k + i) * pb, so a panel holds its k columns one after the
    // other.
    const int64_t panels = mp / block, pb = q::row_bytes(type, block);
    // The pages first, each thread its own part: threads that scatter into
    // the same fresh huge page would wait for each other's page faults.
    wz_prefault(dev->ctx, dst, panels * k * pb);
    // By groups of columns: a group's bytes (brought into a buffer of the
    // thread unless they lie one after the other already), then each panel
    // receives them as one contiguous run.
    const int64_t m_bytes = q::row_bytes(type, m);
    // As many columns as fit in 256 KiB, but at least 1 and at most 64: columns of 8192 bytes go
    // in groups of 32, columns of 1 MiB one at a time.
    const int64_t group = std::clamp<int64_t>((int64_t(256) << 10) / std::max<int64_t>(m_bytes, 1), 1, 64);
    std::atomic<bool> ok{true};
    wz_parallel_for(dev->ctx, (k + group - 1) / group, 1, [&](int64_t b, int64_t e, int) {
        thread_local std::vector<uint8_t> local;
        if (local.size() < size_t(group * m_bytes)) local.resize(size_t(group * m_bytes));
        // Once a read has failed, the other threads stop at their next group. Relaxed order is
        // enough, as this check only saves work and the verdict is taken after the loop.
        for (int64_t g = b; g < e && ok.load(std::memory_order_relaxed); g++) {
            const int64_t i0 = g * group, i1 = std::min(k, i0 + group);
            // The reader either fills local or returns a pointer to bytes it already has; in both
            // cases the columns must lie m_bytes apart. Null means that reading failed.
            const uint8_t *cols = read(i0, i1, local.data());
            if (!cols) {
                ok.store(false);
                return;
            }
            for (int64_t p = 0; p < panels; p++) {
                // The last panel may be partial: with m = 70 and block = 32 it has 6 rows, so for
                // f32 24 bytes are copied per column and the other 104 are zeroed.
                const int64_t rows = std::min<int64_t>(block, m - p * block);
                const int64_t used = q::row_bytes(type, rows);
                uint8_t *d = dst + (p * k + i0) * pb;
                const uint8_t *sp = cols + q::row_bytes(type, p * block);
                for (int64_t i = i0; i < i1; i++, d += pb, sp += m_bytes) {
                    std::memcpy(d, sp, size_t(used));
                    if (used < pb) std::memset(d + used, 0, size_t(pb - used));
                }
            }
        }
    });
    // A half-filled matrix is not handed out; callers get null and have to test for it.
    if (!ok.load()) {
        wz_free_tensor(r);
        return nullptr;
    }
    // Quads cover groups of 32 columns, and convert_quads handles only the k / 32 whole groups, so
    // a k with a remainder stays in the plain strided form, as does any matrix when the table in
    // use has no quads.
    if ((type == WZ_TYPE_BF4 || type == WZ_TYPE_BF8) && k % 32 == 0 && mm::kernels().quads) {
        // The integer kernels' form: each panel's codes into quads.
        wz_parallel_for(dev->ctx, panels, 1, [&](int64_t b, int64_t e, int) {
            // The conversion reorders bytes across the panel's columns, so it needs an untouched
            // source: each panel is copied out and then written back to its own place.
            std::vector<uint8_t> plain;
            for (int64_t p = b; p < e; p++) {
                uint8_t *d = dst + p * k * pb;
                plain.assign(d, d + k * pb);
                mm::quads_from_strided(type, plain.data(), k, block, d);
            }
        });
        // WeightView::at multiplies row offsets within a panel by 32 when this is set, so it may
        // be set only once every panel is converted.
        r->strided_quads = true;
    }
    return r;
}

wz_tensor *wz_convert_mat_strided(wz_tensor *t, int block) {
    WZ_PROF("wz_convert_mat_strided");
    const char *what = "wz_convert_mat_strided";
    wz_check_tensor(t, what);
    wz_refuse_graph(t, what);
    WZ_ASSERT(block == 32 || block == 64, "%s: block %d (32 or 64)", what, block);
    WZ_ASSERT(dims_used(t) <= 2, "%s: %d dimensions", what, t->n_dims);
    WZ_ASSERT(wz_traits(t->type).is_float || wz_traits(t->type).quantized, "%s: type %s", what,
              wz_type_name(t->type));
    if (t->strided_block == block) return t;
    WZ_ASSERT(!t->strided_block, "%s: already strided with block %d", what, t->strided_block);
    t = weight_ready(t);
    const int64_t m = t->ne[0], k = t->ne[1];
    const int64_t cb = k > 1 ? t->nb[1] : q::row_bytes(t->type, m);
    const int64_t m_bytes = q::row_bytes(t->type, m);
    const uint8_t *src = reinterpret_cast<const uint8_t *>(wz_data(t));
    // The reader may return pointers into t, so t is freed only after the copy is done.
    wz_tensor *r = wz_strided_from_columns(t->storage->dev, t->type, m, k, block,
                                           [&](int64_t i0, int64_t i1, uint8_t *buf) {
                                               // Tightly packed columns are used where they lie;
                                               // only gaps between columns make a copy into buf
                                               // necessary.
                                               if (cb == m_bytes) return src + i0 * cb;
                                               for (int64_t i = i0; i < i1; i++)
                                                   std::memcpy(buf + (i - i0) * m_bytes, src + i * cb,
                                                               size_t(m_bytes));
                                               return static_cast<const uint8_t *>(buf);
                                           });
    wz_free_tensor(t);
    return r;
}

wz_tensor *wz_convert_to_bf(wz_tensor *t, int type, int flags) {
    WZ_PROF("wz_convert_to_bf");
    (void)flags;  // one rounding mode: the per-block scale search
    wz_check_tensor(t, "wz_convert_to_bf");
    WZ_ASSERT(type >= WZ_TYPE_BF8 && type <= WZ_TYPE_BF8L_CPU, "wz_convert_to_bf: type %d", type);
    return wz_convert(wz_tensor_to_cpu_device(t), type);
}

// Multiplies the codes by their scales in f32, then converts the products to the new type. Both
// input tensors are freed on the way.
wz_tensor *wz_convert_from_old_bf(wz_tensor *i8, wz_tensor *next, int type) {
    WZ_PROF("wz_convert_from_old_bf");
    const char *what = "wz_convert_from_old_bf";
    wz_check_tensor(i8, what);
    WZ_ASSERT(next != nullptr, "%s: the scale tensor after '%s' is missing", what, "i8");
    wz_check_tensor(next, what);
    WZ_ASSERT(i8->type == WZ_TYPE_I8, "%s: codes of type %s", what, wz_type_name(i8->type));
    WZ_ASSERT(wz_traits(next->type).is_float, "%s: scales of type %s", what, wz_type_name(next->type));
    const int64_t m = i8->ne[0];
    const int64_t cols = wz_nelements(i8) / std::max<int64_t>(m, 1);
    const int64_t ns = next->ne[0];
    WZ_ASSERT(ns >= 1 && ns <= std::max<int64_t>(m, 1) && wz_nelements(next) == ns * cols,
              "%s: %lld scales per column for codes of (%lld, %lld)", what, (long long)ns,
              (long long)m, (long long)cols);
    // Rounded up, so the last scale of a column may cover fewer values: m = 10 with ns = 4 gives
    // blk = 3 and groups of 3, 3, 3 and 1.
    const int64_t blk = (m + ns - 1) / ns;  // values sharing one scale
    // Rejects counts that the rounding cannot reproduce: m = 10 with ns = 7 gives blk = 2, which
    // makes 5 groups, not 7.
    WZ_ASSERT((m + blk - 1) / blk == ns, "%s: %lld scales do not cut %lld values evenly", what,
              (long long)ns, (long long)m);
    wz_tensor *codes = wz_to_f32_contiguous(i8);
    wz_tensor *scales = wz_to_f32_contiguous(next);
    float *c = reinterpret_cast<float *>(wz_data(codes));
    const float *s = reinterpret_cast<const float *>(wz_data(scales));
    // With blk = 32, value 70 of a column takes scale 70 / 32 = 2 of that column.
    for (int64_t j = 0; j < cols; j++)
        for (int64_t i = 0; i < m; i++) c[j * m + i] *= s[j * ns + i / blk];
    wz_free_tensor(scales);
    wz_free_tensor(i8);
    wz_free_tensor(next);
    return wz_convert(codes, type);
}
