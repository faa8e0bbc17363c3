// Console line editor.  See line_edit.h for the contract.
#include "line_edit.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolbox.h"

namespace {

// Edits a console line key by key, with history, completion, hidden and multi-line input, all on
// the one state g_ed. After line_edit_begin has printed the prompt, line_edit_feed_byte joins
// UTF-8 bytes into code points, line_edit_key hands each to handle_key, and redraw brings the
// screen up to date. Keys change line, len and cursor; shown, widths and column record what the
// terminal holds, so code that prints without redraw must correct them itself. Accepting a line
// clears it before the callback runs, so the callback may begin the next one.
struct line_editor_state {
    uint32_t line[LINE_EDIT_MAX_LEN];
    int len;
    // Insertion point, from 0 to len: a typed character goes before line[cursor], or at the end
    // when cursor equals len.
    int cursor;

    uint32_t shown[LINE_EDIT_MAX_LEN];   // what is on the screen
    int shown_len;
    int shown_cursor;                    // index in `shown` where the terminal cursor stands
    uint8_t widths[LINE_EDIT_MAX_LEN];   // columns per shown character, padding included

    char prompt[256];
    int width;                           // terminal columns
    int column;                          // column of the terminal cursor, 0..width-1

    int esc_state;                       // 0 normal, 1 after ESC, 2 in a control sequence
    int esc_number;
    uint32_t utf8_cp;
    uint32_t utf8_min;                   // smallest value of the sequence's length
    int utf8_pending;                    // continuation bytes still expected

    char *history[LINE_EDIT_HISTORY];    // oldest first, used slots contiguous from 0
    int browse;                          // -1 when not browsing

    char *candidates[LINE_EDIT_MAX_CANDIDATES];
    int n_candidates;
    int typed_prefix;

    // Lines already entered in multi-line mode, each ended by '\n', until line_edit_accept adds
    // the last one and a NUL.
    byte_buf multiline_text;
    line_edit_done_func callback;
    void *opaque;
    int hidden;
    int multiline;
};

// browse starts at -1 because 0 is a real history slot, and width starts non-zero because
// reset_display divides by it.
line_editor_state g_ed = [] {
    line_editor_state s{};
    s.browse = -1;
    s.width = LINE_EDIT_DEFAULT_WIDTH;
    return s;
}();

console_write_func g_sink = nullptr;
void *g_sink_opaque = nullptr;
console_width_func g_width_source = nullptr;
line_edit_complete_func g_complete = nullptr;

bool is_space(uint32_t c) { return (c >= 9 && c <= 13) || c == 32; }

int char_width(uint32_t c)
{
    // A hidden character is drawn as '*', so it takes one column whatever its own width.
    if (g_ed.hidden)
        return 1;
    // CJK ideographs and the full-width forms of ASCII fill two terminal columns.
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF5E))
        return 2;
    return 1;
}

std::string line_to_utf8(void)
{
    char *text = nullptr;
    int n = code_points_to_utf8(&text, g_ed.line, g_ed.len);
    std::string s(text, n);
    free(text);
    return s;
}

void insert_char(uint32_t c)
{
    // A full line ignores further characters. The limit keeps len at most LINE_EDIT_MAX_LEN - 1,
    // so the shift below stays inside the array.
    if (g_ed.len >= LINE_EDIT_MAX_LEN - 1)
        return;
    memmove(&g_ed.line[g_ed.cursor + 1], &g_ed.line[g_ed.cursor],
            (g_ed.len - g_ed.cursor) * sizeof(uint32_t));
    g_ed.line[g_ed.cursor++] = c;
    g_ed.len++;
}

// Removes the characters from start up to but not including end, which must not pass len. The
// cursor is left alone: a caller that deletes text before it has to move it.
void delete_range(int start, int end)
{
    memmove(&g_ed.line[start], &g_ed.line[end], (g_ed.len - end) * sizeof(uint32_t));
    g_ed.len -= end - start;
}

