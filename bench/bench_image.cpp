// The image networks at full size, as FLOP rates beside OpenBLAS cblas_sgemm
// measured in the same run (counter "vs_sgemm"), with the peak of libwz's
// tensor storage during the run (weights included) and the process's peak
// resident memory.
//
//   unet: one evaluation of the "sd" UNet at 64 x 64 latents (512 x 512
//         images), batch 2 (the guided pair), weights f32, bf16 or f16.
//   vae_decode: one decode of a 64 x 64 latent to a 512 x 512 image.
// Each on 1 thread and on all threads (threads:0); sgemm runs the UNet's
// dominant product shape (3 x 3 convolution, 320 channels, 64 x 64, batch 2)
// with the same number of OpenBLAS threads. FLOPs count multiply-adds as
// two, over convolutions, linear layers and attention products.
//
//   clip: one prompt through the "sd" / "sd2" text encoder (77 positions).
//   sampler_step: one DDIM step of the sampler at 512 x 512 (the UNet on
//         the guided pair, guidance and the update), FLOPs those of the UNet.
//
//   bench_image --benchmark_filter=unet/.*threads:0
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gpt2_tokenizer.h"
#include "model_maker.h"
#include "sd.h"
#include "sd_sampler.h"
#include "unet.h"
#include "vae.h"
#include "wz.h"

namespace {

int threads_of(const benchmark::State& state, int arg) {
    return state.range(arg) == 0 ? wz_get_n_available_threads() : int(state.range(arg));
}

// Seconds of one sgemm M x N x K (best of three). A pause afterwards lets
// OpenBLAS's threads go to sleep before the network runs.
double g_sgemm_cpu = 0;  // CPU seconds of the best run of the last call
double process_cpu_seconds();
double sgemm_seconds(int M, int N, int K, int threads) {
    openblas_set_num_threads(threads);
    std::vector<float> a(size_t(M) * K, 0.01f), b(size_t(K) * N, 0.02f), c(size_t(M) * N);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const double c0 = process_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, a.data(), K, b.data(),
                    N, 0.0f, c.data(), N);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best) {
            best = wall;
            g_sgemm_cpu = process_cpu_seconds() - c0;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return best;
}

// CPU seconds of the whole process (all threads).
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double max_rss_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) * 1024.0;
}

// Random weights scaled by 1/sqrt(fan-in), norm weights 1, biases 0: one
// block of normal numbers repeated through every matrix (the values do not
// change the speed; filling 860 M values one by one would take minutes).
void fill_params(block_root* root) {
    constexpr int64_t kBlock = int64_t(1) << 20;
    wz_rnd* rnd = wz_rnd_init(root->cpu_device, 1);
    wz_tensor* noise = wz_new_tensor_1d_nz(root->cpu_device, WZ_TYPE_F32, kBlock + 1);
    wz_tensor_set_normal(noise, rnd, 0.0f, 1.0f);
    const float* z = static_cast<const float*>(wz_tensor_get_ptr(noise));
    std::vector<float> host;
    int64_t offset = 0;
    for (wz_param* p = root->param_list.first; p; p = p->next) {
        wz_tensor* t = *p->slot;
        const int nd = wz_tensor_get_n_dims(t);
        const bool bias = std::strstr(p->name, ".bias") != nullptr;
        if (nd == 1) {
            wz_tensor_set_f32(t, bias ? 0.0f : 1.0f);
            continue;
        }
        const int64_t n = wz_tensor_get_n_elements(t);
        const int64_t fan_in = nd == 4 ? n / wz_tensor_get_dim(t, 3) : wz_tensor_get_dim(t, 1);
        const float scale = 1.0f / std::sqrt(float(fan_in));
        host.resize(size_t(n));
        for (int64_t i = 0; i < n; i++) host[size_t(i)] = z[(offset + i) % kBlock] * scale;
        offset = (offset + 7919) % kBlock;
        wz_tensor* h = wz_new_tensor_1d_nz(root->cpu_device, WZ_TYPE_F32, n);
        std::memcpy(wz_tensor_get_ptr(h), host.data(), size_t(n) * sizeof(float));
        wz_tensor_copy(t, h);
        wz_free_tensor(h);
    }
    wz_free_tensor(noise);
    wz_rnd_end(rnd);
}

