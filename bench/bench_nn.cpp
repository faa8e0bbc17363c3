// Network operations as FLOP rates, each beside OpenBLAS cblas_sgemm of the
// same FLOP count measured in the same run (counter "vs_sgemm").
//
//   attention: 64 head-problems (8 heads x 8 rows) of d = 64, no mask,
//              512 and 4096 positions; 4 L^2 d FLOPs per head.
//   conv3x3:   320 -> 320 channels on 64 x 64, padding 1 (as in the image
//              model's first level); 2 * 4096 * 320 * 2880 FLOPs.
// Each runs on 1 thread and on all threads (threads:0), sgemm with the same
// number of OpenBLAS threads.
//
//   cross_attention: Whisper's cross-attention calls of decoding steps (1
//              or 5 beams over 1500 shared f16 keys), per call and beside a
//              read loop over as many bytes (counter "vs_read").
//   activation: GELU, SiLU, the sigmoid and gated SiLU over 5 rows of 2048
//              or 11008 (MLP widths of a Whisper base step over 5 beams
//              and of a 7B model over 5 positions);
//   layer_norm: layer norm and RMS norm over 5 rows of 512 or 4096;
//   soft_max_rows: the attention's softmax rows (largest value, shifted
//              exponentials and their sum), 40 rows of 1500 scores;
//   half_store: 65536 f32 values stored as f16 or bf16 rows;
//              each on one thread on the table in use beside the scalar
//              table in the same run (counter "vs_scalar": the scalar
//              table's time over this one's).
//   decode_attention: one query of 32 heads over a cache of 4 key/value
//              heads of d = 64 (512 or 4096 positions, f32 or bf16), as
//              bytes of cache read per second beside a read loop over as
//              many bytes on the same threads (counter "vs_read"; both
//              buffers are small enough to stay in the processor's caches
//              between iterations, so the loop reads at cache speed too).
//              Both also beside the generic one-product-per-chunk form of
//              the same problems on the same table (counter "vs_generic":
//              its time over this one's).
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "isa.h"
#include "nn_kernels.h"
#include "wz.h"
#include "wz_impl.h"

