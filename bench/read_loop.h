// The memory-read loop the benchmarks set weight-reading rates beside.
#pragma once

// Bytes per second of `threads` threads each summing their part of a 1 GiB
// buffer with 256-bit loads (plain 64-bit loads without AVX2): the best of
// three passes.
double read_loop_bandwidth(int threads);
