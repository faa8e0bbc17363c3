// whisper_mel: the Whisper log-mel spectrogram and the general short-time
// Fourier transform.
//
// The spectrogram of n samples (16 kHz, mono, 16-bit) is computed over the
// samples followed by 30 s of silence: a periodic Hann window of 400
// samples, a hop of 160 samples, the power of the 201 non-negative bins,
// the model's mel filter bank and logarithmic compression.  The result is
// a (n_mels, F) f32 tensor on the CPU device with
// F = whisper_mel_n_frames(n) = (n + 480000 - 240) / 160; F - 3000 is the
// recording's length in frames of 10 ms.
#pragma once

#include <cstdint>
#include <functional>

struct trf_state;
struct wz_device;
struct wz_tensor;

enum {
    WHISPER_SAMPLE_RATE = 16000,
    WHISPER_N_FFT = 400,
    WHISPER_HOP_LENGTH = 160,
    WHISPER_N_BINS = WHISPER_N_FFT / 2 + 1,   // 201
    WHISPER_CHUNK_SAMPLES = 480000,           // 30 s
    WHISPER_CHUNK_FRAMES = 3000,
};

// Frame count of the spectrogram of n_samples samples (n_samples >= 0).
int64_t whisper_mel_n_frames(int64_t n_samples);

// The log-mel spectrogram with the mel filter bank of a Whisper model
// (trf_get_mel_filters) on the model's CPU device.  The caller owns the
// result.  n_samples < 0 counts as 0.
wz_tensor* whisper_log_mel(const trf_state* s, const int16_t* samples, int64_t n_samples);

// The same with a given filter bank (n_mels, 201) f32 [consumed], on dev.
wz_tensor* whisper_log_mel_filters(wz_device* dev, wz_tensor* filters, const int16_t* samples,
                                   int64_t n_samples);

// Supplies the next `count` samples of the recording, in order, into buf;
// it ends the program itself when it cannot.
using whisper_sample_reader = std::function<void(int16_t* buf, int64_t count)>;

// The log-mel spectrogram of n_samples samples that `read` supplies in
// pieces, so that the recording is never held whole: the result is the
// same as whisper_log_mel's on the whole array.
wz_tensor* whisper_log_mel_read(const trf_state* s, int64_t n_samples,
                                const whisper_sample_reader& read);
wz_tensor* whisper_log_mel_filters_read(wz_device* dev, wz_tensor* filters, int64_t n_samples,
                                        const whisper_sample_reader& read);

// The periodic Hann window of whisper_log_mel: w[0] = 0,
// w[i] = (1 - cos(2 pi i / 400)) / 2, as a (400) f32 tensor on dev.
wz_tensor* whisper_hann_window(wz_device* dev);

// Short-time Fourier transform of the 1-D f32 tensor input with the 1-D f32
// window of fft_len samples (fft_len even, of the FFT's sizes), hop > 0
// [input and window consumed].  The result, on the CPU device, has
// fft_len / 2 + 1 bins and (length + hop - fft_len) / hop frames (0 when
// length + hop < fft_len); frame f reads fft_len samples from f * hop on,
// zeros past the end.  power != 0: (bins, frames) powers re^2 + im^2; else
// (2, bins, frames) holding (re, im) pairs.  Returns null (both handles
// freed) for an unsupported fft_len, hop < 1 or a window of another size.
wz_tensor* whisper_stft(wz_tensor* input, int fft_len, int hop, wz_tensor* window, int power);
