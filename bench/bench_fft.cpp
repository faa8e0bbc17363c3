// FFT and log-mel spectrogram speed as ratios to FFTW measured in the same
// run (FFTW is linked by this benchmark only):
//  - the complex FFT of the spectrogram's length (400) and a few others,
//    one thread, against fftwf_execute of a FFTW_MEASURE plan, with the
//    widest kernels the CPU has and with each narrower width;
//  - the whole log-mel spectrogram of 30 s and 300 s of audio, 1 thread
//    and all threads, against the same computation with FFTW's FFT in
//    place of ours (same blocks, threads, filter product and logarithm);
//  - the spectrogram of 300 s against the Whisper encoder on the same audio
//    (ten 30-s windows) for a model of Whisper tiny's shape (random bf16
//    weights, written once to bench_whisper_tiny.bin in the working folder).
// Timings are the best of several alternating batches, so that load from
// other processes affects both sides alike.
//
//   bench_fft [--benchmark_filter=...]    (run by hand, not in CI)
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fft.h"
#include "fft_kernels.h"
#include "generation.h"
#include "model_maker.h"
#include "transformer.h"
#include "whisper_mel.h"
#include "wz.h"

namespace {

using Clock = std::chrono::steady_clock;

int all_threads() { return wz_get_n_available_threads(); }

// Best time per call of f (seconds) over `rounds` batches of `calls`.
double best_of(int rounds, int calls, const std::function<void()>& f) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < rounds; r++) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; i++) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / calls);
    }
    return best;
}

// Alternates batches of a and b; returns their best times per call.
std::pair<double, double> best_pair(int rounds, int calls, const std::function<void()>& a,
                                    const std::function<void()>& b) {
    double ba = std::numeric_limits<double>::infinity(), bb = ba;
    for (int r = 0; r < rounds; r++) {
        // Either side goes first in every other round.
        if (r % 2 == 0) {
            ba = std::min(ba, best_of(1, calls, a));
            bb = std::min(bb, best_of(1, calls, b));
        } else {
            bb = std::min(bb, best_of(1, calls, b));
            ba = std::min(ba, best_of(1, calls, a));
        }
    }
    return {ba, bb};
}

// Arguments: size, vector width (0 SSE, 1 AVX2, 2 AVX-512).
void BM_Fft(benchmark::State& state) {
    const int n = (int)state.range(0), simd = (int)state.range(1);
    if (simd > fft_get_simd()) {
        state.SkipWithError("this CPU lacks the vector width");
        return;
    }
    fft_set_simd(simd);
    auto* in = static_cast<float*>(fftwf_malloc(8 * (size_t)n));
    auto* out = static_cast<float*>(fftwf_malloc(8 * (size_t)n));
    auto* fin = static_cast<float*>(fftwf_malloc(8 * (size_t)n));
    auto* fout = static_cast<float*>(fftwf_malloc(8 * (size_t)n));
    fftwf_plan fp = fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(fin),
                                      reinterpret_cast<fftwf_complex*>(fout), FFTW_FORWARD,
                                      FFTW_MEASURE);
    std::mt19937 g(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < 2 * n; i++) in[i] = fin[i] = u(g);
    fft_plan* p = fft_init(n, FFT_OUT_OF_PLACE);
    fft_set_simd(-1);
    const int calls = std::max(1, 4000000 / (n * 10));
    double ours = 0, ref = 0;
    for (auto _ : state) {
        // Our plan runs without a work array (the input is scratch), as the
        // spectrogram runs it.
        auto [a, b] = best_pair(15, calls, [&] { fft_exec(p, out, in, nullptr); },
                                [&] { fftwf_execute(fp); });
        ours = a, ref = b;
        state.SetIterationTime(a * calls);
    }
    state.counters["ns"] = ours * 1e9;
    state.counters["fftw_ns"] = ref * 1e9;
    state.counters["ratio"] = ref / ours;
    fft_free(p);
    fftwf_destroy_plan(fp);
    fftwf_free(in);
    fftwf_free(out);
    fftwf_free(fin);
    fftwf_free(fout);
}
BENCHMARK(BM_Fft)->ArgsProduct({{400, 512, 1000, 4096}, {2, 1, 0}})->UseManualTime()->Iterations(1);

