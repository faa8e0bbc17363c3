// Whole-file loading, clock and seeds, outside programs, fatal exits and the
// binary helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ref_helper.h"
#include "sysutil.h"

namespace {

using support_test::temp_dir;

// Runs the system helpers against real files, pipes, signals and child processes, and checks the
// pure calculations with fixed inputs. Test data comes from a generated byte pattern and is
// written to a temporary folder or fed through a pipe, then compared with what the loader returns.
// Helpers that end the process are run in a child by the exit assertions, which look at the status
// and the error text. Tests that replace standard input or a signal handler put the old one back,
// because later tests share the process.
void write_file(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A failed assertion returns from this helper and not from the calling test, which then
    // carries on without the file.
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Multiplying by 131 alone would repeat after 256 bytes; adding i / 977 breaks that up, so a lost
// or doubled block shows. Byte 0 is 0, for example, while byte 65536 is 67.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + i / 977) & 0xFF);
    return s;
}

// A pipe may take fewer bytes than offered, so the position moves by what write reports. An error
// ends the loop quietly, and the missing bytes then show in the reader's length check.
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        size_t chunk = std::min<size_t>(4096, data.size() - done);
        ssize_t w = write(fd, data.data() + done, chunk);
        if (w <= 0) break;
        done += (size_t)w;
    }
}

TEST(LoadFile, RegularFiles) {
    temp_dir tmp;
    // The third entry passes its length, 4, because a plain literal would end at the embedded zero
    // and leave just "a".
    const std::vector<std::string> contents = {"", "x", std::string("a\0b\n", 4), pattern(300000)};
    for (const auto& c : contents) {
        std::string path = tmp.file("f.bin");
        write_file(path, c);
        // A nonzero start proves that loading an empty file stores a length of 0.
        size_t len = 999;
        char* data = load_file_or_exit(&len, path.c_str());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(len, c.size());
        EXPECT_EQ(std::string(data, len), c);
        // The block has one extra zero byte that the length does not count, so text can be used as
        // a C string.
        EXPECT_EQ(data[len], 0);
        std::free(data);
    }
    // The file still holds the last contents of the loop. A null length pointer is accepted when
    // the caller has no use for the size.
    char* data = load_file_or_exit(nullptr, tmp.file("f.bin").c_str());
    std::free(data);
}

TEST(LoadFile, MissingFileEndsWithPerror) {
    temp_dir tmp;
    std::string path = tmp.file("no-such-file");
    EXPECT_EXIT(load_file_or_exit(nullptr, path.c_str()), testing::ExitedWithCode(1),
                "no-such-file: No such file or directory");
}

TEST(LoadFile, DirectoryIsRefused) {
    temp_dir tmp;
    // The pattern leaves the end of the folder name open because mkdtemp fills in its last six
    // characters.
    EXPECT_EXIT(load_file_or_exit(nullptr, tmp.path.c_str()), testing::ExitedWithCode(1),
                "zq-support-.*: Is a directory");
}

// A folder opens for reading but cannot be read: it is refused as one.
TEST(FileOpenForReading, FoldersAreRefused) {
    temp_dir tmp;
    write_file(tmp.file("f.bin"), "x");
    const struct {
        std::string path;
        int err;  // 0: opened
    } cases[] = {
        {tmp.file("f.bin"), 0},
        {tmp.path, EISDIR},
        {tmp.file("missing"), ENOENT},
        {"/dev/null", 0},
    };
    for (const auto& c : cases) {
        // Cleared first, so a stale value from an earlier case cannot pass for the error of this
        // one.
        errno = 0;
        FILE* f = file_open_for_reading(c.path.c_str());
        EXPECT_EQ(f != nullptr, c.err == 0) << c.path;
        if (f) std::fclose(f);
        else EXPECT_EQ(errno, c.err) << c.path;
    }
}

// Non-seekable input has no usable length: it is read until its end.
TEST(LoadFile, Fifo) {
    temp_dir tmp;
    std::string path = tmp.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string data = pattern(200000);
    // Opening a FIFO blocks until the other end is opened too, so writer and reader need separate
    // threads. Closing the descriptor is what gives the reader its end of input.
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
            write_all(fd, data);
            close(fd);
        }
    });
    size_t len = 0;
    char* got = load_file_or_exit(&len, path.c_str());
    writer.join();
    EXPECT_EQ(len, data.size());
    EXPECT_TRUE(std::string(got, len) == data);
    EXPECT_EQ(got[len], 0);
    std::free(got);
}

