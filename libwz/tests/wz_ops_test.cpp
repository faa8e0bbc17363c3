// Element-wise, reduction and shape operations against naive double
// references, over tables of shapes including strided views, broadcasts and
// odd sizes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "wz_test_util.h"

using wzt::noise;
using wzt::values;

namespace {

using Shape = std::array<int64_t, 4>;

// How an operand is made.
enum class View {
    plain,     // a new contiguous tensor
    sliced,    // dimension 0 cut out of a taller tensor (row stride > height)
    offset,    // the last dimension cut out of a longer tensor (storage offset)
    broadcast, // dimension `axis` of size 1 broadcast (stride 0)
};

// An operand is described by its logical shape, the one the operation sees; make_operand derives
// the larger or smaller base tensor from it.
struct Operand {
    std::vector<int64_t> dims;
    View view = View::plain;
    int axis = 0; // for broadcast
};

std::string describe(const Operand &o) {
    std::string s = "(";
    for (size_t i = 0; i < o.dims.size(); i++) s += (i ? "," : "") + std::to_string(o.dims[i]);
    // The words are indexed by the enum's value, so their order must follow that of View.
    const char *v[] = {"", " sliced", " offset", " broadcast"};
    return s + ")" + v[int(o.view)];
}

// Missing trailing dimensions become 1, as in {6, 2} to {6, 2, 1, 1}, so the references can loop
// over four dimensions whatever the rank. The input may have at most four entries.
Shape shape4(const std::vector<int64_t> &d) {
    Shape s = {1, 1, 1, 1};
    for (size_t i = 0; i < d.size(); i++) s[i] = d[i];
    return s;
}

// A zero in any dimension gives 0, so the loops over an empty case such as {0, 3} do not run.
int64_t count4(const Shape &s) { return s[0] * s[1] * s[2] * s[3]; }

// Makes the operand with values f(logical index of the base); returns the
// tensor; `vals` receives its logical values as stored.
wz_tensor *make_operand(wz_device *cpu, int type, const Operand &o, int salt, std::vector<double> &vals,
                        double lo = -2, double hi = 2) {
    // Noise of -1 maps to lo, 0 to the middle and 1 to hi. The salt gives the operands of one test
    // different values.
    auto f = [&](int64_t i) { return lo + (hi - lo) * (noise(i, salt, 1.0) + 1) / 2; };
    wz_tensor *t = nullptr;
    // This copy becomes the shape of the base; o.dims stays the shape of the result.
    std::vector<int64_t> d = o.dims;
    switch (o.view) {
    case View::plain: t = wzt::make(cpu, type, d, f); break;
    case View::sliced: {
        // Three extra rows leave one unused before the view and two after it. For {5, 3} the base
        // is {8, 3}, the view takes rows 1 to 5, and its columns start 8 elements apart. Code that
        // ignores the stride would pick up the spare rows.
        d[0] += 3;
        wz_tensor *base = wzt::make(cpu, type, d, f);
        t = wz_slice_alias(base, 0, 1, 1 + o.dims[0]);
        // The slice did not consume the base, so this reference is given up here; the view is
        // still read below and keeps the storage alive.
        wz_free_tensor(base);
        break;
    }
    case View::offset: {
        int last = int(d.size()) - 1;
        // Two extra entries are added and the view starts at the second: {4, 3, 2} is cut from {4,
        // 3, 4} at index 2. The strides stay those of a packed tensor, and only the start of the
        // data moves.
        d[size_t(last)] += 2;
        wz_tensor *base = wzt::make(cpu, type, d, f);
        t = wz_slice_alias(base, last, 2, 2 + o.dims[size_t(last)]);
        wz_free_tensor(base);
        break;
    }
    case View::broadcast: {
        // The base holds one entry along the axis, which the alias then repeats without copying.
        // {5, 5} over axis 1 comes from {5, 1}, five columns reading the same storage. The resize
        // consumes the base, so nothing is freed here.
        d[size_t(o.axis)] = 1;
        t = wz_resize_alias_1(wzt::make(cpu, type, d, f), o.axis, o.dims[size_t(o.axis)]);
        break;
    }
    }
    // The values are read back after storing, so rounding to a 16-bit type is already in the
    // reference and is not counted as an error of the operation. It must happen here, as the
    // operations consume the tensor.
    vals = values(t);
    return t;
}

// Element of x (shape xs, logical values) met by output index i under
// broadcasting.
double bcast_at(const std::vector<double> &x, const Shape &xs, const Shape &os, int64_t flat) {
    // The flat output index is split into coordinates, dimension 0 fastest, and then rebuilt with
    // the strides of x. With xs {3, 1, 5, 1}, os {3, 2, 5, 2} and flat 10, the coordinates are 1,
    // 1, 1, 0 and the result is element 1 + 0 + 3 = 4.
    int64_t idx[4];
    for (int d = 0; d < 4; d++) {
        idx[d] = flat % os[size_t(d)];
        flat /= os[size_t(d)];
    }
    int64_t at = 0, stride = 1;
    for (int d = 0; d < 4; d++) {
        // A dimension of size 1 contributes nothing, so every output coordinate along it meets the
        // same element.
        at += (xs[size_t(d)] == 1 ? 0 : idx[d]) * stride;
        stride *= xs[size_t(d)];
    }
    return x[size_t(at)];
}

struct BinaryCase {
    Operand a, b;
};

const BinaryCase kBinaryCases[] = {
    {{{5, 3}}, {{5, 3}}},
    {{{7}}, {{1}}},                                   // one-element operand
    {{{1}}, {{6, 2}}},                                // one-element first operand
    {{{6, 4}}, {{6}}},                                // bias vector over columns
    {{{6, 4}}, {{1, 4}}},                             // one value per column
    {{{6, 4}}, {{24}}},                               // equal counts, other shape
    {{{4, 1}}, {{1, 4}}},                             // equal counts (flat, not outer)
    {{{3, 2, 5, 2}}, {{3, 1, 5, 1}}},                 // 4-D broadcast
    {{{5, 5}, View::sliced}, {{5, 5}}},               // strided rows
    {{{5, 5}}, {{5, 5}, View::broadcast, 1}},         // stride-0 column
    {{{4, 3, 2}, View::offset}, {{4, 3, 2}, View::sliced}},
    {{{33, 17}}, {{33, 17}, View::broadcast, 0}},     // odd sizes, broadcast rows
    {{{0, 3}}, {{0, 3}}},                             // empty
    {{{129, 3}}, {{1}}},
};

// Pairs a library function with its formula in double. The function takes over both operands,
// which is why the test frees only the result.
struct BinaryOp {
    const char *name;
    wz_tensor *(*fn)(wz_tensor *, wz_tensor *);
    double (*ref)(double, double);
};

const BinaryOp kBinaryOps[] = {
    {"add", wz_add, [](double x, double y) { return x + y; }},
    {"sub", wz_sub, [](double x, double y) { return x - y; }},
    {"mul", wz_mul, [](double x, double y) { return x * y; }},
    {"max", wz_max, [](double x, double y) { return std::max(x, y); }},
    {"min", wz_min, [](double x, double y) { return std::min(x, y); }},
};

} // namespace

