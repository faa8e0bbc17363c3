// Training through the loss: the backward pass's LoRA gradients against
// finite differences of the loss on tiny generated models, the adapter's
// creation and saving errors, and an adapter trained on a real model that
// then completes its sentence.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aux_eval.h"
#include "eval_reference.h"
#include "eval_test_util.h"
#include "gguf2wz.h"
#include "gpt2_tokenizer.h"
#include "lora.h"

namespace {

wz_tensor* i32_tensor(trf_state* s, const std::vector<int>& v, int64_t n, int64_t B) {
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, n, B);
    auto* p = static_cast<int32_t*>(wz_tensor_get_ptr(t));
    for (size_t i = 0; i < v.size(); i++) p[i] = v[i];
    return t;
}

wz_tensor* f32_tensor(trf_state* s, const std::vector<float>& v, int64_t n, int64_t B) {
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_F32, n, B);
    std::memcpy(wz_tensor_get_ptr(t), v.data(), v.size() * 4);
    return t;
}

double noise(int64_t i, int salt) {
    uint64_t x = uint64_t(i) * 0x9e3779b97f4a7c15ull + uint64_t(salt) * 0xbf58476d1ce4e5b9ull + 1;
    x ^= x >> 31;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 29;
    return double(x >> 11) / 9007199254740992.0 * 2.0 - 1.0;
}

struct batch_data {
    std::vector<int> tokens, targets;
    std::vector<float> weights;
    int n, B;
    double loss(trf_state* s, lora_adapter* a, int backward) const {
        return trf_train_loss(s, a, i32_tensor(s, tokens, n, B), i32_tensor(s, targets, n, B),
                              f32_tensor(s, weights, n, B), backward);
    }
};

// A LoRA rank-2 adapter on the attention matrices with noisy values (zero
// matrices would hide the gradients of A), trained by a plain step of rate
// 1 so that a step's change of a matrix is minus its gradient.
struct noisy_adapter {
    trf_state* s;
    lora_adapter* a = nullptr;
    wz_optimizer* opt = nullptr;
    std::vector<wz_tensor*> ts;

    noisy_adapter(test_model& m) : s(m.s) {
        a = trf_lora_create(s, 2, 2.0f, 1 | 2, 0);
        if (!a) return;
        for (int i = 0; i < a->n_matrices; i++)
            if (a->matrices[i].present) {
                ts.push_back(a->matrices[i].lora_a);
                ts.push_back(a->matrices[i].lora_b);
            }
        for (size_t k = 0; k < ts.size(); k++)
            for (int64_t j = 0; j < wz_tensor_get_n_elements(ts[k]); j++)
                wz_set1_f32_1d(ts[k], j, float(0.3 * noise(j, int(k) + 1)));
        opt = wz_optimizer_new(m.ctx, WZ_OPT_PLAIN, 1.0f, 0, 0, 0, 0, 0);
        wz_sgd_opt_set_all(&a->param_list, opt);
        s->grad_scale = 1.0f;
    }
    ~noisy_adapter() {
        trf_lora_free(a);
        wz_optimizer_end(opt);
        s->optimizer = nullptr;
    }
    std::vector<std::vector<float>> values() const {
        std::vector<std::vector<float>> v(ts.size());
        for (size_t k = 0; k < ts.size(); k++)
            for (int64_t j = 0; j < wz_tensor_get_n_elements(ts[k]); j++) v[k].push_back(wz_get1_f32_1d(ts[k], j));
        return v;
    }
    void set(const std::vector<std::vector<float>>& v) {
        for (size_t k = 0; k < ts.size(); k++)
            for (size_t j = 0; j < v[k].size(); j++) wz_set1_f32_1d(ts[k], int64_t(j), v[k][j]);
    }
    // The loss with its backward pass and the gradients it applied; the
    // matrices are left as they were.
    double loss_and_gradients(const batch_data& d, std::vector<std::vector<float>>* grad) {
        const std::vector<std::vector<float>> before = values();
        trf_lora_set_graph(a, 1);
        const double l = d.loss(s, a, 1);
        trf_lora_set_graph(a, 0);
        const std::vector<std::vector<float>> after = values();
        grad->assign(ts.size(), {});
        for (size_t k = 0; k < ts.size(); k++)
            for (size_t j = 0; j < before[k].size(); j++) (*grad)[k].push_back(before[k][j] - after[k][j]);
        set(before);
        return l;
    }
};

