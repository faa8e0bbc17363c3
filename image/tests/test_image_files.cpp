// Image files: output names, PPM bytes, JPEG round trips and damaged JPEGs,
// the reference PPM reader, PSNR values and the failures of writing and
// checking images.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image_files.h"
#include "wz.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as an error of its own.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole content of an existing file, which tests use to swap a good reference for a
// damaged one. The stream closes on return, so the next reader finds every byte.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// A temporary folder, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir() {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/image_files_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    // A death test's child that ends by exiting does not unwind its stack, so this runs in the
    // parent only and the folder is still there for the checks after EXPECT_EXIT.
    ~temp_dir() { fs::remove_all(path); }
};

// A colourful test picture of w x h RGB pixels.
std::vector<uint8_t> test_pixels(int w, int h, int seed = 0) {
    // The size is widened before multiplying, so the product is formed in size_t and not in int.
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *q = &p[(static_cast<size_t>(y) * w + x) * 3];
            // A ramp from 0 at the left edge to 255 at the right: a width of 5 gives 0, 63, 127,
            // 191, 255. The divisors w - 1 and h - 1 require both sides to be at least 2.
            q[0] = static_cast<uint8_t>(x * 255 / (w - 1));
            q[1] = static_cast<uint8_t>(y * 255 / (h - 1));
            // The cast keeps the value modulo 256. Each step of seed adds 80 to blue, so image 1
            // differs from image 0 in every pixel and images written under each other's name would
            // be noticed.
            q[2] = static_cast<uint8_t>((x + y + seed * 40) * 2);
        }
    return p;
}

// A U8 image tensor of n copies of the picture (image i shifted by i).
struct image_tensor {
    wz_context *ctx = wz_context_init(1);
    wz_tensor *t = nullptr;
    image_tensor(int w, int h, int n) {
        // Channels are the first and fastest dimension and the image index the last, so the data
        // is n interleaved RGB pictures back to back. That is why picture i is copied to offset
        // p.size() * i.
        t = wz_new_tensor_4d(wz_new_cpu_device(ctx), WZ_TYPE_U8, 3, w, h, n);
        auto *d = static_cast<uint8_t *>(wz_tensor_get_ptr(t));
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> p = test_pixels(w, h, i);
            memcpy(d + p.size() * i, p.data(), p.size());
        }
    }
    // Hands the tensor over (save_images and check_images take it).
    wz_tensor *take() {
        wz_tensor *r = t;
        // Clearing t leaves the receiver as the only owner; otherwise the destructor would free
        // the same tensor a second time. An image_tensor can therefore be taken once, and the
        // tests build a new one for each call.
        t = nullptr;
        return r;
    }
    // The tensor goes before the context it was made in. After take() the object must still
    // outlive the call that received the tensor, because the context ends here.
    ~image_tensor() {
        wz_free_tensor(t);
        wz_context_end(ctx);
    }
};

// The exact bytes expected of a PPM file: for 5 x 3 pixels an 11-byte header and 45 bytes of
// pixels. The size is not compared with px, so a header can be made to disagree with its data.
std::string ppm(int w, int h, const std::vector<uint8_t> &px) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
           std::string(px.begin(), px.end());
}

// The table fixes the pattern rules: each %d becomes the index, %% becomes one percent sign, and
// any other percent sign, even a last lone one, stays as it is. The pattern never acts as a
// general printf format.
TEST(ImageFiles, FileNames) {
    struct {
        const char *pattern;
        int index;
        const char *name;
    } cases[] = {
        {"img%d.jpg", 0, "img0.jpg"},
        {"img%d.jpg", 1, "img1.jpg"},
        {"a%%d.ppm", 0, "a%0.ppm"},
        {"%d_%d", 12, "12_12"},
        {"x%s%n%", 3, "x%s%n%"},
        {"out.ppm", 7, "out.ppm"},
        {"%d", -1, "-1"},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        char buf[IMAGE_NAME_SIZE];
        ASSERT_EQ(image_file_name(buf, c.pattern, c.index), 0) << c.pattern;
        EXPECT_STREQ(buf, c.name) << c.pattern;
    }
    // 1023 bytes fit; a name one longer, also by the replacement, does not.
    char buf[IMAGE_NAME_SIZE];
    std::string fits(1023, 'a');
    EXPECT_EQ(image_file_name(buf, fits.c_str(), 0), 0);
    EXPECT_EQ(std::string(buf), fits);
    EXPECT_EQ(image_file_name(buf, (fits + "b").c_str(), 0), -1);
    // A name that is too long leaves an empty string, not a shortened name that could point to
    // another file.
    EXPECT_STREQ(buf, "");
    // The limit applies to the result, not to the pattern. This pattern has 1024 characters; index
    // 9 gives 1022 + 1 = 1023 bytes and fits, while index 10 gives 1024 and is refused.
    std::string pattern = std::string(1022, 'a') + "%d";
    EXPECT_EQ(image_file_name(buf, pattern.c_str(), 9), 0);
    EXPECT_EQ(image_file_name(buf, pattern.c_str(), 10), -1);
}

