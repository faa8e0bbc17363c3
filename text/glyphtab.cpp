// Unicode normalization, combining classes and case conversion over the
// generated tables of glyphtab_data.cpp.
#include "glyphtab.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "glyphtab_data.h"
#include "glyphtab_internal.h"
#include "toolbox.h"

namespace {

// Normalization decomposes code points recursively, sorts the marks by combining class and, for
// the composing forms, joins pairs again in place. Decomposition and case ranges are found by
// binary search over packed 32-bit entries whose kind field selects how the data is decoded.
// Combining classes and yes/no properties are run-length bytes instead: a sparse index gives a
// place to resume, and a walk from there reaches the code point. The tables are only read, so the
// lookups share no changing state.
constexpr uint32_t kHangulBase = 0xAC00, kHangulEnd = 0xD7A4;
constexpr uint32_t kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount;

// Entries are three bytes, little-endian: the low 21 bits hold a code point and the top 3 bits a
// small byte offset that index_start adds to the block position.
uint32_t index_entry(const uint8_t *index, int i)
{
    const uint8_t *p = index + 3 * i;
    return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16;
}

// Resumption point for cp in a sparse index: byte position and code point.
// Returns false when cp is at or beyond the table's end.
bool index_start(uint32_t cp, const uint8_t *index, int n, uint32_t *pos, uint32_t *start)
{
    uint32_t first = index_entry(index, 0) & 0x1FFFFF;
    uint32_t end = index_entry(index, n - 1) & 0x1FFFFF;
    if (cp < first) {
        *pos = 0;
        *start = 0;
        return true;
    }
    if (cp >= end)
        return false;
    // The loop keeps entry lo <= cp < entry hi. The last entry serves only as the end bound, which
    // is why cp >= end was turned away first.
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if ((index_entry(index, mid) & 0x1FFFFF) <= cp)
            lo = mid;
        else
            hi = mid;
    }
    // Entry i describes the block after the first 32 bytes, hence lo + 1. Runs can straddle a
    // block edge, so the top bits skip to the next run start: lo = 2 with offset 5 gives byte 3 *
    // 32 + 5 = 101.
    uint32_t e = index_entry(index, lo);
    *pos = static_cast<uint32_t>(lo + 1) * 32 + (e >> 21);
    *start = e & 0x1FFFFF;
    return true;
}

uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Packs frequent code points into one byte: 0x80 to 0xCF become 0x300 to 0x34F, so 0x81 gives
// 0x301. Zero is left to the callers, some of which use it as an end mark.
uint32_t byte_coded(uint8_t b)
{
    if (b < 0x80)
        return b;
    if (b <= 0xCF)
        return b + 0x280u;
    return b == 0xD0 ? 0x2044 : 0x2215;
}

uint32_t odd_raise(uint32_t a) { return (a < 0x100 || (a >= 0x410 && a <= 0x42F)) ? a + 32 : a + 1; }

// An entry packs the start from bit 14 up, a 7-bit count at bit 7, a 6-bit kind at bit 1 and the
// compatibility flag in bit 0. The midpoint rounds up because lo = mid would otherwise loop
// forever once hi is lo + 1.
int decomp_range_of(uint32_t cp)
{
    int lo = 0, hi = UCD_DECOMP_RANGES - 1;
    if (cp < (ucd_decomp_ranges[0] >> 14))
        return -1;
    while (lo < hi) {  // last range whose start <= cp
        int mid = (lo + hi + 1) / 2;
        if ((ucd_decomp_ranges[mid] >> 14) <= cp)
            lo = mid;
        else
            hi = mid - 1;
    }
    uint32_t e = ucd_decomp_ranges[lo];
    if (cp >= (e >> 14) + ((e >> 7) & 127))
        return -1;
    return lo;
}

// Single-level decomposition of cp from the table; 0 when none (or when the
// mapping is a compatibility one and compat is off).
int table_decomposition(uint32_t res[18], uint32_t cp, bool compat)
{
    int r = decomp_range_of(cp);
    if (r < 0)
        return 0;
    uint32_t e = ucd_decomp_ranges[r];
    if ((e & 1) && !compat)
        return 0;
    int kind = (e >> 1) & 63;
    // For kind 0 the value is the single result itself; for the other kinds it is a byte offset
    // into ucd_decomp_data.
    if (kind == 0) {
        res[0] = ucd_decomp_values[r];
        return 1;
    }
    return unicode_decode_decomposition(res, cp, r, e >> 14, (e >> 7) & 127, kind);
}

