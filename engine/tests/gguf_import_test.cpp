// A real trained model converted from GGUF loads with every weight in place
// and its SentencePiece vocabulary.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <string>

#include "gguf_import.h"
#include "gpt2_tokenizer.h"
#include "transformer.h"

namespace {

// Reads the tensor as raw floats, so it only suits f32 tensors in host memory, such as those of
// the CPU model loaded below.
const float* data(wz_tensor* t) { return (const float*)wz_tensor_get_ptr(t); }

// out = W x for our (n_out, n_in) layout.
std::vector<double> matvec(const matrix_param& m, const std::vector<double>& x) {
    // The output index varies fastest: with n_out = 3, the weight from input 2 to output 1 is at 1
    // + 3 * 2 = 7. The loops follow that order in memory. x needs at least n_in entries, and no
    // bias is added.
    const float* w = data(m.tensor);
    std::vector<double> out(m.n_out, 0.0);
    for (int i = 0; i < m.n_in; i++)
        for (int o = 0; o < m.n_out; o++) out[o] += (double)w[o + (size_t)m.n_out * i] * x[i];
    return out;
}

std::vector<double> rms_norm(const std::vector<double>& x, wz_tensor* g, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    // The mean is not subtracted, and eps sits inside the root, so an all-zero vector does not
    // divide by zero. For x = {3, 4} the mean square is 12.5 and r is about 0.283.
    const double r = 1.0 / std::sqrt(ss / x.size() + eps);
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); i++) out[i] = x[i] * r * data(g)[i];
    return out;
}

// A plain double-precision llama forward pass over the whole sequence (no
// cache), giving the logits of the last position.
std::vector<double> llama_logits(const trf_state* s, const std::vector<int>& tokens) {
    // K may be smaller than H, in which case several query heads share one key/value head.
    const int dm = s->d_model, H = s->n_head, K = s->n_head_kv, D = s->d_key, F = s->d_inner;
    const int n = (int)tokens.size();
    std::vector<std::vector<double>> x(n, std::vector<double>(dm));
    for (int p = 0; p < n; p++)
        for (int i = 0; i < dm; i++) x[p][i] = data(s->decoder.wte)[i + (size_t)dm * tokens[p]];
    for (int l = 0; l < s->decoder.n_layer; l++) {
        const trf_layer& L = s->decoder.layers[l];
        std::vector<std::vector<double>> q(n), k(n), v(n);
        for (int p = 0; p < n; p++) {
            // One projection holds H query heads, then K key heads, then K value heads, each D
            // wide. For the model below that is 64 + 32 + 32 = 128 values.
            std::vector<double> qkv = matvec(L.c_attn, rms_norm(x[p], L.ln_1_g, s->ln_eps));
            // Stopping at H + K leaves the values unrotated.
            for (int h = 0; h < H + K; h++)  // rotate queries and keys, pairs (2j, 2j+1)
                for (int j = 0; j < D / 2; j++) {
                    // With D = 8 and j = 1 the frequency is 10000^-0.25 = 0.1, so position 3 turns
                    // this pair by 0.3 radians.
                    const double f = 1.0 / std::pow(10000.0, 2.0 * j / D), a = p * f;
                    double& x0 = qkv[h * D + 2 * j];
                    double& x1 = qkv[h * D + 2 * j + 1];
                    // Both results are computed before either is stored, because x0 and x1 refer
                    // into qkv and the second line still needs the old x0.
                    const double r0 = x0 * std::cos(a) - x1 * std::sin(a);
                    const double r1 = x0 * std::sin(a) + x1 * std::cos(a);
                    x0 = r0;
                    x1 = r1;
                }
            q[p].assign(qkv.begin(), qkv.begin() + H * D);
            k[p].assign(qkv.begin() + H * D, qkv.begin() + (H + K) * D);
            v[p].assign(qkv.begin() + (H + K) * D, qkv.end());
        }
        // A second pass, since attention needs the keys and values of all earlier positions. These
        // were taken from the layer's input, so updating x[p] in place here does not affect later
        // positions.
        for (int p = 0; p < n; p++) {
            std::vector<double> att(H * D, 0.0);
            for (int h = 0; h < H; h++) {
                // With 8 query heads and 4 key/value heads, heads 0 and 1 use key head 0, and
                // heads 6 and 7 use key head 3.
                const int kh = h / (H / K);
                std::vector<double> w(p + 1);
                double mx = -1e300, sum = 0;
                // Stopping at p makes the attention causal.
                for (int t = 0; t <= p; t++) {
                    double d = 0;
                    for (int e = 0; e < D; e++) d += q[p][h * D + e] * k[t][kh * D + e];
                    w[t] = d / std::sqrt((double)D);
                    mx = std::max(mx, w[t]);
                }
                // Taking off the maximum keeps exp in range; the largest weight becomes 1, so the
                // sum is never zero.
                for (double& e : w) sum += (e = std::exp(e - mx));
                for (int t = 0; t <= p; t++)
                    for (int e = 0; e < D; e++) att[h * D + e] += w[t] / sum * v[t][kh * D + e];
            }
            std::vector<double> o = matvec(L.c_proj, att);
            for (int i = 0; i < dm; i++) x[p][i] += o[i];
            // Unlike the attention input, this norm sees x[p] with the attention output already
            // added.
            std::vector<double> fc = matvec(L.experts[0].c_fc, rms_norm(x[p], L.ln_2_g, s->ln_eps));
            std::vector<double> act(F);
            // The first half of fc passes through x times the sigmoid of x and is then multiplied
            // by the second half, so fc needs 2 * F entries.
            for (int i = 0; i < F; i++) act[i] = fc[F + i] * fc[i] / (1.0 + std::exp(-fc[i]));
            std::vector<double> down = matvec(L.experts[0].c_proj, act);
            for (int i = 0; i < dm; i++) x[p][i] += down[i];
        }
    }
    // Only the last position is projected, as greedy decoding needs nothing else.
    return matvec(s->proj_f, rms_norm(x[n - 1], s->decoder.ln_f_g, s->ln_eps));
}

