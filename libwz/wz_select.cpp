// Top-k selection, host vector reductions and random numbers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "wz_impl.h"

// ---------------------------------------------------------------------------
// Selection.

namespace {
// Order of candidates: larger key first, NaN keys last, ties by lower index.
struct key_order {
    // Borrowed, and indexed by the values being sorted, so it must stay in place for the whole
    // sort.
    const float *keys;
    bool operator()(uint32_t a, uint32_t b) const {
        float ka = keys[a], kb = keys[b];
        bool na = std::isnan(ka), nb = std::isnan(kb);
        // With exactly one NaN, a comes first if b is the NaN. Two NaNs fall through to the index,
        // which keeps this a strict ordering as std::partial_sort requires.
        if (na != nb) return nb;
        if (!na && ka != kb) return ka > kb;
        return a < b;
    }
};

wz_topk_item *items_alloc(int64_t n) {
    // Room for at least one item, so an empty selection doesn't ask for zero bytes.
    return static_cast<wz_topk_item *>(wz_malloc(size_t(std::max<int64_t>(n, 1)) * sizeof(wz_topk_item)));
}
} // namespace

// Sorts indices rather than values, so each item can report where its value stood among the first
// n elements. The array put in *items comes from wz_malloc and is left to the caller, even when
// the result is 0.
int wz_topk(wz_topk_item **items, wz_tensor *t, int64_t n, int k) {
    WZ_PROF("wz_topk");
    const char *what = "wz_topk";
    wz_check_tensor(t, what);
    WZ_ASSERT(items != nullptr, "%s: null output", what);
    WZ_ASSERT(n >= 0 && n <= wz_nelements(t), "%s: %lld of %lld elements", what, (long long)n,
              (long long)wz_nelements(t));
    WZ_ASSERT(n <= int64_t(UINT32_MAX), "%s: too many elements", what);
    // The values in logical order.
    std::vector<float> v(static_cast<size_t>(n));
    if (n > 0) {
        if (t->type == WZ_TYPE_F32 && wz_is_contiguous(t)) {
            std::memcpy(v.data(), wz_data(t), size_t(n) * 4);
        } else {
            wz_tensor *c = wz_to_f32_contiguous(t);
            std::memcpy(v.data(), wz_data(c), size_t(n) * 4);
            wz_free_tensor(c);
        }
    }
    // A negative k selects nothing and a large one is cut to n: k 5 with n 3 gives 3.
    int64_t m = std::min<int64_t>(std::max(k, 0), n);
    std::vector<uint32_t> ix(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) ix[size_t(i)] = uint32_t(i);
    std::partial_sort(ix.begin(), ix.begin() + m, ix.end(), key_order{v.data()});
    *items = items_alloc(m);
    for (int64_t i = 0; i < m; i++) (*items)[i] = {v[ix[size_t(i)]], ix[size_t(i)]};
    return int(m);
}

// Ranks by keys but sums and returns probs, so the two arrays may differ; both are read at the
// same indices and need n entries. The mass is the plain sum of the kept probs, not rescaled.
int wz_topkp(wz_topk_item **items, double *mass, const float *probs, const float *keys, int64_t n,
             int top_k, float top_p) {
    WZ_PROF("wz_topkp");
    WZ_ASSERT(items != nullptr && n >= 0, "wz_topkp: arguments");
    // A top_k below 1 means no limit on the count, unlike k in wz_topk.
    int64_t limit = top_k < 1 ? n : std::min<int64_t>(top_k, n);
    std::vector<uint32_t> ix(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) ix[size_t(i)] = uint32_t(i);
    std::partial_sort(ix.begin(), ix.begin() + limit, ix.end(), key_order{keys});
    *items = items_alloc(limit);
    double sum = 0;
    int64_t count = 0;
    while (count < limit) {
        uint32_t i = ix[size_t(count)];
        (*items)[count++] = {probs[i], i};
        sum += probs[i];
        // Tested after adding, so at least one item is kept when n > 0, even with top_p 0. Probs
        // 0.5, 0.3, 0.2 with top_p 0.7 stop at 0.8 with two items.
        if (sum >= double(top_p)) break; // the crossing item is kept
    }
    if (mass) *mass = sum;
    return int(count);
}

// ---------------------------------------------------------------------------
// Host vectors: one pass in index order, accumulated in double.

float vec_sum_f32(const float *p, int64_t n) {
    double s = 0;
    for (int64_t i = 0; i < n; i++) s += p[i];
    return float(s);
}

float vec_max_f32(const float *p, int64_t n) {
    // Stays the result for an empty vector or one of NaNs only, since a comparison with NaN is
    // false.
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; i++)
        if (p[i] > m) m = p[i];
    return m;
}

