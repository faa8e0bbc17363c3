/*
 * Converts one of our model files into the outside engine's layout. It first reads all tensors
 * into a map by name, then writes header, mel filters, vocabulary and tensors in one forward pass.
 * Small lambdas fetch a tensor by name, convert or cut it, and hand the bytes to a writer. Two
 * kinds of failure are gathered along the way and looked at only at the end: the first missing or
 * wrongly sized tensor, and any failed write.
 */
#include "whisper_peer_model.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "gpt2_tokenizer.h"
#include "transformer.h"
#include "wz.h"

namespace {

// The engine's codes: its file magic, tensor types and file types.
constexpr uint32_t file_magic = 0x67676d6c;
// Codes for single tensor records; the file-wide codes below differ for bf16 (30 here, 24 there),
// so the two sets cannot be exchanged.
constexpr int32_t peer_f32 = 0, peer_f16 = 1, peer_bf16 = 30;
constexpr int32_t ftype_f32 = 0, ftype_f16 = 1, ftype_bf16 = 24;

// A tensor's elements as bytes with the engine's type code.
struct blob {
    int32_t type;
    std::vector<char> bytes;
};

// Any type other than f16 and bf16 is labelled f32.
int32_t peer_type(int type) { return type == WZ_TYPE_F16 ? peer_f16 : type == WZ_TYPE_BF16 ? peer_bf16 : peer_f32; }

// Consumes its argument: the tensor is freed once its bytes are copied, so callers pass a
// duplicate or a fresh conversion, not the map's own handle.
blob bytes_of(wz_tensor* t) {
    t = wz_make_contiguous(t);
    blob b{peer_type(wz_tensor_get_item_type(t)), {}};
    const char* p = static_cast<const char*>(wz_tensor_get_ptr(t));
    b.bytes.assign(p, p + wz_tensor_get_buffer_size(t));
    wz_free_tensor(t);
    return b;
}

// f16 and bf16 both take two bytes, and peer_type yields no other code besides f32.
size_t element_size(int32_t type) { return type == peer_f32 ? 4 : 2; }

// Columns [from, from + n) of our matrix m (n_out, n_in), element (o, i) at
// o + n_out * i, as the engine's matrix of n rows of n_in: element (i, o)
// at i + n_in * o. The bytes are kept.
blob matrix_rows(const blob& m, int64_t n_out, int64_t n_in, int64_t from, int64_t n) {
    // Elements are moved as opaque bytes, so one loop serves all three types. With n_out 6, n_in 2
    // and from 2, the element o = 1, i = 1 goes from index 2 + 1 + 6 * 1 = 9 to index 1 + 2 * 1 =
    // 3. The caller must have checked that m holds n_out * n_in elements.
    const size_t e = element_size(m.type);
    blob out{m.type, std::vector<char>((size_t)(n * n_in) * e)};
    for (int64_t o = 0; o < n; o++)
        for (int64_t i = 0; i < n_in; i++)
            memcpy(&out.bytes[(size_t)(i + n_in * o) * e], &m.bytes[(size_t)(from + o + n_out * i) * e], e);
    return out;
}

class writer {
public:
    explicit writer(FILE* f) : f_(f) {}
    void i32(int32_t v) { put(&v, 4); }
    // A failure sticks: after one short write nothing more is written, so callers need to ask ok()
    // only once, at the end.
    void put(const void* p, size_t n) { ok_ = ok_ && fwrite(p, 1, n, f_) == n; }
    // A record is the number of dimensions, the name length, the type, the dimensions, the name
    // without a terminator, then the data. "encoder.conv1.bias" thus starts with 2, 18 and 0,
    // followed by 1 and d. The dimension that varies fastest in memory comes first.
    void tensor(const std::string& name, const blob& b, std::initializer_list<int32_t> ne) {
        i32((int32_t)ne.size());
        i32((int32_t)name.size());
        i32(b.type);
        for (int32_t n : ne) i32(n);
        put(name.data(), name.size());
        put(b.bytes.data(), b.bytes.size());
    }
    bool ok() const { return ok_; }

private:
    FILE* f_;
    bool ok_ = true;
};

}  // namespace

