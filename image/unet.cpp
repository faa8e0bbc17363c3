// unet: the diffusion UNet: time embedding, residual blocks, spatial
// transformers, down- and upsampling, skip concatenations.
#include "unet.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "sysutil.h"
#include "toolbox.h"

namespace {

// skip is assigned only when the block changes the channel count, so code that reads it relies on
// block_new handing out zeroed memory.
struct res_block : block {
    block *in_norm, *in_conv, *emb_linear, *out_norm, *out_conv, *skip;  // skip or none
};

struct spatial_transformer : block {
    block *norm, *proj_in, *transformer_blocks, *proj_out;
};

// norm1 feeds attn1, norm2 feeds attn2 and norm3 feeds ff, which is the order they run in, not the
// order of the fields.
struct transformer_block : block {
    block *attn1, *ff, *attn2, *norm1, *norm2, *norm3;
};

// One type serves both attentions of a transformer block; the width given for to_k and to_v at
// creation decides what it can attend to.
struct cross_attention : block {
    block *to_q, *to_k, *to_v, *to_out;
    int32_t n_heads;
    float scale;
};

// Swish with a factor of 1 is x * sigmoid(x), so zero stays zero.
wz_tensor *silu(wz_tensor *x) { return wz_swish(x, 1.0f); }

// fmt may use up to three %ld; callers with fewer values pass 0 for the rest, which snprintf
// ignores. Text beyond 255 characters is cut. Control never returns, so the checks in unet_apply
// need no else branch.
wz_tensor *dim_check_fail [[noreturn]] (const char *what, const char *fmt, long a, long b,
                                        long c) {
    char msg[256];
    std::snprintf(msg, sizeof msg, fmt, a, b, c);
    fatal_error_exit("%s: %s", what, msg);
}

// Applies the children of a UNet level block: residual blocks get the time
// embedding, spatial transformers the text embedding, the rest only x.
wz_tensor *apply_level(block *level, wz_tensor *x, wz_tensor *emb, wz_tensor *context) {
    // x is handed from child to child and used up, while emb and context stay with the caller:
    // each use takes a duplicate.
    for (int i = 0; i < level->n_children; i++) {
        block *c = level->children[i];
        // The kind of child is told by its apply2_func pointer. A new block type with a second
        // input needs its own branch here, or it would be run with x alone.
        if (c->apply2_func == unet_res_block_apply)
            x = block_apply2(c, x, wz_dup_tensor(emb));
        else if (c->apply2_func == unet_spatial_transformer_apply)
            x = block_apply2(c, x, wz_dup_tensor(context));
        else
            x = block_apply(c, x);
    }
    return x;
}

}  // namespace

unet_dims unet_dims_for(int variant, int context_width) {
    unet_dims d{};
    d.model_channels = 320;
    d.time_embed_dim = 1280;
    d.context_dim = context_width;
    // Zero means the head count follows from the width: with head_dim 64, widths 320, 640 and 1280
    // give 5, 10 and 20 heads. Otherwise there are 8 heads at every width.
    d.n_heads = variant == SD_VARIANT_SD2 ? 0 : 8;
    d.head_dim = 64;
    // Group normalisation needs a channel count divisible by this. 32 also divides the widths made
    // by skip concatenation, such as 960 and 1920.
    d.n_groups = 32;
    d.in_channels = 4;
    return d;
}

// ---------------------------------------------------------------------------
// SiLU, down- and upsampling.

wz_tensor *silu_apply(block *, wz_tensor *x) { return silu(x); }

// SiLU as a block without parameters, so that it can stand as a child between two layers of a
// sequence.
block *silu_new(block *parent, const char *name) {
    return block_new(parent, name, sizeof(block), silu_apply, nullptr);
}

wz_tensor *unet_downsample_apply(block *b, wz_tensor *x) {
    return block_apply(b->children[0], x);
}

block *unet_downsample_new(block *parent, const char *name, int c) {
    block *b = block_new(parent, name, sizeof(block), unet_downsample_apply, nullptr);
    // Kernel 3, stride 2 and padding 1 halve an even size: 64 becomes 32.
    conv2d_new_sp(b, "op", c, c, 3, 2, 1);
    return b;
}