TEST(GgufImport, Stories260K) {
    const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
    // The model file is optional test data, so its absence skips the test instead of failing it.
    if (access(gguf.c_str(), R_OK) != 0) GTEST_SKIP() << gguf << " is absent";
    char tmpl[] = "/tmp/zq_gguf_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl, out = dir + "/stories.bin";
    ASSERT_EQ(gguf_import(gguf.c_str(), out.c_str(), {}), "");

    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    std::string error;
    trf_state* s = trf_try_load_model(ctx, cpu, out.c_str(), nullptr, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->model, MODEL_LLAMA);
    EXPECT_EQ(s->d_model, 64);
    EXPECT_EQ(s->decoder.n_layer, 5);
    EXPECT_EQ(s->n_head, 8);
    EXPECT_EQ(s->n_head_kv, 4);
    EXPECT_EQ(s->d_key, 8);
    EXPECT_EQ(s->d_rotary, 8);
    // Zero stands for rotating neighbouring pairs, the layout llama_logits uses.
    EXPECT_EQ(s->rotary_neox, 0);
    // Four times d_model would be 256, so this value shows that the size was taken from the file.
    EXPECT_EQ(s->d_inner, 172);
    EXPECT_EQ(s->decoder.n_ctx, 2048);
    EXPECT_EQ(s->vocab_size, 512);
    EXPECT_FLOAT_EQ(s->ln_eps, 1e-5f);

    // Every weight came from the file; only the norm biases, which llama
    // files do not carry, stay zero.
    for (wz_param* p = s->param_list.first; p; p = p->next) {
        wz_tensor* t = *p->slot;
        const float* v = (const float*)wz_tensor_get_ptr(t);
        int64_t nonzero = 0;
        for (int64_t i = 0; i < wz_tensor_get_n_elements(t); i++) nonzero += v[i] != 0.0f;
        const size_t n = strlen(p->name);
        // The length check comes first because the suffix comparison would otherwise step in front
        // of a name shorter than two characters.
        const bool bias = n >= 2 && strcmp(p->name + n - 2, "/b") == 0;
        if (bias) {
            EXPECT_EQ(nonzero, 0) << p->name;
        } else {
            // A trained tensor may contain some zeros, so half is enough to tell it from one that
            // was left unfilled or only partly filled.
            EXPECT_GT(nonzero, wz_tensor_get_n_elements(t) / 2) << p->name;
        }
    }

    text_tokenizer* tok = trf_load_tokenizer(s);
    ASSERT_TRUE(tok);

    // Greedy decoding from the start token tells the story it was trained on.
    std::vector<int> tokens = {tok->bos_id};
    std::string story;
    // Each step evaluates the whole sequence again, since llama_logits keeps no cache; this stays
    // cheap for 18 tokens and a model this small.
    for (int step = 0; step < 18; step++) {
        std::vector<double> logits = llama_logits(s, tokens);
        // On equal logits max_element returns the first, so the lowest id wins and the run is
        // repeatable.
        const int next = (int)(std::max_element(logits.begin(), logits.end()) - logits.begin());
        tokens.push_back(next);
        const char* piece = nullptr;
        const int len = tokenizer_get_token(tok, &piece, next);
        story.append(piece, (size_t)len);
    }
    // rfind with position 0 tests for a prefix, so the story may continue beyond the sentence. The
    // leading space comes from the first decoded piece.
    EXPECT_EQ(story.rfind(" Once upon a time, there was a little girl named Lily.", 0), 0u)
        << story;

    EXPECT_EQ(tok->n_vocab, 512);
    EXPECT_EQ(tok->bos_id, 1);
    EXPECT_EQ(tok->eos_id, 2);
    u32_array ids{};
    const char* text = "Once upon a time, there was a little girl named Lily.";
    tokenizer_encode(tok, &ids, text, strlen(text));
    std::string back;
    for (uint32_t i = 0; i < ids.len; i++) {
        const char* piece = nullptr;
        const int n = tokenizer_get_token(tok, &piece, (int32_t)ids.data[i]);
        back.append(piece, (size_t)n);
    }
    // The text has 53 bytes, so at most 25 tokens are allowed. Falling back to one token per byte
    // would exceed that even though the round trip below could still succeed.
    EXPECT_LT(ids.len, strlen(text) / 2);
    // A search and not an equality, because the decoded text may have extra characters around the
    // sentence, such as a leading space.
    EXPECT_NE(back.find(text), std::string::npos) << back;
    u32_array_free(&ids);
    tokenizer_free(tok);
    trf_free_model(s);
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace
