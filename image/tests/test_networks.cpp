// UNet and VAE against the NumPy reference (image/tests/sd_ref.py), which
// is written from the networks' description: small random networks of both
// variants evaluated by both, and the released networks' parameter names and
// shapes compared with the reference's list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "unet.h"
#include "vae.h"

namespace fs = std::filesystem;

namespace {

const char *const kPython = "/usr/bin/python3";
const std::string kRef = ZQ_SOURCE_DIR "/image/tests/sd_ref.py";

bool have_numpy() {
    static const int ok = [] {
        const std::string cmd = std::string(kPython) + " -c 'import numpy' 2>/dev/null";
        return std::system(cmd.c_str()) == 0 ? 1 : 0;
    }();
    return ok != 0;
}

// A temporary folder removed at exit.
const fs::path &temp_dir() {
    static struct holder {
        fs::path dir;
        holder() {
            char tmpl[] = "/tmp/zq_image_test_XXXXXX";
            dir = mkdtemp(tmpl);
        }
        ~holder() { fs::remove_all(dir); }
    } h;
    return h.dir;
}

std::string run_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
    return out;
}

// The reference's case file for kind/variant, made once.
std::string case_file(const std::string &kind, const std::string &variant) {
    const fs::path path = temp_dir() / (kind + "_" + variant + ".bin");
    if (!fs::exists(path)) {
        const std::string cmd =
            std::string(kPython) + " " + kRef + " case " + kind + " " + variant + " " + path.string();
        if (std::system(cmd.c_str()) != 0) return "";
    }
    return path.string();
}

// Sizes of the reference's small networks (sd_ref.py TINY).
unet_dims tiny_unet(int variant) {
    unet_dims d{};
    d.model_channels = 32;
    d.time_embed_dim = 128;
    d.context_dim = variant == SD_VARIANT_SD ? 24 : 40;
    d.n_heads = variant == SD_VARIANT_SD ? 8 : 0;
    d.head_dim = 16;
    d.n_groups = 8;
    d.in_channels = 4;
    return d;
}
const vae_dims kTinyVae{16, 4, 3, 8};

struct net_fixture : ::testing::Test {
    wz_context *ctx = wz_context_init(4);
    wz_device *dev = wz_new_cpu_device(ctx);
    block_root *root = block_root_new(ctx, dev);
    std::map<std::string, wz_tensor *> extra;  // test.* and expect.* tensors
    ~net_fixture() override {
        for (auto &e : extra) wz_free_tensor(e.second);
        block_root_free(root);
        wz_context_end(ctx);
    }
    // Reads the case file into the registered parameters; every parameter
    // must be present with its shape.
    void load(const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        char *header = wz_load_param_header(f);
        ASSERT_NE(header, nullptr);
        wz_free(header);
        char name[1024], err[256];
        wz_tensor *t = nullptr;
        int n_params = 0, n_loaded = 0;
        for (wz_param *p = root->param_list.first; p; p = p->next) n_params++;
        while (wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err) == 1) {
            const std::string s = name;
            if (s.rfind("test.", 0) == 0 || s.rfind("expect.", 0) == 0) {
                extra[s] = t;
                continue;
            }
            EXPECT_EQ(wz_update_param(&root->param_list, name, t), 0) << name;
            wz_free_tensor(t);
            n_loaded++;
        }
        std::fclose(f);
        EXPECT_EQ(n_loaded, n_params);
    }
    wz_tensor *input(const char *name, int type) {
        wz_tensor *t = extra.at(name);
        return type < 0 ? wz_dup_tensor(t) : wz_convert(wz_make_contiguous(wz_dup_tensor(t)), type);
    }
    // max |got - want| / max |want|
    double rel_error(wz_tensor *got, const char *name) {
        wz_tensor *want = extra.at(name);
        EXPECT_TRUE(wz_same_shape(got, want));
        wz_tensor *g = wz_convert(wz_dup_tensor(got), WZ_TYPE_F32);
        const int64_t n = wz_tensor_get_n_elements(want);
        double err = 0, scale = 0;
        for (int64_t i = 0; i < n; i++) {
            const double w = wz_get1_f32_1d(want, i);
            err = std::max(err, std::fabs(wz_get1_f32_1d(g, i) - w));
            scale = std::max(scale, std::fabs(w));
        }
        wz_free_tensor(g);
        std::printf("%s: largest error %.3g of largest value %.3g\n", name, err, scale);
        return err / scale;
    }
};

