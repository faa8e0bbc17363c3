#!/usr/bin/env python3
"""Writes the CLIP vocabulary file ("clip_vocab.txt") from the CLIP merges
(bpe_simple_vocab_16e6.txt.gz: a version line, then one merge a line).

CLIP's tokens are the 256 bytes, the same with an end-of-word mark "</w>",
the first 48894 merges and <|startoftext|>, <|endoftext|> (49408 tokens).
The end-of-word mark becomes a trailing space, which the CLIP word rule
keeps at the end of each word.

  tools/vocab_clip.py bpe_simple_vocab_16e6.txt.gz > tokenizer/clip_vocab.txt
"""
import argparse
import gzip
import json
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from vocab_gpt2 import bytes_to_unicode, escape  # noqa: E402

N_MERGES = 49152 - 256 - 2


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("merges_gz")
    args = ap.parse_args()
    decoder = bytes_to_unicode()
    chars = list(decoder.keys())  # byte order of the table: printable ranges first

    def to_bytes(tok):
        eow = tok.endswith("</w>")
        if eow:
            tok = tok[:-4]
        return bytes(decoder[c] for c in tok) + (b" " if eow else b"")

    with gzip.open(args.merges_gz, "rt", encoding="utf-8") as f:
        merges = [tuple(line.split()) for line in f.read().split("\n")[1:N_MERGES + 1]]
    out = sys.stdout.buffer
    out.write(json.dumps({"type": "clip"}).encode() + b"\n")
    for c in chars:
        out.write(escape(to_bytes(c)) + b"\n")
    for c in chars:
        out.write(escape(to_bytes(c + "</w>")) + b"\n")
    for a, b in merges:
        out.write(escape(to_bytes(a + b)) + b"\t%d\n" % len(to_bytes(a)))
    out.write(b"<|startoftext|>\tspecial\n<|endoftext|>\tspecial\n")


if __name__ == "__main__":
    main()
