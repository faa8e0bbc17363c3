// model_maker_sd: random-weight diffusion model files ("sd", "sd2").
//
// The networks are built with the image library's own builders (their
// parameters are zero pages that are never touched), then every parameter is
// written with seeded random values, one tensor at a time, so full-size files
// need little memory. The CLIP text encoder is written the same way, and
// --tokenizer-dir adds a small CLIP vocabulary. The noise schedule "alphas_cumprod" is the released
// models' (scaled-linear betas from 0.00085 to 0.012 over 1000 steps).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "json.h"
#include "model_maker.h"
#include "sd.h"
#include "unet.h"
#include "vae.h"

namespace {

// Filled by read_settings alone. The config text and the writers each get theirs from the same
// options, so the sizes named in the header match the tensors that follow it.
struct sd_sizes {
    bool full;
    unet_dims unet;
    vae_dims vae;
    clip_dims clip;
};

// Settings: "size" "tiny" (default) or "full"; "param_type" "f32" (default),
// "bf16" or "f16".
std::string read_settings(const mkmodel_options& o, sd_sizes* sizes, int* type) {
    // Every type other than "sd2" is built as SD_VARIANT_SD.
    const int variant = o.type == "sd2" ? SD_VARIANT_SD2 : SD_VARIANT_SD;
    std::string size = "tiny", ptype = "f32";
    for (const auto& [key, value] : o.settings) {
        std::string v = value;
        // A value may come quoted: "full" with its quotes becomes full. The length test keeps a
        // lone quote character from being taken as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (key == "size")
            size = v;
        else if (key == "param_type")
            ptype = v;
        else
            return "unknown setting '" + key + "' for a diffusion model (size, param_type)";
    }
    if (size != "tiny" && size != "full") return "size must be tiny or full";
    if (ptype == "f32")
        *type = WZ_TYPE_F32;
    else if (ptype == "bf16")
        *type = WZ_TYPE_BF16;
    else if (ptype == "f16")
        *type = WZ_TYPE_F16;
    else
        return "param_type must be f32, bf16 or f16";
    sizes->full = size == "full";
    if (sizes->full) {
        sizes->unet = unet_dims_for(variant, variant == SD_VARIANT_SD2 ? 1024 : 768);
        sizes->vae = vae_dims_default();
    } else {
        // The fourth value is the one that depends on the variant: 0 for SD2, 8 otherwise.
        sizes->unet = unet_dims{32, 128, 32, variant == SD_VARIANT_SD2 ? 0 : 8, 16, 8, 4};
        sizes->vae = vae_dims{16, 4, 3, 8};
    }
    sizes->clip = clip_dims_for(variant);
    if (!sizes->full) {
        // The encoder's output is the UNet's context, so the two widths must agree. The vocabulary
        // and position counts stay those of clip_dims_for, even in a small model.
        sizes->clip.width = sizes->unet.context_dim;
        sizes->clip.n_layers = 2;
        sizes->clip.n_heads = 4;
    }
    return "";
}

using root_ptr = std::unique_ptr<block_root, void (*)(block_root*)>;

// An empty network tree of the model's variant and parameter type.
root_ptr new_root(wz_context* ctx, wz_device* cpu, const mkmodel_options& o, int type) {
    // The tree lives on a device of ctx, so the holder must be destroyed before wz_context_end.
    // Both writers keep it as a local, which frees it on every return.
    root_ptr root(block_root_new(ctx, cpu), block_root_free);
    root->param_type = type;
    root->variant = o.type == "sd2" ? SD_VARIANT_SD2 : SD_VARIANT_SD;
    return root;
}

}  // namespace

// Returns the JSON text of the file header, or an empty string with *error set. Success never
// gives an empty string, because "type" is always written, so the caller can test the result
// alone.
std::string mkmodel_sd_config_text(const mkmodel_options& o, std::string* error) {
    sd_sizes sizes{};
    int type = 0;
    *error = read_settings(o, &sizes, &type);
    if (!error->empty()) return "";
    json_value c = json_make_object();
    json_set_property(c, "type", json_make_string(o.type.c_str()));
    if (!sizes.full) {
        // The sizes of a small network (the released sizes need no keys).
        const unet_dims& u = sizes.unet;
        json_set_property(c, "unet_channels", json_make_int(u.model_channels));
        json_set_property(c, "unet_time_embed_dim", json_make_int(u.time_embed_dim));
        json_set_property(c, "context_dim", json_make_int(u.context_dim));
        json_set_property(c, "unet_heads", json_make_int(u.n_heads));
        json_set_property(c, "unet_head_dim", json_make_int(u.head_dim));
        json_set_property(c, "n_groups", json_make_int(u.n_groups));
        json_set_property(c, "vae_channels", json_make_int(sizes.vae.base_channels));
        json_set_property(c, "clip_layers", json_make_int(sizes.clip.n_layers));
        json_set_property(c, "clip_heads", json_make_int(sizes.clip.n_heads));
    }
    // The text is a heap buffer owned by this function; it is copied before being released with
    // free.
    char* text = json_to_text(c, nullptr);
    std::string result = text;
    free(text);
    json_free(c);
    return result;
}

