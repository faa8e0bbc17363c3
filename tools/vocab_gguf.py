#!/usr/bin/env python3
"""Writes the SentencePiece vocabulary embedded in a GGUF model file
(tokenizer.ggml.model "llama": tokenizer.ggml.tokens and .scores) as a
vocabulary file of the type "llama".

  tools/vocab_gguf.py stories260K.gguf > tokenizer/llama_vocab.txt
"""
import argparse
import json
import struct
import sys

SCALAR = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += struct.calcsize(fmt)
        return v

    def string(self):
        n = self.take("<Q")
        if n > len(self.data) - self.pos:
            raise ValueError("string past the end of the file")
        s = self.data[self.pos:self.pos + n]
        self.pos += n
        return s

    def value(self, t):
        if t in SCALAR:
            return self.take(SCALAR[t])
        if t == 8:
            return self.string()
        if t == 9:
            et, n = self.take("<I"), self.take("<Q")
            return [self.value(et) for _ in range(n)]
        raise ValueError(f"unknown value type {t}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("gguf")
    args = ap.parse_args()
    with open(args.gguf, "rb") as f:
        r = Reader(f.read())
    if r.take("<4s") != b"GGUF":
        sys.exit(f"{args.gguf}: not a GGUF file")
    version, _n_tensors, n_meta = r.take("<I"), r.take("<Q"), r.take("<Q")
    if version < 2:
        sys.exit(f"{args.gguf}: GGUF version {version} not supported")
    meta = {}
    for _ in range(n_meta):
        key = r.string().decode("utf-8")
        meta[key] = r.value(r.take("<I"))
    if meta.get("tokenizer.ggml.model") != b"llama":
        sys.exit(f"{args.gguf}: no SentencePiece (llama) vocabulary")
    tokens, scores = meta["tokenizer.ggml.tokens"], meta.get("tokenizer.ggml.scores")
    out = sys.stdout.buffer
    out.write(json.dumps({"type": "llama", "normalize": False}).encode() + b"\n")
    for i, t in enumerate(tokens):
        if b"\n" in t or b"\t" in t or not t:
            sys.exit(f"{args.gguf}: token {i} cannot be written as a vocabulary line")
        score = scores[i] if scores else 0.0
        out.write(t + b"\t" + repr(float(score)).encode() + b"\n")


if __name__ == "__main__":
    main()
