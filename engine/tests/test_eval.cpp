// Layer-stack evaluation: every family against a naive double-precision
// evaluator written from the published architectures, and the engine's own
// consistency (batches, chunks, single steps, quantized layouts).
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "eval_reference.h"
#include "eval_test_util.h"

namespace {

// Runs small generated models through the engine and compares their log-probabilities with a naive
// evaluator, with the engine itself on other splits and batches, and with other stored forms of
// the same weights. Most tests write a model file, load it, create a stream cache, evaluate tokens
// through eval_logits and compare the results position by position. The evaluation does not move
// the cache on, so a caller that goes on with the same stream must add the evaluated width to its
// position. The remaining tests check single parts: loading, T5 buckets, token and configuration
// checks and the mixture of experts.
struct family_case {
    const char* name;   // test label
    const char* type;
    // Extra configuration keys with their values as JSON text, so a string value carries its own
    // quotes.
    settings_t settings;
    int n_tokens;
};

// The 20 tokens of t5 and ul2 give distances up to 19, past the 0 to 15 that get a bucket each
// when a decoder has 32. The window case runs 12 tokens over a window of 4, so early tokens drop
// out of view.
const family_case family_cases[] = {
    {"gpt2", "gpt2", {}, 9},
    {"gptj", "gptj", {}, 9},
    {"fairseq_gpt", "fairseq_gpt", {}, 9},
    {"gptneox", "gptneox", {}, 9},
    {"m2m100", "m2m100", {}, 9},
    {"codegen", "codegen", {}, 9},
    {"opt", "opt", {}, 9},
    {"bloom", "bloom", {{"n_head", "3"}}, 9},
    {"t5", "t5", {}, 20},
    {"whisper", "whisper", {}, 9},
    {"rwkv", "rwkv", {}, 9},
    {"llama", "llama", {{"n_head_kv", "2"}}, 9},
    {"llama_rotary_frac", "llama", {{"rotary_frac", "0.5"}, {"rotary_base", "500"}}, 9},
    {"nllb200", "nllb200", {}, 9},
    {"ul2", "ul2", {}, 20},
    {"falcon", "falcon", {{"n_head_kv", "1"}}, 9},
    {"falcon2", "falcon2", {}, 9},
    {"falcon_llama", "falcon_llama", {}, 9},
    {"mpt", "mpt", {{"n_head", "8"}, {"d_key", "8"}}, 9},
    {"mistral", "mistral", {{"n_head_kv", "2"}}, 9},
    {"mistral_window", "mistral", {{"sliding_window", "4"}}, 12},
    {"mistral_moe", "mistral", {{"n_mlp_experts", "4"}, {"n_mlp_experts_per_tok", "2"}}, 9},
    {"gpt2_moe_all", "gpt2", {{"n_mlp_experts", "3"}, {"n_mlp_experts_per_tok", "3"}}, 9},
};

class FamilyReference : public testing::TestWithParam<family_case> {};

TEST_P(FamilyReference, LogProbabilitiesMatchTheNaiveEvaluator) {
    const family_case& c = GetParam();
    test_model m(c.type, c.settings, std::string("ref_") + c.name + ".bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    // Fixed seeds make the tokens, and so any failure, repeatable.
    const std::vector<int> tokens = random_tokens(c.n_tokens, s->vocab_size, 7);

    ref_model ref(s, m.path.c_str());
    std::vector<int> enc_tokens;
    std::vector<float> enc_embeds;
    std::vector<std::vector<double>> enc;
    if (s->has_encoder) {
        // Whisper's encoder takes embeddings instead of token ids: 6 frames of d_model values
        // between -1 and 1. The same floats go to the reference and to the engine, so no input
        // rounding enters the comparison.
        if (s->model == MODEL_WHISPER) {
            rnd_state r;
            rnd_init(&r, 3);
            for (int i = 0; i < 6 * s->d_model; i++) enc_embeds.push_back(rnd_unif(&r) * 2 - 1);
            std::vector<std::vector<double>> e(6);
            // Frames lie one after another: frame t takes the d_model values from t * d_model on.
            for (int t = 0; t < 6; t++)
                e[t].assign(enc_embeds.begin() + t * s->d_model,
                            enc_embeds.begin() + (t + 1) * s->d_model);
            enc = ref.encode({}, e);
        } else {
            enc_tokens = random_tokens(12, s->vocab_size, 11);
            enc = ref.encode(enc_tokens, {});
        }
    }
    const auto want = ref.logits(tokens, enc);

    stream_cache cache{};
    trf_stream_cache_create(s, &cache, 64, 1);
    // The decoder reads the encoder's output from the cache, so this has to be done before the
    // first evaluation.
    if (s->has_encoder) set_cross_attention(s, &cache, enc_tokens, enc_embeds);
    stream_cache* streams[1] = {&cache};
    const auto got = eval_logits(s, streams, 1, {tokens});
    trf_stream_cache_free(s, &cache);

    ASSERT_EQ(got.size(), want.size());
    double worst = 0, spread = 0;
    for (size_t t = 0; t < got.size(); t++) {
        // Comparing log-probabilities ignores a constant added to all logits of a position, which
        // would not change the distribution.
        const auto a = log_softmax(got[t], s->n_logits);
        const auto b = log_softmax(want[t], s->n_logits);
        worst = std::max(worst, max_abs_diff(a, b));
        // Range of the reference's log-probabilities within a position. Nearly flat outputs would
        // let a wrong evaluation pass the first bound, so the range has to exceed 1.
        spread = std::max(spread, *std::max_element(b.begin(), b.end()) -
                                      *std::min_element(b.begin(), b.end()));
    }
    EXPECT_LT(worst, 2e-3) << c.name;
    // The weights are large enough for the outputs to depend on them.
    EXPECT_GT(spread, 1.0) << c.name;
}

// The soundpress stacks evaluate embeddings: the decoder (rotary) and the
// codebook decoder (learned positions).
TEST(FamilyReferenceEmbeddings, SoundpressStacks) {
    test_model m("soundpress", {}, "ref_soundpress.bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    ref_model ref(s, m.path.c_str());
    // Pass 0 runs the decoder over 9 positions, pass 1 the codebook decoder over one position per
    // codebook.
    for (int which = 0; which < 2; which++) {
        layer_stack* ls = which == 0 ? &s->decoder : &s->codebook_decoder;
        const int T = which == 0 ? 9 : s->n_codebooks;
        rnd_state r;
        rnd_init(&r, 5 + which);
        std::vector<float> in((size_t)s->d_model * T);
        std::vector<std::vector<double>> e(T);
        for (int t = 0; t < T; t++)
            for (int i = 0; i < s->d_model; i++) {
                in[(size_t)t * s->d_model + i] = rnd_unif(&r) * 2 - 1;
                e[t].push_back(in[(size_t)t * s->d_model + i]);
            }
        // The prefix picks the stack's weights by name in the file; the main decoder's names have
        // none.
        const auto want = ref.hidden(which == 0 ? "" : "codebook_decoder.", e, *ls);
        stream_cache cache{};
        cache.rows = 1;  // no key/value caches: attends to its own positions
        // One row of T positions, each d_model floats wide, which matches the layout of the input
        // vector and lets it be copied in one go.
        wz_tensor* x = wz_new_tensor_3d(s->cpu_device, WZ_TYPE_F32, s->d_model, T, 1);
        memcpy(wz_tensor_get_ptr(x), in.data(), in.size() * sizeof(float));
        wz_tensor* h = trf_eval_layer_stack_single(s, ls, &cache, x);
        double worst = 0;
        for (int t = 0; t < T; t++)
            for (int i = 0; i < s->d_model; i++)
                worst = std::max(worst, std::fabs(wz_get1_f32_1d(h, (int64_t)t * s->d_model + i) - want[t][i]));
        wz_free_tensor(h);
        // Compares hidden values directly, with no softmax in between.
        EXPECT_LT(worst, 1e-4) << which;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyReference, testing::ValuesIn(family_cases),
                         [](const testing::TestParamInfo<family_case>& i) {
                             // The label becomes part of the test name, so it must be unique and
                             // made of letters, digits and underscores.
                             return std::string(i.param.name);
                         });

}  // namespace

namespace {

// Logits of positions evaluated chunk by chunk on one stream of one row.
std::vector<std::vector<float>> chunked(trf_state* s, const std::vector<int>& tokens,
                                        const std::vector<int>& chunks, int capacity) {
    stream_cache cache{};
    trf_stream_cache_create(s, &cache, capacity, 1);
    stream_cache* streams[1] = {&cache};
    std::vector<std::vector<float>> out;
    size_t at = 0;
    for (size_t i = 0; at < tokens.size(); i++) {
        // The last chunk size repeats until the tokens run out, and the final chunk is cut to fit:
        // sizes 5, 4 over 14 tokens give 5, 4, 4, 1. The list must not be empty and its sizes must
        // be positive, or the loop would not advance.
        const int w = std::min<int>(chunks[std::min(i, chunks.size() - 1)], (int)(tokens.size() - at));
        // Makes room for the coming w positions while keeping the window, so it has to run before
        // the evaluation that writes them.
        if (s->sliding_window > 0) trf_stream_cache_slide(s, &cache, s->sliding_window, w);
        std::vector<int> part(tokens.begin() + at, tokens.begin() + at + w);
        for (auto& l : eval_logits(s, streams, 1, {part})) out.push_back(l);
        // Moves the stream on only after its logits are taken; the next chunk is written from
        // here.
        cache.position += w;
        at += w;
    }
    trf_stream_cache_free(s, &cache);
    return out;
}

double worst_diff(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b,
                  int n) {
    // Different lengths count as infinitely far apart, so any bound the caller sets fails.
    if (a.size() != b.size()) return INFINITY;
    double w = 0;
    for (size_t i = 0; i < a.size(); i++) w = std::max(w, max_abs_diff(log_softmax(a[i], n), log_softmax(b[i], n)));
    return w;
}

// The largest Kullback-Leibler divergence KL(a || b) over the positions.
double worst_kl(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b,
                int n) {
    if (a.size() != b.size()) return INFINITY;
    double w = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const auto la = log_softmax(a[i], n), lb = log_softmax(b[i], n);
        double kl = 0;
        // Sums p_a * (log p_a - log p_b) over the vocabulary. The measure is not symmetric: the
        // first argument is the distribution taken as true.
        for (int k = 0; k < n; k++) kl += std::exp(la[k]) * (la[k] - lb[k]);
        w = std::max(w, kl);
    }
    return w;
}

// A family whose results must not depend on how the tokens are split or batched.
struct consistency_case {
    const char* name;
    const char* type;
    settings_t settings;
};

const consistency_case consistency_cases[] = {
    {"gpt2", "gpt2", {}},
    {"llama_gqa", "llama", {{"n_head_kv", "2"}}},
    {"gptneox", "gptneox", {}},
    {"bloom", "bloom", {}},
    {"rwkv", "rwkv", {}},
    {"mistral_window", "mistral", {{"sliding_window", "5"}}},
    {"mistral_moe", "mistral", {{"n_mlp_experts", "4"}, {"n_mlp_experts_per_tok", "2"}}},
    {"t5", "t5", {}},
};

class Consistency : public testing::TestWithParam<consistency_case> {};

// One pass, chunks and single steps give the same log-probabilities; a
// sliding-window model also when its cache is shifted on the way.
TEST_P(Consistency, ChunksAndStepsEqualOnePass) {
    const consistency_case& c = GetParam();
    test_model m(c.type, c.settings, std::string("cons_") + c.name + ".bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    const std::vector<int> tokens = random_tokens(14, s->vocab_size, 5);
    auto run = [&](const std::vector<int>& chunks, int capacity) {
        // Models without an encoder use the shared helper, which also slides the window. The loop
        // below repeats its chunking for t5, with the cross-attention set up first and no sliding.
        if (!s->has_encoder) return chunked(s, tokens, chunks, capacity);
        // Encoder-decoder: the same encoder keys for every run.
        stream_cache cache{};
        trf_stream_cache_create(s, &cache, capacity, 1);
        // Every run uses seed 9, so the runs differ in their chunks alone.
        set_cross_attention(s, &cache, random_tokens(10, s->vocab_size, 9), {});
        stream_cache* streams[1] = {&cache};
        std::vector<std::vector<float>> out;
        size_t at = 0;
        for (size_t i = 0; at < tokens.size(); i++) {
            const int w = std::min<int>(chunks[std::min(i, chunks.size() - 1)], (int)(tokens.size() - at));
            std::vector<int> part(tokens.begin() + at, tokens.begin() + at + w);
            for (auto& l : eval_logits(s, streams, 1, {part})) out.push_back(l);
            cache.position += w;
            at += w;
        }
        trf_stream_cache_free(s, &cache);
        return out;
    };
    const auto full = run({14}, 64);
    // Splits the 14 tokens into 5, 4, 4 and 1.
    EXPECT_LT(worst_diff(full, run({5, 4}, 64), s->n_logits), 1e-4) << "chunks";
    EXPECT_LT(worst_diff(full, run({1}, 64), s->n_logits), 1e-4) << "steps";
    if (s->sliding_window > 0) {
        // Room for the window and one chunk of 3: the cache shifts twice.
        EXPECT_LT(worst_diff(full, run({3}, s->sliding_window + 3), s->n_logits), 1e-4) << "shifted";
    }
}

// A batch of streams of 1 and 2 rows at different positions gives each row
// what it gets alone.
TEST_P(Consistency, BatchEqualsEachStreamAlone) {
    const consistency_case& c = GetParam();
    test_model m(c.type, c.settings, std::string("cons_") + c.name + ".bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    const int V = s->vocab_size;
    const std::vector<std::vector<int>> prompt_a = {random_tokens(3, V, 1)};
    const std::vector<std::vector<int>> prompt_b = {random_tokens(6, V, 2), random_tokens(6, V, 3)};
    const std::vector<std::vector<int>> step_a = {random_tokens(2, V, 4)};
    const std::vector<std::vector<int>> step_b = {random_tokens(2, V, 5), random_tokens(2, V, 6)};

    // Fills a new cache with a stream's prompt and moves it past it. The rows of one stream must
    // have equal lengths, since they share one position.
    auto prefill = [&](stream_cache* c, const std::vector<std::vector<int>>& rows) {
        trf_stream_cache_create(s, c, 32, (int)rows.size());
        // The row count is the seed, so the two streams get different encoder inputs and a mix-up
        // between them would show.
        if (s->has_encoder) set_cross_attention(s, c, random_tokens(5, V, c->rows), {});
        stream_cache* one[1] = {c};
        eval_logits(s, one, 1, rows);
        c->position += (int)rows[0].size();
    };
    stream_cache a{}, b{};
    prefill(&a, prompt_a);
    prefill(&b, prompt_b);
    stream_cache* sa[1] = {&a};
    stream_cache* sb[1] = {&b};
    const auto alone_a = eval_logits(s, sa, 1, step_a);
    const auto alone_b = eval_logits(s, sb, 1, step_b);
    trf_stream_cache_free(s, &a);
    trf_stream_cache_free(s, &b);

    // The lone evaluations have already written into the caches, so both streams are built again
    // from their prompts.
    prefill(&a, prompt_a);
    prefill(&b, prompt_b);
    stream_cache* both[2] = {&a, &b};
    // Rows follow the order of the streams: the one row of a, then the two of b.
    std::vector<std::vector<int>> rows = step_a;
    rows.insert(rows.end(), step_b.begin(), step_b.end());
    const auto batch = eval_logits(s, both, 2, rows);
    trf_stream_cache_free(s, &a);
    trf_stream_cache_free(s, &b);

    // The batch returns its logits in stream order too, so with 2 new tokens per row the 2 vectors
    // of a are followed by the 4 of b.
    std::vector<std::vector<float>> expect = alone_a;
    expect.insert(expect.end(), alone_b.begin(), alone_b.end());
    EXPECT_LT(worst_diff(batch, expect, s->n_logits), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Families, Consistency, testing::ValuesIn(consistency_cases),
                         [](const testing::TestParamInfo<consistency_case>& i) {
                             return std::string(i.param.name);
                         });

// A stored form, the configuration that asks for it and how far it may drift from f32.
struct layout_case {
    const char* name;
    const char* key;     // configuration key and JSON value of the stored form
    const char* value;
    double bound;        // largest divergence from f32 (KL, nats)
    double step_bound;   // largest divergence between one pass and single steps
};

// Stated bounds of the stored forms against the same weights in f32, as the
// largest Kullback-Leibler divergence of a position's next-token
// distribution (d_model 64, weights of standard deviation 0.1). Single
// steps multiply by one column, which the kernels may do with rounded
// activations.
const layout_case layout_cases[] = {
    {"bf16", "param_type", "\"bf16\"", 1e-3, 1e-3},
    {"f16_strided", "param_type", "\"f16\"", 1e-4, 1e-3},
    {"bf8_strided", "quantize_type", "\"bf8\"", 2e-3, 1e-3},
    {"bf4_strided", "quantize_type", "\"bf4\"", 0.1, 1e-3},
    {"bf3", "quantize_type", "\"bf3\"", 0.5, 1e-3},
    {"bf8l", "quantize_type", "\"bf8l\"", 2e-3, 1e-3},
};

// Rewrites a model file with one more configuration key; with transpose,
// every weight matrix is stored transposed (the bf8l file form).
void rewrite_model(const std::string& src, const std::string& dst, const char* key,
                   const char* value, bool transpose) {
    FILE* in = fopen(src.c_str(), "rb");
    FILE* out = fopen(dst.c_str(), "wb");
    // The fatal assertion leaves the function at once, so neither file is touched when one of them
    // failed to open.
    ASSERT_TRUE(in && out);
    char* header = wz_load_param_header(in);
    json_value cfg = json_parse(header);
    wz_free(header);
    // Tensors are written back as they were read, apart from the transposes, so this key alone
    // asks the loader to convert them.
    json_set_property(cfg, key, json_parse(value));
    char* text = json_to_text(cfg, nullptr);
    json_free(cfg);
    wz_save_param_header(out, text);
    // The text is freed with free but the header above with wz_free; the two come from different
    // allocators.
    free(text);
    wz_context* ctx = wz_context_init(1);
    char name[1024];
    while (wz_tensor* t = wz_load_param(ctx, in, name, sizeof name)) {
        const std::string n = name;
        // Two-dimensional tensors whose name ends in /w, leaving out the gate of the expert
        // mixture. Embeddings and other tensors with different names keep their form.
        const bool matrix = wz_tensor_get_n_dims(t) == 2 && n.size() > 2 &&
                            n.compare(n.size() - 2, 2, "/w") == 0 &&
                            n.find("mlp_moe_gate") == std::string::npos;
        // The transposed tensor takes the place of t, so the single free below covers both cases.
        if (transpose && matrix) t = wz_transpose(t);
        wz_save_param(out, t, name);
        wz_free_tensor(t);
    }
    wz_context_end(ctx);
    fclose(in);
    fclose(out);
}

class StoredForms : public testing::TestWithParam<layout_case> {};

TEST_P(StoredForms, StayWithinTheirBoundOfF32) {
    const layout_case& c = GetParam();
    test_model ref("llama", {{"n_head_kv", "4"}, {"vocab_size", "512"}}, "layout_f32.bin", 0.1f);
    ASSERT_NE(ref.s, nullptr);
    const std::string path = test_dir() + "/layout_" + c.name + ".bin";
    // Of the forms listed, bf8l alone expects its matrices transposed in the file.
    rewrite_model(ref.path, path, c.key, c.value, strcmp(c.name, "bf8l") == 0);
    std::string error;
    // The second model is loaded into the reference's context, so it has to be freed before the
    // reference goes out of scope.
    trf_state* q = trf_try_load_model(ref.ctx, wz_new_cpu_device(ref.ctx), path.c_str(), nullptr, &error);
    ASSERT_NE(q, nullptr) << error;
    const std::vector<int> tokens = random_tokens(10, ref.s->vocab_size, 3);
    const auto a = chunked(ref.s, tokens, {10}, 32);
    const auto b = chunked(q, tokens, {10}, 32);
    const double d = worst_kl(a, b, ref.s->n_logits);
    EXPECT_LT(d, c.bound) << c.name;
    // A divergence of exactly 0 would mean the key had no effect and f32 was compared with itself.
    EXPECT_GT(d, 0.0) << c.name << ": the stored form made no difference";
    // Compares the stored form with itself, 10 tokens at once against 10 single steps, so the f32
    // error plays no part in this bound.
    EXPECT_LT(worst_kl(b, chunked(q, tokens, {1}, 32), q->n_logits), c.step_bound) << c.name;
    trf_free_model(q);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoredForms, testing::ValuesIn(layout_cases),
                         [](const testing::TestParamInfo<layout_case>& i) {
                             return std::string(i.param.name);
                         });

// Whether p lies in a mapping of a file (not anonymous memory).
bool in_file_mapping(const void* p) {
    FILE* maps = fopen("/proc/self/maps", "r");
    // Where the Linux maps file cannot be opened the answer is false, the same as for anonymous
    // memory.
    if (!maps) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps)) {
        unsigned long lo, hi, inode;
        // The starred fields, which are permissions, offset and device, are skipped and not
        // counted, so a full match gives 3. The upper address is exclusive, and a nonzero inode
        // marks a mapping of a file.
        if (sscanf(line, "%lx-%lx %*s %*s %*s %lu", &lo, &hi, &inode) == 3 &&
            (uintptr_t)p >= lo && (uintptr_t)p < hi)
            found = inode != 0;
    }
    fclose(maps);
    return found;
}

// The model of a file built as a plain reader would: the configured
// parameters, each file tensor converted and copied into its parameter,
// then the transformations after loading.
trf_state* load_by_copies(wz_context* ctx, const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_TRUE(f);
    if (!f) return nullptr;
    char* header = wz_load_param_header(f);
    json_value config = json_parse(header);
    wz_free(header);
    std::string error;
    trf_state* s = trf_new_model(ctx, wz_new_cpu_device(ctx), config, &error);
    json_free(config);
    EXPECT_TRUE(s) << error;
    char name[1024];
    while (wz_tensor* t = wz_load_param(ctx, f, name, sizeof name)) {
        // The tokenizer is stored among the tensors but is not a parameter of the network.
        if (strcmp(name, "tokenizer") != 0) {
            EXPECT_EQ(wz_update_param(&s->param_list, name, t), 0) << name;
        }
        // The parameter received a copy, so the tensor read from the file can go.
        wz_free_tensor(t);
    }
    fclose(f);
    // Runs once all weights are in place, because it transforms what was loaded. It also brings
    // the layers' matrices into their strided layout, so the code below has only the output
    // projection left.
    trf_finish_layer_stack(s, &s->decoder);
    // With tied embeddings the file has no output matrix of its own. Without quantization it is
    // made here from the transposed token embedding.
    if (s->tied_embed && s->quantize_type == QUANTIZE_NONE) {
        s->proj_f = matrix_param{};
        s->proj_f.n_out = s->vocab_size;
        s->proj_f.n_in = s->d_model;
        s->proj_f.lora_index = -1;
        // Works on a duplicate, since the decoder still needs its embedding table as it was.
        s->proj_f.tensor = wz_transpose(wz_dup_tensor(s->decoder.wte));
    }
    // The block size depends on the matrix's first dimension, so it is worked out after the
    // projection exists.
    if (s->strided) {
        const int block = trf_strided_block(wz_tensor_get_dim(s->proj_f.tensor, 0));
        s->proj_f.tensor = wz_convert_mat_strided(s->proj_f.tensor, block);
        s->proj_f.strided = 1;
    }
    return s;
}

// One stored form and whether loading is expected to pack its matrices.
struct stored_case {
    const char* name;
    settings_t settings;
    bool strided;  // the weight matrices take the strided layout
};

// A model loaded from a file holds its weights in its own memory (none in a
// mapping of the file), packed where the model computes with another
// layout, and evaluates to the same bits as the model built by copies.
TEST(EvalLoad, LoadedWeightsGiveTheBitsOfCopies) {
    const stored_case cases[] = {
        {"f32", {}, false},
        {"bf16_strided", {{"param_type", "\"bf16\""}}, true},
        {"f16_strided", {{"param_type", "\"f16\""}}, true},
        {"bf8_strided", {{"param_type", "\"bf16\""}, {"quantize_type", "\"bf8\""}}, true},
        {"bf4_strided", {{"param_type", "\"bf16\""}, {"quantize_type", "\"bf4\""}}, true},
        {"bf8l", {{"param_type", "\"bf16\""}, {"quantize_type", "\"bf8l\""}}, false},
    };
    for (const stored_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because two settings common to all the forms are added and the case itself is
        // constant.
        settings_t set = c.settings;
        set.push_back({"n_head_kv", "2"});
        set.push_back({"vocab_size", "160"});
        test_model m("llama", set, std::string("stored_") + c.name + ".bin");
        ASSERT_NE(m.s, nullptr);
        trf_state* copies = load_by_copies(m.ctx, m.path);
        ASSERT_NE(copies, nullptr);
        // One attention matrix is checked for the layers' weights, and below it the final norm and
        // the token embedding.
        const matrix_param& w = m.s->decoder.layers[0].c_attn;
        EXPECT_FALSE(in_file_mapping(wz_tensor_get_ptr(w.tensor)));
        EXPECT_EQ(w.strided, c.strided);
        EXPECT_EQ(copies->decoder.layers[0].c_attn.strided, c.strided);
        EXPECT_FALSE(in_file_mapping(wz_tensor_get_ptr(m.s->decoder.ln_f_g)));
        EXPECT_FALSE(in_file_mapping(wz_tensor_get_ptr(m.s->decoder.wte)));
        const std::vector<int> tokens = random_tokens(9, m.s->vocab_size, 5);
        // All 9 tokens in one pass and then one at a time, as a single column may take a different
        // path through the kernels.
        for (const int chunk : {9, 1}) {
            const auto a = chunked(m.s, tokens, {chunk}, 16);
            const auto b = chunked(copies, tokens, {chunk}, 16);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); i++) {
                ASSERT_EQ(a[i].size(), b[i].size());
                // Compares bytes, not values, so even 0 and -0 count as different. The sizes are
                // asserted first to keep the comparison inside both buffers.
                EXPECT_EQ(memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)), 0)
                    << "position " << i << ", chunks of " << chunk;
            }
        }
        // This model lives in the context of m, so it is freed before m ends with the loop turn.
        trf_free_model(copies);
    }
}

