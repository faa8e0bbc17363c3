// Engine context, model handle and LoRA cache.
#include "engine_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "generation.h"
#include "gpt2_tokenizer.h"
#include "toolbox.h"

// Sets up the engine context, loads model handles onto it and hands out LoRA adapters shared by
// file name. A handle owns its adapters and prefix-cache entries through its own lists, while the
// context links the same objects in least-recently-used order across models, so removal must
// unlink both. Adapters are counted: lora_cache_get adds a reference, lora_cache_release drops it,
// and an entry at zero stays cached until eviction or until its model is freed. Teardown runs from
// the inside out, entries before their model and models before the context.
engine_context* engine_context_create(int n_threads, int cuda_index) {
    engine_context* ctx = (engine_context*)wz_mallocz(sizeof(engine_context));
    ctx->context = wz_context_init(n_threads);
    if (use_cuda) {
        ctx->device = wz_new_cuda_device(ctx->context, cuda_index);
        if (!ctx->device) {
            // Flushing first puts buffered standard output ahead of the error message, since exit
            // would otherwise write it afterwards.
            fflush(stdout);
            fprintf(stderr, "%s\n", wz_last_error());
            exit(1);
        }
    } else {
        ctx->device = wz_new_cpu_device(ctx->context);
    }
    // A list head is a sentinel linked to itself, so zeroed memory is not yet an empty list. The
    // zeroed limits do have a meaning: adapters are unlimited, and no prefix is stored until
    // engine_context_set_cache_limits runs.
    list_init(&ctx->lora_lru);
    list_init(&ctx->prefix_lru);
    return ctx;
}

void engine_context_set_cache_limits(engine_context* ctx, int64_t max_entries, int64_t max_bytes) {
    ctx->prefix_max_entries = max_entries;
    ctx->prefix_max_bytes = max_bytes;
}

void engine_context_free(engine_context* ctx) {
    if (!ctx) return;
    wz_context_end(ctx->context);
    wz_free(ctx);
}

completion_model* completion_model_load_ex(engine_context* ctx, const char* path,
                                           const model_load_options* options) {
    completion_model* mdh = (completion_model*)wz_mallocz(sizeof(completion_model));
    mdh->engine = ctx;
    mdh->trf_state = trf_load_model(ctx->context, ctx->device, path, options);
    mdh->tokenizer = trf_load_tokenizer(mdh->trf_state);
    mdh->max_batch_rows = 16;
    mdh->prefill_chunk = 512;
    list_init(&mdh->lora_entries);
    list_init(&mdh->prefix_entries);
    return mdh;
}

completion_model* completion_model_load(engine_context* ctx, const char* path) {
    return completion_model_load_ex(ctx, path, nullptr);
}

void completion_model_set_sps_model(completion_model* mdh, const char* draft_path, int k_max) {
    // A handle accepts one draft for its whole life. States size their draft arrays by k_max and
    // free them by the same field, so it must stay fixed while they exist.
    ZQ_ASSERT(!mdh->sps_model);
    ZQ_ASSERT(k_max > 0);
    completion_model* draft = completion_model_load(mdh->engine, draft_path);
    mdh->sps_model = draft;
    mdh->k_max = k_max;
    ZQ_ASSERT(!mdh->trf_state->has_encoder);
    ZQ_ASSERT(!mdh->sps_model->trf_state->has_encoder);
    sps_check_draft_model(mdh, draft, draft_path);
}

void prefix_cache_entry_release(engine_context* ctx, const struct trf_state* s,
                                prefix_cache_entry* e) {
    // The owner list may belong to a handle or to an adapter; unlinking needs no knowledge of
    // which.
    list_remove(&e->lru_link);
    list_remove(&e->owner_link);
    ctx->prefix_count--;
    ctx->prefix_bytes -= e->bytes;
    trf_stream_cache_free(s, &e->cache);
    wz_free(e->tokens);
    wz_free(e);
}

namespace {

void release_prefix_list(engine_context* ctx, const struct trf_state* s, list_link* head) {
    while (!list_empty(head))
        prefix_cache_entry_release(ctx, s, prefix_cache_entry_from_owner_link(head->next));
}

}  // namespace

