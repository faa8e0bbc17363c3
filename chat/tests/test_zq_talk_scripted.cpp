// zq_talk end to end on models whose replies are known in advance.
//
// A scripted model is a real llama model file with chosen weights: every
// sublayer's output projection is zero, so the hidden state at a position is
// the embedding of its token; the embeddings of the tokens that have a
// successor are orthogonal (one-hot), and the output matrix row of token b is
// the sum of the embeddings of the tokens whose successor is b. Greedy
// decoding then follows the successor map token by token through the whole
// engine. A second kind of written model has random weights (so every reply
// depends on the whole context) but an output matrix that only ever chooses
// whole-word tokens, so a reply's text encodes back to the same tokens and
// the prefix cache is hit from turn to turn. Last, the real trained stories
// model, when the shared data is there.
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "chat.h"
#include "chat_template.h"
#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "json.h"
#include "model_maker.h"
#include "transformer.h"
#include "zq_talk_harness.h"
#include "wz.h"

namespace fs = std::filesystem;

namespace {

const std::string BIN = zq_talk_bin_dir();

fs::path test_dir()
{
    static fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("zq_talk_scripted_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

struct dir_cleanup : ::testing::Environment {
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(test_dir(), ec);
    }
};
const auto *const cleanup_env = ::testing::AddGlobalTestEnvironment(new dir_cleanup);

// ---------------------------------------------------------------- models

// A written llama model. Token texts below are as the tokenizer hands them
// out (a space, not the word marker).
struct model_recipe {
    std::string name;
    // Scripted: token text -> the text of the token that follows it.
    std::vector<std::pair<std::string, std::string>> next;
    // Random weights of this standard deviation instead of a script; the
    // output then only ever chooses one of `words`.
    float random_scale = 0;
    std::vector<std::string> words;
    // Pieces appended to the small test vocabulary.
    std::vector<std::string> extra_pieces;
    int d_model = 64, n_layer = 2, n_ctx = 512;
    uint64_t seed = 1;
    std::string chat_template = "zq";
};

// Small deterministic generator for the weights.
struct weight_rng {
    uint64_t s;
    float uniform() // in [-1, 1)
    {
        s += 0x9e3779b97f4a7c15ULL;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }
};

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The vocabulary of a recipe: the test-model generator's SentencePiece
// vocabulary with the extra pieces (and words) appended.
std::string recipe_vocab(const model_recipe &recipe)
{
    int n = 0;
    std::string v = mkmodel_vocab_text("spm", &n);
    std::vector<std::string> extra = recipe.extra_pieces;
    extra.insert(extra.end(), recipe.words.begin(), recipe.words.end());
    for (const std::string &piece : extra) {
        std::string marked;
        for (char c : piece)
            marked += c == ' ' ? std::string("\xe2\x96\x81") : std::string(1, c);
        v += marked + "\t-1000\n";
    }
    return v;
}

struct tokenizer_holder {
    text_tokenizer *tok;
    explicit tokenizer_holder(const std::string &vocab)
        : tok(tokenizer_load_mem(vocab.data(), vocab.size(), "test vocabulary"))
    {
    }
    ~tokenizer_holder() { tokenizer_free(tok); }
    int32_t id(const std::string &text) const
    {
        int32_t i = tokenizer_find_token(tok, text.c_str());
        EXPECT_GE(i, 0) << "no token '" << text << "'";
        return i;
    }
};

// Writes the model file once per process and returns its path.
std::string write_model(const model_recipe &recipe)
{
    fs::path path = test_dir() / (recipe.name + ".bin");
    if (fs::exists(path))
        return path.string();
    const std::string vocab = recipe_vocab(recipe);
    tokenizer_holder th(vocab);
    const int n_vocab = tokenizer_get_vocab_size(th.tok);

    std::string config = "{\"type\":\"llama\",\"d_model\":" + std::to_string(recipe.d_model) +
                         ",\"n_layer\":" + std::to_string(recipe.n_layer) +
                         ",\"d_key\":16,\"n_ctx\":" + std::to_string(recipe.n_ctx) +
                         ",\"vocab_size\":" + std::to_string(n_vocab) +
                         ",\"param_type\":\"f32\",\"chat_template\":\"" + recipe.chat_template +
                         "\"}";
    wz_context *ctx = wz_context_init(1);
    wz_device *cpu = wz_new_cpu_device(ctx);
    json_value cfg = json_parse(config.c_str());
    std::string err;
    trf_state *s = trf_new_model(ctx, cpu, cfg, &err);
    json_free(cfg);
    EXPECT_TRUE(s) << err;
    if (!s) {
        wz_context_end(ctx);
        return "";
    }
    const int d = recipe.d_model;

    // Scripted: source token i of the map gets the unit embedding i.
    std::vector<std::pair<int32_t, int32_t>> edges; // (source id, successor id)
    std::map<int32_t, int> source_index;
    for (const auto &[from, to] : recipe.next) {
        int32_t a = th.id(from), b = th.id(to);
        EXPECT_EQ(source_index.count(a), 0u) << "two successors for '" << from << "'";
        int idx = static_cast<int>(source_index.size());
        source_index[a] = idx;
        edges.push_back({a, b});
    }
    EXPECT_LE(static_cast<int>(source_index.size()), d);
    std::vector<int32_t> word_ids;
    for (const std::string &w : recipe.words)
        word_ids.push_back(th.id(w));

    weight_rng rng{recipe.seed};
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f);
    EXPECT_EQ(wz_save_param_header(f, config.c_str()), 0);
    for (wz_param *p = s->param_list.first; p; p = p->next) {
        wz_tensor *t = *p->slot;
        const std::string name = p->name;
        float *data = static_cast<float *>(wz_tensor_get_ptr(t));
        const int64_t n = wz_tensor_get_n_elements(t);
        const int64_t d0 = wz_tensor_get_dim(t, 0);
        std::fill(data, data + n, 0.0f);
        const float scale = recipe.random_scale > 0 ? recipe.random_scale : 0.05f;
        if (ends_with(name, "/g")) {
            std::fill(data, data + n, 1.0f); // norm gains
        } else if (name == "wte") {
            // (d_model, vocab): token t's embedding at t * d_model.
            if (recipe.random_scale > 0) {
                for (int64_t i = 0; i < n; i++)
                    data[i] = rng.uniform() * scale * 1.7f;
            } else {
                for (const auto &[tok, idx] : source_index)
                    data[static_cast<int64_t>(tok) * d0 + idx] = 1.0f;
            }
        } else if (name == "proj_f/w") {
            // (vocab outputs, d_model inputs): W[out, in] at out + vocab * in.
            if (recipe.random_scale > 0) {
                for (int32_t w : word_ids)
                    for (int in = 0; in < d; in++)
                        data[w + d0 * in] = rng.uniform() * scale * 1.7f;
            } else {
                for (const auto &[a, b] : edges)
                    data[b + d0 * source_index[a]] += 1.0f;
            }
        } else if (recipe.random_scale == 0 && (ends_with(name, "attn/c_proj/w") ||
                                               ends_with(name, "mlp/c_proj/w"))) {
            // The sublayers compute but add nothing to the residual stream.
        } else {
            for (int64_t i = 0; i < n; i++)
                data[i] = rng.uniform() * scale * 1.7f;
        }
        EXPECT_EQ(wz_save_param(f, t, name.c_str()), 0) << name;
    }
    wz_tensor *vt = wz_new_tensor_1d(cpu, WZ_TYPE_U8, static_cast<int64_t>(vocab.size()));
    memcpy(wz_tensor_get_ptr(vt), vocab.data(), vocab.size());
    EXPECT_EQ(wz_save_param(f, vt, "tokenizer"), 0);
    wz_free_tensor(vt);
    fclose(f);
    trf_free_model(s);
    wz_context_end(ctx);
    return path.string();
}

// The scripts. Every reply to a new message starts after the ':' that ends
// the template's assistant prefix.

// "Hello world\n" and then the stop string "User:" in four tokens.
model_recipe stop_recipe()
{
    model_recipe m;
    m.name = "script_stop";
    m.extra_pieces = {" Hello"};
    m.next = {{":", " Hello"}, {" Hello", " world"}, {" world", "\n"}, {"\n", "U"},
              {"U", "s"},      {"s", "er"},          {"er", ":"}};
    return m;
}

// "Hello world!" then the end of text.
model_recipe eos_recipe()
{
    model_recipe m;
    m.name = "script_eos";
    m.extra_pieces = {" Hello"};
    m.next = {{":", " Hello"}, {" Hello", " world"}, {" world", "!"}, {"!", "</s>"}};
    return m;
}

// A stop string inside one token's text, followed by more text; then the
// other stop string at the end of a token that begins with other text.
model_recipe midstop_recipe()
{
    model_recipe m;
    m.name = "script_midstop";
    m.extra_pieces = {" Hello", "User:x", "!Assistant:"};
    m.next = {{":", " Hello"}, {" Hello", "User:x"}, {"User:x", " world"},
              {" world", "!Assistant:"}};
    return m;
}

// The three byte tokens of U+4E2D, then the end of text.
model_recipe bytes_recipe()
{
    model_recipe m;
    m.name = "script_bytes";
    m.next = {{":", "\xe4"}, {"\xe4", "\xb8"}, {"\xb8", "\xad"}, {"\xad", "</s>"}};
    return m;
}

// " la" for ever.
model_recipe loop_recipe()
{
    model_recipe m;
    m.name = "script_loop";
    m.extra_pieces = {" la"};
    m.next = {{":", " la"}, {" la", " la"}};
    m.n_ctx = 8192;
    return m;
}

// Sixty-four whole-word pieces " w0" .. " w63".
std::vector<std::string> word_pieces()
{
    std::vector<std::string> w;
    for (int i = 0; i < 64; i++)
        w.push_back(" w" + std::to_string(i));
    return w;
}

// Random weights; replies are whole words, so they encode back to the
// tokens that were generated.
model_recipe words_recipe()
{
    model_recipe m;
    m.name = "random_words";
    m.random_scale = 0.3f;
    m.words = word_pieces();
    m.seed = 11;
    m.n_ctx = 1024;
    return m;
}

// A bigger one for a prompt whose evaluation takes a while.
model_recipe long_words_recipe()
{
    model_recipe m = words_recipe();
    m.name = "random_words_long";
    m.d_model = 128;
    m.n_layer = 3;
    m.n_ctx = 8192;
    return m;
}

// ---------------------------------------------------------------- engine

struct engine_holder {
    engine_context *ctx;
    completion_model *h;
    explicit engine_holder(const std::string &model)
    {
        ctx = engine_context_create(wz_get_n_available_threads(), 0);
        h = completion_model_load(ctx, model.c_str());
    }
    ~engine_holder()
    {
        completion_model_free(h);
        engine_context_free(ctx);
    }
};

std::vector<uint32_t> prompt_tokens(const engine_holder &e, const std::vector<std::string> &msgs,
                                    int template_id = -1)
{
    std::vector<const char *> m;
    for (const auto &s : msgs)
        m.push_back(s.c_str());
    if (template_id < 0)
        template_id = trf_get_chat_template(e.h->trf_state, nullptr);
    uint32_t *tokens;
    char **stops;
    int n_stops;
    int n = chat_template_build_prompt(e.h->tokenizer, &tokens, &stops, &n_stops, nullptr,
                                       m.data(), static_cast<int>(m.size()), template_id);
    EXPECT_GE(n, 0);
    std::vector<uint32_t> out(tokens, tokens + std::max(n, 0));
    free(tokens);
    for (int i = 0; i < n_stops; i++)
        free(stops[i]);
    free(stops);
    return out;
}

std::string token_text(const engine_holder &e, int32_t id)
{
    const char *t;
    int len = tokenizer_get_token(e.h->tokenizer, &t, id);
    return std::string(t, len);
}

// The texts of the tokens that greedy decoding hands out for a dialog
// (stop strings are not looked at), and the finish code.
std::vector<std::string> engine_tokens(const engine_holder &e,
                                       const std::vector<std::string> &msgs, int max_tokens,
                                       int *finish = nullptr)
{
    std::vector<uint32_t> p = prompt_tokens(e, msgs);
    generation_params gp;
    generation_params_init(&gp);
    gp.temperature = 0;
    gp.max_new_tokens = max_tokens;
    generation_state *st = generation_state_create(
        e.h, reinterpret_cast<const int32_t *>(p.data()), static_cast<int>(p.size()), &gp);
    std::vector<std::string> out;
    for (;;) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, st);
        generation_step(e.h, &run);
        if (st->n_new_tokens == 0 && st->finish != 0)
            break;
        for (int i = 0; i < st->n_new_tokens; i++)
            out.push_back(token_text(e, st->new_tokens[i]));
    }
    if (finish)
        *finish = st->finish;
    generation_state_free(st);
    return out;
}

