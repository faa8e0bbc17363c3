// Contexts, devices, memory, handles, views and the checked mode.
#include <atomic>
#include <cstdio>
#include <set>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "wz_impl.h"
#include "wz_test_util.h"

using wzt::Ctx;

using CoreTest = Ctx;

// The refusal is a null device plus a text in wz_last_error, not an exit; the context is still
// ended normally.
TEST(WzContext, CudaIsRefusedWithAMessage) {
    wz_context *ctx = wz_context_init(1);
    EXPECT_EQ(wz_new_cuda_device(ctx, 0), nullptr);
    EXPECT_NE(std::string(wz_last_error()).find("no CUDA device is available"), std::string::npos);
    wz_context_end(ctx);
}

TEST(WzContext, AvailableThreadsAndCounts) {
    EXPECT_GE(wz_get_n_available_threads(), 1);
    wz_context *ctx = wz_context_init(0);
    // Asking for 0 threads gives a context with one.
    EXPECT_EQ(wz_context_get_n_threads(ctx), 1);
    wz_context_end(ctx);
}

// Limits this process's address space to 32 MB above its current size
// (ends it with status 3 where that cannot be done).
static void limit_address_space_to_32_mb_more() {
    // The first number in statm is the size of the address space in pages. If it cannot be read,
    // pages stays 0 and the check at the end exits with status 3 instead of setting a limit that
    // is too small.
    long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // With 10000 pages of 4096 bytes the limit is 40960000 + 33554432 = 74514432 bytes.
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(32) << 20);
    // The hard limit is lowered along with the soft one, so an ordinary process cannot raise it
    // again. Call this just in a process that is about to end, such as the child of a death test.
    const struct rlimit r = {limit, limit};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &r) != 0) std::exit(3);
}

// Threads the system will not start end the program with a message (never
// an exception through the C interface).  The address space is limited so
// that the stacks of 64 threads do not fit.
static void start_threads_in_small_address_space() {
    limit_address_space_to_32_mb_more();
    wz_context_init(64);
    // Reached if the threads did start. Status 2 keeps that apart from the expected 1 and from the
    // 3 of a limit that could not be set.
    std::exit(2);
}

TEST(WzContext, ThreadsThatCannotStartAreAClearError) {
    // EXPECT_EXIT runs the function in a child process, so neither the memory limit nor the exit
    // touches the other tests.
    EXPECT_EXIT(start_threads_in_small_address_space(), testing::ExitedWithCode(1),
                "libwz: cannot start 64 threads: ");
}

// Heap that runs out (the address space limited to 32 MB above its current
// size, then 64 MB of tensor storage asked for): the hook runs first, then
// the message, status 1.
static void allocate_in_small_address_space(size_t size) {
    limit_address_space_to_32_mb_more();
    // The hook writes to stderr, the same stream as the library's message, so the test can check
    // the order of the two.
    wz_set_out_of_memory_hook([] { std::fputs("the hook\n", stderr); });
    wz_large_free(wz_large_alloc(size), size);
    std::exit(2);
}

TEST(WzMemory, OutOfMemoryHookRunsBeforeTheMessage) {
#if ZQ_SANITIZE
    GTEST_SKIP() << "the sanitizer's allocator reports a failed allocation itself";
#endif
    // The pattern is anchored at both ends: the hook's line must come first and nothing else may
    // be printed. 64 << 20 is the 67108864 in the message.
    EXPECT_EXIT(allocate_in_small_address_space(size_t(64) << 20), testing::ExitedWithCode(1),
                "^the hook\nlibwz: out of memory \\(67108864 bytes\\)\n$");
}

// A size that rounds up past the largest one is refused, not turned into a
// 64-byte block.
TEST(WzMemory, SizesNearTheLargestAreRefused) {
    // SIZE_MAX - 62 is the smallest size for which adding 63, as in rounding up to 64, wraps
    // around: the sum is exactly 0. The message must name the size asked for, not the rounded one.
    for (size_t n : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 62})
        EXPECT_EXIT(wz_malloc(n), testing::ExitedWithCode(1), "libwz: out of memory \\(" + std::to_string(n) + " bytes\\)")
            << n;
}

