// The driver's pure pieces as tables: batch layout, segmentation, silence,
// prompt length, times, normalization and merging, and the program's
// writers and option readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpt2_tokenizer.h"
#include "model_maker.h"
#include "transcribe.h"
#include "whisper.h"

namespace {

using layout = std::vector<std::pair<int64_t, int64_t>>;

// Frames are hundredths of a second, so the batch count is n_frames / (100 * min_batch_duration),
// at least 1 and at most max_batch_size. With 119998 frames and 300 s that is 3 batches and a step
// of 39999: the cut at 39999 snaps to 39000 and the one at 79998 to 81000.
TEST(WhisperBatchLayout, Table) {
    struct row {
        int64_t n_frames;
        int min_batch_duration, max_batch_size;
        // Each pair is a start and an end in frames. A batch runs 500 frames past the start of the
        // next one, which gives the merge common words to match; the last ends with the recording.
        // When the step is below one 3000-frame window, as in the 1000-frame row, starts stay on
        // the plain step of 250.
        layout expected;
    } rows[] = {
        {5998, 300, 4, {{0, 5998}}},  // shorter than one batch
        {29999, 300, 4, {{0, 29999}}},
        // Batches start at the multiple of 3000 frames nearest to j * step.
        {119998, 300, 4, {{0, 39500}, {39000, 81500}, {81000, 119998}}},  // 20 minutes: step 39999
        {120000, 300, 4, {{0, 30500}, {30000, 60500}, {60000, 90500}, {90000, 120000}}},
        {299998, 300, 4, {{0, 75500}, {75000, 150500}, {150000, 225500}, {225000, 299998}}},
        {59998, 30, 4, {{0, 15500}, {15000, 30500}, {30000, 45500}, {45000, 59998}}},  // 10 minutes
        {11998, 30, 4, {{0, 3500}, {3000, 9500}, {9000, 11998}}},  // step 3999
        {299998, 300, 1, {{0, 299998}}},
        {0, 300, 4, {{0, 0}}},    // empty recording: done at once
        {-2, 300, 4, {{0, 0}}},   // shorter than one frame
        // Short batches: ends past the recording are clamped to it.
        {1000, 1, 4, {{0, 750}, {250, 1000}, {500, 1000}, {750, 1000}}},
    };
    for (const row& r : rows) {
        whisper_params p;
        whisper_params_init(&p);
        p.min_batch_duration = r.min_batch_duration;
        p.max_batch_size = r.max_batch_size;
        EXPECT_EQ(whisper_batch_layout(r.n_frames, &p), r.expected) << r.n_frames;
    }
}

// The check returns an error text, and an empty one means the parameters are accepted. Beams must
// be 2 to 16, the batch size and the shortest batch at least 1, and seek not negative.
TEST(WhisperParams, Check) {
    // Each rejected row differs from an accepted one in a single field, so a failure points at the
    // rule for that field.
    struct row {
        int n_beams, batch_size, min_batch_duration;
        int64_t seek;
        bool ok;
    } rows[] = {
        {5, 4, 300, 0, true},   {2, 1, 1, 0, true},     {16, 4, 300, 0, true},
        {1, 4, 300, 0, false},  {17, 4, 300, 0, false}, {0, 4, 300, 0, false},
        {5, 0, 300, 0, false},  {5, -1, 300, 0, false}, {5, 4, 0, 0, false},
        {5, 4, -5, 0, false},   {5, 4, 300, -1, false},
    };
    for (const row& r : rows) {
        whisper_params p;
        whisper_params_init(&p);
        p.n_beams = r.n_beams;
        p.max_batch_size = r.batch_size;
        p.min_batch_duration = r.min_batch_duration;
        p.seek = r.seek;
        EXPECT_EQ(whisper_params_check(&p).empty(), r.ok) << r.n_beams << " " << r.batch_size;
    }
    // The wording matters too: the job tests look for the same phrase when a job started with 1 or
    // 17 beams exits.
    whisper_params p;
    whisper_params_init(&p);
    p.n_beams = 1;
    EXPECT_NE(whisper_params_check(&p).find("between 2 and 16"), std::string::npos);
}

// A seek frame is worth 160 samples: 250 frames take 40000 off 960000 and leave 920000. A seek at
// or past the end leaves 0 rather than wrapping the unsigned result, and a negative seek counts as
// none.
TEST(WhisperSeek, AnalysedSamples) {
    // The row with the largest int64_t fails if the seek is multiplied by 160 without guarding
    // against overflow.
    struct row {
        uint64_t n;
        int64_t seek;
        uint64_t expected;
    } rows[] = {
        {960000, 0, 960000}, {960000, 250, 920000}, {960000, 6000, 0}, {960000, 7000, 0},
        {100, 1, 0},         {0, 5, 0},             {960000, -5, 960000},
        {960000, std::numeric_limits<int64_t>::max(), 0},
    };
    for (const row& r : rows) EXPECT_EQ(whisper_analysed_samples(r.n, r.seek), r.expected);
}

// A window is silent only if both tests agree: a high no-speech probability and a low score. With
// the default thresholds 0.6 is not yet high enough, while a score of exactly -1.0 is already low
// enough.
TEST(WhisperSilence, Table) {
    whisper_params p;
    whisper_params_init(&p);
    // Comparisons with NaN are false, and the rows require that to mean "not silent": a window
    // with a broken score keeps its text instead of being skipped.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        float no_speech, score;
        bool silent;
    } rows[] = {
        {0.9f, -1.5f, true}, {0.9f, -1.0f, true},  {0.6f, -1.5f, false}, {0.9f, -0.5f, false},
        {0.1f, -3.0f, false}, {nan, -3.0f, false}, {0.9f, nan, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(whisper_is_silent(r.no_speech, r.score, &p), r.silent) << r.no_speech << " " << r.score;
}

// The prompt takes at most half the context, rounded down, so 449 positions still give 224. A
// shorter history is used whole.
TEST(WhisperPrompt, Length) {
    EXPECT_EQ(whisper_prompt_length(10, 448), 10);
    EXPECT_EQ(whisper_prompt_length(300, 448), 224);
    EXPECT_EQ(whisper_prompt_length(300, 449), 224);
    EXPECT_EQ(whisper_prompt_length(0, 448), 0);
}

// Times are in hundredths of a second: 366100 is 3661 s, or 1 h 1 min 1 s. The hours field has at
// least two digits and grows when needed, so 100 hours must not be cut or wrapped.
TEST(WhisperTime, Format) {
    struct row {
        int32_t t;
        const char* text;
    } rows[] = {{366100, "[01:01:01.00]"}, {5, "[00:00:00.05]"}, {0, "[00:00:00.00]"},
                {5998, "[00:00:59.98]"},   {36000000, "[100:00:00.00]"}};
    for (const row& r : rows) {
        char buf[32];
        EXPECT_STREQ(whisper_format_time(buf, sizeof buf, r.t), r.text);
    }
}

// ---- Segmentation, on the test-model generator's Whisper vocabulary ----

struct vocab {
    text_tokenizer* tok;
    vocab() {
        int n = 0;
        const std::string v = mkmodel_vocab_text("whisper", &n);
        tok = tokenizer_load_mem(v.data(), v.size(), "whisper test vocabulary");
    }
    ~vocab() { tokenizer_free(tok); }
    // Timestamp tokens are consecutive ids 0.02 s apart, so 1.5 s is timestamp_begin_id + 75.
    // Rounding keeps a product that falls just under a whole number from giving the id before it.
    uint32_t ts(double seconds) const {
        return (uint32_t)(tok->timestamp_begin_id + (int)std::lround(seconds * 50));
    }
    // A piece that is not in the vocabulary comes back as -1 and turns into a huge unsigned id
    // here; callers cast back to a signed type to detect it.
    uint32_t id(const char* text) const { return (uint32_t)tokenizer_find_token(tok, text); }
};

// A segment by value, with its own copy of the text, so that results can be compared and kept
// after the batch's memory is freed.
struct seg {
    int64_t start, end;
    std::string text;
    bool operator==(const seg&) const = default;
};

// Lets gtest print readable segments when a comparison fails.
std::ostream& operator<<(std::ostream& os, const seg& s) {
    return os << "[" << s.start << "," << s.end << "]'" << s.text << "'";
}

std::vector<seg> segments_of(const whisper_batch& b) {
    std::vector<seg> out;
    for (int i = 0; i < b.n_segments; i++)
        out.push_back({b.segments[i].start, b.segments[i].end, b.segments[i].text});
    return out;
}

// Each text and the array itself are separate heap blocks. Resetting the batch afterwards leaves
// no pointer to freed memory behind.
void free_segments(whisper_batch* b) {
    for (int i = 0; i < b->n_segments; i++) free(b->segments[i].text);
    free(b->segments);
    *b = whisper_batch{};
}

// Timestamps are taken in twos, an opening and a closing one, and only text between them becomes a
// segment. The return value says how far the window moves: to a last timestamp left unpaired,
// otherwise the full 3000 frames.
TEST(WhisperSegmentation, Table) {
    vocab v;
    ASSERT_TRUE(v.tok);
    const uint32_t H = v.id("Hello"), W = v.id(" world"), T = v.id(" the");
    ASSERT_GT((int)H, 0);
    struct row {
        const char* name;
        std::vector<uint32_t> tokens;
        std::vector<seg> expected;
        // In "close opens the next", ts(1) is used up as the close of "Hello", so " world" lies
        // outside any pair and is dropped; ts(2) then opens a pair that never closes, giving 2 s,
        // or 200 frames. An unpaired timestamp at 0 gives 3000, since an advance of 0 would decode
        // the same window forever.
        int64_t advance;
    } rows[] = {
        {"no timestamps", {H, W}, {}, 3000},
        {"empty", {}, {}, 3000},
        {"one pair", {v.ts(0), H, W, v.ts(1.5)}, {{1000, 1150, "Hello world"}}, 3000},
        {"pairs in a row",
         {v.ts(0), H, v.ts(1), v.ts(1), W, v.ts(2.5)},
         {{1000, 1100, "Hello"}, {1100, 1250, " world"}},
         3000},
        {"close opens the next", {v.ts(0), H, v.ts(1), W, v.ts(2)}, {{1000, 1100, "Hello"}}, 200},
        {"tokens before the first timestamp dropped", {T, v.ts(2), H, v.ts(3)}, {{1200, 1300, "Hello"}}, 3000},
        {"unpaired last at 12 s", {v.ts(0), H, v.ts(1), v.ts(12)}, {{1000, 1100, "Hello"}}, 1200},
        {"unpaired last at 0", {v.ts(0)}, {}, 3000},
        {"open with text, no close", {v.ts(4), H, W}, {}, 400},
        {"open at 0 with text, no close", {v.ts(0), H, W}, {}, 3000},
        {"empty pair", {v.ts(1), v.ts(2)}, {}, 3000},
    };
    for (const row& r : rows) {
        whisper_batch b{};
        // A position other than 0 shows that segment times are absolute: ts(1.5) becomes 1000 +
        // 150.
        b.pos = 1000;
        // The recording's length of 100000 is far past every segment, so no clamping takes part in
        // this table.
        const int64_t adv = whisper_segment_tokens(&b, v.tok, r.tokens.data(), r.tokens.size(), 100000, 0);
        EXPECT_EQ(adv, r.advance) << r.name;
        EXPECT_EQ(segments_of(b), r.expected) << r.name;
        free_segments(&b);
    }
}

// Segments past the end of the recording (the window's last 30 s may lie
// in the silence after it): the end is clamped, a later start drops them.
TEST(WhisperSegmentation, EndOfTheRecording) {
    vocab v;
    ASSERT_TRUE(v.tok);
    const uint32_t H = v.id("Hello"), W = v.id(" world");
    struct row {
        const char* name;
        std::vector<uint32_t> tokens;
        // With 1008 frames an end at 1150 becomes 1008. A start equal to the length is dropped
        // too, as it would leave an empty segment. The advance depends on the tokens alone: 12 s
        // stays 1200 even where that passes the end.
        int64_t n_frames;
        std::vector<seg> expected;
        int64_t advance;
    } rows[] = {
        {"inside", {v.ts(0), H, v.ts(1.5)}, 1150, {{1000, 1150, "Hello"}}, 3000},
        {"end clamped", {v.ts(0), H, v.ts(1.5)}, 1008, {{1000, 1008, "Hello"}}, 3000},
        {"start at the end: dropped",
         {v.ts(0), H, v.ts(1), v.ts(1), W, v.ts(2.5)},
         1100,
         {{1000, 1100, "Hello"}},
         3000},
        {"start past the end: dropped", {v.ts(15), H, v.ts(19)}, 1098, {}, 3000},
        {"the advance is left alone", {v.ts(0), H, v.ts(1), v.ts(12)}, 1050, {{1000, 1050, "Hello"}}, 1200},
    };
    for (const row& r : rows) {
        whisper_batch b{};
        b.pos = 1000;
        EXPECT_EQ(whisper_segment_tokens(&b, v.tok, r.tokens.data(), r.tokens.size(), r.n_frames, 0), r.advance)
            << r.name;
        EXPECT_EQ(segments_of(b), r.expected) << r.name;
        free_segments(&b);
    }
}

// Byte-level tokens split characters: a timestamp inside one leaves valid
// UTF-8 in every segment.
TEST(WhisperSegmentation, SplitCharacters) {
    vocab v;
    ASSERT_TRUE(v.tok);
    struct row {
        const char* name;
        const char* script;  // tokens as the test-model generator finds them
        // With three bytes over three segments, the first two have nothing left once their bytes
        // are carried on, so they vanish and only 1200 to 1300 remains. When the character is
        // completed by text outside a pair, it is dropped whole and no U+FFFD is left.
        std::vector<seg> expected;
    } rows[] = {
        {"whole", "<|0.00|> caf\xC3\xA9<|1.00|>", {{1000, 1100, " caf\xC3\xA9"}}},
        {"split by a pair: goes where it ends",
         "<|0.00|> caf\xC3<|1.00|><|1.00|>\xA9 ok<|2.00|>",
         {{1000, 1100, " caf"}, {1100, 1200, "\xC3\xA9 ok"}}},
        {"a lead byte without its end",
         "<|0.00|> caf\xC3<|1.00|><|1.00|> ok<|2.00|>",
         {{1000, 1100, " caf\xEF\xBF\xBD"}, {1100, 1200, " ok"}}},
        {"ending in dropped text: dropped with it",
         "<|0.00|> caf\xC3<|1.00|>\xA9 ok<|2.00|>",
         {{1000, 1100, " caf"}}},
        {"a stray continuation byte", "<|0.00|>\xA9 ok<|1.00|>", {{1000, 1100, "\xEF\xBF\xBD ok"}}},
        {"three bytes over three segments",
         "<|0.00|>\xE6<|1.00|><|1.00|>\x97<|2.00|><|2.00|>\xA5 ok<|3.00|>",
         {{1200, 1300, "\xE6\x97\xA5 ok"}}},
        {"the text's last byte a lead", "<|0.00|> ok\xE6<|1.00|>", {{1000, 1100, " ok\xEF\xBF\xBD"}}},
    };
    int n_vocab = 0;
    const std::string vocab_text = mkmodel_vocab_text("whisper", &n_vocab);
    for (const row& r : rows) {
        std::string error;
        const std::vector<int32_t> ids = mkmodel_script_tokens(vocab_text, r.script, &error);
        ASSERT_EQ(error, "") << r.name;
        const std::vector<uint32_t> tokens(ids.begin(), ids.end());
        whisper_batch b{};
        b.pos = 1000;
        whisper_segment_tokens(&b, v.tok, tokens.data(), tokens.size(), 100000, 0);
        EXPECT_EQ(segments_of(b), r.expected) << r.name;
        // Checks validity separately from the table, so a mistake in a row's expected bytes cannot
        // hide invalid output.
        for (int i = 0; i < b.n_segments; i++)
            EXPECT_TRUE(utf8_is_valid(b.segments[i].text, strlen(b.segments[i].text))) << r.name;
        free_segments(&b);
    }
}

// -v prints the segments as they come; the model's control characters are
// escaped, so its text cannot drive the terminal.
TEST(WhisperSegmentation, VerboseEscapesControlCharacters) {
    vocab v;
    ASSERT_TRUE(v.tok);
    // The pieces spell ESC [2J, the terminal's clear-screen sequence, then other control
    // characters. C2 85 is U+0085, a control character in two bytes, while C3 A9 is a printable
    // letter: escaping has to work on characters, not bytes.
    std::vector<uint32_t> tokens = {v.ts(0)};
    for (const char* piece : {" a", "\x1B", "[", "2", "J", "\n", "\t", "\x7F", "\xC2", "\x85", "\xC3", "\xA9"})
        tokens.push_back(v.id(piece));
    tokens.push_back(v.ts(0.5));
    // A piece missing from the vocabulary would otherwise show up only as a confusing difference
    // in the output.
    for (uint32_t id : tokens) ASSERT_NE((int32_t)id, -1);
    whisper_batch b{};
    b.pos = 1000;
    testing::internal::CaptureStdout();
    whisper_segment_tokens(&b, v.tok, tokens.data(), tokens.size(), 100000, 1);
    // Of the two spaces before "a", one belongs to the line's layout and one to the segment's
    // text. The start is 10 s because the batch is at frame 1000.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[00:00:10.00] -> [00:00:10.50]  a\\x1b[2J\\n\\t\\x7f\\u0085\xC3\xA9\n");
    ASSERT_EQ(b.n_segments, 1);
    EXPECT_STREQ(b.segments[0].text, " a\x1B[2J\n\t\x7F\xC2\x85\xC3\xA9");  // the transcript keeps them
    free_segments(&b);
    // A backslash is not doubled, so the printed form is for reading and cannot be turned back
    // into the original text.
    EXPECT_EQ(whisper_printable("plain \xE6\x97\xA5 text\\"), "plain \xE6\x97\xA5 text\\");
}

// ---- Normalization and merging ----

std::u32string normalized(const char* text, std::vector<uint32_t>* offsets = nullptr) {
    u32_array cps, offs;
    const int n = whisper_normalize_text(&cps, &offs, text);
    std::u32string out;
    for (int i = 0; i < n; i++) out += (char32_t)cps.data[i];
    if (offsets) offsets->assign(offs.data, offs.data + offs.len);
    u32_array_free(&cps);
    u32_array_free(&offs);
    return out;
}

TEST(WhisperNormalize, Table) {
    // A run of spaces and punctuation becomes a single space, and a run at the end becomes
    // nothing, so "..." is empty. Case is kept here; it is the merge that ignores it.
    EXPECT_EQ(normalized(" Hello, world."), U" Hello world");
    EXPECT_EQ(normalized("Hello"), U"Hello");
    EXPECT_EQ(normalized("..."), U"");
    EXPECT_EQ(normalized(""), U"");
    EXPECT_EQ(normalized("\xC2\xABOui\xC2\xBB, dit-il\xE3\x80\x82"), U" Oui dit il");
    // An invalid byte becomes 0xFFFFFFFF, which no real character can equal. The literal is in two
    // parts because the hex escape would otherwise take in the "b" as another digit.
    EXPECT_EQ(normalized("a\xFF" "b"), std::u32string(U"a") + (char32_t)0xFFFFFFFF + U"b");
    std::vector<uint32_t> offs;
    EXPECT_EQ(normalized(" world. How", &offs), U" world How");
    // Offset 6, the full stop, is missing: the run ". " is represented by its last character, the
    // space at 7.
    EXPECT_EQ(offs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10}));
    // Without offsets.
    u32_array cps;
    EXPECT_EQ(whisper_normalize_text(&cps, nullptr, "x y"), 3);
    u32_array_free(&cps);
}