// FLOPs of one UNet evaluation: latents r x r, N images, L context positions.
// Walks the parameter list: a weight's output positions follow from where it
// sits in the network.
double unet_flops(block_root* root, int64_t r, int64_t n, int64_t L) {
    double flops = 0;
    for (wz_param* p = root->param_list.first; p; p = p->next) {
        const std::string name = p->name;
        if (name.find(".weight") == std::string::npos) continue;
        wz_tensor* t = *p->slot;
        if (wz_tensor_get_n_dims(t) < 2) continue;  // norms
        // Resolution divisor of the block the weight belongs to.
        int shift = 0;
        int idx = -1;
        if (sscanf(name.c_str(), "model.diffusion_model.input_blocks.%d", &idx) == 1)
            shift = idx <= 2 ? 0 : idx <= 5 ? 1 : idx <= 8 ? 2 : 3;
        else if (sscanf(name.c_str(), "model.diffusion_model.output_blocks.%d", &idx) == 1)
            shift = idx <= 2 ? 3 : idx <= 5 ? 2 : idx <= 8 ? 1 : 0;
        else if (name.find("middle_block") != std::string::npos)
            shift = 3;
        // Strided convolutions (input blocks 3, 6, 9) are counted at the
        // size they produce; upsampling convolutions run at the next larger size.
        if (name.find(".conv.weight") != std::string::npos) shift -= 1;
        const double pix = double(r >> shift) * double(r >> shift) * double(n);
        const double params = double(wz_tensor_get_n_elements(t));
        double positions = pix;
        if (name.find("emb_layers") != std::string::npos || name.find("time_embed") != std::string::npos)
            positions = double(n);
        else if (name.find("attn2.to_k") != std::string::npos || name.find("attn2.to_v") != std::string::npos)
            positions = double(L * n);
        flops += 2.0 * params * positions;
        // Attention products at this block: q.k and a.v.
        if (name.find("attn1.to_q") != std::string::npos)
            flops += 4.0 * pix / double(n) * pix * double(wz_tensor_get_dim(t, 0));
        if (name.find("attn2.to_q") != std::string::npos)
            flops += 4.0 * pix * double(L) * double(wz_tensor_get_dim(t, 0));
    }
    return flops;
}

// FLOPs of one VAE decode of an r x r latent (one image).
double vae_decode_flops(block_root* root, int64_t r) {
    double flops = 0;
    for (wz_param* p = root->param_list.first; p; p = p->next) {
        const std::string name = p->name;
        if (name.rfind("first_stage_model.decoder.", 0) != 0 &&
            name != "first_stage_model.post_quant_conv.weight")
            continue;
        if (name.find(".weight") == std::string::npos) continue;
        wz_tensor* t = *p->slot;
        if (wz_tensor_get_n_dims(t) < 2) continue;
        // Level j of the decoder runs at r * 2^(3 - j); its upsampling
        // convolution at twice that; conv_out at the top size.
        int scale = 0;
        int level = -1;
        if (sscanf(name.c_str(), "first_stage_model.decoder.up.%d", &level) == 1) {
            scale = 3 - level;
            if (name.find("upsample") != std::string::npos) scale += 1;
        } else if (name.find("norm_out") != std::string::npos || name.find("conv_out") != std::string::npos) {
            scale = 3;
        }
        const double pix = double(r << scale) * double(r << scale);
        flops += 2.0 * double(wz_tensor_get_n_elements(t)) * pix;
        if (name.find("attn_1.q.weight") != std::string::npos)
            flops += 4.0 * pix * pix * double(wz_tensor_get_dim(t, 0));
    }
    return flops;
}

