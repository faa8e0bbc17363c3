// wz_block: generic blocks, the root, parameter naming and the five layer kinds.
#include "wz_block.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolbox.h"

namespace {

// The copy comes from the malloc family because free_record gives it to std::free. Callers may
// pass stack buffers, as block_new does for index names.
char *copy_name(const char *s) {
    const size_t n = std::strlen(s);
    char *p = static_cast<char *>(realloc_or_exit(nullptr, n + 1));
    std::memcpy(p, s, n + 1);
    return p;
}

// Grows the array by half, but at least to the needed size, since half of 0 or 1 rounds down to 0.
// The capacities run 0, 1, 2, 3, 4, 6, 9. Growth may move the array of pointers, never the child
// records themselves.
void append_child(block *parent, block *child) {
    if (parent->n_children >= parent->children_size) {
        int32_t size = parent->children_size + parent->children_size / 2;
        if (size < parent->n_children + 1) size = parent->n_children + 1;
        parent->children = static_cast<block **>(
            realloc_or_exit(parent->children, mul_size_or_exit(size, sizeof(block *))));
        parent->children_size = size;
    }
    parent->children[parent->n_children++] = child;
}

// Frees the record's own allocations and the record (children already gone).
void free_record(block *b) {
    // Two allocators are in play: the array and the name come from realloc_or_exit, the record
    // from wz_mallocz. Each must go back to its own free function.
    std::free(b->children);
    std::free(b->name);
    wz_free(b);
}

// Only creates the tensor, with device and element type taken from the root at this moment; the
// caller stores it in the record and registers it.
wz_tensor *new_param(block *b, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
    block_root *root = b->root;
    const int64_t dims[4] = {n0, n1, n2, n3};
    // Trailing dimensions of 1 are dropped: a bias of 512 values becomes 1-D, while a 1x1
    // convolution weight of 4 x 1 x 1 x 8 stays 4-D because its ones are not at the end.
    int n_dims = 4;
    while (n_dims > 1 && dims[n_dims - 1] == 1) n_dims--;
    return wz_new_tensor(root->device, root->param_type, n_dims, dims);
}

// A norm's per-channel gain ("weight") and bias ("bias"), n values each.
void add_gain_and_bias(block *s, wz_tensor **weight, wz_tensor **bias, int n) {
    *weight = new_param(s, n);
    *bias = new_param(s, n);
    // The list receives the address of the field in the record, not just the tensor, so a record
    // must stay where it is while its parameters are registered.
    block_add_param(s, weight, "weight");
    block_add_param(s, bias, "bias");
}

}  // namespace

block *block_new(block *parent, const char *name, size_t size, block_apply_func *apply_func,
                 block_free_func *free_func) {
    // A smaller size would let the header writes below run past the allocation.
    ZQ_ASSERT(size >= sizeof(block));
    // The zero fill is relied on by the kinds: optional child blocks, a missing bias and
    // apply2_func all stay none unless set after this call.
    block *b = static_cast<block *>(wz_mallocz(size));
    b->parent = parent;
    char index[16];
    if (!name) {
        // Taken before the block is appended, so the count of existing children is the new block's
        // own index and the first one is "0".
        std::snprintf(index, sizeof index, "%d", parent ? parent->n_children : 0);
        name = index;
    }
    b->name = copy_name(name);
    // The root is inherited from the parent. A block built without a parent has none, so it cannot
    // hold parameters: new_param and block_add_param both go through it.
    if (parent) {
        append_child(parent, b);
        b->root = parent->root;
    }
    b->apply_func = apply_func;
    b->free_func = free_func;
    return b;
}

char *block_get_name(char *buf, int buf_size, block *b) {
    // Prepend each non-empty name, from the block up to the root.
    int len = 0;
    buf[0] = 0;
    for (block *p = b; p; p = p->parent) {
        // Blocks with an empty name, such as the root, add neither text nor a dot.
        const int l = static_cast<int>(std::strlen(p->name));
        if (l == 0) continue;
        const int sep = len > 0 ? 1 : 0;
        // Leaves room for a separator and the terminating zero, even on the first pass, which
        // needs no separator.
        ZQ_ASSERT((len + l + 1) < buf_size);
        // Shifts the text so far, with its terminator, to make room in front. For "conv_in" below
        // "first_stage_model", the 7 characters move up by 17 + 1, the dot lands at index 17, and
        // the length becomes 25.
        std::memmove(buf + l + sep, buf, len + 1);
        std::memcpy(buf, p->name, l);
        if (sep) buf[l] = '.';
        len += l + sep;
    }
    return buf;
}

