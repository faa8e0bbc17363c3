// wz.h - libwz, the suite's tensor library (the one public header).
//
// Overview
// --------
// libwz computes on tensors: n-dimensional arrays (1 to WZ_MAX_DIMS dimensions)
// of one element type, living on a device of a context.
//
// * Context: created with a thread count; it owns a pool of worker threads
//   that every operation on its tensors uses, and the devices made on it.
//   All calls on one context come from one thread (the programs are
//   single-threaded); the pool works inside the calls.
// * Devices: the CPU device.  This build has no CUDA support:
//   wz_new_cuda_device returns null and wz_last_error() says why.
// * Dimension order: dimension 0 is innermost (elements of dimension 0 are
//   adjacent in a contiguous tensor).  A weight matrix is (n_out, n_in):
//   element (o, i) sits at o + n_out * i.  Sizes and indices are 64-bit;
//   axes, flags and counts are int.  Unused trailing dimensions have size 1.
// * Storage and views: a tensor handle refers to reference-counted storage
//   with a byte offset and a byte stride per dimension (stride 0 along a
//   broadcast dimension).  Views (wz_slice_alias, the reshapes,
//   wz_resize_alias, wz_resize_alias_1, wz_split_2) share storage, write
//   through, and stay valid after the handle they came from is freed (a
//   reshape of a non-contiguous tensor views a contiguous copy).
//   Every computed result is a new contiguous tensor.
//
// The consuming rule
// ------------------
// A tensor handle has one holder.  Every operation that computes a tensor
// from tensor operands CONSUMES the handles passed to it (also the four
// handles of every wz_fused_attention item; the caller frees only the item
// array with wz_free).  A caller that still needs a tensor passes a second
// handle: wz_dup_tensor(t).  Null handles are accepted where an operand is
// optional (biases); wz_dup_tensor(null) is null; wz_free_tensor(null) does
// nothing.  The declarations below say which calls keep their handles with
// the caller ([keeps]/[keep]) and which consume them ([consumes]/[consume]);
// accessors, copies, fills, element access, wz_same_shape, wz_dump_tensor,
// the constructors that take only shape, type or device from a tensor, the
// source of wz_slice_alias, wz_topk, parameter registration, wz_update_param
// and wz_save_param keep theirs.
//
// Checked mode
// ------------
// In checked mode (on in builds with tests, see wz_set_checked_mode) the
// context counts live handles and storage: wz_context_end reports leaked
// handles, and a double free or any use of a freed handle stops the
// program with an assertion message.
//
// Errors
// ------
// Broken invariants (wrong shapes, out-of-range indices, freed handles)
// stop the program with "libwz: assertion failed: <expression> (<file>:<line>)"
// plus a description.  Functions that read outside data (parameter files)
// report errors as documented per function.
//
// Example (compiled and run as a test in libwz/tests/wz_example_test.cpp):
//
//   wz_context *ctx = wz_context_init(2);
//   wz_device *cpu = wz_new_cpu_device(ctx);
//   wz_tensor *a = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 3, 2);  // zero-filled
//   wz_tensor_set_f32(a, 1.5f);                               // [keeps]
//   wz_tensor *b = wz_add(wz_dup_tensor(a), wz_new_f32(cpu, 2.0f));
//   float x = wz_get1_f32_1d(b, 5);                           // 3.5
//   wz_free_tensor(a);
//   wz_free_tensor(b);
//   wz_context_end(ctx);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Element types.  The codes are stored in parameter files: never renumber.
enum {
    WZ_TYPE_F32 = 0,       // 32-bit IEEE float
    WZ_TYPE_BF16 = 1,      // bfloat16 (top half of an f32), round to nearest even
    WZ_TYPE_F16 = 2,       // IEEE half, round to nearest even, subnormals kept
    WZ_TYPE_I8 = 3,        // signed byte (also the first half of the old quantized pair)
    WZ_TYPE_I32 = 5,       // signed 32-bit integer (token ids, indices)
    WZ_TYPE_U8 = 6,        // unsigned byte (pixels, masks, byte blobs)
    WZ_TYPE_BF8 = 11,      // 8-bit block-quantized matrix
    WZ_TYPE_BF4 = 12,      // 4-bit block-quantized matrix
    WZ_TYPE_BF3 = 13,      // 3-bit block-quantized matrix
    WZ_TYPE_BF8L_GPU = 14, // 8-bit quantized, stored transposed (n_in, n_out); file form
    WZ_TYPE_BF8L_CPU = 15, // as 14, the CPU kernels' variant
    WZ_TYPE_COUNT = 16     // one past the largest code (codes 4, 7-10 are unused)
};

