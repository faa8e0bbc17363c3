// wz_impl.h - libwz internals shared by the library's source files (never
// installed, never included by callers).
//
// Tensor model: a wz_tensor is one handle.  It points at a wz_storage block
// (reference-counted by its handles and views), a byte offset into it, the
// sizes ne[] and byte strides nb[] of WZ_MAX_DIMS dimensions (unused ones
// have ne 1).  nb[i] == 0 with ne[i] > 1 is a broadcast.  Quantized types
// (traits.quantized) are packed along dimension 0 in blocks: their rows are
// always whole and contiguous (nb[0] == 0, views only along dimensions >= 1).
//
// Threading: wz_parallel_for(ctx, n, grain, fn) splits [0, n) into chunks of
// at least `grain` indices and runs fn(begin, end, thread) on the context's
// pool; thread is in [0, n_threads) and stable for the call, so kernels may
// keep per-thread scratch indexed by it.  Called from inside a worker it runs
// serially.  Reductions whose result must not depend on the thread count
// cut their work by a fixed size, never by the thread count.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "wz.h"

// ---------------------------------------------------------------------------
// Assertions: print, then abort.  The message format of WZ_ASSERT starts
// with a space (added by the macro); a format of only spaces adds nothing.
[[noreturn]] void wz_fail(const char *file, int line, const char *expr, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define WZ_ASSERT(cond, ...)                                                   \
    do {                                                                       \
        if (!(cond)) wz_fail(__FILE__, __LINE__, #cond, " " __VA_ARGS__);      \
    } while (0)

// Records the message returned by wz_last_error().
void wz_set_last_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Element types.
struct wz_type_traits {
    const char *name;   // "f32", "bf16", ...; null for an unused code
    int64_t block;      // elements per block along dimension 0 (1 unless quantized)
    int64_t block_bytes;// bytes per block (the element size unless quantized)
    bool is_float;      // f32, bf16, f16
    bool is_int;        // i8, i32, u8
    bool quantized;     // bf8, bf4, bf3, bf8l
};
// Traits of a code; asserts on an unknown code.
const wz_type_traits &wz_traits(int type);
bool wz_type_valid(int type);
// Bytes of n elements along dimension 0 (whole blocks for quantized types).
int64_t wz_row_bytes(int type, int64_t n);

// Scalar conversions, round to nearest even.
inline float wz_bf16_to_f32(uint16_t h) {
    uint32_t u = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// NaN kept quiet; without a branch, so that loops over it vectorise.
inline uint16_t wz_f32_to_bf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    const uint32_t nan = (u >> 16) | 0x40u, num = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
    return uint16_t((u & 0x7fffffffu) > 0x7f800000u ? nan : num);
}
// f16: NaN stays NaN and is made quiet (payload kept), as the F16C and
// AVX-512 instructions convert it.
float wz_f16_to_f32(uint16_t h);
uint16_t wz_f32_to_f16(float f);
// Contiguous rows of f16 to and from f32 on the library's instruction set
// (isa.h: F16C on the AVX2 table, AVX-512F on the AVX-512 ones), giving
// exactly the bits of the scalar conversions above.  `isa` caps the set for
// tests: 0 scalar, 1 F16C, 2 AVX-512, -1 the library's.
void wz_f16_row_to_f32(const uint16_t *src, float *dst, int64_t n, int isa = -1);
void wz_f32_row_to_f16(const float *src, uint16_t *dst, int64_t n, int isa = -1);
// The same for bf16, with the bits of wz_bf16_to_f32 and wz_f32_to_bf16:
// AVX2 on the AVX2 and AVX-512 tables.  `isa` caps the set for tests: 0
// scalar, 1 or more AVX2, -1 the library's.
void wz_bf16_row_to_f32(const uint16_t *src, float *dst, int64_t n, int isa = -1);
void wz_f32_row_to_bf16(const float *src, uint16_t *dst, int64_t n, int isa = -1);
// Float to integer: truncation toward zero, saturation, NaN -> 0.
int32_t wz_f32_to_i32(float f);
int8_t wz_f32_to_i8(float f);
uint8_t wz_f32_to_u8(float f);

// Loads/stores n elements of a plain (non-quantized) type with an element
// stride (in elements) to/from f32.
void wz_load_f32(int type, const void *src, int64_t stride, float *dst, int64_t n);
void wz_store_f32(int type, void *dst, int64_t stride, const float *src, int64_t n);

// ---------------------------------------------------------------------------
// Large blocks: wz_large_alloc(size) gives a 64-byte aligned block (not
// zeroed), reusing a released one of the same rounded size when it can;
// wz_large_free takes it back with the same size.  wz_buffer<T> holds one
// for a scope (a kernel's temporaries).
void *wz_large_alloc(size_t size);
void wz_large_free(void *p, size_t size);

template <class T>
struct wz_buffer {
    static_assert(std::is_trivially_copyable_v<T>);
    T *p = nullptr;
    size_t n = 0;
    wz_buffer() = default;
    explicit wz_buffer(size_t count) { resize(count); }
    ~wz_buffer() { wz_large_free(p, n * sizeof(T)); }
    wz_buffer(const wz_buffer &) = delete;
    wz_buffer &operator=(const wz_buffer &) = delete;
    // Contents are not kept.
    void resize(size_t count) {
        if (count == n) return;
        wz_large_free(p, n * sizeof(T));
        p = count ? static_cast<T *>(wz_large_alloc(count * sizeof(T))) : nullptr;
        n = count;
    }
    T *data() { return p; }
    const T *data() const { return p; }
    size_t size() const { return n; }
    T &operator[](size_t i) { return p[i]; }
    const T &operator[](size_t i) const { return p[i]; }
};

// ---------------------------------------------------------------------------
// Contexts, devices, storage, tensors.
struct wz_pool;
struct wz_checker;

struct wz_context {
    int n_threads;
    wz_pool *pool;
    wz_checker *checker;   // null when checked mode is off
    int checked_mode;
    wz_device *devices;    // list of devices made on the context
    wz_device *cpu;        // the context's own CPU device (loads, to_cpu)
};

struct wz_device {
    wz_context *ctx;
    wz_device *next;
    int is_cuda;           // always 0 in this build
    std::atomic<int64_t> allocated;
    std::atomic<int64_t> peak;
};

struct wz_storage {
    std::atomic<int64_t> refs;  // handles and views using it
    wz_device *dev;
    void *data;                 // 64-byte aligned
    int64_t bytes;
    bool mapped;                // data is an anonymous mapping (large zero-filled blocks)
};

struct wz_tensor {
    uint32_t magic;       // WZ_TENSOR_LIVE, or WZ_TENSOR_DEAD once freed (checked mode)
    int type;
    int n_dims;           // 1..WZ_MAX_DIMS
    int strided_block;    // 0: plain layout; else panel size of wz_convert_mat_strided
    bool strided_quads;   // strided bf4 or bf8 with its codes in quads (the AVX2 table's form)
    int64_t ne[WZ_MAX_DIMS];
    int64_t nb[WZ_MAX_DIMS]; // byte strides
    int64_t offset;          // bytes from storage->data to element 0
    wz_storage *storage;
    const char *origin;      // operation that made the handle (checked-mode reports)
    struct wz_gnode *gnode;  // recorded graph node (wz_grad.h), null outside training
};
enum : uint32_t { WZ_TENSOR_LIVE = 0x7a54e501u, WZ_TENSOR_DEAD = 0xdeadbeefu };

// Counts bytes of new storage on dev (its current size and peak).
void wz_count_allocation(wz_device *dev, int64_t bytes);
// Checks that t is a live handle (asserts otherwise; cheap when not checking).
void wz_check_tensor(const wz_tensor *t, const char *what);
// Context of a tensor.
inline wz_context *wz_ctx(const wz_tensor *t) { return t->storage->dev->ctx; }

// A new contiguous tensor (contents zeroed when zero is true).  `origin`
// names the making operation for checked-mode reports.
wz_tensor *wz_tensor_alloc(wz_device *dev, int type, int n_dims, const int64_t *dims, bool zero,
                           const char *origin);
// A new handle sharing t's storage with the given geometry (a view).
wz_tensor *wz_tensor_view(const wz_tensor *t, int n_dims, const int64_t *ne, const int64_t *nb,
                          int64_t offset, const char *origin);
// Faults in the pages of [p, p + bytes) on ctx's threads, each thread a
// contiguous part of its own.
void wz_prefault(wz_context *ctx, void *p, int64_t bytes);
// Columns i0 .. i1-1 of a matrix, row_bytes(type, m) each, one after the
// other: where they already lie so, or filled into buf; null when they
// cannot be had.
using wz_column_reader = std::function<const uint8_t *(int64_t i0, int64_t i1, uint8_t *buf)>;
// A new matrix of m rows and k columns in the strided layout of
// wz_convert_mat_strided with panels of `block` rows, its columns read on
// the context's threads; null when read fails.
wz_tensor *wz_strided_from_columns(wz_device *dev, int type, int64_t m, int64_t k, int block,
                                   const wz_column_reader &read);
// Releases one handle (the consuming side of an operation).
inline void wz_consume(wz_tensor *t) { wz_free_tensor(t); }

inline char *wz_data(const wz_tensor *t) {
    return static_cast<char *>(t->storage->data) + t->offset;
}
inline int64_t wz_nelements(const wz_tensor *t) {
    int64_t n = 1;
    for (int i = 0; i < WZ_MAX_DIMS; i++) n *= t->ne[i];
    return n;
}
// Element stride of a plain type (nb / element size).
inline int64_t wz_stride_el(const wz_tensor *t, int axis) {
    return t->nb[axis] / wz_traits(t->type).block_bytes;
}
bool wz_is_contiguous(const wz_tensor *t);
// Contiguous byte strides for ne of a type.
void wz_contiguous_strides(int type, const int64_t *ne, int64_t *nb);
// Row (i1, i2, i3) of a plain-type tensor to/from f32 (ne[0] values).
void wz_load_row(const wz_tensor *t, int64_t i1, int64_t i2, int64_t i3, float *dst);
void wz_store_row(wz_tensor *t, int64_t i1, int64_t i2, int64_t i3, const float *src);
// Any tensor (plain or quantized, any strides) as a new contiguous f32
// tensor [keeps t].
wz_tensor *wz_to_f32_contiguous(wz_tensor *t);

// ---------------------------------------------------------------------------
// Thread pool.
using wz_range_fn = void (*)(void *arg, int64_t begin, int64_t end, int thread);
void wz_parallel_for_raw(wz_context *ctx, int64_t n, int64_t grain, wz_range_fn fn, void *arg);
template <class F>
void wz_parallel_for(wz_context *ctx, int64_t n, int64_t grain, F &&f) {
    using Fn = std::remove_reference_t<F>;
    wz_parallel_for_raw(
        ctx, n, grain,
        [](void *arg, int64_t b, int64_t e, int thread) { (*static_cast<Fn *>(arg))(b, e, thread); },
        const_cast<void *>(static_cast<const void *>(&f)));
}

// ---------------------------------------------------------------------------
// Profiling: one record per operation name, time from construction to
// destruction of a scope object.
struct wz_prof_scope {
    const char *name;
    int64_t start_ns;
    explicit wz_prof_scope(const char *op);
    ~wz_prof_scope();
};
#define WZ_PROF(op) wz_prof_scope wz_prof_scope_obj_(op)

// ---------------------------------------------------------------------------
// Quantized formats: defined with the matrix products.  The core calls
// these for the block geometry of the traits table and for every conversion
// that involves a quantized type; the weak fallbacks in the core give the
// geometry of blocks of 32 values and stop with a message on conversion.
// A row of n elements takes ceil(n / block) blocks (the last one padded).
void wz_quant_block(int type, int64_t *block, int64_t *block_bytes);
// Dequantize n_rows rows of n0 elements (src packed, dst f32 contiguous).
void wz_quant_to_f32(int type, const void *src, float *dst, int64_t n0, int64_t n_rows);
// Quantize f32 rows into packed rows of type.
void wz_quant_from_f32(int type, const float *src, void *dst, int64_t n0, int64_t n_rows);
