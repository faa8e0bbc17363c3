// Stream caches: the keys and values (or RWKV states) a decoder keeps for the
// rows it extends, and the sliding-window shift.
#include "transformer.h"

// Overwrites the struct without releasing what it held, so a cache in use must go through
// trf_stream_cache_free first. An RWKV model gets rwkv_states and no k or v, which is how the
// functions below tell the two kinds apart; capacity does not matter to it.
void trf_stream_cache_init(const trf_state* s, stream_cache* cache, int capacity, int rows,
                           wz_device* device) {
    *cache = stream_cache{};
    cache->rows = rows;
    const int n_layer = s->decoder.n_layer;
    if (s->model == MODEL_RWKV) {
        cache->rwkv_states = (wz_tensor**)wz_mallocz(sizeof(wz_tensor*) * 5 * n_layer);
        for (int i = 0; i < n_layer; i++) {
            wz_tensor** st = cache->rwkv_states + 5 * i;
            for (int j = 0; j < 3; j++) st[j] = wz_new_tensor_2d(device, WZ_TYPE_F32, s->d_model, rows);
            // The first three tensors are F32 whatever param_type is: this start value fits a
            // float but not a half-precision number.
            wz_tensor_set_f32(st[2], -1e38f);
            for (int j = 3; j < 5; j++) st[j] = wz_new_tensor_2d(device, s->param_type, s->d_model, rows);
        }
        return;
    }
    cache->k = (wz_tensor**)wz_mallocz(sizeof(wz_tensor*) * n_layer);
    cache->v = (wz_tensor**)wz_mallocz(sizeof(wz_tensor*) * n_layer);
    // Filled with zeros here rather than made zero-filled: a large
    // zero-filled tensor is fresh memory whose every 4 KiB page faults on
    // its first write, and a cache is written a position at a time, so
    // every step of every generation would pay some of those faults; cleared
    // storage comes from the blocks the previous generation released.
    for (int i = 0; i < n_layer; i++) {
        // Dimension 2 is the position, which the capacity, copy and slide functions below rely on.
        cache->k[i] = wz_new_tensor_4d_nz(device, s->param_type, s->d_key, s->n_head_kv, capacity, rows);
        cache->v[i] = wz_new_tensor_4d_nz(device, s->param_type, s->d_value, s->n_head_kv, capacity, rows);
        wz_tensor_set_f32(cache->k[i], 0.0f);
        wz_tensor_set_f32(cache->v[i], 0.0f);
    }
}

void trf_stream_cache_create(const trf_state* s, stream_cache* cache, int capacity, int rows) {
    trf_stream_cache_init(s, cache, capacity, rows, s->device);
}

namespace {

// Clears the caller's pointers through the references, so a second call does nothing. Only a is
// tested: b must exist whenever a does.
void free_pair(int n_layer, wz_tensor**& a, wz_tensor**& b) {
    if (!a) return;
    for (int i = 0; i < n_layer; i++) {
        wz_free_tensor(a[i]);
        wz_free_tensor(b[i]);
    }
    wz_free(a);
    wz_free(b);
    a = nullptr;
    b = nullptr;
}

}  // namespace

void trf_stream_cache_free(const trf_state* s, stream_cache* cache) {
    const int n_layer = s->decoder.n_layer;
    free_pair(n_layer, cache->k, cache->v);
    free_pair(n_layer, cache->cross_k, cache->cross_v);
    if (cache->rwkv_states) {
        for (int i = 0; i < 5 * n_layer; i++) wz_free_tensor(cache->rwkv_states[i]);
        wz_free(cache->rwkv_states);
        cache->rwkv_states = nullptr;
    }
}

void trf_stream_cache_reset(const trf_state* s, stream_cache* cache) {
    cache->position = 0;
    if (cache->rwkv_states)
        for (int i = 0; i < 5 * s->decoder.n_layer; i++) wz_tensor_set_f32(cache->rwkv_states[i], 0.0f);
}

// Measures layer 0 and multiplies by the layer count, as trf_stream_cache_init gives every layer
// the same shapes.
int64_t trf_stream_cache_size(const trf_state* s, const stream_cache* cache) {
    const int64_t n_layer = s->decoder.n_layer;
    int64_t size = 0;
    if (cache->k)
        size += (wz_tensor_get_buffer_size(cache->k[0]) + wz_tensor_get_buffer_size(cache->v[0])) * n_layer;
    if (cache->cross_k)
        size += (wz_tensor_get_buffer_size(cache->cross_k[0]) +
                 wz_tensor_get_buffer_size(cache->cross_v[0])) * n_layer;
    if (cache->rwkv_states) {
        int64_t layer = 0;
        for (int j = 0; j < 5; j++) layer += wz_tensor_get_buffer_size(cache->rwkv_states[j]);
        size += layer * n_layer;
    }
    return size;
}

// dst must already hold tensors of the same kind, with room for src->position entries. Only filled
// positions are copied, and the cross-attention tensors are left alone.
void trf_stream_cache_copy(const layer_stack* stack, stream_cache* dst, const stream_cache* src) {
    dst->pos_offset = src->pos_offset;
    dst->position = src->position;
    if (src->rwkv_states) {
        for (int i = 0; i < 5 * stack->n_layer; i++) wz_tensor_copy(dst->rwkv_states[i], src->rwkv_states[i]);
    } else if (src->k) {
        for (int i = 0; i < stack->n_layer; i++) {
            wz_tensor_copy_slice(dst->k[i], src->k[i], 2, 0, src->position, 0);
            wz_tensor_copy_slice(dst->v[i], src->v[i], 2, 0, src->position, 0);
        }
    }
}

int trf_stream_cache_capacity(const stream_cache* cache) {
    return cache->k ? (int)wz_tensor_get_dim(cache->k[0], 2) : 0;
}

// Drops the oldest entries once n_new more would not fit, keeping the last window. With capacity
// 1024, position 1020, window 512 and n_new 8, shift is 508 and entries 508 to 1019 move to 0 to
// 511. False means that nothing moved, not that there is room.
bool trf_stream_cache_slide(const trf_state* s, stream_cache* cache, int window, int n_new) {
    if (!cache->k || window <= 0) return false;
    if ((int64_t)cache->position + n_new <= trf_stream_cache_capacity(cache)) return false;
    const int shift = cache->position - window;
    if (shift <= 0) return false;
    for (int i = 0; i < s->decoder.n_layer; i++) {
        // The ranges overlap within one tensor when shift is less than window, so entries have to
        // move in ascending order.
        wz_tensor_copy_slice(cache->k[i], cache->k[i], 2, 0, window, shift);
        wz_tensor_copy_slice(cache->v[i], cache->v[i], 2, 0, window, shift);
    }
    // The sum pos_offset + position is unchanged by a slide: 0 + 1020 becomes 508 + 512.
    cache->pos_offset += shift;
    cache->position = window;
    return true;
}
