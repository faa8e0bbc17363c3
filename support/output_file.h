// output_file: writing a program's output file whole, the one rule of the
// converters:
// - a new name or an existing regular file: the data goes to a temporary
//   file beside it ("<name>.tmp-XXXXXX"), which replaces it atomically once
//   complete; a replaced file keeps its permission bits (and its owner where
//   that is allowed);
// - a symbolic link is followed, also through a chain or to a target that
//   does not exist yet: the target is written as above and the link stays;
// - a device, FIFO or socket is written directly;
// - a name of a descriptor this process has open (/dev/stdout, /dev/stderr,
//   /dev/fd/N, /proc/self/fd/N, also reached through symbolic links) is
//   written in place through a copy of that descriptor, whatever it leads
//   to (a pipe, a terminal, a file): at the end where the descriptor
//   appends, at its offset otherwise; nothing there is truncated or
//   replaced. One not open for writing is refused (EBADF);
// - an existing file that this user may not write is refused (EACCES), as
//   cp refuses it; a folder is refused (EISDIR), and so is a name the
//   system cannot take (ENAMETOOLONG for a part over 255 bytes, ENOTDIR),
//   before anything is written.
// Writing past the file-size limit fails with EFBIG instead of ending the
// program (SIGXFSZ is ignored). The temporary file is removed when the
// output is discarded, at exit, and when SIGINT, SIGTERM, SIGHUP, SIGPIPE or
// SIGABRT ends the program. One output is open at a time per process.
#pragma once

#include <cstdio>
#include <string>

#include <sys/types.h>

struct output_file {
    FILE* f = nullptr;           // where to write
    std::string target;          // the file that commit replaces
    std::string temporary;       // empty when written directly
    mode_t mode = 0;             // permission bits given at commit
};

// Opens `name` for writing by the rule above. Returns 0, or an errno value
// (nothing is left behind then).
int output_file_open(output_file* out, const char* name);
// Flushes, syncs and closes the file, then moves the temporary file into
// place. Returns 0, or an errno value (EIO when the system gave none); the
// temporary file is removed on failure.
int output_file_commit(output_file* out);
// Whether output_file_open would accept `name`, without changing anything
// there: 0, or the errno value it would give. Programs that work long
// before writing ask first. A new name or a regular file is tried by making
// the temporary file beside it and removing it again; a device, FIFO or
// socket only has to be writable (it is not opened), an open descriptor
// open for writing.
int output_file_check(const char* name);
// Closes the file and removes the temporary file, if any.
void output_file_discard(output_file* out);
// Removes the temporary file of the open output, if any; safe in a signal
// handler.
void output_file_remove_temporary();
// True when `name` designates the file open as `fd` (the same device and
// inode, also through a symbolic or hard link): an output that would
// replace the input it is made from.
bool output_file_is_input(const char* name, int fd);
// The same for the input file named `input` (false when it is not there).
bool output_file_is_input(const char* name, const char* input);
