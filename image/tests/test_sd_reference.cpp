// The text encoder, three guided DDIM steps and the latents of a start
// image of a small random model against the NumPy reference
// (image/tests/sd_sampler_ref.py).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "gpt2_tokenizer.h"
#include "sd.h"
#include "sd_sampler.h"
#include "sd_test_util.h"
#include "sysutil.h"

using namespace sd_test;

namespace {

// Runs a Python script that computes a small model's results, then repeats the computation with
// the C++ sampler and compares the two. The script receives token ids and writes one file holding
// the weights together with tensors named "test." (inputs) and "expect." (results). Weights go
// into the model's slots, the others into a map that lives until the end of each variant's pass.
// The sampler is then checked stage by stage: text encoding, each step, the decoded image and the
// encoded start image. Without NumPy the test is skipped.
bool have_numpy() {
    const char *argv[] = {"/usr/bin/python3", "-c", "import numpy", nullptr};
    return run_command_argv(argv) == 0;
}

// Joins with commas and no spaces, the form passed to the script: {5, 7} gives "5,7" and an empty
// list gives an empty string.
std::string ids_text(const std::vector<int32_t> &ids) {
    std::string s;
    for (int32_t v : ids) s += (s.empty() ? "" : ",") + std::to_string(v);
    return s;
}

// Largest |a - b| over the elements, relative to the largest |b|.
double relative_error(wz_tensor *a, wz_tensor *b) {
    // Duplicates are handed over so that a and b stay valid for the caller, which still frees the
    // map's tensors itself.
    const std::vector<double> x = tensor_values(wz_dup_tensor(a)), y = tensor_values(wz_dup_tensor(b));
    EXPECT_EQ(x.size(), y.size());
    // The tiny start value avoids a division by zero when b is all zeros. With a largest |b| of 2
    // and a largest difference of 0.001 the result is 0.0005.
    double diff = 0, scale = 1e-30;
    for (size_t i = 0; i < x.size() && i < y.size(); i++) {
        diff = std::max(diff, std::fabs(x[i] - y[i]));
        scale = std::max(scale, std::fabs(y[i]));
    }
    return diff / scale;
}

TEST(SdReference, TextEncoderAndGuidedSteps) {
    if (!have_numpy()) GTEST_SKIP() << "python3 with numpy is not available";
    temp_dir dir;
    text_tokenizer *tok = small_tokenizer();
    for (const char *variant_name : {"sd", "sd2"}) {
        SCOPED_TRACE(variant_name);
        const int variant = std::string(variant_name) == "sd2" ? SD_VARIANT_SD2 : SD_VARIANT_SD;
        const std::string file = dir.path + "/ref.bin";
        const std::string tool = std::string(ZQ_SOURCE_DIR) + "/image/tests/sd_sampler_ref.py";
        // Both token lists are made here, so both sides start from the same ids and a tokenizer
        // difference cannot hide in the comparison.
        const std::string pids = ids_text(prompt_ids(tok, variant, "a cat")),
                          nids = ids_text(prompt_ids(tok, variant, ""));
        const char *argv[] = {"/usr/bin/python3", tool.c_str(), "case", variant_name, file.c_str(),
                              pids.c_str(), nids.c_str(), nullptr};
        ASSERT_EQ(run_command_argv(argv), 0);

        // The reference's small sizes (sd_ref.py TINY).
        const int ctx_dim = variant == SD_VARIANT_SD2 ? 40 : 24;
        // These structs are filled by position. ctx_dim appears in both ud and cd because the text
        // encoder's output is the UNet's context, so the two must agree.
        const unet_dims ud{32, 128, ctx_dim, variant == SD_VARIANT_SD2 ? 0 : 8, 16, 8, 4};
        const vae_dims vd{16, 4, 3, 8};
        const clip_dims cd{ctx_dim, 2, 4, CLIP_N_POSITIONS, CLIP_N_VOCAB};
        wz_context *ctx = wz_context_init(4);
        sd_model *m = sd_model_new_dims(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, variant, ud, vd, cd);
        m->tokenizer = small_tokenizer();
        std::map<std::string, wz_tensor *> data;
        FILE *f = fopen(file.c_str(), "rb");
        // The header text is not needed, but reading it moves the file on to the first parameter
        // record.
        free(wz_load_param_header(f));
        char name[1024], err[256];
        wz_tensor *t = nullptr;
        while (wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err) == 1) {
            const std::string n = name;
            if (n.rfind("test.", 0) == 0 || n.rfind("expect.", 0) == 0) {
                data[n] = t;
                continue;
            }
            EXPECT_EQ(wz_update_param(&m->root->param_list, name, t), 0) << name;
            wz_free_tensor(t);
        }
        fclose(f);

        sd_params p;
        sd_params_init(&p);
        // Unequal sides make a mix-up of width and height visible.
        p.width = 64;
        p.height = 128;
        p.batch_size = 2;
        p.n_timesteps = 3;
        // The sampler takes this tensor over, so it gets a duplicate and the map keeps its own
        // handle to free later.
        p.latent_init = wz_dup_tensor(data["test.latents"]);
        sd_sampler *s = sd_sampler_new(m, "a cat", &p);
        EXPECT_LT(relative_error(s->cond, data["expect.cond"]), 1e-4);
        // Comparing after every step shows the first step that departs from the reference, not
        // just a wrong final image.
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(sd_sampler_step(s), 0);
            EXPECT_LT(relative_error(s->latents, data["expect.latents." + std::to_string(i)]), 1e-3)
                << "step " << i;
        }
        wz_tensor *img = sd_decode_latent(s, sd_sampler_get_latent(s));
        const std::vector<double> got = tensor_values(wz_convert(img, WZ_TYPE_F32));
        const std::vector<double> want = tensor_values(wz_dup_tensor(data["expect.image"]));
        ASSERT_EQ(got.size(), want.size());
        int off = 0;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_LE(std::fabs(got[i] - want[i]), 2.0) << i;
            off += got[i] != want[i];
        }
        // Rounding may move some values, but fewer than one in fifty: two images of 64 x 128 x 3
        // give 49152 values, so the count must stay below 983.
        EXPECT_LT(off, static_cast<int>(got.size() / 50));
        sd_sampler_free(s);

        // A start image (not symmetric in any way) with every step skipped:
        // its latents are the encoder's mean, scaled, so an image read
        // flipped or transposed would give others.
        std::vector<uint8_t> pixels;
        for (double v : tensor_values(wz_dup_tensor(data["test.image"])))
            pixels.push_back(static_cast<uint8_t>(v));
        ASSERT_EQ(pixels.size(), 64u * 128 * 3);
        p.latent_init = nullptr;  // the first sampler took it over
        p.batch_size = 1;
        // Strength times steps are skipped: 1.0 x 3 = 3, so the sampler starts at step 3 with
        // nothing left to run.
        p.strength = 1.0f;
        p.image = pixels.data();
        s = sd_sampler_new(m, "a cat", &p);
        EXPECT_EQ(s->step, 3);
        EXPECT_LT(relative_error(s->latents, data["expect.start"]), 1e-3);
        sd_sampler_free(s);
        for (auto &[k, v] : data) wz_free_tensor(v);
        sd_free_model(m);
        wz_context_end(ctx);
    }
    tokenizer_free(tok);
}

}  // namespace
