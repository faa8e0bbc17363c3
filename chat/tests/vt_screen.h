// A small model of a VT terminal screen, enough to check what a person would
// see: printable UTF-8 with double-width CJK cells, autowrap with a pending
// wrap at the last column, CR, LF (taken as CR LF, as a terminal with ONLCR
// shows it), BS, CSI n A/B/C/D/G/H/J/K.  Tests assert on the visible text and
// the cursor position, not on escape bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Turns a stream of terminal bytes into a grid of code points and a cursor. Bytes enter through
// feed and pass singly through feed_byte, which keeps its escape, parameter and UTF-8 progress in
// members, so a sequence may be split across calls. Finished characters go to put and finished CSI
// sequences to csi; both work on the same cursor and pending-wrap flag, and line_feed scrolls the
// grid. text and dump read the result back.
class vt_screen {
public:
    // Fills the right half of a double-width character. It lies above anything the UTF-8 decoder
    // can produce, so it never clashes with real text.
    static constexpr uint32_t WIDE_TAIL = 0xFFFFFFFF;

    vt_screen(int width, int height) : w_(width), h_(height), cells_(height, row_t(width, ' ')) {}

    int width() const { return w_; }
    int row() const { return row_; }
    int col() const { return col_; }
    // Counts the rows pushed off the top; their contents are not kept.
    int scrolled() const { return scrolled_; }

    void feed(const char *bytes, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            feed_byte(static_cast<uint8_t>(bytes[i]));
    }
    void feed(const std::string &s) { feed(s.data(), s.size()); }

    // Row r as UTF-8 without trailing spaces.
    std::string text(int r) const
    {
        std::string s;
        int last = w_ - 1;
        // Blank cells hold a space, so spaces that were printed at the end of a row are trimmed
        // just like untouched cells.
        while (last >= 0 && cells_[r][last] == ' ')
            last--;
        for (int c = 0; c <= last; c++) {
            uint32_t cp = cells_[r][c];
            // The left half already carries the character, so an index into the returned string is
            // not a column.
            if (cp == WIDE_TAIL)
                continue;
            append_utf8(s, cp);
        }
        return s;
    }

    // All rows from `from`, trailing empty rows dropped, joined by '\n'.
    std::string dump(int from = 0) const
    {
        std::vector<std::string> rows;
        for (int r = from; r < h_; r++)
            rows.push_back(text(r));
        // Empty rows between filled ones stay, as empty lines.
        while (!rows.empty() && rows.back().empty())
            rows.pop_back();
        std::string s;
        for (size_t i = 0; i < rows.size(); i++) {
            if (i)
                s += '\n';
            s += rows[i];
        }
        return s;
    }

    uint32_t cell(int r, int c) const { return cells_[r][c]; }

    static int cp_width(uint32_t cp)
    {
        // CJK ideographs and fullwidth forms take two cells; everything else counts as one.
        return ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xFF01 && cp <= 0xFF5E)) ? 2 : 1;
    }

