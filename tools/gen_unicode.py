#!/usr/bin/env python3
"""Generates text/glyphtab_data.h and text/glyphtab_data.cpp, the built-in
Unicode 14.0 tables, from Python's unicodedata (14.0.0) and Perl's
Unicode::UCD (14.0.0, through tools/gen_unicode_dump.pl).

    python3 tools/gen_unicode.py [output-dir]      (default: text/)

Any other Unicode version is refused. The generated files are committed; the
build does not run this script.
"""
import bisect
import json
import os
import subprocess
import sys
import unicodedata

UCD_VERSION = "14.0.0"
MAX_CP = 0x110000
HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------- names

GC_NAMES = ["Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Sm", "Sc",
            "Sk", "So", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Zs", "Zl", "Zp", "Cc", "Cf",
            "Cs", "Co"]
GC_ALTERNATING = 31  # runs alternating Lu, Ll

SCRIPTS = [
    "Adlam,Adlm", "Ahom,Ahom", "Anatolian_Hieroglyphs,Hluw", "Arabic,Arab", "Armenian,Armn",
    "Avestan,Avst", "Balinese,Bali", "Bamum,Bamu", "Bassa_Vah,Bass", "Batak,Batk",
    "Bengali,Beng", "Bhaiksuki,Bhks", "Bopomofo,Bopo", "Brahmi,Brah", "Braille,Brai",
    "Buginese,Bugi", "Buhid,Buhd", "Canadian_Aboriginal,Cans", "Carian,Cari",
    "Caucasian_Albanian,Aghb", "Chakma,Cakm", "Cham,Cham", "Cherokee,Cher", "Chorasmian,Chrs",
    "Common,Zyyy", "Coptic,Copt,Qaac", "Cuneiform,Xsux", "Cypriot,Cprt", "Cyrillic,Cyrl",
    "Cypro_Minoan,Cpmn", "Deseret,Dsrt", "Devanagari,Deva", "Dives_Akuru,Diak", "Dogra,Dogr",
    "Duployan,Dupl", "Egyptian_Hieroglyphs,Egyp", "Elbasan,Elba", "Elymaic,Elym",
    "Ethiopic,Ethi", "Georgian,Geor", "Glagolitic,Glag", "Gothic,Goth", "Grantha,Gran",
    "Greek,Grek", "Gujarati,Gujr", "Gunjala_Gondi,Gong", "Gurmukhi,Guru", "Han,Hani",
    "Hangul,Hang", "Hanifi_Rohingya,Rohg", "Hanunoo,Hano", "Hatran,Hatr", "Hebrew,Hebr",
    "Hiragana,Hira", "Imperial_Aramaic,Armi", "Inherited,Zinh,Qaai",
    "Inscriptional_Pahlavi,Phli", "Inscriptional_Parthian,Prti", "Javanese,Java",
    "Kaithi,Kthi", "Kannada,Knda", "Katakana,Kana", "Kayah_Li,Kali", "Kharoshthi,Khar",
    "Khmer,Khmr", "Khojki,Khoj", "Khitan_Small_Script,Kits", "Khudawadi,Sind", "Lao,Laoo",
    "Latin,Latn", "Lepcha,Lepc", "Limbu,Limb", "Linear_A,Lina", "Linear_B,Linb", "Lisu,Lisu",
    "Lycian,Lyci", "Lydian,Lydi", "Makasar,Maka", "Mahajani,Mahj", "Malayalam,Mlym",
    "Mandaic,Mand", "Manichaean,Mani", "Marchen,Marc", "Masaram_Gondi,Gonm",
    "Medefaidrin,Medf", "Meetei_Mayek,Mtei", "Mende_Kikakui,Mend", "Meroitic_Cursive,Merc",
    "Meroitic_Hieroglyphs,Mero", "Miao,Plrd", "Modi,Modi", "Mongolian,Mong", "Mro,Mroo",
    "Multani,Mult", "Myanmar,Mymr", "Nabataean,Nbat", "Nandinagari,Nand", "New_Tai_Lue,Talu",
    "Newa,Newa", "Nko,Nkoo", "Nushu,Nshu", "Nyiakeng_Puachue_Hmong,Hmnp", "Ogham,Ogam",
    "Ol_Chiki,Olck", "Old_Hungarian,Hung", "Old_Italic,Ital", "Old_North_Arabian,Narb",
    "Old_Permic,Perm", "Old_Persian,Xpeo", "Old_Sogdian,Sogo", "Old_South_Arabian,Sarb",
    "Old_Turkic,Orkh", "Old_Uyghur,Ougr", "Oriya,Orya", "Osage,Osge", "Osmanya,Osma",
    "Pahawh_Hmong,Hmng", "Palmyrene,Palm", "Pau_Cin_Hau,Pauc", "Phags_Pa,Phag",
    "Phoenician,Phnx", "Psalter_Pahlavi,Phlp", "Rejang,Rjng", "Runic,Runr", "Samaritan,Samr",
    "Saurashtra,Saur", "Sharada,Shrd", "Shavian,Shaw", "Siddham,Sidd", "SignWriting,Sgnw",
    "Sinhala,Sinh", "Sogdian,Sogd", "Sora_Sompeng,Sora", "Soyombo,Soyo", "Sundanese,Sund",
    "Syloti_Nagri,Sylo", "Syriac,Syrc", "Tagalog,Tglg", "Tagbanwa,Tagb", "Tai_Le,Tale",
    "Tai_Tham,Lana", "Tai_Viet,Tavt", "Takri,Takr", "Tamil,Taml", "Tangut,Tang",
    "Telugu,Telu", "Thaana,Thaa", "Thai,Thai", "Tibetan,Tibt", "Tifinagh,Tfng",
    "Tirhuta,Tirh", "Tangsa,Tnsa", "Toto,Toto", "Ugaritic,Ugar", "Vai,Vaii", "Vithkuqi,Vith",
    "Wancho,Wcho", "Warang_Citi,Wara", "Yezidi,Yezi", "Yi,Yiii", "Zanabazar_Square,Zanb",
]

