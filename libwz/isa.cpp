// The choice of the instruction set: what the CPU reports and the OS has
// enabled, WZ_ISA, and what tests and benchmarks force.
#include "isa.h"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wz {

namespace {

constexpr const char* kNames[] = {"scalar", "avx2", "avx512", "avx512bf16"};

Isa detect_isa() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return Isa::scalar;
    const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28),
               f16c = c & (1u << 29);
    if (!(fma && osxsave && avx && f16c)) return Isa::scalar;
    unsigned xlo, xhi;
    __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    if ((xlo & 0x6) != 0x6) return Isa::scalar;  // SSE and AVX state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Isa::scalar;
    const bool avx2 = b & (1u << 5), f = b & (1u << 16), dq = b & (1u << 17),
               bw = b & (1u << 30), vl = b & (1u << 31);
    if (!avx2) return Isa::scalar;
    if (!(f && dq && bw && vl) || (xlo & 0xe0) != 0xe0) return Isa::avx2;  // opmask, zmm state
    unsigned a1 = 0, b1, c1, d1;
    __get_cpuid_count(7, 1, &a1, &b1, &c1, &d1);
    // Every processor with AVX512_BF16 has AVX512_VNNI, which that table's
    // integer kernels take too; one without it gets the plain table.
    const bool bf16 = a1 & (1u << 5), vnni = c & (1u << 11);
    return bf16 && vnni ? Isa::avx512bf16 : Isa::avx512;
}

bool intel_processor() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    return std::strcmp(vendor, "GenuineIntel") == 0;
}

struct State {
    Isa cpu, best, dflt;
    std::atomic<int> current;
};

// A WZ_ISA the program cannot honour ends it before it does any work: one
// line, status 1.
[[noreturn]] void refuse(const char* why, const char* name) {
    std::fprintf(stderr, "WZ_ISA: %s \"%s\" (", why, name);
    for (const char* n : kNames) std::fprintf(stderr, "%s%s", n == kNames[0] ? "" : ", ", n);
    std::fprintf(stderr, ")\n");
    std::_Exit(1);
}

State& state() {
    static State s = [] {
        const Isa cpu = detect_isa();
        Isa best = cpu;
        // The bf16 table gains nothing on Intel processors: their bf16 dot
        // product issues once per cycle and does the work of two f32
        // multiply-adds, which they issue twice per cycle, so the bf16
        // micro-kernel pays for its conversions (an AVX-512 BF16 Xeon, one
        // thread, 512 columns of a 2048 x 5632 bf4 matrix: 90 GFLOP/s with
        // it, 138 with the f32 kernel). AMD processors issue it as often as
        // their f32 multiply-adds.
        Isa dflt = cpu == Isa::avx512bf16 && intel_processor() ? Isa::avx512 : cpu;
        const char* env = std::getenv("WZ_ISA");
        if (env && *env) {
            Isa want;
            if (!isa_from_name(env, &want)) refuse("unknown kernel table", env);
            if (want > cpu) {
                std::fprintf(stderr, "WZ_ISA: this processor cannot run the kernel table \"%s\" (its best is %s)\n",
                             env, kNames[int(cpu)]);
                std::_Exit(1);
            }
            best = dflt = want;
        }
        return State{cpu, best, dflt, {int(dflt)}};
    }();
    return s;
}

// Read when the library loads, so that a wrong WZ_ISA ends the program at
// once, whatever it would have done first.
[[maybe_unused]] const bool g_checked = (state(), true);

}  // namespace

Isa cpu_isa() { return state().cpu; }
Isa best_isa() { return state().best; }
Isa default_isa() { return state().dflt; }
Isa current_isa() { return Isa(state().current.load(std::memory_order_relaxed)); }

Isa force_isa(Isa isa) {
    return Isa(state().current.exchange(int(std::clamp(isa, Isa::scalar, best_isa()))));
}

const char* isa_name(Isa isa) { return kNames[std::clamp(int(isa), 0, 3)]; }

bool isa_from_name(std::string_view name, Isa* isa) {
    for (int i = 0; i < 4; i++)
        if (name == kNames[i]) {
            *isa = Isa(i);
            return true;
        }
    return false;
}

}  // namespace wz
