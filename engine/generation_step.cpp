// The generation step: sorting the run list, prompt prefill in chunks,
// batched decoding of one new position per row, logits evaluation and the
// token sampler.
#include <algorithm>
#include <cmath>
#include <vector>

#include "generation.h"
#include "gpt2_tokenizer.h"
#include "grammar.h"
#include "transformer_eval.h"

// Each generation_step call sorts the run list. A state with prompt left gets one prefill chunk,
// and the states still below their length limit are collected and decoded together in batches.
// Both paths run the layer stack, project the hidden states to logits and pass these to the
// sampler or the beam search; speculative states go to sps_verify instead. The chosen token lands
// in cur_tokens and is evaluated only by the next step, so outside speculation seq_len runs one
// ahead of cache.position once a token has been sampled. Evaluation does not advance
// cache.position, so its callers must.
generation_counters generation_stats;

namespace {

// Keeps the last n of the w positions of every row of hidden (d_model, w*rows).
wz_tensor* keep_last_positions(wz_tensor* hidden, int64_t d_model, int64_t w, int64_t rows,
                               int64_t n) {
    if (n == w) return hidden;
    // The rows must be separated before slicing, or the cut would fall only in the last row. With
    // w = 8, n = 1 and 2 rows, this keeps position 7 of both rows and returns (d_model, 2).
    hidden = wz_reshape_3d(hidden, d_model, w, rows);
    hidden = wz_slice(hidden, 1, w - n, w);
    return wz_reshape_2d(hidden, d_model, n * rows);
}

// The output projection of hidden (d_model, n*rows): logits (n_logits, n, rows).
wz_tensor* project_logits(trf_state* s, wz_tensor* hidden, int64_t n, int64_t rows) {
    wz_tensor* logits = trf_matmul(&s->proj_f, hidden, wz_dup_tensor(s->proj_f_b));
    logits = wz_resize(logits, s->n_logits);
    // With keep_logits_type set the logits may not be f32, which is why the code that reads
    // probabilities converts again after the softmax.
    if (!s->keep_logits_type) logits = wz_convert(logits, WZ_TYPE_F32);
    return wz_reshape_3d(logits, s->n_logits, n, rows);
}

// The outcome of one sampled token of a one-beam state.
void take_sampled_token(generation_state* zq, int t) {
    const text_tokenizer* tok = zq->handle->tokenizer;
    const int eos = tok ? tok->eos_id : -1;
    zq->n_new_tokens = 0;
    // Tested before the end-of-text comparison because eos is also -1 when there is no tokenizer.
    if (t < 0) {
        zq->finish = 3;
    } else if (t == eos) {
        // The end-of-text token is not handed out: n_new_tokens stays 0 and cur_tokens keeps its
        // old value.
        zq->finish = 1;
    } else {
        zq->cur_tokens[0] = t;
        zq->new_tokens[0] = t;
        zq->n_new_tokens = 1;
    }
}

wz_tensor* scalar(trf_state* s, float v) { return wz_new_f32(s->device, v); }

}  // namespace

wz_tensor* trf_eval_logits(trf_state* s, int n_streams, stream_cache* const* streams,
                           wz_tensor* tokens, int n_last) {
    // Both sizes are read first because the layer stack consumes tokens.
    const int64_t rows = wz_tensor_get_dim(tokens, 1);
    const int64_t w = wz_tensor_get_dim(tokens, 0);
    wz_tensor* hidden = trf_eval_layer_stack(s, &s->decoder, n_streams, streams, tokens);
    // The layer stack has already extended the caches, so a caller that needs no logits only saves
    // the projection.
    if (n_last < 1) {
        wz_free_tensor(hidden);
        return nullptr;
    }
    hidden = keep_last_positions(hidden, s->d_model, w, rows, n_last);
    return project_logits(s, hidden, n_last, rows);
}

wz_tensor* trf_eval_logits_all(trf_state* s, int n_streams, stream_cache* const* streams,
                               wz_tensor* tokens) {
    return trf_eval_logits(s, n_streams, streams, tokens, (int)wz_tensor_get_dim(tokens, 0));
}

