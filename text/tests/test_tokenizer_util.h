// Helpers shared by the tokenizer tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpt2_tokenizer.h"

namespace tokenizer_test {

// Builds small vocabularies as text, loads them from memory and runs the tokenizer on strings, so
// that a test can state input and expected ids in a few lines. Text from a helper such as
// byte_lines() goes through load_ok(), which hands back an owning pointer; encode() turns text
// into ids, and decode() joins the tokens of those ids again. The ids and token bytes are copied
// into standard containers, so results outlive the C arrays. Random text draws on a generator that
// the caller owns, so one seed gives one sequence.
struct tokenizer_deleter {
    void operator()(text_tokenizer* t) const { tokenizer_free(t); }
};
using tokenizer_ptr = std::unique_ptr<text_tokenizer, tokenizer_deleter>;

// Reports a failed load twice on purpose: ADD_FAILURE() records the message in the test result but
// lets the code run on, and the exception then ends the test, so the caller gets no null pointer.
inline tokenizer_ptr load_ok(const std::string& v, const char* name = "mem")
{
    std::string err;
    text_tokenizer* t = tokenizer_try_load_mem(v.data(), v.size(), name, &err);
    if (!t) {
        ADD_FAILURE() << "load failed: " << err;
        throw std::runtime_error(err);
    }
    return tokenizer_ptr(t);
}

// A token in the escaped form of vocabulary lines.
inline std::string escape(const std::string& s)
{
    // The backslash has to be escaped too, or a token of a backslash and the letter n would be
    // written just like a line feed.
    std::string r;
    for (char c : s) {
        if (c == '\n')
            r += "\\n";
        else if (c == '\t')
            r += "\\t";
        else if (c == '\\')
            r += "\\\\";
        else
            r += c;
    }
    return r;
}

// The 256 one-byte tokens, byte b as token b.
inline std::string byte_lines()
{
    std::string r;
    // The counter is an int because it has to reach 256. Escaping keeps bytes 9 and 10 from adding
    // a field or a line, so line b stays byte b.
    for (int b = 0; b < 256; b++)
        r += escape(std::string(1, static_cast<char>(b))) + "\n";
    return r;
}

inline std::string whisper_specials()
{
    // The tabs are raw here because they separate the token from its marker, so these lines must
    // not go through escape().
    return "<|startoftranscript|>\tspecial\n<|translate|>\tspecial\n<|transcribe|>\tspecial\n"
           "<|startoflm|>\tspecial\n<|startofprev|>\tspecial\n<|nospeech|>\tspecial\n"
           "<|notimestamps|>\tspecial\n<|0.00|>\tspecial\n";
}

// A small SentencePiece vocabulary with control pieces, byte pieces and
// every character of the control names as an ordinary piece.
inline std::string spm_vocab(const char* type, bool normalize)
{
    std::string v = std::string("{\"type\":\"") + type + "\",\"normalize\":" + (normalize ? "true" : "false") +
                    "}\n<unk>\t0\n<s>\t0\n</s>\t0\n<pad>\t0\n";
    for (int b = 0; b < 256; b++) {
        char hex[16];
        snprintf(hex, sizeof hex, "<0x%02X>\t-60\n", b);
        v += hex;
    }
    // Partial pieces such as "<un" and "</s" let ordinary text be joined to one character short of
    // a control name. The last entry spells its letter as \x61 because a plain a after \x81 would
    // be read as part of the hex escape.
    const char* pieces[] = {"\xe2\x96\x81", "<", "/", "s", ">", "u", "n", "k", "|", "e", "d", "o", "f", "t",
                            "x", "y", "a", "b", "p", "<s", "</", "</s", "<u", "<un", "<unk", "\xe2\x96\x81<",
                            "\xe2\x96\x81</s", "<|", "<|e", "ex", "te", "xt", "|>", "\xe2\x96\x81\x61"};
    // Scores fall in steps of 0.25, which a float holds exactly, from -1 to -9.25 over the 34
    // pieces. No two tie, and all stay above the -60 of the byte pieces.
    float score = -1;
    for (const char* p : pieces) {
        v += std::string(p) + "\t" + std::to_string(score) + "\n";
        score -= 0.25f;
    }
    return v;
}

inline std::vector<uint32_t> encode(const text_tokenizer* t, const std::string& text)
{
    u32_array ids{};
    tokenizer_encode(t, &ids, text.data(), text.size());
    // Copy the ids before the array is freed; the vector then owns them.
    std::vector<uint32_t> r(ids.data, ids.data + ids.len);
    u32_array_free(&ids);
    return r;
}

inline std::vector<uint32_t> encode_special(const text_tokenizer* t, const std::string& text)
{
    u32_array ids{};
    int rc = tokenizer_encode_special(t, &ids, text.data(), text.size(), 1);
    // EXPECT_EQ fits here because ASSERT_EQ cannot be used in a function that returns a value.
    // After a failure the ids stored so far are still returned.
    EXPECT_EQ(rc, 0) << text;
    std::vector<uint32_t> r(ids.data, ids.data + ids.len);
    u32_array_free(&ids);
    return r;
}

inline std::vector<std::string> token_texts(const text_tokenizer* t, const std::vector<uint32_t>& ids)
{
    std::vector<std::string> r;
    for (uint32_t id : ids) {
        const char* s;
        int n = tokenizer_get_token(t, &s, static_cast<int32_t>(id));
        // Passing the length keeps a token that holds a zero byte whole.
        r.emplace_back(s, static_cast<size_t>(n));
    }
    return r;
}

inline std::string decode(const text_tokenizer* t, const std::vector<uint32_t>& ids)
{
    std::string r;
    for (const std::string& s : token_texts(t, ids))
        r += s;
    return r;
}

struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp() overwrites the X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zq_tok_XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (!p)
            throw std::runtime_error("mkdtemp failed");
        path = p;
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

inline void write_file(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool same_tokenizer(const text_tokenizer* a, const text_tokenizer* b)
{
    // Comparing the counts first keeps the loops below within the arrays of both tokenizers.
    bool same = a->kind == b->kind && a->eos_id == b->eos_id && a->unk_id == b->unk_id &&
                a->bos_id == b->bos_id && a->n_vocab == b->n_vocab && a->has_languages == b->has_languages &&
                a->byte_base_id == b->byte_base_id && a->normalize == b->normalize &&
                a->multi_space == b->multi_space && a->word_split_algo == b->word_split_algo &&
                a->n_languages == b->n_languages && a->prompt_format == b->prompt_format &&
                a->sot_id == b->sot_id && a->timestamp_begin_id == b->timestamp_begin_id &&
                a->vocab->count == b->vocab->count && a->dict_len == b->dict_len;
    for (uint64_t i = 0; same && i < a->vocab->count; i++) {
        const string_dict_entry& x = a->vocab->entries[i];
        const string_dict_entry& y = b->vocab->entries[i];
        // Lengths are compared before the bytes, so memcmp() reads no further than either key.
        // Entries are matched by index: the same tokens in another order count as different.
        same = x.len == y.len && std::memcmp(x.key, y.key, x.len) == 0 && x.value == y.value &&
               x.score == y.score && a->control[i] == b->control[i];
    }
    for (int i = 0; same && i < a->n_languages; i++)
        same = a->languages[i].id == b->languages[i].id && std::strcmp(a->languages[i].code, b->languages[i].code) == 0;
    return same;
}

// Random valid UTF-8 mixing ASCII words, white space runs, digits,
// punctuation and characters of 2, 3 and 4 bytes.
inline std::string random_utf8(std::mt19937& rng, int n_chars)
{
    // The space is listed three times to make runs of white space likely.
    static const uint32_t pool[] = {' ', ' ', ' ', '\n', '\t', '\r', '\'', '!', '.', '0', '7', 0xA0, 0xE9, 0x3B1,
                                    0x416, 0x5D0, 0x627, 0x2581, 0x3000, 0x4E2D, 0xFDD0, 0xFB01, 0x1F600, 0x10FFFF};
    std::string s;
    for (int i = 0; i < n_chars; i++) {
        uint32_t r = rng() % 100;
        uint32_t c;
        // Of 100 draws about 50 give common letters, 30 the pool, 10 the range 0x20 to 0x7F and 10
        // any code point.
        if (r < 50)
            c = static_cast<uint32_t>("ehlo tsaHTWd'"[rng() % 13]);
        else if (r < 80)
            c = pool[rng() % (sizeof pool / sizeof pool[0])];
        else if (r < 90)
            c = 0x20 + rng() % 0x60;
        else {
            // Surrogates, 0xD800 to 0xDFFF, have no valid UTF-8 form, so they are drawn again.
            do
                c = rng() % 0x110000;
            while (c >= 0xD800 && c < 0xE000);
        }
        char buf[8];
        int n = utf8_encode_char(buf, c);
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

}  // namespace tokenizer_test
