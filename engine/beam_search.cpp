// Beam search over the rows of one generation state, with the Whisper
// decoding rules (special tokens suppressed, timestamps paired and
// non-decreasing, timestamps preferred when they carry more probability than
// any text token).
#include <algorithm>
#include <cmath>
#include <vector>

#include "generation.h"
#include "gpt2_tokenizer.h"

namespace {

void set_range(int8_t* row, int64_t V, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, V);
    for (int64_t i = from; i < to; i++) row[i] = 1;
}

// Numbers the key/value slots that the evaluation before this step wrote
// in every row: the slot at `position` (each row's newest position) and, on
// the first step, the prompt's slots before it. A record longer than that
// (a sliding window moved the slots) is dropped: every slot then counts as
// written anew, and a copy takes all of them.
void number_new_slots(generation_state* zq) {
    const stream_cache& c = zq->cache;
    if (!c.k) return;
    const uint64_t last = (uint64_t)std::min(c.position, trf_stream_cache_capacity(&c) - 1);
    for (int b = 0; b < zq->n_beams; b++) {
        u32_array& w = zq->beams[b].slot_writes;
        if (w.len > last + 1) w.len = 0;
        w.len = std::min<uint64_t>(w.len, last);
        while (w.len <= last) {
            const uint32_t id = zq->slot_write_count++;
            u32_array_append(&w, &id, 1);
        }
    }
}

// Makes row dst of every cache tensor of the state a copy of row src: the
// RWKV states whole; of the keys and values only the slots written so far
// (the step being scored has written slot `position`) whose writes differ
// between the two rows. Key and value pairs go to dsts and srcs for one
// copy of all of them.
void copy_cache_row(const trf_state* s, generation_state* zq, int dst, int src, std::vector<wz_tensor*>& dsts,
                    std::vector<wz_tensor*>& srcs) {
    stream_cache* cache = &zq->cache;
    auto copy_row = [&](wz_tensor* t, int axis) {
        wz_tensor* d = wz_slice_alias(t, axis, dst, dst + 1);
        wz_tensor* o = wz_slice_alias(t, axis, src, src + 1);
        wz_tensor_copy(d, o);
        wz_free_tensor(d);
        wz_free_tensor(o);
    };
    const int n_layer = s->decoder.n_layer;
    if (cache->rwkv_states) {
        for (int i = 0; i < 5 * n_layer; i++) copy_row(cache->rwkv_states[i], 1);
    }
    if (cache->k) {
        u32_array& to = zq->beams[dst].slot_writes;
        const u32_array& from = zq->beams[src].slot_writes;
        ZQ_ASSERT(to.len == from.len);
        const int64_t filled = (int64_t)from.len;
        for (int64_t a = 0; a < filled;) {
            if (to.data[a] == from.data[a]) {
                a++;
                continue;
            }
            int64_t b = a + 1;
            while (b < filled && to.data[b] != from.data[b]) b++;
            for (int i = 0; i < n_layer; i++)
                for (wz_tensor* t : {cache->k[i], cache->v[i]}) {
                    wz_tensor* slots = wz_slice_alias(t, 2, a, b);
                    dsts.push_back(wz_slice_alias(slots, 3, dst, dst + 1));
                    srcs.push_back(wz_slice_alias(slots, 3, src, src + 1));
                    wz_free_tensor(slots);
                }
            a = b;
        }
        std::copy(from.data, from.data + filled, to.data);
    }
}

void set_best(generation_state* zq, const u32_array& tokens, float f) {
    if (zq->n_finished == 0 || f > zq->best_score) {
        u32_array_free(&zq->best_tokens);
        u32_array_init_copy(&zq->best_tokens, tokens.data, tokens.len);
        zq->best_score = f;
    }
    zq->n_finished++;
}

}  // namespace

