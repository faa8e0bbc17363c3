// The kernels for AVX2 with FMA and F16C.
#define WZK_NS avx2
// Has to divide 32: gemm_tiles cuts each packed unit of 32 rows into 32 / 16 = 2 strips, the
// second starting kc * 16 floats into the unit.
#define WZK_MR 16
#define WZK_NR 6
// Caps a strided gemv call at 32 * 2 = 64 rows.
#define WZK_GEMV_NB 2
#define WZK_FEW_NC 2
#include "kernels_impl.inc"
#include "kernels_few.inc"
#include "kernels_int8.inc"

namespace wz::mm {

const Kernels* avx2_kernels() {
    static const Kernels k = {Isa::avx2, "avx2", WZK_MR, WZK_NR, WZK_GEMV_NB, 256, 0,
                              avx2::gemv_mixed, avx2::gemv_acc, avx2::gemv_t_mixed, avx2::pack_a_mixed, avx2::pack_at,
                              avx2::kernel_f32, nullptr, nullptr, avx2::gemv_few_mixed, avx2::gemv_acc_few, avx2::gemv_t_few_i8,
                              1u << quant::T_BF4 | 1u << kBf4Quads | 1u << kBf8Quads | 1u << quant::T_BF8L_GPU | 1u << quant::T_BF8L_CPU,
                              1u << quant::T_BF4 | 1u << kBf4Quads, true};
    return &k;
}

}  // namespace wz::mm
