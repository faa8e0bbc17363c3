// whisper_mel: log-mel spectrogram and short-time Fourier transform.
//
// Frames are independent: they are cut into contiguous ranges, one per
// thread of the device's context, each with its own scratch arrays and the
// one shared plan, so the result never depends on the thread count.
#include "whisper_mel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "fft.h"
#include "toolbox.h"
#include "transformer.h"
#include "wz.h"

namespace {

constexpr float SAMPLE_SCALE = 3.0517578125e-05f;  // 2^-15
constexpr int64_t MIN_FRAMES_PER_THREAD = 256;
constexpr int64_t MIN_VALUES_PER_THREAD = 65536;
constexpr int64_t FRAMES_PER_BLOCK = 4096;

// Runs fn(begin, end, part) over [0, n) cut into at most n_threads
// contiguous parts of at least `grain` indices, one thread each. Parts
// whose thread cannot be started (no memory for its stack) run on the
// calling thread.
template <class F>
void for_ranges(int64_t n, int n_threads, int64_t grain, F&& fn) {
    const int64_t t = std::max<int64_t>(1, std::min<int64_t>(n_threads, n / grain));
    std::vector<std::thread> pool;
    int64_t started = 1;
    try {
        pool.reserve((size_t)t);
        for (; started < t; started++) {
            const int64_t i = started;
            pool.emplace_back([&fn, n, t, i] { fn(n * i / t, n * (i + 1) / t, (int)i); });
        }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    for (int64_t i = started; i < t; i++) fn(n * i / t, n * (i + 1) / t, (int)i);
    fn(0, n / t, 0);
    for (auto& th : pool) th.join();
}

int threads_of(wz_device* dev) {
    return std::max(1, wz_context_get_n_threads(wz_device_get_context(dev)));
}

// Frames of the transform: (length + hop - fft_len) / hop, 0 when the
// input is shorter than fft_len - hop.
int64_t n_frames(int64_t length, int fft_len, int hop) {
    const int64_t span = length + hop - fft_len;
    return span < 0 ? 0 : span / hop;
}

// The transform of x (length samples) into out: power != 0: (bins, F)
// floats, else (2, bins, F).
void stft_frames(const float* x, int64_t length, const float* w, int fft_len, int hop,
                 const fft_plan* plan, int64_t frames, bool power, float* out, int n_threads) {
    const int bins = fft_len / 2 + 1;
    for_ranges(frames, n_threads, MIN_FRAMES_PER_THREAD, [&](int64_t begin, int64_t end, int) {
        auto* in = static_cast<float*>(wz_malloc(sizeof(float) * 2 * (size_t)fft_len));
        auto* spectrum = static_cast<float*>(wz_malloc(sizeof(float) * 2 * (size_t)fft_len));
        for (int64_t f = begin; f < end; f++) {
            const int64_t start = f * hop;
            const int64_t count = std::min<int64_t>(length - start, fft_len);
            std::memset(in, 0, sizeof(float) * 2 * (size_t)fft_len);
            for (int64_t k = 0; k < count; k++) in[2 * k] = x[start + k] * w[k];
            fft_exec(plan, spectrum, in, nullptr);
            if (power) {
                float* p = out + f * bins;
                for (int k = 0; k < bins; k++)
                    p[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
            } else {
                std::memcpy(out + f * 2 * bins, spectrum, sizeof(float) * 2 * (size_t)bins);
            }
        }
        wz_free(in);
        wz_free(spectrum);
    });
}

}  // namespace

int64_t whisper_mel_n_frames(int64_t n) {
    return n_frames(std::max<int64_t>(n, 0) + WHISPER_CHUNK_SAMPLES, WHISPER_N_FFT,
                    WHISPER_HOP_LENGTH);
}

wz_tensor* whisper_hann_window(wz_device* dev) {
    wz_tensor* w = wz_new_tensor_1d(dev, WZ_TYPE_F32, WHISPER_N_FFT);
    auto* p = static_cast<float*>(wz_tensor_get_ptr(w));
    p[0] = 0.0f;
    for (int i = 1; i < WHISPER_N_FFT; i++) {
        const float angle = (float)i * 0.015707964f;
        const float c = (float)std::cos((double)angle);
        p[i] = (1.0f - c) * 0.5f;
    }
    return w;
}

wz_tensor* whisper_stft(wz_tensor* input, int fft_len, int hop, wz_tensor* window, int power) {
    fft_plan* plan = fft_init(fft_len, FFT_OUT_OF_PLACE);
    if (!input || !window || !plan || hop < 1) {
        fft_free(plan);
        wz_free_tensor(input);
        wz_free_tensor(window);
        return nullptr;
    }
    input = wz_tensor_to_cpu_device(input);
    window = wz_tensor_to_cpu_device(window);
    ZQ_ASSERT(wz_tensor_get_item_type(input) == WZ_TYPE_F32);
    ZQ_ASSERT(wz_tensor_get_n_dims(input) == 1);
    ZQ_ASSERT(wz_tensor_get_item_type(window) == WZ_TYPE_F32);
    ZQ_ASSERT(wz_tensor_get_n_dims(window) == 1);
    ZQ_ASSERT(wz_tensor_get_dim(window, 0) == fft_len);
    if (!wz_tensor_is_contiguous(input)) input = wz_make_contiguous(input);
    if (!wz_tensor_is_contiguous(window)) window = wz_make_contiguous(window);

    wz_device* dev = wz_tensor_get_device(input);
    const int64_t length = wz_tensor_get_dim(input, 0);
    const int64_t frames = n_frames(length, fft_len, hop);
    const int bins = fft_len / 2 + 1;
    wz_tensor* out = power ? wz_new_tensor_2d_nz(dev, WZ_TYPE_F32, bins, frames)
                           : wz_new_tensor_3d_nz(dev, WZ_TYPE_F32, 2, bins, frames);
    stft_frames(static_cast<const float*>(wz_tensor_get_ptr(input)), length,
                static_cast<const float*>(wz_tensor_get_ptr(window)), fft_len, hop, plan, frames,
                power != 0, static_cast<float*>(wz_tensor_get_ptr(out)), threads_of(dev));
    fft_free(plan);
    wz_free_tensor(input);
    wz_free_tensor(window);
    return out;
}

namespace {

// The spectrogram of n samples; samples(first, count) gives a pointer to
// the samples first .. first + count - 1, with `first` growing from call to
// call and never passing an earlier call's first + count.
template <class Samples>
wz_tensor* log_mel_blocks(wz_device* dev, wz_tensor* filters, int64_t n, Samples&& samples) {
    filters = wz_tensor_to_cpu_device(filters);
    ZQ_ASSERT(wz_tensor_get_item_type(filters) == WZ_TYPE_F32);
    ZQ_ASSERT(wz_tensor_get_dim(filters, 1) == WHISPER_N_BINS);
    const int64_t n_mels = wz_tensor_get_dim(filters, 0);
    const int64_t frames = whisper_mel_n_frames(n);
    const int n_threads = threads_of(dev);

    // The samples scaled to floats and followed by 30 s of silence are read
    // in place: frame f holds samples 160 f .. 160 f + 399, zeros past n.
    // Frames are transformed in blocks into one power buffer (bins, block)
    // that the filter product reads, so that no tensor of the whole
    // recording's power or samples is made.
    wz_tensor* window_t = whisper_hann_window(dev);
    const float* w = static_cast<const float*>(wz_tensor_get_ptr(window_t));
    fft_plan* plan = fft_init(WHISPER_N_FFT, FFT_OUT_OF_PLACE);
    const int64_t block = std::min<int64_t>(frames, FRAMES_PER_BLOCK);
    wz_tensor* power = wz_new_tensor_2d_nz(dev, WZ_TYPE_F32, WHISPER_N_BINS, block);
    float* pw = static_cast<float*>(wz_tensor_get_ptr(power));
    wz_tensor* mel = wz_new_tensor_2d_nz(dev, WZ_TYPE_F32, n_mels, frames);
    auto* y = static_cast<float*>(wz_tensor_get_ptr(mel));
    for (int64_t b0 = 0; b0 < frames; b0 += block) {
        const int64_t nb = std::min(block, frames - b0);
        // The samples of the block's frames.
        const int64_t first = std::min(b0 * WHISPER_HOP_LENGTH, n);
        const int64_t last = std::min((b0 + nb - 1) * WHISPER_HOP_LENGTH + WHISPER_N_FFT, n);
        const int16_t* block_samples = last > first ? samples(first, last - first) : nullptr;
        for_ranges(nb, n_threads, MIN_FRAMES_PER_THREAD, [&](int64_t begin, int64_t end, int) {
            auto* in = static_cast<float*>(wz_malloc(sizeof(float) * 2 * WHISPER_N_FFT));
            auto* spectrum = static_cast<float*>(wz_malloc(sizeof(float) * 2 * WHISPER_N_FFT));
            for (int64_t i = begin; i < end; i++) {
                const int64_t start = (b0 + i) * WHISPER_HOP_LENGTH;
                float* p = pw + i * WHISPER_N_BINS;
                if (start >= n) {  // silence: the transform of zeros
                    std::memset(p, 0, sizeof(float) * WHISPER_N_BINS);
                    continue;
                }
                // Every input value is written (the transform overwrites its
                // input): windowed samples, zeros past the end.
                const int64_t count = std::min<int64_t>(n - start, WHISPER_N_FFT);
                const int16_t* x = block_samples + (start - first);
                for (int64_t k = 0; k < count; k++) {
                    in[2 * k] = ((float)x[k] * SAMPLE_SCALE) * w[k];
                    in[2 * k + 1] = 0.0f;
                }
                if (count < WHISPER_N_FFT)
                    std::memset(in + 2 * count, 0, sizeof(float) * 2 * (size_t)(WHISPER_N_FFT - count));
                fft_exec(plan, spectrum, in, nullptr);
                for (int k = 0; k < WHISPER_N_BINS; k++)
                    p[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
            }
            wz_free(in);
            wz_free(spectrum);
        });
        wz_tensor* part = nb == block ? wz_dup_tensor(power) : wz_slice_alias(power, 1, 0, nb);
        wz_tensor* m = wz_matmul(wz_dup_tensor(filters), part);
        std::memcpy(y + b0 * n_mels, wz_tensor_get_ptr(m), sizeof(float) * (size_t)(nb * n_mels));
        wz_free_tensor(m);
    }
    fft_free(plan);
    wz_free_tensor(power);
    wz_free_tensor(window_t);
    wz_free_tensor(filters);

    // Logarithm with the floor -10, then everything within 8 decades of the
    // largest value, shifted and scaled: (max(y, M - 8) + 4) / 4.
    const int64_t count = wz_tensor_get_n_elements(mel);
    std::vector<float> maxima(n_threads, -std::numeric_limits<float>::infinity());
    for_ranges(count, n_threads, MIN_VALUES_PER_THREAD, [&](int64_t begin, int64_t end, int part) {
        float top = -std::numeric_limits<float>::infinity();
        for (int64_t k = begin; k < end; k++) {
            const float u = y[k];
            const float v = (double)u > 1e-10 ? (float)std::log10((double)u) : -10.0f;
            y[k] = v;
            top = std::max(top, v);
        }
        maxima[part] = top;
    });
    const float top = *std::max_element(maxima.begin(), maxima.end());
    const float floor = top - 8.0f;
    for_ranges(count, n_threads, MIN_VALUES_PER_THREAD, [&](int64_t begin, int64_t end, int) {
        for (int64_t k = begin; k < end; k++) y[k] = (std::max(y[k], floor) + 4.0f) * 0.25f;
    });
    return mel;
}

}  // namespace

wz_tensor* whisper_log_mel_filters(wz_device* dev, wz_tensor* filters, const int16_t* samples,
                                   int64_t n) {
    if (n < 0 || !samples) n = 0;
    return log_mel_blocks(dev, filters, n, [samples](int64_t first, int64_t) { return samples + first; });
}

wz_tensor* whisper_log_mel_filters_read(wz_device* dev, wz_tensor* filters, int64_t n,
                                        const whisper_sample_reader& read) {
    n = std::max<int64_t>(n, 0);
    // A window over the recording: samples [held_first, held_first + held)
    // of it, enough for one block of frames.
    const int64_t capacity = std::min<int64_t>(
        n, (FRAMES_PER_BLOCK - 1) * WHISPER_HOP_LENGTH + WHISPER_N_FFT);
    std::vector<int16_t> window((size_t)capacity);
    int64_t held_first = 0, held = 0;
    return log_mel_blocks(dev, filters, n, [&](int64_t first, int64_t count) {
        // Keep what the block shares with the previous one, read the rest.
        const int64_t keep = held_first + held - first;
        if (keep > 0 && first > held_first)
            std::memmove(window.data(), window.data() + (first - held_first), sizeof(int16_t) * (size_t)keep);
        held = std::max<int64_t>(keep, 0);
        held_first = first;
        if (count > held) read(window.data() + held, count - held);
        held = std::max(held, count);
        return (const int16_t*)window.data();
    });
}

wz_tensor* whisper_log_mel_read(const trf_state* s, int64_t n, const whisper_sample_reader& read) {
    return whisper_log_mel_filters_read(trf_get_cpu_device(s), trf_get_mel_filters(s), n, read);
}

wz_tensor* whisper_log_mel(const trf_state* s, const int16_t* samples, int64_t n) {
    return whisper_log_mel_filters(trf_get_cpu_device(s), trf_get_mel_filters(s), samples, n);
}
