// gguf2wz: the real stories260K model imports, loads, tokenizes and tells its
// story; small synthetic GGUF files check every element type, the transposed
// layout and the refusals, which never leave an output file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_context.h"
#include "generation.h"
#include "gguf2wz.h"
#include "gguf_test_files.h"
#include "gpt2_tokenizer.h"
#include "json.h"
#include "transformer.h"
#include "transformer_eval.h"
#include "wz.h"

namespace fs = std::filesystem;
using namespace gguf_test;

namespace {

const std::string stories_path = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";

// ---- Files and processes ----

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// A fresh folder, removed at the end of the test.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/gguf2wz_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Runs the program, with files limited to file_limit bytes and its address
// space to address_space bytes when they are not 0; returns its exit status
// with its standard error.
// With as_user set, a program started by root runs as the unprivileged
// user "nobody"; status 125 then says the program is out of that user's
// reach (a build inside a private folder).
int run_gguf2wz(const std::vector<std::string>& args, std::string* err, rlim_t file_limit = 0,
                bool as_user = false, rlim_t address_space = 0) {
    temp_dir dir;
    const std::string err_path = dir / "stderr";
    // The arguments are made before the fork: the child of a process with
    // other threads (a reader of the output, a context's workers) may only
    // make system calls before exec.
    std::vector<char*> argv = {(char*)GGUF2WZ_PROGRAM};
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e < 0 || dup2(e, 2) < 0) _exit(127);
        if (as_user && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        // A build inside a folder closed to others cannot run as that user.
        if (as_user && access(GGUF2WZ_PROGRAM, X_OK) != 0) _exit(125);
        if (file_limit) {
            // As `ulimit -f` leaves it: SIGXFSZ ends the program unless it
            // ignores the signal itself.
            const struct rlimit limit = {file_limit, file_limit};
            signal(SIGXFSZ, SIG_DFL);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (address_space) {
            const struct rlimit limit = {address_space, address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        execv(GGUF2WZ_PROGRAM, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *err = read_file(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- A GGUF reader (for the reference values) and writer ----

struct gguf_tensor_ref {
    std::vector<uint64_t> dims;
    uint32_t type = 0;
    const uint8_t* data = nullptr;
};

struct gguf_read {
    std::string bytes;
    std::map<std::string, std::vector<std::string>> strings;  // string arrays
    std::map<std::string, std::vector<double>> numbers;       // number arrays and scalars
    std::map<std::string, gguf_tensor_ref> tensors;

    explicit gguf_read(std::string b, size_t alignment = 32) : bytes(std::move(b)) {
        size_t p = 4;
        auto u = [&](int n) {
            uint64_t v = 0;
            for (int i = n - 1; i >= 0; i--) v = v << 8 | (uint8_t)bytes[p + i];
            p += n;
            return v;
        };
        auto str = [&]() {
            const size_t n = u(8);
            std::string s = bytes.substr(p, n);
            p += n;
            return s;
        };
        auto num = [&](uint32_t t) -> double {
            switch (t) {
            case 0: case 7: return (double)u(1);
            case 2: return (double)u(2);
            case 4: return (double)u(4);
            case 5: return (double)(int32_t)u(4);
            case 6: return std::bit_cast<float>((uint32_t)u(4));
            case 10: return (double)u(8);
            case 12: return std::bit_cast<double>(u(8));
            default: ADD_FAILURE() << "type " << t; return 0;
            }
        };
        u(4);
        const uint64_t n_tensors = u(8), n_meta = u(8);
        for (uint64_t i = 0; i < n_meta; i++) {
            const std::string key = str();
            const uint32_t t = (uint32_t)u(4);
            if (t == 8) {
                strings[key] = {str()};
            } else if (t == 9) {
                const uint32_t et = (uint32_t)u(4);
                const uint64_t n = u(8);
                for (uint64_t j = 0; j < n; j++) {
                    if (et == 8) strings[key].push_back(str());
                    else numbers[key].push_back(num(et));
                }
            } else {
                numbers[key] = {num(t)};
            }
        }
        std::vector<std::pair<std::string, uint64_t>> offsets;
        for (uint64_t i = 0; i < n_tensors; i++) {
            const std::string name = str();
            gguf_tensor_ref t;
            const uint32_t nd = (uint32_t)u(4);
            for (uint32_t d = 0; d < nd; d++) t.dims.push_back(u(8));
            t.type = (uint32_t)u(4);
            offsets.emplace_back(name, u(8));
            tensors[name] = t;
        }
        const size_t start = (p + alignment - 1) / alignment * alignment;
        for (auto& [name, off] : offsets) tensors[name].data = (const uint8_t*)bytes.data() + start + off;
    }
};

// ---- The model file, read back ----

struct model_tensor {
    int type;
    std::vector<int64_t> dims;
    std::string data;
};

struct model_file {
    std::string config;
    std::map<std::string, model_tensor> tensors;
};

model_file read_model(const std::string& path) {
    model_file m;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_TRUE(f) << path;
    if (!f) return m;
    char* header = wz_load_param_header(f);
    EXPECT_TRUE(header);
    m.config = header ? header : "";
    wz_free(header);
    wz_context* ctx = wz_context_init(1);
    char name[1024], err[256];
    wz_tensor* t = nullptr;
    int r;
    while ((r = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err)) == 1) {
        model_tensor mt;
        mt.type = wz_tensor_get_item_type(t);
        for (int d = 0; d < wz_tensor_get_n_dims(t); d++) mt.dims.push_back(wz_tensor_get_dim(t, d));
        mt.data.assign((const char*)wz_tensor_get_ptr(t), (size_t)wz_tensor_get_buffer_size(t));
        EXPECT_FALSE(m.tensors.count(name)) << name;
        m.tensors[name] = std::move(mt);
        wz_free_tensor(t);
    }
    EXPECT_EQ(r, 0) << err;
    wz_context_end(ctx);
    fclose(f);
    return m;
}

size_t item_size(uint32_t gguf_type) { return gguf_type == F32 ? 4 : 2; }

int wz_type(uint32_t gguf_type) {
    return gguf_type == F32 ? WZ_TYPE_F32 : gguf_type == F16 ? WZ_TYPE_F16 : WZ_TYPE_BF16;
}

float element_f32(const uint8_t* p, uint32_t type, size_t i) {
    if (type == F32) {
        float f;
        memcpy(&f, p + 4 * i, 4);
        return f;
    }
    const uint16_t h = (uint16_t)(p[2 * i] | p[2 * i + 1] << 8);
    if (type == BF16) return std::bit_cast<float>((uint32_t)h << 16);
    const int e = h >> 10 & 31, m = h & 1023;
    const float v = e ? std::ldexp((float)(m | 1024), e - 25) : std::ldexp((float)m, -24);
    return h >> 15 ? -v : v;
}

// Expects `got` to be the GGUF matrices `parts` transposed and stacked along
// the outputs, element for element (converted to f32 when types differ).
void expect_stacked(const model_tensor& got, const std::vector<const gguf_tensor_ref*>& parts,
                    const std::string& what) {
    ASSERT_EQ(got.dims.size(), 2u) << what;
    const int64_t n_out = got.dims[0], n_in = got.dims[1];
    int64_t row0 = 0;
    int mismatches = 0;
    for (const gguf_tensor_ref* p : parts) {
        ASSERT_EQ((int64_t)p->dims[0], n_in) << what;
        const int64_t rows = (int64_t)p->dims[1];
        for (int64_t o = 0; o < rows; o++)
            for (int64_t i = 0; i < n_in; i++) {
                const size_t src = (size_t)(i + n_in * o), dst = (size_t)(row0 + o + n_out * i);
                bool same;
                if (got.type == wz_type(p->type)) {
                    const size_t k = item_size(p->type);
                    same = memcmp(got.data.data() + dst * k, p->data + src * k, k) == 0;
                } else {
                    ASSERT_EQ(got.type, WZ_TYPE_F32) << what;
                    same = element_f32((const uint8_t*)got.data.data(), F32, dst) ==
                           element_f32(p->data, p->type, src);
                }
                if (!same && mismatches++ < 3) ADD_FAILURE() << what << " row " << row0 + o << " input " << i;
            }
        row0 += rows;
    }
    EXPECT_EQ(row0, n_out) << what;
}

void expect_copied(const model_tensor& got, const gguf_tensor_ref& src, const std::string& what) {
    ASSERT_EQ(got.dims.size(), src.dims.size()) << what;
    for (size_t d = 0; d < src.dims.size(); d++) EXPECT_EQ((uint64_t)got.dims[d], src.dims[d]) << what;
    ASSERT_EQ(got.type, wz_type(src.type)) << what;
    EXPECT_EQ(memcmp(got.data.data(), src.data, got.data.size()), 0) << what;
}

// Every tensor of the model file against the GGUF file it came from.
void expect_model_matches(const model_file& m, const gguf_read& g, int n_layer) {
    auto t = [&](const std::string& name) -> const gguf_tensor_ref* {
        auto it = g.tensors.find(name);
        EXPECT_NE(it, g.tensors.end()) << name;
        return it == g.tensors.end() ? nullptr : &it->second;
    };
    auto out = [&](const std::string& name) -> const model_tensor& {
        static const model_tensor none{};
        auto it = m.tensors.find(name);
        EXPECT_NE(it, m.tensors.end()) << name;
        return it == m.tensors.end() ? none : it->second;
    };
    expect_copied(out("wte"), *t("token_embd.weight"), "wte");
    expect_copied(out("ln_f/g"), *t("output_norm.weight"), "ln_f/g");
    const gguf_tensor_ref* output = g.tensors.count("output.weight") ? t("output.weight") : t("token_embd.weight");
    expect_stacked(out("proj_f/w"), {output}, "proj_f/w");
    for (int l = 0; l < n_layer; l++) {
        const std::string b = "blk." + std::to_string(l) + ".", h = "h" + std::to_string(l) + "/";
        expect_copied(out(h + "ln_1/g"), *t(b + "attn_norm.weight"), h + "ln_1/g");
        expect_copied(out(h + "ln_2/g"), *t(b + "ffn_norm.weight"), h + "ln_2/g");
        expect_stacked(out(h + "attn/c_attn/w"),
                       {t(b + "attn_q.weight"), t(b + "attn_k.weight"), t(b + "attn_v.weight")},
                       h + "attn/c_attn/w");
        expect_stacked(out(h + "attn/c_proj/w"), {t(b + "attn_output.weight")}, h + "attn/c_proj/w");
        expect_stacked(out(h + "mlp/c_fc/w"), {t(b + "ffn_gate.weight"), t(b + "ffn_up.weight")},
                       h + "mlp/c_fc/w");
        expect_stacked(out(h + "mlp/c_proj/w"), {t(b + "ffn_down.weight")}, h + "mlp/c_proj/w");
    }
    EXPECT_EQ(m.tensors.size(), 3 + 6 * (size_t)n_layer + 1);
    EXPECT_TRUE(m.tensors.count("tokenizer"));
}

// ---- A SentencePiece BPE reference over the GGUF vocabulary ----

// Words are split before every space; a whole-word piece wins; otherwise
// characters (or their bytes, which the byte pieces stand for) are merged,
// the best scoring adjacent pair first, the leftmost among equals. Ordinary
// pieces come before byte pieces of the same text.
std::vector<int> spm_reference(const gguf_read& g, const std::string& text) {
    const auto& tokens = g.strings.at("tokenizer.ggml.tokens");
    const auto& scores = g.numbers.at("tokenizer.ggml.scores");
    std::map<std::string, int> ids;
    int byte_base = -1;
    for (size_t i = tokens.size(); i-- > 0;) {
        std::string p = tokens[i];
        if (p.size() == 6 && p.rfind("<0x", 0) == 0) {
            if (p == "<0x00>") byte_base = (int)i;
            continue;
        }
        for (size_t at; (at = p.find("\xe2\x96\x81")) != std::string::npos;) p.replace(at, 3, " ");
        ids[p] = (int)i;
    }
    auto id_of = [&](const std::string& s) {
        if (ids.count(s)) return ids[s];
        return s.size() == 1 ? byte_base + (unsigned char)s[0] : -1;
    };
    std::vector<int> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t q = text.find(' ', p + 1);
        if (q == std::string::npos) q = text.size();
        const std::string word = text.substr(p, q - p);
        p = q;
        if (ids.count(word)) {
            out.push_back(ids[word]);
            continue;
        }
        std::vector<std::string> sym;
        for (size_t c = 0; c < word.size();) {
            const unsigned char b = (unsigned char)word[c];
            const size_t n = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
            const std::string ch = word.substr(c, n);
            if (ids.count(ch)) {
                sym.push_back(ch);
            } else {
                for (char x : ch) sym.push_back(std::string(1, x));
            }
            c += n;
        }
        for (;;) {
            int best = -1;
            double best_score = 0;
            for (size_t i = 0; i + 1 < sym.size(); i++) {
                const int id = ids.count(sym[i] + sym[i + 1]) ? ids[sym[i] + sym[i + 1]] : -1;
                if (id >= 0 && (best < 0 || scores[(size_t)id] > best_score)) {
                    best = (int)i;
                    best_score = scores[(size_t)id];
                }
            }
            if (best < 0) break;
            sym[(size_t)best] += sym[(size_t)best + 1];
            sym.erase(sym.begin() + best + 1);
        }
        for (const std::string& s : sym) out.push_back(id_of(s));
    }
    return out;
}

std::vector<int> encode(const text_tokenizer* tok, const std::string& text) {
    u32_array ids{};
    tokenizer_encode(tok, &ids, text.data(), text.size());
    std::vector<int> out(ids.data, ids.data + ids.len);
    u32_array_free(&ids);
    return out;
}

// ---- Loading ----

struct loaded_model {
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    trf_state* s = nullptr;
    std::string error;
    explicit loaded_model(const std::string& path) {
        s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
    }
    ~loaded_model() {
        if (s) trf_free_model(s);
        wz_context_end(ctx);
    }
};

// ---- The real model ----

class Stories : public testing::Test {
protected:
    void SetUp() override {
        if (access(stories_path.c_str(), R_OK) != 0)
            GTEST_SKIP() << stories_path << " is absent (the shared test data is not here)";
    }
};

TEST_F(Stories, ImportsThroughTheProgramAndLoads) {
    temp_dir dir;
    const std::string out = dir / "stories.bin";
    std::string err;
    ASSERT_EQ(run_gguf2wz({stories_path, out}, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"stories.bin"});

    const gguf_read g(read_file(stories_path));
    const model_file m = read_model(out);
    expect_model_matches(m, g, 5);

    loaded_model lm(out);
    ASSERT_TRUE(lm.s) << lm.error;
    const trf_state* s = lm.s;
    EXPECT_EQ(s->model, MODEL_LLAMA);
    EXPECT_EQ(s->d_model, 64);
    EXPECT_EQ(s->decoder.n_layer, 5);
    EXPECT_EQ(s->n_head, 8);
    EXPECT_EQ(s->n_head_kv, 4);
    EXPECT_EQ(s->d_key, 8);
    EXPECT_EQ(s->d_rotary, 8);
    EXPECT_EQ(s->rotary_neox, 0);
    EXPECT_EQ(s->rotary_base, 10000.0f);
    EXPECT_EQ(s->rotary_scale, 1.0f);
    EXPECT_EQ(s->d_inner, 172);
    EXPECT_EQ(s->decoder.n_ctx, 2048);
    EXPECT_EQ(s->vocab_size, 512);
    EXPECT_EQ(s->ln_eps, 1e-5f);
    EXPECT_EQ(s->param_type, WZ_TYPE_F32);
    EXPECT_EQ(s->quantize_type, QUANTIZE_NONE);
    EXPECT_EQ(s->tied_embed, 0);

    // Spot checks through the loaded parameters: a key row of layer 2 and a
    // value row of the output projection, against the GGUF bytes.
    const float* c_attn = (const float*)wz_tensor_get_ptr(s->decoder.layers[2].c_attn.tensor);
    const gguf_tensor_ref& k2 = g.tensors.at("blk.2.attn_k.weight");
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(c_attn[64 + 5 + 128 * i], element_f32(k2.data, F32, (size_t)(i + 64 * 5))) << i;
    const float* proj = (const float*)wz_tensor_get_ptr(s->proj_f.tensor);
    const gguf_tensor_ref& o = g.tensors.at("output.weight");
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(proj[300 + 512 * i], element_f32(o.data, F32, (size_t)(i + 64 * 300))) << i;

    text_tokenizer* tok = trf_load_tokenizer(lm.s);
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->kind, TOKENIZER_SPM_BPE);
    EXPECT_EQ(tok->n_vocab, 512);
    EXPECT_EQ(tok->unk_id, 0);
    EXPECT_EQ(tok->bos_id, 1);
    EXPECT_EQ(tok->eos_id, 2);
    EXPECT_EQ(tok->byte_base_id, 3);
    // The vocabulary's texts are written without SentencePiece's dummy
    // prefix: the leading space is the caller's.
    EXPECT_EQ(encode(tok, " Once upon a time"), (std::vector<int>{403, 407, 261, 378}));
    for (const std::string text :
         {" Once upon a time", " Once upon a time, there was a little girl named Lily.",
          " She liked to play.\nOne day, her mom said: \"Let's go!\"",
          " caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80 x", "no leading space", " 1234567  two  spaces"})
        EXPECT_EQ(encode(tok, text), spm_reference(g, text)) << text;
    tokenizer_free(tok);
}

// Greedy decoding from the begin-of-text token tells the story the model
// was trained on, through our own evaluation of the imported file.
TEST_F(Stories, GreedyDecodingTellsTheKnownStory) {
    temp_dir dir;
    const std::string out = dir / "stories.bin";
    ASSERT_EQ(gguf_to_model(stories_path.c_str(), out.c_str()), "");
    loaded_model lm(out);
    ASSERT_TRUE(lm.s) << lm.error;
    trf_state* s = lm.s;
    text_tokenizer* tok = trf_load_tokenizer(s);
    ASSERT_TRUE(tok);

    stream_cache cache{};
    trf_stream_cache_create(s, &cache, 64, 1);
    stream_cache* streams[1] = {&cache};
    int next = tok->bos_id;
    std::string story;
    const std::string want = " Once upon a time, there was a little girl named Lily.";
    while (story.size() < want.size() && cache.position < 40) {
        wz_tensor* in = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, 1, 1);
        *(int32_t*)wz_tensor_get_ptr(in) = next;
        wz_tensor* h = trf_eval_layer_stack(s, &s->decoder, 1, streams, in);
        wz_tensor* lg = trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b));
        lg = wz_tensor_to_cpu_device(wz_make_contiguous(wz_convert(lg, WZ_TYPE_F32)));
        const float* l = (const float*)wz_tensor_get_ptr(lg);
        next = (int)(std::max_element(l, l + s->n_logits) - l);
        wz_free_tensor(lg);
        cache.position += 1;
        const char* piece = nullptr;
        const int n = tokenizer_get_token(tok, &piece, next);
        story.append(piece, (size_t)n);
    }
    EXPECT_EQ(story.substr(0, want.size()), want) << story;
    trf_stream_cache_free(s, &cache);
    tokenizer_free(tok);
}

// The stories model with its matrices in another element type (rounded to
// nearest even), as a GGUF file.
float round_to(float f, uint32_t type, std::string* bytes) {
    const uint32_t b = std::bit_cast<uint32_t>(f);
    if (type == BF16) {
        const uint32_t r = (b + 0x7fff + (b >> 16 & 1)) >> 16;
        gguf_builder::put(*bytes, r, 2);
        return std::bit_cast<float>(r << 16);
    }
    // f16 for the normal range of these weights (|f| < 65504), subnormals
    // through the same scaling.
    const float a = std::fabs(f);
    int e;
    std::frexp(a, &e);
    const float step = std::ldexp(1.0f, std::max(e - 11, -24));
    const float q = std::nearbyint(a / step) * step;  // ties to even
    int qe;
    const float m = std::frexp(q, &qe);
    uint16_t h;
    if (q == 0) h = 0;
    else if (qe - 1 < -14) h = (uint16_t)(q / std::ldexp(1.0f, -24));
    else h = (uint16_t)((qe - 1 + 15) << 10 | ((uint32_t)(m * 2048) & 1023));
    if (std::signbit(f)) h |= 0x8000;
    gguf_builder::put(*bytes, h, 2);
    return f < 0 ? -q : q;
}

std::string stories_in(uint32_t type) {
    const gguf_read g(read_file(stories_path));
    gguf_builder b;
    for (const auto& [key, v] : g.strings)
        if (v.size() == 1 && key != "tokenizer.ggml.tokens") b.str(key, v[0]);
    b.strs("tokenizer.ggml.tokens", g.strings.at("tokenizer.ggml.tokens"));
    for (const auto& [key, v] : g.numbers) {
        if (key == "tokenizer.ggml.scores") {
            b.f32s(key, std::vector<float>(v.begin(), v.end()));
        } else if (key == "tokenizer.ggml.token_type") {
            b.i32s(key, std::vector<int>(v.begin(), v.end()));
        } else if (key == "llama.attention.layer_norm_rms_epsilon") {
            b.f32(key, (float)v[0]);
        } else if (v[0] >= 0 && v[0] < 4294967296.0) {
            b.u32(key, (uint32_t)v[0]);
        }
    }
    for (const auto& [name, t] : g.tensors) {
        uint64_t n = 1;
        for (uint64_t d : t.dims) n *= d;
        std::string data;
        if (t.dims.size() == 2) {
            for (uint64_t i = 0; i < n; i++) round_to(element_f32(t.data, F32, i), type, &data);
            b.tensors.push_back({name, t.dims, type, data});
        } else {
            b.tensors.push_back({name, t.dims, F32, std::string((const char*)t.data, n * 4)});
        }
    }
    return b.bytes();
}

class StoryTypes : public Stories, public testing::WithParamInterface<uint32_t> {};

// Greedy generation through the engine's generation step from the
// begin-of-text token, with the weights imported as they are and as f16 and
// bf16 files: the same opening sentence.
TEST_P(StoryTypes, GreedyGenerationTellsTheKnownStory) {
    temp_dir dir;
    std::string in = stories_path;
    if (GetParam() != F32) {
        in = dir / "stories.gguf";
        write_file(in, stories_in(GetParam()));
    }
    const std::string out = dir / "stories.bin";
    ASSERT_EQ(gguf_to_model(in.c_str(), out.c_str()), "");
    engine_context* ctx = engine_context_create(2, 0);
    completion_model* mdh = completion_model_load(ctx, out.c_str());
    ASSERT_TRUE(mdh->tokenizer);
    EXPECT_EQ(mdh->trf_state->param_type, wz_type(GetParam()));

    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = 24;
    const int32_t bos = mdh->tokenizer->bos_id;
    generation_state* zq = generation_state_create(mdh, &bos, 1, &p);
    std::string story;
    for (int guard = 0; guard < 100 && zq->finish == 0; guard++) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        generation_step(mdh, &run);
        for (int i = 0; i < zq->n_new_tokens; i++) {
            const char* piece = nullptr;
            const int n = tokenizer_get_token(mdh->tokenizer, &piece, zq->new_tokens[i]);
            story.append(piece, (size_t)n);
        }
    }
    EXPECT_EQ(story.rfind(" Once upon a time, there was a little girl named Lily.", 0), 0u) << story;
    generation_state_free(zq);
    completion_model_free(mdh);
    engine_context_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Weights, StoryTypes, testing::Values(F32, F16, BF16),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                             return std::string(i.param == F32 ? "f32" : i.param == F16 ? "f16" : "bf16");
                         });

