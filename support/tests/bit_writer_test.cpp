// Bit writer: MSB-first packing against a plain bit list, across the
// buffer's flush point.
#include "bit_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

// The size comes from the stream position, so the position has to stand at the end of what was
// written. Reading exactly that many bytes puts it back there, so a later call returns the earlier
// bytes too.
std::vector<uint8_t> file_bytes(FILE* f) {
    std::fflush(f);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    return bytes;
}

// Packs a list of bits MSB first, padding the last byte with zeros.
std::vector<uint8_t> pack(const std::vector<int>& bits) {
    // Rounds up to whole bytes: 3 bits give 1 byte, 9 bits give 2. The zero fill is the padding.
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

TEST(BitWriter, ThreeBits) {
    FILE* f = std::tmpfile();
    bit_writer* w = bit_writer_new(f);
    // 5 is 101 in three bits; the padding flush adds five zeros, giving 1010 0000 or 0xA0.
    bit_writer_put(w, 3, 5);
    bit_writer_flush(w, 1);
    EXPECT_EQ(file_bytes(f), std::vector<uint8_t>({0xA0}));
    bit_writer_free(w);
    std::fclose(f);
}

TEST(BitWriter, Flushes) {
    FILE* f = std::tmpfile();
    bit_writer* w = bit_writer_new(f);
    bit_writer_put(w, 12, 0xABC);
    bit_writer_flush(w, 0);  // one whole byte goes out, four bits stay
    EXPECT_EQ(file_bytes(f), std::vector<uint8_t>({0xAB}));
    EXPECT_EQ(w->bit_pos, 4);
    // With only four bits pending there is no whole byte, so the file must not grow.
    bit_writer_flush(w, 0);
    EXPECT_EQ(file_bytes(f).size(), 1u);
    // 0xD joins the waiting 0xC to make 0xCD.
    bit_writer_put(w, 4, 0xD);
    bit_writer_flush(w, 1);
    EXPECT_EQ(file_bytes(f), std::vector<uint8_t>({0xAB, 0xCD}));
    bit_writer_flush(w, 1);  // nothing left
    EXPECT_EQ(file_bytes(f).size(), 2u);
    bit_writer_free(w);
    std::fclose(f);
}

// Random widths 1..25 over several buffer fills, with occasional flushes.
TEST(BitWriter, RandomStreamMatchesBitList) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        FILE* f = std::tmpfile();
        bit_writer* w = bit_writer_new(f);
        std::vector<int> bits;
        for (int i = 0; i < 6000; i++) {
            int n = 1 + static_cast<int>(rng() % 25);
            // Keeps v within n bits, as bit_writer_put asserts.
            uint32_t v = rng() & ((1u << n) - 1);
            bit_writer_put(w, n, v);
            for (int k = n - 1; k >= 0; k--) bits.push_back((v >> k) & 1);
            ASSERT_LT(w->bit_pos, w->flush_bits);
            // Only seed 3 flushes midway; padding added here would break the comparison with pack.
            if (seed == 3 && rng() % 500 == 0) bit_writer_flush(w, 0);
        }
        bit_writer_flush(w, 1);
        EXPECT_EQ(file_bytes(f), pack(bits));
        bit_writer_free(w);
        std::fclose(f);
    }
}

TEST(BitWriterDeathTest, ValueWiderThanCount) {
    FILE* f = std::tmpfile();
    bit_writer* w = bit_writer_new(f);
    // Three bits hold at most 7. The death test runs in a child process, so w stays usable here.
    EXPECT_DEATH(bit_writer_put(w, 3, 8), "assertion failed");
    EXPECT_DEATH(bit_writer_put(w, 26, 1), "assertion failed");
    bit_writer_free(w);
    std::fclose(f);
}

}  // namespace
