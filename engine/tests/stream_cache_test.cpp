// Stream caches: creation, size, copy, reset, free, and the sliding-window
// shift against a cache that holds the window recomputed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transformer.h"

namespace {

struct StreamCache : ::testing::Test {
    wz_context* ctx = nullptr;
    wz_device* cpu = nullptr;
    trf_state* s = nullptr;

    void SetUp() override {
        ctx = wz_context_init(2);
        cpu = wz_new_cpu_device(ctx);
    }
    void TearDown() override {
        trf_free_model(s);
        wz_context_end(ctx);
    }
    // Call it once per test: a second call would replace `s` without freeing the first model. The
    // config is freed before the check, so a failed load releases it too, and the model has to
    // work without it afterwards.
    void model(const char* text) {
        json_value config = json_parse(text);
        std::string error;
        s = trf_new_model(ctx, cpu, config, &error);
        json_free(config);
        ASSERT_TRUE(s) << error;
    }
};

// With d_key 8 and n_head_kv 2, a slot holds 16 floats per row in each of the 3 layers' keys and
// values; the dimension checks below rely on these numbers.
const char* const llama =
    R"({"type":"llama","d_model":32,"n_layer":3,"d_key":8,"n_head":4,"n_head_kv":2,"n_ctx":1024,"vocab_size":40,"param_type":"f32"})";
const char* const rwkv =
    R"({"type":"rwkv","d_model":16,"n_layer":2,"vocab_size":40,"param_type":"bf16"})";

// What an evaluation writes for absolute position a of layer i: a value
// that names the layer, the position, the element and the row.
float entry(int layer, int64_t a, int64_t d, int64_t h, int64_t r, bool value) {
    // The terms below the position add up to at most a few hundred, under its step of 1000, so
    // positions cannot blur. Layer 1, position 604, d 2, h 1, r 0 as a value gives 1604088.
    // Results stay far below 2^24, where floats still hold integers exactly.
    return (float)(layer * 1000000 + a * 1000 + d * 37 + h * 11 + r * 5 + (value ? 3 : 0));
}

// Writes absolute positions pos_offset + slot for slots [from, to).
void evaluate(const trf_state* s, stream_cache* c, int from, int to) {
    for (int i = 0; i < s->decoder.n_layer; i++)
        for (int kv = 0; kv < 2; kv++) {
            wz_tensor* t = kv ? c->v[i] : c->k[i];
            float* p = (float*)wz_tensor_get_ptr(t);
            // The element index runs fastest, then head, slot and row. C is the capacity rather
            // than the filled length, so row 1 starts at a different offset in caches of different
            // capacity.
            const int64_t D = wz_tensor_get_dim(t, 0), H = wz_tensor_get_dim(t, 1),
                          C = wz_tensor_get_dim(t, 2), R = wz_tensor_get_dim(t, 3);
            for (int64_t r = 0; r < R; r++)
                for (int64_t slot = from; slot < to; slot++)
                    for (int64_t h = 0; h < H; h++)
                        for (int64_t d = 0; d < D; d++)
                            p[d + D * (h + H * (slot + C * r))] =
                                entry(i, c->pos_offset + slot, d, h, r, kv);
        }
}

// The first `position` slots of every layer's keys and values.
std::vector<float> filled(const trf_state* s, const stream_cache* c) {
    std::vector<float> out;
    for (int i = 0; i < s->decoder.n_layer; i++)
        for (wz_tensor* t : {c->k[i], c->v[i]}) {
            const float* p = (const float*)wz_tensor_get_ptr(t);
            const int64_t D = wz_tensor_get_dim(t, 0), H = wz_tensor_get_dim(t, 1),
                          C = wz_tensor_get_dim(t, 2), R = wz_tensor_get_dim(t, 3);
            // Gathering by slot skips the unused tail of each row, which lets a cache of capacity
            // 20 be compared with one of capacity 30.
            for (int64_t r = 0; r < R; r++)
                for (int64_t slot = 0; slot < c->position; slot++)
                    for (int64_t e = 0; e < D * H; e++) out.push_back(p[e + D * H * (slot + C * r)]);
        }
    return out;
}

TEST_F(StreamCache, SlidingWindowShiftEqualsRecomputedWindow) {
    model(llama);
    // A shift is expected when position + n_new exceeds the capacity and position exceeds the
    // window; it then equals position - window. For 760 + 16 = 776 > 768 that is 760 - 256 = 504.
    // In the fourth case slots 14..29 move to 0..15, so source and target overlap at 14 and 15 and
    // a careless copy order would spoil them.
    struct {
        int capacity, window, position, n_new;
        bool shifts;
        int shift;
    } cases[] = {
        {768, 256, 760, 16, true, 504},  // positions 504..759 move to slots 0..255
        {768, 256, 760, 8, false, 0},    // 768 fits exactly
        {40, 16, 40, 1, true, 24},
        {40, 16, 30, 11, true, 14},
        {40, 16, 16, 30, false, 0},      // nothing beyond the window to drop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " " << c.window << " " << c.position
                                        << " " << c.n_new);
        stream_cache cache, fresh;
        trf_stream_cache_init(s, &cache, c.capacity, 2, cpu);
        EXPECT_EQ(trf_stream_cache_capacity(&cache), c.capacity);
        // A nonzero start shows that the shift is added to the offset and does not replace it: the
        // first case must end at 100 + 504 = 604.
        cache.pos_offset = 100;  // an earlier shift
        cache.position = c.position;
        evaluate(s, &cache, 0, c.position);
        EXPECT_EQ(trf_stream_cache_slide(s, &cache, c.window, c.n_new), c.shifts);
        EXPECT_EQ(cache.pos_offset, 100 + c.shift);
        EXPECT_EQ(cache.position, c.shifts ? c.window : c.position);

        // The window computed afresh at its absolute positions.
        trf_stream_cache_init(s, &fresh, c.capacity, 2, cpu);
        // Slot 0 of the fresh cache then stands for the same absolute position as the moved slot,
        // 604 in the first case. Without a shift, the comparison shows that the contents were left
        // alone.
        fresh.pos_offset = cache.pos_offset;
        fresh.position = cache.position;
        evaluate(s, &fresh, 0, fresh.position);
        EXPECT_EQ(filled(s, &cache), filled(s, &fresh));
        trf_stream_cache_free(s, &cache);
        trf_stream_cache_free(s, &fresh);
    }
}

