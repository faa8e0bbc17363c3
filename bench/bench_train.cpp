// LoRA training speed: tokens per second of the training loss with its
// backward pass and the optimiser step (rank 8 on the attention matrices),
// against the forward-only loss over the same tokens in the same run, on a
// llama-shaped model of about one billion parameters with bf16 weights (the
// shape of bench_engine), 512 tokens by default.
//
//   bench_train [--small] [--tokens N] [--rounds N] [--prof]
//
// The model file is written once into the working directory. --small uses
// 8 layers of width 512. The load average of the machine is printed before
// and after the timings. Run by hand, not in CI.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aux_eval.h"
#include "lora.h"
#include "model_maker.h"

namespace {

std::string load_average() {
    char buf[128] = "?";
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
        fclose(f);
    }
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

wz_tensor* filled(trf_state* s, int type, int n, int (*f)(int)) {
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, type, n, 1);
    for (int i = 0; i < n; i++) wz_set1_f32_1d(t, i, (float)f(i));
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    bool small = false, prof = false;
    int n = 512, rounds = 3;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--small") small = true;
        else if (a == "--prof") prof = true;
        else if (a == "--tokens" && i + 1 < argc) n = atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench_train [--small] [--tokens N] [--rounds N] [--prof]\n");
            return 2;
        }
    }
    const std::string path = small ? "bench_train_small.bin" : "bench_train_llama1b.bin";
    if (!exists(path)) {
        mkmodel_options o;
        o.type = "llama";
        if (small)
            o.settings = {{"d_model", "512"}, {"n_layer", "8"}, {"n_head", "8"}, {"n_head_kv", "2"},
                          {"d_key", "64"}, {"d_inner", "1408"}, {"vocab_size", "32000"},
                          {"n_ctx", "1024"}, {"param_type", "\"bf16\""}};
        else
            o.settings = {{"d_model", "2048"}, {"n_layer", "22"}, {"n_head", "32"},
                          {"n_head_kv", "4"}, {"d_key", "64"}, {"d_inner", "5632"},
                          {"vocab_size", "32000"}, {"n_ctx", "2048"}, {"param_type", "\"bf16\""}};
        fprintf(stderr, "writing %s ...\n", path.c_str());
        const std::string err = mkmodel_write(o, path.c_str());
        if (!err.empty()) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    wz_context* ctx = wz_context_init(wz_get_n_available_threads());
    wz_device* cpu = wz_new_cpu_device(ctx);
    wz_optimizer* opt = wz_optimizer_new(ctx, WZ_OPT_ADAM, 1e-4f, 0.9f, 0.999f, 1e-8f, 1.0f, 0.0f);
    model_load_options lo{};
    lo.train = 1;
    lo.seed = 1;
    lo.grad_scale = 1.0f;
    lo.optimizer = opt;
    std::string error;
    trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), &lo, &error);
    if (!s) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    lora_adapter* a = trf_lora_create(s, 8, 16.0f, 1 | 2, 1);
    // One timed loss; the forward-only and the training losses alternate so
    // that both meet the same load; the best of each counts.
    auto once = [&](int backward) {
        trf_lora_set_graph(a, backward);
        const auto t0 = std::chrono::steady_clock::now();
        trf_train_loss(s, a, filled(s, WZ_TYPE_I32, n, [](int i) { return 100 + 7 * i % 3000; }),
                       filled(s, WZ_TYPE_I32, n, [](int i) { return 101 + 7 * i % 3000; }),
                       filled(s, WZ_TYPE_F32, n, [](int) { return 1; }), backward);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const std::string load_before = load_average();
    double fwd = 1e30, train = 1e30;
    for (int r = 0; r < rounds; r++) {
        fwd = std::min(fwd, once(0));
        train = std::min(train, once(1));
    }
    printf("load average before: %s, after: %s\n", load_before.c_str(), load_average().c_str());
    printf("llama %d layers, d_model %d, bf16, LoRA rank 8 on qkv and attn_proj, %d tokens, %d threads\n",
           s->decoder.n_layer, s->d_model, n, wz_get_n_available_threads());
    printf("forward only:        %8.1f tokens/s\n", n / fwd);
    printf("forward + backward:  %8.1f tokens/s\n", n / train);
    printf("ratio (train time / forward time): %.2f (target at most 3.5)\n", train / fwd);
    if (prof) wz_prof_dump();
    trf_lora_free(a);
    trf_free_model(s);
    wz_optimizer_end(opt);
    wz_context_end(ctx);
    return 0;
}
