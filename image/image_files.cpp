// image_files: JPEG and PPM images, output names and the PSNR check.
#include "image_files.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "output_file.h"
#include "wz.h"

namespace {

// The assertions of the image program name it and their line.
[[noreturn]] void assert_failed(const char* expr, int line) {
    fprintf(stderr, "zq_imagine:%d: assertion failed: %s\n", line, expr);
    abort();
}
#define IMAGINE_ASSERT(expr, line) ((expr) ? (void)0 : assert_failed(#expr, line))

// libjpeg's error manager with the jump buffer of the decoder.
struct jpeg_error_jump {
    jpeg_error_mgr mgr;  // first, so that cinfo->err leads to the record
    jmp_buf jump;
};

// Warnings about corrupt or truncated data (level -1) end the decoding as
// errors do: libjpeg would otherwise fill the missing part with grey and
// report success.
void jpeg_emit_message(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0) imagine_jpeg_error_exit(cinfo);
}

// Writes bytes to the file `name` by the output rule (written beside it,
// renamed into place when complete); a failure is reported with the name,
// nothing partial is left and the program ends.
void write_file_or_exit(const char* name, const void* head, size_t head_size, const void* body,
                        size_t body_size) {
    output_file out;
    int err = output_file_open(&out, name);
    if (err == 0) {
        if (fwrite(head, 1, head_size, out.f) == head_size)
            fwrite(body, 1, body_size, out.f);
        err = output_file_commit(&out);
    }
    if (err != 0) {
        errno = err;
        perror(name);
        exit(1);
    }
}

// Reads one header token of a reference PPM into tok (128 bytes): up to
// 127 characters ended by one whitespace character.  A comment ("#" to the
// end of its line) before a token is skipped; one inside a token ends it.
// -1 at the end of the file or for a longer token.
int read_ppm_token(FILE* f, char* tok) {
    int n = 0;
    for (;;) {
        int c = fgetc(f);
        if (c == EOF) return -1;
        if (c == '#') {
            while ((c = fgetc(f)) != EOF && c != '\n' && c != '\r') {
            }
            if (c == EOF) return -1;
            if (c == '\r' && (c = fgetc(f)) != '\n' && c != EOF) ungetc(c, f);
            if (n == 0) continue;
            c = '\n';
        }
        if (isspace(c)) {
            tok[n] = '\0';
            return 0;
        }
        if (n == 127) return -1;
        tok[n++] = static_cast<char>(c);
    }
}

// A header number: a decimal integer as atoi reads it, saturated to int.
int ppm_number(const char* tok) {
    const long v = strtol(tok, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The (3, W, H, N) image tensor's sizes on the CPU.
struct image_dims {
    int64_t width, height, count;
};

image_dims image_tensor_dims(wz_tensor* x) {
    image_dims d;
    d.width = wz_tensor_get_dim(x, 1);
    d.height = wz_tensor_get_dim(x, 2);
    d.count = wz_tensor_get_n_dims(x) == 4 ? wz_tensor_get_dim(x, 3) : 1;
    return d;
}

}  // namespace

void imagine_jpeg_error_exit(jpeg_common_struct* cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<jpeg_error_jump*>(cinfo->err)->jump, 1);
}

int imagine_jpeg_size(const uint8_t* data, size_t size, int* width, int* height) {
    *width = 0;
    *height = 0;
    jpeg_decompress_struct cinfo;
    jpeg_error_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = imagine_jpeg_error_exit;
    err.mgr.emit_message = jpeg_emit_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        *width = 0;
        *height = 0;
        return -1;
    }
    jpeg_CreateDecompress(&cinfo, 62, sizeof(cinfo));
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    *width = static_cast<int>(cinfo.image_width);
    *height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

