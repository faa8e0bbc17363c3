// zq_imagine as a program: help, refusals with their exact messages, and
// whole runs with small model files (one whose UNet predicts a constant and
// whose decoder paints one colour, so that the images are known exactly,
// and one with random weights).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <cmath>
#include <filesystem>

#include "image_files.h"
#include "zq_imagine.h"
#include "sd_test_util.h"
#include "wz.h"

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
    "-W width                image width, a multiple of 64 up to 65472 (default = 512)\n"
    "-H height               image height, a multiple of 64 up to 65472 (default = 512)\n"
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
        {}, {"-h"}, {"--help", "p"}, {"a", "b"}};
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
        {{"-m", "m.bin", "-W", "65536", "p"},
         "zq_imagine: invalid image size 65536x512: width and height must be at most 65472, the "
         "largest side of a JPEG image\n"},
        {{"-m", "m.bin", "-H", "1048576", "p"},
         "zq_imagine: invalid image size 512x1048576: width and height must be at most 65472, the "
         "largest side of a JPEG image\n"},
        {{"-m", "m.bin", "-b", "0", "p"}, "zq_imagine: invalid batch size\n"},
        {{"-m", "m.bin", "-t", "q8", "p"},
         "zq_imagine: invalid compute type 'q8': it must be f32, bf16 or f16\n"},
        {{"-m", "m.bin", "-t", "f64", "p"},
         "zq_imagine: invalid compute type 'f64': it must be f32, bf16 or f16\n"},
        {{"-m", "m.bin", "-t", "", "p"},
         "zq_imagine: invalid compute type '': it must be f32, bf16 or f16\n"},
        // 0 threads, as in the other programs, is the default.
        {{"-m", "m.bin", "-T", "0", "p"}, "m.bin: No such file or directory\n"},
        {{"-m", "m.bin", "-T", "-1", "p"}, "zq_imagine: invalid number of threads\n"},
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
        // A batch written to one name would keep only the last image.
        {{"-m", "m.bin", "-b", "3", "-o", "out.jpg", "p"},
         "zq_imagine: a batch of 3 images needs '%d' in the output name 'out.jpg' (-o), which is "
         "replaced by the image index\n"},
        {{"-m", "m.bin", "-b", "2", "--check_img", "p"},
         "zq_imagine: a batch of 2 images needs '%d' in the output name 'out.ppm' (-o), which is "
         "replaced by the image index\n"},
        {{"-m", "m.bin", "--cuda", "p"}, "CUDA device 0: no CUDA device is available in this build\n"},
        {{"-m", "m.bin", "p"}, "m.bin: No such file or directory\n"},
        {{"-m", ".", "p"}, ".: Is a directory\n"},
        {{"-m", "m.bin", "--bogus", "p"}, "zq_imagine: unknown option: '--bogus'\n"},
    };
    for (const auto &c : cases) {
        const run_result r = imagine(dir.path, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}

// The latent file's message for a 64 x 64 image.
std::string latent_error(const std::string &name, const std::string &why) {
    return name + ": read error: " + why +
           "; a latent file for a 64x64 image holds 4 x 8 x 8 = 256 floats (1024 bytes)\n";
}

// 256 floats of a 64 x 64 image's latents, one of them replaced.
std::string latents_with(size_t index, float value) {
    std::vector<float> v(256, 0.5f);
    v[index] = value;
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 4);
}