TEST_F(StreamCache, SizeCopyAndFree) {
    model(llama);
    stream_cache a, b;
    trf_stream_cache_init(s, &a, 20, 3, cpu);
    trf_stream_cache_create(s, &b, 30, 3);
    EXPECT_EQ(wz_tensor_get_dim(a.k[2], 0), 8);
    EXPECT_EQ(wz_tensor_get_dim(a.k[2], 1), 2);
    EXPECT_EQ(wz_tensor_get_dim(a.k[2], 2), 20);
    EXPECT_EQ(wz_tensor_get_dim(a.k[2], 3), 3);
    const int64_t one = wz_tensor_get_buffer_size(a.k[0]);
    // 8 * 2 * 20 * 3 floats of 4 bytes make 3840 bytes; the buffer may be larger than its elements
    // need.
    EXPECT_GE(one, 8 * 2 * 20 * 3 * 4);
    // Keys and values of 3 layers make six equal buffers. The size follows the capacity, so
    // filling 12 slots below leaves it unchanged.
    EXPECT_EQ(trf_stream_cache_size(s, &a), 2 * 3 * one);
    a.position = 12;
    EXPECT_EQ(trf_stream_cache_size(s, &a), 2 * 3 * one);

    // Copying position 0 copies only the counters.
    b.pos_offset = 9;
    b.position = 4;
    // Slot 0 now holds absolute position 9, value 9000 in layer 0's keys. Finding it again after
    // the copy proves that the tensors were not touched.
    evaluate(s, &b, 0, 30);
    a.position = 0;
    a.pos_offset = 0;
    trf_stream_cache_copy(&s->decoder, &b, &a);
    EXPECT_EQ(b.position, 0);
    EXPECT_EQ(b.pos_offset, 0);
    EXPECT_EQ(((float*)wz_tensor_get_ptr(b.k[0]))[0], entry(0, 9, 0, 0, 0, false));

    // A copy carries the filled slots into a larger cache.
    a.pos_offset = 50;
    a.position = 12;
    // Slots 0..11 stand for positions 50..61. The two capacities differ, so the copy has to place
    // each of the three rows by the target's own layout.
    evaluate(s, &a, 0, 12);
    trf_stream_cache_copy(&s->decoder, &b, &a);
    EXPECT_EQ(b.position, 12);
    EXPECT_EQ(b.pos_offset, 50);
    EXPECT_EQ(filled(s, &b), filled(s, &a));

    trf_stream_cache_free(s, &a);
    EXPECT_EQ(a.k, nullptr);
    EXPECT_EQ(a.v, nullptr);
    trf_stream_cache_free(s, &a);  // harmless
    trf_stream_cache_free(s, &b);
}

