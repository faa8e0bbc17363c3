#!/usr/bin/env python3
"""Reference for the diffusion UNet and VAE in NumPy, written from the
networks' description (tables of blocks, channel counts and the formulas of
each block), independently of the C++ code.

  sd_ref.py names VARIANT            every parameter name and shape of the
                                     released "sd" / "sd2" UNet and VAE, one
                                     "name d0,d1,..." line each (dimension 0 first)
  sd_ref.py case KIND VARIANT OUT    writes a parameter file with random
                                     weights of a small network, its inputs
                                     ("test.*") and the expected outputs
                                     ("expect.*"); KIND is unet or vae

Tensors are kept in NumPy with the dimensions reversed: a libwz tensor of
dimensions (C, W, H, N) (C innermost) is the C-ordered array [N][H][W][C].
"""
import math
import struct
import sys

import numpy as np

# ---------------------------------------------------------------------------
# Parameter file writer (libwz/FORMAT.md).


def write_params(path, config, tensors):
    text = config.encode("utf-8")
    out = bytearray()
    out += b"WZPARAMS" + struct.pack("<IIQQ", 1, 0, len(tensors), len(text)) + text
    for name, arr in tensors:
        nm = name.encode("utf-8")
        if arr.dtype == np.int32:
            code, data = 5, arr.astype("<i4").tobytes()
        else:
            code, data = 0, arr.astype("<f4").tobytes()
        dims = list(reversed(arr.shape)) or [1]
        head = b"TENS" + struct.pack("<III", len(nm), code, len(dims))
        head += struct.pack("<%dQ" % len(dims), *dims) + struct.pack("<Q", len(data))
        pad = (-(len(out) + len(head) + 4 + len(nm))) % 64
        out += head + struct.pack("<I", pad) + nm + b"\0" * pad + data
    with open(path, "wb") as f:
        f.write(out)


# ---------------------------------------------------------------------------
# Network description: parameter names and shapes (libwz order, dim 0 first).
#   GN / LN of n: weight n, bias n
#   linear a -> b: weight (b, a), bias b (unless without bias)
#   conv k, a -> b: weight (a, k, k, b), bias b


class Sizes:
    def __init__(self, c, emb, ctx, heads, head_dim, groups, vae_base):
        self.c, self.emb, self.ctx = c, emb, ctx
        self.heads, self.head_dim, self.groups = heads, head_dim, groups
        self.vae_base = vae_base

    def n_heads(self, ch):
        return self.heads if self.heads else ch // self.head_dim


def released(variant):
    if variant == "sd":
        return Sizes(320, 1280, 768, 8, 0, 32, 128)
    return Sizes(320, 1280, 1024, 0, 64, 32, 128)


def norm(p, n):
    return [(p + ".weight", [n]), (p + ".bias", [n])]


def linear(p, a, b, bias=True):
    r = [(p + ".weight", [b, a])]
    return r + [(p + ".bias", [b])] if bias else r


def conv(p, a, b, k):
    return [(p + ".weight", [a, k, k, b]), (p + ".bias", [b])]


def res_block(p, cin, cout, s):
    r = norm(p + ".in_layers.0", cin) + conv(p + ".in_layers.2", cin, cout, 3)
    r += linear(p + ".emb_layers.1", s.emb, cout)
    r += norm(p + ".out_layers.0", cout) + conv(p + ".out_layers.3", cout, cout, 3)
    if cin != cout:
        r += conv(p + ".skip_connection", cin, cout, 1)
    return r


def attention(p, c, ctx, h):
    d = c // h
    return (linear(p + ".to_q", c, h * d, False) + linear(p + ".to_k", ctx, h * d, False) +
            linear(p + ".to_v", ctx, h * d, False) + linear(p + ".to_out.0", h * d, c))


def spatial(p, c, s):
    h = s.n_heads(c)
    t = p + ".transformer_blocks.0"
    r = norm(p + ".norm", c) + conv(p + ".proj_in", c, c, 1)
    r += attention(t + ".attn1", c, c, h)
    r += linear(t + ".ff.net.0.proj", c, 8 * c) + linear(t + ".ff.net.2", 4 * c, c)
    r += attention(t + ".attn2", c, s.ctx, h)
    r += norm(t + ".norm1", c) + norm(t + ".norm2", c) + norm(t + ".norm3", c)
    return r + conv(p + ".proj_out", c, c, 1)