struct Ctx {
    explicit Ctx(int threads) : ctx(wz_context_init(threads)) {}
    int checked_off = (wz_set_checked_mode(WZ_CHECKED_OFF), 0);
    wz_context* ctx;
    wz_device* cpu = wz_new_cpu_device(ctx);
    ~Ctx() { wz_context_end(ctx); }
};

// The machine may be shared: sgemm runs right before and right after the
// network, and the mean of the two rates is the reference.
// With one thread, vs_sgemm_cpu compares FLOPs per CPU second of both, a
// figure that a busy machine hardly changes.
void report(benchmark::State& state, double flops, double seconds, double sgemm_rate,
            wz_device* dev, double cpu_seconds, double sgemm_cpu_rate) {
    if (state.range(1) == 1) state.counters["vs_sgemm_cpu"] = flops / cpu_seconds / sgemm_cpu_rate;
    state.counters["GFLOPS"] = flops / seconds / 1e9;
    state.counters["sgemm_GFLOPS"] = sgemm_rate / 1e9;
    state.counters["vs_sgemm"] = flops / seconds / sgemm_rate;
    state.counters["peak_tensor_GB"] = double(wz_get_max_allocated_memory_size(dev, 1)) / 1e9;
    state.counters["max_rss_GB"] = max_rss_bytes() / 1e9;
}

double g_sgemm_cpu_rate = 0;  // FLOPs per CPU second of the last sgemm_rate call
double sgemm_rate(int threads) {
    // The 3 x 3 convolution of the first level at batch 2, as a product.
    const int M = 64 * 64 * 2, N = 320, K = 320 * 9;
    const double rate = 2.0 * M * N * double(K) / sgemm_seconds(M, N, K, threads);
    g_sgemm_cpu_rate = 2.0 * M * N * double(K) / g_sgemm_cpu;
    return rate;
}

// Times go() (made by prepare(), outside the timing) in the benchmark's
// loop between two sgemm references and reports the FLOP rate against them.
// go() returns the output to free, or nothing.
template <class Prepare>
void time_against_sgemm(benchmark::State& state, const Ctx& c, int threads, double flops,
                        Prepare prepare) {
    double best = 1e30, cpu = 0;
    const double ref_before = sgemm_rate(threads);
    const double ref_cpu = g_sgemm_cpu_rate;
    for (auto _ : state) {
        auto go = prepare();
        const double c0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        wz_tensor* y = go();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu = process_cpu_seconds() - c0;
        if (y) {
            benchmark::DoNotOptimize(wz_tensor_get_ptr(y));
            wz_free_tensor(y);
        }
    }
    const double ref = 0.5 * (ref_before + sgemm_rate(threads));
    report(state, flops, best, ref, c.cpu, cpu, 0.5 * (ref_cpu + g_sgemm_cpu_rate));
    state.counters["TFLOP"] = flops / 1e12;
}

