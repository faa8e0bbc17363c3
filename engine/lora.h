// LoRA adapters: low-rank corrections B*A of some weight matrices of a
// loaded model, read from adapter files and checked against the model.
//
// An adapter file is a libwz parameter file whose JSON configuration names
// the model it was made for ("type", "d_model", "n_layer"), the rank
// "lora_r", "lora_alpha", the matrix kinds "lora_matrix" (any of "qkv",
// "attn_proj", "mlp_fc", "mlp_proj") and optionally "chat_template". Its
// tensors are "<matrix name>.lora_A" (lora_r, n_in) and "<matrix
// name>.lora_B" (n_out, lora_r). The evaluation applies the corrections of
// the attention projections, unscaled.
#pragma once

#include "transformer.h"

struct lora_matrix {
    int32_t present;
    wz_tensor* lora_a;   // (lora_r, n_in)
    wz_tensor* lora_b;   // (n_out, lora_r)
};

struct lora_adapter {
    wz_param_list param_list;
    float lora_alpha;
    float alpha_scale;          // lora_alpha / lora_r (never applied)
    int32_t lora_r;
    int32_t lora_mask;          // trf_lora_kind bits
    lora_matrix* matrices;      // indexed by the model's lora_index
    int32_t n_matrices;
    int32_t chat_template_id;
};

// Reads an adapter file for model s; every error prints one message and
// ends the program with status 1.
lora_adapter* trf_lora_load(trf_state* s, const char* path);

// The same, returning null with the message (as it would be printed) in
// *error instead of ending the program.
lora_adapter* trf_lora_try_load(trf_state* s, const char* path, std::string* error);

void trf_lora_free(lora_adapter* adapter);

// A new adapter with zero matrices for the kinds in lora_mask. random_init
// fills every A from the model's random generator with N(0, 1/n_in); a model
// without one (not loaded for training) gives a message on stderr and null.
lora_adapter* trf_lora_create(trf_state* s, int lora_r, float lora_alpha, int lora_mask,
                              int random_init);

// Writes the adapter file: 0, or 1 after a write error (message on stderr;
// no file, not even a partial one, is left at path).
int trf_lora_save(trf_state* s, lora_adapter* adapter, const char* path);

void trf_lora_set_graph(lora_adapter* adapter, int flag);

// "qkv" 1, "attn_proj" 2, "mlp_fc" 4, "mlp_proj" 8, anything else 0.
int trf_lora_matrix_from_name(const char* name);

// The adapter's chat template when one is given, else the model's.
int trf_get_chat_template(const trf_state* s, const lora_adapter* adapter);
