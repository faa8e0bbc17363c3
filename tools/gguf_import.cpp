// gguf_import: llama-architecture GGUF files to our model files.
//
// GGUF (little-endian): "GGUF", u32 version (2 or 3), u64 tensor count, u64
// metadata count; metadata entries (string key, u32 type, value); tensor
// infos (string name, u32 dimension count, u64 dimensions innermost first,
// u32 element type, u64 data offset); the data section at the next multiple
// of general.alignment (32 by default). A GGUF weight matrix has the input
// size innermost: the transpose of our (outputs, inputs) layout.
#include "gguf_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "json.h"
#include "wz.h"

namespace {

// Reads a whole GGUF file into memory, checks it and writes the same model under our tensor names
// and layout. parse() walks the bytes once with a reader, then resolves the tensors to pointers
// into those bytes; import() turns the metadata into a JSON configuration and passes the tensors
// to a writer, which converts them to floats and transposes the matrices. The helpers report bad
// input by throwing gguf_error, and gguf_import() turns that into the returned message. The parsed
// file has to stay alive and unchanged until the last tensor is written.
struct gguf_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The type decides which field is filled, and the others keep their defaults. Looking up a string
// key as a number therefore gives 0, and a number as a string gives "".
struct gguf_value {
    int type = -1;
    double number = 0;                 // every numeric and bool type
    std::string str;                   // type 8
    std::vector<double> numbers;       // arrays of numbers
    std::vector<std::string> strings;  // arrays of strings
};

struct gguf_tensor {
    std::vector<uint64_t> dims;  // innermost first
    uint32_t type = 0;
    uint64_t offset = 0;
    // Set by parse() once the start of the data section is known; points into gguf_file::bytes and
    // owns nothing.
    const unsigned char* data = nullptr;
};

struct gguf_file {
    // Must not change after parse(), since the tensors point into it. A copy of the struct would
    // still have pointers into the original's bytes.
    std::string bytes;
    std::map<std::string, gguf_value> meta;
    std::map<std::string, gguf_tensor> tensors;
};

// A cursor over borrowed bytes. Reads go through need(), which keeps at_ no greater than n_, so
// the other methods need no bounds checks of their own.
class reader {
public:
    explicit reader(const std::string& b) : p_((const unsigned char*)b.data()), n_(b.size()) {}
    size_t pos() const { return at_; }
    const unsigned char* need(size_t k) {
        // Comparing with what is left avoids the overflow that at_ + k could have for a huge k; n_
        // - at_ cannot go below zero.
        if (k > n_ - at_) throw gguf_error("truncated file");
        const unsigned char* r = p_ + at_;
        at_ += k;
        return r;
    }
    uint64_t u(int bytes) {
        const unsigned char* q = need((size_t)bytes);
        uint64_t v = 0;
        // Goes from the last byte to the first, so the result does not depend on the host's byte
        // order: the bytes 02 01 give 1 << 8 | 2 = 258.
        for (int i = bytes - 1; i >= 0; i--) v = v << 8 | q[i];
        return v;
    }
    std::string str() {
        const uint64_t len = u(8);
        // Checks the full 64-bit length before the casts below can shorten it; need() then does
        // the exact check against the bytes left.
        if (len > n_) throw gguf_error("truncated file");
        return std::string((const char*)need((size_t)len), (size_t)len);
    }

private:
    const unsigned char* p_;
    size_t n_, at_ = 0;
};

double scalar(reader& r, uint32_t type) {
    auto sign = [](uint64_t v, int bits) {
        // Moves the sign bit up to bit 63 and scales back down. For the 8-bit value 0xFF the shift
        // is 56, which gives -2^56, and dividing by 2^56 leaves -1.
        return (double)(int64_t)(v << (64 - bits)) / std::ldexp(1.0, 64 - bits);
    };
    // Strings (8) and arrays (9) are handled by parse(). An array of arrays arrives here with type
    // 9 and is refused by the default case.
    switch (type) {
    case 0: return (double)r.u(1);
    case 1: return sign(r.u(1), 8);
    case 2: return (double)r.u(2);
    case 3: return sign(r.u(2), 16);
    case 4: return (double)r.u(4);
    case 5: return sign(r.u(4), 32);
    case 6: {
        const uint32_t b = (uint32_t)r.u(4);
        float f;
        memcpy(&f, &b, 4);
        return f;
    }
    case 7: return (double)r.u(1);
    // A double holds whole numbers exactly up to 2^53, so larger 64-bit values are rounded.
    case 10: return (double)r.u(8);
    case 11: return (double)(int64_t)r.u(8);
    case 12: {
        const uint64_t b = r.u(8);
        double d;
        memcpy(&d, &b, 8);
        return d;
    }
    default: throw gguf_error("unknown metadata type " + std::to_string(type));
    }
}

gguf_file parse(std::string bytes) {
    gguf_file g;
    g.bytes = std::move(bytes);
    // The reader keeps a pointer to the string's buffer, so it is made only after the bytes have
    // moved to their final place.
    reader r(g.bytes);
    if (memcmp(r.need(4), "GGUF", 4) != 0) throw gguf_error("not a GGUF file");
    const uint64_t version = r.u(4);
    if (version != 2 && version != 3) throw gguf_error("unsupported version");
    const uint64_t n_tensors = r.u(8), n_meta = r.u(8);
    // Each entry takes at least one byte, so a count above the file size cannot be true. This
    // bounds the loops before they start.
    if (n_tensors > g.bytes.size() || n_meta > g.bytes.size()) throw gguf_error("truncated file");
    for (uint64_t i = 0; i < n_meta; i++) {
        const std::string key = r.str();
        gguf_value v;
        v.type = (int)r.u(4);
        if (v.type == 8) {
            v.str = r.str();
        } else if (v.type == 9) {
            const uint32_t et = (uint32_t)r.u(4);
            const uint64_t count = r.u(8);
            if (count > g.bytes.size()) throw gguf_error("truncated file");
            for (uint64_t j = 0; j < count; j++) {
                if (et == 8)
                    v.strings.push_back(r.str());
                else
                    v.numbers.push_back(scalar(r, et));
            }
        } else {
            v.number = scalar(r, (uint32_t)v.type);
        }
        // A repeated key replaces the earlier value; repeated tensor names below behave the same
        // way.
        g.meta[key] = std::move(v);
    }
    for (uint64_t i = 0; i < n_tensors; i++) {
        const std::string name = r.str();
        gguf_tensor t;
        const uint64_t n_dims = r.u(4);
        if (n_dims < 1 || n_dims > 4) throw gguf_error("bad dimensions of " + name);
        for (uint64_t d = 0; d < n_dims; d++) t.dims.push_back(r.u(8));
        t.type = (uint32_t)r.u(4);
        t.offset = r.u(8);
        g.tensors[name] = t;
    }
    uint64_t align = 32;
    if (auto it = g.meta.find("general.alignment"); it != g.meta.end())
        align = (uint64_t)it->second.number;
    if (align == 0) throw gguf_error("bad alignment");
    // Rounds the end of the tensor infos up to a multiple of align: at position 100 with align 32,
    // 131 / 32 * 32 gives 128. A position that is already a multiple stays as it is.
    const uint64_t data_start = (r.pos() + align - 1) / align * align;
    for (auto& [name, t] : g.tensors) {
        uint64_t n = 1;
        for (uint64_t d : t.dims) {
            if (d == 0 || d > g.bytes.size()) throw gguf_error("bad dimensions of " + name);
            n *= d;
        }
        // The types accepted here must match those that floats() can read, and item must be the
        // bytes it takes per element.
        uint64_t item = 0;
        if (t.type == 0)
            item = 4;
        else if (t.type == 1 || t.type == 30)
            item = 2;
        else
            throw gguf_error("unsupported element type " + std::to_string(t.type) + " of " +
                             name);
        if (n > g.bytes.size() || data_start + t.offset > g.bytes.size() ||
            n * item > g.bytes.size() - data_start - t.offset)
            throw gguf_error("truncated data of " + name);
        t.data = (const unsigned char*)g.bytes.data() + data_start + t.offset;
    }
    return g;
}

// Splits the half into 1 sign bit, 5 exponent bits and 10 mantissa bits. 0x3C00 has exponent 15
// and mantissa 0, so the result is 1024 * 2^(15 - 25) = 1.
float half_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h >> 15) << 31;
    const int exp = h >> 10 & 31;
    const uint32_t mant = h & 1023;
    float f;
    // Exponent 0 means zero or a subnormal, which has no implied leading 1: 0x0001 becomes 2^-24.
    if (exp == 0)
        f = std::ldexp((float)mant, -24);
    else if (exp == 31)
        f = mant ? NAN : INFINITY;
    else
        f = std::ldexp((float)(mant | 1024), exp - 25);
    uint32_t b;
    memcpy(&b, &f, 4);
    // The sign is set as a bit after the magnitude is built, so 0x8000 comes out as negative zero.
    b |= sign;
    memcpy(&f, &b, 4);
    return f;
}

