/*
 * Keeps byte-string keys in one growing array and finds them through chains that link entry
 * numbers instead of pointers, so the array can move without breaking them. An addition first
 * makes room in the array, then grows the bucket table, and only then takes a number and links the
 * entry. Look-ups mask the key hash to a bucket and walk its chain. The prefix index borrows the
 * bucket count of the main table but has its own heads and links.
 */
#include "string_dict.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "toolbox.h"

namespace {

constexpr int32_t INITIAL_BUCKET_BITS = 12;

// 0 is a valid entry number, so the heads must start as STRING_DICT_NONE; zeroed memory would make
// every bucket point at entry 0.
uint32_t* new_buckets(int32_t n)
{
    auto* b = static_cast<uint32_t*>(
        realloc_or_exit(nullptr, mul_size_or_exit(static_cast<size_t>(n), sizeof(uint32_t))));
    std::fill(b, b + n, STRING_DICT_NONE);
    return b;
}

// Links in front, so of two equal keys the later one is met first. Linking an entry twice in a row
// would make it its own successor and the walk endless.
void push_chain(string_dict* d, uint32_t idx)
{
    string_dict_entry& e = d->entries[idx];
    uint32_t b = string_dict_hash(e.key, e.len) & static_cast<uint32_t>(d->n_buckets - 1);
    e.next = d->buckets[b];
    d->buckets[b] = idx;
}

// Relinks entries 0 to count - 1, including those added unlinked. With 4096 buckets and 2049
// entries, 4096 < 4098 raises bucket_bits from 12 to 13, giving 8192 buckets.
void grow_table(string_dict* d)
{
    while ((int64_t{1} << d->bucket_bits) < static_cast<int64_t>(2 * d->count))
        d->bucket_bits++;
    ZQ_ASSERT(d->bucket_bits < 31);
    d->n_buckets = int32_t{1} << d->bucket_bits;
    std::free(d->buckets);
    d->buckets = new_buckets(d->n_buckets);
    for (uint32_t i = 0; i < d->count; i++)
        push_chain(d, i);
}

bool key_equals(const string_dict_entry& e, const void* key, uint32_t len)
{
    return e.len == len && (len == 0 || std::memcmp(e.key, key, len) == 0);
}

}  // namespace

// A hash can be resumed by passing it as h: "a" gives 263 + 97 = 360, and "b" hashed from 360
// gives 360 * 263 + 98 = 94778, the hash of "ab".
uint32_t string_dict_hash(const void* key, uint32_t len, uint32_t h)
{
    const auto* p = static_cast<const uint8_t*>(key);
    for (uint32_t i = 0; i < len; i++)
        h = h * 263u + p[i];
    return h;
}

string_dict* string_dict_new()
{
    auto* d = static_cast<string_dict*>(alloc_zeroed(sizeof(string_dict)));
    d->bucket_bits = INITIAL_BUCKET_BITS;
    d->n_buckets = int32_t{1} << INITIAL_BUCKET_BITS;
    d->buckets = new_buckets(d->n_buckets);
    return d;
}

void string_dict_free(string_dict* d)
{
    if (!d)
        return;
    for (uint64_t i = 0; i < d->count; i++)
        std::free(d->entries[i].key);
    std::free(d->entries);
    std::free(d->buckets);
    std::free(d->prefix_buckets);
    std::free(d);
}

string_dict_entry* string_dict_add(string_dict* d, const void* key, uint32_t len, int linked)
{
    // The prefix index is sized for the table it was built on: adding after
    // it would leave entries outside it or index past its bucket array.
    ZQ_ASSERT(d->prefix_buckets == nullptr);
    ZQ_ASSERT(d->count < STRING_DICT_NONE);
    if (d->count >= d->capacity) {
        // Starting from an empty array the capacity runs 0, 32, 48, 72.
        uint64_t cap = std::max<uint64_t>(std::max<uint64_t>(d->count + 1, 32),
                                          d->capacity + d->capacity / 2);
        d->entries = static_cast<string_dict_entry*>(realloc_or_exit(
            d->entries, mul_size_or_exit(static_cast<size_t>(cap), sizeof(string_dict_entry))));
        d->capacity = cap;
    }
    // Must run before count rises: grow_table would otherwise link the new entry, and push_chain
    // below would link it again.
    if (2 * d->count > static_cast<uint64_t>(d->n_buckets))
        grow_table(d);
    auto idx = static_cast<uint32_t>(d->count++);
    string_dict_entry& e = d->entries[idx];
    e.len = len;
    e.key = static_cast<uint8_t*>(realloc_or_exit(nullptr, size_t{len} + 1));
    if (len)
        std::memcpy(e.key, key, len);
    e.key[len] = 0;
    e.score = 0;
    e.value = 0;
    e.prefix_next = STRING_DICT_NONE;
    e.next = STRING_DICT_NONE;
    if (linked)
        push_chain(d, idx);
    return &e;
}

uint32_t string_dict_find_index(const string_dict* d, const void* key, uint32_t len)
{
    uint32_t b = string_dict_hash(key, len) & static_cast<uint32_t>(d->n_buckets - 1);
    for (uint32_t i = d->buckets[b]; i != STRING_DICT_NONE; i = d->entries[i].next)
        if (key_equals(d->entries[i], key, len))
            return i;
    return STRING_DICT_NONE;
}

string_dict_entry* string_dict_find(const string_dict* d, const void* key, uint32_t len)
{
    uint32_t i = string_dict_find_index(d, key, len);
    return i == STRING_DICT_NONE ? nullptr : &d->entries[i];
}

string_dict_entry* string_dict_find_pair(const string_dict* d, const void* a, uint32_t a_len,
                                         const void* b, uint32_t b_len)
{
    uint32_t h = string_dict_hash(b, b_len, string_dict_hash(a, a_len));
    uint32_t bucket = h & static_cast<uint32_t>(d->n_buckets - 1);
    // Summed in 64 bits, so two long parts cannot wrap round to the length of a short key.
    uint64_t len = uint64_t{a_len} + b_len;
    for (uint32_t i = d->buckets[bucket]; i != STRING_DICT_NONE; i = d->entries[i].next) {
        string_dict_entry& e = d->entries[i];
        if (e.len == len && (a_len == 0 || std::memcmp(e.key, a, a_len) == 0) &&
            (b_len == 0 || std::memcmp(e.key + a_len, b, b_len) == 0))
            return &e;
    }
    return nullptr;
}

uint32_t string_dict_bucket(const string_dict* d, const void* key, uint32_t len)
{
    return string_dict_hash(key, len) & static_cast<uint32_t>(d->n_buckets - 1);
}

// Chains run from high entry numbers to low. Different prefixes can land in one chain, so a reader
// has to compare the bytes; with n = 0 each hash is 1 and one chain holds all entries.
void string_dict_build_prefix_index(string_dict* d, int32_t n)
{
    ZQ_ASSERT(n >= 0 && d->prefix_buckets == nullptr);
    d->prefix_len = n;
    d->prefix_buckets = new_buckets(d->n_buckets);
    for (uint32_t i = 0; i < d->count; i++) {
        string_dict_entry& e = d->entries[i];
        if (e.len < static_cast<uint32_t>(n))
            continue;
        uint32_t b = string_dict_bucket(d, e.key, static_cast<uint32_t>(n));
        e.prefix_next = d->prefix_buckets[b];
        d->prefix_buckets[b] = i;
    }
}
