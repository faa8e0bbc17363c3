// Fuzzes the encoders: the first byte selects one of several tokenizers
// (every kind and word rule, with merges learned from a sample text) and
// whether special markers are parsed; the rest is the text. Checks: ids are
// in range, plain text gives no control token, and the byte-level kinds give
// back the text (decoding is the concatenation of the token texts).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpt2_tokenizer.h"

namespace {

// Builds a fixed set of small tokenizers from an embedded text and runs each fuzz input through
// one of them. learn_merges turns the sample into byte-pair merges, gpt2_vocab and spm_vocab write
// those merges as vocabulary text in two line formats, and tokenizers() loads that text under each
// header. The entry point encodes the input, walks the ids and rebuilds the text, aborting on a
// broken rule so that the fuzzer reports the input.
const char sample[] =
    "Once upon a time there was a little girl named Lily. She loved to play outside in the park with her "
    "friends. It's a sunny day, isn't it? They'll run and jump; we'd say they're happy. 12345 678 9. "
    "Der schnelle braune Fuchs springt über den faulen Hund. Le cœur a ses raisons. Съешь же ещё этих "
    "мягких французских булок. def main(): return 0 if x == 1 else -1 # comment\n\tindent  two  spaces";

// left is the byte length of the first half, so token can be split again: "t" + "he" gives "the"
// with left 1.
struct merge {
    std::string token;
    size_t left;
};

// A small byte-pair training over the sample's words.
std::vector<merge> learn_merges(int n)
{
    std::vector<std::vector<std::string>> words;
    std::string w;
    // The loop has no end condition because the terminating 0 must still flush the last word
    // before the break.
    for (const char* p = sample;; p++) {
        if (*p == ' ' || *p == 0) {
            if (!w.empty()) {
                std::vector<std::string> sym;
                // Each word gets a leading space and is cut into single bytes, so merges can start
                // with a space and multi-byte characters begin as separate bytes.
                for (char c : " " + w)
                    sym.emplace_back(1, c);
                words.push_back(sym);
            }
            w.clear();
            if (!*p)
                break;
        } else {
            w += *p;
        }
    }
    std::vector<merge> merges;
    for (int m = 0; m < n; m++) {
        // Pairs are recounted every round, since the previous merge changed the symbols.
        std::map<std::pair<std::string, std::string>, int> count;
        for (auto& s : words)
            for (size_t i = 0; i + 1 < s.size(); i++)
                count[{s[i], s[i + 1]}]++;
        if (count.empty())
            break;
        auto best = count.begin();
        // The strict comparison leaves ties with the first pair in map order, so the merges are
        // the same on every run.
        for (auto it = count.begin(); it != count.end(); ++it)
            if (it->second > best->second)
                best = it;
        auto [a, b] = best->first;
        merges.push_back({a + b, a.size()});
        for (auto& s : words)
            for (size_t i = 0; i + 1 < s.size(); i++)
                if (s[i] == a && s[i + 1] == b) {
                    // The merged symbol stays at i and the scan moves past it, so a, a, a becomes
                    // aa, a within this round.
                    s[i] = a + b;
                    s.erase(s.begin() + static_cast<ptrdiff_t>(i) + 1);
                }
    }
    return merges;
}

// Newline ends a vocabulary line and tab separates its fields, so both must be escaped inside a
// token, as must the backslash itself.
std::string escape(const std::string& s)
{
    std::string r;
    for (char c : s)
        r += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : std::string(1, c);
    return r;
}

std::string gpt2_vocab(const char* header, const std::vector<merge>& merges)
{
    std::string v = std::string(header) + "\n";
    for (int b = 0; b < 256; b++)
        v += escape(std::string(1, static_cast<char>(b))) + "\n";
    v += "<|endoftext|>\tspecial\n<s>\tspecial\n<|startoftranscript|>\tspecial\n<|translate|>\tspecial\n"
         "<|transcribe|>\tspecial\n<|startoflm|>\tspecial\n<|startofprev|>\tspecial\n<|nospeech|>\tspecial\n"
         "<|notimestamps|>\tspecial\n<|0.00|>\tspecial\n";
    // left counts raw bytes, not escaped ones: a newline merged with a tab is written as four
    // characters but keeps left 1.
    for (const merge& m : merges)
        v += escape(m.token) + "\t" + std::to_string(m.left) + "\n";
    return v;
}

std::string spm_vocab(const char* header, const std::vector<merge>& merges)
{
    std::string v = std::string(header) + "\n<unk>\t0\n<s>\t0\n</s>\t0\n";
    for (int b = 0; b < 256; b++) {
        char hex[16];
        snprintf(hex, sizeof hex, "<0x%02X>\t0\n", b);
        v += hex;
    }
    std::map<std::string, bool> seen;
    // This format is written without escaping, so newline and tab get no line of their own here.
    // Bytes from 0x80 up are skipped too, being only parts of characters; the <0xHH> lines above
    // cover all of these.
    for (const char* p = sample; *p; p++)
        if (static_cast<uint8_t>(*p) < 0x80 && *p != '\n' && *p != '\t' && !seen[std::string(1, *p)]) {
            seen[std::string(1, *p)] = true;
            v += (*p == ' ' ? std::string("\xe2\x96\x81") : std::string(1, *p)) + "\t-5\n";
        }
    float score = -6;
    for (const merge& m : merges) {
        if (m.token.find_first_of("\n\t") != std::string::npos)
            continue;
        std::string piece;
        for (char c : m.token)
            piece += c == ' ' ? std::string("\xe2\x96\x81") : std::string(1, c);
        v += piece + "\t" + std::to_string(score) + "\n";
        // Earlier merges score higher: -6, then about -6.01, and so on, all below the -5 of single
        // characters. A merge skipped above does not lower the score.
        score -= 0.01f;
    }
    return v;
}

struct deleter {
    void operator()(text_tokenizer* t) const { tokenizer_free(t); }
};

std::vector<std::unique_ptr<text_tokenizer, deleter>>& tokenizers()
{
    // Built on the first call and reused for later inputs. The order matters: the entry point
    // picks by index, so reordering the headers changes which tokenizer a saved input reaches.
    static std::vector<std::unique_ptr<text_tokenizer, deleter>> all = [] {
        std::vector<merge> merges = learn_merges(250);
        const char* gpt2_headers[] = {
            "{\"type\":\"gpt2\"}", "{\"type\":\"gpt2\",\"word_split_algo\":\"llama3\"}", "{\"type\":\"whisper\"}",
            "{\"type\":\"codegen\"}", "{\"type\":\"pile\"}", "{\"type\":\"falcon\"}", "{\"type\":\"clip\"}",
        };
        const char* spm_headers[] = {
            "{\"type\":\"spm_bpe\"}", "{\"type\":\"spm_bpe\",\"normalize\":true}",
            "{\"type\":\"spm_unigram\"}", "{\"type\":\"spm_unigram\",\"normalize\":true}", "{\"type\":\"m2m100\"}",
        };
        std::vector<std::unique_ptr<text_tokenizer, deleter>> r;
        for (const char* h : gpt2_headers) {
            std::string v = gpt2_vocab(h, merges);
            r.emplace_back(tokenizer_load_mem(v.data(), v.size(), h));
        }
        for (const char* h : spm_headers) {
            std::string v = spm_vocab(h, merges);
            r.emplace_back(tokenizer_load_mem(v.data(), v.size(), h));
        }
        return r;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    auto& all = tokenizers();
    // One byte serves both choices: with 12 tokenizers, 0x85 (133) picks index 1 and its high bit
    // turns marker parsing on, while 0x01 picks the same one with parsing off.
    const text_tokenizer* t = all[data[0] % all.size()].get();
    bool parse = data[0] & 0x80;
    u32_array ids{};
    int rc = tokenizer_encode_special(t, &ids, data + 1, size - 1, parse);
    if (!parse && rc != 0)
        std::abort();
    std::string back;
    for (uint64_t i = 0; i < ids.len; i++) {
        uint32_t id = ids.data[i];
        // This range check must come before control[id] is read below.
        if (id >= static_cast<uint32_t>(t->n_vocab))
            std::abort();
        // unk_id is exempt, so plain text may yield it even when it is flagged as control.
        if (!parse && t->control[id] && static_cast<int32_t>(id) != t->unk_id)
            std::abort();  // plain text gave a control token
        const char* s;
        int n = tokenizer_get_token(t, &s, static_cast<int32_t>(id));
        // Appending by length keeps 0 bytes inside a token, which the final comparison needs.
        back.append(s, static_cast<size_t>(n));
    }
    u32_array_free(&ids);
    // The remaining kinds are left out of the round-trip check; for them only the return code and
    // the id checks apply.
    bool byte_level = t->kind == TOKENIZER_GPT2 || t->kind == TOKENIZER_WHISPER || t->kind == TOKENIZER_CODEGEN ||
                      t->kind == TOKENIZER_PILE || t->kind == TOKENIZER_FALCON;
    if (!parse && byte_level && back != std::string(reinterpret_cast<const char*>(data + 1), size - 1))
        std::abort();  // decoding must give the text back
    return 0;
}