struct precision {
    int type;
    double tolerance;  // of the largest error relative to the largest output
};
// f32 weights: rounding differences only. bf16 keeps 8 significant bits and
// f16 11 in the weights and activations of every layer.
const precision kPrecisions[] = {{WZ_TYPE_F32, 1e-4}, {WZ_TYPE_BF16, 4e-2}, {WZ_TYPE_F16, 6e-3}};

TEST_F(net_fixture, UnetMatchesReference) {
    if (!have_numpy()) GTEST_SKIP() << "python3 with numpy is not available";
    for (int variant : {SD_VARIANT_SD, SD_VARIANT_SD2}) {
        const char *vname = variant == SD_VARIANT_SD ? "sd" : "sd2";
        const std::string path = case_file("unet", vname);
        ASSERT_FALSE(path.empty());
        for (const precision &p : kPrecisions) {
            SCOPED_TRACE(std::string(vname) + " " + wz_type_name(p.type));
            block_root_free(root);
            for (auto &e : extra) wz_free_tensor(e.second);
            extra.clear();
            root = block_root_new(ctx, dev);
            root->param_type = p.type;
            root->variant = variant;
            block *unet = unet_new_dims(root, "model.diffusion_model", tiny_unet(variant));
            load(path);
            wz_tensor *y = unet_apply(unet, input("test.x", p.type), input("test.t", -1),
                                      input("test.ctx", p.type));
            EXPECT_EQ(wz_tensor_get_item_type(y), p.type);
            EXPECT_LT(rel_error(y, "expect.y"), p.tolerance);
            wz_free_tensor(y);
        }
    }
}

TEST_F(net_fixture, VaeMatchesReference) {
    if (!have_numpy()) GTEST_SKIP() << "python3 with numpy is not available";
    const std::string path = case_file("vae", "sd");
    ASSERT_FALSE(path.empty());
    for (const precision &p : kPrecisions) {
        SCOPED_TRACE(wz_type_name(p.type));
        block_root_free(root);
        for (auto &e : extra) wz_free_tensor(e.second);
        extra.clear();
        root = block_root_new(ctx, dev);
        root->param_type = p.type;
        auto *vae = static_cast<vae_block *>(vae_new_dims(root, "first_stage_model", kTinyVae));
        load(path);
        wz_tensor *e = block_apply(vae->encoder, input("test.image", p.type));
        EXPECT_LT(rel_error(e, "expect.encoded"), p.tolerance);
        wz_tensor *d = block_apply(vae->decoder, input("test.latent", p.type));
        EXPECT_LT(rel_error(d, "expect.decoded"), p.tolerance);
        wz_free_tensor(e);
        wz_free_tensor(d);
    }
}

// The released sizes: every parameter name and shape, in registration order,
// as the reference lists them. Parameters are zero-filled pages that are
// never touched, so the full networks cost little memory.
TEST_F(net_fixture, ReleasedNetworksParameterNamesAndShapes) {
    if (!have_numpy()) GTEST_SKIP() << "python3 with numpy is not available";
    for (int variant : {SD_VARIANT_SD, SD_VARIANT_SD2}) {
        const char *vname = variant == SD_VARIANT_SD ? "sd" : "sd2";
        SCOPED_TRACE(vname);
        const std::string want = run_output(std::string(kPython) + " " + kRef + " names " + vname);
        ASSERT_FALSE(want.empty());
        block_root_free(root);
        root = block_root_new(ctx, dev);
        root->param_type = WZ_TYPE_F16;
        root->variant = variant;
        unet_new(root, "model.diffusion_model", variant == SD_VARIANT_SD ? 768 : 1024);
        vae_new(root, "first_stage_model");
        std::string got;
        int64_t n_unet = 0, n_vae = 0;
        for (wz_param *p = root->param_list.first; p; p = p->next) {
            got += p->name;
            wz_tensor *t = *p->slot;
            for (int i = 0; i < wz_tensor_get_n_dims(t); i++)
                got += (i ? "," : " ") + std::to_string(wz_tensor_get_dim(t, i));
            got += "\n";
            (std::string(p->name).rfind("model.", 0) == 0 ? n_unet : n_vae) +=
                wz_tensor_get_n_elements(t);
        }
        EXPECT_EQ(got, want);
        // The released models' sizes: 865.9 M ("sd2") or 859.5 M UNet parameters,
        // 83.7 M in the VAE.
        EXPECT_EQ(n_unet, variant == SD_VARIANT_SD ? 859520964 : 865910724);
        EXPECT_EQ(n_vae, 83653863);
    }
}