// Writes the UNet's and the VAE's parameters (names of the model file).
std::string mkmodel_write_sd_networks(FILE* f, wz_context* ctx, const mkmodel_options& o,
                                      const sd_sizes& sizes, int type) {
    wz_device* cpu = wz_new_cpu_device(ctx);
    const root_ptr holder = new_root(ctx, cpu, o, type);
    block_root* root = holder.get();
    unet_new_dims(root, "model.diffusion_model", sizes.unet);
    vae_new_dims(root, "first_stage_model", sizes.vae);
    // Values are drawn in the order of the parameter list, so one seed gives one file only while
    // the builders add their parameters in the same order.
    wz_rnd* rnd = wz_rnd_init(cpu, o.seed);
    std::unique_ptr<wz_rnd, void (*)(wz_rnd*)> rnd_holder(rnd, wz_rnd_end);
    for (wz_param* p = root->param_list.first; p; p = p->next) {
        // The slot supplies only the shape. The values go into a separate tensor that lives for
        // one turn of the loop.
        wz_tensor* slot = *p->slot;
        const int n_dims = wz_tensor_get_n_dims(slot);
        int64_t dims[WZ_MAX_DIMS];
        for (int i = 0; i < n_dims; i++) dims[i] = wz_tensor_get_dim(slot, i);
        // Each branch below fills the whole tensor, so its first contents do not matter.
        wz_tensor* t = wz_new_tensor_nz(cpu, WZ_TYPE_F32, n_dims, dims);
        const bool bias = strstr(p->name, ".bias") != nullptr;
        if (n_dims == 1 && !bias) {
            wz_tensor_set_normal(t, rnd, 1.0f, 0.1f);  // norm gains
        } else if (n_dims == 1) {
            wz_tensor_set_normal(t, rnd, 0.0f, 0.05f);
        } else {
            // Products keep their inputs' scale: 1/sqrt(fan-in).
            const int64_t n = wz_tensor_get_n_elements(t);
            // A 4-D kernel divides out its last dimension, the outputs: 3 x 3 x 32 x 64 has 18432
            // elements, 18432 / 64 = 288 inputs per output, and a deviation of about 0.059. Other
            // shapes take dims[1], so 1024 inputs give 1/32.
            const int64_t fan_in = n_dims == 4 ? n / dims[3] : dims[1];
            wz_tensor_set_normal(t, rnd, 0.0f, float(1.0 / std::sqrt(double(fan_in))));
        }
        // Drawing in F32 and converting afterwards keeps the random sequence the same for every
        // param_type. From here t is the converted tensor, which is the one saved and freed.
        if (type != WZ_TYPE_F32) t = wz_convert(t, type);
        const int r = wz_save_param(f, t, p->name);
        // Freed before the result is tested, so a failed write does not leak the tensor.
        wz_free_tensor(t);
        if (r != 0) return "write error";
    }
    // The schedule.
    wz_tensor* a = wz_new_tensor_1d(cpu, WZ_TYPE_F32, SD_N_TRAIN_TIMESTEPS);
    // The schedule stays F32 whatever param_type is, as it does not pass through the conversion in
    // the loop.
    sd_released_alphas_cumprod(static_cast<float*>(wz_tensor_get_ptr(a)));
    const int r = wz_save_param(f, a, "alphas_cumprod");
    wz_free_tensor(a);
    return r == 0 ? "" : "write error";
}

