// Element-wise arithmetic with broadcasting, logarithm, softmax, sum,
// masked fill.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "wz_impl.h"
#include "wz_grad.h"

namespace {

// Loads the row of x that meets output row (i1, i2, i3) of n0 elements,
// repeating x along its size-1 dimensions.
void load_bcast_row(const wz_tensor *x, int64_t i1, int64_t i2, int64_t i3, int64_t n0, float *dst) {
    // A size-1 dimension adds no offset, so each output index along it lands on the same row of x.
    // The nb strides are in bytes, hence the char pointer.
    const char *p = wz_data(x) + (x->ne[1] == 1 ? 0 : i1 * x->nb[1]) +
                    (x->ne[2] == 1 ? 0 : i2 * x->nb[2]) + (x->ne[3] == 1 ? 0 : i3 * x->nb[3]);
    // Stride 0 makes the loader read one element n0 times. Unlike nb, this stride counts elements.
    int64_t s0 = x->ne[0] == 1 ? 0 : wz_stride_el(x, 0);
    wz_load_f32(x->type, p, s0, dst, n0);
}

// Gate for the operands of the direct paths below: past it, t is neither quantized nor
// strided_block, and graph tensors have been refused.
void check_plain(const wz_tensor *t, const char *what) {
    wz_check_tensor(t, what);
    wz_refuse_graph(t, what); // operations with a backward rule record before they get here
    WZ_ASSERT(!wz_traits(t->type).quantized && !t->strided_block, "%s: %s operand", what,
              wz_type_name(t->type));
}

int64_t rows_of(const int64_t *ne) { return ne[1] * ne[2] * ne[3]; }

// Inverse of r = i1 + ne[1] * (i2 + ne[2] * i3). With ne[1] = 3 and ne[2] = 4, row 17 gives i1 =
// 2, i2 = 1, i3 = 1. Both divisors must be nonzero, which holds inside the row loops because
// rows_of is 0 when any of these dimensions is 0.
void split_row(const int64_t *ne, int64_t r, int64_t &i1, int64_t &i2, int64_t &i3) {
    i1 = r % ne[1];
    r /= ne[1];
    i2 = r % ne[2];
    i3 = r / ne[2];
}

// Rows per parallel chunk, aiming at about 16384 elements: n0 = 4096 gives 4 rows, n0 = 100000
// gives 1. The inner max avoids dividing by zero for empty rows, the outer one keeps the grain at
// 1 or more.
int64_t grain_for(int64_t n0) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(n0, 1)); }

// Brings a and b to a common shape.  Returns the result geometry and which
// operand gives the result's type; b may be replaced by a reshaped handle.
struct binary_plan {
    int64_t ne[WZ_MAX_DIMS];
    int n_dims;
    int type;
};

// b is taken by reference so that the caller goes on to read and free the reshaped handle, not the
// one it passed in.
binary_plan plan_binary(wz_tensor *a, wz_tensor *&b, const char *what) {
    binary_plan p{};
    const int64_t na = wz_nelements(a), nb = wz_nelements(b);
    bool same = true;
    for (int i = 0; i < WZ_MAX_DIMS; i++) same = same && a->ne[i] == b->ne[i];
    // This test comes before broadcasting and wins over it: shapes (3, 1) and (1, 3) pair up as
    // three elements in a's shape and do not expand to (3, 3).
    if (!same && na == nb) {
        // Equal counts, different shapes: element by element in logical order.
        b = wz_reshape(b, a->n_dims, a->ne);
        same = true;
    }
    if (same) {
        std::memcpy(p.ne, a->ne, sizeof p.ne);
        p.n_dims = a->n_dims;
        p.type = a->type;
        return p;
    }
    bool a_full = true, b_full = true;
    for (int i = 0; i < WZ_MAX_DIMS; i++) {
        WZ_ASSERT(a->ne[i] == b->ne[i] || a->ne[i] == 1 || b->ne[i] == 1,
                  "%s: shapes (%lld, %lld, %lld, %lld) and (%lld, %lld, %lld, %lld) do not match", what,
                  (long long)a->ne[0], (long long)a->ne[1], (long long)a->ne[2], (long long)a->ne[3],
                  (long long)b->ne[0], (long long)b->ne[1], (long long)b->ne[2], (long long)b->ne[3]);
        p.ne[i] = std::max(a->ne[i], b->ne[i]);
        // Size 0 against size 1 passes the assertion, but max would give 1; the result has to be
        // empty instead.
        if (a->ne[i] == 0 || b->ne[i] == 0) p.ne[i] = 0;
        a_full = a_full && a->ne[i] == p.ne[i];
        b_full = b_full && b->ne[i] == p.ne[i];
    }
    // b's type is used only when a is broadcast and b already has the full result shape. If both
    // are broadcast, as with (4, 1) and (1, 3) giving (4, 3), a's type is used.
    p.type = (!a_full && b_full) ? b->type : a->type;
    p.n_dims = std::max(a->n_dims, b->n_dims);
    return p;
}