// The elements of a tensor as floats, innermost first.
std::vector<float> floats(const gguf_tensor& t) {
    // Relies on parse() having checked that the data covers the product of the dimensions.
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    std::vector<float> v((size_t)n);
    for (size_t i = 0; i < v.size(); i++) {
        if (t.type == 0) {
            // The data need not be aligned for a float, hence memcpy() and not a cast pointer.
            memcpy(&v[i], t.data + 4 * i, 4);
        } else {
            const uint16_t h = (uint16_t)(t.data[2 * i] | t.data[2 * i + 1] << 8);
            if (t.type == 1) {
                v[i] = half_to_float(h);
            } else {
                // Type 30 is the upper half of a 32-bit float, so the lower 16 bits are zero:
                // 0x3F80 becomes 0x3F800000, which is 1.
                const uint32_t b = (uint32_t)h << 16;
                memcpy(&v[i], &b, 4);
            }
        }
    }
    return v;
}

// The reference points into the map, so callers may keep its address as long as g lives.
const gguf_tensor& tensor(const gguf_file& g, const std::string& name) {
    auto it = g.tensors.find(name);
    if (it == g.tensors.end()) throw gguf_error("missing tensor " + name);
    return it->second;
}

const gguf_value& meta(const gguf_file& g, const std::string& key) {
    auto it = g.meta.find(key);
    if (it == g.meta.end()) throw gguf_error("missing key " + key);
    return it->second;
}

