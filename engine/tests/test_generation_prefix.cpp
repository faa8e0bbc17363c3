// The prefix cache: identical greedy replies with and without it over a
// dialog, regeneration and continuation, with only the new part of each
// prompt evaluated; matching, storing conditions, redundancy, eviction
// across handles, adapter isolation and an interrupted prefill.
#include <climits>

#include "test_generation_util.h"

using namespace gen_test;

namespace {

struct turn_result {
    std::vector<int32_t> reply;
    int64_t evaluated = 0;  // prompt positions evaluated
};

// One greedy reply; freeing the state offers its cache to the prefix cache.
turn_result turn(completion_model* mdh, const std::vector<int32_t>& prompt, int max_new,
                 bool use_cache, lora_cache_entry* lora = nullptr) {
    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = max_new;
    p.use_prefix_cache = use_cache;
    p.lora = lora;
    const int64_t before = generation_stats.prefill_tokens;
    generation_state* zq = generation_state_create(mdh, prompt.data(), (int)prompt.size(), &p);
    turn_result r;
    r.reply = run_all(mdh, {zq})[0];
    r.evaluated = generation_stats.prefill_tokens - before;
    generation_state_free(zq);
    return r;
}

// Count and bytes of the engine agree with its list, and every entry sits
// in exactly one owner list.
void check_invariant(engine_context* ctx) {
    int64_t count = 0, bytes = 0;
    for (list_link* l = ctx->prefix_lru.next; l != &ctx->prefix_lru; l = l->next) {
        const prefix_cache_entry* e = prefix_cache_entry_from_lru_link(l);
        count++;
        bytes += e->bytes;
        EXPECT_NE(e->owner_link.next, nullptr);
    }
    EXPECT_EQ(count, ctx->prefix_count);
    EXPECT_EQ(bytes, ctx->prefix_bytes);
}

std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PrefixCache, DialogRegenerateAndContinue) {
    handle h("llama", {{"n_ctx", "512"}}, "prefix_llama.bin");
    engine_context_set_cache_limits(h.ctx, 1, INT64_MAX);
    const int V = h.s->n_logits;
    const std::vector<int32_t> p1 = random_prompt(40, V, 1);

    turn_result a1 = turn(h.mdh, p1, 8, true);
    turn_result b1 = turn(h.mdh, p1, 8, false);
    EXPECT_EQ(a1.reply, b1.reply);
    ASSERT_EQ(a1.reply.size(), 8u);
    EXPECT_EQ(h.ctx->prefix_count, 1);
    check_invariant(h.ctx);

    // Next turn: the dialog so far plus a new message. The entry holds the
    // prompt and the reply but its last token, which was never evaluated.
    const std::vector<int32_t> p2 = cat(cat(p1, a1.reply), random_prompt(10, V, 2));
    turn_result a2 = turn(h.mdh, p2, 8, true);
    EXPECT_EQ(a2.evaluated, 11);
    EXPECT_EQ(a2.reply, turn(h.mdh, p2, 8, false).reply);

    // Regenerating: the entry (prompt and old reply) is longer than the
    // prompt and cannot serve; the reply is the same as without the cache.
    turn_result r2 = turn(h.mdh, p2, 8, true);
    EXPECT_EQ(r2.evaluated, (int64_t)p2.size());
    EXPECT_EQ(r2.reply, a2.reply);
    EXPECT_EQ(h.ctx->prefix_count, 1);

    // Continuing the reply: only its last token is new.
    const std::vector<int32_t> p3 = cat(p2, r2.reply);
    turn_result m = turn(h.mdh, p3, 8, true);
    EXPECT_EQ(m.evaluated, 1);
    EXPECT_EQ(m.reply, turn(h.mdh, p3, 8, false).reply);
    check_invariant(h.ctx);
}

TEST(PrefixCache, MatchNeedsOneTokenLeft) {
    handle h("gpt2", {}, "prefix_match_gpt2.bin");
    engine_context_set_cache_limits(h.ctx, 4, INT64_MAX);
    const std::vector<int32_t> p = random_prompt(12, h.s->n_logits, 3);
    turn_result first = turn(h.mdh, p, 1, true);  // stores the 12 prompt tokens
    ASSERT_EQ(h.ctx->prefix_count, 1);
    ASSERT_EQ(prefix_cache_entry_from_lru_link(h.ctx->prefix_lru.next)->n_tokens, 12);
    EXPECT_EQ(turn(h.mdh, p, 1, true).evaluated, 12);  // equal: not used
    std::vector<int32_t> longer = cat(p, {first.reply[0]});
    turn_result t = turn(h.mdh, longer, 3, true);  // one token longer: used
    EXPECT_EQ(t.evaluated, 1);
    EXPECT_EQ(t.reply, turn(h.mdh, longer, 3, false).reply);
    check_invariant(h.ctx);
}