// A reply as the chat shows it when no stop string is met: the texts
// joined, the first one without its leading space.
std::string joined_reply(const std::vector<std::string> &texts)
{
    std::string r;
    for (const auto &t : texts)
        r += (r.empty() && !t.empty() && t[0] == ' ') ? t.substr(1) : t;
    return r;
}

// The prompt display of the chat for a dialog.
std::string prompt_display(const engine_holder &e, const std::vector<std::string> &msgs)
{
    std::vector<uint32_t> p = prompt_tokens(e, msgs);
    std::string s = "-- prompt start (" + std::to_string(p.size()) + " tokens)\n";
    for (uint32_t id : p)
        s += token_text(e, static_cast<int32_t>(id));
    return s + "\n-- prompt end\n";
}

std::string size_line(size_t n) { return std::to_string(n) + (n >= 2 ? " tokens\n" : " token\n"); }

// ---------------------------------------------------------------- runs

// Runs zq_talk with `input` on a pipe; standard output and error captured.
run_result run_piped(const std::vector<std::string> &args, const std::string &input)
{
    run_result r = run_zq_talk_piped(test_dir(), args, input);
    // Every run here succeeds: nothing on standard error (which also shows
    // the sanitizers' reports of the child).
    EXPECT_EQ(r.err, "");
    return r;
}

