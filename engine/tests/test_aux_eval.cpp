// The auxiliary evaluations against the double-precision reference
// evaluator: the training loss, the decoder's hidden states (token and
// soundpress embedding inputs) and the soundpress codebook decoder.
#include <cmath>
#include <cstring>

#include "aux_eval.h"
#include "eval_reference.h"
#include "eval_test_util.h"

namespace {

// Each test builds a small model file, runs the engine's evaluation on it and compares the result
// with numbers worked out another way. The loss and soundpress tests recompute them with ref_model
// from the same file; the hidden-state test runs the decoder stack directly instead. The helpers
// copy flat vectors into CPU tensors whose first dimension varies fastest, so the vector length
// must equal the product of the dimensions. A final death test checks that the codebook evaluation
// refuses another model type.
wz_tensor* i32_tensor(trf_state* s, const std::vector<int>& v, int64_t n, int64_t B) {
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, n, B);
    auto* p = static_cast<int32_t*>(wz_tensor_get_ptr(t));
    for (size_t i = 0; i < v.size(); i++) p[i] = v[i];
    return t;
}

// Values are narrowed to float here, while the reference keeps the doubles, so comparisons need a
// tolerance. Unused trailing dimensions are passed as 1.
wz_tensor* f32_tensor(trf_state* s, const std::vector<double>& v, int64_t d0, int64_t d1, int64_t d2) {
    wz_tensor* t = wz_new_tensor_3d(s->cpu_device, WZ_TYPE_F32, d0, d1, d2);
    auto* p = static_cast<float*>(wz_tensor_get_ptr(t));
    for (size_t i = 0; i < v.size(); i++) p[i] = (float)v[i];
    return t;
}

// The same seed gives the same values on each run. A draw of 0.25 with lo -1 and hi 1 becomes
// -0.5.
std::vector<double> uniform(size_t n, uint64_t seed, double lo, double hi) {
    rnd_state r;
    rnd_init(&r, seed);
    std::vector<double> v(n);
    for (double& x : v) x = lo + (hi - lo) * rnd_unif(&r);
    return v;
}

// W (n_out, n_in) of the file times x, in double.
std::vector<double> times(const std::vector<double>& W, const std::vector<double>& x, int n_out) {
    std::vector<double> y(n_out, 0.0);
    // Weights are stored with the output index fastest: with n_out 4, the weight from input 2 to
    // output 1 is W[9]. W must hold n_out values for each element of x.
    for (size_t i = 0; i < x.size(); i++)
        for (int o = 0; o < n_out; o++) y[o] += W[o + (size_t)n_out * i] * x[i];
    return y;
}

struct loss_case {
    const char* type;
    settings_t settings;
};

// Minus the weighted sum of the targets' log-probabilities, for two rows
// of six tokens, against the reference; all-zero weights give 0.
TEST(TrainLoss, EqualsReference) {
    const loss_case cases[] = {{"gpt2", {}}, {"llama", {}}, {"falcon", {}}};
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.type);
        test_model m(c.type, c.settings, std::string("loss_") + c.type + ".bin");
        ASSERT_NE(m.s, nullptr);
        trf_state* s = m.s;
        ref_model ref(s, m.path.c_str());
        const int n = 6, B = 2, V = s->n_logits;
        // Row b occupies elements b * n to b * n + n - 1, the layout of an (n, B) tensor, so the
        // reference can slice out the same rows.
        const std::vector<int> tokens = random_tokens(n * B, V, 3);
        const std::vector<int> targets = random_tokens(n * B, V, 4);
        const std::vector<double> weights = uniform(n * B, 5, 0.0, 2.0);
        double want = 0;
        for (int b = 0; b < B; b++) {
            const std::vector<int> row(tokens.begin() + b * n, tokens.begin() + (b + 1) * n);
            const auto logits = ref.logits(row, {});
            for (int i = 0; i < n; i++) {
                const std::vector<double> lp = log_softmax(logits[i], (int)logits[i].size());
                // Subtracting makes the loss positive: weight 2 at log-probability -3 adds 6.
                want -= weights[b * n + i] * lp[targets[b * n + i]];
            }
        }
        const double got = trf_train_loss(s, nullptr, i32_tensor(s, tokens, n, B),
                                          i32_tensor(s, targets, n, B),
                                          f32_tensor(s, weights, n, B, 1), 0);
        // The tolerance is relative, so a loss of 40 may be off by 0.004.
        EXPECT_NEAR(got, want, 1e-4 * std::fabs(want)) << want;
        // Guards the check above: a reference near zero would make the comparison meaningless.
        EXPECT_GT(want, 1.0);
        const double zero = trf_train_loss(s, nullptr, i32_tensor(s, tokens, n, B),
                                           i32_tensor(s, targets, n, B),
                                           f32_tensor(s, std::vector<double>(n * B, 0.0), n, B, 1), 0);
        EXPECT_EQ(zero, 0.0);
    }
}

