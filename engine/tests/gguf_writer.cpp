/*
 * Converts a stored model to GGUF entirely in memory before anything reaches the disk.
 * gguf_write_model loads the parameters as f32 through read_weights, fills a gguf_out with
 * metadata and encoded tensors, and has it written at the very end, once no required name turned
 * out to be absent. Shapes and settings come from the trf_state and values from the model file, so
 * both must describe the same model. Matrices are transposed from output-fastest to input-fastest
 * order before encode turns them into their final bytes. Failures come back as message strings.
 */
#include "gguf_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Codes written after a metadata key to say how its value is laid out. An array writes GGUF_ARRAY
// first, then the code of its elements and their count.
enum : uint32_t {
    GGUF_U32 = 4,
    GGUF_I32 = 5,
    GGUF_F32 = 6,
    GGUF_BOOL = 7,
    GGUF_STRING = 8,
    GGUF_ARRAY = 9,
};

// Collects metadata as ready-made bytes and tensors as encoded blobs, so that write can emit the
// counts and offsets, which must precede the data. Numbers are copied in the host's byte order.
struct gguf_out {
    std::vector<uint8_t> kv;
    uint64_t n_kv = 0;
    struct tensor {
        std::string name;
        std::vector<uint64_t> dims;
        uint32_t type;              // GGUF element type
        std::vector<uint8_t> data;  // encoded
    };
    // The order of this list fixes both the order of the tensor descriptions and that of the data.
    std::vector<tensor> tensors;

    void raw(const void* p, size_t n) {
        kv.insert(kv.end(), (const uint8_t*)p, (const uint8_t*)p + n);
    }
    // The type parameter decides the number of bytes written, so callers name it where the
    // variable has another type: V is an int, yet put<uint64_t>(V) must write 8 bytes.
    template <typename T>
    void put(T v) { raw(&v, sizeof v); }
    // Strings carry a 64-bit length and no terminating zero.
    void str(const std::string& s) {
        put<uint64_t>(s.size());
        raw(s.data(), s.size());
    }
    // Must be followed by exactly one value of the given type, because n_kv counts the pair here
    // and a reader finds the next key only by stepping over the value.
    void key(const std::string& k, uint32_t type) {
        str(k);
        put<uint32_t>(type);
        n_kv++;
    }
    void u32(const std::string& k, uint32_t v) { key(k, GGUF_U32); put(v); }
    void f32(const std::string& k, float v) { key(k, GGUF_F32); put(v); }
    void boolean(const std::string& k, bool v) { key(k, GGUF_BOOL); put<uint8_t>(v); }
    void string(const std::string& k, const std::string& v) { key(k, GGUF_STRING); str(v); }

    bool write(const char* path) const {
        FILE* f = fopen(path, "wb");
        if (!f) return false;
        auto w = [&](const void* p, size_t n) { fwrite(p, 1, n, f); };
        auto w64 = [&](uint64_t v) { w(&v, 8); };
        auto w32 = [&](uint32_t v) { w(&v, 4); };
        // The format fixes this order: magic, version, number of tensors, number of metadata
        // pairs, then the pairs themselves.
        w("GGUF", 4);
        w32(3);
        w64(tensors.size());
        w64(n_kv);
        w(kv.data(), kv.size());
        // Offsets count from the start of the data section, not of the file. Each size is rounded
        // up to 32 bytes: after a tensor of 100 bytes the next one starts 128 bytes further on.
        uint64_t offset = 0;
        for (const tensor& t : tensors) {
            w64(t.name.size());
            w(t.name.data(), t.name.size());
            w32((uint32_t)t.dims.size());
            for (uint64_t d : t.dims) w64(d);
            w32(t.type);
            w64(offset);
            offset += (t.data.size() + 31) / 32 * 32;
        }
        // The data section must start on a multiple of 32. At position 100 this adds 28 zeros; at
        // 128 the outer modulo turns 32 into 0 and nothing is added.
        long pos = ftell(f);
        static const char zeros[32] = {};
        w(zeros, (32 - pos % 32) % 32);
        // The padding here must agree with the rounding of the offsets above, or every tensor
        // after the first mismatch would be read from the wrong place.
        for (const tensor& t : tensors) {
            w(t.data.data(), t.data.size());
            w(zeros, (32 - t.data.size() % 32) % 32);
        }
        // Closing flushes what is still buffered, so a failure of that last flush is reported too.
        return fclose(f) == 0;
    }
};