// Runs the chat program's main function in this process with `input` as
// standard input and standard output captured, so that the engine's
// counters show what it evaluated.
struct inproc_result {
    int status;
    std::string out;
    generation_counters counted;
};

inproc_result run_in_process(const std::vector<std::string> &args, const std::string &input)
{
    fs::path in = test_dir() / "inproc_in", out = test_dir() / "inproc_out";
    write_file(in, input);
    int in_fd = open(in.c_str(), O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fflush(stdout);
    int saved_in = dup(0), saved_out = dup(1);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    close(in_fd);
    close(out_fd);
    std::vector<std::string> argv_s = {"zq_talk"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0; // getopt starts afresh
    generation_counters before = generation_stats;
    int status = chat_main(static_cast<int>(argv_s.size()), argv.data());
    generation_counters after = generation_stats;
    fflush(stdout);
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    inproc_result r;
    r.status = status;
    r.out = slurp(out);
    r.counted.decode_batches = after.decode_batches - before.decode_batches;
    r.counted.decode_rows = after.decode_rows - before.decode_rows;
    r.counted.prefill_chunks = after.prefill_chunks - before.prefill_chunks;
    r.counted.prefill_tokens = after.prefill_tokens - before.prefill_tokens;
    return r;
}

// ---------------------------------------------------------------- scripted models

TEST(scripted_model, GreedyDecodingFollowsTheScript)
{
    {
        engine_holder e(write_model(stop_recipe()));
        // Once round the script and on: ':' leads back to " Hello".
        EXPECT_EQ(engine_tokens(e, {"Hi"}, 9),
                  (std::vector<std::string>{" Hello", " world", "\n", "U", "s", "er", ":",
                                            " Hello", " world"}));
        // Any message: only the prompt's last token counts.
        EXPECT_EQ(engine_tokens(e, {"Something else entirely"}, 2),
                  (std::vector<std::string>{" Hello", " world"}));
    }
    {
        engine_holder e(write_model(eos_recipe()));
        int finish = 0;
        EXPECT_EQ(engine_tokens(e, {"Hi"}, 50, &finish),
                  (std::vector<std::string>{" Hello", " world", "!"}));
        EXPECT_EQ(finish, 1); // the end of text, never handed out
    }
    {
        engine_holder e(write_model(midstop_recipe()));
        EXPECT_EQ(engine_tokens(e, {"Hi"}, 4),
                  (std::vector<std::string>{" Hello", "User:x", " world", "!Assistant:"}));
    }
}

TEST(scripted_model, PromptsEndWithTheAssistantPrefixColon)
{
    engine_holder e(write_model(stop_recipe()));
    std::vector<uint32_t> p = prompt_tokens(e, {"Hi"});
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(token_text(e, static_cast<int32_t>(p.back())), ":");
    // The model's own template is the one in its configuration.
    EXPECT_EQ(trf_get_chat_template(e.h->trf_state, nullptr), CHAT_TEMPLATE_ZQ);
}

// ---------------------------------------------------------------- exact output through pipes

TEST(zq_talk_scripted, StopStringSplitAcrossTokensIsNeverShownAndIsCut)
{
    std::string m = write_model(stop_recipe());
    engine_holder e(m);
    // After the cut reply the prompt ends in "\n", which leads straight to
    // the stop string again: the continuation is empty.
    ASSERT_EQ(engine_tokens(e, {"Hi", "Hello world\n"}, 4),
              (std::vector<std::string>{"U", "s", "er", ":"}));
    run_result r = run_piped({"-m", m, "-t", "0"}, "Hi\n/size\n/prompt\n/more\n/size\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // A pipe shows every byte that was ever written: no part of "User:".
    // The stored reply ends before it, as the prompt of /more shows.
    EXPECT_EQ(r.out, "> Hi\nHello world\n\n"
                     "> /size\n" + size_line(prompt_tokens(e, {"Hi", "Hello world\n"}).size()) +
                         "> /prompt\nverbose prompt: enabled\n"
                         "> /more\n" + prompt_display(e, {"Hi", "Hello world\n"}) + "\n"
                         "> /size\n" + size_line(prompt_tokens(e, {"Hi", "Hello world\n"}).size()));
}

TEST(zq_talk_scripted, LengthLimitKeepsAHeldBackTailThatIsNoStopString)
{
    std::string m = write_model(stop_recipe());
    engine_holder e(m);
    struct limit_case {
        const char *limit; // -l, null: the default
        std::string reply;
    };
    const limit_case cases[] = {
        {"0", "Hello"},          // at least one token
        {"1", "Hello"},          // the first token's space is dropped
        {"2", "Hello world"},
        {"3", "Hello world\n"},
        {"4", "Hello world\nU"}, // held back while it could begin a stop string,
        {"5", "Hello world\nUs"},// then shown when the limit ends the reply
        {"6", "Hello world\nUser"},
        {"7", "Hello world\n"},  // the stop string is complete: cut
        {nullptr, "Hello world\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit ? c.limit : "default");
        std::vector<std::string> args = {"-m", m, "-t", "0"};
        if (c.limit) {
            args.push_back("-l");
            args.push_back(c.limit);
        }
        run_result r = run_piped(args, "Hi\n/size\n");
        EXPECT_EQ(r.status, 0) << r.err;
        // What was shown is what was stored.
        EXPECT_EQ(r.out, "> Hi\n" + c.reply + "\n> /size\n" +
                             size_line(prompt_tokens(e, {"Hi", c.reply}).size()));
    }
}

TEST(zq_talk_scripted, StopStringsComeFromTheTemplate)
{
    std::string m = write_model(stop_recipe());
    // The vicuna template has no stop strings: the script runs on to the
    // length limit, "User:" included.
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "9", "--template", "vicuna"}, "Hi\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "> Hi\nHello world\nUser: Hello world\n");
}

TEST(zq_talk_scripted, StopStringInsideNewTextIsNotRecognised)
{
    std::string m = write_model(midstop_recipe());
    engine_holder e(m);
    // "User:x" holds a stop string followed by more text in the same step:
    // no stop. "!Assistant:" ends with one: cut, with the '!' kept.
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "20"}, "Hi\n/size\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "> Hi\nHelloUser:x world!\n> /size\n" +
                         size_line(prompt_tokens(e, {"Hi", "HelloUser:x world!"}).size()));
}

TEST(zq_talk_scripted, MoreAppendsWithoutSeparatorAndRegenReplaces)
{
    std::string m = write_model(eos_recipe());
    engine_holder e(m);
    // One token per reply: "Hello"; /more continues after " Hello" with
    // " world", whose space is dropped, so the reply becomes "Helloworld".
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "1", "-v"},
                             "Hi\n/more\n/size\n/regen\n/size\n/q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "> Hi\n" + prompt_display(e, {"Hi"}) + "Hello\n" +
                         "> /more\n" + prompt_display(e, {"Hi", "Hello"}) + "world\n" +
                         "> /size\n" + size_line(prompt_tokens(e, {"Hi", "Helloworld"}).size()) +
                         "> /regen\n" + prompt_display(e, {"Hi"}) + "Hello\n" +
                         "> /size\n" + size_line(prompt_tokens(e, {"Hi", "Hello"}).size()) +
                         "> /q\n");

    // Without a limit the end of text ends the reply; /more after it finds
    // the end of text again and adds nothing; a second turn starts anew.
    run_result full = run_piped({"-m", m, "-t", "0"}, "Hi\n/more\n/size\nAgain\n/regen\n");
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(full.out,
              "> Hi\nHello world!\n> /more\n\n> /size\n" +
                  size_line(prompt_tokens(e, {"Hi", "Hello world!"}).size()) +
                  "> Again\nHello world!\n> /regen\nHello world!\n");
}

