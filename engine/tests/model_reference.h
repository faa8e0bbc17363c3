// A plain double-precision evaluation of a loaded model, written from the
// published architectures with host loops and no caches: an independent
// reference for the engine's layer-stack evaluation in tests.
//
// Covers the decoder-only families (attention with learned, rotary or
// ALiBi positions, sliding windows, grouped-query attention, the three
// residual styles, every MLP activation, mixtures of experts), RWKV, and the
// encoder-decoder families (T5 relative positions, shared embeddings,
// cross-attention, the whisper convolution front end).
// The model must hold float parameters in the plain layout (no quantized
// or strided matrices); sizes should be small. The llama path reproduces
// the greedy text of a real trained model (real_model_test); the other
// paths follow the architecture descriptions and are cross-checked against
// the engine's evaluation.
#pragma once

#include <vector>

#include "transformer.h"

// The logits (vocab_size of them) of every position of `tokens` evaluated
// from position 0.
std::vector<std::vector<double>> reference_logits(const trf_state* s,
                                                  const std::vector<int>& tokens);

// The decoder's hidden states (d_model each) after its final norm.
std::vector<std::vector<double>> reference_hidden(const trf_state* s,
                                                  const std::vector<int>& tokens);

// The same for an encoder-decoder model with token input (t5, ul2, m2m100,
// nllb200): the encoder reads encoder_tokens, the decoder `tokens`.
std::vector<std::vector<double>> reference_seq2seq_logits(const trf_state* s,
                                                          const std::vector<int>& encoder_tokens,
                                                          const std::vector<int>& tokens);

// The same for a whisper model: the encoder reads the log-mel spectrogram
// `mel` of n_frames frames (element (band, frame) at band + n_mels * frame)
// through its two convolutions.
std::vector<std::vector<double>> reference_whisper_logits(const trf_state* s,
                                                          const std::vector<float>& mel,
                                                          int n_frames,
                                                          const std::vector<int>& tokens);

// Greedy decoding: `n` tokens following `prompt`.
std::vector<int> reference_greedy(const trf_state* s, std::vector<int> prompt, int n);
