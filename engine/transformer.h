// The language-model engine's model: configuration, parameters, loading and
// stream caches of the twenty model families.
//
// A model file is a libwz parameter file: a JSON configuration followed by
// named tensors. trf_load_model() reads the configuration into a trf_state,
// creates and names every parameter of the model's layer stacks, reads the
// file's tensors into them and builds the position tables that are not
// stored. Shapes are written dimension 0 first (dimension 0 is innermost); a
// weight matrix is (outputs, inputs) except in the bf8l types, which store it
// transposed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "json.h"
#include "list_link.h"
#include "wz.h"

struct text_tokenizer;

// Process-wide flag: evaluate on the CUDA device. Set from the command line
// before the engine context is made; it selects the bf8l GPU element type
// and switches the strided CPU layout off.
extern bool use_cuda;

// Model type codes; the index into the table of configuration names.
enum trf_model_type {
    MODEL_GPT2 = 0,
    MODEL_GPTJ = 1,
    MODEL_FAIRSEQ_GPT = 2,
    MODEL_GPTNEOX = 3,
    MODEL_M2M100 = 4,
    MODEL_CODEGEN = 5,
    MODEL_OPT = 6,
    MODEL_BLOOM = 7,
    MODEL_T5 = 8,
    MODEL_WHISPER = 9,
    MODEL_RWKV = 10,
    MODEL_LLAMA = 11,
    MODEL_NLLB200 = 12,
    MODEL_UL2 = 13,
    MODEL_FALCON = 14,
    MODEL_FALCON2 = 15,
    MODEL_FALCON_LLAMA = 16,
    MODEL_MPT = 17,
    MODEL_MISTRAL = 18,
    MODEL_SOUNDPRESS = 19,
    MODEL_COUNT = 20,
};

// Position kind of a layer stack.
enum trf_pos_type {
    POS_TYPE_NONE = 0,
    POS_TYPE_LEARNED = 1,  // learned position embedding "wpe"
    POS_TYPE_ROTARY = 2,
    POS_TYPE_ALIBI = 3,
    POS_TYPE_T5 = 4,       // T5 relative-position bias
};

// MLP activation.
enum trf_activation {
    ACTIVATION_GELU = 0,
    ACTIVATION_RELU = 1,
    ACTIVATION_GEGLU = 2,
    ACTIVATION_SWIGLU = 3,
};

// Quantization of the weight matrices.
enum trf_quantize_type {
    QUANTIZE_NONE = 0,
    QUANTIZE_BF8 = 1,
    QUANTIZE_BF4 = 2,
    QUANTIZE_BF3 = 3,
    QUANTIZE_BF8L = 4,
};

// LoRA kind bits of the LoRA-able matrices.
enum trf_lora_kind {
    LORA_KIND_QKV = 1,
    LORA_KIND_ATTN_PROJ = 2,
    LORA_KIND_MLP_FC = 4,
    LORA_KIND_MLP_PROJ = 8,
};

// Chat template indices (the order of the template table).
enum trf_chat_template {
    CHAT_TEMPLATE_RWKV = 0,
    CHAT_TEMPLATE_VICUNA = 1,
    CHAT_TEMPLATE_ZQ = 2,
    CHAT_TEMPLATE_REDPAJAMA_INCITE = 3,
    CHAT_TEMPLATE_LLAMA2 = 4,
    CHAT_TEMPLATE_LLAMA3 = 5,
    CHAT_TEMPLATE_COUNT = 6,
};

// One weight matrix.
struct matrix_param {
    uint8_t strided;        // converted to the strided layout after loading
    wz_tensor* tensor;      // (n_out, n_in), or (n_in, n_out) for bf8l
    int32_t n_out, n_in;    // sizes as requested
    int32_t lora_index;     // index among the LoRA-able matrices, -1 otherwise
    int32_t lora_kind;      // trf_lora_kind bit, 0 when not LoRA-able
    list_link lora_link;    // link in trf_state::lora_matrices
    wz_param* param;        // the registration in the parameter list
};

// The matrix_param that embeds `link`.
inline matrix_param* matrix_param_from_link(list_link* link) {
    return LIST_ENTRY(link, matrix_param, lora_link);
}