TEST(zq_talk_scripted, PromptDisplayShowsThePromptTokens)
{
    std::string m = write_model(eos_recipe());
    engine_holder e(m);
    const std::string shown = prompt_display(e, {"Hi"});
    // The prompt's own text, between the two marker lines.
    EXPECT_NE(shown.find("\nUser: Hi\nAssistant:\n-- prompt end\n"), std::string::npos) << shown;
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "2"}, "/prompt\nHi\n/prompt\n/regen\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "> /prompt\nverbose prompt: enabled\n> Hi\n" + shown +
                         "Hello world\n> /prompt\nverbose prompt: disabled\n> /regen\nHello world\n");
    // The system text replaces the template's own in the prompt.
    run_result sys = run_piped({"-m", m, "-t", "0", "-l", "2", "-v", "--system", "Be brief."},
                               "Hi\n");
    EXPECT_EQ(sys.status, 0) << sys.err;
    EXPECT_NE(sys.out.find("Be brief.\nUser: Hi\nAssistant:\n-- prompt end\nHello world\n"),
              std::string::npos)
        << sys.out;
}

TEST(zq_talk_scripted, ReplyCutInsideACharacterIsStoredRepaired)
{
    std::string m = write_model(bytes_recipe());
    engine_holder e(m);
    run_result whole = run_piped({"-m", m, "-t", "0"}, "Hi\n/size\n");
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "> Hi\n\xe4\xb8\xad\n> /size\n" +
                             size_line(prompt_tokens(e, {"Hi", "\xe4\xb8\xad"}).size()));
    // Two of the three bytes: shown as they came, stored as U+FFFD, so the
    // dialog stays readable for every later prompt.
    run_result cut = run_piped({"-m", m, "-t", "0", "-l", "2"}, "Hi\n/size\nAgain\n/size\n");
    EXPECT_EQ(cut.status, 0) << cut.err;
    const std::string bad = "\xef\xbf\xbd";
    ASSERT_NE(prompt_tokens(e, {"Hi", bad}).size(), prompt_tokens(e, {"Hi", "\xe4\xb8"}).size());
    EXPECT_EQ(cut.out, "> Hi\n\xe4\xb8\n> /size\n" +
                           size_line(prompt_tokens(e, {"Hi", bad}).size()) +
                           "> Again\n\xe4\xb8\n> /size\n" +
                           size_line(prompt_tokens(e, {"Hi", bad, "Again", bad}).size()));
}

