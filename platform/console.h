// The terminal layer of the chat program on Linux: raw byte input with the
// program's own line editing, Ctrl-C either as byte 3 (while a line is
// edited) or as a call of the control handler (during generation), VT output,
// the terminal's width, and the terminal modes restored on every way out.
#pragma once

#include <cstddef>

// Control events handed to the control handler.
constexpr int CONSOLE_CTRL_C_EVENT = 0;

// Returns 1 when the event was handled; 0 leaves it to the system, which
// ends the process.
typedef int (*console_ctrl_handler)(int ctrl_type);

// Prepares standard input: when it is a terminal, saves its modes and
// switches to raw input (no line input, no echo, Enter arriving as CR,
// Ctrl-C as byte 3 while processed input is off).  Installs the handlers that
// restore the terminal on exit, SIGTERM, SIGHUP, SIGQUIT and SIGABRT.
// Returns 1 when standard input is a terminal, 0 otherwise (then nothing is
// changed and input is read as it comes).
int console_setup(void);

// Processed input on: Ctrl-C reaches the control handler.  Off: it arrives
// as byte 3.  Does nothing when standard input is not a terminal.
void console_set_processed_input(int on);

// Installs the Ctrl-C handler (SIGINT).
void console_set_ctrl_handler(console_ctrl_handler handler);

// Restores the saved terminal modes; safe to call more than once and from a
// signal handler.
void console_restore(void);

// Reads up to n bytes from standard input; returns the count, 0 at the end of
// input or on an error.  An interrupted read is retried.
int console_read(void *buf, size_t n);

// Columns of the terminal on standard output (or input), 80 when unknown.
int console_width(void);
