// Buffers, arrays, string and memory helpers, size printing, paths and the
// checked double-to-integer conversions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "toolbox.h"

namespace {

// The length comes from size and not from a terminator, so zero bytes inside the buffer are
// compared too and the buffer needs no trailing NUL.
std::string buf_text(const byte_buf& b) {
    return std::string(reinterpret_cast<const char*>(b.data), (size_t)b.size);
}

// The rule is the larger of capacity + capacity / 2 and needed, with integer halving. Capacity 1
// therefore yields 1 + 0 = 1 and the need of 2 wins, while capacity 15 yields 15 + 7 = 22 although
// only 1 is asked for.
TEST(GrowthRule, Table) {
    struct row {
        uint64_t capacity, needed, expected;
    };
    const row rows[] = {
        {0, 0, 0},
        {0, 5, 5},            // first growth: exactly what is needed
        {10, 11, 15},         // 10 + 10/2
        {10, 40, 40},         // the need wins
        {1, 2, 2},
        {3, 4, 4},            // 3 + 1
        {15, 1, 22},          // grows even when the room is there
        // Beyond the 32-bit range the rule keeps its meaning instead of wrapping.
        {0x60000000, 0x60000001, 0x90000000},
        {0x80000000, 0x80000001, 0xC0000000},
        {0xFFFFFFFF, 0x100000000, 0x17FFFFFFE},
        {1ull << 62, 1, (1ull << 62) + (1ull << 61)},
    };
    for (const row& r : rows) {
        EXPECT_EQ(grow_capacity(r.capacity, r.needed), r.expected)
            << "capacity " << r.capacity << " needed " << r.needed;
    }
}

// EXPECT_EXIT runs its statement in a child process, so each call can end that process with status
// 1 while the test itself carries on with the next case.
TEST(GrowthRule, UnrepresentableSizeStopsTheProgram) {
    // Adding half the capacity overflows 64 bits, and that alone ends the program even though the
    // need is only 1.
    EXPECT_EXIT(grow_capacity(UINT64_MAX - 1, 1), testing::ExitedWithCode(1), "out of memory");
    byte_buf b{};
    // 2^63 passes the growth rule but is one more than a 64-bit PTRDIFF_MAX, so realloc_or_exit
    // refuses it before realloc is called.
    EXPECT_EXIT(byte_buf_grow(&b, 1ull << 63), testing::ExitedWithCode(1), "out of memory");
    u32_array a{};
    // 2^62 elements of 4 bytes do not fit in size_t.
    EXPECT_EXIT(u32_array_grow(&a, 1ull << 62), testing::ExitedWithCode(1), "out of memory");
    // Half of SIZE_MAX times three exceeds SIZE_MAX, so the multiplication itself reports the
    // failure and no allocation is tried.
    EXPECT_EXIT(mul_size_or_exit(SIZE_MAX / 2, 3), testing::ExitedWithCode(1), "out of memory");
}

// A program's own line takes the place of the helpers' "out of memory".
TEST(OutOfMemory, ProgramReportServesTheHelpers) {
    // The report is installed inside the child process, so other tests in this program still see
    // the default line. The anchors make the pattern span all of stderr, which fails the test if
    // the default line is printed as well.
    EXPECT_EXIT(
        {
            set_out_of_memory_report([] { std::fputs("prog: out of memory\n", stderr); });
            mul_size_or_exit(SIZE_MAX / 2, 3);
        },
        testing::ExitedWithCode(1), "^prog: out of memory\n$");
}

// Memory that runs out on several threads at once: one message, one exit.
TEST(OutOfMemory, ManyThreadsAtOnceEndTheProgramOnce) {
    // One of the eight threads prints and exits while the others are parked inside
    // exit_out_of_memory. A second message would not fit the anchored pattern.
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            std::atomic<int> ready{0};
            for (int t = 0; t < 8; t++)
                threads.emplace_back([&] {
                    // This is a start gate: a thread counts itself in and then spins until all
                    // eight have done so, which brings their calls close together.
                    ready++;
                    while (ready < 8) std::this_thread::yield();
                    // The report takes a while after its line, so every
                    // thread reaches the handler before the first one ends
                    // the program.
                    exit_out_of_memory([] {
                        std::fputs("prog: out of memory\n", stderr);
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    });
                });
            for (auto& t : threads) t.join();
        },
        testing::ExitedWithCode(1), "^prog: out of memory\n$");
}

// Appending one byte at a time asks for size + 1 each time, so this shows the pure growth sequence
// starting from an empty buffer.
TEST(ByteBuf, CapacitiesWhileAppendingBytes) {
    byte_buf b;
    byte_buf_init(&b);
    std::vector<uint64_t> caps;
    for (int i = 0; i < 30; i++) {
        uint64_t before = b.capacity;
        byte_buf_append_byte(&b, (uint8_t)('a' + i % 26));
        // A capacity is recorded only when it changes, so the list holds one entry per
        // reallocation and not one per byte.
        if (b.capacity != before) caps.push_back(b.capacity);
    }
    // The steps up to 4 are small because halving rounds down: 1 + 0 loses to the need of 2, then
    // 2 + 1 = 3 and 3 + 1 = 4. After that the half takes over, as in 9 + 4 = 13 and 28 + 14 = 42.
    EXPECT_EQ(caps, (std::vector<uint64_t>{1, 2, 3, 4, 6, 9, 13, 19, 28, 42}));
    EXPECT_EQ(b.size, 30u);
    EXPECT_EQ(buf_text(b), "abcdefghijklmnopqrstuvwxyzabcd");
    // Freeing also resets the fields to their initial state, so the same struct can be filled
    // again without another init.
    byte_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.capacity, 0u);
}

// With an offset and a count of 0 the end is 0, which does not exceed the capacity of 0. No growth
// happens, and data stays null instead of pointing to a minimal block.
TEST(ByteBuf, EmptyAppendAllocatesNothing) {
    byte_buf b;
    byte_buf_init(&b);
    byte_buf_append(&b, "", 0);
    byte_buf_append_str(&b, "");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.size, 0u);
}

TEST(ByteBuf, FirstAppendAllocatesExactly) {
    byte_buf b{};
    byte_buf_append_str(&b, "hello");
    EXPECT_EQ(b.capacity, 5u);
    byte_buf_append_str(&b, " world");  // needs 11, 5 + 2 = 7 is less
    EXPECT_EQ(b.capacity, 11u);
    byte_buf_append_byte(&b, '!');      // needs 12, 11 + 5 = 16
    EXPECT_EQ(b.capacity, 16u);
    EXPECT_EQ(buf_text(b), "hello world!");
    byte_buf_free(&b);
}

// byte_buf_grow does not ask whether the room is already there; callers make that test. A need of
// 4 with capacity 10 still moves to 10 + 5 = 15, and size is left alone.
TEST(ByteBuf, GrowAlwaysReallocates) {
    byte_buf b{};
    byte_buf_grow(&b, 10);
    EXPECT_EQ(b.capacity, 10u);
    EXPECT_EQ(byte_buf_grow(&b, 4), 0);
    EXPECT_EQ(b.capacity, 15u);
    EXPECT_EQ(b.size, 0u);
    byte_buf_free(&b);
}

TEST(ByteBuf, WriteAtBeyondTheEnd) {
    byte_buf b{};
    byte_buf_append_str(&b, "abcd");
    // The end is 1 + 2 = 3, below the size of 4, so the two bytes are overwritten in place and
    // nothing is cut off behind them.
    byte_buf_write_at(&b, 1, "XY", 2);  // inside: size unchanged
    EXPECT_EQ(buf_text(b), "aXYd");
    // The end is 8, while capacity 4 grows by the rule only to 6, so the need wins. Bytes 4 and 5
    // are not written by this call, which is why only the two bytes at offset 6 are compared.
    byte_buf_write_at(&b, 6, "ZZ", 2);  // past the end: size raised to 8
    EXPECT_EQ(b.size, 8u);
    EXPECT_EQ(b.capacity, 8u);
    EXPECT_EQ(std::string((char*)b.data + 6, 2), "ZZ");
    byte_buf_free(&b);
}

