// image_files: the files of the image program.
//
// * JPEG start images, decoded from memory by libjpeg into 8-bit RGB pixel
//   arrays (three bytes per pixel, rows from the top, no padding).
// * Generated images, written as JPEG (quality 92, baseline tables) or as
//   binary PPM ("P6\n<W> <H>\n255\n" then the pixels).
// * Reference PPM images, compared with the generated ones by PSNR.
// * Output names: the pattern of the "-o" option with every "%d" replaced
//   by the image index.
//
// An image tensor is WZ_TYPE_U8 (3, W, H, N) or (3, W, H): image n starts at
// byte n * W * H * 3.  save_images and check_images end the program with
// status 1 on every failure, after one message line on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

struct wz_tensor;
struct jpeg_common_struct;

// Size of the buffer image_file_name writes into.
inline constexpr int IMAGE_NAME_SIZE = 1024;
// Pixels of the largest image read without a demanded size (8192 x 8192):
// a JPEG header may declare up to 65500 x 65500 in a few hundred bytes.
inline constexpr int64_t IMAGE_MAX_PIXELS = int64_t{1} << 26;

// Decodes the JPEG data[0, size) into a new malloc'd RGB pixel array (the
// caller frees it with free).  Returns 0 with the outputs set; -1 when
// libjpeg reports an error, or a warning about corrupt or truncated data;
// -2 when expected_width (expected_height) is not 0 and differs from the
// image's width (height), or, when not both are demanded, when the image
// has more than IMAGE_MAX_PIXELS pixels (checked before anything of its
// size is allocated).  On -1 and -2 the outputs are 0, 0 and null.
int imagine_decode_jpeg(const uint8_t* data, size_t size, int* width, int* height,
                        uint8_t** pixels, int expected_width, int expected_height);
// The size a JPEG held in memory declares in its header (nothing else is
// decoded): 0 with *width and *height set, or -1 (both 0) when libjpeg
// cannot read the header.
int imagine_jpeg_size(const uint8_t* data, size_t size, int* width, int* height);

// libjpeg's error exit during decoding: prints libjpeg's message and jumps
// back into imagine_decode_jpeg.  Never returns.
[[noreturn]] void imagine_jpeg_error_exit(jpeg_common_struct* cinfo);

// The JPEG file (in memory) of one RGB image, as save_images writes it.
std::string imagine_encode_jpeg(const uint8_t* pixels, int width, int height);

// Writes the name of image `index` (the pattern with every "%d" replaced by
// the index) into buf (IMAGE_NAME_SIZE bytes).  Returns 0, or -1 when the
// name does not fit (buf then holds "").
int image_file_name(char* buf, const char* pattern, int index);

// PSNR of two images of n bytes: 200 when n is 0 or they are equal, else
// 10 log10(255^2 / mean squared error), rounded as a float.
float image_psnr(const uint8_t* a, const uint8_t* b, int64_t n);

// Reads a reference PPM: "P6", width, height and "255", each token at most
// 127 characters ended by one whitespace character, then width * height * 3
// bytes; comments ("#" to the end of the line) may stand before a token.
// The pixels are read only when width * height * 3 equals expected_bytes;
// otherwise they are counted (and a file declaring more than
// IMAGE_MAX_PIXELS pixels is refused unread).  Returns 0 with *width,
// *height set (and the pixels in `pixels` when they were read), or -1 for a
// malformed or short file.
int read_reference_ppm(FILE* f, int* width, int* height, uint8_t* pixels, int64_t expected_bytes);

// Writes every image of the tensor, as PPM when raw is set, else as JPEG,
// each by the output rule of support/output_file.h (written beside its
// name and renamed into place when complete; a write past the file-size
// limit fails with "File too large").  A file that cannot be written is
// reported with its name and nothing of it is left.  Takes over the tensor
// handle.
void save_images(wz_tensor* images, const char* pattern, int raw);

// Before a run: whether the names of `count` images (one name when the
// pattern has no "%d") can be written and are none of the files the run
// reads (`inputs`, null entries skipped: "<name>: the output file is the
// input file"), and whether the references of a width x height run are
// there, readable and of that size.  Each failure is reported as
// save_images and check_images report it, and the program ends.
void check_output_names(const char* pattern, int count,
                        std::initializer_list<const char*> inputs = {});
void check_reference_images(const char* pattern, int width, int height, int count);

// Compares every image with the reference PPM of the same name, printing
// "n: PSNR=x.x"; a PSNR below threshold (when not 0) ends the program.
// Takes over the tensor handle.
void check_images(wz_tensor* images, const char* pattern, float threshold);
