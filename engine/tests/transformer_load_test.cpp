// Loading model files: every family's generated model, the values read, the
// tied projection, tokenizers, truncated and corrupt files, and the
// loader's messages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "engine_context.h"
#include "family_table.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "model_maker.h"
#include "transformer.h"

namespace {

using namespace family_test;

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
}

// The tensors of a parameter file by name, as f32 values.
std::map<std::string, std::vector<float>> file_tensors(wz_context* ctx, const std::string& path,
                                                       std::string* header) {
    std::map<std::string, std::vector<float>> out;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_TRUE(f);
    char* text = wz_load_param_header(f);
    *header = text ? text : "";
    wz_free(text);
    char name[1024], err[256];
    wz_tensor* t = nullptr;
    while (wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err) == 1) {
        if (wz_tensor_get_item_type(t) != WZ_TYPE_U8) {
            t = wz_convert(t, WZ_TYPE_F32);
            const float* p = (const float*)wz_tensor_get_ptr(t);
            out[name].assign(p, p + wz_tensor_get_n_elements(t));
        }
        wz_free_tensor(t);
    }
    fclose(f);
    return out;
}

std::vector<float> values(wz_tensor* t) {
    wz_tensor* c = wz_convert(wz_make_contiguous(wz_dup_tensor(t)), WZ_TYPE_F32);
    const float* p = (const float*)wz_tensor_get_ptr(c);
    std::vector<float> v(p, p + wz_tensor_get_n_elements(c));
    wz_free_tensor(c);
    return v;
}

// This process's temporary folder, removed when the process ends: also the
// re-run child of a death test, which ends through exit() without TearDown.
const std::string& process_temp_dir() {
    struct owned {
        std::string path;
        pid_t owner = getpid();
        owned() {
            char tmpl[] = "/tmp/zq_model_test_XXXXXX";
            if (mkdtemp(tmpl)) path = tmpl;
        }
        ~owned() {
            // A forked child leaves its parent's folder alone.
            if (path.empty() || getpid() != owner) return;
            std::string cmd = "rm -rf '" + path + "'";
            (void)system(cmd.c_str());
        }
    };
    static owned dir;
    return dir.path;
}

// Where a death-test child of this process sends its standard output, so
// that the test can read it afterwards (named after the test process, which
// is the child's parent).
std::string child_stdout_path(pid_t test_process) {
    return "/tmp/zq_load_stdout_" + std::to_string(test_process);
}

struct TransformerLoad : ::testing::Test {
    wz_context* ctx = nullptr;
    wz_device* cpu = nullptr;
    std::string dir;

