// Fuzzes the vocabulary loader: the input is a vocabulary file, either as
// it is or (most inputs) as the body of a generated header, and every
// tokenizer that loads is used: encoding the input with special markers,
// token texts for ids around the vocabulary's ends, languages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpt2_tokenizer.h"

namespace {

// The first input byte chooses the vocabulary file: with bit 7 set the remaining bytes are the
// file itself, otherwise a generated header, and sometimes a set of starter entries, goes in front
// of them. A failed load must leave an error text. A successful one goes through encoding, token
// lookup and language lookup before it is freed. A broken expectation ends in abort, which the
// fuzzer reports as a crash.
const char* const algos[] = {"gpt2", "llama3"};

// A selector of 0x60 picks "llama3" through bit 5 and adds the languages through bit 6, while the
// kind comes from the whole byte modulo the kind count. The caller repeats that modulo for
// prelude_for, so both must change together.
std::string header_for(uint8_t sel)
{
    int kind = sel % TOKENIZER_KIND_COUNT;
    std::string h = std::string("{\"type\":\"") + tokenizer_kind_names[kind] + "\"";
    if (sel & 0x10)
        h += ",\"normalize\":true";
    h += std::string(",\"word_split_algo\":\"") + algos[(sel >> 5) & 1] + "\"";
    if (sel & 0x40)
        h += ",\"languages\":[[0,\"en\",\"x\",\"y\"],[3,\"de\",\"x\",\"y\"]]";
    return h + "}\n";
}

std::string prelude_for(int kind)
{
    switch (kind) {
    case TOKENIZER_M2M100:
    case TOKENIZER_SPM_BPE:
    case TOKENIZER_SPM_UNIGRAM:
        return "<unk>\t0\n<s>\t0\n</s>\t0\n";
    default: {
        std::string r;
        for (int b = 0; b < 256; b++) {
            // Newline ends an entry and tab separates its fields, so both are written as escapes,
            // and so is the backslash that starts an escape.
            if (b == '\n')
                r += "\\n";
            else if (b == '\t')
                r += "\\t";
            else if (b == '\\')
                r += "\\\\";
            else
                r += static_cast<char>(b);
            r += '\n';
        }
        return r + "</s>\tspecial\n";
    }
    }
}

void use(const text_tokenizer* t, const uint8_t* text, size_t len)
{
    u32_array ids{};
    tokenizer_encode_special(t, &ids, text, len, 1);
    u32_array_free(&ids);
    tokenizer_encode(t, &ids, text, len);
    for (uint64_t i = 0; i < ids.len; i++) {
        // This bound check has to come first, because the id indexes control just below.
        if (ids.data[i] >= static_cast<uint32_t>(t->n_vocab))
            std::abort();
        if (!t->to_model && t->control[ids.data[i]] && static_cast<int32_t>(ids.data[i]) != t->unk_id)
            std::abort();  // plain text gave a control token
    }
    u32_array_free(&ids);
    const char* s;
    for (int32_t id : {-1, 0, 1, 255, 256, t->n_vocab - 1, t->n_vocab, t->n_vocab + 1000}) {
        int n = tokenizer_get_token(t, &s, id);
        if (n < 0 || s[n] != 0)
            std::abort();
    }
    tokenizer_find_language(t, "de");
    tokenizer_get_language_code(t, 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string file;
    if (data[0] & 0x80) {
        file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        int kind = data[0] % TOKENIZER_KIND_COUNT;
        file = header_for(data[0]);
        if (size > 1 && (data[1] & 1))
            file += prelude_for(kind);
        file.append(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    std::string err;
    text_tokenizer* t = tokenizer_try_load_mem(file.data(), file.size(), "fuzz", &err);
    if (!t) {
        if (err.empty())
            std::abort();
        return 0;
    }
    use(t, data + 1, size - 1);
    tokenizer_free(t);
    return 0;
}