enum { WZ_MAX_DIMS = 4 };

// ---------------------------------------------------------------------------
// Opaque handles.
struct wz_context;   // thread pool, devices, checked-mode bookkeeping
struct wz_device;    // a CPU (or, in other builds, CUDA) device
struct wz_tensor;    // one handle of a tensor (see the consuming rule)
struct wz_rnd;       // a device random generator (normal fills)
struct wz_optimizer; // training optimiser (Adam)

// ---------------------------------------------------------------------------
// Contexts, devices, memory.

// A context with a pool of n_threads threads in all (the calling thread
// included); n_threads < 1 counts as 1.
wz_context *wz_context_init(int n_threads);
// Ends the context: releases its devices and pool.  In checked mode it
// reports every tensor handle and storage still alive on stderr (and
// stops the program when the mode is WZ_CHECKED_FATAL).
void wz_context_end(wz_context *ctx);
int wz_context_get_n_threads(const wz_context *ctx);
// The number of threads this process may run on (at least 1).
int wz_get_n_available_threads(void);

// Checked mode for contexts made after the call: WZ_CHECKED_OFF, _REPORT
// (leaks printed at wz_context_end) or _FATAL (leaks printed, then abort).
// Double frees and uses after free always assert while checking is on.
// The default is WZ_CHECKED_FATAL in builds with tests, else OFF.
enum { WZ_CHECKED_OFF = 0, WZ_CHECKED_REPORT = 1, WZ_CHECKED_FATAL = 2 };
void wz_set_checked_mode(int mode);
int wz_get_checked_mode(void);
// Live tensor handles / storage blocks of the context (checked mode only;
// -1 when not checking).
int64_t wz_context_get_live_tensors(const wz_context *ctx);
int64_t wz_context_get_live_storage(const wz_context *ctx);

// Devices belong to their context and are released by wz_context_end.
wz_device *wz_new_cpu_device(wz_context *ctx);
// Returns null: this build has no CUDA support (wz_last_error() holds
// "no CUDA device is available in this build").
wz_device *wz_new_cuda_device(wz_context *ctx, int index);
int wz_device_is_cpu(const wz_device *dev);
wz_context *wz_device_get_context(const wz_device *dev);
// Message of the last failed call that reports through it (per thread).
const char *wz_last_error(void);

// Bytes of tensor storage currently allocated on the device.
int64_t wz_get_allocated_memory_size(wz_device *dev);
// Peak of the above.  flags 1: the peak over the device's life; flags 0:
// the same, and the peak then restarts from the current size.
int64_t wz_get_max_allocated_memory_size(wz_device *dev, int flags);

// Host heap with 64-byte alignment; compatible with the standard free().
// wz_malloc(0) returns a valid block.  Running out of memory stops the
// program with a message.  wz_free(null) does nothing.
void *wz_malloc(size_t size);
void *wz_mallocz(size_t size);
void wz_free(void *p);
// A function called when the heap runs out, before the message is printed
// and the program ends (a program that keeps a line open on standard
// output, such as a progress line ended by a carriage return, ends it
// there, so that the message stands on a line of its own); null for none.
// It may run on any thread.  A hook that ends the program itself (with the
// program's own out-of-memory line) takes the message's place.
void wz_set_out_of_memory_hook(void (*hook)(void));

// Prints a table of every operation run so far in this process: calls and
// total time (stderr).
void wz_prof_dump(void);

// ---------------------------------------------------------------------------
// Tensor creation and lifetime.  The _1d.._4d forms and
// wz_new_tensor_from_tensor zero-fill; the _nz forms leave the contents
// undefined.

wz_tensor *wz_new_tensor(wz_device *dev, int type, int n_dims, const int64_t *dims);
wz_tensor *wz_new_tensor_nz(wz_device *dev, int type, int n_dims, const int64_t *dims);
wz_tensor *wz_new_tensor_1d(wz_device *dev, int type, int64_t n0);
wz_tensor *wz_new_tensor_2d(wz_device *dev, int type, int64_t n0, int64_t n1);
wz_tensor *wz_new_tensor_3d(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2);
wz_tensor *wz_new_tensor_4d(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2,
                            int64_t n3);
wz_tensor *wz_new_tensor_1d_nz(wz_device *dev, int type, int64_t n0);
wz_tensor *wz_new_tensor_2d_nz(wz_device *dev, int type, int64_t n0, int64_t n1);
wz_tensor *wz_new_tensor_3d_nz(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2);
wz_tensor *wz_new_tensor_4d_nz(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2,
                               int64_t n3);