std::string write_whisper_peer_model(const trf_state* s, const text_tokenizer* tok, const std::string& ours,
                                     const std::string& path) {
    FILE* in = fopen(ours.c_str(), "rb");
    if (!in) return ours + ": cannot open";
    std::unique_ptr<FILE, int (*)(FILE*)> in_file(in, fclose);
    char reason[256];
    // The header text itself is not used, as the hyperparameters come from s; reading it moves the
    // stream on to the first tensor.
    char* header = wz_read_param_header(in, reason, sizeof reason);
    if (!header) return ours + ": " + reason;
    wz_free(header);
    wz_context* ctx = wz_context_init(1);
    std::map<std::string, wz_tensor*> tensors;
    char name[1024];
    for (;;) {
        wz_tensor* t = nullptr;
        const int r = wz_read_param(ctx, in, name, sizeof name, &t, reason, sizeof reason);
        // A negative result is an error, zero the end of the tensors, and a positive one a tensor
        // to keep.
        if (r < 0) return ours + ": " + reason;
        if (r == 0) break;
        tensors[name] = t;
    }
    std::string error;
    // Takes the tensor `name`: its bytes as they are, as f32, or as f16.
    auto take = [&](const std::string& n) -> wz_tensor* {
        const auto it = tensors.find(n);
        if (it == tensors.end()) {
            // Only the first problem is kept; what follows from it, such as the size mismatch of
            // an empty blob, does not overwrite it.
            if (error.empty()) error = ours + ": no tensor '" + n + "'";
            return nullptr;
        }
        // A duplicate, because bytes_of frees what it gets while the map's handle must last until
        // the end; c_attn/w, for one, is taken three times.
        return wz_dup_tensor(it->second);
    };
    auto raw = [&](const std::string& n) {
        wz_tensor* t = take(n);
        return t ? bytes_of(t) : blob{peer_f32, {}};
    };
    auto f32 = [&](const std::string& n) {
        wz_tensor* t = take(n);
        return t ? bytes_of(wz_convert(t, WZ_TYPE_F32)) : blob{peer_f32, {}};
    };
    // A vector's part [from, from + n) as f32.
    auto f32_part = [&](const std::string& n, int64_t from, int64_t count) {
        blob b = f32(n);
        // Only a lower bound, since a part may end before the tensor does. On a short tensor a
        // zeroed part of the requested size is returned, which keeps the record's data in step
        // with its dimensions while the error is reported at the end.
        if (b.bytes.size() < (size_t)(from + count) * 4) {
            if (error.empty()) error = ours + ": unexpected size of '" + n + "'";
            return blob{peer_f32, std::vector<char>((size_t)count * 4)};
        }
        // Offsets count elements, four bytes each: from = 768 and count = 384 select bytes 3072 up
        // to 4608.
        return blob{peer_f32, std::vector<char>(b.bytes.begin() + from * 4, b.bytes.begin() + (from + count) * 4)};
    };
    // The MLP width is taken as four times the model width; a matrix of another width fails the
    // exact size check in matrix.
    const int64_t d = s->d_model, dff = 4 * d;
    const int param = s->param_type;
    const int32_t ftype = param == WZ_TYPE_F16 ? ftype_f16 : param == WZ_TYPE_BF16 ? ftype_bf16 : ftype_f32;

    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return path + ": cannot create";
    std::unique_ptr<FILE, int (*)(FILE*)> out_file(out, fclose);
    writer w(out);
    w.i32((int32_t)file_magic);
    // The order is fixed by the format. Width and head count appear twice, once for the encoder
    // and once for the decoder, with the same values from s.
    for (int64_t v : {(int64_t)s->vocab_size, (int64_t)s->encoder.n_ctx, d, (int64_t)s->n_head,
                      (int64_t)s->encoder.n_layer, (int64_t)s->decoder.n_ctx, d, (int64_t)s->n_head,
                      (int64_t)s->decoder.n_layer, (int64_t)s->n_mels, (int64_t)ftype})
        w.i32((int32_t)v);

    // Mel filters: ours (n_mels, n_fft), the engine's n_mels rows of n_fft.
    {
        const blob m = f32("mel_filters");
        // The row length follows from the size: 64320 bytes of f32 with 80 mels give 64320 / 4 /
        // 80 = 201.
        const int64_t n_fft = m.bytes.size() / 4 / s->n_mels;
        w.i32(s->n_mels);
        w.i32((int32_t)n_fft);
        w.put(matrix_rows(m, s->n_mels, n_fft, 0, s->n_mels).bytes.data(), m.bytes.size());
    }
    // Vocabulary.
    const int32_t n_tokens = (int32_t)tok->vocab->count;
    w.i32(n_tokens);
    for (int32_t id = 0; id < n_tokens; id++) {
        const char* text = nullptr;
        const int len = tokenizer_get_token(tok, &text, id);
        // The length goes first because token text is written without a terminator.
        w.i32(len);
        w.put(text, (size_t)len);
    }

    // A matrix of ours (n_out, n_in) cut into parts of n_out / parts rows.
    auto matrix = [&](const std::string& to, const std::string& from, int64_t n_out, int64_t n_in,
                      int part, int parts) {
        const blob m = raw(from);
        // The exact check protects the indexing in matrix_rows; a mismatch skips the record and
        // leaves the message.
        if (m.bytes.size() != (size_t)(n_out * n_in) * element_size(m.type)) {
            if (error.empty()) error = ours + ": unexpected size of '" + from + "'";
            return;
        }
        // With n_out = 1152 and parts = 3, each part has 384 rows, and part 2 starts at row 768.
        const int64_t rows = n_out / parts;
        w.tensor(to, matrix_rows(m, n_out, n_in, part * rows, rows), {(int32_t)n_in, (int32_t)rows});
    };
    auto vector = [&](const std::string& to, const std::string& from, int64_t offset, int64_t n) {
        w.tensor(to, f32_part(from, offset, n), {(int32_t)n});
    };
    // A layer norm's gain and bias: to + "weight" / "bias" from from + "g" / "b".
    auto norm = [&](const std::string& to, const std::string& from) {
        vector(to + "weight", from + "g", 0, d);
        vector(to + "bias", from + "b", 0, d);
    };
    // Our convolution (C_in, K, C_out) as the engine's (K, C_in, C_out), in
    // f32 for an f32 model and f16 otherwise.
    auto conv = [&](const std::string& to, const std::string& from, int64_t c_in) {
        wz_tensor* t = take(from);
        if (!t) return;
        const int type = param == WZ_TYPE_F32 ? WZ_TYPE_F32 : WZ_TYPE_F16;
        blob m = bytes_of(wz_convert(t, type));
        const size_t e = element_size(m.type);
        blob o{m.type, std::vector<char>(m.bytes.size())};
        // Swaps the two inner axes for a kernel of width 3. With c_in 80, the element c = 5, k =
        // 2, co = 1 moves from 5 + 80 * (2 + 3 * 1) = 405 to 2 + 3 * (5 + 80 * 1) = 257.
        for (int64_t co = 0; co < d; co++)
            for (int64_t k = 0; k < 3; k++)
                for (int64_t c = 0; c < c_in; c++)
                    memcpy(&o.bytes[(size_t)(k + 3 * (c + c_in * co)) * e],
                           &m.bytes[(size_t)(c + c_in * (k + 3 * co)) * e], e);
        w.tensor(to + ".weight", o, {3, (int32_t)c_in, (int32_t)d});
        // The bias name is the weight's with its last letter replaced, "conv1/w" becoming
        // "conv1/b", so from must end in that one letter.
        w.tensor(to + ".bias", f32(from.substr(0, from.size() - 1) + "b"), {1, (int32_t)d});
    };
    conv("encoder.conv1", "conv1/w", s->n_mels);
    conv("encoder.conv2", "conv2/w", d);
    w.tensor("encoder.positional_embedding", f32("enc/wpe"), {(int32_t)d, (int32_t)s->encoder.n_ctx});
    norm("encoder.ln_post.", "enc/ln_f/");
    // Self-attention: our c_attn holds the query, key and value matrices.
    auto attention = [&](const std::string& to, const std::string& from) {
        matrix(to + ".query.weight", from + "/c_attn/w", 3 * d, d, 0, 3);
        matrix(to + ".key.weight", from + "/c_attn/w", 3 * d, d, 1, 3);
        matrix(to + ".value.weight", from + "/c_attn/w", 3 * d, d, 2, 3);
        vector(to + ".query.bias", from + "/c_attn/b", 0, d);
        // The joint bias is laid out like the matrix, so the value part starts at 2 * d; the
        // stretch from d to 2 * d belongs to the key.
        vector(to + ".value.bias", from + "/c_attn/b", 2 * d, d);
        matrix(to + ".out.weight", from + "/c_proj/w", d, d, 0, 1);
        vector(to + ".out.bias", from + "/c_proj/b", 0, d);
    };
    // Both prefixes must end in their separator here, whereas attention takes them without one and
    // adds it.
    auto mlp = [&](const std::string& to, const std::string& from) {
        norm(to + "mlp_ln.", from + "ln_2/");
        matrix(to + "mlp.0.weight", from + "mlp/c_fc/w", dff, d, 0, 1);
        vector(to + "mlp.0.bias", from + "mlp/c_fc/b", 0, dff);
        matrix(to + "mlp.2.weight", from + "mlp/c_proj/w", d, dff, 0, 1);
        vector(to + "mlp.2.bias", from + "mlp/c_proj/b", 0, d);
    };
    for (int i = 0; i < s->encoder.n_layer; i++) {
        const std::string layer = std::to_string(i);
        const std::string to = "encoder.blocks." + layer + ".";
        const std::string from = "enc/h" + layer + "/";
        norm(to + "attn_ln.", from + "ln_1/");
        attention(to + "attn", from + "attn");
        mlp(to, from);
    }
    w.tensor("decoder.positional_embedding", f32("wpe"), {(int32_t)d, (int32_t)s->decoder.n_ctx});
    // Written without transposing: the d values of one token already lie next to each other, and
    // the stored type is kept.
    w.tensor("decoder.token_embedding.weight", raw("wte"), {(int32_t)d, (int32_t)s->vocab_size});
    norm("decoder.ln.", "ln_f/");
    for (int i = 0; i < s->decoder.n_layer; i++) {
        const std::string layer = std::to_string(i);
        const std::string to = "decoder.blocks." + layer + ".";
        const std::string from = "h" + layer + "/";
        norm(to + "attn_ln.", from + "ln_1/");
        attention(to + "attn", from + "attn");
        // Each decoder layer has a third norm, ln_0, which goes with the cross-attention.
        norm(to + "cross_attn_ln.", from + "ln_0/");
        // Cross-attention: our kv_attn holds the key and value matrices.
        const std::string c = to + "cross_attn", f = from + "cross_attn";
        matrix(c + ".query.weight", f + "/q_attn/w", d, d, 0, 1);
        vector(c + ".query.bias", f + "/q_attn/b", 0, d);
        matrix(c + ".key.weight", f + "/kv_attn/w", 2 * d, d, 0, 2);
        matrix(c + ".value.weight", f + "/kv_attn/w", 2 * d, d, 1, 2);
        // Only key and value share this bias, so the value part starts at d rather than 2 * d as
        // in self-attention.
        vector(c + ".value.bias", f + "/kv_attn/b", d, d);
        matrix(c + ".out.weight", f + "/c_proj/w", d, d, 0, 1);
        vector(c + ".out.bias", f + "/c_proj/b", 0, d);
        mlp(to, from);
    }
    for (auto& [n, t] : tensors) wz_free_tensor(t);
    wz_context_end(ctx);
    if (!error.empty()) return error;
    // The flush brings out late write errors while they can still be reported; the close happens
    // on return, where its result is lost.
    if (!w.ok() || fflush(out) != 0) return path + ": write error";
    return "";
}
