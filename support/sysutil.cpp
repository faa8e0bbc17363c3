// sysutil: whole files, clock, seeds, outside programs, fatal exits, binary I/O.
#include "sysutil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Reads f to its end into a terminated heap block, growing as data arrives
// (so pipes and FIFOs work); `hint` is the expected size, which is allocated
// exactly when it turns out right. At most max + 1 bytes are read: more
// than max sets *too_large. Returns NULL on a read error or when too large.
static char* read_to_end(FILE* f, size_t hint, size_t max, size_t* len, bool* too_large) {
    max = std::min(max, SIZE_MAX - 2);
    *len = 0;
    *too_large = false;
    byte_buf b;
    byte_buf_init(&b);
    byte_buf_grow(&b, (uint64_t)std::min(hint, max) + 1);
    bool failed = false;
    for (;;) {
        if (b.size > max) {
            *too_large = true;
            break;
        }
        // Invariant: size < capacity, so the terminator always has room.
        if (b.capacity - b.size < 2) {
            // Full: probe for more data before growing.
            int c = std::fgetc(f);
            if (c == EOF) {
                failed = std::ferror(f) != 0;
                break;
            }
            byte_buf_grow(&b, b.size + std::min<uint64_t>(65536, max + 2 - b.size));
            b.data[b.size++] = (uint8_t)c;
            continue;
        }
        size_t room = (size_t)std::min<uint64_t>(b.capacity - b.size - 1, max + 1 - b.size);
        size_t got = std::fread(b.data + b.size, 1, room, f);
        b.size += got;
        if (got < room) {
            failed = std::ferror(f) != 0;
            if (failed || std::feof(f)) break;
        }
    }
    if (failed || *too_large) {
        byte_buf_free(&b);
        return nullptr;
    }
    b.data[b.size] = 0;
    *len = (size_t)b.size;
    return reinterpret_cast<char*>(b.data);
}

namespace {

// The value of "<key>: <n> kB" in a /proc file's text, in bytes; false when
// the line is not there.
bool proc_kb_field(const char* text, const char* key, uint64_t* bytes) {
    if (!text) return false;
    const size_t n = std::strlen(key);
    for (const char* line = text; *line;) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            char* end = nullptr;
            const unsigned long long kb = std::strtoull(line + n + 1, &end, 10);
            if (end == line + n + 1) return false;
            *bytes = kb > UINT64_MAX / 1024 ? UINT64_MAX : (uint64_t)kb * 1024;
            return true;
        }
        const char* nl = std::strchr(line, '\n');
        if (!nl) break;
        line = nl + 1;
    }
    return false;
}

// A small /proc file's text (heap, terminated), or null.
char* read_proc_file(const char* name) {
    FILE* f = std::fopen(name, "rb");
    if (!f) return nullptr;
    size_t len = 0;
    bool too_large = false;
    char* text = read_to_end(f, 4096, size_t{1} << 20, &len, &too_large);
    std::fclose(f);
    return text;
}

}  // namespace

memory_room memory_room_from(const char* meminfo, const char* status, uint64_t as_limit,
                             uint64_t data_limit) {
    memory_room room{UINT64_MAX, ""};
    uint64_t available = 0, swap = 0;
    if (proc_kb_field(meminfo, "MemAvailable", &available)) {
        proc_kb_field(meminfo, "SwapFree", &swap);
        room = {available + swap, "of memory and swap available"};
    }
    const struct {
        uint64_t limit;
        const char* in_use;
        const char* what;
    } limits[] = {{as_limit, "VmSize", "that the address-space limit leaves"},
                  {data_limit, "VmData", "that the data-segment limit leaves"}};
    for (const auto& l : limits) {
        if (l.limit == (uint64_t)RLIM_INFINITY) continue;
        uint64_t used = 0;
        proc_kb_field(status, l.in_use, &used);
        const uint64_t left = l.limit > used ? l.limit - used : 0;
        if (left < room.bytes) room = {left, l.what};
    }
    return room;
}

memory_room memory_room_now() {
    char* meminfo = read_proc_file("/proc/meminfo");
    char* status = read_proc_file("/proc/self/status");
    struct rlimit as {}, data {};
    if (getrlimit(RLIMIT_AS, &as) != 0) as.rlim_cur = RLIM_INFINITY;
    if (getrlimit(RLIMIT_DATA, &data) != 0) data.rlim_cur = RLIM_INFINITY;
    const memory_room room = memory_room_from(meminfo, status, as.rlim_cur, data.rlim_cur);
    std::free(meminfo);
    std::free(status);
    return room;
}

