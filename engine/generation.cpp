// Generation parameters and states: creation (sampler settings, penalty
// tensors, prompts per model kind, context fitting, cache size), release,
// and the encoder evaluation of encoder-decoder models.
#include "generation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpt2_tokenizer.h"
#include "grammar.h"
#include "transformer_eval.h"

// Builds the state of one generation from parameters and prompt tokens, frees it, and computes the
// encoder's cross-attention keys and values. Creation fixes the sampler settings, fits the prompt
// and the new tokens into the context, copies the prompt into input_buf and sizes the stream cache
// to match. It evaluates nothing: the state leaves with seq_len 0 and prefill_pending set. With
// speculative sampling, a state owns a second one for the draft model, created and freed by the
// same functions. The model handle must outlive its states, because freeing reads the model and
// k_max through it.
void generation_params_init(generation_params* p) {
    *p = generation_params{};
    // These defaults give greedy choice with every penalty off. Since max_new_tokens starts at 0,
    // a caller wanting output must raise it, while the input limit leaves the context size as the
    // bound.
    p->top_k = 1;
    p->top_p = 1.0f;
    p->temperature = 1.0f;
    p->seed = 0;
    p->max_new_tokens = 0;
    p->max_input_tokens = 2147483647;
    p->repetition_penalty = 1.0f;
    // Creation compares typical_p and repetition_penalty with exactly 1 to decide whether they are
    // off, so the neutral value must be 1 and not merely close to it.
    p->typical_p = 1.0f;
    p->n_beams = 1;
    p->grammar_budget = 1000;
}

namespace {

// The encoder input built from the prompt tokens: an optional language
// token, the tokens, the end of text; cut to the encoder's context keeping
// the language token and the last tokens.
wz_tensor* build_encoder_input(const trf_state* s, const text_tokenizer* tok, const int32_t* tokens,
                               int n, const generation_params* p, generation_state* zq) {
    std::vector<int32_t> list;
    int lead = 0;
    if (tok && tok->has_languages) {
        // The MADLAD format names the target language in the encoder input. Other formats with
        // languages put the source here, and the target goes into the decoder prompt.
        list.push_back(tok->prompt_format == PROMPT_FORMAT_MADLAD400 ? p->target_lang
                                                                     : p->source_lang);
        lead = 1;
    }
    list.insert(list.end(), tokens, tokens + n);
    list.push_back(tok ? tok->eos_id : 0);
    const int m = std::min(s->encoder.n_ctx, p->max_input_tokens);
    const int len = (int)list.size();
    if (len > m) {
        const int new_len = m - lead;
        ZQ_ASSERT(new_len >= 0);
        // The cut falls right after the language token. With a limit of 8, one language token, 10
        // prompt tokens and the end token, len is 12, so positions 1 to 4 go and the last 7 tokens
        // stay.
        list.erase(list.begin() + lead, list.begin() + lead + (len - m));
        zq->prompt_truncated = 1;
    } else {
        const int new_len = m;
        ZQ_ASSERT(new_len >= 0);
    }
    // Dimension 0 is the length and dimension 1 the single stream, the order in which
    // trf_eval_encoder reads token input.
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, (int64_t)list.size(), 1);
    std::memcpy(wz_tensor_get_ptr(t), list.data(), list.size() * sizeof(int32_t));
    zq->encoder_input_len = (int)list.size();
    return t;
}

}  // namespace