// Builds batches from plain tables and frees their segments at the end. A job pointed at b only
// borrows it, so the tests here never free such a job.
struct batches {
    std::vector<whisper_batch> b;
    explicit batches(const std::vector<std::vector<seg>>& in) : b(in.size()) {
        for (size_t k = 0; k < in.size(); k++) {
            b[k] = whisper_batch{};
            for (const seg& s : in[k]) whisper_batch_add_segment(&b[k], s.start, s.end, s.text.c_str());
        }
    }
    ~batches() {
        for (auto& x : b) free_segments(&x);
    }
    // Merging rewrites the batches in place, so the result is copied out afterwards and a second
    // call would start from merged data.
    std::vector<std::vector<seg>> merged() {
        whisper_merge_batches(b.data(), (int)b.size());
        std::vector<std::vector<seg>> out;
        for (auto& x : b) out.push_back(segments_of(x));
        return out;
    }
};

// At a seam, segments of the later batch that end by the earlier one's last end are dropped. The
// next one, if it starts before that end, is moved up to it and loses the leading words that
// repeat the earlier text. In the "front segments" row the end is 500: " x" and " y" go, and " b
// c" from 450 becomes " c" from 500.
TEST(WhisperMerge, Table) {
    using B = std::vector<std::vector<seg>>;
    struct row {
        const char* name;
        // In the "punctuation" row the match covers "world" and the cut falls at byte 7, after the
        // full stop, which leaves " How are you?". In "seams in order" the second seam works on
        // the result of the first. Overlaps inside one batch are left alone, and segments that
        // only touch, as in "no overlap", keep a repeated word.
        B in, expected;
    } rows[] = {
        {"overlapping words",
         {{{0, 500, " the quick brown fox"}}, {{300, 800, " brown fox jumps"}}},
         {{{0, 500, " the quick brown fox"}}, {{500, 800, " jumps"}}}},
        {"punctuation",
         {{{0, 500, " Hello, world."}}, {{400, 900, " world. How are you?"}}},
         {{{0, 500, " Hello, world."}}, {{500, 900, " How are you?"}}}},
        {"all of it already there",
         {{{0, 500, " the quick brown fox."}}, {{400, 900, " The quick brown fox."}}},
         {{{0, 500, " the quick brown fox."}}, {}}},
        {"only punctuation",
         {{{0, 500, " one"}}, {{400, 900, "..."}, {900, 950, " two"}}},
         {{{0, 500, " one"}}, {{900, 950, " two"}}}},
        {"no common words",
         {{{0, 500, " abc"}}, {{400, 900, " xy"}}},
         {{{0, 500, " abc"}}, {{500, 900, " xy"}}}},
        // Letters or spaces that line up by chance are no common words:
        // b keeps all of its text.
        {"spaces line up",
         {{{0, 500, " alpha"}}, {{400, 900, " zzz qqq"}}},
         {{{0, 500, " alpha"}}, {{500, 900, " zzz qqq"}}}},
        {"a few letters in place by chance",
         {{{0, 500, " Thank you very much."}}, {{400, 900, " So, let us begin with the budget."}}},
         {{{0, 500, " Thank you very much."}}, {{500, 900, " So, let us begin with the budget."}}}},
        {"only the leading space",
         {{{0, 500, " Hi."}}, {{400, 900, " Good morning everyone."}}},
         {{{0, 500, " Hi."}}, {{500, 900, " Good morning everyone."}}}},
        // A match must end where a word of b ends.
        {"a word of a begins a longer word of b",
         {{{0, 500, " and the"}}, {{400, 900, " then we left"}}},
         {{{0, 500, " and the"}}, {{500, 900, " then we left"}}}},
        {"a word repeated with another case",
         {{{0, 500, " let's go"}}, {{400, 900, " Go home"}}},
         {{{0, 500, " let's go"}}, {{500, 900, " home"}}}},
        {"no overlap",
         {{{0, 500, " alpha"}}, {{500, 900, " alpha"}}},
         {{{0, 500, " alpha"}}, {{500, 900, " alpha"}}}},
        {"front segments ending before the seam dropped",
         {{{0, 500, " a b"}}, {{100, 300, " x"}, {300, 500, " y"}, {450, 700, " b c"}}},
         {{{0, 500, " a b"}}, {{500, 700, " c"}}}},
        {"everything dropped",
         {{{0, 500, " a"}}, {{100, 300, " x"}}},
         {{{0, 500, " a"}}, {}}},
        {"an empty batch breaks both seams",
         {{{0, 500, " a b"}}, {}, {{400, 900, " a b c"}}},
         {{{0, 500, " a b"}}, {}, {{400, 900, " a b c"}}}},
        {"one batch", {{{0, 500, " a"}, {400, 600, " a"}}}, {{{0, 500, " a"}, {400, 600, " a"}}}},
        {"seams in order",
         {{{0, 500, " one two"}}, {{400, 1000, " two three"}}, {{900, 1500, " three four"}}},
         {{{0, 500, " one two"}}, {{500, 1000, " three"}}, {{1000, 1500, " four"}}}},
    };
    for (row& r : rows) {
        batches b(r.in);
        EXPECT_EQ(b.merged(), r.expected) << r.name;
    }
}