// Output names, references, the vocabulary, start images and latent files
// are all checked before the model is loaded: here the model file holds
// only its configuration (all that the memory check reads), so these
// messages come before the loader's. No output may be a file the run reads.
TEST(ZqImagine, ChecksBeforeTheModelIsLoaded) {
    temp_dir dir;
    const std::string bin = std::string(ZQ_BINARY_DIR) + "/bin/zq_imagine";
    ASSERT_EQ(symlink(bin.c_str(), (dir.path + "/zq_imagine").c_str()), 0);
    {
        mkmodel_options o;
        o.type = "sd";
        std::string error;
        FILE *f = fopen((dir.path + "/header.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(wz_save_param_header(f, mkmodel_config_text(o, &error).c_str()), 0);
        fclose(f);
    }
    ASSERT_EQ(symlink("header.bin", (dir.path + "/model_link.jpg").c_str()), 0);
    const std::string too_long = std::string(256, 'n') + ".jpg";  // a folder entry has 255 bytes
    std::vector<uint8_t> px(64 * 64 * 3, 90);
    write_file(dir.path + "/64.jpg", imagine_encode_jpeg(px.data(), 64, 64));
    write_file(dir.path + "/bad.jpg", "not a JPEG at all");
    const std::string ppm64 = "P6\n# a comment\n64 64\n255\n" + std::string(64 * 64 * 3, 'a');
    write_file(dir.path + "/ref0.ppm", ppm64);
    write_file(dir.path + "/ref1.ppm", ppm64.substr(0, 100));
    write_file(dir.path + "/short.lat", std::string(4 * 8 * 8 * 4 - 1, '\0'));
    write_file(dir.path + "/long.lat", std::string(4 * 8 * 8 * 4 + 1, '\0'));
    write_file(dir.path + "/empty.lat", "");
    std::filesystem::create_directory(dir.path + "/folder.lat");
    write_file(dir.path + "/nan.lat", latents_with(77, std::nanf("")));
    write_file(dir.path + "/inf.lat", latents_with(255, -INFINITY));
    write_file(dir.path + "/good.lat", latents_with(0, 1.0f));
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", "no/such/a.jpg"}, "no/such/a.jpg: No such file or directory\n"},
        {{"-o", "folder.lat"}, "folder.lat: Is a directory\n"},
        {{"-o", too_long}, too_long + ": File name too long\n"},
        {{"-o", "header.bin"}, "header.bin: the output file is the input file\n"},
        {{"-o", "model_link.jpg"}, "model_link.jpg: the output file is the input file\n"},
        {{"--image", "64.jpg", "-o", "64.jpg"}, "64.jpg: the output file is the input file\n"},
        {{"--latent_init", "good.lat", "-o", "./good.lat"}, "./good.lat: the output file is the input file\n"},
        {{"-o", "tokenizer/clip_vocab.txt"}, "tokenizer/clip_vocab.txt: the output file is the input file\n"},
        {{"--check_img", "-o", "missing.ppm"}, "missing.ppm: No such file or directory\n"},
        {{"--check_img", "-b", "2", "-o", "ref%d.ppm"},
         "ref1.ppm: could not load reference image\n"},
        {{"--check_img", "-W", "128", "-o", "ref0.ppm"}, "invalid reference image size (64x64)\n"},
        {{"--image", "bad.jpg"}, "Not a JPEG file: starts with 0x6e 0x6f\nCould not decode image\n"},
        {{"--image", "64.jpg", "-W", "128"},
         "invalid image size: 64.jpg is 64x64 pixels, not the 128x64 of -W and -H\n"},
        {{"--image", "missing.jpg"}, "missing.jpg: No such file or directory\n"},
        {{"--image", "/dev/zero"}, "/dev/zero: larger than the limit of 268435456 bytes\n"},
        {{"--latent_init", "missing.lat"}, "missing.lat: No such file or directory\n"},
        {{"--latent_init", "short.lat"}, latent_error("short.lat", "the file has 1023 bytes")},
        {{"--latent_init", "long.lat"}, latent_error("long.lat", "the file has 1025 bytes")},
        {{"--latent_init", "empty.lat"}, latent_error("empty.lat", "the file has 0 bytes")},
        {{"--latent_init", "folder.lat"}, latent_error("folder.lat", "Is a directory")},
        {{"--latent_init", "nan.lat"}, latent_error("nan.lat", "float 77 is not a finite number")},
        {{"--latent_init", "inf.lat"}, latent_error("inf.lat", "float 255 is not a finite number")},
        {{"--latent_init", "/dev/zero"},
         latent_error("/dev/zero", "the file has more than 1024 bytes")},
        // All of them good: the loader's own error.
        {{"--latent_init", "good.lat", "--image", "64.jpg", "--check_img", "-o", "ref0.ppm"},
         "header.bin: the tensor 'model.diffusion_model.time_embed.0.weight' is missing\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-m", "header.bin", "-W", "64", "-H", "64"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("p");
        const run_result r = imagine(dir.path, args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The memory comes first, which bounds the batch and so the names to
    // check: a batch that cannot be had is refused before its names.
    const run_result huge = imagine(dir.path, {"-m", "header.bin", "-W", "1024", "-H", "1024", "-b",
                                               "2147483647", "-o", "no/such/o%d.jpg", "p"});
    EXPECT_EQ(huge.status, 1);
    EXPECT_TRUE(std::regex_match(huge.err, std::regex("zq_imagine: invalid image size 1024x1024 for a "
                                                      "batch of 2147483647: it needs at least [^\n]*\n")))
        << huge.err;
    // Nothing was left by the output checks.
    for (const auto &e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // Without the CLIP vocabulary: where it is looked for and how to make it.
    std::filesystem::remove(dir.path + "/tokenizer/clip_vocab.txt");
    const run_result r = imagine(dir.path, {"-m", "missing.bin", "p"});
    const std::string vocab = dir.path + "/tokenizer/clip_vocab.txt";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, vocab + ": No such file or directory\n"
                     "zq_imagine reads the CLIP vocabulary from the tokenizer folder beside the "
                     "program. Make it from CLIP's merge list with\n"
                     "    python3 tools/vocab_clip.py bpe_simple_vocab_16e6.txt.gz > " + vocab + "\n");
}

// Past the file-size limit (ulimit -f) the image is not written, the old
// file stays and the program says why, instead of the limit's signal
// ending it with a partial file.
TEST(ZqImagine, FileSizeLimitLeavesNoPartialImage) {
    program_dir dir;
    write_file(dir.path + "/o.ppm", "old");
    const run_result r = imagine(dir.path, {"-m", "const_sd.bin", "-W", "64", "-H", "64",
                                            "--timesteps", "0", "--raw_img", "-o", "o.ppm", "x"},
                                 4096);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "o.ppm: File too large\n");
    EXPECT_EQ(read_file(dir.path + "/o.ppm"), "old");
    for (const auto &e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// A size whose memory the machine cannot give is refused before the model
// is loaded, with what it needs at the least (for the small model: the
// decoder's two tensors of 32 channels at full resolution) and what there
// is; sizes that fit still run under the same limit.
TEST(ZqImagine, SizeBeyondTheMemoryIsRefused) {
#if ZQ_SANITIZE
    GTEST_SKIP() << "the sanitizers' shadow memory cannot be had under a memory limit";
#endif
    program_dir dir;
    const rlim_t limit = 200000000;
    const std::string refused = "zq_imagine: invalid image size ";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-W", "2048", "-H", "2048"},
         refused + "2048x2048: it needs at least 1.07GB of memory, more than the 200MB data-segment limit\n"},
        {{"-W", "2048", "-H", "2048", "-t", "bf16"},
         refused + "2048x2048: it needs at least 536MB of memory, more than the 200MB data-segment limit\n"},
        {{"-W", "1024", "-H", "512", "-b", "4", "-o", "o%d.ppm"},
         refused + "1024x512 for a batch of 4: it needs at least 536MB of memory, more than the 200MB "
                   "data-segment limit\n"},
        {{"-W", "64", "-H", "128"}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-m", "random.bin", "-T", "1", "--timesteps", "1", "--raw_img"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("p");
        const run_result r = imagine(dir.path, args, RLIM_INFINITY, nullptr, limit);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");  // nothing was loaded
        }
    }
    // A model file larger than the memory the limit leaves (the random
    // model made sparse up to 300 MB) is refused before it is read.
    std::filesystem::copy_file(dir.path + "/random.bin", dir.path + "/large.bin");
    ASSERT_EQ(truncate((dir.path + "/large.bin").c_str(), 300000000), 0);
    const run_result large = imagine(dir.path, {"-m", "large.bin", "-T", "1", "-W", "64", "-H", "64", "p"},
                                     RLIM_INFINITY, nullptr, limit);
    EXPECT_EQ(large.status, 1);
    EXPECT_TRUE(std::regex_match(large.err, std::regex("large\\.bin: the model needs at least 300MB of "
                                                       "memory, more than the 1[0-9.]+MB that the "
                                                       "data-segment limit leaves\n")))
        << large.err;
    EXPECT_EQ(large.out, "");
    // Against the physical memory, where no machine has a terabyte to spare.
    const run_result r = imagine(dir.path, {"-m", "random.bin", "-W", "65472", "-H", "65472", "p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(refused + "65472x65472: it needs at least 1\\.09TB "
                                                   "of memory, more than the [0-9.]+[kMGT]?B of physical memory\n")))
        << r.err;
}

// Memory that runs out while the progress line is shown: the line is ended
// first, so that the message stands on its own line. The size passes the
// check above (the decoder's two tensors take 67 MB), the whole run does
// not fit in 160 MB.
TEST(ZqImagine, OutOfMemoryEndsTheProgressLine) {
#if ZQ_SANITIZE
    GTEST_SKIP() << "the sanitizers' shadow memory cannot be had under a memory limit";
#endif
    program_dir dir;
    for (const char *threads : {"1", "2"}) {
        const run_result r = imagine(dir.path, {"-m", "random.bin", "-T", threads, "-W", "512", "-H", "512",
                                                "--timesteps", "1", "--raw_img", "p"},
                                     RLIM_INFINITY, nullptr, 160000000);
        EXPECT_EQ(r.status, 1) << threads;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("STEP MEMORY\n( +[0-9]+ +[0-9.]+[kMGT]?\r)+\n")))
            << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex("(libwz|zq_imagine): out of memory[^\n]*\n"))) << r.err;
    }
}

