// The prefix cache: stream caches of finished generations kept with the
// tokens they hold, so that a later prompt that begins with the same tokens
// (made with the same adapter) evaluates only the rest.
//
// Entries live in the engine context's most-recently-used list (every
// handle's and adapter's entries) and in their owner's list (the LoRA cache
// entry's, or the handle's when no adapter was used). Each entry records the
// model that made it, so an eviction caused by another handle releases it
// with the right layer count.
#include <algorithm>
#include <cstring>

#include "generation.h"

namespace {

// An entry with the model that made it; allocated by the store below, so
// every entry of the engine has this layout.
struct owned_prefix_entry {
    prefix_cache_entry entry;  // first: the engine frees entries through it
    const trf_state* model;
};

const trf_state* entry_model(prefix_cache_entry* e) {
    return reinterpret_cast<owned_prefix_entry*>(e)->model;
}

list_link* owner_list(generation_state* zq) {
    return zq->lora ? &zq->lora->prefix_entries : &zq->handle->prefix_entries;
}

bool starts_with(const uint32_t* seq, uint64_t len, const int32_t* prefix, int32_t n) {
    return (uint64_t)n <= len && std::memcmp(seq, prefix, sizeof(int32_t) * (size_t)n) == 0;
}

}  // namespace

void prefix_cache_store(generation_state* zq) {
    completion_model* mdh = zq->handle;
    const trf_state* s = mdh->trf_state;
    engine_context* engine = mdh->engine;
    if (!zq->use_prefix_cache || zq->seq_len <= 1 || s->has_encoder || zq->cache.rows != 1 ||
        engine->prefix_max_entries <= 0)
        return;
    // Only tokens whose keys and values were evaluated into the cache.
    const uint64_t n_tokens = std::min<uint64_t>(
        zq->history.len, (uint64_t)zq->cache.pos_offset + (uint64_t)zq->cache.position);
    if (n_tokens == 0 || zq->cache.position <= 0) return;
    const int64_t size = trf_stream_cache_size(s, &zq->cache);
    if (size > engine->prefix_max_bytes) return;

    // Entries the new one makes redundant: prefixes of its tokens.
    list_link* owner = owner_list(zq);
    for (list_link* l = owner->next; l != owner;) {
        list_link* next = l->next;
        prefix_cache_entry* e = prefix_cache_entry_from_owner_link(l);
        if (e->cache.adapter == zq->cache.adapter &&
            starts_with(zq->history.data, n_tokens, e->tokens, e->n_tokens))
            prefix_cache_entry_release(engine, entry_model(e), e);
        l = next;
    }
    // Room, taken from the least recently used entries of any owner.
    while (!list_empty(&engine->prefix_lru) &&
           (engine->prefix_count + 1 > engine->prefix_max_entries ||
            engine->prefix_bytes + size > engine->prefix_max_bytes)) {
        prefix_cache_entry* e = prefix_cache_entry_from_lru_link(engine->prefix_lru.prev);
        prefix_cache_entry_release(engine, entry_model(e), e);
    }

    auto* owned = static_cast<owned_prefix_entry*>(wz_mallocz(sizeof(owned_prefix_entry)));
    owned->model = s;
    prefix_cache_entry* e = &owned->entry;
    e->bytes = size;
    e->n_tokens = (int32_t)n_tokens;
    e->tokens = static_cast<int32_t*>(wz_malloc(sizeof(int32_t) * n_tokens));
    std::memcpy(e->tokens, zq->history.data, sizeof(int32_t) * n_tokens);
    trf_stream_cache_init(s, &e->cache, zq->cache.position, 1, s->cpu_device);
    trf_stream_cache_copy(&s->decoder, &e->cache, &zq->cache);
    e->cache.adapter = zq->cache.adapter;
    list_insert_front(owner, &e->owner_link);
    list_insert_front(&engine->prefix_lru, &e->lru_link);
    engine->prefix_count++;
    engine->prefix_bytes += size;
}

int prefix_cache_lookup(generation_state* zq) {
    completion_model* mdh = zq->handle;
    const trf_state* s = mdh->trf_state;
    list_link* owner = owner_list(zq);
    const int capacity = trf_stream_cache_capacity(&zq->cache);
    prefix_cache_entry* best = nullptr;
    for (list_link* l = owner->next; l != owner; l = l->next) {
        prefix_cache_entry* e = prefix_cache_entry_from_owner_link(l);
        if (e->n_tokens > zq->input_buf_len - 1 || e->cache.adapter != zq->cache.adapter) continue;
        if (zq->cache.k && e->cache.position > capacity) continue;  // would not fit this cache
        if (best && e->n_tokens <= best->n_tokens) continue;
        if (std::memcmp(e->tokens, zq->input_buf, sizeof(int32_t) * (size_t)e->n_tokens) == 0)
            best = e;
    }
    if (!best) return 0;
    list_remove(&best->lru_link);
    list_insert_front(&mdh->engine->prefix_lru, &best->lru_link);
    trf_stream_cache_copy(&s->decoder, &zq->cache, &best->cache);
    zq->history.len = 0;
    u32_array_append(&zq->history, reinterpret_cast<const uint32_t*>(best->tokens),
                     (uint64_t)best->n_tokens);
    return best->n_tokens;
}
