// Hidden-state and codebook evaluations, and the training loss.
#include "aux_eval.h"

#include "transformer_eval.h"

namespace {

// (dim, w, B) embeddings times the matrix m: (rows of m, w, B).
wz_tensor* project_embeddings(const matrix_param* m, wz_tensor* x) {
    const int64_t dim = wz_tensor_get_dim(x, 0), w = wz_tensor_get_dim(x, 1),
                  B = wz_tensor_get_dim(x, 2);
    x = trf_matmul(m, wz_reshape_2d(x, dim, w * B), nullptr);
    return wz_reshape_3d(x, wz_tensor_get_dim(x, 0), w, B);
}

}  // namespace

wz_tensor* trf_eval_hidden(trf_state* s, int n_streams, stream_cache* const* streams,
                           wz_tensor* input) {
    if (s->model == MODEL_SOUNDPRESS) input = project_embeddings(&s->cb_proj, input);
    return trf_eval_layer_stack(s, &s->decoder, n_streams, streams, input);
}

wz_tensor* trf_eval_codebook(trf_state* s, int n_streams, stream_cache* const* streams,
                             wz_tensor* input, int project) {
    ZQ_ASSERT(s->model == MODEL_SOUNDPRESS);
    if (project) input = project_embeddings(&s->cb_proj_codebook, input);
    wz_tensor* h = trf_eval_layer_stack(s, &s->codebook_decoder, n_streams, streams, input);
    return trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b));
}

double trf_train_loss(trf_state* s, lora_adapter* adapter, wz_tensor* tokens, wz_tensor* targets,
                      wz_tensor* weights, int backward) {
    const int64_t n = wz_tensor_get_dim(tokens, 0);
    const int64_t B = wz_tensor_get_dim(tokens, 1);
    targets = wz_tensor_to_device(targets, s->device);
    weights = wz_tensor_to_device(weights, s->device);
    stream_cache stream{};  // no key/value caches: the sequences attend to themselves
    stream.rows = (int32_t)B;
    stream.adapter = adapter;
    wz_tensor* h = trf_eval_layer_stack_single(s, &s->decoder, &stream, tokens);
    wz_tensor* logits = trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b));
    logits = wz_reshape_3d(logits, wz_tensor_get_dim(logits, 0), n, B);
    // The weighted target log-probabilities as logit - logsumexp: a target
    // whose probability underflows still has a finite logarithm, and a
    // position of weight 0 adds exactly 0 to the loss and its gradient.
    wz_tensor* lp = wz_indexed_log_soft_max(wz_convert(logits, WZ_TYPE_F32), targets,
                                            wz_convert(weights, WZ_TYPE_F32));
    wz_tensor* loss = wz_mul(wz_sum(lp), wz_new_f32(s->device, -1.0f));
    const double value = wz_get_scalar_f32(loss);
    if (backward) wz_backward(loss, wz_new_f32(s->device, s->grad_scale), trf_update_var_cb, nullptr);
    wz_free_tensor(loss);
    return value;
}

void trf_update_var_cb(void* opaque, wz_param* param, wz_tensor* grad) {
    sgd_opt_update_var(opaque, param, grad);
}