// ---- Synthetic files: element types and layout ----

struct layout_case {
    const char* name;
    tiny_options options;
    int param_type;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class Layout : public testing::TestWithParam<layout_case> {};

TEST_P(Layout, TensorsAreTransposedAndKeepTheirType) {
    const layout_case& c = GetParam();
    temp_dir dir;
    const std::string in = dir / "tiny.gguf", out = dir / "tiny.bin";
    const std::string bytes = tiny_llama(c.options).bytes();
    write_file(in, bytes);
    ASSERT_EQ(gguf_to_model(in.c_str(), out.c_str()), "");
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"tiny.bin", "tiny.gguf"}));
    const gguf_read g(bytes);
    expect_model_matches(read_model(out), g, 2);

    loaded_model lm(out);
    ASSERT_TRUE(lm.s) << lm.error;
    EXPECT_EQ(lm.s->param_type, c.param_type);
    EXPECT_EQ(lm.s->d_model, 16);
    EXPECT_EQ(lm.s->n_head, 4);
    EXPECT_EQ(lm.s->n_head_kv, 2);
    EXPECT_EQ(lm.s->d_key, 4);
    EXPECT_EQ(lm.s->d_inner, 12);
    EXPECT_EQ(lm.s->decoder.n_ctx, 32);
    EXPECT_EQ(lm.s->vocab_size, 266);
    EXPECT_EQ(lm.s->ln_eps, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Layout,
    testing::Values(layout_case{"f32", {F32, F32, true}, WZ_TYPE_F32},
                    layout_case{"f16", {F16, F32, true}, WZ_TYPE_F16},
                    layout_case{"bf16", {BF16, F32, true}, WZ_TYPE_BF16},
                    layout_case{"bf16_norms", {BF16, BF16, true}, WZ_TYPE_BF16},
                    layout_case{"f16_tied", {F16, F16, false}, WZ_TYPE_F16}),
    [](const testing::TestParamInfo<layout_case>& i) { return std::string(i.param.name); });

// Parts of one matrix in different types are stacked in f32, exactly.
TEST(Gguf2wz, MixedTypesStackInF32) {
    gguf_builder b = tiny_llama({F16, F32, true});
    gguf_builder::tensor* k = b.find("blk.1.attn_k.weight");
    k->type = BF16;
    k->data = random_elements(BF16, 16 * 8, 99);
    temp_dir dir;
    const std::string in = dir / "mixed.gguf", out = dir / "mixed.bin";
    const std::string bytes = b.bytes();
    write_file(in, bytes);
    ASSERT_EQ(gguf_to_model(in.c_str(), out.c_str()), "");
    const model_file m = read_model(out);
    expect_model_matches(m, gguf_read(bytes), 2);
    EXPECT_EQ(m.tensors.at("h1/attn/c_attn/w").type, WZ_TYPE_F32);
    EXPECT_EQ(m.tensors.at("h0/attn/c_attn/w").type, WZ_TYPE_F16);
    loaded_model lm(out);
    ASSERT_TRUE(lm.s) << lm.error;
    EXPECT_EQ(lm.s->param_type, WZ_TYPE_F32);
}

// With an alignment of 1 the tensors' data may start at any byte.
TEST(Gguf2wz, UnalignedData) {
    gguf_builder b = tiny_llama();
    b.u32("general.alignment", 1);
    b.alignment = 1;
    b.gap = 1;
    temp_dir dir;
    const std::string in = dir / "odd.gguf", out = dir / "odd.bin";
    const std::string bytes = b.bytes();
    write_file(in, bytes);
    ASSERT_EQ(gguf_to_model(in.c_str(), out.c_str()), "");
    gguf_read g(bytes, 1);
    expect_model_matches(read_model(out), g, 2);
}