    void SetUp() override {
        ctx = wz_context_init(2);
        cpu = wz_new_cpu_device(ctx);
        static int counter = 0;
        ASSERT_FALSE(process_temp_dir().empty());
        dir = process_temp_dir() + "/" + std::to_string(counter++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    void TearDown() override {
        wz_context_end(ctx);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }

    std::string make(const mkmodel_options& o, const std::string& file) {
        const std::string path = dir + "/" + file;
        const std::string err = mkmodel_write(o, path.c_str());
        EXPECT_EQ(err, "") << o.type;
        return path;
    }

    std::string make(const char* type, std::vector<std::pair<std::string, std::string>> set = {}) {
        mkmodel_options o;
        o.type = type;
        o.settings = std::move(set);
        return make(o, std::string(type) + ".bin");
    }

    std::string load_error(const std::string& path) {
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        EXPECT_FALSE(s) << path;
        trf_free_model(s);
        return error;
    }
};

TEST_F(TransformerLoad, EveryFamilyLoadsWithItsValues) {
    for (const family& f : families()) {
        SCOPED_TRACE(f.type);
        const std::string path = make(f.type);
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(s->model, f.code);
        EXPECT_EQ(s->strided, 0);
        ASSERT_TRUE(s->tokenizer_tensor);

        // Every registered parameter holds the file's values.
        std::string header;
        auto stored = file_tensors(ctx, path, &header);
        int n = 0;
        for (wz_param* p = s->param_list.first; p; p = p->next, n++) {
            SCOPED_TRACE(p->name);
            auto it = stored.find(p->name);
            ASSERT_NE(it, stored.end());
            std::vector<float> want = it->second;
            if (std::string(p->name).find("time_decay") != std::string::npos)
                for (float& x : want) x = -std::exp(x);
            std::vector<float> got = values(*p->slot);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++) ASSERT_FLOAT_EQ(got[i], want[i]) << i;
        }
        EXPECT_EQ((size_t)n, stored.size());

        // The tied projection is the decoder's token embedding transposed.
        if (f.tied) {
            ASSERT_TRUE(s->proj_f.tensor);
            EXPECT_EQ(s->proj_f.n_out, s->vocab_size);
            EXPECT_EQ(s->proj_f.n_in, s->d_model);
            std::vector<float> wte = values(s->decoder.wte), proj = values(s->proj_f.tensor);
            ASSERT_EQ(wz_tensor_get_dim(s->proj_f.tensor, 0), s->vocab_size);
            ASSERT_EQ(wz_tensor_get_dim(s->proj_f.tensor, 1), s->d_model);
            for (int o = 0; o < s->vocab_size; o += 7)
                for (int i = 0; i < s->d_model; i += 5)
                    ASSERT_EQ(proj[o + (size_t)s->vocab_size * i], wte[i + (size_t)s->d_model * o]);
        } else {
            EXPECT_EQ(wz_tensor_get_dim(s->proj_f.tensor, 0), s->vocab_size);
        }

        text_tokenizer* tok = trf_load_tokenizer(s);
        EXPECT_TRUE(tok);
        EXPECT_FALSE(s->tokenizer_tensor);
        if (tok) { EXPECT_EQ(tok->n_vocab, s->vocab_size); }
        EXPECT_EQ(s->n_logits, s->vocab_size);
        if (tok) tokenizer_free(tok);
        trf_free_model(s);
    }
}

TEST_F(TransformerLoad, QuantizedAndHalfModelsLoad) {
    struct {
        const char* type;
        std::vector<std::pair<std::string, std::string>> set;
        bool strided;
    } cases[] = {
        {"gpt2", {{"param_type", "\"f16\""}}, true},
        {"llama", {{"param_type", "\"bf16\""}}, true},
        {"llama", {{"param_type", "\"bf16\""}, {"quantize_type", "\"bf8\""}}, true},
        {"mistral", {{"param_type", "\"bf16\""}, {"quantize_type", "\"bf4\""}}, true},
        {"gptneox", {{"data_type", "\"f16\""}, {"quantize_type", "\"bf3\""}}, false},
        {"opt", {{"param_type", "\"bf16\""}, {"quantize_type", "\"bf8l\""}}, false},
        {"rwkv", {{"param_type", "\"bf16\""}, {"quantize_type", "\"bf8\""}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + std::string(" ") + c.set.back().second);
        const std::string path = make(c.type, c.set);
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(s->strided, c.strided);
        const matrix_param& m = s->model == MODEL_RWKV ? s->decoder.rwkv_layers[1].ffn_value
                                                       : s->decoder.layers[1].c_attn;
        EXPECT_EQ(m.strided, c.strided);
        EXPECT_EQ(s->proj_f.strided, c.strided);
        trf_free_model(s);
    }
}

TEST_F(TransformerLoad, TokenizerFromFolder) {
    for (const char* type : {"gpt2", "llama", "whisper", "fairseq_gpt"}) {
        SCOPED_TRACE(type);
        mkmodel_options o;
        o.type = type;
        o.embed_tokenizer = false;
        o.tokenizer_dir = dir + "/" + type;
        const std::string path = make(o, std::string(type) + "_dir.bin");
        const std::string exe = dir + "/" + type + "/program";
        tokenizer_set_exe_path(exe.c_str());
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        EXPECT_FALSE(s->tokenizer_tensor);
        text_tokenizer* tok = trf_load_tokenizer(s);
        ASSERT_TRUE(tok);
        EXPECT_EQ(tok->n_vocab, s->vocab_size);
        tokenizer_free(tok);
        trf_free_model(s);
    }
    tokenizer_set_exe_path(nullptr);
}

TEST_F(TransformerLoad, VocabularySizeAgainstTokenizer) {
    int n_tokens = 0;
    mkmodel_vocab_text("gpt2", &n_tokens);
    // A vocabulary smaller than vocab_size lowers n_logits; a larger one
    // leaves it.
    for (const int vocab : {n_tokens + 50, n_tokens - 20}) {
        const std::string path = make("gpt2", {{"vocab_size", std::to_string(vocab)}});
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        text_tokenizer* tok = trf_load_tokenizer(s);
        ASSERT_TRUE(tok);
        EXPECT_EQ(s->n_logits, std::min(vocab, n_tokens));
        tokenizer_free(tok);
        trf_free_model(s);
    }
}

TEST_F(TransformerLoad, TruncatedFilesFail) {
    const std::string path = make("llama", {{"n_layer", "1"}});
    const std::string bytes = read_bytes(path);
    const std::string cut = dir + "/cut.bin";
    std::mt19937 rng(7);
    std::vector<size_t> points = {0, 1, 8, 20, 31, 32, 40, bytes.size() - 1};
    for (int i = 0; i < 60; i++) points.push_back(rng() % bytes.size());
    for (size_t n : points) {
        SCOPED_TRACE(n);
        write_bytes(cut, bytes.substr(0, n));
        const std::string error = load_error(cut);
        EXPECT_EQ(error.rfind(cut + ": invalid ", 0), 0u) << error;
    }
    // Cut at a record boundary: the header's tensor count tells.
    std::string header;
    file_tensors(ctx, path, &header);
    FILE* f = fopen(cut.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(wz_save_param_header(f, header.c_str()), 0);
    wz_tensor* t = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 64);
    ASSERT_EQ(wz_save_param(f, t, "h0/ln_1/g"), 0);
    wz_free_tensor(t);
    fclose(f);
    // Rewrite the count to claim two tensors.
    std::string patched = read_bytes(cut);
    ASSERT_GE(patched.size(), 24u);
    patched[16] = 2;
    write_bytes(cut, patched);
    EXPECT_EQ(load_error(cut), cut + ": invalid parameter file: truncated file: 1 of 2 tensors\n");
}

TEST_F(TransformerLoad, CorruptBytesNeverCrash) {
    const std::string path = make("gpt2", {{"n_layer", "1"}, {"d_model", "32"}});
    const std::string bytes = read_bytes(path);
    const std::string bad = dir + "/bad.bin";
    std::mt19937 rng(11);
    for (int i = 0; i < 60; i++) {
        std::string b = bytes;
        const size_t at = rng() % std::min<size_t>(b.size(), 600);
        b[at] = (char)(b[at] ^ (1 + rng() % 255));
        write_bytes(bad, b);
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, bad.c_str(), nullptr, &error);
        // Either the change hit weights or padding, or the load fails cleanly.
        if (!s) { EXPECT_FALSE(error.empty()); }
        trf_free_model(s);
    }
}

// A file holding the configuration `config` and the given tensors.
void write_model(const std::string& path, const char* config,
                 const std::vector<std::pair<std::string, wz_tensor*>>& tensors) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(wz_save_param_header(f, config), 0);
    for (const auto& [name, t] : tensors) {
        ASSERT_EQ(wz_save_param(f, t, name.c_str()), 0);
        wz_free_tensor(t);
    }
    fclose(f);
}

