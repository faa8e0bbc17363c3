// Small GGUF files for the gguf2wz tests and fuzzer: a writer and a tiny
// llama model with a SentencePiece vocabulary.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace gguf_test {

// Writes GGUF files key by key and tensor by tensor.
struct gguf_builder {
    uint32_t version = 3;
    uint64_t alignment = 32;  // of the data section and of each tensor's data
    uint64_t gap = 0;         // extra bytes before each tensor's data
    std::vector<std::pair<std::string, std::string>> kvs;  // key, type and value bytes
    struct tensor {
        std::string name;
        std::vector<uint64_t> dims;
        uint32_t type;
        std::string data;
    };
    std::vector<tensor> tensors;

    static void put(std::string& o, uint64_t v, int n) {
        for (int i = 0; i < n; i++) o += (char)(v >> (8 * i) & 255);
    }
    static void put_str(std::string& o, const std::string& s) {
        put(o, s.size(), 8);
        o += s;
    }
    void set(const std::string& key, uint32_t type, const std::string& value) {
        std::string v;
        put(v, type, 4);
        v += value;
        remove(key);
        kvs.emplace_back(key, v);
    }
    void remove(const std::string& key) {
        std::erase_if(kvs, [&](const auto& kv) { return kv.first == key; });
    }
    void u32(const std::string& key, uint32_t x) {
        std::string v;
        put(v, x, 4);
        set(key, 4, v);
    }
    void f32(const std::string& key, float x) {
        std::string v;
        put(v, std::bit_cast<uint32_t>(x), 4);
        set(key, 6, v);
    }
    void str(const std::string& key, const std::string& s) {
        std::string v;
        put_str(v, s);
        set(key, 8, v);
    }
    void strs(const std::string& key, const std::vector<std::string>& a) {
        std::string v;
        put(v, 8, 4);
        put(v, a.size(), 8);
        for (const auto& s : a) put_str(v, s);
        set(key, 9, v);
    }
    void f32s(const std::string& key, const std::vector<float>& a) {
        std::string v;
        put(v, 6, 4);
        put(v, a.size(), 8);
        for (float x : a) put(v, std::bit_cast<uint32_t>(x), 4);
        set(key, 9, v);
    }
    void i32s(const std::string& key, const std::vector<int>& a) {
        std::string v;
        put(v, 5, 4);
        put(v, a.size(), 8);
        for (int x : a) put(v, (uint32_t)x, 4);
        set(key, 9, v);
    }
    tensor* find(const std::string& name) {
        for (auto& t : tensors)
            if (t.name == name) return &t;
        return nullptr;
    }

    std::string bytes() const {
        std::string o = "GGUF";
        put(o, version, 4);
        put(o, tensors.size(), 8);
        put(o, kvs.size(), 8);
        for (const auto& [k, v] : kvs) {
            put_str(o, k);
            o += v;
        }
        uint64_t off = 0;
        std::vector<uint64_t> offsets;
        for (const auto& t : tensors) {
            put_str(o, t.name);
            put(o, t.dims.size(), 4);
            for (uint64_t d : t.dims) put(o, d, 8);
            put(o, t.type, 4);
            off += gap;
            put(o, off, 8);
            offsets.push_back(off);
            off = (off + t.data.size() + alignment - 1) / alignment * alignment;
        }
        o.resize((o.size() + alignment - 1) / alignment * alignment, '\0');
        const size_t start = o.size();
        for (size_t i = 0; i < tensors.size(); i++) {
            o.resize(start + offsets[i], '\0');
            o += tensors[i].data;
        }
        return o;
    }
};

// Element types.
constexpr uint32_t F32 = 0, F16 = 1, BF16 = 30, Q8_0 = 8;

// Deterministic element bytes: finite values of every type.
inline std::string random_elements(uint32_t type, uint64_t n, uint32_t seed) {
    std::string out;
    uint32_t x = seed * 2654435761u + 12345;
    for (uint64_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        const float f = (float)((int)(x >> 8) % 20001 - 10000) / 7919.0f;
        uint32_t bits = std::bit_cast<uint32_t>(f);
        if (type == F32) {
            gguf_builder::put(out, bits, 4);
        } else if (type == BF16) {
            gguf_builder::put(out, bits >> 16, 2);
        } else {
            // An f16 with a random sign, exponent 1..30 and mantissa.
            const uint16_t h = (uint16_t)((x >> 31) << 15 | (1 + (x >> 10) % 30) << 10 | (x & 1023));
            gguf_builder::put(out, h, 2);
        }
    }
    return out;
}