wz_tensor *unet_upsample_apply(block *b, wz_tensor *x) {
    // The size doubles before the convolution, which keeps it: 8 x 8 becomes 16 x 16.
    return block_apply(b->children[0], wz_upsample(x, 2));
}

block *unet_upsample_new(block *parent, const char *name, int c) {
    block *b = block_new(parent, name, sizeof(block), unet_upsample_apply, nullptr);
    conv2d_new_sp(b, "conv", c, c, 3, 1, 1);
    return b;
}

// ---------------------------------------------------------------------------
// Residual block.

wz_tensor *unet_res_block_apply(block *b, wz_tensor *x, wz_tensor *emb) {
    auto *s = static_cast<res_block *>(b);
    // x is duplicated because the skip path at the end still needs it.
    wz_tensor *h = block_apply(s->in_conv, silu(block_apply(s->in_norm, wz_dup_tensor(x))));
    // The time embedding's projection, one value per channel and image,
    // broadcast over the width and height.
    wz_tensor *e = block_apply(s->emb_linear, silu(emb));
    const int64_t c_out = wz_tensor_get_dim(e, 0);
    // For 2 images and 320 output channels, e has 640 elements and becomes 320 x 1 x 1 x 2, which
    // lines up with h's channel and image dimensions.
    e = wz_reshape_4d(e, c_out, 1, 1, wz_tensor_get_n_elements(e) / c_out);
    h = wz_add(h, e);
    h = block_apply(s->out_conv, silu(block_apply(s->out_norm, h)));
    // With equal channel counts there is no skip block, and this sum depends on block_apply
    // passing x through unchanged.
    return wz_add(block_apply(s->skip, x), h);
}

block *unet_res_block_new(block *parent, const char *name, int c_in, int emb_dim, int c_out,
                          int n_groups) {
    auto *s = static_cast<res_block *>(block_new(parent, name, sizeof(res_block), nullptr, nullptr));
    // Set by hand because the block takes two inputs; apply_level compares this same pointer to
    // pick the time embedding as the second one.
    s->apply2_func = unet_res_block_apply;
    s->in_norm = group_norm_new_ex(s, "in_layers.0", c_in, n_groups, 1e-5f);
    s->in_conv = conv2d_new_sp(s, "in_layers.2", c_in, c_out, 3, 1, 1);
    s->emb_linear = linear_new(s, "emb_layers.1", emb_dim, c_out);
    s->out_norm = group_norm_new_ex(s, "out_layers.0", c_out, n_groups, 1e-5f);
    s->out_conv = conv2d_new_sp(s, "out_layers.3", c_out, c_out, 3, 1, 1);
    // The 1 x 1 convolution brings x to c_out channels, without which the final sum would have
    // mismatched shapes.
    if (c_in != c_out) s->skip = conv2d_new(s, "skip_connection", c_in, c_out, 1);
    return s;
}

// ---------------------------------------------------------------------------
// Attention, feed-forward, transformer block, spatial transformer.

wz_tensor *cross_attention_apply(block *b, wz_tensor *x, wz_tensor *context) {
    auto *s = static_cast<cross_attention *>(b);
    // No context means self-attention: keys and values come from x too. The duplicate must be
    // taken before to_q uses x up.
    if (!context) context = wz_dup_tensor(x);
    // Elements of a braced list are evaluated left to right, so to_k gets its duplicate before
    // to_v consumes context. Plain function arguments would not guarantee that order.
    wz_tensor *qkv[3] = {block_apply(s->to_q, x), block_apply(s->to_k, wz_dup_tensor(context)),
                         block_apply(s->to_v, context)};
    const int n_head = s->n_heads;
    for (wz_tensor *&t : qkv) {
        ZQ_ASSERT(wz_tensor_get_n_dims(t) == 3);
        ZQ_ASSERT((wz_tensor_get_dim(t, 0) % n_head) == 0);
        // Splits the channels into heads: 320 channels at 4096 positions with 8 heads become 40 x
        // 8 x 4096 x n.
        t = wz_reshape_4d(t, wz_tensor_get_dim(t, 0) / n_head, n_head, wz_tensor_get_dim(t, 1),
                          wz_tensor_get_dim(t, 2));
    }
    wz_tensor **items = static_cast<wz_tensor **>(wz_malloc(4 * sizeof(wz_tensor *)));
    items[0] = qkv[0];
    items[1] = qkv[1];
    items[2] = qkv[2];
    items[3] = nullptr;
    wz_tensor *a = wz_fused_attention(items, 1, s->scale, 16 + 2);
    wz_free(items);
    ZQ_ASSERT(wz_tensor_get_n_dims(a) == 4);
    // Joins the heads again, 40 x 8 back to 320 channels, as to_out expects.
    a = wz_reshape_3d(a, wz_tensor_get_dim(a, 0) * wz_tensor_get_dim(a, 1), wz_tensor_get_dim(a, 2),
                      wz_tensor_get_dim(a, 3));
    return block_apply(s->to_out, a);
}

