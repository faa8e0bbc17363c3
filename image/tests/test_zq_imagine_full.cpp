// zq_imagine with networks of the released sizes: a file holding only the
// schedule, the UNet's last bias and the decoder's last bias (every other
// parameter stays zero) makes the UNet predict a constant and the decoder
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
    write_params(dir.path + "/full.bin", "{\"type\":\"sd\"}", constant_model_tensors(0.25f, rgb));
    const run_result r = imagine(dir.path, {"-m", "full.bin", "-W", "64", "-H", "64", "--timesteps",
                                            "1", "--raw_img", "-o", "full.ppm", "a cat"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "P6\n64 64\n255\n";
    for (int i = 0; i < 64 * 64; i++) want += "\x3f\x7f\xbf";
    EXPECT_EQ(read_file(dir.path + "/full.ppm"), want);
}

}  // namespace