void completion_model_free(completion_model* mdh) {
    if (!mdh) return;
    // The draft is a complete handle with its own model and caches, so it is freed by the same
    // function. The entries go next, because releasing their stream caches still needs this
    // handle's trf_state and engine.
    if (mdh->sps_model) completion_model_free(mdh->sps_model);
    while (!list_empty(&mdh->lora_entries))
        lora_cache_entry_free(lora_cache_entry_from_handle_link(mdh->lora_entries.next));
    release_prefix_list(mdh->engine, mdh->trf_state, &mdh->prefix_entries);
    trf_free_model(mdh->trf_state);
    if (mdh->tokenizer) tokenizer_free(mdh->tokenizer);
    wz_free(mdh);
}

lora_cache_entry* lora_cache_get(completion_model* mdh, const char* path, int fail_if_full) {
    engine_context* ctx = mdh->engine;
    for (list_link* l = mdh->lora_entries.next; l != &mdh->lora_entries; l = l->next) {
        lora_cache_entry* fs = lora_cache_entry_from_handle_link(l);
        if (strcmp(fs->name, path) == 0) {
            // A hit takes a reference and moves the entry to the front, leaving the tail as the
            // first candidate for eviction.
            fs->ref_count++;
            list_remove(&fs->lru_link);
            list_insert_front(&ctx->lora_lru, &fs->lru_link);
            return fs;
        }
    }
    if (ctx->lora_max_bytes != 0) {
        int64_t total = 0, in_use = 0;
        for (list_link* l = ctx->lora_lru.next; l != &ctx->lora_lru; l = l->next) {
            const lora_cache_entry* fs = lora_cache_entry_from_lru_link(l);
            total += fs->bytes;
            if (fs->ref_count > 0) in_use += fs->bytes;
        }
        // Held adapters cannot be evicted. With a limit of 100 and 120 bytes in use, no eviction
        // could help, so the call returns before freeing or loading anything.
        if (ctx->lora_max_bytes < in_use && fail_if_full) return nullptr;
        for (list_link* l = ctx->lora_lru.prev; l != &ctx->lora_lru && total > ctx->lora_max_bytes;) {
            lora_cache_entry* fs = lora_cache_entry_from_lru_link(l);
            // Step to the neighbour before the entry is freed, since freeing it destroys the link.
            // With a limit of 100 and, from the tail, 40 free, 50 held and 30 free, the total of
            // 120 drops to 80 after the first and the walk stops.
            l = l->prev;
            if (fs->ref_count == 0) {
                total -= fs->bytes;
                lora_cache_entry_free(fs);
            }
        }
    }
    lora_cache_entry* fs = (lora_cache_entry*)wz_mallocz(sizeof(lora_cache_entry));
    // The adapter's size is measured as the growth of device memory across the load, so no other
    // allocation may come between the two readings.
    const int64_t before = wz_get_allocated_memory_size(ctx->device);
    fs->adapter = trf_lora_load(mdh->trf_state, path);
    fs->bytes = wz_get_allocated_memory_size(ctx->device) - before;
    fs->owner = mdh;
    fs->name = strdup(path);
    fs->ref_count = 1;
    list_init(&fs->prefix_entries);
    list_insert_front(&mdh->lora_entries, &fs->handle_link);
    list_insert_front(&ctx->lora_lru, &fs->lru_link);
    return fs;
}

void lora_cache_release(lora_cache_entry* fs) {
    fs->ref_count--;
    ZQ_ASSERT(fs->ref_count >= 0);
}

void lora_cache_entry_free(lora_cache_entry* fs) {
    ZQ_ASSERT(fs->ref_count == 0);
    completion_model* owner = fs->owner;
    // Prefix entries made with this adapter go first, while the owner's model is still there to
    // free their caches.
    release_prefix_list(owner->engine, owner->trf_state, &fs->prefix_entries);
    trf_lora_free(fs->adapter);
    free(fs->name);
    list_remove(&fs->handle_link);
    list_remove(&fs->lru_link);
    wz_free(fs);
}

lora_adapter* lora_cache_entry_get_lora(lora_cache_entry* fs) { return fs ? fs->adapter : nullptr; }
