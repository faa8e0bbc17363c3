// Internal: matrix-product kernels over raw pointers, one table per
// instruction set, chosen once from the CPU's features.
//
// A weight matrix W has m rows (dimension 0, the outputs) and k columns
// (dimension 1, the inputs); column i holds W(0..m-1, i). The kernels read
// W in units of "chunks": up to 32·NB consecutive rows of one panel, given by
// the address of their first row in column 0 and the byte distance between
// columns. In the plain layout a panel is the whole matrix and the column
// distance is row_bytes(type, m); in the strided layout (see
// matmul.cpp: wz_convert_mat_strided) the rows are cut into panels of 32 or
// 64 rows, each panel stored column after column, so one panel is one
// contiguous stream.
//
// Products are computed in single precision. The order of additions for an
// output element depends only on the kernel table and the shapes, never on
// the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "isa.h"
#include "quant.h"

namespace wz::mm {

using Isa = wz::Isa;

struct Kernels {
    Isa isa;
    const char* name;
    int mr;          // rows of the micro-kernel (16 or 32; packing works on 32)
    int nr;          // columns of the micro-kernel
    int gemv_nb;     // most 32-row blocks gemv handles in one pass
    int kc;          // depth of a k block in the f32 micro-kernel (multiple of 32)
    int kc_bf16;     // same for the bf16 micro-kernel (0: no bf16 kernel)