// Shapes the networks cannot take end the program with a message.
TEST_F(net_fixture, UnsuitableShapesAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    root->variant = SD_VARIANT_SD;
    block *unet = unet_new_dims(root, "model.diffusion_model", tiny_unet(SD_VARIANT_SD));
    auto *vae = static_cast<vae_block *>(vae_new_dims(root, "first_stage_model", kTinyVae));
    auto run_unet = [&](int64_t c, int64_t w, int64_t h, int64_t n, int64_t ctx_w, int t0) {
        wz_tensor *x = wz_new_tensor_4d(dev, WZ_TYPE_F32, c, w, h, n);
        wz_tensor *t = wz_new_tensor_1d(dev, WZ_TYPE_I32, 2);
        wz_set1_f32_1d(t, 0, float(t0));
        wz_tensor *cx = wz_new_tensor_3d(dev, WZ_TYPE_F32, ctx_w, 5, 2);
        wz_free_tensor(unet_apply(unet, x, t, cx));
        std::exit(0);
    };
    EXPECT_EXIT(run_unet(4, 12, 8, 2, 24, 1), ::testing::ExitedWithCode(1), "multiples of 8");
    EXPECT_EXIT(run_unet(4, 16, 20, 2, 24, 1), ::testing::ExitedWithCode(1), "multiples of 8");
    EXPECT_EXIT(run_unet(3, 16, 8, 2, 24, 1), ::testing::ExitedWithCode(1), "4 channels");
    EXPECT_EXIT(run_unet(4, 16, 8, 3, 24, 1), ::testing::ExitedWithCode(1), "timesteps");
    EXPECT_EXIT(run_unet(4, 16, 8, 2, 32, 1), ::testing::ExitedWithCode(1), "text embedding");
    EXPECT_EXIT(run_unet(4, 16, 8, 2, 24, 1000), ::testing::ExitedWithCode(1), "timestep 1000");
    auto run_vae = [&](block *half, int64_t c, int64_t w, int64_t h) {
        wz_free_tensor(block_apply(half, wz_new_tensor_4d(dev, WZ_TYPE_F32, c, w, h, 1)));
        std::exit(0);
    };
    EXPECT_EXIT(run_vae(vae->encoder, 3, 20, 16), ::testing::ExitedWithCode(1), "multiples of 8");
    EXPECT_EXIT(run_vae(vae->encoder, 4, 16, 16), ::testing::ExitedWithCode(1), "3 channels");
    EXPECT_EXIT(run_vae(vae->decoder, 3, 2, 2), ::testing::ExitedWithCode(1), "4 channels");
}

// Sizes along the way for a 512 x 512 image: latents 64, after the three
// downsamplings 32, 16, 8; the decoder restores 512 (checked on the VAE's
// shape arithmetic with the small network).
TEST_F(net_fixture, VaeShapes) {
    auto *vae = static_cast<vae_block *>(vae_new_dims(root, "first_stage_model", kTinyVae));
    wz_tensor *e = block_apply(vae->encoder, wz_new_tensor_4d(dev, WZ_TYPE_F32, 3, 64, 40, 2));
    EXPECT_EQ(wz_tensor_get_dim(e, 0), 8);
    EXPECT_EQ(wz_tensor_get_dim(e, 1), 8);
    EXPECT_EQ(wz_tensor_get_dim(e, 2), 5);
    EXPECT_EQ(wz_tensor_get_dim(e, 3), 2);
    wz_tensor *r = vae_apply(vae, wz_new_tensor_4d(dev, WZ_TYPE_F32, 3, 16, 24, 1));
    EXPECT_EQ(wz_tensor_get_dim(r, 0), 3);
    EXPECT_EQ(wz_tensor_get_dim(r, 1), 16);
    EXPECT_EQ(wz_tensor_get_dim(r, 2), 24);
    wz_free_tensor(e);
    wz_free_tensor(r);
    // No downsampling at the encoder's last level, no upsampling at the
    // decoder's first.
    EXPECT_EQ(wz_find_param(&root->param_list, "first_stage_model.encoder.down.3.downsample.conv.weight"), nullptr);
    EXPECT_EQ(wz_find_param(&root->param_list, "first_stage_model.decoder.up.0.upsample.conv.weight"), nullptr);
}

}  // namespace