// f32 values as f16 (through the library's conversion).
std::vector<uint16_t> to_f16(const std::vector<float>& v) {
    std::vector<uint16_t> out(v.size());
    // Returns before a context or a tensor of zero elements is created.
    if (v.empty()) return out;
    wz_context* ctx = wz_context_init(1);
    wz_tensor* t = wz_new_tensor_1d(wz_new_cpu_device(ctx), WZ_TYPE_F32, (int64_t)v.size());
    memcpy(wz_tensor_get_ptr(t), v.data(), v.size() * 4);
    // The converted tensor takes the place of t, and it is the one read and freed, before its
    // context ends.
    t = wz_convert(t, WZ_TYPE_F16);
    memcpy(out.data(), wz_tensor_get_ptr(t), out.size() * 2);
    wz_free_tensor(t);
    wz_context_end(ctx);
    return out;
}

// Rows of n_in values (a multiple of 32) in the peer's block formats: per
// block of 32, q8_0 holds d = max|x| / 127 and round(x / d); q4_0 holds
// d = -m / 8 for the value m of largest magnitude and min(15, x / d + 8.5)
// truncated, element j in the low and j + 16 in the high half of byte j.
std::vector<uint8_t> encode(const std::vector<float>& x, uint32_t type) {
    std::vector<uint8_t> out;
    // Vectors and unblocked matrices end up here: the bytes are copied unchanged.
    if (type == GGUF_MATRIX_F32) {
        out.resize(x.size() * 4);
        memcpy(out.data(), x.data(), out.size());
        return out;
    }
    if (type == GGUF_MATRIX_BF16) {
        out.resize(x.size() * 2);
        for (size_t i = 0; i < x.size(); i++) {
            // NaNs keep their upper half with a mantissa bit set, since cutting off the lower half
            // could otherwise leave the pattern of infinity. Other values round to nearest, ties
            // to even, by adding 0x7fff plus the lowest kept bit: 0x3f808000 becomes 0x3f80, while
            // 0x3f818000 becomes 0x3f82.
            uint32_t u;
            memcpy(&u, &x[i], 4);
            const uint16_t h = (u & 0x7fffffffu) > 0x7f800000u
                                   ? uint16_t((u >> 16) | 0x40)
                                   : uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
            memcpy(&out[2 * i], &h, 2);
        }
        return out;
    }
    // Only the two block formats get this far. Since rows are whole blocks, no block spans two
    // rows.
    const size_t nb = x.size() / 32;
    std::vector<float> d(nb);
    for (size_t b = 0; b < nb; b++) {
        const float* v = &x[32 * b];
        // m keeps the sign that amax loses. On equal magnitudes the strict comparison keeps the
        // first value, which settles the sign of the q4_0 scale.
        float amax = 0, m = 0;
        for (int j = 0; j < 32; j++)
            if (fabsf(v[j]) > amax) {
                amax = fabsf(v[j]);
                m = v[j];
            }
        // Dividing by -8 sends the value of largest magnitude to the bottom of the 4-bit range.
        // With m = -4, d is 0.5: -4 gives code 0, 0 gives code 8, and +4 would give 16, which is
        // capped at 15.
        d[b] = type == GGUF_MATRIX_Q8_0 ? amax / 127.0f : m / -8.0f;
    }
    // All scales are converted in one call, which saves a context per block. The codes below are
    // still computed from the f32 scale, not from the rounded f16 one.
    const std::vector<uint16_t> dh = to_f16(d);
    // A 2-byte scale followed by 32 one-byte codes, or by 16 bytes holding two codes each.
    const size_t bb = type == GGUF_MATRIX_Q8_0 ? 34 : 18;
    out.resize(nb * bb);
    for (size_t b = 0; b < nb; b++) {
        const float* v = &x[32 * b];
        uint8_t* o = &out[bb * b];
        memcpy(o, &dh[b], 2);
        // A block of zeros has scale 0. The inverse is then set to 0 instead of infinity, so q8_0
        // codes become 0 and q4_0 codes become 8, the code for zero.
        const float id = d[b] != 0 ? 1.0f / d[b] : 0.0f;
        if (type == GGUF_MATRIX_Q8_0) {
            for (int j = 0; j < 32; j++) o[2 + j] = (uint8_t)(int8_t)roundf(v[j] * id);
        } else {
            for (int j = 0; j < 16; j++) {
                const uint8_t lo = (uint8_t)std::min(15, (int)(int8_t)(v[j] * id + 8.5f));
                const uint8_t hi = (uint8_t)std::min(15, (int)(int8_t)(v[j + 16] * id + 8.5f));
                o[2 + j] = (uint8_t)(lo | hi << 4);
            }
        }
    }
    return out;
}

