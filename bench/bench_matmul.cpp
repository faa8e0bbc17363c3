// Matrix-product speed as ratios to references measured in the same run:
//  - matrix times vector (one decoding step), weights of 64 MB and more:
//    weight bytes read per second against a multi-threaded memory-read loop
//    over a buffer of the same size, on the same thread pool;
//  - matrix times 512 columns (prompt evaluation): FLOP rate against
//    OpenBLAS cblas_sgemm on the same shape in f32;
//  - the matrix-vector products of one decoding step of a 1.1B model: weight
//    bytes read per second against a read loop over 1 GiB;
//  - both with 1 thread and with all threads, and the speed-up between them;
//  - products of 2, 4, 5 and 8 columns (a decoding step of a few positions
//    or of a 5-beam search) as times of one column's product, alternated
//    with it: on one matrix (few/) and on the 1.1B model's step, beyond any
//    cache (few_mem/);
//  - the kernels alone on one thread with the weights in the cache
//    (kernel/): nanoseconds per 32 rows and step of 1, 2, 4 and 8 columns.
// Weights are held as the model loader holds them on the CPU: f16, bf16,
// bf8 and bf4 in the strided layout, bf8l transposed, the others plain.
//
// With --isa=all every benchmark runs on each kernel table from AVX2 up to
// the processor's best in turn, and a table at the end puts their figures
// side by side, marking where a lower table is faster than the default.
//
//   bench_matmul [--isa=avx2|avx512|avx512bf16|all] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "matmul_kernels.h"
#include "wz.h"
#include "wz_impl.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int all_threads() { return wz_get_n_available_threads(); }

struct TypeInfo {
    int type;
    const char *name;
};
const TypeInfo kTypes[] = {{WZ_TYPE_F32, "f32"}, {WZ_TYPE_BF16, "bf16"}, {WZ_TYPE_F16, "f16"},
                           {WZ_TYPE_BF8, "bf8"}, {WZ_TYPE_BF4, "bf4"},   {WZ_TYPE_BF3, "bf3"},
                           {WZ_TYPE_BF8L_CPU, "bf8l"}};

bool strided_type(int t) {
    return t == WZ_TYPE_F16 || t == WZ_TYPE_BF16 || t == WZ_TYPE_BF8 || t == WZ_TYPE_BF4;
}
bool bf8l_type(int t) { return t == WZ_TYPE_BF8L_CPU; }

// A random matrix (m outputs, k inputs) in the form the loader keeps it.
wz_tensor *make_weights(wz_device *dev, int type, int64_t m, int64_t k) {
    const int64_t s0 = bf8l_type(type) ? k : m, s1 = bf8l_type(type) ? m : k;
    wz_tensor *t = wz_new_tensor_2d_nz(dev, WZ_TYPE_F32, s0, s1);
    float *p = static_cast<float *>(wz_tensor_get_ptr(t));
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0.0f, 0.02f);
    for (int64_t i = 0; i < s0 * s1; i++) p[i] = nd(rng);
    t = wz_convert(t, type);
    if (strided_type(type)) t = wz_convert_mat_strided(t, 64);
    return t;
}

wz_tensor *make_input(wz_device *dev, int64_t k, int64_t n) {
    wz_tensor *t = wz_new_tensor_2d_nz(dev, WZ_TYPE_F32, k, n);
    float *p = static_cast<float *>(wz_tensor_get_ptr(t));
    std::mt19937 rng(2);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int64_t i = 0; i < k * n; i++) p[i] = nd(rng);
    return t;
}

wz_tensor *product(wz_tensor *w, wz_tensor *x) {
    const int type = wz_tensor_get_item_type(w);
    if (strided_type(type)) return wz_matmul_add_stride(wz_dup_tensor(w), wz_dup_tensor(x), nullptr);
    const int t = bf8l_type(type) ? 1 : 0;
    return wz_matmul_add2(wz_dup_tensor(w), wz_dup_tensor(x), nullptr, t, 0, 1.0f, t);
}