using OpsTest = wzt::Ctx;

// Each operation runs for each float type on each pair of shapes, and the shape, the type and all
// values of the result are compared.
TEST_F(OpsTest, BinaryOperationsMatchTheReference) {
    for (const BinaryOp &op : kBinaryOps)
        for (int type : {WZ_TYPE_F32, WZ_TYPE_BF16, WZ_TYPE_F16})
            for (const BinaryCase &c : kBinaryCases) {
                SCOPED_TRACE(std::string(op.name) + " " + wz_type_name(type) + " " + describe(c.a) +
                             " " + describe(c.b));
                std::vector<double> av, bv;
                wz_tensor *a = make_operand(cpu, type, c.a, 1, av);
                wz_tensor *b = make_operand(cpu, type, c.b, 2, bv);
                Shape as = shape4(c.a.dims), bs = shape4(c.b.dims);
                // Operands with equal element counts are paired by flat position and the result
                // takes the shape of the first: {4, 1} with {1, 4} gives {4, 1}, not a 4 by 4
                // matrix. Otherwise each dimension is the larger of the two, so {6, 4} with {1, 4}
                // gives {6, 4}.
                bool flat = count4(as) == count4(bs);
                Shape os;
                for (int d = 0; d < 4; d++) os[size_t(d)] = flat ? as[size_t(d)] : std::max(as[size_t(d)], bs[size_t(d)]);
                wz_tensor *r = op.fn(a, b);
                // The rank is the larger of the two, even where the other operand sets the shape:
                // {6, 4} with {24} stays at two dimensions.
                EXPECT_EQ(wzt::dims(r).size(), std::max(c.a.dims.size(), c.b.dims.size()));
                for (int d = 0; d < 4; d++) EXPECT_EQ(wz_tensor_get_dim(r, d), os[size_t(d)]);
                EXPECT_EQ(wz_tensor_get_item_type(r), type);
                std::vector<double> got = values(r);
                // This must stop the test on a mismatch, as the loop below indexes got by the
                // expected count.
                ASSERT_EQ(int64_t(got.size()), count4(os));
                for (int64_t i = 0; i < count4(os); i++) {
                    double x = flat ? av[size_t(i)] : bcast_at(av, as, os, i);
                    double y = flat ? bv[size_t(i)] : bcast_at(bv, bs, os, i);
                    double want = op.ref(x, y);
                    // The tolerance grows with the operands and not only with the result, since a
                    // difference of two close values is small beside the inputs it comes from. The
                    // constant keeps it above zero when all three are 0.
                    ASSERT_NEAR(got[size_t(i)], want, wzt::eps_of(type) * (std::fabs(x) + std::fabs(y) + std::fabs(want) + 1e-6))
                        << "at " << i;
                }
                wz_free_tensor(r);
            }
}