int imagine_decode_jpeg(const uint8_t* data, size_t size, int* width, int* height,
                        uint8_t** pixels, int expected_width, int expected_height) {
    *width = 0;
    *height = 0;
    *pixels = nullptr;
    jpeg_decompress_struct cinfo;
    jpeg_error_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = imagine_jpeg_error_exit;
    err.mgr.emit_message = jpeg_emit_message;
    // Changed between setjmp and longjmp, hence volatile.
    uint8_t* volatile out = nullptr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(out);
        return -1;
    }
    jpeg_CreateDecompress(&cinfo, 62, sizeof(cinfo));
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    const int w = static_cast<int>(cinfo.image_width), h = static_cast<int>(cinfo.image_height);
    // The size is checked before anything of that size is allocated.
    const bool demanded = expected_width != 0 && expected_height != 0;
    if ((expected_width != 0 && w != expected_width) ||
        (expected_height != 0 && h != expected_height) ||
        (!demanded && static_cast<int64_t>(w) * h > IMAGE_MAX_PIXELS)) {
        jpeg_destroy_decompress(&cinfo);
        return -2;
    }
    cinfo.out_color_space = JCS_RGB;
    const size_t stride = static_cast<size_t>(w) * 3;
    out = static_cast<uint8_t*>(malloc(stride * static_cast<size_t>(h) + 1));
    if (!out) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    *width = w;
    *height = h;
    *pixels = out;
    return 0;
}

std::string imagine_encode_jpeg(const uint8_t* pixels, int width, int height) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);  // errors: libjpeg's message, status 1
    jpeg_CreateCompress(&cinfo, 62, sizeof(cinfo));
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels) + stride * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(buf), size);
    free(buf);
    return bytes;
}

int image_file_name(char* buf, const char* pattern, int index) {
    char number[16];
    const int number_len = snprintf(number, sizeof number, "%d", index);
    size_t len = 0;
    for (const char* p = pattern; *p;) {
        const char* piece = p;
        size_t n = 1;
        if (p[0] == '%' && p[1] == 'd') {
            piece = number;
            n = static_cast<size_t>(number_len);
            p += 2;
        } else {
            p++;
        }
        if (len + n >= static_cast<size_t>(IMAGE_NAME_SIZE)) {
            buf[0] = '\0';
            return -1;
        }
        memcpy(buf + len, piece, n);
        len += n;
    }
    buf[len] = '\0';
    return 0;
}

float image_psnr(const uint8_t* a, const uint8_t* b, int64_t n) {
    int64_t sum = 0;
    for (int64_t i = 0; i < n; i++) {
        const int d = a[i] - b[i];
        sum += d * d;
    }
    if (n == 0 || sum == 0) return 200.0f;
    const float q = static_cast<float>(static_cast<double>(n) * 65025.0 / static_cast<double>(sum));
    return static_cast<float>(10.0 * log10(static_cast<double>(q)));
}

int read_reference_ppm(FILE* f, int* width, int* height, uint8_t* pixels, int64_t expected_bytes) {
    char tok[4][128];
    for (auto& t : tok)
        if (read_ppm_token(f, t) != 0) return -1;
    if (strcmp(tok[0], "P6") != 0 || ppm_number(tok[3]) != 255) return -1;
    const int w = ppm_number(tok[1]), h = ppm_number(tok[2]);
    if (w < 0 || h < 0) return -1;
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3;  // < 2^64
    // Larger than any image the program makes: not counted to its end.
    if (bytes != static_cast<uint64_t>(expected_bytes) && bytes > 3 * uint64_t{IMAGE_MAX_PIXELS})
        return -1;
    if (expected_bytes >= 0 && bytes == static_cast<uint64_t>(expected_bytes)) {
        if (fread(pixels, 1, static_cast<size_t>(bytes), f) != static_cast<size_t>(bytes)) return -1;
    } else {
        // Another size: only whether the pixels are all there matters.
        char chunk[65536];
        uint64_t left = bytes;
        while (left > 0) {
            const size_t want = left < sizeof chunk ? static_cast<size_t>(left) : sizeof chunk;
            const size_t got = fread(chunk, 1, want, f);
            if (got == 0) return -1;
            left -= got;
        }
    }
    *width = w;
    *height = h;
    return 0;
}

