// zq_talk driven as a person would: on a pseudo-terminal (keys typed, the
// screen read through a VT screen model), and through a pipe (exact bytes).
// Models come from the test-model generator; the expected replies come from
// the engine itself, called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "chat_template.h"
#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "lora.h"
#include "sysutil.h"
#include "transformer.h"
#include "zq_talk_harness.h"

namespace fs = std::filesystem;

namespace {

const std::string BIN = zq_talk_bin_dir();

// This process's temporary folder, removed when the tests end.
fs::path test_dir()
{
    struct owned {
        fs::path path = fs::temp_directory_path() / ("zq_talk_test_" + std::to_string(getpid()));
        pid_t owner = getpid();
        owned() { fs::create_directories(path); }
        ~owned()
        {
            std::error_code ec;
            if (getpid() == owner)
                fs::remove_all(path, ec);
        }
    };
    static owned dir;
    return dir.path;
}

// A small random llama model with its byte-level vocabulary embedded.
std::string small_model(const std::string &name, const std::string &extra = "")
{
    fs::path p = test_dir() / (name + ".bin");
    if (!fs::exists(p)) {
        std::string cmd = BIN + "mkmodel --type llama --d-model 64 --layers 2 --seed 3 " + extra +
                          " -o " + p.string() + " > /dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    return p.string();
}

// Runs zq_talk with `input` on a pipe; standard output and error captured.
run_result run_piped(const std::vector<std::string> &args, const std::string &input)
{
    return run_zq_talk_piped(test_dir(), args, input);
}

// The greedy reply the engine gives for a one-message dialog, as text.
std::string engine_reply(const std::string &model, const char *message, int max_tokens,
                         uint32_t seed)
{
    engine_context *ctx = engine_context_create(1, 0);
    completion_model *h = completion_model_load(ctx, model.c_str());
    generation_params p;
    generation_params_init(&p);
    p.temperature = 0;
    p.max_new_tokens = max_tokens;
    p.seed = seed;
    int tpl = trf_get_chat_template(h->trf_state, nullptr);
    uint32_t *tokens;
    char **stops;
    int n_stops;
    const char *msgs[] = {message};
    int n = chat_template_build_prompt(h->tokenizer, &tokens, &stops, &n_stops, nullptr, msgs, 1,
                                       tpl);
    EXPECT_GT(n, 0);
    generation_state *st =
        generation_state_create(h, reinterpret_cast<const int32_t *>(tokens), n, &p);
    std::string reply;
    for (;;) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, st);
        generation_step(h, &run);
        if (st->n_new_tokens == 0 && st->finish != 0)
            break;
        for (int i = 0; i < st->n_new_tokens; i++) {
            const char *t;
            int len = tokenizer_get_token(h->tokenizer, &t, st->new_tokens[i]);
            if (reply.empty() && len > 0 && t[0] == ' ') {
                t++;
                len--;
            }
            reply.append(t, len);
        }
    }
    generation_state_free(st);
    free(tokens);
    for (int i = 0; i < n_stops; i++)
        free(stops[i]);
    free(stops);
    completion_model_free(h);
    engine_context_free(ctx);
    return reply;
}

// ---------------------------------------------------------------- pipes

TEST(zq_talk_piped, ReplyBytesEqualTheEngineGreedyReply)
{
    std::string m = small_model("llama");
    std::string expected = engine_reply(m, "Hello there", 12, 2);
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "12", "-s", "1"}, "Hello there\n/q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "> Hello there\n" + expected + "\n> /q\n");
}

// A last line without a line feed is a line; the end of input then ends
// the conversation.
TEST(zq_talk_piped, LastLineWithoutLineFeedIsALine)
{
    std::string m = small_model("llama");
    std::string expected = engine_reply(m, "Hello there", 12, 2);
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "12", "-s", "1"}, "Hello there");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "> Hello there\n" + expected + "\n");
    run_result size = run_piped({"-m", m}, "/size");
    EXPECT_EQ(size.out, "> /size\n0 token\n");
    // Lines of a multi-line entry that was never finished make one text.
    run_result multi = run_piped({"-m", m, "--multiline", "-t", "0", "-l", "12", "-s", "1"},
                                 "Hello\nthere\n");
    EXPECT_EQ(multi.status, 0) << multi.err;
    EXPECT_EQ(multi.out.rfind("> Hello\nthere\n\n", 0), 0u) << multi.out;
}