// The source is named by an offset and not by a pointer, because growth may move the block and a
// pointer into the old one would then be stale.
TEST(ByteBuf, AppendSelfCopiesAfterGrowth) {
    byte_buf b{};
    byte_buf_append_str(&b, "0123456789");
    // Enough rounds that the block has to move at least once.
    for (int i = 0; i < 12; i++) EXPECT_EQ(byte_buf_append_self(&b, 2, 3), 0);
    std::string expect = "0123456789";
    for (int i = 0; i < 12; i++) expect += "234";
    EXPECT_EQ(buf_text(b), expect);
    // An offset equal to size is accepted as long as the count is 0.
    byte_buf_append_self(&b, b.size, 0);
    EXPECT_EQ(b.size, expect.size());
    // One byte is left after the offset but two are asked for, so it is the second half of the
    // condition that fails. The message quotes the whole expression, so its first half is enough
    // to match on.
    EXPECT_DEATH(byte_buf_append_self(&b, b.size - 1, 2), "offset <= b->size");
    byte_buf_free(&b);
}

// The return value is the number of characters appended, without the terminator. That terminator
// lies just past size, where the next append overwrites it.
TEST(ByteBuf, Printf) {
    byte_buf b{};
    EXPECT_EQ(byte_buf_printf(&b, "%d-%s", 42, "x"), 4);
    EXPECT_EQ(b.capacity, 256u);  // the 256-byte headroom
    EXPECT_EQ(buf_text(b), "42-x");
    EXPECT_EQ(b.data[b.size], 0);  // terminated outside size
    // Longer than the headroom: formatted a second time after growing.
    std::string big(600, 'q');
    // Size 4 plus 256 exceeds capacity 256, so the buffer first grows to 384, leaving 380 bytes of
    // room. The 602 characters do not fit, and the second growth goes to 4 + 602 + 1 = 607, as 384
    // + 192 is less.
    EXPECT_EQ(byte_buf_printf(&b, "<%s>", big.c_str()), 602);
    EXPECT_EQ(buf_text(b), "42-x<" + big + ">");
    EXPECT_EQ(b.data[b.size], 0);
    // Exactly the room left: needs the terminator's byte too.
    byte_buf c{};
    // An empty result still claims the headroom, so c now has size 0 and capacity 256, which sets
    // up the exact-fit case.
    byte_buf_printf(&c, "%s", "");
    std::string fill(256, 'z');
    // With 256 characters and 256 bytes of room the first pass would lose the last character to
    // the terminator. A result equal to the room must therefore count as too long.
    EXPECT_EQ(byte_buf_printf(&c, "%s", fill.c_str()), 256);
    EXPECT_EQ(buf_text(c), fill);
    EXPECT_EQ(c.data[c.size], 0);
    byte_buf_free(&b);
    byte_buf_free(&c);
}

// Lengths and capacities count elements and not bytes; the growth rule is the one the byte buffer
// uses.
TEST(U32Array, InitCopyAppendGrow) {
    u32_array a;
    u32_array_init(&a);
    const uint32_t src[] = {1, 2, 3, 0xFFFFFFFF};
    // The copy allocates exactly as many elements as it is given, which leaves no spare room for
    // the next append.
    u32_array_init_copy(&a, src, 4);
    EXPECT_EQ(a.len, 4u);
    EXPECT_EQ(a.capacity, 4u);
    u32_array_append(&a, src, 2);  // needs 6, 4 + 2 = 6
    EXPECT_EQ(a.capacity, 6u);
    u32_array_append(&a, src + 2, 1);  // needs 7, 6 + 3 = 9
    EXPECT_EQ(a.capacity, 9u);
    EXPECT_EQ(std::vector<uint32_t>(a.data, a.data + a.len),
              (std::vector<uint32_t>{1, 2, 3, 0xFFFFFFFF, 1, 2, 3}));
    // Pushing by hand, the way callers do.
    ASSERT_GT(a.len + 5, a.capacity);
    // The capacity goes from 9 to 9 + 4 = 13, just above the need of 12. The returned pointer is
    // the new data pointer, since the block may have moved.
    EXPECT_EQ(u32_array_grow(&a, a.len + 5), a.data);
    EXPECT_EQ(a.capacity, 13u);
    // One growth up front pays for all five stores. They fill indexes 7 to 11, and len has to be
    // advanced by hand.
    for (uint32_t k = 0; k < 5; k++) a.data[a.len++] = 100 + k;
    EXPECT_EQ(a.data[11], 104u);
    u32_array_free(&a);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.len, 0u);

    u32_array e{};
    // An append of zero elements to an empty array must leave data null, as with the byte buffer.
    u32_array_append(&e, src, 0);
    EXPECT_EQ(e.data, nullptr);
}

