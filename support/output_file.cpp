// output_file: an output written whole (see output_file.h).
#include "output_file.h"
#include "sysutil.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary file of the open output, for the exit and signal handlers.
char g_temp_path[PATH_MAX + 32];
volatile sig_atomic_t g_temp_active = 0;

void remove_at_exit() { output_file_remove_temporary(); }

void on_fatal_signal(int sig) {
    if (forward_signal_to_main_thread(sig)) return;
    output_file_remove_temporary();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    atexit(remove_at_exit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT}) {
        struct sigaction old;
        // A signal the caller ignores stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        signal(sig, on_fatal_signal);
    }
}

// Whether `dir` is this process's folder of descriptors: /proc/<pid>/fd,
// which /proc/self/fd, /dev/fd and /dev/stdout lead to, or the same folder
// of one of its threads (/proc/thread-self/fd). Its entries look like
// symbolic links, but to a pipe they lead nowhere ("pipe:[N]"), and to a
// file they lead to a name that a descriptor opened in append mode must
// not replace.
bool is_own_descriptor_folder(const std::string& dir) {
    char real[PATH_MAX], self[32];
    if (!realpath(dir.c_str(), real)) return false;
    // The number /proc knows this process by (getpid() differs in another
    // PID namespace).
    const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    const std::string path = real, own = std::string("/proc/") + self, task = own + "/task/";
    if (path == own + "/fd") return true;
    if (path.size() <= task.size() + 3 || path.compare(0, task.size(), task) != 0 ||
        path.compare(path.size() - 3, 3, "/fd") != 0)
        return false;
    const std::string tid = path.substr(task.size(), path.size() - 3 - task.size());
    return tid.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor that `path` names as an entry of this process's folder of
// descriptors, or -1.
int named_descriptor(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return is_own_descriptor_folder(dir) ? atoi(base.c_str()) : -1;
}

// The file a name finally designates: symbolic links followed, also when
// the last one points to nothing yet. ELOOP for a loop. A name of one of
// this process's descriptors, met on the way, ends the search with *fd
// set to it (-1 otherwise): the link behind it is not followed.
int resolve_links(const char* name, std::string* target, int* fd) {
    std::string path = name;
    *fd = -1;
    for (int i = 0; i < 40; i++) {
        if ((*fd = named_descriptor(path)) >= 0) {
            *target = path;
            return 0;
        }
        struct stat lst;
        if (lstat(path.c_str(), &lst) != 0) {
            // A new name; any other failure (a name too long, a file in
            // place of a folder) is the name's fault.
            if (errno != ENOENT) return errno;
            *target = path;
            return 0;
        }
        if (!S_ISLNK(lst.st_mode)) {
            *target = path;
            return 0;
        }
        char buf[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        if (n < 0) return errno;
        std::string to(buf, (size_t)n);
        if (to.empty() || to[0] != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) to = path.substr(0, slash + 1) + to;
        }
        path = to;
    }
    return ELOOP;
}

// Whether the descriptor fd can take the output: 0, or the errno value.
// *flags: its file status flags.
int check_descriptor(int fd, int* flags) {
    *flags = fcntl(fd, F_GETFL);
    if (*flags < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return (*flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

// The output through a copy of the open descriptor fd, in place: the
// copy shares its offset and its append mode.
int open_descriptor(output_file* out, int fd) {
    int flags = 0;
    if (int e = check_descriptor(fd, &flags)) return e;
    // What the program wrote to its own streams (standard output, maybe
    // the same descriptor) comes before the output.
    fflush(nullptr);
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return errno;
    // "a" only for a descriptor that appends already (fdopen would set
    // O_APPEND on the descriptor the copy shares with its owner); neither
    // truncates.
    out->f = fdopen(copy, (flags & O_APPEND) ? "ab" : "wb");
    if (!out->f) {
        const int e = errno;
        close(copy);
        return e;
    }
    return 0;
}

}  // namespace

int output_file_open(output_file* out, const char* name) {
    *out = output_file{};
    // A write past the file-size limit fails with EFBIG and is reported.
    signal(SIGXFSZ, SIG_IGN);
    std::string target;
    int open_fd = -1;
    if (int e = resolve_links(name, &target, &open_fd)) return e;
    if (open_fd >= 0) return open_descriptor(out, open_fd);
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return EISDIR;
    if (exists && !S_ISREG(st.st_mode)) {
        // Devices, FIFOs and sockets take the data as it comes.
        out->f = fopen(name, "wbe");
        return out->f ? 0 : errno;
    }
    if (exists) {
        if (access(target.c_str(), W_OK) != 0) return errno;
        out->mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        out->mode = 0666 & ~mask;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = base.size() <= 200 ? target + ".tmp-XXXXXX" : dir + "output.tmp-XXXXXX";
    if (temp.size() >= sizeof g_temp_path) return ENAMETOOLONG;
    install_handlers();
    // Close-on-exec: programs the caller starts meanwhile do not hold it.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
    g_temp_active = 1;
    if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Keeping the owner needs privileges; the file is ours then.
    }
    out->f = fdopen(fd, "wb");
    if (!out->f) {
        const int e = errno;
        close(fd);
        output_file_remove_temporary();
        return e;
    }
    out->target = target;
    out->temporary = temp;
    return 0;
}

int output_file_commit(output_file* out) {
    // A write that failed earlier left the error flag (and errno) behind.
    const int earlier = ferror(out->f) ? (errno ? errno : EIO) : 0;
    errno = 0;
    bool ok = fflush(out->f) == 0 && earlier == 0;
    if (!ok && errno == 0) errno = earlier;
    if (ok && !out->temporary.empty())
        ok = fchmod(fileno(out->f), out->mode) == 0 && fsync(fileno(out->f)) == 0;
    int err = ok ? 0 : errno;
    if (fclose(out->f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    out->f = nullptr;
    if (ok && !out->temporary.empty() && rename(out->temporary.c_str(), out->target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        output_file_discard(out);
        return err ? err : EIO;
    }
    g_temp_active = 0;
    out->temporary.clear();
    return 0;
}

int output_file_check(const char* name) {
    std::string target;
    int fd = -1, flags = 0;
    if (int e = resolve_links(name, &target, &fd)) return e;
    if (fd >= 0) return check_descriptor(fd, &flags);
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        return access(target.c_str(), W_OK) == 0 ? 0 : errno;
    }
    output_file out;
    if (int e = output_file_open(&out, name)) return e;
    output_file_discard(&out);
    return 0;
}

void output_file_discard(output_file* out) {
    if (out->f) fclose(out->f);
    out->f = nullptr;
    if (!out->temporary.empty()) output_file_remove_temporary();
    out->temporary.clear();
}

void output_file_remove_temporary() {
    if (g_temp_active) {
        g_temp_active = 0;
        unlink(g_temp_path);
    }
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool output_file_is_input(const char* name, int fd) {
    struct stat in, out;
    return fstat(fd, &in) == 0 && stat(name, &out) == 0 && same_file(in, out);
}

bool output_file_is_input(const char* name, const char* input) {
    struct stat in, out;
    return stat(input, &in) == 0 && stat(name, &out) == 0 && same_file(in, out);
}
