// Helpers of the diffusion-model tests: temporary folders, parameter files
// written tensor by tensor, the small CLIP vocabulary and small networks.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gpt2_tokenizer.h"
#include "model_maker.h"
#include "sd.h"
#include "wz.h"

namespace sd_test {

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// A temporary folder holding tokenizer/clip_vocab.txt (the small CLIP
// vocabulary of the model maker), removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/sd_test.XXXXXX";
        path = mkdtemp(tmpl);
        std::filesystem::create_directories(path + "/tokenizer");
        int n = 0;
        write_file(path + "/tokenizer/clip_vocab.txt", mkmodel_vocab_text("clip", &n));
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

// Runs with the current folder set to dir (the loader reads
// tokenizer/clip_vocab.txt from there when no program path is recorded).
struct in_dir {
    std::string old;
    explicit in_dir(const std::string &dir) {
        old = std::filesystem::current_path().string();
        std::filesystem::current_path(dir);
    }
    ~in_dir() { std::filesystem::current_path(old); }
};

// Ids of the small CLIP vocabulary: byte b is b, byte b ending a word is
// 256 + b, the end of text 513.
inline constexpr int SMALL_VOCAB_EOS = 513;

// A tensor for a parameter file: f32 values with the given dimensions.
struct named_tensor {
    std::string name;
    std::vector<int64_t> dims;
    std::vector<float> values;  // empty: zeros
    int type = WZ_TYPE_F32;     // stored type (converted from f32)
};

// Writes a parameter file with the configuration text and the tensors.
inline void write_params(const std::string &path, const std::string &config,
                         const std::vector<named_tensor> &tensors) {
    wz_context *ctx = wz_context_init(1);
    wz_device *cpu = wz_new_cpu_device(ctx);
    FILE *f = fopen(path.c_str(), "wb");
    wz_save_param_header(f, config.c_str());
    for (const named_tensor &t : tensors) {
        wz_tensor *x = wz_new_tensor(cpu, WZ_TYPE_F32, static_cast<int>(t.dims.size()), t.dims.data());
        if (!t.values.empty())
            memcpy(wz_tensor_get_ptr(x), t.values.data(), t.values.size() * sizeof(float));
        if (t.type == WZ_TYPE_BF8 || t.type == WZ_TYPE_BF8L_GPU)
            x = wz_convert_to_bf(x, t.type, 1);
        else if (t.type != WZ_TYPE_F32)
            x = wz_convert(x, t.type);
        wz_save_param(f, x, t.name.c_str());
        wz_free_tensor(x);
    }
    fclose(f);
    wz_context_end(ctx);
}

// The released noise schedule as a file tensor.
inline named_tensor schedule_tensor() {
    named_tensor t{"alphas_cumprod", {SD_N_TRAIN_TIMESTEPS}, std::vector<float>(SD_N_TRAIN_TIMESTEPS)};
    sd_released_alphas_cumprod(t.values.data());
    return t;
}

// A model whose UNet predicts `beta` everywhere and whose decoder paints
// the colour (rgb + 1) * 127.5: every other parameter is zero.
inline std::vector<named_tensor> constant_model_tensors(float beta, const float rgb[3]) {
    return {schedule_tensor(),
            {"model.diffusion_model.out.2.bias", {4}, {beta, beta, beta, beta}},
            {"first_stage_model.decoder.conv_out.bias", {3}, {rgb[0], rgb[1], rgb[2]}}};
}

// Small networks of both variants' structure.
inline unet_dims small_unet_dims(int variant, int context) {
    unet_dims d = unet_dims_for(variant, context);
    d.model_channels = 16;
    d.time_embed_dim = 64;
    d.n_heads = variant == SD_VARIANT_SD2 ? 0 : 2;
    d.head_dim = 8;
    d.n_groups = 4;
    return d;
}
inline vae_dims small_vae_dims() {
    vae_dims d = vae_dims_default();
    d.base_channels = 8;
    d.n_groups = 4;
    return d;
}
inline clip_dims small_clip_dims() {
    clip_dims d;
    d.width = 32;
    d.n_layers = 2;
    d.n_heads = 4;
    d.n_positions = CLIP_N_POSITIONS;
    d.n_vocab = CLIP_N_VOCAB;
    return d;
}

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs the program (through a link in dir, so that it finds dir/tokenizer)
// in dir with the arguments, capturing both outputs; the files it writes
// may be limited in size (as by `ulimit -f`).
inline run_result imagine(const std::string &dir, const std::vector<std::string> &args,
                          rlim_t file_size_limit = RLIM_INFINITY) {
    const std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    // Everything the child needs is made before the fork: the child of a
    // process with other threads may only make system calls before exec.
    std::vector<std::string> all = {dir + "/zq_imagine"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const rlimit limit = {file_size_limit, file_size_limit};
        if (file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    run_result r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// The 77 prompt ids of a text.
inline std::vector<int32_t> prompt_ids(const text_tokenizer *tok, int variant, const char *text) {
    std::vector<int32_t> ids(CLIP_N_POSITIONS);
    sd_prompt_ids(tok, variant, text, ids.data());
    return ids;
}

// The model maker's small CLIP vocabulary, loaded.
inline text_tokenizer *small_tokenizer() {
    int n = 0;
    const std::string v = mkmodel_vocab_text("clip", &n);
    return tokenizer_load_mem(v.data(), v.size(), "clip_vocab.txt");
}

// The elements of a tensor (consumed).
inline std::vector<double> tensor_values(wz_tensor *t) {
    t = wz_convert(t, WZ_TYPE_F32);
    const float *p = static_cast<const float *>(wz_tensor_get_ptr(t));
    std::vector<double> v(p, p + wz_tensor_get_n_elements(t));
    wz_free_tensor(t);
    return v;
}

}  // namespace sd_test