const char* const small_gpt2 =
    R"({"type":"gpt2","d_model":8,"n_layer":1,"d_key":4,"n_ctx":16,"vocab_size":20,"param_type":"f32"})";

// A file that lacks a registered parameter is refused with the first one
// missing, except biases, which files leave out for layers without them.
TEST_F(TransformerLoad, MissingParametersAreReported) {
    const struct {
        const char* type;
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::string> dropped;
        const char* missing;  // null: the file loads
    } cases[] = {
        {"whisper", {}, {"conv2/w"}, "conv2/w"},
        {"whisper", {}, {"mel_filters"}, "mel_filters"},
        {"whisper", {}, {"conv2/b", "h0/attn/c_attn/b"}, nullptr},
        {"llama", {}, {"h0/mlp/c_proj/w"}, "h0/mlp/c_proj/w"},
        {"llama", {}, {"h1/ln_2/g", "h0/mlp/c_proj/w"}, "h0/mlp/c_proj/w"},
        {"llama", {}, {"h0/ln_1/b", "h1/ln_2/b", "ln_f/b"}, nullptr},
        {"llama", {}, {"proj_f/w"}, "proj_f/w"},
        {"gpt2", {}, {"wte"}, "wte"},
        {"gpt2", {}, {"wpe"}, "wpe"},
        {"gpt2", {}, {"tokenizer"}, nullptr},
        {"gpt2", {{"quantize_type", "\"bf8\""}}, {"h1/attn/c_attn/w"}, "h1/attn/c_attn/w"},
        {"t5", {}, {"enc/rel_bias"}, "enc/rel_bias"},
        {"t5", {}, {"enc/h1/mlp/c_fc/b", "h0/cross_attn/kv_attn/b"}, nullptr},
        {"rwkv", {}, {"blocks.1.att.time_decay"}, "blocks.1.att.time_decay"},
        {"soundpress", {}, {"codebook_decoder.cb_proj"}, "codebook_decoder.cb_proj"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " without " + c.dropped[0]);
        mkmodel_options o;
        o.type = c.type;
        o.settings = c.set;
        const std::string whole = make(o, "whole.bin"), path = dir + "/part.bin";
        ASSERT_EQ(mkmodel_drop_tensors(whole.c_str(), path.c_str(), c.dropped), "");
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        if (c.missing) {
            EXPECT_FALSE(s);
            EXPECT_EQ(error, path + ": the tensor '" + c.missing + "' is missing\n");
        } else {
            EXPECT_TRUE(s) << error;
        }
        trf_free_model(s);
    }
    EXPECT_EQ(mkmodel_drop_tensors((dir + "/whole.bin").c_str(), (dir + "/x.bin").c_str(), {"nope"}),
              dir + "/whole.bin: no tensor 'nope'");
    EXPECT_FALSE(std::ifstream(dir + "/x.bin").good());
}