TEST(ImageFiles, PsnrValues) {
    std::vector<uint8_t> a = test_pixels(16, 8), b = a;
    // Equal images have a mean squared error of 0, for which the formula has no finite value; 200
    // stands for it. Comparing zero bytes gives the same result.
    EXPECT_EQ(image_psnr(a.data(), b.data(), static_cast<int64_t>(a.size())), 200.0f);
    EXPECT_EQ(image_psnr(a.data(), b.data(), 0), 200.0f);
    // Changes every byte by exactly 1. 255 goes down, since wrapping to 0 would be a difference of
    // 255. The mean squared error is then 1 and the PSNR 20 log10(255), about 48.13.
    for (auto &v : b) v = v == 255 ? 254 : v + 1;
    char text[32];
    snprintf(text, sizeof text, "%0.1f", image_psnr(a.data(), b.data(), static_cast<int64_t>(a.size())));
    EXPECT_STREQ(text, "48.1");
    // One byte off by 255 among 3 bytes: mse 255^2 / 3, PSNR 10 log10(3).
    const uint8_t x[3] = {0, 0, 0}, y[3] = {255, 0, 0};
    EXPECT_FLOAT_EQ(image_psnr(x, y, 3), static_cast<float>(10 * log10(3.0)));
}

TEST(ImageFiles, PpmBytes) {
    temp_dir dir;
    image_tensor img(5, 3, 2);
    const std::string pattern = dir.path + "/img%d.ppm";
    // Saving consumes the tensor, hence take(). The tests pass 1 as the last argument with .ppm
    // names and 0 with .jpg names.
    save_images(img.take(), pattern.c_str(), 1);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(read_file(dir.path + "/img" + std::to_string(i) + ".ppm"),
                  ppm(5, 3, test_pixels(5, 3, i)));
}

TEST(ImageFiles, ThreeDimensionalTensorIsOneImage) {
    temp_dir dir;
    wz_context *ctx = wz_context_init(1);
    wz_tensor *t = wz_new_tensor_3d(wz_new_cpu_device(ctx), WZ_TYPE_U8, 3, 2, 2);
    // Sets all 2 x 2 x 3 = 12 elements, which are the twelve bytes of value 7 expected after the
    // header. The tensor is not freed here because save_images takes it.
    wz_tensor_set_f32(t, 7);
    save_images(t, (dir.path + "/a%d.ppm").c_str(), 1);
    EXPECT_EQ(read_file(dir.path + "/a0.ppm"), "P6\n2 2\n255\n" + std::string(12, '\x07'));
    wz_context_end(ctx);
}

TEST(ImageFiles, JpegRoundTrip) {
    temp_dir dir;
    image_tensor img(64, 48, 2);
    save_images(img.take(), (dir.path + "/out%d.jpg").c_str(), 0);
    for (int i = 0; i < 2; i++) {
        const std::string data = read_file(dir.path + "/out" + std::to_string(i) + ".jpg");
        ASSERT_GT(data.size(), 100u);
        // A JPEG stream starts with the start-of-image marker FF D8.
        EXPECT_EQ(data.substr(0, 2), "\xff\xd8");
        // The file must hold exactly what the in-memory encoder returns for the same pixels, so
        // the encoder has to give the same bytes on every call.
        EXPECT_EQ(data, imagine_encode_jpeg(test_pixels(64, 48, i).data(), 64, 48));
        int w = -1, h = -1;
        uint8_t *px = nullptr;
        ASSERT_EQ(imagine_decode_jpeg(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                      &w, &h, &px, 64, 48),
                  0);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        const std::vector<uint8_t> ref = test_pixels(64, 48, i);
        // JPEG is lossy, so the decoded pixels are held to a PSNR above 30 and not to equality.
        EXPECT_GT(image_psnr(px, ref.data(), static_cast<int64_t>(ref.size())), 30.0f);
        // The decoder allocates the pixels and the caller releases them with free, once for each
        // successful call.
        free(px);
        // Zero demands nothing.
        ASSERT_EQ(imagine_decode_jpeg(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                      &w, &h, &px, 0, 0),
                  0);
        free(px);
    }
}

