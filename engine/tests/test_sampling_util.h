// Shared parts of the sampler tests: a table of sampler settings, the
// double-precision reference distribution of the live tokens, the chi-square
// statistic and a fixture that draws tokens with the sampler.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "test_generation_util.h"

namespace sampling_test {

using namespace gen_test;

inline constexpr int FIRST = 10;  // the live tokens are FIRST .. FIRST + 7
inline const double LOGITS[8] = {2.0, 1.5, 1.2, 0.8, 0.3, 0.0, -0.5, -1.0};

struct setting {
    const char* name;
    float temperature = 1.0f;
    int top_k = 0;
    float top_p = 1.0f;
    float typical_p = 1.0f;
    float frequency = 0, presence = 0, repetition = 1.0f;
    float bias = 0;  // added to the last live token
};

// Generated-token counts used with the penalties: tokens 1, 3 and 6 of the
// live ones (token 6 has a negative logit).
inline double count_of(int i) { return i == 1 ? 3 : i == 3 ? 1 : i == 6 ? 2 : 0; }

// The probabilities the sampler should draw the live tokens with, computed
// in double; `margin` receives the distance of the top-p/typical cut from
// its threshold. `logits`: the live tokens' logits.
inline std::vector<double> reference(const setting& c, double* margin,
                                     const double* logits = LOGITS) {
    std::vector<double> l(8);
    for (int i = 0; i < 8; i++) {
        double x = logits[i] / c.temperature;
        if (i == 7) x += c.bias;
        const double n = count_of(i);
        x -= c.frequency * n;
        x -= c.presence * std::min(n, 1.0);
        if (c.repetition != 1.0f && n > 0) x /= c.repetition;
        l[i] = x;
    }
    const double m = *std::max_element(l.begin(), l.end());
    std::vector<double> p(8);
    double z = 0;
    for (int i = 0; i < 8; i++) z += p[i] = std::exp(l[i] - m);
    for (double& x : p) x /= z;
    std::vector<double> key = p;
    double mass_limit = c.top_p;
    if (c.typical_p != 1.0f) {
        double e = 0;
        for (double x : p) e += x * std::log(x);
        for (int i = 0; i < 8; i++) key[i] = -std::fabs(std::log(p[i]) - e);
        mass_limit = c.typical_p;
    }
    std::vector<int> order(8);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key[a] > key[b]; });
    std::vector<double> out(8, 0.0);
    double sum = 0;
    *margin = 1;
    for (int j = 0; j < 8; j++) {
        if (c.top_k >= 1 && j >= c.top_k) break;
        out[order[j]] = p[order[j]];
        sum += p[order[j]];
        if (mass_limit < 1) *margin = std::min(*margin, std::fabs(sum - mass_limit));
        if (sum >= mass_limit) break;
    }
    for (double& x : out) x /= sum;
    return out;
}

// Makes a loaded gpt2 model give the same logits at every position: its
// final norm outputs a unit vector, which the output projection maps to
// `logits` for the live tokens and -1e4 for every other token.
inline void fix_logits(trf_state* s, const double* logits = LOGITS) {
    wz_tensor_set_f32(s->decoder.ln_f_g, 0.0f);
    wz_tensor_set_f32(s->decoder.ln_f_b, 0.0f);
    wz_set1_f32_1d(s->decoder.ln_f_b, 0, 1.0f);
    ASSERT_FALSE(s->proj_f.strided);
    ASSERT_EQ(wz_tensor_get_item_type(s->proj_f.tensor), WZ_TYPE_F32);
    const int64_t rows = wz_tensor_get_dim(s->proj_f.tensor, 0);
    for (int64_t o = 0; o < rows; o++) wz_set1_f32_1d(s->proj_f.tensor, o, -1e4f);
    for (int i = 0; i < 8; i++) wz_set1_f32_1d(s->proj_f.tensor, FIRST + i, (float)logits[i]);
}

// Upper 1e-4 quantile of the chi-square distribution (Wilson-Hilferty).
inline double chi2_limit(int df) {
    const double z = 3.719;
    const double a = 2.0 / (9.0 * df);
    return df * std::pow(1 - a + z * std::sqrt(a), 3);
}