    // y[r] = sum_i W(r, i) x[i] for r < rows; rows is a multiple of 32 and at
    // most 32·gemv_nb, except for float types where it may be any count.
    void (*gemv)(int type, const uint8_t* p, int64_t cs, int rows, int64_t k, const float* x,
                 float* y);
    // Plain layout, long runs: y[r] += sum_i W(r, i) x[i] for r < rows (any
    // count; quantized columns hold whole blocks). The
    // columns are read a few at a time over all the rows, so each column's
    // run of rows is one sequential stream; per output the columns are
    // added in order.
    void (*gemv_acc)(int type, const uint8_t* p, int64_t cs, int rows, int64_t k, const float* x,
                     float* y);
    // Dot form: y[r] = sum_i C_r(i) x[i] for r < cnt, where C_r is the
    // column at p + r·cs holding k values of `type`. x holds k values padded
    // with zeros to a multiple of 32.
    void (*gemv_t)(int type, const uint8_t* p, int64_t cs, int cnt, int64_t k, const float* x,
                   float* y);
    // Packs `rows` (<= 32) rows of kc columns into 32/mr panels of [kc][mr]
    // floats, rows past `rows` zero.
    void (*pack_a)(int type, const uint8_t* p, int64_t cs, int rows, int64_t kc, float* dst);
    // Same for the dot form: output row r is column p + r·cs, and the block
    // covers its values k0 .. k0+kc-1 (k0 a multiple of 32, kc <= k - k0).
    void (*pack_at)(int type, const uint8_t* p, int64_t cs, int64_t k0, int rows, int64_t kc,
                    float* dst);
    // C[r + j·ldc] += sum_kk A[kk·mr + r] B[kk·nr + j], r < mr, j < nr.
    void (*kernel_f32)(const float* A, const float* B, int64_t kc, float* C, int64_t ldc);
    // bf16 pairs: A2 [kc/2][mr] (two rows of k in one 32-bit lane), B2 [kc/2][nr].
    void (*pairs_a)(const float* A, int64_t kc, int mr, uint32_t* dst);  // from pack_a output
    void (*kernel_bf16)(const uint32_t* A2, const uint32_t* B2, int64_t kc, float* C,
                        int64_t ldc);
    // A few columns at once (n from 1 to kFewCols), rows as for gemv: X
    // interleaved (step i's n values at xt + kFewCols·i; only those are
    // read; null for the types of i8_types) and column by column (column j's k values at x + j·ldx; only
    // those are read), column j of Y at y + j·ldy. The weights are read
    // once for all columns, and each column gets the bits gemv gives it
    // alone. Null: gemv once per column. Used for the strided layout (the
    // plain layout's single-column product sums with gemv_acc, and so do its
    // few-column products, column by column over rows held in the cache).
    void (*gemv_few)(int type, const uint8_t* p, int64_t cs, int rows, int64_t k, int n,
                     const float* xt, const float* x, int64_t ldx, float* y, int64_t ldy);
    // Plain layout, a few columns (n from 1 to kFewCols): y_j += W x_j for
    // column j of X at x + j·ldx and of Y at y + j·ldy, each column with
    // the operations gemv_acc gives it alone, the weights decoded once for
    // all. Null: gemv_acc once per column.
    void (*gemv_acc_few)(int type, const uint8_t* p, int64_t cs, int rows, int64_t k, int n, const float* x,
                         int64_t ldx, float* y, int64_t ldy) = nullptr;
    // Dot form of a few columns (n from 1 to kFewCols), for the dot-form
    // types of i8_types: y[r + j·ldy] = sum_i C_r(i) x_j(i), column j of X
    // at x + j·ldx (k values padded with zeros to a multiple of 32). Each
    // column gets the bits gemv_t gives it alone. Null: products of more
    // than one column take the matrix product.
    void (*gemv_t_few)(int type, const uint8_t* p, int64_t cs, int cnt, int64_t k, int n, const float* x,
                       int64_t ldx, float* y, int64_t ldy) = nullptr;
    // Types (bit 1 << type) whose gemv and gemv_few (blocks along the rows)
    // or gemv_t and gemv_t_few (blocks along the inputs) take the inputs in
    // 8-bit integers (kernels_int8.inc): the scaled inputs z (d·x, or x) of
    // 32 steps of a block are rounded to multiples of s = max |z| / 127, so
    // row r may differ from the float form by sum_i |level(r, i)|·s/2 (d·x)
    // or sum_i |W(r, i)|·s/2 (x).
    uint32_t i8_types = 0;
    // Those of i8_types whose products of more than kFewCols columns in the
    // strided layout take gemv_few too, kFewCols columns at a time (where
    // the integer form is faster than the matrix product of floats).
    uint32_t i8_wide_types = 0;
    // Whether gemv, gemv_few and pack_a take kBf4Quads and kBf8Quads, the
    // forms of bf4 and bf8 in the strided layout wz_convert_mat_strided
    // makes where such a table is in use (every table but the scalar one,
    // which hands products of such matrices to the AVX2 table). Every table
    // gives them the same bits.
    bool quads = false;
};

// bf4 in the strided layout with its codes in quads (the integer kernels'
// form, made when the columns are a multiple of 32): a panel's columns in groups
// of 32; per group and 32-row block, kBf4QuadBytes: the 32 scales of the
// steps, then per quad of four steps two runs of 32 bytes, Q0 and Q1, where
// byte 4L + j of Q0 is code byte R(L) of step 4·quad + j and byte 4L + j of
// Q1 is code byte R(L) + 4 (R(L) = L for L < 4, L + 4 from 4 on): masking
// and shifting Q0 and Q1 gives each row's four codes in one 32-bit lane.
// The bytes are those of the plain strided layout, in another order.
constexpr int kBf4Quads = 31;  // the kernels' type code; the tensor stays bf4
constexpr int64_t kBf4QuadBytes = 32 * 18;
// bf8 likewise: per group and block the 32 scales, then per quad four runs
// of 32 bytes, run e holding in its 32-bit lane L the four codes of row
// R(L) + (0, 4, 16, 20)[e].
constexpr int kBf8Quads = 30;
constexpr int64_t kBf8QuadBytes = 32 * 34;

// Most columns of a product that takes the few-column path (gemv_few); wider
// products are cut into tiles.
constexpr int kFewCols = 8;

// Runs task(i) for i in [0, n); tasks may run on any thread in any order.
using Task = std::function<void(int64_t)>;
using ParallelFor = std::function<void(int64_t n, const Task& task)>;
void serial_for(int64_t n, const Task& task);

// The library's instruction set (isa.h) chooses the table.
using wz::best_isa;
using wz::current_isa;
using wz::default_isa;
using wz::force_isa;
using wz::isa_name;
// The table in use: that of current_isa().
const Kernels& kernels();

// The tables; the ones this build could not compile are null.
extern const Kernels kScalarKernels;
const Kernels* avx2_kernels();
const Kernels* avx512_kernels(bool bf16);

// A weight matrix as the kernels see it.
struct WeightView {
    int type = 0;
    const uint8_t* data = nullptr;
    int64_t m = 0, k = 0;   // rows (dimension 0) and columns
    int64_t panel = 0;      // 0: plain layout; else rows per panel (32 or 64)
    int64_t col_bytes = 0;  // plain: bytes between columns (may exceed row_bytes(m))
    bool quads = false;     // bf4 or bf8 strided in quads (kBf4Quads, kBf8Quads)

