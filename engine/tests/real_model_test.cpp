// A real trained model converted from GGUF loads with every weight in place
// and its SentencePiece vocabulary, and the reference evaluation over the
// loaded weights reproduces its greedy text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <string>

#include "gguf2wz.h"
#include "gpt2_tokenizer.h"
#include "model_reference.h"
#include "transformer.h"

namespace {

TEST(RealModel, Stories260K) {
    const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
    if (access(gguf.c_str(), R_OK) != 0) GTEST_SKIP() << gguf << " is absent";
    char tmpl[] = "/tmp/zq_gguf_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl, out = dir + "/stories.bin";
    ASSERT_EQ(gguf_to_model(gguf.c_str(), out.c_str()), "");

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
    EXPECT_EQ(s->rotary_neox, 0);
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
        const bool bias = n >= 2 && strcmp(p->name + n - 2, "/b") == 0;
        if (bias) {
            EXPECT_EQ(nonzero, 0) << p->name;
        } else {
            EXPECT_GT(nonzero, wz_tensor_get_n_elements(t) / 2) << p->name;
        }
    }

    text_tokenizer* tok = trf_load_tokenizer(s);
    ASSERT_TRUE(tok);

    // Greedy decoding from the start token tells the story it was trained on.
    std::string story;
    for (int id : reference_greedy(s, {tok->bos_id}, 18)) {
        const char* piece = nullptr;
        const int len = tokenizer_get_token(tok, &piece, id);
        story.append(piece, (size_t)len);
    }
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
    EXPECT_LT(ids.len, strlen(text) / 2);
    EXPECT_NE(back.find(text), std::string::npos) << back;
    u32_array_free(&ids);
    tokenizer_free(tok);
    trf_free_model(s);
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace
