// Fuzzes model loading. Byte 0 selects the input form:
//   0: a configuration made from the bytes (type, then one byte per key that
//      chooses absent, a small number, an edge value or a wrong kind), in an
//      otherwise empty model file;
//   1: byte patches of a small generated model file (3-byte patches: 16-bit
//      offset and the byte to XOR in);
//   2: the rest is the configuration text itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "model_maker.h"
#include "transformer.h"

namespace {

struct fixture {
    wz_context* ctx;
    wz_device* cpu;
    std::string path;
    std::string model;  // bytes of a valid small model file
    fixture() {
        wz_set_checked_mode(WZ_CHECKED_OFF);
        ctx = wz_context_init(1);
        cpu = wz_new_cpu_device(ctx);
        path = "/tmp/zq_model_fuzz_" + std::to_string(getpid()) + ".bin";
        mkmodel_options o;
        o.type = "gpt2";
        o.settings = {{"d_model", "8"}, {"n_layer", "1"}, {"d_key", "4"}, {"n_ctx", "8"}};
        o.embed_tokenizer = false;
        mkmodel_write(o, path.c_str());
        FILE* f = fopen(path.c_str(), "rb");
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) model.append(buf, n);
        if (f) fclose(f);
    }
    ~fixture() { unlink(path.c_str()); }
};

// Configurations whose parameters would take more memory than a fuzzer may
// use. Large values themselves are welcome (a layer count of thousands with
// small layers, say): loading must stay within libFuzzer's time budget for
// one input whatever the configuration asks for.
bool too_large(json_value config) {
    trf_state* s = (trf_state*)wz_mallocz(sizeof(trf_state));
    json_value err = trf_read_config(s, config);
    bool big = false;
    if (!json_is_error(err)) {
        // In double precision: the counts may be anything up to INT_MAX.
        const double d = s->d_model, inner = s->d_inner, experts = s->n_mlp_experts;
        const double n_head = s->n_head, n_head_kv = s->n_head_kv, n_ctx = s->decoder.n_ctx;
        const double heads = (n_head + 2 * n_head_kv) * s->d_key;
        const double per_layer = d * (heads + 2 * d + 3 * inner * experts) + d * experts +
                                 n_head * ((double)s->n_rel_buckets + 2 * n_ctx + 256);
        const double layers = (double)s->decoder.n_layer + s->encoder.n_layer + s->codebook_decoder.n_layer;
        const double tables = d * ((double)s->vocab_size + 256 + n_ctx + s->encoder.n_ctx +
                                   s->n_codebooks + s->codebook_dim) +
                              (double)s->n_mels * 3 * d + 3 * d * d;
        big = layers * per_layer + 2 * tables > 4e7;
    }
    json_free(err);
    wz_free(s);
    return big;
}

// A configuration from bytes: the type, then per key a choice.
std::string structured_config(const uint8_t* data, size_t size) {
    static const char* const keys[] = {
        "d_model", "n_layer", "n_encoder_layer", "n_codebooks", "codebook_dim",
        "n_codebook_layer", "d_key", "n_head", "n_head_kv", "rotary_embed", "rotary_frac",
        "rotary_base", "d_inner", "n_ctx", "n_encoder_ctx", "sliding_window", "vocab_size",
        "parallel_residual", "scale_embed", "n_mels", "n_mlp_experts", "n_mlp_experts_per_tok",
        "layer_norm_eps", "data_type", "param_type", "quantize_type", "bf8_quantize",
        "bf4_quantize", "chat_template"};
    static const char* const values[] = {
        "0", "1", "2", "3", "-1", "7", "0.5", "1.5", "-0.25", "true", "false", "null", "\"x\"",
        "\"f32\"", "\"bf16\"", "\"f16\"", "\"bf8\"", "\"bf4\"", "\"bf3\"", "\"bf8l\"",
        "\"gptj\"", "\"gptneox\"", "\"none\"", "\"llama3\"", "2147483647", "16", "64", "[]",
        "300", "4096", "10000", "16384", "100000", "1000000"};
    size_t at = 0;
    auto next = [&]() -> unsigned { return at < size ? data[at++] : 0; };
    std::string text = "{\"type\":\"";
    const char* type = trf_model_type_name((int)(next() % 20));
    text += std::string(type) + "\",\"param_type\":\"f32\"";
    for (const char* key : keys) {
        const unsigned c = next();
        if (c < 64) continue;  // absent
        const char* v = values[c % (sizeof values / sizeof values[0])];
        text += std::string(",\"") + key + "\":" + v;
    }
    return text + "}";
}

void load(fixture& fx) {
    std::string error;
    trf_state* s = trf_try_load_model(fx.ctx, fx.cpu, fx.path.c_str(), nullptr, &error);
    trf_free_model(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture fx;
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    if (mode == 0 || mode == 2) {
        const std::string text = mode == 0 ? structured_config(data + 1, size - 1)
                                           : std::string((const char*)data + 1, size - 1);
        if (text.find('\0') != std::string::npos) return 0;
        json_value config = json_parse(text.c_str());
        const bool skip = json_is_error(config) || too_large(config);
        json_free(config);
        if (skip) return 0;
        FILE* f = fopen(fx.path.c_str(), "wb");
        if (!f) return 0;
        wz_save_param_header(f, text.c_str());
        fclose(f);
    } else {
        std::string bytes = fx.model;  // mode 1
        for (size_t i = 1; i + 3 <= size; i += 3) {
            const size_t at = (size_t)(data[i] | data[i + 1] << 8);
            if (at < bytes.size()) bytes[at] = (char)(bytes[at] ^ data[i + 2]);
        }
        FILE* f = fopen(fx.path.c_str(), "wb");
        if (!f) return 0;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    load(fx);
    return 0;
}
