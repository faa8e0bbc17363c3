// The GGUF checks on damaged files: a valid tiny llama file with bytes
// overwritten and its end cut as the input says, or the input itself when
// it starts with the GGUF magic. Nothing may read outside the bytes given.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gguf2wz.h"
#include "gguf_test_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 4 && memcmp(data, "GGUF", 4) == 0) {
        std::vector<uint8_t> copy(data, data + size);
        gguf_check(copy.data(), copy.size());
        return 0;
    }
    static const std::string base = gguf_test::tiny_llama({gguf_test::F16, gguf_test::F32, true}).bytes();
    std::string file = base;
    size_t at = 0;
    if (size >= 2) {
        // The first two bytes choose how much of the end is cut, if any.
        const size_t v = (size_t)(data[0] | data[1] << 8);
        if (v & 1) file.resize(file.size() - (v >> 1) % file.size());
        at = 2;
    }
    // Then (offset, offset, byte) triples overwrite bytes.
    for (; at + 3 <= size && !file.empty(); at += 3)
        file[(size_t)(data[at] | data[at + 1] << 8) % file.size()] = (char)data[at + 2];
    std::vector<uint8_t> bytes(file.begin(), file.end());
    gguf_check(bytes.data(), bytes.size());
    return 0;
}
