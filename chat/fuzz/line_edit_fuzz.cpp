// Fuzzes the line editor with key bytes: UTF-8, editing keys, escape
// sequences (numbers of any length), history, completion, multi-line and
// hidden lines, at any terminal width. The line must stay within its
// bounds, the cursor within the line, and nothing may overflow or leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "line_edit.h"

namespace {

size_t g_output = 0;
int g_width = 80;

void sink(const char *, int len, void *) { g_output += (size_t)len; }
int width() { return g_width; }
void on_done(void *, const char *text) { g_output += strlen(text); }
void complete(const char *text)
{
    // Candidates that share a prefix with what was typed, and some that do not.
    line_edit_add_candidate(text);
    line_edit_add_candidate("alpha");
    if (text[0] & 1)
        line_edit_add_candidate("alphabet/");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    g_width = 10 + mode % 64 * 3;
    console_set_sink(sink, nullptr);
    line_edit_set_width_source(width);
    line_edit_set_complete_func(complete);
    line_edit_begin((mode & 0x40) ? "a long prompt that wraps > " : "> ", (mode >> 7) & 1,
                    (mode >> 6) & 1, on_done, nullptr);
    for (size_t i = 1; i < size; i++) {
        line_edit_feed_byte(data[i]);
        const uint32_t *cps;
        const int len = line_edit_get_line(&cps);
        const int cursor = line_edit_get_cursor();
        if (len < 0 || len > LINE_EDIT_MAX_LEN - 1 || cursor < 0 || cursor > len)
            abort();
    }
    line_edit_reset();
    console_set_sink(nullptr, nullptr);
    return 0;
}
