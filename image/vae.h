// vae: the autoencoder between images and latents ("first_stage_model").
//
// The encoder turns a 3 x W x H x N image (W and H multiples of 8) into
// 8 x W/8 x H/8 x N moments (mean and log-variance of 4 latent channels);
// "quant_conv" follows it. "post_quant_conv" and the decoder turn
// 4 x w x h x N latents into a 3 x 8w x 8h x N image. Tensors are in the
// parameter element type on the compute device.
//
// The sizes are those of the released models; the _dims builders make the
// same structure at other widths (tests use small ones).
#pragma once

#include "wz_block.h"

struct vae_dims {
    int base_channels;    // 128; the levels have 1, 2, 4, 4 times as many
    int latent_channels;  // 4
    int image_channels;   // 3
    int n_groups;         // group norm groups: 32
};
vae_dims vae_dims_default();

// The VAE record.
struct vae_block : block {
    block *encoder, *decoder, *quant_conv, *post_quant_conv;
};

block *vae_new(block *parent, const char *name);
// A lower bound of the decoder's memory for n images of width x height
// pixels whose tensors have elements of elem_size bytes: the two tensors it
// holds at once at full resolution around its last upsampling convolution
// (its input and its output, of twice the base channels each).
double vae_decoder_min_bytes(const vae_dims &dims, int64_t width, int64_t height, int64_t n,
                             int elem_size);
block *vae_new_dims(block *parent, const char *name, const vae_dims &dims);
// Round trip: encoder, quant_conv, the mean, post_quant_conv, decoder.
wz_tensor *vae_apply(block *b, wz_tensor *x);

block *vae_encoder_new(block *parent, const char *name);
block *vae_encoder_new_dims(block *parent, const char *name, const vae_dims &dims);
wz_tensor *vae_encoder_apply(block *b, wz_tensor *x);
block *vae_decoder_new(block *parent, const char *name);
block *vae_decoder_new_dims(block *parent, const char *name, const vae_dims &dims);
wz_tensor *vae_decoder_apply(block *b, wz_tensor *x);

// The parts.
block *vae_resnet_block_new(block *parent, const char *name, int c_in, int c_out,
                           int n_groups = 32);
wz_tensor *vae_resnet_block_apply(block *b, wz_tensor *x);
block *vae_attn_new(block *parent, const char *name, int c, int n_groups = 32);
wz_tensor *vae_attn_apply(block *b, wz_tensor *x);
block *vae_mid_block_new(block *parent, const char *name, int c, int n_groups = 32);
wz_tensor *vae_mid_block_apply(block *b, wz_tensor *x);
