// Dated run-log directories: <base>/<name>/<YYYYMMDD-hhmmss>.
#pragma once

#include <cstddef>

// Creates base/name (an existing directory is fine), then inside it a
// directory named after the local time, "YYYYMMDD-hhmmss"; writes that path
// into out and returns 0, or -1 when it could not be created. Paths are
// limited to 1023 characters; a path longer than that, or one that does not
// fit in out (out_size - 1 characters), is refused with -1 before anything is
// created, and out then holds the empty string (when out_size > 0).
int make_run_log_dir(char* out, size_t out_size, const char* base, const char* name);