// ---------------------------------------------------------------- the terminal

// The screen a person would see after `bytes` were written to a fresh
// terminal of the same size.
std::string expected_screen(const std::string &bytes, int cols = 80, int rows = 40)
{
    vt_screen v(cols, rows);
    v.feed(bytes);
    return v.dump();
}

TEST(zq_talk_scripted_terminal, StopStringIsNeverOnTheScreen)
{
    std::string m = write_model(stop_recipe());
    pty_session s({"-m", m, "-t", "0"});
    ASSERT_TRUE(s.wait_for_prompt_at(0));
    s.type("Hi\r");
    ASSERT_TRUE(s.wait_for_prompt_at(3)) << s.screen().dump();
    // The reply starts at the left edge (its first token's space dropped);
    // the empty row is the reply's own newline, cut before "User:".
    EXPECT_EQ(s.screen().dump(), "> Hi\nHello world\n\n>");
    s.type("/more\r");
    ASSERT_TRUE(s.wait_for_prompt_at(5)) << s.screen().dump();
    EXPECT_EQ(s.screen().dump(), "> Hi\nHello world\n\n> /more\n\n>");
    s.type("/q\r");
    int st = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(zq_talk_scripted_terminal, MoreContinuesTheReplyOnItsOwnLine)
{
    std::string m = write_model(eos_recipe());
    pty_session s({"-m", m, "-t", "0", "-l", "1", "Hi"});
    ASSERT_TRUE(s.wait_for_prompt_at(2)) << s.screen().dump();
    EXPECT_EQ(s.screen().dump(), "> Hi\nHello\n>");
    s.type("/more\r");
    ASSERT_TRUE(s.wait_for_prompt_at(4)) << s.screen().dump();
    EXPECT_EQ(s.screen().dump(), "> Hi\nHello\n> /more\nworld\n>");
    s.type("/regen\r");
    ASSERT_TRUE(s.wait_for_prompt_at(6)) << s.screen().dump();
    EXPECT_EQ(s.screen().dump(), "> Hi\nHello\n> /more\nworld\n> /regen\nHello\n>");
    s.type("/q\r");
    s.wait_exit();
}

TEST(zq_talk_scripted_terminal, ReplyStoppedByCtrlCIsKeptAsShown)
{
    std::string m = write_model(loop_recipe());
    engine_holder e(m);
    const int cols = 80, rows = 200;
    pty_session s({"-m", m, "-t", "0", "-l", "6000"}, cols, rows);
    ASSERT_TRUE(s.wait_for_prompt_at(0));
    s.type("Hi\r");
    ASSERT_TRUE(s.wait_until([](const vt_screen &v) { return v.text(1).size() > 10; }));
    s.type("\x03");
    ASSERT_TRUE(s.wait_until([&](const vt_screen &v) {
        return v.row() > 1 && v.col() == 2 && v.text(v.row()) == ">";
    })) << s.screen().dump();
    const int prompt_row = s.screen().row();
    ASSERT_LT(prompt_row, rows - 3) << "the reply ran off the screen";
    // The rows of the reply, each as wide as the screen but the last.
    std::string shown;
    for (int r = 1; r < prompt_row; r++) {
        std::string t = s.screen().text(r);
        if (r + 1 < prompt_row)
            t.resize(cols, ' ');
        shown += t;
    }
    s.type("/size\r");
    ASSERT_TRUE(s.wait_for_prompt_at(prompt_row + 2)) << s.screen().dump();
    const int n_size = atoi(s.screen().text(prompt_row + 1).c_str());
    // The stored reply is "la la ... la": as many words as the size says,
    // and exactly what the screen shows.
    const int one = static_cast<int>(prompt_tokens(e, {"Hi", "la"}).size());
    const int n_words = n_size - one + 1;
    ASSERT_GT(n_words, 3);
    std::string stored = "la";
    for (int i = 1; i < n_words; i++)
        stored += " la";
    EXPECT_EQ(static_cast<size_t>(n_size), prompt_tokens(e, {"Hi", stored}).size());
    EXPECT_EQ(shown, stored);
    s.type("/q\r");
    int st = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Ctrl-C also stops the reply to the initial prompt, which is generated
// before the first line is read: the endless model's reply is cut short of
// its 6000-token limit.
TEST(zq_talk_scripted_terminal, CtrlCStopsTheReplyToTheInitialPrompt)
{
    std::string m = write_model(loop_recipe());
    engine_holder e(m);
    pty_session s({"-m", m, "-t", "0", "-l", "6000", "Hi"}, 80, 200);
    ASSERT_TRUE(s.wait_until([](const vt_screen &v) { return v.text(1).size() > 10; }));
    s.type("\x03");
    ASSERT_TRUE(s.wait_until([&](const vt_screen &v) {
        return v.row() > 1 && v.col() == 2 && v.text(v.row()) == ">";
    })) << s.screen().dump();
    const int prompt_row = s.screen().row();
    s.type("/size\r");
    ASSERT_TRUE(s.wait_for_prompt_at(prompt_row + 2)) << s.screen().dump();
    const int n_size = atoi(s.screen().text(prompt_row + 1).c_str());
    const int one = static_cast<int>(prompt_tokens(e, {"Hi", "la"}).size());
    const int n_words = n_size - one + 1;
    EXPECT_GT(n_words, 3);
    EXPECT_LT(n_words, 3000) << "the reply was not cut";
    s.type("/q\r");
    int st = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// ---------------------------------------------------------------- the prefix cache

// A running zq_talk whose standard input and output are pipes held by the
// test, so that input can follow what it has printed.
class piped_session {
public:
    explicit piped_session(const std::vector<std::string> &args)
    {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        // Made before the fork: the child of a process with other threads
        // (the engine's) may only make system calls before exec.
        std::vector<char *> argv;
        std::string prog = BIN + "zq_talk";
        argv.push_back(prog.data());
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(in[1]);
            close(out[0]);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    }
    ~piped_session()
    {
        if (in_ >= 0)
            close(in_);
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    void send(const std::string &bytes) { (void)!write(in_, bytes.data(), bytes.size()); }
    void close_input()
    {
        close(in_);
        in_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    // Sends sig to one of the program's threads other than the main one
    // (the tensor library's workers); false when there is none.
    bool signal_worker(int sig)
    {
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
            const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
            if (tid != pid_)
                return syscall(SYS_tgkill, pid_, tid, sig) == 0;
        }
        return false;
    }
    // Reads until the output holds `text`; false when the time runs out or
    // the output ends first.
    bool wait_for(const std::string &text, std::chrono::milliseconds limit = 120s)
    {
        return wait_until(
            [&](const std::string &out) { return out.find(text) != std::string::npos; }, limit);
    }
    template <class P> bool wait_until(P pred, std::chrono::milliseconds limit = 120s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred(output_)) {
            if (std::chrono::steady_clock::now() > end || !pump(50))
                return pred(output_);
        }
        return true;
    }
    // Waits for the end; returns the wait status.
    int wait_exit(std::chrono::milliseconds limit = 120s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pump(20);
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                while (pump(0)) {
                }
                return st;
            }
        }
        return -1;
    }
    const std::string &output() const { return output_; }

private:
    // False once the output is closed.
    bool pump(int ms)
    {
        struct pollfd pfd = {out_, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0)
            return true;
        char buf[65536];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0)
            output_.append(buf, n);
        return n != 0;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool exited_ = false;
    std::string output_;
};

// The model file written over (as cp writes: emptied, then filled), cut
// short or emptied while a chat runs: the chat goes on with the weights it
// loaded, its replies those of an untouched file.
TEST(zq_talk_model_file, ChangedOnDiskTheChatKeepsItsWeights)
{
    const std::string m = write_model(words_recipe());
    model_recipe other_recipe = words_recipe();
    other_recipe.name = "random_words_other";
    other_recipe.seed = 12;
    const std::string other = write_model(other_recipe);
    ASSERT_EQ(fs::file_size(m), fs::file_size(other));
    const fs::path copy = test_dir() / "changing.bin";
    const std::vector<std::string> args = {"-m", copy.string(), "-t", "0", "-l", "6", "-T", "1"};
    const std::string input[] = {"Hi\n", "Tell me more\n"};
    fs::copy_file(m, copy, fs::copy_options::overwrite_existing);
    const run_result control = run_piped(args, input[0] + input[1]);
    ASSERT_EQ(control.status, 0);
    const run_result with_other = run_piped({"-m", other, "-t", "0", "-l", "6"}, input[0] + input[1]);
    ASSERT_NE(with_other.out, control.out) << "the two models must reply differently";

    enum change { copied_over, cut, emptied };
    for (const change c : {copied_over, cut, emptied}) {
        SCOPED_TRACE(c == copied_over ? "copied over" : c == cut ? "cut" : "emptied");
        fs::copy_file(m, copy, fs::copy_options::overwrite_existing);
        piped_session p(args);
        p.send(input[0]);
        // The first reply is done when its line ends.
        ASSERT_TRUE(p.wait_until([](const std::string &out) {
            const size_t at = out.find("> Hi\n");
            return at != std::string::npos && out.find('\n', at + 5) != std::string::npos;
        })) << p.output();
        if (c == copied_over) {
            std::ifstream from(other, std::ios::binary);
            std::ofstream to(copy, std::ios::binary | std::ios::trunc);  // in place, as cp writes
            to << from.rdbuf();
        } else {
            fs::resize_file(copy, c == cut ? fs::file_size(m) / 2 : 0);
        }
        p.send(input[1]);
        p.close_input();
        const int st = p.wait_exit();
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : -1);
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_EQ(p.output(), control.out);
    }
    fs::remove(copy);
}

