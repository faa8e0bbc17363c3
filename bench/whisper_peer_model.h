// A copy of a Whisper model file of ours in the model file format of the
// outside Whisper engine that bench_transcribe --peer compares with
// (whisper.cpp 1.9.1): the header with the hyperparameters, the mel
// filters, the vocabulary (our tokenizer's tokens; the engine names the
// remaining ids itself) and the tensors under its names. Matrices keep
// their bytes (f32, f16 or bf16), transposed to its layout; the query, key
// and value matrices are cut out of our joint ones, the key bias (which no
// attention weight depends on) is left out; norms, biases and positional
// embeddings become f32, and the convolutions of a bf16 model f16, as the
// engine wants them.
#pragma once

#include <string>

struct text_tokenizer;
struct trf_state;

// Writes the copy of the model file `ours` (whose loaded model is s, with
// the tokenizer tok) to `path`; "" on success, else a message.
std::string write_whisper_peer_model(const trf_state* s, const text_tokenizer* tok, const std::string& ours,
                                     const std::string& path);