// Relative positions of both signs, into the logarithmic range and past
// the largest distance.
TEST(EvalT5, BucketsFollowThePublishedFormula) {
    // The offsets run to 400 on both sides, well past the largest distances of 128 and 64.
    for (int nb : {32, 64})
        for (int md : {128, 64})
            for (int j = -400; j <= 400; j++) {
                // The flags are opposites: the engine's says one-sided, the reference's says
                // two-sided.
                EXPECT_EQ(trf_t5_bucket(j, false, nb, md), ref_t5_bucket(j, true, nb, md)) << j;
                // A one-sided decoder looks at itself and earlier positions, so offsets above 0
                // are left out.
                if (j <= 0) {
                    EXPECT_EQ(trf_t5_bucket(j, true, nb, md), ref_t5_bucket(j, false, nb, md)) << j;
                }
            }
    EXPECT_EQ(trf_t5_bucket(0, true, 32, 128), 0);
    // One-sided, all 32 buckets serve the past, and a distance of 200 is beyond 128, so it lands
    // in the last one, 31.
    EXPECT_EQ(trf_t5_bucket(-200, true, 32, 128), 31);
    // Two-sided, each direction gets 16 buckets. Later positions start at 16, so the farthest is
    // 16 + 15 = 31, and the farthest earlier position gets 15.
    EXPECT_EQ(trf_t5_bucket(200, false, 32, 128), 31);
    EXPECT_EQ(trf_t5_bucket(-200, false, 32, 128), 15);
}