TEST(random_words_model, RepliesAreWordsThatDependOnTheDialog)
{
    engine_holder e(write_model(words_recipe()));
    const std::vector<std::string> alone = engine_tokens(e, {"Hi"}, 8);
    const std::vector<std::string> after = engine_tokens(e, {"Tell me", "w1 w2 w3", "Hi"}, 8);
    ASSERT_EQ(alone.size(), 8u);
    for (const auto &t : alone)
        EXPECT_EQ(t.compare(0, 2, " w"), 0) << t;
    // The context changes the reply, so a wrong cached prefix would show.
    EXPECT_NE(alone, after);
    // A reply's text encodes back to the same tokens: the next prompt
    // begins with the previous prompt and the reply.
    std::vector<uint32_t> p1 = prompt_tokens(e, {"Hi"});
    std::vector<uint32_t> p2 = prompt_tokens(e, {"Hi", joined_reply(alone), "Next"});
    ASSERT_GT(p2.size(), p1.size() + alone.size());
    EXPECT_TRUE(std::equal(p1.begin(), p1.end(), p2.begin()));
    for (size_t i = 0; i < alone.size(); i++)
        EXPECT_EQ(token_text(e, static_cast<int32_t>(p2[p1.size() + i])), alone[i]);
}

TEST(zq_talk_prefix_cache, SameRepliesWithAndWithoutTheCache)
{
    std::string m = write_model(words_recipe());
    engine_holder e(m);
    const std::string input =
        "Hi\nTell me more\n/regen\n/more\nAnd then?\n/more\n/regen\n/size\n/zap\nHi\n";
    run_result cached = run_piped({"-m", m, "-t", "0", "-l", "6"}, input);
    run_result fresh = run_piped({"-m", m, "-t", "0", "-l", "6", "--no_cache"}, input);
    EXPECT_EQ(cached.status, 0) << cached.err;
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(cached.out, fresh.out);
    // The first reply is the engine's own; after /zap the same again.
    const std::string first = joined_reply(engine_tokens(e, {"Hi"}, 6));
    EXPECT_EQ(cached.out.compare(0, 5 + first.size() + 1, "> Hi\n" + first + "\n"), 0)
        << cached.out;
    EXPECT_TRUE(ends_with(cached.out, "> /zap\n> Hi\n" + first + "\n")) << cached.out;
}

