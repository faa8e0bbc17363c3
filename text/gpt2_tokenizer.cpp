/*
 * Turns text into token ids and back for several tokenizer formats held in one text_tokenizer.
 * Loading reads a one-line JSON header, then one vocabulary entry per line, then settles the
 * special ids, optional id map and control flags that encoding relies on. Encoding branches on the
 * kind: byte-level kinds cut text into words and merge bytes within them, while SentencePiece
 * kinds optionally normalize and then use pair merging or a best-score search. Ids inside the
 * encoders are vocabulary indexes; where an id map is loaded they are translated at the end, and
 * token look-up by id translates them back. Load errors travel as a thrown load_error, which the
 * loading functions turn into a message or an exit.
 */
#include "gpt2_tokenizer.h"

#include <algorithm>
#include <functional>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glyphtab.h"
#include "json.h"
#include "sysutil.h"

// load() stores the index of the matching name as the kind, so the order here has to follow the
// TOKENIZER_* constants.
const char* const tokenizer_kind_names[TOKENIZER_KIND_COUNT] = {
    "gpt2", "megatron", "pile", "m2m100", "clip", "codegen",
    "opt", "spm_bpe", "falcon", "spm_unigram", "whisper",
};

namespace {

// Stored as an entry's value when its line gives no split number; bpe_word then accepts the token
// from any pair of neighbours.
constexpr uint32_t ANY_SPLIT = 0xFFFFFFFFu;
// Fills the id map slots that have no counterpart; encoding turns it into the unknown token, while
// a named special token with it is an error.
constexpr uint32_t UNMAPPED = 0xFFFFFFFFu;
// Line limits count bytes without the newline; a longer line fails the load.
constexpr int GPT2_LINE_MAX = 1022;
constexpr int SPM_LINE_MAX = 4094;
// Measured in bytes before the three-byte word markers shrink to spaces.
constexpr int SPM_PIECE_MAX = 1024;
// spm_unigram looks up pieces of 1 to 4 bytes directly and finds longer ones through buckets keyed
// by their first 5 bytes.
constexpr int UNIGRAM_PREFIX_LEN = 5;
// Replaces the file's score for byte pieces, low enough that a path through ordinary pieces
// normally beats one through bytes.
constexpr float UNIGRAM_BYTE_SCORE = -1000.0f;
constexpr uint32_t MEGATRON_EOT = 50256;   // vocabulary id of model ids 0..3
constexpr uint32_t FAIRSEQ_UNK = 3;        // model id of the unknown token
constexpr int32_t M2M100_N_VOCAB = 128112;
// encode_to replaces higher ids coming from plain text with the unknown token, although n_vocab
// reaches further.
constexpr uint32_t M2M100_LAST_PIECE = 128003;

// The caller's pointer is kept, not a copy, so the string must stay alive while paths are built
// from it. Null means the current directory.
const char* exe_path = nullptr;

// A load error: the whole message line, without its newline.
struct load_error {
    std::string line;
};

// Messages longer than the buffer are cut. Since this throws, anything the caller holds needs an
// owning object or has to be released beforehand.
[[noreturn]] void fail(const char* fmt, ...) ZQ_PRINTF(1, 2);
[[noreturn]] void fail(const char* fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw load_error{buf};
}

// Frees a half-built tokenizer when load() throws. That works because the struct starts zeroed, so
// members not reached yet are null.
struct tokenizer_deleter {
    void operator()(text_tokenizer* t) const { tokenizer_free(t); }
};
using tokenizer_ptr = std::unique_ptr<text_tokenizer, tokenizer_deleter>;

// Keeps the header alive for the whole of load() and frees it on both normal return and a throw.
struct json_holder {
    json_value v{};
    ~json_holder() { json_free(v); }
};

// Reports a property reader's error value as "<name>: <message>".
void check_reader(json_value r, const char* name)
{
    // The message is copied before its value is freed, because fail() does not come back to free
    // it afterwards.
    if (json_is_error(r)) {
        std::string msg = json_error_message(r);
        json_free(r);
        fail("%s: %s", name, msg.c_str());
    }
}

uint32_t vocab_count(const text_tokenizer* t) { return static_cast<uint32_t>(t->vocab->count); }

// Unlike find_text_id this also finds control tokens. Callers read a negative result as not found,
// so STRING_DICT_NONE must have its top bit set.
int32_t find_id(const text_tokenizer* t, std::string_view s)
{
    return static_cast<int32_t>(
        string_dict_find_index(t->vocab, s.data(), static_cast<uint32_t>(s.size())));
}

// Usable only while loading, where the load_error it throws is caught.
int32_t require_token(const text_tokenizer* t, const char* s)
{
    int32_t id = find_id(t, s);
    if (id < 0)
        fail("Token '%s' not found", s);
    return id;
}

// Ids outside the vocabulary are ignored, so an optional look-up that gave -1 can be passed
// straight in. The m2m100 kind also needs this: its fixed n_vocab may admit language ids beyond
// the entries in the file.
void mark_control(text_tokenizer* t, int32_t id)
{
    if (id >= 0 && static_cast<uint32_t>(id) < vocab_count(t))
        t->control[id] = 1;
}

// Look-up of a whole piece of text; control tokens are never matched.
int32_t find_text_id(const text_tokenizer* t, const void* p, size_t n)
{
    // Treating control tokens as missing keeps text that merely spells "</s>" from producing the
    // end token. The control array must already exist, so load() allocates it before any call.
    uint32_t id = string_dict_find_index(t->vocab, p, static_cast<uint32_t>(n));
    if (id == STRING_DICT_NONE || t->control[id])
        return -1;
    return static_cast<int32_t>(id);
}

// ---------------------------------------------------------------------------
// Body readers.

struct line_reader {
    const char* p;
    const char* end;
    // Counts body lines from 1; the header line is not included.
    int line_no = 0;