void history_add(const std::string &text)
{
    // Hidden input must not come back through the history keys.
    if (g_ed.hidden || text.empty())
        return;
    int used = 0;
    while (used < LINE_EDIT_HISTORY && g_ed.history[used])
        used++;
    char *entry = nullptr;
    // A repeated text moves to the newest place instead of being stored twice: with a, b, c held,
    // adding a gives b, c, a. Closing the gap at once keeps the used slots contiguous, which the
    // loops that count them rely on.
    for (int j = 0; j < used; j++) {
        if (strcmp(g_ed.history[j], text.c_str()) == 0) {
            entry = g_ed.history[j];
            memmove(&g_ed.history[j], &g_ed.history[j + 1], (used - j - 1) * sizeof(char *));
            g_ed.history[--used] = nullptr;
            break;
        }
    }
    if (!entry) {
        entry = static_cast<char *>(mem_clone_terminated(text.data(), text.size()));
        // A full table drops its oldest entry, so the new one lands in the last slot.
        if (used == LINE_EDIT_HISTORY) {
            free(g_ed.history[0]);
            memmove(&g_ed.history[0], &g_ed.history[1], (LINE_EDIT_HISTORY - 1) * sizeof(char *));
            used--;
        }
    }
    g_ed.history[used] = entry;
    g_ed.browse = -1;
}

void history_load(int slot)
{
    const char *text = g_ed.history[slot];
    uint32_t *cps = nullptr;
    int n = utf8_to_code_points(&cps, reinterpret_cast<const uint8_t *>(text), strlen(text));
    if (n > LINE_EDIT_MAX_LEN - 1)
        n = LINE_EDIT_MAX_LEN - 1;
    if (n > 0)
        memcpy(g_ed.line, cps, n * sizeof(uint32_t));
    free(cps);
    g_ed.len = n;
    g_ed.cursor = n;
}

void history_older(void)
{
    if (g_ed.browse == -1) {
        int used = 0;
        while (used < LINE_EDIT_HISTORY && g_ed.history[used])
            used++;
        if (used == 0)
            return;
        // The first step back starts at the newest entry; later steps go down to slot 0 and stay
        // there.
        g_ed.browse = used - 1;
    } else if (g_ed.browse > 0) {
        g_ed.browse--;
    } else {
        return;
    }
    history_load(g_ed.browse);
}

void history_newer(void)
{
    // With a full table no empty slot follows the last one, so stopping here keeps the index below
    // within the array.
    if (g_ed.browse == -1 || g_ed.browse == LINE_EDIT_HISTORY - 1)
        return;
    g_ed.browse++;
    // Stepping past the newest entry ends browsing but leaves its text on the line, ready to edit.
    if (!g_ed.history[g_ed.browse]) {
        g_ed.browse = -1;
        g_ed.cursor = g_ed.len;
        return;
    }
    history_load(g_ed.browse);
}

int widths_sum(int from, int to)
{
    int s = 0;
    for (int i = from; i < to; i++)
        s += g_ed.widths[i];
    return s;
}

void put_char(uint32_t c)
{
    char buf[8];
    int n = utf8_encode_char(reinterpret_cast<uint8_t *>(buf), c);
    buf[n] = '\0';
    console_printf("%s", buf);
}

// Rewrites the whole text when it differs from what is shown, then moves the terminal cursor to
// the edit position. A pure cursor movement skips the rewrite and sends cursor sequences alone.
void redraw(void)
{
    bool same = g_ed.shown_len == g_ed.len &&
                memcmp(g_ed.shown, g_ed.line, g_ed.len * sizeof(uint32_t)) == 0;
    if (!same) {
        // Return to the first character using the old widths, before the loop overwrites them.
        line_edit_move_columns(-widths_sum(0, g_ed.shown_cursor));
        for (int i = 0; i < g_ed.len; i++) {
            int w = char_width(g_ed.line[i]);
            // A wide character that does not fit in the row goes to the next one, and the columns
            // left over are filled with spaces and counted to the character before it. At width 80
            // and column 79, one space is printed, the previous width grows by 1 and column
            // becomes 2. Cursor moves summed from widths therefore still match the screen.
            if (g_ed.column + w > g_ed.width && i > 0) {
                int pad = g_ed.width - g_ed.column;
                for (int k = 0; k < pad; k++)
                    console_printf(" ");
                g_ed.widths[i - 1] += pad;
                g_ed.column = w;
            } else {
                g_ed.column += w;
                // A first character too wide for the room left is wrapped by
                // the terminal to the next row.
                if (g_ed.column > g_ed.width)
                    g_ed.column = w;
            }
            g_ed.widths[i] = w;
            if (g_ed.column >= g_ed.width)
                g_ed.column = 0;
            put_char(g_ed.hidden ? '*' : g_ed.line[i]);
        }
        // Terminals commonly hold back the wrap after writing in the last column. Printing a space
        // forces it, and the backspace returns to column 0 of the new row, where column says the
        // cursor is.
        if (g_ed.column == 0 || g_ed.len == 0)
            console_printf(" \b");
        // Erase to the end of the screen, or the tail of a longer earlier text would stay visible.
        console_printf("\x1b[%c", 'J');
        memcpy(g_ed.shown, g_ed.line, g_ed.len * sizeof(uint32_t));
        g_ed.shown_len = g_ed.len;
        g_ed.shown_cursor = g_ed.len;
    }
    if (g_ed.cursor < g_ed.shown_cursor)
        line_edit_move_columns(-widths_sum(g_ed.cursor, g_ed.shown_cursor));
    else if (g_ed.cursor > g_ed.shown_cursor)
        line_edit_move_columns(widths_sum(g_ed.shown_cursor, g_ed.cursor));
    g_ed.shown_cursor = g_ed.cursor;
}