// Whatever a batch's segment holds, the flat copy that the writers get is
// valid UTF-8.
TEST(WhisperMerge, FlatCopyIsValidUtf8) {
    whisper_transcription job{};
    batches b({{{0, 100, " ok\xC3"}, {100, 200, "\xA9\xFF x"}}});
    job.batches = b.b.data();
    job.n_batches = 1;
    whisper_segment* out = nullptr;
    const int n = whisper_transcribe_get_segments(&job, &out);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(out[0].text, " ok\xEF\xBF\xBD");
    EXPECT_STREQ(out[1].text, "\xEF\xBF\xBD\xEF\xBF\xBD x");
    whisper_free_segments(out, n);
}

// Fetching the segments also merges the batches: " brown fox jumps" from 300 arrives as " jumps"
// from 500, and the two batches come out as one array.
TEST(WhisperMerge, FlatCopy) {
    whisper_transcription job{};
    batches b({{{0, 500, " the quick brown fox"}}, {{300, 800, " brown fox jumps"}, {800, 900, " over"}}});
    job.batches = b.b.data();
    job.n_batches = 2;
    whisper_segment* out = nullptr;
    const int n = whisper_transcribe_get_segments(&job, &out);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(out[1].text, " jumps");
    EXPECT_EQ(out[1].start, 500);
    EXPECT_EQ(out[2].end, 900);
    whisper_free_segments(out, n);
    job.n_batches = 0;
    // out still holds the array freed above, so the null check proves that a job without batches
    // overwrites it.
    EXPECT_EQ(whisper_transcribe_get_segments(&job, &out), 0);
    EXPECT_EQ(out, nullptr);
}

