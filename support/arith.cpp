// Binary range coder and symbol coder.
#include "arith.h"

#include <bit>
#include <cmath>

#include "toolbox.h"
#include "wz.h"

namespace {

// floor(log2(v)) for v > 0.
int floor_log2(uint32_t v) { return static_cast<int>(std::bit_width(v)) - 1; }

// Hands the buffer over the moment it fills, so buf_pos is below buf_size between calls and the
// store needs no check first.
void write_byte(arith_enc_state* s, uint32_t b) {
    s->buf[s->buf_pos++] = static_cast<uint8_t>(b);
    if (s->buf_pos == s->buf_size) {
        s->write_func(s->opaque, s->buf, static_cast<int>(s->buf_pos));
        s->bytes_flushed += s->buf_pos;
        s->buf_pos = 0;
    }
}

// Writes the held-back bytes, adding the carry (0 or 1) to them.
void release_pending(arith_enc_state* s, uint32_t carry) {
    if (s->pending == 0) return;
    // A byte stored in cache_byte by the output step is never 0xFF: low + range stays at or below
    // 0x1FEFF00 while coding, so v is at most 0x1FE and adding the carry fits in a byte.
    write_byte(s, s->cache_byte + carry);
    // A carry ripples through the held 0xFF bytes: carry 1 turns them into 0x00, carry 0 leaves
    // them 0xFF. With cache 0x12 and pending 3, carry 1 writes 13 00 00.
    for (uint32_t i = 1; i < s->pending; i++) write_byte(s, (carry - 1) & 0xFF);
}

// Moves the top byte of low, its carry in bit 8, to the output and scales the interval by 256.
// encode shifts only ranges up to 0xFF00, so its new range is at most 0xFF0000.
void shift_out(arith_enc_state* s) {
    arith_enc_put_byte(s, s->low >> 16);
    s->range <<= 8;
    s->low = (s->low & 0xFFFF) << 8;
}

void encode(arith_enc_state* s, uint32_t range0, int bit) {
    if (!bit) {
        s->range = range0;
    } else {
        s->low += range0;
        s->range -= range0;
    }
    while (s->range < RANGE_MIN) shift_out(s);
}

// Once the callback gives 0 or less, at_eof keeps it from being called again and zero bytes
// follow; they are counted too, for arith_dec_bit_count.
uint32_t next_byte(arith_dec_state* s) {
    if (s->buf_pos < s->buf_len) return s->buf[s->buf_pos++];
    if (s->read_func && !s->at_eof) {
        int n = s->read_func(s->opaque, s->buf, s->buf_size);
        if (n > 0) {
            ZQ_ASSERT(n <= s->buf_size);
            s->buf_len = n;
            s->bytes_read += n;
            s->buf_pos = 1;
            return s->buf[0];
        }
        s->at_eof = 1;
    }
    s->bytes_read++;
    return 0;
}

// Undoes encode: code is the distance from the interval start, so the bit was 1 exactly when code
// >= range0. The renormalisation must match the encoder's, or both sides would split different
// ranges.
int decode(arith_dec_state* s, uint32_t range0) {
    int bit;
    if (s->code >= range0) {
        bit = 1;
        s->code -= range0;
        s->range -= range0;
    } else {
        bit = 0;
        s->range = range0;
    }
    while (s->range < RANGE_MIN) {
        s->range <<= 8;
        s->code = (s->code << 8) + next_byte(s);
    }
    return bit;
}

// The product can take 39 bits, hence the 64-bit step. For a range of at least RANGE_MIN and p in
// 1..32767 both parts are non-empty: 65281 gives 1 for p = 1 and 65279 for p = 32767.
uint32_t split(uint32_t range, int p) {
    return static_cast<uint32_t>((static_cast<uint64_t>(range) * static_cast<uint32_t>(p)) >> 15);
}

// 15-bit probability of the lower half: its mass m out of the remaining
// total. A mass that gives no number (0/0, NaN entries) codes as 1/2; any
// other value, infinities included, is clamped to 1..32767.
int half_probability(float m, float total) {
    float q = std::rint(m * 32768.0f / total);
    if (std::isnan(q)) return 16384;
    if (q < 1.0f) return 1;
    if (q > 32767.0f) return 32767;
    return static_cast<int>(q);
}

}  // namespace

void arith_enc_init(arith_enc_state* s, uint8_t* buf, int buf_size, arith_write_func write_func,
                    void* opaque) {
    ZQ_ASSERT(buf_size >= 1);
    ZQ_ASSERT(write_func != nullptr);
    s->range = 0xFF0000;
    s->low = 0;
    s->cache_byte = 0xFF;
    s->pending = 0;
    s->buf = buf;
    s->buf_size = buf_size;
    s->buf_pos = 0;
    s->write_func = write_func;
    s->opaque = opaque;
    s->bytes_flushed = 0;
}

void arith_enc_put_byte(arith_enc_state* s, uint32_t v) {
    if (v == 0xFF) {
        s->pending++;  // may still receive a carry
        return;
    }
    release_pending(s, v >> 8);
    s->pending = 1;
    s->cache_byte = static_cast<uint8_t>(v);
}

