// model_maker: random-weight language-model files and small vocabularies.
#include "model_maker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gpt2_tokenizer.h"
#include "json.h"
#include "transformer.h"

namespace {

// ---- Vocabularies ----

// One GPT-2 vocabulary line: the token with \n, \t and \\ escaped.
void gpt2_line(std::string& out, const std::string& token, const char* suffix) {
    // Only these three bytes are escaped, because a raw newline would end the entry and a raw tab
    // would start its suffix. Other bytes, the zero byte and those above 127 included, are written
    // unchanged.
    for (unsigned char c : token) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else
            out += (char)c;
    }
    // The suffix brings its own leading tab, or is empty for a plain token.
    out += suffix;
    out += '\n';
}

// Merges of the byte-level vocabularies: (left, right), each made of
// earlier tokens.
const char* const merges[][2] = {
    {"t", "h"}, {"h", "e"},  {"i", "n"},  {"e", "r"},  {"a", "n"},  {"o", "n"},
    {" ", "t"}, {" ", "a"},  {" ", "s"},  {" ", "w"},  {"r", "e"},  {"a", "t"},
    {"e", "n"}, {"n", "d"},  {"o", "u"},  {"i", "t"},  {"l", "l"},  {"e", "s"},
    {"o", "r"}, {"e", "d"},  {"i", "s"},  {" t", "he"}, {"in", "g"}, {" ", "the"},
    {"H", "e"}, {"He", "ll"}, {"Hell", "o"}, {" w", "or"}, {" wor", "l"}, {" worl", "d"},
};

// Token ids are line numbers after the header, so n must grow by one with each line added to body.
// Bytes take ids 0 to 255, the 30 merges 256 to 285 and the end of text 286, which makes 287
// tokens for the plain kind. The whisper kind goes on from there to 1798.
std::string gpt2_vocab(bool whisper, int* n_tokens) {
    // The whisper header is left open inside its language list, because the ids in that list are
    // known only after the earlier tokens have been counted. It is closed once the languages are
    // done.
    std::string out = whisper ? R"({"type":"whisper","languages":[[)" : R"({"type":"gpt2"})";
    int n = 0;
    std::string body;
    for (int b = 0; b < 256; b++, n++) gpt2_line(body, std::string(1, (char)b), "");
    for (const auto& m : merges) {
        std::string split = "\t";
        // The suffix of a merge is the byte length of its left part. For " t" and "he" the line is
        // " the", a tab and 2, which tells where the token splits.
        split += std::to_string(strlen(m[0]));
        gpt2_line(body, std::string(m[0]) + m[1], split.c_str());
        n++;
    }
    gpt2_line(body, "<|endoftext|>", "\tspecial");
    n++;
    if (whisper) {
        const char* const specials[] = {"<|startoftranscript|>"};
        for (const char* sp : specials) gpt2_line(body, sp, "\tspecial"), n++;
        const char* const langs[][2] = {{"en", "english"}, {"de", "german"}, {"fr", "french"}};
        std::string lang_json;
        for (const auto& l : langs) {
            if (!lang_json.empty()) lang_json += "],[";
            // Each language entry holds the id its token is about to get, so this must come before
            // n++. English becomes 288,"en","english","" because ids 0 to 287 are already taken.
            lang_json += std::to_string(n) + ",\"" + l[0] + "\",\"" + l[1] + "\",\"\"";
            gpt2_line(body, std::string("<|") + l[0] + "|>", "\tspecial");
            n++;
        }
        out += lang_json + "]]}";
        const char* const more[] = {"<|translate|>",   "<|transcribe|>", "<|startoflm|>",
                                    "<|startofprev|>", "<|nospeech|>",   "<|notimestamps|>"};
        for (const char* sp : more) gpt2_line(body, sp, "\tspecial"), n++;
        // Makes 1501 tokens from 0.00 to 30.00 seconds in steps of 0.02. For t = 75, t / 50 gives
        // 1 and t % 50 * 2 gives 50, so the token is <|1.50|>. They come last, so they form one
        // unbroken run of ids up to the end of the vocabulary, which the silent script relies on.
        for (int t = 0; t <= 1500; t++, n++) {
            char ts[32];
            snprintf(ts, sizeof ts, "<|%d.%02d|>", t / 50, t % 50 * 2);
            gpt2_line(body, ts, "\tspecial");
        }
    }
    *n_tokens = n;
    return out + "\n" + body;
}

// Ids again follow line order: 0 to 2 are the special pieces, 3 to 258 the bytes, 259 the word
// marker, 260 to 353 the printable ASCII characters and 354 to 383 the merges, 384 pieces in all.
std::string spm_vocab(int* n_tokens) {
    std::string out = "{\"type\":\"spm_bpe\"}\n";
    int n = 0;
    auto piece = [&](const std::string& p, double score) {
        char sc[32];
        snprintf(sc, sizeof sc, "\t%g\n", score);
        out += p + sc;
        n++;
    };
    piece("<unk>", 0);
    piece("<s>", 0);
    piece("</s>", 0);
    // Bytes are spelled out as text such as <0x0A>, so this format needs no escaping of newlines
    // or tabs.
    for (int b = 0; b < 256; b++) {
        char p[16];
        snprintf(p, sizeof p, "<0x%02X>", b);
        piece(p, 0);
    }
    const std::string mark = "\xe2\x96\x81";  // the word marker, read as a space
    double score = -1;
    // Scores fall by one per piece, which ranks earlier pieces higher. The marker has -1, the
    // characters -2 to -95 and the merges start at -96, so "th" ranks above "he", which is listed
    // after it.
    piece(mark, score--);
    for (int c = 33; c < 127; c++) piece(std::string(1, (char)c), score--);
    for (const auto& m : merges) {
        std::string p = std::string(m[0]) + m[1];
        std::string q;
        // The merge table writes word starts with a plain space, but pieces here need the
        // three-byte marker, so each space is replaced after the two parts are joined.
        for (char c : p) q += c == ' ' ? mark : std::string(1, c);
        piece(q, score--);
    }
    *n_tokens = n;
    return out;
}

