#include "peer_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "sysutil.h"

namespace {

const char* const peer_package = "node-llama-cpp@3.21.1";
const char* const peer_binaries = "@node-llama-cpp/linux-x64@3.21.1";

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string peer_modules(std::string* why) {
    const std::string prefix = std::string(ZQ_BINARY_DIR) + "/npm";
    const std::string modules = prefix + "/node_modules";
    const std::string marker = modules + "/@node-llama-cpp/linux-x64/package.json";
    mkdir(prefix.c_str(), 0777);
    // One install at a time (the tests may run in parallel).
    struct lock {
        int fd;
        ~lock() {
            if (fd >= 0) close(fd);
        }
    } held{open((prefix + "/.install-lock").c_str(), O_CREAT | O_RDWR, 0666)};
    if (held.fd >= 0) flock(held.fd, LOCK_EX);
    if (exists(marker) && exists(modules + "/node-llama-cpp/package.json")) return modules;
#if !defined(__x86_64__)
    *why = "the pinned peer build is for x86-64 Linux only";
    return "";
#endif
    const auto t0 = std::chrono::steady_clock::now();
    const char* argv[] = {"npm", "install", "--prefix", prefix.c_str(), "--no-audit", "--no-fund",
                          "--omit=optional", "--loglevel=error", peer_package, peer_binaries,
                          nullptr};
    const int rc = run_command_argv(argv);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0 || !exists(marker)) {
        *why = "npm install of " + std::string(peer_package) + " failed (no registry?)";
        return "";
    }
    printf("installed %s in %.1f s\n", peer_package, secs);
    return modules;
}
