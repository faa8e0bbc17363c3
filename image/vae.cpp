// vae: encoder and decoder of the autoencoder, their resnet, attention and
// middle blocks.
#include "vae.h"

#include <cmath>
#include <cstdio>

#include "sysutil.h"
#include "toolbox.h"

namespace {

// Each level after the first halves the image side in the encoder, and the decoder doubles it
// back, so four levels mean three halvings: 512 pixels become 256, 128, then 64. The two arrays of
// blocks per level in the records below are sized by this count, and the multiples of 8 that the
// encoder demands follow from it.
constexpr int kLevels = 4;
// Width factors per level. With 128 base channels the levels work at 128, 256, 512 and 512
// channels. The memory bound in vae_decoder_min_bytes also reads entry 1.
constexpr int kMult[kLevels] = {1, 2, 4, 4};

// The shortcut stays none when input and output widths agree. That relies on block_new
// zero-filling the record and on block_apply passing x through for a missing block.
struct resnet_block : block {
    block *norm1, *conv1, *norm2, *conv2, *nin_shortcut;  // nin_shortcut or none
};

struct attn_block : block {
    block *norm, *q, *k, *v, *proj_out;
    // 1 / sqrt(c), worked out once when the block is built: for 512 channels about 0.0442.
    float scale;
};

struct encoder_block : block {
    block *conv_in;
    block *res[kLevels][2];
    // One strided convolution per level change; block_apply treats the missing last entry as the
    // identity, so the loop in the encoder needs no test.
    block *down[kLevels];  // none at the last level
    block *mid, *norm_out, *conv_out;
};

struct decoder_block : block {
    block *conv_in, *mid;
    block *res[kLevels][3];
    block *up[kLevels];  // none at level 0
    block *norm_out, *conv_out;
};

wz_tensor *silu(wz_tensor *x) { return wz_swish(x, 1.0f); }

// Reads the input width back from the weight, whose dimension 0 is the input channel count,
// because the records do not keep the dims they were built with. The cast is unchecked: conv must
// be a conv2d_block.
int64_t conv_in_channels(block *conv) {
    return wz_tensor_get_dim(static_cast<conv2d_block *>(conv)->weight, 0);
}

}  // namespace

vae_dims vae_dims_default() { return vae_dims{128, 4, 3, 32}; }

// ---------------------------------------------------------------------------
// Parts.

wz_tensor *vae_resnet_block_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<resnet_block *>(b);
    // x is needed again for the shortcut below, and apply functions consume their argument, so the
    // first branch works on a second handle.
    wz_tensor *h = block_apply(s->conv1, silu(block_apply(s->norm1, wz_dup_tensor(x))));
    h = block_apply(s->conv2, silu(block_apply(s->norm2, h)));
    // Residual sum: both sides must have c_out channels. Without a shortcut block, block_apply
    // hands back x itself, which already has that width.
    return wz_add(block_apply(s->nin_shortcut, x), h);
}

block *vae_resnet_block_new(block *parent, const char *name, int c_in, int c_out, int n_groups) {
    auto *s = static_cast<resnet_block *>(
        block_new(parent, name, sizeof(resnet_block), vae_resnet_block_apply, nullptr));
    s->norm1 = group_norm_new_ex(s, "norm1", c_in, n_groups, 1e-5f);
    s->conv1 = conv2d_new_sp(s, "conv1", c_in, c_out, 3, 1, 1);
    s->norm2 = group_norm_new_ex(s, "norm2", c_out, n_groups, 1e-5f);
    s->conv2 = conv2d_new_sp(s, "conv2", c_out, c_out, 3, 1, 1);
    // A 1x1 convolution only changes the channel count. It is registered only when the widths
    // differ, so a block with equal widths has no "nin_shortcut" names in the parameter list.
    if (c_in != c_out) s->nin_shortcut = conv2d_new(s, "nin_shortcut", c_in, c_out, 1);
    return s;
}