// Common English words of the "words" vocabulary, each a piece of its own
// with the word marker before it.
const char* const common_words[] = {
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "I", "it", "for", "not", "on",
    "with", "he", "as", "you", "do", "at", "this", "but", "his", "by", "from", "they", "we",
    "say", "her", "she", "or", "an", "will", "my", "one", "all", "would", "there", "their",
    "what", "so", "up", "out", "if", "about", "who", "get", "which", "go", "me", "when", "make",
    "can", "like", "time", "no", "just", "him", "know", "take", "people", "into", "year",
    "your", "good", "some", "could", "them", "see", "other", "than", "then", "now", "look",
    "only", "come", "its", "over", "think", "also", "back", "after", "use", "two", "how", "our",
    "work", "first", "well", "way", "even", "new", "want", "because", "any", "these", "give",
    "day", "most", "us", "is", "was", "are", "were", "has", "had", "did", "said", "made",
    "went", "got", "man", "woman", "child", "world", "life", "hand", "part", "place", "case",
    "week", "company", "system", "program", "question", "government", "number", "night",
    "point", "home", "water", "room", "mother", "area", "money", "story", "fact", "month",
    "lot", "right", "study", "book", "eye", "job", "word", "business", "issue", "side", "kind",
    "head", "house", "service", "friend", "father", "power", "hour", "game", "line", "end",
    "member", "law", "car", "city", "community", "name", "team", "minute", "idea", "kid",
    "body", "information", "school", "face", "level", "office", "door", "health", "person",
    "art", "war", "history", "party", "result", "change", "morning", "reason", "research",
    "girl", "guy", "moment", "air", "teacher", "force", "education", "little", "big", "old",
    "long", "great", "small", "large", "next", "early", "young", "important", "few", "public",
    "bad", "same", "able", "last", "best", "better", "sure", "free", "happy", "real", "black",
    "white", "red", "blue", "green", "full", "whole", "true", "hard", "open", "short", "high",
    "low", "late", "warm", "cold", "dark", "bright", "quiet", "tell", "ask", "seem", "feel",
    "try", "leave", "call", "keep", "let", "begin", "help", "talk", "turn", "start", "show",
    "hear", "play", "run", "move", "live", "believe", "hold", "bring", "write", "sit", "stand",
    "lose", "pay", "meet", "include", "continue", "set", "learn", "lead", "understand", "watch",
    "follow", "stop", "create", "speak", "read", "spend", "grow", "walk", "win", "offer",
    "remember", "love", "consider", "appear", "buy", "wait", "serve", "die", "send", "expect",
    "build", "stay", "fall", "cut", "reach", "remain", "sing", "dance", "sleep", "dream",
    "smile", "laugh", "here", "very", "still", "never", "always", "often", "again", "too",
    "really", "almost", "maybe", "today", "tomorrow", "yesterday", "soon", "away", "down",
    "off", "through", "before", "under", "between", "during", "without", "around", "where",
    "why", "yes", "hello", "thanks", "please", "sorry", "chat", "curious", "user", "artificial",
    "intelligence", "assistant", "gives", "helpful", "detailed", "polite", "answers",
    "questions", "sun", "moon", "star", "sky", "sea", "river", "tree", "flower", "bird", "dog",
    "cat", "horse", "fish", "road", "town", "country", "king", "queen", "song", "music",
    "light", "fire", "rain", "snow", "wind", "stone", "garden", "window", "table", "chair",
    "bread", "tea", "coffee", "apple",
};

// A SentencePiece vocabulary of whole words and punctuation only: every
// piece is printable text, so even replies of a random-weight model are
// readable words. Text it lacks encodes as <unk> (there are no byte pieces).
std::string words_vocab(int* n_tokens) {
    // The header names a different type from that of spm_vocab, although the lines have the same
    // form of piece, tab and score.
    std::string out = "{\"type\":\"llama\"}\n";
    int n = 0;
    auto piece = [&](const std::string& p, double score) {
        char sc[32];
        snprintf(sc, sizeof sc, "\t%g\n", score);
        out += p + sc;
        n++;
    };
    piece("<unk>", 0);
    piece("<s>", 0);
    piece("</s>", 0);
    double score = -1;
    // Punctuation has no word marker, so it attaches to the word before it instead of being set
    // apart by a space.
    for (const char* p : {".", ",", "!", "?", ":", ";"}) piece(p, score--);
    const std::string mark = "\xe2\x96\x81";  // the word marker, read as a space
    for (const char* w : common_words) piece(mark + w, score--);
    *n_tokens = n;
    return out;
}

// ---- Configuration ----

struct json_holder {
    // The holder owns this value and frees it once at the end of its scope. Code may free the
    // value and put another in its place, as the removal of a key does, but the holder must not be
    // copied, or both copies would free the same value.
    json_value v;
    ~json_holder() { json_free(v); }
};