int trf_sample_candidates(trf_state* s, generation_state* zq, wz_tensor* x,
                          wz_topk_item** out_items, double* out_mass) {
    const int64_t n = s->n_logits;
    // Temperature comes first, so the bias and the additive penalties are not scaled by it: at
    // temperature 0.5 a logit of 2 with bias 1 becomes 5, not 6.
    if (zq->temperature != 1.0f) x = wz_mul(x, scalar(s, 1.0f / zq->temperature));
    if (zq->logit_bias) x = wz_add(x, wz_dup_tensor(zq->logit_bias));
    // Grows with each use: a token generated 3 times at penalty 0.5 loses 1.5. The state's tensors
    // go in as duplicates because the operations consume their operands.
    if (zq->frequency_penalty != 0)
        x = wz_add(x, wz_mul(wz_dup_tensor(zq->token_counts), scalar(s, -zq->frequency_penalty)));
    // The minimum with ones turns any count above 1 into 1, so a token used 3 times at penalty 0.5
    // loses just 0.5.
    if (zq->presence_penalty != 0)
        x = wz_add(x, wz_mul(wz_min(wz_dup_tensor(zq->token_counts), wz_dup_tensor(zq->ones)),
                             scalar(s, -zq->presence_penalty)));
    if (zq->repetition_penalty != 1.0f) {
        wz_tensor* used = wz_min(wz_dup_tensor(zq->token_counts), wz_dup_tensor(zq->ones));
        // The factor is 1 for unused tokens and 1 / repetition_penalty for used ones; a penalty of
        // 1.25 gives 0.8.
        wz_tensor* factor = wz_add(wz_dup_tensor(zq->ones),
                                   wz_mul(used, scalar(s, 1.0f / zq->repetition_penalty - 1.0f)));
        x = wz_mul(x, factor);
    }
    wz_tensor* P = wz_tensor_to_cpu_device(wz_convert(wz_soft_max(x), WZ_TYPE_F32));
    P = wz_make_contiguous(P);
    const float* probs = static_cast<const float*>(wz_tensor_get_ptr(P));

    wz_topk_item* items = nullptr;
    double mass = 0;
    int count;
    if (zq->typical_p != 1.0f) {
        // Keys -|log p - sum(p log p)|; zero probabilities add nothing to the
        // sum and get the lowest key.
        double e = 0;
        // e is the negative entropy, and tokens whose log-probability lies nearest to it rank
        // first. For probabilities 0.4, 0.2, 0.2, 0.2, e is about -1.33; the distances are 0.42
        // for the first and 0.28 for the others, so the less probable tokens come first.
        for (int64_t i = 0; i < n; i++)
            if (probs[i] > 0) e += (double)probs[i] * std::log((double)probs[i]);
        std::vector<float> keys(n);
        for (int64_t i = 0; i < n; i++)
            keys[i] = probs[i] > 0 ? -(float)std::fabs(std::log((double)probs[i]) - e)
                                   : -INFINITY;
        count = wz_topkp(&items, &mass, probs, keys.data(), n, zq->top_k, zq->typical_p);
    } else if (zq->grammar_state) {
        // At least 40 candidates are fetched, without a top_p cut, so that the grammar has
        // alternatives when it rejects the most probable tokens. Even with top_k 1 the best
        // admitted one of them can be chosen.
        count = wz_topkp(&items, &mass, probs, probs, n, std::max(zq->top_k, 40), 1.0f);
        // Only the candidates the grammar admits, in the filter's order, cut
        // by top_k and top_p; their probabilities are not renormalised.
        std::vector<grammar_candidate> pairs(count);
        for (int i = 0; i < count; i++) pairs[i] = {items[i].index, items[i].value};
        const int m = grammar_filter_candidates(zq->grammar_state, pairs.data(), count);
        const int keep = std::min(m, zq->top_k);
        if (m < 0 || keep < 1) {
            wz_free(items);
            wz_free_tensor(P);
            *out_items = nullptr;
            *out_mass = 0;
            return -1;
        }
        count = 0;
        mass = 0;
        // The count == 0 test keeps one candidate even when top_p is 0. With admitted
        // probabilities 0.5, 0.3, 0.1, top_p 0.7 and a large enough top_k, two are kept and the
        // mass is 0.8.
        while (count < keep && (count == 0 || mass < zq->top_p)) {
            items[count] = {pairs[count].prob, pairs[count].token};
            mass += pairs[count].prob;
            count++;
        }
    } else {
        count = wz_topkp(&items, &mass, probs, probs, n, zq->top_k, zq->top_p);
    }

    wz_free_tensor(P);
    *out_items = items;
    *out_mass = mass;
    return count;
}