// For token models the hidden states are the decoder stack's output.
TEST(EvalHidden, EqualsDecoderStack) {
    test_model m("llama", {}, "hidden_llama.bin");
    trf_state* s = m.s;
    const std::vector<int> tokens = random_tokens(5 * 2, s->n_logits, 8);
    // Each path gets its own cache, so both start from an empty one; 16 positions leave room for
    // the 5 tokens of each of the 2 rows.
    stream_cache a{}, b{};
    trf_stream_cache_init(s, &a, 16, 2, s->device);
    trf_stream_cache_init(s, &b, 16, 2, s->device);
    stream_cache* sa = &a;
    stream_cache* sb = &b;
    wz_tensor* h = trf_eval_hidden(s, 1, &sa, i32_tensor(s, tokens, 5, 2));
    wz_tensor* want = trf_eval_layer_stack(s, &s->decoder, 1, &sb, i32_tensor(s, tokens, 5, 2));
    ASSERT_EQ(wz_tensor_get_dim(h, 0), s->d_model);
    ASSERT_EQ(wz_tensor_get_n_elements(h), wz_tensor_get_n_elements(want));
    // Exact equality, without a tolerance: both calls must produce identical floats.
    for (int64_t i = 0; i < wz_tensor_get_n_elements(h); i++)
        ASSERT_EQ(wz_get1_f32_1d(h, i), wz_get1_f32_1d(want, i)) << i;
    wz_free_tensor(h);
    wz_free_tensor(want);
    trf_stream_cache_free(s, &a);
    trf_stream_cache_free(s, &b);
}

// Soundpress: codebook embeddings projected into the decoder (hidden
// states) and into the codebook decoder (logits of every projection row).
TEST(EvalHidden, SoundpressAgainstReference) {
    test_model m("soundpress", {}, "aux_soundpress.bin");
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;
    ref_model ref(s, m.path.c_str());
    const int dim = s->codebook_dim, dm = s->d_model;
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which == 0 ? "hidden" : "codebook");
        // The decoder takes a sequence of arbitrary length, here 7, while the codebook decoder
        // gets one position per codebook.
        const int T = which == 0 ? 7 : s->n_codebooks;
        const std::vector<double> in = uniform((size_t)dim * T, 20 + which, -1.0, 1.0);
        std::vector<std::vector<double>> e(T);
        const std::vector<double>& W = ref.get(which == 0 ? "cb_proj" : "codebook_decoder.cb_proj");
        for (int t = 0; t < T; t++)
            e[t] = times(W, std::vector<double>(in.begin() + (size_t)t * dim, in.begin() + (size_t)(t + 1) * dim), dm);
        // The prefix selects which stack's weights the reference reads, and must match the layer
        // stack passed last.
        std::vector<std::vector<double>> want =
            ref.hidden(which == 0 ? "" : "codebook_decoder.", e, which == 0 ? s->decoder : s->codebook_decoder);
        stream_cache cache{};
        cache.rows = 1;  // no key/value caches: attends to its own positions
        stream_cache* sc = &cache;
        wz_tensor* x = f32_tensor(s, in, dim, T, 1);
        wz_tensor* got = which == 0 ? trf_eval_hidden(s, 1, &sc, x) : trf_eval_codebook(s, 1, &sc, x, 1);
        int n_out = dm;
        if (which == 1) {
            n_out = (int)wz_tensor_get_dim(s->proj_f.tensor, 0);
            const std::vector<double>& P = ref.get("proj_f/w");
            const std::vector<double>& pb = ref.get("proj_f/b", n_out);
            // The reference stops at hidden states, so the output projection is applied here; each
            // h changes from dm to n_out values.
            for (auto& h : want) {
                h = times(P, h, n_out);
                for (int o = 0; o < n_out; o++) h[o] += pb[o];
            }
        }
        ASSERT_EQ(wz_tensor_get_n_elements(got), (int64_t)n_out * T);
        got = wz_convert(got, WZ_TYPE_F32);
        double worst = 0, spread = 0;
        for (int t = 0; t < T; t++)
            for (int o = 0; o < n_out; o++) {
                worst = std::max(worst, std::fabs(wz_get1_f32_1d(got, (int64_t)t * n_out + o) - want[t][o]));
                spread = std::max(spread, std::fabs(want[t][o]));
            }
        wz_free_tensor(got);
        // Relative for large outputs, absolute for small ones: a spread of 5 allows 0.0005, a
        // spread of 0.5 allows 0.0001.
        EXPECT_LT(worst, 1e-4 * std::max(1.0, spread));
        // Keeps outputs that are all close to zero from passing unnoticed.
        EXPECT_GT(spread, 0.1);
    }
}

TEST(EvalCodebookDeathTest, OtherModelTypes) {
    // The threadsafe style runs the test binary again for the child process instead of only
    // forking, which matters when threads already exist. The child therefore builds the model
    // again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_model m("gpt2", {}, "codebook_gpt2.bin");
    trf_state* s = m.s;
    // The last argument is matched against the child's error output, so rewording the engine's
    // condition breaks this test.
    EXPECT_DEATH(
        {
            stream_cache cache{};
            cache.rows = 1;
            stream_cache* sc = &cache;
            trf_eval_codebook(s, 1, &sc, wz_new_tensor_3d(s->cpu_device, WZ_TYPE_F32, s->d_model, 1, 1), 0);
        },
        "s->model == MODEL_SOUNDPRESS");
}

}  // namespace