float vec_logsumexp_f32(const float *p, int64_t n) {
    float m = vec_max_f32(p, n);
    // Nothing above -inf was found; going on would compute -inf - -inf, a NaN.
    if (!(m > -std::numeric_limits<float>::infinity())) return m;
    if (std::isinf(m)) return m; // +inf
    double s = 0;
    for (int64_t i = 0; i < n; i++)
        if (!std::isnan(p[i])) s += std::exp(double(p[i]) - double(m));
    // With the maximum taken out, the largest term is exp(0) = 1, so s neither overflows nor falls
    // to 0: for 1000 and 1000, s is 2 and the result about 1000.693, where exp(1000) would
    // overflow a double.
    return float(double(m) + std::log(s));
}

// ---------------------------------------------------------------------------
// Host generator: xoshiro256** seeded by splitmix64.

static uint64_t splitmix64(uint64_t &x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// k must be 1 to 63, as a shift by 64 is undefined.
static inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

void rnd_init(rnd_state *s, uint64_t seed) {
    uint64_t x = seed;
    // Each call advances x, so the words differ and the state can't be all zero, from which the
    // generator would never leave.
    for (auto &w : s->s) w = splitmix64(x);
}

static uint64_t rnd_next(rnd_state *st) {
    uint64_t *s = st->s;
    // Taken from the state before it is advanced; the order of the steps below is part of the
    // generator and fixes its sequence.
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// The top 24 bits fit a float exactly, so the result lies in [0, 1) and can't round up to 1.
float rnd_unif(rnd_state *s) { return float(rnd_next(s) >> 40) * (1.0f / 16777216.0f); }

// ---------------------------------------------------------------------------
// Device generator: counter based.  Normal number i of a fill is made from
// the hash of (seed, counter + i), so no thread count or chunking changes it.

struct wz_rnd {
    wz_device *dev;
    uint64_t seed;
    uint64_t counter;
};

wz_rnd *wz_rnd_init(wz_device *dev, uint64_t seed) {
    WZ_ASSERT(dev != nullptr, "wz_rnd_init: null device");
    return new wz_rnd{dev, seed, 0};
}

void wz_rnd_end(wz_rnd *rnd) { delete rnd; }

static inline uint64_t hash2(uint64_t seed, uint64_t i) {
    // The multiplier is odd, so for one seed different i give different hashes.
    uint64_t x = seed ^ (i * 0xd1b54a32d192ed03ull);
    return splitmix64(x);
}

// Uniform in (0, 1] from 53 bits (never 0, so log() is finite).
static inline double unit_open0(uint64_t h) { return (double(h >> 11) + 1.0) * (1.0 / 9007199254740992.0); }

void wz_tensor_set_normal(wz_tensor *t, wz_rnd *rnd, float mean, float stddev) {
    WZ_PROF("wz_tensor_set_normal");
    const char *what = "wz_tensor_set_normal";
    wz_check_tensor(t, what);
    WZ_ASSERT(rnd != nullptr, "%s: null generator", what);
    WZ_ASSERT(wz_traits(t->type).is_float, "%s: %s tensor", what, wz_type_name(t->type));
    const int64_t n = wz_nelements(t);
    const uint64_t base = rnd->counter;
    // Rounded up to even, so that a fill of 5 takes 6 numbers and the next one starts on a fresh
    // pair. It is advanced before the threads start, which read only base.
    rnd->counter += uint64_t(n + (n & 1));
    const int64_t n0 = t->ne[0];
    const int64_t rows = t->ne[1] * t->ne[2] * t->ne[3];
    // Chunks of about 4096 elements: rows of 1000 go 4 at a time. The inner max avoids dividing by
    // zero for empty rows.
    wz_parallel_for(wz_ctx(t), rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(n0, 1)),
                    [&](int64_t b, int64_t e, int) {
        std::vector<float> x(static_cast<size_t>(n0));
        for (int64_t r = b; r < e; r++) {
            for (int64_t i = 0; i < n0; i++) {
                // Box-Muller over pairs (2j, 2j + 1) of the flat index.
                uint64_t flat = uint64_t(r * n0 + i);
                // Both members of a pair derive the same u1 and u2, so a pair may be split between
                // rows or threads: flat 7 is pair 3, hashes base + 6 and base + 7, and takes the
                // sine.
                uint64_t pair = flat >> 1;
                double u1 = unit_open0(hash2(rnd->seed, base + 2 * pair));
                double u2 = unit_open0(hash2(rnd->seed, base + 2 * pair + 1));
                double rad = std::sqrt(-2.0 * std::log(u1));
                double ang = 6.283185307179586 * u2;
                double z = (flat & 1) ? rad * std::sin(ang) : rad * std::cos(ang);
                x[size_t(i)] = float(mean + stddev * z);
            }
            // Unfolds the row number, dimension 1 fastest: with ne[1] 3 and ne[2] 2, row 10 is i1
            // 1, i2 1, i3 1.
            int64_t i1 = r % t->ne[1], i2 = r / t->ne[1] % t->ne[2], i3 = r / t->ne[1] / t->ne[2];
            wz_store_row(t, i1, i2, i3, x.data());
        }
    });
}