// Rotary settings reach the configuration.
TEST(Gguf2wz, RotarySettings) {
    gguf_builder b = tiny_llama();
    b.u32("llama.rope.dimension_count", 2);
    b.f32("llama.rope.freq_base", 500000.0f);
    b.str("llama.rope.scaling.type", "linear");
    b.f32("llama.rope.scaling.factor", 4.0f);
    temp_dir dir;
    const std::string in = dir / "rope.gguf", out = dir / "rope.bin";
    write_file(in, b.bytes());
    ASSERT_EQ(gguf_to_model(in.c_str(), out.c_str()), "");
    loaded_model lm(out);
    ASSERT_TRUE(lm.s) << lm.error;
    EXPECT_EQ(lm.s->d_rotary, 2);
    EXPECT_EQ(lm.s->rotary_neox, 0);
    EXPECT_EQ(lm.s->rotary_base, 500000.0f);
    EXPECT_EQ(lm.s->rotary_scale, 4.0f);
}

// The embedded vocabulary: the ids of the GGUF file, byte fallback.
TEST(Gguf2wz, VocabularyKeepsTheIds) {
    temp_dir dir;
    const std::string in = dir / "tiny.gguf", out = dir / "tiny.bin";
    const std::string bytes = tiny_llama().bytes();
    write_file(in, bytes);
    ASSERT_EQ(gguf_to_model(in.c_str(), out.c_str()), "");
    loaded_model lm(out);
    ASSERT_TRUE(lm.s) << lm.error;
    text_tokenizer* tok = trf_load_tokenizer(lm.s);
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->n_vocab, 266);
    EXPECT_EQ(tok->byte_base_id, 3);
    // " ab" is a piece (264); "ba" falls back to "b" "a"; "c" to its byte.
    EXPECT_EQ(encode(tok, " ab ba c"), (std::vector<int>{264, 265, 260, 259, 3 + 'c'}));
    const gguf_read g(bytes);
    for (const std::string text : {" ab ba c", "abab", " \xc3\xa9", "  a"})
        EXPECT_EQ(encode(tok, text), spm_reference(g, text)) << text;
    tokenizer_free(tok);
}

