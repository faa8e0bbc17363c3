// Fuzzes the readers of outside image data: the JPEG decoder (with and
// without a demanded size) and the reference PPM reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int w = 0, h = 0;
    uint8_t *px = nullptr;
    if (imagine_decode_jpeg(data, size, &w, &h, &px, 0, 0) == 0) {
        volatile uint8_t sink = w > 0 && h > 0 ? px[static_cast<size_t>(w) * h * 3 - 1] : 0;
        (void)sink;
        free(px);
    }
    if (imagine_decode_jpeg(data, size, &w, &h, &px, 16, 16) == 0) free(px);

    // The first byte picks the size the reader expects.
    if (size < 2) return 0;
    const int64_t expected = static_cast<int64_t>(data[0] % 8) * 12;
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (!f) return 0;
    std::vector<uint8_t> pixels(static_cast<size_t>(expected) + 1);
    read_reference_ppm(f, &w, &h, pixels.data(), expected);
    fclose(f);
    return 0;
}