// Declares that the screen holds just the prompt, printed from column 0, so the next redraw writes
// all the text. It also drops a half-read escape or UTF-8 sequence. A prompt of 90 bytes at width
// 80 leaves column at 10.
void reset_display(void)
{
    g_ed.shown_len = 0;
    g_ed.shown_cursor = 0;
    g_ed.esc_state = 0;
    g_ed.utf8_pending = 0;
    g_ed.column = static_cast<int>(strlen(g_ed.prompt)) % g_ed.width;
}

void clear_candidates(void)
{
    for (int i = 0; i < g_ed.n_candidates; i++) {
        free(g_ed.candidates[i]);
        g_ed.candidates[i] = nullptr;
    }
    g_ed.n_candidates = 0;
}

// Returns false when the screen was handled here and no redraw must follow.
bool complete(void)
{
    // Candidates live until the next completion or reset; the old ones must go before the hook
    // adds new ones.
    clear_candidates();
    std::string before;
    for (int i = 0; i < g_ed.cursor; i++)
        before.push_back(static_cast<char>(g_ed.line[i]));
    line_edit_complete_hook(before.c_str());
    if (g_ed.n_candidates == 0)
        return true;
    if (g_ed.n_candidates == 1) {
        const char *c = g_ed.candidates[0];
        int n = static_cast<int>(strlen(c));
        for (int i = g_ed.typed_prefix; i < n; i++)
            insert_char(static_cast<uint8_t>(c[i]));
        // A finished word gets a space after it, while one ending in '/' is left open for more to
        // be typed.
        if (n > 0 && c[n - 1] != '/')
            insert_char(' ');
        return true;
    }
    console_printf("\n");
    int common = static_cast<int>(strlen(g_ed.candidates[0]));
    int longest = 0;
    for (int i = 0; i < g_ed.n_candidates; i++) {
        const char *c = g_ed.candidates[i];
        int n = static_cast<int>(strlen(c));
        if (n > longest)
            longest = n;
        // Shrinks common to the prefix shared by the candidates so far: "alpha" and "alphabet/"
        // leave 5.
        int k = 0;
        while (k < common && k < n && c[k] == g_ed.candidates[0][k])
            k++;
        common = k;
    }
    for (int i = g_ed.typed_prefix; i < common; i++)
        insert_char(static_cast<uint8_t>(g_ed.candidates[0][i]));
    int col_width = longest + 2;
    if (col_width < 10)
        col_width = 10;
    // Capping the column at the full width keeps per_row at least 1, so the remainder taken below
    // never divides by zero.
    if (col_width > LINE_EDIT_DEFAULT_WIDTH)
        col_width = LINE_EDIT_DEFAULT_WIDTH;
    int per_row = LINE_EDIT_DEFAULT_WIDTH / col_width;
    for (int i = 0; i < g_ed.n_candidates; i++) {
        console_printf("%-*s", col_width, g_ed.candidates[i]);
        if ((i + 1) % per_row == 0 || i == g_ed.n_candidates - 1)
            console_printf("\n");
    }
    // The list has pushed the edited line up the screen, so prompt and text are drawn again
    // beneath it, and the caller must not redraw.
    console_printf("%s", g_ed.prompt);
    console_flush();
    reset_display();
    redraw();
    return false;
}