private:
    using row_t = std::vector<uint32_t>;

    static void append_utf8(std::string &s, uint32_t cp)
    {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+4E2D, for example, becomes E4 B8 AD.
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    void line_feed()
    {
        // On the bottom row the cursor stays put and the content moves up instead. The column is
        // left to the caller.
        if (row_ == h_ - 1) {
            cells_.erase(cells_.begin());
            cells_.push_back(row_t(w_, ' '));
            scrolled_++;
        } else {
            row_++;
        }
    }

    void put(uint32_t cp)
    {
        int cw = cp_width(cp);
        // A wide character is not split: at width 10 and column 9, 9 + 2 > 10 moves it to the next
        // row.
        if (pending_wrap_ || col_ + cw > w_) {
            col_ = 0;
            line_feed();
            pending_wrap_ = false;
        }
        cells_[row_][col_] = cp;
        if (cw == 2)
            cells_[row_][col_ + 1] = WIDE_TAIL;
        // The wrap waits for the next character, so a line of exactly w_ cells followed by LF
        // moves down one row, not two.
        if (col_ + cw >= w_) {
            col_ = w_ - 1;
            pending_wrap_ = true;
        } else {
            col_ += cw;
        }
    }

    void csi(char final)
    {
        // A missing or zero count means 1. J reads params_ itself, because there 0 is a mode of
        // its own.
        int n = params_.empty() || params_[0] == 0 ? 1 : params_[0];
        pending_wrap_ = false;
        switch (final) {
        case 'A': row_ = row_ - n < 0 ? 0 : row_ - n; break;
        case 'B': row_ = row_ + n >= h_ ? h_ - 1 : row_ + n; break;
        case 'C': col_ = col_ + n >= w_ ? w_ - 1 : col_ + n; break;
        case 'D': col_ = col_ - n < 0 ? 0 : col_ - n; break;
        case 'G': col_ = n - 1 < w_ ? n - 1 : w_ - 1; break;
        case 'H': {
            // Positions are 1-based: parameters 5;10 give row_ 4 and col_ 9.
            int r = params_.size() > 0 && params_[0] ? params_[0] : 1;
            int c = params_.size() > 1 && params_[1] ? params_[1] : 1;
            row_ = r - 1 < h_ ? r - 1 : h_ - 1;
            col_ = c - 1 < w_ ? c - 1 : w_ - 1;
            break;
        }
        case 'J': {
            int mode = params_.empty() ? 0 : params_[0];
            // Erasing leaves the cursor where it is, in both modes.
            if (mode == 0) {
                for (int c = col_; c < w_; c++)
                    cells_[row_][c] = ' ';
                for (int r = row_ + 1; r < h_; r++)
                    cells_[r].assign(w_, ' ');
            } else if (mode == 2) {
                for (auto &r : cells_)
                    r.assign(w_, ' ');
            }
            break;
        }
        case 'K':
            for (int c = col_; c < w_; c++)
                cells_[row_][c] = ' ';
            break;
        default: break;
        }
    }

    void feed_byte(uint8_t b)
    {
        // C0 controls act even inside an escape sequence, as on a terminal.
        if (b < 0x20 && b != 0x1B) {
            // A control byte drops a half-decoded character but leaves esc_ alone, so an open
            // escape sequence continues afterwards.
            utf8_left_ = 0;
            if (b == '\r') {
                col_ = 0;
                pending_wrap_ = false;
            } else if (b == '\n') {
                col_ = 0;
                pending_wrap_ = false;
                line_feed();
            } else if (b == '\b') {
                if (col_ > 0)
                    col_--;
                pending_wrap_ = false;
            }
            return;
        }
        if (esc_ == 1) {
            // After ESC, a byte other than '[' is swallowed and text resumes.
            esc_ = b == '[' ? 2 : 0;
            params_.clear();
            cur_param_ = -1;
            return;
        }
        if (esc_ == 2) {
            if (b == 0x1B) {
                // A new ESC abandons the unfinished sequence.
                esc_ = 1;
            } else if (b >= '0' && b <= '9') {
                cur_param_ = (cur_param_ < 0 ? 0 : cur_param_) * 10 + (b - '0');
            } else if (b == ';') {
                // An empty parameter is stored as 0 to keep later ones in position: ";10" gives 0
                // and 10.
                params_.push_back(cur_param_ < 0 ? 0 : cur_param_);
                cur_param_ = -1;
            } else if (b == '?') {
                // private mode marker: ignored
            } else {
                // With no digits pending nothing is added, so a bare CSI J reaches csi with
                // params_ empty.
                if (cur_param_ >= 0)
                    params_.push_back(cur_param_);
                esc_ = 0;
                csi(static_cast<char>(b));
            }
            return;
        }
        if (utf8_left_ > 0 && (b & 0xC0) == 0x80) {
            // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
            utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
            if (--utf8_left_ == 0)
                put(utf8_cp_);
            return;
        }
        if (b == 0x1B) {
            esc_ = 1;
        } else if (b >= 0xC0 && b <= 0xDF) {
            utf8_cp_ = b & 0x1F;
            utf8_left_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            utf8_cp_ = b & 0x0F;
            utf8_left_ = 2;
        } else if (b >= 0xF0) {
            utf8_cp_ = b & 0x07;
            utf8_left_ = 3;
        } else if (b >= 0x20 && b < 0x7F) {
            utf8_left_ = 0;
            put(b);
        } else {
            // DEL and stray continuation bytes print nothing.
            utf8_left_ = 0;
        }
    }

    int w_, h_;
    std::vector<row_t> cells_;
    int row_ = 0, col_ = 0;
    bool pending_wrap_ = false;
    // 0 is plain text, 1 follows ESC, 2 is inside a CSI sequence.
    int esc_ = 0;
    std::vector<int> params_;
    // -1 means no digit seen yet, which differs from an explicit 0.
    int cur_param_ = -1;
    uint32_t utf8_cp_ = 0;
    int utf8_left_ = 0;
    int scrolled_ = 0;
};