    // Next line into [*b, *e); false at the end of the data or at an empty line.
    bool next(const char** b, const char** e, int max_len)
    {
        // The returned range points into the data and excludes the newline. A last line without a
        // newline is still delivered, since end then stands in for it.
        if (p >= end)
            return false;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* le = nl ? nl : end;
        // An empty line ends the body, so whatever follows it is left unread.
        if (le == p)
            return false;
        line_no++;
        if (le - p > max_len)
            fail("Line too long");
        *b = p;
        *e = le;
        p = nl ? nl + 1 : end;
        return true;
    }
};

// A line is a token, then optionally a tab and either "special" or the length of the left part it
// is merged from. For example, "hello", a tab and 3 means that "hel" and "lo" may join. One flag
// per line goes into special, which load() later indexes by entry id.
void read_gpt2_body(text_tokenizer* t, line_reader& lr, const char* name, std::vector<uint8_t>& special)
{
    const char *b, *e;
    std::string tok;
    while (lr.next(&b, &e, GPT2_LINE_MAX)) {
        tok.clear();
        const char* q = b;
        // The first raw tab ends the token, so a tab inside a token has to be written as \t, and
        // likewise a newline as \n.
        for (; q < e && *q != '\t'; q++) {
            if (*q != '\\') {
                tok.push_back(*q);
                continue;
            }
            // Catches a backslash that is the last byte of the line, before the switch would read
            // past it.
            if (++q == e)
                fail("%s:%d: invalid escape", name, lr.line_no);
            switch (*q) {
            case 'n': tok.push_back('\n'); break;
            case 't': tok.push_back('\t'); break;
            case '\\': tok.push_back('\\'); break;
            default: fail("%s:%d: invalid escape", name, lr.line_no);
            }
        }
        // Tokens without a number, special ones included, keep this value.
        uint32_t split = ANY_SPLIT;
        bool is_special = false;
        if (q < e) {
            std::string rest(q + 1, e);
            if (rest == "special") {
                is_special = true;
            } else {
                char* endp;
                // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; any character
                // left over is an error.
                unsigned long v = std::strtoul(rest.c_str(), &endp, 0);
                if (*endp != 0)
                    fail("%s:%d: invalid word syntax", name, lr.line_no);
                split = static_cast<uint32_t>(v);
            }
        }
        // The final 1 links the entry for look-up, in contrast to the runs added by append_runs.
        string_dict_entry* ent = string_dict_add(t->vocab, tok.data(), static_cast<uint32_t>(tok.size()), 1);
        ent->value = split;
        special.push_back(is_special);
    }
}

// Each word marker U+2581 becomes a space, in one pass.
void replace_word_marker(std::string& s)
{
    static const char marker[] = "\xe2\x96\x81";
    // The write position cannot pass the read position, because three bytes become one. A marker
    // followed by "the" shrinks from 6 bytes to the 4 of " the". Near the end, compare() sees
    // fewer than three bytes and simply finds no match.
    size_t to = 0;
    for (size_t from = 0; from < s.size(); to++) {
        if (s.compare(from, 3, marker) == 0) {
            s[to] = ' ';
            from += 3;
        } else {
            s[to] = s[from++];
        }
    }
    s.resize(to);
}

// A line is a piece, a tab and a score. Byte pieces are written in the form <0x0A> and stored as
// that single raw byte, so they share the vocabulary with ordinary text pieces.
void read_spm_body(text_tokenizer* t, line_reader& lr, const char* name, bool unigram)
{
    const char *b, *e;
    while (lr.next(&b, &e, SPM_LINE_MAX)) {
        // The copy supplies the terminating zero that strtoul and strtod need, as the raw data has
        // none after a line.
        std::string line(b, e);
        std::string piece;
        float score;
        if (line.compare(0, 3, "<0x") == 0) {
            char* endp;
            unsigned long v = std::strtoul(line.c_str() + 3, &endp, 16);
            // endp[1] is read only after endp[0] proved to be '>', which keeps the test within the
            // terminated string.
            if (endp[0] != '>' || endp[1] != '\t')
                fail("%s:%d:invalid byte piece syntax", name, lr.line_no);
            piece.assign(1, static_cast<char>(v & 0xFF));
            // In a unigram vocabulary the score written in the file is ignored for byte pieces.
            score = unigram ? UNIGRAM_BYTE_SCORE : static_cast<float>(std::strtod(endp + 2, nullptr));
        } else {
            size_t tab = line.find('\t');
            if (tab == std::string::npos)
                fail("%s:%d: invalid word syntax", name, lr.line_no);
            // Checked on the piece as written, before its markers are replaced.
            if (tab > SPM_PIECE_MAX)
                fail("%s:%d: word too long", name, lr.line_no);
            piece = line.substr(0, tab);
            score = static_cast<float>(std::strtod(line.c_str() + tab + 1, nullptr));
            replace_word_marker(piece);
        }
        string_dict_entry* ent = string_dict_add(t->vocab, piece.data(), static_cast<uint32_t>(piece.size()), 1);
        // spm_unigram adds these scores along a path; spm_bpe_word uses them to choose which pair
        // merges first.
        ent->score = score;
    }
}

// byte_base_id: the piece <0x00>; when present, the 256 byte pieces must
// follow each other so that byte b is byte_base_id + b.
void find_byte_pieces(text_tokenizer* t, const char* name)
{
    char zero = 0;
    // The length is given explicitly, because a zero byte passed as a C string would be an empty
    // key.
    t->byte_base_id = find_id(t, std::string_view(&zero, 1));
    if (t->byte_base_id < 0)
        return;
    // The sum is taken in 64 bits and checked first, so the loop cannot index beyond the last
    // entry. Later code can then compute a byte's id by addition alone.
    bool ok = static_cast<uint64_t>(t->byte_base_id) + 256 <= t->vocab->count;
    for (int b = 0; ok && b < 256; b++) {
        const string_dict_entry& e = t->vocab->entries[t->byte_base_id + b];
        ok = e.len == 1 && e.key[0] == b;
    }
    if (!ok)
        fail("%s: byte pieces <0x00> to <0xFF> must be 256 consecutive pieces", name);
}

// ---------------------------------------------------------------------------
// The id map file of the megatron and opt kinds.

void load_id_map(text_tokenizer* t, int32_t dict_len)
{
    char path[1024];
    // The path function returns the full length it needed, so a result of at least the buffer size
    // means the path was cut.
    if (tokenizer_exe_relative_path(path, sizeof path, "tokenizer/megatron_dict.txt") >= static_cast<int>(sizeof path))
        fail("program path too long");
    FILE* f = std::fopen(path, "r");
    if (!f)
        fail("%s: %s", path, std::strerror(errno));
    // Stored in the tokenizer at once, as are the tables below, so tokenizer_free releases them if
    // a later step throws.
    t->id_map_file = mem_clone_terminated(path, std::strlen(path));
    t->dict_len = dict_len;
    t->to_model = static_cast<uint32_t*>(realloc_or_exit(nullptr, sizeof(uint32_t) * dict_len));
    t->to_gpt2 = static_cast<uint32_t*>(realloc_or_exit(nullptr, sizeof(uint32_t) * dict_len));
    std::fill(t->to_model, t->to_model + dict_len, UNMAPPED);
    std::fill(t->to_gpt2, t->to_gpt2 + dict_len, UNMAPPED);
    // These four model ids share one vocabulary id; in the other direction that id starts out as
    // 3.
    for (int k = 0; k < 4; k++)
        t->to_gpt2[k] = MEGATRON_EOT;
    uint32_t n_tokens = vocab_count(t);
    // The id is used as an index into both the vocabulary and to_model, so it must lie inside both
    // before the table is written.
    bool ok = MEGATRON_EOT < n_tokens && MEGATRON_EOT < static_cast<uint32_t>(dict_len);
    if (ok)
        t->to_model[MEGATRON_EOT] = 3;
    // Errors inside the loop are collected here instead of thrown, so the file is closed first.
    std::string err;
    char line[512];
    int k = 4;
    int line_no = 0;
    while (ok && k < dict_len) {
        if (!std::fgets(line, sizeof line, f))
            break;
        line_no++;
        unsigned long g;
        // A line beginning with 'm' has no vocabulary id of its own and shares the end-of-text
        // entry.
        if (line[0] == 'm') {
            g = MEGATRON_EOT;
        } else if (line[0] >= '0' && line[0] <= '9') {
            g = std::strtoul(line, nullptr, 0);
        } else {
            err = std::string(path) + ":" + std::to_string(line_no) + ": vocabulary id expected";
            break;
        }
        // The id indexes the vocabulary and also to_model, which has dict_len slots, so the
        // smaller of the two sizes is the limit.
        if (g >= n_tokens || g >= static_cast<unsigned long>(dict_len)) {
            err = std::string(path) + ":" + std::to_string(line_no) + ": vocabulary id " +
                  std::to_string(g) + " out of range";
            break;
        }
        t->to_gpt2[k] = static_cast<uint32_t>(g);
        // When several lines name the same vocabulary id, the last one wins here, while to_gpt2
        // keeps an entry for each.
        t->to_model[g] = static_cast<uint32_t>(k);
        k++;
        // A line longer than the buffer continues in the next read: skip it.
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
        }
    }
    // Closed before any of the failures below can throw.
    std::fclose(f);
    if (!ok)
        fail("%s: the vocabulary has no token %u for the id map", path, MEGATRON_EOT);
    if (!err.empty())
        throw load_error{err};
    // k began at 4, so k - 4 is the number of lines accepted. A file that is too short fails;
    // surplus lines are not read.
    if (k < dict_len)
        fail("%s: %d lines, %d needed", path, k - 4, dict_len - 4);
    // Done after the loop so that it overrides what the file gave for these two ids.
    if (t->kind == TOKENIZER_MEGATRON) {
        if (198 >= n_tokens)
            fail("%s: the vocabulary has no token 198 for the id map", path);
        t->to_gpt2[2] = 198;
        t->to_model[198] = 2;
    }
}

// Whitespace runs appended unlinked after the file's tokens.
void append_runs(text_tokenizer* t, char c, int longest)
{
    for (int n = longest; n >= 2; n--) {
        std::string run(static_cast<size_t>(n), c);
        string_dict_add(t->vocab, run.data(), static_cast<uint32_t>(n), 0);
    }
}

// bpe_word starts from one token per byte and asserts that it exists, so a gap has to be found at
// load time. The falcon and pile kinds fall back to the space token for a missing byte, so for
// them the space alone is required. The control flags must be final by now.
void check_byte_tokens(const text_tokenizer* t, const char* name)
{
    bool space_only = t->kind == TOKENIZER_FALCON || t->kind == TOKENIZER_PILE;
    for (int b = space_only ? ' ' : 0; b < 256; b++) {
        char c = static_cast<char>(b);
        if (find_text_id(t, &c, 1) < 0)
            fail("%s: no token for the byte 0x%02x", name, b);
        if (space_only)
            break;
    }
}

