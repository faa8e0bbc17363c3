// fft_kernels: butterfly kernels of every radix, direction and stage kind.
#include "fft_kernels.h"

const int fft_radix_table[8] = {0, 8, 4, 2, 3, 5, 7, 0};
int fft_radix_code(int radix) {
    for (int c = 1; c < 7; c++)
        if (fft_radix_table[c] == radix) return c;
    return 0;
}
fft_kernel* const fft_kernels[FFT_N_GROUPS][FFT_N_SLOTS] = {};