int meta_int(const gguf_file& g, const std::string& key) {
    const double v = meta(g, key).number;
    // Written as a negated range so that NaN fails too. The lower bound of 1 also catches keys
    // that hold no number, and it keeps the later division by the head count from dividing by
    // zero.
    if (!(v >= 1 && v <= 1 << 30)) throw gguf_error("bad value of " + key);
    return (int)v;
}

// Writes our matrix (n_out, n_in) from GGUF matrices (n_in innermost),
// stacked along the outputs.
struct writer {
    FILE* f;
    wz_device* cpu;

    // The product of dims must equal v.size(), because the copy below takes its length from v and
    // the tensor its size from dims.
    void put(const std::string& name, const std::vector<float>& v, std::vector<int64_t> dims) {
        wz_tensor* t = wz_new_tensor(cpu, WZ_TYPE_F32, (int)dims.size(), dims.data());
        memcpy(wz_tensor_get_ptr(t), v.data(), v.size() * sizeof(float));
        const int r = wz_save_param(f, t, name.c_str());
        // Freed before the result is looked at, so that the throw does not leak the tensor.
        wz_free_tensor(t);
        if (r != 0) throw gguf_error("write error");
    }

    void vector(const std::string& name, const gguf_tensor& t, int64_t n) {
        if (t.dims.size() != 1 || (int64_t)t.dims[0] != n) throw gguf_error("bad shape for " + name);
        put(name, floats(t), {n});
    }

    void matrix(const std::string& name, const std::vector<const gguf_tensor*>& parts,
                int64_t n_in) {
        // A first pass checks the shapes and adds up the rows, since the stride n_out must be
        // known before any element can be placed.
        int64_t n_out = 0;
        for (const gguf_tensor* p : parts) {
            if (p->dims.size() != 2 || (int64_t)p->dims[0] != n_in)
                throw gguf_error("bad shape for " + name);
            n_out += (int64_t)p->dims[1];
        }
        std::vector<float> out((size_t)(n_out * n_in));
        int64_t row = 0;
        for (const gguf_tensor* p : parts) {
            const std::vector<float> v = floats(*p);
            const int64_t rows = (int64_t)p->dims[1];
            // Transposes one part into its band of rows. With n_in = 2 and three parts of one row
            // each, n_out is 3, and the second part (row = 1) puts its element i = 1 at 1 + 3 * 1
            // = 4.
            for (int64_t o = 0; o < rows; o++)
                for (int64_t i = 0; i < n_in; i++)
                    out[(size_t)(row + o + n_out * i)] = v[(size_t)(i + n_in * o)];
            row += rows;
        }
        put(name, out, {n_out, n_in});
    }
};

