// wz_block: the block library on which the diffusion networks (UNet, VAE,
// CLIP text encoder) are built.
//
// A network is a tree of blocks. Every block record begins with the `block`
// header (parent, children, name, apply functions, root); the layer kinds
// extend it with their parameters. The tree's root (`block_root`) owns the
// libwz context and devices it computes on and the parameter list in which
// every parameter is registered under its dotted path, the name a model file
// uses for it:
//
//   block_root *root = block_root_new(ctx, dev);
//   block *net = sequential_new(root, "first_stage_model");
//   conv2d_new_sp(net, "conv_in", 3, 128, 3, 1, 1);   // "first_stage_model.conv_in.weight"
//   wz_tensor *y = block_apply(net, x);                  // consumes x
//   block_root_free(root);
//
// Parameters are created zero-filled on the root's compute device in the
// root's parameter element type (set `param_type` before building). Every
// apply function consumes its tensor handles and returns a new one.
#pragma once

#include <cstdint>

#include "wz.h"

struct block;
struct block_root;

using block_apply_func = wz_tensor *(block *b, wz_tensor *x);
using block_apply2_func = wz_tensor *(block *b, wz_tensor *x, wz_tensor *y);
using block_free_func = void(block *b);

// The header every block record begins with.
struct block {
    block *parent;                  // none for the root
    block **children;               // heap array (malloc), creation order
    int32_t n_children;
    int32_t children_size;          // capacity of children
    char *name;                     // heap copy (malloc); may contain dots, may be empty
    block_apply_func *apply_func;   // or none
    block_apply2_func *apply2_func; // or none
    block_free_func *free_func;     // releases what the kind keeps outside the list, or none
    block_root *root;
};

// Model variants of block_root::variant.
enum { SD_VARIANT_SD = 0, SD_VARIANT_SD2 = 1 };

// The root of a tree: empty name, no parent, root = itself.
struct block_root : block {
    wz_context *ctx;
    wz_device *cpu_device;     // made on ctx by block_root_new
    wz_device *device;         // the compute device
    wz_param_list param_list;  // graph flag 0
    int32_t param_type;        // libwz element type of new parameters (0 = f32)
    int32_t variant;           // SD_VARIANT_SD or SD_VARIANT_SD2
};

// The layer kinds.
struct layer_norm_block : block {
    wz_tensor *weight, *bias;  // n, n
    float eps;
};
struct group_norm_block : block {
    wz_tensor *weight, *bias;  // n, n
    int32_t n_groups;
    float eps;
};
struct linear_block : block {
    wz_tensor *weight;  // n_out x n_in (dimension 0 = outputs)
    wz_tensor *bias;    // n_out, or none
};
struct conv2d_block : block {
    wz_tensor *weight;  // n_in x k x k x n_out (dimension 0 = input channels)
    wz_tensor *bias;    // n_out
    int32_t stride0, stride1;
    int32_t pad0, pad1, pad2, pad3;  // before/after along width, before/after along height
};

// A zero-filled record of `size` bytes (at least sizeof(block)) appended to
// parent's children. Without a name it is named by its index among its
// siblings ("0" without parent).
block *block_new(block *parent, const char *name, size_t size, block_apply_func *apply_func,
                 block_free_func *free_func);

block *sequential_new(block *parent, const char *name);
wz_tensor *sequential_apply(block *b, wz_tensor *x);

block *layer_norm_new_ex(block *parent, const char *name, int n, float eps);
block *layer_norm_new(block *parent, const char *name, int n);  // eps 1e-5
wz_tensor *layer_norm_apply(block *b, wz_tensor *x);

block *group_norm_new_ex(block *parent, const char *name, int n, int n_groups, float eps);
block *group_norm_new(block *parent, const char *name, int n);  // 32 groups, eps 1e-5
wz_tensor *group_norm_apply(block *b, wz_tensor *x);

block *linear_new_ex(block *parent, const char *name, int n_in, int n_out, int has_bias);
block *linear_new(block *parent, const char *name, int n_in, int n_out);
// x of 3 or more dimensions is multiplied as (dim 0, rest) and reshaped back.
wz_tensor *linear_apply(block *b, wz_tensor *x);
// A new handle of a linear block's weight.
wz_tensor *linear_get_weight(block *b);

block *conv2d_new_full(block *parent, const char *name, int n_in, int n_out, int k, int stride0,
                       int stride1, int pad0, int pad1, int pad2, int pad3);
block *conv2d_new_sp(block *parent, const char *name, int n_in, int n_out, int k, int stride,
                     int pad);
block *conv2d_new(block *parent, const char *name, int n_in, int n_out, int k);
wz_tensor *conv2d_apply(block *b, wz_tensor *x);

// Registers *slot in the root's parameter list as "<dotted path>.<name>"
// (only name when the path is empty).
void block_add_param(block *b, wz_tensor **slot, const char *name);
// Writes the block's dotted path into buf and returns buf.
char *block_get_name(char *buf, int buf_size, block *b);

// block_apply(none, x) returns x; otherwise apply_func(b, x), or
// apply2_func(b, x, none) when the block has no apply_func.
wz_tensor *block_apply(block *b, wz_tensor *x);
wz_tensor *block_apply2(block *b, wz_tensor *x, wz_tensor *y);

// Frees the block and its subtree (children first).
void block_free(block *b);

block_root *block_root_new(wz_context *ctx, wz_device *device);
// Ends the parameter list (releasing every parameter), then frees the tree.
void block_root_free(block_root *root);

// wz_dump_tensor of t, 3-D tensors permuted (1, 0, 2) and 4-D ones
// (1, 2, 0, 3) first. [keeps t]
void block_dump_tensor(const char *name, wz_tensor *t, int flags);
