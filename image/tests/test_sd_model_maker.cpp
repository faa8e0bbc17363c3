// Random diffusion model files from the model maker: every UNet and VAE
// parameter present with its shape and type, the schedule, the sizes in the
// configuration; a network loaded from the file runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "json.h"
#include "model_maker.h"
#include "unet.h"
#include "vae.h"

namespace fs = std::filesystem;

namespace {

// Writes a small model file with mkmodel_write, builds the UNet and VAE from the sizes in that
// file's header and moves the stored parameters into the slots the two networks registered under
// one block_root. The header has to be read first, because it supplies the sizes and leaves the
// open file at the first parameter record. Matching the records against the registered slots then
// shows that file and networks agree, and one UNet run shows that the loaded values work together.
// A second test passes settings that must be turned down with a message.
struct temp_file {
    fs::path path = fs::temp_directory_path() / ("zq_sd_maker_" + std::to_string(getpid()) + ".bin");
    ~temp_file() { fs::remove(path); }
};

// A key that cannot be read only records a failure; the test goes on with out, which is -1 unless
// json_read_int stored something.
int config_int(json_value c, const char *key) {
    int out = -1;
    json_value r = json_read_int(&out, c, key, 0, 1 << 20);
    EXPECT_FALSE(json_is_error(r)) << key;
    json_free(r);
    return out;
}

TEST(SdModelMaker, TinyFilesLoadIntoTheNetworks) {
    struct {
        const char *type, *param_type;
        int wz_type;
    } const cases[] = {{"sd", "f32", WZ_TYPE_F32}, {"sd2", "bf16", WZ_TYPE_BF16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        temp_file tmp;
        mkmodel_options o;
        o.type = c.type;
        // Setting values are JSON text, so a string carries its own quotes: f32 is passed as "f32"
        // with the quote marks included.
        o.settings = {{"param_type", std::string("\"") + c.param_type + "\""}};
        ASSERT_EQ(mkmodel_write(o, tmp.path.c_str()), "");

        FILE *f = std::fopen(tmp.path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char *header = wz_load_param_header(f);
        ASSERT_NE(header, nullptr);
        json_value config = json_parse(header);
        wz_free(header);
        const int variant = std::string(c.type) == "sd2" ? SD_VARIANT_SD2 : SD_VARIANT_SD;
        const char *type = nullptr;
        json_free(json_read_string(&type, config, "type"));
        EXPECT_STREQ(type, c.type);
        unet_dims u{};
        u.model_channels = config_int(config, "unet_channels");
        u.time_embed_dim = config_int(config, "unet_time_embed_dim");
        u.context_dim = config_int(config, "context_dim");
        u.n_heads = config_int(config, "unet_heads");
        u.head_dim = config_int(config, "unet_head_dim");
        u.n_groups = config_int(config, "n_groups");
        // Not read from the configuration; it has to equal the first dimension of x below.
        u.in_channels = 4;
        vae_dims v = vae_dims_default();
        v.base_channels = config_int(config, "vae_channels");
        v.n_groups = u.n_groups;
        json_free(config);

        wz_context *ctx = wz_context_init(2);
        wz_device *dev = wz_new_cpu_device(ctx);
        block_root *root = block_root_new(ctx, dev);
        // The type has to be set before the networks are built, because parameter slots take their
        // item type from the root when they are created.
        root->param_type = c.wz_type;
        root->variant = variant;
        block *unet = unet_new_dims(root, "model.diffusion_model", u);
        vae_new_dims(root, "first_stage_model", v);
        int n_params = 0;
        for (wz_param *p = root->param_list.first; p; p = p->next) n_params++;
        char name[1024], err[256];
        wz_tensor *t = nullptr;
        int n_read = 0;
        wz_tensor *alphas = nullptr;
        // Any result other than 1 ends the loop, an error as well as the end of the file, so a
        // file cut short shows up as n_read below n_params.
        while (wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err) == 1) {
            if (std::string(name).rfind("cond_stage_model.", 0) == 0) {  // the text encoder
                wz_free_tensor(t);
                continue;
            }
            // The schedule is no network parameter and has no slot; its tensor is kept for the
            // checks after the loop and freed there.
            if (std::string(name) == "alphas_cumprod") {
                alphas = t;
                continue;
            }
            EXPECT_EQ(wz_tensor_get_item_type(t), c.wz_type) << name;
            EXPECT_EQ(wz_update_param(&root->param_list, name, t), 0) << name;
            wz_free_tensor(t);
            n_read++;
        }
        std::fclose(f);
        EXPECT_EQ(n_read, n_params);
        ASSERT_NE(alphas, nullptr);
        ASSERT_EQ(wz_tensor_get_n_elements(alphas), 1000);
        // Starting at 1 makes the first value lie below 1 too, so the whole schedule must fall
        // strictly and stay between 0 and 1.
        float prev = 1.0f;
        for (int i = 0; i < 1000; i++) {
            const float a = wz_get1_f32_1d(alphas, i);
            EXPECT_LT(a, prev);
            EXPECT_GT(a, 0.0f);
            prev = a;
        }
        EXPECT_NEAR(wz_get1_f32_1d(alphas, 999), 0.0047, 1e-4);  // the released schedule's end
        wz_free_tensor(alphas);

        // The loaded network gives finite, non-trivial output.
        wz_tensor *x = wz_convert(wz_new_tensor_4d(dev, WZ_TYPE_F32, 4, 8, 8, 2), c.wz_type);
        wz_tensor_set_f32(x, 0.3f);
        wz_tensor *ts = wz_new_tensor_1d(dev, WZ_TYPE_I32, 2);
        wz_set1_f32_1d(ts, 1, 500);
        wz_tensor *cx = wz_convert(wz_new_tensor_3d(dev, WZ_TYPE_F32, u.context_dim, 7, 2), c.wz_type);
        wz_tensor *y = unet_apply(unet, x, ts, cx);
        // One NaN or infinity in any element carries through to the sum, so a single isfinite
        // covers the whole output.
        double sum = 0;
        for (int64_t i = 0; i < wz_tensor_get_n_elements(y); i++) sum += std::fabs(wz_get1_f32_1d(y, i));
        EXPECT_TRUE(std::isfinite(sum));
        EXPECT_GT(sum, 0.0);
        wz_free_tensor(y);
        block_root_free(root);
        wz_context_end(ctx);
    }
}

// The folder in the path does not exist, so getting the setting's message also shows that settings
// are checked before the file is opened.
TEST(SdModelMaker, BadSettingsAreRefused) {
    mkmodel_options o;
    o.type = "sd";
    o.settings = {{"size", "\"huge\""}};
    EXPECT_EQ(mkmodel_write(o, "/nonexistent/x.bin"), "size must be tiny or full");
    o.settings = {{"d_model", "64"}};
    EXPECT_NE(mkmodel_write(o, "/nonexistent/x.bin").find("unknown setting 'd_model'"), std::string::npos);
    o.settings = {{"param_type", "\"bf8\""}};
    EXPECT_EQ(mkmodel_write(o, "/nonexistent/x.bin"), "param_type must be f32, bf16 or f16");
}

}  // namespace