struct grad_case {
    const char* name;
    const char* type;
    settings_t settings;
    int seed;  // of the tokens
};

// The gradient handed to the optimiser against central differences of the
// loss, also through a mixture-of-experts MLP: its experts and its routing
// weights.  The choice of experts is a step function of the input; the
// tokens of these cases have no choice that the steps of the differences
// change (seed 11 has one for the 2-of-4 model).
TEST(TrainGrad, LoraGradientsMatchFiniteDifferences) {
    const grad_case cases[] = {
        {"llama", "llama", {}, 11},
        {"gpt2", "gpt2", {}, 11},
        {"gptneox", "gptneox", {}, 11},
        {"llama, 4 experts, 2 per position", "llama", {{"n_mlp_experts", "4"}, {"n_mlp_experts_per_tok", "2"}}, 13},
        {"gpt2, 3 experts, all per position", "gpt2", {{"n_mlp_experts", "3"}, {"n_mlp_experts_per_tok", "3"}}, 11},
    };
    for (const grad_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_model m(c.type, c.settings, std::string("grad_") + c.type + std::to_string(c.settings.size()) + ".bin");
        ASSERT_NE(m.s, nullptr);
        trf_state* s = m.s;
        ASSERT_EQ(s->param_type, WZ_TYPE_F32);
        noisy_adapter na(m);
        ASSERT_NE(na.a, nullptr);
        ASSERT_GE(na.ts.size(), 4u);
        batch_data d;
        d.n = 4;
        d.B = 2;
        d.tokens = random_tokens(8, s->n_logits, c.seed);
        d.targets = random_tokens(8, s->n_logits, 12);
        d.weights = {1, 0.5f, 2, 1, 1, 1, 0, 1.5f};

        std::vector<std::vector<float>> grad;
        const double plain = d.loss(s, na.a, 0);
        const double l0 = na.loss_and_gradients(d, &grad);
        EXPECT_GT(l0, 0.0);
        EXPECT_EQ(l0, plain);  // recording the graph changes no value (also not the routing weights)
        int checked = 0;
        for (size_t k = 0; k < na.ts.size(); k++) {
            wz_tensor* t = na.ts[k];
            const int64_t n = wz_tensor_get_n_elements(t);
            for (int64_t j = 0; j < n; j += std::max<int64_t>(1, n / 5)) {
                const float h = 0.02f, w = wz_get1_f32_1d(t, j);
                wz_set1_f32_1d(t, j, w + h);
                const double lp = d.loss(s, na.a, 0);
                wz_set1_f32_1d(t, j, w - h);
                const double lm = d.loss(s, na.a, 0);
                wz_set1_f32_1d(t, j, w);
                const double num = (lp - lm) / (2.0 * h);
                EXPECT_NEAR(grad[k][size_t(j)], num, 5e-3 + 0.03 * std::fabs(num)) << "tensor " << k << " [" << j << "]";
                checked++;
            }
        }
        EXPECT_GT(checked, 20);
    }
}

