// Writes the weights of one of our f32 model files as a GGUF file of the
// corresponding architecture, for the comparison with an outside inference
// engine. Supported: gpt2, fairseq_gpt (as gpt2), llama and mistral (also
// with experts), gptneox, bloom, mpt, falcon and falcon2 (as falcon).
#pragma once

#include <string>

#include "transformer.h"

// The GGUF architecture a family is written as; null when it has none.
const char* gguf_arch_of(int model);

// Returns "" on success, else a message. The vocabulary written is a
// placeholder of vocab_size pieces (at least 259): the comparison feeds
// token ids directly.
std::string gguf_write_model(const trf_state* s, const char* model_path, const char* gguf_path);