void arith_enc_put_bit(arith_enc_state* s, int p, int bit) {
    ZQ_ASSERT(s->range >= RANGE_MIN);
    uint32_t range0 = split(s->range, p);
    ZQ_ASSERT(range0 > 0);
    ZQ_ASSERT(range0 < s->range);
    encode(s, range0, bit);
}

void arith_enc_put_raw_bit(arith_enc_state* s, int bit) {
    ZQ_ASSERT(s->range >= RANGE_MIN);
    encode(s, s->range >> 1, bit);
}

int64_t arith_enc_flush(arith_enc_state* s) {
    // Below 0x10000 n would be 15 and val could have a set bit under bit 16, which is not written;
    // after the shift n is 23.
    if (s->range < 0x10000) shift_out(s);
    int n = floor_log2(s->range);
    ZQ_ASSERT(n >= RANGE_MIN_BITS && n <= (RANGE_MIN_BITS + 7));
    uint32_t mask = (1u << n) - 1;
    uint32_t val = (s->low + mask) & ~mask;  // low rounded up to a multiple of 2^n
    ZQ_ASSERT(val >= s->low && val < s->low + s->range);
    if ((val >> 16) == 0xFF) {
        s->pending++;
    } else {
        release_pending(s, val >> 24);
        s->pending = 1;
        s->cache_byte = static_cast<uint8_t>(val >> 16);
    }
    arith_enc_put_byte(s, 0);  // writes the held-back bytes; the cached 0 is never written
    if (s->buf_pos > 0) {
        s->write_func(s->opaque, s->buf, static_cast<int>(s->buf_pos));
        s->bytes_flushed += s->buf_pos;
        s->buf_pos = 0;
    }
    // The last byte counts only for its top 24 - n bits, the others being zeros: 3 bytes with n =
    // 20 give 24 + 4 - 8 = 20 bits.
    return s->bytes_flushed * 8 + (24 - n) - 8;
}

int64_t arith_enc_bit_count(const arith_enc_state* s) {
    return (s->buf_pos + s->bytes_flushed + s->pending) * 8 + (23 - floor_log2(s->range));
}

void arith_dec_init(arith_dec_state* s, uint8_t* buf, int buf_size, arith_read_func read_func,
                    void* opaque) {
    ZQ_ASSERT(buf_size >= 0);
    ZQ_ASSERT(buf_size >= 1 || read_func == nullptr);
    s->buf = buf;
    s->buf_size = buf_size;
    s->buf_pos = 0;
    s->read_func = read_func;
    s->opaque = opaque;
    s->at_eof = 0;
    if (read_func) {
        s->buf_len = 0;
        s->bytes_read = 0;
    } else {
        s->buf_len = buf_size;
        s->bytes_read = buf_size;
    }
    s->code = 0;
    for (int i = 0; i < 3; i++) s->code = (s->code << 8) | next_byte(s);
    s->range = 0xFF0000;
}

int arith_dec_get_bit(arith_dec_state* s, int p) {
    ZQ_ASSERT(s->range >= RANGE_MIN);
    uint32_t range0 = split(s->range, p);
    ZQ_ASSERT(range0 > 0);
    ZQ_ASSERT(range0 < s->range);
    return decode(s, range0);
}

int arith_dec_get_raw_bit(arith_dec_state* s) {
    ZQ_ASSERT(s->range >= RANGE_MIN);
    return decode(s, s->range >> 1);
}

int64_t arith_dec_bit_count(const arith_dec_state* s) {
    // Takes off the unread buffer bytes and the look-ahead held in code: right after
    // arith_dec_init this is 24 - 23 - 1 = 0.
    return (s->bytes_read - (s->buf_len - s->buf_pos)) * 8 - floor_log2(s->range) - 1;
}

// Halves [lo, lo + n) until one index is left. Symbol 3 of 5 codes 1, 1, 0 through [2, 5), [3, 5)
// and [3, 4).
void arith_put_symbol_probs(arith_enc_state* s, const float* probs, int n, int symbol) {
    ZQ_ASSERT(symbol >= 0 && symbol < n);
    int lo = 0;
    float total = 1.0f;
    while (n >= 2) {
        int half = n >> 1;
        float m = vec_sum_f32(probs + lo, half);
        int bit = symbol >= lo + half;
        arith_enc_put_bit(s, half_probability(m, total), bit);
        if (!bit) {
            n = half;
            total = m;
        } else {
            lo += half;
            n -= half;
            total -= m;
        }
    }
}

// Repeats the encoder's float operations in the same order; a probability off by one would split
// the range differently and derail the bits after it.
int arith_get_symbol_probs(arith_dec_state* s, const float* probs, int n) {
    int lo = 0;
    float total = 1.0f;
    while (n >= 2) {
        int half = n >> 1;
        float m = vec_sum_f32(probs + lo, half);
        int bit = arith_dec_get_bit(s, half_probability(m, total));
        if (!bit) {
            n = half;
            total = m;
        } else {
            lo += half;
            n -= half;
            total -= m;
        }
    }
    return lo;
}
