// Range coder and symbol coder: round trips through every buffering mode,
// bit counts, coded size against the entropy bound, carries, zero masses.
#include "arith.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

int append_to_vector(void* opaque, const uint8_t* buf, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(opaque);
    EXPECT_GT(n, 0);
    out->insert(out->end(), buf, buf + n);
    return 0;
}

// Feeds a byte vector in pieces of at most `chunk` bytes.
struct Reader {
    const std::vector<uint8_t>* data;
    size_t pos;
    int chunk;
};

int read_from_vector(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<Reader*>(opaque);
    size_t n = std::min({static_cast<size_t>(size), static_cast<size_t>(r->chunk),
                         r->data->size() - r->pos});
    std::copy_n(r->data->begin() + static_cast<std::ptrdiff_t>(r->pos), n, buf);
    r->pos += n;
    return static_cast<int>(n);
}

// One coded bit: with p in 1..32767, or raw when p == 0.
struct Op {
    int p;
    int bit;
};

std::vector<Op> random_ops(std::mt19937& rng, size_t count) {
    std::vector<Op> ops(count);
    int mode = static_cast<int>(rng() % 3);
    for (Op& op : ops) {
        uint32_t r = rng();
        switch (r % 8) {
        case 0: op.p = 0; break;                                  // raw
        case 1: op.p = 1 + static_cast<int>(rng() % 4); break;    // extremes
        case 2: op.p = 32767 - static_cast<int>(rng() % 4); break;
        default: op.p = 1 + static_cast<int>(rng() % 32767); break;
        }
        double p0 = op.p ? op.p / 32768.0 : 0.5;
        double u = (rng() & 0xFFFFFF) / double(1 << 24);
        if (mode == 0) op.bit = u >= p0;            // bits follow the model
        else if (mode == 1) op.bit = u < p0;        // bits against the model
        else op.bit = static_cast<int>(rng() & 1);
    }
    return ops;
}

struct Encoded {
    std::vector<uint8_t> bytes;
    int64_t flush_bits;
    std::vector<int64_t> counts;  // encoder bit count after each op
};

Encoded encode(const std::vector<Op>& ops, int buf_size) {
    Encoded e;
    std::vector<uint8_t> buf(static_cast<size_t>(buf_size));
    arith_enc_state s;
    arith_enc_init(&s, buf.data(), buf_size, append_to_vector, &e.bytes);
    for (const Op& op : ops) {
        if (op.p) arith_enc_put_bit(&s, op.p, op.bit);
        else arith_enc_put_raw_bit(&s, op.bit);
        e.counts.push_back(arith_enc_bit_count(&s));
    }
    e.flush_bits = arith_enc_flush(&s);
    return e;
}

// Decodes ops.size() bits, from memory (chunk 0) or through the read
// callback in pieces of `chunk` bytes into a buffer of buf_size bytes.
void expect_decodes(const Encoded& e, const std::vector<Op>& ops, int chunk, int buf_size) {
    SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", buffer " << buf_size);
    std::vector<uint8_t> copy = e.bytes;
    std::vector<uint8_t> buf(static_cast<size_t>(buf_size));
    Reader reader{&e.bytes, 0, chunk};
    arith_dec_state d;
    if (chunk == 0) arith_dec_init(&d, copy.data(), static_cast<int>(copy.size()), nullptr, nullptr);
    else arith_dec_init(&d, buf.data(), buf_size, read_from_vector, &reader);
    EXPECT_EQ(arith_dec_bit_count(&d), 0);
    for (size_t i = 0; i < ops.size(); i++) {
        int bit = ops[i].p ? arith_dec_get_bit(&d, ops[i].p) : arith_dec_get_raw_bit(&d);
        ASSERT_EQ(bit, ops[i].bit) << "at bit " << i;
        ASSERT_EQ(arith_dec_bit_count(&d), e.counts[i]) << "at bit " << i;
    }
}

TEST(Arith, FreshEncoderFlushesOneZeroByte) {
    std::vector<uint8_t> out;
    uint8_t buf[4];
    arith_enc_state s;
    arith_enc_init(&s, buf, sizeof buf, append_to_vector, &out);
    EXPECT_EQ(arith_enc_bit_count(&s), 0);
    EXPECT_EQ(arith_enc_flush(&s), 1);
    EXPECT_EQ(out, std::vector<uint8_t>({0x00}));
}

