// Evaluation of a loaded model: the forward pass of a layer stack over a
// batch of streams, and the matrix products it is built from (plain, with
// per-stream LoRA corrections, the MLP and the mixture of experts).
//
// Shapes are written dimension 0 first. Inside an evaluation the hidden state
// is (d_model, w*B): w new positions for each of the B rows of the batch,
// column l + w*r for new position l of row r. Rows are numbered across the
// batch in stream order.
#pragma once

#include "transformer.h"

// ---- Matrix products (transformer_matmul.cpp) ----

// W*x + b for the matrix m in its stored form (plain, quantized, bf8l or
// strided). Consumes x and b (b may be null); borrows m.
wz_tensor* trf_matmul(const matrix_param* m, wz_tensor* x, wz_tensor* b);

// W*x + b plus, on each stream's own columns, the correction B*(A*x) of the
// stream's LoRA adapter for this matrix (none when the adapter lacks it).
// Streams may carry adapters of different ranks and any row counts. Consumes
// x and b.
wz_tensor* trf_matmul_lora(const trf_state* s, const matrix_param* m, wz_tensor* x, wz_tensor* b,
                           stream_cache* const* streams, int n_streams);

// Matrix i of mats (count of them, all of one shape (m, k)) times the i-th
// equal share of the columns of x (k, bs), plus c (m, bs) or null, as one
// batched product on device in the given element type. Consumes the
// matrices, x and c.
wz_tensor* trf_batched_matmul(wz_device* device, int type, wz_tensor** mats, int count,
                              wz_tensor* x, wz_tensor* c);

// The MLP of one expert. Consumes x.
wz_tensor* trf_mlp(int d_inner, int activation, const mlp_expert* expert, wz_tensor* x);

// The mixture-of-experts MLP of one layer: every column goes to its
// n_mlp_experts_per_tok best experts by gate probability, weighted by the
// renormalised probabilities. Consumes x.
wz_tensor* trf_moe_mlp(const trf_state* s, const trf_layer* layer, wz_tensor* x);

// ---- Layer stacks (transformer_eval.cpp) ----

// Evaluates the stack ls of model s for a batch of n_streams streams. input
// is (w, B) I32 token ids for a stack that embeds tokens, else (d_model, w, B)
// embeddings; it is consumed. Token ids outside the vocabulary stop the
// program with a message. Writes the new keys and values into the streams'
// caches at positions position .. position + w - 1 and updates RWKV states;
// never changes position or pos_offset. Returns (d_model, w*B) after the
// final norm.
wz_tensor* trf_eval_layer_stack(trf_state* s, layer_stack* ls, int n_streams,
                                stream_cache* const* streams, wz_tensor* input);

// The same for exactly one stream.
wz_tensor* trf_eval_layer_stack_single(trf_state* s, layer_stack* ls, stream_cache* stream,
                                       wz_tensor* input);

// RWKV token shift of x (d, w, B) behind state (d, 1, B). Consumes both.
wz_tensor* trf_time_shift(wz_tensor* x, wz_tensor* state);

// Rotary product of the leading rows of each head (halves layout): rows
// 0 .. R-1 of x rotated with table (R, ...), the rest passed through.
// Consumes x, borrows the table.
wz_tensor* trf_rotary_partial(wz_tensor* x, wz_tensor* table);

// Builds the T5 relative-position bias table of ls (once).
void trf_init_rel_bias(trf_state* s, layer_stack* ls);

// The T5 bucket of relative position j (key minus query position).
int trf_t5_bucket(int j, bool causal, int n_buckets, int max_distance);