// Without a terminal the Ctrl-C notice is shown as "Exiting." is: on
// standard output.  Input is read 16 bytes at a time, so 16 presses are one
// and a 17th is a second one.
TEST(zq_talk_piped, CtrlCNoticesAreBothShown)
{
    std::string m = small_model("llama");
    run_result once = run_piped({"-m", m}, "\x03/q\n");
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.out, "(Press Ctrl-C again to quit)\n> /q\n");
    run_result twice = run_piped({"-m", m}, std::string(17, '\x03'));
    EXPECT_EQ(twice.status, 1) << twice.err;
    EXPECT_EQ(twice.out, "(Press Ctrl-C again to quit)\nExiting.\n");
}

TEST(zq_talk_piped, CommandsAndEndOfInput)
{
    std::string m = small_model("llama");
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "4"},
                             "/size\n   \n/h x\n/multiline\n/multiline\x1b\r/prompt\n/prompt\n/regen\n/more\n/zap\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "> /size\n0 token\n"
              ">    \n"
              "> /h x\nUnknown command: '/h x'. Use '/h' for help.\n"
              "> /multiline\nMulti-line input is enabled\n"
              "> /multiline\nMulti-line input is disabled\n"
              "> /prompt\nverbose prompt: enabled\n"
              "> /prompt\nverbose prompt: disabled\n"
              "> /regen\n> /more\n> /zap\n");
}

// An overlong form of '/' is no slash: the line is a message, and /q does
// not run.
TEST(zq_talk_piped, OverlongSlashIsNoCommand)
{
    std::string m = small_model("llama");
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "2"}, "\xc0\xafq\n/size\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("> \xef\xbf\xbdq\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("> /size\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("0 token"), std::string::npos) << r.out;
}

TEST(zq_talk_piped, PastedLinesEachBecomeATurn)
{
    std::string m = small_model("llama");
    // Two lines in one read: both are kept, none replaces the other.
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "3"}, "first\nsecond\n/size\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("> first\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> second\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tokens\n"), std::string::npos) << r.out;
}

TEST(zq_talk_piped, RegenAndMoreFollowTheDialog)
{
    std::string m = small_model("llama");
    // Same seed and greedy decoding: /regen gives the same reply again; /more
    // appends to it, so /size grows.
    run_result r = run_piped({"-m", m, "-t", "0", "-l", "5", "-s", "7"},
                             "Hi\n/size\n/regen\n/size\n/more\n/size\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> sizes;
    for (size_t pos = 0; (pos = r.out.find(" tokens\n", pos)) != std::string::npos; pos++) {
        size_t start = r.out.rfind('\n', pos);
        sizes.push_back(atoi(r.out.c_str() + start + 1));
    }
    ASSERT_EQ(sizes.size(), 3u) << r.out;
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_GT(sizes[2], sizes[1]);
    // /regen printed a new reply (a /regen that did nothing prints none).
    const std::string reply = engine_reply(m, "Hi", 5, 8);
    EXPECT_NE(r.out.find("> /regen\n" + reply + "\n> /size\n"), std::string::npos) << r.out;
}

struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
    std::string out_part;
};

