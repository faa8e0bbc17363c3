#!/usr/bin/env python3
"""Independent check of a wzrecast output file, written from libwz/FORMAT.md
and the converter's header rules.

  recast_check.py IN OUT KIND [CONFIG]

Prints one line per tensor record of OUT: "name type dims" (dims as
"64x1100"), after checking every record's tag, padding, alignment and data
length and the tensor count of the header.  Then checks OUT's configuration
against IN's: with CONFIG it must be that text byte for byte; with KIND
"none" the same values in the same order; otherwise IN's configuration with
"quantize_type" set to KIND (replaced where it stands, else appended) and,
for "bf3", "data_type" set to "f16" the same way.  Exits 1 with a message on
any difference.
"""
import json
import re
import struct
import sys

TYPE_NAMES = {0: "f32", 1: "bf16", 2: "f16", 3: "i8", 5: "i32", 6: "u8",
              11: "bf8", 12: "bf4", 13: "bf3", 14: "bf8l_gpu", 15: "bf8l_cpu"}
PLAIN_SIZE = {0: 4, 1: 2, 2: 2, 3: 1, 5: 4, 6: 1}
# Quantized types: values per block, bytes per block (f16 scale + codes).
BLOCK = {11: (32, 34), 12: (32, 18), 13: (32, 14), 14: (32, 34), 15: (32, 34)}


def fail(msg):
    print(msg)
    sys.exit(1)


def read_header(b):
    if b[:8] != b"WZPARAMS":
        fail("bad magic")
    version, flags, count, tlen = struct.unpack_from("<IIQQ", b, 8)
    if version != 1 or flags != 0:
        fail("bad version or flags")
    return b[32:32 + tlen].decode("utf-8"), count, 32 + tlen


def data_size(code, dims):
    rest = 1
    for d in dims[1:]:
        rest *= d
    if code in PLAIN_SIZE:
        return PLAIN_SIZE[code] * dims[0] * rest
    per, nbytes = BLOCK[code]
    return (dims[0] + per - 1) // per * nbytes * rest


def list_records(b, at, count):
    lines = []
    while at < len(b):
        if b[at:at + 4] != b"TENS":
            fail("no record tag at %d" % at)
        nlen, code, ndims = struct.unpack_from("<III", b, at + 4)
        dims = struct.unpack_from("<%dQ" % ndims, b, at + 16)
        p = at + 16 + 8 * ndims
        size, pad = struct.unpack_from("<QI", b, p)
        name = b[p + 12:p + 12 + nlen].decode("utf-8")
        data_at = p + 12 + nlen + pad
        if data_at % 64 != 0 or b[p + 12 + nlen:data_at] != b"\0" * pad:
            fail("%s: bad padding" % name)
        if code not in TYPE_NAMES or size != data_size(code, dims):
            fail("%s: type %d with %d data bytes for %s" % (name, code, size, dims))
        lines.append("%s %s %s" % (name, TYPE_NAMES[code], "x".join(str(d) for d in dims)))
        at = data_at + size
    if at != len(b):
        fail("the last record runs past the end of the file")
    if count != len(lines):
        fail("the header counts %d tensors, the file holds %d" % (count, len(lines)))
    return lines


def set_property(pairs, name, value):
    for i, (k, _) in enumerate(pairs):
        if k == name:
            pairs[i] = (k, value)
            return
    pairs.append((name, value))


def main():
    in_path, out_path, kind = sys.argv[1:4]
    config = sys.argv[4] if len(sys.argv) > 4 else None
    in_text, _, _ = read_header(open(in_path, "rb").read())
    b = open(out_path, "rb").read()
    out_text, count, at = read_header(b)
    for line in list_records(b, at, count):
        print(line)
    if config is not None:
        if out_text != config:
            fail("header %r is not the given configuration %r" % (out_text, config))
        return
    # Pairs keep the order and compare it at every level.
    expected = json.loads(in_text, object_pairs_hook=list)
    got = json.loads(out_text, object_pairs_hook=list)
    if kind != "none":
        set_property(expected, "quantize_type", kind)
        if kind == "bf3":
            set_property(expected, "data_type", "f16")
    if got != expected:
        fail("header %s, expected %s" % (got, expected))
    if re.search(r"\s", re.sub(r'"(\\.|[^"\\])*"', '""', out_text)):
        fail("header not compact: %r" % out_text)


if __name__ == "__main__":
    main()