// ---- The program's pieces ----

TEST(TranscribeOptions, OutputFormat) {
    struct row {
        const char* file;
        const char* option;
        int format;
    } rows[] = {
        {"out.json", nullptr, TRANSCRIBE_JSON}, {"a.dbg", nullptr, TRANSCRIBE_DBG},
        {"a.txt", nullptr, TRANSCRIBE_TXT},     {"json", nullptr, TRANSCRIBE_TXT},
        {"a.txt", "json", TRANSCRIBE_JSON},     {"a.json", "txt", TRANSCRIBE_TXT},
        {"a.json", "dbg", TRANSCRIBE_DBG},      {"a.json", "srt", -1},
        {"a.json", "JSON", -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(transcribe_output_format(r.file, r.option), r.format) << r.file;
}

// Seconds become whole hundredths by rounding, and 12.5 goes to 12, so an exact half is not simply
// rounded up. The largest accepted row, 2147483640, is just below the int32_t limit of 2147483647.
TEST(TranscribeOptions, Seek) {
    struct row {
        const char* text;
        bool ok;
        int64_t value;
    } rows[] = {
        {"2.5", true, 250},  {"abc", false, 0},   {"0", true, 0},      {"0.125", true, 12},
        {"0.135", true, 14}, {"-1", false, 0},    {"inf", false, 0},   {"nan", false, 0},
        {"1e30", false, 0},  {"21474836.4", true, 2147483640},
        // Text that is no number, or more than one.
        {"", false, 0},      {"2.5s", false, 0},  {"1,5", false, 0},   {"3 4", false, 0},
    };
    for (const row& r : rows) {
        // No row expects -7, so a successful parse that forgets to store its value is caught even
        // where 0 is expected.
        int64_t v = -7;
        EXPECT_EQ(transcribe_parse_seek(r.text, &v), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
}

// Segment texts bring their own leading space, which is why the JSON's full text joins them
// without a separator. JSON times are seconds without trailing zeros: 150 becomes 1.5 and 366100
// becomes 3661.
TEST(TranscribeWriters, Formats) {
    char a[] = " Hello world", b[] = " again";
    whisper_segment segs[] = {{0, 150, a}, {150, 366100, b}};
    EXPECT_EQ(transcribe_format_text(segs, 2), " Hello world\n again\n");
    EXPECT_EQ(transcribe_format_listing(segs, 2),
              "[00:00:00.00] -> [00:00:01.50]  Hello world\n"
              "[00:00:01.50] -> [01:01:01.00]  again\n");
    EXPECT_EQ(transcribe_format_json(segs, 2, "en", 1234),
              R"({"text":" Hello world again","segments":[{"id":0,"start":0,"end":1.5,)"
              R"("text":" Hello world"},{"id":1,"start":1.5,"end":3661,"text":" again"}],)"
              R"("language":"en","duration":12.34})");
    EXPECT_EQ(transcribe_format_text(segs, 0), "");
    EXPECT_EQ(transcribe_format_listing(segs, 0), "");
    // Without segments the JSON is still a complete object with every key, while the other two
    // formats are empty.
    EXPECT_EQ(transcribe_format_json(segs, 0, "de", 0),
              R"({"text":"","segments":[],"language":"de","duration":0})");
}

// The arguments differ in unit: 6000 is hundredths of a second, the next three are milliseconds
// and the last is bytes, with 1 GB as 10^9. The factor is audio time over run time, 60 / 12 = 5.0.
TEST(TranscribeWriters, TimingLine) {
    EXPECT_EQ(transcribe_timing_line(6000, 12000, 250, 1500, 1234567890),
              "duration=60.00 s, transcribe_time=12.00 s, factor=5.0 [input=0.25 s cvt=1.50 s], "
              "max_memory=1.23 GB\n");
}

}  // namespace
