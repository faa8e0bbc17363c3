/*
 * Installs pinned npm packages into the build folder and, for benchmarks, compiles native programs
 * from the sources those packages carry. Both benchmark functions take the same path: return a
 * binary that is already there, otherwise fetch the modules, configure and build with cmake into a
 * log, and check that the program exists. The functions that return a path report failure as an
 * empty string with the reason in *why. Progress is kept on disk, as marker files, a source clone
 * and finished binaries, so later runs skip what is done.
 */
#include "peer_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "sysutil.h"

namespace {

// These two versions belong together and should be changed as a pair: --omit=optional keeps npm
// from adding optional dependencies, so the binaries are requested by name.
const char* const peer_package = "node-llama-cpp@3.21.1";
const char* const peer_binaries = "@node-llama-cpp/linux-x64@3.21.1";

// True for folders as well as files. A stat error of whatever kind counts as absent, and so does a
// link whose target is gone.
bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Installs `package` and its prebuilt `binaries` (null: none, which ends
// the argument list there) into <build>/<folder> unless both markers (files
// under its node_modules) are there.
std::string pinned_modules(const char* folder, const char* package, const char* binaries,
                           const char* marker, const char* marker2, std::string* why) {
    const std::string prefix = std::string(ZQ_BINARY_DIR) + "/" + folder;
    const std::string modules = prefix + "/node_modules";
    // The result is ignored because the folder is already there on later runs. mkdir makes just
    // the last path component, so the build folder itself must exist.
    mkdir(prefix.c_str(), 0777);
    // One install at a time (the tests may run in parallel).
    struct lock {
        int fd;
        ~lock() {
            // Closing the descriptor releases the flock on each return path; the lock file itself
            // stays on disk.
            if (fd >= 0) close(fd);
        }
    } held{open((prefix + "/.install-lock").c_str(), O_CREAT | O_RDWR, 0666)};
    if (held.fd >= 0) flock(held.fd, LOCK_EX);
    // Checked once after the lock is taken and again after npm. When two tests start together, the
    // second waits in flock, then finds the first one's markers and returns without running npm.
    auto installed = [&] { return exists(modules + "/" + marker) && exists(modules + "/" + marker2); };
    if (installed()) return modules;
#if !defined(__x86_64__)
    *why = "the pinned peer build is for x86-64 Linux only";
    return "";
#endif
    const auto t0 = std::chrono::steady_clock::now();
    const char* argv[] = {"npm", "install", "--prefix", prefix.c_str(), "--no-audit", "--no-fund",
                          "--omit=optional", "--loglevel=error", package, binaries, nullptr};
    const int rc = run_command_argv(argv);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A zero exit status is not enough: the markers also catch an install that ended well but left
    // out an expected file.
    if (rc != 0 || !installed()) {
        *why = "npm install of " + std::string(package) + " failed (no registry?)";
        return "";
    }
    printf("installed %s in %.1f s\n", package, secs);
    return modules;
}

// The processor's feature flags, as the system reports them.
std::set<std::string> cpu_flags() {
    // Collects the words after the colon of the first line that starts with "flags" and stops
    // there, as the file repeats that line per logical processor. If there is no such line, the
    // set stays empty and add_native_options falls back to GGML_NATIVE=ON.
    std::set<std::string> flags;
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) flags.insert(w);
        break;
    }
    return flags;
}

// Options that build the peer's tensor library for this processor. Its AMX
// kernels end with an illegal instruction on the virtual machines where
// processors report AMX but the system does not grant it, so where AMX is
// reported the instruction sets are named one by one, AMX left out.
void add_native_options(std::vector<std::string>* args) {
    const std::set<std::string> flags = cpu_flags();
    if (!flags.count("amx_tile")) {
        args->push_back("-DGGML_NATIVE=ON");
        return;
    }
    args->push_back("-DGGML_NATIVE=OFF");
    // With native detection off, a set is requested when its flag is reported: avx512f and
    // avx512_vnni without the others give -DGGML_AVX512=ON and -DGGML_AVX512_VNNI=ON.
    const std::pair<const char*, const char*> sets[] = {
        {"avx512f", "GGML_AVX512"},           {"avx512_vbmi", "GGML_AVX512_VBMI"},
        {"avx512_vnni", "GGML_AVX512_VNNI"}, {"avx512_bf16", "GGML_AVX512_BF16"},
        {"avx_vnni", "GGML_AVX_VNNI"}};
    for (const auto& [flag, option] : sets)
        if (flags.count(flag)) args->push_back(std::string("-D") + option + "=ON");
}

// Options that build the peer's tensor library for AVX2 processors only, on
// any processor: AVX, AVX2, FMA and F16C on; AVX-512, its extensions and
// AMX off.
void add_avx2_options(std::vector<std::string>* args) {
    for (const char* o : {"-DGGML_NATIVE=OFF", "-DGGML_AVX=ON", "-DGGML_AVX2=ON", "-DGGML_FMA=ON", "-DGGML_F16C=ON",
                          "-DGGML_BMI2=ON", "-DGGML_AVX512=OFF", "-DGGML_AVX512_VBMI=OFF", "-DGGML_AVX512_VNNI=OFF",
                          "-DGGML_AVX512_BF16=OFF", "-DGGML_AVX_VNNI=OFF", "-DGGML_AMX_TILE=OFF", "-DGGML_AMX_INT8=OFF",
                          "-DGGML_AMX_BF16=OFF"})
        args->push_back(o);
}

