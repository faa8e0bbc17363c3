// zq_transcribe as a program: options, help and messages, the FFmpeg run
// and its temporary file (stand-in FFmpeg scripts on the search path, and
// the real one), the three transcripts on scripted models, the timing line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "speech_test_dir.h"
#include "model_maker.h"

namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = std::string(ZQ_BINARY_DIR) + "/bin/zq_transcribe";
const std::string JFK = std::string(ZQ_SHARED_DATA) + "/audio/jfk.wav";

fs::path test_dir() { return speech_test_dir("zq_transcribe"); }

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

[[maybe_unused]] void write_file(const fs::path& p, const std::string& text, bool executable = false) {
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

// A fresh working folder for one run.
fs::path work_dir(const std::string& name) {
    fs::path d = test_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

struct result {
    int status = -1;
    std::string out, err;
};

// How a run is started, beyond its arguments and folder.
struct launch {
    std::string path_prefix;        // goes before the search path
    bool replace_path = false;      // ... or replaces it
    long file_size_limit = -1;      // bytes
    std::string input;              // its standard input (otherwise the test's)
    std::vector<int> ignored;       // signals ignored from the start (as nohup does)
};

pid_t start(const std::vector<std::string>& args, const fs::path& dir, const launch& how,
            const fs::path& out, const fs::path& err) {
    int in[2] = {-1, -1};
    if (!how.input.empty()) {
        // (Small enough for the pipe's buffer.)
        if (pipe(in) != 0 || write(in[1], how.input.data(), how.input.size()) != (ssize_t)how.input.size())
            return -1;
        close(in[1]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (how.file_size_limit >= 0) {
            struct rlimit rl;
            getrlimit(RLIMIT_FSIZE, &rl);
            rl.rlim_cur = (rlim_t)how.file_size_limit;
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        for (int sig : how.ignored) signal(sig, SIG_IGN);
        if (in[0] >= 0) dup2(in[0], 0);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::string path = how.replace_path ? how.path_prefix
                                            : (how.path_prefix.empty() ? "" : how.path_prefix + ":") +
                                                  getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(PROGRAM.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PROGRAM.c_str(), argv.data());
        _exit(127);
    }
    if (in[0] >= 0) close(in[0]);
    return pid;
}

result finish(pid_t pid, const fs::path& out, const fs::path& err, long* max_rss_kb = nullptr) {
    result r;
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    if (max_rss_kb) *max_rss_kb = ru.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(out);
    r.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

result run(const std::vector<std::string>& args, const fs::path& dir, const launch& how = {},
           long* max_rss_kb = nullptr) {
    const fs::path out = test_dir() / ("out_" + std::to_string(getpid()) + ".txt");
    const fs::path err = test_dir() / ("err_" + std::to_string(getpid()) + ".txt");
    return finish(start(args, dir, how, out, err), out, err, max_rss_kb);
}

[[maybe_unused]] result run(const std::vector<std::string>& args, const fs::path& dir, const std::string& path_prefix,
           bool replace_path = false) {
    launch how;
    how.path_prefix = path_prefix;
    how.replace_path = replace_path;
    return run(args, dir, how);
}

std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("zqtr", 0) == 0) names.push_back(n);
    }
    return names;
}

std::string model(const std::string& name, const std::string& type, const std::string& script = "",
                  bool silent = false, const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    const fs::path path = test_dir() / (name + ".bin");
    if (!fs::exists(path)) {
        mkmodel_options o;
        o.type = type;
        o.whisper_script = script;
        o.whisper_silent = silent;
        for (const auto& kv : settings) o.settings.push_back({kv.first, kv.second});
        EXPECT_EQ(mkmodel_write(o, path.c_str()), "");
    }
    return path.string();
}

const char step_script[] = "<|0.00|> Hello<|1.00|><|3.00|>";

std::string step_model() { return model("step", "whisper", step_script); }

// A stand-in FFmpeg (a shell script with the given body) on a search path
// of its own; the folder to put before the search path.
fs::path fake_ffmpeg(const std::string& name, const std::string& body) {
    const fs::path dir = test_dir() / ("bin_" + name);
    fs::create_directories(dir);
    write_file(dir / "ffmpeg", "#!/bin/sh\n" + body, true);
    return dir;
}

// A stand-in FFmpeg that writes 2 s of silence.
const char silence_body[] = "head -c 64000 /dev/zero > \"${10}\"\n";

#ifndef ZQ_TRANSCRIBE_E2E

// ---------------------------------------------------------------- options

TEST(ZqTranscribe, Help) {
    const fs::path d = work_dir("help");
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"a.wav", "b.wav"}, {"--help", "a.wav"}}) {
        const result r = run(args, d);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, r.out.find("Available options:\n") + 19),
                  "zq_transcribe version 2026-12-16\nAudio to Text transcription\n\n"
                  "usage: zq_transcribe [options] infile\nAvailable options:\n");
        size_t at = 0;
        for (const char* text : {"show the help", "enable CUDA support",
                                 "number of threads (default=number of physical cores)", "model filename",
                                 "output format (txt, json)", "output filename (default=out.json)",
                                 "verbose mode", "set the transcription language",
                                 "number of beams (default = 5)", "maximum batch size",
                                 "minimum batch duration in seconds",
                                 "condition the current frame on the previous one",
                                 "start decoding at a given position in seconds"}) {
            const size_t p = r.out.find(text, at);
            EXPECT_NE(p, std::string::npos) << text;
            if (p != std::string::npos) at = p;
        }
    }
}

