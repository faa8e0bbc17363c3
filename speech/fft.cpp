// fft: plans, twiddle layouts and execution of the mixed-radix FFT.
#include "fft.h"

#include "fft_kernels.h"

fft_plan* fft_init(int, int) { return nullptr; }
int fft_exec(const fft_plan*, float*, float*, float*) { return -1; }
int fft_exec_inplace(const fft_plan*, float*) { return -1; }
int fft_exec_inplace_reverse(const fft_plan*, float*) { return -1; }
int fft_permute_scatter(const fft_plan*, float*, const float*) { return -1; }
int fft_permute_gather(const fft_plan*, float*, const float*) { return -1; }
const uint16_t* fft_get_perm16(const fft_plan* p) { return p ? p->perm16 : nullptr; }
const uint32_t* fft_get_perm32(const fft_plan* p) { return p ? p->perm32 : nullptr; }
const float* fft_get_twiddles(const fft_plan* p) { return p ? p->twiddles : nullptr; }
void fft_free(fft_plan*) {}