TEST_F(OpsTest, MaxAndMinReturnTheOtherOperandForNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The input is 0, NaN, 600. The maximum with 0 turns it into 0, 0, 600, and the minimum with
    // 255 into 0, 0, 255; a NaN passed on by either step would fail the comparison.
    wz_tensor *x = wzt::make(cpu, WZ_TYPE_F32, {3}, [&](int64_t i) { return i == 1 ? nan : double(i) * 300; });
    wz_tensor *clamped = wz_min(wz_max(x, wz_new_f32(cpu, 0.0f)), wz_new_f32(cpu, 255.0f));
    EXPECT_EQ(values(clamped), (std::vector<double>{0, 0, 255}));
    wz_free_tensor(clamped);
}

TEST_F(OpsTest, IncompatibleShapesStop) {
    wz_tensor *a = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 3, 2);
    wz_tensor *b = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 2, 2);
    // Dimension 0 is 3 against 2, neither is 1, and the counts 6 and 4 differ, so neither pairing
    // rule applies. The statement runs in a child process, so a and b still belong to this one and
    // are freed below.
    EXPECT_DEATH(wz_free_tensor(wz_add(a, b)), "do not match");
    wz_free_tensor(a);
    wz_free_tensor(b);
}

// ---------------------------------------------------------------------------
// Unary operations and reductions.

const Operand kUnaryShapes[] = {
    {{1}}, {{7}}, {{5, 3}}, {{5, 3}, View::sliced}, {{3, 4, 2}, View::offset},
    {{6, 5}, View::broadcast, 1}, {{65, 3, 2, 2}}, {{1, 9}},
};

TEST_F(OpsTest, LogMatchesTheReference) {
    for (int type : {WZ_TYPE_F32, WZ_TYPE_BF16, WZ_TYPE_F16})
        for (const Operand &o : kUnaryShapes) {
            SCOPED_TRACE(std::string(wz_type_name(type)) + " " + describe(o));
            std::vector<double> xv;
            // The range starts above 0 to keep every logarithm finite; zero is tested on its own
            // after the loops.
            wz_tensor *x = make_operand(cpu, type, o, 5, xv, 0.01, 50);
            wz_tensor *r = wz_log(x);
            std::vector<double> want;
            for (double v : xv) want.push_back(std::log(v));
            wzt::expect_near_all(values(r), want, 4 * wzt::eps_of(type), "log");
            wz_free_tensor(r);
        }
    // The logarithm of 0 must be exactly negative infinity, which a relative tolerance could not
    // check.
    wz_tensor *z = wz_log(wzt::make(cpu, WZ_TYPE_F32, {2}, [](int64_t i) { return double(i); }));
    EXPECT_EQ(wz_get1_f32_1d(z, 0), -std::numeric_limits<float>::infinity());
    wz_free_tensor(z);
}

