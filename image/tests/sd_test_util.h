// Helpers of the diffusion-model tests: temporary folders, parameter files
// written tensor by tensor, the small CLIP vocabulary and small networks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A parameter's name and dimensions.
struct param_shape {
    std::string name;
    std::vector<int64_t> dims;
};

// The parameters registered under root, in registration order.
inline std::vector<param_shape> registered_shapes(block_root *root) {
    std::vector<param_shape> out;
    for (const wz_param *p = root->param_list.first; p; p = p->next) {
        param_shape s{p->name, {}};
        for (int i = 0; i < wz_tensor_get_n_dims(*p->slot); i++) s.dims.push_back(wz_tensor_get_dim(*p->slot, i));
        out.push_back(std::move(s));
    }
    return out;
}

// The tensors of a parameter file, in order.
inline std::vector<param_shape> file_shapes(const std::string &path) {
    std::vector<param_shape> out;
    wz_context *ctx = wz_context_init(1);
    FILE *f = fopen(path.c_str(), "rb");
    free(wz_load_param_header(f));
    char name[1024];
    while (wz_tensor *t = wz_load_param(ctx, f, name, sizeof name)) {
        param_shape s{name, {}};
        for (int i = 0; i < wz_tensor_get_n_dims(t); i++) s.dims.push_back(wz_tensor_get_dim(t, i));
        out.push_back(std::move(s));
        wz_free_tensor(t);
    }
    fclose(f);
    wz_context_end(ctx);
    return out;
}

// Writes a parameter file (libwz/FORMAT.md) holding a tensor for every one
// of `shapes`: the values of the `given` tensor of that name (as f32), else
// zeros of zero_type (f32, bf16 or f16), left as holes of the file so that networks of the
// released sizes take no disk space. Given tensors of other names follow.
inline void write_complete_params(const std::string &path, const std::string &config,
                                  const std::vector<param_shape> &shapes,
                                  const std::vector<named_tensor> &given,
                                  int zero_type = WZ_TYPE_F32) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    off_t at = 0;
    auto put = [&](const void *p, size_t n) {
        ASSERT_EQ(fwrite(p, 1, n, f), n);
        at += off_t(n);
    };
    auto u32 = [&](uint32_t v) { put(&v, 4); };
    auto u64 = [&](uint64_t v) { put(&v, 8); };
    put("WZPARAMS", 8);
    u32(1);
    u32(0);
    const off_t count_at = at;
    u64(0);
    u64(config.size());
    put(config.data(), config.size());
    uint64_t count = 0;
    wz_context *ctx = wz_context_init(1);
    wz_device *cpu = wz_new_cpu_device(ctx);
    auto record = [&](const std::string &name, const std::vector<int64_t> &dims, const float *values,
                      int given_type) {
        const int type = values ? given_type : zero_type;
        uint64_t n = 1;
        for (int64_t d : dims) n *= uint64_t(d);
        const uint64_t bytes = n * (type == WZ_TYPE_F32 ? 4 : 2);
        wz_tensor *t = nullptr;  // the values in their stored type
        if (values) {
            t = wz_new_tensor_1d(cpu, WZ_TYPE_F32, int64_t(n));
            memcpy(wz_tensor_get_ptr(t), values, n * 4);
            t = wz_convert(t, type);
            values = static_cast<const float *>(wz_tensor_get_ptr(t));
        }
        put("TENS", 4);
        u32(uint32_t(name.size()));
        u32(uint32_t(type));
        u32(uint32_t(dims.size()));
        for (int64_t d : dims) u64(uint64_t(d));
        u64(bytes);
        const uint32_t pad = uint32_t((64 - (at + 4 + off_t(name.size())) % 64) % 64);
        u32(pad);
        put(name.data(), name.size());
        put(std::string(pad, '\0').data(), pad);
        if (values) {
            put(values, bytes);
            wz_free_tensor(t);
        } else {
            ASSERT_EQ(fseeko(f, off_t(bytes), SEEK_CUR), 0);
            at += off_t(bytes);
        }
        count++;
    };
    std::vector<bool> used(given.size());
    for (const param_shape &s : shapes) {
        const named_tensor *g = nullptr;
        for (size_t i = 0; i < given.size(); i++)
            if (given[i].name == s.name) {
                used[i] = true;
                g = &given[i];
            }
        if (g)
            record(s.name, g->dims, g->values.data(), g->type);
        else
            record(s.name, s.dims, nullptr, zero_type);
    }
    for (size_t i = 0; i < given.size(); i++)
        if (!used[i]) record(given[i].name, given[i].dims, given[i].values.data(), given[i].type);
    wz_context_end(ctx);
    ASSERT_EQ(fseeko(f, count_at, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&count, 8, 1, f), 1u);
    fclose(f);
    ASSERT_EQ(truncate(path.c_str(), at), 0);  // a trailing hole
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

// Threads of a running process (0 once it is gone).
inline int thread_count(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        n++;
    return n;
}

// Runs the program (through a link in dir, so that it finds dir/tokenizer)
// in dir with the arguments, capturing both outputs; the files it writes
// may be limited in size (as by `ulimit -f`), and its data segment (as by
// `ulimit -d`). With max_threads, the most threads the run had at once
// (sampled every half millisecond).
inline run_result imagine(const std::string &dir, const std::vector<std::string> &args,
                          rlim_t file_size_limit = RLIM_INFINITY, int *max_threads = nullptr,
                          rlim_t data_limit = RLIM_INFINITY) {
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
        const rlimit data = {data_limit, data_limit};
        if (data_limit != RLIM_INFINITY && setrlimit(RLIMIT_DATA, &data) != 0) _exit(125);
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int ws = 0;
    if (max_threads) {
        *max_threads = 0;
        while (waitpid(pid, &ws, WNOHANG) == 0) {
            *max_threads = std::max(*max_threads, thread_count(pid));
            usleep(500);
        }
    } else {
        waitpid(pid, &ws, 0);
    }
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
