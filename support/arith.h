// Binary range coder with 15-bit probabilities, and a symbol coder on top of
// it that codes an index into a vector of float probabilities by halving.
//
// Encoding:
//     arith_enc_state e;
//     arith_enc_init(&e, buf, sizeof buf, write_cb, opaque);   // write_cb gets every full buffer
//     arith_enc_put_bit(&e, p0, bit);           // p0 = P(bit == 0) * 32768, in 1..32767
//     arith_put_symbol_probs(&e, probs, n, index);
//     int64_t bits = arith_enc_flush(&e);       // hands the rest to write_cb
// Decoding mirrors it with arith_dec_init (whole input in memory, or a read
// callback), arith_dec_get_bit and arith_get_symbol_probs; reading past the
// end of the input yields zero bytes. Encoder and decoder must be given the
// same probabilities. The coded stream is this coder's own format.
#pragma once

#include <cstdint>

// Smallest range kept after renormalisation, and its bit count.
inline constexpr uint32_t RANGE_MIN = 0xFF01;
inline constexpr int RANGE_MIN_BITS = 16;

// Receives n coded bytes; its result is ignored.
typedef int (*arith_write_func)(void* opaque, const uint8_t* buf, int n);
// Places up to size bytes in buf and returns their count, 0 at the end.
typedef int (*arith_read_func)(void* opaque, uint8_t* buf, int size);

struct arith_enc_state {
    uint32_t range;       // interval width; starts at 0xFF0000
    uint32_t low;         // interval start: 24 bits plus a carry bit
    uint8_t cache_byte;   // last byte shifted out, not yet written (may still get a carry)
    uint32_t pending;     // bytes held back: the cached byte plus the 0xFF bytes behind it
    uint8_t* buf;         // the caller's output buffer
    int64_t buf_size;
    int64_t buf_pos;      // bytes in buf
    arith_write_func write_func;
    void* opaque;
    int64_t bytes_flushed;  // bytes handed to write_func so far
};

struct arith_dec_state {
    uint8_t* buf;         // input buffer
    int32_t buf_len;      // bytes in buf
    int32_t buf_size;
    int32_t buf_pos;      // next byte to read
    uint32_t code;        // coded value relative to the interval start
    uint32_t range;
    int at_eof;           // the read callback returned 0
    arith_read_func read_func;  // null: the whole input is in buf
    void* opaque;
    int64_t bytes_read;   // bytes obtained so far, zero bytes past the end included
};

// buf_size >= 1; write_func must not be null.
void arith_enc_init(arith_enc_state* s, uint8_t* buf, int buf_size, arith_write_func write_func,
                    void* opaque);
// Codes one bit; p is the probability of 0 in 1..32767 (of 32768).
void arith_enc_put_bit(arith_enc_state* s, int p, int bit);
// Codes one bit of probability 1/2.
void arith_enc_put_raw_bit(arith_enc_state* s, int bit);
// Ends the stream, hands the rest of the buffer to write_func and returns
// the stream's length in bits.
int64_t arith_enc_flush(arith_enc_state* s);
// Bits produced so far, the held-back bytes included.
int64_t arith_enc_bit_count(const arith_enc_state* s);
// Byte output step: v is a byte plus a carry in bit 8.
void arith_enc_put_byte(arith_enc_state* s, uint32_t v);

// With read_func, buf (buf_size bytes) is filled by it; without, buf holds
// the whole input of buf_size bytes. Reads the first three bytes.
void arith_dec_init(arith_dec_state* s, uint8_t* buf, int buf_size, arith_read_func read_func,
                    void* opaque);
int arith_dec_get_bit(arith_dec_state* s, int p);
int arith_dec_get_raw_bit(arith_dec_state* s);
// Bits consumed so far.
int64_t arith_dec_bit_count(const arith_dec_state* s);

// Codes symbol (0 <= symbol < n) with the probabilities probs[0..n); the
// vector need not sum to 1. Nothing is coded for n = 1.
void arith_put_symbol_probs(arith_enc_state* s, const float* probs, int n, int symbol);
// Decodes an index coded with the same vector.
int arith_get_symbol_probs(arith_dec_state* s, const float* probs, int n);