// The SentencePiece vocabulary file of the GGUF tokens and scores.
std::string vocabulary(const gguf_file& g) {
    if (meta(g, "tokenizer.ggml.model").str != "llama")
        throw gguf_error("tokenizer model is not llama");
    const gguf_value& tokens = meta(g, "tokenizer.ggml.tokens");
    const gguf_value& scores = meta(g, "tokenizer.ggml.scores");
    if (tokens.strings.size() != scores.numbers.size()) throw gguf_error("bad token scores");
    std::string out = "{\"type\":\"spm_bpe\"}\n";
    for (size_t i = 0; i < tokens.strings.size(); i++) {
        const std::string& p = tokens.strings[i];
        // Tab and line feed separate the fields and lines of this format and are not escaped here,
        // so a token with either would shift everything after it.
        if (p.find('\n') != std::string::npos || p.find('\t') != std::string::npos)
            throw gguf_error("token " + std::to_string(i) + " holds a tab or line feed");
        char sc[40];
        // Nine significant digits are enough to get a 32-bit float back unchanged.
        snprintf(sc, sizeof sc, "\t%.9g\n", scores.numbers[i]);
        out += p + sc;
    }
    return out;
}

struct context_holder {
    wz_context* ctx;
    ~context_holder() { wz_context_end(ctx); }
};

