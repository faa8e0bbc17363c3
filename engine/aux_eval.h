// Evaluations beside generation: the decoder's hidden states without the
// output projection, the codebook decoder of soundpress models, and the
// training loss of a batch of token sequences. No program calls them.
//
//   wz_tensor* h = trf_eval_hidden(s, 1, &cache, tokens);        // (d_model, w*B)
//   double loss = trf_train_loss(s, nullptr, tokens, targets, weights, 0);
#pragma once

#include "transformer.h"

// The decoder's hidden states (d_model, w*B) after the final norm, as
// trf_eval_layer_stack gives them. input (consumed) is (w, B) token ids, or
// for soundpress (codebook_dim, w, B) embeddings, projected by "cb_proj"
// to d_model first.
wz_tensor* trf_eval_hidden(trf_state* s, int n_streams, stream_cache* const* streams,
                           wz_tensor* input);

// Logits of the codebook decoder of a soundpress model: input (consumed) is
// (d_model, w, B), or with project set (codebook_dim, w, B) projected by
// "codebook_decoder.cb_proj"; the codebook stack runs, then the output
// projection with its bias. All rows of the projection, in the compute
// element type: (rows, w*B).
wz_tensor* trf_eval_codebook(trf_state* s, int n_streams, stream_cache* const* streams,
                             wz_tensor* input, int project);

// Minus the weighted sum of the log-probabilities the model gives the
// targets. tokens, targets: (n, B) i32, position first; weights: (n, B)
// floats; all three consumed. adapter: a LoRA adapter or null. With
// backward set, the library's backward pass runs from the loss with the
// model's grad_scale and hands the gradients to trf_update_var_cb.
double trf_train_loss(trf_state* s, lora_adapter* adapter, wz_tensor* tokens, wz_tensor* targets,
                      wz_tensor* weights, int backward);

// The backward pass's parameter callback: the library's optimiser update.
void trf_update_var_cb(void* opaque, wz_param* param, wz_tensor* grad);
