#!/usr/bin/env python3
"""Writes a byte-level BPE vocabulary file from a GPT-2 style encoder.json
(token text -> id, bytes mapped to printable characters) and vocab.bpe (the
merges in rank order, after a "#version" line).

Each token line carries the byte length of the left part of the merge that
forms it, so that only that merge can produce it; single bytes carry none;
the tokens named by --special are marked "special" (never matched in text).

  tools/vocab_gpt2.py encoder.json vocab.bpe > tokenizer/gpt2_vocab.txt
  tools/vocab_gpt2.py --type pile encoder.json vocab.bpe > tokenizer/pile_vocab.txt
"""
import argparse
import json
import sys


def bytes_to_unicode():
    """The printable character standing for each byte in encoder.json."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1)) + \
        list(range(ord("\u00ae"), ord("\u00ff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def escape(b: bytes) -> bytes:
    return b.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\t", b"\\t")


def header(kind, word_split_algo=None, extra=None):
    h = {"type": kind}
    if word_split_algo:
        h["word_split_algo"] = word_split_algo
    if extra:
        h.update(extra)
    return json.dumps(h, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("encoder_json")
    ap.add_argument("vocab_bpe")
    ap.add_argument("--type", default="gpt2")
    ap.add_argument("--word-split-algo", choices=["gpt2", "llama3"])
    ap.add_argument("--special", action="append", default=None,
                    help="token text to mark special (default: <|endoftext|>)")
    args = ap.parse_args()
    specials = set(args.special or ["<|endoftext|>"])
    decoder = bytes_to_unicode()
    with open(args.encoder_json, encoding="utf-8") as f:
        encoder = json.load(f)
    by_id = sorted(encoder.items(), key=lambda kv: kv[1])
    for i, (_, tid) in enumerate(by_id):
        if tid != i:
            sys.exit(f"token ids are not 0..{len(by_id) - 1}: {tid} at {i}")
    split = {}
    with open(args.vocab_bpe, encoding="utf-8") as f:
        for line in f.read().split("\n")[1:]:
            if not line:
                continue
            a, b = line.split(" ")
            split.setdefault(a + b, len(bytes(decoder[c] for c in a)))
    out = sys.stdout.buffer
    out.write(header(args.type, args.word_split_algo))
    for text, _ in by_id:
        if text in specials:
            out.write(escape(text.encode("utf-8")) + b"\tspecial\n")
            continue
        token = bytes(decoder[c] for c in text)
        if not token:
            sys.exit("empty token")
        line = escape(token)
        if text in split:
            line += b"\t%d" % split[text]
        out.write(line + b"\n")


if __name__ == "__main__":
    main()