// The path is worked out now from the parent chain, so the block must already hang in its final
// place with its final name.
void block_add_param(block *b, wz_tensor **slot, const char *name) {
    char buf[1024];
    block_get_name(buf, sizeof buf, b);
    int len = static_cast<int>(std::strlen(buf));
    const int l = static_cast<int>(std::strlen(name));
    ZQ_ASSERT((len + l + 1) < static_cast<int>(sizeof(buf)));
    if (len > 0) buf[len++] = '.';
    // Copies the terminator too; it overwrites whatever followed the path.
    std::memcpy(buf + len, name, l + 1);
    wz_new_param_str(&b->root->param_list, slot, buf);
}

wz_tensor *block_apply(block *b, wz_tensor *x) {
    if (!b) return x;
    if (b->apply_func) return b->apply_func(b, x);
    // A block that takes two inputs gets none as its second one here and must be able to run
    // without it.
    return b->apply2_func(b, x, nullptr);
}

// Stricter than block_apply: b must exist and must have an apply2_func, with no fallback to
// apply_func.
wz_tensor *block_apply2(block *b, wz_tensor *x, wz_tensor *y) { return b->apply2_func(b, x, y); }

// ---------------------------------------------------------------------------
// Sequential container.

wz_tensor *sequential_apply(block *b, wz_tensor *x) {
    // Children run in creation order, each consuming the previous result. A container without
    // children returns x itself.
    for (int i = 0; i < b->n_children; i++) {
        block *c = b->children[i];
        x = c->apply_func ? c->apply_func(c, x) : c->apply2_func(c, x, nullptr);
    }
    return x;
}

block *sequential_new(block *parent, const char *name) {
    return block_new(parent, name, sizeof(block), sequential_apply, nullptr);
}

// ---------------------------------------------------------------------------
// Layer norm and group norm.

wz_tensor *layer_norm_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<layer_norm_block *>(b);
    // The operation consumes its handles, so it gets duplicates and the block keeps its own weight
    // and bias for the next call.
    return wz_fused_layer_norm(x, wz_dup_tensor(s->weight), wz_dup_tensor(s->bias), s->eps, 1);
}

block *layer_norm_new_ex(block *parent, const char *name, int n, float eps) {
    auto *s = static_cast<layer_norm_block *>(
        block_new(parent, name, sizeof(layer_norm_block), layer_norm_apply, nullptr));
    s->eps = eps;
    add_gain_and_bias(s, &s->weight, &s->bias, n);
    return s;
}

block *layer_norm_new(block *parent, const char *name, int n) {
    return layer_norm_new_ex(parent, name, n, 1e-5f);
}

wz_tensor *group_norm_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<group_norm_block *>(b);
    return wz_group_norm(x, wz_dup_tensor(s->weight), wz_dup_tensor(s->bias), s->n_groups,
                         s->eps);
}

block *group_norm_new_ex(block *parent, const char *name, int n, int n_groups, float eps) {
    auto *s = static_cast<group_norm_block *>(
        block_new(parent, name, sizeof(group_norm_block), group_norm_apply, nullptr));
    // With 128 channels and 32 groups, each group normalizes 4 channels together, while gain and
    // bias remain one value per channel.
    s->n_groups = n_groups;
    s->eps = eps;
    add_gain_and_bias(s, &s->weight, &s->bias, n);
    return s;
}

block *group_norm_new(block *parent, const char *name, int n) {
    return group_norm_new_ex(parent, name, n, 32, 1e-5f);
}

// ---------------------------------------------------------------------------
// Linear.

wz_tensor *linear_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<linear_block *>(b);
    const int n_dims = wz_tensor_get_n_dims(x);
    if (n_dims < 3)
        return wz_matmul_add(wz_dup_tensor(s->weight), x, wz_dup_tensor(s->bias), 0, 0, 1.0f);
    int64_t dims[WZ_MAX_DIMS];
    for (int i = 0; i < n_dims; i++) dims[i] = wz_tensor_get_dim(x, i);
    // Folds all dimensions after the first into one. An input of 768 x 77 x 2 is multiplied as 768
    // x 154 and then unfolded to n_out x 77 x 2.
    const int64_t rest = wz_tensor_get_n_elements(x) / dims[0];
    x = wz_reshape_2d(x, dims[0], rest);
    wz_tensor *y =
        wz_matmul_add(wz_dup_tensor(s->weight), x, wz_dup_tensor(s->bias), 0, 0, 1.0f);
    // Only dimension 0 changes from n_in to n_out; the saved others restore the shape.
    dims[0] = wz_tensor_get_dim(y, 0);
    return wz_reshape(y, n_dims, dims);
}

block *linear_new_ex(block *parent, const char *name, int n_in, int n_out, int has_bias) {
    auto *s = static_cast<linear_block *>(
        block_new(parent, name, sizeof(linear_block), linear_apply, nullptr));
    // Outputs come first here, the opposite of the convolution weight, whose dimension 0 is the
    // inputs.
    s->weight = new_param(s, n_out, n_in);
    block_add_param(s, &s->weight, "weight");
    // Without a bias the field stays none and no "bias" name enters the parameter list.
    if (has_bias) {
        s->bias = new_param(s, n_out);
        block_add_param(s, &s->bias, "bias");
    }
    return s;
}