// Tokens are copied. For encoder models a given encoder_input becomes the state's property and is
// freed with it; decoder-only models ignore it.
generation_state* generation_state_create_ex(completion_model* mdh, const int32_t* tokens,
                                             int n_tokens, const generation_params* p,
                                             wz_tensor* encoder_input) {
    trf_state* s = mdh->trf_state;
    const text_tokenizer* tok = mdh->tokenizer;
    const int eos = tok ? tok->eos_id : -1;
    const int n_logits = s->n_logits;
    if (n_tokens < 0) n_tokens = 0;

    auto* zq = static_cast<generation_state*>(wz_mallocz(sizeof(generation_state)));
    zq->handle = mdh;
    zq->score_continuation = p->score_continuation;
    zq->check_greedy = p->check_greedy;
    // A top_k below 1 means no cut.
    zq->top_k = p->top_k < 1 ? n_logits : p->top_k;
    zq->top_p = p->top_p;
    // Zero, negative and tiny temperatures become greedy sampling, overriding the requested top_k.
    // The comparison is in double precision, where 0.01f is slightly below 0.01, so a request for
    // exactly 0.01f lands here too.
    if ((double)p->temperature < 0.01) {
        zq->temperature = 0.01f;
        zq->top_k = 1;
    } else {
        zq->temperature = p->temperature;
    }
    rnd_init(&zq->sampler_rnd, p->seed);
    ZQ_ASSERT(p->n_beams <= N_BEAMS_MAX);
    ZQ_ASSERT(p->n_beams >= 1);

    if (p->n_logit_bias != 0) {
        zq->logit_bias = wz_new_tensor_1d(s->device, WZ_TYPE_F32, n_logits);
        for (int i = 0; i < p->n_logit_bias; i++) {
            const logit_bias_item& it = p->logit_bias[i];
            // Ids outside the logits are skipped, and a token listed twice keeps its last bias.
            if (it.token >= 0 && it.token < n_logits) wz_set1_f32_1d(zq->logit_bias, it.token, it.bias);
        }
    }

    zq->presence_penalty = p->presence_penalty;
    zq->frequency_penalty = p->frequency_penalty;
    zq->repetition_penalty = p->repetition_penalty;
    zq->typical_p = p->typical_p;
    // Each penalty needs the token counts, but only presence and repetition need the tensor of
    // ones. Unused tensors stay null.
    if (p->frequency_penalty != 0 || p->presence_penalty != 0 || p->repetition_penalty != 1)
        zq->token_counts = wz_new_tensor_1d(s->device, WZ_TYPE_F32, n_logits);
    if (p->presence_penalty != 0 || p->repetition_penalty != 1) {
        zq->ones = wz_new_tensor_1d(s->device, WZ_TYPE_F32, n_logits);
        wz_tensor_set_f32(zq->ones, 1.0f);
    }

    zq->n_beams = p->n_beams;
    // Prefix reuse is limited to decoder-only models with a single beam; elsewhere the request is
    // quietly dropped.
    zq->use_prefix_cache = p->use_prefix_cache && !s->has_encoder && p->n_beams == 1;
    // When any condition fails, generation goes on without the draft instead of reporting an
    // error.
    zq->use_sps = mdh->sps_model && p->n_beams == 1 && p->typical_p == 1 && !p->grammar &&
                  !p->score_continuation;

    if (p->grammar) {
        ZQ_ASSERT(p->n_beams == 1 && p->typical_p == 1);
        zq->grammar_state = grammar_state_new(p->grammar, tok, p->grammar_budget);
    }

    std::vector<int32_t> prompt;
    const int n_cont = p->score_continuation ? std::max(0, p->n_continuation) : 0;
    if (s->has_encoder) {
        if (encoder_input)
            zq->encoder_input = encoder_input;
        else
            zq->encoder_input = build_encoder_input(s, tok, tokens, n_tokens, p, zq);
        if (s->model == MODEL_WHISPER) {
            ZQ_ASSERT(tok);
            if (n_tokens > 0) {
                // Earlier text goes between the previous-text marker and the start-of-transcript
                // token; without any, the marker is left out as well.
                prompt.push_back(tok->startofprev_id);
                prompt.insert(prompt.end(), tokens, tokens + n_tokens);
            }
            prompt.push_back(tok->sot_id);
            prompt.push_back(p->target_lang);
            prompt.push_back(tok->transcribe_id);
            zq->first_logits_pos = 0;
        } else {
            if (s->model == MODEL_T5 || s->model == MODEL_UL2) {
                prompt.push_back(0);
            } else {
                prompt.push_back(eos);
                // MADLAD is excluded because build_encoder_input has already placed its target
                // language.
                if (tok && tok->has_languages && tok->prompt_format != PROMPT_FORMAT_MADLAD400)
                    prompt.push_back(p->target_lang);
            }
            zq->first_logits_pos = (int)prompt.size() - 1;
        }
        if (n_cont > 0) prompt.insert(prompt.end(), p->continuation, p->continuation + n_cont);
        // The continuation is already in the prompt, so it counts against the room. An overlong
        // prompt makes the room negative, and the clamp turns that into 0 new tokens.
        const int64_t room = (int64_t)s->decoder.n_ctx - (int64_t)prompt.size();
        zq->max_new_tokens = (int)std::clamp<int64_t>(std::min<int64_t>(room, p->max_new_tokens), 0,
                                                       INT32_MAX);
    } else {
        if (n_tokens > 0) {
            prompt.assign(tokens, tokens + n_tokens);
        } else {
            ZQ_ASSERT(eos >= 0);
            prompt.push_back(eos);
        }
        const int64_t M = s->decoder.n_ctx;
        int64_t K = std::min<int64_t>((int64_t)prompt.size(), p->max_input_tokens);
        // A negative request counts as none: the cache never gets smaller
        // than the prompt.
        int64_t L = std::max(0, p->max_new_tokens);
        // When both do not fit, new tokens get at most half the context and the prompt gets the
        // rest. With M 1024, a prompt of 1000 and 200 requested, L stays 200 and K becomes 824.
        // With a prompt of 100 and 2000 requested, L becomes 512 and K stays 100.
        if (L + K > M) {
            L = std::min(L, M / 2);
            K = std::min(K, M - L);
        }
        zq->max_new_tokens = (int)L;
        const int64_t new_len = K;
        ZQ_ASSERT(new_len >= 0);
        if ((int64_t)prompt.size() > K) {
            // The oldest tokens are dropped, so the text nearest the reply survives.
            prompt.erase(prompt.begin(), prompt.end() - K);
            zq->prompt_truncated = 1;
        }
        // The logits at the last prompt position predict the first token after it. This is set
        // before the continuation is appended, so scoring starts at the continuation's first
        // token.
        zq->first_logits_pos = (int)K - 1;
        if (n_cont > 0) prompt.insert(prompt.end(), p->continuation, p->continuation + n_cont);
    }

    zq->input_buf = static_cast<int32_t*>(wz_malloc(std::max<size_t>(1, prompt.size()) * sizeof(int32_t)));
    std::copy(prompt.begin(), prompt.end(), zq->input_buf);
    zq->input_buf_len = (int)prompt.size();

    if (zq->score_continuation) {
        // The last token is only predicted, never evaluated, which is why one more than the
        // context is allowed. With 5 prompt and 3 continuation tokens, 7 are evaluated and
        // positions 4, 5 and 6 score the three. The eighth stays in input_buf beyond
        // input_buf_len.
        ZQ_ASSERT(zq->input_buf_len <= s->decoder.n_ctx + 1);
        zq->is_greedy = 1;
        zq->log_likelihood = 0;
        zq->input_buf_len -= 1;
    }
    ZQ_ASSERT(zq->input_buf_len > 0);

    if (zq->n_beams > 1) zq->beams = static_cast<beam*>(wz_mallocz(sizeof(beam) * zq->n_beams));
    zq->cur_tokens = static_cast<int32_t*>(wz_mallocz(sizeof(int32_t) * zq->n_beams));

    int64_t capacity = (int64_t)zq->max_new_tokens + zq->input_buf_len;
    // A sliding window bounds the cache at the window plus one prefill chunk. With a window of
    // 4096 and a chunk of 512, 9000 tokens need 4608 positions.
    if (s->sliding_window > 0)
        capacity = std::min<int64_t>(capacity, (int64_t)s->sliding_window + mdh->prefill_chunk);
    trf_stream_cache_init(s, &zq->cache, (int)capacity, zq->n_beams, s->device);

    zq->draft_pending = -1;
    if (zq->use_sps) {
        // The draft state never speculates itself (its handle has no draft
        // model) and stays out of the prefix cache: nothing records the
        // proposals it evaluates.
        generation_params dp = *p;
        // The adapter was loaded for the main model's weights, so the draft runs without one. The
        // conditions for use_sps already ensure that the copied parameters carry no grammar,
        // scoring or extra beams.
        dp.lora = nullptr;
        dp.use_prefix_cache = 0;
        zq->draft_state = generation_state_create_ex(mdh->sps_model, tokens, n_tokens, &dp, nullptr);
        zq->draft_candidates = static_cast<draft_candidate_list*>(
            wz_mallocz(sizeof(draft_candidate_list) * mdh->k_max));
        // Room for k_max proposals and one further token from a single step.
        zq->new_tokens = static_cast<int32_t*>(wz_mallocz(sizeof(int32_t) * (mdh->k_max + 1)));
    } else {
        zq->new_tokens = static_cast<int32_t*>(wz_mallocz(sizeof(int32_t)));
    }

    // With the prefix cache, history receives each token as it is evaluated,
    // so it never holds tokens the cache lacks.
    u32_array_init(&zq->history);

    // No reference is added here and none is released when the state is freed, so the caller must
    // hold its own reference for the state's whole life.
    zq->lora = p->lora;
    zq->cache.adapter = lora_cache_entry_get_lora(p->lora);
    zq->seq_len = 0;
    zq->prefill_pending = 1;
    return zq;
}