TEST(ImageFiles, DamagedOrWrongSizeJpegs) {
    const std::vector<uint8_t> ref = test_pixels(64, 48);
    const std::string good = imagine_encode_jpeg(ref.data(), 64, 48);
    std::string flipped = good;
    // A frame header with a sample precision of 7 bits.
    const size_t sof = good.find("\xff\xc0");
    // Has to stop the test: with npos the offset would wrap round and the next line would change
    // an unrelated byte.
    ASSERT_NE(sof, std::string::npos);
    flipped[sof + 4] = 7;
    // A result of 0 is success, -1 means the data cannot be decoded and -2 that the size is not
    // acceptable. A demanded side of 0 leaves that side unchecked.
    struct {
        const char *what;
        std::string data;
        int ew, eh, result;
    } cases[] = {
        {"wrong width", good, 65, 48, -2},
        {"wrong height", good, 64, 47, -2},
        {"only the width demanded", good, 64, 0, 0},
        {"empty", "", 0, 0, -1},
        {"not a JPEG", "P6\n1 1\n255\nabc", 0, 0, -1},
        {"header only", good.substr(0, 20), 0, 0, -1},
        {"truncated", good.substr(0, good.size() / 2), 64, 48, -1},
        {"corrupt data", flipped, 64, 48, -1},
    };
    for (const auto &c : cases) {
        int w = -1, h = -1;
        // Starts as a non-null pointer, so the check for nullptr below proves that a failing call
        // clears it. For the same reason it is freed only after success: it might still point at
        // w.
        uint8_t *px = reinterpret_cast<uint8_t *>(&w);
        const int r = imagine_decode_jpeg(reinterpret_cast<const uint8_t *>(c.data.data()),
                                          c.data.size(), &w, &h, &px, c.ew, c.eh);
        EXPECT_EQ(r, c.result) << c.what;
        if (r == 0) {
            EXPECT_EQ(w, 64);
            free(px);
        } else {
            EXPECT_EQ(w, 0) << c.what;
            EXPECT_EQ(h, 0) << c.what;
            EXPECT_EQ(px, nullptr) << c.what;
        }
    }
}

// A JPEG of 16 x 16 pixels whose frame header then declares dw x dh, as
// a baseline frame or marked progressive (the scans then do not fit, but
// only the header is read when the size is refused).
std::string jpeg_declaring(bool progressive, int dw, int dh) {
    const std::vector<uint8_t> px = test_pixels(16, 16);
    std::string data = imagine_encode_jpeg(px.data(), 16, 16);
    const size_t sof = data.find("\xff\xc0");
    // Not an ASSERT, because gtest's fatal assertions can only be used in functions returning
    // void.
    EXPECT_NE(sof, std::string::npos);
    // FF C2 is the marker of a progressive frame; the layout of the header after it is the same.
    if (progressive) data[sof + 1] = '\xc2';
    // Height comes before width, each as two bytes with the high one first: 65345 is stored as
    // 255, 65 and 8193 as 32, 1.
    data[sof + 5] = static_cast<char>(dh >> 8);
    data[sof + 6] = static_cast<char>(dh & 255);
    data[sof + 7] = static_cast<char>(dw >> 8);
    data[sof + 8] = static_cast<char>(dw & 255);
    return data;
}