def unet_tables(s):
    """The block tables: input, middle and output blocks as lists of
    (kind, args); channel counts as multiples of c (320 in the released
    models: 1 = 320, 2 = 640, 4 = 1280, 8 = 2560, 6 = 1920, 3 = 960)."""
    c = s.c
    R = lambda a, b: ("res", a * c, b * c)
    T = lambda a: ("st", a * c)
    D = lambda a: ("down", a * c)
    U = lambda a: ("up", a * c)
    inp = [[("conv_in", 4, c)], [R(1, 1), T(1)], [R(1, 1), T(1)], [D(1)],
           [R(1, 2), T(2)], [R(2, 2), T(2)], [D(2)],
           [R(2, 4), T(4)], [R(4, 4), T(4)], [D(4)],
           [R(4, 4)], [R(4, 4)]]
    mid = [R(4, 4), T(4), R(4, 4)]
    out = [[R(8, 4)], [R(8, 4)], [R(8, 4), U(4)],
           [R(8, 4), T(4)], [R(8, 4), T(4)], [R(6, 4), T(4), U(4)],
           [R(6, 2), T(2)], [R(4, 2), T(2)], [R(3, 2), T(2), U(2)],
           [R(3, 1), T(1)], [R(2, 1), T(1)], [R(2, 1), T(1)]]
    return inp, mid, out


def unet_child_params(p, ch, s):
    kind = ch[0]
    if kind == "conv_in":
        return conv(p, ch[1], ch[2], 3)
    if kind == "res":
        return res_block(p, ch[1], ch[2], s)
    if kind == "st":
        return spatial(p, ch[1], s)
    if kind == "down":
        return conv(p + ".op", ch[1], ch[1], 3)
    return conv(p + ".conv", ch[1], ch[1], 3)


def unet_names(s, prefix="model.diffusion_model"):
    inp, mid, out = unet_tables(s)
    r = linear(prefix + ".time_embed.0", s.c, s.emb) + linear(prefix + ".time_embed.2", s.emb, s.emb)
    for i, blk in enumerate(inp):
        for j, ch in enumerate(blk):
            r += unet_child_params("%s.input_blocks.%d.%d" % (prefix, i, j), ch, s)
    for j, ch in enumerate(mid):
        r += unet_child_params("%s.middle_block.%d" % (prefix, j), ch, s)
    for i, blk in enumerate(out):
        for j, ch in enumerate(blk):
            r += unet_child_params("%s.output_blocks.%d.%d" % (prefix, i, j), ch, s)
    r += norm(prefix + ".out.0", s.c) + conv(prefix + ".out.2", s.c, 4, 3)
    return r


def vae_resnet(p, a, b):
    r = norm(p + ".norm1", a) + conv(p + ".conv1", a, b, 3) + norm(p + ".norm2", b)
    r += conv(p + ".conv2", b, b, 3)
    return r + (conv(p + ".nin_shortcut", a, b, 1) if a != b else [])


def vae_mid(p, c):
    r = vae_resnet(p + ".block_1", c, c)
    r += norm(p + ".attn_1.norm", c)
    for n in ("q", "k", "v", "proj_out"):
        r += conv(p + ".attn_1." + n, c, c, 1)
    return r + vae_resnet(p + ".block_2", c, c)


def vae_names(s, prefix="first_stage_model"):
    b = s.vae_base
    e = prefix + ".encoder"
    r = conv(e + ".conv_in", 3, b, 3)
    pairs = [(b, b), (b, 2 * b), (2 * b, 4 * b), (4 * b, 4 * b)]
    for i, (a, o) in enumerate(pairs):
        r += vae_resnet("%s.down.%d.block.0" % (e, i), a, o)
        r += vae_resnet("%s.down.%d.block.1" % (e, i), o, o)
        if i < 3:
            r += conv("%s.down.%d.downsample.conv" % (e, i), o, o, 3)
    r += vae_mid(e + ".mid", 4 * b) + norm(e + ".norm_out", 4 * b) + conv(e + ".conv_out", 4 * b, 8, 3)
    d = prefix + ".decoder"
    r += conv(d + ".conv_in", 4, 4 * b, 3) + vae_mid(d + ".mid", 4 * b)
    pairs = [(2 * b, b), (4 * b, 2 * b), (4 * b, 4 * b), (4 * b, 4 * b)]
    for j, (a, o) in enumerate(pairs):
        for k in range(3):
            r += vae_resnet("%s.up.%d.block.%d" % (d, j, k), a if k == 0 else o, o)
        if j > 0:
            r += conv("%s.up.%d.upsample.conv" % (d, j), o, o, 3)
    r += norm(d + ".norm_out", b) + conv(d + ".conv_out", b, 3, 3)
    r += conv(prefix + ".quant_conv", 8, 8, 1) + conv(prefix + ".post_quant_conv", 4, 4, 1)
    return r