block *cross_attention_new(block *parent, const char *name, int c, int context_dim, int n_heads) {
    auto *s = static_cast<cross_attention *>(
        block_new(parent, name, sizeof(cross_attention), nullptr, nullptr));
    s->apply2_func = cross_attention_apply;
    // The division rounds down, so inner may be smaller than c but is a multiple of n_heads, which
    // the assertion in cross_attention_apply demands. n_heads must not be zero.
    const int d = c / n_heads;
    const int inner = n_heads * d;
    s->n_heads = n_heads;
    // Scales the dot products by the head width so that they don't grow with it: for d = 40 the
    // factor is about 0.158.
    s->scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    s->to_q = linear_new_ex(s, "to_q", c, inner, 0);
    s->to_k = linear_new_ex(s, "to_k", context_dim, inner, 0);
    s->to_v = linear_new_ex(s, "to_v", context_dim, inner, 0);
    s->to_out = linear_new(s, "to_out.0", inner, c);
    return s;
}

wz_tensor *geglu_ff_apply(block *b, wz_tensor *x) {
    // Children are reached by position, not by name: the layer named "2" is the second one
    // created, so its index is 1.
    block *net = b->children[0];
    wz_tensor *p = block_apply(net->children[0], x);
    // The projection holds values and gates side by side. With c = 320 and mult = 4 it is 2560
    // wide, and each half has the 1280 that the last layer takes.
    const int64_t half = wz_tensor_get_dim(p, 0) / 2;
    wz_tensor *a = wz_slice_alias(p, 0, 0, half);
    wz_tensor *g = wz_slice_alias(p, 0, half, 2 * half);
    wz_free_tensor(p);
    return block_apply(net->children[1], wz_geglu(a, g));
}

block *geglu_ff_new(block *parent, const char *name, int c, int mult) {
    block *b = block_new(parent, name, sizeof(block), geglu_ff_apply, nullptr);
    block *net = sequential_new(b, "net");
    linear_new(net, "0.proj", c, 2 * mult * c);
    linear_new(net, "2", mult * c, c);
    return b;
}

wz_tensor *unet_transformer_block_apply(block *b, wz_tensor *x, wz_tensor *context) {
    auto *s = static_cast<transformer_block *>(b);
    // Each of the three steps normalises a duplicate and adds the result to the untouched x. attn1
    // gets no context and so attends to x itself; attn2 uses up the context.
    x = wz_add(block_apply(s->attn1, block_apply(s->norm1, wz_dup_tensor(x))), x);
    x = wz_add(block_apply2(s->attn2, block_apply(s->norm2, wz_dup_tensor(x)), context), x);
    return wz_add(block_apply(s->ff, block_apply(s->norm3, wz_dup_tensor(x))), x);
}

block *unet_transformer_block_new(block *parent, const char *name, int c, int context_dim,
                                  int n_heads) {
    auto *s = static_cast<transformer_block *>(
        block_new(parent, name, sizeof(transformer_block), nullptr, nullptr));
    s->apply2_func = unet_transformer_block_apply;
    // The context width is c because the keys and values are made from x here.
    s->attn1 = cross_attention_new(s, "attn1", c, c, n_heads);
    s->ff = geglu_ff_new(s, "ff", c, 4);
    s->attn2 = cross_attention_new(s, "attn2", c, context_dim, n_heads);
    s->norm1 = layer_norm_new(s, "norm1", c);
    s->norm2 = layer_norm_new(s, "norm2", c);
    s->norm3 = layer_norm_new(s, "norm3", c);
    return s;
}

