// wzrecast's speed. Two parts:
// - the block quantizer on Gaussian blocks, each instruction set against
//   the scalar code measured in the same run (one thread, then all);
// - with --model FILE, the wzrecast program converting the file to each
//   kind on 1 and on all cores (the child's CPU set gives its thread
//   count), against the same program copying the file unchanged (-q none:
//   the same reading, writing and final sync, no conversion).
// The outputs go to the build folder and are removed.
//
//   bench_recast [--blocks N] [--model FILE] [--quant bf4,bf8] [--threads 1,8]
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "matmul_kernels.h"
#include "quant.h"

namespace {

using wz::mm::Isa;
namespace q = wz::quant;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b <= s.size()) {
        const size_t e = s.find(',', b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

// Seconds to quantize the blocks on `threads` threads with the table isa
// (best of three).
double quantize_seconds(Isa isa, int type, const std::vector<float>& x, int threads,
                        std::vector<uint8_t>& dst) {
    const Isa before = wz::mm::force_isa(isa);
    const int64_t blocks = int64_t(x.size()) / q::kBlock, bb = q::block_bytes(type);
    double best = 1e30;
    for (int rep = 0; rep < 3; rep++) {
        const double t = now_s();
        std::vector<std::thread> pool;
        const int64_t per = (blocks + threads - 1) / threads;
        for (int k = 0; k < threads; k++)
            pool.emplace_back([&, k] {
                const int64_t b = std::min(blocks, per * k), e = std::min(blocks, b + per);
                q::quantize_blocks(type, x.data() + b * q::kBlock, e - b, dst.data() + b * bb);
            });
        for (auto& th : pool) th.join();
        best = std::min(best, now_s() - t);
    }
    wz::mm::force_isa(before);
    return best;
}

void kernel_part(int64_t blocks, int all_threads) {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(size_t(blocks) * q::kBlock);
    for (float& v : x) v = normal(rng);
    printf("block quantizer, %lld blocks of Gaussian values (million blocks per second)\n",
           (long long)blocks);
    struct kind {
        const char* name;
        int type;
    };
    const kind kinds[] = {{"bf8", q::T_BF8}, {"bf4", q::T_BF4}, {"bf3", q::T_BF3}};
    for (const kind& k : kinds) {
        std::vector<uint8_t> ref(size_t(blocks * q::block_bytes(k.type))), got(ref.size());
        const double scalar = quantize_seconds(Isa::scalar, k.type, x, 1, ref);
        printf("  %s  scalar  1 thread: %7.3f\n", k.name, blocks / scalar / 1e6);
        for (int isa = int(Isa::avx2); isa <= int(wz::mm::best_isa()); isa++) {
            if (Isa(isa) == Isa::avx512bf16) continue;  // the same quantizer as avx512
            for (int threads : {1, all_threads}) {
                const double s = quantize_seconds(Isa(isa), k.type, x, threads, got);
                printf("  %s  %-7s %d thread%s %7.3f  (%.1fx the scalar code on 1 thread)%s\n",
                       k.name, wz::isa_name(Isa(isa)), threads, threads == 1 ? ": " : "s:",
                       blocks / s / 1e6, scalar / s, got == ref ? "" : "  BYTES DIFFER");
            }
        }
    }
}

// Runs the program on the first `cores` CPUs this process may use;
// returns the wall time in seconds, or a negative number on failure.
double run_recast(const std::string& program, const char* kind, const std::string& in,
                  const std::string& out, int cores) {
    fflush(nullptr);
    const double t = now_s();
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t allowed, set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            int n = 0;
            for (int c = 0; c < CPU_SETSIZE && n < cores; c++)
                if (CPU_ISSET(c, &allowed)) CPU_SET(c, &set), n++;
            sched_setaffinity(0, sizeof set, &set);
        }
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execl(program.c_str(), program.c_str(), "-q", kind, in.c_str(), out.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = now_s() - t;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void program_part(const std::string& model, const std::vector<std::string>& kinds,
                  const std::vector<int>& threads) {
    const std::string program = std::string(ZQ_BINARY_DIR) + "/bin/wzrecast";
    const std::string out = std::string(ZQ_BINARY_DIR) + "/bench_recast_out.bin";
    struct stat st;
    if (stat(model.c_str(), &st) != 0) {
        printf("no model file %s\n", model.c_str());
        return;
    }
    const double mb = double(st.st_size) / 1e6;
    printf("\nwzrecast on %s (%.0f MB)\n", model.c_str(), mb);
    for (int n : threads) {
        const double copy = run_recast(program, "none", model, out, n);
        printf("  %d core%s: copy (-q none) %.2f s", n, n == 1 ? "" : "s", copy);
        for (const auto& k : kinds) {
            const double s = run_recast(program, k.c_str(), model, out, n);
            struct stat os;
            const double out_mb = stat(out.c_str(), &os) == 0 ? double(os.st_size) / 1e6 : 0;
            printf("; %s %.2f s (%.0f MB in per s, %.0f MB out, %.2fx the copy's time)", k.c_str(), s,
                   mb / s, out_mb, s / copy);
        }
        printf("\n");
    }
    unlink(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int64_t blocks = 1 << 18;
    std::string model;
    std::vector<std::string> kinds = {"bf4", "bf8"};
    std::vector<int> threads;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--blocks" && v) blocks = atoll(argv[++i]);
        else if (a == "--model" && v) model = argv[++i];
        else if (a == "--quant" && v) kinds = split(argv[++i]);
        else if (a == "--threads" && v) {
            for (const auto& t : split(argv[++i])) threads.push_back(atoi(t.c_str()));
        } else {
            fprintf(stderr, "usage: %s [--blocks N] [--model FILE] [--quant bf4,bf8] [--threads 1,8]\n",
                    argv[0]);
            return 1;
        }
    }
    const int all = int(std::thread::hardware_concurrency());
    if (threads.empty()) threads = {1, all};
    double load[3];
    if (getloadavg(load, 3) == 3) printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    printf("instruction set %s, %d hardware threads\n\n", wz::isa_name(wz::mm::best_isa()), all);
    kernel_part(blocks, all);
    if (!model.empty()) program_part(model, kinds, threads);
    if (getloadavg(load, 3) == 3) printf("\nload average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    return 0;
}