// Metadata and vocabulary are checked before the output is opened, so a file refused for those
// leaves out_path untouched. Tensors are looked up and checked one by one as they are written.
std::string import(const gguf_file& g, const char* out_path, const gguf_import_options& o) {
    const std::string arch = meta(g, "general.architecture").str;
    if (arch != "llama") throw gguf_error("architecture '" + arch + "' is not llama");
    const int d_model = meta_int(g, "llama.embedding_length");
    const int n_layer = meta_int(g, "llama.block_count");
    const int n_head = meta_int(g, "llama.attention.head_count");
    // Without this key each head has its own key and value, so the count equals n_head.
    const int n_head_kv = g.meta.count("llama.attention.head_count_kv")
                              ? meta_int(g, "llama.attention.head_count_kv")
                              : n_head;
    const int d_inner = meta_int(g, "llama.feed_forward_length");
    const int n_ctx = meta_int(g, "llama.context_length");
    // The mere presence of the key is refused, whatever its value.
    if (g.meta.count("llama.expert_count")) throw gguf_error("experts are not supported");
    if (d_model % n_head != 0) throw gguf_error("d_model is not a multiple of the head count");
    const int d_key = d_model / n_head;
    const std::string vocab = vocabulary(g);
    const int vocab_size = (int)meta(g, "tokenizer.ggml.tokens").strings.size();

    json_value config = json_make_object();
    // Frees the object on the error paths as well; meta_int() below can still throw.
    std::unique_ptr<json_value, void (*)(json_value*)> config_holder(
        &config, [](json_value* v) { json_free(*v); });
    json_set_property(config, "type", json_make_string("llama"));
    json_set_property(config, "d_model", json_make_int(d_model));
    json_set_property(config, "n_layer", json_make_int(n_layer));
    json_set_property(config, "d_key", json_make_int(d_key));
    json_set_property(config, "n_head", json_make_int(n_head));
    json_set_property(config, "n_head_kv", json_make_int(n_head_kv));
    json_set_property(config, "d_inner", json_make_int(d_inner));
    json_set_property(config, "n_ctx", json_make_int(n_ctx));
    json_set_property(config, "vocab_size", json_make_int(vocab_size));
    if (g.meta.count("llama.rope.dimension_count")) {
        const int rot = meta_int(g, "llama.rope.dimension_count");
        // Written only when part of each head is rotated: 32 of 64 dimensions give 0.5.
        if (rot != d_key) json_set_property(config, "rotary_frac", json_make_double((double)rot / d_key));
    }
    if (g.meta.count("llama.rope.freq_base"))
        json_set_property(config, "rotary_base",
                          json_make_double(meta(g, "llama.rope.freq_base").number));
    if (g.meta.count("llama.attention.layer_norm_rms_epsilon"))
        json_set_property(config, "layer_norm_eps",
                          json_make_double(meta(g, "llama.attention.layer_norm_rms_epsilon").number));
    // floats() has widened all the weights by the time they are written, so this holds for f16
    // input too.
    json_set_property(config, "param_type", json_make_string("f32"));
    char* text = json_to_text(config, nullptr);
    const std::string config_text = text;
    free(text);

    context_holder holder{wz_context_init(1)};
    FILE* f = fopen(out_path, "wb");
    // Problems with the output are returned with its own path; thrown errors get the input path
    // put before them in gguf_import().
    if (!f) return std::string(out_path) + ": " + strerror(errno);
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, fclose);
    if (wz_save_param_header(f, config_text.c_str()) != 0) throw gguf_error("write error");
    writer w{f, wz_new_cpu_device(holder.ctx)};

    const gguf_tensor& embd = tensor(g, "token_embd.weight");
    if (embd.dims.size() != 2 || (int64_t)embd.dims[0] != d_model ||
        (int64_t)embd.dims[1] != vocab_size)
        throw gguf_error("bad shape for token_embd.weight");
    // The embedding already has d_model innermost in both layouts, so it goes straight to put()
    // without the transpose that matrix() does.
    w.put("wte", floats(embd), {d_model, vocab_size});
    w.vector("ln_f/g", tensor(g, "output_norm.weight"), d_model);
    // Models that share the embedding with the output layer have no output.weight. The embedding
    // is then written a second time, transposed, as the projection.
    const gguf_tensor& output =
        g.tensors.count("output.weight") ? tensor(g, "output.weight") : embd;
    w.matrix("proj_f/w", {&output}, d_model);
    for (int i = 0; i < n_layer; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        const std::string h = "h" + std::to_string(i) + "/";
        w.vector(h + "ln_1/g", tensor(g, b + "attn_norm.weight"), d_model);
        // Query, key and value become one matrix in this order. With d_model 288, 6 heads and 3
        // key-value heads, their rows are 288 + 144 + 144 = 576.
        w.matrix(h + "attn/c_attn/w",
                 {&tensor(g, b + "attn_q.weight"), &tensor(g, b + "attn_k.weight"),
                  &tensor(g, b + "attn_v.weight")},
                 d_model);
        w.matrix(h + "attn/c_proj/w", {&tensor(g, b + "attn_output.weight")}, d_model);
        w.vector(h + "ln_2/g", tensor(g, b + "ffn_norm.weight"), d_model);
        // The gate comes first, then the value.
        w.matrix(h + "mlp/c_fc/w", {&tensor(g, b + "ffn_gate.weight"), &tensor(g, b + "ffn_up.weight")},
                 d_model);
        // The only matrix of the layer whose input size is d_inner and not d_model.
        w.matrix(h + "mlp/c_proj/w", {&tensor(g, b + "ffn_down.weight")}, d_inner);
    }
    if (o.embed_tokenizer) {
        wz_tensor* t = wz_new_tensor_1d(w.cpu, WZ_TYPE_U8, (int64_t)vocab.size());
        memcpy(wz_tensor_get_ptr(t), vocab.data(), vocab.size());
        const int r = wz_save_param(f, t, "tokenizer");
        wz_free_tensor(t);
        if (r != 0) throw gguf_error("write error");
    }
    // Brings out errors on data still in the buffer; the result of the fclose() in the file holder
    // is dropped.
    if (fflush(f) != 0) throw gguf_error("write error");
    if (!o.tokenizer_dir.empty()) {
        const std::string dir = o.tokenizer_dir + "/tokenizer";
        // Results are ignored because the directories may already exist; a real failure shows up
        // in the fopen() below. Just the last level of tokenizer_dir is made, so its parent must
        // exist.
        mkdir(o.tokenizer_dir.c_str(), 0777);
        mkdir(dir.c_str(), 0777);
        const std::string path = dir + "/llama_vocab.txt";
        FILE* vf = fopen(path.c_str(), "wb");
        if (!vf) return path + ": " + strerror(errno);
        const bool ok = fwrite(vocab.data(), 1, vocab.size(), vf) == vocab.size();
        // fclose() stands first so that it runs even when the write came up short.
        if (fclose(vf) != 0 || !ok) return path + ": write error";
    }
    return "";
}

}  // namespace

std::string gguf_import(const char* gguf_path, const char* out_path,
                        const gguf_import_options& options) {
    FILE* f = fopen(gguf_path, "rb");
    if (!f) return std::string(gguf_path) + ": " + strerror(errno);
    std::string bytes;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    try {
        // The parsed file is a temporary that lives until import() returns, which keeps the tensor
        // pointers valid throughout.
        return import(parse(std::move(bytes)), out_path, options);
    } catch (const gguf_error& e) {
        return std::string(gguf_path) + ": " + e.what();
    }
}