// The latent file's layout: planes, then rows from the top, then columns,
// checked on a wide image so that rows and columns cannot be confused.
TEST(ZqImagine, LatentFileLayout) {
    temp_dir dir;
    const int width = 128, height = 64, lw = 16, lh = 8;
    std::vector<float> file;
    for (int c = 0; c < 4; c++)
        for (int y = 0; y < lh; y++)
            for (int x = 0; x < lw; x++) file.push_back(static_cast<float>(c * 1000 + y * 100 + x));
    const std::string path = dir.path + "/wide.lat";
    write_file(path, std::string(reinterpret_cast<const char *>(file.data()), file.size() * 4));
    wz_context *ctx = wz_context_init(1);
    for (int batch : {1, 2}) {
        wz_tensor *t = imagine_load_latent_file(ctx, wz_new_cpu_device(ctx), path.c_str(), width,
                                                height, batch);
        ASSERT_EQ(wz_tensor_get_n_dims(t), 4);
        EXPECT_EQ(wz_tensor_get_dim(t, 0), 4);
        EXPECT_EQ(wz_tensor_get_dim(t, 1), lw);
        EXPECT_EQ(wz_tensor_get_dim(t, 2), lh);
        EXPECT_EQ(wz_tensor_get_dim(t, 3), batch);
        const std::vector<double> v = tensor_values(wz_make_contiguous(t));
        ASSERT_EQ(v.size(), file.size() * batch);
        for (int b = 0; b < batch; b++)
            for (int y = 0; y < lh; y++)
                for (int x = 0; x < lw; x++)
                    for (int c = 0; c < 4; c++)
                        ASSERT_EQ(v[c + 4 * (x + lw * (y + lh * b))], c * 1000 + y * 100 + x)
                            << "channel " << c << " at (" << x << ", " << y << ") image " << b;
    }
    wz_context_end(ctx);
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

    // Latents: 4 planes of 8 x 8 floats.
    std::string lat(4 * 8 * 8 * 4, '\0');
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
    // Three where the machine runs that many (more than it runs are refused).
    for (int threads : {1, std::min(3, wz_get_n_available_threads())}) {
        int most = 0;
        const run_result r =
            imagine(dir.path,
                    {"-m", "random.bin", "-W", "64", "-H", "64", "--timesteps", "2", "-T",
                     std::to_string(threads), "--raw_img", "-o", "t.ppm", "a dog"},
                    RLIM_INFINITY, &most);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(most, threads);
    }
}

}  // namespace