TEST_F(OpsTest, SoftMaxMatchesTheReferencePerColumn) {
    for (int type : {WZ_TYPE_F32, WZ_TYPE_BF16, WZ_TYPE_F16})
        for (const Operand &o : kUnaryShapes) {
            SCOPED_TRACE(std::string(wz_type_name(type)) + " " + describe(o));
            std::vector<double> xv;
            wz_tensor *x = make_operand(cpu, type, o, 6, xv, -20, 20);
            wz_tensor *r = wz_soft_max(x);
            Shape s = shape4(o.dims);
            std::vector<double> want(xv.size());
            // Dimension 0 is the one normalized, so each run of s[0] consecutive values forms its
            // own distribution. In the shape {1, 9} every column has one element and becomes 1.
            for (int64_t c = 0; c < count4(s) / s[0]; c++) {
                // Subtracting the column's maximum leaves the quotient unchanged and makes the
                // largest exponential 1, so the sum cannot vanish or overflow.
                double m = -INFINITY, sum = 0;
                for (int64_t i = 0; i < s[0]; i++) m = std::max(m, xv[size_t(c * s[0] + i)]);
                for (int64_t i = 0; i < s[0]; i++) sum += std::exp(xv[size_t(c * s[0] + i)] - m);
                for (int64_t i = 0; i < s[0]; i++)
                    want[size_t(c * s[0] + i)] = std::exp(xv[size_t(c * s[0] + i)] - m) / sum;
            }
            wzt::expect_near_all(values(r), want, 4 * wzt::eps_of(type), "soft_max");
            wz_free_tensor(r);
        }
}

TEST_F(OpsTest, SoftMaxHandlesInfinities) {
    const double inf = INFINITY;
    // Columns: masked entries, all masked.
    std::vector<double> in = {-inf, 0, -inf, -inf, -inf, -inf};
    wz_tensor *x = wzt::make(cpu, WZ_TYPE_F32, {3, 2}, [&](int64_t i) { return in[size_t(i)]; });
    wz_tensor *r = wz_soft_max(x);
    // In the first column all weight falls on the one finite entry. In the second the maximum is
    // itself negative infinity, and subtracting it from the entries would give NaN; the operation
    // must return zeros there.
    EXPECT_EQ(values(r), (std::vector<double>{0, 1, 0, 0, 0, 0}));
    wz_free_tensor(r);
}

TEST_F(OpsTest, SumIsTheWholeTensorSum) {
    for (int type : {WZ_TYPE_F32, WZ_TYPE_BF16})
        for (const Operand &o : kUnaryShapes) {
            SCOPED_TRACE(std::string(wz_type_name(type)) + " " + describe(o));
            std::vector<double> xv;
            wz_tensor *r = wz_sum(make_operand(cpu, type, o, 7, xv));
            // Positive and negative values cancel in the sum, so the tolerance is scaled by the
            // sum of magnitudes instead of the result.
            double want = 0, mag = 0;
            for (double v : xv) {
                want += v;
                mag += std::fabs(v);
            }
            EXPECT_EQ(wz_tensor_get_n_elements(r), 1);
            EXPECT_NEAR(wz_get_scalar_f32(r), want, wzt::eps_of(type) * (mag + 1));
            wz_free_tensor(r);
        }
}

TEST_F(OpsTest, MaskedFillSetsMarkedElements) {
    struct Case {
        std::vector<int64_t> x, mask;
        int flags;
    };
    const Case cases[] = {{{5, 3}, {5, 3}, 0}, {{5, 3}, {5, 3}, 1}, {{5, 3}, {5, 1}, 0}, {{4, 2, 3}, {1, 2, 3}, 0}};
    for (const Case &c : cases)
        for (int mtype : {WZ_TYPE_I8, WZ_TYPE_U8}) {
            std::vector<double> xv;
            wz_tensor *x = make_operand(cpu, WZ_TYPE_F32, {c.x}, 8, xv);
            // Since 7 leaves remainder 1 on division by 3, this marks elements 0, 3, 6 and so on.
            // A {5, 1} mask therefore marks rows 0 and 3, and broadcasting repeats them in each
            // column of x.
            wz_tensor *m = wzt::make(cpu, mtype, c.mask, [](int64_t i) { return (i * 7) % 3 == 0 ? 1 : 0; });
            std::vector<double> mv = values(m);
            wz_tensor *r = wz_masked_fill(x, m, -INFINITY, c.flags);
            Shape xs = shape4(c.x), ms = shape4(c.mask);
            std::vector<double> got = values(r);
            for (int64_t i = 0; i < count4(xs); i++) {
                // With flags 1 the meaning is inverted and the elements whose mask is zero are
                // filled; with 0 the nonzero ones are.
                bool set = (bcast_at(mv, ms, xs, i) != 0) != (c.flags == 1);
                EXPECT_EQ(got[size_t(i)], set ? -INFINITY : xv[size_t(i)]) << i;
            }
            wz_free_tensor(r);
        }
}