// Stores the line and opens an empty one without calling back. No prompt is printed for it, so
// column becomes 0 here rather than through reset_display. Typing ab, Enter, cd, then ESC and
// Enter delivers "ab\ncd".
void multiline_enter(void)
{
    std::string text = line_to_utf8();
    history_add(text);
    byte_buf_append(&g_ed.multiline_text, text.data(), text.size());
    byte_buf_append_byte(&g_ed.multiline_text, '\n');
    console_printf("\n");
    g_ed.len = g_ed.cursor = 0;
    g_ed.shown_len = g_ed.shown_cursor = 0;
    g_ed.column = 0;
}

// Handles one key; returns false when no redraw must follow.
bool handle_key(uint32_t c)
{
    // The key after ESC is used up whatever it is: '[' opens a control sequence, Enter accepts the
    // text even in multi-line mode, and others do nothing.
    if (g_ed.esc_state == 1) {
        g_ed.esc_state = 0;
        if (c == '[') {
            g_ed.esc_state = 2;
            g_ed.esc_number = 0;
        } else if (c == 13) {
            line_edit_accept();
        }
        return true;
    }
    if (g_ed.esc_state == 2) {
        if (c >= '0' && c <= '9') {
            // Saturates: no sequence number means anything that large.
            const int d = static_cast<int>(c - '0');
            // For example, 214748364 followed by 8 would be 2147483648, one more than a 32-bit int
            // holds, so it becomes INT_MAX.
            g_ed.esc_number = g_ed.esc_number > (INT_MAX - d) / 10 ? INT_MAX
                                                                    : g_ed.esc_number * 10 + d;
            return true;
        }
        g_ed.esc_state = 0;
        switch (c) {
        case 'A': history_older(); break;
        case 'B': case 'E': history_newer(); break;
        case 'C': if (g_ed.cursor < g_ed.len) g_ed.cursor++; break;
        case 'D': if (g_ed.cursor > 0) g_ed.cursor--; break;
        case 'F': g_ed.cursor = g_ed.len; break;
        case 'H': g_ed.cursor = 0; break;
        case '~':
            if (g_ed.esc_number == 1)
                g_ed.cursor = 0;
            else if (g_ed.esc_number == 3 && g_ed.cursor < g_ed.len)
                delete_range(g_ed.cursor, g_ed.cursor + 1);
            else if (g_ed.esc_number == 4)
                g_ed.cursor = g_ed.len;
            break;
        default: break;
        }
        return true;
    }
    switch (c) {
    case 1: g_ed.cursor = 0; break;
    case 4:
        if (g_ed.cursor < g_ed.len)
            delete_range(g_ed.cursor, g_ed.cursor + 1);
        break;
    case 5: g_ed.cursor = g_ed.len; break;
    case 8: case 127:
        if (g_ed.cursor > 0) {
            g_ed.cursor--;
            delete_range(g_ed.cursor, g_ed.cursor + 1);
        }
        break;
    case 9: return complete();
    case 10: case 13:
        if (g_ed.multiline) {
            multiline_enter();
            return false;
        }
        line_edit_accept();
        break;
    case 11: g_ed.len = g_ed.cursor; break;
    case 21: g_ed.len = g_ed.cursor = 0; break;
    case 23:
        // Deletes the word before the cursor, with any spaces after it. In "ls foo " with the
        // cursor at 7, i skips the space, then the word, and stops at 2; characters 3 to 6 go and
        // "ls " remains.
        if (g_ed.cursor > 0) {
            int i = g_ed.cursor - 1;
            while (i > 0 && is_space(g_ed.line[i]))
                i--;
            while (i > 0 && !is_space(g_ed.line[i]))
                i--;
            int start = i == 0 ? 0 : i + 1;
            delete_range(start, g_ed.cursor);
            g_ed.cursor = start;
        }
        break;
    case 27: g_ed.esc_state = 1; break;
    // 155 is 0x9B, the one-character form of ESC [. It arrives as that bare byte or as UTF-8 C2
    // 9B.
    case 155:
        g_ed.esc_state = 2;
        g_ed.esc_number = 0;
        break;
    default:
        if (c >= 32)
            insert_char(c);
        break;
    }
    return true;
}

} // namespace