TEST(LoadFile, Pipe) {
    // The sizes sit just below, at and above 65536, the usual capacity of a Linux pipe; the
    // largest needs the reader to drain the pipe while the writer is still writing.
    for (size_t n : {0, 1, 65535, 65536, 65537, 1000000}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string data = pattern(n);
        std::thread writer([&] {
            write_all(fds[1], data);
            close(fds[1]);
        });
        // The /proc path lets the loader open the pipe by name. The original read end stays open
        // until the writer has been joined, so the pipe keeps a reader throughout.
        std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
        size_t len = 0;
        char* got = load_file_or_exit(&len, path.c_str());
        writer.join();
        close(fds[0]);
        EXPECT_EQ(len, n);
        EXPECT_TRUE(std::string(got, len) == data) << n;
        std::free(got);
    }
}

// Inputs held whole stop at their limit: files, pipes and devices that
// never end alike.
TEST(LoadFile, SizeLimit) {
    temp_dir tmp;
    const size_t max = 5000;
    struct {
        const char* what;
        size_t size;  // of a regular file, or of what waits in a pipe
        bool pipe, ok;
    } cases[] = {
        {"empty file", 0, false, true},         {"file at the limit", max, false, true},
        {"file above the limit", max + 1, false, false}, {"large file", 300000, false, false},
        {"pipe at the limit", max, true, true}, {"pipe above the limit", max + 1, true, false},
        {"pipe far above the limit", 60000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = pattern(c.size);
        std::string path = tmp.file("f.bin");
        int fds[2] = {-1, -1};
        if (c.pipe) {
            // Less than a pipe's buffer: written whole before reading.
            ASSERT_EQ(pipe(fds), 0);
            write_all(fds[1], data);
            // The write end has to be closed before loading, or a reader waiting for the end of
            // the input would hang.
            close(fds[1]);
            path = "/proc/self/fd/" + std::to_string(fds[0]);
        } else {
            write_file(path, data);
        }
        if (c.ok) {
            size_t len = 1;
            char* got = load_file_max_or_exit(&len, path.c_str(), max);
            EXPECT_EQ(len, c.size);
            EXPECT_TRUE(std::string(got, len) == data);
            std::free(got);
        } else {
            // The exit happens in a child process, so the loop goes on with the next case and the
            // parent still closes its own read end.
            EXPECT_EXIT(load_file_max_or_exit(nullptr, path.c_str(), max),
                        testing::ExitedWithCode(1), "larger than the limit of 5000 bytes");
        }
        if (c.pipe) close(fds[0]);
    }
    // This device has no end, so the call finishes only if the limit stops the reading. The
    // anchors require the message to be the whole error output.
    EXPECT_EXIT(load_file_max_or_exit(nullptr, "/dev/zero", max), testing::ExitedWithCode(1),
                "^/dev/zero: larger than the limit of 5000 bytes\n$");
}

TEST(FileReadRest, FromTheCurrentPosition) {
    temp_dir tmp;
    std::string path = tmp.file("r.bin");
    write_file(path, "header:body");
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // "header:" is 7 bytes long, so reading starts at the b of "body".
    ASSERT_EQ(std::fseek(f, 7, SEEK_SET), 0);
    size_t len = 0;
    char* rest = file_read_rest(&len, f);
    EXPECT_EQ(std::string(rest, len), "body");
    EXPECT_EQ(rest[len], 0);
    std::free(rest);
    rest = file_read_rest(&len, f);  // at the end: an empty block
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(rest[0], 0);
    std::free(rest);
    std::fclose(f);

    // Opening with "wb" also empties the file, but the read fails because of the stream's mode. A
    // null result marks that failure, unlike the empty block returned at the end of a readable
    // file.
    FILE* w = std::fopen(path.c_str(), "wb");  // not open for reading
    rest = file_read_rest(&len, w);
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(len, 0u);
    std::fclose(w);
}

// The room for memory: the smallest of what the system has available with
// its free swap, and what each limit leaves above the part in use.
TEST(MemoryRoom, SmallestOfTheBounds) {
    const char* meminfo = "MemTotal:       32000000 kB\nMemFree:  100 kB\n"
                          "MemAvailable:   20000000 kB\nSwapTotal: 4000000 kB\nSwapFree:  1000000 kB\n";
    const char* no_swap = "MemTotal: 32000000 kB\nMemAvailable: 20000000 kB\n";
    const char* status = "Name:\tprog\nVmPeak:\t 900000 kB\nVmSize:\t  500000 kB\n"
                         "VmData:\t  300000 kB\n";
    // The kernel texts count in kB, so k converts the expected values to bytes. The system bound
    // is 20000000 available plus 1000000 free swap; the address-space bound is 2000000 less the
    // 500000 of VmSize; the data bound is 1000000 less the 300000 of VmData. When several apply,
    // the smallest also decides the wording.
    const uint64_t none = (uint64_t)RLIM_INFINITY, k = 1024;
    const struct {
        const char* meminfo;
        const char* status;
        uint64_t as_limit, data_limit;
        uint64_t bytes;
        std::string what;
    } rows[] = {
        {meminfo, status, none, none, 21000000 * k, "of memory and swap available"},
        {no_swap, status, none, none, 20000000 * k, "of memory and swap available"},
        {meminfo, status, 2000000 * k, none, 1500000 * k, "that the address-space limit leaves"},
        {meminfo, status, none, 1000000 * k, 700000 * k, "that the data-segment limit leaves"},
        {meminfo, status, 2000000 * k, 1000000 * k, 700000 * k, "that the data-segment limit leaves"},
        // A limit below what is in use leaves nothing.
        {meminfo, status, 400000 * k, none, 0, "that the address-space limit leaves"},
        // A limit above the memory there is does not bound it.
        {meminfo, status, 90000000 * k, none, 21000000 * k, "of memory and swap available"},
        {nullptr, status, 2000000 * k, none, 1500000 * k, "that the address-space limit leaves"},
        {nullptr, nullptr, none, none, UINT64_MAX, ""},
        {"MemTotal: 1 kB\n", nullptr, none, none, UINT64_MAX, ""},
    };
    for (const auto& r : rows) {
        // Missing text, or text without the needed entry, gives no bound instead of zero; with no
        // bound left the result is UINT64_MAX and an empty description.
        const memory_room room = memory_room_from(r.meminfo, r.status, r.as_limit, r.data_limit);
        EXPECT_EQ(room.bytes, r.bytes) << r.what;
        EXPECT_EQ(room.what, r.what);
    }
    // This process can have what it has.
    char why[160];
    // True means the request does not fit, and the reason is then written to the buffer. One MiB
    // must fit, while the largest 64-bit number must not.
    EXPECT_FALSE(memory_short_of(1 << 20, why, sizeof why));
    EXPECT_TRUE(memory_short_of(UINT64_MAX, why, sizeof why));
    EXPECT_NE(std::string(why).find("B of memory, more than the "), std::string::npos) << why;
}

TEST(ClockAndSeed, Formulas) {
    // The second argument is in microseconds: 12 s and 999999 us give 12000 + 999 ms, with the
    // fraction cut off, while the seed is the plain sum 12 + 999999.
    EXPECT_EQ(clock_ms_at(12, 999999), 12999);
    EXPECT_EQ(time_seed_at(12, 999999), 1000011u);
    EXPECT_EQ(clock_ms_at(1700000000, 1500), 1700000000001);
    // The sum is 2^32 + 1, which wraps to 1.
    EXPECT_EQ(time_seed_at(4294967295LL, 2), 1u);  // modulo 2^32
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    // The two clocks are read one after the other, so they are compared with a tolerance of five
    // seconds.
    EXPECT_LT(std::llabs(clock_ms() - now), 5000);
    (void)time_seed();
}

// A machine of 4 cores with 2 hardware threads each, numbered as Linux
// numbers them (the second threads after all the first ones).
TEST(PhysicalCores, CountsCoresNotHardwareThreads) {
    temp_dir tmp;
    const std::string cpu = tmp.file("cpu");
    // CPUs c and c + 4 get the same sibling list: cpu1 and cpu5 both read "1,5".
    for (int c = 0; c < 8; c++) {
        const std::string topo = cpu + "/cpu" + std::to_string(c) + "/topology";
        ASSERT_EQ(std::system(("mkdir -p " + topo).c_str()), 0);
        write_file(topo + "/thread_siblings_list",
                   std::to_string(c % 4) + "," + std::to_string(c % 4 + 4) + "\n");
    }
    struct {
        std::vector<int> cpus;
        int cores;
    } const cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, 4},
        {{0, 4}, 1},        // both threads of one core
        {{0, 1}, 2},
        {{1, 2, 6}, 2},
        {{5}, 1},
    };
    // CPUs with a common sibling list count once: 2 and 6 share a core, so {1, 2, 6} gives 2.
    for (const auto& c : cases)
        EXPECT_EQ(physical_core_count_in(cpu.c_str(), c.cpus.data(), (int)c.cpus.size()), c.cores);
    // Without a readable topology every CPU counts.
    const int absent[] = {0, 1, 8};
    // No folder was made for CPU 8, so it counts by itself next to the cores of 0 and 1.
    EXPECT_EQ(physical_core_count_in(cpu.c_str(), absent, 3), 3);
    EXPECT_EQ(physical_core_count_in(tmp.file("none").c_str(), absent, 2), 2);
}

// The count for this process matches lscpu's cores among the CPUs it may
// run on.
TEST(PhysicalCores, MatchesLscpu) {
    temp_dir tmp;
    const std::string out = tmp.file("lscpu.txt");
    const std::string cmd = "lscpu -p=CPU,CORE,SOCKET,NODE > " + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "lscpu is not available";
    cpu_set_t set;
    // The process may be confined to some of the CPUs, so lscpu's list has to be filtered by this
    // mask before the counts can agree.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::set<std::string> cores;
    FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '#') continue;
        int c = -1, core = -1, socket = -1;
        // A line whose core or socket field is empty does not yield three numbers and is skipped.
        if (std::sscanf(line, "%d,%d,%d", &c, &core, &socket) != 3) continue;
        // The range check comes first because the mask has just CPU_SETSIZE bits. The key joins
        // socket and core, so equal core numbers in different sockets stay apart.
        if (c >= 0 && c < CPU_SETSIZE && CPU_ISSET(c, &set))
            cores.insert(std::to_string(socket) + ":" + std::to_string(core));
    }
    std::fclose(f);
    if (cores.empty()) GTEST_SKIP() << "lscpu reports no core numbers";
    EXPECT_EQ(physical_core_count(), (int)cores.size());
}

TEST(RunCommand, ArgumentsArriveUnchanged) {
    temp_dir tmp;
    std::string out = tmp.file("argv.txt");
    const std::vector<std::string> args = {
        "with space", "\"double\"", "'single'", "*", "$HOME", "$(echo hi)", "`id`",
        "a\\b", "", "semi;colon", "|pipe", "&amp", "tab\tnew\nline", "\xC3\xBC", "-c", "x=1 y=2",
    };
    // Hex keeps an argument on one line even if it contains a newline. The join adds no final
    // newline, so an empty argument must not come last: read_lines would return one line too few.
    const char* script =
        "import os, sys\n"
        "open(sys.argv[1], 'w').write('\\n'.join(os.fsencode(a).hex() for a in sys.argv[2:]))\n";
    std::vector<const char*> argv = {"python3", "-c", script, out.c_str()};
    // The vector holds pointers into args, which must stay unchanged until the command has run.
    // The closing null marks the end of the list.
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int rc = run_command_argv(argv.data());
    // Only a failed start is a reason to skip; a script that starts and then fails returns its own
    // status and fails the test.
    if (rc == -1) GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(rc, 0);
    std::vector<std::string> got;
    for (const auto& line : support_test::read_lines(out)) got.push_back(support_test::unhex(line));
    ASSERT_EQ(got.size(), args.size());
    for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(got[i], args[i]) << "argument " << i;
}

TEST(RunCommand, ExitStatus) {
    // A file that may not be run (no permission to execute).
    char closed[] = "/tmp/zq_not_executable_XXXXXX";
    const int fd = mkstemp(closed);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
    // Without an execute bit even root is refused, so the EACCES row does not depend on who runs
    // the test.
    ASSERT_EQ(chmod(closed, 0644), 0);
    struct row {
        std::vector<const char*> argv;
        int expected;
        int error;  // errno after -1: why it could not be started
    };
    // Death by a signal is reported as 128 plus its number, so signal 9 gives 137. An exit status
    // of 255 stays distinct from the -1 for a program that could not be started.
    const row rows[] = {
        {{"true"}, 0, 0},
        {{"false"}, 1, 0},
        {{"/bin/true"}, 0, 0},
        {{"sh", "-c", "exit 3"}, 3, 0},
        {{"sh", "-c", "exit 255"}, 255, 0},
        {{"sh", "-c", "kill -9 $$"}, 128 + 9, 0},
        {{"sh", "-c", "kill -15 $$"}, 128 + 15, 0},
        {{"zq-no-such-program-here"}, -1, ENOENT},
        {{"./zq-no-such-program-here"}, -1, ENOENT},
        {{"/nonexistent/dir/prog"}, -1, ENOENT},
        {{closed}, -1, EACCES},
    };
    for (const row& r : rows) {
        // The rows omit the closing null, which is added to a copy here.
        std::vector<const char*> argv = r.argv;
        argv.push_back(nullptr);
        errno = 0;
        EXPECT_EQ(run_command_argv(argv.data()), r.expected) << r.argv[0] << " " << (r.argv.size() > 2 ? r.argv[2] : "");
        if (r.expected < 0) {
            EXPECT_EQ(errno, r.error) << r.argv[0];
        }
    }
    unlink(closed);
    // A list without a program name and a null list are both refused with -1.
    const char* empty[] = {nullptr};
    EXPECT_EQ(run_command_argv(empty), -1);
    EXPECT_EQ(run_command_argv(nullptr), -1);
}

// The program's standard input is /dev/null: what the caller's input holds
// stays for the caller (a shell loop reading names, say).
TEST(RunCommand, StandardInputIsNull) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "next\n", 5), 5);
    close(fds[1]);
    // The duplicate keeps the real standard input so it can be restored before the checks;
    // otherwise a failure would leave later tests reading from this pipe.
    const int saved = dup(0);
    dup2(fds[0], 0);
    // The shell exits with 0 only if its read meets the end of input; had it inherited the pipe,
    // it would get "next" and exit with 1.
    const char* argv[] = {"sh", "-c", "if read line; then exit 1; fi; exit 0", nullptr};
    const int rc = run_command_argv(argv);
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(rc, 0) << "the program read the caller's input";
    char buf[16] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "next\n");
    close(fds[0]);
}

// stop_running_command, called from a signal handler while run_command_argv
// waits, ends the program and reaps it (the waiting call then reports it as
// lost): nothing is left running.
TEST(RunCommand, StopRunningCommandFromASignalHandler) {
    temp_dir tmp;
    const std::string started = tmp.file("started"), pid_file = tmp.file("pid");
    struct sigaction sa {}, old {};
    // The handler is installed without SA_RESTART. It runs in the thread that waits for the
    // program, in the middle of run_command_argv.
    sa.sa_handler = [](int) { stop_running_command(SIGTERM); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        // Waits up to about 10 seconds for the marker file, 1000 rounds of 10 ms, and then signals
        // regardless, so a program that failed to start cannot hang this thread.
        for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // (The caller records the child as soon as it has been started.)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Aimed at the waiting thread, since a signal sent to the whole process could be handled
        // by this one.
        pthread_kill(waiter, SIGUSR1);
    });
    // The number is written before the marker appears, so it is complete when the signal comes.
    // With exec, sleep takes over the shell's process number; as a separate child it would outlive
    // the stopped shell.
    const std::string script = "echo $$ > '" + pid_file + "'; touch '" + started + "'; exec sleep 30";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(run_command_argv(argv), -1);
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    const std::vector<std::string> pid = support_test::read_lines(pid_file);
    ASSERT_EQ(pid.size(), 1u);
    // Signal 0 delivers nothing and just tests whether the process exists. An unreaped child would
    // still exist, so a failure here shows that it was both ended and reaped.
    EXPECT_NE(kill((pid_t)std::stol(pid[0]), 0), 0) << "the program still runs";
    stop_running_command(SIGTERM);  // nothing runs: no effect
}