// The size counts the terminator, so at most size - 1 characters are copied: size 3 turns "abc"
// into "ab". A size of 0 or less leaves no room even for the terminator, and nothing is written.
TEST(StrHelpers, CopyBounded) {
    struct row {
        int size;
        const char* src;
        const char* expected;  // NULL: the destination is untouched
    };
    const row rows[] = {
        {-1, "abc", nullptr}, {0, "abc", nullptr}, {1, "abc", ""},  {2, "abc", "a"},
        {3, "abc", "ab"},     {4, "abc", "abc"},   {10, "abc", "abc"}, {10, "", ""},
    };
    for (const row& r : rows) {
        char dst[12];
        // The fill character makes stray writes visible, both for the untouched rows and behind
        // the terminator.
        std::memset(dst, '#', sizeof dst);
        str_copy_bounded(dst, r.size, r.src);
        if (r.expected) {
            EXPECT_STREQ(dst, r.expected) << "size " << r.size;
            // This also holds the function to writing one terminator only, without padding the
            // rest of the buffer as strncpy does.
            EXPECT_EQ(dst[std::strlen(r.expected) + 1], '#') << "wrote past the terminator";
        } else {
            EXPECT_EQ(dst[0], '#') << "size " << r.size;
        }
    }
}

// Here size is the whole destination and not the room left in it. With "ab" and size 4, two bytes
// remain, which take 'c' and the terminator.
TEST(StrHelpers, AppendBounded) {
    struct row {
        const char* start;
        int size;
        const char* src;
        const char* expected;
    };
    const row rows[] = {
        {"ab", 10, "cd", "abcd"},  {"ab", 4, "cd", "abc"}, {"ab", 3, "cd", "ab"},
        {"ab", 2, "cd", "ab"},     // strlen >= size: nothing done
        {"ab", 0, "cd", "ab"},     {"", 1, "cd", ""},      {"", 5, "", ""},
    };
    for (const row& r : rows) {
        char dst[16];
        std::strcpy(dst, r.start);
        // The destination comes back in every case, including those where nothing could be
        // appended.
        EXPECT_EQ(str_append_bounded(dst, r.size, r.src), dst);
        EXPECT_STREQ(dst, r.expected) << r.start << " + " << r.src << " in " << r.size;
    }
}

TEST(StrHelpers, PrefixAndSuffix) {
    const char* s = "model.bin";
    const char* after = nullptr;
    EXPECT_EQ(str_skip_prefix(s, "model", &after), 1);
    EXPECT_STREQ(after, ".bin");
    // The pointer is cleared before each check, so a value left over from an earlier match cannot
    // pass for a new one.
    after = nullptr;
    EXPECT_EQ(str_skip_prefix(s, "", &after), 1);
    EXPECT_EQ(after, s);
    after = nullptr;
    // The mismatch is in the last character only, and a failed match must leave the out pointer as
    // it was.
    EXPECT_EQ(str_skip_prefix(s, "mode1", &after), 0);
    EXPECT_EQ(after, nullptr);
    // The prefix is longer than the string, so the comparison ends at the string's own terminator.
    EXPECT_EQ(str_skip_prefix(s, "model.bin.gz", &after), 0);
    EXPECT_EQ(str_skip_prefix(s, "model.bin", nullptr), 1);

    EXPECT_EQ(str_ends_with(s, ".bin"), 1);
    EXPECT_EQ(str_ends_with(s, ""), 1);
    EXPECT_EQ(str_ends_with(s, "model.bin"), 1);
    // This suffix is one character longer than the string. The lengths have to be compared first,
    // or the start position would lie before the string.
    EXPECT_EQ(str_ends_with(s, "xmodel.bin"), 0);
    EXPECT_EQ(str_ends_with(s, ".bim"), 0);
    EXPECT_EQ(str_ends_with("", ""), 1);
    EXPECT_EQ(str_ends_with("", "a"), 0);
}