TEST_F(StreamCache, RwkvStates) {
    model(rwkv);
    stream_cache c;
    trf_stream_cache_init(s, &c, 0, 2, cpu);
    ASSERT_TRUE(c.rwkv_states);
    EXPECT_EQ(c.k, nullptr);
    // Two layers with five states apiece, layer by layer, so i % 5 picks the kind of state. Each
    // tensor has 16 * 2 = 32 elements.
    for (int i = 0; i < 5 * 2; i++) {
        wz_tensor* t = c.rwkv_states[i];
        EXPECT_EQ(wz_tensor_get_dim(t, 0), 16);
        EXPECT_EQ(wz_tensor_get_dim(t, 1), 2);
        EXPECT_EQ(wz_tensor_get_item_type(t), i % 5 < 3 ? WZ_TYPE_F32 : WZ_TYPE_BF16);
        for (int64_t e = 0; e < 32; e++)
            EXPECT_EQ(wz_get1_f32_1d(t, e), i % 5 == 2 ? -1e38f : 0.0f);
    }
    EXPECT_EQ(trf_stream_cache_size(s, &c),
              2 * (3 * wz_tensor_get_buffer_size(c.rwkv_states[0]) +
                   2 * wz_tensor_get_buffer_size(c.rwkv_states[3])));
    // There are no slots to drop here, so even 100 new tokens against a window of 4 cause no
    // shift.
    EXPECT_FALSE(trf_stream_cache_slide(s, &c, 4, 100));

    stream_cache d;
    trf_stream_cache_init(s, &d, 0, 2, cpu);
    // State 7 is index 2 of the second layer. Reading element 31 of the copy, the last one, checks
    // that the second row came along.
    wz_tensor_set_f32(c.rwkv_states[7], 1.5f);
    c.position = 7;
    trf_stream_cache_copy(&s->decoder, &d, &c);
    EXPECT_EQ(d.position, 7);
    EXPECT_EQ(wz_get1_f32_1d(d.rwkv_states[7], 31), 1.5f);

    trf_stream_cache_reset(s, &c);
    EXPECT_EQ(c.position, 0);
    // Reset is expected to zero index 2 of each layer as well, unlike the -1e38 it holds after
    // init.
    for (int i = 0; i < 5 * 2; i++)
        for (int64_t e = 0; e < 32; e++) EXPECT_EQ(wz_get1_f32_1d(c.rwkv_states[i], e), 0.0f);
    trf_stream_cache_free(s, &c);
    trf_stream_cache_free(s, &d);
    EXPECT_EQ(c.rwkv_states, nullptr);
}

}  // namespace
