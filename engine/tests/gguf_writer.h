// Writes the weights of one of our f32 model files as a GGUF file of the
// corresponding architecture, for the comparison with an outside inference
// engine. Supported: gpt2, fairseq_gpt (as gpt2), llama and mistral (also
// with experts), gptneox, bloom, mpt, falcon and falcon2 (as falcon).
#pragma once

#include <cstdint>
#include <string>

#include "transformer.h"

// The GGUF architecture a family is written as; null when it has none.
const char* gguf_arch_of(int model);

// Element types of the matrices written (vectors are always f32): the
// GGUF codes of f32, bf16 and the peer's 8- and 4-bit block formats
// (blocks of 32 values with one f16 scale). With q4_0 the output projection
// is written in q8_0, as our 4-bit files keep it in 8 bits.
enum gguf_matrix_type : uint32_t {
    GGUF_MATRIX_F32 = 0,
    GGUF_MATRIX_Q4_0 = 2,
    GGUF_MATRIX_Q8_0 = 8,
    GGUF_MATRIX_BF16 = 30,
};

// Returns "" on success, else a message. The vocabulary written is a
// placeholder of vocab_size pieces (at least 259): the comparison feeds
// token ids directly.
std::string gguf_write_model(const trf_state* s, const char* model_path, const char* gguf_path,
                             gguf_matrix_type matrix_type = GGUF_MATRIX_F32);