// Consumes both operands. Rows are widened to float, combined by op and stored in the type chosen
// by plan_binary.
template <class Op>
wz_tensor *binary_op(wz_tensor *a, wz_tensor *b, const char *what, Op op) {
    WZ_PROF(what);
    check_plain(a, what);
    check_plain(b, what);
    binary_plan p = plan_binary(a, b, what);
    wz_tensor *r = wz_tensor_alloc(a->storage->dev, p.type, p.n_dims, p.ne, false, what);
    const int64_t n0 = p.ne[0];
    wz_parallel_for(wz_ctx(r), rows_of(p.ne), grain_for(n0), [&](int64_t beg, int64_t end, int) {
        // Allocated inside the lambda, so concurrent ranges do not share scratch rows; x holds the
        // first operand and then the result.
        std::vector<float> x(static_cast<size_t>(n0)), y(static_cast<size_t>(n0));
        for (int64_t row = beg; row < end; row++) {
            int64_t i1, i2, i3;
            split_row(p.ne, row, i1, i2, i3);
            load_bcast_row(a, i1, i2, i3, n0, x.data());
            load_bcast_row(b, i1, i2, i3, n0, y.data());
            for (int64_t i = 0; i < n0; i++) x[size_t(i)] = op(x[size_t(i)], y[size_t(i)]);
            wz_store_row(r, i1, i2, i3, x.data());
        }
    });
    // Freed only after the parallel loop, since its lambda reads a and b through captured
    // references.
    wz_free_tensor(a);
    wz_free_tensor(b);
    return r;
}

// Consumes t. The result keeps t's shape and type, whatever op returns.
template <class Op>
wz_tensor *unary_op(wz_tensor *t, const char *what, Op op) {
    WZ_PROF(what);
    check_plain(t, what);
    wz_tensor *r = wz_tensor_alloc(t->storage->dev, t->type, t->n_dims, t->ne, false, what);
    const int64_t n0 = t->ne[0];
    wz_parallel_for(wz_ctx(r), rows_of(t->ne), grain_for(n0), [&](int64_t beg, int64_t end, int) {
        std::vector<float> x(static_cast<size_t>(n0));
        for (int64_t row = beg; row < end; row++) {
            int64_t i1, i2, i3;
            split_row(t->ne, row, i1, i2, i3);
            wz_load_row(t, i1, i2, i3, x.data());
            for (auto &v : x) v = op(v);
            wz_store_row(r, i1, i2, i3, x.data());
        }
    });
    wz_free_tensor(t);
    return r;
}

} // namespace

// One graph operand is enough to take the recording route. The test must come first, because
// check_plain refuses graph tensors.
wz_tensor *wz_add(wz_tensor *a, wz_tensor *b) {
    if (wz_graph_on(a) || wz_graph_on(b)) return wz_grad_binary(WZ_GOP_ADD, a, b);
    return binary_op(a, b, "wz_add", [](float x, float y) { return x + y; });
}
wz_tensor *wz_sub(wz_tensor *a, wz_tensor *b) {
    if (wz_graph_on(a) || wz_graph_on(b)) return wz_grad_binary(WZ_GOP_SUB, a, b);
    return binary_op(a, b, "wz_sub", [](float x, float y) { return x - y; });
}
wz_tensor *wz_mul(wz_tensor *a, wz_tensor *b) {
    if (wz_graph_on(a) || wz_graph_on(b)) return wz_grad_binary(WZ_GOP_MUL, a, b);
    return binary_op(a, b, "wz_mul", [](float x, float y) { return x * y; });
}
// There is no recording branch here or in wz_min, so graph operands reach the refusal in
// check_plain. With fmax and fmin, a NaN in one operand yields the other operand's value.
wz_tensor *wz_max(wz_tensor *a, wz_tensor *b) {
    return binary_op(a, b, "wz_max", [](float x, float y) { return std::fmax(x, y); });
}
wz_tensor *wz_min(wz_tensor *a, wz_tensor *b) {
    return binary_op(a, b, "wz_min", [](float x, float y) { return std::fmin(x, y); });
}

// No clamping: zero gives minus infinity and negative input gives NaN before the store into t's
// type.
wz_tensor *wz_log(wz_tensor *t) {
    if (wz_graph_on(t)) return wz_grad_unary(WZ_GOP_LOG, t, 0.0f);
    return unary_op(t, "wz_log", [](float x) { return std::log(x); });
}