// ---------------------------------------------------------------------------
// Shape operations.

TEST_F(OpsTest, SliceCopiesAndConsumes) {
    for (int axis = 0; axis < 4; axis++) {
        std::vector<double> xv;
        wz_tensor *x = make_operand(cpu, WZ_TYPE_F32, {{5, 4, 3, 2}, View::sliced}, 9, xv);
        Shape s = {5, 4, 3, 2};
        // The end is limited to the size of the axis: axes 0 to 2 use the range 1 to 3, end
        // excluded, and axis 3, of size 2, uses 1 to 2.
        int64_t start = 1, end = std::min<int64_t>(3, s[size_t(axis)]);
        wz_tensor *r = wz_slice(x, axis, start, end);
        // The input has gaps between its columns, so a contiguous result shows that the elements
        // were copied and packed.
        EXPECT_TRUE(wz_tensor_is_contiguous(r));
        std::vector<double> got = values(r), want;
        // Walking the input in flat order and keeping the elements inside the range gives them in
        // the order of the output.
        for (int64_t i = 0; i < count4(s); i++) {
            int64_t idx[4], f = i;
            for (int d = 0; d < 4; d++) idx[d] = f % s[size_t(d)], f /= s[size_t(d)];
            if (idx[axis] >= start && idx[axis] < end) want.push_back(xv[size_t(i)]);
        }
        EXPECT_EQ(got, want) << "axis " << axis;
        wz_free_tensor(r);
    }
}

TEST_F(OpsTest, SliceAliasOutOfRangeStops) {
    wz_tensor *t = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 4, 3);
    // The range 2 to 4 starts inside the three columns but ends past them; the end is what must be
    // refused.
    EXPECT_DEATH(wz_free_tensor(wz_slice_alias(t, 1, 2, 4)), "outside dimension 1");
    wz_free_tensor(t);
}

TEST_F(OpsTest, ResizeTruncatesOrPadsWithZeros) {
    // From a height of 5, the sizes 2, 5 and 9 cut each column, keep it, and add four zeros to it.
    // Columns are treated one by one, so the padding follows each column and not the whole tensor.
    for (int64_t n : {int64_t(2), int64_t(5), int64_t(9)}) {
        std::vector<double> xv;
        wz_tensor *x = make_operand(cpu, WZ_TYPE_BF16, {{5, 3}, View::sliced}, 10, xv);
        wz_tensor *r = wz_resize(x, n);
        EXPECT_EQ(wz_tensor_get_dim(r, 0), n);
        std::vector<double> got = values(r);
        for (int64_t c = 0; c < 3; c++)
            for (int64_t i = 0; i < n; i++)
                EXPECT_EQ(got[size_t(c * n + i)], i < 5 ? xv[size_t(c * 5 + i)] : 0.0) << n;
        wz_free_tensor(r);
    }
}

TEST_F(OpsTest, ConcatAlongEachAxis) {
    for (int axis = 0; axis < 3; axis++) {
        Shape s1 = {3, 2, 2, 1}, s2 = s1, s3 = s1;
        // Only the size along the tested axis differs between the items. Along axis 0 they have 3,
        // 1 and 4 rows, giving 8; along axes 1 and 2 the sizes are 2, 1 and 4, giving 7.
        s2[size_t(axis)] = 1;
        s3[size_t(axis)] = 4;
        std::vector<double> v1, v2, v3;
        // The items mix a strided, a plain and an offset layout, and the middle one is F16 among
        // F32. The comparison can still be exact because each F16 value has an exact F32
        // equivalent.
        wz_tensor *items[3] = {
            make_operand(cpu, WZ_TYPE_F32, {{s1[0], s1[1], s1[2]}, View::sliced}, 11, v1),
            make_operand(cpu, WZ_TYPE_F16, {{s2[0], s2[1], s2[2]}}, 12, v2),
            make_operand(cpu, WZ_TYPE_F32, {{s3[0], s3[1], s3[2]}, View::offset}, 13, v3),
        };
        wz_tensor *r = wz_concat(items, 3, axis);
        Shape os = s1;
        os[size_t(axis)] = s1[size_t(axis)] + s2[size_t(axis)] + s3[size_t(axis)];
        std::vector<double> got = values(r);
        ASSERT_EQ(int64_t(got.size()), count4(os));
        for (int64_t i = 0; i < count4(os); i++) {
            int64_t idx[4], f = i;
            for (int d = 0; d < 4; d++) idx[d] = f % os[size_t(d)], f /= os[size_t(d)];
            const std::vector<double> *src = &v1;
            Shape ss = s1;
            // The later item is tested first, as its indices also pass the test for the second.
            // Along axis 0, index 3 is row 0 of the second item, while index 7 becomes 7 - 4 = 3,
            // the last row of the third.
            if (idx[axis] >= s1[size_t(axis)] + s2[size_t(axis)]) {
                src = &v3, ss = s3, idx[axis] -= s1[size_t(axis)] + s2[size_t(axis)];
            } else if (idx[axis] >= s1[size_t(axis)]) {
                src = &v2, ss = s2, idx[axis] -= s1[size_t(axis)];
            }
            int64_t at = idx[0] + ss[0] * (idx[1] + ss[1] * (idx[2] + ss[2] * idx[3]));
            EXPECT_EQ(got[size_t(i)], (*src)[size_t(at)]) << "axis " << axis << " at " << i;
        }
        wz_free_tensor(r);
    }
}