bool memory_short_of(uint64_t need, char* why, size_t why_size) {
    const memory_room room = memory_room_now();
    if (need <= room.bytes) return false;
    char need_text[16], room_text[16];
    std::snprintf(why, why_size, "%sB of memory, more than the %sB %s",
                  format_size_si(need_text, sizeof need_text, need),
                  format_size_si(room_text, sizeof room_text, room.bytes), room.what);
    return true;
}

bool file_short_of_memory(FILE* f, char* why, size_t why_size) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
           memory_short_of(static_cast<uint64_t>(st.st_size), why, why_size);
}

FILE* file_open_for_reading(const char* name) {
    FILE* f = std::fopen(name, "rb");
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

char* load_file_or_exit(size_t* len, const char* name) {
    return load_file_max_or_exit(len, name, SIZE_MAX);
}

char* load_file_max_or_exit(size_t* len, const char* name, size_t max_size) {
    FILE* f = std::fopen(name, "rb");
    if (!f) {
        std::perror(name);
        std::exit(1);
    }
    struct stat st;
    size_t hint = 0;
    bool too_large = false;
    if (fstat(fileno(f), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "%s: %s\n", name, std::strerror(EISDIR));
            std::exit(1);
        }
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            too_large = (uint64_t)st.st_size > max_size;
            if ((uint64_t)st.st_size < SIZE_MAX) hint = (size_t)st.st_size;
        }
    }
    size_t n = 0;
    char* data = too_large ? nullptr : read_to_end(f, hint, max_size, &n, &too_large);
    std::fclose(f);
    if (too_large) {
        std::fprintf(stderr, "%s: larger than the limit of %zu bytes\n", name, max_size);
        std::exit(1);
    }
    if (!data) {
        std::fprintf(stderr, "%s: I/O error\n", name);
        std::exit(1);
    }
    if (len) *len = n;
    return data;
}

char* file_read_rest(size_t* len, FILE* f) {
    size_t hint = 0;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        off_t pos = ftello(f);
        if (pos >= 0 && st.st_size > pos) hint = (size_t)(st.st_size - pos);
    }
    size_t n = 0;
    bool too_large = false;
    char* data = read_to_end(f, hint, SIZE_MAX, &n, &too_large);
    if (len) *len = n;
    return data;
}

int64_t clock_ms_at(int64_t sec, int64_t usec) {
    return sec * 1000 + usec / 1000;
}

uint32_t time_seed_at(int64_t sec, int64_t usec) {
    return (uint32_t)((uint64_t)sec + (uint64_t)usec);
}

int64_t clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return clock_ms_at(tv.tv_sec, tv.tv_usec);
}

uint32_t time_seed() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return time_seed_at(tv.tv_sec, tv.tv_usec);
}

