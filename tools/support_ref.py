#!/usr/bin/env python3
"""Reference outputs for the support library tests, computed with Python's
json module and its strict UTF-8 codec.

  support_ref.py canon IN OUT        IN: one hex-encoded document per line.
                                     OUT: per line the hex of the canonical
                                     compact text, or "-" when json.loads
                                     rejects it (NaN/Infinity included).
  support_ref.py random SEED N OUT   N random documents: "hexdoc hexcanon".
  support_ref.py encode_all OUT      chr(c).encode('utf-8', 'surrogatepass')
                                     for c in 0..0x10FFFF, concatenated.
  support_ref.py utf8 SEED N OUT     N random byte strings: "hex verdict
                                     repaired", verdict 1 when
                                     bytes.decode('utf-8') accepts them,
                                     repaired the hex of their decoding with
                                     errors='replace', encoded again.

Canonical text: compact (no blanks), properties in the order json.loads
keeps them, strings as json.dumps(s, ensure_ascii=False). Numbers: a value
that is exactly a signed 32-bit integer prints as that integer, any other
finite number as '%.15g' of its double.
"""
import json
import math
import random
import sys


class Rejected(Exception):
    pass


def canon_number(v):
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return str(v)
        try:
            f = float(v)
        except OverflowError:
            raise Rejected()
    else:
        f = v
    if math.isnan(f) or math.isinf(f):
        raise Rejected()
    if f == int(f) and -2**31 <= f < 2**31:
        return str(int(f))
    return '%.15g' % f


def canon(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, (int, float)):
        return canon_number(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ','.join(json.dumps(k, ensure_ascii=False) + ':' + canon(x)
                              for k, x in v.items()) + '}'
    raise TypeError(type(v))


def _reject_constant(name):
    raise Rejected()


def canon_text(data):
    """The canonical text of a document (bytes), or None when rejected."""
    try:
        text = data.decode('utf-8')
        v = json.loads(text, parse_constant=_reject_constant)
        return canon(v).encode('utf-8', 'surrogatepass')
    except (Rejected, ValueError, RecursionError):
        return None
    except UnicodeEncodeError:
        return None


# ---------------------------------------------------------------------------
# Random documents: strict JSON written in varied spellings.

WS = [' ', '\t', '\n', '\r']


def rnd_ws(r):
    if r.random() < 0.7:
        return ''
    return ''.join(r.choice(WS) for _ in range(r.randint(1, 3)))


def rnd_char(r):
    k = r.random()
    if k < 0.4:
        return chr(r.randint(0x20, 0x7E))
    if k < 0.5:
        return chr(r.randint(0, 0x1F))
    if k < 0.6:
        return r.choice('"\\/\x7f')
    if k < 0.8:
        return chr(r.randint(0x80, 0x7FF))
    if k < 0.9:
        c = r.randint(0x800, 0xFFFD)
        return chr(c) if not 0xD800 <= c <= 0xDFFF else 'x'
    return chr(r.randint(0x10000, 0x10FFFF))


def spell_char(r, c):
    o = ord(c)
    short = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n',
             '\r': '\\r', '\t': '\\t'}
    if c in short and r.random() < 0.7:
        return short[c]
    if c == '/' and r.random() < 0.5:
        return '\\/'
    if o < 0x20 or c in '"\\' or r.random() < 0.15:
        if o >= 0x10000:
            o -= 0x10000
            hi, lo = 0xD800 + (o >> 10), 0xDC00 + (o & 0x3FF)
            return '\\u%04x\\u%04X' % (hi, lo) if r.random() < 0.5 else '\\u%04X\\u%04x' % (hi, lo)
        return ('\\u%04x' if r.random() < 0.5 else '\\u%04X') % o
    return c


def rnd_string(r):
    s = ''.join(rnd_char(r) for _ in range(r.randint(0, 12)))
    return '"' + ''.join(spell_char(r, c) for c in s) + '"'


def rnd_number(r):
    k = r.random()
    if k < 0.25:
        return str(r.randint(-1000, 1000))
    if k < 0.35:
        return str(r.choice([2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**32, 2**53 + 1,
                             10**20, -10**19, 0]))
    if k < 0.45:
        return r.choice(['-0', '0.0', '-0.0', '1.0', '1e3', '1E+3', '2.5e-1', '1e-400',
                         '4.0e0', '123456789012345678901234567890', '0.1', '1e308',
                         '-1.5E-7', '3e9', '1e-5', '100e-2'])
    if k < 0.75:
        # a random decimal with fraction and exponent
        m = str(r.randint(0, 10**r.randint(1, 18)))
        s = ('-' if r.random() < 0.3 else '') + m
        if r.random() < 0.6:
            s += '.' + str(r.randint(0, 10**r.randint(1, 10)))
        if r.random() < 0.4:
            s += r.choice('eE') + r.choice(['', '+', '-']) + str(r.randint(0, 30))
        return s
    # a random finite double, printed by repr
    while True:
        f = r.uniform(-1, 1) * 10 ** r.randint(-30, 30)
        if math.isfinite(f):
            return repr(f)