// Fills the tokenizer in a fixed order: header options, body, control array, special ids, then
// range checks. The kind must be known before the body, as it picks the line format, and n_vocab
// before language ids can be checked.
text_tokenizer* load(const void* data, size_t len, const char* name)
{
    const char* text = static_cast<const char*>(data);
    // With zero length the pointer is not touched, so it may be null.
    const char* nl = len ? static_cast<const char*>(std::memchr(text, '\n', len)) : nullptr;
    if (len == 0 || text[0] != '{' || !nl)
        fail("%s: missing JSON header", name);

    // Zeroed memory makes the unset pointers null, which tokenizer_free depends on when a failure
    // ends loading early.
    tokenizer_ptr tp(static_cast<text_tokenizer*>(alloc_zeroed(sizeof(text_tokenizer))));
    text_tokenizer* t = tp.get();
    json_holder hdr;
    {
        std::string header(text, nl);
        hdr.v = json_parse(header.c_str());
        if (json_is_error(hdr.v))
            fail("%s: %s", name, json_error_message(hdr.v));
    }
    const char* type;
    check_reader(json_read_string(&type, hdr.v, "type"), name);
    // "llama" is accepted as another name for spm_bpe; the error message below still shows the
    // name as given.
    std::string_view type_sv = std::strcmp(type, "llama") == 0 ? "spm_bpe" : type;
    t->kind = -1;
    for (int k = 0; k < TOKENIZER_KIND_COUNT; k++)
        if (type_sv == tokenizer_kind_names[k])
            t->kind = k;
    if (t->kind < 0)
        fail("%s: unknown tokenizer type: '%s'", name, type);
    check_reader(json_read_bool_opt(&t->normalize, hdr.v, "normalize", 0), name);

    // Full 64-bit ids are kept because the tokenizer's field holds 32 bits: a huge id must be
    // rejected by its real value, and the limit n_vocab is unknown until the body has been read.
    std::vector<int64_t> language_ids;
    json_value langs = json_get_property(hdr.v, "languages");
    if (!json_is_undefined(langs)) {
        int m = json_array_length(langs);
        if (m < 0)
            fail("%s: languages: array expected", name);
        t->n_languages = m;
        // The extra element keeps the size above zero for an empty list. Zeroed entries have null
        // strings, so an array left half filled by an error can still be freed.
        t->languages = static_cast<tokenizer_language*>(alloc_zeroed(mul_size_or_exit(static_cast<size_t>(m) + 1, sizeof(tokenizer_language))));
        t->has_languages = 1;
        for (int i = 0; i < m; i++) {
            json_value el = json_array_item(langs, static_cast<uint32_t>(i));
            int n = json_array_length(el);
            if (n < 0)
                fail("%s: languages[%d]: array expected", name, i);
            if (n < 4)
                fail("%s: languages[%d]: too few elements", name, i);
            int64_t id = json_to_int64(json_array_item(el, 0));
            language_ids.push_back(id);
            tokenizer_language& l = t->languages[i];
            l.id = static_cast<int32_t>(id);
            // All three strings are checked before the first is cloned.
            const char* s[3];
            for (int j = 0; j < 3; j++) {
                s[j] = json_string_chars(json_array_item(el, static_cast<uint32_t>(j + 1)));
                if (!s[j])
                    fail("%s: languages[%d]: invalid syntax", name, i);
            }
            // Cloned because the header they come from is freed when load() returns.
            l.code = mem_clone_terminated(s[0], std::strlen(s[0]));
            l.str2 = mem_clone_terminated(s[1], std::strlen(s[1]));
            l.str3 = mem_clone_terminated(s[2], std::strlen(s[2]));
        }
    }
    check_reader(json_read_enum_opt(&t->prompt_format, hdr.v, "prompt_format", 0, "default", 0,
                                    "m2m100", 1, "madlad400", 2, static_cast<const char*>(nullptr)),
                 name);
    // The clip kind replaces this choice with its own splitter further down.
    check_reader(json_read_enum_opt(&t->word_split_algo, hdr.v, "word_split_algo", 0, "gpt2", 0,
                                    "llama3", 2, static_cast<const char*>(nullptr)),
                 name);
    t->vocab = string_dict_new();
    // Zero is a valid id, so the zeroed struct is not enough to express "none"; these are set to
    // -1.
    t->bos_id = -1;
    t->unk_id = -1;
    t->byte_base_id = -1;

    line_reader lr{nl + 1, text + len};
    std::vector<uint8_t> special;
    bool spm = t->kind == TOKENIZER_M2M100 || t->kind == TOKENIZER_SPM_BPE || t->kind == TOKENIZER_SPM_UNIGRAM;
    if (spm) {
        read_spm_body(t, lr, name, t->kind == TOKENIZER_SPM_UNIGRAM);
        // Sized by the entry count, so it has to come after the body, and before mark_control or
        // find_text_id can be used.
        t->control = static_cast<uint8_t*>(alloc_zeroed(t->vocab->count + 1));
        t->n_vocab = static_cast<int32_t>(t->vocab->count);
        t->eos_id = require_token(t, "</s>");
        t->unk_id = find_id(t, "<unk>");
        find_byte_pieces(t, name);
        // With normalization, spm_bpe_word replaces unknown characters by <unk>, which the spm_bpe
        // case below therefore requires even if byte pieces exist.
        bool normalized = t->normalize || t->kind == TOKENIZER_M2M100;
        switch (t->kind) {
        case TOKENIZER_M2M100:
            // The fixed size replaces the entry count set above, so ids may exceed the entries in
            // the file.
            t->n_vocab = M2M100_N_VOCAB;
            t->unk_id = require_token(t, "<unk>");
            t->bos_id = 0;
            mark_control(t, find_id(t, "<s>"));
            break;
        case TOKENIZER_SPM_UNIGRAM:
            // Built once all pieces are in; spm_unigram walks these buckets.
            string_dict_build_prefix_index(t->vocab, UNIGRAM_PREFIX_LEN);
            // Without <unk> or byte pieces there would be no id for text the vocabulary lacks. The
            // look-up has already failed, so this call just raises the usual error.
            if (t->unk_id < 0 && t->byte_base_id < 0)
                require_token(t, "<unk>");
            t->bos_id = 0;
            mark_control(t, find_id(t, "<s>"));
            break;
        default:  // spm_bpe
            t->bos_id = require_token(t, "<s>");
            if (t->unk_id < 0 && (normalized || t->byte_base_id < 0))
                require_token(t, "<unk>");
            // Tells spm_bpe to keep several leading spaces with their word, as they can merge into
            // a piece.
            t->multi_space = find_id(t, "  ") >= 0;
            break;
        }
        // Marking the end, start, unknown and padding tokens keeps them from being matched in
        // ordinary text.
        mark_control(t, t->eos_id);
        if (t->kind == TOKENIZER_SPM_BPE)
            mark_control(t, t->bos_id);
        mark_control(t, t->unk_id);
        mark_control(t, find_id(t, "<pad>"));
    } else {
        read_gpt2_body(t, lr, name, special);
        uint32_t n_file = vocab_count(t);
        if (t->kind == TOKENIZER_PILE) {
            // Recorded before the runs are added, as the id of the first one.
            t->space_run_base = static_cast<int32_t>(n_file);
            append_runs(t, ' ', 24);
        } else if (t->kind == TOKENIZER_CODEGEN) {
            t->space_run_base = static_cast<int32_t>(n_file);
            // Spaces must precede tabs: encode_byte_level reaches the tabs by skipping the 30
            // space runs of lengths 31 down to 2.
            append_runs(t, ' ', 31);
            append_runs(t, '\t', 9);
        }
        // Allocated after the runs so that they have slots too; the loop copies flags just for the
        // tokens from the file and leaves the runs at zero.
        t->control = static_cast<uint8_t*>(alloc_zeroed(t->vocab->count + 1));
        for (uint32_t i = 0; i < n_file; i++)
            t->control[i] = special[i];
        if (t->kind == TOKENIZER_CLIP)
            t->word_split_algo = WORD_SPLIT_CLIP;
        int32_t eot = find_id(t, "<|endoftext|>");
        if (eot < 0)
            eot = find_id(t, "</s>");
        t->bos_id = find_id(t, "<s>");
        // Marked while eot and bos_id are still vocabulary ids. The mapped kinds overwrite bos_id
        // with a model id below, which would mark a different entry.
        mark_control(t, eot);
        mark_control(t, t->bos_id);
        if (t->kind == TOKENIZER_MEGATRON || t->kind == TOKENIZER_OPT) {
            load_id_map(t, t->kind == TOKENIZER_MEGATRON ? 51200 : 50272);
            t->n_vocab = t->dict_len;
            // For the mapped kinds the start, end and unknown ids are model ids, as the encoder
            // outputs them, not vocabulary indexes.
            t->eos_id = t->kind == TOKENIZER_MEGATRON ? 1 : 2;
            t->bos_id = 0;
            t->unk_id = 0;
        } else {
            t->n_vocab = static_cast<int32_t>(t->vocab->count);
            // If neither name of the end token was found, require_token fails the load.
            t->eos_id = eot >= 0 ? eot : require_token(t, "</s>");
            t->unk_id = 0;
            if (t->kind == TOKENIZER_WHISPER) {
                int32_t* ids[] = {&t->sot_id, &t->translate_id, &t->transcribe_id, &t->startoflm_id,
                                  &t->startofprev_id, &t->nospeech_id, &t->notimestamps_id,
                                  &t->timestamp_begin_id};
                const char* names[] = {"<|startoftranscript|>", "<|translate|>", "<|transcribe|>",
                                       "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                                       "<|notimestamps|>", "<|0.00|>"};
                // The two arrays run in parallel; a missing token fails the load, and those found
                // are also shut out of plain text.
                for (int i = 0; i < 8; i++) {
                    *ids[i] = require_token(t, names[i]);
                    mark_control(t, *ids[i]);
                }
            }
        }
    }
    // Possible only now that n_vocab has its final value. The comparison uses the 64-bit ids, so a
    // value that would wrap in 32 bits is still caught.
    for (size_t i = 0; i < language_ids.size(); i++) {
        if (language_ids[i] < 0 || language_ids[i] >= t->n_vocab)
            fail("%s: languages[%d]: token id %lld out of range", name, static_cast<int>(i),
                 static_cast<long long>(language_ids[i]));
        mark_control(t, t->languages[i].id);
    }
    // Every text must be encodable without control tokens.
    if (!spm)
        check_byte_tokens(t, name);
    for (int b = 0; t->byte_base_id >= 0 && b < 256; b++)
        if (t->control[t->byte_base_id + b])
            fail("%s: byte piece <0x%02X> is a special token", name, b);
    // Ownership passes to the caller here; any earlier exit frees the tokenizer.
    return tp.release();
}

// ---------------------------------------------------------------------------
// Id output with the array growth rule of the encoders.

struct id_sink {
    // The three pointers refer to the caller's variables, which are updated in place. The array
    // may move as it grows, so the caller must read data again afterwards.
    uint32_t** data;
    uint64_t* capacity;
    uint64_t* length;

    void push(uint32_t id)
    {
        // Grows by half with a minimum of 4: from an empty array the capacities run 4, 6, 9, 13.
        // The third candidate covers a capacity already below the current length.
        if (*length + 1 > *capacity) {
            uint64_t cap = std::max<uint64_t>({(3 * *capacity) / 2, 4, *length + 1});
            *data = static_cast<uint32_t*>(realloc_or_exit(*data, mul_size_or_exit(cap, sizeof(uint32_t))));
            *capacity = cap;
        }
        (*data)[(*length)++] = id;
    }
};

// ---------------------------------------------------------------------------
// Byte-level BPE.

enum byte_class { CLS_WHITE, CLS_LETTER, CLS_DIGIT, CLS_OTHER };

// Classifies single bytes, not characters. Bytes from 0x80 up count as letters, so a multi-byte
// UTF-8 character stays together inside a letter run.
byte_class class_of(uint8_t c)
{
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return CLS_WHITE;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80)
        return CLS_LETTER;
    if (c >= '0' && c <= '9')
        return CLS_DIGIT;
    return CLS_OTHER;
}