// Lengths are explicit, so a zero byte is ordinary data in both haystack and needle. With n = 9
// the final 'y' is out of reach, and "xy" is no longer found at offset 8.
TEST(MemHelpers, Find) {
    const char hay[] = "abcabcd\0xy";  // 10 bytes, one of them 0
    struct row {
        const char* needle;
        size_t m;
        size_t n;
        long expected;  // offset, -1 for NULL
    };
    const row rows[] = {
        {"", 0, 10, 0},      {"", 0, 0, 0},       {"a", 1, 10, 0},   {"d", 1, 10, 6},
        {"\0", 1, 10, 7},    {"z", 1, 10, -1},    {"abcd", 4, 10, 3}, {"cd\0x", 4, 10, 5},
        {"xy", 2, 10, 8},    {"xy", 2, 9, -1},    {"abcabcd", 7, 6, -1}, {"bca", 3, 10, 1},
        {"abd", 3, 10, -1},
    };
    for (const row& r : rows) {
        const void* got = mem_find(hay, r.n, r.needle, r.m);
        // Matches are turned into offsets so that the table can hold plain numbers, with -1 for no
        // match.
        long off = got ? (long)(static_cast<const char*>(got) - hay) : -1;
        EXPECT_EQ(off, r.expected) << "needle '" << std::string(r.needle, r.m) << "' n " << r.n;
    }
    // An empty needle matches at the start, even when that start is null; the result is then null
    // although the search succeeded.
    EXPECT_EQ(mem_find(static_cast<const void*>(nullptr), 0, "", 0), nullptr);  // the haystack itself
}

// Each of these blocks belongs to the caller and is released with free(). The terminated clone has
// one byte more than asked for, so even an empty source gives a readable string.
TEST(MemHelpers, Clones) {
    auto* z = static_cast<uint8_t*>(alloc_zeroed(64));
    for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
    std::free(z);
    const char src[] = {'a', 0, 'b'};
    auto* c = static_cast<char*>(mem_clone(src, 3));
    EXPECT_EQ(std::memcmp(c, src, 3), 0);
    std::free(c);
    char* t = mem_clone_terminated(src, 3);
    EXPECT_EQ(std::memcmp(t, src, 3), 0);
    EXPECT_EQ(t[3], 0);
    std::free(t);
    char* e = mem_clone_terminated("", 0);
    EXPECT_EQ(e[0], 0);
    std::free(e);
}

// Three significant digits are kept below 1000 units: two decimals under 10, one under 100 and
// none from there on. T is the last suffix, so larger values just get more digits in front of it.
TEST(FormatSizeSi, Table) {
    struct row {
        uint64_t value;
        const char* text;
    };
    const row rows[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1.00k"},
        {1005, "1.00k"},   // cut, not rounded
        {1999, "1.99k"},
        {2290, "2.29k"},
        {9999, "9.99k"},
        {10000, "10.0k"},
        {10990, "10.9k"},
        {99999, "99.9k"},
        {100000, "100k"},
        {999999, "999k"},
        {1000000, "1.00M"},
        {9999999, "9.99M"},
        {10000000, "10.0M"},
        {99999999, "99.9M"},
        {100000000, "100M"},
        {999999999, "999M"},
        {1000000000, "1.00G"},
        {9999999999, "9.99G"},
        {10000000000, "10.0G"},
        {99999999999, "99.9G"},
        {100000000000, "100G"},
        {999999999999, "999G"},
        {1000000000000, "1.00T"},
        {9999999999999, "9.99T"},
        {10000000000000, "10.0T"},
        {99999999999999, "99.9T"},
        {100000000000000, "100T"},
        {999999999999999, "999T"},
        {1000000000000000, "1000T"},
        {UINT64_MAX, "18446744T"},
    };
    for (const row& r : rows) {
        // Ten bytes are exactly enough for the longest row, the nine characters of "18446744T" and
        // the terminator.
        char buf[10];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(format_size_si(buf, sizeof buf, r.value), buf);
        EXPECT_STREQ(buf, r.text) << r.value;
    }
    char small[4];
    // The full text would be "123k", so the cut takes the suffix and what remains reads like a
    // plain number.
    format_size_si(small, sizeof small, 123456);
    EXPECT_STREQ(small, "123");  // cut to the buffer, terminated
}