// Logits far apart: a target 100 or more below the top has a probability
// that underflows single precision.  The loss still equals the reference,
// its gradients are finite, and a position of weight 0 adds exactly nothing.
TEST(TrainLoss, TargetsOfUnderflowingProbability) {
    test_model m("llama", {}, "loss_extreme.bin", 4.0f);
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    ref_model ref(s, m.path.c_str());
    batch_data d;
    d.n = 4;
    d.B = 1;
    d.tokens = random_tokens(4, s->n_logits, 21);
    const auto logits = ref.logits(d.tokens, {});
    // Every target the least likely token of its position.
    std::vector<std::vector<double>> lps;
    double least = 0;
    for (int i = 0; i < d.n; i++) {
        lps.push_back(log_softmax(logits[size_t(i)], (int)logits[size_t(i)].size()));
        const auto& lp = lps.back();
        const int t = int(std::min_element(lp.begin(), lp.begin() + s->n_logits) - lp.begin());
        d.targets.push_back(t);
        least = std::min(least, lp[size_t(t)]);
    }
    ASSERT_LT(least, -110.0) << "the logits are not far enough apart for the test";
    struct weights_case {
        const char* name;
        std::vector<float> w;
    };
    const weights_case cases[] = {{"all 1", {1, 1, 1, 1}},
                                  {"first masked", {0, 1, 2, 1}},
                                  {"only the first", {1.5f, 0, 0, 0}},
                                  {"all 0", {0, 0, 0, 0}}};
    noisy_adapter na(m);
    ASSERT_NE(na.a, nullptr);
    for (const weights_case& c : cases) {
        SCOPED_TRACE(c.name);
        d.weights = c.w;
        double want = 0;
        for (int i = 0; i < d.n; i++)
            if (c.w[size_t(i)] != 0) want -= c.w[size_t(i)] * lps[size_t(i)][size_t(d.targets[size_t(i)])];
        const double got = d.loss(s, nullptr, 0);
        if (want == 0) EXPECT_EQ(got, 0.0);
        else EXPECT_NEAR(got, want, 1e-4 * std::fabs(want));
        testing::internal::CaptureStderr();
        std::vector<std::vector<float>> grad;
        const double trained = na.loss_and_gradients(d, &grad);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(std::isfinite(trained));
        double norm = 0;
        for (const auto& g : grad)
            for (float v : g) {
                ASSERT_TRUE(std::isfinite(v));
                norm += double(v) * v;
            }
        if (want == 0) EXPECT_EQ(norm, 0.0);
        else EXPECT_GT(norm, 0.0);
    }
}