namespace {
// The program run_command_argv is waiting for, or 0; g_spawning is set
// while it is being started and its number is not known yet. (Lock-free
// atomics: read by signal handlers, which may run on any thread.)
std::atomic<pid_t> g_running_child{0};
std::atomic<bool> g_spawning{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
}  // namespace

int run_command_argv(const char* const* argv) {
    if (!argv || !argv[0]) return -1;
    // Its standard input is /dev/null: a program that reads the terminal or
    // the caller's input (FFmpeg takes keyboard commands there) must not
    // consume what belongs to the caller, nor stop a background job.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // A signal handler calling stop_running_command must always find the
    // child: this thread blocks signals until it is recorded, and a handler
    // on another thread waits for it meanwhile. The child gets the caller's
    // mask back.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    g_spawning = true;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &old);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    // posix_spawnp searches PATH like the shell does, but no shell runs:
    // every string reaches the program as exactly one argument.
    const int err =
        posix_spawnp(&pid, argv[0], &files, &attr, const_cast<char* const*>(argv), environ);
    if (err == 0) g_running_child = pid;
    g_spawning = false;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    g_running_child = 0;
    if (r < 0) return -1;
    if (WIFEXITED(status)) {
        // glibc's spawn reports a failed exec as status 127 from the child
        // on old versions; newer ones return the error above.
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void stop_running_command(int sig, int grace_ms) {
    while (g_spawning) {
    }
    const pid_t pid = g_running_child;
    if (pid <= 0) return;
    kill(pid, sig);
    // A program that does not end on sig (blocked in open on a FIFO, or
    // ignoring it) must not hold its caller for ever.
    int status;
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (int waited = 0;; waited += 10) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            g_running_child = 0;
            return;
        }
        if (waited >= grace_ms) break;
        nanosleep(&tick, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_running_child = 0;
}

bool forward_signal_to_main_thread(int sig) {
    // The main thread's id is the process id.
    const pid_t self = getpid();
    if ((pid_t)syscall(SYS_gettid) == self) return false;
    const int saved = errno;
    syscall(SYS_tgkill, self, self, sig);
    errno = saved;
    return true;
}

int physical_core_count_in(const char* cpu_dir, const int* cpus, int n_cpus) {
    // A core is known by the list of its hardware threads, which every one
    // of them reports alike.
    std::set<std::string> cores;
    for (int i = 0; i < n_cpus; i++) {
        const std::string path = std::string(cpu_dir) + "/cpu" + std::to_string(cpus[i]) +
                                 "/topology/thread_siblings_list";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return n_cpus > 0 ? n_cpus : 1;
        char line[4096];
        const bool ok = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (!ok) return n_cpus > 0 ? n_cpus : 1;
        line[std::strcspn(line, "\n")] = 0;
        cores.insert(line);
    }
    return cores.empty() ? 1 : (int)cores.size();
}

int physical_core_count() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    if (cpus.empty()) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long c = 0; c < (n > 0 ? n : 1); c++) cpus.push_back((int)c);
    }
    return physical_core_count_in("/sys/devices/system/cpu", cpus.data(), (int)cpus.size());
}

void fatal_expected_char(int c) {
    std::fprintf(stderr, "expecting '%c'\n", c);
    std::exit(1);
}

void fatal_error_exit(const char* fmt, ...) {
    std::fputs("Fatal error: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

// ---------------------------------------------------------------------------
// Binary helpers

static void put_be(FILE* f, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) std::fputc((int)((v >> (8 * i)) & 0xFF), f);
}

static void put_le(FILE* f, uint64_t v, int n) {
    for (int i = 0; i < n; i++) std::fputc((int)((v >> (8 * i)) & 0xFF), f);
}

// Reads n bytes; -1 when the file ends first.
static int get_bytes(FILE* f, uint8_t* out, int n) {
    for (int i = 0; i < n; i++) {
        int c = std::fgetc(f);
        if (c == EOF) return -1;
        out[i] = (uint8_t)c;
    }
    return 0;
}

void file_put_u8(FILE* f, uint8_t v) { std::fputc(v, f); }
void file_put_be16(FILE* f, uint16_t v) { put_be(f, v, 2); }
void file_put_be32(FILE* f, uint32_t v) { put_be(f, v, 4); }
void file_put_be64(FILE* f, uint64_t v) { put_be(f, v, 8); }
void file_put_le16(FILE* f, uint16_t v) { put_le(f, v, 2); }
void file_put_le32(FILE* f, uint32_t v) { put_le(f, v, 4); }

void file_put_be_float(FILE* f, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_be(f, bits, 4);
}

int file_get_u8(FILE* f, uint8_t* out) {
    return get_bytes(f, out, 1);
}

int file_get_be16(FILE* f, uint16_t* out) {
    uint8_t b[2];
    if (get_bytes(f, b, 2) < 0) return -1;
    *out = (uint16_t)((b[0] << 8) | b[1]);
    return 0;
}

int file_get_be32(FILE* f, uint32_t* out) {
    uint8_t b[4];
    if (get_bytes(f, b, 4) < 0) return -1;
    *out = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    return 0;
}

int file_get_le16(FILE* f, uint16_t* out) {
    uint8_t b[2];
    if (get_bytes(f, b, 2) < 0) return -1;
    *out = (uint16_t)(b[0] | (b[1] << 8));
    return 0;
}

int file_get_le32(FILE* f, uint32_t* out) {
    uint8_t b[4];
    if (get_bytes(f, b, 4) < 0) return -1;
    *out = b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    return 0;
}

int file_get_be_float(FILE* f, float* out) {
    uint32_t bits;
    if (file_get_be32(f, &bits) < 0) return -1;
    std::memcpy(out, &bits, 4);
    return 0;
}
