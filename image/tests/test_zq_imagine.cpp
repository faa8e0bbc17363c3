// zq_imagine as a program: help, refusals with their exact messages, and
// whole runs with small model files (one whose UNet predicts a constant and
// whose decoder paints one colour, so that the images are known exactly,
// and one with random weights).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "image_files.h"
#include "sd_test_util.h"

using namespace sd_test;

namespace {

// A folder with the program, the small CLIP vocabulary, a small random
// model "random.bin" and, per variant, a constant model "const_sd.bin" and
// "const_sd2.bin" (UNet output 0.25, colour (63, 127, 191)).
struct program_dir : temp_dir {
    program_dir() {
        const std::string bin = std::string(ZQ_BINARY_DIR) + "/bin/zq_imagine";
        EXPECT_EQ(symlink(bin.c_str(), (path + "/zq_imagine").c_str()), 0);
        mkmodel_options o;
        o.type = "sd";
        EXPECT_EQ(mkmodel_write(o, (path + "/random.bin").c_str()), "");
        const float rgb[3] = {-0.5f, 0.0f, 0.5f};
        for (const char *type : {"sd", "sd2"}) {
            o.type = type;
            std::string err;
            const std::string like = path + "/random_" + type + ".bin";
            if (o.type != "sd") {
                EXPECT_EQ(mkmodel_write(o, like.c_str()), "");
            }
            write_complete_params(path + "/const_" + type + ".bin", mkmodel_config_text(o, &err),
                                  file_shapes(o.type == "sd" ? path + "/random.bin" : like),
                                  constant_model_tensors(0.25f, rgb));
        }
    }
};

const std::string HELP =
    "zq_imagine version 2026-12-16\n"
    "Stable diffusion test\n"
    "\n"
    "usage: zq_imagine [options] prompt\n"
    "\n"
    "Available options:\n"
    "-h --help               show the help\n"
    "-m --model filename     model parameters\n"
    "--timesteps n           number of timesteps (default = 50)\n"
    "-W width                image width (default = 512)\n"
    "-H height               image height (default = 512)\n"
    "-o filename             output image ('%d' in the filename is replaced by the image index)\n"
    "--negative_prompt text  negative prompt (default=none)\n"
    "--image filename        optional input image (JPEG)\n"
    "--strength v            strength for the input image (default=0.5)\n"
    "--cuda                  enable CUDA support\n"
    "-T n                    number of threads (default=number of physical cores)\n"
    "-t [f32|bf16|f16]       compute type\n"
    "--seed n                random seed\n"
    "--latent_init filename  initial latent content\n"
    "-b n                    batch_size (default = 1)\n"
    "--raw_img               save as PPM image\n"
    "--check_img             check against output image\n"
    "--psnr_threshold threshold      error if PSNR < threshold\n";

TEST(ZqImagine, Help) {
    temp_dir dir;
    const std::string bin = std::string(ZQ_BINARY_DIR) + "/bin/zq_imagine";
    ASSERT_EQ(symlink(bin.c_str(), (dir.path + "/zq_imagine").c_str()), 0);
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-h"}, {"--help", "p"}, {"a", "b"}, {"-m", "x.bin", "-t", "f64", "p"}};
    for (const auto &args : cases) {
        const run_result r = imagine(dir.path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, HELP);
        EXPECT_EQ(r.err, "");
    }
}

// Refusals before anything is loaded, and the model file's own errors.
TEST(ZqImagine, Refusals) {
    temp_dir dir;
    const std::string bin = std::string(ZQ_BINARY_DIR) + "/bin/zq_imagine";
    ASSERT_EQ(symlink(bin.c_str(), (dir.path + "/zq_imagine").c_str()), 0);
    const std::string long_name(1100, 'x');
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"p"},
         "zq_imagine: a model filename must be provided with the '-m' option. Use the '-h' option "
         "for help\n\n"},
        {{"-m", "m.bin", "--timesteps", "1000", "p"}, "zq_imagine: invalid number of timesteps\n"},
        {{"-m", "m.bin", "--timesteps", "-1", "p"}, "zq_imagine: invalid number of timesteps\n"},
        {{"-m", "m.bin", "--timesteps", "2.5", "p"}, "zq_imagine: option --timesteps expects an integer\n"},
        {{"-m", "m.bin", "-W", "100", "p"},
         "zq_imagine: invalid image size 100x512: width and height must be positive multiples of 64\n"},
        {{"-m", "m.bin", "-H", "0", "p"},
         "zq_imagine: invalid image size 512x0: width and height must be positive multiples of 64\n"},
        {{"-m", "m.bin", "-W", "-64", "p"},
         "zq_imagine: invalid image size -64x512: width and height must be positive multiples of 64\n"},
        {{"-m", "m.bin", "-b", "0", "p"}, "zq_imagine: invalid batch size\n"},
        {{"-m", "m.bin", "-T", "0", "p"}, "zq_imagine: invalid number of threads\n"},
        {{"-m", "m.bin", "-T", "100000", "p"}, "zq_imagine: invalid number of threads\n"},
        {{"-m", "m.bin", "--image", "a.jpg", "--strength", "1.5", "p"},
         "zq_imagine: invalid strength 1.5: it must be between 0 and 1\n"},
        {{"-m", "m.bin", "--image", "a.jpg", "--strength", "-0.1", "p"},
         "zq_imagine: invalid strength -0.1: it must be between 0 and 1\n"},
        {{"-m", "m.bin", "--strength", "nan", "p"},
         "zq_imagine: option --strength expects a floating point value\n"},
        {{"-m", "m.bin", "-o", long_name, "p"},
         "zq_imagine: output file name too long: '" + long_name + "'\n"},
        {{"-m", "m.bin", "-o", std::string(1022, 'x') + "%d", "-b", "12", "p"},
         "zq_imagine: output file name too long: '" + std::string(1022, 'x') + "%d'\n"},
        {{"-m", "m.bin", "--cuda", "p"}, "CUDA device 0: no CUDA device is available in this build\n"},
        {{"-m", "m.bin", "p"}, "m.bin: No such file or directory\n"},
        {{"-m", "m.bin", "--bogus", "p"}, "zq_imagine: unknown option: '--bogus'\n"},
    };
    for (const auto &c : cases) {
        const run_result r = imagine(dir.path, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}

// Start images and latent files that cannot be used (after loading).
TEST(ZqImagine, BadStartImagesAndLatentFiles) {
    program_dir dir;
    std::vector<uint8_t> px(64 * 64 * 3, 90);
    write_file(dir.path + "/64.jpg", imagine_encode_jpeg(px.data(), 64, 64));
    write_file(dir.path + "/bad.jpg", "not a JPEG at all");
    write_file(dir.path + "/short.lat", std::string(4 * 8 * 8 * 4 - 1, '\0'));
    struct {
        std::vector<std::string> args;
        std::string err_end;
    } cases[] = {
        {{"--image", "bad.jpg"}, "Could not decode image\n"},
        {{"--image", "64.jpg", "-W", "128"}, "invalid image size\n"},
        {{"--image", "missing.jpg"}, "missing.jpg: No such file or directory\n"},
        {{"--latent_init", "short.lat"}, "read error\n"},
        {{"--latent_init", "missing.lat"}, "missing.lat: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-m", "random.bin", "-W", "64", "-H", "64"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("p");
        const run_result r = imagine(dir.path, args);
        EXPECT_EQ(r.status, 1) << c.err_end;
        ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The progress table of a run of n steps: step numbers 0 .. n, the last
// one again after decoding, then the total time.
void expect_progress(const std::string &out, int n) {
    std::string pattern = "STEP MEMORY\n";
    for (int i = 0; i <= n; i++) pattern += "[ ]{0,3}" + std::to_string(i) + " [ 0-9.kMG]{6}\r";
    pattern += "[ ]{0,3}" + std::to_string(n) + " [ 0-9.kMG]{6}\r\ntotal_time=[0-9]+\\.[0-9]{3} s\n";
    EXPECT_TRUE(std::regex_search(out, std::regex("^" + pattern))) << out;
}

std::string colour_ppm(int w, int h) {
    std::string px;
    for (int i = 0; i < w * h; i++) px += "\x3f\x7f\xbf";
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + px;
}

// Known images: written as PPM under '%d' names, then checked against
// themselves, then against a changed reference with a threshold.
TEST(ZqImagine, KnownImagesWrittenAndChecked) {
    program_dir dir;
    for (const char *type : {"sd", "sd2"}) {
        SCOPED_TRACE(type);
        const std::string model = std::string("const_") + type + ".bin";
        const run_result r = imagine(dir.path, {"-m", model, "-W", "64", "-H", "128", "-b", "2",
                                                "--timesteps", "3", "--raw_img", "-o", "img%d.ppm",
                                                "--negative_prompt", "dark", "a cat"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_progress(r.out, 3);
        for (const char *name : {"/img0.ppm", "/img1.ppm"})
            EXPECT_EQ(read_file(dir.path + name), colour_ppm(64, 128)) << name;
    }
    run_result r = imagine(dir.path, {"-m", "const_sd.bin", "-W", "64", "-H", "128", "-b", "2",
                                      "--timesteps", "2", "--check_img", "-o", "img%d.ppm",
                                      "another prompt"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_progress(r.out, 2);
    EXPECT_NE(r.out.find("s\n0: PSNR=200.0\n1: PSNR=200.0\n"), std::string::npos) << r.out;
    std::string changed = colour_ppm(64, 128);
    changed[changed.size() - 1] = 0;
    write_file(dir.path + "/img1.ppm", changed);
    r = imagine(dir.path, {"-m", "const_sd.bin", "-W", "64", "-H", "128", "-b", "2", "--timesteps",
                           "0", "--check_img", "--psnr_threshold", "50", "-o", "img%d.ppm", "x"});
    EXPECT_EQ(r.status, 1);
    expect_progress(r.out, 0);
    EXPECT_NE(r.out.find("0: PSNR=200.0\n1: PSNR=46.4\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "ERROR: PSNR too low\n");
    // Output that cannot be written.
    const run_result w = imagine(dir.path, {"-m", "const_sd.bin", "-W", "64", "-H", "64",
                                            "--timesteps", "0", "-o", "no/such/x.jpg", "x"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.err, "no/such/x.jpg: No such file or directory\n");
}

// A random model: the same seed gives the same image (checked through
// --check_img), a latent file gives every image of the batch the same
// start, and a start image skips strength x steps.
TEST(ZqImagine, RandomModelRuns) {
    program_dir dir;
    run_result r = imagine(dir.path, {"-m", "random.bin", "-W", "64", "-H", "64", "--timesteps",
                                      "3", "--seed", "7", "--raw_img", "-o", "s.ppm", "a dog"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = imagine(dir.path, {"-m", "random.bin", "-W", "64", "-H", "64", "--timesteps", "3",
                           "--seed", "7", "--check_img", "-T", "1", "-o", "s.ppm", "a dog"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0: PSNR=200.0\n"), std::string::npos) << r.out;

    // Latents: 4 planes of 8 x 8 floats (a few bytes more are ignored).
    std::string lat(4 * 8 * 8 * 4 + 3, '\0');
    for (size_t i = 0; i + 4 <= lat.size(); i += 4) {
        const float v = static_cast<float>((i / 4) % 7) * 0.3f - 1.0f;
        memcpy(&lat[i], &v, 4);
    }
    write_file(dir.path + "/start.lat", lat);
    r = imagine(dir.path, {"-m", "random.bin", "-W", "64", "-H", "64", "--timesteps", "2", "-b",
                           "3", "--latent_init", "start.lat", "--raw_img", "-o", "l%d.ppm", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string l0 = read_file(dir.path + "/l0.ppm");
    EXPECT_EQ(l0.size(), 13u + 64 * 64 * 3);
    EXPECT_EQ(read_file(dir.path + "/l1.ppm"), l0);
    EXPECT_EQ(read_file(dir.path + "/l2.ppm"), l0);

    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(i * 7);
    write_file(dir.path + "/start.jpg", imagine_encode_jpeg(px.data(), 64, 64));
    r = imagine(dir.path, {"-m", "random.bin", "-W", "64", "-H", "64", "--timesteps", "4",
                           "--image", "start.jpg", "--strength", "0.5", "-o", "i.jpg", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_progress(r.out, 2);
    const std::string jpeg = read_file(dir.path + "/i.jpg");
    int w = 0, h = 0;
    uint8_t *out = nullptr;
    ASSERT_EQ(imagine_decode_jpeg(reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size(), &w,
                                  &h, &out, 64, 64),
              0);
    free(out);
}

// The program runs on the threads -T gives and no others: no library
// starts a pool of its own (the OpenBLAS build linked is the serial one).
TEST(ZqImagine, ThreadsAreTheOnesAskedFor) {
    program_dir dir;
    for (int threads : {1, 3}) {
        int most = 0;
        const run_result r =
            imagine(dir.path,
                    {"-m", "random.bin", "-W", "64", "-H", "64", "--timesteps", "2", "-T",
                     std::to_string(threads), "--raw_img", "-o", "t.ppm", "a dog"},
                    &most);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(most, threads);
    }
}

}  // namespace