// Training through an operation without a backward pass stops with a
// message naming it instead of training on wrong gradients.
TEST(TrainRefusalDeathTest, OperationsWithoutABackwardPass) {
    struct refusal_case {
        const char* name;
        const char* type;
        settings_t settings;
        const char* message;
    };
    const refusal_case cases[] = {
        {"ALiBi attention", "bloom", {}, "no backward pass for attention with an additive bias"},
        {"sliding window", "mistral", {{"sliding_window", "2"}}, "no backward pass for attention with an additive bias"},
        {"bf8 strided", "llama", {{"quantize_type", "\"bf8\""}}, "no backward pass for the strided layout"},
        {"bf4 strided", "llama", {{"quantize_type", "\"bf4\""}}, "no backward pass for the strided layout"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_model m(c.type, c.settings, std::string("refuse_") + c.type + std::to_string(c.settings.size()) + ".bin");
        ASSERT_NE(m.s, nullptr);
        batch_data d;
        d.n = 4;
        d.B = 1;
        d.tokens = random_tokens(4, m.s->n_logits, 31);
        d.targets = random_tokens(4, m.s->n_logits, 32);
        d.weights = {1, 1, 1, 1};
        lora_adapter* a = trf_lora_create(m.s, 2, 1.0f, 1 | 2, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_GT(d.loss(m.s, a, 0), 0.0);  // the forward pass alone is fine
        trf_lora_set_graph(a, 1);
        EXPECT_DEATH(d.loss(m.s, a, 1), c.message);
        trf_lora_free(a);
    }
}

TEST(TrainLora, RandomInitialisationNeedsATrainingLoad) {
    test_model m("llama", {}, "lora_rnd.bin");
    ASSERT_NE(m.s, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(trf_lora_create(m.s, 2, 1.0f, 1, 1), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("random generator"), std::string::npos);
    lora_adapter* a = trf_lora_create(m.s, 2, 1.0f, 1, 0);  // zero matrices need none
    ASSERT_NE(a, nullptr);
    trf_lora_free(a);
}

// A file size limit makes the writes fail: status 1, no file at all.
TEST(TrainLora, SaveReportsWriteErrors) {
    test_model m("llama", {}, "lora_save.bin");
    ASSERT_NE(m.s, nullptr);
    lora_adapter* a = trf_lora_create(m.s, 4, 1.0f, 1 | 2 | 4 | 8, 0);
    const std::string path = test_dir() + "/adapter.bin";
    ASSERT_EQ(trf_lora_save(m.s, a, path.c_str()), 0);
    EXPECT_EQ(access(path.c_str(), R_OK), 0);
    unlink(path.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto limited_save = [&]() {
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{};
        r.rlim_cur = r.rlim_max = 200;
        setrlimit(RLIMIT_FSIZE, &r);
        const int st = trf_lora_save(m.s, a, path.c_str());
        const bool none = access(path.c_str(), F_OK) != 0 && access((path + ".tmp").c_str(), F_OK) != 0;
        _exit(st == 1 && none ? 7 : 3);
    };
    EXPECT_EXIT(limited_save(), testing::ExitedWithCode(7), "adapter.bin: write error");
    trf_lora_free(a);
}

// Greedy continuation by full evaluation of the growing sequence.
std::vector<int> greedy(trf_state* s, lora_adapter* a, std::vector<int> seq, int n_new) {
    for (int step = 0; step < n_new; step++) {
        stream_cache st{};
        st.rows = 1;
        st.adapter = a;
        const int n = (int)seq.size();
        wz_tensor* h = trf_eval_layer_stack_single(s, &s->decoder, &st, i32_tensor(s, seq, n, 1));
        wz_tensor* logits = wz_convert(trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b)), WZ_TYPE_F32);
        const int64_t V = wz_tensor_get_dim(logits, 0);
        int best = 0;
        for (int64_t v = 1; v < s->n_logits; v++)
            if (wz_get1_f32_1d(logits, V * (n - 1) + v) > wz_get1_f32_1d(logits, V * (n - 1) + best)) best = (int)v;
        wz_free_tensor(logits);
        seq.push_back(best);
    }
    return seq;
}

// An adapter trained on one new sentence lowers its loss below a bound and
// makes greedy decoding, with the adapter saved and loaded again, produce it.
TEST(TrainLora, RealModelLearnsASentence) {
    const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
    if (access(gguf.c_str(), R_OK) != 0) GTEST_SKIP() << "no shared data at " << gguf;
    const std::string path = test_dir() + "/stories_train.bin";
    ASSERT_EQ(gguf_to_model(gguf.c_str(), path.c_str()), "");
    wz_context* ctx = wz_context_init(2);
    wz_device* cpu = wz_new_cpu_device(ctx);
    wz_optimizer* opt = wz_optimizer_new(ctx, WZ_OPT_ADAM, 0.01f, 0.9f, 0.999f, 1e-8f, 1.0f, 0.0f);
    model_load_options o{};
    o.train = 1;
    o.seed = 5;
    o.grad_scale = 1.0f;
    o.optimizer = opt;
    std::string error;
    trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), &o, &error);
    ASSERT_NE(s, nullptr) << error;
    text_tokenizer* tok = trf_load_tokenizer(s);
    ASSERT_NE(tok, nullptr);
    const char* sentence = "The purple robot sang to the moon every night.";
    uint32_t* ids = nullptr;
    const int n_ids = tokenizer_encode_alloc(tok, &ids, sentence, strlen(sentence));
    ASSERT_GT(n_ids, 5);
    std::vector<int> seq = {tok->bos_id};
    for (int i = 0; i < n_ids; i++) seq.push_back((int)ids[i]);
    free(ids);
    const int n = (int)seq.size() - 1;
    batch_data d;
    d.n = n;
    d.B = 1;
    d.tokens.assign(seq.begin(), seq.end() - 1);
    d.targets.assign(seq.begin() + 1, seq.end());
    d.weights.assign(size_t(n), 1.0f);

    lora_adapter* a = trf_lora_create(s, 8, 8.0f, 1 | 2, 1);
    ASSERT_NE(a, nullptr);
    trf_lora_set_graph(a, 1);
    const double start = d.loss(s, a, 0);
    double loss = start;
    int steps = 0;
    for (; steps < 300 && loss > 0.05 * n; steps++) loss = d.loss(s, a, 1);
    printf("sentence of %d tokens: loss %.3f -> %.3f in %d steps\n", n, start, loss, steps);
    EXPECT_LT(loss, 0.05 * n);
    trf_lora_set_graph(a, 0);
    const std::string apath = test_dir() + "/sentence_adapter.bin";
    ASSERT_EQ(trf_lora_save(s, a, apath.c_str()), 0);
    trf_lora_free(a);

    lora_adapter* b = trf_lora_load(s, apath.c_str());
    const std::vector<int> plain = greedy(s, nullptr, {tok->bos_id, seq[1]}, n - 1);
    const std::vector<int> got = greedy(s, b, {tok->bos_id, seq[1]}, n - 1);
    EXPECT_NE(plain, seq);
    EXPECT_EQ(got, seq);
    trf_lora_free(b);
    tokenizer_free(tok);
    trf_free_model(s);
    wz_optimizer_end(opt);
    wz_context_end(ctx);
}

}  // namespace