void whisper_build_mask_row(const text_tokenizer* tok, const uint32_t* beam_tokens,
                            uint64_t n_beam_tokens, int8_t* row, int64_t V) {
    const int32_t specials[] = {tok->sot_id,         tok->translate_id, tok->transcribe_id,
                                tok->startoflm_id,   tok->startofprev_id, tok->nospeech_id,
                                tok->notimestamps_id};
    for (int32_t id : specials) set_range(row, V, id, (int64_t)id + 1);
    if (tok->n_languages > 0) {
        const int64_t first = tok->languages[0].id;
        set_range(row, V, first, first + tok->n_languages);
    }
    const int64_t TB = tok->timestamp_begin_id;
    const uint64_t n = n_beam_tokens;
    if (n == 0) return;
    auto is_ts = [&](uint64_t i) { return (int64_t)beam_tokens[i] >= TB; };
    const bool last_ts = is_ts(n - 1);
    // A timestamp that follows text closes a segment; one at the start or
    // after a closing timestamp opens one.
    const bool closes = last_ts && n >= 2 && !is_ts(n - 2);
    if (last_ts) {
        if (closes)
            set_range(row, V, 0, tok->eos_id);  // a closed segment: no text
        else
            set_range(row, V, TB, tokenizer_get_vocab_size(tok));  // an opened one: no timestamp
    }
    // Timestamps never decrease, and a segment never has zero length: after
    // text or an opening timestamp the next timestamp lies beyond the last
    // one; only the opening right after a closing one may repeat its time.
    int64_t last = -1;
    for (uint64_t i = 0; i < n; i++)
        if (is_ts(i)) last = std::max(last, (int64_t)beam_tokens[i] - TB);
    if (last >= 0) set_range(row, V, TB, TB + last + (closes ? 0 : 1));
}

void whisper_prefer_timestamps(float* row, int64_t V, int32_t timestamp_begin) {
    const int64_t TB = timestamp_begin;
    if (TB <= 0 || TB >= V) return;
    const float m = vec_max_f32(row, TB);
    const float l = vec_logsumexp_f32(row + TB, V - TB);
    if (l > m) {
        for (int64_t i = 0; i < TB; i++) row[i] = -INFINITY;
        for (int64_t i = TB; i < V; i++) row[i] -= l;
    }
}

