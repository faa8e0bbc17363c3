#!/usr/bin/env python3
"""Reference for the CLIP text encoder, the DDIM sampler with classifier-free
guidance and the decoding of latents, in NumPy, written from the networks'
description; the UNet and VAE come from sd_ref.py beside this file.

  sd_sampler_ref.py case VARIANT OUT PROMPT_IDS NEGATIVE_IDS
      writes a parameter file with random weights of a small model (text
      encoder, UNet, VAE, the released schedule), the starting latents
      ("test.latents") and the expected results: the conditioning
      ("expect.cond"), the latents after every step ("expect.latents.<i>")
      and the decoded image bytes ("expect.image", as floats); then a start
      image ("test.image": RGB bytes as floats, rows from the top) and its
      latents with every step skipped ("expect.start": the encoder's mean,
      scaled; the file's quant_conv makes the log-variance -40, so that the
      sampled part is negligible).  The ids are 77 comma-separated token ids
      each.

Arrays are kept with the dimensions reversed (see sd_ref.py).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sd_ref  # noqa: E402

N_VOCAB, N_POS = 49408, 77
CLIP_LAYERS, CLIP_HEADS = 2, 4
N_STEPS, GUIDANCE, BATCH = 3, 7.5, 2
LAT_W, LAT_H = 8, 16  # an image of 64 x 128


def clip_names(d, layers, prefix="cond_stage_model.transformer.text_model"):
    r = [(prefix + ".embeddings.position_ids", [N_POS, 1]),
         (prefix + ".embeddings.token_embedding.weight", [d, N_VOCAB]),
         (prefix + ".embeddings.position_embedding.weight", [d, N_POS])]
    for i in range(layers):
        p = "%s.encoder.layers.%d" % (prefix, i)
        for m in ("q_proj", "v_proj", "k_proj", "out_proj"):
            r += sd_ref.linear(p + ".self_attn." + m, d, d)
        r += sd_ref.norm(p + ".layer_norm1", d)
        r += sd_ref.linear(p + ".mlp.fc1", d, 4 * d) + sd_ref.linear(p + ".mlp.fc2", 4 * d, d)
        r += sd_ref.norm(p + ".layer_norm2", d)
    return r + sd_ref.norm(prefix + ".final_layer_norm", d)


def clip_apply(P, variant, ids, d, prefix="cond_stage_model.transformer.text_model"):
    """ids [N][L] -> [N][L][d]: embeddings, pre-norm causal layers, final norm."""
    e = prefix + ".embeddings"
    n, length = ids.shape
    x = P[e + ".token_embedding.weight"][ids] + P[e + ".position_embedding.weight"][np.arange(length)]
    dh = d // CLIP_HEADS
    mask = np.triu(np.full((length, length), -np.inf), 1)
    for i in range(CLIP_LAYERS):
        p = "%s.encoder.layers.%d" % (prefix, i)
        h = sd_ref.layer_norm(x, P[p + ".layer_norm1.weight"], P[p + ".layer_norm1.bias"])
        q, k, v = (sd_ref.linear_ap(P, p + ".self_attn." + m, h).reshape(n, length, CLIP_HEADS, dh)
                   .transpose(0, 2, 1, 3) for m in ("q_proj", "k_proj", "v_proj"))
        s = q @ k.transpose(0, 1, 3, 2) / math.sqrt(dh) + mask
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        a = (s / s.sum(axis=-1, keepdims=True)) @ v
        a = a.transpose(0, 2, 1, 3).reshape(n, length, d)
        x = x + sd_ref.linear_ap(P, p + ".self_attn.out_proj", a)
        m = sd_ref.linear_ap(P, p + ".mlp.fc1",
                             sd_ref.layer_norm(x, P[p + ".layer_norm2.weight"], P[p + ".layer_norm2.bias"]))
        m = sd_ref.gelu(m) if variant == "sd2" else m / (1 + np.exp(-1.702 * m))
        x = x + sd_ref.linear_ap(P, p + ".mlp.fc2", m)
    return sd_ref.layer_norm(x, P[prefix + ".final_layer_norm.weight"], P[prefix + ".final_layer_norm.bias"])


def alphas_cumprod():
    b = np.linspace(math.sqrt(0.00085), math.sqrt(0.012), 1000) ** 2
    return np.cumprod(1 - b).astype(np.float32)


def make_case(variant, path, prompt_ids, negative_ids):
    s = sd_ref.TINY[variant]
    rng = np.random.default_rng(5 if variant == "sd" else 9)
    tensors, P = sd_ref.random_params(sd_ref.unet_names(s) + sd_ref.vae_names(s) + clip_names(s.ctx, CLIP_LAYERS), rng)
    alphas = alphas_cumprod()
    tensors.append(("alphas_cumprod", alphas))

    ids = np.array([negative_ids, prompt_ids], dtype=np.int64)
    emb = clip_apply(P, variant, ids, s.ctx)                   # [2][77][D]
    cond = np.concatenate([np.repeat(emb[:1], BATCH, 0), np.repeat(emb[1:], BATCH, 0)])
    tensors.append(("expect.cond", cond.astype(np.float32)))

    lat = rng.standard_normal((BATCH, LAT_H, LAT_W, 4)).astype(np.float32)
    tensors.append(("test.latents", lat))
    x = lat.astype(np.float64)
    stride = 1000 // N_STEPS
    steps = [i * stride + 1 for i in range(N_STEPS)]
    for i in range(N_STEPS):
        t = steps[N_STEPS - 1 - i]
        y = sd_ref.unet_apply(P, s, np.concatenate([x, x]), np.full(2 * BATCH, t, dtype=np.int32), cond)
        u, c = y[:BATCH], y[BATCH:]
        e = u + (c - u) * GUIDANCE
        at = float(alphas[t])
        ap = 1.0 if i == N_STEPS - 1 else float(alphas[steps[N_STEPS - 2 - i]])
        if variant == "sd2":
            x0 = x * math.sqrt(at) - e * math.sqrt(1 - at)
            eps = x * math.sqrt(1 - at) + e * math.sqrt(at)
        else:
            eps = e
            x0 = (x - math.sqrt(1 - at) * e) / math.sqrt(at)
        x = x0 * math.sqrt(ap) + eps * math.sqrt(1 - ap)
        tensors.append(("expect.latents.%d" % i, x.astype(np.float32)))

    img = sd_ref.conv2d(P, "first_stage_model.post_quant_conv", x / 0.18215)
    img = sd_ref.vae_decode(P, s, img)
    img = np.trunc(np.clip((img + 1) * 127.5, 0, 255))
    tensors.append(("expect.image", img.astype(np.float32)))

    # quant_conv: moments 4..7 (the log-variance) a constant -40.
    for name, arr in tensors:
        if name == "first_stage_model.quant_conv.weight":
            arr[4:] = 0
        elif name == "first_stage_model.quant_conv.bias":
            arr[4:] = -40
        else:
            continue
        P[name] = arr.astype(np.float64)
    pixels = rng.integers(0, 256, (LAT_H * 8, LAT_W * 8, 3)).astype(np.float32)  # [H][W][RGB]
    tensors.append(("test.image", pixels))
    x = pixels * np.float32(2.0 / 255.0) - np.float32(1.0)
    moments = sd_ref.conv2d(P, "first_stage_model.quant_conv", sd_ref.vae_encode(P, s, x[None].astype(np.float64)))
    tensors.append(("expect.start", (0.18215 * moments[..., :4]).astype(np.float32)))
    sd_ref.write_params(path, '{"type":"%s"}' % variant, tensors)


def main(argv):
    if len(argv) == 6 and argv[1] == "case":
        ids = [[int(v) for v in a.split(",")] for a in argv[4:6]]
        make_case(argv[2], argv[3], ids[0], ids[1])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