TEST(WzMemory, MallocIsAlignedZeroedAndFreeCompatible) {
    // Size 0 must also give a pointer that can be freed, and 33 is a size that is not a multiple
    // of the alignment.
    for (size_t n : {size_t(0), size_t(1), size_t(33), size_t(4096)}) {
        void *p = wz_malloc(n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        wz_free(p);
        unsigned char *z = static_cast<unsigned char *>(wz_mallocz(n));
        for (size_t i = 0; i < n; i++) ASSERT_EQ(z[i], 0);
        free(z); // the standard free releases it as well
    }
    wz_free(nullptr);
}

TEST_F(CoreTest, DeviceAccountingTracksCurrentAndPeak) {
    // Sizes are compared with this starting value, so storage that already exists on the device
    // does not matter.
    int64_t before = wz_get_allocated_memory_size(cpu);
    wz_tensor *a = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 100, 10); // 4000 bytes
    wz_tensor *b = wz_new_tensor_1d(cpu, WZ_TYPE_BF16, 500);    // 1000 bytes
    EXPECT_EQ(wz_get_allocated_memory_size(cpu) - before, 5000);
    EXPECT_EQ(wz_tensor_get_buffer_size(a), 4000);
    wz_free_tensor(a);
    EXPECT_EQ(wz_get_allocated_memory_size(cpu) - before, 1000);
    // Freeing a must not lower the peak. The check is "at least" because an earlier peak may have
    // been higher.
    EXPECT_GE(wz_get_max_allocated_memory_size(cpu, 1), before + 5000);
    // flags 0 restarts the peak from the current size.
    wz_get_max_allocated_memory_size(cpu, 0);
    EXPECT_EQ(wz_get_max_allocated_memory_size(cpu, 1), wz_get_allocated_memory_size(cpu));
    wz_free_tensor(b);
}

TEST_F(CoreTest, ConstructorsZeroFillAndCarryShape) {
    wz_tensor *t = wz_new_tensor_4d(cpu, WZ_TYPE_F16, 3, 4, 5, 2);
    EXPECT_EQ(wz_tensor_get_n_dims(t), 4);
    EXPECT_EQ(wz_tensor_get_dim(t, 2), 5);
    // A dimension past the last one reads as 1 and is not an error.
    EXPECT_EQ(wz_tensor_get_dim(t, 7), 1);
    EXPECT_EQ(wz_tensor_get_item_type(t), WZ_TYPE_F16);
    for (double v : wzt::values(t)) ASSERT_EQ(v, 0.0);
    wz_tensor *u = wz_new_tensor_from_tensor(t);
    EXPECT_TRUE(wz_same_shape(t, u));
    EXPECT_EQ(wz_tensor_get_item_type(u), WZ_TYPE_F16);
    wz_tensor *c = wz_new_f32_from_tensor(t, 2.5f);
    // The new scalar takes its type from t, although the function name says f32. 2.5 is exact in
    // f16, so the next check can demand equality.
    EXPECT_EQ(wz_tensor_get_item_type(c), WZ_TYPE_F16);
    EXPECT_EQ(wz_get_scalar_f32(c), 2.5f);
    wz_tensor *s = wz_new_f32(cpu, -1.25f);
    EXPECT_EQ(wz_tensor_get_item_type(s), WZ_TYPE_F32);
    EXPECT_EQ(wz_get_scalar_f32(s), -1.25f);
    for (wz_tensor *x : {t, u, c, s}) wz_free_tensor(x);
}