// Same shape, type and device as t, contiguous. [keeps t]
wz_tensor *wz_new_tensor_from_tensor(wz_tensor *t);
wz_tensor *wz_new_tensor_from_tensor_nz(wz_tensor *t);
// One-element tensors: f32 on dev, or of t's type on t's device. [keeps t]
wz_tensor *wz_new_f32(wz_device *dev, float v);
wz_tensor *wz_new_f32_from_tensor(wz_tensor *t, float v);

// A second handle of the same tensor (null -> null).
wz_tensor *wz_dup_tensor(wz_tensor *t);
// Releases one handle (null allowed); storage goes when its last handle
// or view does.
void wz_free_tensor(wz_tensor *t);

// ---------------------------------------------------------------------------
// Accessors [keep].
int wz_tensor_get_n_dims(const wz_tensor *t);
// Size of dimension axis; 1 for axes at or beyond n_dims.
int64_t wz_tensor_get_dim(const wz_tensor *t, int axis);
int64_t wz_tensor_get_n_elements(const wz_tensor *t);
int wz_tensor_get_item_type(const wz_tensor *t);
wz_device *wz_tensor_get_device(const wz_tensor *t);
// Stride of dimension axis in elements (for quantized types: in bytes,
// and axis 0 gives 0).  Stride 0 marks a broadcast dimension.
int64_t wz_tensor_get_stride(const wz_tensor *t, int axis);
int wz_tensor_is_contiguous(const wz_tensor *t);
// Pointer to element 0 of a CPU tensor, for reading and writing with the
// strides above.  Computed results and loaded tensors are contiguous.
void *wz_tensor_get_ptr(wz_tensor *t);
// Bytes of the whole storage block behind t (its capacity).
int64_t wz_tensor_get_buffer_size(const wz_tensor *t);
// Same number of dimensions (trailing 1s ignored) and sizes.
int wz_same_shape(const wz_tensor *a, const wz_tensor *b);
// Prints "<name>: <type> (<dims>) <device>" on stdout; flags 1 also prints
// the first values, flags 2 prints on stderr instead.
void wz_dump_tensor(const char *name, wz_tensor *t, int flags);

// Name of an element type ("f32", "bf16", ...), "?" for an unknown code.
const char *wz_type_name(int type);

// ---------------------------------------------------------------------------
// Element access and fills [keep], for the plain (not quantized) types.
// Indices are flat logical indices (dimension 0 fastest) and are
// bounds-checked.  Values are converted as wz_convert does.
void wz_tensor_set_f32(wz_tensor *t, float v);
void wz_set1_f32_1d(wz_tensor *t, int64_t i, float v);
float wz_get1_f32_1d(wz_tensor *t, int64_t i);
// Value of a one-element tensor.
float wz_get_scalar_f32(wz_tensor *t);

// ---------------------------------------------------------------------------
// Devices and element types [consume].
// On the device / on the CPU.  Between CPU devices this is the same tensor
// (its bytes counted on dev when no other handle shares them).
wz_tensor *wz_tensor_to_device(wz_tensor *t, wz_device *dev);
wz_tensor *wz_tensor_to_cpu_device(wz_tensor *t);
// Converts to type (returns t itself when already of that type).
// Floats among each other: round to nearest even, NaN and infinities kept,
// f16 overflow gives infinity.  Float to integer: truncation toward zero,
// saturated to the integer type's range, NaN gives 0.  Integer to integer:
// saturated.  Quantized types convert from and to every float type.
wz_tensor *wz_convert(wz_tensor *t, int type);
// A tensor with its own contiguous storage holding t's elements.
wz_tensor *wz_make_contiguous(wz_tensor *t);