bool is_white(uint8_t c) { return class_of(c) == CLS_WHITE; }
bool is_letter(uint8_t c) { return class_of(c) == CLS_LETTER; }
bool is_digit(uint8_t c) { return class_of(c) == CLS_DIGIT; }

// Length of the contraction at p (case-sensitive), or 0.
size_t contraction(const uint8_t* t, size_t r)
{
    // The text after the match is not examined, so "'tis" yields 2 for "'t". The length tests keep
    // the third byte from being read at the end of the text.
    if (r < 2 || t[0] != '\'')
        return 0;
    uint8_t c = t[1];
    if (c == 's' || c == 't')
        return 2;
    if (r > 2 && (c == 'r' || c == 'v') && t[2] == 'e')
        return 3;
    if (c == 'm')
        return 2;
    if (r > 2 && c == 'l' && t[2] == 'l')
        return 3;
    if (c == 'd')
        return 2;
    return 0;
}

// Returns an end position rather than a length, so callers subtract their start. If the first byte
// is of another class, or from is already n, it returns from.
size_t run_of(const uint8_t* t, size_t from, size_t n, byte_class cls)
{
    size_t q = from;
    while (q < n && class_of(t[q]) == cls)
        q++;
    return q;
}

// Length of the word at p, at least 1; p must be below n. One leading space may belong to the word
// that follows it, and the space handling below exists to leave that space over.
size_t word_gpt2(const text_tokenizer* tok, const uint8_t* t, size_t p, size_t n)
{
    size_t r = n - p;
    if (size_t l = contraction(t + p, r))
        return l;
    // s is 1 when a space precedes something, and c is then the byte behind it, which decides the
    // kind of word.
    size_t s = (r >= 2 && t[p] == ' ') ? 1 : 0;
    uint8_t c = t[p + s];
    size_t k = s + 1;
    if (is_white(c)) {
        while (k < r && is_white(t[p + k]))
            k++;
        // White space at the end of the text has no following word to leave a space for, so it is
        // taken whole.
        if (k == r)
            return r;
        if (k < 2)
            return 1;
        // Codegen keeps a run ending in a tab whole, so two tabs before a letter come out as one
        // word that can become a tab run. Otherwise the last byte is left, and two spaces before
        // "b" give " " and " b".
        if (tok->kind == TOKENIZER_CODEGEN)
            return t[p + k - 1] == '\t' ? k : k - 1;
        // In pile exactly two spaces are taken together, so encode_byte_level can turn them into a
        // run token.
        if (tok->kind == TOKENIZER_PILE)
            return (k == 2 && t[p] == ' ' && t[p + 1] == ' ') ? 2 : k - 1;
        // Leaves the last white byte to the next word: three spaces before "b" give a word of two
        // spaces and then " b".
        return k - 1;
    }
    // Falcon groups digits by at most three besides the optional space: " 12345" becomes " 123"
    // and "45".
    if (tok->kind == TOKENIZER_FALCON && is_digit(c)) {
        size_t l = s + 1;
        while (l < s + 3 && l < r && is_digit(t[p + l]))
            l++;
        return l;
    }
    return run_of(t, p + s + 1, n, class_of(c)) - p;
}

// A word carries the space behind it instead of before it: "the cat " splits into "the " and "cat
// ". This relies on clip_prepare having reduced white space to single spaces and ended the text
// with one.
size_t word_clip(const uint8_t* t, size_t p, size_t n)
{
    size_t l = contraction(t + p, n - p);
    if (!l)
        l = run_of(t, p, n, class_of(t[p])) - p;
    if (p + l < n && t[p + l] == ' ')
        l++;
    return l;
}

uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The cases are tried in order and each relies on the earlier ones having failed; the result is at
// least 1 for p below n.
size_t word_llama3(const uint8_t* t, size_t p, size_t n)
{
    size_t r = n - p;
    // Same endings as contraction(), but upper case is accepted too.
    if (t[p] == '\'' && r >= 2) {
        uint8_t c = ascii_lower(t[p + 1]);
        if (c == 's' || c == 't')
            return 2;
        if (r >= 3 && (c == 'r' || c == 'v') && ascii_lower(t[p + 2]) == 'e')
            return 3;
        if (c == 'm')
            return 2;
        if (r >= 3 && c == 'l' && ascii_lower(t[p + 2]) == 'l')
            return 3;
        if (c == 'd')
            return 2;
    }
    uint8_t c = t[p];
    if (is_letter(c))
        return run_of(t, p, n, CLS_LETTER) - p;
    // Digits come in groups of at most three, counted from the left, and do not take a leading
    // space: " 12" gives " " and "12".
    if (is_digit(c)) {
        size_t l = 1;
        while (l < 3 && l < r && is_digit(t[p + l]))
            l++;
        return l;
    }
    // One byte other than a line break attaches to the letters behind it, so " hello" and "(foo"
    // are single words. Letters and digits were handled above, so c is white space or punctuation
    // here.
    if (c != '\r' && c != '\n' && r >= 2 && is_letter(t[p + 1]))
        return run_of(t, p + 1, n, CLS_LETTER) - p;
    // Punctuation may take one space before it and the line breaks after it: " !!" with two
    // newlines behind it is one word of 5 bytes.
    size_t q = c == ' ' ? p + 1 : p;
    if (q < n && class_of(t[q]) == CLS_OTHER) {
        size_t e = run_of(t, q, n, CLS_OTHER);
        while (e < n && (t[e] == '\r' || t[e] == '\n'))
            e++;
        return e - p;
    }
    // White space: a run holding line breaks ends after its last one (the
    // spaces that follow it are left to the next words, as Llama 3's own
    // pattern does); a run without line breaks leaves its last byte to the
    // next word unless it ends the text.
    size_t w = run_of(t, p, n, CLS_WHITE) - p;
    // Scans backwards for the last line break. Two spaces, a newline, two spaces and "x" give a
    // word of 3, then " ", then " x".
    for (size_t k = w; k-- > 0;)
        if (t[p + k] == '\r' || t[p + k] == '\n')
            return k + 1;
    if (p + w == n || w == 1)
        return w;
    return w - 1;
}

