// Line editor: keys in, line / cursor / screen / finished text out.  The
// screen is checked through a VT screen model, so the tests see what a person
// would see, not escape bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "line_edit.h"
#include "vt_screen.h"

namespace {

// Connects the process-wide editor to a screen model and collects the finished texts in done. A
// test calls start() to begin a line, type() to feed it bytes, then compares line(), the cursor,
// the screen and done. The editor outlives each test, so both SetUp and TearDown reset it.
struct editor_fixture : ::testing::Test {
    // Owned by the fixture: start() replaces it and TearDown deletes it.
    vt_screen *screen = nullptr;
    // Static because the width callback takes no opaque pointer, so width_source() has no fixture
    // to read from.
    static inline int width = 80;
    std::vector<std::string> done;

    static void sink(const char *bytes, int len, void *opaque)
    {
        static_cast<vt_screen *>(opaque)->feed(bytes, len);
    }
    static int width_source() { return width; }
    // Storing into a std::string copies the text, which is needed because the editor frees it
    // after the call.
    static void on_done(void *opaque, const char *text)
    {
        static_cast<editor_fixture *>(opaque)->done.push_back(text);
    }

    // The sink and the width source are set before line_edit_begin, which consults the width and
    // draws the prompt. Every call gives a blank screen and a new line but leaves the history and
    // done alone, which is how the history tests build up several entries.
    void start(int w = 80, const char *prompt = "> ", int hidden = 0, int multiline = 0)
    {
        width = w;
        delete screen;
        screen = new vt_screen(w, 400);
        console_set_sink(sink, screen);
        line_edit_set_width_source(width_source);
        line_edit_begin(prompt, hidden, multiline, on_done, this);
    }
    // Also called by hand between the cases of a table, so it must work on a fixture already in
    // use. It leaves the screen to start().
    void SetUp() override
    {
        line_edit_reset();
        done.clear();
    }
    // The sink is detached before the screen is deleted, since the sink's opaque pointer is that
    // screen.
    void TearDown() override
    {
        console_set_sink(nullptr, nullptr);
        line_edit_set_width_source(nullptr);
        line_edit_set_complete_func(nullptr);
        line_edit_reset();
        delete screen;
    }
    void type(const std::string &bytes)
    {
        // Iterating as unsigned char keeps bytes from 0x80 up positive: 0xC3 reaches the editor as
        // 195, not as -61 where char is signed.
        for (unsigned char b : bytes)
            line_edit_feed_byte(b);
    }
    // Encodes the edited code points back to UTF-8 so that tests can compare with plain strings.
    // The longest form written is three bytes, so a test using it must keep its line at or below
    // U+FFFF.
    std::string line() const
    {
        const uint32_t *cps;
        int n = line_edit_get_line(&cps);
        std::string s;
        for (int i = 0; i < n; i++) {
            uint32_t c = cps[i];
            if (c < 0x80) {
                s += static_cast<char>(c);
            } else if (c < 0x800) {
                s += static_cast<char>(0xC0 | (c >> 6));
                s += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                // For example U+4E2D gives 0xE4, then 0xB8, then 0xAD.
                s += static_cast<char>(0xE0 | (c >> 12));
                s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                s += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return s;
    }
};

// These are std::string objects so that the tables can join them to literals with +.
const std::string LEFT = "\x1b[D", RIGHT = "\x1b[C", UP = "\x1b[A", DOWN = "\x1b[B";

// The keys are typed into an empty line. The cursor counts code points, not bytes: the five bytes
// of the two-byte UTF-8 case end at cursor 3.
struct key_case {
    const char *name;
    std::string keys;
    std::string line;
    int cursor;
};

using keys_test = editor_fixture;

TEST_F(keys_test, EditingKeysGiveTheExpectedLineAndCursor)
{
    // Some literals are split, as in "\x1c" "b", because a hex escape would otherwise take the
    // following b as another digit. In the mid-line Ctrl-W case six Lefts move the cursor from 13
    // to 7, just after "two"; deleting that word leaves both spaces and the cursor at 4.
    const key_case cases[] = {
        {"insert", "abc", "abc", 3},
        {"insert mid-line", "abc" + LEFT + LEFT + "X", "aXbc", 2},
        {"right stops at end", "ab" + RIGHT + RIGHT, "ab", 2},
        {"left stops at start", "ab" + LEFT + LEFT + LEFT + "X", "Xab", 1},
        {"ctrl-a", "abc\x01X", "Xabc", 1},
        {"csi H", "abc\x1b[HX", "Xabc", 1},
        {"csi 1~", "abc\x1b[1~X", "Xabc", 1},
        {"8-bit csi H", "abc\x9bHX", "Xabc", 1},
        {"ctrl-e", "abc\x01\x05X", "abcX", 4},
        {"csi F", "abc\x01\x1b[FX", "abcX", 4},
        {"csi 4~", "abc\x01\x1b[4~X", "abcX", 4},
        {"delete csi 3~", "abc" + LEFT + LEFT + "\x1b[3~", "ac", 1},
        {"delete at end does nothing", "abc\x1b[3~", "abc", 3},
        {"ctrl-d under cursor", "abc\x01\x04", "bc", 0},
        {"ctrl-d on empty line", "\x04", "", 0},
        {"backspace 127", "abc\x7f", "ab", 2},
        {"backspace 8 mid-line", "abc" + LEFT + "\x08", "ac", 1},
        {"backspace at start", "abc\x01\x7f", "abc", 0},
        {"ctrl-k", "abcd" + LEFT + LEFT + "\x0b", "ab", 2},
        {"ctrl-u", "abcd" + LEFT + "\x15", "", 0},
        {"ctrl-w word", "foo bar\x17", "foo ", 4},
        {"ctrl-w spaces then word", "foo bar  \x17", "foo ", 4},
        {"ctrl-w leading space goes too", " word\x17", "", 0},
        {"ctrl-w single char", "a\x17", "", 0},
        {"ctrl-w mid-line", "one two three" + LEFT + LEFT + LEFT + LEFT + LEFT + LEFT + "\x17",
         "one  three", 4},
        {"ctrl-w at start", "ab\x01\x17", "ab", 0},
        {"modified key: ';' ends the sequence", "ab\x1b[1;5C", "ab5C", 4},
        {"unknown escape dropped", "a\x1bxb", "ab", 2},
        {"other controls ignored", "a\x02\x07\x1a\x1c" "b", "ab", 2},
        {"utf-8 two bytes", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 3},
        {"utf-8 three bytes", "\xe4\xb8\xad", "\xe4\xb8\xad", 1},
        {"invalid utf-8 keeps the ascii byte", "\xe4" "A", "A", 1},
        // Only a character's shortest form types it: overlong forms,
        // surrogates and values past U+10FFFF become U+FFFD.
        {"overlong 2-byte '/'", "\xc0\xafq", "\xef\xbf\xbdq", 2},
        {"overlong 3-byte '/'", "\xe0\x80\xafsize", "\xef\xbf\xbdsize", 5},
        {"overlong 4-byte '/'", "\xf0\x80\x80\xafq", "\xef\xbf\xbdq", 2},
        {"overlong 2-byte U+007F", "\xc1\xbf", "\xef\xbf\xbd", 1},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd", 1},
        {"past U+10FFFF", "\xf4\x90\x80\x80" "a", "\xef\xbf\xbd" "a", 2},
        {"shortest forms at the edges", "\xc2\x80\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80",
         "\xc2\x80\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80", 4},
        {"csi with digits then unknown final", "ab\x1b[12Zc", "abc", 3},
        // Numbers saturate: 2^32 + 3 must not act as 3 (delete), nor any
        // longer number as anything but a large one.
        {"csi number past 32 bits", "ab" + LEFT + "\x1b[4294967299~", "ab", 1},
        {"csi long number", "ab" + LEFT + "\x1b[99999999999999999999~", "ab", 1},
        {"csi long number then 1~ still works", "ab\x1b[99999999999~\x1b[1~X", "Xab", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start();
        type(c.keys);
        EXPECT_EQ(line(), c.line);
        EXPECT_EQ(line_edit_get_cursor(), c.cursor);
        // No case contains an accepting key, so the callback must not have run, not even for
        // Ctrl-D on an empty line.
        EXPECT_TRUE(done.empty());
    }
}

TEST_F(keys_test, LineHoldsAtMost4095CharactersAlsoMidLine)
{
    start();
    type(std::string(4100, 'x'));
    EXPECT_EQ(line().size(), 4095u);
    // Two Lefts put the cursor at 4093, and a full line must refuse both letters there rather than
    // push out its tail.
    type(LEFT + LEFT + "yy");
    EXPECT_EQ(line().size(), 4095u);
    EXPECT_EQ(line().find('y'), std::string::npos);
    // Backspace removes the character at index 4092 and frees one slot, so this y is accepted and
    // lands at that index.
    type("\x7f" "y");
    EXPECT_EQ(line().size(), 4095u);
    EXPECT_EQ(line()[4092], 'y');
}

TEST_F(keys_test, EnterAndEscCrAcceptTheLine)
{
    for (const char *enter : {"\r", "\n", "\x1b\r"}) {
        // The reset empties done, so the size check below counts this accepting key alone.
        SetUp();
        start();
        type(std::string("hello") + enter);
        ASSERT_EQ(done.size(), 1u) << enter;
        EXPECT_EQ(done[0], "hello");
        EXPECT_EQ(line(), "");
    }
}

// Independent layout of prompt + line on a terminal of `w` columns: the cell
// of each character and of the end position.
struct layout {
    std::vector<std::pair<int, int>> pos; // size n + 1
};

layout lay_out(int w, int prompt_len, const std::vector<uint32_t> &cps, bool hidden)
{
    layout l;
    // The prompt starts at row 0, column 0 and is taken as one column per byte.
    int row = prompt_len / w, col = prompt_len % w;
    for (size_t i = 0; i < cps.size(); i++) {
        // A hidden character is drawn as one star, whatever its own width.
        int cw = hidden ? 1 : vt_screen::cp_width(cps[i]);
        // A wide character is not split across rows. At width 10 and column 9, 9 + 2 exceeds 10,
        // so it starts the next row and leaves column 9 as padding.
        if (col + cw > w) {
            row++;
            col = 0;
        }
        l.pos.push_back({row, col});
        col += cw;
        // A row that fills up moves the position on at once, so no stored column equals w. At
        // width 80 a 2-column prompt and 78 letters end at row 1, column 0.
        if (col == w) {
            row++;
            col = 0;
        }
    }
    l.pos.push_back({row, col});
    return l;
}

// Compares the screen and its cursor with the layout computed from the editor's own line. A failed
// ASSERT returns only from this helper, so a caller that loops has to test HasFatalFailure itself.
void check_screen(const vt_screen &s, int w, const std::string &prompt, bool hidden)
{
    const uint32_t *cps;
    int n = line_edit_get_line(&cps);
    std::vector<uint32_t> v(cps, cps + n);
    layout l = lay_out(w, static_cast<int>(prompt.size()), v, hidden);
    for (int i = 0; i < n; i++) {
        auto [r, c] = l.pos[i];
        ASSERT_EQ(s.cell(r, c), hidden ? '*' : v[i]) << "char " << i << " at " << r << "," << c;
    }
    // Nothing after the line.
    auto [er, ec] = l.pos[n];
    // Looks for leftovers of a longer, earlier line on the rest of the end row and on the row
    // below it. Padding in front of a wide character is not examined.
    for (int c = ec; c < w; c++)
        ASSERT_EQ(s.cell(er, c), ' ') << "stale cell at " << er << "," << c;
    ASSERT_EQ(s.text(er + 1), "");
    // The cursor may stand after the last character, which is why pos has an entry for the end
    // position.
    auto [cr, cc] = l.pos[line_edit_get_cursor()];
    ASSERT_EQ(s.row(), cr) << "cursor row";
    ASSERT_EQ(s.col(), cc) << "cursor column";
}

using screen_test = editor_fixture;

TEST_F(screen_test, RandomEditingKeepsScreenEqualToLineAtSeveralWidths)
{
    // The six characters that can be typed must stay first, because the biased draw below picks an
    // index from 0 to 5. LEFT is listed twice to make it twice as likely, so that more edits
    // happen in mid-line.
    const std::vector<std::string> keys = {
        "a", "b", " ", "\xe4\xb8\xad", "\xef\xbc\x81", "\xc3\xa9", LEFT, LEFT, RIGHT,
        "\x01", "\x05", "\x7f", "\x1b[3~", "\x17", "\x0b", "\x04"};
    // At the odd widths the prompt leaves an odd number of columns, so even a run of wide
    // characters alone meets the padding case: at 11, four of them reach column 10 and the fifth
    // must wrap.
    for (int w : {80, 60, 23, 11}) {
        for (int hidden = 0; hidden < 2; hidden++) {
            SCOPED_TRACE("width " + std::to_string(w) + (hidden ? " hidden" : ""));
            SetUp();
            start(w, "> ", hidden);
            // The seed depends only on the width and the hidden flag, so a failing run repeats
            // exactly.
            std::mt19937 rng(w * 7 + hidden);
            for (int step = 0; step < 3000; step++) {
                // Mostly typing, so lines grow over several rows.
                int k = rng() % 100 < 55 ? static_cast<int>(rng() % 6) : static_cast<int>(rng() % keys.size());
                type(keys[k]);
                // Counts UTF-8 bytes. Clearing here keeps the line within the screen model: 600
                // narrow characters at width 11 take about 55 rows.
                if (line().size() > 600)
                    type("\x15");
                check_screen(*screen, w, "> ", hidden);
                // Stops at the first mismatch; otherwise the remaining steps would repeat the same
                // failure.
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST_F(screen_test, ExactlyFullRowPutsCursorOnNextRow)
{
    start(80);
    // 2 prompt columns and 78 letters fill the row exactly, and the cursor must not wait in the
    // last column.
    type(std::string(78, 'x'));
    EXPECT_EQ(screen->row(), 1);
    EXPECT_EQ(screen->col(), 0);
    EXPECT_EQ(screen->text(0), "> " + std::string(78, 'x'));
}

TEST_F(screen_test, WideCharacterAtRowEndMovesToNextRowAndCursorCrossesPadding)
{
    start(10);
    type("abcdefg");              // columns 2..8
    type("\xe4\xb8\xad");         // would straddle columns 9-10
    EXPECT_EQ(screen->text(0), "> abcdefg");
    EXPECT_EQ(screen->text(1), "\xe4\xb8\xad");
    EXPECT_EQ(screen->row(), 1);
    EXPECT_EQ(screen->col(), 2);
    type(LEFT);
    EXPECT_EQ(screen->row(), 1);
    EXPECT_EQ(screen->col(), 0);
    // From the start of row 1 the cursor goes to the g at column 8, skipping the padding at column
    // 9. Ctrl-E below crosses it the other way.
    type(LEFT);
    EXPECT_EQ(screen->row(), 0);
    EXPECT_EQ(screen->col(), 8);
    type("\x05");
    EXPECT_EQ(screen->row(), 1);
    EXPECT_EQ(screen->col(), 2);
}

TEST_F(screen_test, UsesTheWidthItIsGiven)
{
    start(40);
    type(std::string(50, 'y'));
    // 38 letters fit beside the prompt in 40 columns, and the other 12 go to the next row.
    EXPECT_EQ(screen->text(0), "> " + std::string(38, 'y'));
    EXPECT_EQ(screen->text(1), std::string(12, 'y'));
}

using history_test = editor_fixture;

TEST_F(history_test, RecallBrowsesAndAcceptingMovesEntryToNewest)
{
    start();
    type("one\r");
    start();
    type("two\r");
    start();
    type("three\r");
    start();
    // Recall replaces the unfinished text, and moving down again does not bring it back.
    type("typed" + UP);
    EXPECT_EQ(line(), "three");
    type(UP + UP);
    EXPECT_EQ(line(), "one");
    type(UP); // at the oldest: nothing
    EXPECT_EQ(line(), "one");
    type(DOWN);
    EXPECT_EQ(line(), "two");
    // The first Down reaches "three"; the second finds no newer entry and leaves the line as it
    // is.
    type(DOWN + DOWN); // past the newest: line kept, browsing ends
    EXPECT_EQ(line(), "three");
    EXPECT_EQ(line_edit_get_cursor(), 5);
    type(DOWN);
    EXPECT_EQ(line(), "three");
    // Recall "one" and accept it: still three entries, "one" newest.
    start();
    type(UP + UP + UP + "\r");
    EXPECT_EQ(done.back(), "one");
    // Slots run from oldest to newest. The accepted "one" leaves slot 0 and the others move down,
    // so no duplicate appears. Unfilled slots and indexes outside 0 to 63 give nullptr.
    EXPECT_STREQ(line_edit_history_entry(0), "two");
    EXPECT_STREQ(line_edit_history_entry(1), "three");
    EXPECT_STREQ(line_edit_history_entry(2), "one");
    EXPECT_EQ(line_edit_history_entry(3), nullptr);
    EXPECT_EQ(line_edit_history_entry(-1), nullptr);
    EXPECT_EQ(line_edit_history_entry(64), nullptr);
}

TEST_F(history_test, SixtyFifthLineDropsTheOldestAndEmptyLinesAreNotKept)
{
    for (int i = 0; i < 65; i++) {
        start();
        type("line " + std::to_string(i) + "\r");
    }
    start();
    type("\r");
    EXPECT_STREQ(line_edit_history_entry(0), "line 1");
    EXPECT_STREQ(line_edit_history_entry(63), "line 64");
    start();
    type(UP);
    EXPECT_EQ(line(), "line 64");
    type(DOWN); // at slot 63: nothing
    EXPECT_EQ(line(), "line 64");
}

TEST_F(history_test, EmptyHistoryUpDoesNothing)
{
    start();
    type("abc" + UP);
    EXPECT_EQ(line(), "abc");
}

using multiline_test = editor_fixture;

TEST_F(multiline_test, EnterEndsLinesAndEscCrFinishesTheText)
{
    start(80, "> ", 0, 1);
    // Each Enter ends a row of the entry, and only Esc CR runs the callback, once, with the rows
    // joined by line feeds. The empty middle row shows up as two line feeds in the text but gets
    // no history slot.
    type("first\r\rthird\x1b\r");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], "first\n\nthird");
    EXPECT_STREQ(line_edit_history_entry(0), "first");
    EXPECT_STREQ(line_edit_history_entry(1), "third");
    EXPECT_EQ(line_edit_history_entry(2), nullptr);
    EXPECT_EQ(screen->text(0), "> first");
    EXPECT_EQ(screen->text(1), "");
    // Continuation rows carry no prompt, so the text begins at column 0.
    EXPECT_EQ(screen->text(2), "third");
    // An empty last line leaves a trailing newline.
    start(80, "> ", 0, 1);
    type("x\r\x1b\r");
    EXPECT_EQ(done.back(), "x\n");
}

TEST_F(multiline_test, HiddenLineShowsStarsAndIsNotKept)
{
    start(80, "pw: ", 1, 0);
    type("secret");
    EXPECT_EQ(screen->text(0), "pw: ******");
    type("\r");
    // The stars exist only on the screen; the callback receives the real text.
    EXPECT_EQ(done.back(), "secret");
    EXPECT_EQ(line_edit_history_entry(0), nullptr);
}

// Global because the completion callback has no opaque pointer through which to reach a fixture.
std::vector<std::string> g_candidates;
// Ignores the text before the cursor and offers the whole list, so each test decides what Tab
// finds.
void test_complete(const char *)
{
    for (const auto &c : g_candidates)
        line_edit_add_candidate(c.c_str());
}

using completion_test = editor_fixture;

TEST_F(completion_test, OneCandidateIsInsertedWithASpaceSeveralAreListed)
{
    line_edit_set_complete_func(test_complete);
    g_candidates = {"hello"};
    start();
    type("\t");
    EXPECT_EQ(line(), "hello ");
    g_candidates = {"dir/"};
    start();
    type("\t");
    // A candidate ending in a slash gets no space after it, so the path can be typed further.
    EXPECT_EQ(line(), "dir/");
    g_candidates = {};
    start();
    type("ab\t");
    EXPECT_EQ(line(), "ab");

    g_candidates = {"alpha", "alphabet", "alpine"};
    start();
    type("\t");
    // "alp" is the longest beginning that all three candidates share.
    EXPECT_EQ(line(), "alp");
    EXPECT_EQ(screen->text(0), ">");
    // Each column is as wide as the longest candidate plus two: 8 + 2 = 10, so "alpha" is followed
    // by five spaces.
    EXPECT_EQ(screen->text(1), "alpha     alphabet  alpine");
    EXPECT_EQ(screen->text(2), "> alp");
    EXPECT_EQ(screen->row(), 2);
    // The prompt and line are drawn again below the list, with the cursor after 2 prompt columns
    // and 3 letters.
    EXPECT_EQ(screen->col(), 5);
}

} // namespace
