// The example of the overview in wz.h, kept compiling and correct.
#include <gtest/gtest.h>

#include "wz.h"

TEST(WzExample, OverviewExampleRuns) {
    wz_context *ctx = wz_context_init(2);
    wz_device *cpu = wz_new_cpu_device(ctx);
    wz_tensor *a = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 3, 2);  // zero-filled
    wz_tensor_set_f32(a, 1.5f);                               // [keeps]
    wz_tensor *b = wz_add(wz_dup_tensor(a), wz_new_f32(cpu, 2.0f));
    float x = wz_get1_f32_1d(b, 5);                           // 3.5
    wz_free_tensor(a);
    wz_free_tensor(b);
    wz_context_end(ctx);
    EXPECT_EQ(x, 3.5f);
}