namespace {

// The name of image n, or the program ends.
void image_name_or_exit(char* name, const char* pattern, int n) {
    if (image_file_name(name, pattern, n) != 0) {
        fprintf(stderr, "output file name too long: '%s'\n", pattern);
        exit(1);
    }
}

// Reads the reference image `name` of width x height pixels into ref
// (width * height * 3 bytes), or the program ends with the reason.
void load_reference_or_exit(const char* name, int64_t width, int64_t height, uint8_t* ref) {
    FILE* f = fopen(name, "rb");
    if (!f) {
        perror(name);
        exit(1);
    }
    int w = 0, h = 0;
    const int r = read_reference_ppm(f, &w, &h, ref, width * height * 3);
    fclose(f);
    if (r != 0) {
        fprintf(stderr, "%s: could not load reference image\n", name);
        exit(1);
    }
    if (w != width || h != height) {
        fprintf(stderr, "invalid reference image size (%dx%d)\n", w, h);
        exit(1);
    }
}

}  // namespace

void save_images(wz_tensor* x, const char* pattern, int raw) {
    x = wz_tensor_to_cpu_device(x);
    IMAGINE_ASSERT(wz_tensor_get_item_type(x) == WZ_TYPE_U8, 322);
    IMAGINE_ASSERT(wz_tensor_get_dim(x, 0) == 3, 324);
    if (wz_tensor_get_n_dims(x) != 4) IMAGINE_ASSERT(wz_tensor_get_n_dims(x) == 3, 328);
    x = wz_make_contiguous(x);
    const image_dims d = image_tensor_dims(x);
    const int64_t image_bytes = d.width * d.height * 3;
    const uint8_t* base = static_cast<const uint8_t*>(wz_tensor_get_ptr(x));
    for (int64_t n = 0; n < d.count; n++) {
        char name[IMAGE_NAME_SIZE];
        image_name_or_exit(name, pattern, static_cast<int>(n));
        const uint8_t* px = base + n * image_bytes;
        if (raw) {
            char head[64];
            const int head_len = snprintf(head, sizeof head, "P6\n%d %d\n%d\n",
                                          static_cast<int>(d.width), static_cast<int>(d.height), 255);
            write_file_or_exit(name, head, static_cast<size_t>(head_len), px,
                               static_cast<size_t>(image_bytes));
        } else {
            const std::string jpeg =
                imagine_encode_jpeg(px, static_cast<int>(d.width), static_cast<int>(d.height));
            write_file_or_exit(name, "", 0, jpeg.data(), jpeg.size());
        }
    }
    wz_free_tensor(x);
}

void check_output_names(const char* pattern, int count, std::initializer_list<const char*> inputs) {
    for (int n = 0; n < count; n++) {
        char name[IMAGE_NAME_SIZE];
        image_name_or_exit(name, pattern, n);
        for (const char* input : inputs) {
            if (input && output_file_is_input(name, input)) {
                fprintf(stderr, "%s: the output file is the input file\n", name);
                exit(1);
            }
        }
        if (const int err = output_file_check(name)) {
            errno = err;
            perror(name);
            exit(1);
        }
        if (!strstr(pattern, "%d")) break;  // one name for all
    }
}

void check_reference_images(const char* pattern, int width, int height, int count) {
    std::vector<uint8_t> ref(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int n = 0; n < count; n++) {
        char name[IMAGE_NAME_SIZE];
        image_name_or_exit(name, pattern, n);
        load_reference_or_exit(name, width, height, ref.data());
        if (!strstr(pattern, "%d")) break;
    }
}

void check_images(wz_tensor* x, const char* pattern, float threshold) {
    x = wz_make_contiguous(wz_tensor_to_cpu_device(x));
    const image_dims d = image_tensor_dims(x);
    const int64_t image_bytes = d.width * d.height * 3;
    const uint8_t* base = static_cast<const uint8_t*>(wz_tensor_get_ptr(x));
    std::vector<uint8_t> ref(static_cast<size_t>(image_bytes));
    for (int n = 0; n < static_cast<int>(d.count); n++) {
        char name[IMAGE_NAME_SIZE];
        image_name_or_exit(name, pattern, n);
        load_reference_or_exit(name, d.width, d.height, ref.data());
        const float psnr = image_psnr(base + n * image_bytes, ref.data(), image_bytes);
        printf("%d: PSNR=%0.1f\n", n, psnr);
        if (threshold != 0 && threshold > psnr) {
            fflush(stdout);
            fprintf(stderr, "ERROR: PSNR too low\n");
            exit(1);
        }
    }
    wz_free_tensor(x);
}
