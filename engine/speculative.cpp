// Speculative sampling: the number of proposals per state, the draft phase
// in which the draft model proposes tokens one after the other, and the
// verification of the proposals against the target model's logits, which
// keeps the tokens distributed as the target's own sampler would give them.
//
// Between steps a speculating state's draft state holds the same tokens as
// its cache, except perhaps the one token in draft_pending; the current token
// cur_tokens[0] is in neither.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "generation.h"
#include "gpt2_tokenizer.h"

namespace {

int eos_of(const completion_model* mdh) { return mdh->tokenizer ? mdh->tokenizer->eos_id : -1; }

// Multiplies every probability of the list by 1 / mass (by 1 for mass 0).
void normalise(wz_topk_item* items, int count, double mass) {
    const float f = mass != 0 ? (float)(1.0 / mass) : 1.0f;
    for (int i = 0; i < count; i++) items[i].value *= f;
}

// The probability of token t in the list, 0 when absent.
float probability_of(const wz_topk_item* items, int count, int t) {
    for (int i = 0; i < count; i++)
        if ((int)items[i].index == t) return items[i].value;
    return 0.0f;
}

[[noreturn]] void draft_refused(const char* path, const std::string& why) {
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", path, why.c_str());
    exit(1);
}

}  // namespace

int trf_cmp_key_asc(const void* a, const void* b) {
    const uint32_t x = static_cast<const wz_topk_item*>(a)->index;
    const uint32_t y = static_cast<const wz_topk_item*>(b)->index;
    return x < y ? -1 : x > y ? 1 : 0;
}

void sps_check_draft_model(const completion_model* mdh, const completion_model* draft,
                           const char* draft_path) {
    const trf_state* t = mdh->trf_state;
    const trf_state* d = draft->trf_state;
    // Verification rolls the caches back over rejected proposals, which an
    // RWKV state cannot do.
    if (t->model == MODEL_RWKV || d->model == MODEL_RWKV)
        draft_refused(draft_path, "speculative sampling needs models with key/value caches, not rwkv");
    if (t->n_logits != d->n_logits)
        draft_refused(draft_path, "the draft model's vocabulary has " + std::to_string(d->n_logits) +
                                      " tokens, the model's " + std::to_string(t->n_logits));
    if (eos_of(mdh) != eos_of(draft))
        draft_refused(draft_path, "the draft model's end of text is token " +
                                      std::to_string(eos_of(draft)) + ", the model's " +
                                      std::to_string(eos_of(mdh)));
    if (mdh->tokenizer && draft->tokenizer) {
        for (int32_t id = 0; id < t->n_logits; id++) {
            const char *a, *b;
            const int na = tokenizer_get_token(mdh->tokenizer, &a, id);
            const int nb = tokenizer_get_token(draft->tokenizer, &b, id);
            if (na != nb || std::string(a, na) != std::string(b, nb))
                draft_refused(draft_path, "the draft model's token " + std::to_string(id) +
                                              " differs from the model's");
        }
    }
}

void sps_draft_phase(completion_model* mdh, generation_state* const* work, int n_work) {
    completion_model* draft = mdh->sps_model;
    trf_state* ds = draft->trf_state;
    const int draft_eos = eos_of(draft);
    const int R = std::max(1, mdh->max_batch_rows);
    int k = 0;
    for (int i = 0; i < n_work; i++) k += work[i]->use_sps != 0;
    if (k == 0) return;
    // The speculating states' rows, b + 1 tokens each, fit into R.
    const int b = k <= R / 2 ? std::min(R / k - 1, mdh->k_max) : 0;
    for (int i = 0; i < n_work; i++) {
        generation_state* zq = work[i];
        if (zq->use_sps && b > 0) {
            zq->sps_k = std::min(b, zq->max_new_tokens + zq->input_buf_len - zq->seq_len - 1);
            ZQ_ASSERT(zq->sps_k >= 0);
        } else {
            zq->sps_k = 0;
        }
    }

    const int group_max = std::max(1, draft->max_batch_rows);
    std::vector<generation_state*> collected, group;
    for (int j = 0; j < std::max(b, 1); j++) {
        // At j = 0 every speculating state, so that the draft model evaluates
        // every token the target evaluates; later those with proposals left.
        collected.clear();
        for (int i = 0; i < n_work; i++)
            if (work[i]->use_sps && (j == 0 || work[i]->sps_k >= j + 1)) collected.push_back(work[i]);
        if (collected.empty()) break;

        size_t next = 0;
        while (next < collected.size()) {
            const int G = collected[next]->draft_pending >= 0 ? 2 : 1;
            group.clear();
            while (next < collected.size() && (int)group.size() < group_max &&
                   (collected[next]->draft_pending >= 0 ? 2 : 1) == G) {
                stream_cache* c = &collected[next]->draft_state->cache;
                // Out of room: the draft goes on without the earlier context.
                if (c->position + G > trf_stream_cache_capacity(c)) c->position = 0;
                group.push_back(collected[next++]);
            }
            const int m = (int)group.size();
            wz_tensor* tokens = wz_new_tensor_2d(ds->cpu_device, WZ_TYPE_I32, G, m);
            auto* tp = static_cast<int32_t*>(wz_tensor_get_ptr(tokens));
            std::vector<stream_cache*> caches(m);
            for (int r = 0; r < m; r++) {
                generation_state* zq = group[r];
                caches[r] = &zq->draft_state->cache;
                if (G == 2) {
                    tp[2 * r] = zq->draft_pending;
                    tp[2 * r + 1] = zq->cur_tokens[0];
                } else {
                    tp[r] = j == 0 ? zq->cur_tokens[0] : zq->new_tokens[j - 1];
                }
            }
            wz_tensor* logits = trf_eval_logits(ds, m, caches.data(), tokens, 1);
            logits = wz_reshape_2d(logits, ds->n_logits, m);
            for (int r = 0; r < m; r++) {
                generation_state* zq = group[r];
                zq->draft_state->cache.position += G;
                if (zq->sps_k < j + 1) continue;
                ZQ_ASSERT(zq->n_beams == 1);
                // The state's own sampler on the draft model's logits.
                wz_topk_item* items;
                double mass;
                const int count =
                    trf_sample_candidates(ds, zq, wz_slice_alias(logits, 1, r, r + 1), &items, &mass);
                const float u = rnd_unif(&zq->sampler_rnd);
                const int d = (int)items[trf_draw_candidate(items, count, mass, u)].index;
                trf_count_token(zq, d, 1.0f);
                normalise(items, count, mass);
                zq->draft_candidates[j] = {items, count};
                if (d == draft_eos) {
                    // The proposals end before the end of text, which is
                    // neither verified nor counted.
                    wz_free(items);
                    zq->draft_candidates[j] = {nullptr, 0};
                    trf_count_token(zq, d, -1.0f);
                    zq->sps_k = j;
                    if (j > 0) zq->draft_state->cache.position -= 1;
                } else {
                    zq->new_tokens[j] = d;
                }
            }
            for (generation_state* zq : group) zq->draft_pending = -1;
            wz_free_tensor(logits);
        }
    }
}

