// Engine context, model handles and the LoRA cache.
#include <cstring>

#include "engine_context.h"
#include "eval_test_util.h"

namespace {

// Writes small model and adapter files to the test directory, loads them through an engine context
// and checks who owns and who frees what. Adapters are cached as entries that sit in two lists,
// one of the handle that loaded them and one, ordered by last use, shared by the whole context.
// Getting an entry raises its reference count and releasing lowers it, but a released entry stays
// cached until a byte limit evicts it or its owner is freed. Entries must therefore be released
// before their handle is freed, and the tests free handles before the context.
std::string model_path(const char* type, const char* file) {
    mkmodel_options o;
    o.type = type;
    const std::string path = test_dir() + "/" + file;
    EXPECT_EQ(mkmodel_write(o, path.c_str()), "");
    return path;
}

// Adapter files of rank r for a llama model of mkmodel's defaults; the
// entry's byte count grows with the rank.
std::string adapter_path(trf_state* s, const char* file, int r) {
    lora_adapter* a = trf_lora_create(s, r, 1.0f, LORA_KIND_QKV, 0);
    const std::string path = test_dir() + "/" + file;
    // The adapter in memory is freed once saved, so the tests can reach it through the cache
    // alone, which reads the file.
    EXPECT_EQ(trf_lora_save(s, a, path.c_str()), 0);
    trf_lora_free(a);
    return path;
}

// Gives each test a fresh context, one llama handle and three adapter files of ranks 2, 4 and 8,
// so that their entries grow in size from a1 to a3.
struct context_fixture : testing::Test {
    engine_context* ctx = nullptr;
    completion_model* mdh = nullptr;
    std::string a1, a2, a3;