// Self-attention over all pixels with a single head. Width and height are folded into one sequence
// axis and unfolded afterwards, and the result is added to the input.
wz_tensor *vae_attn_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<attn_block *>(b);
    wz_tensor *g = block_apply(s->norm, wz_dup_tensor(x));
    const int64_t c = wz_tensor_get_dim(g, 0), w = wz_tensor_get_dim(g, 1),
                  h = wz_tensor_get_dim(g, 2), n = wz_tensor_get_dim(g, 3);
    // The call takes its inputs as an array of handles in the order query, key, value; the fourth
    // entry is left null.
    wz_tensor **items = static_cast<wz_tensor **>(wz_malloc(4 * sizeof(wz_tensor *)));
    // The 1x1 convolutions keep c, w and h, so c x w x h x n becomes c x (w * h) x 1 x n. For 64 x
    // 64 latents that is a sequence of 4096 positions, so the attention matrix grows with the
    // square of the pixel count.
    items[0] = wz_reshape_4d(block_apply(s->q, wz_dup_tensor(g)), c, w * h, 1, n);
    items[1] = wz_reshape_4d(block_apply(s->k, wz_dup_tensor(g)), c, w * h, 1, n);
    // The last use of g passes the handle itself; the two uses before it needed duplicates.
    items[2] = wz_reshape_4d(block_apply(s->v, g), c, w * h, 1, n);
    items[3] = nullptr;
    wz_tensor *a = wz_fused_attention(items, 1, s->scale, 2);
    // Only the array of pointers is released here; the tensor handles in it were given to the
    // attention call.
    wz_free(items);
    a = wz_reshape_4d(a, c, w, h, n);
    return wz_add(x, block_apply(s->proj_out, a));
}

block *vae_attn_new(block *parent, const char *name, int c, int n_groups) {
    auto *s = static_cast<attn_block *>(
        block_new(parent, name, sizeof(attn_block), vae_attn_apply, nullptr));
    s->scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(c)));
    s->norm = group_norm_new_ex(s, "norm", c, n_groups, 1e-5f);
    s->q = conv2d_new(s, "q", c, c, 1);
    s->k = conv2d_new(s, "k", c, c, 1);
    s->v = conv2d_new(s, "v", c, c, 1);
    s->proj_out = conv2d_new(s, "proj_out", c, c, 1);
    return s;
}

// The three children run in the order in which vae_mid_block_new creates them, so reordering those
// calls changes the network as well as the registration order.
wz_tensor *vae_mid_block_apply(block *b, wz_tensor *x) { return sequential_apply(b, x); }

block *vae_mid_block_new(block *parent, const char *name, int c, int n_groups) {
    block *b = block_new(parent, name, sizeof(block), vae_mid_block_apply, nullptr);
    vae_resnet_block_new(b, "block_1", c, c, n_groups);
    vae_attn_new(b, "attn_1", c, n_groups);
    vae_resnet_block_new(b, "block_2", c, c, n_groups);
    return b;
}

// ---------------------------------------------------------------------------
// Encoder.

wz_tensor *vae_encoder_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<encoder_block *>(b);
    const int64_t c = wz_tensor_get_dim(x, 0), w = wz_tensor_get_dim(x, 1),
                  h = wz_tensor_get_dim(x, 2);
    // The fifth and further dimensions have no meaning here, and a wrong channel count is reported
    // with both numbers before any layer runs.
    if (wz_tensor_get_n_dims(x) > 4 || c != conv_in_channels(s->conv_in))
        fatal_error_exit("vae encoder: the image must have %ld channels (got %ld)",
                         static_cast<long>(conv_in_channels(s->conv_in)), static_cast<long>(c));
    // Each of the three downsampling steps needs an even side to halve it exactly. A side of 100
    // would go to 50, then 25, which is odd.
    if (w <= 0 || h <= 0 || w % 8 != 0 || h % 8 != 0)
        fatal_error_exit("vae encoder: image width and height must be multiples of 8 (got %ldx%ld)",
                         static_cast<long>(w), static_cast<long>(h));
    x = block_apply(s->conv_in, x);
    for (int level = 0; level < kLevels; level++) {
        x = block_apply(s->res[level][0], x);
        x = block_apply(s->res[level][1], x);
        x = block_apply(s->down[level], x);
    }
    x = block_apply(s->mid, x);
    // The last normalization and activation come before the output convolution, which is not
    // activated because the moments may have either sign.
    x = silu(block_apply(s->norm_out, x));
    return block_apply(s->conv_out, x);
}

