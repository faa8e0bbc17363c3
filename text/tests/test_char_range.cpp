// char_range operations against a brute-force membership model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <random>
#include <vector>

#include "char_range.h"

namespace {

using bounds = std::vector<uint32_t>;

// Reads the bounds as half-open pairs: with {1, 5} the values 1 to 4 are members and 5 is not.
bool member(const bounds &b, uint32_t v)
{
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        if (v >= b[i] && v < b[i + 1])
            return true;
    return false;
}

bounds of(const char_range &cr) { return bounds(cr.points, cr.points + cr.len); }

// Pairs sorted, non-empty, neither overlapping nor touching.
bool canonical(const bounds &b)
{
    if (b.size() % 2)
        return false;
    for (size_t i = 0; i < b.size(); i += 2) {
        if (b[i] >= b[i + 1])
            return false;
        // The >= rejects touching pairs as well as overlapping ones: {1, 5, 5, 9} fails because 5
        // >= 5, and has to be written {1, 9}.
        if (i + 2 < b.size() && b[i + 1] >= b[i + 2])
            return false;
    }
    return true;
}

// The result is copied out before char_range_free releases the points, so callers own a plain
// vector and need no clean-up.
bounds run_op(const bounds &a, const bounds &b, int op)
{
    char_range cr;
    char_range_init(&cr, nullptr, nullptr);
    EXPECT_EQ(char_range_op(&cr, a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), op),
              0);
    bounds r = of(cr);
    char_range_free(&cr);
    return r;
}

struct OpCase {
    bounds a, b, uni, inter, xr;
};

TEST(CharRange, OperationTable)
{
    const uint32_t top = 0xFFFFFFFF;
    // Columns are the two inputs, then union, intersection and exclusive or. In the first row the
    // inputs touch at 5, so both union and exclusive or must merge into {1, 9} while the
    // intersection is empty.
    const OpCase cases[] = {
        {{1, 5}, {5, 9}, {1, 9}, {}, {1, 9}},
        {{1, 10}, {5, 20}, {1, 20}, {5, 10}, {1, 5, 10, 20}},
        {{}, {}, {}, {}, {}},
        {{}, {3, 4}, {3, 4}, {}, {3, 4}},
        {{0, top}, {3, 4}, {0, top}, {3, 4}, {0, 3, 4, top}},
        {{0, top}, {0, top}, {0, top}, {0, top}, {}},
        {{1, 4, 6, 9}, {4, 6}, {1, 9}, {}, {1, 9}},
        {{1, 4, 6, 9}, {1, 4, 6, 9}, {1, 4, 6, 9}, {1, 4, 6, 9}, {}},
        {{2, 3}, {0, 10}, {0, 10}, {2, 3}, {0, 2, 3, 10}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_op(c.a, c.b, CHAR_RANGE_UNION), c.uni);
        EXPECT_EQ(run_op(c.a, c.b, CHAR_RANGE_INTER), c.inter);
        EXPECT_EQ(run_op(c.a, c.b, CHAR_RANGE_XOR), c.xr);
    }
}

// Draws 0 to 8 pairs of points. Sorted random points can repeat, giving empty or touching pairs,
// so they are used only to decide membership and not returned as bounds.
bounds random_set(std::mt19937 &rng, uint32_t universe)
{
    std::vector<uint32_t> pts;
    int n = static_cast<int>(rng() % 9) * 2;
    for (int i = 0; i < n; i++)
        pts.push_back(rng() % universe);
    std::sort(pts.begin(), pts.end());
    bounds b;  // build canonical bounds from the membership they describe
    for (uint32_t v = 0; v < universe; v++) {
        bool in = false;
        for (size_t i = 0; i + 1 < pts.size(); i += 2)
            in = in || (v >= pts[i] && v < pts[i + 1]);
        // An odd number of bounds means that a range is open. A bound is written where membership
        // flips: points {3, 5, 5, 8} give 3 and then 8, with nothing at 5.
        if (in != (b.size() % 2 == 1))
            b.push_back(v);
    }
    if (b.size() % 2)
        b.push_back(universe);
    return b;
}