// Small defaults for a family.
std::vector<std::pair<std::string, std::string>> default_settings(int model, int n_vocab) {
    // Values are JSON text, which is why the type name carries quotes. The order of the first
    // entries matters, since the whisper case below reaches n_ctx by its index, 2.
    std::vector<std::pair<std::string, std::string>> s = {
        {"d_model", "64"}, {"n_layer", "2"}, {"n_ctx", "128"},
        {"vocab_size", std::to_string(n_vocab)}, {"param_type", "\"f32\""},
    };
    if (model != MODEL_RWKV) s.push_back({"d_key", "16"});
    if (trf_model_has_encoder(model)) {
        s.push_back({"n_encoder_layer", "2"});
        s.push_back({"n_encoder_ctx", "128"});
    }
    if (model == MODEL_WHISPER) {
        // The speech front end works on 30-second windows.
        s[2].second = "448";
        // The last entry is n_encoder_ctx only because the encoder settings were pushed just
        // before. Nothing may be appended between the two steps, so n_mels is added afterwards.
        s.back().second = "1500";
    }
    if (model == MODEL_WHISPER) s.push_back({"n_mels", "80"});
    if (model == MODEL_SOUNDPRESS) {
        s.push_back({"n_codebooks", "4"});
        s.push_back({"codebook_dim", "16"});
        s.push_back({"n_codebook_layer", "1"});
    }
    return s;
}

// ---- Weights ----

bool ends_with(const std::string& s, const char* suffix) {
    // The size test comes first because s.size() - m is unsigned and would wrap round for a name
    // shorter than the suffix.
    const size_t m = strlen(suffix);
    return s.size() >= m && s.compare(s.size() - m, m, suffix) == 0;
}

// Fills the f32 tensor t for the parameter `name` of model s.
void fill_param(const trf_state* s, const std::string& name, wz_tensor* t, wz_rnd* rnd,
                rnd_state* host, float scale) {
    // The tensor must hold f32 values in memory the CPU can write, since some branches fill it
    // through this pointer. The order of the name tests matters: special names are caught before
    // the general rules for vectors and matrices.
    float* p = (float*)wz_tensor_get_ptr(t);
    const int64_t n = wz_tensor_get_n_elements(t);
    const bool vector = wz_tensor_get_n_dims(t) == 1;
    // Rotary tables are computed rather than drawn, so they fit the model's key size, base and
    // scale. The second dimension gives the number of positions.
    if (ends_with(name, "rotary_embed")) {
        const int64_t n_ctx = wz_tensor_get_dim(t, 1);
        std::vector<float> table = trf_rotary_table(s->d_key, s->d_key, false, s->rotary_base,
                                                    s->rotary_scale, (int)n_ctx);
        memcpy(p, table.data(), sizeof(float) * n);
    } else if (name.find("time_mix") != std::string::npos || name == "mel_filters") {
        // These values are uniform draws from the host generator, the only branch that uses it.
        // The mel filters are scaled down to 0.05 of the draw, the time mixing factors are left as
        // drawn.
        const float top = name == "mel_filters" ? 0.05f : 1.0f;
        for (int64_t i = 0; i < n; i++) p[i] = rnd_unif(host) * top;
    } else if (ends_with(name, "time_decay")) {
        // The spread is fixed here, as it is for time_first and the norm gains, so --scale has no
        // effect on these parameters.
        wz_tensor_set_normal(t, rnd, -1.0f, 0.5f);
    } else if (ends_with(name, "time_first")) {
        wz_tensor_set_normal(t, rnd, 0.0f, 0.5f);
    } else if (vector && (ends_with(name, "/g") || ends_with(name, "ln1.weight") ||
                          ends_with(name, "ln2.weight"))) {
        // Gains are centred on 1 so that a normalized value keeps about its size. They are
        // one-dimensional like biases, so this test has to come before the general vector case.
        wz_tensor_set_normal(t, rnd, 1.0f, 0.1f);  // norm gains
    } else if (vector) {
        // Biases get half the spread of the matrices: with the default scale of 0.02 that is 0.01.
        wz_tensor_set_normal(t, rnd, 0.0f, scale * 0.5f);  // biases
    } else {
        wz_tensor_set_normal(t, rnd, 0.0f, scale);
    }
}

// Creates each leading part of the path in turn: "a/b/c" leads to mkdir of a, a/b and a/b/c. A
// part that already exists counts as success. On failure errno is left for the caller's message.
bool make_dirs(const std::string& path) {
    std::string part;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            // The part is empty at the first slash of an absolute path, and there is nothing to
            // create then.
            if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) part += path[i];
    }
    return true;
}

// The weights of a scripted Whisper decoder. Every sublayer's output
// projection is zero, so the final norm sees wte[token] + wpe[position];
// wpe[p] is a large multiple of the unit vector of the token to emit after
// position p, and the tied embedding row of each emitted token is a small
// multiple of its own unit vector, so the norm's output picks the planned
// token with a margin chosen per token. A quantized model has an output
// projection of its own (proj_f/w, and proj_f/b where the family has
// biases): it gets the embedding's rows and a zero bias, or else its random
// weights would pick the tokens.
struct whisper_scripter {
    // The model width, which is also the distance between two rows in the embedding arrays filled
    // by apply.
    int d = 0;
    std::vector<int32_t> targets;             // token to emit after each position
    std::vector<std::pair<int32_t, int>> unit;  // token -> unit index
    std::vector<float> strength;               // per unit index: the emitted logit
    // It stays -1 unless the decoder is silent, and apply tests its sign before touching timestamp
    // rows.
    int spare = -1;                            // index that pushes timestamps down
    float timestamp_push = 0;
    int32_t timestamp_begin = 0, n_vocab = 0;