// One MLP (one expert of a mixture).
struct mlp_expert {
    matrix_param c_fc;      // (F2, d_model); F2 = 2 d_inner for geglu/swiglu
    wz_tensor* c_fc_b;      // F2
    matrix_param c_proj;    // (d_model, d_inner)
    wz_tensor* c_proj_b;    // d_model
};

// One attention layer.
struct trf_layer {
    wz_tensor *ln_0_g, *ln_0_b;          // norm before cross-attention
    matrix_param cross_q;                // (H D, d_model)
    wz_tensor* cross_q_b;
    matrix_param cross_kv;               // (2 H D, d_model)
    wz_tensor* cross_kv_b;
    matrix_param cross_proj;             // (d_model, H V)
    wz_tensor* cross_proj_b;
    wz_tensor *ln_1_g, *ln_1_b;
    matrix_param c_attn;                 // ((H + 2 K) D, d_model): queries, keys, values
    wz_tensor* c_attn_b;
    matrix_param c_proj;                 // (d_model, H V)
    wz_tensor* c_proj_b;
    wz_tensor *ln_2_g, *ln_2_b;          // absent with parallel_gptj
    mlp_expert* experts;                 // n_mlp_experts
    matrix_param moe_gate;               // (n_mlp_experts, d_model) when n_mlp_experts > 1
};

// One RWKV layer.
struct rwkv_layer {
    wz_tensor *ln1_w, *ln1_b;
    wz_tensor *att_time_mix_k, *att_time_mix_v, *att_time_mix_r;
    wz_tensor* att_time_first;
    wz_tensor* att_time_decay;           // -exp(stored value) after loading
    matrix_param att_key, att_value, att_receptance, att_output;  // (d_model, d_model)
    wz_tensor *ln2_w, *ln2_b;
    wz_tensor *ffn_time_mix_k, *ffn_time_mix_r;
    matrix_param ffn_receptance;         // (d_model, d_model)
    matrix_param ffn_key;                // (d_inner, d_model)
    matrix_param ffn_value;              // (d_model, d_inner)
};

// One encoder, decoder or codebook stack.
struct layer_stack {
    int32_t n_layer;
    int32_t n_ctx;                       // number of positions
    int32_t cross_attention;             // layers attend to an encoder output
    int32_t causal;                      // self-attention is causal
    int32_t has_token_embed;             // the stack embeds token ids itself
    int32_t pos_type;                    // trf_pos_type
    trf_layer* layers;                   // n_layer (all types but RWKV)
    rwkv_layer* rwkv_layers;             // n_layer (RWKV)
    wz_tensor* wte;                      // (d_model, vocab_size), on the CPU device
    wz_tensor* wpe;                      // (d_model, n_ctx)
    wz_tensor *ln_emb_g, *ln_emb_b;
    wz_tensor *ln_f_g, *ln_f_b;
    wz_tensor* rel_bias;                 // (n_head, n_rel_buckets)
    wz_tensor* rot_pos_embed;            // rotary cos/sin table, (width, n_ctx)
    wz_tensor* pos_bias;                 // additive attention bias, (width, 1, n_head)
    int32_t pos_bias_center;             // column of pos_bias for distance 0
};