TEST_F(TransformerLoad, Messages) {
    const std::string p = dir + "/m.bin";
    auto vec = [&](int64_t n, int type = WZ_TYPE_F32) { return wz_new_tensor_1d(cpu, type, n); };

    // A tied unquantized gpt2 file holding "proj_f/w".
    write_model(p, small_gpt2, {{"proj_f/w", wz_new_tensor_2d(cpu, WZ_TYPE_F32, 20, 8)}});
    EXPECT_EQ(load_error(p), p + ": Could not find variable 'proj_f/w'\n");
    write_model(p, small_gpt2, {{"h0/ln_1/g", vec(9)}});
    EXPECT_EQ(load_error(p), p + ": Unexpected shape for 'h0/ln_1/g'\n");
    // Only the first gain: the first parameter after it (its bias may be
    // absent) is named.
    write_model(p, small_gpt2, {{"h0/ln_1/g", vec(8)}});
    EXPECT_EQ(load_error(p), p + ": the tensor 'h0/attn/c_attn/w' is missing\n");
    write_model(p, small_gpt2, {{"tokenizer", vec(5)}});
    EXPECT_EQ(load_error(p), "tokenizer: invalid tensor type\n");
    write_model(p, small_gpt2, {{"tokenizer", wz_new_tensor_2d(cpu, WZ_TYPE_U8, 5, 2)}});
    EXPECT_EQ(load_error(p), "tokenizer: invalid tensor dimension\n");
    // An old quantized pair whose second part is missing.
    write_model(p, small_gpt2, {{"h0/attn/c_attn/w", wz_new_tensor_2d(cpu, WZ_TYPE_I8, 24, 8)}});
    EXPECT_EQ(load_error(p), p + ": invalid parameter file: 'h0/attn/c_attn/w' lacks its second part\n");

    // A quantized tied model must carry its output projection.
    const char* tied_bf8 =
        R"({"type":"gpt2","d_model":64,"n_layer":1,"d_key":16,"n_ctx":16,"vocab_size":20,)"
        R"("param_type":"bf16","quantize_type":"bf8"})";
    write_model(p, tied_bf8, {{"h0/ln_1/g", vec(64, WZ_TYPE_BF16)}});
    EXPECT_EQ(load_error(p), p + ": the tensor 'proj_f/w' is missing (the output projection of a "
                                 "quantized model with tied embeddings)\n");

    write_model(p, R"({"type":"gpt5","d_model":8})", {});
    EXPECT_EQ(load_error(p), p + ": unknown model type: 'gpt5'\n");
    write_model(p, R"({"type":"gpt2","d_model":0})", {});
    EXPECT_EQ(load_error(p), p + ": value not in range: [1:2147483647]\n\n");
    write_model(p, R"({"type":"mpt","d_model":8,"n_layer":1,"d_key":4,"n_ctx":16,"sliding_window":4})", {});
    EXPECT_EQ(load_error(p), p + ": sliding_window: needs rotary positions\n");
    write_model(p, "{type: gpt2", {});
    EXPECT_EQ(load_error(p), p + ": invalid json config '{type: gpt2'\n");
    write_bytes(p, "not a parameter file at all, just some text");
    EXPECT_EQ(load_error(p), p + ": invalid file header: not a parameter file\n");
    EXPECT_EQ(load_error(dir + "/missing.bin"), dir + "/missing.bin: No such file or directory\n");
    EXPECT_EQ(load_error(dir), dir + ": Is a directory\n");
}