TEST(EvalTokens, IdsOutsideTheVocabularyStopWithAMessage) {
    test_model m("gpt2", {}, "tokens_gpt2.bin");
    ASSERT_NE(m.s, nullptr);
    const int V = m.s->vocab_size;
    // The two ids right outside the valid range of 0 to V - 1. Each follows a valid token, so the
    // check has to cover more than the first id.
    for (int bad : {-1, V}) {
        EXPECT_EXIT(
            {
                stream_cache c{};
                trf_stream_cache_create(m.s, &c, 8, 1);
                stream_cache* st[1] = {&c};
                eval_logits(m.s, st, 1, {{1, bad}});
            },
            testing::ExitedWithCode(1), "token id -?[0-9]+ is outside the vocabulary");
    }
}

TEST(EvalConfig, SlidingWindowNeedsRotaryPositions) {
    // These three families place tokens by learned positions, by attention biases and by relative
    // buckets, none of them rotary.
    for (const char* type : {"gpt2", "bloom", "t5"}) {
        const std::string text = std::string("{\"type\":\"") + type +
                                 "\",\"d_model\":64,\"n_layer\":1,\"n_encoder_layer\":1,"
                                 "\"d_key\":16,\"vocab_size\":100,\"sliding_window\":4,"
                                 "\"param_type\":\"f32\"}";
        json_value cfg = json_parse(text.c_str());
        // Reads the configuration alone; no model file or weights are needed to get the error.
        trf_state s{};
        json_value err = trf_read_config(&s, cfg);
        ASSERT_TRUE(json_is_error(err)) << type;
        EXPECT_STREQ(json_error_message(err), "sliding_window: needs rotary positions");
        json_free(err);
        json_free(cfg);
    }
}