TEST(ZqTranscribe, Messages) {
    const fs::path d = work_dir("messages");
    const std::string step = step_model();
    const std::string gpt2 = model("gpt2", "gpt2");
    struct row {
        std::vector<std::string> args;
        std::string err;  // the exact message, or a part of it after '~'
    } rows[] = {
        {{"a.wav"},
         "zq_transcribe: a model filename must be provided with the '-m' option. Use the '-h' "
         "option for help\n\n"},
        {{"-m", step, "--output_format", "srt", "a.wav"}, "unknown output format: srt\n"},
        {{"-m", step, "--beam_size", "1", "a.wav"}, "~between 2 and 16"},
        {{"-m", step, "--beam_size", "17", "a.wav"}, "~between 2 and 16"},
        {{"-m", step, "--batch_size", "0", "a.wav"}, "~batch size must be at least 1"},
        {{"-m", step, "--min_batch_duration", "0", "a.wav"}, "~at least 1 second"},
        {{"-m", step, "--seek", "-3", "a.wav"}, "~invalid start position"},
        {{"-m", step, "--seek", "inf", "a.wav"}, "~invalid start position"},
        {{"-m", step, "--seek", "abc", "a.wav"}, "~invalid start position"},
        {{"-m", step, "--language", "xx", "a.wav"}, "zq_transcribe: unsupported language: xx\n"},
        {{"-m", step, "-T", "100000", "a.wav"}, "~number of threads must not exceed"},
        {{"-m", step, "-T", "-1", "a.wav"}, "~must not be negative"},
        {{"-m", gpt2, "a.wav"}, "~is not a Whisper model"},
        {{"-m", (d / "missing.bin").string(), "a.wav"}, "~missing.bin"},
        // Standard input cannot be the recording, as the input or as a
        // lone "-" among the options; "-" as an option's value is a name.
        {{"-m", step, "-"}, "zq_transcribe: '-' (standard input) is not accepted: give the recording's file name\n"},
        {{"-"}, "zq_transcribe: '-' (standard input) is not accepted: give the recording's file name\n"},
        {{"-m", step, "-", "a.wav"}, "zq_transcribe: '-' (standard input) is not accepted: give the recording's file name\n"},
        {{"-m", step, "--", "-"}, "zq_transcribe: '-' (standard input) is not accepted: give the recording's file name\n"},
        {{"-m", step, "-o", "-", "a.wav"}, "a.wav: No such file or directory\n"},
    };
    for (const row& r : rows) {
        const result res = run(r.args, d);
        EXPECT_EQ(res.status, 1) << r.err;
        if (r.err[0] == '~')
            EXPECT_NE(res.err.find(r.err.substr(1)), std::string::npos) << res.err;
        else
            EXPECT_EQ(res.err, r.err);
        EXPECT_TRUE(temp_files(d).empty());
    }
}

// ---------------------------------------------------------------- FFmpeg