generation_state* generation_state_create(completion_model* mdh, const int32_t* tokens,
                                          int n_tokens, const generation_params* p) {
    return generation_state_create_ex(mdh, tokens, n_tokens, p, nullptr);
}

void generation_list_insert(list_link* head, generation_state* zq) {
    // The link is embedded in the state, so a state can be in only one such list at a time.
    list_insert_back(head, &zq->run_link);
}

void generation_state_free(generation_state* zq) {
    if (!zq) return;
    const trf_state* s = zq->handle->trf_state;
    // This must come first: storing needs the token history and the stream cache, both freed
    // below.
    prefix_cache_store(zq);
    u32_array_free(&zq->history);
    wz_free(zq->cur_tokens);
    if (zq->n_beams > 1 && zq->beams) {
        for (int i = 0; i < zq->n_beams; i++) {
            u32_array_free(&zq->beams[i].tokens);
            u32_array_free(&zq->beams[i].slot_writes);
        }
        wz_free(zq->beams);
    }
    u32_array_free(&zq->best_tokens);
    grammar_state_free(zq->grammar_state);
    wz_free_tensor(zq->logit_bias);
    wz_free_tensor(zq->token_counts);
    wz_free_tensor(zq->ones);
    trf_stream_cache_free(s, &zq->cache);
    // The recursion ends at the draft state, whose own draft_state is null.
    generation_state_free(zq->draft_state);
    // Each of the k_max lists owns its items, so they go before the array that holds them.
    if (zq->draft_candidates)
        for (int j = 0; j < zq->handle->k_max; j++) wz_free(zq->draft_candidates[j].items);
    wz_free(zq->draft_candidates);
    wz_free(zq->new_tokens);
    wz_free_tensor(zq->encoder_input);
    wz_free(zq->input_buf);
    wz_free(zq);
}