// The loaded model.
struct trf_state {
    wz_context* context;
    wz_device* cpu_device;
    wz_device* device;                   // compute device
    int32_t model;                       // trf_model_type
    int32_t d_model, n_head, n_head_kv, d_key, d_value, d_inner;
    int32_t n_logits;                    // logits kept after the output projection
    int32_t vocab_size;
    int32_t n_mlp_experts, n_mlp_experts_per_tok;
    int32_t scale_attention;             // logits scaled by 1/sqrt(d_key)
    int32_t scale_embed;                 // embeddings multiplied by sqrt(d_model)
    int32_t has_ln_emb;                  // a norm follows the embeddings
    int32_t tied_embed;                  // output projection = decoder wte transposed
    int32_t keep_logits_type;
    int32_t linear_bias;
    int32_t norm_bias;
    int32_t d_rotary;                    // rotated dimensions per head
    float rotary_base, rotary_scale;
    int32_t rotary_embed;                // the rotary table is stored in the file
    int32_t n_rel_buckets, max_distance;
    int32_t sliding_window;              // 0: none
    int32_t rotary_neox;                 // pairs are the two halves, else even/odd
    int32_t parallel_gptj, parallel_neox;
    int32_t has_encoder, shared_embed;
    int32_t activation;                  // trf_activation
    int32_t rms_norm;
    float ln_eps;
    int32_t param_type;                  // WZ_TYPE_F32, WZ_TYPE_BF16 or WZ_TYPE_F16
    int32_t quantize_type;               // trf_quantize_type
    int32_t strided;                     // matrices converted to the strided layout
    wz_param_list param_list;
    layer_stack encoder, decoder;
    matrix_param proj_f;                 // output projection "proj_f/w"
    wz_tensor* proj_f_b;                 // "proj_f/b" or none
    wz_tensor *mel_filters, *conv1_w, *conv1_b, *conv2_w, *conv2_b;  // Whisper
    int32_t n_mels;                      // Whisper
    int32_t n_codebooks, codebook_dim;   // soundpress
    layer_stack codebook_decoder;
    matrix_param cb_proj, cb_proj_codebook;
    int32_t n_lora_matrices;
    list_link lora_matrices;             // newest first
    int32_t eval_graph;
    wz_rnd* rnd_state;
    float grad_scale;
    wz_optimizer* optimizer;
    int32_t chat_template_id;            // trf_chat_template
    wz_tensor* tokenizer_tensor;         // embedded vocabulary until trf_load_tokenizer
};

// Options of a training load; every program passes none.
struct model_load_options {
    int32_t train;
    int32_t seed;
    float grad_scale;
    wz_optimizer* optimizer;
    int32_t eval_graph;
    int32_t reserved;
    int32_t keep_logits_type;
};

// ---- Model types (transformer_config.cpp) ----

// The configuration name of a model type ("gpt2", ...), null when out of range.
const char* trf_model_type_name(int model);
// The type code of a configuration name, -1 when unknown.
int trf_model_type_from_name(const char* name);
// The vocabulary file of a model type under tokenizer/, null when it has none.
const char* trf_vocab_file_name(int model);
// Whether a model type's output projection is the transposed token embedding.
bool trf_model_is_tied(int model);
// Whether a model type has an encoder stack.
bool trf_model_has_encoder(int model);

// Reads the configuration object `config` into `s` (zero-filled before),
// in the configuration's reading order, with the per-type defaults. Returns
// an undefined value on success, else an error value with the message; the
// caller frees the error.
json_value trf_read_config(trf_state* s, json_value config);

// Accessors.
wz_context* trf_get_context(const trf_state* s);
wz_device* trf_get_cpu_device(const trf_state* s);
wz_device* trf_get_device(const trf_state* s);
int trf_get_n_ctx(const trf_state* s);
int trf_get_n_encoder_ctx(const trf_state* s);
int trf_get_sliding_window(const trf_state* s);
bool trf_has_encoder(const trf_state* s);
wz_tensor* trf_get_mel_filters(const trf_state* s);  // a new handle
bool trf_is_whisper(const trf_state* s);
bool trf_is_llama(const trf_state* s);
bool trf_is_rwkv(const trf_state* s);
int trf_get_n_codebooks(const trf_state* s);
int trf_get_codebook_dim(const trf_state* s);

// ---- Parameters (transformer_params.cpp) ----

// Creates, names and registers one matrix of n_out outputs and n_in inputs.
// A non-zero lora_kind makes it LoRA-able.
void trf_new_matrix_param(trf_state* s, matrix_param* mp, int n_out, int n_in, int lora_kind,
                          const char* name_format, ...) __attribute__((format(printf, 6, 7)));

// Stores causal, cross_attention and n_ctx in the stack and creates all its
// parameters and position tables; the names start with `prefix`.
void trf_new_layer_stack_params(trf_state* s, layer_stack* stack, int causal, int cross_attention,
                                int n_ctx, const char* prefix);

// After loading: RWKV decay transform and strided conversion.
void trf_finish_layer_stack(trf_state* s, layer_stack* stack);

// Panel size of the strided layout for a matrix of n_out outputs.
int trf_strided_block(int64_t n_out);
// The matrices of the stack that trf_finish_layer_stack puts in the strided
// layout (none when the model does not use it).
void trf_strided_matrices(trf_state* s, layer_stack* stack, std::vector<matrix_param*>* out);