TEST(zq_talk_piped, CommandLineErrorsAndHelp)
{
    std::string m = small_model("llama");
    const cli_case cases[] = {
        {{}, 1, "A model filename must be provided with the '-m' option. Use the '-h' option for help\n", ""},
        {{"-l", "7", "-k", "3", "-h"}, 1, "",
         "-l n                               set the maximum output length (default=500)\n"},
        {{"-h"}, 1, "", "-p p                               top p value (default=0.90)\n"},
        {{"-h"}, 1, "", "usage: zq_talk [options] [initial_prompt]\n"},
        {{"--template", "llama", "--template", "zq", "-m", m}, 1,
         "Unknown chat template 'llama'. Available ones are: rwkv vicuna zq redpajama_incite "
         "llama2 llama3\n", ""},
        {{"-q"}, 1, "", ""},
        {{"-d", "x"}, 1, "", ""},
        {{"-m", m, "-k", "0"}, 1, "-k", ""},
        {{"-m", m, "-k", "abc"}, 1, "-k", ""},
        {{"-m", m, "-t", "nan"}, 1, "-t", ""},
        {{"-m", m, "-p", "inf"}, 1, "-p", ""},
        {{"-m", m, "-T", "-2"}, 1, "-T", ""},
        // More threads than the machine runs, up to what it cannot start.
        {{"-m", m, "-T", std::to_string(wz_get_n_available_threads() + 1)}, 1,
         "expected an integer from 0 to " + std::to_string(wz_get_n_available_threads()), ""},
        {{"-m", m, "-T", "100000"}, 1, "-T", ""},
        {{"-m", m, "-T", "4294967297"}, 1, "-T", ""},
        {{"-m", m, "-i", "-1"}, 1, "-i", ""},
        {{"-m", m, "--cuda"}, 1, "CUDA", ""},
        {{"-m", (test_dir() / "missing.bin").string()}, 1, "missing.bin", ""},
        // A folder is named as one, for the model and for the adapter.
        {{"-m", test_dir().string()}, 1, test_dir().string() + ": Is a directory\n", ""},
        {{"-m", m, "-F", test_dir().string()}, 1, test_dir().string() + ": Is a directory\n", ""},
        // A prompt file that never ends stops at the limit, before the model loads.
        {{"-m", (test_dir() / "missing.bin").string(), "-f", "/dev/zero"}, 1,
         "/dev/zero: larger than the limit of 16777216 bytes\n", ""},
        {{"-m", m, "--bogus"}, 1, "bogus", ""},
    };
    for (const auto &c : cases) {
        std::string all;
        for (const auto &a : c.args)
            all += a + " ";
        SCOPED_TRACE(all);
        run_result r = run_piped(c.args, "/q\n");
        EXPECT_EQ(r.status, c.status);
        if (!c.err_part.empty()) {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        }
        if (!c.out_part.empty()) {
            EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
        }
        if (c.args.size() == 1 && (c.args[0] == "-q" || c.args[0] == "-d")) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        }
    }
}

// A reply that cannot be written (a full disk, standard output closed, a
// file at the file-size limit) ends the program with the reason and status
// 1, as the other programs end (not by SIGXFSZ).
TEST(zq_talk_piped, LostReplyIsAnError)
{
    std::string m = small_model("llama");
    fs::path in = test_dir() / "lost_in", err = test_dir() / "lost_err";
    std::string lines;
    for (int i = 0; i < 40; i++)
        lines += "Hello there\n";
    write_file(in, lines);
    const fs::path limited = test_dir() / "limited.txt";
    const struct {
        std::string redirect;
        std::string limit;  // shell command run first
        std::string err;
    } cases[] = {
        {"> /dev/full", "", "standard output: No space left on device\n"},
        {">&-", "", "standard output: Bad file descriptor\n"},
        // One block of 512 bytes (sh), far less than 40 replies.
        {"> " + limited.string(), "ulimit -f 1; ", "standard output: File too large\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.redirect);
        std::string cmd = c.limit + "exec timeout 120 " + BIN + "zq_talk -m '" + m + "' -l 8 -s 1 < " +
                          in.string() + " 2> " + err.string() + " " + c.redirect;
        int st = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1);
        EXPECT_EQ(slurp(err), c.err);
    }
    EXPECT_EQ(fs::file_size(limited), 512u);
    fs::remove(in);
    fs::remove(err);
    fs::remove(limited);
}