TEST_F(OpsTest, PermuteAndTransposeMoveElements) {
    const int perms[][4] = {{0, 1, 2, 3}, {1, 0, 2, 3}, {0, 2, 1, 3}, {1, 2, 0, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (const auto &p : perms) {
        std::vector<double> xv;
        Shape s = {3, 4, 2, 5};
        wz_tensor *x = make_operand(cpu, WZ_TYPE_F32, {{3, 4, 2, 5}, View::sliced}, 14, xv);
        wz_tensor *r = wz_permute(x, 4, p);
        Shape os;
        // Output dimension i takes its size from input dimension p[i]: {1, 2, 0, 3} turns {3, 4,
        // 2, 5} into {4, 2, 3, 5}.
        for (int i = 0; i < 4; i++) os[size_t(i)] = s[size_t(p[i])];
        std::vector<double> got = values(r);
        for (int64_t i = 0; i < count4(os); i++) {
            int64_t o[4], f = i;
            for (int d = 0; d < 4; d++) o[d] = f % os[size_t(d)], f /= os[size_t(d)];
            int64_t in[4];
            // Coordinates go the opposite way, from output position d to input position p[d].
            // Reading p the wrong way round would go unnoticed for a plain swap, but not for the
            // cyclic permutations in the list.
            for (int d = 0; d < 4; d++) in[p[d]] = o[d];
            EXPECT_EQ(got[size_t(i)], xv[size_t(in[0] + 3 * (in[1] + 4 * (in[2] + 2 * in[3])))]);
        }
        wz_free_tensor(r);
    }
    std::vector<double> mv;
    wz_tensor *m = make_operand(cpu, WZ_TYPE_BF16, {{5, 3}}, 15, mv);
    wz_tensor *t = wz_transpose(m);
    EXPECT_EQ(wzt::dims(t), (std::vector<int64_t>{3, 5}));
    // Element i of output column o is element o of input column i, so the column length is 3 on
    // the left and 5 on the right.
    std::vector<double> tv = values(t);
    for (int64_t o = 0; o < 5; o++)
        for (int64_t i = 0; i < 3; i++) EXPECT_EQ(tv[size_t(i + 3 * o)], mv[size_t(o + 5 * i)]);
    wz_free_tensor(t);
}

TEST_F(OpsTest, RepeatTilesTheWholeTensor) {
    struct Case {
        Operand in;
        int64_t n;
        std::vector<int64_t> out;
    };
    // Below four dimensions the copies go along a new last dimension, so {4} three times becomes
    // {4, 3}. A tensor that already has four grows in the last one: {2, 1, 1, 3} twice becomes {2,
    // 1, 1, 6}.
    const Case cases[] = {
        {Operand{{1}}, 5, {1, 5}},
        {Operand{{4}}, 3, {4, 3}},
        {Operand{{2, 3, 2}, View::sliced}, 2, {2, 3, 2, 2}},
        {Operand{{2, 1, 1, 3}}, 2, {2, 1, 1, 6}},
    };
    for (const Case &c : cases) {
        std::vector<double> xv;
        wz_tensor *r = wz_repeat_1d(make_operand(cpu, WZ_TYPE_F32, c.in, 16, xv), c.n);
        EXPECT_EQ(wzt::dims(r), c.out);
        std::vector<double> got = values(r), want;
        // The copies run along the slowest dimension, so the expected data is simply the input
        // appended n times.
        for (int64_t k = 0; k < c.n; k++) want.insert(want.end(), xv.begin(), xv.end());
        EXPECT_EQ(got, want);
        wz_free_tensor(r);
    }
}

TEST_F(OpsTest, PadWithZerosOrEdgeCopies) {
    // The beam-search widening: (1, n) -> (V, n) repeating each score.
    wz_tensor *scores = wzt::make(cpu, WZ_TYPE_F32, {1, 3}, [](int64_t i) { return double(i) - 5; });
    // Nothing is put before and six entries after, along dimension 0 only, so the height is 0 + 1
    // + 6 = 7. The last argument selects edge copies, which fill each column with its single
    // score.
    wz_tensor *w = wz_pad(scores, 0, 1, 6, 1);
    EXPECT_EQ(wzt::dims(w), (std::vector<int64_t>{7, 3}));
    std::vector<double> got = values(w);
    for (int64_t c = 0; c < 3; c++)
        for (int64_t i = 0; i < 7; i++) EXPECT_EQ(got[size_t(c * 7 + i)], double(c) - 5);
    wz_free_tensor(w);
    // Zeros before and after along dimensions 0 and 1 of a strided view.
    std::vector<double> xv;
    wz_tensor *x = make_operand(cpu, WZ_TYPE_F16, {{3, 2}, View::sliced}, 17, xv);
    // Here the axes value 3 pads dimensions 0 and 1 together, with two zeros before and one after:
    // 2 + 3 + 1 = 6 rows and 2 + 2 + 1 = 5 columns.
    wz_tensor *p = wz_pad(x, 2, 3, 1, 0);
    EXPECT_EQ(wzt::dims(p), (std::vector<int64_t>{6, 5}));
    got = values(p);
    for (int64_t c = 0; c < 5; c++)
        for (int64_t i = 0; i < 6; i++) {
            // The original occupies rows 2 to 4 and columns 2 to 3; output row 3 of column 2 is
            // input element 1.
            bool in = i >= 2 && i < 5 && c >= 2 && c < 4;
            EXPECT_EQ(got[size_t(c * 6 + i)], in ? xv[size_t((c - 2) * 3 + (i - 2))] : 0.0);
        }
    wz_free_tensor(p);
}

TEST_F(OpsTest, SplitGivesTwoViews) {
    std::vector<double> xv;
    wz_tensor *x = make_operand(cpu, WZ_TYPE_F32, {{6, 2}}, 18, xv);
    wz_tensor *a, *b;
    wz_split_2(x, 2, 4, 0, &a, &b);
    // The cut runs through dimension 0, so the first view takes the top two rows of both six-row
    // columns: elements 0, 1, 6 and 7.
    EXPECT_EQ(values(a), (std::vector<double>{xv[0], xv[1], xv[6], xv[7]}));
    EXPECT_EQ(wz_tensor_get_dim(b, 0), 4);
    // Index 4 is logical: in a view of four rows it is row 0 of column 1, which is row 2 of that
    // column in x, element 6 + 2 = 8. Reading four places on in storage would give element 6.
    EXPECT_EQ(wz_get1_f32_1d(b, 4), xv[8]);
    wz_free_tensor(a);
    wz_free_tensor(b);
}

TEST_F(OpsTest, ReshapeOfAStridedViewCopies) {
    std::vector<double> xv;
    wz_tensor *x = make_operand(cpu, WZ_TYPE_F32, {{3, 4}, View::sliced}, 19, xv);
    // New columns of two would cross the gaps between the old columns of three, which no set of
    // strides can express, so the elements are packed first and keep their order.
    wz_tensor *r = wz_reshape_3d(x, 2, 3, 2);
    EXPECT_TRUE(wz_tensor_is_contiguous(r));
    EXPECT_EQ(values(r), xv);
    wz_free_tensor(r);
    wz_tensor *y = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 6);
    EXPECT_DEATH(wz_free_tensor(wz_reshape_2d(wz_dup_tensor(y), 4, 2)), "6 elements into 8");
    wz_free_tensor(y);
}

TEST_F(OpsTest, ResizeAliasBroadcastsSizeOneDimensions) {
    wz_tensor *e = wzt::make(cpu, WZ_TYPE_F32, {2, 1, 1, 3}, [](int64_t i) { return double(i); });
    wz_tensor *b = wz_make_contiguous(wz_resize_alias(e, 2, 2, 2, 3));
    std::vector<double> got = values(b);
    // The two middle dimensions only repeat, so the value depends on the first coordinate, i % 2,
    // and the last, i / 8. For i = 13 these are 1 and 1, giving 1 + 2 = 3.
    for (int64_t i = 0; i < 24; i++) EXPECT_EQ(got[size_t(i)], double(i % 2 + 2 * (i / 8)));
    wz_free_tensor(b);
    wz_tensor *f = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 1, 3);
    // Dimension 1 has three entries, and only a dimension of size 1 can be stretched.
    EXPECT_DEATH(wz_free_tensor(wz_resize_alias_1(wz_dup_tensor(f), 1, 5)), "cannot become");
    // The two sizes passed must agree: 4 and 5 stop the program, while 4 and 4 are accepted below.
    EXPECT_DEATH(wz_free_tensor(wz_resize_alias_1(wz_dup_tensor(f), 2, 4, 5)), "differ");
    wz_tensor *g = wz_resize_alias_1(f, 2, 4, 4);
    EXPECT_EQ(wz_tensor_get_dim(g, 2), 4);
    wz_free_tensor(g);
}

