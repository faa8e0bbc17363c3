// unet: the diffusion UNet. From latents, one timestep per batch entry and the
// text embedding it predicts the noise ("sd") or the velocity ("sd2").
//
// The tree lives under the name the model file uses ("model.diffusion_model"),
// built once with unet_new and applied once per sampling step. Tensors are
// channels first: latents 4 x w x h x N, text embedding D x 77 x N.
//
// The network sizes are those of the released models; unet_new_dims builds
// the same structure at other widths (tests use small ones).
#pragma once

#include "wz_block.h"

// Sizes of a UNet. unet_dims_for gives the released models' sizes.
struct unet_dims {
    int model_channels;  // c: 320; the four levels have c, 2c, 4c, 4c channels
    int time_embed_dim;  // 1280 (4c)
    int context_dim;     // text embedding width: 768 ("sd"), 1024 ("sd2")
    int n_heads;         // heads of every transformer ("sd": 8), or 0 ...
    int head_dim;        // ... then channels / head_dim heads ("sd2": 64)
    int n_groups;        // group norm groups: 32
    int in_channels;     // latent channels: 4
};
unet_dims unet_dims_for(int variant, int context_width);

// The UNet record: five sequential blocks and the sinusoidal time table.
struct unet_block : block {
    block *time_embed, *input_blocks, *middle_block, *output_blocks, *out;
    wz_tensor *time_table;  // c x 1000, parameter type, compute device; not a parameter
    unet_dims dims;
};

// Builds the tree and the time table. The head count follows the root's variant.
block *unet_new(block *parent, const char *name, int context_width);
block *unet_new_dims(block *parent, const char *name, const unet_dims &dims);
// x: latents in x w x h x N (w and h multiples of 8), parameter type, compute
// device; timesteps: WZ_TYPE_I32, N entries in [0, 1000); context:
// context_dim x L x N. All three are consumed; the result has x's shape.
// Shapes the network cannot take end the program with a message.
wz_tensor *unet_apply(block *unet, wz_tensor *x, wz_tensor *timesteps, wz_tensor *context);
void unet_free(block *b);

// The UNet's parts (unet_new builds them).
// n_groups: group norm groups (32 in the released models).
block *unet_res_block_new(block *parent, const char *name, int c_in, int emb_dim, int c_out,
                          int n_groups = 32);
wz_tensor *unet_res_block_apply(block *b, wz_tensor *x, wz_tensor *emb);
// n_heads 0: the variant's rule ("sd" 8 heads, "sd2" c / 64).
block *unet_spatial_transformer_new(block *parent, const char *name, int c, int context_dim,
                                    int n_heads = 0, int n_groups = 32);
wz_tensor *unet_spatial_transformer_apply(block *b, wz_tensor *x, wz_tensor *context);
block *unet_transformer_block_new(block *parent, const char *name, int c, int context_dim,
                                  int n_heads);
wz_tensor *unet_transformer_block_apply(block *b, wz_tensor *x, wz_tensor *context);
block *cross_attention_new(block *parent, const char *name, int c, int context_dim, int n_heads);
// Self-attention when context is none.
wz_tensor *cross_attention_apply(block *b, wz_tensor *x, wz_tensor *context);
block *geglu_ff_new(block *parent, const char *name, int c, int mult);
wz_tensor *geglu_ff_apply(block *b, wz_tensor *x);
block *unet_downsample_new(block *parent, const char *name, int c);
wz_tensor *unet_downsample_apply(block *b, wz_tensor *x);
block *unet_upsample_new(block *parent, const char *name, int c);
wz_tensor *unet_upsample_apply(block *b, wz_tensor *x);
block *silu_new(block *parent, const char *name);
wz_tensor *silu_apply(block *b, wz_tensor *x);
