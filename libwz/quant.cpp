// The quantized block formats: scalar quantization and dequantization.
#include "quant.h"
#include "matmul_kernels.h"
#include "wz_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace wz::quant {

bool is_quantized(int type) { return type >= T_BF8 && type <= T_BF8L_CPU; }
bool is_float(int type) { return type == T_F32 || type == T_BF16 || type == T_F16; }

int block_bytes(int type) {
    switch (type) {
    case T_BF8:
    case T_BF8L_GPU:
    case T_BF8L_CPU: return kBf8Bytes;
    case T_BF4: return kBf4Bytes;
    case T_BF3: return kBf3Bytes;
    default: return 0;
    }
}

int64_t row_bytes(int type, int64_t n) {
    switch (type) {
    case T_F32:
    case T_I32: return n * 4;
    case T_BF16:
    case T_F16: return n * 2;
    case T_I8:
    case T_U8: return n;
    default: return (n + kBlock - 1) / kBlock * block_bytes(type);
    }
}

// The library's scalar conversions (round to nearest even), kept out of line
// so that kernels built for other instruction sets call one shared copy.
float f16_to_f32(uint16_t h) { return wz_f16_to_f32(h); }
uint16_t f32_to_f16(float f) { return wz_f32_to_f16(f); }
float bf16_to_f32(uint16_t h) { return wz_bf16_to_f32(h); }
uint16_t f32_to_bf16(float f) { return wz_f32_to_bf16(f); }

namespace {

struct BlockFit {
    float d = 0;  // scale as stored (rounded through f16)
    int8_t q[kBlock] = {};
};

// Rounds a scale through f16, the precision it is stored in.
float round_scale(float d) { return f16_to_f32(f32_to_f16(d)); }

// The squared error of the levels q for scale d, summed in element order;
// the sum stops (and is returned as is) once it reaches `bound`: the terms
// are not negative, so the full sum would not be below it either.
double fit_error(const float* x, float d, int qmin, int qmax, int8_t* q, double bound) {
    float id = d != 0 ? 1.0f / d : 0.0f;
    // Rounding to nearest even by adding and taking away 1.5 * 2^23 (what
    // nearbyint gives in the default rounding mode; larger magnitudes stay
    // beyond the clamp), in a loop the compiler can vectorise.
    constexpr float kRound = 12582912.0f;
    float qf[kBlock];
    for (int i = 0; i < kBlock; i++) {
        const float v = x[i] * id;
        const float r = std::fabs(v) < 4194304.0f ? (v + kRound) - kRound : v;
        qf[i] = std::clamp(r, float(qmin), float(qmax));
    }
    double sq[kBlock];
    for (int i = 0; i < kBlock; i++) {
        const double e = double(x[i]) - double(d) * double(qf[i]);
        sq[i] = e * e;
    }
    double err = 0;
    for (int i = 0; i < kBlock; i += 8) {
        for (int j = i; j < i + 8; j++) err += sq[j];
        if (err >= bound) return err;
    }
    for (int i = 0; i < kBlock; i++) q[i] = int8_t(qf[i]);
    return err;
}

// Symmetric block fit with levels qmin..qmax. The candidate that maps the
// largest magnitude to qmin (the usual choice for these formats) is always
// tried, so the result is never worse than it.
BlockFit fit_block(const float* x, int qmin, int qmax, bool search) {
    BlockFit best;
    float amax = 0, mx = 0;
    for (int i = 0; i < kBlock; i++) {
        if (!(std::fabs(x[i]) <= amax)) {
            amax = std::fabs(x[i]);
            mx = x[i];
        }
    }
    if (amax == 0 || !std::isfinite(amax)) {
        if (!std::isfinite(amax)) {  // keep what can be kept: finite values only
            std::vector<float> y(x, x + kBlock);
            for (float& v : y)
                if (!std::isfinite(v)) v = 0;
            return fit_block(y.data(), qmin, qmax, search);
        }
        return best;
    }
    int8_t q[kBlock];
    double best_err = INFINITY;
    // A scale tried before gives the same error again: not better.
    float tried[40];
    int n_tried = 0;
    auto consider = [&](float d) {
        d = round_scale(std::clamp(d, -65504.0f, 65504.0f));  // the largest f16
        if (d == 0 || !std::isfinite(d)) return;
        for (int i = 0; i < n_tried; i++)
            if (tried[i] == d) return;
        if (n_tried < int(std::size(tried))) tried[n_tried++] = d;
        double e = fit_error(x, d, qmin, qmax, q, best_err);
        if (e < best_err) {
            best_err = e;
            best.d = d;
            std::memcpy(best.q, q, kBlock);
        }
    };
    if (qmax == 127) {
        consider(amax / 127.0f);
    } else {
        consider(mx / float(qmin));
    }
    if (search) {
        // Map the extreme value to other levels near the ends of the range.
        for (int t = -4; t <= 8; t++) {
            float den = float(qmin) + 0.125f * float(t);
            consider(mx / den);
            float denp = float(qmax) + 0.125f * float(t) - 0.5f;
            consider(mx / denp);
        }
        // Least-squares refinement of the scale for the chosen levels.
        for (int it = 0; it < 2; it++) {
            double sxq = 0, sqq = 0;
            for (int i = 0; i < kBlock; i++) {
                sxq += double(x[i]) * best.q[i];
                sqq += double(best.q[i]) * best.q[i];
            }
            if (sqq > 0) consider(float(sxq / sqq));
        }
    }
    return best;
}

float load_scale(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return f16_to_f32(h);
}

void quantize_block(int type, const float* x, uint8_t* blk, bool search) {
    int qmin = -127, qmax = 127;
    if (type == T_BF4) qmin = -8, qmax = 7;
    if (type == T_BF3) qmin = -4, qmax = 3;
    const BlockFit f = fit_block(x, qmin, qmax, search);
    pack_block(type, f32_to_f16(f.d), f.q, blk);
}

}  // namespace