block *linear_new(block *parent, const char *name, int n_in, int n_out) {
    return linear_new_ex(parent, name, n_in, n_out, 1);
}

// The header has no kind tag, so the apply function serves as one before the cast.
wz_tensor *linear_get_weight(block *b) {
    // Line of the check kept stable: messages name it.
    ZQ_ASSERT(b->apply_func == linear_apply);
    return wz_dup_tensor(static_cast<linear_block *>(b)->weight);
}

// ---------------------------------------------------------------------------
// 2-D convolution.

wz_tensor *conv2d_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<conv2d_block *>(b);
    return wz_conv_2d(x, wz_dup_tensor(s->weight), wz_dup_tensor(s->bias), s->pad0, s->pad1,
                      s->pad2, s->pad3, s->stride0, s->stride1, 1, 1);
}

// A side of w pixels comes out as (w + pads - k) / stride + 1, rounded down, with the two pads of
// that axis added. Kernel 3, stride 1 and pads of 1 keep the size: 64 + 2 - 3 + 1 = 64.
block *conv2d_new_full(block *parent, const char *name, int n_in, int n_out, int k, int stride0,
                       int stride1, int pad0, int pad1, int pad2, int pad3) {
    auto *s = static_cast<conv2d_block *>(
        block_new(parent, name, sizeof(conv2d_block), conv2d_apply, nullptr));
    s->stride0 = stride0;
    s->stride1 = stride1;
    s->pad0 = pad0;
    s->pad1 = pad1;
    s->pad2 = pad2;
    s->pad3 = pad3;
    s->weight = new_param(s, n_in, k, k, n_out);
    s->bias = new_param(s, n_out);
    block_add_param(s, &s->weight, "weight");
    block_add_param(s, &s->bias, "bias");
    return s;
}

block *conv2d_new_sp(block *parent, const char *name, int n_in, int n_out, int k, int stride,
                     int pad) {
    return conv2d_new_full(parent, name, n_in, n_out, k, stride, stride, pad, pad, pad, pad);
}

block *conv2d_new(block *parent, const char *name, int n_in, int n_out, int k) {
    return conv2d_new_full(parent, name, n_in, n_out, k, 1, 1, 0, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Freeing and the root.

void block_free(block *b) {
    // Children go first, then the block's own free_func while its record is still intact, then the
    // record. Parameter tensors are not released here; they belong to the root's list.
    for (int i = 0; i < b->n_children; i++) block_free(b->children[i]);
    if (b->free_func) b->free_func(b);
    free_record(b);
}

block_root *block_root_new(wz_context *ctx, wz_device *device) {
    auto *root = static_cast<block_root *>(wz_mallocz(sizeof(block_root)));
    root->name = copy_name("");
    // Built by hand, not with block_new, because the root has to point to itself: every child
    // copies this pointer from its parent.
    root->root = root;
    root->ctx = ctx;
    root->cpu_device = wz_new_cpu_device(ctx);
    root->device = device;
    wz_param_list_init(&root->param_list, ctx);
    wz_param_list_set_graph(&root->param_list, 0);
    // Defaults that a caller may change, but only before building: new_param reads the type when
    // each tensor is created, so a later change leaves existing parameters as they are.
    root->param_type = WZ_TYPE_F32;
    root->variant = SD_VARIANT_SD;
    return root;
}

void block_root_free(block_root *root) {
    // Must come before the blocks are freed, since the list was given addresses of fields inside
    // their records.
    wz_param_list_end(&root->param_list);
    for (int i = 0; i < root->n_children; i++) block_free(root->children[i]);
    if (root->free_func) root->free_func(root);
    free_record(root);
}

void block_dump_tensor(const char *name, wz_tensor *t, int flags) {
    const int n_dims = wz_tensor_get_n_dims(t);
    if (n_dims == 3) {
        static const int perm[3] = {1, 0, 2};
        // Permuting consumes its handle, so it works on a duplicate and the caller's t survives.
        // Swapping the first two dimensions turns c x 77 x N into 77 x c x N.
        wz_tensor *p = wz_permute(wz_dup_tensor(t), 3, perm);
        wz_dump_tensor(name, p, flags);
        wz_free_tensor(p);
    } else if (n_dims == 4) {
        static const int perm[4] = {1, 2, 0, 3};
        wz_tensor *p = wz_permute(wz_dup_tensor(t), 4, perm);
        wz_dump_tensor(name, p, flags);
        wz_free_tensor(p);
    } else {
        wz_dump_tensor(name, t, flags);
    }
}
