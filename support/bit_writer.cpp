// MSB-first bit writer over an open file.
#include "bit_writer.h"

#include <cstdlib>
#include <cstring>

#include "toolbox.h"

namespace {

// Bits are ORed into a zeroed buffer, and whole bytes go to the file once flush_bits is reached,
// with the unfinished byte moved to the front. bit_writer_free drops what is still buffered, so a
// final flush has to come before it.
constexpr int kBufSize = 1027;
// Leaves room for a put just below the limit: at bit 8159 it touches bytes 1019 to 1022.
constexpr int kFlushBits = 8160;

// Writes the whole bytes and keeps the partial one at the front.
void write_whole_bytes(bit_writer* w) {
    int n_bytes = w->bit_pos / 8;
    std::fwrite(w->buf, 1, static_cast<size_t>(n_bytes), w->file);
    uint8_t partial = w->buf[n_bytes];
    std::memset(w->buf, 0, static_cast<size_t>(w->buf_size));
    w->buf[0] = partial;
    w->bit_pos %= 8;
}

}  // namespace

bit_writer* bit_writer_new(FILE* file) {
    auto* w = static_cast<bit_writer*>(realloc_or_exit(nullptr, sizeof(bit_writer)));
    w->file = file;
    w->buf = static_cast<uint8_t*>(alloc_zeroed(kBufSize));
    w->buf_size = kBufSize;
    w->bit_pos = 0;
    w->flush_bits = kFlushBits;
    return w;
}

void bit_writer_put(bit_writer* w, int n, uint32_t value) {
    ZQ_ASSERT(n >= 1 && n <= 25);
    ZQ_ASSERT((value >> n) == 0);
    int byte = w->bit_pos / 8;
    ZQ_ASSERT(byte + 4 <= w->buf_size);
    // Puts the value's top bit at the next free bit. n plus at most 7 used bits is at most 32, so
    // the shift is never negative. Five bits 10110 at bit_pos 3 give 0x16.
    uint32_t v = value << (32 - n - w->bit_pos % 8);
    w->buf[byte] |= static_cast<uint8_t>(v >> 24);
    w->buf[byte + 1] |= static_cast<uint8_t>(v >> 16);
    w->buf[byte + 2] |= static_cast<uint8_t>(v >> 8);
    w->buf[byte + 3] |= static_cast<uint8_t>(v);
    w->bit_pos += n;
    if (w->bit_pos >= w->flush_bits) write_whole_bytes(w);
}

void bit_writer_flush(bit_writer* w, int final) {
    if (final) {
        std::fwrite(w->buf, 1, static_cast<size_t>((w->bit_pos + 7) / 8), w->file);
        std::memset(w->buf, 0, static_cast<size_t>(w->buf_size));
        w->bit_pos = 0;
    } else if (w->bit_pos >= 8) {
        write_whole_bytes(w);
    }
}

void bit_writer_free(bit_writer* w) {
    if (!w) return;
    std::free(w->buf);
    std::free(w);
}
