// MSB-first bit writer over an open file.
#pragma once

#include <cstdint>
#include <cstdio>

struct bit_writer {
    FILE* file;      // output, neither flushed nor closed by the writer
    uint8_t* buf;    // buf_size bytes, zero where no bit was written yet
    int buf_size;    // 1027
    int bit_pos;     // bits in buf
    int flush_bits;  // 8160: fill level at which whole bytes are written out
};

bit_writer* bit_writer_new(FILE* file);
// Appends the n low bits of value (1 <= n <= 25, value < 2^n), most significant first.
void bit_writer_put(bit_writer* w, int n, uint32_t value);
// Writes out the whole bytes; with final set also the last partial byte,
// padded with 0 bits. Write errors stay in the file's error indicator.
void bit_writer_flush(bit_writer* w, int final);
// Frees the writer (the file is neither flushed nor closed).
void bit_writer_free(bit_writer* w);
