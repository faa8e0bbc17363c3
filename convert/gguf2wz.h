// gguf2wz: imports a llama-architecture GGUF model (f32, f16 or bf16
// tensors, SentencePiece vocabulary) as one of our model files of type
// "llama", with the vocabulary embedded as the "tokenizer" tensor:
//
//   std::string error = gguf_to_model("stories260K.gguf", "stories.bin");
//   if (!error.empty()) fprintf(stderr, "gguf2wz: %s\n", error.c_str());
//
// The output is written to a temporary file beside it and renamed into
// place only when complete, so a refused or failed import leaves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Converts input_path to output_path. Returns "" on success, else one line
// naming the input or output file and what is wrong.
std::string gguf_to_model(const char* input_path, const char* output_path);

// Checks the bytes of a GGUF file as gguf_to_model does before it writes
// anything (container, architecture, configuration, tensor types and
// shapes, vocabulary). Returns "" when they can be imported, else the
// reason.
std::string gguf_check(const uint8_t* data, size_t size);

// Removes the temporary output of an import in progress, if any. Safe to
// call from a signal handler.
void gguf_remove_partial_output();