TEST_F(CoreTest, ViewsShareStorageWriteThroughAndOutliveTheSource) {
    wz_tensor *t = wzt::make(cpu, WZ_TYPE_F32, {4, 3}, [](int64_t i) { return double(i); });
    // A column has 4 elements, so column 1 begins at element 4 of the storage.
    wz_tensor *col = wz_slice_alias(t, 1, 1, 2); // column 1: elements 4..7
    // The reshape is given a duplicate handle, so t itself is still there to be freed on the next
    // line.
    wz_tensor *flat = wz_reshape_1d(wz_dup_tensor(t), 12);
    wz_free_tensor(t); // the views stay valid
    EXPECT_EQ(wzt::values(col), (std::vector<double>{4, 5, 6, 7}));
    // Index 2 of the column is element 4 + 2 = 6 of the flat view, which reads the same storage.
    wz_set1_f32_1d(col, 2, 60.0f);
    EXPECT_EQ(wz_get1_f32_1d(flat, 6), 60.0f);
    // Overwrites the four elements of the column, including the 60 just written; the elements
    // around it must keep their values.
    wz_tensor_set_f32(col, 1.0f);
    EXPECT_EQ(wzt::values(flat), (std::vector<double>{0, 1, 2, 3, 1, 1, 1, 1, 8, 9, 10, 11}));
    wz_free_tensor(col);
    wz_free_tensor(flat);
}

TEST_F(CoreTest, StridesOfViewsAndBroadcasts) {
    wz_tensor *t = wz_new_tensor_3d(cpu, WZ_TYPE_BF16, 5, 4, 3);
    // Strides count elements, not bytes: 5 for the second dimension and 5 * 4 = 20 for the third.
    EXPECT_EQ(wz_tensor_get_stride(t, 1), 5);
    EXPECT_EQ(wz_tensor_get_stride(t, 2), 20);
    wz_tensor *v = wz_slice_alias(t, 0, 1, 3);
    // The slice narrows dimension 0 but keeps the stride of 5, which leaves gaps between its
    // columns.
    EXPECT_FALSE(wz_tensor_is_contiguous(v));
    EXPECT_EQ(wz_tensor_get_stride(v, 1), 5);
    wz_tensor *one = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 1, 3);
    wz_tensor *b = wz_resize_alias_1(one, 0, 7);
    EXPECT_EQ(wz_tensor_get_dim(b, 0), 7);
    // A stride of 0 makes the seven positions read the same element, so widening needs no copy.
    EXPECT_EQ(wz_tensor_get_stride(b, 0), 0);
    for (wz_tensor *x : {t, v, b}) wz_free_tensor(x);
}

TEST_F(CoreTest, NullHandlesAreAccepted) {
    EXPECT_EQ(wz_dup_tensor(nullptr), nullptr);
    wz_free_tensor(nullptr);
}

TEST_F(CoreTest, ElementAccessIsBoundsChecked) {
    wz_tensor *t = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 4);
    // 4 is the first index past the end. The failing call dies in a child process, so t is still
    // valid here and has to be freed below.
    EXPECT_DEATH(wz_set1_f32_1d(t, 4, 1.0f), "outside \\[0, 4\\)");
    EXPECT_DEATH(wz_get1_f32_1d(t, -1), "outside");
    wz_free_tensor(t);
}

TEST_F(CoreTest, ParallelForCoversTheRangeOnceWithValidThreadIndices) {
    for (int64_t n : {int64_t(0), int64_t(1), int64_t(7), int64_t(1000), int64_t(100003)}) {
        // One counter per index. They are atomic because the body runs on several threads; n = 0
        // leaves the vector empty.
        std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
        std::atomic<int> bad{0};
        auto body = [&](int64_t b, int64_t e, int thread) {
            // Counted in an atomic and checked after the loop, which keeps test assertions out of
            // the worker threads. With 3 threads the valid indices are 0 to 2.
            if (thread < 0 || thread >= 3) bad++;
            for (int64_t i = b; i < e; i++) hits[size_t(i)]++;
        };
        wz_parallel_for(ctx, n, 3, body);
        EXPECT_EQ(bad.load(), 0);
        // Exactly 1 catches both a gap between two ranges and an overlap.
        for (auto &h : hits) ASSERT_EQ(h.load(), 1);
    }
}

TEST(WzProfile, DumpListsOperations) {
    wz_context *ctx = wz_context_init(1);
    wz_device *cpu = wz_new_cpu_device(ctx);
    wz_tensor *t = wz_soft_max(wz_new_tensor_1d(cpu, WZ_TYPE_F32, 8));
    wz_free_tensor(t);
    // Capturing starts after the operation has run, so the text searched is what the dump and
    // nothing before it wrote.
    testing::internal::CaptureStderr();
    wz_prof_dump();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("wz_soft_max"), std::string::npos) << out;
    wz_context_end(ctx);
}