// ---------------------------------------------------------------------------
// Shape operations.
// Views of the same storage [consume t]; a non-contiguous t is copied
// first.  The element count must not change; a quantized tensor keeps its
// dimension 0 (its rows are packed blocks).
wz_tensor *wz_reshape_1d(wz_tensor *t, int64_t n0);
wz_tensor *wz_reshape_2d(wz_tensor *t, int64_t n0, int64_t n1);
wz_tensor *wz_reshape_3d(wz_tensor *t, int64_t n0, int64_t n1, int64_t n2);
wz_tensor *wz_reshape_4d(wz_tensor *t, int64_t n0, int64_t n1, int64_t n2, int64_t n3);
wz_tensor *wz_reshape(wz_tensor *t, int n_dims, const int64_t *dims);
// View of indices [start, end) along axis. [keeps t]
wz_tensor *wz_slice_alias(wz_tensor *t, int axis, int64_t start, int64_t end);
// Copy of indices [start, end) along axis. [consumes]
wz_tensor *wz_slice(wz_tensor *t, int axis, int64_t start, int64_t end);
// Broadcast view: every size-1 dimension of t may grow to the given size
// (stride 0); other sizes must match. [consumes]
wz_tensor *wz_resize_alias(wz_tensor *t, int64_t n0, int64_t n1, int64_t n2, int64_t n3);
// Broadcast view of the size-1 dimension axis to n.  A fourth argument, when
// given (>= 0), must equal n. [consumes]
wz_tensor *wz_resize_alias_1(wz_tensor *t, int axis, int64_t n, int64_t n_check = -1);
// Dimension 0 set to n: truncated, or extended with zeros (quantized
// tensors: n a whole number of blocks). [consumes]
wz_tensor *wz_resize(wz_tensor *t, int64_t n);
// Two views: indices [0, n_a) and [n_a, n_a + n_b) along axis. [consumes]
void wz_split_2(wz_tensor *t, int64_t n_a, int64_t n_b, int axis, wz_tensor **out_a,
                wz_tensor **out_b);
// Concatenation along axis; all other sizes equal; the result has the first
// item's type. [consumes the handles, the array stays with the caller]
wz_tensor *wz_concat(wz_tensor **items, int n_items, int axis);
wz_tensor *wz_concat_2(wz_tensor *a, wz_tensor *b, int axis);
// out dim i = in dim perm[i], contiguous result. [consumes]
wz_tensor *wz_permute(wz_tensor *t, int n, const int *perm);
// Swaps dimensions 0 and 1, contiguous result. [consumes]
wz_tensor *wz_transpose(wz_tensor *t);
// The whole tensor repeated n times: a tensor of fewer than WZ_MAX_DIMS
// dimensions gets a new outer dimension n, else its last dimension is
// multiplied by n. [consumes]
wz_tensor *wz_repeat_1d(wz_tensor *t, int64_t n);
// Pads the dimensions whose bits are set in axes (bit i = dimension i) with
// `before` entries in front and `after` behind: zeros (mode 0) or copies of
// the edge entry (mode 1).  wz_pad(t, 0, 1, n - 1, 1) widens (1, m) to
// (n, m), repeating each entry. [consumes]
wz_tensor *wz_pad(wz_tensor *t, int64_t before, int axes, int64_t after, int mode);

// ---------------------------------------------------------------------------
// Copies [keep both].  Destination first.  Same element count (copied in
// logical order, converting float/integer types as wz_convert does), any
// strides, across devices; overlapping source and destination are safe.
void wz_tensor_copy(wz_tensor *dst, wz_tensor *src);
// Copies count indices along axis, from src_start in src to dst_start in
// dst, for all indices of the other dimensions (whose sizes must agree).
void wz_tensor_copy_slice(wz_tensor *dst, wz_tensor *src, int axis, int64_t dst_start,
                          int64_t count, int64_t src_start);
// count independent copies dsts[i] <- srcs[i].
void wz_tensor_copy_vec(wz_tensor **dsts, wz_tensor **srcs, int count);

// ---------------------------------------------------------------------------
// Gathers [consume].
// table (D, N) and I32 indices idx (n elements) -> (D, n): column j is
// table column idx[j]; an index outside [0, N) stops the program.
wz_tensor *wz_get_col(wz_tensor *table, wz_tensor *idx);
// acc[:, idx[j]] += y[:, j] for every j; acc is updated in place and
// returned (the returned handle replaces the one passed). idx is I32 and
// may live on the CPU.  [consumes y, idx and acc]
wz_tensor *wz_add_col(wz_tensor *y, wz_tensor *idx, wz_tensor *acc);