// ---- Refusals ----

struct refusal_case {
    const char* name;
    std::function<std::string()> make;  // the GGUF bytes
    const char* message;                // a part of the message
};

std::string tiny_with(const std::function<void(gguf_builder&)>& change) {
    gguf_builder b = tiny_llama();
    change(b);
    return b.bytes();
}

const refusal_case refusal_cases[] = {
    {"empty", [] { return std::string(); }, "not a GGUF file"},
    {"magic", [] { std::string s = tiny_llama().bytes(); s[3] = 'L'; return s; }, "not a GGUF file"},
    {"version1", [] { return tiny_with([](gguf_builder& b) { b.version = 1; }); },
     "GGUF version 1 is not supported"},
    {"big_endian", [] { return tiny_with([](gguf_builder& b) { b.version = 3u << 24; }); },
     "big-endian GGUF files are not supported"},
    {"architecture", [] { return tiny_with([](gguf_builder& b) { b.str("general.architecture", "gpt2"); }); },
     "architecture 'gpt2' is not supported (llama expected)"},
    {"control_bytes", [] { return tiny_with([](gguf_builder& b) { b.str("general.architecture", "x\x1b[2J\n"); }); },
     "architecture 'x\\x1B[2J\\x0A' is not supported (llama expected)"},
    {"no_architecture", [] { return tiny_with([](gguf_builder& b) { b.remove("general.architecture"); }); },
     "missing metadata key general.architecture"},
    {"quantized",
     [] {
         return tiny_with([](gguf_builder& b) {
             gguf_builder::tensor* t = b.find("blk.1.ffn_down.weight");
             t->type = Q8_0;
             t->data.assign(16 * 34 / 32 * 12, '\1');
         });
     },
     "tensor blk.1.ffn_down.weight has element type q8_0; only f32, f16 and bf16 tensors can be imported"},
    {"unknown_type",
     [] { return tiny_with([](gguf_builder& b) { b.find("blk.1.ffn_down.weight")->type = 57005; }); },
     "tensor blk.1.ffn_down.weight has element type 57005; only f32, f16 and bf16 tensors can be imported"},
    {"missing_tensor",
     [] { return tiny_with([](gguf_builder& b) { std::erase_if(b.tensors, [](auto& t) { return t.name == "blk.1.ffn_up.weight"; }); }); },
     "missing tensor blk.1.ffn_up.weight"},
    {"extra_tensor",
     [] { return tiny_with([](gguf_builder& b) { b.tensors.push_back({"rope_freqs.weight", {2}, F32, std::string(8, '\0')}); }); },
     "tensor rope_freqs.weight has no place in a llama model"},
    {"shape",
     [] { return tiny_with([](gguf_builder& b) { b.find("blk.0.attn_k.weight")->dims = {8, 16}; }); },
     "tensor blk.0.attn_k.weight has the shape [8, 16]; [16, 8] expected"},
    {"experts", [] { return tiny_with([](gguf_builder& b) { b.u32("llama.expert_count", 8); }); },
     "mixture-of-experts models are not supported"},
    {"heads", [] { return tiny_with([](gguf_builder& b) { b.u32("llama.attention.head_count_kv", 3); }); },
     "not a multiple of the key/value head count 3"},
    {"rope_scaling", [] { return tiny_with([](gguf_builder& b) { b.str("llama.rope.scaling.type", "yarn"); }); },
     "rotary scaling 'yarn' is not supported"},
    {"tokenizer_model", [] { return tiny_with([](gguf_builder& b) { b.str("tokenizer.ggml.model", "gpt2"); }); },
     "vocabulary model 'gpt2' is not supported"},
    {"no_vocabulary", [] { return tiny_with([](gguf_builder& b) { b.remove("tokenizer.ggml.model"); }); },
     "no vocabulary"},
    {"bos",
     [] { return tiny_with([](gguf_builder& b) { b.u32("tokenizer.ggml.bos_token_id", 2); }); },
     "the begin-of-text token (id 2) is '</s>'; '<s>' expected"},
    {"tab_in_token",
     [] {
         return tiny_with([](gguf_builder& b) {
             std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
             for (int i = 0; i < 256; i++) {
                 char p[8];
                 snprintf(p, sizeof p, "<0x%02X>", i);
                 tokens.push_back(p);
             }
             for (const auto& w : tiny_words) tokens.push_back(w);
             tokens[262] = "a\tb";
             b.strs("tokenizer.ggml.tokens", tokens);
         });
     },
     "token 262 holds a line feed, tab or NUL"},
    {"user_defined_type",
     [] {
         return tiny_with([](gguf_builder& b) {
             std::vector<int> types = {2, 3, 3};
             types.resize(259, 6);
             types.resize(266, 1);
             types[265] = 4;
             b.i32s("tokenizer.ggml.token_type", types);
         });
     },
     "has token type 4"},
    {"token_type_range",
     [] {
         return tiny_with([](gguf_builder& b) {
             std::string v;
             gguf_builder::put(v, 12, 4);
             gguf_builder::put(v, 266, 8);
             for (int i = 0; i < 266; i++) gguf_builder::put(v, std::bit_cast<uint64_t>(i == 7 ? 1e300 : 1.0), 8);
             b.set("tokenizer.ggml.token_type", 9, v);
         });
     },
     "token 7 has an invalid token type"},
    {"token_count",
     [] { return tiny_with([](gguf_builder& b) { b.f32s("tokenizer.ggml.scores", std::vector<float>(10)); }); },
     "the vocabulary has 266 tokens but 10 scores"},
    {"duplicate_key", [] { return tiny_with([](gguf_builder& b) { b.kvs.push_back(b.kvs[0]); }); },
     "metadata key general.architecture appears twice"},
    {"data_offset",
     [] {
         gguf_builder b = tiny_llama();
         std::string s = b.bytes();
         return s.substr(0, s.size() - 1);
     },
     "truncated file (data of "},
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, ClearMessageAndNoOutput) {
    const refusal_case& c = GetParam();
    temp_dir dir;
    const std::string in = dir / "in.gguf", out = dir / "out.bin";
    const std::string bytes = c.make();
    write_file(in, bytes);
    const std::string error = gguf_to_model(in.c_str(), out.c_str());
    EXPECT_EQ(error.rfind(in + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(dir.files(), std::vector<std::string>{"in.gguf"});
    EXPECT_EQ(gguf_check((const uint8_t*)bytes.data(), bytes.size()), error.substr(in.size() + 2));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Refusal, testing::ValuesIn(refusal_cases),
                         [](const testing::TestParamInfo<refusal_case>& i) {
                             return std::string(i.param.name);
                         });

// Every truncation of a valid file is refused, without reading past it.
TEST(Gguf2wz, EveryTruncationIsRefused) {
    const std::string bytes = tiny_llama({F16, F32, true}).bytes();
    ASSERT_EQ(gguf_check((const uint8_t*)bytes.data(), bytes.size()), "");
    for (size_t n = 0; n < bytes.size(); n += n < 8192 ? 1 : 61) {
        // A copy of exactly n bytes, so that reading past it is caught.
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + (ptrdiff_t)n);
        const std::string error = gguf_check(part.data(), part.size());
        ASSERT_NE(error, "") << n;
        ASSERT_TRUE(error.find("truncated") != std::string::npos || error.find("not a GGUF") != std::string::npos)
            << n << ": " << error;
    }
}

// ---- The program ----

TEST(Gguf2wzProgram, Usage) {
    std::string err;
    EXPECT_EQ(run_gguf2wz({}, &err), 1);
    EXPECT_EQ(err.rfind("usage: gguf2wz input.gguf output_file\n", 0), 0u) << err;
    EXPECT_EQ(run_gguf2wz({"a"}, &err), 1);
    EXPECT_EQ(err.rfind("usage: gguf2wz", 0), 0u) << err;
}

TEST(Gguf2wzProgram, RefusesWithItsNameAndLeavesNothing) {
    temp_dir dir;
    const std::string in = dir / "q.gguf", out = dir / "q.bin";
    write_file(in, tiny_with([](gguf_builder& b) {
                   gguf_builder::tensor* t = b.find("blk.0.attn_q.weight");
                   t->type = Q8_0;
                   t->data.assign(16 / 32 * 34 * 16 + 34 * 16, '\1');
               }));
    std::string err;
    EXPECT_EQ(run_gguf2wz({in, out}, &err), 1);
    EXPECT_EQ(err, "gguf2wz: " + in +
                       ": tensor blk.0.attn_q.weight has element type q8_0; only f32, f16 and bf16 "
                       "tensors can be imported\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"q.gguf"});

    EXPECT_EQ(run_gguf2wz({dir / "absent.gguf", out}, &err), 1);
    EXPECT_EQ(err, "gguf2wz: " + (dir / "absent.gguf") + ": No such file or directory\n");
}

TEST(Gguf2wzProgram, OutputProblems) {
    temp_dir dir;
    const std::string in = dir / "tiny.gguf";
    const std::string bytes = tiny_llama().bytes();
    write_file(in, bytes);
    std::string err;
    // The output may not replace the input.
    EXPECT_EQ(run_gguf2wz({in, in}, &err), 1);
    EXPECT_EQ(err, "gguf2wz: " + in + ": the output file is the input file\n");
    EXPECT_EQ(read_file(in), bytes);
    // A name the system cannot take (a part over 255 bytes), refused before
    // anything is converted.
    const std::string too_long = dir / (std::string(256, 'n') + ".bin");
    EXPECT_EQ(run_gguf2wz({in, too_long}, &err), 1);
    EXPECT_EQ(err, "gguf2wz: " + too_long + ": File name too long\n");
    // A folder that does not exist.
    const std::string missing = dir / "no/such/folder/out.bin";
    EXPECT_EQ(run_gguf2wz({in, missing}, &err), 1);
    EXPECT_EQ(err, "gguf2wz: " + missing + ": No such file or directory\n");
    // An existing folder in the output's place.
    fs::create_directory(dir / "taken");
    EXPECT_EQ(run_gguf2wz({in, dir / "taken"}, &err), 1);
    EXPECT_NE(err.find("taken: "), std::string::npos) << err;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"taken", "tiny.gguf"}));
    // An existing file is replaced whole.
    write_file(dir / "old.bin", "old");
    EXPECT_EQ(run_gguf2wz({in, dir / "old.bin"}, &err), 0) << err;
    EXPECT_GT(fs::file_size(dir / "old.bin"), 1000u);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"old.bin", "taken", "tiny.gguf"}));
    // A write that fails half-way (the file size limit) keeps the old file.
    const std::string before = read_file(dir / "old.bin");
    EXPECT_EQ(run_gguf2wz({in, dir / "old.bin"}, &err, 4096), 1);
    EXPECT_EQ(err, "gguf2wz: " + (dir / "old.bin") + ": write error: File too large\n");
    EXPECT_EQ(read_file(dir / "old.bin"), before);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"old.bin", "taken", "tiny.gguf"}));
}

