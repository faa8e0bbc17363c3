// sysutil: whole-file loading, wall clock and seeds, running an outside
// program, fatal exits and binary read/write helpers for open files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "toolbox.h"

// Reads the whole file (regular file, pipe, FIFO, device) into a new heap
// block of length + 1 bytes ending in 0; *len (optional) gets the length.
// Cannot open: perror(name), exit 1. Read error or a directory:
// "<name>: I/O error" on stderr, exit 1. Free the block with free().
char* load_file_or_exit(size_t* len, const char* name);
// The same for a file that must not be longer than max_size bytes (inputs
// that a program holds whole, such as a prompt or an image): a longer one,
// e.g. a device that never ends, is refused after reading at most
// max_size + 1 bytes, with "<name>: larger than the limit of <max_size>
// bytes" on stderr, exit 1.
char* load_file_max_or_exit(size_t* len, const char* name, size_t max_size);
// fopen(name, "rb"), except that a folder, which fopen opens although
// every read of it fails, is refused as opening it for writing would be:
// null with errno = EISDIR. So a folder given for an input file is named
// as one ("<name>: Is a directory") instead of reading as an empty file.
FILE* file_open_for_reading(const char* name);
// Reads from the current position to the end into a new terminated heap
// block; NULL and *len = 0 on a read error.
char* file_read_rest(size_t* len, FILE* f);

// Wall-clock milliseconds: seconds * 1000 + microseconds / 1000.
int64_t clock_ms();
// Seed from the time of day: seconds + microseconds, modulo 2^32.
uint32_t time_seed();
// The same formulas for a given time of day (sec, usec).
int64_t clock_ms_at(int64_t sec, int64_t usec);
uint32_t time_seed_at(int64_t sec, int64_t usec);

// Runs argv[0], found on the search path, with argv[1..] (NULL-terminated)
// as its arguments, each passed unchanged as one argument, no shell. Waits
// for it. Its standard input is /dev/null; standard output and error are
// the caller's. Returns 0 when it ran and exited with status 0; otherwise
// non-zero: its exit status (1..255), 128 + signal number when it was
// killed, or -1 when it could not be started or argv is empty (errno then
// says why: ENOENT for a program not found on the search path).
int run_command_argv(const char* const* argv);
// Sends sig to the program that run_command_argv is waiting for, if any,
// and waits until it has ended: at most `grace_ms`, after which it is
// killed (SIGKILL) and reaped. Safe in a signal handler: a handler that
// ends the caller calls it first, so that no program is left running.
void stop_running_command(int sig, int grace_ms = 3000);

// For a signal handler that ends the program: when it runs on any thread
// but the main one (a signal sent to the process may be delivered to any
// thread that does not block it, and one may be sent to a thread itself),
// sends the signal on to the main thread and returns true; the handler then
// returns at once and runs again on the main thread. So the program ends
// the same way whichever thread the signal reached, and its main thread is
// never left waiting for a child the handler has reaped, or running its
// exit handlers beside it. Async-signal-safe.
bool forward_signal_to_main_thread(int sig);

// Physical CPU cores this process may run on: the CPUs of its affinity mask,
// counted once per core (the hardware threads of a core share it), from the
// topology under /sys/devices/system/cpu. When that cannot be read, the
// number of CPUs it may run on. At least 1. The programs' default thread
// count: one thread per core is what memory-bound work wants.
int physical_core_count();
// The same for the CPUs numbered cpus[0..n_cpus) and a topology folder laid
// out as /sys/devices/system/cpu (cpu<N>/topology/thread_siblings_list).
int physical_core_count_in(const char* cpu_dir, const int* cpus, int n_cpus);

// Memory this process can still be given, as far as the system tells:
// the memory it has available with its free swap (MemAvailable + SwapFree
// of /proc/meminfo), and where the address space or the data segment is
// limited (RLIMIT_AS, RLIMIT_DATA), what the limit leaves above the part
// in use (VmSize, VmData of /proc/self/status). The smallest of them, in
// bytes, with `what` naming it for a message that says "more than the
// <bytes> <what>"; UINT64_MAX (what "") when none is known.
struct memory_room {
    uint64_t bytes;
    const char* what;
};
memory_room memory_room_now();
// The same from the texts of the two files and the two limits (RLIM_INFINITY
// for none); a text may be null.
memory_room memory_room_from(const char* meminfo, const char* status, uint64_t as_limit,
                             uint64_t data_limit);
// True when `need` bytes are more than memory_room_now() gives; the reason
// is then written into why (why_size bytes): "<need>B of memory, more than
// the <room>B <what>", the sizes as format_size_si writes them. A loader
// that reads a file whole into memory asks with the file's size before it
// reads, instead of being ended by the system half-way.
bool memory_short_of(uint64_t need, char* why, size_t why_size);
// memory_short_of for the size of f when it is a regular file (other files:
// false), for a loader that reads all of f into memory.
bool file_short_of_memory(FILE* f, char* why, size_t why_size);

// "expecting '<c>'" on stderr, exit 1.
[[noreturn]] void fatal_expected_char(int c);
// "Fatal error: <message>" on stderr, exit 1.
[[noreturn]] void fatal_error_exit(const char* fmt, ...) ZQ_PRINTF(1, 2);

// Binary helpers. Writers report nothing; readers return 0, or -1 when the
// file ends first (out untouched).
void file_put_u8(FILE* f, uint8_t v);
void file_put_be16(FILE* f, uint16_t v);
void file_put_be32(FILE* f, uint32_t v);
void file_put_be64(FILE* f, uint64_t v);
void file_put_le16(FILE* f, uint16_t v);
void file_put_le32(FILE* f, uint32_t v);
void file_put_be_float(FILE* f, float v);
int file_get_u8(FILE* f, uint8_t* out);
int file_get_be16(FILE* f, uint16_t* out);
int file_get_be32(FILE* f, uint32_t* out);
int file_get_le16(FILE* f, uint16_t* out);
int file_get_le32(FILE* f, uint32_t* out);
int file_get_be_float(FILE* f, float* out);