// One symbol of a word during pair merging: a token and the text it covers.
struct merge_symbol {
    // Kept together with the neighbour links so a merge can be checked against the pair it was
    // found for. In spm_bpe_word, start counts from the beginning of the text rather than of the
    // word.
    uint32_t id;
    uint32_t start, len;  // the bytes of the word it covers
    bool mergeable;       // false for unknown and byte-fallback symbols
    int32_t prev, next;   // neighbours among the live symbols, -1 at the ends
};

// Repeatedly merges the best adjacent pair until none is left. pair(a, b,
// &key) returns the entry that joins two symbols (STRING_DICT_NONE when
// none); the pair with the smallest key wins, the leftmost among equal keys.
// A heap of candidates keeps this O(n log n) for a word of n symbols;
// candidates whose symbols have changed since they were found are skipped.
template <class PairFn>
void merge_pairs(std::vector<merge_symbol>& sym, PairFn pair)
{
    // Records both ids as they were when the pair was found, which is how a later change to either
    // symbol is noticed without searching the heap.
    struct cand {
        double key;
        uint32_t pos;
        int32_t left, right;
        uint32_t left_id, right_id, result;
        // Passed through std::greater, this ordering makes the standard heap functions deliver the
        // smallest key first.
        bool operator>(const cand& o) const { return key != o.key ? key > o.key : pos > o.pos; }
    };
    std::vector<cand> heap;
    // Accepts -1 for a missing neighbour, so callers can pass prev and next untested.
    auto consider = [&](int32_t l, int32_t r) {
        if (l < 0 || r < 0 || !sym[l].mergeable || !sym[r].mergeable)
            return;
        double key;
        uint32_t res = pair(sym[l], sym[r], &key);
        if (res == STRING_DICT_NONE)
            return;
        heap.push_back({key, sym[l].start, l, r, sym[l].id, sym[r].id, res});
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
    };
    for (size_t i = 0; i < sym.size(); i++) {
        sym[i].prev = static_cast<int32_t>(i) - 1;
        sym[i].next = i + 1 < sym.size() ? static_cast<int32_t>(i) + 1 : -1;
    }
    for (size_t i = 0; i + 1 < sym.size(); i++)
        consider(static_cast<int32_t>(i), static_cast<int32_t>(i) + 1);
    // Merged symbols stay in place and are only flagged. Indexes held by candidates thus remain
    // valid, and so do references into sym, which is not resized in this loop.
    std::vector<uint8_t> dead(sym.size(), 0);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        cand c = heap.back();
        heap.pop_back();
        merge_symbol& l = sym[c.left];
        // Skips candidates whose symbols were absorbed, are no longer adjacent or have taken
        // another id. Any new pair made by such a change was queued separately.
        if (dead[c.left] || dead[c.right] || l.next != c.right || l.id != c.left_id || sym[c.right].id != c.right_id)
            continue;
        // The left symbol takes over the right one's text and link, keeping its own index and
        // start.
        merge_symbol& r = sym[c.right];
        l.id = c.result;
        l.len += r.len;
        l.next = r.next;
        if (r.next >= 0)
            sym[r.next].prev = c.left;
        dead[c.right] = 1;
        // Only the two pairs that touch the merged symbol are new; the rest are already in the
        // heap.
        consider(l.prev, c.left);
        consider(c.left, l.next);
    }
    // Symbol 0 can be changed but not absorbed, since a merge removes the right-hand symbol, so
    // the walk along the links can start there.
    std::vector<merge_symbol> live;
    for (int32_t i = sym.empty() ? -1 : 0; i >= 0; i = sym[i].next)
        live.push_back(sym[i]);
    sym.swap(live);
}

// Byte-level BPE of one word.
void bpe_word(const text_tokenizer* tok, const uint8_t* w, size_t len, std::vector<uint32_t>& out)
{
    // Suppose "lo" has split 1 and "low" has split 2. Then "l" and "o" join first, and "lo" with
    // "w" gives "low" because 2 is the length of "lo"; joining "l" with "ow" is refused.
    const string_dict* d = tok->vocab;
    ZQ_ASSERT(len < UINT32_MAX);
    std::vector<merge_symbol> sym(len);
    for (size_t i = 0; i < len; i++) {
        int32_t id = find_text_id(tok, w + i, 1);
        // These kinds were checked for a space token only, so a byte without a token is
        // represented by that one.
        if (id < 0 && (tok->kind == TOKENIZER_FALCON || tok->kind == TOKENIZER_PILE))
            id = find_text_id(tok, " ", 1);
        ZQ_ASSERT(id >= 0);  // checked when the vocabulary was loaded
        sym[i] = {static_cast<uint32_t>(id), static_cast<uint32_t>(i), 1, true, 0, 0};
    }
    // The pair's tokens joined; its split must be the left token's length.
    merge_pairs(sym, [&](const merge_symbol& a, const merge_symbol& b, double* key) -> uint32_t {
        const string_dict_entry& ea = d->entries[a.id];
        const string_dict_entry& eb = d->entries[b.id];
        // Looks up the two token strings joined, so a byte replaced by the space token takes part
        // as a space.
        const string_dict_entry* e = string_dict_find_pair(d, ea.key, ea.len, eb.key, eb.len);
        if (!e || (e->value != ea.len && e->value != ANY_SPLIT))
            return STRING_DICT_NONE;
        auto id = static_cast<uint32_t>(e - d->entries);
        *key = id;  // the smallest id wins
        // A control token cannot be formed by merging either, as with whole-word look-up. The key
        // already set is then ignored.
        return tok->control[id] ? STRING_DICT_NONE : id;
    });
    for (const merge_symbol& m : sym)
        out.push_back(m.id);
}

// A whole-word match wins without any merging and without regard to the split value; merging
// handles the rest.
void encode_word(const text_tokenizer* tok, const uint8_t* w, size_t len, std::vector<uint32_t>& out)
{
    int32_t id = find_text_id(tok, w, len);
    if (id >= 0)
        out.push_back(static_cast<uint32_t>(id));
    else
        bpe_word(tok, w, len, out);
}

// Collapses white space, composes to NFC, lowercases and ends the text with a space, so "  A  cat
// " becomes "a cat ".
std::string clip_prepare(const uint8_t* text, size_t len)
{
    uint32_t* cps = nullptr;
    size_t n = utf8_to_code_points(&cps, text, len);
    auto white = [](uint32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
               c == 0x205F || c == 0x3000 || c == 0xFEFF;
    };
    std::vector<uint32_t> cleaned;
    bool pending_space = false;
    // A space is written just before the next visible character, so a run yields one space.
    // Trailing white space is not written at all, and leading white space is dropped because
    // cleaned is still empty.
    for (size_t i = 0; i < n; i++) {
        if (white(cps[i])) {
            pending_space = !cleaned.empty();
            continue;
        }
        if (pending_space)
            cleaned.push_back(0x20);
        pending_space = false;
        cleaned.push_back(cps[i]);
    }
    std::free(cps);
    // The normalizer takes a 32-bit length, so anything longer is cut.
    if (cleaned.size() > INT32_MAX)
        cleaned.resize(INT32_MAX);
    uint32_t* nfc = nullptr;
    int m = unicode_normalize_string(&nfc, cleaned.data(), static_cast<int32_t>(cleaned.size()),
                                     UNICODE_NFC, nullptr, tokenizer_realloc);
    std::vector<uint32_t> lower;
    for (int i = 0; i < m; i++) {
        // Case conversion can expand one code point into several, hence the small array and the
        // returned count.
        uint32_t res[3];
        int k = unicode_case_convert(res, nfc[i], UNICODE_CASE_LOWER);
        lower.insert(lower.end(), res, res + k);
    }
    std::free(nfc);
    // Gives the last word the trailing space that word_clip attaches to the others; empty text
    // stays empty.
    if (!lower.empty() && lower.back() != 0x20)
        lower.push_back(0x20);
    char* utf8 = nullptr;
    size_t bytes = code_points_to_utf8(&utf8, lower.data(), lower.size());
    std::string s(utf8, bytes);
    std::free(utf8);
    return s;
}

