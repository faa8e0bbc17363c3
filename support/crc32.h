// CRC-32 with the polynomial 0x04C11DB7, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

// Feeds len bytes into crc and returns the new value: for each byte,
// crc = (crc << 8) ^ T[(crc >> 24) ^ byte]. No reflection and no final xor:
// the caller chooses the start value (0xFFFFFFFF gives CRC-32/MPEG-2, 0 the
// plain unreflected CRC) and any final inversion. len 0 returns crc.
uint32_t crc32_msb_update(const void* data, size_t len, uint32_t crc);