// The memory-read reference: the pool's threads each sum one slice.
__attribute__((target("avx2"))) uint64_t read_slice(const uint8_t *p, int64_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    int64_t i = 0;
    for (; i + 128 <= n; i += 128) {
        a = _mm256_add_epi64(a, _mm256_loadu_si256((const __m256i *)(p + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256((const __m256i *)(p + i + 32)));
        c = _mm256_add_epi64(c, _mm256_loadu_si256((const __m256i *)(p + i + 64)));
        d = _mm256_add_epi64(d, _mm256_loadu_si256((const __m256i *)(p + i + 96)));
    }
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    uint64_t s[4];
    _mm256_storeu_si256((__m256i *)s, a);
    return s[0] + s[1] + s[2] + s[3];
}

double read_seconds(wz_context *ctx, const std::vector<uint8_t> &buf, int reps) {
    const int64_t slices = 256, len = int64_t(buf.size()) / slices / 128 * 128;
    double best = 1e30;
    std::vector<uint64_t> sums(slices);
    for (int r = 0; r < reps; r++) {
        auto t0 = Clock::now();
        wz_parallel_for(ctx, slices, 1, [&](int64_t b, int64_t e, int) {
            for (int64_t s = b; s < e; s++) sums[size_t(s)] = read_slice(buf.data() + s * len, len);
        });
        best = std::min(best, seconds_since(t0));
        benchmark::DoNotOptimize(sums.data());
    }
    return best;
}

// Times run() in the benchmark's loop, then alternates it with the read
// loop over buf `reps` times (the machine may be shared: both see the same
// conditions) and keeps the best of each: {run, read} in seconds.
template <class Run>
std::pair<double, double> best_against_read(benchmark::State &state, wz_context *ctx,
                                            const std::vector<uint8_t> &buf, int reps, Run run) {
    double best = 1e30;
    for (auto _ : state) {
        auto t0 = Clock::now();
        run();
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        best = std::min(best, dt);
    }
    double ref = 1e30;
    for (int r = 0; r < reps; r++) {
        ref = std::min(ref, read_seconds(ctx, buf, 1));
        auto t0 = Clock::now();
        run();
        best = std::min(best, seconds_since(t0));
    }
    return {best, ref};
}

std::map<std::string, double> g_rates;  // "gemv bf16 t8" -> bytes or FLOP per second

std::vector<wz::Isa> g_tables;  // the kernel tables to run (--isa)

// The start of g_rates' keys: the table's name when several run.
std::string rate_key() { return g_tables.size() > 1 ? std::string(wz::mm::kernels().name) + " " : ""; }

void gemv_bench(benchmark::State &state, int type, int64_t m, int64_t k) {
    const int threads = state.range(0) ? int(state.range(0)) : all_threads();
    wz_context *ctx = wz_context_init(threads);
    wz_device *cpu = wz_new_cpu_device(ctx);
    wz_tensor *w = make_weights(cpu, type, m, k);
    wz_tensor *x = make_input(cpu, k, 1);
    const int64_t bytes = wz_tensor_get_buffer_size(w);
    std::vector<uint8_t> buf(size_t(bytes), 1);
    const auto [best, ref] = best_against_read(state, ctx, buf, 15, [&] { wz_free_tensor(product(w, x)); });
    state.counters["weight_MB"] = double(bytes) / 1e6;
    state.counters["GB/s"] = double(bytes) / best / 1e9;
    state.counters["read_GB/s"] = double(bytes) / ref / 1e9;
    state.counters["ratio"] = ref / best;
    state.SetLabel(wz::mm::kernels().name);
    g_rates[rate_key() + "gemv " + std::string(wz_type_name(type)) + " t" + std::to_string(threads)] = double(bytes) / best;
    wz_free_tensor(w);
    wz_free_tensor(x);
    wz_context_end(ctx);
}

// The matrices of one decoding step of bench_engine's 1.1B llama shape: 22
// layers (attention in, attention out, gate and up, down) and the logits.
std::vector<wz_tensor *> step_weights(wz_device *cpu, int type) {
    const std::pair<int64_t, int64_t> layer[] = {{2560, 2048}, {2048, 2048}, {11264, 2048}, {2048, 5632}};
    std::vector<wz_tensor *> ws;
    for (int l = 0; l < 22; l++)
        for (auto [m, k] : layer) ws.push_back(make_weights(cpu, type, m, k));
    ws.push_back(make_weights(cpu, type, 32000, 2048));
    return ws;
}

// One decoding step's matrix-vector products of a 1.1B llama (d_model 2048,
// 22 layers, 4 key/value heads of 64, d_inner 5632, vocabulary 32000):
// fused query/key/value, output, fused gate/up, down per layer, then the
// output projection, every matrix its own memory as in a model. Compared
// with a read loop over 1 GiB on the same threads (beyond any cache).
void token_bench(benchmark::State &state, int type) {
    const int threads = state.range(0) ? int(state.range(0)) : all_threads();
    wz_context *ctx = wz_context_init(threads);
    wz_device *cpu = wz_new_cpu_device(ctx);
    const std::vector<wz_tensor *> ws = step_weights(cpu, type);
    int64_t bytes = 0;
    std::vector<wz_tensor *> xs;
    for (wz_tensor *w : ws) {
        bytes += wz_tensor_get_buffer_size(w);
        xs.push_back(make_input(cpu, wz_tensor_get_dim(w, bf8l_type(type) ? 0 : 1), 1));
    }
    auto step = [&] {
        for (size_t i = 0; i < ws.size(); i++) wz_free_tensor(product(ws[i], xs[i]));
    };
    std::vector<uint8_t> buf(size_t(1) << 30, 1);
    const auto [best, ref] = best_against_read(state, ctx, buf, 5, step);
    const double read_rate = double(buf.size()) / ref;
    state.counters["weight_MB"] = double(bytes) / 1e6;
    state.counters["tokens/s"] = 1.0 / best;
    state.counters["GB/s"] = double(bytes) / best / 1e9;
    state.counters["read_GB/s"] = read_rate / 1e9;
    state.counters["ratio"] = double(bytes) / best / read_rate;
    state.SetLabel(wz::mm::kernels().name);
    for (size_t i = 0; i < ws.size(); i++) {
        wz_free_tensor(ws[i]);
        wz_free_tensor(xs[i]);
    }
    wz_context_end(ctx);
}

// A product of n columns (2 to 8: a decoding step of a few positions or
// beams) against one column, alternated on the same weights and threads:
// the time of n columns over the time of one.
void few_bench(benchmark::State &state, int type) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    wz_context *ctx = wz_context_init(threads);
    wz_device *cpu = wz_new_cpu_device(ctx);
    wz_tensor *w = make_weights(cpu, type, 5632, 2048);
    wz_tensor *xn = make_input(cpu, 2048, n), *x1 = make_input(cpu, 2048, 1);
    double best = 1e30, one = 1e30;
    for (auto _ : state) {
        auto t0 = Clock::now();
        wz_free_tensor(product(w, xn));
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        best = std::min(best, dt);
        t0 = Clock::now();
        wz_free_tensor(product(w, x1));
        one = std::min(one, seconds_since(t0));
    }
    state.counters["x_one"] = best / one;
    state.counters["one_us"] = one * 1e6;
    state.SetLabel(wz::mm::kernels().name);
    wz_free_tensor(w);
    wz_free_tensor(xn);
    wz_free_tensor(x1);
    wz_context_end(ctx);
}

// One decoding step of the 1.1B shape (as token_bench) with n columns, the
// weights beyond any cache: time per step, as a ratio to one column
// alternated with it, and the weight bytes read per second against the read
// loop.
void few_mem_bench(benchmark::State &state, int type) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    wz_context *ctx = wz_context_init(threads);
    wz_device *cpu = wz_new_cpu_device(ctx);
    const std::vector<wz_tensor *> ws = step_weights(cpu, type);
    int64_t bytes = 0;
    std::vector<wz_tensor *> xn, x1;
    for (wz_tensor *w : ws) {
        bytes += wz_tensor_get_buffer_size(w);
        const int64_t k = wz_tensor_get_dim(w, bf8l_type(type) ? 0 : 1);
        xn.push_back(make_input(cpu, k, n));
        x1.push_back(make_input(cpu, k, 1));
    }
    auto step = [&](std::vector<wz_tensor *> &xs) {
        for (size_t i = 0; i < ws.size(); i++) wz_free_tensor(product(ws[i], xs[i]));
    };
    std::vector<uint8_t> buf(size_t(1) << 30, 1);
    double best = 1e30, one = 1e30;
    for (auto _ : state) {
        auto t0 = Clock::now();
        step(xn);
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        best = std::min(best, dt);
        t0 = Clock::now();
        step(x1);
        one = std::min(one, seconds_since(t0));
    }
    const double ref = read_seconds(ctx, buf, 3) / double(buf.size()) * double(bytes);
    state.counters["ms_step"] = best * 1e3;
    state.counters["x_one"] = best / one;
    state.counters["ratio"] = ref / best;
    state.SetLabel(wz::mm::kernels().name);
    for (size_t i = 0; i < ws.size(); i++) {
        wz_free_tensor(ws[i]);
        wz_free_tensor(xn[i]);
        wz_free_tensor(x1[i]);
    }
    wz_context_end(ctx);
}