// Writes the CLIP text encoder's parameters: matrices and embeddings with
// standard deviation `scale`, norm gains 1, biases 0, the position ids.
std::string mkmodel_write_sd_clip(FILE* f, wz_context* ctx, const mkmodel_options& o,
                                  const sd_sizes& sizes, int type) {
    wz_device* cpu = wz_new_cpu_device(ctx);
    const root_ptr holder = new_root(ctx, cpu, o, type);
    block_root* root = holder.get();
    const clip_dims& d = sizes.clip;
    clip_text_model_new(root, "cond_stage_model.transformer.text_model", d.width, d.n_layers,
                        d.n_heads, d.n_positions, d.n_vocab);
    // A seed of its own gives the encoder a different random sequence from the UNet and VAE, and
    // one that does not depend on how many values those drew.
    wz_rnd* rnd = wz_rnd_init(cpu, o.seed + 1);
    std::unique_ptr<wz_rnd, void (*)(wz_rnd*)> rnd_holder(rnd, wz_rnd_end);
    for (wz_param* p = root->param_list.first; p; p = p->next) {
        wz_tensor* slot = *p->slot;
        const int n_dims = wz_tensor_get_n_dims(slot);
        int64_t dims[WZ_MAX_DIMS];
        for (int i = 0; i < n_dims; i++) dims[i] = wz_tensor_get_dim(slot, i);
        // Biases match no branch below and are saved as allocated, so this tensor has to start as
        // zeros, unlike the one in mkmodel_write_sd_networks.
        wz_tensor* t = wz_new_tensor(cpu, WZ_TYPE_F32, n_dims, dims);
        float* v = static_cast<float*>(wz_tensor_get_ptr(t));
        // Tested first, because the name has no ".bias" and a 1-D tensor would otherwise be filled
        // with ones as a gain. The ids count 0, 1, 2 and so on, and are converted like the rest;
        // bf16 holds integers exactly up to 256.
        if (strstr(p->name, "position_ids")) {
            for (int64_t i = 0; i < dims[0]; i++) v[i] = float(i);
        } else if (n_dims == 1 && !strstr(p->name, ".bias")) {
            wz_tensor_set_f32(t, 1.0f);  // norm gains
        } else if (n_dims > 1) {
            wz_tensor_set_normal(t, rnd, 0.0f, o.scale);
        }
        if (type != WZ_TYPE_F32) t = wz_convert(t, type);
        const int r = wz_save_param(f, t, p->name);
        wz_free_tensor(t);
        if (r != 0) return "write error";
    }
    return "";
}

// tokenizer/clip_vocab.txt under dir: the small CLIP vocabulary.
std::string mkmodel_write_clip_vocab(const std::string& dir) {
    int n = 0;
    const std::string vocab = mkmodel_vocab_text("clip", &n);
    const std::string tdir = dir + "/tokenizer";
    std::error_code ec;
    // With the error code argument a failure does not throw. It is not tested here, since the
    // fopen below then fails and reports the path.
    std::filesystem::create_directories(tdir, ec);
    const std::string path = tdir + "/clip_vocab.txt";
    FILE* vf = fopen(path.c_str(), "wb");
    if (!vf) return path + ": " + strerror(errno);
    const bool ok = fwrite(vocab.data(), 1, vocab.size(), vf) == vocab.size();
    // fclose comes first in the test so that the file is closed even after a short write. It also
    // reports errors that appear only when buffered bytes are flushed.
    if (fclose(vf) != 0 || !ok) return path + ": write error";
    return "";
}

// Writes the header, then the UNet and VAE, the schedule and the text encoder, in that order.
// Returns an empty string on success, else a message; a failure after the file is opened leaves a
// partial file behind.
std::string mkmodel_write_sd(const mkmodel_options& o, const char* path) {
    sd_sizes sizes{};
    int type = 0;
    // Settings are checked before fopen, whose "wb" mode would otherwise empty an existing file
    // for a mistyped option.
    std::string error = read_settings(o, &sizes, &type);
    if (!error.empty()) return error;
    const std::string config = mkmodel_sd_config_text(o, &error);
    if (config.empty()) return error;
    FILE* f = fopen(path, "wb");
    if (!f) return std::string(path) + ": " + strerror(errno);
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, fclose);
    if (wz_save_param_header(f, config.c_str()) != 0) return "write error";
    wz_context* ctx = wz_context_init(wz_get_n_available_threads());
    error = mkmodel_write_sd_networks(f, ctx, o, sizes, type);
    if (error.empty()) error = mkmodel_write_sd_clip(f, ctx, o, sizes, type);
    // Reached on success and failure alike, after both writers have released their trees and
    // tensors.
    wz_context_end(ctx);
    if (!error.empty()) return error;
    // The holder ignores the result of fclose, so this flush is where a full disk is noticed.
    if (fflush(f) != 0) return "write error";
    if (!o.tokenizer_dir.empty()) return mkmodel_write_clip_vocab(o.tokenizer_dir);
    return "";
}
