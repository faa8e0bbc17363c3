// model_maker: random-weight language-model files and small vocabularies.
#include "model_maker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "json.h"
#include "transformer.h"

namespace {

// ---- Vocabularies ----

// One GPT-2 vocabulary line: the token with \n, \t and \\ escaped.
void gpt2_line(std::string& out, const std::string& token, const char* suffix) {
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
    // The suffix is added unescaped, because its tab is the separator between the token and the
    // field after it.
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

// Counts a token for each line, so n is always the id of the next line. The body is built apart
// from the header, because the whisper header lists language ids that are known only once the
// lines before them exist.
std::string gpt2_vocab(bool whisper, int* n_tokens) {
    std::string out = whisper ? R"({"type":"whisper","languages":[[)" : R"({"type":"gpt2"})";
    int n = 0;
    std::string body;
    for (int b = 0; b < 256; b++, n++) gpt2_line(body, std::string(1, (char)b), "");
    for (const auto& m : merges) {
        // The field after the token is the byte length of its left part, which tells where the
        // merge splits: "in" and "g" give "ing" with 2.
        gpt2_line(body, std::string(m[0]) + m[1], ("\t" + std::to_string(strlen(m[0]))).c_str());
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
            // The opening text already holds "[[", so entries are joined by "],[" and the list is
            // closed after the loop. The 256 bytes, 30 merges and two specials come first, so
            // English gets id 288 and the entry 288,"en","english","".
            lang_json += std::to_string(n) + ",\"" + l[0] + "\",\"" + l[1] + "\",\"\"";
            gpt2_line(body, std::string("<|") + l[0] + "|>", "\tspecial");
            n++;
        }
        out += lang_json + "]]}";
        const char* const more[] = {"<|translate|>",   "<|transcribe|>", "<|startoflm|>",
                                    "<|startofprev|>", "<|nospeech|>",   "<|notimestamps|>"};
        for (const char* sp : more) gpt2_line(body, sp, "\tspecial"), n++;
        // Makes 1501 stamps in steps of 0.02 from 0.00 to 30.00, both ends included. For t = 75
        // the whole part is 75 / 50 = 1 and the fraction 25 * 2 = 50, which gives <|1.50|>.
        for (int t = 0; t <= 1500; t++, n++) {
            char ts[32];
            snprintf(ts, sizeof ts, "<|%d.%02d|>", t / 50, t % 50 * 2);
            gpt2_line(body, ts, "\tspecial");
        }
    }
    *n_tokens = n;
    return out + "\n" + body;
}

std::string spm_vocab(int* n_tokens) {
    std::string out = "{\"type\":\"spm_bpe\"}\n";
    int n = 0;
    // Adds the line and counts it in one place, so that *n_tokens cannot drift from the text.
    auto piece = [&](const std::string& p, double score) {
        char sc[32];
        snprintf(sc, sizeof sc, "\t%g\n", score);
        out += p + sc;
        n++;
    };
    piece("<unk>", 0);
    piece("<s>", 0);
    piece("</s>", 0);
    // The byte pieces follow three control pieces, so byte b has id 3 + b; 0x41 is 68.
    for (int b = 0; b < 256; b++) {
        char p[16];
        snprintf(p, sizeof p, "<0x%02X>", b);
        piece(p, 0);
    }
    const std::string mark = "\xe2\x96\x81";  // the word marker, read as a space
    // Each further piece scores one less than the one before, so no two tie and the order of
    // merges is also their rank. The marker has -1, the characters -2 to -95, and the merges start
    // at -96.
    double score = -1;
    piece(mark, score--);
    // Covers printable ASCII without the space, which the marker stands for. Other bytes have just
    // their byte piece.
    for (int c = 33; c < 127; c++) piece(std::string(1, (char)c), score--);
    for (const auto& m : merges) {
        std::string p = std::string(m[0]) + m[1];
        std::string q;
        // Writes a space inside a merge as the marker, so " t" becomes the marker followed by t.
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
    // Punctuation has no marker before it, so it reads as attached to the word on its left. The
    // six marks take scores -1 to -6, and the first word gets -7.
    for (const char* p : {".", ",", "!", "?", ":", ";"}) piece(p, score--);
    const std::string mark = "\xe2\x96\x81";  // the word marker, read as a space
    for (const char* w : common_words) piece(mark + w, score--);
    *n_tokens = n;
    return out;
}

// ---- Configuration ----

struct json_holder {
    // Owned by the holder. Code that replaces it must free the old value first, as
    // mkmodel_config_text() does when it removes a key.
    json_value v;
    ~json_holder() { json_free(v); }
};

// Small defaults for a family.
std::vector<std::pair<std::string, std::string>> default_settings(int model, int n_vocab) {
    // Values are JSON text, which is why the string f32 carries its own quotes. The order matters:
    // the whisper case below changes n_ctx by its index, 2.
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
        // The last entry is n_encoder_ctx at this point, because the encoder block above has just
        // added it. A setting pushed in between would be overwritten instead.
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
    const size_t m = strlen(suffix);
    // The length test comes first, since s.size() - m would wrap around for a string shorter than
    // the suffix.
    return s.size() >= m && s.compare(s.size() - m, m, suffix) == 0;
}

// Fills the f32 tensor t for the parameter `name` of model s.
void fill_param(const trf_state* s, const std::string& name, wz_tensor* t, wz_rnd* rnd,
                rnd_state* host, float scale) {
    // Chooses the distribution by name first and by shape last, so the special names must stay
    // above the general vector and matrix cases. Only the uniform and table cases write through p;
    // the rest draw from rnd.
    float* p = (float*)wz_tensor_get_ptr(t);
    const int64_t n = wz_tensor_get_n_elements(t);
    const bool vector = wz_tensor_get_n_dims(t) == 1;
    if (ends_with(name, "rotary_embed")) {
        const int64_t n_ctx = wz_tensor_get_dim(t, 1);
        // Rotary embeddings are a fixed table computed from the model's settings, not a weight, so
        // random values would make the positions meaningless.
        std::vector<float> table = trf_rotary_table(s->d_key, s->d_key, false, s->rotary_base,
                                                    s->rotary_scale, (int)n_ctx);
        memcpy(p, table.data(), sizeof(float) * n);
    } else if (name.find("time_mix") != std::string::npos || name == "mel_filters") {
        // Filters get small values up to about 0.05, the mixing factors the full range up to 1.
        const float top = name == "mel_filters" ? 0.05f : 1.0f;
        for (int64_t i = 0; i < n; i++) p[i] = rnd_unif(host) * top;
    } else if (ends_with(name, "time_decay")) {
        wz_tensor_set_normal(t, rnd, -1.0f, 0.5f);
    } else if (ends_with(name, "time_first")) {
        // The shape is tested as well as the name, so a matrix whose name ends the same way is
        // filled as an ordinary weight.
        wz_tensor_set_normal(t, rnd, 0.0f, 0.5f);
    } else if (vector && (ends_with(name, "/g") || ends_with(name, "ln1.weight") ||
                          ends_with(name, "ln2.weight"))) {
        wz_tensor_set_normal(t, rnd, 1.0f, 0.1f);  // norm gains
    } else if (vector) {
        wz_tensor_set_normal(t, rnd, 0.0f, scale * 0.5f);  // biases
    } else {
        wz_tensor_set_normal(t, rnd, 0.0f, scale);
    }
}

// Creates each level in turn: "a/b" makes "a", then "a/b". Levels that exist are fine, and on
// failure errno is left for the caller's message.
bool make_dirs(const std::string& path) {
    std::string part;
    for (size_t i = 0; i <= path.size(); i++) {
        // The loop runs one step past the last character so that the final level is made without a
        // trailing slash.
        if (i == path.size() || path[i] == '/') {
            // The part is empty at the leading slash of an absolute path, where there is nothing
            // to make.
            if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) part += path[i];
    }
    return true;
}

// Declared ahead of the objects that use the context, so that it is destroyed after them, on early
// returns too.
struct context_holder {
    wz_context* ctx;
    ~context_holder() { wz_context_end(ctx); }
};

// ---- Diffusion models ----

// A small CLIP vocabulary: the 256 bytes, the same with the end-of-word
// space, and the two special tokens (every text is encodable).
std::string clip_vocab(int* n_tokens) {
    std::string out = "{\"type\":\"clip\"}\n";
    // Plain bytes come first and the spaced ones second, so byte b has ids b and 256 + b: "a" is
    // 97 and "a " is 353. The two specials are 512 and 513, which makes 514 in all.
    for (int space = 0; space < 2; space++)
        for (int b = 0; b < 256; b++) gpt2_line(out, std::string(1, (char)b) + (space ? " " : ""), "");
    out += "<|startoftext|>\tspecial\n<|endoftext|>\tspecial\n";
    *n_tokens = 514;
    return out;
}

}  // namespace

// Any other name, even an unknown one, gets "gpt2"; whether the type exists is checked by the
// callers' own lookup.
std::string mkmodel_default_vocab(const std::string& type) {
    if (type == "whisper") return "whisper";
    if (type == "llama" || type == "mistral") return "spm";
    return "gpt2";
}

// An empty result means an unknown kind. It cannot be mistaken for a vocabulary, since each known
// kind begins with a header line.
std::string mkmodel_vocab_text(const std::string& kind, int* n_tokens) {
    if (kind == "gpt2") return gpt2_vocab(false, n_tokens);
    if (kind == "whisper") return gpt2_vocab(true, n_tokens);
    if (kind == "spm") return spm_vocab(n_tokens);
    if (kind == "words") return words_vocab(n_tokens);
    if (kind == "clip") return clip_vocab(n_tokens);
    *n_tokens = 0;
    return "";
}

// Merges the defaults of the family with the caller's settings and returns the JSON text. An empty
// result means failure, with the reason in *error.
std::string mkmodel_config_text(const mkmodel_options& o, std::string* error) {
    // These types have their own configuration and are not looked up as transformer names, so they
    // branch off first.
    if (o.type == "sd" || o.type == "sd2") return mkmodel_sd_config_text(o, error);
    const int model = trf_model_type_from_name(o.type.c_str());
    if (model < 0) {
        *error = "unknown model type '" + o.type + "'";
        return "";
    }
    const std::string kind = o.vocab.empty() ? mkmodel_default_vocab(o.type) : o.vocab;
    int n_vocab = 0;
    // Just the token count is needed here, for the default vocab_size; the text is made again when
    // the file is written.
    if (mkmodel_vocab_text(kind, &n_vocab).empty()) {
        *error = "unknown vocabulary kind '" + kind + "'";
        return "";
    }
    json_holder config{json_make_object()};
    json_set_property(config.v, "type", json_make_string(o.type.c_str()));
    auto settings = default_settings(model, n_vocab);
    // The caller's settings come last and are applied in order, so d_model "128" replaces the
    // default "64", and "-" drops a key set earlier.
    settings.insert(settings.end(), o.settings.begin(), o.settings.end());
    for (const auto& [key, text] : settings) {
        if (text == "-") {
            // Removal: rebuild the object without the key.
            json_value copy = json_make_object();
            for (int i = 0; i < json_property_count(config.v); i++) {
                const char* name = nullptr;
                json_value v = json_property_at(config.v, (uint32_t)i, &name, nullptr);
                if (key != name) {
                    // Each value is copied by way of its text, so the new object shares nothing
                    // with the old one and the old one can be freed.
                    char* t = json_to_text(v, nullptr);
                    json_set_property(copy, name, json_parse(t));
                    free(t);
                }
            }
            json_free(config.v);
            config.v = copy;
            continue;
        }
        // Text such as 64 or "f32" in quotes parses as JSON, while a bare f32 does not and falls
        // through to the string case.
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

// Returns "" on success, else a message. The configuration is checked and the model built before
// path is opened, so bad settings leave an existing file alone.
std::string mkmodel_write(const mkmodel_options& o, const char* path) {
    if (o.type == "sd" || o.type == "sd2") return mkmodel_write_sd(o, path);
    std::string error;
    const std::string config_text = mkmodel_config_text(o, &error);
    if (config_text.empty()) return error;
    const std::string kind = o.vocab.empty() ? mkmodel_default_vocab(o.type) : o.vocab;
    int n_vocab = 0;
    // The kind needs no check here, because mkmodel_config_text() has already refused unknown
    // ones.
    const std::string vocab = mkmodel_vocab_text(kind, &n_vocab);

    context_holder holder{wz_context_init(wz_get_n_available_threads())};
    wz_device* cpu = wz_new_cpu_device(holder.ctx);
    json_holder config{json_parse(config_text.c_str())};

    // Check the configuration and take its layer counts; the parameters are
    // then made for one layer per stack, which is written once per layer,
    // so that models of real sizes need the memory of one layer only.
    trf_state counts{};
    {
        json_value err = trf_read_config(&counts, config.v);
        if (json_is_error(err)) {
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
    // In each entry, first must equal prefix, "0" and sep joined, as with "enc/h", "0" and "/".
    // The names of the other layers are made by cutting first off and putting a new number in.
    std::vector<stack_layers> stacks;
    if (counts.model == MODEL_RWKV) {
        stacks.push_back({"blocks.0.", "blocks.", ".", counts.decoder.n_layer});
    } else {
        stacks.push_back({"enc/h0/", "enc/h", "/", counts.encoder.n_layer});
        stacks.push_back({"h0/", "h", "/", counts.decoder.n_layer});
        stacks.push_back({"codebook_decoder.h0/", "codebook_decoder.h", "/",
                          counts.codebook_decoder.n_layer});
    }
    // Shrinks the stacks in the parsed object only; config_text keeps the real counts and is what
    // goes into the header. Keys that are absent stay absent.
    for (const char* key : {"n_layer", "n_encoder_layer", "n_codebook_layer"})
        if (json_get_property(config.v, key).kind != JSON_KIND_UNDEFINED)
            json_set_property(config.v, key, json_make_int(1));
    trf_state* s = trf_new_model(holder.ctx, cpu, config.v, &error);
    if (!s) return "invalid configuration: " + error;
    std::unique_ptr<trf_state, void (*)(trf_state*)> model(s, trf_free_model);

    FILE* f = fopen(path, "wb");
    if (!f) return std::string(path) + ": " + strerror(errno);
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, fclose);
    // The header must come before any parameter, and it takes the text with the full layer counts.
    if (wz_save_param_header(f, config_text.c_str()) != 0) return "write error";

    wz_rnd* rnd = wz_rnd_init(cpu, o.seed);
    std::unique_ptr<wz_rnd, void (*)(wz_rnd*)> rnd_holder(rnd, wz_rnd_end);
    rnd_state host;
    // The host generator gets a changed seed, so that its numbers do not simply follow those of
    // the device generator, while both still depend on o.seed alone.
    rnd_init(&host, o.seed ^ 0x9e3779b97f4a7c15ULL);
    // Uses the slot for its shape and type only and fills a fresh tensor on each call, so layers
    // written from the same slot still get different weights.
    auto write = [&](const wz_tensor* slot, const std::string& name) {
        const int type = wz_tensor_get_item_type(slot);
        int64_t dims[WZ_MAX_DIMS];
        const int n_dims = wz_tensor_get_n_dims(slot);
        for (int i = 0; i < n_dims; i++) dims[i] = wz_tensor_get_dim(slot, i);
        wz_tensor* t = wz_new_tensor(cpu, WZ_TYPE_F32, n_dims, dims);
        fill_param(s, name, t, rnd, &host, o.scale);
        // fill_param() writes 32-bit floats, so the conversion to the model's type has to come
        // after it.
        if (type != WZ_TYPE_F32) t = wz_convert(t, type);
        const int r = wz_save_param(f, t, name.c_str());
        wz_free_tensor(t);
        return r == 0;
    };
    // Layer 0's parameters of a stack are registered one after the other.
    std::vector<wz_param*> group;
    // Null exactly when the group is empty.
    const stack_layers* group_stack = nullptr;
    // Writes the collected layer once per real layer, all of layer 0 before layer 1. With three
    // layers "h0/ln_1/g" loses "h0/" and comes out under h0/, h1/ and h2/.
    auto flush_group = [&]() {
        if (!group_stack) return true;
        for (int i = 0; i < group_stack->n_layer; i++)
            for (wz_param* p : group) {
                const std::string rest = std::string(p->name).substr(group_stack->first.size());
                if (!write(*p->slot, group_stack->prefix + std::to_string(i) +
                                         group_stack->sep + rest))
                    return false;
            }
        // The slots are released only now, because each repetition above reads their shapes.
        // Setting them to null leaves no stale pointer for trf_free_model().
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
        // Names are compared from their first character, so "enc/h0/" does not match the decoder's
        // "h0/". The address taken stays valid because stacks no longer changes.
        for (const stack_layers& st : stacks)
            if (strncmp(p->name, st.first.c_str(), st.first.size()) == 0) in = &st;
        // Moving to another stack, or to a parameter outside the stacks, ends the group and writes
        // it first, which keeps the file in registration order.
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
    // A group at the end of the list has no later parameter to trigger its write.
    if (!flush_group()) return "write error";
    // Stored as raw bytes with the length as its only dimension, so there is no terminating zero.
    if (o.embed_tokenizer) {
        wz_tensor* t = wz_new_tensor_1d(cpu, WZ_TYPE_U8, (int64_t)vocab.size());
        memcpy(wz_tensor_get_ptr(t), vocab.data(), vocab.size());
        const int r = wz_save_param(f, t, "tokenizer");
        wz_free_tensor(t);
        if (r != 0) return "write error";
    }
    // The file holder drops the result of fclose(), so a full disk has to be noticed here.
    if (fflush(f) != 0) return "write error";

    if (!o.tokenizer_dir.empty()) {
        const char* name = trf_vocab_file_name(s->model);
        // A family without a vocabulary file name gets none, and that is no error.
        if (name) {
            const std::string dir = o.tokenizer_dir + "/tokenizer";
            if (!make_dirs(dir)) return dir + ": " + strerror(errno);
            const std::string vpath = dir + "/" + name;
            FILE* vf = fopen(vpath.c_str(), "wb");
            if (!vf) return vpath + ": " + strerror(errno);
            const bool ok = fwrite(vocab.data(), 1, vocab.size(), vf) == vocab.size();
            if (fclose(vf) != 0 || !ok) return vpath + ": write error";
        }
    }
    return "";
}