// The kernels alone on one thread, weights and inputs in the cache (256 rows
// by 1024 steps, the strided or plain layout as the loader keeps the type):
// nanoseconds per 32 rows and step of n columns.
void kernel_bench(benchmark::State &state, int type) {
    const int n = int(state.range(0));
    const int64_t m = 256, k = 1024;
    wz_context *ctx = wz_context_init(1);
    wz_device *cpu = wz_new_cpu_device(ctx);
    wz_tensor *w = make_weights(cpu, type, m, k);
    wz_tensor *x = make_input(cpu, k, n);
    std::vector<float> y(size_t(m * n));
    wz::mm::Gemm g;
    const bool bf8l = bf8l_type(type);
    g.w.type = type;
    g.w.data = static_cast<const uint8_t *>(wz_tensor_get_ptr(w));
    g.w.m = bf8l ? k : m;
    g.w.k = bf8l ? m : k;
    g.w.panel = strided_type(type) ? 64 : 0;
    g.w.col_bytes = wz_tensor_get_buffer_size(w) / g.w.k;
    g.w.quads = w->strided_quads;
    g.trans = bf8l;
    g.x = static_cast<const float *>(wz_tensor_get_ptr(x));
    g.ldx = k;
    g.n = n;
    g.y = y.data();
    g.ldy = m;
    const wz::mm::Kernels &kt = wz::mm::kernels();
    double best = 1e30;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int r = 0; r < 10; r++) wz::mm::gemm(g, wz::mm::serial_for, kt);
        const double dt = seconds_since(t0) / 10;
        state.SetIterationTime(dt);
        best = std::min(best, dt);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["ns_32rows_step"] = best * 1e9 / double(m / 32 * k);
    state.SetLabel(kt.name);
    wz_free_tensor(w);
    wz_free_tensor(x);
    wz_context_end(ctx);
}