STORED_PROPS = [
    "ASCII_Hex_Digit", "Bidi_Control", "Dash", "Deprecated", "Diacritic", "Extender",
    "Hex_Digit", "IDS_Binary_Operator", "IDS_Trinary_Operator", "Ideographic", "Join_Control",
    "Logical_Order_Exception", "Noncharacter_Code_Point", "Pattern_Syntax",
    "Pattern_White_Space", "Quotation_Mark", "Radical", "Regional_Indicator",
    "Sentence_Terminal", "Soft_Dotted", "Terminal_Punctuation", "Unified_Ideograph",
    "Variation_Selector", "White_Space", "Bidi_Mirrored", "Emoji", "Emoji_Component",
    "Emoji_Modifier", "Emoji_Modifier_Base", "Emoji_Presentation", "Extended_Pictographic",
    "Default_Ignorable_Code_Point", "ID_Start", "Case_Ignorable",
]
OTHER_PROPS = ["Other_Math", "Other_Alphabetic", "Other_Lowercase", "Other_Uppercase",
               "Other_Grapheme_Extend", "Other_ID_Start", "Other_ID_Continue"]
CORRECTION_PROPS = ["ID_Continue1", "XID_Start1", "XID_Continue1", "Changes_When_Titlecased1",
                    "Changes_When_Casefolded1", "Changes_When_NFKC_Casefolded1"]
DERIVED_PROPS = ["Alphabetic", "Cased", "Changes_When_Casefolded", "Changes_When_Casemapped",
                 "Changes_When_Lowercased", "Changes_When_NFKC_Casefolded",
                 "Changes_When_Titlecased", "Changes_When_Uppercased", "Grapheme_Base",
                 "Grapheme_Extend", "ID_Continue", "Lowercase", "Math", "Uppercase",
                 "XID_Continue", "XID_Start", "Full_Composition_Exclusion"]


def fail(msg):
    sys.exit("gen_unicode: " + msg)


# ---------------------------------------------------------------- sources

def load_perl():
    out = subprocess.run(["perl", os.path.join(HERE, "gen_unicode_dump.pl")] + STORED_PROPS
                         + DERIVED_PROPS, check=True, capture_output=True, text=True).stdout
    d = json.loads(out)
    if d["version"] != UCD_VERSION:
        fail("Perl Unicode::UCD has version %s, need %s" % (d["version"], UCD_VERSION))
    return d


def invlist_to_set(lst):
    s = set()
    for i in range(0, len(lst), 2):
        hi = int(lst[i + 1]) if i + 1 < len(lst) else MAX_CP
        s.update(range(int(lst[i]), int(hi)))
    return s


def set_to_runs(s):
    """Sorted list of [lo, hi) pairs."""
    runs = []
    for cp in sorted(s):
        if runs and runs[-1][1] == cp:
            runs[-1][1] = cp + 1
        else:
            runs.append([cp, cp + 1])
    return runs


# ---------------------------------------------------------------- run-length sets

def encode_runlength(s, with_index):
    """Run bytes (alternating outside/inside runs from 0) and, when asked, the
    sparse index (a resumption point in each 32-byte block plus the end)."""
    runs = set_to_runs(s)
    lengths = []  # alternating outside, inside
    pos = 0
    for lo, hi in runs:
        lengths.append(lo - pos)
        lengths.append(hi - lo)
        pos = hi
    end = pos
    out = bytearray()
    index = []
    block = 32
    i = 0
    cp = 0
    state = 0  # 0 outside

    def single(n):
        n -= 1
        if n < 0x80:
            return bytes([0x80 + n])
        if n < 0x2000:
            return bytes([0x40 + (n >> 8), n & 255])
        assert n < 0x200000
        return bytes([0x60 + (n >> 16), (n >> 8) & 255, n & 255])

    while i < len(lengths):
        n = lengths[i]
        if len(out) >= block:
            if state == 0:
                k = len(out) - block
                assert k <= 7
                index.append(cp | (k << 21))
                block += 32
        if n == 0:  # only the first outside run can be empty
            assert i == 0
            # an empty outside run: encode nothing, the state flips
            state ^= 1
            i += 1
            continue
        may_pair = not (len(out) >= block and state == 1)
        if may_pair and i + 1 < len(lengths) and 1 <= n <= 8 and 1 <= lengths[i + 1] <= 8:
            out.append(((n - 1) << 3) | (lengths[i + 1] - 1))
            cp += n + lengths[i + 1]
            i += 2
            continue
        out += single(n)
        cp += n
        state ^= 1
        i += 1
    index.append(end)
    if not with_index:
        index = []
    return bytes(out), index


def runlength_contains(cp, runs, index):
    """Python model of the look-up, used to check the tables."""
    n = len(index)
    if n:
        first = index[0] & 0x1FFFFF
        if cp >= index[-1] & 0x1FFFFF:
            return False
        if cp < first or n == 1:
            pos, c = 0, 0
        else:
            lo, hi = 0, n - 1
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if index[mid] & 0x1FFFFF <= cp:
                    lo = mid
                else:
                    hi = mid
            pos, c = (lo + 1) * 32 + (index[lo] >> 21), index[lo] & 0x1FFFFF
    else:
        pos, c = 0, 0
    state = 0
    while pos < len(runs):
        b = runs[pos]
        if b < 0x40:
            a, bb = (b >> 3) + 1, (b & 7) + 1
            if cp < c + a:
                return state == 1
            if cp < c + a + bb:
                return state == 0
            c += a + bb
            pos += 1
            continue
        if b < 0x60:
            m = ((b - 0x40) << 8 | runs[pos + 1]) + 1
            pos += 2
        elif b < 0x80:
            m = ((b - 0x60) << 16 | runs[pos + 1] << 8 | runs[pos + 2]) + 1
            pos += 3
        else:
            m = b - 0x80 + 1
            pos += 1
        if cp < c + m:
            return state == 1
        c += m
        state ^= 1
    return False


def check_runlength(name, s, runs, index):
    probe = set(s)
    for lo, hi in set_to_runs(s):
        probe.update((lo - 1, hi, lo + 1, hi - 1))
    probe.update(range(0, 0x3000, 7))
    probe.update(range(0, MAX_CP, 4093))
    for cp in probe:
        if cp < 0:
            continue
        if runlength_contains(cp, runs, index) != (cp in s):
            fail("run-length table %s wrong at U+%04X" % (name, cp))