TEST(PrefixCache, StoringConditions) {
    handle h("gpt2", {}, "prefix_cond_gpt2.bin");
    const std::vector<int32_t> p = random_prompt(10, h.s->n_logits, 4);
    struct row {
        const char* name;
        int64_t max_entries, max_bytes;
        bool use_cache;
        int n_beams;
        bool run;
        bool stored;
    };
    const row rows[] = {
        {"stored", 4, INT64_MAX, true, 1, true, true},
        {"flag off", 4, INT64_MAX, false, 1, true, false},
        {"no entries allowed", 0, INT64_MAX, true, 1, true, false},
        {"beams", 4, INT64_MAX, true, 3, true, false},
        {"never ran", 4, INT64_MAX, true, 1, false, false},
        {"larger than the byte limit", 4, 1000, true, 1, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        engine_context_set_cache_limits(h.ctx, 100, INT64_MAX);
        // Start from an empty cache.
        while (!list_empty(&h.ctx->prefix_lru)) {
            prefix_cache_entry* e = prefix_cache_entry_from_lru_link(h.ctx->prefix_lru.next);
            prefix_cache_entry_release(h.ctx, h.s, e);
        }
        engine_context_set_cache_limits(h.ctx, r.max_entries, r.max_bytes);
        generation_params q;
        generation_params_init(&q);
        q.max_new_tokens = 4;
        q.use_prefix_cache = r.use_cache;
        q.n_beams = r.n_beams;
        generation_state* zq = generation_state_create(h.mdh, p.data(), 10, &q);
        if (r.run) run_all(h.mdh, {zq});
        generation_state_free(zq);
        EXPECT_EQ(h.ctx->prefix_count, r.stored ? 1 : 0);
        check_invariant(h.ctx);
    }
}

// A store that extends an entry releases it; the byte and count limits
// evict the least recently used entries.
TEST(PrefixCache, RedundancyAndEviction) {
    handle h("gpt2", {}, "prefix_evict_gpt2.bin");
    engine_context_set_cache_limits(h.ctx, 2, INT64_MAX);
    const int V = h.s->n_logits;
    const std::vector<int32_t> a = random_prompt(10, V, 5), b = random_prompt(10, V, 6),
                               c = random_prompt(10, V, 7);
    turn(h.mdh, a, 1, true);
    turn_result ext = turn(h.mdh, cat(a, random_prompt(3, V, 8)), 4, true);
    EXPECT_EQ(ext.evaluated, 3);
    EXPECT_EQ(h.ctx->prefix_count, 1);  // the shorter entry was released
    turn(h.mdh, b, 1, true);
    EXPECT_EQ(h.ctx->prefix_count, 2);
    turn(h.mdh, cat(b, {1, 2}), 1, true);  // uses b's entry: most recently used
    EXPECT_EQ(h.ctx->prefix_count, 2);
    turn(h.mdh, c, 1, true);  // evicts the least recently used (the extension of a)
    EXPECT_EQ(h.ctx->prefix_count, 2);
    EXPECT_EQ(turn(h.mdh, cat(a, random_prompt(5, V, 9)), 1, true).evaluated, 15);
    check_invariant(h.ctx);
}

// Eviction may release another handle's entry: it is released with the model
// that made it (the models differ in layer count; a wrong one would leak or
// over-free, which the checked tensor library reports).
TEST(PrefixCache, EvictionAcrossHandles) {
    mkmodel_options o;
    o.type = "gpt2";
    o.settings = {{"n_layer", "3"}};
    const std::string path = unique_path("prefix_other_gpt2.bin");
    ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
    handle h("gpt2", {{"n_layer", "1"}}, "prefix_one_gpt2.bin");
    completion_model* other = completion_model_load(h.ctx, path.c_str());
    unlink(path.c_str());
    engine_context_set_cache_limits(h.ctx, 1, INT64_MAX);
    const std::vector<int32_t> p = random_prompt(10, h.s->n_logits, 10);
    turn(other, p, 2, true);
    EXPECT_EQ(h.ctx->prefix_count, 1);
    turn(h.mdh, p, 2, true);  // evicts the other handle's entry
    EXPECT_EQ(h.ctx->prefix_count, 1);
    EXPECT_TRUE(list_empty(&other->prefix_entries));
    check_invariant(h.ctx);
    turn(other, p, 2, true);
    completion_model_free(other);  // releases its own entry
    EXPECT_EQ(h.ctx->prefix_count, 0);
}

// Entries made with an adapter are found only with the same adapter.
TEST(PrefixCache, AdapterIsolation) {
    handle h("gpt2", {}, "prefix_lora_gpt2.bin");
    engine_context_set_cache_limits(h.ctx, 4, INT64_MAX);
    lora_adapter* made = trf_lora_create(h.s, 4, 8.0f, LORA_KIND_QKV, 0);
    const std::string path = unique_path("prefix_lora_adapter.bin");
    ASSERT_EQ(trf_lora_save(h.s, made, path.c_str()), 0);
    trf_lora_free(made);
    lora_cache_entry* fs = lora_cache_get(h.mdh, path.c_str(), 0);
    unlink(path.c_str());
    const std::vector<int32_t> p = random_prompt(10, h.s->n_logits, 11);
    const std::vector<int32_t> longer = cat(p, {5, 6, 7});
    turn(h.mdh, p, 1, true, fs);
    EXPECT_EQ(turn(h.mdh, longer, 1, true).evaluated, 13);  // not without the adapter
    turn(h.mdh, p, 1, true);
    EXPECT_EQ(turn(h.mdh, cat(p, {8}), 1, true, fs).evaluated, 1);   // the adapter's own entry
    EXPECT_EQ(turn(h.mdh, cat(p, {9}), 1, true).evaluated, 1);       // and the one without
    check_invariant(h.ctx);
    lora_cache_release(fs);
}

// A state freed in the middle of its prompt stores only what it evaluated;
// the next turn gives the reply of a fresh run.
TEST(PrefixCache, InterruptedPrefill) {
    handle h("llama", {{"n_ctx", "2048"}}, "prefix_interrupt_llama.bin");
    engine_context_set_cache_limits(h.ctx, 1, INT64_MAX);
    const std::vector<int32_t> p = random_prompt(1300, h.s->n_logits, 12);
    generation_params q;
    generation_params_init(&q);
    q.max_new_tokens = 8;
    q.use_prefix_cache = 1;
    generation_state* zq = generation_state_create(h.mdh, p.data(), 1300, &q);
    list_link run;
    list_init(&run);
    generation_list_insert(&run, zq);
    generation_step(h.mdh, &run);  // the first chunk of 512
    generation_state_free(zq);
    ASSERT_EQ(h.ctx->prefix_count, 1);
    EXPECT_EQ(prefix_cache_entry_from_lru_link(h.ctx->prefix_lru.next)->n_tokens, 512);

    const std::vector<int32_t> next = cat(p, random_prompt(20, h.s->n_logits, 13));
    turn_result cached = turn(h.mdh, next, 8, true);
    EXPECT_EQ(cached.evaluated, 1320 - 512);
    EXPECT_EQ(cached.reply, turn(h.mdh, next, 8, false).reply);
}

// An RWKV state is a cache of its own kind: stored and reused the same way.
TEST(PrefixCache, Rwkv) {
    handle h("rwkv", {}, "prefix_rwkv.bin");
    engine_context_set_cache_limits(h.ctx, 1, INT64_MAX);
    const std::vector<int32_t> p = random_prompt(20, h.s->n_logits, 14);
    turn_result a = turn(h.mdh, p, 6, true);
    const std::vector<int32_t> next = cat(cat(p, a.reply), {3, 4, 5});
    turn_result b = turn(h.mdh, next, 6, true);
    EXPECT_EQ(b.evaluated, 4);
    EXPECT_EQ(b.reply, turn(h.mdh, next, 6, false).reply);
}

// A sliding-window cache that moved keeps its offset in the entry; the next
// turn continues from it as a fresh run does.
TEST(PrefixCache, SlidingWindow) {
    handle h("mistral", {{"sliding_window", "8"}}, "prefix_window_mistral.bin");
    h.mdh->prefill_chunk = 4;
    engine_context_set_cache_limits(h.ctx, 1, INT64_MAX);
    const std::vector<int32_t> p = random_prompt(30, h.s->n_logits, 15);
    turn_result a = turn(h.mdh, p, 10, true);
    ASSERT_EQ(h.ctx->prefix_count, 1);
    EXPECT_GT(prefix_cache_entry_from_lru_link(h.ctx->prefix_lru.next)->cache.pos_offset, 0);
    const std::vector<int32_t> next = cat(cat(p, a.reply), {7, 8, 9});
    turn_result b = turn(h.mdh, next, 10, true);
    EXPECT_EQ(b.evaluated, 4);
    EXPECT_EQ(b.reply, turn(h.mdh, next, 10, false).reply);
}

}  // namespace