std::vector<int16_t> audio(int64_t seconds) {
    std::vector<int16_t> s(seconds * 16000);
    std::mt19937 g(5);
    std::normal_distribution<float> nd(0, 3000);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t)std::clamp(nd(g) + 8000 * std::sin(0.05 * (double)i), -32768.0, 32767.0);
    return s;
}

wz_tensor* filter_bank(wz_device* cpu) {
    wz_tensor* f = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 80, 201);
    auto* p = static_cast<float*>(wz_tensor_get_ptr(f));
    for (int k = 0; k < 201; k++)
        for (int m = 0; m < 80; m++) p[m + 80 * k] = std::fabs(k - 2.5f * m) < 3 ? 0.01f : 0.0f;
    return f;
}

// The log-mel spectrogram with FFTW's FFT in place of ours, otherwise the
// same steps as whisper_log_mel_filters: blocks of 4096 frames transformed
// on the threads into one power buffer, the filter product per block, the
// logarithm and the compression on the threads.
template <class F>
void on_threads(int64_t n, int n_threads, int64_t grain, F&& fn) {
    const int64_t t = std::max<int64_t>(1, std::min<int64_t>(n_threads, n / grain));
    std::vector<std::thread> pool;
    for (int64_t i = 1; i < t; i++) pool.emplace_back([&fn, n, t, i] { fn(n * i / t, n * (i + 1) / t, (int)i); });
    fn(0, n / t, 0);
    for (auto& th : pool) th.join();
}

wz_tensor* log_mel_fftw(wz_device* cpu, int n_threads, fftwf_plan plan, const int16_t* samples,
                        int64_t n) {
    const int64_t frames = whisper_mel_n_frames(n), block = std::min<int64_t>(frames, 4096);
    wz_tensor* filters = filter_bank(cpu);
    wz_tensor* window = whisper_hann_window(cpu);
    const float* w = static_cast<const float*>(wz_tensor_get_ptr(window));
    wz_tensor* power = wz_new_tensor_2d_nz(cpu, WZ_TYPE_F32, 201, block);
    float* pw = static_cast<float*>(wz_tensor_get_ptr(power));
    wz_tensor* mel = wz_new_tensor_2d_nz(cpu, WZ_TYPE_F32, 80, frames);
    float* y = static_cast<float*>(wz_tensor_get_ptr(mel));
    for (int64_t b0 = 0; b0 < frames; b0 += block) {
        const int64_t nb = std::min(block, frames - b0);
        on_threads(nb, n_threads, 256, [&](int64_t begin, int64_t end, int) {
            auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * 400));
            auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * 400));
            for (int64_t i = begin; i < end; i++) {
                const int64_t start = (b0 + i) * 160;
                float* p = pw + i * 201;
                if (start >= n) {
                    std::memset(p, 0, sizeof(float) * 201);
                    continue;
                }
                const int64_t count = std::min<int64_t>(n - start, 400);
                for (int64_t k = 0; k < count; k++)
                    in[k][0] = (samples[start + k] * 3.0517578125e-05f) * w[k], in[k][1] = 0;
                if (count < 400) std::memset(in + count, 0, sizeof(fftwf_complex) * (size_t)(400 - count));
                fftwf_execute_dft(plan, in, out);
                for (int k = 0; k < 201; k++) p[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
            }
            fftwf_free(in);
            fftwf_free(out);
        });
        wz_tensor* part = nb == block ? wz_dup_tensor(power) : wz_slice_alias(power, 1, 0, nb);
        wz_tensor* m = wz_matmul(wz_dup_tensor(filters), part);
        std::memcpy(y + b0 * 80, wz_tensor_get_ptr(m), sizeof(float) * (size_t)(nb * 80));
        wz_free_tensor(m);
    }
    wz_free_tensor(power);
    wz_free_tensor(window);
    wz_free_tensor(filters);
    const int64_t count = wz_tensor_get_n_elements(mel);
    std::vector<float> maxima(n_threads, -std::numeric_limits<float>::infinity());
    on_threads(count, n_threads, 65536, [&](int64_t begin, int64_t end, int part) {
        float top = -std::numeric_limits<float>::infinity();
        for (int64_t k = begin; k < end; k++) {
            y[k] = (double)y[k] > 1e-10 ? (float)std::log10((double)y[k]) : -10.0f;
            top = std::max(top, y[k]);
        }
        maxima[part] = top;
    });
    const float floor = *std::max_element(maxima.begin(), maxima.end()) - 8.0f;
    on_threads(count, n_threads, 65536, [&](int64_t begin, int64_t end, int) {
        for (int64_t k = begin; k < end; k++) y[k] = (std::max(y[k], floor) + 4.0f) * 0.25f;
    });
    return mel;
}