# ---------------------------------------------------------------- combining classes

def encode_ccc(ccc):
    runs = []  # (start, length, kind, value)
    cp = 0
    last = max(c for c in range(MAX_CP) if ccc[c]) + 1
    while cp < last:
        v = ccc[cp]
        # incrementing classes (kind 1)
        n = 1
        if v not in (0, 230):
            while cp + n < last and ccc[cp + n] == v:
                n += 1
            m = 1
            while cp + m < last and 0 < ccc[cp + m] == v + m and v + m < 256:
                m += 1
            if m > n:
                runs.append((cp, m, 1, v))
                cp += m
                continue
            runs.append((cp, n, 0, v))
        else:
            while cp + n < last and ccc[cp + n] == v:
                n += 1
            runs.append((cp, n, 2 if v == 0 else 3, None))
        cp += n
    out = bytearray()
    index = []
    block = 32
    for start, n, kind, v in runs:
        while n > 0:
            piece = min(n, 0xFFFF + 2096 + 1)
            if len(out) >= block:
                k = len(out) - block
                assert k <= 7
                index.append(start | (k << 21))
                block += 32
            c = piece - 1
            if c < 48:
                out.append(kind << 6 | c)
            elif c < 2096:
                out += bytes([kind << 6 | (48 + ((c - 48) >> 8)), (c - 48) & 255])
            else:
                out += bytes([kind << 6 | 56, (c - 2096) >> 8, (c - 2096) & 255])
            if kind in (0, 1):
                out.append(v)
            start += piece
            n -= piece
            if kind == 1:
                v += piece
    index.append(last)
    return bytes(out), index


# ---------------------------------------------------------------- decompositions

def byte_code(cp):
    if 0 < cp < 0x80:
        return cp
    if 0x300 <= cp <= 0x34F:
        return cp - 0x280
    if cp == 0x2044:
        return 0xD0
    if cp == 0x2215:
        return 0xD1
    return None


def byte_decode(b):
    if b < 0x80:
        return b
    if b <= 0xCF:
        return b + 0x280
    return {0xD0: 0x2044, 0xD1: 0x2215}[b]


def le16(v):
    assert 0 <= v <= 0xFFFF
    return bytes([v & 255, v >> 8])


def odd_raise(a):
    return a + 32 if a < 0x100 or 0x410 <= a <= 0x42F else a + 1