TEST_F(OpsTest, GetColGathersAndChecksBounds) {
    for (int type : {WZ_TYPE_F32, WZ_TYPE_BF16, WZ_TYPE_I32}) {
        std::vector<double> tv;
        wz_tensor *table = make_operand(cpu, type, {{5, 7}, type == WZ_TYPE_F32 ? View::sliced : View::plain}, 20, tv);
        // Column 6 is the last valid one and column 3 is asked for twice. The 2 by 2 index tensor
        // is read flat, so the result has four columns and not a third dimension.
        const int32_t ix[] = {6, 0, 3, 3};
        wz_tensor *idx = wz_new_tensor_2d(cpu, WZ_TYPE_I32, 2, 2);
        std::memcpy(wz_tensor_get_ptr(idx), ix, sizeof ix);
        wz_tensor *r = wz_get_col(table, idx);
        EXPECT_EQ(wzt::dims(r), (std::vector<int64_t>{5, 4}));
        std::vector<double> got = values(r);
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 5; i++) EXPECT_EQ(got[size_t(j * 5 + i)], tv[size_t(ix[j] * 5 + i)]);
        wz_free_tensor(r);
    }
    wz_tensor *table = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 4, 10);
    wz_tensor *bad = wz_new_tensor_1d(cpu, WZ_TYPE_I32, 2);
    // The table has ten columns, so 10 is the first index out of range. It sits in entry 1, behind
    // a valid zero, to show that the message names the right entry.
    wz_set1_f32_1d(bad, 1, 10.0f);
    EXPECT_DEATH(wz_free_tensor(wz_get_col(table, bad)), "index 10 \\(entry 1\\) outside \\[0, 10\\)");
    wz_set1_f32_1d(bad, 1, -1.0f);
    EXPECT_DEATH(wz_free_tensor(wz_get_col(table, bad)), "index -1");
    wz_free_tensor(table);
    wz_free_tensor(bad);
}

TEST_F(OpsTest, AddColAccumulatesIntoIndexedColumns) {
    std::vector<double> yv;
    wz_tensor *y = make_operand(cpu, WZ_TYPE_F32, {{3, 4}}, 21, yv);
    wz_tensor *idx = wz_new_tensor_1d(cpu, WZ_TYPE_I32, 4);
    // Column 2 is named twice, so it must receive both the first and the third column of y; a
    // plain store would lose one. Columns 1 and 3 are not named and must keep their values.
    const int32_t ix[] = {2, 0, 2, 4};
    std::memcpy(wz_tensor_get_ptr(idx), ix, sizeof ix);
    wz_tensor *acc = wzt::make(cpu, WZ_TYPE_F32, {3, 5}, [](int64_t i) { return double(i); });
    // The expected values start from a copy taken before the call, because acc is handed over and
    // replaced by the returned tensor.
    std::vector<double> want = values(acc);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 3; i++) want[size_t(ix[j] * 3 + i)] += yv[size_t(j * 3 + i)];
    acc = wz_add_col(y, idx, acc);
    wzt::expect_near_all(values(acc), want, 1e-6, "add_col");
    wz_free_tensor(acc);
}
