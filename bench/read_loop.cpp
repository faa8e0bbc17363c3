// The memory-read loop the benchmarks set weight-reading rates beside.
#include "read_loop.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The steady clock never runs backwards, so the difference of two calls is a valid elapsed time in
// seconds.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Four accumulators take 16 words a turn, so successive additions need not wait on one register. p
// must be 32-byte aligned for the aligned loads, and words past the last multiple of 16 are not
// summed.
__attribute__((target("avx2"))) uint64_t sum_avx2(const uint64_t* p, int64_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (int64_t i = 0; i + 16 <= n; i += 16) {
        a = _mm256_add_epi64(a, _mm256_load_si256((const __m256i*)(p + i)));
        b = _mm256_add_epi64(b, _mm256_load_si256((const __m256i*)(p + i + 4)));
        c = _mm256_add_epi64(c, _mm256_load_si256((const __m256i*)(p + i + 8)));
        d = _mm256_add_epi64(d, _mm256_load_si256((const __m256i*)(p + i + 12)));
    }
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    uint64_t r[4];
    _mm256_storeu_si256((__m256i*)r, a);
    return r[0] + r[1] + r[2] + r[3];
}

uint64_t sum_plain(const uint64_t* p, int64_t n) {
    uint64_t a = 0, b = 0;
    for (int64_t i = 0; i + 1 < n; i += 2) {
        a += p[i];
        b += p[i + 1];
    }
    return a + b;
}

}  // namespace

double read_loop_bandwidth(int threads) {
    const int64_t n = (int64_t)1 << 27;  // 1 GiB of 8-byte words
    uint64_t* buf = (uint64_t*)aligned_alloc(64, (size_t)n * 8);
    // Writing every byte first makes the system back the buffer with real pages before the timed
    // passes.
    memset(buf, 1, (size_t)n * 8);
    const bool avx2 = __builtin_cpu_supports("avx2");
    std::atomic<uint64_t> sink{0};
    double best = 0;
    for (int rep = 0; rep < 3; rep++) {
        const double t = now_s();
        std::vector<std::thread> pool;
        // Rounding down to 16 words fits the unrolled loop and keeps each slice aligned: 3 threads
        // get 44739232 words each, not 44739242. threads must be at least 1.
        const int64_t per = n / threads / 16 * 16;
        for (int k = 0; k < threads; k++)
            pool.emplace_back([&, k] {
                const uint64_t* p = buf + per * k;
                // Adding to the shared sink keeps the sums in use, so the compiler cannot drop the
                // loads.
                sink += avx2 ? sum_avx2(p, per) : sum_plain(p, per);
            });
        for (auto& th : pool) th.join();
        best = std::max(best, (double)per * threads * 8 / (now_s() - t));
    }
    free(buf);
    return best;
}
