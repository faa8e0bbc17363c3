// LoRA adapters: files (reading, checks, messages, saving) and their effect
// on the evaluation (zero adapters, merged weights, mixed batches).
#include <cmath>
#include <cstring>
#include <fstream>

#include "eval_test_util.h"
#include "lora.h"
#include "model_maker.h"

namespace {

// Random values of standard deviation sd into every present A and B.
void randomize(lora_adapter* a, uint64_t seed, float sd) {
    // The same seed fills an adapter of the same shape with the same values. Tests that need a
    // visible effect must call this, because a freshly created adapter leaves the logits
    // unchanged.
    rnd_state r;
    rnd_init(&r, seed);
    for (int i = 0; i < a->n_matrices; i++) {
        // Kinds left out of the adapter's mask have no matrices to fill.
        if (!a->matrices[i].present) continue;
        for (wz_tensor* t : {a->matrices[i].lora_a, a->matrices[i].lora_b})
            for (int64_t k = 0; k < wz_tensor_get_n_elements(t); k++)
                wz_set1_f32_1d(t, k, (rnd_unif(&r) * 2 - 1) * sd);
    }
}

// Feeds the tokens through one fresh stream in pieces of at most `chunk` and appends the logits in
// token order, so runs with different chunk sizes can be compared index by index. Eight tokens
// with chunk 3 go in as 3, 3 and 2.
std::vector<std::vector<float>> run(trf_state* s, lora_adapter* a, const std::vector<int>& tokens,
                                    int chunk) {
    stream_cache c{};
    trf_stream_cache_create(s, &c, 32, 1);
    // The adapter is attached to the stream and not to the model, so one loaded model can be run
    // with and without it.
    c.adapter = a;
    stream_cache* st[1] = {&c};
    std::vector<std::vector<float>> out;
    for (size_t at = 0; at < tokens.size(); at += chunk) {
        std::vector<int> part(tokens.begin() + at,
                              tokens.begin() + std::min(tokens.size(), at + chunk));
        for (auto& l : eval_logits(s, st, 1, {part})) out.push_back(l);
        // The next piece must start where this one ended; without this step a later piece would be
        // evaluated at position 0 again.
        c.position += (int)part.size();
    }
    trf_stream_cache_free(s, &c);
    return out;
}

// Largest difference between two runs. Log-softmax is compared instead of raw logits, so a
// constant added to a whole row does not count. Runs of different length give infinity, which
// fails the upper-bound checks.
double worst(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b,
             int n) {
    if (a.size() != b.size()) return INFINITY;
    double w = 0;
    for (size_t i = 0; i < a.size(); i++)
        w = std::max(w, max_abs_diff(log_softmax(a[i], n), log_softmax(b[i], n)));
    return w;
}

// W + B*A for every matrix the adapter corrects.
void merge(trf_state* s, lora_adapter* a) {
    // The list is circular and its head is not an element, so the walk ends on coming back to the
    // head.
    for (list_link* l = s->lora_matrices.next; l != &s->lora_matrices; l = l->next) {
        matrix_param* mp = matrix_param_from_link(l);
        if (!(mp->lora_kind & (LORA_KIND_QKV | LORA_KIND_ATTN_PROJ))) continue;
        // lora_index ties the model's parameter to its entry in the adapter.
        const lora_matrix& lm = a->matrices[mp->lora_index];
        if (!lm.present) continue;
        // B is n_out x r and A is r x n_in, so the product has the shape of W. Duplicates are
        // passed because the adapter still holds both tensors and is freed by the test later.
        wz_tensor* ba = wz_matmul(wz_dup_tensor(lm.lora_b), wz_dup_tensor(lm.lora_a));
        mp->tensor = wz_add(mp->tensor, ba);
    }
}

TEST(LoraEval, ZeroAdapterEqualsNoAdapter) {
    test_model m("llama", {{"n_head_kv", "2"}}, "lora_zero.bin");
    ASSERT_NE(m.s, nullptr);
    // Mask 15 is 1 + 2 + 4 + 8, the four matrix kinds together.
    lora_adapter* a = trf_lora_create(m.s, 4, 1.0f, 15, 0);
    const auto tokens = random_tokens(8, m.s->vocab_size, 1);
    // The comparison is with exactly 0 and not with a tolerance: an adapter as created must not
    // change a single bit of the result.
    EXPECT_EQ(worst(run(m.s, nullptr, tokens, 8), run(m.s, a, tokens, 8), m.s->n_logits), 0.0);
    trf_lora_free(a);
}

TEST(LoraEval, AdapterEqualsMergedWeights) {
    for (int mask : {(int)LORA_KIND_QKV, (int)LORA_KIND_ATTN_PROJ, 15}) {
        // The model is made anew for each mask because merge() overwrites its weights.
        test_model m("gpt2", {}, "lora_merge.bin");
        ASSERT_NE(m.s, nullptr);
        lora_adapter* a = trf_lora_create(m.s, 3, 1.0f, mask, 0);
        randomize(a, 5, 0.3f);
        const auto tokens = random_tokens(8, m.s->vocab_size, 2);
        // This run uses pieces of 3 and the others a single piece of 8, so the comparison also
        // covers an adapter applied across several evaluations of one stream.
        const auto with = run(m.s, a, tokens, 3);
        // This has to run before merge(), which changes the weights of the same model.
        const auto without = run(m.s, nullptr, tokens, 8);
        merge(m.s, a);
        const auto merged = run(m.s, nullptr, tokens, 8);
        // The merged product is rounded differently from the correction applied during evaluation,
        // hence a small tolerance instead of equality.
        EXPECT_LT(worst(with, merged, m.s->n_logits), 1e-4) << mask;
        EXPECT_GT(worst(with, without, m.s->n_logits), 0.1) << mask;  // it did something
        trf_lora_free(a);
    }
}

// A batch of streams with adapters of different ranks, without an adapter,
// and with different row counts: each row gets what it gets alone.
TEST(LoraEval, MixedBatchesEqualEachStreamAlone) {
    test_model m("llama", {{"n_head_kv", "2"}}, "lora_mixed.bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    // Mask 3 corrects qkv and attn_proj, mask 1 just qkv. In a batch with both adapters, some
    // matrices are therefore corrected for part of the rows.
    lora_adapter* r2 = trf_lora_create(s, 2, 1.0f, 3, 0);
    lora_adapter* r5 = trf_lora_create(s, 5, 1.0f, 1, 0);
    randomize(r2, 1, 0.3f);
    randomize(r5, 2, 0.3f);
    const int V = s->vocab_size;
    struct stream_def {
        lora_adapter* a;
        int rows;
    };
    const std::vector<std::vector<stream_def>> batches = {
        {{r2, 1}, {r5, 1}},            // different ranks
        {{r2, 1}, {nullptr, 1}, {r2, 1}},
        {{r2, 2}, {r2, 1}},            // different row counts
        {{r5, 1}, {r2, 3}},
    };
    for (const auto& defs : batches) {
        // Sized once, before pointers to the elements are taken below; growing the vector later
        // would leave those pointers dangling.
        std::vector<stream_cache> caches(defs.size());
        std::vector<std::vector<std::vector<int>>> steps(defs.size());
        std::vector<std::vector<float>> alone;
        for (size_t i = 0; i < defs.size(); i++) {
            // The seeds 10 * i + r differ between the rows of a batch, since no stream has ten
            // rows: stream 1, row 2 uses 12. Rows with swapped results would therefore be noticed.
            for (int r = 0; r < defs[i].rows; r++) steps[i].push_back(random_tokens(3, V, 10 * i + r));
            stream_cache c{};
            trf_stream_cache_create(s, &c, 8, defs[i].rows);
            c.adapter = defs[i].a;
            stream_cache* st[1] = {&c};
            // Results are collected stream by stream, the order in which `rows` is filled for the
            // batch below, so index i means the same row in both.
            for (auto& l : eval_logits(s, st, 1, steps[i])) alone.push_back(l);
            trf_stream_cache_free(s, &c);
        }
        std::vector<stream_cache*> ptrs;
        std::vector<std::vector<int>> rows;
        for (size_t i = 0; i < defs.size(); i++) {
            trf_stream_cache_create(s, &caches[i], 8, defs[i].rows);
            caches[i].adapter = defs[i].a;
            ptrs.push_back(&caches[i]);
            // A stream with several rows takes that many consecutive entries. For {r5, 1}, {r2,
            // 3}, entry 0 belongs to r5 and entries 1 to 3 to r2.
            rows.insert(rows.end(), steps[i].begin(), steps[i].end());
        }
        const auto batch = eval_logits(s, ptrs.data(), (int)ptrs.size(), rows);
        for (auto& c : caches) trf_stream_cache_free(s, &c);
        EXPECT_LT(worst(batch, alone, s->n_logits), 1e-4);
    }
    // Several streams and batches share the adapters, so they are freed after the last batch.
    trf_lora_free(r2);
    trf_lora_free(r5);
}

// ---- Files ----

std::string write_file(const std::string& name, const std::string& config,
                       const std::vector<std::pair<std::string, wz_tensor*>>& tensors = {}) {
    // Writes a parameter file made of the configuration and the given tensors, and returns its
    // path. With no tensors the file is just a header, which is enough for the configuration
    // checks. A later call with the same name overwrites the file.
    const std::string path = test_dir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    wz_save_param_header(f, config.c_str());
    for (auto& [n, t] : tensors) {
        wz_save_param(f, t, n.c_str());
        // The function takes over the tensors passed in, so callers can create them inside the
        // argument list and must not use them afterwards.
        wz_free_tensor(t);
    }
    fclose(f);
    return path;
}

TEST(LoraFile, SaveAndLoadRoundTrip) {
    // A t5 model has encoder and decoder layers, so the names of both stacks are covered.
    test_model m("t5", {}, "lora_file_t5.bin");
    ASSERT_NE(m.s, nullptr);
    lora_adapter* a = trf_lora_create(m.s, 4, 16.0f, LORA_KIND_QKV | LORA_KIND_MLP_FC, 0);
    // The expected scale is alpha over rank, 16 / 4 = 4.
    EXPECT_FLOAT_EQ(a->alpha_scale, 4.0f);
    randomize(a, 3, 0.5f);
    const std::string path = test_dir() + "/adapter_t5.bin";
    ASSERT_EQ(trf_lora_save(m.s, a, path.c_str()), 0);

    FILE* f = fopen(path.c_str(), "rb");
    char* header = wz_load_param_header(f);
    fclose(f);
    // The whole text is compared, so the order of the keys and alpha written as 16 without
    // decimals are part of the expected format.
    EXPECT_STREQ(header, "{\"type\":\"t5\",\"n_encoder_layer\":2,\"n_layer\":2,\"d_model\":64,"
                         "\"lora_r\":4,\"lora_alpha\":16,\"lora_matrix\":[\"qkv\",\"mlp_fc\"]}");
    wz_free(header);

    std::string error;
    lora_adapter* b = trf_lora_try_load(m.s, path.c_str(), &error);
    ASSERT_NE(b, nullptr) << error;
    EXPECT_EQ(b->lora_r, 4);
    // The two names in the file come back as mask bits: qkv is 1 and mlp_fc is 4.
    EXPECT_EQ(b->lora_mask, 5);
    EXPECT_FLOAT_EQ(b->lora_alpha, 16.0f);
    // The file names no chat template, so the adapter takes the one of the model.
    EXPECT_EQ(b->chat_template_id, m.s->chat_template_id);
    // Registration order: per layer c_attn then c_fc, encoder layers first.
    std::vector<std::string> names;
    for (wz_param* p = b->param_list.first; p; p = p->next) names.push_back(p->name);
    // 4 layers (2 encoder, 2 decoder) x 2 matrices x 2 tensors = 16. The encoder takes the first
    // 8, so index 8 is the first decoder tensor.
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[0], "enc/h0/attn/c_attn/w.lora_A");
    EXPECT_EQ(names[1], "enc/h0/attn/c_attn/w.lora_B");
    EXPECT_EQ(names[2], "enc/h0/mlp/c_fc/w.lora_A");
    EXPECT_EQ(names[8], "h0/attn/c_attn/w.lora_A");
    for (int i = 0; i < a->n_matrices; i++) {
        // Checked before the tensors are touched, so the loop below reads b's pair just where a
        // has one.
        ASSERT_EQ(a->matrices[i].present, b->matrices[i].present);
        if (!a->matrices[i].present) continue;
        for (int ab = 0; ab < 2; ab++) {
            wz_tensor* x = ab ? a->matrices[i].lora_b : a->matrices[i].lora_a;
            wz_tensor* y = ab ? b->matrices[i].lora_b : b->matrices[i].lora_a;
            ASSERT_TRUE(wz_same_shape(x, y));
            // The file stores the 32-bit values as they are, so the elements must be equal and not
            // just close.
            for (int64_t k = 0; k < wz_tensor_get_n_elements(x); k++)
                ASSERT_EQ(wz_get1_f32_1d(x, k), wz_get1_f32_1d(y, k));
        }
    }
    trf_lora_free(a);
    trf_lora_free(b);
}

// An adapter written to while it loads (here with its own bytes, after its
// first tensor is read) is refused as the models are.
TEST(LoraFile, FileChangedWhileLoadingIsRefused) {
    test_model m("llama", {}, "lora_file_changing.bin");
    ASSERT_NE(m.s, nullptr);
    lora_adapter* a = trf_lora_create(m.s, 2, 4.0f, LORA_KIND_QKV, 0);
    const std::string path = test_dir() + "/adapter_changing.bin";
    ASSERT_EQ(trf_lora_save(m.s, a, path.c_str()), 0);
    trf_lora_free(a);
    // Installs the read hook that rewrites the file during the next load.
    mkmodel_rewrite_while_read(path);
    std::string error;
    EXPECT_EQ(trf_lora_try_load(m.s, path.c_str(), &error), nullptr);
    EXPECT_EQ(error, path + ": the file changed while it was read\n");
    // The hook must be removed before the second load. That load then succeeds on the same bytes,
    // so the refusal came from the change and not from the contents.
    wz_set_param_read_hook(nullptr);
    lora_adapter* b = trf_lora_try_load(m.s, path.c_str(), &error);
    EXPECT_NE(b, nullptr) << error;
    trf_lora_free(b);
}

TEST(LoraFile, ConfigurationErrorsAndTemplates) {
    test_model m("llama", {}, "lora_file_llama.bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    // The cases append their remaining fields and the closing brace to this text, whose type and
    // sizes fit the model.
    const std::string head = "{\"type\":\"llama\",\"d_model\":64,\"n_layer\":2,";
    const struct {
        std::string config;
        std::string message;  // "" for success
    } cases[] = {
        {"{\"type\":\"gpt2\",\"d_model\":64,\"n_layer\":2,\"lora_r\":2,\"lora_matrix\":[]}",
         "incompatible model type"},
        {"{\"type\":\"llama\",\"d_model\":32,\"n_layer\":2,\"lora_r\":2,\"lora_matrix\":[]}",
         "incompatible d_model (32 != 64)"},
        {"{\"type\":\"llama\",\"d_model\":64,\"n_layer\":3,\"lora_r\":2,\"lora_matrix\":[]}",
         "incompatible n_layer (3 != 2)"},
        {"{\"d_model\":64}", "type: string expected"},
        {head + "\"lora_matrix\":[]}", "lora_r: integer expected"},
        {head + "\"lora_r\":0,\"lora_matrix\":[]}", "value not in range"},
        {head + "\"lora_r\":2}", "lora_matrix field expected"},
        {head + "\"lora_r\":2,\"lora_matrix\":\"qkv\"}", "lora_matrix field expected"},
        {head + "\"lora_r\":2,\"lora_matrix\":[1]}", "lora_matrix elements must be strings"},
        {head + "\"lora_r\":2,\"lora_matrix\":[\"mlp\"]}", "unsupported lora_matrix type"},
        {head + "\"lora_r\":2,\"lora_matrix\":[],\"chat_template\":\"x\"}", "invalid chat template name"},
        {head + "\"lora_r\":2,\"lora_matrix\":[],\"chat_template\":\"llama3\"}", ""},
        {head + "\"lora_r\":2,\"lora_matrix\":[\"qkv\",\"qkv\"]}", ""},
    };
    for (const auto& c : cases) {
        const std::string path = write_file("adapter_cfg.bin", c.config);
        std::string error;
        lora_adapter* a = trf_lora_try_load(s, path.c_str(), &error);
        if (c.message.empty()) {
            ASSERT_NE(a, nullptr) << c.config << ": " << error;
        } else {
            EXPECT_EQ(a, nullptr) << c.config;
            // rfind with start 0 tests for a prefix: the message must begin with the path and the
            // given text, and may go on after it.
            EXPECT_EQ(error.rfind(path + ": " + c.message, 0), 0u) << error;
        }
        // In the failing cases this passes null to trf_lora_free.
        trf_lora_free(a);
    }
    // The template: the file's, else the model's (llama: vicuna).
    std::string error;
    // The path string is a temporary that lives until the end of the whole expression, so its
    // c_str() stays valid during the load.
    lora_adapter* a = trf_lora_try_load(
        s, write_file("adapter_t.bin", head + "\"lora_r\":2,\"lora_matrix\":[],\"chat_template\":\"llama3\"}").c_str(),
        &error);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(trf_get_chat_template(s, a), CHAT_TEMPLATE_LLAMA3);
    EXPECT_EQ(trf_get_chat_template(s, nullptr), CHAT_TEMPLATE_VICUNA);
    trf_lora_free(a);
    // The same file is rewritten without a template, and the model's own applies again.
    a = trf_lora_try_load(s, write_file("adapter_t.bin", head + "\"lora_r\":2,\"lora_matrix\":[]}").c_str(), &error);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(trf_get_chat_template(s, a), CHAT_TEMPLATE_VICUNA);
    trf_lora_free(a);
}

TEST(LoraFile, UnknownOrMisshapedTensorsAreErrors) {
    test_model m("llama", {}, "lora_file_llama.bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    wz_device* cpu = wz_new_cpu_device(m.ctx);
    const std::string cfg =
        "{\"type\":\"llama\",\"d_model\":64,\"n_layer\":2,\"lora_r\":2,\"lora_matrix\":[\"qkv\"]}";
    // The width of the combined query, key and value output depends on the model's head settings,
    // so it is read from the model.
    const int qkv = s->decoder.layers[0].c_attn.n_out;
    std::string error;
    // Correct shapes load.
    lora_adapter* a = trf_lora_try_load(
        s, write_file("adapter_ok.bin", cfg, {{"h1/attn/c_attn/w.lora_B", wz_new_tensor_2d(cpu, WZ_TYPE_F32, qkv, 2)}}).c_str(),
        &error);
    // The file holds one B tensor and nothing else, so tensors that are absent are accepted.
    EXPECT_NE(a, nullptr) << error;
    trf_lora_free(a);
    // With rank 2 and d_model 64, A is 2 x 64 and B is qkv x 2; the last two cases swap these. The
    // first case has a usable shape but names c_proj, which the configuration's qkv does not
    // cover.
    const struct {
        const char* name;
        int64_t d0, d1;
        const char* message;
    } cases[] = {
        {"h0/attn/c_proj/w.lora_A", 2, 64, "unknown LoRA tensor 'h0/attn/c_proj/w.lora_A'"},
        {"h0/attn/c_attn/w.lora_C", 2, 64, "unknown LoRA tensor"},
        {"h0/attn/c_attn/w.lora_A", 64, 2, "unexpected shape for LoRA tensor 'h0/attn/c_attn/w.lora_A'"},
        {"h0/attn/c_attn/w.lora_B", 2, qkv, "unexpected shape"},
    };
    for (const auto& c : cases) {
        const std::string path =
            write_file("adapter_bad.bin", cfg, {{c.name, wz_new_tensor_2d(cpu, WZ_TYPE_F32, c.d0, c.d1)}});
        a = trf_lora_try_load(s, path.c_str(), &error);
        EXPECT_EQ(a, nullptr) << c.name;
        EXPECT_EQ(error.rfind(path + ": " + c.message, 0), 0u) << error;
        trf_lora_free(a);
    }
}

TEST(LoraFile, ProgramLoaderEndsWithTheMessage) {
    test_model m("llama", {}, "lora_file_llama.bin");
    ASSERT_NE(m.s, nullptr);
    // d_model and n_layer are absent too, so this also shows that the type is checked before them.
    const std::string bad = write_file("adapter_exit.bin", "{\"type\":\"gpt2\"}");
    // EXPECT_EXIT runs the load in a child process, so its exit does not end the test program; the
    // text is searched for in the child's stderr.
    EXPECT_EXIT(trf_lora_load(m.s, bad.c_str()), testing::ExitedWithCode(1),
                "adapter_exit.bin: incompatible model type\n");
    const std::string junk = test_dir() + "/adapter_junk.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(junk) << "not a parameter file";
    EXPECT_EXIT(trf_lora_load(m.s, junk.c_str()), testing::ExitedWithCode(1), "invalid file header");
    EXPECT_EXIT(trf_lora_load(m.s, (test_dir() + "/no_such_adapter.bin").c_str()),
                testing::ExitedWithCode(1), "no_such_adapter.bin: No such file");
    EXPECT_EQ(trf_lora_matrix_from_name("attn_proj"), 2);
    EXPECT_EQ(trf_lora_matrix_from_name("mlp_proj"), 8);
    // Names are case-sensitive, and an unknown one gives 0, which is no kind's bit.
    EXPECT_EQ(trf_lora_matrix_from_name("QKV"), 0);
}

}  // namespace