int trf_draw_candidate(const wz_topk_item* items, int count, double mass, float u) {
    // Scaling u by the mass makes renormalising the candidates unnecessary. For values 0.5, 0.3,
    // 0.2 with mass 1 and u = 0.6, the sums 0.5 and 0.8 select index 1.
    const float T = u * (float)mass;
    double sum = 0;
    for (int i = 0; i < count - 1; i++) {
        sum += items[i].value;
        if (sum > T) return i;
    }
    // The last candidate is taken without a comparison, so rounding in the sum cannot leave the
    // draw without a result. count must be at least 1.
    return count - 1;
}

void trf_count_token(generation_state* zq, int t, float d) {
    if (zq->token_counts && t >= 0)
        wz_set1_f32_1d(zq->token_counts, t, wz_get1_f32_1d(zq->token_counts, t) + d);
}

int trf_sample_token(trf_state* s, generation_state* zq, wz_tensor* x) {
    ZQ_ASSERT(zq->n_beams == 1);
    wz_topk_item* items;
    double mass;
    const int count = trf_sample_candidates(s, zq, x, &items, &mass);
    // No list exists here to free, and no random number has been used up.
    if (count < 0) return -1;
    // The draw: one uniform number per sampled token.
    const float u = rnd_unif(&zq->sampler_rnd);
    int token = (int)items[trf_draw_candidate(items, count, mass, u)].index;
    // A grammar that can no longer be followed ends the generation.
    if (zq->grammar_state && grammar_accept_token(zq->grammar_state, token) < 0) token = -1;
    // Counted after the grammar check, so a token turned into -1 leaves the counts unchanged.
    trf_count_token(zq, token, 1.0f);
    wz_free(items);
    return token;
}

