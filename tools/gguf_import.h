// gguf_import: turns a llama-architecture GGUF model file (f32 or f16
// tensors, SentencePiece vocabulary) into one of our model files, so that a
// real trained model can drive the engine's tests:
//
//   std::string err = gguf_import("stories260K.gguf", "stories.bin", {});
#pragma once

#include <string>

struct gguf_import_options {
    bool embed_tokenizer = true;   // the vocabulary as the "tokenizer" tensor
    std::string tokenizer_dir;     // also write <dir>/tokenizer/llama_vocab.txt
};

// Returns "" on success, else a message.
std::string gguf_import(const char* gguf_path, const char* out_path,
                        const gguf_import_options& options);
