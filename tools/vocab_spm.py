#!/usr/bin/env python3
"""Writes a SentencePiece vocabulary file from a trained SentencePiece model
(through spm_export_vocab) or from its exported "piece<TAB>score" lines.

  tools/vocab_spm.py --type spm_unigram --normalize m.model > tokenizer/t5_vocab.txt
  spm_export_vocab --model=m.model | tools/vocab_spm.py --type llama - > tokenizer/llama_vocab.txt
"""
import argparse
import json
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source", help="a .model file, or - for exported lines on standard input")
    ap.add_argument("--type", required=True, choices=["spm_bpe", "llama", "spm_unigram", "m2m100"])
    ap.add_argument("--normalize", action="store_true", help="apply SentencePiece normalization (NFKC)")
    ap.add_argument("--languages", help="JSON array of [token id, code, name, extra] entries")
    ap.add_argument("--prompt-format", choices=["default", "m2m100", "madlad400"])
    args = ap.parse_args()
    if args.source == "-":
        data = sys.stdin.buffer.read()
    else:
        data = subprocess.run(["spm_export_vocab", f"--model={args.source}"], check=True,
                              stdout=subprocess.PIPE).stdout
    header = {"type": args.type, "normalize": args.normalize}
    if args.languages:
        header["languages"] = json.loads(args.languages)
    if args.prompt_format:
        header["prompt_format"] = args.prompt_format
    out = sys.stdout.buffer
    out.write(json.dumps(header, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n")
    for n, line in enumerate(data.split(b"\n")):
        if not line:
            continue
        if b"\t" not in line:
            sys.exit(f"line {n + 1}: piece and score expected")
        out.write(line + b"\n")


if __name__ == "__main__":
    main()