void encode_byte_level(const text_tokenizer* tok, const uint8_t* text, size_t len, std::vector<uint32_t>& out)
{
    std::string prepared;
    if (tok->kind == TOKENIZER_MEGATRON) {
        // Megatron text keeps just the first newline of each run: "a", three newlines and "b"
        // become "a", one newline and "b".
        for (size_t i = 0; i < len; i++)
            if (!(text[i] == '\n' && i > 0 && text[i - 1] == '\n'))
                prepared.push_back(static_cast<char>(text[i]));
    } else if (tok->kind == TOKENIZER_CLIP) {
        prepared = clip_prepare(text, len);
    }
    // From here text points into prepared, which therefore lives until the function ends.
    if (tok->kind == TOKENIZER_MEGATRON || tok->kind == TOKENIZER_CLIP) {
        text = reinterpret_cast<const uint8_t*>(prepared.data());
        len = prepared.size();
    }
    // Marks where this call's output starts, so that ids already in out are not mapped a second
    // time below.
    size_t first = out.size();
    bool multi = tok->kind == TOKENIZER_PILE || tok->kind == TOKENIZER_CODEGEN;
    for (size_t p = 0; p < len;) {
        size_t l;
        switch (tok->word_split_algo) {
        case WORD_SPLIT_CLIP: l = word_clip(text, p, len); break;
        case WORD_SPLIT_LLAMA3: l = word_llama3(text, p, len); break;
        default: l = word_gpt2(tok, text, p, len); break;
        }
        // Looks inside the word for two equal blanks in a row, which may have to become a single
        // run token.
        if (multi && l >= 2) {
            size_t i = 1;
            for (; i < l; i++) {
                uint8_t a = text[p + i - 1], b = text[p + i];
                if (a == b && (a == ' ' || (a == '\t' && tok->kind == TOKENIZER_CODEGEN)))
                    break;
            }
            // The double blank starts after the beginning of the word, so the word is cut in front
            // of it and the next pass begins with the run itself.
            if (i < l && i - 1 > 0) {
                l = i - 1;
            } else if (i < l) {
                uint8_t c = text[p];
                size_t longest = c == '\t' ? 9 : tok->kind == TOKENIZER_PILE ? 24 : 31;
                // Counts beyond the word's end, so the blank that the splitter had left for the
                // next word joins the run. A longer run is taken in parts: 30 spaces in pile give
                // runs of 24 and 6.
                size_t m = 0;
                while (p + m < len && m < longest && text[p + m] == c)
                    m++;
                // Runs were appended longest first: spaces, then (codegen) tabs.
                size_t base = static_cast<size_t>(tok->space_run_base) + (c == '\t' ? 30 : 0);
                // Five spaces in pile give base + 24 - 5, which is base + 19. Three tabs in
                // codegen give the first run's id plus 30 + 9 - 3, which is 36 places on.
                out.push_back(static_cast<uint32_t>(base + longest - m));
                p += m;
                continue;
            }
        }
        encode_word(tok, text + p, l, out);
        p += l;
    }
    // Output changes from vocabulary ids to model ids. Ids beyond the table or without a
    // counterpart become the unknown token, so encoding does not fail here.
    if (tok->to_model) {
        for (size_t i = first; i < out.size(); i++) {
            uint32_t v = out[i];
            uint32_t m = v < static_cast<uint32_t>(tok->dict_len) ? tok->to_model[v] : UNMAPPED;
            out[i] = m == UNMAPPED ? FAIRSEQ_UNK : m;
        }
    }
}

// ---------------------------------------------------------------------------
// SentencePiece.

bool spm_space_like(uint32_t c)
{
    // The word marker itself is in this list, so text that contains it is treated as having a
    // space there.
    switch (c) {
    case 0x09: case 0x0A: case 0x0C: case 0x0D: case 0x1680: case 0x200B: case 0x200C:
    case 0x200E: case 0x200F: case 0x2028: case 0x2029: case 0x2581: case 0xFEFF: case 0xFFFD:
        return true;
    default:
        return false;
    }
}

// Produces words that each carry one leading space, the first included: "  Hello" with a tab and
// "world " becomes " Hello world". Text without visible characters gives an empty string.
std::string spm_normalize(const uint8_t* text, size_t len)
{
    uint32_t* cps = nullptr;
    size_t n = utf8_to_code_points(&cps, text, len);
    std::vector<uint32_t> mapped;
    mapped.reserve(n);
    for (size_t i = 0; i < n; i++) {
        uint32_t c = cps[i];
        // Tested before the control characters are dropped, because tab and line breaks are below
        // 0x20 too and must still separate words.
        if (spm_space_like(c))
            mapped.push_back(0x20);
        else if (c < 0x20 || c == 0x7F || c == 0x8F || c == 0x9F)
            continue;
        else
            mapped.push_back(c);
    }
    std::free(cps);
    if (mapped.size() > INT32_MAX)
        mapped.resize(INT32_MAX);
    uint32_t* nfkc = nullptr;
    int m = unicode_normalize_string(&nfkc, mapped.data(), static_cast<int32_t>(mapped.size()),
                                     UNICODE_NFKC, nullptr, tokenizer_realloc);
    // Spaces are collapsed after NFKC, since that form turns other spaces, such as U+00A0 and
    // U+3000, into plain ones.
    std::vector<uint32_t> words;
    bool in_word = false;
    for (int i = 0; i < m; i++) {
        if (nfkc[i] == 0x20) {
            in_word = false;
            continue;
        }
        if (!in_word)
            words.push_back(0x20);
        in_word = true;
        words.push_back(nfkc[i]);
    }
    std::free(nfkc);
    char* utf8 = nullptr;
    size_t bytes = code_points_to_utf8(&utf8, words.data(), words.size());
    std::string s(utf8, bytes);
    std::free(utf8);
    return s;
}

// Finds the split with the highest total score, working from the end of the text to its start.
// best_score[i] is the best total for the text from i on, and best_id[i] the piece that begins it.
// With "a" at -1, "b" at -1.5 and "ab" at -3, the text "ab" gives "a" and "b", as -2.5 beats -3.
void spm_unigram(const text_tokenizer* tok, const uint8_t* t, size_t n, std::vector<uint32_t>& out)
{
    const string_dict* d = tok->vocab;
    const size_t P = static_cast<size_t>(d->prefix_len);
    constexpr uint32_t NO_PIECE = 0xFFFFFFFFu;
    std::vector<uint32_t> best_id(n + 1, NO_PIECE);
    std::vector<float> best_score(n + 1, 0.0f);
    std::vector<uint8_t> unk(n + 1, 0);  // position covered by an unknown byte
    // Fills the end position; it is not output, because the final loop stops at n.
    best_id[n] = static_cast<uint32_t>(tok->eos_id);
    for (size_t i = n; i-- > 0;) {
        size_t r = n - i;
        uint32_t id = NO_PIECE;
        float score = 0;
        // The rest of the text behind the piece is already solved, so one addition gives the
        // total. On equal totals the candidate seen first stays.
        auto candidate = [&](uint32_t e, size_t m) {
            if (tok->control[e])
                return;
            float s = d->entries[e].score + best_score[i + m];
            if (id == NO_PIECE || s > score) {
                id = e;
                score = s;
            }
        };
        // Lengths below the prefix length cannot select a bucket, so each is looked up on its own.
        for (size_t m = 1; m <= std::min(r, P - 1); m++) {
            uint32_t e = string_dict_find_index(d, t + i, static_cast<uint32_t>(m));
            if (e != STRING_DICT_NONE)
                candidate(e, m);
        }
        // One pass over the bucket reaches the longer pieces. A bucket can hold entries with
        // another prefix, so the bytes are compared, after the length test that keeps the
        // comparison inside the text.
        if (r >= P) {
            uint32_t b = string_dict_bucket(d, t + i, static_cast<uint32_t>(P));
            for (uint32_t e = d->prefix_buckets[b]; e != STRING_DICT_NONE; e = d->entries[e].prefix_next) {
                const string_dict_entry& ent = d->entries[e];
                if (ent.len <= r && std::memcmp(ent.key, t + i, ent.len) == 0)
                    candidate(e, ent.len);
            }
        }
        if (id != NO_PIECE) {
            best_id[i] = id;
            best_score[i] = score;
        } else if (tok->unk_id >= 0) {
            // The penalty of 100 is charged once for a run of unknown bytes. Since the scan goes
            // backwards, unk[i + 1] tells whether the run has already paid.
            best_id[i] = static_cast<uint32_t>(tok->unk_id);
            unk[i] = 1;
            best_score[i] = best_score[i + 1] - (unk[i + 1] ? 0.0f : 100.0f);
        } else {
            // No piece and no <unk>: the byte piece (present, or loading fails).
            best_id[i] = static_cast<uint32_t>(tok->byte_base_id) + t[i];
            best_score[i] = best_score[i + 1] + UNIGRAM_BYTE_SCORE;
        }
    }
    // Follows the chosen pieces forwards from the start of the text.
    for (size_t i = 0; i < n;) {
        out.push_back(best_id[i]);
        // A whole run of unknown bytes yields one <unk>, matching the single penalty above.
        if (unk[i]) {
            i++;
            while (i < n && unk[i])
                i++;
        } else {
            // The minimum of 1 keeps the loop moving.
            i += std::max<size_t>(1, d->entries[best_id[i]].len);
        }
    }
}

