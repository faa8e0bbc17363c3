// One instruction set for the whole library, set by WZ_ISA or forced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "isa.h"
#include "matmul_kernels.h"
#include "nn_kernels.h"

namespace {

// Checks that one choice of instruction set reaches the library's kernel tables, whether it is
// forced by a scope inside the process or named in the environment. The first two tests run in
// this process; the death tests start a new one for each setting and read the result from its exit
// code and error output.
const wz::Isa kAll[] = {wz::Isa::scalar, wz::Isa::avx2, wz::Isa::avx512, wz::Isa::avx512bf16};

}  // namespace

TEST(Isa, OneSwitchChoosesEveryKernelTable) {
    for (wz::Isa isa : kAll) {
        if (isa > wz::best_isa()) continue;
        wz::IsaScope scope(isa);
        SCOPED_TRACE(wz::isa_name(isa));
        EXPECT_EQ(wz::current_isa(), isa);
        EXPECT_EQ(wz::mm::kernels().isa, isa);
        // The nn kernels have no table above avx512, so avx512bf16 is expected to give avx512
        // here.
        EXPECT_EQ(wz::nn::current_isa(), std::min(isa, wz::Isa::avx512));
    }
    // Above what the program may use: clamped.
    wz::IsaScope scope(wz::Isa::avx512bf16);
    EXPECT_EQ(wz::current_isa(), wz::best_isa());
}

TEST(Isa, NamesRoundTrip) {
    for (wz::Isa isa : kAll) {
        wz::Isa back;
        ASSERT_TRUE(wz::isa_from_name(wz::isa_name(isa), &back));
        EXPECT_EQ(back, isa);
    }
    wz::Isa unused;
    // Names match exactly: case, a missing suffix and a trailing space all count.
    for (const char* bad : {"", "AVX2", "avx", "avx512+bf16", "avx2 "}) EXPECT_FALSE(wz::isa_from_name(bad, &unused)) << bad;
}

// WZ_ISA is read when the library loads: the death tests re-run this binary
// with the variable set.
class IsaEnvironmentDeathTest : public testing::Test {
protected:
    // The threadsafe style starts the binary afresh instead of only forking, so the library loads
    // again and sees the variable.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { unsetenv("WZ_ISA"); }
};

TEST_F(IsaEnvironmentDeathTest, NamesATableForTheWholeProgram) {
    for (wz::Isa isa : kAll) {
        if (isa > wz::cpu_isa()) continue;
        setenv("WZ_ISA", wz::isa_name(isa), 1);
        // The child can report only through its exit code, so the four conditions fold into 0 or
        // 2.
        EXPECT_EXIT(std::exit(wz::current_isa() == isa && wz::default_isa() == isa && wz::best_isa() == isa &&
                                      wz::mm::kernels().isa == isa
                                  ? 0
                                  : 2),
                    testing::ExitedWithCode(0), "")
            << wz::isa_name(isa);
    }
}

TEST_F(IsaEnvironmentDeathTest, UnknownOrMissingTableIsRefusedInOneLine) {
    setenv("WZ_ISA", "avx3", 1);
    // Exit code 0 is reached only if loading did not refuse the name, and then fails the expected
    // 1.
    EXPECT_EXIT(std::exit(0), testing::ExitedWithCode(1),
                "^WZ_ISA: unknown kernel table \"avx3\" \\(scalar, avx2, avx512, avx512bf16\\)\n$");
    if (wz::cpu_isa() < wz::Isa::avx512bf16) {
        setenv("WZ_ISA", "avx512bf16", 1);
        EXPECT_EXIT(std::exit(0), testing::ExitedWithCode(1),
                    "^WZ_ISA: this processor cannot run the kernel table \"avx512bf16\" \\(its best is [a-z0-9]+\\)\n$");
    }
}