    // Returns the token's unit index and gives a new token the next free one, so a repeated token
    // shares its index. After init has registered the targets, apply only looks up known tokens
    // and the table no longer grows.
    int index_of(int32_t tok) {
        for (const auto& [t, i] : unit)
            if (t == tok) return i;
        unit.push_back({tok, (int)unit.size()});
        return (int)unit.size() - 1;
    }

    // Plans the output of every position and must succeed before apply is called. It returns an
    // empty string or a message. The tokenizer is needed only in here, and its holder frees it on
    // each way out.
    std::string init(const mkmodel_options& o, const std::string& vocab, int d_model, int n_ctx) {
        d = d_model;
        text_tokenizer* tok = tokenizer_load_mem(vocab.data(), vocab.size(), "script vocabulary");
        if (!tok) return "the script needs a vocabulary";
        std::unique_ptr<text_tokenizer, void (*)(text_tokenizer*)> holder(tok, tokenizer_free);
        timestamp_begin = tok->timestamp_begin_id;
        n_vocab = tok->n_vocab;
        std::vector<int32_t> script;
        // A silent decoder ignores any script text, so its plan is only the three tokens for no
        // speech, transcription and end of text.
        if (!o.whisper_silent) {
            std::string error;
            script = mkmodel_script_tokens(vocab, o.whisper_script, &error);
            if (!error.empty()) return error;
        }
        // The prompt is <|startoftranscript|> <|lang|> <|transcribe|>: the
        // first generated token is emitted after position 2.
        const int32_t first = o.whisper_silent ? tok->nospeech_id : tok->languages[0].id;
        // After layer normalization, a vector with one large entry among d has about sqrt(d - 1)
        // there and -1 / sqrt(d - 1) elsewhere. Dividing a wanted logit by this gives the weight
        // to store: for d = 64 and a logit of 30, 30 / 7.94 is about 3.78.
        const float sqrt_d = std::sqrt((float)(d - 1));
        // Logits: 30 for every planned token of a script (a sure choice);
        // silent: 15 for <|nospeech|> and 4 for the end of text, below the
        // silence test's log-probability threshold.
        const float sure = 30, eot_logit = o.whisper_silent ? 4 : 30;
        // The end of text is the default for each position, so decoding ends right after the
        // script. A script of two tokens fills positions 2 and 3, and from position 4 on the end
        // of text follows.
        targets.assign(n_ctx, tok->eos_id);
        targets[0] = first;
        targets[1] = tok->transcribe_id;
        // Script tokens that would fall beyond the last decoder position are left out.
        for (size_t k = 0; k < script.size() && 2 + k < (size_t)n_ctx; k++) targets[2 + k] = script[k];
        // Every target must have its index before strength is sized, as strength holds one value
        // per index.
        for (int32_t t : targets) index_of(t);
        strength.assign(unit.size(), sure / sqrt_d);
        strength[index_of(tok->eos_id)] = eot_logit / sqrt_d;
        if (o.whisper_silent) {
            strength[index_of(first)] = 15 / sqrt_d;
            // The spare index is one past those in use, so no position sets it and the norm leaves
            // it at about -1 / sqrt(d - 1). Multiplied by the push of 20 * sqrt(d - 1) this gives
            // -20.
            spare = (int)unit.size();
            timestamp_push = 20 * sqrt_d;  // every timestamp at about -20
        }
        // Each token needs a dimension of its own, and so does the spare index. With d = 64 a
        // script may use 64 distinct tokens, among them the language, the transcribe token and the
        // end of text.
        if ((int)unit.size() + (spare >= 0 ? 1 : 0) > d)
            return "the script has more distinct tokens than d_model";
        return "";
    }

    // Overrides the filled parameter `name`. `by_token` tells the layout of
    // the output projection: a row of d values per token as in wte (bf8l),
    // else a row of the padded vocabulary per input.
    void apply(const std::string& name, wz_tensor* t, bool by_token) {
        // Runs after fill_param, so a name not handled below keeps its random values. The tensor
        // must still be f32.
        float* p = (float*)wz_tensor_get_ptr(t);
        const int64_t n = wz_tensor_get_n_elements(t);
        // Encoder layers begin with "enc/", so they do not match and keep their random weights.
        // That does no harm to the plan, because the zeroed decoder projections let nothing from
        // the encoder through.
        const bool decoder_layer = name.size() > 1 && name[0] == 'h' && isdigit((unsigned char)name[1]);
        if (decoder_layer && (ends_with(name, "c_proj/w") || ends_with(name, "c_proj/b"))) {
            std::fill(p, p + n, 0.0f);
        } else if (name == "ln_f/g") {
            // A gain of exactly 1 and a zero bias keep the size sqrt(d - 1) on which the strengths
            // were computed.
            std::fill(p, p + n, 1.0f);
        } else if (name == "ln_f/b" || name == "proj_f/b") {
            std::fill(p, p + n, 0.0f);
        } else if (name == "proj_f/w") {
            std::fill(p, p + n, 0.0f);
            // The number of tokens per row matters only in the layout by input. With d = 64, token
            // 5 and unit 2 sit at 5 * 64 + 2 = 322 by token, but at 2 * rows + 5 otherwise.
            const int64_t rows = wz_tensor_get_dim(t, by_token ? 1 : 0);
            auto at = [&](int64_t tok, int64_t i) -> float& {
                return by_token ? p[tok * d + i] : p[i * rows + tok];
            };
            for (const auto& [tok, i] : unit) at(tok, i) = strength[i];
            if (spare >= 0)
                for (int32_t v = timestamp_begin; v < n_vocab; v++) at(v, spare) = timestamp_push;
        } else if (name == "wte") {
            std::fill(p, p + n, 0.0f);
            // These rows also serve as decoder input, where a value such as 3.78 is negligible
            // beside the 1000 of the position embedding. The current token therefore does not
            // change what the position selects.
            for (const auto& [tok, i] : unit) p[(int64_t)tok * d + i] = strength[i];
            if (spare >= 0)
                for (int32_t v = timestamp_begin; v < n_vocab; v++) p[(int64_t)v * d + spare] = timestamp_push;
        } else if (name == "wpe") {
            // Each position gets one entry, at the index of the token to emit after it. Positions
            // beyond the plan stay zero.
            std::fill(p, p + n, 0.0f);
            const int64_t n_pos = wz_tensor_get_dim(t, 1);
            for (int64_t pos = 0; pos < n_pos && pos < (int64_t)targets.size(); pos++)
                p[pos * d + index_of(targets[pos])] = 1000.0f;
        }
    }
};