double sgemm_once(int64_t m, int64_t k, int64_t n, int threads) {
    static std::vector<float> a, b, c;
    a.assign(size_t(m * k), 0.01f);
    b.assign(size_t(k * n), 0.5f);
    c.resize(size_t(m * n));
    openblas_set_num_threads(threads);
    auto t0 = Clock::now();
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, a.data(),
                int(m), b.data(), int(k), 0.0f, c.data(), int(m));
    return seconds_since(t0);
}

void gemm_bench(benchmark::State &state, int type, int64_t m, int64_t k) {
    const int64_t n = 512;
    const int threads = state.range(0) ? int(state.range(0)) : all_threads();
    wz_context *ctx = wz_context_init(threads);
    wz_device *cpu = wz_new_cpu_device(ctx);
    wz_tensor *w = make_weights(cpu, type, m, k);
    wz_tensor *x = make_input(cpu, k, n);
    double best = 1e30;
    for (auto _ : state) {
        auto t0 = Clock::now();
        wz_tensor *y = product(w, x);
        const double dt = seconds_since(t0);
        wz_free_tensor(y);
        state.SetIterationTime(dt);
        best = std::min(best, dt);
    }
    // Alternate reference and product, keeping the best of each.
    double ref = 1e30;
    for (int r = 0; r < 4; r++) {
        ref = std::min(ref, sgemm_once(m, k, n, threads));
        auto t0 = Clock::now();
        wz_free_tensor(product(w, x));
        best = std::min(best, seconds_since(t0));
    }
    const double flop = 2.0 * double(m) * double(k) * double(n);
    state.counters["GFLOP/s"] = flop / best / 1e9;
    state.counters["sgemm_GFLOP/s"] = flop / ref / 1e9;
    state.counters["ratio"] = ref / best;
    state.SetLabel(wz::mm::kernels().name);
    g_rates[rate_key() + "gemm " + std::string(wz_type_name(type)) + " " + std::to_string(m) + "x" + std::to_string(k) +
            " t" + std::to_string(threads)] = flop / best;
    wz_free_tensor(w);
    wz_free_tensor(x);
    wz_context_end(ctx);
}