void console_printf(const char *fmt, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    const char *out = small;
    std::string big;
    // vsnprintf returns the length without the NUL, so 511 characters still fit in small. Longer
    // text is formatted again, with va_start repeated because the first pass used up the
    // arguments.
    if (n >= static_cast<int>(sizeof small)) {
        big.resize(n + 1);
        va_start(ap, fmt);
        vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        out = big.data();
    }
    if (g_sink)
        g_sink(out, n, g_sink_opaque);
    else
        fwrite(out, 1, n, stdout);
}

void console_flush(void)
{
    if (!g_sink)
        fflush(stdout);
}

void console_set_sink(console_write_func sink, void *opaque)
{
    g_sink = sink;
    g_sink_opaque = opaque;
}

void line_edit_set_width_source(console_width_func source) { g_width_source = source; }

void line_edit_begin(const char *prompt, int hidden, int multiline,
                     line_edit_done_func callback, void *opaque)
{
    // The width is read once per line, so a resized terminal counts from the next line_edit_begin.
    // Widths under 10 are replaced by the default.
    int width = g_width_source ? g_width_source() : LINE_EDIT_DEFAULT_WIDTH;
    g_ed.width = width >= 10 ? width : LINE_EDIT_DEFAULT_WIDTH;
    str_copy_bounded(g_ed.prompt, sizeof g_ed.prompt, prompt);
    g_ed.callback = callback;
    g_ed.opaque = opaque;
    g_ed.hidden = hidden;
    g_ed.multiline = multiline;
    g_ed.multiline_text.size = 0;
    console_printf("%s", g_ed.prompt);
    console_flush();
    g_ed.len = g_ed.cursor = 0;
    // Must come after prompt and width are set, since the starting column is computed from both.
    reset_display();
}

void line_edit_feed_byte(int byte)
{
    uint32_t b = static_cast<uint8_t>(byte);
    if (g_ed.utf8_pending > 0 && b >= 0x80 && b <= 0xBF) {
        g_ed.utf8_cp = (g_ed.utf8_cp << 6) | (b & 0x3F);
        if (--g_ed.utf8_pending == 0) {
            // Only the shortest form of a Unicode scalar value is a
            // character: an overlong form (0xC0 0xAF for '/'), a surrogate
            // or a value past U+10FFFF becomes U+FFFD, so that no byte
            // sequence but the character's own can type it.
            const uint32_t c = g_ed.utf8_cp;
            const bool valid = c >= g_ed.utf8_min && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
            line_edit_key(valid ? c : 0xFFFD);
        }
        return;
    }
    // Any other byte abandons an unfinished sequence, which types nothing, and is then read
    // afresh: E4 followed by 'a' gives just 'a'.
    g_ed.utf8_pending = 0;
    // The lead byte gives the top bits and the number of bytes to come. C3 A9 starts with 3, then
    // (3 << 6) | 0x29 makes 233, which is é.
    if (b >= 0xC0 && b <= 0xDF) {
        g_ed.utf8_cp = b & 0x1F;
        g_ed.utf8_pending = 1;
        g_ed.utf8_min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        g_ed.utf8_cp = b & 0x0F;
        g_ed.utf8_pending = 2;
        g_ed.utf8_min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF7) {
        g_ed.utf8_cp = b & 0x07;
        g_ed.utf8_pending = 3;
        g_ed.utf8_min = 0x10000;
    } else {
        line_edit_key(b);
    }
}

void line_edit_key(uint32_t c)
{
    if (handle_key(c))
        redraw();
    console_flush();
}

