// The kernels for AVX-512 (F, BW, DQ, VL); the bf16 dot-product kernels are
// in kernels_avx512bf16.cpp and join the table when the CPU has AVX512_BF16.
#define WZK_NS avx512
#define WZK_MR 32
#define WZK_NR 12
#define WZK_GEMV_NB 8
#define WZK_FEW_NC 8
#include "kernels_impl.inc"
#include "kernels_few.inc"

namespace wz::mm {

namespace avx512bf16 {
void pairs_a(const float* A, int64_t kc, int mr, uint32_t* dst);
void kernel(const uint32_t* A2, const uint32_t* B2, int64_t kc, float* C, int64_t ldc);
}  // namespace avx512bf16

const Kernels* avx512_kernels(bool bf16) {
    static const Kernels k = {Isa::avx512, "avx512", WZK_MR, WZK_NR, WZK_GEMV_NB, 256, 0,
                              avx512::gemv, avx512::gemv_acc, avx512::gemv_t, avx512::pack_a, avx512::pack_at,
                              avx512::kernel_f32, nullptr, nullptr, avx512::gemv_few};
    static const Kernels kb = {Isa::avx512bf16, "avx512bf16", WZK_MR, WZK_NR, WZK_GEMV_NB, 256,
                               512, avx512::gemv, avx512::gemv_acc, avx512::gemv_t, avx512::pack_a,
                               avx512::pack_at, avx512::kernel_f32, avx512bf16::pairs_a,
                               avx512bf16::kernel, avx512::gemv_few};
    return bf16 ? &kb : &k;
}

}  // namespace wz::mm