// The table holds one level only, so each result is decomposed again until nothing maps. Out needs
// just push_back, which lets a vector and a byte_buf share this code.
template <class Out>
void decompose_one(uint32_t c, bool compat, Out &out)
{
    if (c >= kHangulBase && c < kHangulEnd) {
        // Hangul syllables are computed, not stored. For 0xD55C, s is 10588, giving 0x1100 + 18,
        // 0x1161 + 0 and 0x11A7 + 4; a remainder of 0 means there is no trailing consonant.
        uint32_t s = c - kHangulBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount)
            out.push_back(kTBase + s % kTCount);
        return;
    }
    uint32_t res[18];
    int n = c == 0xFF5E ? 0 : table_decomposition(res, c, compat);
    if (n == 0) {
        out.push_back(c);
        return;
    }
    for (int i = 0; i < n; i++)
        decompose_one(res[i], compat, out);
}

struct ByteBufSink {
    byte_buf *b;
    void push_back(uint32_t v) { byte_buf_append(b, &v, sizeof v); }
};

// Returns the composite of a and b, or 0 when there is none. A ucd_comp_table entry names a
// composite as range index and offset, and its pair is decomposed anew at each probe, so the table
// must stay sorted by that pair and hold only composites with two-part canonical mappings.
uint32_t compose_pair(uint32_t a, uint32_t b)
{
    if (a >= kLBase && a < kLBase + 19 && b >= kVBase && b < kVBase + kVCount)
        return kHangulBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    if (a >= kHangulBase && a < kHangulEnd && (a - kHangulBase) % kTCount == 0 && b > kTBase &&
        b < kTBase + kTCount)
        return a + (b - kTBase);
    int lo = 0, hi = UCD_COMP_LEN - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int r = ucd_comp_table[mid] >> 6;
        uint32_t composite = (ucd_decomp_ranges[r] >> 14) + (ucd_comp_table[mid] & 63);
        uint32_t pair[18];
        table_decomposition(pair, composite, false);
        int32_t diff = static_cast<int32_t>(a - pair[0]);
        if (diff == 0)
            diff = static_cast<int32_t>(b - pair[1]);
        if (diff == 0)
            return composite;
        if (diff < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

}  // namespace

int unicode_table_contains(uint32_t cp, const uint8_t *runs, const uint8_t *index, int n_index)
{
    uint32_t pos, c;
    if (!index_start(cp, index, n_index, &pos, &c))
        return 0;
    return glyphtab_runs_contains(cp, runs, pos, c);
}

// There is no end check here: the caller must pass a cp that lies before the end of the runs, as
// index_start ensures for unicode_table_contains.
int glyphtab_runs_contains(uint32_t cp, const uint8_t *runs, uint32_t pos, uint32_t c)
{
    int state = 0;
    for (;;) {
        uint8_t b = runs[pos];
        uint32_t n;
        if (b < 0x40) {
            // One byte holds two short runs, so the state is the same afterwards. Byte 0x0A at c =
            // 100 covers 100-101 in the current state and 102-104 in the other, and the next run
            // starts at 105.
            uint32_t a = (b >> 3) + 1u, d = (b & 7) + 1u;
            if (cp < c + a)
                return state;
            if (cp < c + a + d)
                return !state;
            c += a + d;
            pos++;
            continue;
        }
        if (b < 0x60) {
            n = ((b - 0x40u) << 8 | runs[pos + 1]) + 1;
            pos += 2;
        } else if (b < 0x80) {
            n = ((b - 0x60u) << 16 | runs[pos + 1] << 8 | runs[pos + 2]) + 1;
            pos += 3;
        } else {
            n = b - 0x80u + 1;
            pos++;
        }
        if (cp < c + n)
            return state;
        c += n;
        state ^= 1;
    }
}

int unicode_combining_class(uint32_t cp)
{
    uint32_t pos, c;
    if (!index_start(cp, ucd_ccc_index, UCD_CCC_INDEX_LEN, &pos, &c))
        return 0;
    for (;;) {
        uint8_t b = ucd_ccc_runs[pos++];
        int kind = b >> 6;
        // The count is the run length minus one. Each longer form starts where the shorter one
        // ends, at 48 and then 2096, so no length has two encodings.
        uint32_t n = b & 63, count;
        if (n < 48) {
            count = n;
        } else if (n < 56) {
            count = ((n - 48) << 8 | ucd_ccc_runs[pos]) + 48;
            pos++;
        } else {
            count = (static_cast<uint32_t>(ucd_ccc_runs[pos]) << 8 | ucd_ccc_runs[pos + 1]) + 2096;
            pos += 2;
        }
        uint32_t v = 0;
        // The value byte has to be consumed even when cp lies further on, or the next run would be
        // read from the wrong place. Kind 1 classes rise by one per code point.
        if (kind < 2)
            v = ucd_ccc_runs[pos++];
        if (cp <= c + count) {
            switch (kind) {
            case 0: return static_cast<int>(v);
            case 1: return static_cast<int>(v + (cp - c));
            case 2: return 0;
            default: return 230;
            }
        }
        c += count + 1;
    }
}

// Writes the mapping of the code point at offset k of its range and returns its length. A result
// of 0 means that this code point has no mapping although the range covers it.
int unicode_decode_decomposition(uint32_t res[18], uint32_t cp, int range_idx, uint32_t start,
                                 int count, int kind)
{
    const uint8_t *d = ucd_decomp_data + ucd_decomp_values[range_idx];
    uint32_t k = cp - start;
    int n = 0;
    if (kind >= 1 && kind <= 7) {
        for (int j = 0; j < kind; j++) {
            uint32_t c = rd16(d + 2 * (k * kind + j));
            if (!c)
                break;
            res[n++] = c;
        }
    } else if (kind == 8 || kind == 9) {
        int w = kind - 7;
        // The low 16 bits of all elements come first, then bits 16 and 17 packed four to a byte.
        // With w = 2, k = 3 and j = 1, e is 7: the low part is at d + 14 and the high part in the
        // top two bits of hi[1].
        const uint8_t *hi = d + 2 * count * w;
        for (int j = 0; j < w; j++) {
            uint32_t e = k * w + j;
            uint32_t c = rd16(d + 2 * e) | ((hi[e / 4] >> ((e % 4) * 2)) & 3u) << 16;
            if (!c)
                break;
            res[n++] = c;
        }
    } else if (kind >= 10 && kind <= 14) {
        int w = kind - 9;
        for (int j = 0; j < w; j++) {
            uint8_t b = d[k * w + j];
            if (!b)
                break;
            res[n++] = byte_coded(b);
        }
    } else if (kind == 15) {
        res[n++] = rd16(d) + k;
    } else if (kind >= 16 && kind <= 21) {
        // The whole range shares one template in which a single element advances with k: kind 18
        // has three elements and moves the middle one.
        static const int len[6] = {2, 2, 3, 3, 4, 4}, el[6] = {0, 1, 1, 2, 1, 2};
        for (int j = 0; j < len[kind - 16]; j++)
            res[n++] = rd16(d + 2 * j);
        res[el[kind - 16]] += k;
    } else if (kind >= 22 && kind <= 30) {
        int w = kind == 30 ? 18 : kind - 21;
        uint32_t base = rd16(d);
        for (int j = 0; j < w; j++) {
            uint8_t b = d[2 + k * w + j];
            res[n++] = b == 255 ? 0x20 : base + b;
        }
    } else if (kind == 31) {
        uint32_t c = rd16(d + 3 * k);
        if (c) {
            res[n++] = c;
            res[n++] = byte_coded(d[3 * k + 2]);
        }
    } else if (kind == 32) {
        // The outer two code points are shared by the range; only the middle one is stored for
        // each k.
        res[n++] = rd16(d);
        res[n++] = rd16(d + 4 + 2 * k);
        res[n++] = rd16(d + 2);
    } else if (kind == 33 || kind == 34) {
        // Two neighbours share a record: even k takes the stored letter, odd k its partner from
        // odd_raise. Both get the same final mark.
        int w = kind == 33 ? 2 : 3;
        const uint8_t *p = d + (k / 2) * w;
        uint32_t a = kind == 33 ? byte_coded(p[0]) : rd16(p);
        if (k & 1)
            a = odd_raise(a);
        res[n++] = a;
        res[n++] = byte_coded(p[w - 1]);
    }
    return n;
}

void unicode_decompose(byte_buf *buf, const uint32_t *cps, int n, int compat)
{
    ByteBufSink sink{buf};
    for (int i = 0; i < n; i++)
        decompose_one(cps[i], compat != 0, sink);
}

// Bit 0 of form suppresses composition and bit 1 turns on compatibility mappings. The hook
// arguments are ignored; the caller receives a buffer from realloc_or_exit. A negative count is
// treated as empty.
int unicode_normalize_string(uint32_t **out, const uint32_t *src, int32_t count, int form, void *,
                             char_range_alloc_hook)
{
    if (count < 0)
        count = 0;
    std::vector<uint32_t> d;
    d.reserve(static_cast<size_t>(count));
    // Code points below 0x100 are already in NFC, so such input is copied unchanged. The other
    // forms can alter some of them and take the full path.
    bool fast = form == UNICODE_NFC;
    for (int32_t i = 0; fast && i < count; i++)
        fast = src[i] < 0x100;
    if (fast) {
        d.assign(src, src + count);
    } else {
        bool compat = (form & 2) != 0;
        for (int32_t i = 0; i < count; i++)
            decompose_one(src[i], compat, d);
        // canonical ordering: stable insertion sort of every run of non-starters
        std::vector<uint8_t> cls(d.size());
        for (size_t i = 0; i < d.size(); i++)
            cls[i] = static_cast<uint8_t>(unicode_combining_class(d[i]));
        for (size_t i = 0; i < d.size(); i++) {
            if (!cls[i])
                continue;
            size_t e = i;
            while (e < d.size() && cls[e])
                e++;
            for (size_t j = i + 1; j < e; j++) {
                uint32_t c = d[j];
                uint8_t cc = cls[j];
                size_t m = j;
                // The strict comparison keeps marks of equal class in their input order, as
                // canonical ordering requires; classes 230, 220 become 220, 230.
                for (; m > i && cls[m - 1] > cc; m--) {
                    d[m] = d[m - 1];
                    cls[m] = cls[m - 1];
                }
                d[m] = c;
                cls[m] = cc;
            }
            i = e - 1;
        }
        if (!(form & 1) && d.size() > 1) {
            size_t kept = 1;
            for (size_t i = 1; i < d.size(); i++) {
                uint32_t c = d[i];
                uint8_t cc = cls[i];
                uint8_t last = cls[kept - 1];
                // After sorting, a kept mark of equal or higher class stands between c and its
                // starter. A starter has class 0, so a kept mark blocks it too.
                if (last != 0 && last >= cc) {  // blocked
                    d[kept] = c;
                    cls[kept++] = cc;
                    continue;
                }
                size_t s = kept;
                while (s > 0 && cls[s - 1] != 0)
                    s--;
                uint32_t comp = s > 0 ? compose_pair(d[s - 1], c) : 0;
                if (comp) {
                    d[s - 1] = comp;
                    // The composite takes the starter's place, so a later mark can join it in
                    // turn: 0x61, 0x323, 0x302 becomes 0x1EA1, 0x302 and then 0x1EAD.
                    cls[s - 1] = static_cast<uint8_t>(unicode_combining_class(comp));
                } else {
                    d[kept] = c;
                    cls[kept++] = cc;
                }
            }
            d.resize(kept);
        }
    }
    // At least one element is allocated, so an empty result still has a real buffer.
    uint32_t *res = static_cast<uint32_t *>(realloc_or_exit(nullptr, (d.size() ? d.size() : 1) * sizeof(uint32_t)));
    if (!res) {
        *out = nullptr;
        return 0;
    }
    if (!d.empty())
        memcpy(res, d.data(), d.size() * sizeof(uint32_t));
    *out = res;
    return static_cast<int>(d.size());
}

// ---- case conversion

int glyphtab_case_range_of(uint32_t cp)
{
    if (cp < (ucd_case_ranges[0] >> 15))
        return -1;
    int lo = 0, hi = UCD_CASE_RANGES - 1;
    while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if ((ucd_case_ranges[mid] >> 15) <= cp)
            lo = mid;
        else
            hi = mid - 1;
    }
    uint32_t e = ucd_case_ranges[lo];
    if (cp >= (e >> 15) + ((e >> 8) & 127))
        return -1;
    return lo;
}