// ---------------------------------------------------------------------------
// Checked mode.

TEST(WzChecked, LeakIsReportedAtContextEnd) {
    // In report mode the leak is printed and the program goes on, so the text can be examined in
    // this process.
    wz_set_checked_mode(WZ_CHECKED_REPORT);
    wz_context *ctx = wz_context_init(1);
    wz_device *cpu = wz_new_cpu_device(ctx);
    // Left unfreed on purpose; the report must give its type, its shape and the function that made
    // it.
    wz_tensor *kept = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 3, 2);
    (void)kept;
    EXPECT_EQ(wz_context_get_live_tensors(ctx), 1);
    EXPECT_EQ(wz_context_get_live_storage(ctx), 1);
    testing::internal::CaptureStderr();
    wz_context_end(ctx);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("1 tensor handle leaked"), std::string::npos) << out;
    EXPECT_NE(out.find("f32 (3, 2) made by wz_new_tensor_2d"), std::string::npos) << out;
    // The mode is set without naming a context, so it would carry over to tests that run later in
    // this process.
    wz_set_checked_mode(WZ_CHECKED_FATAL);
}

TEST(WzChecked, LeakStopsTheProgramInFatalMode) {
    // The block runs in a child process, so the mode set inside it does not change the parent's.
    EXPECT_DEATH(
        {
            wz_set_checked_mode(WZ_CHECKED_FATAL);
            wz_context *ctx = wz_context_init(1);
            wz_tensor *t = wz_new_tensor_1d(wz_new_cpu_device(ctx), WZ_TYPE_F32, 1);
            (void)t;
            wz_context_end(ctx);
        },
        "leaked");
}

TEST_F(CoreTest, DoubleFreeIsCaught) {
    wz_tensor *t = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 3);
    // The second handle keeps the tensor alive after t is freed. The error must therefore come
    // from the state of the handle t, not from the storage being gone.
    wz_tensor *d = wz_dup_tensor(t);
    wz_free_tensor(t);
    EXPECT_DEATH(wz_free_tensor(t), "freed twice");
    wz_free_tensor(d);
}

TEST_F(CoreTest, UseAfterAConsumingCallIsCaught) {
    wz_tensor *a = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 3);
    wz_tensor *b = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 3);
    wz_tensor *c = wz_add(a, b); // consumes a and b
    // The three checks each die in their own child, so they do not affect one another: reading a
    // consumed handle, passing one to an operation, and freeing one.
    EXPECT_DEATH(wz_tensor_get_dim(a, 0), "use of a freed tensor handle");
    EXPECT_DEATH(wz_free_tensor(wz_log(b)), "use of a freed tensor handle");
    EXPECT_DEATH(wz_free_tensor(b), "freed twice");
    wz_free_tensor(c);
}

TEST_F(CoreTest, DupKeepsTheTensorAcrossAConsumingCall) {
    wz_tensor *a = wzt::make(cpu, WZ_TYPE_F32, {3}, [](int64_t i) { return double(i + 1); });
    wz_tensor *l = wz_log(wz_dup_tensor(a));
    // wz_log consumed the duplicate, which shares storage with a. Reading 3 here shows that the
    // result was not written over the source.
    EXPECT_FLOAT_EQ(wz_get1_f32_1d(a, 2), 3.0f);
    EXPECT_FLOAT_EQ(wz_get1_f32_1d(l, 2), std::log(3.0f));
    wz_free_tensor(a);
    wz_free_tensor(l);
}

TEST_F(CoreTest, DumpPrintsTypeShapeAndDevice) {
    wz_tensor *t = wz_new_tensor_2d(cpu, WZ_TYPE_BF16, 64, 3);
    testing::internal::CaptureStdout();
    wz_dump_tensor("w", t, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Compares the whole output, so extra text, another order of dimensions or a missing newline
    // fails.
    EXPECT_EQ(out, "w: bf16 (64, 3) cpu\n");
    wz_free_tensor(t);
}