// All the bytes of total memory and swap, from /proc/meminfo (0 unknown).
uint64_t memory_and_swap_total() {
    std::ifstream in("/proc/meminfo");
    uint64_t total = 0;
    for (std::string key; in >> key;) {
        uint64_t kb = 0;
        std::string unit;
        in >> kb >> unit;
        if (key == "MemTotal:" || key == "SwapTotal:") total += kb * 1024;
    }
    return total;
}

// A file larger than all the memory and swap there is (a sparse one,
// which costs no disk) is refused before anything of it is read, naming
// what it needs and what there is, instead of being read until the
// system ends the program. (Its first bytes are a valid header.)
TEST_F(TransformerLoad, ModelLargerThanTheMemoryIsRefused) {
    const uint64_t total = memory_and_swap_total();
    if (total == 0) GTEST_SKIP() << "/proc/meminfo cannot be read";
    const std::string p = dir + "/huge.bin";
    write_model(p, small_gpt2, {});
    ASSERT_EQ(truncate(p.c_str(), (off_t)(total + (uint64_t(1) << 30))), 0);
    const std::string err = load_error(p);
    EXPECT_TRUE(std::regex_match(err, std::regex(p + ": the model needs at least [0-9.]+[kMGT]?B of "
                                                     "memory, more than the [0-9.]+[kMGT]?B of "
                                                     "memory and swap available\n")))
        << err;
}

// A model file written to while it loads (here with its own bytes, after
// the first tensor is read) may give a mix of two versions: it is refused,
// as any reader that meets it refuses it; read again unchanged, it loads.
TEST_F(TransformerLoad, FileChangedWhileLoadingIsRefused) {
    mkmodel_options o;
    o.type = "llama";
    const std::string p = make(o, "changing.bin");
    mkmodel_rewrite_while_read(p);
    EXPECT_EQ(load_error(p), p + ": the file changed while it was read\n");
    wz_set_param_read_hook(nullptr);
    std::string error;
    trf_state* s = trf_try_load_model(ctx, cpu, p.c_str(), nullptr, &error);
    EXPECT_TRUE(s) << error;
    trf_free_model(s);
}