TEST(Arith, RoundTripsThroughEveryBufferSize) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 24; trial++) {
        SCOPED_TRACE(trial);
        std::vector<Op> ops = random_ops(rng, trial < 4 ? static_cast<size_t>(trial) : 1 + rng() % 5000);
        Encoded reference = encode(ops, 4096);
        // The stream's length: whole bytes, and the returned bit count within the last byte.
        EXPECT_LE(reference.flush_bits, static_cast<int64_t>(reference.bytes.size()) * 8);
        EXPECT_GT(reference.flush_bits, static_cast<int64_t>(reference.bytes.size()) * 8 - 8);
        if (!ops.empty()) {
            EXPECT_LE(reference.counts.back(), reference.flush_bits + 24);
        }
        for (int buf_size : {1, 2, 3, 16, 4096}) {
            Encoded e = encode(ops, buf_size);
            EXPECT_EQ(e.bytes, reference.bytes) << "buffer " << buf_size;
            EXPECT_EQ(e.flush_bits, reference.flush_bits);
            EXPECT_EQ(e.counts, reference.counts);
        }
        expect_decodes(reference, ops, 0, 0);
        for (int chunk : {1, 2, 16, 4096}) expect_decodes(reference, ops, chunk, std::max(chunk, 16));
        expect_decodes(reference, ops, 5, 3);  // the callback is asked for at most the buffer size
    }
}

// The coded length is the sum of -log2 of the probabilities of the coded
// bits, give or take the final byte and the rounding of each split (which
// shortens one side and lengthens the other).
TEST(Arith, CodedSizeIsNearTheEntropyBound) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 8; trial++) {
        SCOPED_TRACE(trial);
        std::vector<Op> ops = random_ops(rng, 20000);
        double ideal = 0;
        for (const Op& op : ops) {
            double p0 = op.p ? op.p / 32768.0 : 0.5;
            ideal -= std::log2(op.bit ? 1 - p0 : p0);
        }
        Encoded e = encode(ops, 64);
        double bits = static_cast<double>(e.flush_bits);
        EXPECT_GE(bits, ideal * 0.9995 - 24);
        EXPECT_LE(bits, ideal * 1.0005 + 24) << "ideal " << ideal;
    }
}

// Held-back bytes: 0xFF bytes wait behind the cached byte until it is known
// whether a carry turns them into 0x00.
TEST(Arith, CarryRunsThroughHeldBackBytes) {
    struct Case {
        std::vector<uint32_t> put;
        std::vector<uint8_t> written;
    };
    const Case cases[] = {
        {{0x12, 0xFF, 0xFF, 0xFF, 0x105, 0x07}, {0x13, 0x00, 0x00, 0x00, 0x05}},
        {{0x12, 0xFF, 0xFF, 0xFF, 0x05, 0x07}, {0x12, 0xFF, 0xFF, 0xFF, 0x05}},
        {{0x12, 0x134, 0x07}, {0x13, 0x34}},
        {{0x12, 0xFF, 0x1FF, 0x07}, {0x13, 0x00, 0xFF}},  // 0x1FF: 0xFF with a carry
        {{0xFE, 0xFF}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        uint8_t buf[2];
        arith_enc_state s;
        arith_enc_init(&s, buf, sizeof buf, append_to_vector, &out);
        for (uint32_t v : c.put) arith_enc_put_byte(&s, v);
        out.insert(out.end(), buf, buf + s.buf_pos);
        EXPECT_EQ(out, c.written);
    }
}

// A long run of bits whose interval sits just below a byte boundary keeps
// 0xFF bytes pending; the stream still decodes.
TEST(Arith, LongPendingRunDecodes) {
    std::vector<Op> ops;
    for (int i = 0; i < 3000; i++) ops.push_back({16384, 1});       // low climbs towards 1.0
    for (int i = 0; i < 3000; i++) ops.push_back({32767, i % 7 == 0});
    Encoded e = encode(ops, 16);
    expect_decodes(e, ops, 0, 0);
    expect_decodes(e, ops, 16, 16);
}

TEST(Arith, ReadingPastTheEndGivesZeros) {
    std::vector<uint8_t> empty;
    arith_dec_state d;
    arith_dec_init(&d, empty.data(), 0, nullptr, nullptr);
    for (int i = 0; i < 100; i++) EXPECT_EQ(arith_dec_get_raw_bit(&d), 0);
    // Eight raw bits take one byte: the three bytes of the start, then twelve.
    EXPECT_EQ(d.bytes_read, 15);
    EXPECT_EQ(arith_dec_bit_count(&d), 100);
}

// Symbol coding: the index is coded by halving the vector.
std::vector<uint8_t> encode_symbols(const std::vector<float>& probs, const std::vector<int>& symbols,
                                    int64_t* bits) {
    std::vector<uint8_t> out;
    uint8_t buf[32];
    arith_enc_state s;
    arith_enc_init(&s, buf, sizeof buf, append_to_vector, &out);
    for (int sym : symbols)
        arith_put_symbol_probs(&s, probs.data(), static_cast<int>(probs.size()), sym);
    *bits = arith_enc_flush(&s);
    return out;
}

std::vector<int> decode_symbols(std::vector<uint8_t> bytes, const std::vector<float>& probs,
                                size_t count) {
    arith_dec_state d;
    arith_dec_init(&d, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
    std::vector<int> out;
    for (size_t i = 0; i < count; i++)
        out.push_back(arith_get_symbol_probs(&d, probs.data(), static_cast<int>(probs.size())));
    return out;
}

TEST(ArithSymbols, RoundTripNearEntropy) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; trial++) {
        SCOPED_TRACE(trial);
        int n = 2 + static_cast<int>(rng() % 300);
        std::vector<float> probs(static_cast<size_t>(n));
        double sum = 0;
        for (float& p : probs) {
            double u = (rng() % 10000 + 1) / 10000.0;
            p = static_cast<float>(u * u * u);
            sum += p;
        }
        for (float& p : probs) p = static_cast<float>(p / sum);
        std::discrete_distribution<int> pick(probs.begin(), probs.end());
        std::vector<int> symbols(2000);
        double ideal = 0;
        double mass = 0;
        for (float p : probs) mass += p;
        for (int& sym : symbols) {
            sym = pick(rng);
            ideal -= std::log2(probs[static_cast<size_t>(sym)] / mass);
        }
        int64_t bits;
        std::vector<uint8_t> bytes = encode_symbols(probs, symbols, &bits);
        EXPECT_EQ(decode_symbols(bytes, probs, symbols.size()), symbols);
        // Each halving step rounds its probability to 15 bits.
        EXPECT_LE(static_cast<double>(bits), ideal * 1.01 + 64) << "ideal " << ideal;
        EXPECT_GE(static_cast<double>(bits), ideal * 0.99 - 64) << "ideal " << ideal;
    }
}

