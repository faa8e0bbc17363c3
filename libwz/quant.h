// Internal: the quantized block formats bf8, bf4, bf3 and bf8l, and the
// scalar conversions between them and single precision.
//
// Every quantized matrix is cut into blocks of 32 consecutive elements along
// dimension 0; the blocks of one column (fixed index of dimension 1 and
// above) follow each other, and the columns follow each other without gaps.
// A column of n elements takes row_bytes(type, n) bytes; a column whose
// length is not a multiple of 32 ends with a partly used block whose unused
// values are zero. libwz/QUANT.md describes the byte layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wz::quant {

// Element type codes (the same numbers as the public WZ_TYPE_* codes).
enum : int {
    T_F32 = 0,
    T_BF16 = 1,
    T_F16 = 2,
    T_I8 = 3,
    T_I32 = 5,
    T_U8 = 6,
    T_BF8 = 11,
    T_BF4 = 12,
    T_BF3 = 13,
    T_BF8L_GPU = 14,
    T_BF8L_CPU = 15,
};

constexpr int kBlock = 32;  // values per block

// Bytes of one block: an f16 scale followed by the packed values.
constexpr int kBf8Bytes = 2 + 32;      // int8 q in [-127, 127]; x = d*q
constexpr int kBf4Bytes = 2 + 16;      // 4-bit v in [0, 15]; x = d*(v - 8)
constexpr int kBf3Bytes = 2 + 8 + 4;   // 3-bit v in [0, 7]; x = d*(v - 4)

bool is_quantized(int type);         // 11 to 15
bool is_float(int type);             // f32, bf16, f16
int block_bytes(int type);           // bytes of one 32-value block (quantized types)
// Bytes of a column of n elements of `type` (float, integer or quantized).
int64_t row_bytes(int type, int64_t n);

// Scalar half-precision helpers (round to nearest even).
float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);
float bf16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float f);

// Quantizes n values of src (one column) into dst, row_bytes(type, n) bytes.
// With search set, each block's scale is chosen among several candidates to
// minimise the squared error; without it, the block's largest magnitude
// fixes the scale.
void quantize_col(int type, const float* src, int64_t n, uint8_t* dst, bool search = true);
// Quantizes n_blocks whole blocks: x holds n_blocks * 32 values, dst gets
// n_blocks * block_bytes(type) bytes. Runs on the widest instruction set
// the CPU has (or the one forced by wz::mm::force_isa); every instruction
// set writes the same bytes as the scalar code.
void quantize_blocks(int type, const float* x, int64_t n_blocks, uint8_t* dst, bool search = true);
// Writes one block of `type` from its scale (f16 bits) and its 32 codes
// (in the code range of the type).
void pack_block(int type, uint16_t scale, const int8_t* q, uint8_t* blk);
// Dequantizes n values of one column of any float, integer or quantized type.
void dequantize_col(int type, const uint8_t* src, int64_t n, float* dst);
// Decodes one block (32 values) of a quantized type.
void dequantize_block(int type, const uint8_t* blk, float* dst);

// Converts a matrix of n0 x n1 columns between element types: src columns are
// src_col_bytes apart, dst columns row_bytes(dst_type, n0) apart.
void convert_cols(int src_type, const uint8_t* src, int64_t src_col_bytes, int dst_type,
                  uint8_t* dst, int64_t n0, int64_t n1, bool search = true);

// The vectorised quantizers (quant_kernels.inc), for quantize_blocks.
namespace avx2 {
void quantize_blocks(int type, const float* x, int64_t n_blocks, uint8_t* dst, bool search);
}
namespace avx512 {
void quantize_blocks(int type, const float* x, int64_t n_blocks, uint8_t* dst, bool search);
}

}  // namespace wz::quant
