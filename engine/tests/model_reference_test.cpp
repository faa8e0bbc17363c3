// The reference evaluation runs on every decoder-only family and is causal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>

#include "model_maker.h"
#include "model_reference.h"

namespace {

// Builds a one-layer model for each variant in the table and compares the logits of six tokens
// with those of their first three. If a position could look ahead, the tokens 120, 9 and 42 would
// alter rows 0 to 2 and the two results would part.
TEST(ModelReference, DecoderFamiliesAreCausalAndFinite) {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zq_reference_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    struct variant {
        const char* type;
        std::vector<std::pair<std::string, std::string>> set;
    } variants[] = {
        {"gpt2", {}},          {"gptj", {}},      {"fairseq_gpt", {}}, {"gptneox", {}},
        {"codegen", {}},       {"opt", {}},       {"bloom", {}},       {"rwkv", {}},
        {"llama", {{"n_head_kv", "2"}}},          {"falcon", {}},      {"falcon2", {}},
        {"falcon_llama", {}},  {"mpt", {}},       {"mistral", {{"sliding_window", "3"}}},
        {"llama", {{"n_mlp_experts", "4"}, {"n_mlp_experts_per_tok", "2"}}},
    };
    // Six tokens are longer than the sliding window of 3 that the mistral variant sets, so that
    // window takes effect in the full run.
    const std::vector<int> tokens = {5, 77, 3, 120, 9, 42};
    for (const variant& v : variants) {
        SCOPED_TRACE(v.type);
        mkmodel_options o;
        o.type = v.type;
        o.settings = v.set;
        // The shared small sizes join the variant's own settings. No variant in the table names
        // these keys, so none is given twice.
        o.settings.push_back({"n_layer", "1"});
        o.settings.push_back({"d_model", "32"});
        o.settings.push_back({"d_key", "8"});
        o.scale = 0.2f;
        // Both llama variants write to llama.bin; the second overwrites it after the first model
        // has been freed at the end of its pass.
        const std::string path = dir + "/" + v.type + ".bin";
        ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        const auto full = reference_logits(s, tokens);
        const auto prefix = reference_logits(s, std::vector<int>(tokens.begin(), tokens.begin() + 3));
        // A wrong row count has to end the test here, because the loops below index full[p]
        // directly.
        ASSERT_EQ(full.size(), tokens.size());
        for (int p = 0; p < 3; p++)
            for (size_t i = 0; i < full[p].size(); i++) ASSERT_NEAR(full[p][i], prefix[p][i], 1e-9);
        for (const auto& row : full)
            for (double x : row) ASSERT_TRUE(std::isfinite(x));
        // Later positions see the earlier tokens.
        double diff = 0;
        for (size_t i = 0; i < full[3].size(); i++) diff += std::fabs(full[3][i] - full[0][i]);
        EXPECT_GT(diff, 1e-6);
        trf_free_model(s);
    }
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace

namespace {

TEST(ModelReference, EncoderDecoderFamilies) {
    char tmpl[] = "/tmp/zq_reference_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    // The two sources have the same length and differ in one token, 12 against 99 at index 1, so a
    // change in the output cannot come from the length.
    const std::vector<int> source = {11, 12, 13, 14, 2}, other = {11, 99, 13, 14, 2};
    const std::vector<int> tokens = {0, 40, 41, 42};
    for (const char* type : {"t5", "ul2", "m2m100", "nllb200"}) {
        SCOPED_TRACE(type);
        mkmodel_options o;
        o.type = type;
        o.settings = {{"n_layer", "1"}, {"n_encoder_layer", "1"}, {"d_model", "32"}, {"d_key", "8"}};
        o.scale = 0.2f;
        const std::string path = dir + "/" + type + ".bin";
        ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        const auto full = reference_seq2seq_logits(s, source, tokens);
        const auto prefix = reference_seq2seq_logits(s, source, {0, 40});
        const auto changed = reference_seq2seq_logits(s, other, tokens);
        ASSERT_EQ(full.size(), tokens.size());
        for (int p = 0; p < 2; p++)
            for (size_t i = 0; i < full[p].size(); i++) ASSERT_NEAR(full[p][i], prefix[p][i], 1e-9);
        double diff = 0;
        // Row 0 isolates the source's influence: the decoder has read just token 0 there, the same
        // in both runs, so a difference must have come through the encoder.
        for (size_t i = 0; i < full[0].size(); i++) {
            ASSERT_TRUE(std::isfinite(full[0][i]));
            diff += std::fabs(full[0][i] - changed[0][i]);
        }
        EXPECT_GT(diff, 1e-6);  // the decoder attends to the encoder
        trf_free_model(s);
    }
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace

namespace {

TEST(ModelReference, Whisper) {
    char tmpl[] = "/tmp/zq_reference_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    mkmodel_options o;
    o.type = "whisper";
    o.settings = {{"n_layer", "1"}, {"n_encoder_layer", "1"}, {"d_model", "32"}, {"d_key", "8"},
                  {"n_mels", "8"}};
    o.scale = 0.2f;
    const std::string path = dir + "/whisper.bin";
    ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
    std::string error;
    trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
    ASSERT_TRUE(s) << error;
    const int n_frames = 9;
    // The 8 must equal the n_mels setting above: 8 bands by 9 frames give 72 values, stored one
    // frame after another.
    std::vector<float> mel(8 * n_frames), other;
    for (size_t i = 0; i < mel.size(); i++) mel[i] = (float)std::sin(0.7 * i);
    other = mel;
    // Index 8 * 4 + 3 = 35 is band 3 of frame 4, in the middle of the nine frames.
    other[8 * 4 + 3] += 1.0f;  // one band of one frame
    const std::vector<int> tokens = {300, 301, 5, 6};
    const auto full = reference_whisper_logits(s, mel, n_frames, tokens);
    const auto prefix = reference_whisper_logits(s, mel, n_frames, {300, 301});
    const auto changed = reference_whisper_logits(s, other, n_frames, tokens);
    ASSERT_EQ(full.size(), tokens.size());
    // Rows 0 and 1 rest on the audio and the tokens 300 and 301, so leaving out 5 and 6 may move
    // them by rounding at most.
    for (int p = 0; p < 2; p++)
        for (size_t i = 0; i < full[p].size(); i++) ASSERT_NEAR(full[p][i], prefix[p][i], 1e-9);
    double diff = 0;
    for (size_t i = 0; i < full[0].size(); i++) {
        ASSERT_TRUE(std::isfinite(full[0][i]));
        diff += std::fabs(full[0][i] - changed[0][i]);
    }
    EXPECT_GT(diff, 1e-6);
    // The model goes before the context it was loaded with.
    trf_free_model(s);
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace
