// Running zq_talk from tests: through pipes (exact bytes) and on a
// pseudo-terminal whose screen is read through the VT screen model.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "vt_screen.h"

using namespace std::chrono_literals;

// The folder the programs were built into.
inline std::string zq_talk_bin_dir() { return std::string(ZQ_BINARY_DIR) + "/bin/"; }

inline std::string slurp(const std::filesystem::path &p)
{
    std::string s;
    FILE *g = fopen(p.c_str(), "rb");
    if (!g)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, g)) > 0)
        s.append(buf, n);
    fclose(g);
    return s;
}

inline void write_file(const std::filesystem::path &p, const std::string &bytes)
{
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_TRUE(f) << p;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs zq_talk with `input` on a pipe, its standard output and error
// captured through files in `dir`.
inline run_result run_zq_talk_piped(const std::filesystem::path &dir,
                                    const std::vector<std::string> &args,
                                    const std::string &input)
{
    static int counter = 0;
    const std::string tag = std::to_string(counter++);
    std::filesystem::path in = dir / ("stdin" + tag), out = dir / ("stdout" + tag),
                          err = dir / ("stderr" + tag);
    write_file(in, input);
    std::string cmd = "timeout 120 " + zq_talk_bin_dir() + "zq_talk";
    for (const auto &a : args)
        cmd += " '" + a + "'";
    cmd += " < " + in.string() + " > " + out.string() + " 2> " + err.string();
    run_result r;
    int st = system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

class pty_session {
public:
    pty_session(const std::vector<std::string> &args, int cols = 80, int rows = 40)
        : screen_(cols, rows)
    {
        struct winsize ws = {};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        // The arguments are made before the fork: the child of a process
        // with other threads may only make system calls before exec.
        std::vector<char *> argv;
        std::string prog = zq_talk_bin_dir() + "zq_talk";
        argv.push_back(prog.data());
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~pty_session()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    void type(const std::string &bytes) { (void)!write(master_, bytes.data(), bytes.size()); }

    // Reads until `pred` holds on the screen or the time runs out.
    template <class P> bool wait_until(P pred, std::chrono::milliseconds limit = 60s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pump(20);
            if (pred(screen_))
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
        }
    }
    bool wait_for_text(const std::string &text, std::chrono::milliseconds limit = 60s)
    {
        return wait_until([&](const vt_screen &s) { return s.dump().find(text) != std::string::npos; },
                          limit);
    }
    // Waits until the cursor stands after a fresh "> " prompt at row `row`.
    bool wait_for_prompt_at(int row)
    {
        return wait_until([row](const vt_screen &v) {
            return v.row() == row && v.col() == 2 && v.text(row) == ">";
        });
    }
    // Counts occurrences of `text` on the screen.
    int count(const std::string &text) const
    {
        std::string d = screen_.dump();
        int n = 0;
        for (size_t p = 0; (p = d.find(text, p)) != std::string::npos; p += text.size())
            n++;
        return n;
    }
    void pump(int ms)
    {
        struct pollfd pfd = {master_, POLLIN, 0};
        if (poll(&pfd, 1, ms) > 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(master_, buf, sizeof buf)) > 0)
                screen_.feed(buf, n);
        }
    }
    // Waits for the child; returns its wait status.
    int wait_exit(std::chrono::milliseconds limit = 60s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (std::chrono::steady_clock::now() < end) {
            pump(10);
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                pump(10);
                return st;
            }
        }
        return -1;
    }
    // The slave side's modes, as the terminal would keep them.
    struct termios modes() const
    {
        struct termios t = {};
        tcgetattr(master_, &t);
        return t;
    }
    const vt_screen &screen() const { return screen_; }
    pid_t pid() const { return pid_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    vt_screen screen_;
};

// The terminal's modes are the ones it had before zq_talk started.
inline void expect_cooked(const pty_session &s)
{
    struct termios t = s.modes();
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ISIG);
    EXPECT_TRUE(t.c_iflag & ICRNL);
}
