// The engine context (the root of the language-model engine for one program
// run), the model handle binding a loaded model and its tokenizer to it, and
// the LoRA cache that shares adapters loaded from files by file name.
//
//   engine_context* ctx = engine_context_create(n_threads, 0);
//   completion_model* mdh = completion_model_load(ctx, "model.bin");
//   lora_cache_entry* fs = lora_cache_get(mdh, "adapter.bin", 0);
//   ... generation with lora_cache_entry_get_lora(fs) ...
//   lora_cache_release(fs);
//   completion_model_free(mdh);
//   engine_context_free(ctx);
//
// Single-threaded: every call comes from the program's main thread.
#pragma once

#include <cstdint>

#include "list_link.h"
#include "lora.h"
#include "transformer.h"

struct text_tokenizer;

struct engine_context {
    wz_context* context;
    wz_device* device;            // compute device
    list_link lora_lru;           // every lora_cache_entry, most recently used first
    int64_t lora_max_bytes;       // 0: no limit
    list_link prefix_lru;         // every prefix_cache_entry, most recently used first
    int64_t prefix_count;
    int64_t prefix_bytes;
    int64_t prefix_max_entries;   // 0 or below: nothing is stored
    int64_t prefix_max_bytes;
};

struct completion_model {
    engine_context* engine;
    struct trf_state* trf_state;
    text_tokenizer* tokenizer;    // null when the model has none
    int32_t max_batch_rows;       // 16
    int32_t prefill_chunk;        // 512
    list_link lora_entries;       // this handle's LoRA cache entries, newest first
    list_link prefix_entries;     // prefix-cache entries made without an adapter
    completion_model* sps_model;  // draft model for speculative sampling
    int32_t k_max;
};

struct lora_cache_entry {
    list_link handle_link;        // in owner->lora_entries
    list_link lru_link;           // in engine->lora_lru
    completion_model* owner;
    int64_t bytes;                // device bytes taken by loading the adapter
    char* name;                   // the file name; the cache key
    int32_t ref_count;
    lora_adapter* adapter;
    list_link prefix_entries;     // prefix-cache entries made with this adapter
};

// A stream cache kept after a finished generation with the tokens it holds.
struct prefix_cache_entry {
    list_link lru_link;           // in engine->prefix_lru
    list_link owner_link;         // in a lora_cache_entry's or a handle's prefix_entries
    int64_t bytes;
    int32_t* tokens;              // wz_malloc
    int32_t n_tokens;
    stream_cache cache;           // one row, on the model's CPU device
};

inline lora_cache_entry* lora_cache_entry_from_handle_link(list_link* l) {
    return LIST_ENTRY(l, lora_cache_entry, handle_link);
}
inline lora_cache_entry* lora_cache_entry_from_lru_link(list_link* l) {
    return LIST_ENTRY(l, lora_cache_entry, lru_link);
}
inline prefix_cache_entry* prefix_cache_entry_from_lru_link(list_link* l) {
    return LIST_ENTRY(l, prefix_cache_entry, lru_link);
}
inline prefix_cache_entry* prefix_cache_entry_from_owner_link(list_link* l) {
    return LIST_ENTRY(l, prefix_cache_entry, owner_link);
}

// A new context with n_threads worker threads and its compute device: CUDA
// device cuda_index when use_cuda is set (a build without CUDA prints a
// message and ends the program with status 1), else the CPU.
engine_context* engine_context_create(int n_threads, int cuda_index);
// Limits of the prefix cache, applied when the next entry is stored.
void engine_context_set_cache_limits(engine_context* ctx, int64_t max_entries, int64_t max_bytes);
// Every model handle made on the context must have been freed before.
void engine_context_free(engine_context* ctx);

// Loads a model file (a failure ends the program with a message) and its
// tokenizer.
completion_model* completion_model_load(engine_context* ctx, const char* path);
completion_model* completion_model_load_ex(engine_context* ctx, const char* path,
                                           const model_load_options* options);
// Attaches a draft model for speculative sampling (decoder-only models). A
// draft whose tokens differ from the model's (vocabulary size, end of text,
// token texts), or an RWKV model on either side, ends the program with a
// message.
void completion_model_set_sps_model(completion_model* mdh, const char* draft_path, int k_max);
// Frees the draft handle, the LoRA cache entries (none may be held), the
// prefix-cache entries, the model, the tokenizer and the handle.
void completion_model_free(completion_model* mdh);

// A new reference to the adapter of file path for this handle, loading it on
// a miss. Null only when a byte limit cannot be met and fail_if_full is set.
lora_cache_entry* lora_cache_get(completion_model* mdh, const char* path, int fail_if_full);
void lora_cache_release(lora_cache_entry* fs);
// Frees an entry nobody holds, with its prefix-cache entries.
void lora_cache_entry_free(lora_cache_entry* fs);
// The entry's adapter; null for a null entry.
lora_adapter* lora_cache_entry_get_lora(lora_cache_entry* fs);

// Releases one prefix-cache entry made with model s: unlinks it from both
// lists, updates the engine's counters and frees its cache and tokens.
void prefix_cache_entry_release(engine_context* ctx, const struct trf_state* s,
                                prefix_cache_entry* e);
