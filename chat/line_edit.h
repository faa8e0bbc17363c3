// Console line editor: one process-wide instance that decodes UTF-8 input
// bytes, interprets editing keys and VT escape sequences, keeps a 64-line
// history, redraws the edited line in place and hands the finished text to a
// callback.  It never touches the terminal itself: every byte it writes goes
// through console_printf / console_flush, whose sink tests can replace.
#pragma once

#include <cstdint>

constexpr int LINE_EDIT_MAX_LEN = 4096;        // code-point slots; a line holds at most 4095
constexpr int LINE_EDIT_HISTORY = 64;
constexpr int LINE_EDIT_MAX_CANDIDATES = 256;
constexpr int LINE_EDIT_DEFAULT_WIDTH = 80;

// Called once per finished line; `text` is NUL-terminated UTF-8 that the
// editor frees after the call.
typedef void (*line_edit_done_func)(void *opaque, const char *text);

void line_edit_begin(const char *prompt, int hidden, int multiline,
                     line_edit_done_func callback, void *opaque);
void line_edit_feed_byte(int byte);
void line_edit_key(uint32_t c);
void line_edit_accept(void);
void line_edit_move_columns(int n);

// Called on Tab with the text before the cursor (one byte per code point).
void line_edit_complete_hook(const char *text);
void line_edit_add_candidate(const char *text);
// What line_edit_complete_hook does: nothing by default (the chat program
// offers no completion); a user of the editor may install a function.
typedef void (*line_edit_complete_func)(const char *text);
void line_edit_set_complete_func(line_edit_complete_func fn);
// The history line in slot `index` (0..63), or nullptr.
const char *line_edit_history_entry(int index);

// Redraws the prompt and the current line on a fresh row, after something
// else (a notice) was printed in the middle of the edited line.
void line_edit_refresh(void);

// Read-only view of the edited line, for tests and callers.
int line_edit_get_line(const uint32_t **cps);
int line_edit_get_cursor(void);
// Whether the line being edited, or the earlier lines of a multi-line
// entry, hold any text: what accepting now would hand to the callback.
int line_edit_has_text(void);

// Frees the history and the candidates (end of process, or tests).
void line_edit_reset(void);

// Output hooks: formatted output to standard output and its flush.
void console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void console_flush(void);

// Output sink of console_printf (nullptr restores standard output) and the
// terminal width source that line_edit_begin consults (nullptr: 80 columns).
typedef void (*console_write_func)(const char *bytes, int len, void *opaque);
void console_set_sink(console_write_func sink, void *opaque);
typedef int (*console_width_func)(void);
void line_edit_set_width_source(console_width_func source);