// A header may declare 65496 x 65345 pixels in a few hundred bytes: without
// a demanded size, more than IMAGE_MAX_PIXELS is refused before anything of
// that size is allocated.
TEST(ImageFiles, JpegSizeLimit) {
    // The two middle rows enclose the limit. 8192 x 8193 is refused for its size with -2, while
    // 8192 x 8192 passes that check and fails only for its missing data with -1. Demanding just
    // the width does not lift the limit.
    struct {
        const char *what;
        std::string data;
        int ew, eh, result;
    } cases[] = {
        {"huge baseline", jpeg_declaring(false, 65496, 65345), 0, 0, -2},
        {"huge progressive", jpeg_declaring(true, 65496, 65345), 0, 0, -2},
        {"huge, width demanded", jpeg_declaring(true, 65496, 65345), 65496, 0, -2},
        {"one pixel row over", jpeg_declaring(true, 8192, 8193), 0, 0, -2},
        {"at the limit, data short", jpeg_declaring(false, 8192, 8192), 0, 0, -1},
        {"declared size", jpeg_declaring(false, 16, 16), 0, 0, 0},
    };
    for (const auto &c : cases) {
        int w = -1, h = -1;
        uint8_t *px = nullptr;
        const int r = imagine_decode_jpeg(reinterpret_cast<const uint8_t *>(c.data.data()),
                                          c.data.size(), &w, &h, &px, c.ew, c.eh);
        EXPECT_EQ(r, c.result) << c.what;
        // Needs no test of the result: px starts as null, and free accepts null.
        free(px);
    }
}

// What a run checks before the model is loaded: the output names can be
// written (nothing is left there), the references are readable and of the
// run's size.
TEST(ImageFiles, ChecksBeforeARun) {
    temp_dir dir;
    check_output_names((dir.path + "/out%d.jpg").c_str(), 3);
    // Without %d all three indexes give the same name, which is accepted.
    check_output_names((dir.path + "/one.jpg").c_str(), 3);
    EXPECT_TRUE(fs::is_empty(dir.path));
    EXPECT_EXIT(check_output_names((dir.path + "/no/out%d.jpg").c_str(), 2),
                testing::ExitedWithCode(1), "/no/out0.jpg: No such file or directory\n$");
    EXPECT_EXIT(check_output_names(dir.path.c_str(), 1), testing::ExitedWithCode(1),
                "Is a directory\n$");

    const std::vector<uint8_t> px = test_pixels(8, 4);
    write_file(dir.path + "/ref0.ppm", ppm(8, 4, px));
    write_file(dir.path + "/ref1.ppm", ppm(8, 4, px));
    const std::string refs = dir.path + "/ref%d.ppm";
    check_reference_images(refs.c_str(), 8, 4, 2);
    EXPECT_EXIT(check_reference_images(refs.c_str(), 8, 4, 3), testing::ExitedWithCode(1),
                "/ref2.ppm: No such file or directory\n$");
    // 4 x 8 has as many pixels as 8 x 4, so only a comparison of each side can find the
    // difference.
    EXPECT_EXIT(check_reference_images(refs.c_str(), 4, 8, 1), testing::ExitedWithCode(1),
                "^invalid reference image size \\(8x4\\)\n$");
    // A valid header with no pixels: the check has to read the pixel data too, not only the size.
    write_file(dir.path + "/ref1.ppm", "P6\n8 4\n255\n");
    EXPECT_EXIT(check_reference_images(refs.c_str(), 8, 4, 2), testing::ExitedWithCode(1),
                "/ref1.ppm: could not load reference image\n$");
}