// The directory part of base goes in front of name unless name is rooted. Rooted means a backslash
// comes first, or directly after the first colon; "D:x" has a colon but no backslash there and is
// appended like any relative name.
TEST(PathRelativeToFile, Table) {
    struct row {
        const char* base;
        const char* name;
        int size;
        const char* expected;
    };
    const row rows[] = {
        {"C:\\models\\a.bin", "b.json", 64, "C:\\models\\b.json"},
        {"C:\\models\\a.bin", "D:\\x", 64, "D:\\x"},
        {"C:\\models\\a.bin", "\\x", 64, "\\x"},
        {"a.bin", "b.json", 64, "b.json"},
        {"C:a.bin", "b.json", 64, "C:b.json"},
        {"models/a.bin", "b.json", 64, "b.json"},  // '/' is an ordinary character
        {"x\\y\\", "z", 64, "x\\y\\z"},
        {"C:\\models\\a.bin", "D:x", 64, "C:\\models\\D:x"},
        {"C:\\models\\a.bin", "b.json", 6, "C:\\mo"},  // prefix cut to size - 1
        {"C:\\models\\a.bin", "b.json", 12, "C:\\models\\b"},
        {"C:\\models\\a.bin", "D:\\xyz", 4, "D:\\"},
    };
    for (const row& r : rows) {
        char dst[64];
        std::memset(dst, '#', sizeof dst);
        path_relative_to_file(dst, r.size, r.base, r.name);
        EXPECT_STREQ(dst, r.expected) << r.base << " + " << r.name << " in " << r.size;
    }
    char untouched[4] = {'#', '#', '#', '#'};
    // With size 0 there is no room for a terminator, so the destination must stay as it was.
    path_relative_to_file(untouched, 0, "C:\\a", "b");
    EXPECT_EQ(untouched[0], '#');
}

// A conversion succeeds only if the integer equals the double. The rows therefore sit on both
// limits, one beyond them and half beyond them, and 2.5 is in range but has a fraction.
TEST(DoubleToInt, Int32Exact) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        double v;
        bool ok;
        int32_t expected;
    };
    const row rows[] = {
        {0.0, true, 0},
        {-0.0, true, 0},
        {4.0, true, 4},
        {-7.0, true, -7},
        {2147483647.0, true, INT32_MAX},
        {-2147483648.0, true, INT32_MIN},
        {2147483648.0, false, 0},
        {-2147483649.0, false, 0},
        {2147483647.5, false, 0},
        {-2147483648.5, false, 0},
        {2.5, false, 0},
        {3e9, false, 0},
        {1e300, false, 0},
        {nan, false, 0},
        {inf, false, 0},
        {-inf, false, 0},
    };
    for (const row& r : rows) {
        // The starting value 12345 shows that a refused conversion leaves the output alone.
        int32_t out = 12345;
        EXPECT_EQ(double_to_int32_exact(r.v, &out), r.ok ? 1 : 0) << r.v;
        EXPECT_EQ(out, r.ok ? r.expected : 12345) << r.v;
    }
}

// This conversion has no failure result: NaN becomes 0, values out of range stick to the nearest
// limit, and fractions are dropped toward zero.
TEST(DoubleToInt, Int64Saturated) {
    EXPECT_EQ(double_to_int64_saturated(std::nan("")), 0);
    EXPECT_EQ(double_to_int64_saturated(INFINITY), INT64_MAX);
    EXPECT_EQ(double_to_int64_saturated(-INFINITY), INT64_MIN);
    EXPECT_EQ(double_to_int64_saturated(1e19), INT64_MAX);
    EXPECT_EQ(double_to_int64_saturated(-1e19), INT64_MIN);
    EXPECT_EQ(double_to_int64_saturated(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(double_to_int64_saturated(-9223372036854775808.0), INT64_MIN);
    // The literal is 2^53 + 1, which a double cannot hold, so it is already 2^53 before the call.
    EXPECT_EQ(double_to_int64_saturated(9007199254740993.0), 9007199254740992);
    EXPECT_EQ(double_to_int64_saturated(-2.9), -2);
    EXPECT_EQ(double_to_int64_saturated(2.9), 2);
}

TEST(ZqAssert, NamesExpressionFileAndLine) {
    // The pattern expects the bare file name without its directories. The plus sign is escaped
    // because it is an operator in the regular expression.
    EXPECT_DEATH(ZQ_ASSERT(1 + 1 == 3), "toolbox_test.cpp:[0-9]+: assertion failed: 1 \\+ 1 == 3");
}

}  // namespace