class DecompEncoder:
    def __init__(self, decomp):
        self.decomp = decomp  # cp -> (compat, tuple)

    def get(self, cp, compat):
        e = self.decomp.get(cp)
        if e is None or e[0] != compat:
            return None
        return e[1]

    def plan(self, kind, start, compat, limit):
        """Largest n for which `kind` encodes the range starting at start;
        returns (n, data bytes or None)."""
        d0 = self.get(start, compat)
        holes_ok = kind in range(1, 15) or kind == 31
        n = 0
        items = []
        cap = min(127, limit - start)
        for k in range(cap):
            d = self.get(start + k, compat)
            if d is None:
                if start + k in self.decomp or not holes_ok:
                    break
                items.append(None)
                continue
            if not self.fits(kind, k, d, d0, items):
                break
            items.append(d)
            n = k + 1
        items = items[:n]
        if n == 0:
            return 0, None
        if kind == 0 and n > 1:
            n, items = 1, items[:1]
        return n, self.data(kind, items)

    def fits(self, kind, k, d, d0, items):
        if kind == 0:
            return k == 0 and len(d) == 1 and d[0] <= 0xFFFF
        if 1 <= kind <= 7:
            return len(d) <= kind and all(c <= 0xFFFF for c in d)
        if kind in (8, 9):
            return len(d) <= kind - 7 and all(c < 0x40000 for c in d)
        if 10 <= kind <= 14:
            return len(d) <= kind - 9 and all(byte_code(c) is not None for c in d)
        if kind == 15:
            return len(d) == 1 and len(d0) == 1 and d[0] == d0[0] + k and d0[0] <= 0xFFFF
        if 16 <= kind <= 21:
            ln = [2, 2, 3, 3, 4, 4][kind - 16]
            el = [0, 1, 1, 2, 1, 2][kind - 16]
            if len(d) != ln or len(d0) != ln or any(c > 0xFFFF for c in d0):
                return False
            exp = list(d0)
            exp[el] += k
            return list(d) == exp
        if 22 <= kind <= 30:
            ln = 18 if kind == 30 else kind - 21
            if len(d) != ln:
                return False
            base = self.base_of(items + [d])
            return base is not None
        if kind == 31:
            return len(d) == 2 and 0 < d[0] <= 0xFFFF and byte_code(d[1]) is not None
        if kind == 32:
            return (len(d) == 3 and len(d0) == 3 and d[0] == d0[0] and d[2] == d0[2]
                    and all(c <= 0xFFFF for c in d))
        if kind in (33, 34):
            if len(d) != 2 or byte_code(d[1]) is None:
                return False
            if k % 2 == 0:
                if kind == 33:
                    return byte_code(d[0]) is not None
                return d[0] <= 0xFFFF
            prev = items[k - 1]
            return prev is not None and d[1] == prev[1] and d[0] == odd_raise(prev[0])
        return False

    @staticmethod
    def base_of(items):
        cps = [c for d in items if d for c in d if c != 0x20]
        if not cps:
            return 0
        lo, hi = min(cps), max(cps)
        if hi - lo > 254 or lo > 0xFFFF:
            return None
        return lo

    def data(self, kind, items):
        if kind == 0:
            return b""
        if kind == 15:
            return le16(items[0][0])
        out = bytearray()
        if 1 <= kind <= 7:
            for d in items:
                d = list(d or [])
                out += b"".join(le16(c) for c in d + [0] * (kind - len(d)))
        elif kind in (8, 9):
            w = kind - 7
            vals = []
            for d in items:
                d = list(d or [])
                vals += d + [0] * (w - len(d))
            out += b"".join(le16(v & 0xFFFF) for v in vals)
            hi = bytearray((len(vals) + 3) // 4)
            for j, v in enumerate(vals):
                hi[j // 4] |= (v >> 16) << ((j % 4) * 2)
            out += hi
        elif 10 <= kind <= 14:
            w = kind - 9
            for d in items:
                d = list(d or [])
                out += bytes([byte_code(c) for c in d] + [0] * (w - len(d)))
        elif 16 <= kind <= 21:
            out += b"".join(le16(c) for c in items[0])
        elif 22 <= kind <= 30:
            base = self.base_of(items)
            out += le16(base)
            for d in items:
                out += bytes([255 if c == 0x20 else c - base for c in d])
        elif kind == 31:
            for d in items:
                if d is None:
                    out += b"\0\0\0"
                else:
                    out += le16(d[0]) + bytes([byte_code(d[1])])
        elif kind == 32:
            out += le16(items[0][0]) + le16(items[0][2])
            for d in items:
                out += le16(d[1])
        elif kind in (33, 34):
            for k in range(0, len(items), 2):
                d = items[k]
                first = bytes([byte_code(d[0])]) if kind == 33 else le16(d[0])
                out += first + bytes([byte_code(d[1])])
        return bytes(out)

    @staticmethod
    def data_cost(kind, n):
        if kind == 0:
            return 0
        if 1 <= kind <= 7:
            return 2 * kind * n
        if kind in (8, 9):
            w = kind - 7
            return 2 * w * n + (n * w + 3) // 4
        if 10 <= kind <= 14:
            return (kind - 9) * n
        if kind == 15:
            return 2
        if 16 <= kind <= 21:
            return 2 * [2, 2, 3, 3, 4, 4][kind - 16]
        if 22 <= kind <= 30:
            return 2 + (18 if kind == 30 else kind - 21) * n
        if kind == 31:
            return 3 * n
        if kind == 32:
            return 4 + 2 * n
        return (2 if kind == 33 else 3) * ((n + 1) // 2)

    def encode(self, composites):
        """Splits the code points with decompositions into ranges of the
        smallest total size (range entry and data), by dynamic programming."""
        cps = sorted(self.decomp)
        pos = {c: i for i, c in enumerate(cps)}
        m = len(cps)
        comp_sorted = sorted(composites)
        best = [0] * (m + 1)
        choice = [None] * m
        for i in range(m - 1, -1, -1):
            start = cps[i]
            compat = self.decomp[start][0]
            # composites must sit at offsets below 64
            limit = start + 127
            j = bisect.bisect_left(comp_sorted, start + 64)
            if j < len(comp_sorted):
                limit = min(limit, comp_sorted[j])
            cand = None
            for kind in range(35):
                n_max, _ = self.plan(kind, start, compat, limit)
                for n in range(1, n_max + 1):
                    nxt = start + n
                    # index of the first code point at or after nxt
                    if nxt in pos:
                        k = pos[nxt]
                    else:
                        k = bisect.bisect_left(cps, nxt)
                    c = 6 + self.data_cost(kind, n) + best[k]
                    if cand is None or c < cand[0]:
                        cand = (c, kind, n)
            if cand is None:
                fail("no decomposition kind fits U+%04X" % start)
            best[i] = cand[0]
            choice[i] = cand
        ranges = []  # (start, count, kind, compat, data)
        i = 0
        while i < m:
            _, kind, n = choice[i]
            start = cps[i]
            compat = self.decomp[start][0]
            n2, data = self.plan(kind, start, compat, start + n)
            assert n2 == n, (hex(start), kind, n, n2)
            assert len(data) == self.data_cost(kind, n), (kind, n, len(data))
            ranges.append((start, n, kind, compat, data))
            i = bisect.bisect_left(cps, start + n)
        blob = bytearray()
        table, values = [], []
        for start, n, kind, compat, data in ranges:
            assert start < (1 << 18) and n < 128
            table.append(start << 14 | n << 7 | kind << 1 | compat)
            if kind == 0:
                values.append(self.decomp[start][1][0])
            else:
                values.append(len(blob))
                blob += data
        if len(blob) > 0xFFFF:
            fail("decomposition data area too large")
        return ranges, table, values, bytes(blob)


def decode_decomposition(cp, idx, start, count, kind, values, blob):
    """Python model of the decoder (checks the tables)."""
    off = values[idx]
    k = cp - start

    def u16(p):
        return blob[p] | blob[p + 1] << 8

    res = []
    if 1 <= kind <= 7:
        for j in range(kind):
            c = u16(off + 2 * (k * kind + j))
            if c == 0:
                break
            res.append(c)
    elif kind in (8, 9):
        w = kind - 7
        hi_off = off + 2 * count * w
        for j in range(w):
            e = k * w + j
            c = u16(off + 2 * e) | ((blob[hi_off + e // 4] >> ((e % 4) * 2)) & 3) << 16
            if c == 0:
                break
            res.append(c)
    elif 10 <= kind <= 14:
        w = kind - 9
        for j in range(w):
            b = blob[off + k * w + j]
            if b == 0:
                break
            res.append(byte_decode(b))
    elif kind == 15:
        res = [u16(off) + k]
    elif 16 <= kind <= 21:
        ln = [2, 2, 3, 3, 4, 4][kind - 16]
        el = [0, 1, 1, 2, 1, 2][kind - 16]
        res = [u16(off + 2 * j) for j in range(ln)]
        res[el] += k
    elif 22 <= kind <= 30:
        ln = 18 if kind == 30 else kind - 21
        base = u16(off)
        for j in range(ln):
            b = blob[off + 2 + k * ln + j]
            res.append(0x20 if b == 255 else base + b)
    elif kind == 31:
        c = u16(off + 3 * k)
        if c:
            res = [c, byte_decode(blob[off + 3 * k + 2])]
    elif kind == 32:
        res = [u16(off), u16(off + 4 + 2 * k), u16(off + 2)]
    elif kind in (33, 34):
        w = 2 if kind == 33 else 3
        p = off + (k // 2) * w
        a = byte_decode(blob[p]) if kind == 33 else u16(p)
        b = byte_decode(blob[p + w - 1])
        if k % 2:
            a = odd_raise(a)
        res = [a, b]
    return res


# ---------------------------------------------------------------- case tables

class CaseEncoder:
    def __init__(self, upper, lower, fold):
        self.U, self.L, self.F = upper, lower, fold  # cp -> tuple
        self.changed = sorted(c for c in range(0x20000)
                              if (upper[c], lower[c], fold[c]) != ((c,), (c,), (c,)))
        self.changed_set = set(self.changed)

    def p(self, c):
        return self.U[c], self.L[c], self.F[c]

    def fits(self, kind, start, c):
        d = c - start
        u, l, f = self.p(c)
        u0, l0, f0 = self.p(start)
        me = (c,)
        if kind == 0:
            return len(u0) == 1 and u == (u0[0] + d,) and l == me and f == me
        if kind == 1:
            return len(l0) == 1 and u == me and l == (l0[0] + d,) and f == me
        if kind == 2:
            return len(u0) == 1 and u == (u0[0] + d,) and l == me and f == u
        if kind == 3:
            return len(l0) == 1 and u == me and l == (l0[0] + d,) and f == l
        if kind == 4:
            if d % 2 == 0:
                return u == me and l == (c + 1,) and f == l
            return u == (c - 1,) and l == me and f == me
        if kind == 5:
            return d < 3 and [(me, (c + 2,), (c + 2,)), ((c - 1,), (c + 1,), (c + 1,)),
                              ((c - 2,), me, me)][d] == (u, l, f)
        if kind == 6:
            return (len(u0) == 2 and u0[1] == 0x399 and len(l0) == 1 and
                    u == (u0[0] + d, 0x399) and l == (l0[0] + d,) and f == l and l != me)
        if kind == 7:
            return (len(u0) == 1 and u0[0] < 0x1000 and u == u0 and l == me and
                    f == (u0[0] + 0x20,) and f != me)
        if kind == 8:
            return len(u0) == 1 and u == u0 and l == me and f == (u0[0] + 1,) and f != me
        if kind == 9:
            return len(u0) == 1 and u == u0 and l == me and f == me
        if kind == 10:
            return len(l0) == 1 and u == me and l == l0 and f == l
        if kind == 11:
            return len(u0) == 2 and u == (u0[0] + d, u0[1]) and l == me and f == me
        if kind == 12:
            return len(l0) == 2 and u == me and l == (l0[0] + d, l0[1]) and f == me
        if kind == 13:
            return len(u0) == 3 and u == u0 and l == me and f == me
        return False

    def target(self, kind, start):
        u0, l0, _ = self.p(start)
        return u0[0] if kind in (0, 2) else l0[0]

    def encode(self):
        ranges = []  # [start, count, kind, target or ext values]
        i = 0
        while i < len(self.changed):
            start = self.changed[i]
            best = None
            for kind in range(14):
                if kind <= 3:
                    if not self.fits(kind, start, start):
                        continue
                    if self.target(kind, start) not in self.changed_set:
                        continue
                n = 0
                while n < 127 and start + n in self.changed_set and self.fits(kind, start, start + n):
                    n += 1
                if kind == 4:
                    n -= n % 2
                if kind == 5 and n != 3:
                    n = 0
                if n and (best is None or n > best[1]):
                    best = (kind, n)
            if best is None:
                fail("no case kind fits U+%04X %r" % (start, self.p(start)))
            kind, n = best
            ranges.append([start, n, kind])
            i += n
        # Targets of kinds 0-3 must be range starts: split ranges where needed.
        while True:
            starts = {r[0] for r in ranges}
            missing = None
            for r in ranges:
                if r[2] <= 3:
                    t = self.target(r[2], r[0])
                    if t not in starts:
                        missing = t
                        break
            if missing is None:
                break
            for j, r in enumerate(ranges):
                if r[0] < missing < r[0] + r[1]:
                    off = missing - r[0]
                    if r[2] == 5 or (r[2] == 4 and off % 2):
                        fail("cannot split case range at U+%04X" % missing)
                    ranges[j:j + 1] = [[r[0], off, r[2]], [missing, r[1] - off, r[2]]]
                    break
            else:
                fail("case target U+%04X is in no range" % missing)
        # Extension code points: three-code-point results first (4-bit indexes),
        # then the pairs (6-bit indexes), then the rest.
        ext = []

        def ext_index(v, limit):
            if v not in ext:
                ext.append(v)
            i = ext.index(v)
            if i >= limit:
                fail("case extension array too small for U+%04X" % v)
            return i

        for r in ranges:
            if r[2] == 13:
                for v in self.U[r[0]]:
                    ext_index(v, 16)
        for r in ranges:
            u0, l0, _ = self.p(r[0])
            if r[2] == 6:
                ext_index(u0[0], 64), ext_index(l0[0], 64)
            elif r[2] == 11:
                ext_index(u0[0], 64), ext_index(u0[1], 64)
            elif r[2] == 12:
                ext_index(l0[0], 64), ext_index(l0[1], 64)
        index_of = {r[0]: j for j, r in enumerate(ranges)}
        table, low = [], []
        for r in ranges:
            start, n, kind = r
            u0, l0, f0 = self.p(start)
            if kind <= 3:
                x = index_of[self.target(kind, start)]
            elif kind in (4, 5):
                x = 0
            elif kind == 6:
                x = ext_index(u0[0], 64) << 6 | ext_index(l0[0], 64)
            elif kind == 7:
                x = u0[0]
            elif kind in (8, 9):
                x = ext_index(u0[0], 4096)
            elif kind == 10:
                x = ext_index(l0[0], 4096)
            elif kind == 11:
                x = ext_index(u0[0], 64) << 6 | ext_index(u0[1], 64)
            elif kind == 12:
                x = ext_index(l0[0], 64) << 6 | ext_index(l0[1], 64)
            else:
                x = ext_index(u0[0], 16) << 8 | ext_index(u0[1], 16) << 4 | ext_index(u0[2], 16)
            assert start < (1 << 17) and n < 128 and x < 4096
            table.append(start << 15 | n << 8 | kind << 4 | x >> 8)
            low.append(x & 255)
        self.ranges, self.table, self.low, self.ext = ranges, table, low, ext
        return table, low, ext


UPPER_KINDS = {0, 2, 4, 5, 6, 7, 8, 9, 11, 13}
LOWER_KINDS = {1, 3, 4, 5, 6, 10, 12}
FOLD_KINDS = {2, 3, 4, 5, 6, 7, 8, 10}


def case_change_set(ranges, mask):
    s = set()
    for start, n, kind in ranges:
        sel = ((mask & 1 and kind in UPPER_KINDS) or (mask & 2 and kind in LOWER_KINDS) or
               (mask & 4 and kind in FOLD_KINDS))
        if not sel:
            continue
        offs = range(n)
        if kind == 4 and mask & 1 and not mask & 6:
            offs = range(1, n, 2)
        elif kind == 4 and not mask & 1:
            offs = range(0, n, 2)
        elif kind == 5 and mask & 1 and not mask & 6:
            offs = (1, 2)
        elif kind == 5 and not mask & 1:
            offs = (0, 1)
        s.update(start + k for k in offs)
    return s


# ---------------------------------------------------------------- categories and scripts

def encode_gc(cat):
    """cat: list of category numbers per code point."""
    out = bytearray()
    cp = 0
    while cp < MAX_CP:
        c = cat[cp]
        n = 1
        if c == 1 and cp + 1 < MAX_CP and cat[cp + 1] == 2 and cp + 2 < MAX_CP and cat[cp + 2] == 1 \
                and cp + 3 < MAX_CP and cat[cp + 3] == 2:
            # alternating Lu, Ll
            while cp + n < MAX_CP and cat[cp + n] == (1 if n % 2 == 0 else 2):
                n += 1
            c = GC_ALTERNATING
        else:
            while cp + n < MAX_CP and cat[cp + n] == c:
                n += 1
        cnt = n - 1
        if cnt < 7:
            out.append(cnt << 5 | c)
        elif cnt - 7 < 128:
            out += bytes([7 << 5 | c, cnt - 7])
        elif cnt - 135 < (64 << 8):
            v = cnt - 135
            out += bytes([7 << 5 | c, 128 + (v >> 8), v & 255])
        else:
            v = cnt - 16519
            assert v < (64 << 16)
            out += bytes([7 << 5 | c, 192 + (v >> 16), (v >> 8) & 255, v & 255])
        cp += n
    return bytes(out)


def decode_gc(blob):
    cat = []
    p = 0
    while p < len(blob):
        b = blob[p]
        p += 1
        c, k = b & 31, b >> 5
        if k < 7:
            cnt = k
        else:
            n = blob[p]
            p += 1
            if n < 128:
                cnt = n + 7
            elif n < 192:
                cnt = ((n - 128) << 8 | blob[p]) + 135
                p += 1
            else:
                cnt = ((n - 192) << 16 | blob[p] << 8 | blob[p + 1]) + 16519
                p += 2
        for j in range(cnt + 1):
            cat.append((1 if j % 2 == 0 else 2) if c == GC_ALTERNATING else c)
    return cat


def encode_scripts(sc, end):
    out = bytearray()
    cp = 0
    while cp < end:
        s = sc[cp]
        n = 1
        while cp + n < end and sc[cp + n] == s:
            n += 1
        cnt = n - 1
        flag = 0x80 if s else 0
        if cnt < 96:
            out.append(flag | cnt)
        elif cnt - 96 < (16 << 8):
            v = cnt - 96
            out += bytes([flag | (96 + (v >> 8)), v & 255])
        else:
            v = cnt - 4192
            assert v < (16 << 16)
            out += bytes([flag | (112 + (v >> 16)), (v >> 8) & 255, v & 255])
        if s:
            out.append(s)
        cp += n
    return bytes(out)


def encode_scx(scx):
    """scx: list of tuples of script numbers per code point (empty: none)."""
    out = bytearray()
    cp = 0
    last = max(c for c in range(MAX_CP) if scx[c]) + 1
    while cp < last:
        v = scx[cp]
        n = 1
        while cp + n < last and scx[cp + n] == v:
            n += 1
        cnt = n - 1
        if cnt < 128:
            out.append(cnt)
        elif cnt - 128 < (64 << 8):
            out += bytes([128 + ((cnt - 128) >> 8), (cnt - 128) & 255])
        else:
            w = cnt - 16512
            out += bytes([192 + (w >> 16), (w >> 8) & 255, w & 255])
        out.append(len(v))
        out += bytes(v)
        cp += n
    return bytes(out)


# ---------------------------------------------------------------- output

def c_array(ctype, name, values, per_line=16, fmt="0x%02x"):
    lines = ["const %s %s[%d] = {" % (ctype, name, max(len(values), 1))]
    vals = list(values) or [0]
    for i in range(0, len(vals), per_line):
        lines.append("    " + ", ".join(fmt % v for v in vals[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def index_bytes(index):
    out = bytearray()
    for v in index:
        out += bytes([v & 255, (v >> 8) & 255, v >> 16])
    return bytes(out)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "text")
    if unicodedata.unidata_version != UCD_VERSION:
        fail("Python unicodedata has version %s, need %s" % (unicodedata.unidata_version,
                                                              UCD_VERSION))
    perl = load_perl()
    props = {k: invlist_to_set(v) for k, v in perl["props"].items()}

    gc_num = {n: i for i, n in enumerate(GC_NAMES)}
    cat = [gc_num[unicodedata.category(chr(c))] for c in range(MAX_CP)]
    ccc = [unicodedata.combining(chr(c)) for c in range(MAX_CP)]

    def gcset(*names):
        want = {gc_num[n] for n in names}
        return {c for c in range(MAX_CP) if cat[c] in want}

    # decompositions
    decomp = {}
    for c in range(MAX_CP):
        d = unicodedata.decomposition(chr(c))
        if not d:
            continue
        parts = d.split()
        compat = 1 if parts[0].startswith("<") else 0
        if compat:
            parts = parts[1:]
        decomp[c] = (compat, tuple(int(x, 16) for x in parts))
    fce = props["Full_Composition_Exclusion"]
    composites = sorted(
        (c for c, (compat, d) in decomp.items()
         if not compat and len(d) == 2 and (c not in fce or ccc[d[0]] or ccc[c])),
        key=lambda c: decomp[c][1])
    denc = DecompEncoder(decomp)
    dranges, dtable, dvalues, dblob = denc.encode(set(composites))
    # check every mapping through the Python model of the decoder
    starts = [r[0] for r in dranges]
    for i, (start, n, kind, compat, _) in enumerate(dranges):
        for k in range(n):
            c = start + k
            want = decomp.get(c, (compat, ()))[1]
            got = [dvalues[i]] if kind == 0 else decode_decomposition(c, i, start, n, kind,
                                                                      dvalues, dblob)
            if tuple(got) != want:
                fail("decomposition of U+%04X: kind %d gives %r, want %r" % (c, kind, got, want))
    for c in decomp:

        j = bisect.bisect_right(starts, c) - 1
        if j < 0 or not c < starts[j] + dranges[j][1]:
            fail("U+%04X not in a decomposition range" % c)
    comp_entries = []
    for c in composites:
        j = bisect.bisect_right(starts, c) - 1
        off = c - starts[j]
        assert off < 64 and j < 1024
        comp_entries.append(j << 6 | off)

    # combining classes
    ccc_runs, ccc_index = encode_ccc(ccc)

    # case
    upper = [tuple(ord(x) for x in chr(c).upper()) for c in range(0x20000)]
    lower = [tuple(ord(x) for x in chr(c).lower()) for c in range(0x20000)]
    fold = [(c,) for c in range(0x20000)]
    for c, f in perl["scf"]:
        fold[int(c)] = (int(f),)
    for c in range(MAX_CP - 1, 0x20000 - 1, -1):
        if chr(c).upper() != chr(c) or chr(c).lower() != chr(c):
            fail("case mapping above U+1FFFF: U+%04X" % c)
    cenc = CaseEncoder(upper, lower, fold)
    ctable, clow, cext = cenc.encode()
    in_case = set()
    for start, n, kind in cenc.ranges:
        in_case.update(range(start, start + n))
    cased = props["Cased"]
    if not in_case <= cased:
        fail("case ranges hold code points that are not Cased: %r" % sorted(in_case - cased)[:5])
    cased_rest = cased - in_case
    cased_runs, cased_index = encode_runlength(cased_rest, True)
    check_runlength("cased", cased_rest, cased_runs, cased_index)

    cwu = case_change_set(cenc.ranges, 1)
    for mask, name in ((1, "Changes_When_Uppercased"), (2, "Changes_When_Lowercased"),
                       (7, "Changes_When_Casemapped")):
        if case_change_set(cenc.ranges, mask) != props[name]:
            fail("case change set %d differs from %s" % (mask, name))
    fold_set = case_change_set(cenc.ranges, 4)

    # stored and derived property sets
    L = gcset("Lu", "Ll", "Lt", "Lm", "Lo")
    sets = {p: props[p] for p in STORED_PROPS}
    # Neither source exposes the Other_* sets of PropList.txt; they are recovered
    # from the derived properties they define (for 14.0 these equal PropList's
    # sets, checked against the @unicode/unicode-14.0.0 package). The derived
    # definitions below are then checked against the database either way.
    other = {
        "Other_Uppercase": props["Uppercase"] - gcset("Lu"),
        "Other_Lowercase": props["Lowercase"] - gcset("Ll"),
        "Other_Math": props["Math"] - gcset("Sm"),
        "Other_Grapheme_Extend": props["Grapheme_Extend"] - gcset("Mn", "Me"),
        "Other_ID_Start": props["ID_Start"] - L - gcset("Nl"),
    }
    other["Other_Alphabetic"] = props["Alphabetic"] - L - gcset("Nl")
    other["Other_ID_Continue"] = (props["ID_Continue"] - props["ID_Start"]
                                  - gcset("Mn", "Mc", "Nd", "Pc"))
    sets.update(other)
    sets["ID_Continue1"] = props["ID_Continue"] - props["ID_Start"]
    sets["XID_Start1"] = props["ID_Start"] - props["XID_Start"]
    sets["XID_Continue1"] = props["ID_Continue"] - props["XID_Continue"]
    sets["Changes_When_Titlecased1"] = cwu ^ props["Changes_When_Titlecased"]
    sets["Changes_When_Casefolded1"] = fold_set ^ props["Changes_When_Casefolded"]
    sets["Changes_When_NFKC_Casefolded1"] = fold_set ^ props["Changes_When_NFKC_Casefolded"]

    # the derived definitions must give the database's sets
    anyset = set(range(MAX_CP))
    patt = sets["Pattern_Syntax"] | sets["Pattern_White_Space"]
    derived = {
        "Alphabetic": L | gcset("Nl") | other["Other_Uppercase"] | other["Other_Lowercase"]
        | other["Other_Alphabetic"],
        "Cased": gcset("Lu", "Ll", "Lt") | other["Other_Uppercase"] | other["Other_Lowercase"],
        "Grapheme_Base": anyset - (gcset("Cn", "Mn", "Me", "Zl", "Zp", "Cc", "Cf", "Cs", "Co")
                                   | other["Other_Grapheme_Extend"]),
        "Grapheme_Extend": gcset("Mn", "Me") | other["Other_Grapheme_Extend"],
        "ID_Continue": sets["ID_Start"] ^ sets["ID_Continue1"],
        "Lowercase": gcset("Ll") | other["Other_Lowercase"],
        "Math": gcset("Sm") | other["Other_Math"],
        "Uppercase": gcset("Lu") | other["Other_Uppercase"],
        "XID_Continue": (L | gcset("Mn", "Mc", "Nd", "Nl", "Pc") | other["Other_ID_Start"]
                         | other["Other_ID_Continue"]) - (patt | sets["XID_Continue1"]),
        "XID_Start": (L | gcset("Nl") | other["Other_ID_Start"]) - (patt | sets["XID_Start1"]),
    }
    for name, s in derived.items():
        if s != props[name]:
            fail("derived %s differs from the database: %r" % (name, sorted(s ^ props[name])[:8]))
    if sets["Case_Ignorable"] != props["Case_Ignorable"]:
        fail("Case_Ignorable")

    prop_order = STORED_PROPS + OTHER_PROPS + CORRECTION_PROPS
    prop_blob = bytearray()
    prop_offsets = []
    indexes = {}
    for name in prop_order:
        with_index = name in ("ID_Start", "ID_Continue1", "Case_Ignorable")
        runs, index = encode_runlength(sets[name], with_index)
        check_runlength(name, sets[name], runs, index if with_index else [])
        prop_offsets.append(len(prop_blob))
        prop_blob += runs
        if with_index:
            indexes[name] = index
    prop_offsets.append(len(prop_blob))

    # categories
    gc_runs = encode_gc(cat)
    if decode_gc(gc_runs)[:MAX_CP] != cat:
        fail("category table")

    # scripts
    script_num = {}
    for i, entry in enumerate(SCRIPTS):
        for alias in entry.split(","):
            script_num[alias] = i + 1
    pl_sc = perl["Script"]
    sc = [0] * MAX_CP
    used = set()
    for i, start in enumerate(pl_sc["starts"]):
        start = int(start)
        end = int(pl_sc["starts"][i + 1]) if i + 1 < len(pl_sc["starts"]) else MAX_CP
        v = pl_sc["values"][i]
        if v == "Unknown":
            continue
        if v not in script_num:
            fail("script %s is not in the name table" % v)
        used.add(v)
        for c in range(start, end):
            sc[c] = script_num[v]
    if len(used) != len(SCRIPTS):
        fail("the database has %d scripts, the name table %d" % (len(used), len(SCRIPTS)))
    for entry in SCRIPTS:
        if entry.split(",")[0] not in used:
            fail("script %s not in the database" % entry)
    sc_end = max(c for c in range(MAX_CP) if sc[c]) + 1
    script_runs = encode_scripts(sc, sc_end)
    pl_scx = perl["Script_Extensions"]
    scx = [()] * MAX_CP
    for i, start in enumerate(pl_scx["starts"]):
        start = int(start)
        end = int(pl_scx["starts"][i + 1]) if i + 1 < len(pl_scx["starts"]) else MAX_CP
        v = pl_scx["values"][i]
        if v == "Unknown":
            continue
        nums = tuple(sorted(script_num[x] for x in (v if isinstance(v, list) else [v])))
        for c in range(start, end):
            # a single script equal to the code point's Script value is no extension list
            if len(nums) > 1 or nums[0] != sc[c]:
                scx[c] = nums
    scx_runs = encode_scx(scx)

    # ---- write
    head = ("// Generated by tools/gen_unicode.py from the Unicode Character Database %s.\n"
            "// Do not edit.\n" % UCD_VERSION)
    h = [head, "#pragma once\n\n#include <cstdint>\n\n",
         '#define UCD_VERSION_STRING "%s"\n\n' % UCD_VERSION]
    cpp = [head, '#include "glyphtab_data.h"\n\n']

    def emit(ctype, name, values, count_name, fmt="0x%02x", per_line=16):
        h.append("extern const %s %s[];\n" % (ctype, name))
        if count_name:
            h.append("constexpr int %s = %d;\n" % (count_name, len(values)))
        cpp.append(c_array(ctype, name, values, per_line, fmt))

    emit("uint8_t", "ucd_ccc_runs", ccc_runs, "UCD_CCC_RUNS_LEN")
    emit("uint8_t", "ucd_ccc_index", index_bytes(ccc_index), None)
    h.append("constexpr int UCD_CCC_INDEX_LEN = %d;\n" % len(ccc_index))
    emit("uint32_t", "ucd_decomp_ranges", dtable, "UCD_DECOMP_RANGES", "0x%08x", 8)
    emit("uint16_t", "ucd_decomp_values", dvalues, None, "0x%04x", 12)
    emit("uint8_t", "ucd_decomp_data", dblob, "UCD_DECOMP_DATA_LEN")
    emit("uint16_t", "ucd_comp_table", comp_entries, "UCD_COMP_LEN", "0x%04x", 12)
    emit("uint32_t", "ucd_case_ranges", ctable, "UCD_CASE_RANGES", "0x%08x", 8)
    emit("uint8_t", "ucd_case_low", clow, None)
    emit("uint16_t", "ucd_case_ext", cext, "UCD_CASE_EXT_LEN", "0x%04x", 12)
    emit("uint8_t", "ucd_cased_runs", cased_runs, "UCD_CASED_RUNS_LEN")
    emit("uint8_t", "ucd_cased_index", index_bytes(cased_index), None)
    h.append("constexpr int UCD_CASED_INDEX_LEN = %d;\n" % len(cased_index))
    emit("uint8_t", "ucd_gc_runs", gc_runs, "UCD_GC_RUNS_LEN")
    emit("uint8_t", "ucd_script_runs", script_runs, "UCD_SCRIPT_RUNS_LEN")
    emit("uint8_t", "ucd_scx_runs", scx_runs, "UCD_SCX_RUNS_LEN")
    h.append("// Run-length property tables, in the order of the UNICODE_PROP_* numbers:\n"
             "// table i is ucd_prop_runs[ucd_prop_offsets[i] .. ucd_prop_offsets[i + 1]).\n")
    emit("uint8_t", "ucd_prop_runs", prop_blob, None)
    emit("uint32_t", "ucd_prop_offsets", prop_offsets, "UCD_PROP_TABLES_PLUS_ONE", "%d", 12)
    for name, cname in (("ID_Start", "id_start"), ("ID_Continue1", "id_continue1"),
                        ("Case_Ignorable", "case_ignorable")):
        emit("uint8_t", "ucd_%s_index" % cname, index_bytes(indexes[name]), None)
        h.append("constexpr int UCD_%s_INDEX_LEN = %d;\n" % (cname.upper(), len(indexes[name])))
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "glyphtab_data.h"), "w") as f:
        f.write("".join(h))
    with open(os.path.join(outdir, "glyphtab_data.cpp"), "w") as f:
        f.write("".join(cpp))
    total = (len(ccc_runs) + 4 * len(dtable) + 2 * len(dvalues) + len(dblob) + 2 * len(comp_entries)
             + 5 * len(ctable) + 2 * len(cext) + len(cased_runs) + len(gc_runs) + len(script_runs)
             + len(scx_runs) + len(prop_blob))
    print("gen_unicode: %d decomposition ranges (%d data bytes), %d compositions, "
          "%d case ranges, %d ext, ccc index %d, gc %d B, scripts %d B, scx %d B, "
          "properties %d B; about %d bytes of tables"
          % (len(dtable), len(dblob), len(comp_entries), len(ctable), len(cext), len(ccc_index),
             len(gc_runs), len(script_runs), len(scx_runs), len(prop_blob), total))


if __name__ == "__main__":
    main()