// Loading takes time in proportion to the parameters: a small file asking
// for 10,000 layers loads at once (it took minutes when every parameter was
// looked up by a linear search), and absurd layer counts are refused.
TEST_F(TransformerLoad, ManyLayersLoadAndAbsurdCountsAreRefused) {
    const std::string p = dir + "/layers.bin";
    auto config = [](const char* key, int64_t n) {
        return std::string(R"({"type":"t5","d_model":8,"d_key":4,"n_ctx":8,"vocab_size":20,)") +
               R"("param_type":"f32","n_layer":2,"n_encoder_layer":2,")" + key +
               "\":" + std::to_string(n) + "}";
    };
    write_model(p, config("n_layer", 10000).c_str(), {{"h9999/ln_1/g", wz_new_tensor_1d(cpu, WZ_TYPE_F32, 8)}});
    // Loaded in a process of its own with a time budget of 150 s (it loads
    // in seconds, also with the sanitizers): this test program re-run for
    // the one statement, never a bare fork. A child forked from this
    // process, whose context has just started its worker thread, can block
    // for ever on an allocator lock that thread held at the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(150);
            wz_context* c = wz_context_init(1);
            std::string error;
            trf_state* s = trf_try_load_model(c, wz_new_cpu_device(c), p.c_str(), nullptr, &error);
            // The file holds one tensor of them: read, and the first missing
            // one is named.
            const bool ok = !s && error == p + ": the tensor 'enc/h0/ln_1/g' is missing\n";
            trf_free_model(s);
            wz_context_end(c);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    for (const char* key : {"n_layer", "n_encoder_layer"}) {
        for (int64_t n : {16383LL, 1000000LL, 2147483647LL}) {
            SCOPED_TRACE(std::string(key) + " " + std::to_string(n));
            write_model(p, config(key, n).c_str(), {});
            EXPECT_EQ(load_error(p), p + ": model sizes too large\n");
        }
    }
}

TEST_F(TransformerLoad, ExitingLoaderPrintsAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string p = dir + "/x.bin";
    write_model(p, small_gpt2, {{"h0/ln_1/g", wz_new_tensor_1d(cpu, WZ_TYPE_F32, 9)}});
    // The shapes go with the message to standard error.
    EXPECT_EXIT(trf_load_model(ctx, cpu, p.c_str(), nullptr), ::testing::ExitedWithCode(1),
                "x.bin: Unexpected shape for 'h0/ln_1/g'\ncurrent: h0/ln_1/g: f32 \\(9\\) cpu\n"
                "expected: h0/ln_1/g: f32 \\(8\\) cpu\n");
    // Nothing on standard output (the child is this test program run again,
    // never a bare fork of this process, whose context has started a thread).
    const std::string out = child_stdout_path(getpid());
    EXPECT_EXIT(
        {
            fflush(stdout);  // what the test program printed before this
            const int fd = open(child_stdout_path(getppid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0) exit(2);
            trf_load_model(ctx, cpu, p.c_str(), nullptr);
        },
        ::testing::ExitedWithCode(1), "Unexpected shape");
    EXPECT_EQ(read_bytes(out), "");
    unlink(out.c_str());
    write_model(p, small_gpt2, {});
    EXPECT_EXIT(trf_load_model(ctx, cpu, p.c_str(), nullptr), ::testing::ExitedWithCode(1),
                "x.bin: the tensor 'h0/ln_1/g' is missing\n");
    write_model(p, R"({"type":"gpt2","d_model":8,"n_layer":1,"d_key":16})", {});
    EXPECT_EXIT(trf_load_model(ctx, cpu, p.c_str(), nullptr), ::testing::ExitedWithCode(1),
                "x.bin: n_head: d_model 8 gives no head of d_key 16\n");
}

}  // namespace