// The fixed seed repeats the same sets on each run. Operations are passed as the numbers 0, 1 and
// 2, which the expected value reads as union, intersection and exclusive or.
TEST(CharRange, RandomOperationsMatchBruteForce)
{
    std::mt19937 rng(7);
    const uint32_t universe = 40;
    for (int iter = 0; iter < 500; iter++) {
        bounds a = random_set(rng, universe), b = random_set(rng, universe);
        for (int op = 0; op < 3; op++) {
            bounds r = run_op(a, b, op);
            ASSERT_TRUE(canonical(r));
            // The upper limit is included so that a range running past its end by one is noticed.
            for (uint32_t v = 0; v <= universe; v++) {
                bool x = member(a, v), y = member(b, v);
                bool want = op == 0 ? (x || y) : op == 1 ? (x && y) : (x != y);
                ASSERT_EQ(member(r, v), want) << "op " << op << " value " << v;
            }
        }
        // add_points is the union; invert is the complement
        char_range cr;
        char_range_init(&cr, nullptr, nullptr);
        ASSERT_EQ(char_range_add_points(&cr, a.data(), static_cast<int32_t>(a.size())), 0);
        ASSERT_EQ(char_range_add_points(&cr, b.data(), static_cast<int32_t>(b.size())), 0);
        EXPECT_EQ(of(cr), run_op(a, b, CHAR_RANGE_UNION));
        ASSERT_EQ(char_range_invert(&cr), 0);
        ASSERT_TRUE(canonical(of(cr)));
        for (uint32_t v = 0; v <= universe + 1; v++)
            ASSERT_EQ(member(of(cr), v), !(member(a, v) || member(b, v)));
        // 0xFFFFFFFF serves as an exclusive end, so 0xFFFFFFFE is the highest value a set can
        // hold; the complement of these small sets must reach it.
        EXPECT_TRUE(member(of(cr), 0xFFFFFFFE));
        // A second inversion has to restore the bounds exactly, not just the membership.
        ASSERT_EQ(char_range_invert(&cr), 0);
        EXPECT_EQ(of(cr), run_op(a, b, CHAR_RANGE_UNION));
        char_range_free(&cr);
    }
}

// One char_range is reused after each char_range_free without a new init, so the test also depends
// on free leaving an empty, usable set.
TEST(CharRange, InvertAndAddPoints)
{
    char_range cr;
    char_range_init(&cr, nullptr, nullptr);
    ASSERT_EQ(char_range_invert(&cr), 0);
    EXPECT_EQ(of(cr), (bounds{0, 0xFFFFFFFF}));
    char_range_free(&cr);

    const uint32_t zero_ten[] = {0, 10};
    ASSERT_EQ(char_range_add_points(&cr, zero_ten, 2), 0);
    ASSERT_EQ(char_range_invert(&cr), 0);
    // The set starts at 0, so its complement must not begin with an empty pair {0, 0}.
    EXPECT_EQ(of(cr), (bounds{10, 0xFFFFFFFF}));
    char_range_free(&cr);

    const uint32_t one_three[] = {1, 3}, three_four[] = {3, 4};
    ASSERT_EQ(char_range_add_points(&cr, one_three, 2), 0);
    ASSERT_EQ(char_range_add_points(&cr, three_four, 2), 0);
    EXPECT_EQ(of(cr), (bounds{1, 4}));

    char_range copy;
    char_range_init(&copy, nullptr, nullptr);
    ASSERT_EQ(char_range_copy(&copy, &cr), 0);
    EXPECT_EQ(of(copy), (bounds{1, 4}));
    char_range_free(&copy);
    char_range_free(&cr);
    EXPECT_EQ(cr.points, nullptr);
    EXPECT_EQ(cr.len, 0);
}