void sps_verify(generation_state* zq, wz_tensor* logits) {
    completion_model* mdh = zq->handle;
    trf_state* s = mdh->trf_state;
    const int K = zq->sps_k;
    // The draft phase counted its proposals; they count again once accepted.
    for (int j = 0; j < K; j++) trf_count_token(zq, zq->new_tokens[j], -1.0f);

    bool all_accepted = true;
    for (int J = 0; J < K; J++) {
        ZQ_ASSERT(zq->n_beams == 1);
        wz_topk_item* items;
        double mass;
        const int count = trf_sample_candidates(s, zq, wz_slice_alias(logits, 1, J, J + 1), &items, &mass);
        normalise(items, count, mass);
        draft_candidate_list& dl = zq->draft_candidates[J];
        const int t = zq->new_tokens[J];
        const float p = probability_of(items, count, t);
        const float q = probability_of(dl.items, dl.count, t);
        zq->n_drafted++;
        const float u = rnd_unif(&zq->sampler_rnd);
        if (q == 0 || !(u > p / q)) {
            trf_count_token(zq, t, 1.0f);
            zq->n_accepted++;
            wz_free(items);
            continue;
        }
        // Rejected: the replacement comes from the positive part of p - q.
        qsort(items, (size_t)count, sizeof(wz_topk_item), trf_cmp_key_asc);
        qsort(dl.items, (size_t)dl.count, sizeof(wz_topk_item), trf_cmp_key_asc);
        std::vector<float> target(count);
        for (int i = 0, e = 0; i < count; i++) {
            target[i] = items[i].value;
            while (e < dl.count && dl.items[e].index < items[i].index) e++;
            if (e < dl.count && dl.items[e].index == items[i].index)
                items[i].value = std::max(0.0f, items[i].value - dl.items[e].value);
        }
        float total = 0;
        for (int i = 0; i < count; i++) total += items[i].value;
        const float u2 = rnd_unif(&zq->sampler_rnd);
        if (!(total > 0)) {
            // Nothing left of p - q (rounding only): the target's own list.
            total = 0;
            for (int i = 0; i < count; i++) total += items[i].value = target[i];
        }
        const int S = (int)items[trf_draw_candidate(items, count, total, u2)].index;
        wz_free(items);
        zq->cur_tokens[0] = zq->new_tokens[J] = S;
        zq->n_new_tokens = J + 1;
        trf_count_token(zq, S, 1.0f);
        stream_cache* dc = &zq->draft_state->cache;
        dc->position = std::max(0, dc->position - K + J + 1);
        all_accepted = false;
        break;
    }
    for (int j = 0; j < K; j++) {
        wz_free(zq->draft_candidates[j].items);
        zq->draft_candidates[j] = {nullptr, 0};
    }
    if (all_accepted) {
        const int t = trf_sample_token(s, zq, wz_slice_alias(logits, 1, K, K + 1));
        zq->draft_pending = zq->new_tokens[K - 1];
        zq->new_tokens[K] = t;
        zq->cur_tokens[0] = t;
        zq->n_new_tokens = K + 1;
    }
    wz_free_tensor(logits);

    const int a = zq->n_new_tokens;
    zq->cache.position += a;
    zq->seq_len += a;
    if (zq->new_tokens[a - 1] == eos_of(mdh)) {
        zq->finish = 1;
        zq->n_new_tokens = a - 1;
    }
    if (zq->use_prefix_cache && a >= 2)
        u32_array_append(&zq->history, reinterpret_cast<const uint32_t*>(zq->new_tokens),
                         (uint64_t)(a - 1));
}