    void SetUp() override {
        ctx = engine_context_create(2, 0);
        mdh = completion_model_load(ctx, model_path("llama", "ctx_llama.bin").c_str());
        a1 = adapter_path(mdh->trf_state, "ctx_a1.bin", 2);
        a2 = adapter_path(mdh->trf_state, "ctx_a2.bin", 4);
        a3 = adapter_path(mdh->trf_state, "ctx_a3.bin", 8);
    }
    void TearDown() override {
        // The handle goes first because it points to the context and its entries are linked into
        // the context's list.
        completion_model_free(mdh);
        engine_context_free(ctx);
    }
    std::vector<lora_cache_entry*> lru() {
        std::vector<lora_cache_entry*> v;
        // The list is circular and the context's own link is its head, so the walk ends on coming
        // back to it. The result runs from most to least recently used.
        for (list_link* l = ctx->lora_lru.next; l != &ctx->lora_lru; l = l->next)
            v.push_back(lora_cache_entry_from_lru_link(l));
        return v;
    }
};

TEST_F(context_fixture, HandleDefaults) {
    EXPECT_EQ(mdh->engine, ctx);
    EXPECT_NE(mdh->tokenizer, nullptr);
    EXPECT_EQ(mdh->max_batch_rows, 16);
    EXPECT_EQ(mdh->prefill_chunk, 512);
    EXPECT_EQ(mdh->sps_model, nullptr);
    EXPECT_EQ(ctx->lora_max_bytes, 0);
    EXPECT_EQ(ctx->prefix_max_entries, 0);
    engine_context_set_cache_limits(ctx, 1, INT64_MAX);
    EXPECT_EQ(ctx->prefix_max_entries, 1);
    EXPECT_EQ(ctx->prefix_max_bytes, INT64_MAX);
    // A null entry stands for no adapter and gives a null adapter back.
    EXPECT_EQ(lora_cache_entry_get_lora(nullptr), nullptr);
}

TEST_F(context_fixture, SameFileSharesOneEntry) {
    lora_cache_entry* e1 = lora_cache_get(mdh, a1.c_str(), 0);
    lora_cache_entry* e2 = lora_cache_get(mdh, a2.c_str(), 0);
    EXPECT_EQ(lru(), (std::vector<lora_cache_entry*>{e2, e1}));
    lora_cache_entry* again = lora_cache_get(mdh, a1.c_str(), 0);
    EXPECT_EQ(again, e1);
    // Two gets of a1 returned one entry, so it is held twice and needs the two releases below. The
    // second get also moved it to the front of the shared list.
    EXPECT_EQ(e1->ref_count, 2);
    EXPECT_EQ(lru(), (std::vector<lora_cache_entry*>{e1, e2}));
    // The handle's own list keeps its order.
    EXPECT_EQ(lora_cache_entry_from_handle_link(mdh->lora_entries.next), e2);
    EXPECT_GT(e1->bytes, 0);
    // Rank 4 against rank 2 for the same model shapes.
    EXPECT_GT(e2->bytes, e1->bytes);
    EXPECT_EQ(lora_cache_entry_get_lora(e1)->lora_r, 2);
    lora_cache_release(e1);
    lora_cache_release(e1);
    lora_cache_release(e2);
    EXPECT_EQ(e1->ref_count, 0);
    EXPECT_EQ(lru().size(), 2u);  // released entries stay cached
}

TEST_F(context_fixture, TwoHandlesLoadTheirOwnEntries) {
    completion_model* other = completion_model_load(ctx, model_path("llama", "ctx_llama.bin").c_str());
    lora_cache_entry* e1 = lora_cache_get(mdh, a1.c_str(), 0);
    lora_cache_entry* e2 = lora_cache_get(other, a1.c_str(), 0);
    // Entries belong to a handle, so the same path loaded through another handle gives a second
    // entry in the shared list.
    EXPECT_NE(e1, e2);
    EXPECT_EQ(e2->owner, other);
    EXPECT_EQ(lru().size(), 2u);
    // Must come before the handle is freed, which asserts that none of its entries is still held.
    lora_cache_release(e2);
    completion_model_free(other);  // frees its entry
    EXPECT_EQ(lru(), (std::vector<lora_cache_entry*>{e1}));
    lora_cache_release(e1);
}

TEST_F(context_fixture, ByteLimitEvictsFromTheLeastRecentlyUsedAndSkipsHeldEntries) {
    lora_cache_entry* e1 = lora_cache_get(mdh, a1.c_str(), 0);
    lora_cache_entry* e2 = lora_cache_get(mdh, a2.c_str(), 0);
    lora_cache_release(e1);
    // e1 is unheld and least recently used; e2 is held.
    ctx->lora_max_bytes = e2->bytes;
    // The held e2 fills the limit by itself, so evicting e1 cannot make enough room. The last
    // argument 0 lets a3 load over the limit all the same.
    lora_cache_entry* e3 = lora_cache_get(mdh, a3.c_str(), 0);
    EXPECT_EQ(lru(), (std::vector<lora_cache_entry*>{e3, e2}));
    // The held entries exceed a smaller limit: with fail_if_full nothing
    // happens, without it the adapter is loaded anyway.
    lora_cache_release(e3);
    ctx->lora_max_bytes = 1;
    // The limit of one byte cannot be met while e2 is held. The refusal leaves even the unheld e3
    // in place, so a failed get changes nothing in the list.
    EXPECT_EQ(lora_cache_get(mdh, a1.c_str(), 1), nullptr);
    EXPECT_EQ(lru(), (std::vector<lora_cache_entry*>{e3, e2}));
    lora_cache_entry* e1b = lora_cache_get(mdh, a1.c_str(), 0);
    EXPECT_EQ(lru(), (std::vector<lora_cache_entry*>{e1b, e2}));  // e3 evicted, e2 held
    lora_cache_release(e1b);
    lora_cache_release(e2);
}

TEST_F(context_fixture, NoLimitNeverEvicts) {
    // The limit is still 0 here, which means no limit: the last argument 1 would otherwise refuse
    // the load.
    for (const std::string* p : {&a1, &a2, &a3}) lora_cache_release(lora_cache_get(mdh, p->c_str(), 1));
    EXPECT_EQ(lru().size(), 3u);
}

TEST_F(context_fixture, FreeingAnEntryReleasesItsPrefixEntries) {
    lora_cache_entry* e = lora_cache_get(mdh, a1.c_str(), 0);
    // Makes one prefix entry owned by the adapter entry and one owned by the handle itself, to
    // show that freeing the adapter takes the first and leaves the second.
    for (list_link* owner : {&e->prefix_entries, &mdh->prefix_entries}) {
        prefix_cache_entry* p = (prefix_cache_entry*)wz_mallocz(sizeof(prefix_cache_entry));
        p->bytes = 100;
        p->n_tokens = 1;
        p->tokens = (int32_t*)wz_malloc(sizeof(int32_t));
        trf_stream_cache_init(mdh->trf_state, &p->cache, 4, 1, mdh->trf_state->cpu_device);
        list_insert_front(owner, &p->owner_link);
        list_insert_front(&ctx->prefix_lru, &p->lru_link);
        // Linking an entry does not count it, so the totals are raised by hand to 2 entries and
        // 200 bytes. Freeing the adapter entry must bring them down to 1 and 100.
        ctx->prefix_count++;
        ctx->prefix_bytes += 100;
    }
    lora_cache_release(e);
    // Needs the release above, since freeing a held entry trips an assertion.
    lora_cache_entry_free(e);
    EXPECT_EQ(ctx->prefix_count, 1);
    EXPECT_EQ(ctx->prefix_bytes, 100);
    EXPECT_TRUE(list_empty(&mdh->lora_entries));
    // The handle's own entry goes with the handle (TearDown).
}

using ContextDeathTest = context_fixture;

TEST_F(ContextDeathTest, Assertions) {
    // The entry is held on purpose, so freeing either it or its handle must fail. Each death
    // statement runs in a child process, which leaves the handle and the count here as they were.
    lora_cache_entry* e = lora_cache_get(mdh, a1.c_str(), 0);
    EXPECT_DEATH(lora_cache_entry_free(e), "fs->ref_count == 0");
    EXPECT_DEATH(completion_model_free(mdh), "fs->ref_count == 0");
    lora_cache_release(e);
    EXPECT_DEATH(lora_cache_release(e), "fs->ref_count >= 0");
    // The file named here is not meant to be read: the check on k_max has to come before the load.
    EXPECT_DEATH(completion_model_set_sps_model(mdh, "unused", 0), "k_max > 0");
}

TEST(EngineContext, DraftModels) {
    engine_context* ctx = engine_context_create(1, 0);
    const std::string llama = model_path("llama", "ctx_llama.bin");
    completion_model* mdh = completion_model_load(ctx, llama.c_str());
    // The same file serves as main and draft model; the draft becomes a handle of its own on the
    // same context.
    completion_model_set_sps_model(mdh, llama.c_str(), 4);
    ASSERT_NE(mdh->sps_model, nullptr);
    EXPECT_EQ(mdh->k_max, 4);
    EXPECT_EQ(mdh->sps_model->max_batch_rows, 16);
    EXPECT_EQ(mdh->sps_model->engine, ctx);
    EXPECT_DEATH(completion_model_set_sps_model(mdh, llama.c_str(), 4), "!mdh->sps_model");
    // The draft handle's LoRA entry goes with it.
    lora_cache_entry* e = lora_cache_get(mdh->sps_model, adapter_path(mdh->trf_state, "ctx_d.bin", 2).c_str(), 0);
    lora_cache_release(e);
    // Frees the draft handle along with the main one, so the shared list ends up empty.
    completion_model_free(mdh);
    EXPECT_TRUE(list_empty(&ctx->lora_lru));

    completion_model* t5 = completion_model_load(ctx, model_path("t5", "ctx_t5.bin").c_str());
    // The count 2 is valid, so it is the encoder check that stops the program.
    EXPECT_DEATH(completion_model_set_sps_model(t5, llama.c_str(), 2), "!mdh->trf_state->has_encoder");
    completion_model_free(t5);
    engine_context_free(ctx);
}

TEST(EngineContext, CudaIsRefusedWithOneLine) {
    // The flag is set inside the statement, which runs in a child process, so the later tests
    // still run with it unset.
    EXPECT_EXIT(
        {
            use_cuda = true;
            engine_context_create(1, 0);
        },
        testing::ExitedWithCode(1), "no CUDA device is available in this build");
}

}  // namespace