// Frees what the stack owns outside the parameter list.
void trf_free_layer_stack(int model, int n_mlp_experts, layer_stack* stack);

// Position tables, computed on the host in single precision.
//
// Rotary cos/sin table of (width, n_ctx): width d_key in the interleaved
// layout (pair k at elements 2k, 2k+1; pairs from d_rotary/2 on hold cos 1,
// sin 0) and d_rotary in the halves layout (cos at k, sin at d_rotary/2 + k).
std::vector<float> trf_rotary_table(int d_key, int d_rotary, bool neox, float base, float scale,
                                    int n_ctx);
int trf_rotary_table_width(int d_key, int d_rotary, bool neox);

// Additive bias tables of (trf_pos_bias_width(n_ctx), 1, n_head), every kind
// (sliding window, ALiBi, T5) in this geometry. Column
// trf_pos_bias_center(n_ctx) stands for distance 0 (key position minus query
// position). The center leaves room for a slice of up to (w + 128) & ~7
// columns before any query position p with p + w <= n_ctx.
int trf_pos_bias_center(int n_ctx);
int trf_pos_bias_width(int n_ctx);
// Sliding window of w positions: 0 for distances -(w-1) to 0, -inf elsewhere.
std::vector<float> trf_sliding_window_table(int n_ctx, int n_head, int window);
// ALiBi: slope(h) * distance for distances up to 0, -inf after.
std::vector<float> trf_alibi_table(int n_ctx, int n_head);
std::vector<double> trf_alibi_slopes(int n_head);

// ---- Loading (transformer_load.cpp) ----

// Loads a model file; every failure prints one message and ends the program
// with status 1.
trf_state* trf_load_model(wz_context* context, wz_device* device, const char* path,
                          const model_load_options* options);

// The same, but a failure returns null with the message (as it would be
// printed) in *error and frees what was made. A shape mismatch's tensor dumps
// are not printed.
trf_state* trf_try_load_model(wz_context* context, wz_device* device, const char* path,
                              const model_load_options* options, std::string* error);

// A model with every parameter created (zero-filled) from a configuration
// object, as the loader makes it before reading tensors; null with the
// configuration error's message in *error. For writing model files.
trf_state* trf_new_model(wz_context* context, wz_device* device, json_value config,
                         std::string* error);

// The model's tokenizer: the embedded "tokenizer" tensor when the file had
// one, else the vocabulary file of the model type; null when there is none.
// Lowers n_logits to a smaller vocabulary.
text_tokenizer* trf_load_tokenizer(trf_state* s);

void trf_free_model(trf_state* s);

// ---- Stream caches (stream_cache.cpp) ----

struct lora_adapter;

// What a decoder remembers about the rows it extends.
struct stream_cache {
    int32_t rows;            // sequences held, one per beam
    int32_t pos_offset;      // absolute position of slot 0
    int32_t position;        // slots filled; the next slot to write
    wz_tensor** k;           // per decoder layer (d_key, n_head_kv, capacity, rows)
    wz_tensor** v;           // per decoder layer (d_value, n_head_kv, capacity, rows)
    wz_tensor** cross_k;     // per decoder layer, encoder-decoder models
    wz_tensor** cross_v;
    wz_tensor** rwkv_states; // RWKV: 5 per layer, layer after layer
    lora_adapter* adapter;   // not owned
};

void trf_stream_cache_init(const trf_state* s, stream_cache* cache, int capacity, int rows,
                           wz_device* device);
void trf_stream_cache_create(const trf_state* s, stream_cache* cache, int capacity, int rows);
void trf_stream_cache_free(const trf_state* s, stream_cache* cache);
void trf_stream_cache_reset(const trf_state* s, stream_cache* cache);
int64_t trf_stream_cache_size(const trf_state* s, const stream_cache* cache);
void trf_stream_cache_copy(const layer_stack* stack, stream_cache* dst, const stream_cache* src);
// Capacity in positions (0 for an RWKV cache).
int trf_stream_cache_capacity(const stream_cache* cache);
// Sliding-window shift before n_new positions are evaluated: when position +
// n_new exceeds the capacity, the last `window` positions move to the front,
// pos_offset grows by the positions dropped and position becomes `window`.
// Returns whether it shifted.
bool trf_stream_cache_slide(const trf_state* s, stream_cache* cache, int window, int n_new);