    // The type the kernels are given.
    int kernel_type() const { return !quads ? type : type == quant::T_BF8 ? kBf8Quads : kBf4Quads; }

    // Column stride of the chunk holding row o.
    int64_t cs() const;
    // Address of row o (a multiple of 32 for quantized types) in column 0
    // (quads: of row o's block in the first group; group g lies 32·g·cs()
    // further).
    const uint8_t* at(int64_t o) const;
    // Rows from o to the end of o's panel.
    int64_t rows_in_panel(int64_t o) const;
};

// Y = alpha·op(W)·X + bias, all in f32 except W.
// op(W) = W (trans false; output rows m, depth k) or the dot form (trans
// true: W's columns are the outputs, output rows = w.k, depth = w.m).
// X: depth × n, column j at x + j·ldx. Y: column j at y + j·ldy.
// bias: null, a vector of the output rows (ldb 0) or a matrix (column j at
// bias + j·ldb). y may alias bias exactly (same pointer and ldb == ldy).
struct Gemm {
    WeightView w;
    bool trans = false;
    const float* x = nullptr;
    int64_t ldx = 0;
    int64_t n = 0;
    float* y = nullptr;
    int64_t ldy = 0;
    float alpha = 1.0f;
    const float* bias = nullptr;
    int64_t ldb = 0;
    // bf16 storage in place of f32 (null: not used): X's columns at x16 +
    // j·ldx, the bias at b16 (with ldb), Y rounded to nearest even at y16 +
    // j·ldy. The results are those of the f32 form on the same values.
    const uint16_t* x16 = nullptr;
    const uint16_t* b16 = nullptr;
    uint16_t* y16 = nullptr;
};

// The strided layout: rows cut into panels of `panel` rows (the last one
// padded with zeros), each panel stored column after column.
int64_t strided_bytes(int type, int64_t m, int64_t k, int64_t panel);
void pack_strided(int type, const uint8_t* src, int64_t src_col_bytes, int64_t m, int64_t k,
                  int64_t panel, uint8_t* dst);
// Back to the plain layout (columns row_bytes(type, m) apart).
void unpack_strided(int type, const uint8_t* src, int64_t m, int64_t k, int64_t panel,
                    uint8_t* dst);
// One panel of bf4 or bf8 in the strided layout (k columns, a multiple of
// 32) into quads and back.
void quads_from_strided(int type, const uint8_t* src, int64_t k, int64_t panel, uint8_t* dst);
void strided_from_quads(int type, const uint8_t* src, int64_t k, int64_t panel, uint8_t* dst);
// One group of 32 steps of one 32-row block in quads (at q) into the plain
// strided layout (its first step at c, steps cs apart).
void strided_group_from_quads(int type, const uint8_t* q, uint8_t* c, int64_t cs);

// Every column of Y is computed by the same sequence of operations wherever
// it lies in the product, so a batch gives each of its entries the result it
// would have alone.
void gemm(const Gemm& g, const ParallelFor& par, const Kernels& kt = kernels());

}  // namespace wz::mm
