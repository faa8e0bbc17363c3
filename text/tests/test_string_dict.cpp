/*
 * Checks a dictionary that numbers byte-string entries in insertion order and finds them through
 * hashed bucket chains. The tests fill it with add, whose result is the new entry's index, and
 * compare that with what find reports later. They cover hashing, duplicates, growth, lookup of a
 * key given in two halves, and a second set of chains over fixed-length key prefixes. The prefix
 * chains are built by a separate call after the keys are in.
 */
#include "string_dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Sole owner of one dictionary: the destructor frees d, so pass it on through the pointer
// conversion and don't copy it.
struct dict_ptr {
    string_dict* d = string_dict_new();
    ~dict_ptr() { string_dict_free(d); }
    string_dict* operator->() const { return d; }
    operator string_dict*() const { return d; }
};

// Entries are appended, so the count read before the insertion is the new entry's index. With
// linked 0 the entry is stored but stays out of its bucket chain.
uint32_t add(string_dict* d, const std::string& k, int linked = 1)
{
    auto count = static_cast<uint32_t>(d->count);
    string_dict_add(d, k.data(), static_cast<uint32_t>(k.size()), linked);
    return count;
}

// The signed cast lets a miss be compared with -1.
int32_t find(const string_dict* d, const std::string& k)
{
    return static_cast<int32_t>(string_dict_find_index(d, k.data(), static_cast<uint32_t>(k.size())));
}

TEST(StringDict, NewDictionaryFindsNothing)
{
    dict_ptr d;
    EXPECT_EQ(d->n_buckets, 4096);
    EXPECT_EQ(d->bucket_bits, 12);
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(find(d, "a"), -1);
    EXPECT_EQ(find(d, ""), -1);
    EXPECT_EQ(string_dict_find(d, "a", 1), nullptr);
}

TEST(StringDict, HashMatchesDefinition)
{
    EXPECT_EQ(string_dict_hash("", 0), 1u);
    // 1*263 + 'a' = 360; 360*263 + 'b' = 94778
    EXPECT_EQ(string_dict_hash("ab", 2), 94778u);
    dict_ptr d;
    EXPECT_EQ(string_dict_bucket(d, "", 0), 1u);
    // Wrap-around modulo 2^32, compared against a 64-bit computation.
    std::string k(40, '\xff');
    uint64_t h = 1;
    // Bytes must be read as unsigned: 0xff adds 255, where a signed char would add -1. The running
    // value first passes 2^32 at the fourth byte.
    for (unsigned char c : k)
        h = (h * 263 + c) & 0xFFFFFFFFu;
    EXPECT_EQ(string_dict_hash(k.data(), 40), h);
}

TEST(StringDict, EmptyKeyDuplicatesAndZeroBytes)
{
    dict_ptr d;
    EXPECT_EQ(add(d, ""), 0u);
    EXPECT_EQ(find(d, ""), 0);
    EXPECT_EQ(add(d, "dup"), 1u);
    EXPECT_EQ(add(d, "dup"), 2u);
    EXPECT_EQ(find(d, "dup"), 2);  // the later one
    EXPECT_STREQ(reinterpret_cast<char*>(d->entries[1].key), "dup");
    // The explicit length 3 keeps the zero byte. Both keys would equal "a" as C strings, so these
    // lookups pass only if the full length is compared.
    std::string z1("a\0b", 3), z2("a\0c", 3);
    add(d, z1);
    EXPECT_EQ(find(d, z1), 3);
    EXPECT_EQ(find(d, z2), -1);
    EXPECT_EQ(find(d, "a"), -1);
    EXPECT_EQ(d->entries[3].key[3], 0);  // terminator after the copy
}

TEST(StringDict, UnlinkedEntryFoundAfterGrowth)
{
    dict_ptr d;
    add(d, "hidden", 0);
    EXPECT_EQ(find(d, "hidden"), -1);
    EXPECT_EQ(d->entries[0].next, STRING_DICT_NONE);
    // "hidden" holds index 0, so starting at 1 gives each key "k<i>" the index i.
    for (int i = 1; i <= 2048; i++)
        add(d, "k" + std::to_string(i));
    EXPECT_EQ(d->count, 2049u);
    EXPECT_EQ(d->n_buckets, 4096);  // adding entry 2048 did not grow
    EXPECT_EQ(find(d, "hidden"), -1);
    add(d, "k2049");  // entry 2049: 2 * 2049 > 4096
    EXPECT_EQ(d->n_buckets, 8192);
    EXPECT_EQ(d->bucket_bits, 13);
    // Growth relinks the stored entries into the new buckets, including the one added unlinked.
    EXPECT_EQ(find(d, "hidden"), 0);
    for (int i = 1; i <= 2049; i++)
        ASSERT_EQ(find(d, "k" + std::to_string(i)), i);
}