void trf_beam_search_step(int32_t* tokens, completion_model* mdh, generation_state* zq,
                          wz_tensor* logits) {
    trf_state* s = mdh->trf_state;
    const text_tokenizer* tok = mdh->tokenizer;
    const int n_beams = zq->n_beams;
    const int64_t V = s->n_logits;
    const int eos = tok ? tok->eos_id : -1;
    const bool whisper = s->model == MODEL_WHISPER && tok;

    if (zq->temperature != 1.0f) logits = wz_mul(logits, wz_new_f32(s->device, 1.0f / zq->temperature));
    if (zq->logit_bias) logits = wz_add(logits, wz_dup_tensor(zq->logit_bias));
    if (whisper) {
        wz_tensor* mask = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I8, V, n_beams);
        auto* mp = static_cast<int8_t*>(wz_tensor_get_ptr(mask));
        for (int b = 0; b < n_beams; b++)
            whisper_build_mask_row(tok, zq->beams[b].tokens.data, zq->beams[b].tokens.len,
                                   mp + (int64_t)b * V, V);
        logits = wz_masked_fill(logits, wz_tensor_to_device(mask, s->device), -INFINITY, 0);
    }
    wz_tensor* logp = wz_make_contiguous(
        wz_tensor_to_cpu_device(wz_convert(wz_log(wz_soft_max(logits)), WZ_TYPE_F32)));
    auto* lp = static_cast<float*>(wz_tensor_get_ptr(logp));
    if (whisper)
        for (int b = 0; b < n_beams; b++)
            whisper_prefer_timestamps(lp + (int64_t)b * V, V, tok->timestamp_begin_id);

    // Each candidate's total: its beam's score plus its log-probability.
    wz_tensor* total = wz_new_tensor_2d_nz(s->cpu_device, WZ_TYPE_F32, V, n_beams);
    auto* tp = static_cast<float*>(wz_tensor_get_ptr(total));
    for (int b = 0; b < n_beams; b++) {
        const float score = zq->beams[b].score;
        for (int64_t t = (int64_t)b * V; t < (int64_t)(b + 1) * V; t++) tp[t] = lp[t] + score;
    }

    wz_topk_item* items = nullptr;
    int k;
    if (zq->prefill_pending) {
        k = wz_topk(&items, total, V, n_beams + 1);
        ZQ_ASSERT(k == n_beams + 1);
    } else {
        k = wz_topk(&items, total, V * n_beams, n_beams * 2);
        ZQ_ASSERT(k == n_beams * 2);
    }

    // Finished hypotheses and the n kept candidates, best first.
    std::vector<uint32_t> kept;
    for (int j = 0; (int)kept.size() < n_beams; j++) {
        ZQ_ASSERT(j < k);
        const uint32_t idx = items[j].index;
        const int b = (int)(idx / V);
        const int t = (int)(idx % V);
        if (t == eos) {
            const beam& bm = zq->beams[b];
            const float f = (bm.score + lp[idx]) / (float)(bm.tokens.len + 1);
            set_best(zq, bm.tokens, f);
        } else {
            ZQ_ASSERT(j < n_beams * 2);
            kept.push_back(idx);
        }
    }
    zq->finish = zq->n_finished >= n_beams ? 1 : 0;

    // Slots: the first continuation of a beam keeps its slot; duplicates fill
    // the free slots in ascending order with a copy of their source beam.
    std::vector<int> slot(n_beams, -1);
    std::vector<bool> used(n_beams, false);
    std::vector<int> dups;
    for (int c = 0; c < n_beams; c++) {
        const int src = (int)(kept[c] / V);
        if (!used[src]) {
            used[src] = true;
            slot[c] = src;
        } else {
            dups.push_back(c);
        }
    }
    const int dup_beams_count = (int)dups.size();
    int dup_beams_index = 0;
    number_new_slots(zq);
    std::vector<wz_tensor*> dsts, srcs;
    for (int b = 0; b < n_beams && dup_beams_index < dup_beams_count; b++) {
        if (used[b]) continue;
        const int c = dups[dup_beams_index++];
        const int src = (int)(kept[c] / V);
        beam& dst = zq->beams[b];
        u32_array_free(&dst.tokens);
        u32_array_init_copy(&dst.tokens, zq->beams[src].tokens.data, zq->beams[src].tokens.len);
        dst.score = zq->beams[src].score;
        copy_cache_row(s, zq, b, src, dsts, srcs);
        slot[c] = b;
    }
    ZQ_ASSERT(dup_beams_index == dup_beams_count);
    // Sources keep their own slots, so no copy overwrites another's source.
    if (!dsts.empty()) wz_tensor_copy_vec(dsts.data(), srcs.data(), (int)dsts.size());
    for (wz_tensor* t : dsts) wz_free_tensor(t);
    for (wz_tensor* t : srcs) wz_free_tensor(t);

    for (int c = 0; c < n_beams; c++) {
        const int b = slot[c];
        const uint32_t t = kept[c] % V;
        u32_array_append(&zq->beams[b].tokens, &t, 1);
        tokens[b] = (int32_t)t;
        zq->beams[b].score += lp[kept[c]];
    }

    // The search also ends once its result can no longer change: the
    // caller adds this step's position after the step.
    if (zq->finish == 0 && beam_search_settled(zq, generation_steps_left(zq, (int64_t)zq->seq_len + 1)))
        zq->finish = 1;

    wz_free_tensor(total);
    wz_free_tensor(logp);
    wz_free(items);
}

bool beam_search_settled(const generation_state* zq, int64_t steps_left) {
    if (zq->n_finished == 0) return false;
    if (steps_left <= 0) return true;  // the length limit keeps the result
    for (int b = 0; b < zq->n_beams; b++) {
        const beam& bm = zq->beams[b];
        // A later hypothesis of this beam: score' <= score <= 0 and count + 1
        // <= count + steps_left, so score' / (count' + 1) <= the bound below
        // (rounding is monotonic). A positive or NaN score proves nothing.
        if (!(bm.score <= 0.0f)) return false;
        const float bound = bm.score / (float)((int64_t)bm.tokens.len + steps_left);
        if (!(bound <= zq->best_score)) return false;
    }
    return true;
}

void beam_search_finish_at_limit(generation_state* zq) {
    if (zq->n_finished != 0) return;
    for (int b = 0; b < zq->n_beams; b++) {
        const beam& bm = zq->beams[b];
        set_best(zq, bm.tokens, bm.score / (float)(bm.tokens.len + 1));
    }
}