TEST(ZqTranscribe, FfmpegArgumentsAndFailure) {
    const fs::path d = work_dir("ffargs");
    write_file(d / "zqtr_mine.sw", "keep");
    write_file(d / "in put;$(x).wav", "");
    const fs::path bin = fake_ffmpeg("args",
                                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n"
                                     "test -f \"${10}\" && echo exists >> args.txt\nexit 3\n");
    const result r = run({"-m", step_model(), "in put;$(x).wav"}, d, bin.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error while trying to run FFmpeg\n");
    std::vector<std::string> args;
    std::istringstream in(read_file(d / "args.txt"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 11u);
    const std::vector<std::string> fixed = {"-i", "file:in put;$(x).wav", "-y", "-loglevel", "error",
                                            "-ar", "16000", "-ac", "1"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 9), fixed);
    EXPECT_TRUE(std::regex_match(args[9], std::regex("zqtr[A-Za-z0-9]{6}\\.sw"))) << args[9];
    EXPECT_EQ(args[10], "exists");
    EXPECT_EQ(read_file(d / "zqtr_mine.sw"), "keep");
    EXPECT_EQ(temp_files(d), std::vector<std::string>{"zqtr_mine.sw"});
    EXPECT_FALSE(fs::exists(d / "out.json"));
}

TEST(ZqTranscribe, FfmpegMissing) {
    const fs::path d = work_dir("ffmissing");
    write_file(d / "a.wav", "");
    const fs::path empty = test_dir() / "empty_bin";
    fs::create_directories(empty);
    const result r = run({"-m", step_model(), "a.wav"}, d, empty.string(), true);
    EXPECT_EQ(r.status, 1);
    // What is missing, and where to get it.
    EXPECT_EQ(r.err, "Error while trying to run FFmpeg: no program 'ffmpeg' on the search path "
                     "(PATH); install FFmpeg (tools/setup.sh, the setup in the README, installs it)\n");
    EXPECT_TRUE(temp_files(d).empty());
    EXPECT_FALSE(fs::exists(d / "out.json"));
    // One that cannot be run is named with the reason.
    const fs::path closed = test_dir() / "closed_bin";
    fs::create_directories(closed);
    write_file(closed / "ffmpeg", "#!/bin/sh\n");
    fs::permissions(closed / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    const result c = run({"-m", step_model(), "a.wav"}, d, closed.string(), true);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error while trying to run FFmpeg: Permission denied\n");
    EXPECT_TRUE(temp_files(d).empty());
}

// FFmpeg reads keyboard commands from its standard input: it must not get
// the program's, which may hold the next lines of a shell loop (or be the
// terminal of a background job).
TEST(ZqTranscribe, FfmpegGetsNoStandardInput) {
    const fs::path d = work_dir("stdin");
    write_file(d / "a.wav", "");
    const fs::path bin = fake_ffmpeg("reader", "if read line; then echo \"$line\" > took.txt; fi\n" +
                                                   std::string(silence_body));
    launch how;
    how.path_prefix = bin.string();
    how.input = "b.wav\nc.wav\n";
    const result r = run({"-m", step_model(), "-T", "2", "-o", "a.txt", "a.wav"}, d, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(d / "took.txt")) << read_file(d / "took.txt");
    EXPECT_EQ(read_file(d / "a.txt"), " Hello\n");
}

TEST(ZqTranscribe, TwoRunsUseDifferentTemporaryFiles) {
    const fs::path d = work_dir("tworuns");
    write_file(d / "a.wav", "");
    const fs::path bin = fake_ffmpeg("slow", "echo \"${10}\" >> names.txt\nsleep 1\nexit 1\n");
    launch how;
    how.path_prefix = bin.string();
    std::vector<pid_t> pids;
    std::vector<std::pair<fs::path, fs::path>> outs;
    for (int i = 0; i < 2; i++) {
        outs.push_back({d / ("o" + std::to_string(i)), d / ("e" + std::to_string(i))});
        pids.push_back(start({"-m", step_model(), "a.wav"}, d, how, outs[i].first, outs[i].second));
    }
    for (int i = 0; i < 2; i++) EXPECT_EQ(finish(pids[i], outs[i].first, outs[i].second).status, 1);
    std::istringstream in(read_file(d / "names.txt"));
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(temp_files(d).empty());
}

// Waits until the stand-in FFmpeg has written `started`.
void wait_for_start(const fs::path& d) {
    for (int i = 0; i < 500 && !fs::exists(d / "started"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// FFmpeg (the stand-in that wrote its number to ffmpeg.pid) has ended; one
// still running is killed, so that it does not outlive the test.
void expect_ffmpeg_gone(const fs::path& d) {
    const pid_t ffmpeg = (pid_t)std::stol(read_file(d / "ffmpeg.pid"));
    const bool running = kill(ffmpeg, 0) == 0;
    EXPECT_FALSE(running) << "FFmpeg still runs";
    if (running) {
        kill(ffmpeg, SIGKILL);
        while (kill(ffmpeg, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Neither the sample file nor the transcript t.txt (or its temporary file)
// was left in d.
void expect_nothing_left(const fs::path& d) {
    EXPECT_TRUE(temp_files(d).empty());
    for (const auto& e : fs::directory_iterator(d))
        EXPECT_EQ(e.path().filename().string().find("t.txt"), std::string::npos) << e.path();
}

// A signal during the conversion: FFmpeg gets it too and is waited for
// before the temporary files go (it would otherwise write the sample file
// again after its removal, and run on after the program has ended).
TEST(ZqTranscribe, SignalDuringConversionStopsFfmpeg) {
    const fs::path d = work_dir("signal");
    write_file(d / "a.wav", "");
    // The stand-in runs for up to 30 s; on SIGTERM it writes once more.
    const fs::path bin = fake_ffmpeg("sleepy",
                                     "out=\"${10}\"\necho $$ > ffmpeg.pid\n"
                                     "trap 'printf late >> \"$out\"; exit 255' TERM\n"
                                     "touch started\ni=0\n"
                                     "while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                                     "printf more >> \"$out\"\n");
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        fs::remove(d / "started");
        launch how;
        how.path_prefix = bin.string();
        const fs::path out = d / "o", err = d / "e";
        const pid_t pid = start({"-m", step_model(), "-o", "t.txt", "a.wav"}, d, how, out, err);
        wait_for_start(d);
        ASSERT_EQ(temp_files(d).size(), 1u);
        kill(pid, sig);
        const result r = finish(pid, out, err);
        EXPECT_EQ(r.status, 128 + sig);
        expect_ffmpeg_gone(d);
        expect_nothing_left(d);
    }
}

// The model file written over (as cp writes), cut short or emptied after it
// was loaded, while FFmpeg converts the recording: the run goes on with the
// weights it loaded, its transcript that of an untouched file.
TEST(ZqTranscribe, ModelChangedOnDiskKeepsItsWeights) {
    const fs::path d = work_dir("model_changed");
    write_file(d / "a.wav", "");
    // The stand-in waits for the test's word, then writes 2 s of silence.
    const fs::path bin = fake_ffmpeg("waiting",
                                     "touch started\nwhile [ ! -e go ]; do sleep 0.02; done\n"
                                     "head -c 64000 /dev/zero > \"${10}\"\n");
    const std::string m = step_model();
    const std::string other = model("step_other", "whisper", "<|0.00|> World<|1.00|><|3.00|>");
    ASSERT_EQ(fs::file_size(m), fs::file_size(other));
    const fs::path copy = d / "m.bin";
    launch how;
    how.path_prefix = bin.string();
    const std::vector<std::string> args = {"-m", copy.string(), "-T", "1", "-o", "t.txt", "a.wav"};
    fs::copy_file(m, copy, fs::copy_options::overwrite_existing);
    write_file(d / "go", "");
    const result control = run(args, d, how);
    ASSERT_EQ(control.status, 0) << control.err;
    const std::string transcript = read_file(d / "t.txt");
    ASSERT_NE(transcript, "");
    enum change { copied_over, cut, emptied };
    for (const change c : {copied_over, cut, emptied}) {
        SCOPED_TRACE(c == copied_over ? "copied over" : c == cut ? "cut" : "emptied");
        for (const char* name : {"go", "started", "t.txt"}) fs::remove(d / name);
        fs::copy_file(m, copy, fs::copy_options::overwrite_existing);
        const fs::path out = d / "o", err = d / "e";
        const pid_t pid = start(args, d, how, out, err);
        wait_for_start(d);  // the model is loaded before FFmpeg starts
        if (c == copied_over)
            write_file(copy, read_file(other));  // in place, as cp writes
        else
            fs::resize_file(copy, c == cut ? fs::file_size(m) / 2 : 0);
        write_file(d / "go", "");
        const result r = finish(pid, out, err);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(d / "t.txt"), transcript);
        EXPECT_TRUE(temp_files(d).empty());
    }
}

// A signal ignored when the program starts (nohup) stays ignored.
TEST(ZqTranscribe, IgnoredSignalStaysIgnored) {
    const fs::path d = work_dir("nohup");
    write_file(d / "a.wav", "");
    const fs::path bin = fake_ffmpeg("nohup", "touch started\nsleep 1\n" + std::string(silence_body));
    launch how;
    how.path_prefix = bin.string();
    how.ignored = {SIGHUP};
    const fs::path out = d / "o", err = d / "e";
    const pid_t pid = start({"-m", step_model(), "-T", "2", "-o", "t.txt", "a.wav"}, d, how, out, err);
    wait_for_start(d);
    kill(pid, SIGHUP);
    const result r = finish(pid, out, err);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "t.txt"), " Hello\n");
    EXPECT_TRUE(temp_files(d).empty());
}

// The program's oldest thread other than the main one: the tensor
// library's worker, which lives as long as the program. (A thread started
// for one piece of work, the spectrogram's, may be ending when the signal
// is sent to it; a signal sent to one ending thread is lost, whereas one
// sent to the process never goes to such a thread.)
pid_t oldest_other_thread(pid_t pid) {
    pid_t oldest = 0;
    unsigned long long oldest_start = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = (pid_t)std::stol(e.path().filename().string());
        if (tid == pid) continue;
        // The start time is the 22nd field of stat, the 20th after the
        // name's closing parenthesis.
        const std::string stat = read_file(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 0; i < 19 && fields >> field; i++) {
        }
        unsigned long long start = 0;
        if (!(fields >> start)) continue;
        if (!oldest || start < oldest_start || (start == oldest_start && tid < oldest)) {
            oldest = tid;
            oldest_start = start;
        }
    }
    return oldest;
}

// A signal may reach any thread of the program: one delivered to a worker
// thread ends it exactly as one at the main thread does, during the
// conversion (FFmpeg stopped and reaped once, no FFmpeg error) and during
// decoding.
TEST(ZqTranscribe, SignalAtAWorkerThread) {
    const fs::path d = work_dir("worker_signal");
    write_file(d / "a.wav", "");
    const fs::path converting = fake_ffmpeg("converting",
                                            "echo $$ > ffmpeg.pid\ntouch started\ni=0\n"
                                            "while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
    // 20 minutes of silence: several seconds of decoding.
    const fs::path decoding =
        fake_ffmpeg("decoding", "echo $$ > ffmpeg.pid\nhead -c 38400000 /dev/zero > \"${10}\"\ntouch started\n");
    // Two threads: one worker beside the main thread (the program refuses
    // more threads than the processors it may run on).
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "one processor: no worker thread";
    for (const fs::path& bin : {converting, decoding}) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(bin.filename().string() + " " + std::to_string(sig));
            fs::remove(d / "started");
            launch how;
            how.path_prefix = bin.string();
            const fs::path out = d / "o", err = d / "e";
            const pid_t pid = start({"-m", step_model(), "-T", "2", "-o", "t.txt", "a.wav"}, d, how, out, err);
            wait_for_start(d);
            // (Once the conversion has ended, decoding is well under way.)
            if (bin == decoding) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const pid_t worker = oldest_other_thread(pid);
            ASSERT_NE(worker, 0);
            syscall(SYS_tgkill, pid, worker, sig);
            const result r = finish(pid, out, err);
            EXPECT_EQ(r.status, 128 + sig) << r.err;
            EXPECT_EQ(r.err.find("FFmpeg"), std::string::npos) << r.err;
            if (bin == converting) expect_ffmpeg_gone(d);
            expect_nothing_left(d);
        }
    }
}

// An FFmpeg that does not end on the signal (one waiting in open on a FIFO
// ends only at its fourth SIGTERM) is killed after a few seconds; the
// program still ends by the signal and leaves nothing behind.
TEST(ZqTranscribe, FfmpegThatIgnoresTheSignalIsKilled) {
    const fs::path d = work_dir("stubborn");
    write_file(d / "a.wav", "");
    const fs::path bin = fake_ffmpeg("stubborn", "echo $$ > ffmpeg.pid\ntrap '' TERM INT\ntouch started\ni=0\n"
                                                 "while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    launch how;
    how.path_prefix = bin.string();
    const fs::path out = d / "o", err = d / "e";
    const pid_t pid = start({"-m", step_model(), "-o", "t.txt", "a.wav"}, d, how, out, err);
    wait_for_start(d);
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    const result r = finish(pid, out, err);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_LT(seconds, 30.0);
    expect_ffmpeg_gone(d);
    EXPECT_TRUE(temp_files(d).empty());
}

// A FIFO as the recording, its writer already waiting: the check of the
// input must not open it, or the writer meets that open, dies of SIGPIPE,
// and FFmpeg then waits for a writer for ever.
TEST(ZqTranscribe, FifoWithItsWriterWaiting) {
    const fs::path d = work_dir("fifo");
    ASSERT_EQ(mkfifo((d / "ff.wav").c_str(), 0666), 0);
    // (The name comes as a "file:" URL.)
    const fs::path bin = fake_ffmpeg("fifo_reader", "cat \"${2#file:}\" > got.txt\n" + std::string(silence_body));
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open((d / "ff.wav").c_str(), O_WRONLY);
        const char data[] = "recording";
        _exit(fd >= 0 && write(fd, data, sizeof data - 1) == (ssize_t)sizeof data - 1 ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    launch how;
    how.path_prefix = bin.string();
    const fs::path out = d / "o", err = d / "e";
    const pid_t pid = start({"-m", step_model(), "-o", "t.txt", "ff.wav"}, d, how, out, err);
    // Before the mend this run never ended: a bounded wait, then the verdict
    // (two minutes: the scalar kernels under the sanitizers on a busy
    // machine took more than 30 s).
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; i++) {
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        const int unblock = open((d / "ff.wav").c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
    }
    int wst = 0;
    waitpid(writer, &wst, 0);
    fs::remove(out);
    fs::remove(err);
    ASSERT_TRUE(ended) << "zq_transcribe hangs on a FIFO whose writer was waiting";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << "the writer died: " << wst;
    EXPECT_EQ(read_file(d / "got.txt"), "recording");
    EXPECT_EQ(read_file(d / "t.txt"), " Hello\n");
}

// Everything that can be refused is refused before FFmpeg runs: the input
// file, the output file, and an output that is the input.
TEST(ZqTranscribe, InputAndOutputAreCheckedBeforeFfmpeg) {
    const fs::path d = work_dir("before");
    write_file(d / "rec.wav", "recording");
    fs::create_directories(d / "folder.wav");
    fs::create_symlink("rec.wav", d / "soft.wav");
    fs::create_hard_link(d / "rec.wav", d / "hard.wav");
    const fs::path bin = fake_ffmpeg("ran", "touch ran\n" + std::string(silence_body));
    const std::string too_long = std::string(256, 'n') + ".txt";  // a folder entry has 255 bytes
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"-o", too_long, "rec.wav"}, too_long + ": File name too long\n"},
        {{"-o", "missing/dir/x.json", "rec.wav"}, "missing/dir/x.json: No such file or directory\n"},
        {{"-o", "folder.wav", "rec.wav"}, "folder.wav: Is a directory\n"},
        {{"-o", "t.txt", "x.wav"}, "x.wav: No such file or directory\n"},
        {{"-o", "t.txt", "folder.wav"}, "folder.wav: Is a directory\n"},
        {{"-o", "rec.wav", "rec.wav"}, "rec.wav: the output file is the input file\n"},
        {{"-o", "soft.wav", "rec.wav"}, "soft.wav: the output file is the input file\n"},
        {{"-o", "hard.wav", "rec.wav"}, "hard.wav: the output file is the input file\n"},
        {{"-o", "./rec.wav", "soft.wav"}, "./rec.wav: the output file is the input file\n"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"-m", step_model()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const result r = run(args, d, bin.string());
        EXPECT_EQ(r.status, 1) << row.err;
        EXPECT_EQ(r.err, row.err);
        EXPECT_FALSE(fs::exists(d / "ran")) << row.err;
        fs::remove(d / "ran");
        EXPECT_EQ(read_file(d / "rec.wav"), "recording");
        EXPECT_TRUE(temp_files(d).empty());
        EXPECT_FALSE(fs::exists(d / "t.txt"));
    }
    // The model is read too: an output that is the model is refused before
    // it is loaded, by its name or through a link.
    fs::copy_file(step_model(), d / "w.wzm");
    const auto model_size = fs::file_size(d / "w.wzm");
    fs::create_symlink("w.wzm", d / "w_soft");
    fs::create_hard_link(d / "w.wzm", d / "w_hard");
    for (const char* out : {"w.wzm", "w_soft", "w_hard", "./w.wzm"}) {
        const result r = run({"-m", "w.wzm", "-o", out, "rec.wav"}, d, bin.string());
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.err, std::string(out) + ": the output file is the input file\n");
        EXPECT_EQ(r.out, "") << out;
        EXPECT_FALSE(fs::exists(d / "ran")) << out;
        fs::remove(d / "ran");
        EXPECT_EQ(fs::file_size(d / "w.wzm"), model_size) << out;
    }
    // So is the vocabulary of a model that does not embed it, read from the
    // tokenizer folder in the current folder once the model names it.
    {
        mkmodel_options o;
        o.type = "whisper";
        o.whisper_script = step_script;
        o.embed_tokenizer = false;
        o.tokenizer_dir = d.string();
        ASSERT_EQ(mkmodel_write(o, (d / "bare.wzm").c_str()), "");
    }
    const std::string vocab = read_file(d / "tokenizer/gpt2_vocab.txt");
    ASSERT_FALSE(vocab.empty());
    fs::create_symlink("tokenizer/gpt2_vocab.txt", d / "vocab_soft");
    fs::create_hard_link(d / "tokenizer/gpt2_vocab.txt", d / "vocab_hard");
    for (const char* out : {"tokenizer/gpt2_vocab.txt", "./tokenizer/gpt2_vocab.txt", "vocab_soft", "vocab_hard"}) {
        const result r = run({"-m", "bare.wzm", "-T", "1", "-o", out, "rec.wav"}, d, bin.string());
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.err, std::string(out) + ": the output file is the input file\n");
        EXPECT_FALSE(fs::exists(d / "ran")) << out;
        fs::remove(d / "ran");
        EXPECT_TRUE(read_file(d / "tokenizer/gpt2_vocab.txt") == vocab) << out;
        EXPECT_TRUE(temp_files(d).empty());
    }
    // A model that embeds its vocabulary does not read the file.
    const result embedded = run({"-m", step_model(), "-T", "1", "-o", "vocab_soft", "rec.wav"}, d, bin.string());
    EXPECT_EQ(embedded.status, 0) << embedded.err;
    EXPECT_EQ(read_file(d / "tokenizer/gpt2_vocab.txt"), " Hello\n");
    fs::remove(d / "ran");
    // An input this user may not read (root reads everything).
    if (geteuid() != 0) {
        write_file(d / "closed.wav", "x");
        fs::permissions(d / "closed.wav", fs::perms::none);
        const result r = run({"-m", step_model(), "-o", "t.txt", "closed.wav"}, d, bin.string());
        EXPECT_EQ(r.err, "closed.wav: Permission denied\n");
        EXPECT_FALSE(fs::exists(d / "ran"));
    }
    // While FFmpeg runs, the output exists as its temporary file beside it.
    const fs::path lister = fake_ffmpeg("lister", "ls > listing.txt\n" + std::string(silence_body));
    const result ok = run({"-m", step_model(), "-T", "2", "-o", "t.txt", "rec.wav"}, d, lister.string());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(read_file(d / "listing.txt").find("t.txt.tmp-"), std::string::npos);
    EXPECT_EQ(read_file(d / "t.txt"), " Hello\n");
}

// Files FFmpeg cannot decode get its one-line reason before ours; a
// missing input or a folder is named before FFmpeg runs.
TEST(ZqTranscribe, BadInputFilesWithRealFfmpeg) {
    const fs::path d = work_dir("badinput");
    const bool have_ffmpeg = system("ffmpeg -version >/dev/null 2>&1") == 0;
    write_file(d / "text.wav", "this is not audio at all\n");
    write_file(d / "empty.wav", "");
    std::string noise(4096, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = (char)((x = x * 1103515245u + 12345u) >> 24);
    write_file(d / "noise.wav", noise);
    fs::create_directories(d / "folder.wav");
    const std::string wav = read_file(JFK);
    if (!wav.empty()) write_file(d / "truncated.wav", wav.substr(0, 30));
    // (FFmpeg names the recording as it is given to it, a "file:" URL.)
    const auto ffmpeg_failed = [](const std::string& name) {
        return "file:" + name + ": Invalid data found when processing input\nError while trying to run FFmpeg\n";
    };
    const struct {
        const char* name;
        std::string err;  // exact, or after '~' a regular expression
        bool needs_ffmpeg;
    } rows[] = {
        {"text.wav", ffmpeg_failed("text.wav"), true},
        {"empty.wav", ffmpeg_failed("empty.wav"), true},
        // (FFmpeg may take noise for some format: its reason varies.)
        {"noise.wav", "~([^\n]*\n)*file:noise\\.wav: [^\n]+\nError while trying to run FFmpeg\n", true},
        {"folder.wav", "folder.wav: Is a directory\n", false},
        {"missing.wav", "missing.wav: No such file or directory\n", false},
        {"truncated.wav", ffmpeg_failed("truncated.wav"), true},
    };
    for (const auto& row : rows) {
        const std::string name = row.name;
        if (!fs::exists(d / name) && name != "missing.wav") continue;
        if (row.needs_ffmpeg && !have_ffmpeg) continue;
        const result r = run({"-m", step_model(), name}, d);
        EXPECT_EQ(r.status, 1) << name;
        if (row.err[0] == '~')
            EXPECT_TRUE(std::regex_match(r.err, std::regex(row.err.substr(1)))) << r.err;
        else
            EXPECT_EQ(r.err, row.err) << name;
        EXPECT_TRUE(temp_files(d).empty()) << name;
        EXPECT_FALSE(fs::exists(d / "out.json")) << name;
    }
}

// A write past the file-size limit is an error with a message ("File too
// large"), not the end of the program by SIGXFSZ, and leaves no partial
// transcript or temporary file.
TEST(ZqTranscribe, FailedWriteLeavesNoPartialTranscript) {
    const fs::path d = work_dir("efbig");
    write_file(d / "a.wav", "");
    // The stand-in FFmpeg lifts the file-size limit for itself.
    const fs::path bin = fake_ffmpeg("silence", "ulimit -S -f unlimited\n" + std::string(silence_body));
    const std::string long_model =
        model("long", "whisper", "<|0.00|> Hello, this line is longer than the file-size limit.<|1.00|>");
    const struct {
        std::string model;
        long limit;
        std::string err;  // standard error goes to a file, which the limit cuts as well
    } rows[] = {
        {step_model(), 3, "t.t"},  // the transcript (" Hello" and a line feed) passes 3 bytes
        {long_model, 40, "t.txt: File too large\n"},
    };
    for (const auto& row : rows) {
        launch how;
        how.path_prefix = bin.string();
        how.file_size_limit = row.limit;
        const result r = run({"-m", row.model, "-T", "2", "-o", "t.txt", "a.wav"}, d, how);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(std::vector<std::string>{}, [&] {
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(d))
                if (e.path().filename() != "a.wav") left.push_back(e.path().filename().string());
            return left;
        }());
    }
    // Without the limit the same run writes it.
    const result ok = run({"-m", step_model(), "-T", "2", "-o", "t.txt", "a.wav"}, d, bin.string());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(read_file(d / "t.txt"), " Hello\n");
}

// A sample file that reaches the file-size limit is named with the reason
// ("File too large"), with a stand-in FFmpeg and with the real one (which
// says why as well), whatever FFmpeg's status: it ends with 0 when only its
// last write fails (the limit of 300 kB cuts the 351 kB of the recording
// there). Nothing is left behind and an older output stays as it was.
TEST(ZqTranscribe, SampleFileAtTheFileSizeLimit) {
    const fs::path d = work_dir("samplelimit");
    write_file(d / "a.wav", "");
    const char* cut = "head -c 64000 /dev/zero 2>/dev/null > \"${10}\"\n";
    const fs::path failing = fake_ffmpeg("quiet_silence", cut);
    const fs::path succeeding = fake_ffmpeg("quiet_silence_0", cut + std::string("exit 0\n"));
    const std::regex ours("([^\n]*\n)*zqtr[A-Za-z0-9]{6}\\.sw: File too large\n");
    struct row {
        std::string input, path_prefix;
        long limit;
        bool quiet;  // the stand-in says nothing itself
    };
    std::vector<row> rows = {{"a.wav", failing.string(), 4096, true},
                             {"a.wav", succeeding.string(), 4096, true}};
    if (system("ffmpeg -version >/dev/null 2>&1") == 0 && fs::exists(JFK)) {
        rows.push_back({JFK, "", 4096, false});
        rows.push_back({JFK, "", 300 * 1024, false});
    }
    for (const row& r : rows) {
        write_file(d / "t.txt", "older");
        launch how;
        how.path_prefix = r.path_prefix;
        how.file_size_limit = r.limit;
        const result res = run({"-m", step_model(), "-T", "2", "-o", "t.txt", r.input}, d, how);
        EXPECT_EQ(res.status, 1) << r.input << " " << r.limit;
        EXPECT_TRUE(std::regex_match(res.err, ours)) << res.err;
        if (r.quiet) {
            EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
        }
        EXPECT_TRUE(temp_files(d).empty());
        EXPECT_EQ(read_file(d / "t.txt"), "older");
    }
}

// The same for a full disk, in a file system of 320 kB mounted for the run
// (in a namespace of its own, where the system allows one).
TEST(ZqTranscribe, FullDiskIsAnError) {
    if (system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    if (!fs::exists(JFK)) GTEST_SKIP() << "no shared data at " << JFK;
    const fs::path d = work_dir("fulldisk");
    fs::create_directories(d / "small");
    if (system(("unshare -rm sh -c 'mount -t tmpfs -o size=320k none " + (d / "small").string() +
                "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no mount namespace for a small file system";
    // The script mounts, keeps an older output there, runs the program and
    // reports what the file system holds afterwards.
    const std::string script =
        "mount -t tmpfs -o size=320k none small && cd small && printf older > o.txt && "
        "\"$0\" -T 2 -m \"$1\" -o o.txt \"$2\" > ../out.txt 2> ../err.txt; s=$?; "
        "ls -A > ../left.txt; cat o.txt > ../o.txt; exit $s";
    const std::string command = "cd '" + d.string() + "' && unshare -rm sh -c '" + script + "' '" +
                                PROGRAM + "' '" + step_model() + "' '" + JFK + "'";
    const int st = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << "\n" << read_file(d / "out.txt");
    const std::string err = read_file(d / "err.txt");
    EXPECT_TRUE(std::regex_match(err, std::regex("([^\n]*\n)*zqtr[A-Za-z0-9]{6}\\.sw: No space left on device\n")))
        << err;
    EXPECT_EQ(read_file(d / "left.txt"), "o.txt\n");
    EXPECT_EQ(read_file(d / "o.txt"), "older");
}

// The recording's name is a local file's, whatever it looks like to
// FFmpeg: a name with a protocol's prefix is not a URL. A 1-s recording
// "b.wav" stands beside "file:b.wav", a link to the 11-s one.
TEST(ZqTranscribe, NamesAreLocalFiles) {
    if (system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    if (!fs::exists(JFK)) GTEST_SKIP() << "no shared data at " << JFK;
    const fs::path d = work_dir("localnames");
    // 1 s of silence at 16 kHz: a WAV header and 32000 bytes.
    std::string wav = "RIFF____WAVEfmt ";
    const auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) wav += (char)((v >> (8 * i)) & 0xff);
    };
    le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
    wav += "data";
    le(32000, 4);
    wav += std::string(32000, '\0');
    wav.replace(4, 4, std::string{(char)((wav.size() - 8) & 0xff), (char)((wav.size() - 8) >> 8), 0, 0});
    for (const char* name : {"b.wav", "x.wav", "a.wav"}) write_file(d / name, wav);
    const auto duration = [&](const std::string& name) {
        const result r = run({"-m", step_model(), "-T", "2", "--seek", "10.9", "-o", "t.txt", name}, d);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return r.out.substr(0, r.out.find(','));
    };
    const std::string whole = duration(JFK);
    EXPECT_NE(whole, duration("b.wav"));
    for (const char* name : {"file:b.wav", "http:x.wav", "concat:a.wav"}) {
        fs::create_symlink(JFK, d / name);
        EXPECT_EQ(duration(name), whole) << name;
    }
    EXPECT_TRUE(temp_files(d).empty());
}

// A C++ allocation that fails (here every one of 32 kB or more, through a
// stand-in allocation function) ends the program with "out of memory" and
// status 1, not with an uncaught exception, and leaves nothing behind.
TEST(ZqTranscribe, FailedAllocationIsOutOfMemory) {
#if ZQ_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator cannot be preceded by another";
#else
    const fs::path d = work_dir("badalloc");
    write_file(d / "a.wav", "");
    const fs::path bin = fake_ffmpeg("silence_for_alloc", silence_body);
    const std::string m = step_model();
    setenv("LD_PRELOAD", (std::string(ZQ_BINARY_DIR) + "/lib/libzq_new_fails.so").c_str(), 1);
    setenv("ZQ_NEW_FAILS_FROM", "32768", 1);
    const result r = run({"-m", m, "-T", "2", "-o", "t.txt", "a.wav"}, d, bin.string());
    unsetenv("LD_PRELOAD");
    unsetenv("ZQ_NEW_FAILS_FROM");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zq_transcribe: out of memory\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a.wav"});
#endif
}

#else  // the runs on real recordings (slow under the sanitizers)

// ---------------------------------------------------------------- transcripts

bool have_spectrogram_and_ffmpeg() {
    // The program needs the real FFmpeg; a build whose spectrogram is not
    // there yet ends with a message, which the tests below report.
    return system("ffmpeg -version >/dev/null 2>&1") == 0;
}

std::string listing_of(int64_t n_frames) {
    // The step script: " Hello" from every window start for 1 s, windows 3 s apart.
    std::string out;
    for (int64_t pos = 0; pos < n_frames; pos += 300) {
        char line[96];
        auto t = [](int64_t v) {
            char b[32];
            snprintf(b, sizeof b, "[%02d:%02d:%02d.%02d]", (int)(v / 360000), (int)(v / 6000 % 60),
                     (int)(v / 100 % 60), (int)(v % 100));
            return std::string(b);
        };
        snprintf(line, sizeof line, "%s -> %s  Hello\n", t(pos).c_str(), t(pos + 100).c_str());
        out += line;
    }
    return out;
}

TEST(ZqTranscribe, TranscriptsOfARecording) {
    if (!have_spectrogram_and_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    if (!fs::exists(JFK)) GTEST_SKIP() << "no shared data at " << JFK;
    const fs::path d = work_dir("jfk");
    const std::string m = step_model();
    // jfk.wav: 176000 samples at 16 kHz = 1100 frames, 1098 analysed.
    const result j = run({"-m", m, "-T", "2", JFK}, d);
    ASSERT_EQ(j.status, 0) << j.err;
    const std::string json = read_file(d / "out.json");
    EXPECT_EQ(json,
              R"({"text":" Hello Hello Hello Hello","segments":[{"id":0,"start":0,"end":1,"text":" Hello"},)"
              R"({"id":1,"start":3,"end":4,"text":" Hello"},{"id":2,"start":6,"end":7,"text":" Hello"},)"
              R"({"id":3,"start":9,"end":10,"text":" Hello"}],"language":"en","duration":10.98})");
    EXPECT_TRUE(std::regex_match(
        j.out, std::regex("duration=10\\.98 s, transcribe_time=[0-9]+\\.[0-9]{2} s, factor=[0-9.]+(inf)? "
                          "\\[input=[0-9]+\\.[0-9]{2} s cvt=[0-9]+\\.[0-9]{2} s\\], "
                          "max_memory=[0-9]+\\.[0-9]{2} GB\n")))
        << j.out;
    // Python's json reads it with the keys in order.
    const std::string py = "/usr/bin/python3 -c \"import json,sys; o=json.load(open('" +
                           (d / "out.json").string() +
                           "')); assert list(o)==['text','segments','language','duration']; "
                           "assert [s['id'] for s in o['segments']]==[0,1,2,3]; "
                           "assert o['segments'][1]['start']==3 and o['duration']==10.98\"";
    EXPECT_EQ(system(py.c_str()), 0);

    const result t = run({"-m", m, "-T", "2", "-o", "a.txt", JFK}, d);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(read_file(d / "a.txt"), " Hello\n Hello\n Hello\n Hello\n");
    const result l = run({"-m", m, "-T", "2", "-o", "a.dbg", JFK}, d);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(read_file(d / "a.dbg"), listing_of(1098));
    const result o = run({"-m", m, "-T", "2", "-o", "b.txt", "--output_format", "json", "--seek", "2.5", JFK}, d);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(read_file(d / "b.txt").find("\"duration\":8.48}"), std::string::npos);
    EXPECT_TRUE(temp_files(d).empty());

    // Verbose: batches and segments as they come.
    const result v = run({"-m", m, "-T", "2", "-v", "-o", "c.txt", JFK}, d);
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.substr(0, v.out.find("duration=")),
              "batch #0: [00:00:00.00] -> [00:00:10.98]\n" + listing_of(1098));
}

// Byte-level tokens split characters; a timestamp inside one must not
// leave invalid UTF-8 in any transcript. Python reads all three strictly.
TEST(ZqTranscribe, TranscriptsAreValidUtf8) {
    if (!have_spectrogram_and_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    if (!fs::exists(JFK)) GTEST_SKIP() << "no shared data at " << JFK;
    const fs::path d = work_dir("utf8");
    struct row {
        const char* name;
        const char* script;
        const char* texts;  // the segment texts as a Python list
    } rows[] = {
        // The character's end comes after a closing timestamp, where the
        // rules allow no text: the decoding never gives it.
        {"utf8_lost", "<|0.00|> caf\xC3<|1.00|>\xA9 ok<|2.00|>", "[' caf\\ufffd', ' ok']"},
        {"utf8_split", "<|0.00|> caf\xC3<|1.00|><|1.00|>\xA9 ok<|2.00|>", "[' caf', '\\u00e9 ok']"},
    };
    for (const row& r : rows) {
        const std::string m = model(r.name, "whisper", r.script);
        for (const char* out : {"t.json", "t.txt", "t.dbg"}) {
            const result res = run({"-m", m, "-T", "2", "-o", out, JFK}, d);
            ASSERT_EQ(res.status, 0) << res.err;
        }
        const std::string py = "/usr/bin/python3 -c \"import json; d='" + d.string() +
                               "/'; o=json.load(open(d+'t.json', encoding='utf-8')); "
                               "t=[s['text'] for s in o['segments']]; assert t==" + r.texts +
                               ", t; assert o['text']==''.join(t); "
                               "assert open(d+'t.txt', encoding='utf-8').read()==''.join(x+'\\n' for x in t); "
                               "assert [l.split('] ', 2)[2] for l in open(d+'t.dbg', encoding='utf-8').read().splitlines()]==t\"";
        EXPECT_EQ(system(py.c_str()), 0) << r.name;
    }
}

// With -T 1 the program runs on its one thread: no library starts a pool
// of its own when it is loaded. (With more, the spectrogram's threads
// come and go beside libwz's idle workers.)
TEST(ZqTranscribe, OneThreadIsOneThread) {
    if (!have_spectrogram_and_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    if (!fs::exists(JFK)) GTEST_SKIP() << "no shared data at " << JFK;
    const fs::path d = work_dir("threads");
    const fs::path out = d / "out.log", err = d / "err.log";
    const pid_t pid = start({"-m", step_model(), "-T", "1", "-o", "t.txt", JFK}, d, launch{}, out, err);
    int most = 0, st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        int n = 0;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
             !ec && it != end; it.increment(ec))
            n++;
        most = std::max(most, n);
        usleep(500);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(err);
    EXPECT_EQ(most, 1);
    fs::remove_all(d);
}

TEST(ZqTranscribe, SilenceAndSpeech) {
    if (!have_spectrogram_and_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    if (system("espeak-ng --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "espeak-ng is not installed";
    const fs::path d = work_dir("espeak");
    ASSERT_EQ(system(("cd " + d.string() + " && espeak-ng -w speech.wav 'The quick brown fox "
                      "jumps over the lazy dog. Ask not what your country can do for you.'").c_str()),
              0);
    const result s = run({"-m", model("silent", "whisper", "", true), "-T", "2", "-o", "s.json", "speech.wav"}, d);
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string json = read_file(d / "s.json");
    EXPECT_TRUE(std::regex_match(
        json, std::regex(R"(\{"text":"","segments":\[\],"language":"en","duration":[0-9.]+\})")))
        << json;
    const result t = run({"-m", model("silent", "whisper", "", true), "-T", "2", "-o", "s.txt", "speech.wav"}, d);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(read_file(d / "s.txt"), "");

    const result l = run({"-m", step_model(), "-T", "2", "-o", "l.dbg", "speech.wav"}, d);
    ASSERT_EQ(l.status, 0) << l.err;
    const std::smatch m = [&] {
        std::smatch mm;
        static std::string out;
        out = l.out;
        std::regex_search(out, mm, std::regex("duration=([0-9]+)\\.([0-9]{2}) s"));
        return mm;
    }();
    ASSERT_EQ(m.size(), 3u);
    const int64_t frames = std::stoll(m[1].str()) * 100 + std::stoll(m[2].str());
    EXPECT_GT(frames, 300);
    EXPECT_EQ(read_file(d / "l.dbg"), listing_of(frames));
}

TEST(ZqTranscribe, TooShortOrSeekPastTheEndGivesAnEmptyTranscript) {
    if (!have_spectrogram_and_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path d = work_dir("short");
    ASSERT_EQ(system(("cd " + d.string() +
                      " && ffmpeg -loglevel quiet -f lavfi -i anullsrc=r=16000:cl=mono -t 0.01 "
                      "short.wav")
                         .c_str()),
              0);
    const std::string empty = R"({"text":"","segments":[],"language":"en","duration":0})";
    const result r = run({"-m", step_model(), "-T", "2", "short.wav"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "out.json"), empty);
    EXPECT_EQ(r.out.rfind("duration=0.00 s, ", 0), 0u) << r.out;
    if (fs::exists(JFK)) {
        const result s = run({"-m", step_model(), "-T", "2", "--seek", "100", JFK}, d);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(read_file(d / "out.json"), empty);
    }
    EXPECT_TRUE(temp_files(d).empty());
}

TEST(ZqTranscribe, UnwritableOutputLeavesNothing) {
    if (!have_spectrogram_and_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    if (!fs::exists(JFK)) GTEST_SKIP() << "no shared data at " << JFK;
    const fs::path d = work_dir("unwritable");
    const result r = run({"-m", step_model(), "-T", "2", "-o", "no/such/dir/out.txt", JFK}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no/such/dir/out.txt"), std::string::npos) << r.err;
    EXPECT_TRUE(temp_files(d).empty());
}

// ---------------------------------------------------------------- memory

// The recording is held once: read in pieces into the spectrogram, never
// whole as bytes or samples. With 16 mel bands the spectrogram takes a
// fifth of the sample file's size, so peak memory grows by far less than
// the file (holding bytes and samples, or samples and spectrogram, together
// would add twice the file). Skipped samples (--seek) are not read at all.
TEST(ZqTranscribe, RecordingIsHeldOnce) {
    const fs::path d = work_dir("memory");
    write_file(d / "a.wav", "");
    const long bytes = 30 * 60 * 16000 * 2;  // 30 min
    const fs::path longer = fake_ffmpeg("half_hour", "head -c " + std::to_string(bytes) +
                                                         " /dev/zero > \"${10}\"\n");
    const fs::path shorter = fake_ffmpeg("two_seconds", silence_body);
    const std::string m = model("silent16", "whisper", "", true, {{"n_mels", "16"}});
    const auto peak_kb = [&](const fs::path& bin, std::vector<std::string> extra) {
        // (One batch: each running batch has its own working memory.)
        std::vector<std::string> args = {"-m", m, "-T", "2", "--batch_size", "1", "-o", "t.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("a.wav");
        launch how;
        how.path_prefix = bin.string();
        long kb = 0;
        const result r = run(args, d, how, &kb);
        EXPECT_EQ(r.status, 0) << r.err;
        return kb;
    };
    const long base = peak_kb(shorter, {});
    const long whole = peak_kb(longer, {});
    const long tail = peak_kb(longer, {"--seek", "1790"});
    EXPECT_LT(whole - base, bytes / 1024 / 2) << "peak " << whole << " kB, " << base << " kB for 2 s";
    EXPECT_LT(tail - base, bytes / 1024 / 8) << "peak " << tail << " kB, " << base << " kB for 2 s";
    EXPECT_TRUE(temp_files(d).empty());
}

// Memory that runs out while the spectrogram is made ends the program with
// "out of memory" and status 1, leaving no temporary file. The stand-in
// FFmpeg limits the program's address space to 450 MB above its current
// size and writes a sparse 300 MB sample file, whose spectrogram with 512
// mel bands (1.9 GB) cannot be allocated.
TEST(ZqTranscribe, OutOfMemoryIsReported) {
    if (system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    const fs::path d = work_dir("oom");
    write_file(d / "a.wav", "");
    const fs::path bin = fake_ffmpeg(
        "limiter",
        "vm=$(awk '/^VmSize/ {print $2}' /proc/$PPID/status)\n"
        "prlimit --pid $PPID --as=$(( (vm + 450 * 1024) * 1024 ))\n"
        "truncate -s 300M \"${10}\"\n");
    const std::string m = model("silent512", "whisper", "", true, {{"n_mels", "512"}});
    launch how;
    how.path_prefix = bin.string();
    const result r = run({"-m", m, "-T", "1", "-o", "t.txt", "a.wav"}, d, how);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a.wav"});
}

#endif

}  // namespace