block *vae_encoder_new(block *parent, const char *name) {
    return vae_encoder_new_dims(parent, name, vae_dims_default());
}

block *vae_encoder_new_dims(block *parent, const char *name, const vae_dims &dims) {
    auto *s = static_cast<encoder_block *>(
        block_new(parent, name, sizeof(encoder_block), vae_encoder_apply, nullptr));
    const int base = dims.base_channels, g = dims.n_groups;
    s->conv_in = conv2d_new_sp(s, "conv_in", dims.image_channels, base, 3, 1, 1);
    // ch carries the current width from block to block: the first resnet of a level widens, the
    // second keeps it. With base 128 the pairs are 128 to 128, 128 to 256, 256 to 512 and 512 to
    // 512.
    int ch = base;
    char buf[256];
    for (int level = 0; level < kLevels; level++) {
        const int out = base * kMult[level];
        for (int i = 0; i < 2; i++) {
            // The dots are part of a single block's name, so there are no intermediate blocks for
            // "down" or the level, yet the dotted path still matches the model file. block_new
            // copies the name, so buf can be reused.
            std::snprintf(buf, sizeof buf, "down.%d.block.%d", level, i);
            s->res[level][i] = vae_resnet_block_new(s, buf, ch, out, g);
            ch = out;
        }
        if (level < kLevels - 1) {
            std::snprintf(buf, sizeof buf, "down.%d.downsample.conv", level);
            // Pads one pixel after the data and none before, along both axes. With kernel 3 and
            // stride 2 a side of 512 gives (512 + 1 - 3) / 2 + 1 = 256, rounding the division
            // down. Symmetric padding would give the same size but sample shifted positions.
            s->down[level] = conv2d_new_full(s, buf, ch, ch, 3, 2, 2, 0, 1, 0, 1);
        }
    }
    s->mid = vae_mid_block_new(s, "mid", ch, g);
    s->norm_out = group_norm_new_ex(s, "norm_out", ch, g, 1e-5f);
    // Twice the latent channels, because the mean and the log-variance come out together, the mean
    // in the first half.
    s->conv_out = conv2d_new_sp(s, "conv_out", ch, 2 * dims.latent_channels, 3, 1, 1);
    return s;
}

// ---------------------------------------------------------------------------
// Decoder.

wz_tensor *vae_decoder_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<decoder_block *>(b);
    const int64_t c = wz_tensor_get_dim(x, 0), w = wz_tensor_get_dim(x, 1),
                  h = wz_tensor_get_dim(x, 2);
    if (wz_tensor_get_n_dims(x) > 4 || c != conv_in_channels(s->conv_in))
        fatal_error_exit("vae decoder: the latents must have %ld channels (got %ld)",
                         static_cast<long>(conv_in_channels(s->conv_in)), static_cast<long>(c));
    // Unlike the encoder, no multiple is required: any positive latent size can be doubled three
    // times.
    if (w <= 0 || h <= 0)
        fatal_error_exit("vae decoder: empty latents (%ldx%ld)", static_cast<long>(w),
                         static_cast<long>(h));
    x = block_apply(s->conv_in, x);
    x = block_apply(s->mid, x);
    // Runs from the deepest level to level 0, the reverse of the order in which the blocks are
    // created, so this tree cannot be run by sequential_apply.
    for (int level = kLevels - 1; level >= 0; level--) {
        for (int i = 0; i < 3; i++) x = block_apply(s->res[level][i], x);
        // The test cannot be left to block_apply: its argument is upsampled first, so a missing
        // block at level 0 would still return an image twice too large.
        if (s->up[level]) x = block_apply(s->up[level], wz_upsample(x, 2));
    }
    x = silu(block_apply(s->norm_out, x));
    return block_apply(s->conv_out, x);
}

