// zq_imagine with networks of the released sizes: a file holding the
// schedule, the UNet's last bias and the decoder's last bias, and zeros for
// every other parameter, makes the UNet predict a constant and the decoder
// paint one colour, so one step at 64 x 64 gives a known image.
#include <gtest/gtest.h>

#include <string>

#include "sd_test_util.h"

using namespace sd_test;

namespace {

TEST(ZqImagineFull, ReleasedSizesGiveTheKnownImage) {
    temp_dir dir;
    const std::string bin = std::string(ZQ_BINARY_DIR) + "/bin/zq_imagine";
    ASSERT_EQ(symlink(bin.c_str(), (dir.path + "/zq_imagine").c_str()), 0);
    const float rgb[3] = {-0.5f, 0.0f, 0.5f};
    {
        // Every parameter of the released networks, zeros as holes of the
        // file (bf16, the type the run computes in).
        wz_context *ctx = wz_context_init(1);
        sd_model *m = sd_model_new(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, SD_VARIANT_SD);
        write_complete_params(dir.path + "/full.bin", "{\"type\":\"sd\"}", registered_shapes(m->root),
                              constant_model_tensors(0.25f, rgb), WZ_TYPE_BF16);
        sd_free_model(m);
        wz_context_end(ctx);
    }
    const run_result r = imagine(dir.path, {"-m", "full.bin", "-W", "64", "-H", "64", "--timesteps",
                                            "1", "--raw_img", "-t", "bf16", "-o", "full.ppm", "a cat"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "P6\n64 64\n255\n";
    for (int i = 0; i < 64 * 64; i++) want += "\x3f\x7f\xbf";
    EXPECT_EQ(read_file(dir.path + "/full.ppm"), want);
}

}  // namespace