TEST(ArithSymbols, SingleSymbolCodesNothing) {
    const std::vector<float> probs = {1.0f};
    int64_t bits;
    std::vector<uint8_t> bytes = encode_symbols(probs, {0, 0, 0}, &bits);
    EXPECT_EQ(bits, 1);
    EXPECT_EQ(bytes, std::vector<uint8_t>({0x00}));
    EXPECT_EQ(decode_symbols(bytes, probs, 3), std::vector<int>({0, 0, 0}));
}

// Zero, negative, NaN and infinite masses give no number for a step's
// probability; they still code and decode, every symbol included.
TEST(ArithSymbols, DegenerateMassesStillRoundTrip) {
    const float inf = INFINITY;
    const float nan = NAN;
    const std::vector<std::vector<float>> vectors = {
        {0, 0, 0, 0},
        {0, 0, 1, 0},
        {1, 0, 0, 0, 0, 0, 0},
        {0.5f, 0.5f, 0, 0, 0},
        {-1, 2, -3, 4},
        {nan, 1, 1, nan, 0},
        {inf, 1, 0, inf},
        {1e-30f, 1e-30f, 1e30f},
        {1e30f, 1e30f, 1e-30f, 0},
    };
    for (const auto& probs : vectors) {
        SCOPED_TRACE(probs.size());
        std::vector<int> symbols;
        for (int rep = 0; rep < 3; rep++)
            for (int i = 0; i < static_cast<int>(probs.size()); i++) symbols.push_back(i);
        int64_t bits;
        std::vector<uint8_t> bytes = encode_symbols(probs, symbols, &bits);
        EXPECT_EQ(decode_symbols(bytes, probs, symbols.size()), symbols);
        // A step's probability is at least 1/32768 for either half.
        EXPECT_LE(bits, static_cast<int64_t>(symbols.size()) * 15 * 4 + 24);
    }
}

TEST(ArithDeathTest, BrokenPreconditions) {
    std::vector<uint8_t> out;
    uint8_t buf[4];
    arith_enc_state s;
    EXPECT_DEATH(arith_enc_init(&s, buf, 0, append_to_vector, &out), "assertion failed");
    arith_enc_init(&s, buf, sizeof buf, append_to_vector, &out);
    EXPECT_DEATH(arith_enc_put_bit(&s, 0, 0), "assertion failed: range0 > 0");
    EXPECT_DEATH(arith_enc_put_bit(&s, 32768, 0), "assertion failed: range0 < s->range");
    const float probs[3] = {1, 1, 1};
    EXPECT_DEATH(arith_put_symbol_probs(&s, probs, 3, 3), "assertion failed");
    EXPECT_DEATH(arith_put_symbol_probs(&s, probs, 3, -1), "assertion failed");
}

}  // namespace