// Locals are destroyed in reverse order, so a context declared before the holders of its tensors
// outlives them. Keep it first where both are used.
struct context_holder {
    wz_context* ctx;
    ~context_holder() { wz_context_end(ctx); }
};

// ---- Diffusion models ----

// A small CLIP vocabulary: the 256 bytes, the same with the end-of-word
// space, and the two special tokens (every text is encodable).
std::string clip_vocab(int* n_tokens) {
    std::string out = "{\"type\":\"clip\"}\n";
    // The bytes take ids 0 to 255 and their end-of-word forms 256 to 511, so "a" is 97 and "a " is
    // 353. The special tokens follow as 512 and 513.
    for (int space = 0; space < 2; space++)
        for (int b = 0; b < 256; b++) gpt2_line(out, std::string(1, (char)b) + (space ? " " : ""), "");
    out += "<|startoftext|>\tspecial\n<|endoftext|>\tspecial\n";
    *n_tokens = 514;
    return out;
}

}  // namespace

// Turns the script into ids from left to right, taking the longest matching piece at each point.
// On failure it returns an empty list and sets error; on success error is not touched, so the
// caller must pass it in empty. An empty script is valid and gives no tokens.
std::vector<int32_t> mkmodel_script_tokens(const std::string& vocab, const std::string& script,
                                           std::string* error) {
    std::vector<int32_t> out;
    text_tokenizer* tok = tokenizer_load_mem(vocab.data(), vocab.size(), "script vocabulary");
    if (!tok) {
        *error = "the script needs a vocabulary";
        return out;
    }
    size_t i = 0;
    while (i < script.size()) {
        size_t len = 0;
        int32_t id = -1;
        if (script.compare(i, 2, "<|") == 0) {
            const size_t close = script.find("|>", i + 2);
            // Without a closing "|>" the id stays -1, and the script is refused from this point
            // rather than read as plain text.
            if (close != std::string::npos) {
                len = close + 2 - i;
                id = tokenizer_find_token(tok, script.substr(i, len).c_str());
            }
        } else {
            // Tries pieces of at most 32 bytes and shortens them until one is known. In the
            // whisper vocabulary " Hello" is no token, so the match shrinks to the space alone,
            // and the next round finds "Hello".
            for (len = std::min<size_t>(script.size() - i, 32); len > 0; len--) {
                const std::string piece = script.substr(i, len);
                // A piece must not run into a special token that follows, so lengths that reach
                // over its opening are skipped.
                if (piece.find("<|") != std::string::npos) continue;
                id = tokenizer_find_token(tok, piece.c_str());
                if (id >= 0) break;
            }
        }
        if (id < 0) {
            *error = "no token for the script at '" + script.substr(i) + "'";
            // The caller gets no half-converted script.
            out.clear();
            break;
        }
        out.push_back(id);
        i += len;
    }
    tokenizer_free(tok);
    return out;
}

// The type is not checked here: a name without a rule of its own, known or not, gets gpt2.
std::string mkmodel_default_vocab(const std::string& type) {
    if (type == "whisper") return "whisper";
    if (type == "llama" || type == "mistral") return "spm";
    return "gpt2";
}

// The token count is returned beside the text because it becomes the default vocab_size. Known
// kinds have at least a header line, so an empty result can stand for an unknown kind.
std::string mkmodel_vocab_text(const std::string& kind, int* n_tokens) {
    if (kind == "gpt2") return gpt2_vocab(false, n_tokens);
    if (kind == "whisper") return gpt2_vocab(true, n_tokens);
    if (kind == "spm") return spm_vocab(n_tokens);
    if (kind == "words") return words_vocab(n_tokens);
    if (kind == "clip") return clip_vocab(n_tokens);
    *n_tokens = 0;
    return "";
}