// Chi-square statistic of observed counts against expected probabilities;
// an observation where the expectation is 0 gives infinity.
inline double chi2(const std::vector<int>& observed, const std::vector<double>& prob, int n, int* df) {
    *df = 1;
    double x = 0;
    int cells = 0;
    for (size_t i = 0; i < prob.size(); i++) {
        if (prob[i] == 0) {
            if (observed[i] != 0) return INFINITY;
            continue;
        }
        const double e = prob[i] * n;
        x += (observed[i] - e) * (observed[i] - e) / e;
        cells++;
    }
    *df = std::max(1, cells - 1);
    return x;
}

struct sampler_fixture : testing::Test {
    static inline handle* h = nullptr;
    static void SetUpTestSuite() { h = new handle("gpt2", {}, "sampling_gpt2.bin"); }
    static void TearDownTestSuite() {
        delete h;
        h = nullptr;
    }

    trf_state* s() { return h->s; }

    wz_tensor* logits_tensor(const std::vector<float>& v) {
        wz_tensor* t = wz_new_tensor_2d(s()->device, WZ_TYPE_F32, s()->n_logits, 1);
        for (size_t i = 0; i < v.size(); i++) wz_set1_f32_1d(t, (int64_t)i, v[i]);
        return t;
    }

    std::vector<float> live_logits() {
        std::vector<float> v(s()->n_logits, -1e4f);
        for (int i = 0; i < 8; i++) v[FIRST + i] = (float)LOGITS[i];
        return v;
    }

    // Draws n tokens with the setting; the generated-token counts are reset
    // to count_of() before every draw. Returns counts per live token, with
    // draws of any other token in out[8].
    std::vector<int> draw(const setting& c, int n, uint32_t seed) {
        const logit_bias_item bias[] = {{FIRST + 7, c.bias}};
        generation_params p;
        generation_params_init(&p);
        p.temperature = c.temperature;
        p.top_k = c.top_k;
        p.top_p = c.top_p;
        p.typical_p = c.typical_p;
        p.frequency_penalty = c.frequency;
        p.presence_penalty = c.presence;
        p.repetition_penalty = c.repetition;
        p.seed = seed;
        if (c.bias != 0) {
            p.logit_bias = bias;
            p.n_logit_bias = 1;
        }
        const int32_t prompt[] = {1};
        generation_state* zq = generation_state_create(h->mdh, prompt, 1, &p);
        wz_tensor* counts = nullptr;
        if (zq->token_counts) {
            counts = wz_new_tensor_1d(s()->device, WZ_TYPE_F32, s()->n_logits);
            for (int i = 0; i < 8; i++) wz_set1_f32_1d(counts, FIRST + i, (float)count_of(i));
        }
        const std::vector<float> v = live_logits();
        wz_tensor* base = logits_tensor(v);
        std::vector<int> out(9, 0);
        for (int i = 0; i < n; i++) {
            if (counts) wz_tensor_copy(zq->token_counts, counts);
            const int t = trf_sample_token(s(), zq, wz_dup_tensor(base));
            if (t >= FIRST && t < FIRST + 8)
                out[t - FIRST]++;
            else
                out[8]++;
        }
        wz_free_tensor(base);
        wz_free_tensor(counts);
        generation_state_free(zq);
        return out;
    }
};

inline std::vector<setting> settings() {
    std::vector<setting> v;
    auto add = [&](const char* name) -> setting& {
        v.push_back(setting{});
        v.back().name = name;
        return v.back();
    };
    add("plain");
    add("cold").temperature = 0.7f;
    add("hot top-k 3").temperature = 1.5f, v.back().top_k = 3;
    add("top-p 0.8").top_p = 0.8f;
    add("top-k 5 top-p 0.6").top_k = 5, v.back().top_p = 0.6f;
    add("typical 0.5").typical_p = 0.5f;
    add("typical 0.9 hot").typical_p = 0.9f, v.back().temperature = 1.3f;
    add("frequency 0.5").frequency = 0.5f;
    add("presence 0.7").presence = 0.7f;
    add("repetition 1.3").repetition = 1.3f;
    add("all penalties, top-p 0.9").frequency = 0.2f, v.back().presence = 0.3f,
        v.back().repetition = 1.1f, v.back().top_p = 0.9f;
    add("bias +1.5").bias = 1.5f;
    add("greedy").top_k = 1;
    return v;
}

}  // namespace sampling_test