// ---------------------------------------------------------------------------
// Element-wise arithmetic [consume].  Operand shapes: equal element counts
// (element by element in logical order; the result takes a's shape), or
// broadcast per dimension (sizes equal or 1; a one-element operand is the
// common case).  The result has the shape of the larger operand and its
// type (a's when both are full size).  Computed in f32 (integer operands
// beyond 2^24 lose precision).
wz_tensor *wz_add(wz_tensor *a, wz_tensor *b);
wz_tensor *wz_sub(wz_tensor *a, wz_tensor *b);
wz_tensor *wz_mul(wz_tensor *a, wz_tensor *b);
// Element-wise maximum / minimum; a NaN operand yields the other operand.
wz_tensor *wz_max(wz_tensor *a, wz_tensor *b);
wz_tensor *wz_min(wz_tensor *a, wz_tensor *b);
// Natural logarithm.
wz_tensor *wz_log(wz_tensor *t);
// Softmax along dimension 0, each column on its own (maximum subtracted,
// computed in f32); a column whose maximum is -inf or NaN gives zeros.
// Same type as t.
wz_tensor *wz_soft_max(wz_tensor *t);
// Sum of all elements: one element of t's type (f32 for integer types),
// accumulated in double in a fixed order.
wz_tensor *wz_sum(wz_tensor *t);
// Where mask (I8 or U8, t's shape or broadcast) is non-zero the element
// becomes value; flags 1 inverts the mask.
wz_tensor *wz_masked_fill(wz_tensor *t, wz_tensor *mask, float value, int flags);

// ---------------------------------------------------------------------------
// Activations and other element-wise functions [consume].  Shape rules as
// for wz_add where two operands meet.
wz_tensor *wz_exp(wz_tensor *t);
wz_tensor *wz_neg(wz_tensor *t);
wz_tensor *wz_gelu(wz_tensor *t);              // tanh approximation
wz_tensor *wz_relu(wz_tensor *t);
wz_tensor *wz_sqr_relu(wz_tensor *t);          // max(x, 0)^2
wz_tensor *wz_sigmoid(wz_tensor *t);
wz_tensor *wz_swish(wz_tensor *t, float beta); // x * sigmoid(beta * x)
// value * gelu(gate)
wz_tensor *wz_geglu(wz_tensor *value, wz_tensor *gate);
// value * gate * sigmoid(beta * gate)
wz_tensor *wz_gated_swish(wz_tensor *value, wz_tensor *gate, float beta);
// u + (v - u) * t
wz_tensor *wz_lerp(wz_tensor *u, wz_tensor *v, wz_tensor *t);
// Rotation of pairs (a, b) by (cos, sin) taken from the same positions of
// coef (x's shape): (a cos - b sin, a sin + b cos); conj 1 rotates the other
// way.  layout 0: pairs (2i, 2i + 1); layout 1: pairs (i, i + R/2), R = dim 0.
wz_tensor *wz_cmul(wz_tensor *x, wz_tensor *coef, int conj, int layout);
// log(probs[targets[j], j]) for each column j: probs (V, n...), targets I32
// (n...), result (n...).  Targets outside [0, V) stop the program.
wz_tensor *wz_indexed_log(wz_tensor *probs, wz_tensor *targets);
// weights[j] * log(softmax(logits[:, j])[targets[j]]) for each column j,
// computed as logit - logsumexp (in double, so no probability underflows):
// logits (V, n...) of a float type, targets I32 (n...), weights f32 (n...)
// or null for all 1; result f32 (n...).  A column of weight 0 gives exactly
// 0, whatever its logits, and passes no gradient back.
wz_tensor *wz_indexed_log_soft_max(wz_tensor *logits, wz_tensor *targets, wz_tensor *weights);

// ---------------------------------------------------------------------------
// Normalisation, convolution, resampling [consume; bias may be null].
// Along dimension 0: center 1: (x - mean) / sqrt(var + eps) * g + b
// (biased variance); center 0: x / sqrt(mean(x^2) + eps) * g + b.
wz_tensor *wz_fused_layer_norm(wz_tensor *x, wz_tensor *g, wz_tensor *b, float eps,
                               int center);
// x (C, W, H, N): per image and group of C / n_groups consecutive channels,
// normalised over (C / n_groups) * W * H, then per-channel w, b.
wz_tensor *wz_group_norm(wz_tensor *x, wz_tensor *w, wz_tensor *b, int n_groups, float eps);
// x (C_in, L, N), w (C_in, K, C_out), b (C_out): zero padding pad0 before
// and pad1 after, stride, dilation -> (C_out, L_out, N).
wz_tensor *wz_conv_1d(wz_tensor *x, wz_tensor *w, wz_tensor *b, int pad0, int pad1,
                      int stride, int dilation);
// x (C_in, W, H, N), w (C_in, KW, KH, C_out), b (C_out); zero padding
// pad0/pad1 before/after along W, pad2/pad3 along H; strides and
// dilations along W and H -> (C_out, W_out, H_out, N).
wz_tensor *wz_conv_2d(wz_tensor *x, wz_tensor *w, wz_tensor *b, int pad0, int pad1, int pad2,
                      int pad3, int stride0, int stride1, int dilation0, int dilation1);
