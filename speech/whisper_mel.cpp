// whisper_mel: log-mel spectrogram and short-time Fourier transform.
#include "whisper_mel.h"

#include "fft.h"
#include "transformer.h"
#include "wz.h"

int64_t whisper_mel_n_frames(int64_t n) {
    if (n < 0) n = 0;
    return (n + WHISPER_CHUNK_SAMPLES - (WHISPER_N_FFT - WHISPER_HOP_LENGTH)) / WHISPER_HOP_LENGTH;
}
wz_tensor* whisper_log_mel(const trf_state* s, const int16_t* samples, int64_t n) {
    return whisper_log_mel_filters(trf_get_cpu_device(s), trf_get_mel_filters(s), samples, n);
}
wz_tensor* whisper_log_mel_filters(wz_device*, wz_tensor* filters, const int16_t*, int64_t) {
    wz_free_tensor(filters);
    return nullptr;
}
wz_tensor* whisper_hann_window(wz_device*) { return nullptr; }
wz_tensor* whisper_stft(wz_tensor* input, int, int, wz_tensor* window, int) {
    wz_free_tensor(input);
    wz_free_tensor(window);
    return nullptr;
}