// The length test comes first because size() - 2 would wrap around for shorter names.
bool ends_with_b(const std::string& n) { return n.size() >= 2 && n.compare(n.size() - 2, 2, "/b") == 0; }

using weights = std::map<std::string, std::vector<float>>;

// Fills out with flat f32 arrays by parameter name, in the element order of the file. False means
// that the file could not be opened.
bool read_weights(const char* path, weights* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    wz_context* ctx = wz_context_init(1);
    // The header is read to move the file position to the first parameter; its contents are not
    // needed, as the sizes come from the trf_state.
    wz_free(wz_load_param_header(f));
    char name[1024];
    while (wz_tensor* t = wz_load_param(ctx, f, name, sizeof name)) {
        // The tokenizer entry is not a weight, so it is left out of the map, but its tensor is
        // still freed below.
        if (strcmp(name, "tokenizer") != 0) {
            // The pointer is walked as one flat float array, which needs both the f32 type and
            // contiguous storage.
            t = wz_make_contiguous(wz_convert(t, WZ_TYPE_F32));
            const float* p = (const float*)wz_tensor_get_ptr(t);
            (*out)[name].assign(p, p + wz_tensor_get_n_elements(t));
        }
        wz_free_tensor(t);
    }
    wz_context_end(ctx);
    fclose(f);
    return true;
}

}  // namespace

// Several families share an architecture, so the result does not identify the family. Null makes
// gguf_write_model stop before it reads a file.
const char* gguf_arch_of(int model) {
    switch (model) {
    case MODEL_GPT2:
    case MODEL_FAIRSEQ_GPT: return "gpt2";
    case MODEL_LLAMA:
    case MODEL_MISTRAL: return "llama";
    case MODEL_GPTNEOX: return "gptneox";
    case MODEL_BLOOM: return "bloom";
    case MODEL_MPT: return "mpt";
    case MODEL_FALCON:
    case MODEL_FALCON2:
    case MODEL_FALCON_LLAMA: return "falcon";
    default: return nullptr;
    }
}

