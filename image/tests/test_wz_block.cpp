// Block library: naming, parameters, the layer kinds' applies, freeing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "wz_block.h"

namespace {

// Builds small block trees and checks their names, parameter shapes, computed values and release.
// Constructing a block registers its parameter slots in the root's list, and the fixture's helpers
// find those slots by dotted path and fill them with repeatable values. Tests that compute compare
// block_apply with a loop on the host or with the children applied by hand. The fixture's members
// are initialised in declaration order, each from the ones before it, and the root is freed before
// the context it was made from. The death tests stand outside the fixture and make their own
// context.
struct tree_fixture : ::testing::Test {
    wz_context *ctx = wz_context_init(2);
    wz_device *dev = wz_new_cpu_device(ctx);
    block_root *root = block_root_new(ctx, dev);
    wz_tensor *alone = nullptr;  // a parameter slot registered directly under the root
    ~tree_fixture() override {
        block_root_free(root);
        wz_context_end(ctx);
    }
    std::vector<std::string> param_names() {
        std::vector<std::string> names;
        for (wz_param *p = root->param_list.first; p; p = p->next) names.push_back(p->name);
        return names;
    }
    // Returns the tensor held in the slot, not a new handle, so callers must not free it. A
    // missing name records a failure and gives null.
    wz_tensor *param(const char *name) {
        wz_param *p = wz_find_param(&root->param_list, name);
        EXPECT_NE(p, nullptr) << name;
        return p ? *p->slot : nullptr;
    }
    // A filled tensor of the given shape on the compute device.
    wz_tensor *ramp(std::vector<int64_t> dims, float scale) {
        wz_tensor *t = wz_new_tensor(dev, WZ_TYPE_F32, static_cast<int>(dims.size()), dims.data());
        const int64_t n = wz_tensor_get_n_elements(t);
        // The index runs over all dimensions as one flat sequence. Values vary in size and sign,
        // so swapped elements change the result; the first is sin(0.1) * scale.
        for (int64_t i = 0; i < n; i++) wz_set1_f32_1d(t, i, std::sin(0.37f * i + 0.1f) * scale);
        return t;
    }
    // Writes into the slot's tensor in place, so the block sees the values at its next apply. The
    // curve differs from ramp's, which keeps weights and inputs unlike each other.
    void fill(const char *name, float scale) {
        wz_tensor *t = param(name);
        const int64_t n = wz_tensor_get_n_elements(t);
        for (int64_t i = 0; i < n; i++) wz_set1_f32_1d(t, i, std::cos(0.91f * i + 0.3f) * scale);
    }
};

TEST_F(tree_fixture, NamesAndDottedPaths) {
    block *top = sequential_new(root, "first_stage_model");
    block *dec = sequential_new(top, "decoder");
    // A name may hold dots itself; it is joined to the path as it stands, so one block can stand
    // for several levels.
    block *level = sequential_new(dec, "up.0.block.1");
    conv2d_new_sp(level, "conv1", 4, 4, 3, 1, 1);
    block *unnamed = sequential_new(top, nullptr);  // index 1 among top's children
    // An empty name differs from a null one: it adds nothing to the path, while null takes the
    // child's index. The linear below therefore ends up at first_stage_model.1.0.
    block *empty = sequential_new(unnamed, "");
    linear_new_ex(empty, nullptr, 3, 5, 0);  // index 0 under the empty-named block
    EXPECT_STREQ(unnamed->name, "1");
    char buf[1024];
    EXPECT_STREQ(block_get_name(buf, sizeof buf, level), "first_stage_model.decoder.up.0.block.1");
    EXPECT_STREQ(block_get_name(buf, sizeof buf, empty), "first_stage_model.1");
    const std::vector<std::string> want = {
        "first_stage_model.decoder.up.0.block.1.conv1.weight",
        "first_stage_model.decoder.up.0.block.1.conv1.bias",
        "first_stage_model.1.0.weight",
    };
    // The comparison covers order as well: parameters are listed as they were created, weight
    // before bias.
    EXPECT_EQ(param_names(), want);
    // Three children, the next unnamed one is "3".
    for (int i = 0; i < 2; i++) sequential_new(dec, nullptr);
    EXPECT_STREQ(sequential_new(dec, nullptr)->name, "3");
    // A parameter directly under the root has no dot.
    alone = wz_new_tensor_1d(dev, WZ_TYPE_F32, 3);
    // The list keeps the address of alone, which is why it is a fixture member: a local would be
    // gone when the destructor frees the root.
    block_add_param(root, &alone, "alphas_cumprod");
    EXPECT_NE(wz_find_param(&root->param_list, "alphas_cumprod"), nullptr);
    // A block without parent is named "0".
    block *orphan = block_new(nullptr, nullptr, sizeof(block), sequential_apply, nullptr);
    EXPECT_STREQ(orphan->name, "0");
    // No root or parent holds this block, so the fixture's destructor would not reach it.
    block_free(orphan);
}

TEST_F(tree_fixture, ParameterShapesAndKinds) {
    root->param_type = WZ_TYPE_BF16;
    block *net = sequential_new(root, "net");
    auto *c = static_cast<conv2d_block *>(conv2d_new_sp(net, "op", 6, 7, 3, 2, 1));
    auto *p = static_cast<conv2d_block *>(conv2d_new(net, "proj_in", 6, 6, 1));
    // The last four arguments are the paddings in the order pad0 to pad3, which allows padding on
    // one side only, here 0, 1, 0, 1.
    auto *f = static_cast<conv2d_block *>(conv2d_new_full(net, "ds", 2, 2, 3, 2, 2, 0, 1, 0, 1));
    linear_new(net, "lin", 5, 9);
    layer_norm_new(net, "ln", 8);
    auto *g = static_cast<group_norm_block *>(group_norm_new(net, "gn", 64));
    EXPECT_EQ((std::vector<int>{c->stride0, c->stride1, c->pad0, c->pad1, c->pad2, c->pad3}),
              (std::vector<int>{2, 2, 1, 1, 1, 1}));
    EXPECT_EQ((std::vector<int>{p->stride0, p->stride1, p->pad0, p->pad1, p->pad2, p->pad3}),
              (std::vector<int>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ((std::vector<int>{f->pad0, f->pad1, f->pad2, f->pad3}),
              (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(g->n_groups, 32);
    EXPECT_FLOAT_EQ(g->eps, 1e-5f);
    // The two kinds order their weights differently: the convolution from 6 to 7 channels has its
    // inputs first, {6, 3, 3, 7}, while the linear from 5 to 9 has its outputs first, {9, 5}.
    struct {
        const char *name;
        std::vector<int64_t> dims;
    } const want[] = {
        {"net.op.weight", {6, 3, 3, 7}}, {"net.op.bias", {7}},   {"net.lin.weight", {9, 5}},
        {"net.lin.bias", {9}},           {"net.ln.weight", {8}}, {"net.gn.bias", {64}},
    };
    for (const auto &w : want) {
        wz_tensor *t = param(w.name);
        ASSERT_EQ(wz_tensor_get_n_dims(t), static_cast<int>(w.dims.size())) << w.name;
        for (size_t i = 0; i < w.dims.size(); i++)
            EXPECT_EQ(wz_tensor_get_dim(t, static_cast<int>(i)), w.dims[i]) << w.name;
        EXPECT_EQ(wz_tensor_get_item_type(t), WZ_TYPE_BF16);
        EXPECT_EQ(wz_get1_f32_1d(t, 0), 0.0f);  // zero-filled
    }
}

TEST_F(tree_fixture, ApplyNoneReturnsTheSameHandle) {
    wz_tensor *x = wz_new_tensor_1d(dev, WZ_TYPE_F32, 4);
    // A null block passes its input through, so x is still the only handle and is freed once.
    EXPECT_EQ(block_apply(nullptr, x), x);
    wz_free_tensor(x);
}

TEST_F(tree_fixture, LinearWithoutBiasOnFourDimensions) {
    block *lin = linear_new_ex(root, "lin", 3, 2, 0);
    EXPECT_EQ(param_names(), std::vector<std::string>{"lin.weight"});
    fill("lin.weight", 1.0f);
    wz_tensor *x = ramp({3, 4, 5, 2}, 1.0f);
    wz_tensor *w = linear_get_weight(lin);
    // Reference on the host.
    std::vector<float> want(2 * 4 * 5 * 2);
    // The trailing dimensions 4 x 5 x 2 are treated as 40 columns of 3 inputs. For the last
    // column, col = 39, input i = 2 is element 2 + 3 * 39 = 119 and output o = 1 goes to 1 + 2 *
    // 39 = 79.
    for (int col = 0; col < 40; col++)
        for (int o = 0; o < 2; o++) {
            double s = 0;
            for (int i = 0; i < 3; i++)
                s += double(wz_get1_f32_1d(w, o + 2 * i)) * wz_get1_f32_1d(x, i + 3 * col);
            want[o + 2 * col] = float(s);
        }
    wz_free_tensor(w);
    // block_apply takes x over, so the reference above has to be computed first.
    wz_tensor *y = block_apply(lin, x);
    ASSERT_EQ(wz_tensor_get_n_dims(y), 4);
    EXPECT_EQ(wz_tensor_get_dim(y, 0), 2);
    EXPECT_EQ(wz_tensor_get_dim(y, 1), 4);
    EXPECT_EQ(wz_tensor_get_dim(y, 2), 5);
    EXPECT_EQ(wz_tensor_get_dim(y, 3), 2);
    for (int i = 0; i < 80; i++) EXPECT_NEAR(wz_get1_f32_1d(y, i), want[i], 1e-5) << i;
    wz_free_tensor(y);
}

TEST_F(tree_fixture, SequentialRunsChildrenInOrder) {
    // layer norm then a linear: the result equals applying them by hand.
    block *seq = sequential_new(root, "s");
    layer_norm_new(seq, "n", 4);
    linear_new(seq, "l", 4, 3);
    fill("s.n.weight", 1.0f);
    fill("s.n.bias", 0.5f);
    fill("s.l.weight", 0.7f);
    fill("s.l.bias", 0.2f);
    wz_tensor *x = ramp({4, 6}, 2.0f);
    // The inner call runs the norm, the outer one the linear. It works on a duplicate because each
    // apply uses up its input and x is needed again below.
    wz_tensor *by_hand = block_apply(seq->children[1], block_apply(seq->children[0], wz_dup_tensor(x)));
    wz_tensor *y = block_apply(seq, x);
    ASSERT_TRUE(wz_same_shape(y, by_hand));
    // Both ways do the same operations on the same values, so the 3 x 6 = 18 results must be equal
    // exactly, without a tolerance.
    for (int i = 0; i < 18; i++) EXPECT_EQ(wz_get1_f32_1d(y, i), wz_get1_f32_1d(by_hand, i));
    wz_free_tensor(y);
    wz_free_tensor(by_hand);
}

// The free function receives only the block, so the count has to live outside the test; the test
// sets it to zero before freeing.
int g_freed = 0;
void count_free(block *) { g_freed++; }

TEST_F(tree_fixture, FreeCallsEveryKindsFreeFunction) {
    block *a = block_new(root, "a", sizeof(block), sequential_apply, count_free);
    block_new(a, "b", sizeof(block), sequential_apply, count_free);
    block_new(a, nullptr, sizeof(block), sequential_apply, count_free);
    g_freed = 0;
    block_free(root->children[0]);
    // block_free has released a together with its two children, which makes three calls. Clearing
    // the count keeps the fixture's block_root_free from visiting the freed block again.
    root->n_children = 0;
    EXPECT_EQ(g_freed, 3);
}

TEST(BlockDeath, LinearWeightOfAnotherKind) {
    // This style runs the test program afresh for each death check instead of continuing from a
    // fork, which matters once threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    wz_context *ctx = wz_context_init(1);
    block_root *root = block_root_new(ctx, wz_new_cpu_device(ctx));
    block *ln = layer_norm_new(root, "ln", 4);
    // The kind of a block is told by its apply function, and a layer norm has another one than a
    // linear.
    EXPECT_DEATH(linear_get_weight(ln), "apply_func == linear_apply");
    // The name alone has 1020 characters; adding ".weights" makes the path 1028, too long for 1024
    // bytes.
    std::string long_name(1020, 'x');
    block *b = sequential_new(root, long_name.c_str());
    EXPECT_DEATH(linear_new(b, "weights", 1, 1), "buf");
    // The dying statements ran in child processes, so the tree in this process is intact and still
    // has to be freed.
    block_root_free(root);
    wz_context_end(ctx);
}

}  // namespace