wz_tensor *unet_spatial_transformer_apply(block *b, wz_tensor *x, wz_tensor *context) {
    auto *s = static_cast<spatial_transformer *>(b);
    wz_tensor *h = block_apply(s->proj_in, block_apply(s->norm, wz_dup_tensor(x)));
    const int64_t c = wz_tensor_get_dim(h, 0), w = wz_tensor_get_dim(h, 1),
                  hh = wz_tensor_get_dim(h, 2), n = wz_tensor_get_dim(h, 3);
    // Every pixel becomes one position of a sequence: 64 x 64 gives 4096. Width and height are
    // saved above because the flat shape no longer tells them apart.
    h = wz_reshape_3d(h, c, w * hh, n);
    // Just the first transformer block is run, matching the single one the constructor creates;
    // adding more needs a loop here.
    h = block_apply2(s->transformer_blocks->children[0], h, context);
    h = wz_reshape_4d(h, c, w, hh, n);
    return wz_add(block_apply(s->proj_out, h), x);
}

block *unet_spatial_transformer_new(block *parent, const char *name, int c, int context_dim,
                                    int n_heads, int n_groups) {
    // Fallback for callers that pass no head count: for SD2, 640 channels give 10 heads.
    if (n_heads <= 0) n_heads = parent->root->variant == SD_VARIANT_SD2 ? c / 64 : 8;
    auto *s = static_cast<spatial_transformer *>(
        block_new(parent, name, sizeof(spatial_transformer), nullptr, nullptr));
    s->apply2_func = unet_spatial_transformer_apply;
    s->norm = group_norm_new_ex(s, "norm", c, n_groups, 1e-5f);
    s->proj_in = conv2d_new(s, "proj_in", c, c, 1);
    s->transformer_blocks = sequential_new(s, "transformer_blocks");
    unet_transformer_block_new(s->transformer_blocks, "0", c, context_dim, n_heads);
    s->proj_out = conv2d_new(s, "proj_out", c, c, 1);
    return s;
}

// ---------------------------------------------------------------------------
// The UNet.

namespace {

// Channel multipliers of the four levels; the last level has no transformer
// and no downsampling.
constexpr int kLevels = 4;
// With 320 model channels the levels are 320, 640, 1280 and 1280 wide.
constexpr int kMult[kLevels] = {1, 2, 4, 4};
constexpr int kResPerLevel = 2;
// Sets both the number of columns in the time table and the upper limit unet_apply checks
// timesteps against.
constexpr int kTimesteps = 1000;

// Sinusoidal table: column j holds cos(j f(i)) for i < c/2, then sin(j f(i)).
wz_tensor *new_time_table(block_root *root, int c) {
    // c must be even, or the last row of the table stays unwritten.
    const int half = c / 2;
    // Built as F32 on the CPU because the loop writes through a raw pointer; the move to the run's
    // device and type comes last.
    wz_tensor *t = wz_new_tensor_2d(root->cpu_device, WZ_TYPE_F32, c, kTimesteps);
    float *p = static_cast<float *>(wz_tensor_get_ptr(t));
    for (int i = 0; i < half; i++) {
        const float e = -static_cast<float>(i) / static_cast<float>(half);
        // Frequencies fall from 1 towards 1/10000: for c = 320, i = 80 gives 10000^-0.5 = 0.01.
        // Column 0 is all ones, then all zeros.
        const float f = static_cast<float>(std::pow(10000.0, static_cast<double>(e)));
        for (int j = 0; j < kTimesteps; j++) {
            const float a = static_cast<float>(j) * f;
            p[i + static_cast<int64_t>(c) * j] = std::cos(a);
            p[half + i + static_cast<int64_t>(c) * j] = std::sin(a);
        }
    }
    return wz_convert(wz_tensor_to_device(t, root->device), root->param_type);
}

}  // namespace