TEST(StringDict, FindPair)
{
    dict_ptr d;
    add(d, "ab");
    add(d, "abc");
    add(d, "abcd");
    string_dict_entry* e = string_dict_find_pair(d, "ab", 2, "c", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e - d->entries, 1);
    // Only the joined bytes matter, so every split of "abc" finds entry 1, even with an empty
    // half.
    EXPECT_EQ(string_dict_find_pair(d, "a", 1, "bc", 2), e);
    EXPECT_EQ(string_dict_find_pair(d, "", 0, "abc", 3), e);
    EXPECT_EQ(string_dict_find_pair(d, "abc", 3, "", 0), e);
    EXPECT_EQ(string_dict_find_pair(d, "ab", 2, "d", 1), nullptr);
    EXPECT_EQ(string_dict_find_pair(d, "a", 1, "b", 1) - d->entries, 0);
}

TEST(StringDict, PrefixIndexChainsLongKeysOnly)
{
    dict_ptr d;
    // Indices 0 ("abcd") and 5 (empty) are shorter than the prefix length 5, which leaves 1, 2, 3,
    // 4 and 6 to be chained.
    std::vector<std::string> keys = {"abcd", "abcde", "abcdef", "abcdx", "zzzzzz", "", "abcde"};
    for (auto& k : keys)
        add(d, k);
    string_dict_build_prefix_index(d, 5);
    EXPECT_EQ(d->prefix_len, 5);
    // Walk every chain: each entry of >= 5 bytes appears exactly once, in
    // the chain of its prefix, newest first.
    std::unordered_map<uint32_t, int> seen;
    for (int b = 0; b < d->n_buckets; b++) {
        uint32_t prev = STRING_DICT_NONE;
        for (uint32_t i = d->prefix_buckets[b]; i != STRING_DICT_NONE; i = d->entries[i].prefix_next) {
            EXPECT_GE(d->entries[i].len, 5u);
            EXPECT_EQ(string_dict_bucket(d, d->entries[i].key, 5), static_cast<uint32_t>(b));
            if (prev != STRING_DICT_NONE) {
                EXPECT_LT(i, prev);
            }
            prev = i;
            seen[i]++;
        }
    }
    EXPECT_EQ(seen.size(), 5u);  // abcde, abcdef, abcdx, zzzzzz, abcde
    for (auto& [i, n] : seen)
        EXPECT_EQ(n, 1) << i;
    EXPECT_EQ(seen.count(0), 0u);
    // The chain of "abcde..." holds entries 1, 2 and 6, newest first.
    uint32_t b = string_dict_bucket(d, "abcdeXYZ", 5);
    std::vector<uint32_t> chain;
    // Different prefixes may share a bucket, so the walk keeps only the entries that really start
    // with "abcde".
    for (uint32_t i = d->prefix_buckets[b]; i != STRING_DICT_NONE; i = d->entries[i].prefix_next)
        if (std::memcmp(d->entries[i].key, "abcde", 5) == 0)
            chain.push_back(i);
    EXPECT_EQ(chain, (std::vector<uint32_t>{6, 2, 1}));
}

TEST(StringDict, ManyKeysAgainstStdMap)
{
    dict_ptr d;
    std::unordered_map<std::string, uint32_t> ref;
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        x = x * 1103515245u + 12345u;
        std::string k;
        // Gives 1 to 7 bytes, each from 0 to 15, so zero bytes occur and short keys repeat.
        for (int n = (x >> 16) % 7; n >= 0; n--) {
            x = x * 1103515245u + 12345u;
            k.push_back(static_cast<char>((x >> 16) & 0x0F));
        }
        // A repeated key overwrites its index here, matching the rule that the latest duplicate is
        // found.
        ref[k] = add(d, k);
    }
    for (auto& [k, id] : ref)
        ASSERT_EQ(find(d, k), static_cast<int32_t>(id));
    // The load is tested before an entry is added, hence the extra one: 4096 buckets can hold 2049
    // entries.
    EXPECT_LE(d->count, static_cast<uint64_t>(d->n_buckets) / 2 + 1);
}

}  // namespace