// Normalizes each row along dimension 0 independently and consumes t.
wz_tensor *wz_soft_max(wz_tensor *t) {
    if (wz_graph_on(t)) return wz_grad_soft_max(t);
    const char *what = "wz_soft_max";
    WZ_PROF(what);
    check_plain(t, what);
    wz_tensor *r = wz_tensor_alloc(t->storage->dev, t->type, t->n_dims, t->ne, false, what);
    const int64_t n0 = t->ne[0];
    wz_parallel_for(wz_ctx(r), rows_of(t->ne), grain_for(n0), [&](int64_t beg, int64_t end, int) {
        std::vector<float> x(static_cast<size_t>(n0));
        for (int64_t row = beg; row < end; row++) {
            int64_t i1, i2, i3;
            split_row(t->ne, row, i1, i2, i3);
            wz_load_row(t, i1, i2, i3, x.data());
            float m = -std::numeric_limits<float>::infinity();
            // NaN needs its own flag because std::max(m, v) would keep m and hide it.
            bool nan = false;
            for (float v : x) {
                if (std::isnan(v)) nan = true;
                else m = std::max(m, v);
            }
            // A row that contains NaN, or has nothing above minus infinity, becomes all zeros
            // instead of a distribution.
            if (nan || !(m > -std::numeric_limits<float>::infinity())) {
                std::fill(x.begin(), x.end(), 0.0f);
            } else {
                double s = 0;
                for (auto &v : x) {
                    // Subtracting the maximum keeps exp from overflowing: {1000, 1000} becomes {1,
                    // 1}, s = 2, and each output is 0.5. For a finite maximum, s is at least 1, so
                    // the division below is well defined.
                    v = std::exp(v - m);
                    s += v;
                }
                const float inv = float(1.0 / s);
                for (auto &v : x) v *= inv;
            }
            wz_store_row(r, i1, i2, i3, x.data());
        }
    });
    wz_free_tensor(t);
    return r;
}

// Adds everything on the calling thread into a double, which loses less precision than a float
// total. An empty tensor gives 0, and t is consumed.
wz_tensor *wz_sum(wz_tensor *t) {
    if (wz_graph_on(t)) return wz_grad_sum(t);
    const char *what = "wz_sum";
    WZ_PROF(what);
    check_plain(t, what);
    const int64_t n0 = t->ne[0];
    std::vector<float> x(static_cast<size_t>(n0));
    double s = 0;
    for (int64_t row = 0; row < rows_of(t->ne); row++) {
        int64_t i1, i2, i3;
        split_row(t->ne, row, i1, i2, i3);
        wz_load_row(t, i1, i2, i3, x.data());
        for (float v : x) s += v;
    }
    // Non-float input is summed into an F32 result; float types keep their own type.
    int type = wz_traits(t->type).is_float ? t->type : WZ_TYPE_F32;
    int64_t one = 1;
    wz_tensor *r = wz_tensor_alloc(t->storage->dev, type, 1, &one, false, what);
    float v = float(s);
    wz_store_f32(type, wz_data(r), 1, &v, 1);
    wz_free_tensor(t);
    return r;
}

// Consumes t and mask. Only the mask may broadcast, so the result always has t's shape and type.
wz_tensor *wz_masked_fill(wz_tensor *t, wz_tensor *mask, float value, int flags) {
    const char *what = "wz_masked_fill";
    WZ_PROF(what);
    check_plain(t, what);
    check_plain(mask, what);
    for (int i = 0; i < WZ_MAX_DIMS; i++)
        WZ_ASSERT(mask->ne[i] == t->ne[i] || mask->ne[i] == 1,
                  "%s: mask dimension %d is %lld, tensor %lld", what, i, (long long)mask->ne[i],
                  (long long)t->ne[i]);
    wz_tensor *r = wz_tensor_alloc(t->storage->dev, t->type, t->n_dims, t->ne, false, what);
    const int64_t n0 = t->ne[0];
    // Bit 0 of flags selects filling where the mask is zero.
    const bool invert = flags & 1;
    wz_parallel_for(wz_ctx(r), rows_of(t->ne), grain_for(n0), [&](int64_t beg, int64_t end, int) {
        std::vector<float> x(static_cast<size_t>(n0)), m(static_cast<size_t>(n0));
        for (int64_t row = beg; row < end; row++) {
            int64_t i1, i2, i3;
            split_row(t->ne, row, i1, i2, i3);
            wz_load_row(t, i1, i2, i3, x.data());
            load_bcast_row(mask, i1, i2, i3, n0, m.data());
            // The inequality acts as an exclusive or: a mask value of 0 with invert set gives
            // false != true, so the element is filled; a nonzero value then leaves it alone.
            for (int64_t i = 0; i < n0; i++)
                if ((m[size_t(i)] != 0.0f) != invert) x[size_t(i)] = value;
            wz_store_row(r, i1, i2, i3, x.data());
        }
    });
    wz_free_tensor(t);
    wz_free_tensor(mask);
    return r;
}
