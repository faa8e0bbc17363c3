// The engine's layer-stack evaluation against the independent reference
// evaluation: every decoder-only family, prefill, then one position at a
// time through the stream cache up to the end of the context; the
// encoder-decoder families with the encoder's cross-attention keys.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>

#include "generation.h"
#include "model_maker.h"
#include "model_reference.h"
#include "transformer_eval.h"

namespace {

// The ids go in as one row of the batch: shape (n, 1), position first. The memcpy relies on int
// having the same 32 bits as WZ_TYPE_I32.
wz_tensor* token_input(wz_device* cpu, const std::vector<int>& tokens) {
    wz_tensor* t = wz_new_tensor_2d(cpu, WZ_TYPE_I32, (int64_t)tokens.size(), 1);
    memcpy(wz_tensor_get_ptr(t), tokens.data(), tokens.size() * sizeof(int));
    return t;
}

// Largest difference between the engine's (d_model, n) result and the
// reference rows from `first` on, relative to the reference's magnitude.
double difference(wz_tensor* h, const std::vector<std::vector<double>>& want, size_t first) {
    // The indexing below needs densely packed floats, so h is made contiguous and converted first.
    // Only the result c is freed here; the callers do not touch h again after passing it in.
    wz_tensor* c = wz_convert(wz_make_contiguous(h), WZ_TYPE_F32);
    const float* p = (const float*)wz_tensor_get_ptr(c);
    const int64_t dm = wz_tensor_get_dim(c, 0), n = wz_tensor_get_dim(c, 1);
    double worst = 0;
    for (int64_t l = 0; l < n; l++)
        for (int64_t i = 0; i < dm; i++) {
            // Column l of the result belongs to position first + l of the reference, which covers
            // the whole sequence. A single-token step at position 5 has only l = 0 and is compared
            // with want[5].
            const double w = want[first + l][i];
            // The 1 in the denominator keeps the measure finite near zero: for w = 0 it is the
            // absolute error, for w = 99 the error is divided by 100.
            worst = std::max(worst, std::fabs(p[i + dm * l] - w) / (1.0 + std::fabs(w)));
        }
    wz_free_tensor(c);
    return worst;
}

// Every variant is written, loaded and evaluated twice: once by the reference over all tokens,
// once by the engine in pieces. Because the stacks are causal, a position's state does not depend
// on later tokens, so the prefill and each single step can be checked against rows of the same
// reference run.
TEST(EvalReference, DecoderFamilies) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zq_eval_reference_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    // A type that appears twice differs in its settings: llama runs once with fewer key/value
    // heads and once with several MLP experts. The mistral window of 3 is shorter than the prefill
    // of 4, so the window already limits attention in the first evaluation.
    struct variant {
        const char* type;
        std::vector<std::pair<std::string, std::string>> set;
    } variants[] = {
        {"gpt2", {}},          {"gptj", {}},      {"fairseq_gpt", {}}, {"gptneox", {}},
        {"codegen", {}},       {"opt", {}},       {"bloom", {{"n_ctx", "13"}}}, {"rwkv", {}},
        {"llama", {{"n_head_kv", "2"}}},          {"falcon", {}},      {"falcon2", {}},
        {"falcon_llama", {}},  {"mpt", {{"n_ctx", "14"}}},
        {"mistral", {{"sliding_window", "3"}}},
        {"llama", {{"n_mlp_experts", "4"}, {"n_mlp_experts_per_tok", "2"}}},
        {"gptneox", {{"rotary_frac", "0.5"}}},
    };
    // 13 positions: up to the end of a 13-position context, whose bias
    // table slices must stay inside the table.
    const std::vector<int> tokens = {5, 77, 3, 120, 9, 42, 7, 1, 200, 33, 60, 2, 19};
    // Four tokens are evaluated at once, which leaves nine single-token steps for positions 4 to
    // 12.
    const size_t prefill = 4;
    for (const variant& v : variants) {
        SCOPED_TRACE(std::string(v.type) + (v.set.empty() ? "" : " " + v.set[0].first));
        mkmodel_options o;
        o.type = v.type;
        o.settings = v.set;
        // The small dimensions are appended after the variant's own settings and apply to all
        // types, so no variant may set these keys itself.
        o.settings.push_back({"n_layer", "2"});
        o.settings.push_back({"d_model", "32"});
        o.settings.push_back({"d_key", "8"});
        o.scale = 0.2f;
        // All variants share this path. Each write replaces the previous model, which has been
        // freed at the end of its round.
        const std::string path = dir + "/model.bin";
        ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        const auto want = reference_hidden(s, tokens);

        // The cache is created for 16 positions and one row, enough for the 13 tokens without any
        // sliding.
        stream_cache cache;
        trf_stream_cache_init(s, &cache, 16, 1, cpu);
        std::vector<int> first(tokens.begin(), tokens.begin() + prefill);
        wz_tensor* h = trf_eval_layer_stack_single(s, &s->decoder, &cache, token_input(cpu, first));
        EXPECT_LT(difference(h, want, 0), 2e-4) << "prefill";
        // An evaluation leaves cache.position alone; the caller advances it by the number of
        // tokens just fed. Without this the next token would be evaluated as position 0 again.
        cache.position = (int)prefill;
        for (size_t p = prefill; p < tokens.size(); p++) {
            h = trf_eval_layer_stack_single(s, &s->decoder, &cache, token_input(cpu, {tokens[p]}));
            EXPECT_LT(difference(h, want, p), 2e-4) << "position " << p;
            cache.position++;
        }
        // Freeing the cache takes the model as an argument, so it has to come before the model is
        // freed.
        trf_stream_cache_free(s, &cache);
        trf_free_model(s);
    }
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace

namespace {

// Logits of the engine's hidden states.
wz_tensor* engine_logits(trf_state* s, wz_tensor* h) {
    // The projection bias is passed as a duplicate, so the model keeps its own handle and the
    // function can be called for every step.
    return trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b));
}

