// Fuzzes the grammar compiler and matcher. The input up to its first NUL is
// the grammar text; the bytes after it are a text to match. Checks: the
// compiler ends with a grammar or one error line; a compiled grammar prints;
// feeding the text byte by byte through the sampling state agrees with
// grammar_match, and every byte the filter admits can be accepted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpt2_tokenizer.h"
#include "grammar.h"

namespace {

text_tokenizer* byte_vocab() {
    static text_tokenizer* tok = [] {
        std::string v = "{\"type\":\"gpt2\"}\n";
        for (int b = 0; b < 256; b++) {
            if (b == '\n')
                v += "\\n";
            else if (b == '\t')
                v += "\\t";
            else if (b == '\\')
                v += "\\\\";
            else
                v += static_cast<char>(b);
            v += '\n';
        }
        v += "ab\n\"a\n12\n\xc3\xa9\n<|endoftext|>\n";
        std::string err;
        text_tokenizer* t = tokenizer_try_load_mem(v.data(), v.size(), "fuzz_vocab", &err);
        if (!t) {
            std::fprintf(stderr, "vocabulary: %s\n", err.c_str());
            std::abort();
        }
        return t;
    }();
    return tok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // grammar_dump writes to standard output
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    size_t text_len = nul ? static_cast<size_t>(nul - data) : size;
    std::string text(reinterpret_cast<const char*>(data), text_len);
    std::string input = nul ? std::string(reinterpret_cast<const char*>(nul + 1), size - text_len - 1) : "";
    if (input.size() > 48)
        input.resize(48);

    char err[64];
    compiled_grammar* g = grammar_parse(err, sizeof err, "fuzz", text.c_str());
    if (!g) {
        if (err[0] == '\0' || std::strncmp(err, "fuzz:", 5) != 0 || std::strchr(err, '\n'))
            std::abort();
        return 0;
    }
    if (err[0] != '\0')
        std::abort();
    grammar_dump(g);

    const int32_t budget = 300;
    int whole = grammar_match(g, input.data(), input.size(), budget);

    text_tokenizer* tok = byte_vocab();
    grammar_state* st = grammar_state_new(g, tok, budget);
    std::vector<grammar_candidate> items;
    for (int32_t id = 0; id < tokenizer_get_vocab_size(tok); id++)
        items.push_back({static_cast<uint32_t>(id), 1.0f});
    bool failed = false, dead = false;
    for (size_t i = 0; i <= input.size() && !failed; i++) {
        std::vector<grammar_candidate> kept = items;
        int m = grammar_filter_candidates(st, kept.data(), static_cast<int>(kept.size()));
        if (m < 0) {
            failed = true;
            break;
        }
        if (i == input.size())
            break;
        auto b = static_cast<uint8_t>(input[i]);
        bool admitted = false;
        for (int k = 0; k < m; k++)
            admitted |= kept[static_cast<size_t>(k)].token == b;
        if (!dead && !admitted)
            dead = true;  // the text leaves the grammar here
        if (dead && admitted)
            std::abort();  // nothing is admissible once the text has left it
        if (grammar_accept_token(st, b) < 0) {
            failed = true;
            break;
        }
        if (admitted && st->set.count == 0 && !st->accepting)
            std::abort();  // an admitted byte must leave somewhere to go
    }
    if (!failed && whole >= 0 && whole != (dead ? 0 : st->accepting))
        std::abort();
    grammar_state_free(st);
    grammar_free(g);
    return 0;
}