// Registers a benchmark once per table of g_tables, in turn, under the
// table's name when there are several (--isa=all).
template <class Fn, class Configure>
void reg(const std::string &name, Fn fn, Configure configure) {
    for (wz::Isa isa : g_tables) {
        const std::string full = g_tables.size() > 1 ? std::string(wz::isa_name(isa)) + "/" + name : name;
        configure(benchmark::RegisterBenchmark(full.c_str(), [=](benchmark::State &s) {
            wz::IsaScope scope(g_tables.size() > 1 ? isa : wz::current_isa());
            fn(s);
        }));
    }
}

void register_all() {
    for (const TypeInfo &t : kTypes) {
        // About 64 MB and more of weights for every type.
        const int64_t m = 8192;
        const int64_t k = t.type == WZ_TYPE_F32 ? 2048 : t.type == WZ_TYPE_BF16 || t.type == WZ_TYPE_F16 ? 4096
                          : t.type == WZ_TYPE_BF4 || t.type == WZ_TYPE_BF3                          ? 14336
                                                                                                    : 8192;
        reg("gemv/" + std::string(t.name), [=](benchmark::State &s) { gemv_bench(s, t.type, m, k); },
            [](benchmark::internal::Benchmark *b) {
                b->Arg(1)->Arg(0)->ArgName("threads(0=all)")->UseManualTime()->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
            });
    }
    for (const TypeInfo &t : kTypes) {
        if (t.type == WZ_TYPE_F32 || t.type == WZ_TYPE_BF3) continue;
        reg("token/" + std::string(t.name), [=](benchmark::State &s) { token_bench(s, t.type); },
            [](benchmark::internal::Benchmark *b) {
                b->Arg(1)->Arg(4)->Arg(0)->ArgName("threads(0=all)")->UseManualTime()
                ->Unit(benchmark::kMillisecond)->MinTime(1.0);
            });
    }
    for (const TypeInfo &t : kTypes) {
        if (t.type == WZ_TYPE_BF3) continue;
        reg("few/" + std::string(t.name), [=](benchmark::State &s) { few_bench(s, t.type); },
            [](benchmark::internal::Benchmark *b) {
                b->ArgsProduct({{2, 4, 5, 8}, {1, 4}})->ArgNames({"columns", "threads"})->UseManualTime()
                ->Unit(benchmark::kMicrosecond)->MinTime(0.3);
            });
    }
    for (const TypeInfo &t : kTypes) {
        if (t.type == WZ_TYPE_F32 || t.type == WZ_TYPE_BF3) continue;
        reg("few_mem/" + std::string(t.name), [=](benchmark::State &s) { few_mem_bench(s, t.type); },
            [](benchmark::internal::Benchmark *b) {
                b->ArgsProduct({{2, 4, 8}, {1, 4}})->ArgNames({"columns", "threads"})->UseManualTime()
                ->Unit(benchmark::kMillisecond)->MinTime(1.0);
            });
    }
    for (const TypeInfo &t : kTypes)
        reg("kernel/" + std::string(t.name), [=](benchmark::State &s) { kernel_bench(s, t.type); },
            [](benchmark::internal::Benchmark *b) {
                b->ArgsProduct({{1, 2, 4, 8}})->ArgNames({"columns"})->UseManualTime()
                ->Unit(benchmark::kMicrosecond)->MinTime(0.2);
            });
    const std::pair<int64_t, int64_t> shapes[] = {{2048, 2048}, {2048, 5632}, {4096, 11008}};
    for (const TypeInfo &t : kTypes)
        for (auto [m, k] : shapes) {
            reg("gemm512/" + std::string(t.name) + "/" + std::to_string(m) + "x" + std::to_string(k), [=](benchmark::State &s) { gemm_bench(s, t.type, m, k); },
                [](benchmark::internal::Benchmark *b) {
                    b->Arg(1)->Arg(0)->ArgName("threads(0=all)")->UseManualTime()
                    ->Unit(benchmark::kMillisecond)->MinTime(0.3);
                });
        }
}

void print_speedups() {
    const std::string all = " t" + std::to_string(all_threads());
    std::printf("\nSpeed-up from 1 to %d threads:\n", all_threads());
    for (const auto &[key, rate] : g_rates) {
        if (key.size() < 3 || key.compare(key.size() - 3, 3, " t1") != 0) continue;
        const std::string base = key.substr(0, key.size() - 3);
        auto it = g_rates.find(base + all);
        if (it != g_rates.end()) std::printf("  %-28s %5.2f\n", base.c_str(), it->second / rate);
    }
    std::printf("kernel path: %s; OpenBLAS core: %s\n", wz::mm::kernels().name, openblas_get_corename());
}