// Returns how many code points were written, 1 to 3. Without a mapping, res[0] stays cp.
int unicode_case_convert(uint32_t res[3], uint32_t cp, int kind)
{
    res[0] = cp;
    if (cp < 0x80) {
        if (kind == UNICODE_CASE_UPPER) {
            if (cp >= 'a' && cp <= 'z')
                res[0] = cp - 32;
        } else if (cp >= 'A' && cp <= 'Z') {
            res[0] = cp + 32;
        }
        return 1;
    }
    int r = glyphtab_case_range_of(cp);
    if (r < 0)
        return 1;
    uint32_t e = ucd_case_ranges[r];
    uint32_t start = e >> 15, d = cp - start;
    int ck = (e >> 4) & 15;
    // These 12 bits mean different things by kind: the index of a partner range, a code point, or
    // one or more indexes into ucd_case_ext.
    uint32_t x = (e & 15) << 8 | ucd_case_low[r];
    auto target = [&] { return (ucd_case_ranges[x] >> 15) + d; };
    bool up = kind == UNICODE_CASE_UPPER, low = kind == UNICODE_CASE_LOWER,
         fold = kind == UNICODE_CASE_FOLD;
    switch (ck) {
    case 0: if (up) res[0] = target(); break;
    case 1: if (low) res[0] = target(); break;
    case 2: if (up || fold) res[0] = target(); break;
    case 3: if (low || fold) res[0] = target(); break;
    case 4:
        // Upper and lower case alternate from the start of the range, so even offsets are upper
        // case and odd ones lower.
        if (up && (d & 1))
            res[0] = cp - 1;
        else if (!up && !(d & 1))
            res[0] = cp + 1;
        break;
    case 5:
        // Triples of upper, title and lower case: from the middle one, upper goes back by 1 and
        // the others forward by 1.
        if (up && d >= 1)
            res[0] = cp - d;
        else if (!up && d <= 1)
            res[0] = cp + 2 - d;
        break;
    case 6:
        if (up) {
            res[0] = ucd_case_ext[x >> 6] + d;
            res[1] = 0x399;
            return 2;
        }
        res[0] = ucd_case_ext[x & 63] + d;
        break;
    case 7:
        if (up)
            res[0] = x;
        else if (fold)
            res[0] = x + 0x20;
        break;
    case 8:
        if (up)
            res[0] = ucd_case_ext[x];
        else if (fold)
            res[0] = ucd_case_ext[x] + 1u;
        break;
    case 9: if (up) res[0] = ucd_case_ext[x]; break;
    case 10: if (!up) res[0] = ucd_case_ext[x]; break;
    case 11:
    case 12:
        if ((ck == 11 && up) || (ck == 12 && low)) {
            res[0] = ucd_case_ext[x >> 6] + d;
            res[1] = ucd_case_ext[x & 63];
            return 2;
        }
        break;
    case 13:
        if (up) {
            res[0] = ucd_case_ext[x >> 8];
            res[1] = ucd_case_ext[(x >> 4) & 15];
            res[2] = ucd_case_ext[x & 15];
            return 3;
        }
        break;
    default: break;
    }
    return 1;
}

int unicode_is_cased(uint32_t cp)
{
    if (glyphtab_case_range_of(cp) >= 0)
        return 1;
    return unicode_table_contains(cp, ucd_cased_runs, ucd_cased_index, UCD_CASED_INDEX_LEN);
}

int unicode_is_case_ignorable(uint32_t cp)
{
    return unicode_table_contains(cp, ucd_prop_runs + ucd_prop_offsets[UNICODE_PROP_Case_Ignorable],
                                  ucd_case_ignorable_index, UCD_CASE_IGNORABLE_INDEX_LEN);
}