void generation_prefill(generation_state* zq, int draft_mode) {
    completion_model* mdh = zq->handle;
    trf_state* s = mdh->trf_state;
    zq->n_new_tokens = 0;
    // Done once, before the first chunk: the decoder needs the cross-attention keys and values,
    // and a cached prefix moves the starting position. A one-token prompt skips the lookup because
    // its only token must be evaluated for its logits anyway.
    if (zq->seq_len == 0) {
        if (s->has_encoder && zq->encoder_input) {
            trf_eval_encoder(s, zq->encoder_input, &zq->cache.cross_k, &zq->cache.cross_v);
            zq->encoder_input = nullptr;
        }
        if (zq->use_prefix_cache && zq->input_buf_len >= 2) zq->seq_len = prefix_cache_lookup(zq);
    }
    const int start = zq->seq_len;
    // A chunk size of 0 or less still advances by one token per call. A 10-token prompt with chunk
    // size 4 takes chunks of 4, 4 and 2.
    const int chunk = std::max(1, mdh->prefill_chunk);
    const int c = std::min(zq->input_buf_len - start, chunk);
    const int rows = zq->n_beams;
    wz_tensor* tokens = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, c, rows);
    auto* tp = static_cast<int32_t*>(wz_tensor_get_ptr(tokens));
    for (int r = 0; r < rows; r++) std::copy(zq->input_buf + start, zq->input_buf + start + c, tp + (int64_t)r * c);
    if (zq->use_prefix_cache)
        u32_array_append(&zq->history, reinterpret_cast<const uint32_t*>(zq->input_buf + start),
                         (uint64_t)c);

    // Positions whose logits are needed.
    const bool last_in_chunk = start + c == zq->input_buf_len;
    int n_scored = 0;
    if (!draft_mode && zq->score_continuation) {
        // Only the part of the chunk from first_logits_pos onwards is scored. With
        // first_logits_pos 4 and a chunk covering positions 2 to 5, g is 4, h is 6 and two
        // positions are scored.
        const int g = std::max(zq->first_logits_pos, start);
        const int h = std::min(start + c, zq->input_buf_len);
        n_scored = std::max(0, h - g);
    }
    // Whisper: the no-speech probability is the prediction after
    // <|startoftranscript|>, the third token from the end of the prompt (also
    // when previous text comes before it). Only that position of row 0 and
    // the last position need logits.
    const int sot_pos = zq->input_buf_len - 3;
    // This position can fall in an earlier chunk than the last one, hence a flag separate from
    // want_last. A prompt under three tokens makes sot_pos negative, which matches no chunk.
    const bool want_no_speech = !draft_mode && !zq->score_continuation && s->model == MODEL_WHISPER &&
                                sot_pos >= start && sot_pos < start + c;
    const bool want_last = !draft_mode && !zq->score_continuation && last_in_chunk;

    if (s->sliding_window > 0) trf_stream_cache_slide(s, &zq->cache, s->sliding_window, c);
    wz_tensor* hidden = trf_eval_layer_stack_single(s, &s->decoder, &zq->cache, tokens);
    generation_stats.prefill_chunks++;
    generation_stats.prefill_tokens += c;
    zq->cache.position += c;
    zq->seq_len += c;

    if (n_scored > 0) {
        // The scored positions always run to the end of the chunk, so their start follows from
        // their number.
        const int g = start + c - n_scored;
        hidden = keep_last_positions(hidden, s->d_model, c, rows, n_scored);
        wz_tensor* logits = project_logits(s, hidden, n_scored, rows);
        wz_tensor* P = wz_make_contiguous(
            wz_tensor_to_cpu_device(wz_convert(wz_soft_max(logits), WZ_TYPE_F32)));
        const auto* pp = static_cast<const float*>(wz_tensor_get_ptr(P));
        const int64_t V = s->n_logits;
        for (int i = 0; i < n_scored; i++) {
            const float* col = pp + (int64_t)i * V;  // row 0
            // Position g + i predicts the token after it, so input_buf must hold one token beyond
            // the last evaluated position.
            const int32_t next = zq->input_buf[g + i + 1];
            // An id outside the vocabulary gets probability 0, which makes the log-likelihood
            // minus infinity.
            const float q = (next >= 0 && next < V) ? col[next] : 0.0f;
            // A tie with the highest probability still counts as greedy.
            if (zq->check_greedy && vec_max_f32(col, V) > q) zq->is_greedy = 0;
            const float lq = std::log(q);
            zq->log_likelihood += lq;
            // Adds to the caller's array, indexed by prompt position, so whatever it held before
            // stays in the result.
            if (zq->token_log_probs) zq->token_log_probs[g + i] += lq;
        }
        wz_free_tensor(P);
    } else if (want_last || want_no_speech) {
        if (want_no_speech) {
            // Row 0's prediction after <|startoftranscript|>, from the raw logits.
            const int64_t col = sot_pos - start;
            // Slices a duplicate because hidden is still needed below. Since col is less than c,
            // the column belongs to row 0.
            wz_tensor* h0 = wz_slice(wz_dup_tensor(hidden), 1, col, col + 1);
            wz_tensor* l0 = wz_reshape_1d(project_logits(s, h0, 1, 1), s->n_logits);
            wz_tensor* p0 = wz_convert(wz_soft_max(l0), WZ_TYPE_F32);
            zq->no_speech_prob = wz_get1_f32_1d(p0, mdh->tokenizer->nospeech_id);
            wz_free_tensor(p0);
        }
        if (want_last) {
            hidden = keep_last_positions(hidden, s->d_model, c, rows, 1);
            wz_tensor* logits = wz_reshape_2d(project_logits(s, hidden, 1, rows), s->n_logits, rows);
            if (rows == 1)
                take_sampled_token(zq, trf_sample_token(s, zq, logits));
            else
                trf_beam_search_step(zq->cur_tokens, mdh, zq, logits);
            // Counts the sampled token although its keys and values are not in the cache yet:
            // after a 10-token prompt seq_len is 11.
            zq->seq_len += 1;
        } else {
            wz_free_tensor(hidden);
        }
    } else {
        wz_free_tensor(hidden);
    }

    // seq_len equals input_buf_len after a draft or scoring prefill and is one more after
    // sampling, so the test covers both.
    if (zq->seq_len >= zq->input_buf_len) {
        zq->prefill_pending = 0;
        if (zq->score_continuation) zq->finish = 1;
    }
}

int64_t generation_steps_left(const generation_state* zq, int64_t seq_len) {
    const int64_t n_ctx = zq->handle->trf_state->decoder.n_ctx;
    // The first token comes from the prefill, so a 10-token prompt with max_new_tokens 3 has
    // seq_len 11 afterwards and two steps left.
    const int64_t by_new = (int64_t)zq->max_new_tokens - (seq_len - zq->input_buf_len);
    return std::max<int64_t>(0, std::min(n_ctx - seq_len, by_new));
}