void pack_block(int type, uint16_t scale, const int8_t* q, uint8_t* blk) {
    std::memcpy(blk, &scale, 2);
    switch (type) {
    case T_BF8:
    case T_BF8L_GPU:
    case T_BF8L_CPU: std::memcpy(blk + 2, q, kBlock); break;
    case T_BF4:
        for (int j = 0; j < 16; j++) blk[2 + j] = uint8_t((q[j] + 8) | (q[j + 16] + 8) << 4);
        break;
    case T_BF3: {
        uint32_t lo0 = 0, lo1 = 0, hi = 0;
        for (int e = 0; e < kBlock; e++) {
            uint32_t v = uint32_t(q[e] + 4);
            if (e < 16)
                lo0 |= (v & 3) << (2 * e);
            else
                lo1 |= (v & 3) << (2 * (e - 16));
            hi |= (v >> 2) << e;
        }
        std::memcpy(blk + 2, &lo0, 4);
        std::memcpy(blk + 6, &lo1, 4);
        std::memcpy(blk + 10, &hi, 4);
        break;
    }
    default: break;
    }
}

void quantize_blocks(int type, const float* x, int64_t n_blocks, uint8_t* dst, bool search) {
    if (!is_quantized(type) || n_blocks <= 0) return;
    switch (wz::mm::kernels().isa) {
    case wz::mm::Isa::avx512bf16:
    case wz::mm::Isa::avx512: avx512::quantize_blocks(type, x, n_blocks, dst, search); return;
    case wz::mm::Isa::avx2: avx2::quantize_blocks(type, x, n_blocks, dst, search); return;
    default: break;
    }
    const int bb = block_bytes(type);
    for (int64_t b = 0; b < n_blocks; b++) quantize_block(type, x + b * kBlock, dst + b * bb, search);
}

void dequantize_block(int type, const uint8_t* blk, float* dst) {
    float d = load_scale(blk);
    switch (type) {
    case T_BF8:
    case T_BF8L_GPU:
    case T_BF8L_CPU:
        for (int i = 0; i < kBlock; i++) dst[i] = d * float(int8_t(blk[2 + i]));
        break;
    case T_BF4:
        for (int j = 0; j < 16; j++) {
            dst[j] = d * float((blk[2 + j] & 15) - 8);
            dst[j + 16] = d * float((blk[2 + j] >> 4) - 8);
        }
        break;
    case T_BF3: {
        uint32_t lo0, lo1, hi;
        std::memcpy(&lo0, blk + 2, 4);
        std::memcpy(&lo1, blk + 6, 4);
        std::memcpy(&hi, blk + 10, 4);
        for (int e = 0; e < kBlock; e++) {
            uint32_t lo = e < 16 ? (lo0 >> (2 * e)) & 3 : (lo1 >> (2 * (e - 16))) & 3;
            uint32_t v = lo | ((hi >> e) & 1) << 2;
            dst[e] = d * float(int(v) - 4);
        }
        break;
    }
    default:
        for (int i = 0; i < kBlock; i++) dst[i] = 0;
        break;
    }
}