block *unet_new(block *parent, const char *name, int context_width) {
    return unet_new_dims(parent, name, unet_dims_for(parent->root->variant, context_width));
}

block *unet_new_dims(block *parent, const char *name, const unet_dims &dims) {
    auto *u = static_cast<unet_block *>(
        block_new(parent, name, sizeof(unet_block), nullptr, unet_free));
    u->dims = dims;
    const int c = dims.model_channels, emb = dims.time_embed_dim, ctx = dims.context_dim,
              g = dims.n_groups;
    auto heads = [&](int ch) { return dims.n_heads > 0 ? dims.n_heads : ch / dims.head_dim; };
    auto transformer = [&](block *p, int ch) {
        unet_spatial_transformer_new(p, nullptr, ch, ctx, heads(ch), g);
    };

    u->time_embed = sequential_new(u, "time_embed");
    linear_new(u->time_embed, nullptr, c, emb);
    silu_new(u->time_embed, nullptr);
    linear_new(u->time_embed, nullptr, emb, emb);

    // Input blocks; skip_ch records each block's output channels.
    u->input_blocks = sequential_new(u, "input_blocks");
    // Used as a stack: the output blocks pop these in reverse to size their inputs, so the pushes
    // must match the order in which unet_apply saves its skips.
    std::vector<int> skip_ch;
    conv2d_new_sp(sequential_new(u->input_blocks, nullptr), nullptr, dims.in_channels, c, 3, 1, 1);
    skip_ch.push_back(c);
    int ch = c;
    for (int level = 0; level < kLevels; level++) {
        const int out = c * kMult[level];
        for (int r = 0; r < kResPerLevel; r++) {
            block *b = sequential_new(u->input_blocks, nullptr);
            unet_res_block_new(b, nullptr, ch, emb, out, g);
            ch = out;
            if (level < kLevels - 1) transformer(b, ch);
            skip_ch.push_back(ch);
        }
        // Three levels halve the size, 64 to 32, 16 and 8, hence the multiple-of-8 rule in
        // unet_apply.
        if (level < kLevels - 1) {
            block *b = sequential_new(u->input_blocks, nullptr);
            block *down = block_new(b, nullptr, sizeof(block), unet_downsample_apply, nullptr);
            conv2d_new_sp(down, "op", ch, ch, 3, 2, 1);
            skip_ch.push_back(ch);
        }
    }

    u->middle_block = sequential_new(u, "middle_block");
    unet_res_block_new(u->middle_block, nullptr, ch, emb, ch, g);
    transformer(u->middle_block, ch);
    unet_res_block_new(u->middle_block, nullptr, ch, emb, ch, g);

    u->output_blocks = sequential_new(u, "output_blocks");
    for (int level = kLevels - 1; level >= 0; level--) {
        const int out = c * kMult[level];
        // One block more than on the way down, since 1 + 4 * 2 + 3 = 12 input blocks need 4 * 3 =
        // 12 output blocks to take their skips.
        for (int r = 0; r <= kResPerLevel; r++) {
            block *b = sequential_new(u->output_blocks, nullptr);
            // The input is the running width plus the skip's: the first block takes 1280 + 1280 =
            // 2560, the first at the 640 level 1280 + 640 = 1920.
            unet_res_block_new(b, nullptr, ch + skip_ch.back(), emb, out, g);
            skip_ch.pop_back();
            ch = out;
            if (level < kLevels - 1) transformer(b, ch);
            // Upsampling ends the level's last block, so x already has the size of the next
            // level's skips when they are concatenated.
            if (level > 0 && r == kResPerLevel) {
                block *up = block_new(b, nullptr, sizeof(block), unet_upsample_apply, nullptr);
                conv2d_new_sp(up, "conv", ch, ch, 3, 1, 1);
            }
        }
    }

    u->out = sequential_new(u, "out");
    group_norm_new_ex(u->out, nullptr, ch, g, 1e-5f);
    silu_new(u->out, nullptr);
    conv2d_new_sp(u->out, nullptr, ch, dims.in_channels, 3, 1, 1);

    u->time_table = new_time_table(u->root, c);
    return u;
}