// The mixture of experts with every expert chosen equals the weighted sum of
// the experts evaluated alone, and an expert no column chose is never run.
TEST(EvalMoe, ExpertWeightsSumToOne) {
    test_model m("gpt2", {{"n_mlp_experts", "3"}, {"n_mlp_experts_per_tok", "3"}}, "moe_all.bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    const trf_layer* layer = &s->decoder.layers[0];
    wz_tensor* x = wz_new_tensor_2d(s->device, WZ_TYPE_F32, s->d_model, 4);
    rnd_state r;
    rnd_init(&r, 1);
    for (int i = 0; i < s->d_model * 4; i++) wz_set1_f32_1d(x, i, rnd_unif(&r) - 0.5f);
    // Each call is given its own duplicate, as x is used again for the gate and every expert and
    // is freed once at the end.
    wz_tensor* y = trf_moe_mlp(s, layer, wz_dup_tensor(x));
    // With all 3 experts chosen, the plain softmax over the gate's outputs already gives the final
    // weights, which sum to 1 in each column.
    wz_tensor* g = wz_soft_max(trf_matmul(&layer->moe_gate, wz_dup_tensor(x), nullptr));
    for (int e = 0; e < 3; e++) {
        wz_tensor* ye = trf_mlp(s->d_inner, s->activation, &layer->experts[e], wz_dup_tensor(x));
        for (int t = 0; t < 4; t++) {
            // The gate holds 3 values per column, so expert 2 of column 1 is at 2 + 3 * 1 = 5.
            const float p = wz_get1_f32_1d(g, e + 3 * t);
            for (int i = 0; i < s->d_model; i++) {
                const int64_t k = i + (int64_t)s->d_model * t;
                // Takes each expert's weighted share off the mixture's output, so after the third
                // expert only rounding error should be left in y.
                wz_set1_f32_1d(y, k, wz_get1_f32_1d(y, k) - p * wz_get1_f32_1d(ye, k));
            }
        }
        wz_free_tensor(ye);
    }
    for (int64_t i = 0; i < wz_tensor_get_n_elements(y); i++) EXPECT_NEAR(wz_get1_f32_1d(y, i), 0.0f, 1e-5);
    wz_free_tensor(g);
    wz_free_tensor(y);
    wz_free_tensor(x);
}

}  // namespace
