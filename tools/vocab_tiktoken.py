#!/usr/bin/env python3
"""Writes a byte-level BPE vocabulary file from a tiktoken rank file (one
token a line: its bytes in base64, a space, its rank = id).

Rank files carry no merges, so token lines carry no merge split (any split
of a token is accepted). With --whisper the Whisper special tokens follow
the last rank: end of text, start of transcript, the languages, translate,
transcribe, start of LM, start of previous, no speech, no timestamps and the
timestamps <|0.00|> to <|30.00|>; the header lists the language tokens.

  tools/vocab_tiktoken.py --whisper 99 multilingual.tiktoken > tokenizer/whisper_vocab.txt
  tools/vocab_tiktoken.py --whisper 99 gpt2.tiktoken > tokenizer/whisper_en_vocab.txt  (English-only
      models keep the language tokens: 51864 ids; large-v3 uses --whisper 100)
  tools/vocab_tiktoken.py --type gpt2 --word-split-algo llama3 llama3.tiktoken > ...
"""
import argparse
import base64
import json
import sys

# Whisper's languages in token order (the first 99; large-v3 adds "yue").
WHISPER_LANGUAGES = [
    ("en", "english"), ("zh", "chinese"), ("de", "german"), ("es", "spanish"), ("ru", "russian"),
    ("ko", "korean"), ("fr", "french"), ("ja", "japanese"), ("pt", "portuguese"), ("tr", "turkish"),
    ("pl", "polish"), ("ca", "catalan"), ("nl", "dutch"), ("ar", "arabic"), ("sv", "swedish"),
    ("it", "italian"), ("id", "indonesian"), ("hi", "hindi"), ("fi", "finnish"), ("vi", "vietnamese"),
    ("he", "hebrew"), ("uk", "ukrainian"), ("el", "greek"), ("ms", "malay"), ("cs", "czech"),
    ("ro", "romanian"), ("da", "danish"), ("hu", "hungarian"), ("ta", "tamil"), ("no", "norwegian"),
    ("th", "thai"), ("ur", "urdu"), ("hr", "croatian"), ("bg", "bulgarian"), ("lt", "lithuanian"),
    ("la", "latin"), ("mi", "maori"), ("ml", "malayalam"), ("cy", "welsh"), ("sk", "slovak"),
    ("te", "telugu"), ("fa", "persian"), ("lv", "latvian"), ("bn", "bengali"), ("sr", "serbian"),
    ("az", "azerbaijani"), ("sl", "slovenian"), ("kn", "kannada"), ("et", "estonian"), ("mk", "macedonian"),
    ("br", "breton"), ("eu", "basque"), ("is", "icelandic"), ("hy", "armenian"), ("ne", "nepali"),
    ("mn", "mongolian"), ("bs", "bosnian"), ("kk", "kazakh"), ("sq", "albanian"), ("sw", "swahili"),
    ("gl", "galician"), ("mr", "marathi"), ("pa", "punjabi"), ("si", "sinhala"), ("km", "khmer"),
    ("sn", "shona"), ("yo", "yoruba"), ("so", "somali"), ("af", "afrikaans"), ("oc", "occitan"),
    ("ka", "georgian"), ("be", "belarusian"), ("tg", "tajik"), ("sd", "sindhi"), ("gu", "gujarati"),
    ("am", "amharic"), ("yi", "yiddish"), ("lo", "lao"), ("uz", "uzbek"), ("fo", "faroese"),
    ("ht", "haitian creole"), ("ps", "pashto"), ("tk", "turkmen"), ("nn", "nynorsk"), ("mt", "maltese"),
    ("sa", "sanskrit"), ("lb", "luxembourgish"), ("my", "myanmar"), ("bo", "tibetan"), ("tl", "tagalog"),
    ("mg", "malagasy"), ("as", "assamese"), ("tt", "tatar"), ("haw", "hawaiian"), ("ln", "lingala"),
    ("ha", "hausa"), ("ba", "bashkir"), ("jw", "javanese"), ("su", "sundanese"), ("yue", "cantonese"),
]


def escape(b: bytes) -> bytes:
    return b.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\t", b"\\t")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("ranks")
    ap.add_argument("--type", default=None, help="tokenizer type (default whisper with --whisper, else gpt2)")
    ap.add_argument("--word-split-algo", choices=["gpt2", "llama3"])
    ap.add_argument("--whisper", type=int, metavar="N_LANGUAGES", default=None,
                    help="append the Whisper special tokens with this many languages")
    ap.add_argument("--special", action="append", default=[], help="special token appended after the ranks")
    args = ap.parse_args()
    tokens = []
    with open(args.ranks, "rb") as f:
        for n, line in enumerate(f.read().split(b"\n")):
            if not line:
                continue
            b64, rank = line.split(b" ")
            if int(rank) != len(tokens):
                sys.exit(f"{args.ranks}:{n + 1}: rank {int(rank)} where {len(tokens)} was expected")
            tokens.append(base64.b64decode(b64))
    specials = list(args.special)
    languages = []
    if args.whisper is not None:
        if not 0 <= args.whisper <= len(WHISPER_LANGUAGES):
            sys.exit(f"--whisper: 0 to {len(WHISPER_LANGUAGES)} languages")
        specials += ["<|endoftext|>", "<|startoftranscript|>"]
        for code, name in WHISPER_LANGUAGES[:args.whisper]:
            languages.append([len(tokens) + len(specials), code, name, ""])
            specials.append(f"<|{code}|>")
        specials += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                     "<|notimestamps|>"]
        specials += [f"<|{i * 0.02:.2f}|>" for i in range(1501)]
    header = {"type": args.type or ("whisper" if args.whisper is not None else "gpt2")}
    if args.word_split_algo:
        header["word_split_algo"] = args.word_split_algo
    if args.whisper is not None:
        header["languages"] = languages
    out = sys.stdout.buffer
    out.write(json.dumps(header, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n")
    for t in tokens:
        # An empty token (a placeholder rank) cannot be written as text; as a
        # special line it keeps its id and is never matched.
        out.write(escape(t) + b"\n" if t else b"\tspecial\n")
    for s in specials:
        out.write(escape(s.encode("utf-8")) + b"\tspecial\n")


if __name__ == "__main__":
    main()