// Nearest-neighbour upsampling of dimensions 1 and 2 by factor.
wz_tensor *wz_upsample(wz_tensor *x, int factor);

// ---------------------------------------------------------------------------
// Matrix products [consume; bias may be null].
// alpha * op(A) * op(x) + b.  A (m, k) [(k, m) with tA], x (k, n) [(n, k)
// with tB]; batched when both are 3-D (count in dimension 2).  b: null, a
// vector (m) added to every column, or a full (m, n[, count]) tensor.
// Result in x's element type.  A may be any float or quantized type.
wz_tensor *wz_matmul_add(wz_tensor *a, wz_tensor *x, wz_tensor *b, int ta, int tb, float alpha);
// As wz_matmul_add; flags 1 marks A as a bf8l matrix (stored transposed,
// called with ta 1).
wz_tensor *wz_matmul_add2(wz_tensor *a, wz_tensor *x, wz_tensor *b, int ta, int tb, float alpha,
                          int flags);
// W in the strided layout of wz_convert_mat_strided times x, plus b.
wz_tensor *wz_matmul_add_stride(wz_tensor *w, wz_tensor *x, wz_tensor *b);
// a (m, k) times b (k, n).
wz_tensor *wz_matmul(wz_tensor *a, wz_tensor *b);
// The strided CPU layout of a matrix (f16, bf8, bf4) in panels of block
// (32 or 64) rows.
wz_tensor *wz_convert_mat_strided(wz_tensor *t, int block);
// Quantizes t (dimension 0 a multiple of 64) to type 11-14; already
// quantized input is dequantized first.  flags: 1 = default rounding.
wz_tensor *wz_convert_to_bf(wz_tensor *t, int type, int flags);
// The old quantized storage: an I8 tensor plus its companion tensor (read
// right after it from the file) -> one tensor of type.
wz_tensor *wz_convert_from_old_bf(wz_tensor *i8, wz_tensor *next, int type);

// ---------------------------------------------------------------------------
// Attention.
// items: 4 * n_items handles {q, k, v, bias|null}, all consumed; the caller
// frees the array with wz_free.  out = softmax(scale * q.k [+ bias]) v per
// item; the items' outputs follow one another in item order, each in the
// layout of its query with dimension 0 = v's dimension 0.
// flags & 0xf: 1 additive bias, 2 no mask, 3 causal (query l sees keys
// 0 .. Lk - Lq + l).  flags & 0x10: "heads second" layout q (d, H, Lq, R),
// k/v (d, Hkv, Lk, R); without it (d, L, H, R).  flags & 0x20: a hint that
// Lq is 1 (never changes results).  k and v of one row (R = 1) serve
// every row of q: each row gets what it gets alone with a copy of them, and
// rows of few queries read the keys and values once for all (no backward
// pass through such an item).  Query head h uses key/value head
// h / (H / Hkv).  Bias (Lb, 1, H): element ((Lq + 128) & ~7) + kpos - l.
wz_tensor *wz_fused_attention(wz_tensor **items, int n_items, float scale, int flags);
// RWKV-4 time mixing.  S0, S1, S2 (d, B) f32 states updated in place [kept];
// k, v (d, w, B), time_first and time_decay (d) [consumed] -> wkv (d, w, B).
wz_tensor *wz_rwkv_att(wz_tensor *s0, wz_tensor *s1, wz_tensor *s2, wz_tensor *k, wz_tensor *v,
                       wz_tensor *time_first, wz_tensor *time_decay);

// ---------------------------------------------------------------------------
// Selection and host vectors.
struct wz_topk_item {
    float value;
    uint32_t index;
};
// The k largest of the first n elements (flat logical order) of the f32
// CPU tensor t, best first, ties by lower index; *items is a heap array
// (wz_free).  Returns the count (min(k, n)). [keeps t]
int wz_topk(wz_topk_item **items, wz_tensor *t, int64_t n, int k);
// Candidates over host arrays probs and keys (n each), ordered by key
// (descending, ties by lower index, NaN keys last): at most top_k items
// (top_k < 1: no limit), stopping once the kept probabilities reach top_p
// (the crossing item is kept).  At least one item when n >= 1.  *mass is
// the kept probability (double sum).  Returns the count; *items is a heap
// array (wz_free).
int wz_topkp(wz_topk_item **items, double *mass, const float *probs, const float *keys,
             int64_t n, int top_k, float top_p);