TEST(zq_talk_prefix_cache, EachTurnEvaluatesOnlyTheNewPartOfTheDialog)
{
    std::string m = write_model(words_recipe());
    engine_holder e(m);
    const int L = 6;
    const std::string r1 = joined_reply(engine_tokens(e, {"Hi"}, L));
    const std::string r2 = joined_reply(engine_tokens(e, {"Hi", r1, "Tell me more"}, L));
    const int64_t p1 = prompt_tokens(e, {"Hi"}).size();
    const int64_t p2 = prompt_tokens(e, {"Hi", r1, "Tell me more"}).size();
    const int64_t p3 = prompt_tokens(e, {"Hi", r1, "Tell me more", r2}).size(); // /more
    ASSERT_EQ(p3, p2 + L);

    const std::string input = "Hi\nTell me more\n/more\n/regen\n/q\n";
    inproc_result fresh = run_in_process({"-m", m, "-t", "0", "-l", "6", "--no_cache"}, input);
    inproc_result cached = run_in_process({"-m", m, "-t", "0", "-l", "6"}, input);
    EXPECT_EQ(fresh.status, 0);
    EXPECT_EQ(cached.status, 0);
    EXPECT_EQ(cached.out, fresh.out);
    EXPECT_EQ(fresh.counted.prefill_tokens, p1 + p2 + p3 + p2);
    // A stored reply holds its prompt and every reply token but the last
    // sampled one; the next turn evaluates the rest. /more evaluates only
    // that last token. /regen's prompt is shorter than the stored stream:
    // all of it again.
    EXPECT_EQ(cached.counted.prefill_tokens,
              p1 + (p2 - (p1 + L - 1)) + (p3 - (p2 + L - 1)) + p2);
}