// An allocation that fails ends the run with "gguf2wz: out of memory",
// status 1, and leaves no partial output: C++ allocations of every size
// from 1 kB up to 10 MB (a stand-in allocation function preloaded into the
// program), and any allocation under an address-space limit. The model's
// embeddings take 11 MB each.
TEST(Gguf2wzProgram, FailedAllocationIsOutOfMemory) {
#if ZQ_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator cannot be preceded by another, nor run in a small "
                    "address space";
#else
    temp_dir dir;
    const std::string in = dir / "big.gguf", out = dir / "out.bin";
    tiny_options o;
    o.extra_tokens = 180000;
    write_file(in, tiny_llama(o).bytes());
    const std::string preload = std::string(ZQ_BINARY_DIR) + "/lib/libzq_new_fails.so";
    struct oom_case {
        const char* fails_from;  // ZQ_NEW_FAILS_FROM, or null
        rlim_t address_space;    // bytes, or 0
    };
    const oom_case cases[] = {
        {"1024", 0}, {"32768", 0}, {"1048576", 0}, {"10485760", 0}, {nullptr, rlim_t(30) << 20},
    };
    for (const oom_case& c : cases) {
        SCOPED_TRACE(c.fails_from ? c.fails_from : std::to_string(c.address_space));
        if (c.fails_from) {
            setenv("LD_PRELOAD", preload.c_str(), 1);
            setenv("ZQ_NEW_FAILS_FROM", c.fails_from, 1);
        }
        std::string err;
        const int status = run_gguf2wz({in, out}, &err, 0, false, c.address_space);
        unsetenv("LD_PRELOAD");
        unsetenv("ZQ_NEW_FAILS_FROM");
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "gguf2wz: out of memory\n");
        EXPECT_EQ(dir.files(), std::vector<std::string>{"big.gguf"});
    }
    // Without a limit the same file converts.
    std::string err;
    EXPECT_EQ(run_gguf2wz({in, out}, &err), 0) << err;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"big.gguf", "out.bin"}));