namespace {

std::vector<float> random_vec(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

// Seconds per sgemm of M x N x K (best of a few runs), measured once per
// shape. OpenBLAS's threads keep spinning for a while after a call, which
// would slow whatever runs next: a pause lets them go to sleep first.
double sgemm_seconds_uncached(int M, int N, int K);
double sgemm_seconds(int M, int N, int K, int threads) {
    static std::map<std::tuple<int, int, int, int>, double> seen;
    auto it = seen.find({M, N, K, threads});
    if (it != seen.end()) return it->second;
    openblas_set_num_threads(threads);
    const double s = sgemm_seconds_uncached(M, N, K);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return seen[{M, N, K, threads}] = s;
}

// Thread counts: 1, and all the process may use (the default of both).
int threads_of(const benchmark::State& state) {
    return state.range(1) == 0 ? wz_get_n_available_threads() : int(state.range(1));
}

double sgemm_seconds_uncached(int M, int N, int K) {
    auto a = random_vec(size_t(M) * K, 1), b = random_vec(size_t(K) * N, 2);
    std::vector<float> c(size_t(M) * N);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, a.data(), K,
                    b.data(), N, 0.0f, c.data(), N);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

double seconds_per_iteration(std::chrono::steady_clock::time_point t0, const benchmark::State& state) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return s / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// Checked mode (on by default in builds with tests) costs time per handle.
struct Ctx {
    explicit Ctx(int threads) : ctx(wz_context_init(threads)) {}
    int checked_off = (wz_set_checked_mode(WZ_CHECKED_OFF), 0);
    wz_context* ctx;
    wz_device* cpu = wz_new_cpu_device(ctx);
    ~Ctx() { wz_context_end(ctx); }
};

wz_tensor* random_tensor(wz_device* dev, int64_t n0, int64_t n1, int64_t n2, int64_t n3, uint32_t seed) {
    wz_tensor* t = wz_new_tensor_4d_nz(dev, WZ_TYPE_F32, n0, n1, n2, n3);
    auto v = random_vec(size_t(n0 * n1 * n2 * n3), seed);
    std::copy(v.begin(), v.end(), static_cast<float*>(wz_tensor_get_ptr(t)));
    return t;
}

void BM_attention(benchmark::State& state) {
    const int64_t L = state.range(0), d = 64, H = 8, R = 8;
    const double flops = 4.0 * double(L) * double(L) * double(d) * double(H * R);
    const double sg = sgemm_seconds(int(L), int(L), int(2 * d * H * R), threads_of(state));
    Ctx c(threads_of(state));
    wz_tensor* q = random_tensor(c.cpu, d, H, L, R, 1);
    wz_tensor* k = random_tensor(c.cpu, d, H, L, R, 2);
    wz_tensor* v = random_tensor(c.cpu, d, H, L, R, 3);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto** items = static_cast<wz_tensor**>(wz_malloc(4 * sizeof(wz_tensor*)));
        items[0] = wz_dup_tensor(q), items[1] = wz_dup_tensor(k), items[2] = wz_dup_tensor(v);
        items[3] = nullptr;
        wz_tensor* out = wz_fused_attention(items, 1, 0.125f, 0x12);
        wz_free(items);
        benchmark::DoNotOptimize(wz_tensor_get_ptr(out));
        wz_free_tensor(out);
    }
    const double per_iteration = seconds_per_iteration(t0, state);
    wz_free_tensor(q), wz_free_tensor(k), wz_free_tensor(v);
    state.counters["FLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sgemm_FLOPS"] = flops / sg;
    state.counters["vs_sgemm"] = sg / per_iteration;
}
BENCHMARK(BM_attention)
    ->ArgNames({"positions", "threads"})
    ->Args({512, 1})
    ->Args({512, 0})
    ->Args({4096, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The read reference: the pool's threads each sum a slice of buf.
__attribute__((target("avx2"))) uint64_t read_slice(const uint8_t* p, int64_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (int64_t i = 0; i + 128 <= n; i += 128) {
        a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        c = _mm256_add_epi64(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        d = _mm256_add_epi64(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    uint64_t s[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), a);
    return s[0] + s[1] + s[2] + s[3];
}

// Best seconds of a few reads of buf on ctx's threads.
double read_seconds(wz_context* ctx, const std::vector<uint8_t>& buf, int reps) {
    const int64_t slices = 64, len = int64_t(buf.size()) / slices / 128 * 128;
    std::vector<uint64_t> sums(slices);
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        wz_parallel_for(ctx, slices, 1, [&](int64_t b, int64_t e, int) {
            for (int64_t i = b; i < e; ++i) sums[size_t(i)] = read_slice(buf.data() + i * len, len);
        });
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(sums.data());
    }
    return best;
}

// One call of the fused attention on q, k and v (kept) with the given
// flags, its output discarded.
void attend(wz_tensor* q, wz_tensor* k, wz_tensor* v, int flags) {
    auto** items = static_cast<wz_tensor**>(wz_malloc(4 * sizeof(wz_tensor*)));
    items[0] = wz_dup_tensor(q), items[1] = wz_dup_tensor(k), items[2] = wz_dup_tensor(v);
    items[3] = nullptr;
    wz_tensor* out = wz_fused_attention(items, 1, 0.125f, flags);
    wz_free(items);
    benchmark::DoNotOptimize(wz_tensor_get_ptr(out));
    wz_free_tensor(out);
}

void BM_decode_attention(benchmark::State& state) {
    const int64_t L = state.range(0), d = 64, H = 32, Hkv = 4;
    const int type = state.range(1) == 16 ? WZ_TYPE_BF16 : WZ_TYPE_F32;
    Ctx c(state.range(2) == 0 ? wz_get_n_available_threads() : int(state.range(2)));
    wz_tensor* q = random_tensor(c.cpu, d, H, 1, 1, 1);
    wz_tensor* k = wz_convert(random_tensor(c.cpu, d, Hkv, L, 1, 2), type);
    wz_tensor* v = wz_convert(random_tensor(c.cpu, d, Hkv, L, 1, 3), type);
    const int64_t bytes = wz_tensor_get_buffer_size(k) + wz_tensor_get_buffer_size(v);
    std::vector<uint8_t> buf(size_t(bytes), 1);
    // Reference and attention alternate, the best of each kept, so both see
    // the same conditions on a shared machine.
    double best = 1e30, best_read = 1e30, best_generic = 1e30;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        attend(q, k, v, 0x13);  // causal, heads second
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dt);
        best = std::min(best, dt);
        best_read = std::min(best_read, read_seconds(c.ctx, buf, 1));
        wz::nn::force_generic_decode(true);
        t0 = std::chrono::steady_clock::now();
        attend(q, k, v, 0x13);
        best_generic = std::min(best_generic, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        wz::nn::force_generic_decode(false);
    }
    wz_free_tensor(q), wz_free_tensor(k), wz_free_tensor(v);
    state.counters["vs_generic"] = best_generic / best;
    state.counters["bytes_per_s"] = double(bytes) / best;
    state.counters["read_bytes_per_s"] = double(bytes) / best_read;
    state.counters["vs_read"] = best_read / best;
    state.counters["us"] = best * 1e6;
}
BENCHMARK(BM_decode_attention)
    ->ArgNames({"keys", "bits", "threads"})
    ->ArgsProduct({{512, 4096}, {16, 32}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Whisper's cross-attention in decoding steps: each layer one query per row
// (1 or 5 beams) of 8 heads over the window's 1500 encoder keys and values
// (d = 64, f16, one row shared by the beams), beside a read loop over as
// many bytes on the same threads. 24 layers (four steps of the base shape,
// 74 MB) so that both read from memory rather than the processor's caches,
// as a step does beside its 97 MB of weights.
void BM_cross_attention(benchmark::State& state) {
    const int64_t L = 1500, d = 64, H = 8, layers = 24, rows = state.range(0);
    Ctx c(state.range(1) == 0 ? wz_get_n_available_threads() : int(state.range(1)));
    std::vector<wz_tensor*> q, k, v;
    for (int64_t i = 0; i < layers; ++i) {
        q.push_back(random_tensor(c.cpu, d, H, 1, rows, uint32_t(10 * i + 1)));
        k.push_back(wz_convert(random_tensor(c.cpu, d, H, L, 1, uint32_t(10 * i + 2)), WZ_TYPE_F16));
        v.push_back(wz_convert(random_tensor(c.cpu, d, H, L, 1, uint32_t(10 * i + 3)), WZ_TYPE_F16));
    }
    const int64_t bytes = layers * (wz_tensor_get_buffer_size(k[0]) + wz_tensor_get_buffer_size(v[0]));
    std::vector<uint8_t> buf(size_t(bytes), 1);
    double best = 1e30, best_read = 1e30, best_generic = 1e30;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < layers; ++i) attend(q[size_t(i)], k[size_t(i)], v[size_t(i)], 0x12);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dt);
        best = std::min(best, dt);
        best_read = std::min(best_read, read_seconds(c.ctx, buf, 1));
        wz::nn::force_generic_decode(true);
        t0 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < layers; ++i) attend(q[size_t(i)], k[size_t(i)], v[size_t(i)], 0x12);
        best_generic = std::min(best_generic, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        wz::nn::force_generic_decode(false);
    }
    state.counters["vs_generic"] = best_generic / best;
    for (auto* t : q) wz_free_tensor(t);
    for (auto* t : k) wz_free_tensor(t);
    for (auto* t : v) wz_free_tensor(t);
    state.counters["vs_read"] = best_read / best;
    state.counters["us_per_call"] = best * 1e6 / double(layers);
    state.counters["read_us_per_call"] = best_read * 1e6 / double(layers);
}
BENCHMARK(BM_cross_attention)
    ->ArgNames({"rows", "threads"})
    ->ArgsProduct({{1, 5}, {1, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Best seconds of f() on the table in use and on the scalar table, the two
// alternating so that both see the same conditions on a shared machine.
template <class F>
void versus_scalar(benchmark::State& state, F f) {
    double best = 1e30, best_scalar = 1e30;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dt);
        best = std::min(best, dt);
        wz::IsaScope scalar(wz::Isa::scalar);
        t0 = std::chrono::steady_clock::now();
        f();
        best_scalar = std::min(best_scalar, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["us"] = best * 1e6;
    state.counters["vs_scalar"] = best_scalar / best;
}

void BM_activation(benchmark::State& state) {
    const int64_t kind = state.range(0), n = state.range(1), rows = 5;
    Ctx c(1);
    wz_tensor* x = random_tensor(c.cpu, n, rows, 1, 1, 7);
    wz_tensor* g = random_tensor(c.cpu, n, rows, 1, 1, 8);
    versus_scalar(state, [&] {
        wz_tensor* y = kind == 0   ? wz_gelu(wz_dup_tensor(x))
                       : kind == 1 ? wz_swish(wz_dup_tensor(x), 1.0f)
                       : kind == 2 ? wz_sigmoid(wz_dup_tensor(x))
                                   : wz_gated_swish(wz_dup_tensor(x), wz_dup_tensor(g), 1.0f);
        benchmark::DoNotOptimize(wz_tensor_get_ptr(y));
        wz_free_tensor(y);
    });
    wz_free_tensor(x), wz_free_tensor(g);
    state.SetLabel(kind == 0 ? "gelu" : kind == 1 ? "silu" : kind == 2 ? "sigmoid" : "gated silu");
}
BENCHMARK(BM_activation)
    ->ArgNames({"kind", "n"})
    ->ArgsProduct({{0, 1, 2, 3}, {2048, 11008}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

void BM_layer_norm(benchmark::State& state) {
    const int64_t n = state.range(0), rows = 5;
    const int center = int(state.range(1));
    Ctx c(1);
    wz_tensor* x = random_tensor(c.cpu, n, rows, 1, 1, 9);
    wz_tensor* g = wz_reshape_1d(random_tensor(c.cpu, n, 1, 1, 1, 10), n);
    wz_tensor* b = wz_reshape_1d(random_tensor(c.cpu, n, 1, 1, 1, 11), n);
    versus_scalar(state, [&] {
        wz_tensor* y = wz_fused_layer_norm(wz_dup_tensor(x), wz_dup_tensor(g), wz_dup_tensor(b), 1e-5f, center);
        benchmark::DoNotOptimize(wz_tensor_get_ptr(y));
        wz_free_tensor(y);
    });
    wz_free_tensor(x), wz_free_tensor(g), wz_free_tensor(b);
}
BENCHMARK(BM_layer_norm)
    ->ArgNames({"n", "center"})
    ->ArgsProduct({{512, 4096}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

void BM_soft_max_rows(benchmark::State& state) {
    const int64_t n = 1500, rows = 40;
    const std::vector<float> scores = random_vec(size_t(n * rows), 12);
    std::vector<float> w(scores.size());
    versus_scalar(state, [&] {
        std::copy(scores.begin(), scores.end(), w.begin());
        float total = 0.0f;
        for (int64_t r = 0; r < rows; ++r) {
            float* row = w.data() + r * n;
            total += wz::nn::exp_shift_sum(row, n, wz::nn::row_max(row, n));
        }
        benchmark::DoNotOptimize(total);
    });
}
BENCHMARK(BM_soft_max_rows)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_half_store(benchmark::State& state) {
    const int64_t n = 65536;
    const wz::nn::Elem e = state.range(0) == 0 ? wz::nn::Elem::f16 : wz::nn::Elem::bf16;
    const std::vector<float> x = random_vec(size_t(n), 13);
    std::vector<uint16_t> out(static_cast<size_t>(n));
    versus_scalar(state, [&] {
        wz::nn::store_row(e, out.data(), 1, x.data(), n);
        benchmark::DoNotOptimize(out.data());
    });
    state.SetLabel(state.range(0) == 0 ? "f16" : "bf16");
}
BENCHMARK(BM_half_store)->ArgName("bf16")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_conv3x3(benchmark::State& state) {
    const int64_t C = 320, W = 64, H = 64, N = state.range(0);
    const double flops = 2.0 * double(W * H * N) * double(C) * double(C * 9);
    const double sg = sgemm_seconds(int(W * H * N), int(C), int(C * 9), threads_of(state));
    Ctx c(threads_of(state));
    wz_tensor* x = random_tensor(c.cpu, C, W, H, N, 4);
    wz_tensor* w = random_tensor(c.cpu, C, 3, 3, C, 5);
    wz_tensor* b = random_tensor(c.cpu, C, 1, 1, 1, 6);
    wz_tensor* b1 = wz_reshape_1d(b, C);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        wz_tensor* out = wz_conv_2d(wz_dup_tensor(x), wz_dup_tensor(w), wz_dup_tensor(b1), 1, 1, 1,
                                    1, 1, 1, 1, 1);
        benchmark::DoNotOptimize(wz_tensor_get_ptr(out));
        wz_free_tensor(out);
    }
    const double per_iteration = seconds_per_iteration(t0, state);
    wz_free_tensor(x), wz_free_tensor(w), wz_free_tensor(b1);
    state.counters["FLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sgemm_FLOPS"] = flops / sg;
    state.counters["vs_sgemm"] = sg / per_iteration;
}
BENCHMARK(BM_conv3x3)
    ->ArgNames({"images", "threads"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
