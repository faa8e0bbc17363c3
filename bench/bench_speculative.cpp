// Speculative sampling speed: greedy decoding tokens per second of a
// llama-shaped target of about one billion parameters (the shape of
// bench_engine, bf8 matrices), plain and with a draft model made of the
// target's own first layers, measured in the same run, with the share of
// proposals accepted. The two outputs must be the same tokens.
//
//   bench_speculative [--small] [--draft-layers N] [--k K] [--tokens N]
//                     [--scale S] [--rounds N]
//
// The model files are written once into the working directory. The weights
// are random; their scale sets how much each layer changes the residual
// stream, and so how often the draft's proposals are accepted (the smaller,
// the more often). --small uses a model of 8 layers of width 512 for trying
// settings quickly. Run by hand, not in CI.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "generation.h"
#include "model_maker.h"

namespace {

struct run_figures {
    double seconds = 0;  // decoding steps only (after the prompt)
    int tokens = 0;
    int accepted = 0, drafted = 0;
    std::vector<int32_t> out;
};

run_figures generate(completion_model* mdh, const std::vector<int32_t>& prompt, int n) {
    generation_params p;
    generation_params_init(&p);
    p.max_new_tokens = n;
    generation_state* zq = generation_state_create(mdh, prompt.data(), (int)prompt.size(), &p);
    run_figures f;
    auto start = std::chrono::steady_clock::now();
    bool prompt_done = false;
    while (zq->finish == 0) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        generation_step(mdh, &run);
        for (int j = 0; j < zq->n_new_tokens; j++) f.out.push_back(zq->new_tokens[j]);
        if (!prompt_done && !zq->prefill_pending) {
            // The first token comes with the prompt; the clock starts after it.
            prompt_done = true;
            start = std::chrono::steady_clock::now();
            f.tokens -= (int)f.out.size();
        }
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.tokens += (int)f.out.size();
    f.accepted = zq->n_accepted;
    f.drafted = zq->n_drafted;
    generation_state_free(zq);
    return f;
}

// Seconds of one evaluation of w new positions (logits of all of them)
// after a 32-token prompt, the best of five.
double eval_seconds(trf_state* s, int w) {
    stream_cache cache{};
    trf_stream_cache_create(s, &cache, 64, 1);
    stream_cache* streams[1] = {&cache};
    auto eval = [&](int n) {
        wz_tensor* in = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, n, 1);
        auto* p = static_cast<int32_t*>(wz_tensor_get_ptr(in));
        for (int i = 0; i < n; i++) p[i] = 100 + i;
        wz_free_tensor(trf_eval_logits(s, 1, streams, in, n));
    };
    eval(32);
    double best = 1e9;
    for (int r = 0; r < 5; r++) {
        cache.position = 32;
        const auto t0 = std::chrono::steady_clock::now();
        eval(w);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    trf_stream_cache_free(s, &cache);
    return best;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool small = false;
    int draft_layers = 2, k_max = 4, n_tokens = 128, rounds = 2;
    std::string scale = "0.00002";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(1);
            }
            return argv[++i];
        };
        if (a == "--small") small = true;
        else if (a == "--draft-layers") draft_layers = atoi(next());
        else if (a == "--k") k_max = atoi(next());
        else if (a == "--tokens") n_tokens = atoi(next());
        else if (a == "--rounds") rounds = atoi(next());
        else if (a == "--scale") scale = next();
        else {
            fprintf(stderr, "usage: bench_speculative [--small] [--draft-layers N] [--k K] [--tokens N] [--scale S] [--rounds N]\n");
            return 1;
        }
    }
    const std::string stem = std::string(small ? "bench_spec_small_" : "bench_spec_llama1b_") + scale;
    const std::string target = stem + ".bin";
    const std::string draft = stem + "_first" + std::to_string(draft_layers) + ".bin";
    if (!exists(target)) {
        mkmodel_options o;
        o.type = "llama";
        o.scale = strtof(scale.c_str(), nullptr);
        if (small)
            o.settings = {{"d_model", "512"}, {"n_layer", "8"}, {"n_head", "8"}, {"n_head_kv", "2"},
                          {"d_key", "64"}, {"d_inner", "1408"}, {"vocab_size", "32000"},
                          {"n_ctx", "1024"}, {"param_type", "\"bf16\""}, {"quantize_type", "\"bf8\""}};
        else
            o.settings = {{"d_model", "2048"}, {"n_layer", "22"}, {"n_head", "32"},
                          {"n_head_kv", "4"}, {"d_key", "64"}, {"d_inner", "5632"},
                          {"vocab_size", "32000"}, {"n_ctx", "2048"}, {"param_type", "\"bf16\""},
                          {"quantize_type", "\"bf8\""}};
        fprintf(stderr, "writing %s ...\n", target.c_str());
        const std::string err = mkmodel_write(o, target.c_str());
        if (!err.empty()) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    if (!exists(draft)) {
        const std::string err = mkmodel_first_layers(target.c_str(), draft.c_str(), draft_layers);
        if (!err.empty()) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }

    engine_context* ctx = engine_context_create(wz_get_n_available_threads(), 0);
    completion_model* plain = completion_model_load(ctx, target.c_str());
    completion_model* speculative = completion_model_load(ctx, target.c_str());
    completion_model_set_sps_model(speculative, draft.c_str(), k_max);
    const trf_state* s = plain->trf_state;
    printf("target: %d layers, d_model %d, %d threads; draft: its first %d layers; k_max %d; "
           "weight scale %s; %d tokens after a 32-token prompt\n",
           s->decoder.n_layer, s->d_model, wz_get_n_available_threads(), draft_layers, k_max,
           scale.c_str(), n_tokens);

    const double e1 = eval_seconds(plain->trf_state, 1);
    const double ek = eval_seconds(plain->trf_state, k_max + 1);
    const double d1 = eval_seconds(speculative->sps_model->trf_state, 1);
    printf("one evaluation: target 1 position %.1f ms, %d positions %.1f ms; draft 1 position %.1f ms\n",
           e1 * 1e3, k_max + 1, ek * 1e3, d1 * 1e3);

    std::vector<int32_t> prompt(32);
    for (int i = 0; i < 32; i++) prompt[i] = 100 + (i * 7919) % 20000;
    generate(plain, prompt, 4);  // warm-up
    generate(speculative, prompt, 4);
    run_figures best_plain, best_spec;
    bool same = true;
    for (int r = 0; r < rounds; r++) {
        const run_figures a = generate(plain, prompt, n_tokens);
        const run_figures b = generate(speculative, prompt, n_tokens);
        same = same && a.out == b.out;
        printf("round %d: plain %.2f tokens/s, speculative %.2f tokens/s, %d of %d proposals accepted\n",
               r + 1, a.tokens / a.seconds, b.tokens / b.seconds, b.accepted, b.drafted);
        if (r == 0 || a.tokens / a.seconds > best_plain.tokens / best_plain.seconds) best_plain = a;
        if (r == 0 || b.tokens / b.seconds > best_spec.tokens / best_spec.seconds) best_spec = b;
    }
    const double tp = best_plain.tokens / best_plain.seconds;
    const double ts = best_spec.tokens / best_spec.seconds;
    printf("best: plain %.2f tokens/s, speculative %.2f tokens/s, ratio %.2f, acceptance %.2f, "
           "outputs %s\n",
           tp, ts, ts / tp, best_spec.drafted ? (double)best_spec.accepted / best_spec.drafted : 0.0,
           same ? "equal" : "DIFFERENT");
    completion_model_free(speculative);
    completion_model_free(plain);
    engine_context_free(ctx);
    return same ? 0 : 1;
}