void BM_LogMel(benchmark::State& state) {
    const int64_t seconds = state.range(0);
    const int threads = state.range(1) ? all_threads() : 1;
    wz_context* ctx = wz_context_init(threads);
    wz_device* cpu = wz_new_cpu_device(ctx);
    const auto s = audio(seconds);
    auto* a = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * 400));
    auto* b = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * 400));
    fftwf_plan plan = fftwf_plan_dft_1d(400, a, b, FFTW_FORWARD, FFTW_MEASURE);
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto [x, y] = best_pair(
            seconds > 60 ? 6 : 10, 1,
            [&] { wz_free_tensor(whisper_log_mel_filters(cpu, filter_bank(cpu), s.data(), (int64_t)s.size())); },
            [&] { wz_free_tensor(log_mel_fftw(cpu, threads, plan, s.data(), (int64_t)s.size())); });
        ours = x, ref = y;
        state.SetIterationTime(x);
    }
    state.counters["threads"] = threads;
    state.counters["ms"] = ours * 1e3;
    state.counters["fftw_ms"] = ref * 1e3;
    state.counters["ratio"] = ref / ours;
    fftwf_destroy_plan(plan);
    fftwf_free(a);
    fftwf_free(b);
    wz_context_end(ctx);
}
BENCHMARK(BM_LogMel)->Args({30, 0})->Args({30, 1})->Args({300, 0})->Args({300, 1})
    ->UseManualTime()->Iterations(1);

// The spectrogram of 300 s against the encoder on ten 30-s windows.
void BM_SpectrogramShare(benchmark::State& state) {
    const int threads = state.range(0) ? all_threads() : 1;
    const std::string path = "bench_whisper_tiny.bin";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        mkmodel_options o;
        o.type = "whisper";
        o.settings = {{"d_model", "384"},  {"n_head", "6"},        {"d_key", "64"},
                      {"n_layer", "4"},    {"n_encoder_layer", "4"}, {"d_inner", "1536"},
                      {"n_mels", "80"},    {"param_type", "\"bf16\""}};
        const std::string err = mkmodel_write(o, path.c_str());
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
    }
    wz_context* ctx = wz_context_init(threads);
    wz_device* cpu = wz_new_cpu_device(ctx);
    std::string err;
    trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &err);
    if (!s) {
        state.SkipWithError(err.c_str());
        wz_context_end(ctx);
        return;
    }
    const auto samples = audio(300);
    double mel = 0, enc = 0;
    for (auto _ : state) {
        wz_tensor* spectrogram = nullptr;
        mel = best_of(3, 1, [&] {
            wz_free_tensor(spectrogram);
            spectrogram = whisper_log_mel(s, samples.data(), (int64_t)samples.size());
        });
        enc = best_of(2, 1, [&] {
            wz_tensor* window = wz_reshape_3d(wz_slice(wz_dup_tensor(spectrogram), 1, 0, 3000), 80, 3000, 1);
            wz_tensor **k, **v;
            trf_eval_encoder(s, window, &k, &v);
            for (int i = 0; i < 4; i++) wz_free_tensor(k[i]), wz_free_tensor(v[i]);
            wz_free(k);
            wz_free(v);
        }) * 10;
        wz_free_tensor(spectrogram);
        state.SetIterationTime(mel);
    }
    state.counters["threads"] = threads;
    state.counters["mel_ms"] = mel * 1e3;
    state.counters["encoder_ms"] = enc * 1e3;
    state.counters["share_%"] = 100 * mel / enc;
    trf_free_model(s);
    wz_context_end(ctx);
}
BENCHMARK(BM_SpectrogramShare)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