#endif
}

// What each kind of existing output name becomes: the rule shared with
// wzrecast.
TEST(Gguf2wzProgram, OutputRule) {
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string in = dir / "tiny.gguf";
    write_file(in, tiny_llama().bytes());
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    std::string err;
    // A link: its target is replaced, the link stays.
    write_file(dir / "target.bin", "old");
    fs::create_symlink("target.bin", dir / "link.bin");
    EXPECT_EQ(run_gguf2wz({in, dir / "link.bin"}, &err), 0) << err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_GT(fs::file_size(dir / "target.bin"), 1000u);
    // A FIFO is written directly.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    std::string through;
    std::thread reader([&] { through = read_file(dir / "fifo"); });
    EXPECT_EQ(run_gguf2wz({in, dir / "fifo"}, &err), 0) << err;
    // A reader still waiting for a writer (the FIFO was not written) ends.
    const int unblock = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    reader.join();
    EXPECT_EQ(through.rfind("WZPARAMS", 0), 0u);
    EXPECT_GT(through.size(), 1000u);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    // A device (our own node of /dev/null) is written directly and stays.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(run_gguf2wz({in, dir / "null"}, &err), 0) << err;
        EXPECT_TRUE(fs::is_character_file(dir / "null"));
    }
    // A write-protected file is refused, as cp refuses it.
    write_file(dir / "protected.bin", "keep");
    ASSERT_EQ(chmod((dir / "protected.bin").c_str(), 0444), 0);
    const int status = run_gguf2wz({in, dir / "protected.bin"}, &err, 0, true);
    if (status == 125) GTEST_SKIP() << "the build folder is closed to the unprivileged user";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "gguf2wz: " + (dir / "protected.bin") + ": Permission denied\n");
    EXPECT_EQ(read_file(dir / "protected.bin"), "keep");
    std::vector<std::string> expected = {"fifo", "link.bin", "protected.bin", "target.bin", "tiny.gguf"};
    if (fs::exists(dir / "null")) expected.insert(expected.begin() + 2, "null");
    EXPECT_EQ(dir.files(), expected);
}