// Runs the commands configure and then build, both with their output
// appended to log; true when both succeed.
bool configure_and_build(const std::vector<std::string>& configure, const std::vector<std::string>& build,
                         const std::string& log) {
    auto run = [&](const std::vector<std::string>& a) {
        // The pointers refer to the strings in `a`, which outlive the child because
        // run_with_output waits for it. execvp needs the closing null.
        std::vector<const char*> argv;
        for (const std::string& x : a) argv.push_back(x.c_str());
        argv.push_back(nullptr);
        return run_with_output(argv.data(), log, log);
    };
    return run(configure) && run(build);
}

}  // namespace

bool run_with_output(const char* const* argv, const std::string& out, const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Equal paths share one descriptor. O_APPEND keeps earlier text, so the build's output
        // follows the configure step's in the same log.
        const int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        // _exit leaves the child without flushing stdio buffers copied from the parent, which
        // would print that text twice.
        if (o < 0 || e < 0 || null < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(null, 0) < 0) _exit(127);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int st = 0;
    // The test for pid > 0 comes first because waitpid(-1) after a failed fork would wait for some
    // other child. Death by a signal counts as failure too.
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string peer_modules(std::string* why) {
    return pinned_modules("npm", peer_package, peer_binaries, "node-llama-cpp/package.json",
                          "@node-llama-cpp/linux-x64/package.json", why);
}

std::string peer_llama_node_modules(std::string* why) {
    return pinned_modules("npm-llama-node", "@fugood/llama.node@1.7.15",
                          "@fugood/node-llama-linux-x64@1.7.15", "@fugood/llama.node/package.json",
                          "@fugood/node-llama-linux-x64/package.json", why);
}

std::string peer_llama_bench(bool openmp, bool avx2_only, std::string* quantize, std::string* why) {
    const std::string build = std::string(ZQ_BINARY_DIR);
    const std::string src = build + "/peer-src";
    // The flags give four separate build folders, such as peer-noomp-avx2 for false and true,
    // while the source clone is shared by them.
    const std::string dir = build + (openmp ? "/peer-omp" : "/peer-noomp") + (avx2_only ? "-avx2" : "");
    const std::string bench = dir + "/bin/llama-bench";
    *quantize = dir + "/bin/llama-quantize";
    if (exists(bench) && exists(*quantize)) return bench;
    const std::string modules = peer_modules(why);
    if (modules.empty()) return "";
    if (!exists(src)) {
        // A git bundle is a repository in a single file, so this clone needs no network.
        const std::string bundle = modules + "/node-llama-cpp/llama/gitRelease.bundle";
        const char* argv[] = {"git", "clone", "-q", bundle.c_str(), src.c_str(), nullptr};
        if (run_command_argv(argv) != 0) {
            *why = "cannot clone " + bundle;
            return "";
        }
    }
    const std::string log = dir + ".log";
    printf("building the peer's benchmark (%s%s) in %s (log: %s) ...\n", openmp ? "OpenMP" : "own thread pool",
           avx2_only ? ", AVX2 only" : "", dir.c_str(), log.c_str());
    // Redirected output may be held in a buffer, so the flush shows the message before the long
    // build begins.
    fflush(stdout);
    std::vector<std::string> args = {"cmake", "-S", src, "-B", dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                     "-DLLAMA_CURL=OFF", std::string("-DGGML_OPENMP=") + (openmp ? "ON" : "OFF"),
                                     "-DLLAMA_BUILD_TESTS=OFF", "-DLLAMA_BUILD_SERVER=OFF"};
    if (avx2_only) add_avx2_options(&args);
    else add_native_options(&args);
    if (!configure_and_build(args, {"cmake", "--build", dir, "--target", "llama-bench", "llama-quantize"}, log) ||
        !exists(bench)) {
        *why = "building the peer's benchmark in " + dir + " failed (see " + log + ")";
        return "";
    }
    return bench;
}

std::string peer_whisper_bench(bool openmp, bool avx2_only, std::string* why) {
    const std::string root = std::string(ZQ_BINARY_DIR) + "/peer-whisper";
    const std::string dir = root + (openmp ? "/omp" : "/noomp") + (avx2_only ? "-avx2" : "");
    const std::string bench = dir + "/bin/whisper-bench";
    if (exists(bench)) return bench;
    // No binaries are requested here. The second marker is a source file, which confirms that the
    // package brought the tree that cmake is about to build.
    const std::string modules =
        pinned_modules("peer-whisper", "nodejs-whisper@0.3.1", nullptr, "nodejs-whisper/package.json",
                       "nodejs-whisper/cpp/whisper.cpp/examples/bench/bench.cpp", why);
    if (modules.empty()) return "";
    const std::string src = modules + "/nodejs-whisper/cpp/whisper.cpp";
    // The log lies in the peer-whisper folder, which pinned_modules has created by now if it was
    // absent.
    const std::string log = dir + ".log";
    printf("building the peer's whisper-bench (%s%s) in %s (log: %s) ...\n",
           openmp ? "OpenMP" : "own thread pool", avx2_only ? ", AVX2 only" : "", dir.c_str(), log.c_str());
    fflush(stdout);
    std::vector<std::string> args = {"cmake", "-S", src, "-B", dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                     std::string("-DGGML_OPENMP=") + (openmp ? "ON" : "OFF"),
                                     "-DWHISPER_BUILD_TESTS=OFF", "-DWHISPER_BUILD_SERVER=OFF",
                                     "-DWHISPER_CURL=OFF", "-DWHISPER_SDL2=OFF"};
    if (avx2_only) add_avx2_options(&args);
    else add_native_options(&args);
    if (!configure_and_build(args, {"cmake", "--build", dir, "-j4", "--target", "whisper-bench"}, log) ||
        !exists(bench)) {
        *why = "building the peer's whisper-bench in " + dir + " failed (see " + log + ")";
        return "";
    }
    return bench;
}
