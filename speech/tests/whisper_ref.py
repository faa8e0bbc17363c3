#!/usr/bin/python3
"""NumPy reference of a Whisper model's evaluation, written from the
architecture and reading the model file by the container's description
(libwz/FORMAT.md), independent of the engine's loader.

usage: whisper_ref.py MODEL MEL N_STEPS SOT LANG TRANSCRIBE OUT_PREFIX

MEL is raw f32 (n_mels, 3000) with frame-major layout (band + n_mels * frame).
Writes OUT_PREFIX.k0 and OUT_PREFIX.v0 (decoder layer 0's cross-attention
keys and values, f32, (1500, n_head * d_key) row-major) and OUT_PREFIX.json
with the greedy tokens after the prompt and each step's margin between the
two best logits."""
import json
import struct
import sys

import numpy as np


def read_model(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"WZPARAMS"
    version, flags, count, text_len = struct.unpack_from("<IIQQ", data, 8)
    assert version == 1 and flags == 0
    config = json.loads(data[32:32 + text_len].decode())
    pos = 32 + text_len
    tensors = {}
    while pos < len(data):
        assert data[pos:pos + 4] == b"TENS"
        name_len, type_code, n_dims = struct.unpack_from("<III", data, pos + 4)
        dims = struct.unpack_from("<%dQ" % n_dims, data, pos + 16)
        p = pos + 16 + 8 * n_dims
        size, pad = struct.unpack_from("<QI", data, p)
        p += 12
        name = data[p:p + name_len].decode()
        p += name_len + pad
        if type_code == 0:
            arr = np.frombuffer(data, dtype="<f4", count=size // 4, offset=p)
            tensors[name] = arr.astype(np.float64).reshape(tuple(reversed(dims)))
        pos = p + size
    return config, tensors


def layer_norm(x, g, b):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * g + b


def gelu(x):
    return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))


def linear(t, name, x):
    # Matrices are stored (n_out, n_in) with the output index fastest.
    return x @ t[name + "/w"] + t[name + "/b"]


def attend(q, k, v, n_head, causal):
    n, width = q.shape
    d = width // n_head
    out = np.zeros_like(q)
    for h in range(n_head):
        sl = slice(h * d, (h + 1) * d)
        w = q[:, sl] @ k[:, sl].T / np.sqrt(d)
        if causal:
            w = w + np.triu(np.full(w.shape, -np.inf), 1)
        w = np.exp(w - w.max(-1, keepdims=True))
        w /= w.sum(-1, keepdims=True)
        out[:, sl] = w @ v[:, sl]
    return out


def block(t, prefix, x, n_head, causal, cross=None):
    h = layer_norm(x, t[prefix + "ln_1/g"], t[prefix + "ln_1/b"])
    qkv = linear(t, prefix + "attn/c_attn", h)
    w = qkv.shape[1] // 3
    x = x + linear(t, prefix + "attn/c_proj", attend(qkv[:, :w], qkv[:, w:2 * w], qkv[:, 2 * w:], n_head, causal))
    if cross is not None:
        h = layer_norm(x, t[prefix + "ln_0/g"], t[prefix + "ln_0/b"])
        q = linear(t, prefix + "cross_attn/q_attn", h)
        k, v = cross
        x = x + linear(t, prefix + "cross_attn/c_proj", attend(q, k, v, n_head, False))
    h = layer_norm(x, t[prefix + "ln_2/g"], t[prefix + "ln_2/b"])
    return x + linear(t, prefix + "mlp/c_proj", gelu(linear(t, prefix + "mlp/c_fc", h)))


def conv(x, w, b, stride):
    # x (frames, c_in); w stored (c_in, 3, c_out) -> array (c_out, 3, c_in).
    n = x.shape[0]
    padded = np.concatenate([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))])
    n_out = (n - 1) // stride + 1
    y = np.tile(b, (n_out, 1))
    for k in range(3):
        y += padded[k:k + stride * (n_out - 1) + 1:stride] @ w[:, k, :].T
    return gelu(y)


def main():
    model, mel_path, n_steps, sot, lang, transcribe, out = sys.argv[1:8]
    config, t = read_model(model)
    n_head = config.get("n_head", config["d_model"] // config.get("d_key", 64))
    n_mels = config["n_mels"]
    mel = np.fromfile(mel_path, dtype="<f4").astype(np.float64).reshape(3000, n_mels)
    x = conv(mel, t["conv1/w"], t["conv1/b"], 1)
    x = conv(x, t["conv2/w"], t["conv2/b"], 2)
    x = x + t["enc/wpe"][: x.shape[0]]
    i = 0
    while "enc/h%d/ln_1/g" % i in t:
        x = block(t, "enc/h%d/" % i, x, n_head, False)
        i += 1
    enc = layer_norm(x, t["enc/ln_f/g"], t["enc/ln_f/b"])
    n_dec = 0
    while "h%d/ln_1/g" % n_dec in t:
        n_dec += 1
    cross = []
    for l in range(n_dec):
        kv = linear(t, "h%d/cross_attn/kv_attn" % l, enc)
        w = kv.shape[1] // 2
        cross.append((kv[:, :w], kv[:, w:]))
    cross[0][0].astype("<f4").tofile(out + ".k0")
    cross[0][1].astype("<f4").tofile(out + ".v0")

    wte, wpe = t["wte"], t["wpe"]
    tokens = [int(sot), int(lang), int(transcribe)]
    generated, margins = [], []
    for _ in range(int(n_steps)):
        x = wte[tokens] + wpe[: len(tokens)]
        for l in range(n_dec):
            x = block(t, "h%d/" % l, x, n_head, True, cross[l])
        h = layer_norm(x[-1], t["ln_f/g"], t["ln_f/b"])
        logits = wte @ h
        top = np.argsort(logits)[::-1][:2]
        generated.append(int(top[0]))
        margins.append(float(logits[top[0]] - logits[top[1]]))
        tokens.append(int(top[0]))
    with open(out + ".json", "w") as f:
        json.dump({"tokens": generated, "margins": margins}, f)


main()