// A tiny llama: d_model 16, 2 layers, 4 heads of 4, 2 key/value heads,
// feed-forward 12, and a vocabulary of the specials, 256 byte pieces and a
// few words.
struct tiny_options {
    uint32_t matrix_type = F32;  // of every weight matrix
    uint32_t norm_type = F32;    // of the norm vectors
    bool output = true;          // a separate output matrix
    int extra_tokens = 0;        // words "<k>" added to the vocabulary (larger embeddings)
};

inline const std::vector<std::string> tiny_words = {"\xe2\x96\x81", "a", "b", "\xe2\x96\x81" "a", "ab",
                                             "\xe2\x96\x81" "ab", "\xe2\x96\x81" "b"};

inline gguf_builder tiny_llama(const tiny_options& o = {}) {
    gguf_builder g;
    g.str("general.architecture", "llama");
    g.str("general.name", "tiny");
    g.u32("llama.context_length", 32);
    g.u32("llama.embedding_length", 16);
    g.u32("llama.block_count", 2);
    g.u32("llama.feed_forward_length", 12);
    g.u32("llama.rope.dimension_count", 4);
    g.u32("llama.attention.head_count", 4);
    g.u32("llama.attention.head_count_kv", 2);
    g.f32("llama.attention.layer_norm_rms_epsilon", 1e-6f);
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<int> types = {2, 3, 3};
    for (int b = 0; b < 256; b++) {
        char p[8];
        snprintf(p, sizeof p, "<0x%02X>", b);
        tokens.push_back(p);
        types.push_back(6);
    }
    std::vector<float> scores(tokens.size(), 0.0f);
    for (size_t i = 0; i < tiny_words.size(); i++) {
        tokens.push_back(tiny_words[i]);
        types.push_back(1);
        scores.push_back(-(float)i - 0.25f);
    }
    for (int k = 0; k < o.extra_tokens; k++) {
        tokens.push_back("<" + std::to_string(k) + ">");
        types.push_back(1);
        scores.push_back(-1000.0f - (float)k);
    }
    g.str("tokenizer.ggml.model", "llama");
    g.strs("tokenizer.ggml.tokens", tokens);
    g.f32s("tokenizer.ggml.scores", scores);
    g.i32s("tokenizer.ggml.token_type", types);
    g.u32("tokenizer.ggml.bos_token_id", 1);
    g.u32("tokenizer.ggml.eos_token_id", 2);
    g.u32("tokenizer.ggml.unknown_token_id", 0);
    const uint64_t V = tokens.size();
    uint32_t seed = 1;
    auto add = [&](const std::string& name, std::vector<uint64_t> dims, uint32_t type) {
        uint64_t n = 1;
        for (uint64_t d : dims) n *= d;
        g.tensors.push_back({name, dims, type, random_elements(type, n, seed++)});
    };
    add("token_embd.weight", {16, V}, o.matrix_type);
    add("output_norm.weight", {16}, o.norm_type);
    if (o.output) add("output.weight", {16, V}, o.matrix_type);
    for (int l = 0; l < 2; l++) {
        const std::string b = "blk." + std::to_string(l) + ".";
        add(b + "attn_norm.weight", {16}, o.norm_type);
        add(b + "attn_q.weight", {16, 16}, o.matrix_type);
        add(b + "attn_k.weight", {16, 8}, o.matrix_type);
        add(b + "attn_v.weight", {16, 8}, o.matrix_type);
        add(b + "attn_output.weight", {16, 16}, o.matrix_type);
        add(b + "ffn_norm.weight", {16}, o.norm_type);
        add(b + "ffn_gate.weight", {16, 12}, o.matrix_type);
        add(b + "ffn_up.weight", {16, 12}, o.matrix_type);
        add(b + "ffn_down.weight", {12, 16}, o.matrix_type);
    }
    return g;
}

}  // namespace gguf_test
