// string_dict: a dictionary of byte-string keys whose entries are numbered
// 0, 1, 2, ... in the order they are added.
//
// A tokenizer vocabulary is a string_dict whose entry number is the token id.
// Every entry carries a float score and a 32-bit value for its user. Look-up
// goes through a chained hash table of 1 << bucket_bits buckets that doubles
// when it would hold more than one entry per two buckets. An optional prefix
// index chains every entry by a hash of its first prefix_len bytes; it is
// built once, after the last addition.
//
// Entry pointers stay valid only until the next addition (the entry array
// moves when it grows); entry numbers stay valid for the dictionary's life.
// One thread at a time; look-ups do not modify the dictionary.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t STRING_DICT_NONE = 0xFFFFFFFFu;  // chain end, empty bucket, not found

struct string_dict_entry {
    uint32_t next;         // next entry in the same bucket chain, STRING_DICT_NONE ends it
    uint32_t prefix_next;  // next entry in the same prefix-index chain
    uint32_t len;          // key length in bytes
    float score;           // for the user
    uint32_t value;        // for the user
    uint8_t* key;          // heap copy of the key followed by one 0 byte
};

struct string_dict {
    string_dict_entry* entries;  // capacity records, the first count in use
    uint64_t count;
    uint64_t capacity;
    uint32_t* buckets;         // n_buckets chain heads
    uint32_t* prefix_buckets;  // chain heads of the prefix index, NULL until it is built
    int32_t n_buckets;         // always 1 << bucket_bits
    int32_t bucket_bits;
    int32_t prefix_len;        // key bytes hashed by the prefix index, 0 until it is built
};

// The key hash: h = 1, then h = h * 263 + byte for each byte (mod 2^32).
uint32_t string_dict_hash(const void* key, uint32_t len, uint32_t h = 1);

string_dict* string_dict_new();
void string_dict_free(string_dict* d);

// Appends an entry holding a copy of the key; its number is the old count.
// With linked == 0 the entry stays out of the bucket chains (look-ups do not
// find it) until the table next grows. The caller sets score and value.
string_dict_entry* string_dict_add(string_dict* d, const void* key, uint32_t len, int linked);

// The entry with this key (the most recently linked one), or NULL.
string_dict_entry* string_dict_find(const string_dict* d, const void* key, uint32_t len);
// Its number, or STRING_DICT_NONE (read as a signed number: -1).
uint32_t string_dict_find_index(const string_dict* d, const void* key, uint32_t len);
// The entry whose key is a immediately followed by b, without joining them.
string_dict_entry* string_dict_find_pair(const string_dict* d, const void* a, uint32_t a_len,
                                         const void* b, uint32_t b_len);
// Bucket number of a key under the current table size.
uint32_t string_dict_bucket(const string_dict* d, const void* key, uint32_t len);
// Chains every entry of at least n bytes by the hash of its first n bytes.
// No entry may be added afterwards.
void string_dict_build_prefix_index(string_dict* d, int32_t n);