// The reference reader on good and malformed files.
TEST(ImageFiles, ReferencePpmReader) {
    const std::vector<uint8_t> px = test_pixels(4, 2);
    const std::string body(px.begin(), px.end());
    // w and h count only where the result is 0. 2000000000 fits an int, but the byte count of such
    // a square, 1.2e19, is beyond int64_t. The token limit is 127 characters: 126 zeros and a 4
    // still read as 4, one more zero is refused.
    struct {
        const char *what;
        std::string file;
        int result, w, h;
    } cases[] = {
        {"good", "P6\n4 2\n255\n" + body, 0, 4, 2},
        {"tabs and spaces", "P6 4\t2\r255\n" + body, 0, 4, 2},
        {"longer file", "P6\n4 2\n255\n" + body + "extra", 0, 4, 2},
        {"other size is counted", "P6\n2 4\n255\n" + body, 0, 2, 4},
        {"two spaces: height 0", "P6\n4  2\n255\n" + body, -1, 0, 0},
        {"bad magic", "P3\n4 2\n255\n" + body, -1, 0, 0},
        {"max 65535", "P6\n4 2\n65535\n" + body, -1, 0, 0},
        {"short pixels", "P6\n4 2\n255\n" + body.substr(1), -1, 0, 0},
        {"end in the header", "P6\n4 2", -1, 0, 0},
        {"negative width", "P6\n-4 2\n255\n" + body, -1, 0, 0},
        {"huge size, no pixels", "P6\n2000000000 2000000000\n255\n" + body, -1, 0, 0},
        {"size beyond int", "P6\n99999999999 2\n255\n" + body, -1, 0, 0},
        {"token of 127 chars", "P6\n" + std::string(126, '0') + "4 2\n255\n" + body, 0, 4, 2},
        {"token of 128 chars", "P6\n" + std::string(127, '0') + "4 2\n255\n" + body, -1, 0, 0},
        {"comment line", "P6\n# written by a tool\n4 2\n255\n" + body, 0, 4, 2},
        {"comments before every token", "P6 #a\n4 #b\r\n2\n#c\r255\n" + body, 0, 4, 2},
        {"comment ends a token", "P6#x\n4 2\n255\n" + body, 0, 4, 2},
        {"comment to the end of the file", "P6\n4 2\n# no end", -1, 0, 0},
        {"long comment", "P6\n#" + std::string(1000, 'c') + "\n4 2\n255\n" + body, 0, 4, 2},
    };
    for (const auto &c : cases) {
        FILE *f = fmemopen(const_cast<char *>(c.file.data()), c.file.size(), "rb");
        ASSERT_NE(f, nullptr);
        // A new buffer for each row, so pixels left by an earlier row cannot make a later one
        // pass.
        std::vector<uint8_t> out(px.size());
        int w = -7, h = -7;
        const int r = read_reference_ppm(f, &w, &h, out.data(), static_cast<int64_t>(px.size()));
        fclose(f);
        EXPECT_EQ(r, c.result) << c.what;
        if (r == 0) {
            EXPECT_EQ(w, c.w) << c.what;
            EXPECT_EQ(h, c.h) << c.what;
            // The 2 x 4 row is about the reported size only; its pixels are not compared.
            if (c.w == 4) {
                EXPECT_EQ(out, px) << c.what;
            }
        }
    }
    // "Two spaces" make an empty token, read as 0.
    const std::string zero = "P6\n4  255\n";
    FILE *f = fmemopen(const_cast<char *>(zero.data()), zero.size(), "rb");
    int w = 0, h = 0;
    // One byte is enough, as an image of 4 x 0 has no pixels to store.
    uint8_t dummy[1];
    EXPECT_EQ(read_reference_ppm(f, &w, &h, dummy, 24), 0);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 0);
    fclose(f);
}

TEST(ImageFiles, CheckImages) {
    temp_dir dir;
    const std::string pattern = dir.path + "/ref%d.ppm";
    {
        image_tensor img(8, 4, 2);
        save_images(img.take(), pattern.c_str(), 1);
    }
    {
        image_tensor img(8, 4, 2);
        testing::internal::CaptureStdout();
        check_images(img.take(), pattern.c_str(), 100.0f);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "0: PSNR=200.0\n1: PSNR=200.0\n");
    }
    // Every byte of the second reference off by one.
    std::vector<uint8_t> px = test_pixels(8, 4, 1);
    // The seed is 1 because reference 1 is compared with image 1, so the bytes differ by exactly 1
    // and the PSNR is 48.1.
    for (auto &v : px) v = v == 255 ? 254 : v + 1;
    write_file(dir.path + "/ref1.ppm", ppm(8, 4, px));
    {
        image_tensor img(8, 4, 2);
        testing::internal::CaptureStdout();
        check_images(img.take(), pattern.c_str(), 0.0f);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "0: PSNR=200.0\n1: PSNR=48.1\n");
    }
    // Image 0 still reaches 200, but image 1 has about 48.13, just under 48.2: one image below the
    // threshold fails the run. The pattern is matched against stderr only, so PSNR lines on stdout
    // do not disturb it.
    EXPECT_EXIT(
        {
            image_tensor img(8, 4, 2);
            check_images(img.take(), pattern.c_str(), 48.2f);
        },
        testing::ExitedWithCode(1), "^ERROR: PSNR too low\n$");
}