// Builds the object from the defaults followed by the caller's settings and returns it as text, or
// an empty string with error set. No file or tensor is made, so it also serves to print the
// configuration.
std::string mkmodel_config_text(const mkmodel_options& o, std::string* error) {
    if (o.type == "sd" || o.type == "sd2") return mkmodel_sd_config_text(o, error);
    const int model = trf_model_type_from_name(o.type.c_str());
    if (model < 0) {
        *error = "unknown model type '" + o.type + "'";
        return "";
    }
    const std::string kind = o.vocab.empty() ? mkmodel_default_vocab(o.type) : o.vocab;
    // The default vocab_size follows the vocabulary chosen, so selecting another kind changes it
    // unless the caller sets the key.
    int n_vocab = 0;
    if (mkmodel_vocab_text(kind, &n_vocab).empty()) {
        *error = "unknown vocabulary kind '" + kind + "'";
        return "";
    }
    json_holder config{json_make_object()};
    json_set_property(config.v, "type", json_make_string(o.type.c_str()));
    auto settings = default_settings(model, n_vocab);
    // The caller's settings must come after the defaults to override them, or to remove one with
    // "-".
    settings.insert(settings.end(), o.settings.begin(), o.settings.end());
    for (const auto& [key, text] : settings) {
        if (text == "-") {
            // Removal: rebuild the object without the key.
            json_value copy = json_make_object();
            for (int i = 0; i < json_property_count(config.v); i++) {
                const char* name = nullptr;
                json_value v = json_property_at(config.v, (uint32_t)i, &name, nullptr);
                if (key != name) {
                    // The value goes through text so that the new object gets one of its own; the
                    // old object, with the values in it, is freed right after the loop.
                    char* t = json_to_text(v, nullptr);
                    json_set_property(copy, name, json_parse(t));
                    free(t);
                }
            }
            json_free(config.v);
            // The holder now owns the copy. Later settings are applied to it, so a removed key can
            // still be set again.
            config.v = copy;
            continue;
        }
        // A value is tried as JSON first: 64 becomes a number, and f16 without quotes fails and
        // falls back to a string. This lets --set param_type=f16 work without shell quoting.
        json_value v = json_parse(text.c_str());
        if (json_is_error(v)) {
            // A bare word that is no JSON value is taken as a string.
            json_free(v);
            v = json_make_string(text.c_str());
        }
        json_set_property(config.v, key.c_str(), v);
    }
    char* text = json_to_text(config.v, nullptr);
    std::string result = text;
    free(text);
    return result;
}