TEST(FatalExit, Messages) {
    // The anchors make the message the entire error output, so extra text fails the test as well.
    EXPECT_EXIT(fatal_expected_char(','), testing::ExitedWithCode(1), "^expecting ','\n$");
    EXPECT_EXIT(fatal_error_exit("too many steps"), testing::ExitedWithCode(1),
                "^Fatal error: too many steps\n$");
    EXPECT_EXIT(fatal_error_exit("%s=%d", "n", 5), testing::ExitedWithCode(1), "^Fatal error: n=5\n$");
}

TEST(BinaryHelpers, LayoutAndRoundTrip) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    file_put_u8(f, 0xAB);
    file_put_be16(f, 0x1234);
    file_put_be32(f, 0x11223344);
    file_put_be64(f, 0x0102030405060708ull);
    file_put_le16(f, 0x1234);
    file_put_le32(f, 0x11223344);
    file_put_be_float(f, 1.5f);
    file_put_be_float(f, -0.0f);
    file_put_u8(f, 0x01);
    file_put_u8(f, 0x02);
    file_put_u8(f, 0x03);  // 3 bytes: too few for a 32-bit value
    std::rewind(f);
    size_t n = 0;
    char* all = file_read_rest(&n, f);
    // The values take 1+2+4+8+2+4+4+4 bytes and the three single ones follow, 32 in total. 1.5f is
    // 3FC00000, and negative zero keeps its sign bit as 80000000.
    const unsigned char expect[] = {0xAB, 0x12, 0x34, 0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6, 7, 8,
                                    0x34, 0x12, 0x44, 0x33, 0x22, 0x11, 0x3F, 0xC0, 0, 0,
                                    0x80, 0, 0, 0, 1, 2, 3};
    ASSERT_EQ(n, sizeof expect);
    EXPECT_EQ(std::memcmp(all, expect, n), 0);
    std::free(all);

    // Reading to the end left the stream there; the rewind goes back to the start and clears the
    // end-of-file state. The reads below must follow the order of the writes.
    std::rewind(f);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    float fl = 0;
    EXPECT_EQ(file_get_u8(f, &u8), 0);
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(file_get_be16(f, &u16), 0);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(file_get_be32(f, &u32), 0);
    EXPECT_EQ(u32, 0x11223344u);
    // The 64-bit value is read as two 32-bit halves, high half first: 0x01020304, then 0x05060708.
    uint32_t hi = 0, lo = 0;
    EXPECT_EQ(file_get_be32(f, &hi), 0);
    EXPECT_EQ(file_get_be32(f, &lo), 0);
    EXPECT_EQ(((uint64_t)hi << 32) | lo, 0x0102030405060708ull);
    EXPECT_EQ(file_get_le16(f, &u16), 0);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(file_get_le32(f, &u32), 0);
    EXPECT_EQ(u32, 0x11223344u);
    EXPECT_EQ(file_get_be_float(f, &fl), 0);
    EXPECT_EQ(fl, 1.5f);
    EXPECT_EQ(file_get_be_float(f, &fl), 0);
    // Negative zero compares equal to zero, so the sign bit needs its own check.
    EXPECT_TRUE(fl == 0.0f && std::signbit(fl));
    // Three bytes left: the 32-bit readers fail and leave the out untouched.
    u32 = 777;
    EXPECT_EQ(file_get_be32(f, &u32), -1);
    EXPECT_EQ(u32, 777u);
    EXPECT_EQ(file_get_u8(f, &u8), -1);  // the failed read consumed what was there
    u8 = 9;
    // The stream is now at its end. Every reader has to return -1 and leave the marker value set
    // before the call in place.
    EXPECT_EQ(file_get_u8(f, &u8), -1);
    EXPECT_EQ(u8, 9);
    u16 = 5;
    EXPECT_EQ(file_get_be16(f, &u16), -1);
    EXPECT_EQ(file_get_le16(f, &u16), -1);
    EXPECT_EQ(u16, 5);
    EXPECT_EQ(file_get_le32(f, &u32), -1);
    fl = 2.0f;
    EXPECT_EQ(file_get_be_float(f, &fl), -1);
    EXPECT_EQ(fl, 2.0f);
    std::fclose(f);
}

}  // namespace
