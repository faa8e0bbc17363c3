// Dated run-log directories.
#include "run_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kPathMax = 1024;  // including the terminator

}  // namespace

int make_run_log_dir(char* out, size_t out_size, const char* base, const char* name) {
    if (out_size > 0) out[0] = '\0';
    char dir[kPathMax];
    int n = std::snprintf(dir, sizeof dir, "%s/%s", base, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return -1;

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return -1;
    char path[kPathMax];
    n = std::snprintf(path, sizeof path, "%s/%04u%02u%02u-%02u%02u%02u", dir,
                      static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                      static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
    // A cut path would name (and create) another directory than the one meant.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || static_cast<size_t>(n) >= out_size)
        return -1;

    mkdir(dir, 0777);  // may exist already; a real failure shows in the next mkdir
    std::memcpy(out, path, static_cast<size_t>(n) + 1);
    return mkdir(path, 0777) == 0 ? 0 : -1;
}