// Deterministic host reductions (fixed order, independent of threads and
// CPU features).
float vec_sum_f32(const float *p, int64_t n);
// Maximum; -inf for n == 0; NaN elements are skipped.
float vec_max_f32(const float *p, int64_t n);
// log(sum(exp(p[i]))); -inf when every element is -inf (or n == 0).
float vec_logsumexp_f32(const float *p, int64_t n);

// ---------------------------------------------------------------------------
// Random numbers.
// Host generator: xoshiro256** in a 32-byte caller-owned state, seeded
// through splitmix64 (every seed is valid).
struct rnd_state {
    uint64_t s[4];
};
void rnd_init(rnd_state *s, uint64_t seed);
// Uniform in [0, 1): the top 24 bits of the next output times 2^-24.
float rnd_unif(rnd_state *s);

// Device generator for normal fills; the numbers depend only on the seed
// and the order of fills, never on the thread count.
wz_rnd *wz_rnd_init(wz_device *dev, uint64_t seed);
void wz_rnd_end(wz_rnd *rnd); // null allowed
// Fills t (float type) with normal numbers of the given mean and standard
// deviation. [keeps t]
void wz_tensor_set_normal(wz_tensor *t, wz_rnd *rnd, float mean, float stddev);

// ---------------------------------------------------------------------------
// Parameter lists: an ordered registry of named tensor slots, embedded in
// the record that owns the parameters.  All-zero is "not initialised".
struct wz_param {
    wz_param *next;     // registration order
    wz_tensor **slot;   // the owner's field holding the tensor
    char *name;         // heap copy, never cut
    float alpha_scale;  // free for the owner's use (LoRA scale)
    void *opt_state;    // optimizer's per-parameter state
};
struct wz_param_index;
struct wz_param_list {
    wz_param *first;
    wz_param *last;
    wz_context *ctx;
    int graph;              // parameters take part in the training graph
    wz_optimizer *optimizer;
    wz_param_index *index;  // names to records: look-ups in constant time
};
void wz_param_list_init(wz_param_list *list, wz_context *ctx);
void wz_param_list_set_graph(wz_param_list *list, int graph);
// Frees every registered slot's tensor, sets the slot to null, and frees
// the records; the list is then empty.
void wz_param_list_end(wz_param_list *list);
// Registers slot under a printf-formatted name / a plain name (the tensor
// stays with the slot).  A name registered twice stops the program.
wz_param *wz_new_param(wz_param_list *list, wz_tensor **slot, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
wz_param *wz_new_param_str(wz_param_list *list, wz_tensor **slot, const char *name);
// The parameter registered under name, or null.
wz_param *wz_find_param(wz_param_list *list, const char *name);
// Copies t (converted to the slot tensor's type and device) into the
// parameter called name. [keeps t]  Returns 0, or -1 when no parameter has
// that name, or -2 when the shapes differ (nothing is changed then).
int wz_update_param(wz_param_list *list, const char *name, wz_tensor *t);

// ---------------------------------------------------------------------------
// Parameter files (byte layout in libwz/FORMAT.md).
// The configuration text (heap, NUL-terminated; free with wz_free or free),
// or null when the file does not start with a valid header.
char *wz_load_param_header(FILE *f);
// The same; on null the reason is written into err (err_size bytes), such
// as "not a parameter file" or "the file ends inside the header".
char *wz_read_param_header(FILE *f, char *err, size_t err_size);
// Writes the header; 0 or -1 on a write error.
int wz_save_param_header(FILE *f, const char *text);
// The next tensor, as a new contiguous tensor on a CPU device of ctx, with
// its name copied into name (name_size bytes including the NUL); null at
// the end of the file.  A truncated or corrupt record or a name that does
// not fit prints "invalid parameter file: <reason>" on stderr and ends the
// program with status 1.
wz_tensor *wz_load_param(wz_context *ctx, FILE *f, char *name, int name_size);
// As wz_load_param, without ending the program: returns 1 with *out set,
// 0 at the end, -1 with a message in err (err_size bytes), or -2 at the end
// of a regular file that changed while it was read: its size,
// modification time or change time after the last read differ from those
// before the first (wz_read_param_header), so the tensors may mix two
// versions of it (err: "the file changed while it was read").  The
// tensors own their data: the large ones of a regular file are read on
// ctx's threads straight into their memory, and nothing of the file stays
// mapped, so a file changed or cut short after its tensors were read
// leaves them as they were.
int wz_read_param(wz_context *ctx, FILE *f, char *name, int name_size, wz_tensor **out,
                  char *err, size_t err_size);
// What a reader writes before wz_read_param's err when it returns r < 0:
// "invalid parameter file: " for a file that is not one (-1), nothing for a
// file that changed while it was read (-2: err says so).
const char *wz_read_param_failure(int r);
// The layout of the matrices wz_read_param reads next from f (after its
// header): for each tensor of one or two dimensions of a float or
// quantized type, block_of(opaque, name, type, n_dims, dims) gives 32 or 64
// for the strided layout of wz_convert_mat_strided with panels of as many
// rows (read straight into it), or 0 for the plain layout.
typedef int wz_param_block_fn(void *opaque, const char *name, int type, int n_dims,
                              const int64_t *dims);
void wz_set_param_layout(FILE *f, wz_param_block_fn *block_of, void *opaque);
// For tests: a function that wz_read_param calls after each tensor it has
// read, with the file and the tensor's name (null: none).
void wz_set_param_read_hook(void (*hook)(FILE *f, const char *name));
// Drops the reading state of f.  Call before closing a file whose tensors
// were not read up to the end.
void wz_forget_param_file(FILE *f);
// Appends t under name. [keeps t]  Returns 0, or -1 on a write error.
int wz_save_param(FILE *f, wz_tensor *t, const char *name);

// ---------------------------------------------------------------------------
// Training.  A parameter list marked with wz_param_list_set_graph(list, 1)
// holds trainable parameters: every operation whose result depends on one
// of them records what its backward pass needs (the recorded graph lives
// with the result's handles and goes with the last of them).  Operations
// on other tensors record nothing.  Gradients flow through the element-wise
// operations with their broadcasts, the reshapes and views, conversions,
// concatenation, the products (also with frozen or quantized matrices,
// which get no gradient themselves), the norms, rotations, activations and
// gated forms, softmax, sum, the indexed logarithm (also of the softmax),
// the column gathers and sums (wz_get_col, wz_add_col), the broadcast views
// and the fused attention (no mask or causal; with grouped key/value
// heads).  Any other operation given an operand that carries the graph
// stops the program with a message instead of losing the gradient.
// 1 when t's value depends on a trainable parameter (the graph is recorded
// through it), else 0.
int wz_tensor_has_graph(const wz_tensor *t);
// Identity: the gradient goes on through the result [consume t, return it].
wz_tensor *wz_tensor_enable_eval_graph(wz_tensor *t);
wz_tensor *wz_tensor_stop_eval_graph(wz_tensor *t);
// grad: f32, the parameter's shape; it stays with the caller of the callback.
typedef void wz_update_var_func(void *opaque, wz_param *param, wz_tensor *grad);
// Backward pass from the one-element loss [keeps loss; consumes grad_scale,
// whose value multiplies every gradient; null means 1]: update is called
// once for each trainable parameter that the loss depends on, with
// grad_scale times d loss / d parameter.  A gradient with a NaN or an
// infinity is not handed on: "libwz: non-finite gradient of <name>: not
// applied" goes to stderr and the call returns -1; else 0.
int wz_backward(wz_tensor *loss, wz_tensor *grad_scale, wz_update_var_func *update,
                void *opaque);
// Optimisers, for each parameter w with gradient g (its L2 norm first
// limited to gclip when gclip > 0):
// WZ_OPT_PLAIN (the kind "none" of sgd_opt_params): w -= lr g + lr wdecay w.
// WZ_OPT_ADAM, step t: m = beta1 m + (1 - beta1) g,
// v = beta2 v + (1 - beta2) g^2, w -= lr (m / (1 - beta1^t)) /
// (sqrt(v / (1 - beta2^t)) + eps) + lr wdecay w.
enum { WZ_OPT_PLAIN = 0, WZ_OPT_ADAM = 1 };
wz_optimizer *wz_optimizer_new(wz_context *ctx, int kind, float lr, float beta1, float beta2,
                               float eps, float gclip, float wdecay);
void wz_optimizer_set_lr(wz_optimizer *opt, float lr);
// Ends the optimiser (detach its lists first with wz_sgd_opt_set_all(list, null)).
void wz_optimizer_end(wz_optimizer *opt);
// Attaches every parameter of the list to opt with a fresh state (null
// detaches them and frees their states).
void wz_sgd_opt_set_all(wz_param_list *list, wz_optimizer *opt);
// The optimiser's update of one parameter with its gradient [keeps grad];
// a non-finite gradient is reported as by wz_backward and not applied.
void sgd_opt_update_var(void *opaque, wz_param *param, wz_tensor *grad);