// A C++ allocation that fails (here every one of 32 kB or more, through a
// stand-in allocation function preloaded into the program) ends the program
// with "out of memory" and status 1, not with an uncaught exception.
TEST(zq_talk_piped, FailedAllocationIsOutOfMemory)
{
#if ZQ_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator cannot be preceded by another";
#else
    std::string m = small_model("llama");
    fs::path in = test_dir() / "alloc_in", err = test_dir() / "alloc_err";
    write_file(in, "Hello there\n");
    std::string cmd = "LD_PRELOAD=" + std::string(ZQ_BINARY_DIR) +
                      "/lib/libzq_new_fails.so ZQ_NEW_FAILS_FROM=32768 timeout 120 " + BIN +
                      "zq_talk -m '" + m + "' -l 4 -s 1 < " + in.string() + " > /dev/null 2> " +
                      err.string();
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(slurp(err), "zq_talk: out of memory\n");
    fs::remove(in);
    fs::remove(err);
#endif
}

// Standard output appended to a file the program reads (">> model.bin") is
// refused before anything is read into it: the model, the adapter, the
// prompt file, and the vocabulary beside the program that a model without
// an embedded one names. The file is left as it was.
TEST(zq_talk_piped, OutputThatIsAnInputIsRefused)
{
    const fs::path d = test_dir() / "inputs";
    fs::create_directories(d);
    ASSERT_EQ(symlink((BIN + "zq_talk").c_str(), (d / "zq_talk").c_str()), 0);
    std::string cmd = BIN + "mkmodel --type llama --d-model 64 --layers 1 --no-embed-tokenizer "
                            "--tokenizer-dir " + d.string() + " -o " + (d / "bare.bin").string() +
                      " > /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::string vocab_file = "tokenizer/llama_vocab.txt";
    ASSERT_TRUE(fs::exists(d / vocab_file));
    fs::copy_file(small_model("llama"), d / "model.bin");
    const std::string m = "model.bin";
    write_file(d / "prompt.txt", "Hi");
    write_file(d / "adapter.bin", "an adapter");
    write_file(d / "in.txt", "/q\n");
    fs::create_symlink("prompt.txt", d / "prompt_link");
    const struct {
        std::vector<std::string> args;
        std::string appended_to;
    } cases[] = {
        {{"-m", m}, m},
        {{"-m", "bare.bin"}, "bare.bin"},
        {{"-m", m, "-F", "adapter.bin"}, "adapter.bin"},
        {{"-m", m, "-f", "prompt.txt"}, "prompt.txt"},
        {{"-m", m, "-f", "prompt_link"}, "prompt.txt"},
        {{"-m", "bare.bin"}, vocab_file},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appended_to);
        const fs::path target = d / c.appended_to;
        const std::string before = slurp(target);
        std::string run = "cd " + d.string() + " && timeout 120 ./zq_talk";
        for (const auto &a : c.args)
            run += " '" + a + "'";
        run += " < in.txt >> '" + target.string() + "' 2> err.txt";
        const int st = system(run.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1);
        EXPECT_EQ(slurp(d / "err.txt"), "standard output: the output file is the input file\n");
        EXPECT_EQ(slurp(target), before);
    }
    // Any other file takes the chat.
    const int st = system(("cd " + d.string() + " && ./zq_talk -m bare.bin -l 2 < in.txt >> out.txt 2> err.txt").c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(d / "err.txt");
    EXPECT_EQ(slurp(d / "out.txt"), "> /q\n");
}