// Writes the configuration, then the parameters in the order the model registers them, then the
// vocabulary if wanted. It returns an empty string or a message. The random generators advance
// through every tensor, so changing the order of writing changes the weights for a given seed.
std::string mkmodel_write(const mkmodel_options& o, const char* path) {
    if (o.type == "sd" || o.type == "sd2") return mkmodel_write_sd(o, path);
    std::string error;
    const std::string config_text = mkmodel_config_text(o, &error);
    if (config_text.empty()) return error;
    const std::string kind = o.vocab.empty() ? mkmodel_default_vocab(o.type) : o.vocab;
    int n_vocab = 0;
    const std::string vocab = mkmodel_vocab_text(kind, &n_vocab);

    // Declared first so that it is destroyed after the model and the generator, which were made on
    // its device.
    context_holder holder{wz_context_init(wz_get_n_available_threads())};
    wz_device* cpu = wz_new_cpu_device(holder.ctx);
    // This parsed copy is cut down to one layer per stack below, while config_text keeps the true
    // layer counts for the file's header.
    json_holder config{json_parse(config_text.c_str())};

    // Check the configuration and take its layer counts; the parameters are
    // then made for one layer per stack, which is written once per layer,
    // so that models of real sizes need the memory of one layer only.
    trf_state counts{};
    {
        json_value err = trf_read_config(&counts, config.v);
        if (json_is_error(err)) {
            // The message is copied into a string first because it belongs to the error value
            // freed on the next line.
            error = json_error_message(err);
            json_free(err);
            return "invalid configuration: " + error;
        }
    }
    struct stack_layers {
        std::string first;  // name prefix of layer 0
        std::string prefix; // name prefix of every layer, before the number
        std::string sep;
        int n_layer;
    };
    std::vector<stack_layers> stacks;
    if (counts.model == MODEL_RWKV) {
        // Names are rebuilt from these parts: "blocks.0." plus a rest becomes "blocks.1." plus the
        // same rest for the second layer.
        stacks.push_back({"blocks.0.", "blocks.", ".", counts.decoder.n_layer});
    } else {
        stacks.push_back({"enc/h0/", "enc/h", "/", counts.encoder.n_layer});
        stacks.push_back({"h0/", "h", "/", counts.decoder.n_layer});
        stacks.push_back({"codebook_decoder.h0/", "codebook_decoder.h", "/",
                          counts.codebook_decoder.n_layer});
    }
    // Only keys already present are reduced to one layer. The true counts were put into stacks
    // before this, and must be, as they cannot be read from config afterwards.
    for (const char* key : {"n_layer", "n_encoder_layer", "n_codebook_layer"})
        if (json_get_property(config.v, key).kind != JSON_KIND_UNDEFINED)
            json_set_property(config.v, key, json_make_int(1));
    trf_state* s = trf_new_model(holder.ctx, cpu, config.v, &error);
    if (!s) return "invalid configuration: " + error;
    std::unique_ptr<trf_state, void (*)(trf_state*)> model(s, trf_free_model);
    const bool scripted = !o.whisper_script.empty() || o.whisper_silent;
    whisper_scripter scripter;
    if (scripted) {
        // Script problems are reported before the output is opened, so they leave an existing file
        // untouched.
        if (s->model != MODEL_WHISPER) return "a script needs a whisper model";
        const std::string problem = scripter.init(o, vocab, s->d_model, s->decoder.n_ctx);
        if (!problem.empty()) return problem;
    }

    FILE* f = fopen(path, "wb");
    if (!f) return std::string(path) + ": " + strerror(errno);
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, fclose);
    if (wz_save_param_header(f, config_text.c_str()) != 0) return "write error";

    wz_rnd* rnd = wz_rnd_init(cpu, o.seed);
    std::unique_ptr<wz_rnd, void (*)(wz_rnd*)> rnd_holder(rnd, wz_rnd_end);
    rnd_state host;
    // The host generator also depends on the seed, but the xor gives it a different starting value
    // from rnd.
    rnd_init(&host, o.seed ^ 0x9e3779b97f4a7c15ULL);
    // Takes only the type and shape from the slot and fills a new tensor, so each call for a
    // repeated layer draws fresh values. The tensor is freed even if saving it failed.
    auto write = [&](const wz_tensor* slot, const std::string& name) {
        const int type = wz_tensor_get_item_type(slot);
        int64_t dims[WZ_MAX_DIMS];
        const int n_dims = wz_tensor_get_n_dims(slot);
        for (int i = 0; i < n_dims; i++) dims[i] = wz_tensor_get_dim(slot, i);
        wz_tensor* t = wz_new_tensor(cpu, WZ_TYPE_F32, n_dims, dims);
        fill_param(s, name, t, rnd, &host, o.scale);
        // The script works on plain f32 values, so it must come after the random fill and before
        // the conversion to the stored type.
        if (scripted)
            scripter.apply(name, t, type == WZ_TYPE_BF8L_CPU || type == WZ_TYPE_BF8L_GPU);
        if (type != WZ_TYPE_F32) t = wz_convert(t, type);
        const int r = wz_save_param(f, t, name.c_str());
        wz_free_tensor(t);
        return r == 0;
    };
    // Layer 0's parameters of a stack are registered one after the other.
    std::vector<wz_param*> group;
    // Null means that no group is waiting to be written.
    const stack_layers* group_stack = nullptr;
    // Writes the collected layer 0 parameters once per layer, under that layer's number: all of
    // layer 0, then all of layer 1 and so on. With no group waiting it does nothing and reports
    // success.
    auto flush_group = [&]() {
        if (!group_stack) return true;
        for (int i = 0; i < group_stack->n_layer; i++)
            for (wz_param* p : group) {
                const std::string rest = std::string(p->name).substr(group_stack->first.size());
                if (!write(*p->slot, group_stack->prefix + std::to_string(i) +
                                         group_stack->sep + rest))
                    return false;
            }
        // The slots are released only after the last layer, since each pass reads their types and
        // shapes. They are set to null so that freeing the model later does not meet a dangling
        // pointer.
        for (wz_param* p : group) {
            wz_free_tensor(*p->slot);
            *p->slot = nullptr;
        }
        group.clear();
        group_stack = nullptr;
        return true;
    };
    for (wz_param* p = s->param_list.first; p; p = p->next) {
        const stack_layers* in = nullptr;
        // The names are compared from their first character, so "enc/h0/" and
        // "codebook_decoder.h0/" are not taken for "h0/", and at most one stack matches.
        for (const stack_layers& st : stacks)
            if (strncmp(p->name, st.first.c_str(), st.first.size()) == 0) in = &st;
        // A change of stack, or a parameter outside any stack, ends the group. It is written
        // before the new parameter is handled, which keeps the file in registration order.
        if (in != group_stack && !flush_group()) return "write error";
        if (in) {
            group_stack = in;
            group.push_back(p);
            continue;
        }
        if (!write(*p->slot, p->name)) return "write error";
        // Release each parameter once written.
        wz_free_tensor(*p->slot);
        *p->slot = nullptr;
    }
    // The list may end inside a stack, with no later parameter to trigger the write.
    if (!flush_group()) return "write error";
    // The vocabulary is stored as a byte tensor with exactly the text that would go into a
    // tokenizer file.
    if (o.embed_tokenizer) {
        wz_tensor* t = wz_new_tensor_1d(cpu, WZ_TYPE_U8, (int64_t)vocab.size());
        memcpy(wz_tensor_get_ptr(t), vocab.data(), vocab.size());
        const int r = wz_save_param(f, t, "tokenizer");
        wz_free_tensor(t);
        if (r != 0) return "write error";
    }
    // Buffered data may fail to reach the disk only now, and the holder that closes the file
    // ignores its result, so the error has to be caught here.
    if (fflush(f) != 0) return "write error";

    if (!o.tokenizer_dir.empty()) {
        // A family without a vocabulary file name gets no file and no error.
        const char* name = trf_vocab_file_name(s->model);
        if (name) {
            const std::string dir = o.tokenizer_dir + "/tokenizer";
            if (!make_dirs(dir)) return dir + ": " + strerror(errno);
            const std::string vpath = dir + "/" + name;
            FILE* vf = fopen(vpath.c_str(), "wb");
            if (!vf) return vpath + ": " + strerror(errno);
            const bool ok = fwrite(vocab.data(), 1, vocab.size(), vf) == vocab.size();
            // The file is closed first in the condition so that this happens even when fwrite fell
            // short, and a failure on closing is reported too.
            if (fclose(vf) != 0 || !ok) return vpath + ": write error";
        }
    }
    return "";
}