void spm_bpe_word(const text_tokenizer* tok, const uint8_t* t, size_t ws, size_t we, bool normalized,
                  std::vector<uint32_t>& out)
{
    const string_dict* d = tok->vocab;
    ZQ_ASSERT(we < UINT32_MAX);
    // A piece equal to the whole word is taken at once, regardless of what merging would have
    // produced.
    int32_t whole = find_text_id(tok, t + ws, we - ws);
    if (whole >= 0) {
        out.push_back(static_cast<uint32_t>(whole));
        return;
    }
    // Fallback for what the vocabulary lacks: <unk> with normalization (or
    // without byte pieces), else one byte piece per byte.
    bool use_unk = tok->unk_id >= 0 && (normalized || tok->byte_base_id < 0);
    std::vector<merge_symbol> sym;
    // Adds text the vocabulary lacks. With <unk>, neighbouring unknown characters extend one
    // symbol, so they yield a single id. With byte pieces, the bytes C3 A9 give byte_base_id +
    // 0xC3 and byte_base_id + 0xA9. Both kinds are closed to merging.
    auto unknown = [&](size_t start, size_t len) {
        if (use_unk) {
            if (sym.empty() || sym.back().id != static_cast<uint32_t>(tok->unk_id) || sym.back().mergeable)
                sym.push_back({static_cast<uint32_t>(tok->unk_id), static_cast<uint32_t>(start),
                               static_cast<uint32_t>(len), false, 0, 0});
            else
                sym.back().len = static_cast<uint32_t>(start + len - sym.back().start);
            return;
        }
        for (size_t k = 0; k < len; k++)
            sym.push_back({static_cast<uint32_t>(tok->byte_base_id) + t[start + k], static_cast<uint32_t>(start + k),
                           1, false, 0, 0});
    };
    // Starts from whole UTF-8 characters, unlike bpe_word, which starts from bytes.
    for (size_t p = ws; p < we;) {
        const uint8_t* next = nullptr;
        int cp = utf8_decode_char(t + p, static_cast<int>(std::min<size_t>(we - p, INT_MAX)), &next);
        // An invalid sequence costs one byte, and decoding resumes at the next one.
        if (cp < 0) {
            unknown(p, 1);
            p++;
            continue;
        }
        size_t cl = static_cast<size_t>(next - (t + p));
        int32_t id = find_text_id(tok, t + p, cl);
        if (id >= 0)
            sym.push_back({static_cast<uint32_t>(id), static_cast<uint32_t>(p), static_cast<uint32_t>(cl), true, 0, 0});
        else
            unknown(p, cl);
        p += cl;
    }
    // The pair's text joined; the highest score wins.
    merge_pairs(sym, [&](const merge_symbol& a, const merge_symbol& b, double* key) -> uint32_t {
        // Neighbouring symbols cover adjacent text, so their two ranges form the candidate piece.
        // No split is checked, and the score is negated because merge_pairs takes the smallest key
        // first.
        const string_dict_entry* e = string_dict_find_pair(d, t + a.start, a.len, t + b.start, b.len);
        if (!e)
            return STRING_DICT_NONE;
        auto id = static_cast<uint32_t>(e - d->entries);
        *key = -static_cast<double>(e->score);
        return tok->control[id] ? STRING_DICT_NONE : id;
    });
    for (const merge_symbol& s : sym)
        out.push_back(s.id);
}

// Cuts the text in front of spaces, so a word starts with its space: " Hello world" gives " Hello"
// and " world". Merges cannot cross these cuts.
void spm_bpe(const text_tokenizer* tok, const uint8_t* t, size_t n, bool normalized, std::vector<uint32_t>& out)
{
    for (size_t p = 0; p < n;) {
        size_t q = p;
        // If the vocabulary has a two-space piece, all leading spaces go with the word, so "  a"
        // is one word. Otherwise it is split into " " and " a".
        if (tok->multi_space) {
            while (q < n && t[q] == ' ')
                q++;
            // Just spaces remain; they form the last word, as the step below would go past the
            // end.
            if (q == n) {
                spm_bpe_word(tok, t, p, q, normalized, out);
                break;
            }
        }
        // Steps over the word's first byte, which may be the space that starts it, before looking
        // for the next space.
        q++;
        while (q < n && t[q] != ' ')
            q++;
        spm_bpe_word(tok, t, p, q, normalized, out);
        p = q;
    }
}

void spm_encode(const text_tokenizer* tok, const uint8_t* text, size_t len, bool normalize,
                std::vector<uint32_t>& out)
{
    // Declared outside the branch because text points into it until encoding is done.
    std::string normalized;
    if (normalize) {
        normalized = spm_normalize(text, len);
        text = reinterpret_cast<const uint8_t*>(normalized.data());
        len = normalized.size();
    }
    if (tok->kind == TOKENIZER_SPM_UNIGRAM)
        spm_unigram(tok, text, len, out);
    else
        spm_bpe(tok, text, len, normalize, out);
}

void encode_to(const text_tokenizer* tok, const void* text, size_t len, std::vector<uint32_t>& out)
{
    const auto* t = static_cast<const uint8_t*>(text);
    switch (tok->kind) {
    case TOKENIZER_M2M100: {
        // Limits the replacement below to ids produced by this call.
        size_t first = out.size();
        // This kind is normalized whatever the header says.
        spm_encode(tok, t, len, true, out);
        for (size_t i = first; i < out.size(); i++)
            if (out[i] > M2M100_LAST_PIECE)
                out[i] = static_cast<uint32_t>(tok->unk_id);
        break;
    }
    case TOKENIZER_SPM_BPE:
    case TOKENIZER_SPM_UNIGRAM:
        spm_encode(tok, t, len, tok->normalize != 0, out);
        break;
    default:
        encode_byte_level(tok, t, len, out);
        break;
    }
}