// Releases just the time table, the one tensor that unet_new_dims stores in the block directly.
void unet_free(block *b) {
    auto *u = static_cast<unet_block *>(b);
    wz_free_tensor(u->time_table);
    u->time_table = nullptr;
}

// Takes over x, timesteps and context; a caller that needs them afterwards must pass duplicates.
wz_tensor *unet_apply(block *b, wz_tensor *x, wz_tensor *timesteps, wz_tensor *context) {
    auto *u = static_cast<unet_block *>(b);
    const unet_dims &d = u->dims;
    // Shapes the network cannot take: a clear message, never a wrong read.
    const int64_t w = wz_tensor_get_dim(x, 1), h = wz_tensor_get_dim(x, 2),
                  n = wz_tensor_get_dim(x, 3);
    if (wz_tensor_get_n_dims(x) > 4 || wz_tensor_get_dim(x, 0) != d.in_channels)
        dim_check_fail("unet", "latents must have %ld channels (got %ld)", d.in_channels,
                       wz_tensor_get_dim(x, 0), 0);
    if (w <= 0 || h <= 0 || w % 8 != 0 || h % 8 != 0)
        dim_check_fail("unet", "latent width and height must be multiples of 8 (got %ldx%ld)", w,
                       h, 0);
    if (wz_tensor_get_item_type(timesteps) != WZ_TYPE_I32 ||
        wz_tensor_get_n_elements(timesteps) != n)
        dim_check_fail("unet", "expected %ld timesteps of type i32 (got %ld)", n,
                       wz_tensor_get_n_elements(timesteps), 0);
    // The middle dimension, the number of text positions, is free; width and image count must
    // match.
    if (wz_tensor_get_n_dims(context) > 3 || wz_tensor_get_dim(context, 0) != d.context_dim ||
        wz_tensor_get_dim(context, 2) != n)
        dim_check_fail("unet", "text embedding must be %ld x L x %ld (got width %ld)",
                       d.context_dim, n, wz_tensor_get_dim(context, 0));
    {
        // wz_get_col checks the range too; this names the offender.
        wz_tensor *t = wz_tensor_to_cpu_device(wz_dup_tensor(timesteps));
        const int32_t *p = static_cast<const int32_t *>(wz_tensor_get_ptr(t));
        for (int64_t i = 0; i < n; i++)
            if (p[i * wz_tensor_get_stride(t, 0)] < 0 || p[i * wz_tensor_get_stride(t, 0)] >= kTimesteps)
                dim_check_fail("unet", "timestep %ld outside [0, %ld)", p[i * wz_tensor_get_stride(t, 0)],
                               kTimesteps, 0);
        wz_free_tensor(t);
    }

    // Picks one table column per image, giving c x n; the duplicate keeps the table for later
    // calls.
    wz_tensor *emb = wz_get_col(wz_dup_tensor(u->time_table), wz_reshape_1d(timesteps, n));
    emb = block_apply(u->time_embed, emb);

    const int n_in = u->input_blocks->n_children;
    std::vector<wz_tensor *> skips(n_in);
    for (int i = 0; i < n_in; i++) {
        x = apply_level(u->input_blocks->children[i], x, emb, context);
        // Saves each input block's output for the way up while x itself goes on to the next block.
        skips[i] = wz_dup_tensor(x);
    }
    x = apply_level(u->middle_block, x, emb, context);
    for (int j = 0; j < u->output_blocks->n_children; j++) {
        // Joined along the channels, last saved first: with 12 input blocks, output block 0 takes
        // skip 11 and block 11 takes skip 0.
        x = wz_concat_2(x, skips[n_in - 1 - j], 0);
        // The concatenation has used up this tensor, so the entry is cleared to keep the loop
        // below from freeing it again.
        skips[n_in - 1 - j] = nullptr;
        x = apply_level(u->output_blocks->children[j], x, emb, context);
    }
    for (wz_tensor *s : skips) wz_free_tensor(s);
    // The level blocks worked on duplicates, so the originals of emb and context are still held
    // here.
    wz_free_tensor(emb);
    wz_free_tensor(context);
    return block_apply(u->out, x);
}
