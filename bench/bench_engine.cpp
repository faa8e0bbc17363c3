// Language-model evaluation speed on a llama-shaped model of about one
// billion parameters (d_model 2048, 22 layers, 32 heads, 4 key/value heads,
// d_inner 5632, vocabulary 32000), with bf8 and bf4 matrices:
//  - prompt: 512 tokens evaluated in one pass, tokens per second;
//  - decode: one token after a 512-token prompt, tokens per second, with the
//    matrix bytes read per token and the rate they are read at beside the
//    machine's memory-read bandwidth measured in the same run.
// The model files are written once into the working directory
// (bench_llama1b_bf8.bin, bench_llama1b_bf4.bin: about 1.2 and 0.7 GB).
//
//   bench_engine [--benchmark_filter=...]    (run by hand, not in CI)
//
// Figures of 2026-12-16 on the 8-core development machine, shared with
// other work (load average 9 to 20, so they vary between runs): memory
// read 15 to 61 GB/s; bf8: prompt 85 to 114 tokens/s, decode 9.5 to 16.9
// tokens/s reading 1099 MB of matrices per token (10 to 18.6 GB/s); bf4:
// prompt 330 tokens/s (38 before the library's bf4 kernels of that day),
// decode 25 to 30 tokens/s reading 615 MB per token (15.5 to 18.3 GB/s).
// Matrix products take about 80% (decode) to 90% (prompt) of the time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model_maker.h"
#include "transformer_eval.h"

namespace {

struct loaded_model {
    wz_context* ctx;
    trf_state* s;
    int64_t matrix_bytes;   // bytes of every matrix read for one token
};

int64_t bytes_of(const matrix_param& m) { return m.tensor ? wz_tensor_get_buffer_size(m.tensor) : 0; }

loaded_model* model_for(const std::string& quant) {
    static std::map<std::string, std::unique_ptr<loaded_model>> models;
    auto& slot = models[quant];
    if (slot) return slot.get();
    const std::string path = "bench_llama1b_" + quant + ".bin";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        mkmodel_options o;
        o.type = "llama";
        o.settings = {{"d_model", "2048"},   {"n_layer", "22"},     {"n_head", "32"},
                      {"n_head_kv", "4"},    {"d_key", "64"},       {"d_inner", "5632"},
                      {"vocab_size", "32000"}, {"n_ctx", "2048"},   {"param_type", "\"bf16\""},
                      {"quantize_type", "\"" + quant + "\""}};
        fprintf(stderr, "writing %s ...\n", path.c_str());
        const std::string err = mkmodel_write(o, path.c_str());
        if (!err.empty()) {
            fprintf(stderr, "%s\n", err.c_str());
            exit(1);
        }
    }
    auto m = std::make_unique<loaded_model>();
    m->ctx = wz_context_init(wz_get_n_available_threads());
    m->s = trf_load_model(m->ctx, wz_new_cpu_device(m->ctx), path.c_str(), nullptr);
    int64_t bytes = bytes_of(m->s->proj_f);
    for (int i = 0; i < m->s->decoder.n_layer; i++) {
        const trf_layer& l = m->s->decoder.layers[i];
        bytes += bytes_of(l.c_attn) + bytes_of(l.c_proj) + bytes_of(l.experts[0].c_fc) +
                 bytes_of(l.experts[0].c_proj);
    }
    m->matrix_bytes = bytes;
    slot = std::move(m);
    return slot.get();
}

// Evaluates w tokens on the cache and the logits of the last position.
void step(trf_state* s, stream_cache* cache, int w) {
    wz_tensor* in = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, w, 1);
    int32_t* p = (int32_t*)wz_tensor_get_ptr(in);
    for (int i = 0; i < w; i++) p[i] = (i * 7919 + cache->position) % s->vocab_size;
    stream_cache* streams[1] = {cache};
    wz_tensor* h = trf_eval_layer_stack(s, &s->decoder, 1, streams, in);
    if (w > 1) h = wz_slice(h, 1, w - 1, w);
    wz_tensor* logits = trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b));
    logits = wz_convert(logits, WZ_TYPE_F32);
    benchmark::DoNotOptimize(wz_get1_f32_1d(logits, 0));
    wz_free_tensor(logits);
    cache->position += w;
}

void BM_prompt(benchmark::State& state, const std::string& quant) {
    loaded_model* m = model_for(quant);
    const int n = 512;
    stream_cache cache{};
    trf_stream_cache_create(m->s, &cache, n, 1);
    for (auto _ : state) {
        cache.position = 0;
        step(m->s, &cache, n);
    }
    trf_stream_cache_free(m->s, &cache);
    state.counters["tokens/s"] = benchmark::Counter((double)n * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_decode(benchmark::State& state, const std::string& quant) {
    loaded_model* m = model_for(quant);
    const int prompt = 512;
    stream_cache cache{};
    trf_stream_cache_create(m->s, &cache, prompt + 1, 1);
    step(m->s, &cache, prompt);
    for (auto _ : state) {
        cache.position = prompt;
        step(m->s, &cache, 1);
    }
    trf_stream_cache_free(m->s, &cache);
    state.counters["tokens/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["weight_MB/token"] = (double)m->matrix_bytes / 1e6;
    state.counters["weight_GB/s"] =
        benchmark::Counter((double)m->matrix_bytes * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

// The reference: all threads each summing their slice of a 1 GB buffer.
void BM_memory_read(benchmark::State& state) {
    const int64_t n = (int64_t)1 << 30;
    const int threads = wz_get_n_available_threads();
    std::vector<uint64_t> buf((size_t)(n / 8), 1);
    std::atomic<uint64_t> sink{0};
    for (auto _ : state) {
        std::vector<std::thread> pool;
        const int64_t per = (int64_t)buf.size() / threads;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                const uint64_t* p = buf.data() + per * t;
                uint64_t a = 0, b = 0, c = 0, d = 0;
                for (int64_t i = 0; i < per; i += 4) {
                    a += p[i];
                    b += p[i + 1];
                    c += p[i + 2];
                    d += p[i + 3];
                }
                sink += a + b + c + d;
            });
        for (auto& th : pool) th.join();
    }
    benchmark::DoNotOptimize(sink.load());
    state.counters["read_GB/s"] = benchmark::Counter((double)n * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_memory_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_prompt, bf8, std::string("bf8"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_decode, bf8, std::string("bf8"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_prompt, bf4, std::string("bf4"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_decode, bf4, std::string("bf4"))->Unit(benchmark::kMillisecond)->UseRealTime();
// BENCH_ENGINE_PROFILE=1 also prints the time spent per library operation.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (getenv("BENCH_ENGINE_PROFILE")) wz_prof_dump();
    return 0;
}
