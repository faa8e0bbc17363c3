// The instruction set of the whole library: one kernel table for products,
// attention, normalisation, activations, conversions and the callers' own
// vector code (the FFT), chosen once at start from the CPU's features or the
// environment variable WZ_ISA, and switched by tests and benchmarks.
#pragma once

#include <string_view>

namespace wz {

// In order: each table runs on every processor that runs a higher one.
enum class Isa : int { scalar = 0, avx2 = 1, avx512 = 2, avx512bf16 = 3 };

// The tables this processor and its OS can run: all up to this one.
Isa cpu_isa();
// The highest table this program may use: cpu_isa(), or the table WZ_ISA
// names (a program started with WZ_ISA runs as on a processor whose best
// table is that one).
Isa best_isa();
// The table used unless one is forced: WZ_ISA's, else the best, but the plain
// AVX-512 table where the bf16 one would be slower (Intel processors).
Isa default_isa();
// The table in use.
Isa current_isa();
// Forces a table (clamped to best_isa()); returns the previous one.
Isa force_isa(Isa isa);

// "scalar", "avx2", "avx512", "avx512bf16": the names WZ_ISA and the
// benchmarks' --isa take.
const char* isa_name(Isa isa);
bool isa_from_name(std::string_view name, Isa* isa);

// Forces a table for the life of the object, then puts the previous one back.
class IsaScope {
public:
    explicit IsaScope(Isa isa) : prev_(force_isa(isa)) {}
    ~IsaScope() { force_isa(prev_); }
    IsaScope(const IsaScope&) = delete;
    IsaScope& operator=(const IsaScope&) = delete;

private:
    Isa prev_;
};

}  // namespace wz