// Delivers the text to the callback, earlier multi-line rows first. An empty line still arrives as
// an empty string, because the NUL is always added.
void line_edit_accept(void)
{
    std::string text = line_to_utf8();
    history_add(text);
    byte_buf_append(&g_ed.multiline_text, text.data(), text.size());
    console_printf("\n");
    g_ed.len = g_ed.cursor = 0;
    g_ed.shown_len = g_ed.shown_cursor = 0;
    byte_buf_append_byte(&g_ed.multiline_text, 0);
    // The callback may start the next line, which reuses the buffer: hand it
    // a buffer of its own.
    byte_buf done = g_ed.multiline_text;
    g_ed.multiline_text = byte_buf{};
    if (g_ed.callback)
        g_ed.callback(g_ed.opaque, reinterpret_cast<const char *>(done.data));
    // The text is freed as soon as the callback returns, so a callback must copy what it wants to
    // keep.
    byte_buf_free(&done);
}

// Moves the terminal cursor n columns, forward or back, across row ends, and keeps column in step.
// It leaves shown_cursor to the caller.
void line_edit_move_columns(int n)
{
    const int width = g_ed.width;
    if (n > 0) {
        while (n > 0) {
            // Cursor-right stops at the edge of the screen, so crossing to the next row takes a
            // newline, counted as one column. At width 80, moving 5 from column 78 goes right 1,
            // to the next row, then right 3, ending in column 3.
            if (g_ed.column == width - 1) {
                console_printf("\r\n");
                n--;
                g_ed.column = 0;
            } else {
                int k = width - 1 - g_ed.column;
                if (k > n)
                    k = n;
                if (k == 1)
                    console_printf("\x1b[%c", 'C');
                else
                    console_printf("\x1b[%d%c", k, 'C');
                g_ed.column += k;
                n -= k;
            }
        }
    } else {
        n = -n;
        while (n > 0) {
            // Cursor-left does not climb rows either: go up one and right to the last column, as
            // one step.
            if (g_ed.column == 0) {
                console_printf("\x1b[%c", 'A');
                if (width - 1 == 1)
                    console_printf("\x1b[%c", 'C');
                else
                    console_printf("\x1b[%d%c", width - 1, 'C');
                n--;
                g_ed.column = width - 1;
            } else {
                int k = g_ed.column < n ? g_ed.column : n;
                if (k == 1)
                    console_printf("\x1b[%c", 'D');
                else
                    console_printf("\x1b[%d%c", k, 'D');
                g_ed.column -= k;
                n -= k;
            }
        }
    }
}

void line_edit_complete_hook(const char *text)
{
    if (g_complete)
        g_complete(text);
}

void line_edit_set_complete_func(line_edit_complete_func fn) { g_complete = fn; }

// Meant to be called by the completion function while complete runs its hook. Candidates beyond
// the maximum are ignored.
void line_edit_add_candidate(const char *text)
{
    if (g_ed.n_candidates >= LINE_EDIT_MAX_CANDIDATES)
        return;
    g_ed.candidates[g_ed.n_candidates++] =
        static_cast<char *>(mem_clone_terminated(text, strlen(text)));
}

// Slot 0 is the oldest. An unused slot or an index out of range gives null; the string stays the
// editor's and is freed when the entry is dropped or the editor is reset.
const char *line_edit_history_entry(int index)
{
    if (index < 0 || index >= LINE_EDIT_HISTORY)
        return nullptr;
    return g_ed.history[index];
}

// Prints prompt and text again from where the terminal cursor stands, which should be the start of
// a row because column is counted from there. The edit position is kept.
void line_edit_refresh(void)
{
    console_printf("%s", g_ed.prompt);
    reset_display();
    redraw();
    console_flush();
}

// Gives the live buffer, not a copy: it has no terminator and changes with the next key.
int line_edit_get_line(const uint32_t **cps)
{
    *cps = g_ed.line;
    return g_ed.len;
}

int line_edit_get_cursor(void) { return g_ed.cursor; }

int line_edit_has_text(void) { return g_ed.len > 0 || g_ed.multiline_text.size > 0; }

// Frees history, candidates and pending text, and prints nothing. The prompt, the callback and the
// installed sink, width and completion functions stay.
void line_edit_reset(void)
{
    for (auto &h : g_ed.history) {
        free(h);
        h = nullptr;
    }
    clear_candidates();
    byte_buf_free(&g_ed.multiline_text);
    g_ed.browse = -1;
    g_ed.typed_prefix = 0;
    g_ed.len = g_ed.cursor = g_ed.shown_len = g_ed.shown_cursor = 0;
    g_ed.esc_state = 0;
    g_ed.utf8_pending = 0;
}