// Hands out two new arrays with one key tensor and one value tensor per decoder layer; the caller
// owns the arrays and the tensors. Only a single stream is accepted.
void trf_eval_encoder(trf_state* s, wz_tensor* input, wz_tensor*** cross_k, wz_tensor*** cross_v) {
    ZQ_ASSERT(s->has_encoder);
    wz_tensor* x;
    int64_t n_streams, length;
    if (s->model == MODEL_WHISPER) {
        x = wz_convert(wz_tensor_to_device(input, s->device), s->param_type);
        x = wz_gelu(wz_conv_1d(x, wz_dup_tensor(s->conv1_w), wz_dup_tensor(s->conv1_b), 1, 1, 1, 1));
        x = wz_gelu(wz_conv_1d(x, wz_dup_tensor(s->conv2_w), wz_dup_tensor(s->conv2_b), 1, 1, 2, 1));
        // The sizes are read after the convolutions, because the second one halves the length and
        // the reshape below needs the encoder output's length. Here the streams are dimension 2,
        // while token input has them in dimension 1.
        n_streams = wz_tensor_get_dim(x, 2);
        length = wz_tensor_get_dim(x, 1);
    } else {
        x = input;
        n_streams = wz_tensor_get_dim(x, 1);
        length = wz_tensor_get_dim(x, 0);
    }
    ZQ_ASSERT(n_streams == 1);
    // The layer stack expects a stream cache, so it gets an empty one with a single row that lasts
    // only for this call.
    stream_cache none{};
    none.rows = 1;
    wz_tensor* h = trf_eval_layer_stack_single(s, &s->encoder, &none, x);

    const int n_layer = s->decoder.n_layer;
    auto* ks = static_cast<wz_tensor**>(wz_mallocz(sizeof(wz_tensor*) * n_layer));
    auto* vs = static_cast<wz_tensor**>(wz_mallocz(sizeof(wz_tensor*) * n_layer));
    for (int i = 0; i < n_layer; i++) {
        const trf_layer& layer = s->decoder.layers[i];
        // One product yields keys and values together. With d_key 64 and 8 heads, each position
        // gives 1024 numbers, reshaped to 16 heads of 64: heads 0 to 7 are the keys, 8 to 15 the
        // values. Every layer works on a duplicate of h, which is freed once after the loop.
        wz_tensor* y = trf_matmul(&layer.cross_kv, wz_dup_tensor(h), wz_dup_tensor(layer.cross_kv_b));
        y = wz_reshape_4d(y, s->d_key, 2 * (int64_t)s->n_head, length, 1);
        ks[i] = wz_slice_alias(y, 1, 0, s->n_head);
        vs[i] = wz_slice_alias(y, 1, s->n_head, 2 * (int64_t)s->n_head);
        wz_free_tensor(y);
    }
    wz_free_tensor(h);
    *cross_k = ks;
    *cross_v = vs;
}