std::string gguf_write_model(const trf_state* s, const char* model_path, const char* gguf_path,
                             gguf_matrix_type matrix_type) {
    const char* arch_c = gguf_arch_of(s->model);
    if (!arch_c) return "no GGUF architecture for this family";
    const std::string arch = arch_c;
    weights W;
    if (!read_weights(model_path, &W)) return std::string("cannot read ") + model_path;
    const int dm = s->d_model, H = s->n_head, K = s->n_head_kv, D = s->d_key, F = s->d_inner;
    const int V = s->vocab_size, L = s->decoder.n_layer;
    // Three special pieces and 256 byte pieces take the ids 0 to 258.
    if (V < 259) return "vocab_size must be at least 259";
    // No head size is written to the metadata, so it has to follow from embedding_length /
    // head_count.
    if (D * H != dm) return "d_key * n_head must equal d_model";
    gguf_out g;
    std::string missing;

    // An absent name is noted in missing and yields an empty vector, so the code can run on and
    // report it once at the end. The returned references stay valid because W is not changed after
    // loading.
    auto get = [&](const std::string& n) -> const std::vector<float>& {
        static const std::vector<float> none;
        auto it = W.find(n);
        if (it == W.end()) {
            missing = n;
            return none;
        }
        return it->second;
    };
    // Matrices whose rows are whole blocks take the matrix type.
    auto add = [&](const std::string& name, std::vector<uint64_t> dims, std::vector<float> data) {
        uint32_t type = GGUF_MATRIX_F32;
        // dims[0] is the row length. One-dimensional tensors and rows of, say, 48 values stay f32.
        if (dims.size() >= 2 && dims[0] % 32 == 0) type = matrix_type;
        if (type == GGUF_MATRIX_Q4_0 && name == "output.weight") type = GGUF_MATRIX_Q8_0;
        std::vector<uint8_t> bytes = encode(data, type);
        // Frees the float copy before the encoded bytes are stored, which keeps peak memory down
        // for large matrices.
        std::vector<float>().swap(data);
        g.tensors.push_back({name, std::move(dims), type, std::move(bytes)});
    };
    // For tensors that a model may lack: an absent one is skipped without being noted in missing.
    auto vec = [&](const std::string& name, const std::string& ours) {
        // The peer's RMS norms have no biases (they must be zero in our file).
        if (s->rms_norm && ends_with_b(ours)) return;
        if (W.count(ours)) add(name, {(uint64_t)get(ours).size()}, get(ours));
    };
    // Rows [r0, r0 + n) of our matrix (n_out rows, stored output-fastest)
    // as GGUF [n_in, n] (input-fastest); perm reorders rows within heads.
    auto rows = [&](const std::string& ours, int n_out, int r0, int n,
                    const std::vector<int>* perm = nullptr) {
        const std::vector<float>& m = get(ours);
        std::vector<float> out;
        if (m.empty()) return out;
        // The input width is derived from the element count, so n_out must be the full number of
        // stored rows even when only some are taken.
        const int n_in = (int)(m.size() / n_out);
        out.resize((size_t)n_in * n);
        for (int r = 0; r < n; r++) {
            const int src = r0 + (perm ? (*perm)[r] : r);
            // Transposes: with n_out = 3 and n_in = 2, row 1 is gathered from elements 1 and 4.
            for (int i = 0; i < n_in; i++) out[(size_t)r * n_in + i] = m[src + (size_t)n_out * i];
        }
        return out;
    };
    auto mat = [&](const std::string& name, const std::string& ours, int n_out, int n_in) {
        add(name, {(uint64_t)n_in, (uint64_t)n_out}, rows(ours, n_out, 0, n_out));
    };
    // Picks bias elements by the same r0 and perm as rows, so each bias stays with its row. The
    // bias must be present, as it is indexed without a test for empty.
    auto bias_rows = [&](const std::string& ours, int r0, int n, const std::vector<int>* perm = nullptr) {
        const std::vector<float>& b = get(ours);
        std::vector<float> out(n);
        for (int r = 0; r < n; r++) out[r] = b[r0 + (perm ? (*perm)[r] : r)];
        return out;
    };

    // Configuration.
    g.string("general.architecture", arch);
    g.string("general.name", "random");
    g.u32(arch + ".context_length", (uint32_t)s->decoder.n_ctx);
    g.u32(arch + ".embedding_length", (uint32_t)dm);
    g.u32(arch + ".block_count", (uint32_t)L);
    g.u32(arch + ".feed_forward_length", (uint32_t)F);
    g.u32(arch + ".attention.head_count", (uint32_t)H);
    g.u32(arch + ".attention.head_count_kv", (uint32_t)K);
    if (s->rms_norm)
        g.f32(arch + ".attention.layer_norm_rms_epsilon", s->ln_eps);
    else
        g.f32(arch + ".attention.layer_norm_epsilon", s->ln_eps);
    if (s->decoder.pos_type == POS_TYPE_ROTARY) {
        g.u32(arch + ".rope.dimension_count", (uint32_t)s->d_rotary);
        g.f32(arch + ".rope.freq_base", s->rotary_base);
    }
    if (arch == "gptneox") g.boolean("gptneox.use_parallel_residual", s->parallel_neox != 0);
    if (arch == "mpt") g.f32("mpt.attention.max_alibi_bias", 8.0f);
    if (s->n_mlp_experts > 1) {
        g.u32(arch + ".expert_count", (uint32_t)s->n_mlp_experts);
        g.u32(arch + ".expert_used_count", (uint32_t)s->n_mlp_experts_per_tok);
    }
    // A placeholder SentencePiece vocabulary.
    g.string("tokenizer.ggml.model", "llama");
    // An array counts as one metadata pair: the key is followed by the element type, the count and
    // the bare elements.
    g.key("tokenizer.ggml.tokens", GGUF_ARRAY);
    g.put<uint32_t>(GGUF_STRING);
    g.put<uint64_t>(V);
    std::vector<int32_t> types(V, 1);
    for (int i = 0; i < V; i++) {
        char piece[32];
        if (i < 3) {
            snprintf(piece, sizeof piece, "%s", i == 0 ? "<unk>" : i == 1 ? "<s>" : "</s>");
            types[i] = i == 0 ? 2 : 3;
        } else if (i < 259) {
            // Ids 3 to 258 become <0x00> to <0xFF>, one piece per byte value.
            snprintf(piece, sizeof piece, "<0x%02X>", i - 3);
            types[i] = 6;
        } else {
            // The id makes each piece distinct: id 300 ends in t300. The letter after \x81 must
            // not be a hexadecimal digit, or it would become part of the escape.
            snprintf(piece, sizeof piece, "\xe2\x96\x81t%d", i);
        }
        g.str(piece);
    }
    g.key("tokenizer.ggml.scores", GGUF_ARRAY);
    g.put<uint32_t>(GGUF_F32);
    g.put<uint64_t>(V);
    for (int i = 0; i < V; i++) g.put<float>(-(float)i);
    g.key("tokenizer.ggml.token_type", GGUF_ARRAY);
    g.put<uint32_t>(GGUF_I32);
    g.put<uint64_t>(V);
    for (int t : types) g.put<int32_t>(t);
    g.u32("tokenizer.ggml.unknown_token_id", 0);
    g.u32("tokenizer.ggml.bos_token_id", 1);
    g.u32("tokenizer.ggml.eos_token_id", 2);

    // Embeddings (d_model, vocab) are already input-fastest.
    std::vector<float> wte = get("wte");
    // The factor is multiplied into the written table. Only this copy is scaled, as the output
    // projection may need the plain values.
    if (s->scale_embed)
        for (float& x : wte) x *= sqrtf((float)dm);
    add("token_embd.weight", {(uint64_t)dm, (uint64_t)V}, wte);
    if (W.count("wpe")) add("position_embd.weight", {(uint64_t)dm, (uint64_t)s->decoder.n_ctx}, get("wpe"));
    if (s->has_ln_emb) {
        vec("token_embd_norm.weight", "ln_emb/g");
        vec("token_embd_norm.bias", "ln_emb/b");
    }
    vec("output_norm.weight", "ln_f/g");
    vec("output_norm.bias", "ln_f/b");
    // Without a projection of its own the model reuses the embedding table, fetched again from W
    // so that it is unscaled.
    if (W.count("proj_f/w"))
        mat("output.weight", "proj_f/w", V, dm);
    else
        add("output.weight", {(uint64_t)dm, (uint64_t)V}, get("wte"));
    // The peer's architectures have no output bias and falcon has no
    // linear biases: such tensors must be zero in our file.

    // Falcon rotates halves; our falcon rotates interleaved pairs: the same
    // order change of every query and key head leaves their products alone.
    std::vector<int> perm;
    const bool permute = arch == "falcon" && !s->rotary_neox;
    if (permute) {
        const int qk_heads = H + K;
        // Entry r names the source row within the packed matrix. For D = 4 the first head reads
        // rows 0, 2, 1, 3: the first elements of the pairs, then the second ones.
        for (int h = 0; h < qk_heads; h++)
            for (int j = 0; j < D; j++)
                perm.push_back(h * D + (j < D / 2 ? 2 * j : 2 * (j - D / 2) + 1));
        // Values keep their order, because the output projection that consumes them is written
        // unpermuted.
        for (int j = 0; j < K * D; j++) perm.push_back((H + K) * D + j);
    }
    // Packed rows hold H query heads, K key heads and K value heads. H = 8, K = 2 and D = 64 give
    // 768 rows.
    const int qkv = (H + 2 * K) * D;
    for (int l = 0; l < L; l++) {
        const std::string layer = std::to_string(l);
        const std::string b = "blk." + layer + ".", o = "h" + layer + "/";
        // Falcon with two norms: "attn_norm_2" feeds the attention and
        // "attn_norm" the MLP.
        const bool two_norms = arch == "falcon" && !s->parallel_gptj;
        const std::string an = two_norms ? "attn_norm_2" : "attn_norm";
        vec(b + an + ".weight", o + "ln_1/g");
        vec(b + an + ".bias", o + "ln_1/b");
        if (arch == "llama") {
            // The packed matrix is cut into three. With H = 8, K = 2 and D = 64, queries start at
            // row 0, keys at 512 and values at 640.
            add(b + "attn_q.weight", {(uint64_t)dm, (uint64_t)(H * D)}, rows(o + "attn/c_attn/w", qkv, 0, H * D));
            add(b + "attn_k.weight", {(uint64_t)dm, (uint64_t)(K * D)}, rows(o + "attn/c_attn/w", qkv, H * D, K * D));
            add(b + "attn_v.weight", {(uint64_t)dm, (uint64_t)(K * D)}, rows(o + "attn/c_attn/w", qkv, (H + K) * D, K * D));
        } else {
            add(b + "attn_qkv.weight", {(uint64_t)dm, (uint64_t)qkv},
                rows(o + "attn/c_attn/w", qkv, 0, qkv, permute ? &perm : nullptr));
            if (W.count(o + "attn/c_attn/b") && arch != "falcon")
                add(b + "attn_qkv.bias", {(uint64_t)qkv}, bias_rows(o + "attn/c_attn/b", 0, qkv, permute ? &perm : nullptr));
        }
        mat(b + "attn_output.weight", o + "attn/c_proj/w", dm, H * D);
        if (arch != "falcon") vec(b + "attn_output.bias", o + "attn/c_proj/b");
        // With parallel_gptj the first norm feeds both the attention and the MLP, so there is no
        // second one to write.
        if (!s->parallel_gptj) {
            const std::string nn = two_norms ? "attn_norm" : "ffn_norm";
            vec(b + nn + ".weight", o + "ln_2/g");
            vec(b + nn + ".bias", o + "ln_2/b");
        }
        const bool gated = s->activation == ACTIVATION_SWIGLU;
        // A gated MLP packs two matrices into c_fc: rows 0 to F - 1 are the gate, rows F to 2F - 1
        // the values it multiplies.
        const int F2 = gated ? 2 * F : F;
        if (s->n_mlp_experts > 1) {
            const int E = s->n_mlp_experts;
            mat(b + "ffn_gate_inp.weight", o + "mlp_moe_gate/w", E, dm);
            // Experts are appended one after another, which makes the expert index the slowest
            // dimension of the merged tensors.
            std::vector<float> gate, up, down;
            for (int e = 0; e < E; e++) {
                const std::string m = o + "mlp" + std::to_string(e) + "/";
                auto gr = rows(m + "c_fc/w", F2, 0, F);
                auto ur = rows(m + "c_fc/w", F2, F, F);
                auto dr = rows(m + "c_proj/w", dm, 0, dm);
                gate.insert(gate.end(), gr.begin(), gr.end());
                up.insert(up.end(), ur.begin(), ur.end());
                down.insert(down.end(), dr.begin(), dr.end());
            }
            add(b + "ffn_gate_exps.weight", {(uint64_t)dm, (uint64_t)F, (uint64_t)E}, gate);
            add(b + "ffn_up_exps.weight", {(uint64_t)dm, (uint64_t)F, (uint64_t)E}, up);
            // Its rows have F values, those of the gate and up tensors dm, so the test for whole
            // blocks can come out differently here.
            add(b + "ffn_down_exps.weight", {(uint64_t)F, (uint64_t)dm, (uint64_t)E}, down);
        } else if (gated) {
            add(b + "ffn_gate.weight", {(uint64_t)dm, (uint64_t)F}, rows(o + "mlp/c_fc/w", F2, 0, F));
            add(b + "ffn_up.weight", {(uint64_t)dm, (uint64_t)F}, rows(o + "mlp/c_fc/w", F2, F, F));
            mat(b + "ffn_down.weight", o + "mlp/c_proj/w", dm, F);
        } else {
            mat(b + "ffn_up.weight", o + "mlp/c_fc/w", F, dm);
            if (arch != "falcon") vec(b + "ffn_up.bias", o + "mlp/c_fc/b");
            mat(b + "ffn_down.weight", o + "mlp/c_proj/w", dm, F);
            if (arch != "falcon") vec(b + "ffn_down.bias", o + "mlp/c_proj/b");
        }
    }
    // Checked before the output is opened, so an incomplete model leaves no file behind.
    if (!missing.empty()) return "model file lacks " + missing;
    if (!g.write(gguf_path)) return std::string("cannot write ") + gguf_path;
    return "";
}