void generation_step(completion_model* mdh, list_link* head) {
    trf_state* s = mdh->trf_state;
    std::vector<generation_state*> work;
    for (list_link* l = head->next; l != head;) {
        // Saved first because the state may be unlinked below.
        list_link* next = l->next;
        generation_state* zq = generation_state_from_run_link(l);
        if (zq->finish != 0) {
            // Keeps the tokens of the previous step from being handed out twice.
            zq->n_new_tokens = 0;
            list_remove(l);
        } else if (zq->prefill_pending) {
            generation_prefill(zq, 0);
            // The draft state evaluates its prompt alongside; a draft prompt
            // longer than the target's is finished with the target's.
            if (zq->use_sps && zq->draft_state->prefill_pending) {
                // Normally one draft chunk per target chunk. Once the target's prompt is done and
                // it has not finished, the loop runs the draft's remaining chunks, so both are
                // ready for the next step.
                do generation_prefill(zq->draft_state, 1);
                while (!zq->prefill_pending && !zq->finish && zq->draft_state->prefill_pending);
            }
            list_remove(l);
        } else if (generation_steps_left(zq, zq->seq_len) == 0) {
            if (zq->n_beams > 1) beam_search_finish_at_limit(zq);
            zq->finish = 2;
            zq->n_new_tokens = 0;
            list_remove(l);
        } else {
            work.push_back(zq);
        }
        l = next;
    }
    if (work.empty()) return;
    // The draft phase is skipped without a draft model, and the row width below is computed from
    // sps_k, so no old value may remain.
    for (generation_state* zq : work) zq->sps_k = 0;
    if (mdh->sps_model) sps_draft_phase(mdh, work.data(), (int)work.size());

    const int R = std::max(1, mdh->max_batch_rows);
    size_t i = 0;
    while (i < work.size()) {
        const int E = work[i]->sps_k + 1;
        std::vector<generation_state*> batch;
        int rows = 0;
        // The token tensor is rectangular, so a batch takes only neighbouring states with equal
        // width E. R is a soft limit because a state's beams are never split: with R = 8, two
        // states of 5 beams make a batch of 10 rows.
        while (i < work.size() && work[i]->sps_k + 1 == E) {
            generation_state* zq = work[i];
            if (s->sliding_window > 0) trf_stream_cache_slide(s, &zq->cache, s->sliding_window, E);
            batch.push_back(zq);
            rows += zq->n_beams;
            i++;
            if (rows >= R) break;
        }

        wz_tensor* tokens = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, E, rows);
        auto* tp = static_cast<int32_t*>(wz_tensor_get_ptr(tokens));
        std::vector<stream_cache*> streams;
        int r = 0;
        for (generation_state* zq : batch) {
            streams.push_back(&zq->cache);
            if (zq->n_beams == 1) {
                tp[(int64_t)r * E] = zq->cur_tokens[0];
                // The draft's proposals are read from new_tokens. With sps_k 3 the row holds the
                // current token and three proposals, and E is 4.
                for (int j = 0; j < zq->sps_k; j++) tp[(int64_t)r * E + 1 + j] = zq->new_tokens[j];
                r++;
            } else {
                // Fills one token per row, so a state with several beams relies on E being 1.
                for (int b = 0; b < zq->n_beams; b++) tp[(int64_t)(r++) * E] = zq->cur_tokens[b];
            }
        }
        wz_tensor* logits = trf_eval_logits(s, (int)batch.size(), streams.data(), tokens, E);
        logits = wz_reshape_2d(logits, s->n_logits, (int64_t)E * rows);
        generation_stats.decode_batches++;
        generation_stats.decode_rows += rows;

        int64_t o = 0;
        for (generation_state* zq : batch) {
            // Must come before sampling, which overwrites cur_tokens[0]; the history records the
            // token just evaluated.
            if (zq->use_prefix_cache)
                u32_array_append(&zq->history, reinterpret_cast<const uint32_t*>(zq->cur_tokens), 1);
            if (zq->sps_k > 0) {
                const int64_t w = zq->sps_k + 1;
                // A speculative state owns sps_k + 1 consecutive columns of the logits. sps_verify
                // advances the cache itself, so the increments at the end of the loop are skipped.
                sps_verify(zq, wz_slice_alias(logits, 1, o, o + w));
                o += w;
                continue;
            }
            wz_tensor* view = wz_slice_alias(logits, 1, o, o + zq->n_beams);
            if (zq->n_beams == 1)
                take_sampled_token(zq, trf_sample_token(s, zq, view));
            else
                trf_beam_search_step(zq->cur_tokens, mdh, zq, view);
            zq->cache.position += 1;
            zq->seq_len += 1;
            o += zq->n_beams;
        }
        wz_free_tensor(logits);
    }
}