TEST(zq_talk_prefix_cache, CtrlCInALongPrefillThenAnotherTurnGivesTheFreshReply)
{
    std::string m = write_model(long_words_recipe());
    engine_holder e(m);
    // About 2500 prompt tokens: five prompt chunks.
    std::string long_prompt;
    weight_rng rng{5};
    for (int i = 0; i < 2500; i++) {
        int w = static_cast<int>((rng.uniform() + 1.0f) * 32.0f) % 64;
        long_prompt += (i ? " w" : "w") + std::to_string(w);
    }
    fs::path pf = test_dir() / "long_prompt.txt";
    write_file(pf, long_prompt);
    const int L = 5;
    const std::string expected = joined_reply(engine_tokens(e, {long_prompt, "", "Next"}, L));
    // Without the long part the reply is another one.
    EXPECT_NE(expected, joined_reply(engine_tokens(e, {"Next"}, L)));

    // The interrupt must land while the prompt is still being evaluated; on
    // a machine busy with other work it can come too late, so a run that
    // missed it is repeated. It is sent to the process, and to a worker
    // thread: it stops only the reply whichever thread it reaches.
    const std::string echo = "> " + long_prompt + "\n";
    for (bool at_worker : {false, true}) {
        SCOPED_TRACE(at_worker ? "at a worker thread" : "at the process");
        std::unique_ptr<piped_session> session;
        for (int attempt = 0; attempt < 4 && !session; attempt++) {
            auto s = std::make_unique<piped_session>(std::vector<std::string>{
                "-m", m, "-t", "0", "-l", std::to_string(L), "-T", "2", "-f", pf.string()});
            // Standard output is flushed after every step: the echoed prompt
            // shows once the first chunk is evaluated, and the interrupt comes
            // during a later one.
            ASSERT_TRUE(s->wait_for(echo));
            if (at_worker)
                ASSERT_TRUE(s->signal_worker(SIGINT));
            else
                s->signal(SIGINT);
            // The reply ends with its newline; an interrupted prefill leaves it empty.
            ASSERT_TRUE(s->wait_until([&](const std::string &out) {
                return out.find('\n', echo.size()) != std::string::npos;
            }));
            if (s->output().substr(0, echo.size() + 1) == echo + "\n")
                session = std::move(s);
        }
        ASSERT_TRUE(session) << "the interrupt never came during the prompt";
        piped_session &s = *session;
        s.send("Next\n");
        ASSERT_TRUE(s.wait_for("> Next\n"));
        s.close_input();
        int st = s.wait_exit();
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
        // An empty first reply, then the reply of a run without any cache.
        EXPECT_EQ(s.output(), "> " + long_prompt + "\n\n> Next\n" + expected + "\n");
    }
}

// ---------------------------------------------------------------- the real trained model

// The stories model imported into our model file, or "" when the shared
// data is absent.
std::string stories_model()
{
    const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
    if (!fs::exists(gguf))
        return "";
    fs::path out = test_dir() / "stories260K.bin";
    if (!fs::exists(out)) {
        std::string cmd = BIN + "gguf2wz " + gguf + " " + out.string() + " > /dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    return out.string();
}

TEST(stories_model, StoryStreamsOnTheTerminal)
{
    std::string m = stories_model();
    if (m.empty())
        GTEST_SKIP() << "the shared data (models/stories260K.gguf) is absent";
    engine_holder e(m);
    const std::string prompt = "Once upon a time";
    const std::string reply = joined_reply(engine_tokens(e, {prompt}, 80));
    EXPECT_NE(reply.find("little girl named Lily"), std::string::npos) << reply;

    pty_session s({"-m", m, "-t", "0", "-l", "80", prompt});
    ASSERT_TRUE(s.wait_until([](const vt_screen &v) { return v.text(v.row()) == ">"; }))
        << s.screen().dump();
    EXPECT_EQ(s.screen().dump(), expected_screen("> " + prompt + "\n" + reply + "\n>"));
    EXPECT_NE(s.screen().dump().find("Lily"), std::string::npos);
    s.type("/q\r");
    int st = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(stories_model, SameRepliesWithAndWithoutTheCache)
{
    std::string m = stories_model();
    if (m.empty())
        GTEST_SKIP() << "the shared data (models/stories260K.gguf) is absent";
    const std::string input =
        "Once upon a time\nWhat did she do next?\n/more\n/regen\nThe end.\n/more\n/size\n";
    const std::vector<std::string> args = {"-m", m, "-t", "0", "-l", "30"};
    std::vector<std::string> no_cache = args;
    no_cache.push_back("--no_cache");
    // Run in this process, so that the engine's counters show that the
    // cache saved evaluation.
    inproc_result cached = run_in_process(args, input);
    inproc_result fresh = run_in_process(no_cache, input);
    EXPECT_EQ(cached.status, 0);
    EXPECT_EQ(cached.out, fresh.out);
    EXPECT_EQ(cached.out.compare(0, 19, "> Once upon a time\n"), 0) << cached.out;
    EXPECT_LT(cached.counted.prefill_tokens, fresh.counted.prefill_tokens);
}

} // namespace