block *vae_decoder_new(block *parent, const char *name) {
    return vae_decoder_new_dims(parent, name, vae_dims_default());
}

block *vae_decoder_new_dims(block *parent, const char *name, const vae_dims &dims) {
    auto *s = static_cast<decoder_block *>(
        block_new(parent, name, sizeof(decoder_block), vae_decoder_apply, nullptr));
    const int base = dims.base_channels, g = dims.n_groups;
    const int top = base * kMult[kLevels - 1];
    s->conv_in = conv2d_new_sp(s, "conv_in", dims.latent_channels, top, 3, 1, 1);
    s->mid = vae_mid_block_new(s, "mid", top, g);
    char buf[256];
    for (int level = 0; level < kLevels; level++) {
        // Level j reads what level j + 1 produced (the top width at the last level).
        const int in = level + 1 < kLevels ? base * kMult[level + 1] : top;
        const int out = base * kMult[level];
        for (int i = 0; i < 3; i++) {
            std::snprintf(buf, sizeof buf, "up.%d.block.%d", level, i);
            // Only the first resnet changes the width. With base 128, level 3 goes 512 to 512,
            // level 2 512 to 512, level 1 512 to 256 and level 0 256 to 128.
            s->res[level][i] = vae_resnet_block_new(s, buf, i == 0 ? in : out, out, g);
        }
        if (level > 0) {
            std::snprintf(buf, sizeof buf, "up.%d.upsample.conv", level);
            s->up[level] = conv2d_new_sp(s, buf, out, out, 3, 1, 1);
        }
    }
    s->norm_out = group_norm_new_ex(s, "norm_out", base, g, 1e-5f);
    s->conv_out = conv2d_new_sp(s, "conv_out", base, dims.image_channels, 3, 1, 1);
    return s;
}

// ---------------------------------------------------------------------------
// The whole VAE.

double vae_decoder_min_bytes(const vae_dims &dims, int64_t width, int64_t height, int64_t n,
                             int elem_size) {
    // Level 1 holds the last upsampling convolution, hence its factor. For one 512 x 512 image
    // with 2-byte elements: 2 * 256 * 512 * 512 * 2 = 268435456 bytes. Computing in double keeps
    // large sizes from overflowing an integer.
    const double channels = static_cast<double>(dims.base_channels) * kMult[1];
    return 2.0 * channels * static_cast<double>(width) * static_cast<double>(height) *
           static_cast<double>(n) * elem_size;
}

wz_tensor *vae_apply(block *b, wz_tensor *x) {
    auto *s = static_cast<vae_block *>(b);
    x = block_apply(s->quant_conv, block_apply(s->encoder, x));
    const int64_t latent = conv_in_channels(s->post_quant_conv);
    // Keeps the first half of the channels, the mean, so the round trip is deterministic: 8
    // channels become 4, and no noise is drawn from the log-variance.
    x = wz_slice(x, 0, 0, latent);
    return block_apply(s->decoder, block_apply(s->post_quant_conv, x));
}

block *vae_new(block *parent, const char *name) {
    return vae_new_dims(parent, name, vae_dims_default());
}

block *vae_new_dims(block *parent, const char *name, const vae_dims &dims) {
    auto *s = static_cast<vae_block *>(
        block_new(parent, name, sizeof(vae_block), vae_apply, nullptr));
    s->encoder = vae_encoder_new_dims(s, "encoder", dims);
    s->decoder = vae_decoder_new_dims(s, "decoder", dims);
    const int m = 2 * dims.latent_channels, l = dims.latent_channels;
    // Works on mean and log-variance together, hence twice the latent width, while post_quant_conv
    // sees only the latents.
    s->quant_conv = conv2d_new(s, "quant_conv", m, m, 1);
    s->post_quant_conv = conv2d_new(s, "post_quant_conv", l, l, 1);
    return s;
}