// The decoder is checked through its logits because the references for these families return
// logits. The encoder runs once per model, and its cross-attention keys and values then serve the
// prefill of 3 and the single steps at positions 3, 4 and 5.
TEST(EvalReference, EncoderDecoderFamilies) {
    char tmpl[] = "/tmp/zq_eval_reference_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    const std::vector<int> source = {11, 12, 13, 14, 15, 16, 2};
    const std::vector<int> tokens = {0, 40, 41, 42, 43, 44};
    const int n_mels = 8, n_frames = 11;
    std::vector<float> mel(n_mels * n_frames);
    // A sine gives input that varies between bins and frames yet is the same in every run.
    for (size_t i = 0; i < mel.size(); i++) mel[i] = (float)std::sin(0.7 * i);
    for (const char* type : {"t5", "ul2", "m2m100", "nllb200", "whisper"}) {
        SCOPED_TRACE(type);
        const bool whisper = strcmp(type, "whisper") == 0;
        mkmodel_options o;
        o.type = type;
        o.settings = {{"n_layer", "2"}, {"n_encoder_layer", "2"}, {"d_model", "32"},
                      {"d_key", "8"}, {"n_mels", std::to_string(n_mels)}};
        // This drops n_mels, which only whisper takes, and therefore depends on that entry staying
        // last in the list above.
        if (!whisper) o.settings.pop_back();
        o.scale = 0.2f;
        const std::string path = dir + "/model.bin";
        ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
        std::string error;
        trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
        ASSERT_TRUE(s) << error;
        const auto want = whisper ? reference_whisper_logits(s, mel, n_frames, tokens)
                                  : reference_seq2seq_logits(s, source, tokens);

        wz_tensor* input;
        if (whisper) {
            // The first dimension varies fastest, so mel holds the 8 bins of frame 0, then those
            // of frame 1, and so on; the reference gets the same buffer.
            input = wz_new_tensor_3d(cpu, WZ_TYPE_F32, n_mels, n_frames, 1);
            memcpy(wz_tensor_get_ptr(input), mel.data(), mel.size() * sizeof(float));
        } else {
            input = token_input(cpu, source);
        }
        stream_cache cache;
        trf_stream_cache_init(s, &cache, 16, 1, cpu);
        // This has to run before the first decoder evaluation, because the decoder layers attend
        // to the keys and values stored in the cache here.
        trf_eval_encoder(s, input, &cache.cross_k, &cache.cross_v);
        const size_t prefill = 3;
        std::vector<int> first(tokens.begin(), tokens.begin() + prefill);
        wz_tensor* h = trf_eval_layer_stack_single(s, &s->decoder, &cache, token_input(cpu, first));
        EXPECT_LT(difference(engine_logits(s, h), want, 0), 2e-4) << "prefill";
        cache.position = (int)prefill;
        for (size_t p = prefill; p < tokens.size(); p++) {
            h = trf_eval_layer_stack_single(s, &s->decoder, &cache, token_input(cpu, {tokens[p]}));
            EXPECT_LT(difference(engine_logits(s, h), want, p), 2e-4) << "position " << p;
            cache.position++;
        }
        trf_stream_cache_free(s, &cache);
        trf_free_model(s);
    }
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace

namespace {

// Fifteen tokens pass through a cache of 6, so the test holds only if old columns are dropped
// while absolute positions keep counting.
TEST(EvalReference, SlidingWindowCacheShift) {
    // A window of 4 positions in a cache of 6: from the fifth step on every
    // evaluation shifts the cache first, and the results still equal the
    // reference, which attends to the last 4 absolute positions.
    char tmpl[] = "/tmp/zq_eval_reference_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    mkmodel_options o;
    o.type = "mistral";
    o.settings = {{"n_layer", "2"}, {"d_model", "32"}, {"d_key", "8"}, {"n_head_kv", "2"},
                  {"sliding_window", "4"}};
    o.scale = 0.2f;
    const std::string path = dir + "/model.bin";
    ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
    std::string error;
    trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
    ASSERT_TRUE(s) << error;
    const std::vector<int> tokens = {5, 77, 3, 120, 9, 42, 7, 1, 200, 33, 60, 2, 19, 8, 90};
    const auto want = reference_hidden(s, tokens);
    stream_cache cache;
    trf_stream_cache_init(s, &cache, 6, 1, cpu);
    int shifts = 0;
    // The step expression reads the old p and must match w below: the first evaluation takes two
    // tokens, p goes from 0 to 2, and the other thirteen take one each.
    for (size_t p = 0; p < tokens.size(); p += (p < 2 ? 2 : 1)) {
        const size_t w = p < 2 ? 2 : 1;
        // Room for the w new positions has to be made before the evaluation writes them into the
        // cache.
        shifts += trf_stream_cache_slide(s, &cache, 4, (int)w);
        std::vector<int> in(tokens.begin() + p, tokens.begin() + p + w);
        wz_tensor* h = trf_eval_layer_stack_single(s, &s->decoder, &cache, token_input(cpu, in));
        EXPECT_LT(difference(h, want, p), 2e-4) << "position " << p;
        cache.position += (int)w;
        // The offset counts positions that were shifted out, so offset plus position is the
        // absolute length so far. After the token at p = 6, an offset of 2 and a position of 5
        // give 7.
        EXPECT_EQ(cache.pos_offset + cache.position, (int)(p + w));
    }
    // Five is the count when a full cache of 6 is cut back to the window of 4: that frees two
    // single steps, so shifts fall at p = 6, 8, 10, 12 and 14.
    EXPECT_EQ(shifts, 5);
    trf_stream_cache_free(s, &cache);
    trf_free_model(s);
    wz_context_end(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

}  // namespace
