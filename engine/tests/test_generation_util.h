// Shared helpers of the generation tests: random-weight model files loaded
// through a model handle, and greedy runs of the generation step.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "generation.h"
#include "gpt2_tokenizer.h"
#include "model_maker.h"

namespace gen_test {

using settings_t = std::vector<std::pair<std::string, std::string>>;

inline std::string model_dir() {
    std::string d = std::string(ZQ_BINARY_DIR) + "/gen_test_models";
    mkdir(d.c_str(), 0777);
    return d;
}

// A file path of this process: every test runs in a process of its own, and
// tests run in parallel.
inline std::string unique_path(const std::string& file) {
    return model_dir() + "/" + std::to_string(getpid()) + "_" + file;
}

// A model file of a family with seeded random weights, loaded on a fresh
// engine context.
struct handle {
    engine_context* ctx = nullptr;
    completion_model* mdh = nullptr;
    trf_state* s = nullptr;

    handle(const std::string& type, const settings_t& settings, const std::string& file,
           float scale = 0.3f, uint64_t seed = 1) {
        mkmodel_options o;
        o.type = type;
        o.settings = settings;
        o.scale = scale;
        o.seed = seed;
        const std::string path = unique_path(file);
        const std::string err = mkmodel_write(o, path.c_str());
        EXPECT_EQ(err, "");
        ctx = engine_context_create(2, 0);
        mdh = completion_model_load(ctx, path.c_str());
        s = mdh->trf_state;
        unlink(path.c_str());
    }
    ~handle() {
        completion_model_free(mdh);
        engine_context_free(ctx);
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
};

inline std::vector<int32_t> random_prompt(int n, int vocab, uint64_t seed) {
    rnd_state r;
    rnd_init(&r, seed);
    std::vector<int32_t> t(n);
    for (auto& x : t) x = (int32_t)(rnd_unif(&r) * (float)vocab) % vocab;
    return t;
}

// Steps every state until all have finished; returns each state's handed-out
// tokens. The caller frees the states.
inline std::vector<std::vector<int32_t>> run_all(completion_model* mdh,
                                                 const std::vector<generation_state*>& states) {
    std::vector<std::vector<int32_t>> out(states.size());
    for (int guard = 0; guard < 100000; guard++) {
        list_link run;
        list_init(&run);
        bool any = false;
        for (generation_state* zq : states)
            if (zq->finish == 0) {
                generation_list_insert(&run, zq);
                any = true;
            }
        if (!any) break;
        generation_step(mdh, &run);
        for (size_t i = 0; i < states.size(); i++)
            for (int j = 0; j < states[i]->n_new_tokens; j++) out[i].push_back(states[i]->new_tokens[j]);
    }
    return out;
}

// One greedy generation from a prompt.
inline std::vector<int32_t> greedy(completion_model* mdh, const std::vector<int32_t>& prompt,
                                   int max_new, wz_tensor* encoder_input = nullptr,
                                   int* finish = nullptr) {
    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = max_new;
    generation_state* zq = generation_state_create_ex(mdh, prompt.data(), (int)prompt.size(), &p,
                                                      encoder_input);
    auto out = run_all(mdh, {zq});
    if (finish) *finish = zq->finish;
    generation_state_free(zq);
    return out[0];
}

// A Whisper mel window (n_mels, 3000, 1) of seeded values in [-1, 1).
inline wz_tensor* random_mel(trf_state* s, uint64_t seed) {
    wz_tensor* t = wz_new_tensor_3d(s->cpu_device, WZ_TYPE_F32, s->n_mels, 3000, 1);
    rnd_state r;
    rnd_init(&r, seed);
    auto* p = static_cast<float*>(wz_tensor_get_ptr(t));
    for (int64_t i = 0; i < wz_tensor_get_n_elements(t); i++) p[i] = rnd_unif(&r) * 2 - 1;
    return t;
}

}  // namespace gen_test
