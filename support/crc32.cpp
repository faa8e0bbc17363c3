// CRC-32 with the polynomial 0x04C11DB7, most significant bit first.
#include "crc32.h"

#include <array>

namespace {

// Entry i is byte i pushed through eight shift-and-xor steps, so crc32_msb_update needs one lookup
// per byte. For i = 1 only the last shift drops a set bit, giving 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_msb_update(const void* data, size_t len, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; i++) crc = (crc << 8) ^ kTable[(crc >> 24) ^ p[i]];
    return crc;
}
