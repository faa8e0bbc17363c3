// Layer-stack evaluation: every family against a naive double-precision
// evaluator written from the published architectures, and the engine's own
// consistency (batches, chunks, single steps, quantized layouts).
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "eval_reference.h"
#include "eval_test_util.h"

namespace {

struct family_case {
    const char* name;   // test label
    const char* type;
    settings_t settings;
    int n_tokens;
};

const family_case family_cases[] = {
    {"gpt2", "gpt2", {}, 9},
    {"gptj", "gptj", {}, 9},
    {"fairseq_gpt", "fairseq_gpt", {}, 9},
    {"gptneox", "gptneox", {}, 9},
    {"m2m100", "m2m100", {}, 9},
    {"codegen", "codegen", {}, 9},
    {"opt", "opt", {}, 9},
    {"bloom", "bloom", {{"n_head", "3"}}, 9},
    {"t5", "t5", {}, 20},
    {"whisper", "whisper", {}, 9},
    {"rwkv", "rwkv", {}, 9},
    {"llama", "llama", {{"n_head_kv", "2"}}, 9},
    {"llama_rotary_frac", "llama", {{"rotary_frac", "0.5"}, {"rotary_base", "500"}}, 9},
    {"nllb200", "nllb200", {}, 9},
    {"ul2", "ul2", {}, 20},
    {"falcon", "falcon", {{"n_head_kv", "1"}}, 9},
    {"falcon2", "falcon2", {}, 9},
    {"falcon_llama", "falcon_llama", {}, 9},
    {"mpt", "mpt", {{"n_head", "8"}, {"d_key", "8"}}, 9},
    {"mistral", "mistral", {{"n_head_kv", "2"}}, 9},
    {"mistral_window", "mistral", {{"sliding_window", "4"}}, 12},
    {"mistral_moe", "mistral", {{"n_mlp_experts", "4"}, {"n_mlp_experts_per_tok", "2"}}, 9},
    {"gpt2_moe_all", "gpt2", {{"n_mlp_experts", "3"}, {"n_mlp_experts_per_tok", "3"}}, 9},
};

class FamilyReference : public testing::TestWithParam<family_case> {};

TEST_P(FamilyReference, LogProbabilitiesMatchTheNaiveEvaluator) {
    const family_case& c = GetParam();
    test_model m(c.type, c.settings, std::string("ref_") + c.name + ".bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    const std::vector<int> tokens = random_tokens(c.n_tokens, s->vocab_size, 7);

    ref_model ref(s, m.path.c_str());
    std::vector<int> enc_tokens;
    std::vector<float> enc_embeds;
    std::vector<std::vector<double>> enc;
    if (s->has_encoder) {
        if (s->model == MODEL_WHISPER) {
            rnd_state r;
            rnd_init(&r, 3);
            for (int i = 0; i < 6 * s->d_model; i++) enc_embeds.push_back(rnd_unif(&r) * 2 - 1);
            std::vector<std::vector<double>> e(6);
            for (int t = 0; t < 6; t++)
                e[t].assign(enc_embeds.begin() + t * s->d_model,
                            enc_embeds.begin() + (t + 1) * s->d_model);
            enc = ref.encode({}, e);
        } else {
            enc_tokens = random_tokens(12, s->vocab_size, 11);
            enc = ref.encode(enc_tokens, {});
        }
    }
    const auto want = ref.logits(tokens, enc);

    stream_cache cache{};
    trf_stream_cache_create(s, &cache, 64, 1);
    if (s->has_encoder) set_cross_attention(s, &cache, enc_tokens, enc_embeds);
    stream_cache* streams[1] = {&cache};
    const auto got = eval_logits(s, streams, 1, {tokens});
    trf_stream_cache_free(s, &cache);

    ASSERT_EQ(got.size(), want.size());
    double worst = 0, spread = 0;
    for (size_t t = 0; t < got.size(); t++) {
        const auto a = log_softmax(got[t], s->n_logits);
        const auto b = log_softmax(want[t], s->n_logits);
        worst = std::max(worst, max_abs_diff(a, b));
        spread = std::max(spread, *std::max_element(b.begin(), b.end()) -
                                      *std::min_element(b.begin(), b.end()));
    }
    EXPECT_LT(worst, 2e-3) << c.name;
    // The weights are large enough for the outputs to depend on them.
    EXPECT_GT(spread, 1.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyReference, testing::ValuesIn(family_cases),
                         [](const testing::TestParamInfo<family_case>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
