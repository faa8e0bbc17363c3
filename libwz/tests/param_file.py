#!/usr/bin/env python3
"""Independent reader and writer of the libwz parameter file, written from
libwz/FORMAT.md alone.  Used by the tests to check that the description and
the library agree.

  param_file.py write OUT      writes the fixed sample file below
  param_file.py dump IN        prints the header text and one line per tensor
"""
import struct
import sys

SAMPLE_CONFIG = '{"type":"llama","d_model":4,"note":"\u00e9t\u00e9"}'
# name, type code, dims, values (integers, so every type holds them exactly)
SAMPLE = [
    ("wte", 0, [4, 3], [i - 5 for i in range(12)]),
    ("h0/ln_1/g", 1, [4], [1, 2, 3, 4]),
    ("h0/attn/c_attn/w", 2, [4, 2, 1, 1], [i * 3 for i in range(8)]),
    ("ids", 5, [3], [7, -1, 2147483647]),
    ("tokenizer", 6, [5], [104, 105, 0, 255, 1]),
    ("mask", 3, [2, 2], [-128, 127, 0, -1]),
]
ELEM = {0: ("f", 4), 1: (None, 2), 2: ("e", 2), 3: ("b", 1), 5: ("i", 4), 6: ("B", 1)}


def pack_values(code, values):
    fmt, size = ELEM[code]
    if code == 1:  # bf16: upper half of the f32 bit pattern (exact for these values)
        return b"".join(struct.pack("<I", struct.unpack("<I", struct.pack("<f", v))[0])[2:] for v in values)
    return struct.pack("<%d%s" % (len(values), fmt), *values)


def unpack_values(code, data):
    fmt, size = ELEM[code]
    n = len(data) // size
    if code == 1:
        return [struct.unpack("<f", b"\0\0" + data[2 * i:2 * i + 2])[0] for i in range(n)]
    return list(struct.unpack("<%d%s" % (n, fmt), data))


def fmt_value(v):
    return str(int(v)) if float(v).is_integer() else repr(v)


def write(path):
    text = SAMPLE_CONFIG.encode("utf-8")
    out = bytearray()
    out += b"WZPARAMS" + struct.pack("<IIQQ", 1, 0, len(SAMPLE), len(text)) + text
    for name, code, dims, values in SAMPLE:
        nm = name.encode("utf-8")
        data = pack_values(code, values)
        head = b"TENS" + struct.pack("<III", len(nm), code, len(dims))
        head += struct.pack("<%dQ" % len(dims), *dims) + struct.pack("<Q", len(data))
        pad = (-(len(out) + len(head) + 4 + len(nm))) % 64
        out += head + struct.pack("<I", pad) + nm + b"\0" * pad + data
    with open(path, "wb") as f:
        f.write(out)


def dump(path):
    b = open(path, "rb").read()
    assert b[:8] == b"WZPARAMS", "magic"
    version, flags, count, tlen = struct.unpack_from("<IIQQ", b, 8)
    assert version == 1 and flags == 0
    at = 32
    print(b[at:at + tlen].decode("utf-8"))
    at += tlen
    seen = 0
    while at < len(b):
        assert b[at:at + 4] == b"TENS", "tag at %d" % at
        nlen, code, ndims = struct.unpack_from("<III", b, at + 4)
        dims = struct.unpack_from("<%dQ" % ndims, b, at + 16)
        p = at + 16 + 8 * ndims
        size, pad = struct.unpack_from("<QI", b, p)
        name = b[p + 12:p + 12 + nlen].decode("utf-8")
        data_at = p + 12 + nlen + pad
        assert data_at % 64 == 0, "alignment of %s" % name
        assert b[p + 12 + nlen:data_at] == b"\0" * pad
        values = unpack_values(code, b[data_at:data_at + size])
        print("%s %d %s %s" % (name, code, ",".join(map(str, dims)), ",".join(fmt_value(v) for v in values)))
        at = data_at + size
        seen += 1
    assert at == len(b) and seen == count, "count"


if __name__ == "__main__":
    {"write": write, "dump": dump}[sys.argv[1]](sys.argv[2])
