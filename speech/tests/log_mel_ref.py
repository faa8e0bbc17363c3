#!/usr/bin/python3
"""Reference Whisper log-mel spectrogram in float64 with NumPy.

usage: log_mel_ref.py FILTERS.npz KEY DIR NAME...

Writes DIR/filters.f32: the filter bank (n_mels, 201) as float32, bins
outermost (element (m, k) at m + n_mels * k).  For each NAME reads
DIR/NAME.s16 (16-bit little-endian samples) and writes DIR/NAME.f64: the
log-mel values (n_mels, F), frames outermost, as float64.

The computation: samples / 32768 followed by 480000 zeros; frames of 400
samples every 160 samples (F = (L - 240) // 160), no centring; periodic Hann
window; power of the bins 0..200 of the DFT (numpy.fft); filters @ power;
log10 with the floor -10 below 1e-10; (max(y, M - 8) + 4) / 4.
"""
import os
import sys

import numpy as np


def log_mel(samples, filters):
    x = np.concatenate([samples.astype(np.float64) / 32768.0, np.zeros(480000)])
    n_frames = (len(x) - 240) // 160
    window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(400) / 400.0))
    idx = np.arange(400)[None, :] + 160 * np.arange(n_frames)[:, None]
    spectrum = np.fft.fft(x[idx] * window, axis=1)[:, :201]
    power = spectrum.real ** 2 + spectrum.imag ** 2          # (F, 201)
    mel = filters.astype(np.float64) @ power.T                # (n_mels, F)
    y = np.full(mel.shape, -10.0)
    big = mel > 1e-10
    y[big] = np.log10(mel[big])
    top = y.max()
    return (np.maximum(y, top - 8.0) + 4.0) / 4.0


def main():
    npz, key, folder = sys.argv[1:4]
    filters = np.load(npz)[key]
    np.ascontiguousarray(filters.T, dtype=np.float32).tofile(os.path.join(folder, "filters.f32"))
    for name in sys.argv[4:]:
        samples = np.fromfile(os.path.join(folder, name + ".s16"), dtype="<i2")
        out = log_mel(samples, filters)
        np.ascontiguousarray(out.T, dtype=np.float64).tofile(os.path.join(folder, name + ".f64"))


if __name__ == "__main__":
    main()