namespace {

// Copies the parameter file src to dst, the configuration changed by
// `edit` (which returns "" or a message) and only the tensors that `keep`
// accepts.
template <class Edit, class Keep>
std::string copy_model_file(const char* src, const char* dst, Edit edit, Keep keep) {
    // The edit runs before dst is opened, so a refused edit leaves dst as it was. It also runs
    // before the first keep, which may thus use what edit found out. The paths must name different
    // files, since dst is truncated while src is still being read.
    FILE* in = fopen(src, "rb");
    if (!in) return std::string(src) + ": " + strerror(errno);
    std::unique_ptr<FILE, int (*)(FILE*)> in_file(in, fclose);
    char* header = wz_load_param_header(in);
    if (!header) return std::string(src) + ": not a model file";
    json_holder config{json_parse(header)};
    // The header was allocated by the tensor library and goes back through its own free, unlike
    // the text from json_to_text, which takes the plain one.
    wz_free(header);
    if (json_is_error(config.v)) return std::string(src) + ": invalid configuration";
    const std::string problem = edit(config.v);
    if (!problem.empty()) return problem;

    FILE* out = fopen(dst, "wb");
    if (!out) return std::string(dst) + ": " + strerror(errno);
    std::unique_ptr<FILE, int (*)(FILE*)> out_file(out, fclose);
    char* text = json_to_text(config.v, nullptr);
    const int r = wz_save_param_header(out, text);
    free(text);
    if (r != 0) return "write error";
    context_holder holder{wz_context_init(1)};
    char name[1024];
    for (;;) {
        wz_tensor* t = wz_load_param(holder.ctx, in, name, sizeof name);
        if (!t) break;
        // A tensor that is not kept has still been read, which moves the input to the next one; it
        // is then freed without being written.
        const int w = keep(name) ? wz_save_param(out, t, name) : 0;
        wz_free_tensor(t);
        if (w != 0) return "write error";
    }
    return "";
}

}  // namespace

std::string mkmodel_first_layers(const char* src, const char* dst, int n_layer) {
    // Set by edit from the model type and read by keep, which copy_model_file calls only
    // afterwards.
    std::string prefix;
    char sep = '/';
    auto edit = [&](json_value config) -> std::string {
        const json_value n = json_get_property(config, "n_layer");
        // The count must lie between 1 and the number of layers in the file. Asking for exactly
        // that number is allowed and keeps every layer.
        if (n.kind != JSON_KIND_INT || n_layer < 1 || n_layer > n.i)
            return std::string(src) + ": cannot keep " + std::to_string(n_layer) + " layers";
        json_set_property(config, "n_layer", json_make_int(n_layer));
        const char* type_chars = json_string_chars(json_get_property(config, "type"));
        const std::string type = type_chars ? type_chars : "";
        // Decoder layer names: "h<i>/..." ("blocks.<i>." for rwkv).
        prefix = type == "rwkv" ? "blocks." : "h";
        sep = type == "rwkv" ? '.' : '/';
        return "";
    };
    auto keep = [&](const char* name) {
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return true;
        char* end;
        const long i = strtol(name + prefix.size(), &end, 10);
        // Drops a name only if digits and then the separator follow the prefix and the number is
        // too high. With two layers kept, "h3/x" goes and "h1/x" stays. A name that merely begins
        // with h has no such number and stays, and so does "enc/h3/x".
        return end == name + prefix.size() || *end != sep || i < n_layer;
    };
    return copy_model_file(src, dst, edit, keep);
}

std::string mkmodel_drop_tensors(const char* src, const char* dst,
                                 const std::vector<std::string>& names) {
    // Records which names were met, so that a misspelled one can be reported after the copy.
    std::vector<bool> seen(names.size());
    auto keep = [&](const char* name) {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name) {
                seen[i] = true;
                return false;
            }
        return true;
    };
    // The configuration is passed through unchanged; only the tensors differ.
    std::string error = copy_model_file(src, dst, [](json_value) { return std::string(); }, keep);
    for (size_t i = 0; i < names.size() && error.empty(); i++)
        if (!seen[i]) error = std::string(src) + ": no tensor '" + names[i] + "'";
    // A failed copy or an unknown name leaves no output behind, so a caller does not find a file
    // that lacks only some of the named tensors.
    if (!error.empty()) remove(dst);
    return error;
}

namespace {

// The file to rewrite at the next call of the hook; empty when nothing is pending.
std::string g_rewrite_path;

// The path is taken and cleared before the file is opened, so later calls of the hook do nothing,
// even if this one fails to open it.
void rewrite_once(FILE*, const char*) {
    if (g_rewrite_path.empty()) return;
    const std::string path = g_rewrite_path;
    g_rewrite_path.clear();
    // This mode opens the existing file without truncating it, so a reader that has it open keeps
    // seeing the full length.
    FILE* f = fopen(path.c_str(), "r+b");
    if (!f) return;
    std::vector<char> bytes;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    // C requires a repositioning between reading and writing on one stream, and this also returns
    // to the start so that the same bytes land in the same places.
    rewind(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

}  // namespace

// Prepares a single rewrite with identical contents that happens while the file is being loaded,
// so that only its times change.
void mkmodel_rewrite_while_read(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        // Moves both times back by 86400 seconds, one day. The rewrite then sets the modification
        // time to the present, a difference that shows even where file times are coarse.
        const struct timespec day_before[2] = {{st.st_atim.tv_sec - 86400, 0},
                                               {st.st_mtim.tv_sec - 86400, 0}};
        utimensat(AT_FDCWD, path.c_str(), day_before, 0);
    }
    // The path is set before the hook is installed, so the first call already finds it. A second
    // request before the hook has run replaces the first.
    g_rewrite_path = path;
    wz_set_param_read_hook(rewrite_once);
}
