// The backward pass: every rule against central finite differences of the
// forward operations (sums in double), on small shapes with views and
// broadcasts; gradients reach only trainable parameters; Adam against its
// formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wz.h"
#include "wz_test_util.h"

namespace {

using wzt::make;
using wzt::noise;
using wzt::values;

using Grad = wzt::Ctx;

// Builds small graphs from trainable tensors, runs the backward pass and compares the gradients it
// reports with a second source: finite differences, an f32 copy of the matrix or values worked out
// by hand. The optimizer tests skip the graph and feed gradients in directly. Reported gradients
// travel through keep_grad into the map g_grads points to, so a test sets that pointer before
// calling wz_backward with it. Tensors are registered in a list, used through duplicated handles,
// and the list is ended last, after the loss has been freed.
struct param_spec {
    std::vector<int64_t> dims;
    double lo, hi;  // initial values drawn in [lo, hi]
};

// build(params) computes the output from new handles of the parameters.
struct grad_case {
    const char *name;
    std::vector<param_spec> params;
    // Called once for the backward pass and twice more for every parameter element, so it must
    // leave the handles in the vector usable and compute the same function each time.
    std::function<wz_tensor *(wz_device *, std::vector<wz_tensor *> &)> build;
};

// Operations take over the handles they are given, so a parameter goes in as a duplicate and the
// slot keeps its own. wz_slice_alias is the exception in these tests: it is passed the slot
// itself.
wz_tensor *dup(wz_tensor *t) { return wz_dup_tensor(t); }

wz_tensor *i32(wz_device *dev, const std::vector<int64_t> &dims, std::vector<int32_t> v) {
    wz_tensor *t = wz_new_tensor(dev, WZ_TYPE_I32, int(dims.size()), dims.data());
    // Four bytes per value are copied from v, so it must hold exactly as many entries as dims
    // multiply to.
    std::memcpy(wz_tensor_get_ptr(t), v.data(), v.size() * 4);
    return t;
}

// The array comes from wz_malloc and stays the caller's to release with wz_free, even after the
// attention call has taken the tensors in it. Null entries stand for an absent mask.
wz_tensor **items(std::initializer_list<wz_tensor *> h) {
    auto **a = static_cast<wz_tensor **>(wz_malloc(h.size() * sizeof(wz_tensor *)));
    size_t i = 0;
    for (wz_tensor *t : h) a[i++] = t;
    return a;
}

std::vector<grad_case> cases() {
    using P = std::vector<wz_tensor *>;
    return {
        {"add broadcast", {{{4, 3}, -1, 1}, {{4, 1}, -1, 1}},
         [](wz_device *, P &p) { return wz_add(dup(p[0]), dup(p[1])); }},
        {"sub equal count", {{{4, 3}, -1, 1}, {{12}, -1, 1}},
         [](wz_device *, P &p) { return wz_sub(dup(p[0]), dup(p[1])); }},
        {"mul broadcast", {{{4, 3, 2}, -1, 1}, {{1, 3, 1}, -1, 1}},
         [](wz_device *, P &p) { return wz_mul(dup(p[0]), dup(p[1])); }},
        {"mul by a frozen one-element tensor", {{{5, 2}, -1, 1}},
         [](wz_device *d, P &p) { return wz_mul(dup(p[0]), wz_new_f32(d, -1.5f)); }},
        {"matmul with bias", {{{5, 4}, -1, 1}, {{4, 3}, -1, 1}, {{5}, -1, 1}},
         [](wz_device *, P &p) { return wz_matmul_add(dup(p[0]), dup(p[1]), dup(p[2]), 0, 0, 0.5f); }},
        {"matmul transposed matrix", {{{4, 5}, -1, 1}, {{4, 3}, -1, 1}},
         [](wz_device *, P &p) { return wz_matmul_add(dup(p[0]), dup(p[1]), nullptr, 1, 0, 1.0f); }},
        {"matmul transposed input", {{{5, 4}, -1, 1}, {{3, 4}, -1, 1}},
         [](wz_device *, P &p) { return wz_matmul_add(dup(p[0]), dup(p[1]), nullptr, 0, 1, 1.0f); }},
        {"layer norm", {{{6, 3}, -2, 2}, {{6}, 0.5, 1.5}, {{6}, -1, 1}},
         [](wz_device *, P &p) { return wz_fused_layer_norm(dup(p[0]), dup(p[1]), dup(p[2]), 1e-5f, 1); }},
        {"rms norm", {{{6, 3}, -2, 2}, {{6}, 0.5, 1.5}},
         [](wz_device *, P &p) { return wz_fused_layer_norm(dup(p[0]), dup(p[1]), nullptr, 1e-5f, 0); }},
        {"rotation interleaved", {{{8, 3}, -1, 1}},
         [](wz_device *d, P &p) {
             // The factor is not registered, so it gets no gradient. Its fixed seed gives the same
             // values in every build; fresh random ones would make the differences meaningless.
             wz_tensor *c = make(d, WZ_TYPE_F32, {8, 3}, [](int64_t i) { return noise(i, 9, 1.0); });
             return wz_cmul(dup(p[0]), c, 0, 0);
         }},
        {"rotation halves conjugate", {{{8, 3}, -1, 1}},
         [](wz_device *d, P &p) {
             wz_tensor *c = make(d, WZ_TYPE_F32, {8, 3}, [](int64_t i) { return noise(i, 10, 1.0); });
             return wz_cmul(dup(p[0]), c, 1, 1);
         }},
        {"partial rotation (slice, rotate, concat)", {{{6, 2}, -1, 1}},
         [](wz_device *d, P &p) {
             // Only the first four of the six rows are rotated; rows 4 and 5 bypass the product.
             // The two parts of the gradient must meet again in the right rows of one parameter.
             wz_tensor *c = make(d, WZ_TYPE_F32, {4, 2}, [](int64_t i) { return noise(i, 11, 1.0); });
             wz_tensor *parts[2] = {wz_cmul(wz_slice_alias(p[0], 0, 0, 4), c, 0, 1),
                                    wz_slice_alias(p[0], 0, 4, 6)};
             return wz_concat(parts, 2, 0);
         }},
        {"gelu", {{{7}, -2, 2}}, [](wz_device *, P &p) { return wz_gelu(dup(p[0])); }},
        {"relu", {{{7}, 0.2, 2}}, [](wz_device *, P &p) { return wz_relu(dup(p[0])); }},
        {"sigmoid", {{{7}, -3, 3}}, [](wz_device *, P &p) { return wz_sigmoid(dup(p[0])); }},
        {"swish", {{{7}, -3, 3}}, [](wz_device *, P &p) { return wz_swish(dup(p[0]), 1.5f); }},
        {"exp", {{{7}, -1, 1}}, [](wz_device *, P &p) { return wz_exp(dup(p[0])); }},
        {"log", {{{7}, 0.5, 2}}, [](wz_device *, P &p) { return wz_log(dup(p[0])); }},
        {"neg", {{{7}, -1, 1}}, [](wz_device *, P &p) { return wz_neg(dup(p[0])); }},
        {"geglu", {{{5, 2}, -1, 1}, {{5, 2}, -2, 2}},
         [](wz_device *, P &p) { return wz_geglu(dup(p[0]), dup(p[1])); }},
        {"gated swish of split halves", {{{10, 2}, -2, 2}},
         [](wz_device *, P &p) {
             // Both outputs are parts of the same parameter: rows 0 to 4 act as the gate and rows
             // 5 to 9 as the value, so its gradient is assembled from two different formulas.
             wz_tensor *gate = nullptr, *value = nullptr;
             wz_split_2(dup(p[0]), 5, 5, 0, &gate, &value);
             return wz_gated_swish(value, gate, 1.0f);
         }},
        {"softmax, indexed log, sum", {{{5, 4}, -2, 2}},
         [](wz_device *d, P &p) {
             // One target row per column, including the first row 0 and the last row 4.
             wz_tensor *t = i32(d, {4}, {0, 3, 4, 1});
             return wz_sum(wz_indexed_log(wz_soft_max(dup(p[0])), t));
         }},
        {"weighted log softmax, a weight 0", {{{5, 4}, -3, 3}},
         [](wz_device *d, P &p) {
             wz_tensor *t = i32(d, {4}, {0, 3, 4, 1});
             // The weights are 0.5, 1.5, 0 and 3.5, so column 2 must pass back a zero gradient
             // while its neighbours do not.
             wz_tensor *w = make(d, WZ_TYPE_F32, {4}, [](int64_t i) { return i == 2 ? 0.0 : 0.5 + double(i); });
             return wz_indexed_log_soft_max(dup(p[0]), t, w);
         }},
        {"log softmax without weights", {{{5, 2, 2}, -3, 3}},
         [](wz_device *d, P &p) { return wz_indexed_log_soft_max(dup(p[0]), i32(d, {2, 2}, {4, 0, 2, 2}), nullptr); }},
        {"column gather with repeats", {{{3, 4}, -1, 1}},
         [](wz_device *d, P &p) { return wz_get_col(dup(p[0]), i32(d, {5}, {2, 0, 2, 3, 1})); }},
        {"column sums into a fresh accumulator", {{{3, 2}, -1, 1}},
         [](wz_device *d, P &p) {
             // Source column 0 goes to column 3 and source column 1 to column 1. The accumulator
             // is not a parameter, so only p[0] is reported.
             return wz_add_col(dup(p[0]), i32(d, {2}, {3, 1}), wz_new_tensor_2d(d, WZ_TYPE_F32, 3, 4));
         }},
        {"column sums into a parameter and a recorded result", {{{3, 3}, -1, 1}, {{3, 4}, -1, 1}},
         [](wz_device *d, P &p) {
             // The parameter itself must not change: the sum goes to a copy.
             wz_tensor *acc = wz_add_col(dup(p[0]), i32(d, {3}, {3, 1, 3}), dup(p[1]));
             // With this product the first parameter is used three times, once in the sum above
             // and twice here, and its gradient must add up all three uses. The repeated index 0
             // below also sends two source columns to one destination.
             wz_tensor *y = wz_mul(dup(p[0]), dup(p[0]));
             return wz_add_col(y, i32(d, {3}, {0, 0, 2}), acc);
         }},
        {"broadcast view made contiguous", {{{1, 3}, -1, 1}, {{4, 3}, -1, 1}},
         [](wz_device *, P &p) {
             // One stored row is seen as four, so the gradient of each element of p[0] is the sum
             // over four rows of the product.
             wz_tensor *b = wz_make_contiguous(wz_resize_alias_1(dup(p[0]), 0, 4));
             return wz_mul(b, dup(p[1]));
         }},
        {"strided views, reshapes, copies", {{{6, 4}, -1, 1}},
         [](wz_device *, P &p) {
             wz_tensor *v = wz_slice_alias(p[0], 0, 1, 4);          // (3, 4), strided
             wz_tensor *r = wz_reshape_2d(v, 4, 3);                 // copy, then view
             // The first slice keeps 12 of the 24 elements and this one keeps 8 of those 12. The
             // other 16 must receive a gradient of exactly nothing, which the central differences
             // confirm as 0.
             wz_tensor *s = wz_slice(wz_reshape_3d(r, 2, 2, 3), 2, 1, 3);
             return wz_make_contiguous(wz_convert(s, WZ_TYPE_F32));
         }},
        {"causal attention, grouped heads", {{{4, 4, 3, 1}, -1, 1}, {{4, 2, 5, 1}, -1, 1}, {{3, 2, 5, 1}, -1, 1}},
         [](wz_device *, P &p) {
             // Each attention item takes four entries: three tensors and a mask, null here. The
             // first tensor has 4 in its second dimension against 2 in the others, so each key and
             // value group serves two query heads and collects gradient from both.
             wz_tensor **it = items({dup(p[0]), dup(p[1]), dup(p[2]), nullptr});
             wz_tensor *o = wz_fused_attention(it, 1, 0.5f, 3 | 0x10);
             wz_free(it);
             return o;
         }},
        {"attention without mask, two items, heads third", {{{4, 3, 2, 2}, -1, 1}, {{4, 5, 2, 2}, -1, 1}, {{4, 5, 2, 2}, -1, 1}},
         [](wz_device *, P &p) {
             // Both items are cut from the same three parameters, at index 0 and 1 of the last
             // dimension, so each item's gradient must land in its own half.
             wz_tensor **it = items({wz_slice_alias(p[0], 3, 0, 1), wz_slice_alias(p[1], 3, 0, 1),
                                     wz_slice_alias(p[2], 3, 0, 1), nullptr, wz_slice_alias(p[0], 3, 1, 2),
                                     wz_slice_alias(p[1], 3, 1, 2), wz_slice_alias(p[2], 3, 1, 2), nullptr});
             wz_tensor *o = wz_fused_attention(it, 2, 0.7f, 2);
             wz_free(it);
             return o;
         }},
    };
}

// Holds the list together with the tensors it refers to: the list is given the addresses of the
// slots, so the vector must not grow once registration has begun.
struct owner {
    wz_param_list list;
    std::vector<wz_tensor *> slots;
};

// Points to a map local to the running test, so it is valid only while that test runs.
std::map<std::string, std::vector<double>> *g_grads;

// Assigns rather than adds: a second backward pass under the same name replaces the first result.
void keep_grad(void *, wz_param *p, wz_tensor *g) { (*g_grads)[p->name] = values(g); }

// The loss sum(out * R) in double, R fixed.
double loss_of(wz_tensor *out, const std::vector<double> &r) {
    // Reads out without freeing it, which is left to the caller; r needs an entry for each of its
    // elements.
    std::vector<double> v = values(out);
    double s = 0;
    for (size_t i = 0; i < v.size(); i++) s += v[i] * r[i];
    return s;
}

TEST_F(Grad, EveryRuleMatchesCentralDifferences) {
    // Advances by 10 per case, which keeps the seeds of up to ten parameters and of R distinct
    // within a case.
    int salt = 100;
    for (const grad_case &c : cases()) {
        SCOPED_TRACE(c.name);
        owner o;
        // Sized before the loop below takes the address of each slot; growing later could move
        // them.
        o.slots.resize(c.params.size());
        wz_param_list_init(&o.list, ctx);
        wz_param_list_set_graph(&o.list, 1);
        for (size_t i = 0; i < c.params.size(); i++) {
            const param_spec &ps = c.params[i];
            // Maps noise from [-1, 1] to [lo, hi]: with 0.5 and 2, a noise of 0 gives 1.25. The
            // ranges matter for the differences: relu starts at 0.2 and log at 0.5, so a step of
            // 0.01 crosses neither the kink nor the pole at 0.
            o.slots[i] = make(cpu, WZ_TYPE_F32, ps.dims, [&](int64_t j) {
                return ps.lo + (ps.hi - ps.lo) * (noise(j, salt + int(i), 1.0) + 1) / 2;
            });
            wz_new_param(&o.list, &o.slots[i], "p%zu", i);
        }
        salt += 10;

        wz_tensor *out = c.build(cpu, o.slots);
        const int64_t n = wz_tensor_get_n_elements(out);
        std::vector<double> r(static_cast<size_t>(n));
        // Random weights give each output element its own share in the loss. A plain sum would
        // hide errors that cancel, as in softmax, whose columns sum to 1 whatever the input.
        for (int64_t i = 0; i < n; i++) r[size_t(i)] = noise(i, salt, 1.0);
        wz_tensor *rt = make(cpu, WZ_TYPE_F32, {n}, [&](int64_t i) { return r[size_t(i)]; });
        // Flattening lets one weight vector serve every output shape. This is the same loss as
        // loss_of computes, but recorded, so that the backward pass can start from a single
        // number.
        wz_tensor *loss = wz_sum(wz_mul(wz_reshape_1d(out, n), rt));
        std::map<std::string, std::vector<double>> grads;
        g_grads = &grads;
        // Starts from a gradient of 2 instead of 1, to show that the starting value is carried
        // through every rule. The numeric side multiplies by 2 to match.
        ASSERT_EQ(wz_backward(loss, wz_new_f32(cpu, 2.0f), keep_grad, nullptr), 0);
        wz_free_tensor(loss);

        for (size_t i = 0; i < c.params.size(); i++) {
            const std::string name = "p" + std::to_string(i);
            // Every parameter must be reported, also when part of its gradient is zero.
            ASSERT_EQ(grads.count(name), 1u) << name;
            const std::vector<double> &ga = grads[name];
            ASSERT_EQ(int64_t(ga.size()), wz_tensor_get_n_elements(o.slots[i]));
            for (int64_t j = 0; j < int64_t(ga.size()); j++) {
                const float w0 = wz_get1_f32_1d(o.slots[i], j);
                const float h = 1e-2f;
                double l[2];
                for (int s = 0; s < 2; s++) {
                    // The first pass steps up and the second steps down, so l[0] - l[1] spans 2h.
                    // The output is rebuilt from scratch because it depends on the changed
                    // element.
                    wz_set1_f32_1d(o.slots[i], j, w0 + (s ? -h : h));
                    wz_tensor *y = c.build(cpu, o.slots);
                    l[s] = loss_of(y, r);
                    wz_free_tensor(y);
                }
                // Puts back the saved value itself, not w0 + h - h, which could be off by a
                // rounding. Otherwise later elements would be checked at a different point than
                // the backward pass used.
                wz_set1_f32_1d(o.slots[i], j, w0);
                // For log at w0 = 1 with an output weight of 1: (ln 1.01 - ln 0.99) / 0.02 is
                // 1.00003, doubled to 2.00007, against an exact gradient of 2.
                const double num = 2.0 * (l[0] - l[1]) / (2.0 * h);
                // The absolute part covers gradients near zero, where the f32 forward pass leaves
                // noise in the difference; the relative part covers the error of the step. A
                // gradient of 2 may be off by 0.045.
                EXPECT_NEAR(ga[size_t(j)], num, 5e-3 + 2e-2 * std::fabs(num)) << name << "[" << j << "]";
            }
        }
        wz_param_list_end(&o.list);
    }
}

// The products round their input for low-precision matrices, so finite
// differences see steps: the gradient through a frozen bf16 or bf8 matrix
// is checked against the one through its f32 copy instead.
TEST_F(Grad, FrozenLowPrecisionMatrixPassesTheGradientToItsInput) {
    for (int type : {WZ_TYPE_BF16, WZ_TYPE_BF8}) {
        wz_tensor *a = make(cpu, WZ_TYPE_F32, {64, 64}, [](int64_t i) { return noise(i, 8, 0.2); });
        // The f32 copy below is made from the converted matrix, not from the original noise. Both
        // products thus use the same rounded values, and the conversion error does not enter the
        // comparison.
        a = type == WZ_TYPE_BF16 ? wz_convert(a, type) : wz_convert_to_bf(a, type, 1);
        wz_tensor *a32 = wz_convert(wz_dup_tensor(a), WZ_TYPE_F32);
        wz_tensor *x = make(cpu, WZ_TYPE_F32, {64, 3}, [](int64_t i) { return noise(i, 9); });
        wz_param_list list;
        wz_param_list_init(&list, ctx);
        wz_param_list_set_graph(&list, 1);
        // Only x is registered. The matrices stay outside the list, so they are frozen and are
        // freed by hand at the end.
        wz_new_param(&list, &x, "x");
        std::map<std::string, std::vector<double>> grads;
        g_grads = &grads;
        std::vector<double> got[2];
        for (int k = 0; k < 2; k++) {
            // Made anew in each round because the product takes it over; the fixed seed keeps the
            // loss the same for both matrices.
            wz_tensor *rt = make(cpu, WZ_TYPE_F32, {64, 3}, [](int64_t i) { return noise(i, 10); });
            wz_tensor *y = wz_matmul_add(wz_dup_tensor(k ? a32 : a), wz_dup_tensor(x), nullptr, 0, 0, 1.0f);
            wz_tensor *loss = wz_sum(wz_mul(y, rt));
            // A null starting gradient counts as 1.
            ASSERT_EQ(wz_backward(loss, nullptr, keep_grad, nullptr), 0);
            wz_free_tensor(loss);
            got[k] = grads["x"];
        }
        // 64 x 3 elements; without this check an empty result would pass the loop below unnoticed.
        ASSERT_EQ(got[0].size(), 192u);
        // A bf16 matrix's product rounds the gradient to bf16 as the
        // forward product rounds its input; a quantized one is expanded.
        const double tol = type == WZ_TYPE_BF16 ? 1e-2 : 1e-4;
        for (size_t i = 0; i < got[0].size(); i++) EXPECT_NEAR(got[0][i], got[1][i], tol) << wz_type_name(type);
        wz_free_tensor(a);
        wz_free_tensor(a32);
        wz_param_list_end(&list);
    }
}

TEST_F(Grad, OnlyTrainableParametersGetGradients) {
    // Two lists, because marking works on a whole list: w stays frozen while a is switched on and
    // off.
    wz_param_list frozen, trained;
    wz_tensor *w = make(cpu, WZ_TYPE_F32, {3, 2}, [](int64_t i) { return noise(i, 1); });
    wz_tensor *a = make(cpu, WZ_TYPE_F32, {2, 2}, [](int64_t i) { return noise(i, 2); });
    wz_param_list_init(&frozen, ctx);
    wz_param_list_init(&trained, ctx);
    wz_new_param(&frozen, &w, "w");
    wz_new_param(&trained, &a, "a");
    int calls = 0;
    // Captures nothing, so it can serve as a plain callback; the counter comes in through the
    // opaque pointer. The name check fails if w is ever reported.
    auto count = [](void *op, wz_param *p, wz_tensor *) {
        EXPECT_STREQ(p->name, "a");
        ++*static_cast<int *>(op);
    };
    // Not marked yet: nothing is recorded, the backward pass has nothing to do.
    wz_tensor *l0 = wz_sum(wz_matmul(wz_dup_tensor(w), wz_dup_tensor(a)));
    EXPECT_EQ(wz_backward(l0, nullptr, count, &calls), 0);
    EXPECT_EQ(calls, 0);
    wz_free_tensor(l0);
    wz_param_list_set_graph(&trained, 1);
    // The graph is recorded while the operations run, so the loss has to be built again after the
    // marking changes.
    wz_tensor *l1 = wz_sum(wz_matmul(wz_dup_tensor(w), wz_dup_tensor(a)));
    EXPECT_EQ(wz_backward(l1, nullptr, count, &calls), 0);
    EXPECT_EQ(calls, 1);
    wz_free_tensor(l1);
    // Unmarked again: the leaf goes.
    wz_param_list_set_graph(&trained, 0);
    wz_tensor *l2 = wz_sum(wz_matmul(wz_dup_tensor(w), wz_dup_tensor(a)));
    EXPECT_EQ(wz_backward(l2, nullptr, count, &calls), 0);
    // Still 1 from the pass before: this one reported nothing.
    EXPECT_EQ(calls, 1);
    wz_free_tensor(l2);
    wz_param_list_end(&frozen);
    wz_param_list_end(&trained);
}

TEST_F(Grad, NonFiniteGradientsAreReportedNotApplied) {
    wz_param_list list;
    // The elements are 0, 1 and 2, so the gradient 1/x is infinite in the first and finite in the
    // others.
    wz_tensor *a = make(cpu, WZ_TYPE_F32, {3}, [](int64_t i) { return double(i); }); // log(0)
    wz_param_list_init(&list, ctx);
    wz_param_list_set_graph(&list, 1);
    wz_new_param(&list, &a, "a");
    int calls = 0;
    auto count = [](void *op, wz_param *, wz_tensor *) { ++*static_cast<int *>(op); };
    wz_tensor *l = wz_sum(wz_log(wz_dup_tensor(a)));
    testing::internal::CaptureStderr();
    // One bad element rejects the whole tensor: the call returns -1 and the callback is never
    // reached, so no caller could apply the two finite values.
    EXPECT_EQ(wz_backward(l, nullptr, count, &calls), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("non-finite gradient of a: not applied"), std::string::npos) << err;
    EXPECT_EQ(calls, 0);
    wz_free_tensor(l);
    wz_param_list_end(&list);
}

// Extreme logits: probabilities that underflow single precision still give
// finite log-probabilities and gradients w (one-hot - softmax); a column of
// weight 0 gives exactly 0 and passes exactly 0 back, even with NaN logits.
TEST_F(Grad, LogSoftMaxOfExtremeLogits) {
    const double nan = std::nan("");
    // Read in threes, one column each: (0, -300, 50), (nan, 1, 2) and (1e30, -1e30, 0). The
    // targets pick rows 1, 0 and 1, and the weights are 1, 0 and 2.
    const std::vector<double> x = {0, -300, 50, nan, 1, 2, 1e30, -1e30, 0};
    wz_tensor *logits = make(cpu, WZ_TYPE_F32, {3, 3}, [&](int64_t i) { return x[size_t(i)]; });
    wz_param_list list;
    wz_param_list_init(&list, ctx);
    wz_param_list_set_graph(&list, 1);
    wz_new_param(&list, &logits, "logits");
    // Makers rather than tensors, since the operation takes over its targets and weights and is
    // called twice.
    auto targets = [&] { return i32(cpu, {3}, {1, 0, 1}); };
    auto weights = [&] { return make(cpu, WZ_TYPE_F32, {3}, [](int64_t i) { return std::vector<double>{1, 0, 2}[size_t(i)]; }); };
    wz_tensor *lp = wz_indexed_log_soft_max(wz_dup_tensor(logits), targets(), weights());
    // Copied out now, because wz_sum takes lp over below.
    const std::vector<double> got = values(lp);
    // Row 1 against the largest logit: -300 - 50. The softmax itself, about exp(-350), would be 0
    // in single precision and its logarithm infinite.
    EXPECT_NEAR(got[0], -350.0, 1e-4);
    EXPECT_EQ(got[1], 0.0);
    // 2 * (-1e30 - 1e30). Neighbouring floats near 4e30 are about 3e23 apart, so 1e24 allows only
    // a few of them.
    EXPECT_NEAR(got[2], -4e30, 1e24);
    std::map<std::string, std::vector<double>> grads;
    g_grads = &grads;
    wz_tensor *loss = wz_sum(lp);
    ASSERT_EQ(wz_backward(loss, nullptr, keep_grad, nullptr), 0);
    // The first column has softmax (exp(-50), 0, 1) to within rounding, and one-hot (0, 1, 0)
    // minus that gives the first three values. The third has softmax (1, 0, 0), so weight 2 gives
    // (-2, 2, 0).
    const std::vector<double> want = {-std::exp(-50.0), 1, -1, 0, 0, 0, -2, 2, 0};
    ASSERT_EQ(grads["logits"].size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(grads["logits"][i], want[i], 1e-6) << i;
    // Checked without tolerance: the weight must cut the column off, since 0 times NaN would still
    // be NaN.
    EXPECT_EQ(grads["logits"][3], 0.0);
    wz_free_tensor(loss);
    // Without the graph: the same values.
    wz_param_list_set_graph(&list, 0);
    wz_tensor *plain = wz_indexed_log_soft_max(wz_dup_tensor(logits), targets(), weights());
    // Compared bit for bit in value, so recording may not switch to a different computation.
    EXPECT_EQ(values(plain), got);
    wz_free_tensor(plain);
    wz_param_list_end(&list);
}

// Every operation without a backward rule refuses an operand that carries
// the graph, naming itself, instead of dropping its gradient.
TEST_F(Grad, OperationsWithoutABackwardRuleRefuseTheGraph) {
    struct refusal {
        const char *op;
        std::function<void(wz_device *, wz_tensor *)> run; // gets a new handle of the parameter (4, 4)
    };
    // Supplies the other operands unregistered, which leaves the parameter as the only one that
    // carries the graph.
    auto f32 = [](wz_device *d, std::vector<int64_t> dims) {
        return make(d, WZ_TYPE_F32, dims, [](int64_t i) { return noise(i, 5, 1.0); });
    };
    const std::vector<refusal> rows = {
        {"wz_max", [&](wz_device *d, wz_tensor *p) { wz_free_tensor(wz_max(p, f32(d, {4, 4}))); }},
        {"wz_min", [&](wz_device *d, wz_tensor *p) { wz_free_tensor(wz_min(f32(d, {4, 4}), p)); }},
        {"wz_masked_fill", [&](wz_device *d, wz_tensor *p) {
             wz_free_tensor(wz_masked_fill(p, wz_new_tensor_2d(d, WZ_TYPE_I8, 4, 4), 0.0f, 0));
         }},
        {"wz_sqr_relu", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_sqr_relu(p)); }},
        {"wz_lerp", [&](wz_device *d, wz_tensor *p) { wz_free_tensor(wz_lerp(f32(d, {4, 4}), p, f32(d, {4, 4}))); }},
        {"wz_permute", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_transpose(p)); }},
        {"wz_repeat_1d", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_repeat_1d(p, 2)); }},
        {"wz_pad", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_pad(p, 1, 1, 1, 0)); }},
        {"wz_resize", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_resize(p, 6)); }},
        {"wz_group_norm", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_group_norm(p, nullptr, nullptr, 2, 1e-5f)); }},
        {"wz_upsample", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_upsample(wz_reshape_3d(p, 4, 2, 2), 2)); }},
        {"wz_convert_mat_strided", [](wz_device *, wz_tensor *p) { wz_free_tensor(wz_convert_mat_strided(p, 32)); }},
        {"wz_tensor_copy", [&](wz_device *d, wz_tensor *p) {
             // Here the source carries the graph and the destination is plain; the next row has it
             // the other way round. A copy must refuse both.
             wz_tensor *dst = f32(d, {4, 4});
             wz_tensor_copy(dst, p);
         }},
        {"wz_tensor_copy_slice", [&](wz_device *d, wz_tensor *p) {
             wz_tensor *r = wz_neg(p); // a recorded result as the destination
             wz_tensor *src = f32(d, {4, 4});
             wz_tensor_copy_slice(r, src, 1, 0, 2, 0);
         }},
        {"wz_matmul_add", [&](wz_device *d, wz_tensor *p) {
             // The two-dimensional product has a rule and is checked in cases(); this row gives
             // both operands a third dimension.
             wz_free_tensor(wz_matmul_add(wz_reshape_3d(p, 2, 4, 2), f32(d, {4, 3, 2}), nullptr, 0, 0, 1.0f));
         }},
        {"wz_matmul_add_stride", [&](wz_device *d, wz_tensor *p) {
             // The matrix is plain and the parameter is the input, so the refusal must look at
             // more than the weights.
             wz_tensor *w = wz_convert_mat_strided(wz_convert(f32(d, {64, 4}), WZ_TYPE_F16), 64);
             wz_free_tensor(wz_matmul_add_stride(w, p, nullptr));
         }},
        {"wz_fused_attention", [&](wz_device *d, wz_tensor *p) {
             wz_tensor *q = wz_reshape_4d(p, 4, 1, 4, 1);
             // cases() differentiates attention with null masks; this row fills the fourth entry.
             wz_tensor **it = items({q, f32(d, {4, 1, 4, 1}), f32(d, {4, 1, 4, 1}), f32(d, {136, 1, 1})});
             wz_free_tensor(wz_fused_attention(it, 1, 1.0f, 1 | 0x10));
         }},
    };
    wz_tensor *w = make(cpu, WZ_TYPE_F32, {4, 4}, [](int64_t i) { return noise(i, 4, 1.0); });
    wz_param_list list;
    wz_param_list_init(&list, ctx);
    wz_param_list_set_graph(&list, 1);
    wz_new_param(&list, &w, "w");
    for (const refusal &r : rows) {
        SCOPED_TRACE(r.op);
        // Each row dies in a child process, so w and the list remain usable for the next one. The
        // message must begin its match with the row's name, which is that of the operation that
        // refuses: the wz_transpose row expects wz_permute. A row that returns normally fails the
        // test.
        EXPECT_DEATH(r.run(cpu, wz_dup_tensor(w)), std::string(r.op) + ".*(training|backward pass)");
    }
    wz_param_list_end(&list);
}