// A model file larger than the memory the program can have is refused
// before it is read, with what it needs and what there is, instead of the
// system ending the program half-way; one that fits loads. The large files
// are the small model made sparse up to their size.
TEST(zq_talk_piped, ModelLargerThanTheMemoryIsRefused)
{
    uint64_t total = 0;
    {
        FILE *f = fopen("/proc/meminfo", "r");
        if (!f)
            GTEST_SKIP() << "/proc/meminfo cannot be read";
        char key[64];
        unsigned long long kb;
        while (fscanf(f, "%63s %llu kB", key, &kb) == 2)
            if (!strcmp(key, "MemTotal:") || !strcmp(key, "SwapTotal:"))
                total += kb * 1024;
        fclose(f);
    }
    const fs::path d = test_dir() / "memory";
    fs::create_directories(d);
    fs::copy_file(small_model("llama"), d / "small.bin", fs::copy_options::overwrite_existing);
    const struct {
        const char *name;
        uint64_t size;          // of the sparse file; 0: the model as it is
        long address_space_kb;  // ulimit -v, or 0
        std::string what;       // the end of the message; empty: loads
    } cases[] = {
        {"beyond_memory.bin", total + (uint64_t(1) << 30), 0, "of memory and swap available\n"},
        {"beyond_limit.bin", uint64_t(2) << 30, 1000000, "that the address-space limit leaves\n"},
        {"small.bin", 0, 1000000, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
#if ZQ_SANITIZE
        if (c.address_space_kb)
            continue;  // the sanitizers reserve more address space than any limit
#endif
        if (c.size) {
            fs::copy_file(d / "small.bin", d / c.name, fs::copy_options::overwrite_existing);
            ASSERT_EQ(truncate((d / c.name).c_str(), (off_t)c.size), 0);
        }
        std::string cmd = "cd " + d.string() + " && (";
        if (c.address_space_kb)
            cmd += "ulimit -v " + std::to_string(c.address_space_kb) + "; ";
        cmd += "exec " + BIN + "zq_talk -T 1 -m " + c.name + " -l 2) < /dev/null > out.txt 2> err.txt";
        const int st = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        const std::string err = slurp(d / "err.txt");
        if (c.what.empty()) {
            EXPECT_EQ(WEXITSTATUS(st), 0) << err;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(st), 1);
        const std::string start = std::string(c.name) + ": the model needs at least ";
        EXPECT_EQ(err.rfind(start, 0), 0u) << err;
        EXPECT_NE(err.find("B of memory, more than the "), std::string::npos) << err;
        EXPECT_EQ(err.size() - err.rfind(c.what), c.what.size()) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(slurp(d / "out.txt"), "");
        fs::remove(d / c.name);
    }
}

// Models that produce no text replies are refused before the first turn.
TEST(zq_talk_piped, ModelsThatCannotChatAreRefused)
{
    for (const char *type : {"soundpress", "whisper"}) {
        SCOPED_TRACE(type);
        fs::path p = test_dir() / (std::string(type) + ".bin");
        std::string cmd = BIN + "mkmodel --type " + type + " --d-model 64 --layers 1 -o " +
                          p.string() + " > /dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        run_result r = run_piped({"-m", p.string(), "-l", "2"}, "Hello\n/q\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, p.string() + ": a " + type + " model is not a chat model\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(zq_talk_piped, InitialPromptFromArgumentAndFile)
{
    std::string m = small_model("llama");
    std::string expected = engine_reply(m, "Hi", 6, 2);
    run_result a = run_piped({"-m", m, "-t", "0", "-l", "6", "-s", "1", "Hi"}, "/q\n");
    EXPECT_EQ(a.out, "> Hi\n" + expected + "\n> /q\n");
    fs::path pf = test_dir() / "prompt.txt";
    FILE *f = fopen(pf.c_str(), "wb");
    fputs("Hi", f);
    fclose(f);
    // The file wins over the positional prompt.
    run_result b =
        run_piped({"-m", m, "-t", "0", "-l", "6", "-s", "1", "-f", pf.string(), "Other"}, "/q\n");
    EXPECT_EQ(b.out, a.out);
    // An initial prompt starting with '/' is a command.
    run_result c = run_piped({"-m", m, "/size"}, "/q\n");
    EXPECT_EQ(c.out, "> /size\n0 token\n> /q\n");
}

// ---------------------------------------------------------------- terminal

TEST(zq_talk_terminal, EditingKeysHistoryAndQuit)
{
    std::string m = small_model("llama");
    pty_session s({"-m", m, "-t", "0", "-l", "3"});
    ASSERT_TRUE(s.wait_for_text(">"));
    // Raw mode: the editor, not the terminal, draws what is typed.
    s.type("/hx");
    ASSERT_TRUE(s.wait_for_text("> /hx"));
    s.type("\x7f");
    ASSERT_TRUE(s.wait_until([](const vt_screen &v) { return v.text(v.row()) == "> /h"; }));
    s.type("\r");
    ASSERT_TRUE(s.wait_for_text("/size      Dump the current prompt size"));
    s.type("/siz");
    ASSERT_TRUE(s.wait_for_text("> /siz"));
    s.type("\x1b[D\x1b[D\x01X");
    ASSERT_TRUE(s.wait_for_text("> X/siz"));
    s.type("\x15/size\r");
    ASSERT_TRUE(s.wait_for_text("0 token"));
    // History: Up twice recalls /h.
    s.type("\x1b[A\x1b[A");
    ASSERT_TRUE(s.wait_until([](const vt_screen &v) { return v.text(v.row()) == "> /h"; }));
    s.type("\x15/q\r");
    int st = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    expect_cooked(s);
}

TEST(zq_talk_terminal, CtrlCTwiceAtThePromptExits)
{
    std::string m = small_model("llama");
    pty_session s({"-m", m});
    ASSERT_TRUE(s.wait_for_text(">"));
    s.type("\x03");
    ASSERT_TRUE(s.wait_for_text("(Press Ctrl-C again to quit)"));
    // The prompt comes back on its own row.
    ASSERT_TRUE(s.wait_until([](const vt_screen &v) { return v.text(v.row()) == ">"; }));
    s.type("\x03");
    ASSERT_TRUE(s.wait_for_text("Exiting."));
    int st = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    expect_cooked(s);
}

TEST(zq_talk_terminal, CtrlCWithAKeyInBetweenKeepsRunning)
{
    std::string m = small_model("llama");
    pty_session s({"-m", m});
    ASSERT_TRUE(s.wait_for_text(">"));
    s.type("\x03");
    ASSERT_TRUE(s.wait_for_text("(Press Ctrl-C again to quit)"));
    s.type("x");
    ASSERT_TRUE(s.wait_for_text("> x"));
    s.type("\x03");
    ASSERT_TRUE(s.wait_until([&](const vt_screen &) {
        return s.count("(Press Ctrl-C again to quit)") == 2;
    }));
    // Several presses in one read count as one.
    s.type("\x15\x03\x03");
    ASSERT_TRUE(s.wait_until([&](const vt_screen &) {
        return s.count("(Press Ctrl-C again to quit)") == 3;
    }));
    s.type("\x15/q\r");
    int st = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Threads of a running zq_talk waiting at its prompt.
int threads_at_prompt(const std::vector<std::string> &args)
{
    pty_session s(args);
    EXPECT_TRUE(s.wait_for_text(">"));
    int n = 0;
    for ([[maybe_unused]] const auto &e :
         fs::directory_iterator("/proc/" + std::to_string(s.pid()) + "/task"))
        n++;
    s.type("/q\r");
    s.wait_exit();
    return n;
}

// Without -T the engine runs one thread per physical core: the default has
// that many threads more than -T 1, less the calling thread (other
// libraries' threads are the same in both runs).
TEST(zq_talk_terminal, DefaultThreadCountIsThePhysicalCores)
{
    std::string m = small_model("llama");
    int one = threads_at_prompt({"-m", m, "-T", "1"});
    int automatic = threads_at_prompt({"-m", m});
    EXPECT_EQ(automatic - one, physical_core_count() - 1);
}

TEST(zq_talk_terminal, TerminationSignalRestoresTheTerminal)
{
    std::string m = small_model("llama");
    pty_session s({"-m", m});
    ASSERT_TRUE(s.wait_for_text(">"));
    EXPECT_FALSE(s.modes().c_lflag & ICANON);
    kill(s.pid(), SIGTERM);
    int st = s.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    expect_cooked(s);
}

TEST(zq_talk_terminal, UsesTheTerminalWidth)
{
    std::string m = small_model("llama");
    pty_session s({"-m", m}, 40, 20);
    ASSERT_TRUE(s.wait_for_text(">"));
    s.type(std::string(50, 'w'));
    ASSERT_TRUE(s.wait_until(
        [](const vt_screen &v) { return v.text(1) == std::string(12, 'w'); }));
    EXPECT_EQ(s.screen().text(0), "> " + std::string(38, 'w'));
    EXPECT_EQ(s.screen().text(1), std::string(12, 'w'));
    s.type("\x15/q\r");
    s.wait_exit();
}

} // namespace