void append_ids(u32_array* ids, const std::vector<uint32_t>& v)
{
    // An empty vector may have a null data pointer, so it is not passed on.
    if (!v.empty())
        u32_array_append(ids, v.data(), v.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths and loading.

void tokenizer_set_exe_path(const char* path) { exe_path = path; }

// Builds a path in the directory of the program: "/opt/app/run" gives "/opt/app", and a program
// path without a slash gives ".". Like snprintf it returns the length needed, so a result of size
// or more means buf was cut.
int tokenizer_exe_relative_path(char* buf, size_t size, const char* fmt, ...)
{
    std::string dir = ".";
    if (exe_path) {
        if (const char* slash = std::strrchr(exe_path, '/'))
            dir.assign(exe_path, slash);
    }
    va_list ap;
    va_start(ap, fmt);
    // Formatting uses up an argument list, and the text is formatted twice: once to measure it and
    // once to write it.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // One byte more than the text for the terminator, removed again below. A formatting error
    // counts as an empty name.
    std::string name(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    vsnprintf(name.data(), name.size(), fmt, ap2);
    va_end(ap2);
    name.resize(static_cast<size_t>(std::max(n, 0)));
    return snprintf(buf, size, "%s/%s", dir.c_str(), name.c_str());
}

// Returns null on a load error and, if error is given, stores the message there. Other exceptions
// pass through.
text_tokenizer* tokenizer_try_load_mem(const void* data, size_t len, const char* name, std::string* error)
{
    try {
        return load(data, len, name);
    } catch (const load_error& e) {
        if (error)
            *error = e.line;
        return nullptr;
    }
}

// For callers that cannot go on without a tokenizer: a load error is printed and ends the program,
// so the result is not null.
text_tokenizer* tokenizer_load_mem(const void* data, size_t len, const char* name)
{
    std::string err;
    text_tokenizer* t = tokenizer_try_load_mem(data, len, name, &err);
    if (!t) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    return t;
}

text_tokenizer* tokenizer_load_file(const char* path)
{
    size_t len = 0;
    char* data = load_file_or_exit(&len, path);
    text_tokenizer* t = tokenizer_load_mem(data, len, path);
    // The buffer can be freed here because the header and the pieces were handed on from temporary
    // strings, not from this memory.
    std::free(data);
    // Set just for files, so a tokenizer loaded from memory has no vocabulary path to report.
    t->vocab_file = mem_clone_terminated(path, std::strlen(path));
    return t;
}

text_tokenizer* tokenizer_load(const char* name)
{
    char path[1024];
    if (tokenizer_exe_relative_path(path, sizeof path, "tokenizer/%s", name) >= static_cast<int>(sizeof path)) {
        std::fprintf(stderr, "tokenizer/%s: program path too long\n", name);
        std::exit(1);
    }
    return tokenizer_load_file(path);
}

// Accepts null as well as a tokenizer that load() abandoned midway.
void tokenizer_free(text_tokenizer* tok)
{
    if (!tok)
        return;
    string_dict_free(tok->vocab);
    std::free(tok->to_model);
    std::free(tok->to_gpt2);
    std::free(tok->control);
    std::free(tok->vocab_file);
    std::free(tok->id_map_file);
    // The count is set before the array exists, so the pointer is what has to be tested.
    if (tok->languages) {
        for (int i = 0; i < tok->n_languages; i++) {
            std::free(tok->languages[i].code);
            std::free(tok->languages[i].str2);
            std::free(tok->languages[i].str3);
        }
        std::free(tok->languages);
    }
    std::free(tok);
}

// Vocabulary first, then the id map; a path that was not set is left out.
std::vector<std::string> tokenizer_source_files(const text_tokenizer* tok)
{
    std::vector<std::string> files;
    for (const char* f : {tok->vocab_file, tok->id_map_file})
        if (f)
            files.push_back(f);
    return files;
}

// The range of ids the encoder outputs, which for m2m100 and the mapped kinds need not equal the
// number of vocabulary entries.
int32_t tokenizer_get_vocab_size(const text_tokenizer* tok) { return tok->n_vocab; }

// Allocation callback for the Unicode functions. It uses the standard allocator, which is why
// their results are released with std::free; size 0 frees the block.
void* tokenizer_realloc(void*, void* block, size_t size)
{
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

// ---------------------------------------------------------------------------
// Encoding.

void tokenizer_encode_raw(const text_tokenizer* tok, uint32_t** data, uint64_t* capacity,
                          uint64_t* length, const void* text, size_t text_len)
{
    std::vector<uint32_t> ids;
    encode_to(tok, text, text_len, ids);
    // Appends behind the ids the caller already has, growing the array where needed.
    id_sink sink{data, capacity, length};
    for (uint32_t id : ids)
        sink.push(id);
}

// Takes normalization from the argument instead of the header, and applies no upper id limit for
// m2m100. The caller frees the array.
int tokenizer_spm_encode(const text_tokenizer* tok, uint32_t** out, const void* text, int32_t length, int normalize)
{
    std::vector<uint32_t> ids;
    // A negative length counts as empty text.
    spm_encode(tok, static_cast<const uint8_t*>(text), static_cast<size_t>(std::max(length, 0)),
               normalize != 0, ids);
    *out = static_cast<uint32_t*>(realloc_or_exit(nullptr, mul_size_or_exit(ids.size() + 1, sizeof(uint32_t))));
    std::copy(ids.begin(), ids.end(), *out);
    return static_cast<int>(ids.size());
}

void tokenizer_encode(const text_tokenizer* tok, u32_array* ids, const void* text, size_t len)
{
    std::vector<uint32_t> v;
    encode_to(tok, text, len, v);
    append_ids(ids, v);
}

// With parse set, a marker followed by a token name in angle brackets inserts that token. Returns
// 0, or -1 for a marker without a complete or known name; ids appended before the error stay in
// the array.
int tokenizer_encode_special(const text_tokenizer* tok, u32_array* ids, const void* text, size_t len, int parse)
{
    // Without parsing, marker bytes are encoded like other text.
    if (!parse) {
        tokenizer_encode(tok, ids, text, len);
        return 0;
    }
    static const char marker[] = "\xef\xb7\x90";
    const char* p = static_cast<const char*>(text);
    const char* e = p + len;
    while (p < e) {
        const char* m = static_cast<const char*>(mem_find(p, static_cast<size_t>(e - p), marker, 3));
        if (!m) {
            tokenizer_encode(tok, ids, p, static_cast<size_t>(e - p));
            return 0;
        }
        // Text on either side of a marker is encoded separately, so nothing merges across it.
        if (m > p)
            tokenizer_encode(tok, ids, p, static_cast<size_t>(m - p));
        const char* lt = m + 3;
        if (lt >= e || *lt != '<')
            return -1;
        const char* gt = static_cast<const char*>(std::memchr(lt, '>', static_cast<size_t>(e - lt)));
        if (!gt)
            return -1;
        // The name includes both brackets, as it does in the vocabulary.
        std::string_view nm(lt, static_cast<size_t>(gt + 1 - lt));
        uint32_t id;
        // Stands for the end token of any kind, even one that calls it "<|endoftext|>". eos_id is
        // already a model id, so it skips the mapping below.
        if (nm == "</s>") {
            id = static_cast<uint32_t>(tok->eos_id);
        } else {
            // Uses find_id because the tokens named here are typically control tokens, which text
            // look-up would hide.
            int32_t v = find_id(tok, nm);
            if (v < 0)
                return -1;
            id = static_cast<uint32_t>(v);
            if (tok->to_model) {
                // The engine sees model ids: map like any encoded token.
                uint32_t mid = id < static_cast<uint32_t>(tok->dict_len) ? tok->to_model[id] : UNMAPPED;
                // A named token without a model id is an error, whereas plain text would get the
                // unknown token.
                if (mid == UNMAPPED)
                    return -1;
                id = mid;
            }
        }
        u32_array_append(ids, &id, 1);
        p = gt + 1;
    }
    return 0;
}

// The array has one slot more than needed, so even empty text gets a real allocation; the caller
// frees it.
int tokenizer_encode_alloc(const text_tokenizer* tok, uint32_t** out, const void* text, size_t len)
{
    std::vector<uint32_t> v;
    encode_to(tok, text, len, v);
    *out = static_cast<uint32_t*>(realloc_or_exit(nullptr, mul_size_or_exit(v.size() + 1, sizeof(uint32_t))));
    std::copy(v.begin(), v.end(), *out);
    return static_cast<int>(v.size());
}

// ---------------------------------------------------------------------------
// Tokens and languages.

namespace {

// Vocabulary entry of an id as the engine sees it, or NULL.
const string_dict_entry* token_entry(const text_tokenizer* tok, int32_t id)
{
    if (id < 0)
        return nullptr;
    auto v = static_cast<uint32_t>(id);
    // Undoes the mapping done by encoding, after checking that the id fits the table.
    if (tok->to_gpt2) {
        if (v >= static_cast<uint32_t>(tok->dict_len))
            return nullptr;
        v = tok->to_gpt2[v];
    }
    // An id below n_vocab can still lie beyond the entries, as with the fixed size of m2m100.
    if (v >= tok->vocab->count)
        return nullptr;
    return &tok->vocab->entries[v];
}

}  // namespace

// The pointer refers to the vocabulary and lasts until the tokenizer is freed. Use the returned
// length, since a token can contain a zero byte; an unknown id gives an empty string and 0.
int tokenizer_get_token(const text_tokenizer* tok, const char** out, int32_t id)
{
    const string_dict_entry* e = token_entry(tok, id);
    if (!e) {
        *out = "";
        return 0;
    }
    *out = reinterpret_cast<const char*>(e->key);
    return static_cast<int>(e->len);
}

// Returns a vocabulary index, which for the mapped kinds is not the id that encoding outputs.
// Control tokens are found too, and -1 means absent.
int32_t tokenizer_find_token(const text_tokenizer* tok, const char* token)
{
    return find_id(tok, token);
}

// The first entry with this code wins; -1 means an unknown code or a tokenizer without a language
// list.
int32_t tokenizer_find_language(const text_tokenizer* tok, const char* code)
{
    if (!tok->languages)
        return -1;
    for (int i = 0; i < tok->n_languages; i++)
        if (std::strcmp(tok->languages[i].code, code) == 0)
            return tok->languages[i].id;
    return -1;
}

// The string belongs to the tokenizer and must not be freed by the caller; null means no language
// has this id.
const char* tokenizer_get_language_code(const text_tokenizer* tok, int32_t id)
{
    if (!tok->languages)
        return nullptr;
    for (int i = 0; i < tok->n_languages; i++)
        if (tok->languages[i].id == id)
            return tok->languages[i].code;
    return nullptr;
}

// Control characters are escaped so the token stays on one line; bytes from 0x20 up go out
// unchanged, which keeps UTF-8 text readable. An id without an entry prints nothing.
void tokenizer_print_token(const text_tokenizer* tok, int32_t id)
{
    const string_dict_entry* e = token_entry(tok, id);
    if (!e)
        return;
    for (uint32_t i = 0; i < e->len; i++) {
        uint8_t c = e->key[i];
        if (c == '\n')
            std::fputs("\\n", stdout);
        else if (c == '\t')
            std::fputs("\\t", stdout);
        else if (c < 0x20)
            std::printf("\\x%02x", c);
        else
            std::putchar(c);
    }
}