// Adam against its formula over a few steps, with clipping and weight decay.
TEST_F(Grad, AdamFollowsItsFormula) {
    struct row {
        float lr, b1, b2, eps, gclip, wdecay;
    };
    // The first row is plain Adam, the second turns on clipping and the third weight decay; 0
    // switches either off.
    for (const row &c : {row{0.1f, 0.9f, 0.999f, 1e-8f, 0.0f, 0.0f}, row{0.05f, 0.8f, 0.99f, 1e-3f, 0.5f, 0.0f},
                         row{0.01f, 0.9f, 0.95f, 1e-6f, 0.0f, 0.1f}}) {
        wz_param_list list;
        wz_tensor *w = make(cpu, WZ_TYPE_F32, {4}, [](int64_t i) { return noise(i, 3); });
        wz_param_list_init(&list, ctx);
        wz_new_param(&list, &w, "w");
        wz_optimizer *opt = wz_optimizer_new(ctx, WZ_OPT_ADAM, c.lr, c.b1, c.b2, c.eps, c.gclip, c.wdecay);
        wz_sgd_opt_set_all(&list, opt);
        // A second copy of the state, kept in double and advanced by the formula alone. It is
        // never reset from the tensor, so errors would build up over the four steps and show.
        std::vector<double> x = values(w), m(4, 0), v(4, 0);
        for (int step = 1; step <= 4; step++) {
            std::vector<double> g(4);
            double nrm = 0;
            for (int i = 0; i < 4; i++) nrm += (g[size_t(i)] = noise(i, 20 + step)) * g[size_t(i)];
            nrm = std::sqrt(nrm);
            wz_tensor *gt = make(cpu, WZ_TYPE_F32, {4}, [&](int64_t i) { return g[size_t(i)]; });
            // The update is called directly with a gradient made by hand, so no graph is needed
            // and the list is never marked.
            sgd_opt_update_var(nullptr, list.first, gt);
            wz_free_tensor(gt);
            // Scales the whole gradient to norm gclip and keeps its direction: a norm of 2 with a
            // limit of 0.5 gives 0.25. A norm at or below the limit is left alone.
            const double k = (c.gclip > 0 && nrm > c.gclip) ? c.gclip / nrm : 1.0;
            for (size_t i = 0; i < 4; i++) {
                const double gi = g[i] * k;
                m[i] = c.b1 * m[i] + (1 - c.b1) * gi;
                v[i] = c.b2 * v[i] + (1 - c.b2) * gi * gi;
                // Undoes the pull of the zero starting moments. At step 1, m is (1 - b1) * g, so
                // mh is g and vh is g squared, and the parameter moves by about lr whatever the
                // size of g. Steps count from 1, as 0 would divide by zero.
                const double mh = m[i] / (1 - std::pow(c.b1, step)), vh = v[i] / (1 - std::pow(c.b2, step));
                // The decay uses the value before the step and stays out of both moments, so it is
                // not scaled by the root of vh.
                x[i] -= c.lr * (mh / (std::sqrt(vh) + c.eps) + c.wdecay * x[i]);
            }
            std::vector<double> got = values(w);
            for (size_t i = 0; i < 4; i++) EXPECT_NEAR(got[i], x[i], 1e-5) << "step " << step;
        }
        // A non-finite gradient leaves the parameter as it was.
        wz_tensor *bad = make(cpu, WZ_TYPE_F32, {4}, [](int64_t i) { return i == 2 ? NAN : 1.0; });
        testing::internal::CaptureStderr();
        sgd_opt_update_var(nullptr, list.first, bad);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("non-finite"), std::string::npos);
        wz_free_tensor(bad);
        std::vector<double> after = values(w);
        for (size_t i = 0; i < 4; i++) EXPECT_NEAR(after[i], x[i], 1e-5);
        // Detaches the optimizer from the parameters before it is ended, so that none still refers
        // to it when the list goes.
        wz_sgd_opt_set_all(&list, nullptr);
        wz_optimizer_end(opt);
        wz_param_list_end(&list);
    }
}