// The input written over, cut short or emptied while the program converts
// it: the run ends with a read error naming the input, status 1, and leaves
// nothing. The output is a FIFO of one page, so the program stops in its
// first writes until the change is made.
TEST(Gguf2wzProgram, InputChangedDuringTheConversionIsAReadError) {
    const std::string bytes = tiny_llama().bytes();
    struct change_case {
        const char* name;
        off_t size;        // the input's new size (-1: written over, same size)
        bool time_back;    // its modification time put back after the write
        const char* ends;  // the message after "gguf2wz: <input>: "
    };
    const change_case cases[] = {
        {"emptied", 0, false, "truncated file (data of "},
        {"cut", off_t(bytes.size() / 2), false, "truncated file (data of "},
        {"written_over", -1, false, "the file changed while it was read\n"},
        {"written_over_time_back", -1, true, "the file changed while it was read\n"},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string in = dir / "tiny.gguf", fifo = dir / "fifo", err_path = dir / "stderr";
        write_file(in, bytes);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        // Open for reading first (no writer yet: no end of file reported),
        // with the smallest buffer.
        const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(rd, 0);
        ASSERT_GT(fcntl(rd, F_SETPIPE_SZ, 4096), 0);
        std::vector<char*> argv = {(char*)GGUF2WZ_PROGRAM, (char*)in.c_str(), (char*)fifo.c_str(), nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e < 0 || dup2(e, 2) < 0) _exit(127);
            execv(GGUF2WZ_PROGRAM, argv.data());
            _exit(127);
        }
        // The first bytes of the output: the input's header was read.
        struct pollfd pfd = {rd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 60000), 1);
        if (c.size >= 0) {
            ASSERT_EQ(truncate(in.c_str(), c.size), 0);
        } else {
            const int w = open(in.c_str(), O_WRONLY);
            struct stat before;
            ASSERT_EQ(fstat(w, &before), 0);
            // The change time must move even where the system stamps at
            // the coarse clock's tick.
            for (struct timespec now;;) {
                clock_gettime(CLOCK_REALTIME_COARSE, &now);
                if (now.tv_sec > before.st_ctim.tv_sec ||
                    (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec))
                    break;
                usleep(1000);
            }
            const std::string other(bytes.size(), '\x5a');
            ASSERT_EQ(pwrite(w, other.data(), other.size(), 0), (ssize_t)other.size());
            if (c.time_back) {
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(futimens(w, times), 0);
            }
            close(w);
        }
        std::string through;
        for (;;) {
            char buf[4096];
            const ssize_t n = read(rd, buf, sizeof buf);
            if (n > 0) {
                through.append(buf, (size_t)n);
            } else if (n == 0) {
                break;
            } else {
                ASSERT_EQ(errno, EAGAIN);
                poll(&pfd, 1, 1000);
            }
        }
        close(rd);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string err = read_file(err_path);
        const std::string start = "gguf2wz: " + in + ": " + c.ends;
        EXPECT_EQ(err.compare(0, start.size(), start), 0) << err;
        EXPECT_LT(through.size(), bytes.size()) << "the output was not cut short";
        fs::remove(err_path);
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"fifo", "tiny.gguf"}));
    }
}

// Signals ignored when the program starts (nohup; a script's background
// job ignores SIGINT) stay ignored: the import goes on. It waits here for
// a reader of its FIFO output, so the signals surely arrive mid-run.
TEST(Gguf2wzProgram, IgnoredSignalsStayIgnored) {
    temp_dir dir;
    const std::string in = dir / "tiny.gguf", fifo = dir / "fifo";
    write_file(in, tiny_llama().bytes());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    std::vector<char*> argv = {(char*)GGUF2WZ_PROGRAM, (char*)in.c_str(), (char*)fifo.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        execv(GGUF2WZ_PROGRAM, argv.data());
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGHUP);
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended by a signal it ignored: status " << status;
    const std::string through = read_file(fifo);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(through.rfind("WZPARAMS", 0), 0u);
}

}  // namespace