# ---------------------------------------------------------------------------
# Operations on reversed arrays (channels last), float64.


def gelu(x):  # tanh form, as the library's gelu
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def silu(x):
    return x / (1 + np.exp(-x))


def group_norm(x, w, b, groups, eps=1e-5):  # x [N][H][W][C]
    n, hh, ww, c = x.shape
    g = x.reshape(n, hh * ww, groups, c // groups)
    mean = g.mean(axis=(1, 3), keepdims=True)
    var = ((g - mean) ** 2).mean(axis=(1, 3), keepdims=True)
    g = (g - mean) / np.sqrt(var + eps)
    return g.reshape(x.shape) * w + b


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def linear_ap(P, p, x, bias=True):
    y = x @ P[p + ".weight"]  # stored (in, out) reversed
    return y + P[p + ".bias"] if bias else y


def conv2d(P, p, x, stride=1, pads=None):
    w = P[p + ".weight"]  # [Cout][KH][KW][Cin]
    cout, kh, kw, cin = w.shape
    if pads is None:
        pads = (kw // 2,) * 4
    # pads: before/after along W, before/after along H
    xp = np.pad(x, ((0, 0), (pads[2], pads[3]), (pads[0], pads[1]), (0, 0)))
    n, hp, wp, _ = xp.shape
    ho, wo = (hp - kh) // stride + 1, (wp - kw) // stride + 1
    out = np.zeros((n, ho, wo, cout))
    for ky in range(kh):
        for kx in range(kw):
            patch = xp[:, ky:ky + stride * (ho - 1) + 1:stride, kx:kx + stride * (wo - 1) + 1:stride, :]
            out += patch @ w[:, ky, kx, :].T
    return out + P[p + ".bias"]


def softmax_attention(q, k, v, scale):  # [..., L, d]
    s = scale * (q @ np.swapaxes(k, -1, -2))
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    return (s / s.sum(axis=-1, keepdims=True)) @ v


def upsample(x):
    return x.repeat(2, axis=1).repeat(2, axis=2)


# ---------------------------------------------------------------------------
# UNet.


def res_apply(P, p, x, emb, s):
    h = conv2d(P, p + ".in_layers.2", silu(group_norm(x, P[p + ".in_layers.0.weight"], P[p + ".in_layers.0.bias"], s.groups)))
    e = linear_ap(P, p + ".emb_layers.1", silu(emb))  # [N][cout]
    h = h + e[:, None, None, :]
    h = group_norm(h, P[p + ".out_layers.0.weight"], P[p + ".out_layers.0.bias"], s.groups)
    h = conv2d(P, p + ".out_layers.3", silu(h))
    skip = conv2d(P, p + ".skip_connection", x) if p + ".skip_connection.weight" in P else x
    return skip + h


def cross_attn(P, p, x, ctx, heads):  # x [N][L][c], ctx [N][Lc][D]
    q = linear_ap(P, p + ".to_q", x, False)
    k = linear_ap(P, p + ".to_k", ctx, False)
    v = linear_ap(P, p + ".to_v", ctx, False)
    n, lq, inner = q.shape
    d = inner // heads
    split = lambda t: t.reshape(n, t.shape[1], heads, d).transpose(0, 2, 1, 3)
    a = softmax_attention(split(q), split(k), split(v), 1 / math.sqrt(d))
    a = a.transpose(0, 2, 1, 3).reshape(n, lq, inner)
    return linear_ap(P, p + ".to_out.0", a)


def spatial_apply(P, p, x, ctx, s):
    n, hh, ww, c = x.shape
    heads = s.n_heads(c)
    h = group_norm(x, P[p + ".norm.weight"], P[p + ".norm.bias"], s.groups)
    h = conv2d(P, p + ".proj_in", h).reshape(n, hh * ww, c)
    t = p + ".transformer_blocks.0"
    ln = lambda name, y: layer_norm(y, P[t + "." + name + ".weight"], P[t + "." + name + ".bias"])
    h = cross_attn(P, t + ".attn1", ln("norm1", h), ln("norm1", h), heads) + h
    h = cross_attn(P, t + ".attn2", ln("norm2", h), ctx, heads) + h
    f = linear_ap(P, t + ".ff.net.0.proj", ln("norm3", h))
    f = f[..., :4 * c] * gelu(f[..., 4 * c:])
    h = linear_ap(P, t + ".ff.net.2", f) + h
    return conv2d(P, p + ".proj_out", h.reshape(n, hh, ww, c)) + x


def unet_apply(P, s, x, t, ctx, prefix="model.diffusion_model"):
    half = s.c // 2
    f = np.array([np.float32(10000.0 ** float(np.float32(-i / half))) for i in range(half)], dtype=np.float32)
    ang = (t.astype(np.float32)[:, None] * f[None, :]).astype(np.float32)
    temb = np.concatenate([np.cos(ang), np.sin(ang)], axis=1).astype(np.float64)
    emb = linear_ap(P, prefix + ".time_embed.0", temb)
    emb = linear_ap(P, prefix + ".time_embed.2", silu(emb))
    inp, mid, out = unet_tables(s)

    def run(p, blk, x):
        for j, ch in enumerate(blk):
            q = "%s.%d" % (p, j)
            if ch[0] == "conv_in":
                x = conv2d(P, q, x)
            elif ch[0] == "res":
                x = res_apply(P, q, x, emb, s)
            elif ch[0] == "st":
                x = spatial_apply(P, q, x, ctx, s)
            elif ch[0] == "down":
                x = conv2d(P, q + ".op", x, stride=2, pads=(1, 1, 1, 1))
            else:
                x = conv2d(P, q + ".conv", upsample(x))
        return x

    skips = []
    for i, blk in enumerate(inp):
        x = run("%s.input_blocks.%d" % (prefix, i), blk, x)
        skips.append(x)
    x = run(prefix + ".middle_block", mid, x)
    for i, blk in enumerate(out):
        x = np.concatenate([x, skips.pop()], axis=-1)
        x = run("%s.output_blocks.%d" % (prefix, i), blk, x)
    x = silu(group_norm(x, P[prefix + ".out.0.weight"], P[prefix + ".out.0.bias"], s.groups))
    return conv2d(P, prefix + ".out.2", x)


# ---------------------------------------------------------------------------
# VAE.


def vae_res(P, p, x, s):
    gn = lambda n, y: group_norm(y, P[p + "." + n + ".weight"], P[p + "." + n + ".bias"], s.groups)
    h = conv2d(P, p + ".conv1", silu(gn("norm1", x)))
    h = conv2d(P, p + ".conv2", silu(gn("norm2", h)))
    return (conv2d(P, p + ".nin_shortcut", x) if p + ".nin_shortcut.weight" in P else x) + h


def vae_mid_apply(P, p, x, s):
    x = vae_res(P, p + ".block_1", x, s)
    a = p + ".attn_1"
    n, hh, ww, c = x.shape
    g = group_norm(x, P[a + ".norm.weight"], P[a + ".norm.bias"], s.groups)
    q, k, v = (conv2d(P, a + "." + m, g).reshape(n, hh * ww, c) for m in "qkv")
    o = softmax_attention(q, k, v, 1 / math.sqrt(c)).reshape(n, hh, ww, c)
    x = x + conv2d(P, a + ".proj_out", o)
    return vae_res(P, p + ".block_2", x, s)


def vae_encode(P, s, x, prefix="first_stage_model.encoder"):
    x = conv2d(P, prefix + ".conv_in", x)
    for i in range(4):
        x = vae_res(P, "%s.down.%d.block.0" % (prefix, i), x, s)
        x = vae_res(P, "%s.down.%d.block.1" % (prefix, i), x, s)
        if i < 3:
            x = conv2d(P, "%s.down.%d.downsample.conv" % (prefix, i), x, stride=2, pads=(0, 1, 0, 1))
    x = vae_mid_apply(P, prefix + ".mid", x, s)
    x = silu(group_norm(x, P[prefix + ".norm_out.weight"], P[prefix + ".norm_out.bias"], s.groups))
    return conv2d(P, prefix + ".conv_out", x)


def vae_decode(P, s, x, prefix="first_stage_model.decoder"):
    x = conv2d(P, prefix + ".conv_in", x)
    x = vae_mid_apply(P, prefix + ".mid", x, s)
    for j in (3, 2, 1, 0):
        for k in range(3):
            x = vae_res(P, "%s.up.%d.block.%d" % (prefix, j, k), x, s)
        if j > 0:
            x = conv2d(P, "%s.up.%d.upsample.conv" % (prefix, j), upsample(x))
    x = silu(group_norm(x, P[prefix + ".norm_out.weight"], P[prefix + ".norm_out.bias"], s.groups))
    return conv2d(P, prefix + ".conv_out", x)


# ---------------------------------------------------------------------------
# Test cases.


def random_params(names, rng):
    """Weights scaled by 1/sqrt(fan-in); norm weights near 1; small biases.
    Returns (list for the file, dict of float64 arrays in reversed order)."""
    out, P = [], {}
    for name, dims in names:
        shape = tuple(reversed(dims))
        if name.endswith(".bias"):
            a = 0.1 * rng.standard_normal(shape)
        elif len(dims) == 1:
            a = 1 + 0.2 * rng.standard_normal(shape)
        else:
            fan_in = int(np.prod(dims)) // dims[-1] if len(dims) == 4 else dims[1]
            a = rng.standard_normal(shape) / math.sqrt(fan_in)
        a = a.astype(np.float32)
        out.append((name, a))
        # Linear weights (out, in) reversed are [in][out]: used as x @ W.
        P[name] = a.astype(np.float64)
    return out, P


# Small networks: the same structure at narrow widths.
TINY = {
    "sd": Sizes(32, 128, 24, 8, 0, 8, 16),
    "sd2": Sizes(32, 128, 40, 0, 16, 8, 16),
}


def make_case(kind, variant, path):
    s = TINY[variant]
    rng = np.random.default_rng(7 if variant == "sd" else 11)
    if kind == "unet":
        tensors, P = random_params(unet_names(s), rng)
        n, w, h, L = 2, 16, 8, 5
        x = rng.standard_normal((n, h, w, 4)).astype(np.float32)
        t = np.array([981, 1], dtype=np.int32)
        ctx = rng.standard_normal((n, L, s.ctx)).astype(np.float32)
        y = unet_apply(P, s, x.astype(np.float64), t, ctx.astype(np.float64))
        tensors += [("test.x", x), ("test.t", t), ("test.ctx", ctx), ("expect.y", y.astype(np.float32))]
    else:
        tensors, P = random_params(vae_names(s), rng)
        n, w, h = 2, 24, 16
        img = rng.uniform(-1, 1, (n, h, w, 3)).astype(np.float32)
        lat = rng.standard_normal((n, 2, 3, 4)).astype(np.float32)
        enc = vae_encode(P, s, img.astype(np.float64))
        dec = vae_decode(P, s, lat.astype(np.float64))
        tensors += [("test.image", img), ("test.latent", lat),
                    ("expect.encoded", enc.astype(np.float32)), ("expect.decoded", dec.astype(np.float32))]
    sizes = '{"c":%d,"emb":%d,"ctx":%d,"heads":%d,"head_dim":%d,"groups":%d,"vae_base":%d}' % (
        s.c, s.emb, s.ctx, s.heads, s.head_dim, s.groups, s.vae_base)
    write_params(path, '{"type":"%s","sizes":%s}' % (variant, sizes), tensors)


def main(argv):
    if len(argv) == 3 and argv[1] == "names":
        s = released(argv[2])
        for name, dims in unet_names(s) + vae_names(s):
            print("%s %s" % (name, ",".join(map(str, dims))))
        return 0
    if len(argv) == 5 and argv[1] == "case":
        make_case(argv[2], argv[3], argv[4])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