TEST_F(Grad, PlainStepFollowsItsFormula) {
    wz_param_list list;
    wz_tensor *w = make(cpu, WZ_TYPE_F32, {3}, [](int64_t i) { return 1.0 + double(i); });
    wz_param_list_init(&list, ctx);
    wz_new_param(&list, &w, "w");
    // The zeros are the two decay rates and eps, which enter only the Adam formula; the limit is 1
    // and the decay 0.1.
    wz_optimizer *opt = wz_optimizer_new(ctx, WZ_OPT_PLAIN, 0.5f, 0, 0, 0, 1.0f, 0.1f);
    wz_sgd_opt_set_all(&list, opt);
    wz_tensor *g = make(cpu, WZ_TYPE_F32, {3}, [](int64_t i) { return i == 0 ? 3.0 : i == 1 ? 4.0 : 0.0; });
    sgd_opt_update_var(nullptr, list.first, g); // norm 5, clipped to 1
    wz_free_tensor(g);
    const std::vector<double> got = values(w);
    // Clipping turns (3, 4, 0) into (0.6, 0.8, 0), and the decay is added after it, outside the
    // limit. The results are 0.65, 1.5 and 2.85; the last element moves by decay alone.
    EXPECT_NEAR(got[0], 1.0 - 0.5 * (0.6 + 0.1 * 1.0), 1e-6);
    EXPECT_NEAR(got[1], 2.0 - 0.5 * (0.8 + 0.1 * 2.0), 1e-6);
    EXPECT_NEAR(got[2], 3.0 - 0.5 * (0.0 + 0.1 * 3.0), 1e-6);
    wz_sgd_opt_set_all(&list, nullptr);
    wz_optimizer_end(opt);
    wz_param_list_end(&list);
}

} // namespace