// The figure of a run that says its speed: a rate (higher is faster) or a
// time (lower is faster).
struct Figure {
    std::string what;
    double value = 0;
    bool higher = true;
};

Figure main_figure(const benchmark::BenchmarkReporter::Run &r) {
    const std::pair<const char *, bool> kMain[] = {
        {"tokens/s", true}, {"GFLOP/s", true}, {"GB/s", true}, {"ns_32rows_step", false}, {"ms_step", false}};
    for (auto [name, higher] : kMain) {
        auto it = r.counters.find(name);
        if (it != r.counters.end()) return {name, double(it->second), higher};
    }
    return {"time", r.GetAdjustedRealTime(), false};
}

// The console's report, and every run's figure kept for the side-by-side
// table of --isa=all.
class SideBySide : public benchmark::ConsoleReporter {
public:
    struct Row {
        std::string name;  // without the table
        std::map<std::string, Figure> by_table;
    };
    std::vector<Row> rows;

    // Colours on a terminal only, as the library's own console report.
    SideBySide() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string full = r.benchmark_name();
            const size_t slash = full.find('/');
            const std::string table = full.substr(0, slash), name = full.substr(slash + 1);
            auto it = std::find_if(rows.begin(), rows.end(), [&](const Row &row) { return row.name == name; });
            if (it == rows.end()) it = rows.insert(rows.end(), Row{name, {}});
            it->by_table[table] = main_figure(r);
        }
    }

    // One line per benchmark: each table's figure, and the lower tables
    // faster than the default by more than 5 % (the noise of a run).
    void print() const {
        const std::string dflt = wz::isa_name(wz::default_isa());
        std::printf("\nSide by side (the default table: %s; a lower table faster than it by more than 5 %% is "
                    "marked):\n%-52s %-15s",
                    dflt.c_str(), "benchmark", "figure");
        for (wz::Isa isa : g_tables) std::printf(" %12s", wz::isa_name(isa));
        std::printf("\n");
        int marked = 0;
        for (const Row &row : rows) {
            auto d = row.by_table.find(dflt);
            if (d == row.by_table.end()) continue;
            std::printf("%-52s %-15s", row.name.substr(0, 52).c_str(), d->second.what.c_str());
            std::string faster;
            for (wz::Isa isa : g_tables) {
                auto it = row.by_table.find(wz::isa_name(isa));
                if (it == row.by_table.end()) {
                    std::printf(" %12s", "-");
                    continue;
                }
                std::printf(" %12.4g", it->second.value);
                const double gain = d->second.higher ? it->second.value / d->second.value
                                                     : d->second.value / it->second.value;
                if (isa < wz::default_isa() && gain > 1.05) {
                    char t[64];
                    std::snprintf(t, sizeof t, " %s faster by %.0f %%", wz::isa_name(isa), (gain - 1) * 100);
                    faster += t;
                }
            }
            if (!faster.empty()) marked++;
            std::printf("%s\n", faster.empty() ? "" : ("  <-" + faster).c_str());
        }
        std::printf("%d of %zu benchmarks run faster on a lower table than on the default\n", marked, rows.size());
    }
};

}  // namespace

int main(int argc, char **argv) {
    wz_set_checked_mode(WZ_CHECKED_OFF);
    // --isa=scalar|avx2|avx512|avx512bf16 runs a lower kernel table (as
    // WZ_ISA does); --isa=all every table from AVX2 up to the processor's
    // best, side by side.
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.rfind("--isa=", 0) != 0) continue;
        wz::Isa isa;
        if (a == "--isa=all") {
            for (int t = int(wz::Isa::avx2); t <= int(wz::best_isa()); t++) g_tables.push_back(wz::Isa(t));
        } else if (!wz::isa_from_name(a.substr(6), &isa) || isa > wz::best_isa()) {
            std::fprintf(stderr, "bench_matmul: %s: not a kernel table this processor runs\n", a.c_str());
            return 1;
        } else {
            wz::force_isa(isa);
        }
        for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
        argc--;
        i--;
    }
    if (g_tables.empty()) g_tables.push_back(wz::current_isa());
    benchmark::Initialize(&argc, argv);
    register_all();
    SideBySide reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_tables.size() > 1) reporter.print();
    print_speedups();
    benchmark::Shutdown();
    return 0;
}