namespace {

TEST_F(TransformerLoad, GeneratedFilesAreReproducible) {
    mkmodel_options o;
    o.type = "falcon";
    o.seed = 3;
    const std::string a = read_bytes(make(o, "a.bin")), b = read_bytes(make(o, "b.bin"));
    o.seed = 4;
    const std::string c = read_bytes(make(o, "c.bin"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), c.size());
    EXPECT_NE(a, c);

    std::string error;
    o.settings = {{"n_ctx", "-"}};  // falcon has a default context
    EXPECT_NE(mkmodel_config_text(o, &error).find("\"type\":\"falcon\""), std::string::npos);
    EXPECT_EQ(mkmodel_config_text(o, &error).find("n_ctx"), std::string::npos);
    o.type = "mpt";  // mpt has none
    EXPECT_EQ(mkmodel_write(o, (dir + "/d.bin").c_str()),
              "invalid configuration: n_ctx: integer expected");
    o.type = "gpt4";
    EXPECT_EQ(mkmodel_write(o, (dir + "/e.bin").c_str()), "unknown model type 'gpt4'");
}

// The "words" vocabulary of demo models: whole words and punctuation only, so
// that whatever a random-weight model says is printable text.
bool printable(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::string decode(const text_tokenizer* tok, const std::vector<int32_t>& ids) {
    std::string text;
    for (int32_t id : ids) {
        const char* piece = nullptr;
        const int n = tokenizer_get_token(tok, &piece, id);
        text.append(piece, (size_t)n);
    }
    return text;
}

// Steps one generation to its end; returns the tokens handed out.
std::vector<int32_t> reply(completion_model* mdh, const std::vector<int32_t>& prompt,
                           const generation_params& p) {
    generation_state* zq = generation_state_create(mdh, prompt.data(), (int)prompt.size(), &p);
    std::vector<int32_t> out;
    for (int guard = 0; guard < 1000 && zq->finish == 0; guard++) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        generation_step(mdh, &run);
        out.insert(out.end(), zq->new_tokens, zq->new_tokens + zq->n_new_tokens);
    }
    EXPECT_NE(zq->finish, 0);
    generation_state_free(zq);
    return out;
}

TEST_F(TransformerLoad, WordsVocabularySpeaksPrintableWords) {
    int n_words = 0;
    const std::string vocab = mkmodel_vocab_text("words", &n_words);
    EXPECT_GE(n_words, 300);
    EXPECT_EQ(vocab.rfind("{\"type\":\"llama\"}\n", 0), 0u);

    mkmodel_options o;
    o.type = "llama";
    o.vocab = "words";
    o.scale = 0.5f;  // logits far enough apart for greedy and sampled replies to differ
    const std::string path = make(o, "words.bin");
    engine_context* engine = engine_context_create(2, 0);
    completion_model* mdh = completion_model_load(engine, path.c_str());
    const text_tokenizer* tok = mdh->tokenizer;
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->kind, TOKENIZER_SPM_BPE);
    EXPECT_EQ(tok->n_vocab, n_words);
    EXPECT_EQ(mdh->trf_state->n_logits, n_words);
    EXPECT_EQ(tok->unk_id, 0);
    EXPECT_EQ(tok->bos_id, 1);
    EXPECT_EQ(tok->eos_id, 2);
    EXPECT_EQ(tok->byte_base_id, -1);  // no byte pieces at all

    // Every token the model can produce is non-empty printable text; the
    // words start with a space.
    for (int32_t id = 0; id < mdh->trf_state->n_logits; id++) {
        const char* piece = nullptr;
        const int n = tokenizer_get_token(tok, &piece, id);
        EXPECT_GT(n, 0) << id;
        EXPECT_TRUE(printable(std::string_view(piece, (size_t)n))) << id;
    }
    EXPECT_EQ(decode(tok, {tokenizer_find_token(tok, " hello")}), " hello");

    // Known words encode as one token each; what the vocabulary lacks
    // becomes <unk>, punctuation after it its own piece.
    const std::string text = " hello how are you zebra!";
    u32_array ids{};
    tokenizer_encode(tok, &ids, text.data(), text.size());
    std::vector<int32_t> prompt{tok->bos_id};
    for (uint32_t i = 0; i < ids.len; i++) prompt.push_back((int32_t)ids.data[i]);
    u32_array_free(&ids);
    ASSERT_EQ(prompt.size(), 7u);
    EXPECT_EQ(decode(tok, {prompt.begin() + 1, prompt.end() - 2}), " hello how are you");
    EXPECT_EQ(prompt[5], tok->unk_id);
    EXPECT_EQ(decode(tok, {prompt[6]}), "!");

    // Greedy and sampled replies are printable text.
    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = 40;
    const std::vector<int32_t> greedy = reply(mdh, prompt, p);
    EXPECT_FALSE(greedy.empty());
    EXPECT_TRUE(printable(decode(tok, greedy))) << decode(tok, greedy);
    p.top_k = 0;
    p.temperature = 1.0f;
    bool differs = false;
    for (uint32_t seed : {1u, 2u, 3u}) {
        p.seed = seed;
        const std::vector<int32_t> sampled = reply(mdh, prompt, p);
        EXPECT_FALSE(sampled.empty());
        EXPECT_TRUE(printable(decode(tok, sampled))) << decode(tok, sampled);
        differs = differs || sampled != greedy;
    }
    EXPECT_TRUE(differs);
    completion_model_free(mdh);
    engine_context_free(engine);
}

}  // namespace