TEST(ImageFiles, CheckImageFailures) {
    temp_dir dir;
    const std::string ref = dir.path + "/ref.ppm";
    const std::vector<uint8_t> px = test_pixels(8, 4);
    // The first row has the right 96 pixel bytes under swapped sides. The short one keeps the
    // 11-byte header and 39 of the 96 bytes. A readable file of another size and an unreadable
    // file get different messages.
    struct {
        const char *what;
        std::string file;
        const char *message;
    } cases[] = {
        {"other size", ppm(4, 8, px), "^invalid reference image size \\(4x8\\)\n$"},
        {"two spaces", "P6\n8  255\n" + std::string(96, 'a'), "^invalid reference image size \\(8x0\\)\n$"},
        {"short", ppm(8, 4, px).substr(0, 50), "^/.*/ref.ppm: could not load reference image\n$"},
        {"bad magic", "P5\n8 4\n255\n" + std::string(96, 'a'),
         "^/.*/ref.ppm: could not load reference image\n$"},
        {"huge", "P6\n99999 99999\n255\n", "^/.*/ref.ppm: could not load reference image\n$"},
    };
    for (const auto &c : cases) {
        write_file(ref, c.file);
        // The statement runs in a child process, so the exit it provokes leaves the loop running.
        // The threshold of 0 rules out a low PSNR as the cause.
        EXPECT_EXIT(
            {
                image_tensor img(8, 4, 1);
                check_images(img.take(), ref.c_str(), 0.0f);
            },
            testing::ExitedWithCode(1), c.message)
            << c.what;
    }
    EXPECT_EXIT(
        {
            image_tensor img(8, 4, 1);
            check_images(img.take(), (dir.path + "/missing.ppm").c_str(), 0.0f);
        },
        testing::ExitedWithCode(1), "missing.ppm: No such file or directory");
}

// Writes two 64 x 64 images with files limited to `limit` bytes (the
// signal of that limit left at its default, which ends the program).
void save_with_size_limit(const std::string &pattern, int raw, int64_t limit) {
    // With the default action a write past the limit would kill the process by signal. The callers
    // expect exit code 1, so save_images has to turn the event into an ordinary write error
    // itself.
    signal(SIGXFSZ, SIG_DFL);
    image_tensor img(64, 64, 2);
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(limit);
    // The limit holds for the whole process, and an unprivileged process cannot raise a lowered
    // hard limit again. Call this only inside a death test, whose child takes the limit with it.
    setrlimit(RLIMIT_FSIZE, &lim);
    save_images(img.take(), pattern.c_str(), raw);
}

TEST(ImageFiles, WriteFailures) {
    temp_dir dir;
    // A folder that does not exist.
    EXPECT_EXIT(
        {
            image_tensor img(8, 4, 1);
            save_images(img.take(), (dir.path + "/no/such.ppm").c_str(), 1);
        },
        testing::ExitedWithCode(1), "no/such.ppm: No such file or directory");
    // Files that cannot grow beyond a limit (large enough for the messages
    // of the death test): reported, and no partial image left.
    const int64_t ppm_size = 13 + 64 * 64 * 3;
    // A 64 x 64 PPM is 13 + 12288 = 12301 bytes, so a limit of 12201 cuts off its last 100 bytes.
    // Both rows fail on the first of the two images, hence the index 0 in the names.
    struct {
        int raw;
        int64_t limit;
        const char *failing;
    } cases[] = {{1, ppm_size - 100, "part0.ppm"}, {0, 300, "part0.jpg"}};
    for (const auto &c : cases) {
        const std::string pattern = dir.path + (c.raw ? "/part%d.ppm" : "/part%d.jpg");
        EXPECT_EXIT(save_with_size_limit(pattern, c.raw, c.limit), testing::ExitedWithCode(1),
                    std::string(c.failing) + ": File too large");
        EXPECT_FALSE(fs::exists(dir.path + "/" + c.failing)) << "partial image left";
        // Looks at the whole folder, so a leftover under any other name is found as well.
        EXPECT_TRUE(fs::is_empty(dir.path)) << "temporary file left";
    }
    // An existing image stays as it was.
    write_file(dir.path + "/part0.ppm", "old");
    // A failed write must not touch the old file, so the new bytes may not go straight into it.
    EXPECT_EXIT(save_with_size_limit(dir.path + "/part%d.ppm", 1, ppm_size - 100),
                testing::ExitedWithCode(1), "part0.ppm: File too large");
    EXPECT_EQ(read_file(dir.path + "/part0.ppm"), "old");
    fs::remove(dir.path + "/part0.ppm");
    // A device that is full: reported, and the device is left alone.
    if (access("/dev/full", W_OK) == 0) {
        // /dev/full can be opened for writing but fails each write for lack of space, so this
        // reaches the error path of writing and not that of opening.
        EXPECT_EXIT(
            {
                image_tensor img(8, 4, 1);
                save_images(img.take(), "/dev/full", 1);
            },
            testing::ExitedWithCode(1), "/dev/full: No space left on device");
    }
}

}  // namespace