void BM_unet(benchmark::State& state) {
    const int type = int(state.range(0));
    const int threads = threads_of(state, 1);
    const int64_t r = 64, n = 2, L = 77;
    Ctx c(threads);
    block_root* root = block_root_new(c.ctx, c.cpu);
    root->param_type = type;
    root->variant = SD_VARIANT_SD;
    block* unet = unet_new(root, "model.diffusion_model", 768);
    fill_params(root);
    const double flops = unet_flops(root, r, n, L);
    time_against_sgemm(state, c, threads, flops, [&] {
        wz_tensor* x = wz_convert(wz_new_tensor_4d(c.cpu, WZ_TYPE_F32, 4, r, r, n), type);
        wz_tensor_set_f32(x, 0.5f);
        wz_tensor* t = wz_new_tensor_1d(c.cpu, WZ_TYPE_I32, n);
        wz_set1_f32_1d(t, 0, 981), wz_set1_f32_1d(t, 1, 981);
        wz_tensor* ctx = wz_convert(wz_new_tensor_3d(c.cpu, WZ_TYPE_F32, 768, L, n), type);
        wz_tensor_set_f32(ctx, 0.1f);
        return [=] { return unet_apply(unet, x, t, ctx); };
    });
    block_root_free(root);
}
BENCHMARK(BM_unet)
    ->ArgNames({"type", "threads"})
    ->Args({WZ_TYPE_F32, 1})
    ->Args({WZ_TYPE_F32, 0})
    ->Args({WZ_TYPE_BF16, 1})
    ->Args({WZ_TYPE_BF16, 0})
    ->Args({WZ_TYPE_F16, 1})
    ->Args({WZ_TYPE_F16, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_vae_decode(benchmark::State& state) {
    const int type = int(state.range(0));
    const int threads = threads_of(state, 1);
    const int64_t r = 64;
    Ctx c(threads);
    block_root* root = block_root_new(c.ctx, c.cpu);
    root->param_type = type;
    auto* vae = static_cast<vae_block*>(vae_new(root, "first_stage_model"));
    fill_params(root);
    const double flops = vae_decode_flops(root, r);
    time_against_sgemm(state, c, threads, flops, [&] {
        wz_tensor* x = wz_convert(wz_new_tensor_4d(c.cpu, WZ_TYPE_F32, 4, r, r, 1), type);
        wz_tensor_set_f32(x, 0.5f);
        return [=] { return block_apply(vae->decoder, block_apply(vae->post_quant_conv, x)); };
    });
    block_root_free(root);
}
BENCHMARK(BM_vae_decode)
    ->ArgNames({"type", "threads"})
    ->Args({WZ_TYPE_F32, 1})
    ->Args({WZ_TYPE_F32, 0})
    ->Args({WZ_TYPE_BF16, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// FLOPs of one text-encoder pass over L positions: the four attention
// projections and the two MLP matrices per layer, q.k and a.v.
double clip_flops(const clip_dims& d, int64_t L) {
    const double D = d.width;
    return double(d.n_layers) * (2.0 * 12.0 * D * D * double(L) + 4.0 * double(L * L) * D);
}

// The whole model of a variant with random weights and the small CLIP
// vocabulary (the encoder's speed does not depend on the ids).
sd_model* bench_model(wz_context* ctx, wz_device* dev, int type, int variant) {
    sd_model* m = sd_model_new(ctx, dev, type, variant);
    fill_params(m->root);
    sd_released_alphas_cumprod(static_cast<float*>(wz_tensor_get_ptr(m->alphas_cumprod)));
    int n = 0;
    const std::string v = mkmodel_vocab_text("clip", &n);
    m->tokenizer = tokenizer_load_mem(v.data(), v.size(), "clip_vocab.txt");
    return m;
}

// sgemm FLOPs per second (and per CPU second, in *cpu_rate) of the text
// encoder's MLP product: (4D x D) times D x 77.
double clip_sgemm_rate(int width, int threads, double* cpu_rate) {
    const double f = 2.0 * 4 * width * double(width) * 77;
    const double rate = f / sgemm_seconds(4 * width, 77, width, threads);
    *cpu_rate = f / g_sgemm_cpu;
    return rate;
}

void BM_clip(benchmark::State& state) {
    const int type = int(state.range(0)), variant = int(state.range(2));
    const int threads = threads_of(state, 1);
    const clip_dims d = clip_dims_for(variant);
    Ctx c(threads);
    sd_model* m = bench_model(c.ctx, c.cpu, type, variant);
    double cpu_before = 0, cpu_after = 0;
    const double ref_before = clip_sgemm_rate(d.width, threads, &cpu_before);
    double best = 1e30, cpu = 1e30;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        wz_tensor* y = sd_encode_prompt(m, "a photograph of an astronaut riding a horse");
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu = std::min(cpu, process_cpu_seconds() - c0);
        benchmark::DoNotOptimize(wz_tensor_get_ptr(y));
        wz_free_tensor(y);
    }
    const double ref = 0.5 * (ref_before + clip_sgemm_rate(d.width, threads, &cpu_after));
    report(state, clip_flops(d, 77), best, ref, c.cpu, cpu, 0.5 * (cpu_before + cpu_after));
    sd_free_model(m);
}
BENCHMARK(BM_clip)
    ->ArgNames({"type", "threads", "variant"})
    ->Args({WZ_TYPE_F32, 1, SD_VARIANT_SD})
    ->Args({WZ_TYPE_F32, 0, SD_VARIANT_SD})
    ->Args({WZ_TYPE_BF16, 0, SD_VARIANT_SD})
    ->Args({WZ_TYPE_F32, 0, SD_VARIANT_SD2})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_sampler_step(benchmark::State& state) {
    const int type = int(state.range(0));
    const int threads = threads_of(state, 1);
    Ctx c(threads);
    sd_model* m = bench_model(c.ctx, c.cpu, type, SD_VARIANT_SD);
    sd_params p;
    sd_params_init(&p);
    p.n_timesteps = 50;
    sd_sampler* s = sd_sampler_new(m, "a cat", &p);
    const double flops = unet_flops(m->root, 64, 2, 77);
    time_against_sgemm(state, c, threads, flops, [&] {
        return [=]() -> wz_tensor* {
            sd_sampler_step(s);
            return nullptr;
        };
    });
    sd_sampler_free(s);
    sd_free_model(m);
}
BENCHMARK(BM_sampler_step)
    ->ArgNames({"type", "threads"})
    ->Args({WZ_TYPE_F32, 0})
    ->Args({WZ_TYPE_BF16, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Memory of a whole 512 x 512 generation step and decode with bf16 weights:
// UNet and VAE loaded together, one guided UNet evaluation (batch 2), then
// one decode. Run it alone (max_rss_GB is the process's peak so far):
//   bench_image --benchmark_filter=generation_memory
void BM_generation_memory(benchmark::State& state) {
    Ctx c(threads_of(state, 0));
    block_root* root = block_root_new(c.ctx, c.cpu);
    root->param_type = WZ_TYPE_BF16;
    block* unet = unet_new(root, "model.diffusion_model", 768);
    auto* vae = static_cast<vae_block*>(vae_new(root, "first_stage_model"));
    fill_params(root);
    const int64_t r = 64, n = 2, L = 77;
    for (auto _ : state) {
        wz_tensor* x = wz_convert(wz_new_tensor_4d(c.cpu, WZ_TYPE_F32, 4, r, r, n), WZ_TYPE_BF16);
        wz_tensor_set_f32(x, 0.5f);
        wz_tensor* t = wz_new_tensor_1d(c.cpu, WZ_TYPE_I32, n);
        wz_tensor* ctx = wz_convert(wz_new_tensor_3d(c.cpu, WZ_TYPE_F32, 768, L, n), WZ_TYPE_BF16);
        wz_tensor* y = unet_apply(unet, x, t, ctx);
        wz_tensor* one = wz_slice(y, 3, 0, 1);
        wz_tensor* img = block_apply(vae->decoder, block_apply(vae->post_quant_conv, one));
        benchmark::DoNotOptimize(wz_tensor_get_ptr(img));
        wz_free_tensor(img);
    }
    state.counters["peak_tensor_GB"] = double(wz_get_max_allocated_memory_size(c.cpu, 1)) / 1e9;
    state.counters["max_rss_GB"] = max_rss_bytes() / 1e9;
    block_root_free(root);
}
BENCHMARK(BM_generation_memory)
    ->ArgNames({"threads"})
    ->Args({0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// --profile: libwz's table of operation times after the run (stderr).
int main(int argc, char** argv) {
    bool profile = false;
    int n = 0;
    for (int i = 0; i < argc; i++) {
        if (std::strcmp(argv[i], "--profile") == 0)
            profile = true;
        else
            argv[n++] = argv[i];
    }
    argc = n;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (profile) wz_prof_dump();
    return 0;
}