// A request within the capacity changes nothing. A larger one takes the greater of the request and
// one and a half times the old size: 5 gives 6, while 20 exceeds 6 * 3 / 2 = 9 and is taken as it
// is.
TEST(CharRange, ReserveGrowth)
{
    char_range cr;
    char_range_init(&cr, nullptr, nullptr);
    ASSERT_EQ(char_range_reserve(&cr, 4), 0);
    EXPECT_EQ(cr.size, 4);
    ASSERT_EQ(char_range_reserve(&cr, 3), 0);
    EXPECT_EQ(cr.size, 4);
    ASSERT_EQ(char_range_reserve(&cr, 5), 0);
    EXPECT_EQ(cr.size, 6);  // 4 * 3 / 2
    ASSERT_EQ(char_range_reserve(&cr, 20), 0);
    EXPECT_EQ(cr.size, 20);
    char_range_free(&cr);
}

// Counts live blocks and fails once the budget of allocations is spent.
struct Hook {
    int budget = 0;
    int live = 0;
};
// Size 0 means free and costs no budget. Resizing a block costs one unit but leaves live alone,
// since the number of blocks stays the same.
void *hook_fn(void *opaque, void *block, size_t size)
{
    auto *h = static_cast<Hook *>(opaque);
    if (size == 0) {
        if (block)
            h->live--;
        free(block);
        return nullptr;
    }
    if (h->budget-- <= 0)
        return nullptr;
    void *p = realloc(block, size);
    if (!block)
        h->live++;
    return p;
}

// With budget 0 the very first allocation is refused. After each failure the set must still be
// freeable, and live must return to 0 to show that no block was left behind.
TEST(CharRange, HookFailure)
{
    const bounds a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, b{0, 12, 14, 15};
    for (int op = 0; op < 3; op++) {
        Hook h;
        char_range cr;
        char_range_init(&cr, &h, hook_fn);
        EXPECT_EQ(char_range_op(&cr, a.data(), 10, b.data(), 4, op), -1);
        char_range_free(&cr);
        EXPECT_EQ(h.live, 0);
    }
    // growth in the middle of an operation fails too
    Hook h{1, 0};
    char_range cr;
    char_range_init(&cr, &h, hook_fn);
    EXPECT_EQ(char_range_op(&cr, a.data(), 10, b.data(), 4, CHAR_RANGE_UNION), -1);
    char_range_free(&cr);
    EXPECT_EQ(h.live, 0);

    // reserve and invert leave the set as it was
    Hook g{1, 0};
    char_range_init(&cr, &g, hook_fn);
    // This spends the whole budget and leaves room for two points, which are then written
    // directly. Inverting {3, 4} gives {0, 3, 4, 0xFFFFFFFF}, four points, so it has to grow and
    // fails.
    ASSERT_EQ(char_range_reserve(&cr, 2), 0);
    cr.points[0] = 3;
    cr.points[1] = 4;
    cr.len = 2;
    EXPECT_EQ(char_range_invert(&cr), -1);
    EXPECT_EQ(of(cr), (bounds{3, 4}));
    EXPECT_EQ(char_range_reserve(&cr, 10), -1);
    EXPECT_EQ(cr.size, 2);
    // add_points keeps the old members when it cannot grow
    const uint32_t more[] = {10, 11, 20, 21};
    EXPECT_EQ(char_range_add_points(&cr, more, 4), -1);
    EXPECT_EQ(of(cr), (bounds{3, 4}));
    char_range copy;
    char_range_init(&copy, &g, hook_fn);
    EXPECT_EQ(char_range_copy(&copy, &cr), -1);
    char_range_free(&copy);
    char_range_free(&cr);
    EXPECT_EQ(g.live, 0);
}

// EXPECT_DEATH runs the call in a child process, so the set here stays empty. Operation 3 is the
// first number after the three in use.
TEST(CharRangeDeathTest, UnknownOperationStops)
{
    char_range cr;
    char_range_init(&cr, nullptr, nullptr);
    const uint32_t a[] = {1, 2};
    EXPECT_DEATH(char_range_op(&cr, a, 2, a, 2, 3), "invalid operation");
}

}  // namespace