def rnd_value(r, depth):
    k = r.random()
    if depth > 4 or k < 0.5:
        kk = r.random()
        if kk < 0.35:
            return rnd_number(r)
        if kk < 0.75:
            return rnd_string(r)
        return r.choice(['true', 'false', 'null'])
    if k < 0.75:
        items = [rnd_ws(r) + rnd_value(r, depth + 1) + rnd_ws(r) for _ in range(r.randint(0, 5))]
        return '[' + ','.join(items) + (rnd_ws(r) if not items else '') + ']'
    # (an empty name is no valid property name in our dialect)
    names = [n for n in (rnd_string(r) for _ in range(r.randint(0, 5))) if n != '""']
    if names and r.random() < 0.3:
        names.append(r.choice(names))  # a repeated name
    props = [rnd_ws(r) + n + rnd_ws(r) + ':' + rnd_ws(r) + rnd_value(r, depth + 1) + rnd_ws(r)
             for n in names]
    return '{' + ','.join(props) + (rnd_ws(r) if not props else '') + '}'


def rnd_document(r):
    return rnd_ws(r) + rnd_value(r, 0) + rnd_ws(r)


# ---------------------------------------------------------------------------
# Random byte strings for the strict UTF-8 test.

INTERESTING = [0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
               0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
               0x90, 0x9F, 0xA0]


def rnd_bytes(r):
    out = bytearray()
    for _ in range(r.randint(0, 8)):
        k = r.random()
        if k < 0.3:
            out.append(r.randint(0, 0x7F))
        elif k < 0.6:
            c = r.choice([r.randint(0x80, 0x7FF), r.randint(0x800, 0xFFFF),
                          r.randint(0x10000, 0x10FFFF), r.randint(0xD800, 0xDFFF),
                          r.randint(0x110000, 0x13FFFF)])
            enc = encode_lenient(c)
            if r.random() < 0.15:
                enc = enc[:r.randint(0, len(enc) - 1)]
            out += enc
        elif k < 0.8:
            out.append(r.choice(INTERESTING))
        else:
            out.append(r.randint(0x80, 0xFF))
    return bytes(out)


def encode_lenient(c):
    """UTF-8 form of any value below 2^21 (surrogates and values above
    U+10FFFF included), written by hand."""
    if c < 0x80:
        return bytes([c])
    if c < 0x800:
        return bytes([0xC0 | c >> 6, 0x80 | c & 0x3F])
    if c < 0x10000:
        return bytes([0xE0 | c >> 12, 0x80 | c >> 6 & 0x3F, 0x80 | c & 0x3F])
    return bytes([0xF0 | c >> 18, 0x80 | c >> 12 & 0x3F, 0x80 | c >> 6 & 0x3F, 0x80 | c & 0x3F])


def strict_valid(b):
    try:
        b.decode('utf-8')
        return 1
    except UnicodeDecodeError:
        return 0


def main(argv):
    cmd = argv[1]
    if cmd == 'canon':
        with open(argv[2]) as f, open(argv[3], 'w') as out:
            for line in f:
                line = line.strip()
                c = canon_text(bytes.fromhex(line))
                out.write((c.hex() if c is not None else '-') + '\n')
    elif cmd == 'random':
        r = random.Random(int(argv[2]))
        with open(argv[4], 'w') as out:
            for _ in range(int(argv[3])):
                doc = rnd_document(r).encode('utf-8')
                c = canon_text(doc)
                if c is None:  # e.g. a number beyond the double range
                    continue
                out.write(doc.hex() + ' ' + c.hex() + '\n')
    elif cmd == 'encode_all':
        with open(argv[2], 'wb') as out:
            out.write(b''.join(chr(c).encode('utf-8', 'surrogatepass') for c in range(0x110000)))
    elif cmd == 'utf8':
        r = random.Random(int(argv[2]))
        with open(argv[4], 'w') as out:
            for _ in range(int(argv[3])):
                b = rnd_bytes(r)
                fixed = b.decode('utf-8', 'replace').encode('utf-8')
                out.write('%s %d %s\n' % (b.hex() or '.', strict_valid(b), fixed.hex() or '.'))
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main(sys.argv)