void quantize_col(int type, const float* src, int64_t n, uint8_t* dst, bool search) {
    // Whole blocks straight from src; a partly used last block padded with zeros.
    const int64_t whole = n / kBlock;
    quantize_blocks(type, src, whole, dst, search);
    if (const int64_t len = n - whole * kBlock; len > 0) {
        float x[kBlock] = {};
        std::memcpy(x, src + whole * kBlock, size_t(len) * 4);
        quantize_blocks(type, x, 1, dst + whole * block_bytes(type), search);
    }
}

void dequantize_col(int type, const uint8_t* src, int64_t n, float* dst) {
    switch (type) {
    case T_F32: std::memcpy(dst, src, size_t(n) * 4); return;
    case T_BF16:
    case T_F16:
        for (int64_t i = 0; i < n; i++) {
            uint16_t h;
            std::memcpy(&h, src + 2 * i, 2);
            dst[i] = type == T_BF16 ? bf16_to_f32(h) : f16_to_f32(h);
        }
        return;
    case T_I8:
        for (int64_t i = 0; i < n; i++) dst[i] = float(int8_t(src[i]));
        return;
    case T_U8:
        for (int64_t i = 0; i < n; i++) dst[i] = float(src[i]);
        return;
    case T_I32:
        for (int64_t i = 0; i < n; i++) {
            int32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            dst[i] = float(v);
        }
        return;
    default: break;
    }
    const int bb = block_bytes(type);
    for (int64_t i = 0; i < n; i += kBlock) {
        float x[kBlock];
        dequantize_block(type, src + (i / kBlock) * bb, x);
        std::memcpy(dst + i, x, size_t(std::min<int64_t>(kBlock, n - i)) * 4);
    }
}

static void store_col(int type, const float* src, int64_t n, uint8_t* dst, bool search) {
    switch (type) {
    case T_F32: std::memcpy(dst, src, size_t(n) * 4); return;
    case T_BF16:
    case T_F16:
        for (int64_t i = 0; i < n; i++) {
            uint16_t h = type == T_BF16 ? f32_to_bf16(src[i]) : f32_to_f16(src[i]);
            std::memcpy(dst + 2 * i, &h, 2);
        }
        return;
    case T_I8:
        for (int64_t i = 0; i < n; i++)
            dst[i] = uint8_t(int8_t(std::clamp(std::nearbyint(src[i]), -128.0f, 127.0f)));
        return;
    case T_U8:
        for (int64_t i = 0; i < n; i++)
            dst[i] = uint8_t(std::clamp(std::nearbyint(src[i]), 0.0f, 255.0f));
        return;
    case T_I32:
        for (int64_t i = 0; i < n; i++) {
            double v = std::clamp(double(std::nearbyint(src[i])), -2147483648.0, 2147483647.0);
            int32_t iv = std::isnan(v) ? 0 : int32_t(v);
            std::memcpy(dst + 4 * i, &iv, 4);
        }
        return;
    default: quantize_col(type, src, n, dst, search); return;
    }
}

void convert_cols(int src_type, const uint8_t* src, int64_t src_col_bytes, int dst_type,
                  uint8_t* dst, int64_t n0, int64_t n1, bool search) {
    const int64_t dst_col = row_bytes(dst_type, n0);
    const bool same_bytes = src_type == dst_type ||
                            ((src_type == T_BF8L_GPU || src_type == T_BF8L_CPU) &&
                             (dst_type == T_BF8L_GPU || dst_type == T_BF8L_CPU));
    if (same_bytes) {
        for (int64_t j = 0; j < n1; j++)
            std::memcpy(dst + j * dst_col, src + j * src_col_bytes, size_t(dst_col));
        return;
    }
    std::vector<float> tmp(size_t(n0) + kBlock);
    for (int64_t j = 0; j < n1; j++) {
        dequantize_col(src_type, src + j * src_col_bytes, n0, tmp.data());
        store_col(dst_type, tmp.data(), n0, dst + j * dst_col, search);
    }
}

}  // namespace wz::quant
