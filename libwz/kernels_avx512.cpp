// The kernels for AVX-512 (F, BW, DQ, VL). kernels_avx512bf16.cpp compiles
// the same kernels for processors with AVX512_BF16 and AVX512_VNNI.
#define WZK_NS avx512
#define WZK_MR 32
#define WZK_NR 12
#define WZK_GEMV_NB 8
#define WZK_FEW_NC 8
#include "kernels_impl.inc"
#include "kernels_few.inc"
#include "kernels_int8.inc"

namespace wz::mm {

const Kernels* avx512_kernels_plain() {
    static const Kernels k = {Isa::avx512, "avx512", WZK_MR, WZK_NR, WZK_GEMV_NB, 256, 0,
                              avx512::gemv_mixed, avx512::gemv_acc, avx512::gemv_t, avx512::pack_a_mixed,
                              avx512::pack_at, avx512::kernel_f32, nullptr, nullptr, avx512::gemv_few_mixed,
                              avx512::gemv_acc_few, nullptr, 1u << kBf4Quads | 1u << kBf8Quads, 0, true};
    return &k;
}

}  // namespace wz::mm
