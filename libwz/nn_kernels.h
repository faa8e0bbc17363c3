// Internal kernels of the network operations: attention, normalisation,
// convolution, RWKV attention and the element-wise activations.
//
// These work on raw pointers with element strides and know nothing about
// tensor handles; nn_ops.cpp adapts the public wz_* entry points to them.
// Every kernel computes in single precision (reductions accumulate in f32 or
// better) and is deterministic: work is cut into tasks whose results do not
// depend on which thread runs them or how many threads there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "isa.h"

namespace wz::nn {

// Storage formats the kernels read and write directly.
enum class Elem : int { f32 = 0, bf16 = 1, f16 = 2 };

// Runs task(i) for i in [0, n); tasks may run on any thread in any order.
using Task = std::function<void(int64_t)>;
using ParallelFor = std::function<void(int64_t n, const Task& task)>;

// Runs every task on the calling thread.
void serial_for(int64_t n, const Task& task);

float load_elem(Elem e, const void* base, int64_t index);
void store_elem(Elem e, void* base, int64_t index, float v);
// dst[i] = src[i * stride] for i < n.
void load_row(Elem e, const void* src, int64_t stride, float* dst, int64_t n);
// dst[i * stride] = src[i] for i < n.
void store_row(Elem e, void* dst, int64_t stride, const float* src, int64_t n);
size_t elem_size(Elem e);

// ---------------------------------------------------------------------------
// Matrix product building block.
// C[M x N] = (accumulate ? C : 0) + A[M x K] * B[K x N], all row-major with
// the given row strides (in elements). Same result on every call with the
// same arguments; the instruction set is chosen once at start.
void gemm_f32(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
              const float* B, int64_t ldb, float* C, int64_t ldc, bool accumulate);

// Largest element of x[0..n) (-inf when n is 0 or all are -inf).
float row_max(const float* x, int64_t n);
// x[i] = exp(x[i] - m) for a finite m; returns the sum of the new values.
float exp_shift_sum(float* x, int64_t n, float m);
// y[i] = x[i] * a.
void scale_row(float* y, int64_t n, float a);
// Sum of a[i] * b[i].
float dot_f32(const float* a, const float* b, int64_t n);
// y[i] += a * x[i].
void axpy_f32(float* y, float a, const float* x, int64_t n);

// Instruction sets of the fast paths: the library's (isa.h).
using Isa = wz::Isa;
using wz::best_isa;
using wz::force_isa;
// The set the kernels here use: the library's, with the bf16 table's
// taken as the plain AVX-512 one (nothing here uses bf16 instructions).
Isa current_isa();

// ---------------------------------------------------------------------------
// Attention.
//
// A strided 4-D view: element (i0, i1, i2, i3) is at
// base + (i0*s[0] + i1*s[1] + i2*s[2] + i3*s[3]) elements.
struct View4 {
    const void* data = nullptr;
    Elem elem = Elem::f32;
    int64_t n[4] = {1, 1, 1, 1};
    int64_t s[4] = {0, 0, 0, 0};
};

// Masks (the low bits of the wz_fused_attention flags).
enum class AttnMask : int { bias = 1, none = 2, causal = 3 };

// One attention problem. q (d, H, Lq, R), k (d, Hkv, Lk, R), v (dv, Hkv, Lk, R)
// given as views in the heads-second order (the caller swaps axes 1 and 2 of
// the other layout); the bias, when present, is (Lb, 1, H) or (Lb, H) with
// element e = ((Lq + 128) & ~7) + k - l for key k and query l (so Lb is at
// least that offset plus Lk). Query head h
// uses key/value head h / (H / Hkv). The output is written through out_*:
// element (e, h, l, r) at out + e*os[0] + h*os[1] + l*os[2] + r*os[3].
struct AttnProblem {
    View4 q, k, v;
    const void* bias = nullptr;  // null: none
    Elem bias_elem = Elem::f32;
    int64_t bias_len = 0;        // Lb
    int64_t bias_head_stride = 0;
    void* out = nullptr;
    Elem out_elem = Elem::f32;
    int64_t os[4] = {0, 0, 0, 0};
};

// Checks the shapes of one problem; returns null when sound, else a message.
const char* attention_check(const AttnProblem& p, AttnMask mask);

// Computes every problem: out = softmax(scale * q.k + bias) v per query,
// block-wise with an online softmax (memory linear in Lk). A query that sees
// no key (all masked) gives zeros.
void attention(const AttnProblem* problems, int64_t n, float scale, AttnMask mask,
               const ParallelFor& pf);
// Tests only: problems of a few queries take the one-product-per-chunk form
// on every instruction set (the AVX-512 and AVX2 forms give the same bits
// faster).
void force_generic_decode(bool on);

// ---------------------------------------------------------------------------
// Normalisation. x and y are column-major: column c holds n elements at
// x + c*ldx (contiguous inside a column).
// center: (x - mean)/sqrt(var + eps) (biased variance); else x/sqrt(mean(x^2) + eps).
// Then *g (when given) and +b (when given).
void layer_norm(int64_t n, int64_t cols, const float* x, int64_t ldx, float* y, int64_t ldy,
                const float* g, const float* b, float eps, bool center, const ParallelFor& pf);

// x (C, S, N) contiguous: per image and group of C/G consecutive channels the
// mean and biased variance over (C/G)*S elements, then the per-channel affine.
void group_norm(int64_t C, int64_t S, int64_t N, int64_t G, const float* x, float* y,
                const float* g, const float* b, float eps, const ParallelFor& pf);

// ---------------------------------------------------------------------------
// Convolution in the channels-innermost layout.
// x (Cin, W, H, N) contiguous f32; w (Cin, KW, KH, Cout) contiguous f32
// (dimension 0 = input channels, then the tap along W, then along H, then the
// output channel); bias (Cout) or null; out (Cout, OW, OH, N) contiguous with
// OW = (W + pad_w0 + pad_w1 - dil_w*(KW-1) - 1)/stride_w + 1 and OH alike.
// Padding is zero; pad_*0 is before the first element, pad_*1 after the last.
struct ConvShape {
    int64_t cin = 0, w = 0, h = 1, n = 1;
    int64_t cout = 0, kw = 1, kh = 1;
    int64_t pad_w0 = 0, pad_w1 = 0, pad_h0 = 0, pad_h1 = 0;
    int64_t stride_w = 1, stride_h = 1, dil_w = 1, dil_h = 1;
    int64_t out_w() const;
    int64_t out_h() const;
};
const char* conv_check(const ConvShape& s);
// The weights may be f32, bf16 or f16 (w_elem); they are converted while
// they are packed.
void conv2d(const ConvShape& s, const float* x, const void* w, const float* bias, float* out,
            const ParallelFor& pf, Elem w_elem = Elem::f32);

// Nearest-neighbour upsampling by an integer factor along dimensions 1 and 2
// of (C, W, H, N): out (C, W*f, H*f, N).
void upsample_nearest(int64_t C, int64_t W, int64_t H, int64_t N, int64_t f, const float* x,
                      float* out, const ParallelFor& pf);

// ---------------------------------------------------------------------------
// RWKV attention, the numerically stable recurrence. k and v (D, T, B)
// contiguous (position t of row b at column t + T*b); states aa, bb, pp
// (D, B) contiguous f32, updated in place;
// u = time_first (D), w = time_decay (D, already negative). out (D, T, B).
void rwkv_att(int64_t D, int64_t T, int64_t B, const float* k, const float* v, float* aa,
              float* bb, float* pp, const float* u, const float* w, float* out,
              const ParallelFor& pf);

// ---------------------------------------------------------------------------
// Element-wise helpers on contiguous f32 arrays.
float gelu(float x);  // tanh form: 0.5x(1 + tanh(sqrt(2/pi)(x + 0.044715x^3)))
float sigmoid(float x);
// Rows of the same, vectorised: y[i] = gelu(x[i]); y[i] = x[i] * sigmoid(beta
// x[i]) (swish); y[i] = sigmoid(x[i]). y may be x.
void gelu_row(const float* x, float* y, int64_t n);
void swish_row(const float* x, float* y, int64_t n, float beta);
void sigmoid_row(const float* x, float* y, int64_t n);
// Rotary product of pairs (a, b) with coefficients (cos, sin):
// (a cos - b sin, a sin + b cos). layout 0: pairs (2i, 2i+1); layout 1:
// pairs (i, i + n/2). conj negates the sine. n is even.
void cmul_row(int64_t n, const float* x, const float* c, float* y, int layout, bool conj);

}  // namespace wz::nn
