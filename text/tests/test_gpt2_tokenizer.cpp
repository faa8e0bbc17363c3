// Vocabulary loading, word splitting, byte-level BPE, SentencePiece encoding
// and special tokens, on small hand-made vocabularies.
#include "gpt2_tokenizer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "json.h"
#include "test_tokenizer_util.h"

namespace {

using namespace tokenizer_test;

// ---------------------------------------------------------------------------
// Loader errors: every message, exactly.

struct load_case {
    // The whole vocabulary as text: a JSON header line, then one token per line. It is passed with
    // its size, so nothing depends on a terminating zero.
    std::string data;
    // Compared for equality, not searched for, so a change in punctuation or in the file name
    // prefix fails the case.
    std::string message;
};

// Each case is a vocabulary with one thing wrong. It goes through tokenizer_try_load_mem, which
// must return null and fill in the message. The name v.txt is only a label handed to the loader;
// no such file is opened.
TEST(TokenizerLoad, ErrorTable)
{
    // The header ends with a line feed; without one it counts as no header, as the third case
    // shows. Line numbers in messages start at 1 with the first line after the header.
    const std::string gpt2 = "{\"type\":\"gpt2\"}\n";
    const std::string spm = "{\"type\":\"spm_bpe\"}\n";
    const std::string uni = "{\"type\":\"spm_unigram\"}\n";
    const std::string specials = "<s>\tspecial\n</s>\tspecial\n";
    // The order of checks matters where a vocabulary has several faults. The one with the single
    // line "a" lacks </s> and also most byte tokens, and </s> is reported. The length and token
    // lookup messages carry no file name. spm_bpe requires <s>, while spm_unigram does not: with
    // only </s> it goes on to ask for <unk>.
    std::vector<load_case> cases = {
        {"", "v.txt: missing JSON header"},
        {" {\"type\":\"gpt2\"}\n", "v.txt: missing JSON header"},
        {"{\"type\":\"gpt2\"}", "v.txt: missing JSON header"},
        {"{\"type\":1}\n", "v.txt: type: string expected"},
        {"{}\n", "v.txt: type: string expected"},
        {"{\"type\":\"Llama\"}\n", "v.txt: unknown tokenizer type: 'Llama'"},
        {"{\"type\":\"gpt2\",\"normalize\":1}\n", "v.txt: normalize: boolean expected"},
        {"{\"type\":\"gpt2\",\"languages\":3}\n", "v.txt: languages: array expected"},
        {"{\"type\":\"gpt2\",\"languages\":[[1,\"en\",\"a\",\"b\"],5]}\n", "v.txt: languages[1]: array expected"},
        {"{\"type\":\"gpt2\",\"languages\":[[1,\"en\",\"a\"]]}\n", "v.txt: languages[0]: too few elements"},
        {"{\"type\":\"gpt2\",\"languages\":[[1,\"en\",2,\"b\"]]}\n", "v.txt: languages[0]: invalid syntax"},
        {"{\"type\":\"gpt2\",\"prompt_format\":\"chat\"}\n", "v.txt: prompt_format: invalid enumeration value"},
        {"{\"type\":\"gpt2\",\"prompt_format\":2}\n", "v.txt: prompt_format: string expected"},
        {"{\"type\":\"gpt2\",\"word_split_algo\":\"clip\"}\n", "v.txt: word_split_algo: invalid enumeration value"},
        // GPT-2 lines
        {gpt2 + "ab\\\n", "v.txt:1: invalid escape"},
        {gpt2 + "a\\q\n", "v.txt:1: invalid escape"},
        {gpt2 + "ok\nab\tspecial2\n", "v.txt:2: invalid word syntax"},
        {gpt2 + "ab\t1x\n", "v.txt:1: invalid word syntax"},
        {gpt2 + std::string(1023, 'x') + "\n", "Line too long"},
        {gpt2 + "a\n", "Token '</s>' not found"},
        // SentencePiece lines
        {spm + "<0x0A> -5\n", "v.txt:1:invalid byte piece syntax"},
        {spm + "<0x0A>-5\n", "v.txt:1:invalid byte piece syntax"},
        {spm + "abc\n", "v.txt:1: invalid word syntax"},
        {spm + std::string(1025, 'x') + "\t0\n", "v.txt:1: word too long"},
        {spm + std::string(4095, 'x') + "\n", "Line too long"},
        {spm + "</s>\t0\n", "Token '<s>' not found"},
        {spm + "<s>\t0\n", "Token '</s>' not found"},
        {uni + "<s>\t0\n", "Token '</s>' not found"},
        {"{\"type\":\"m2m100\"}\n</s>\t0\n", "Token '<unk>' not found"},
        // Vocabularies that cannot encode every text.
        {gpt2 + "</s>\n", "v.txt: no token for the byte 0x00"},
        {"{\"type\":\"falcon\"}\n</s>\n", "v.txt: no token for the byte 0x20"},
        {"{\"type\":\"spm_bpe\",\"normalize\":true}\n<s>\t0\n</s>\t0\n", "Token '<unk>' not found"},
        {spm + "<s>\t0\n</s>\t0\n", "Token '<unk>' not found"},  // no byte pieces either
        {uni + "</s>\t0\n", "Token '<unk>' not found"},
        {spm + "<unk>\t0\n<s>\t0\n</s>\t0\n<0x00>\t0\n<0x01>\t0\n",
         "v.txt: byte pieces <0x00> to <0xFF> must be 256 consecutive pieces"},
    };
    // The parser's own message for a malformed header.
    json_value bad = json_parse("{\"type\":}");
    // Without a parse error there would be no message to build the expected text from. Taking the
    // text from the parser keeps this case independent of its wording.
    ASSERT_TRUE(json_is_error(bad));
    // The message is copied into a std::string here, before json_free releases the value it came
    // from.
    cases.push_back({"{\"type\":}\n", std::string("v.txt: ") + json_error_message(bad)});
    json_free(bad);
    // Whisper ids are required, in field order.
    std::string whisper = "{\"type\":\"whisper\"}\n" + byte_lines() + "<|endoftext|>\tspecial\n";
    // The order has to match the order in which the loader looks the names up, because only the
    // first absent name is reported.
    const char* wnames[] = {"<|startoftranscript|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>",
                            "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>", "<|0.00|>"};
    // The case is added before the name is. The first vocabulary has none of these names and must
    // fail on <|startoftranscript|>; the second has that one and must fail on <|translate|>, and
    // so on.
    for (const char* n : wnames) {
        cases.push_back({whisper, std::string("Token '") + n + "' not found"});
        whisper += std::string(n) + "\tspecial\n";
    }
    // Language ids must name tokens.
    cases.push_back({"{\"type\":\"gpt2\",\"languages\":[[0,\"en\",\"a\",\"b\"],[300,\"de\",\"a\",\"b\"]]}\n" +
                         byte_lines() + "</s>\n",
                     "v.txt: languages[1]: token id 300 out of range"});
    // A negative id must be refused as such and not wrap around to a large unsigned index.
    cases.push_back({"{\"type\":\"gpt2\",\"languages\":[[-1,\"en\",\"a\",\"b\"]]}\n" + byte_lines() + "</s>\n",
                     "v.txt: languages[0]: token id -1 out of range"});
    // 4294967552 is 2^32 + 256. Cut to 32 bits it would become 256, the valid id of </s>, so the
    // range check has to come before any narrowing.
    cases.push_back({"{\"type\":\"gpt2\",\"languages\":[[4294967552,\"en\",\"a\",\"b\"]]}\n" + byte_lines() + "</s>\n",
                     "v.txt: languages[0]: token id 4294967552 out of range"});

    // A language naming a one-byte token would leave some text unencodable.
    cases.push_back({"{\"type\":\"gpt2\",\"languages\":[[65,\"en\",\"a\",\"b\"]]}\n" + byte_lines() + "</s>\n",
                     "v.txt: no token for the byte 0x41"});
    // All 256 byte pieces in ascending order, the only arrangement accepted as a full set. After
    // <unk>, <s> and </s> with ids 0 to 2, <0x00> gets id 3 and <0x01> id 4, the id that the
    // language entry below names.
    std::string byte_pieces;
    for (int b = 0; b < 256; b++) {
        char hex[16];
        snprintf(hex, sizeof hex, "<0x%02X>\t0\n", b);
        byte_pieces += hex;
    }
    cases.push_back({"{\"type\":\"spm_bpe\",\"languages\":[[4,\"en\",\"a\",\"b\"]]}\n<unk>\t0\n<s>\t0\n</s>\t0\n" +
                         byte_pieces,
                     "v.txt: byte piece <0x01> is a special token"});

    // Runs after all cases have been collected, so the generated ones get the same checks as the
    // table.
    for (const load_case& c : cases) {
        std::string err;
        text_tokenizer* t = tokenizer_try_load_mem(c.data.data(), c.data.size(), "v.txt", &err);
        // Some inputs are thousands of bytes long; the first 80 are enough to tell which case
        // failed.
        EXPECT_EQ(t, nullptr) << c.data.substr(0, 80);
        EXPECT_EQ(err, c.message) << c.data.substr(0, 80);
        // Null on the expected path, so tokenizer_free has to accept null. It only has work to do
        // if a load succeeded against expectation.
        tokenizer_free(t);
    }
}

// The loaders without "try" have no error return: they print the message to stderr and exit with
// status 1. Each call therefore runs in a child process.
TEST(TokenizerLoad, ErrorsEndTheProgram)
{
    // In this style the child starts the test binary afresh and runs only this test, instead of
    // continuing from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string d = "no header";
    // The pattern is matched against stderr. Anchored at both ends, it also proves that nothing
    // else is printed and that the message ends with one line feed.
    EXPECT_EXIT(tokenizer_load_mem(d.data(), d.size(), "v.txt"), testing::ExitedWithCode(1),
                "^v.txt: missing JSON header\n$");
    std::string l = "{\"type\":\"gpt2\"}\n" + std::string(2000, 'x');
    EXPECT_EXIT(tokenizer_load_mem(l.data(), l.size(), "v.txt"), testing::ExitedWithCode(1), "^Line too long\n$");
    // Here the text after the path is the system's own message for a file that does not exist.
    EXPECT_EXIT(tokenizer_load_file("/nonexistent/v.txt"), testing::ExitedWithCode(1),
                "/nonexistent/v.txt: No such file or directory");
}

// Follows one vocabulary through the GPT-2 line parser: escapes, the optional number after the
// tab, the word special, and the empty line that ends the list.
TEST(TokenizerLoad, Gpt2BodyLines)
{
    // The byte tokens take ids 0 to 255, so the seven lines after them get 256 to 262 in file
    // order. The fourth, ef, is marked special; the fifth, gh, has a tab with no number behind it;
    // the sixth is an escaped backslash and an escaped line feed.
    std::string v = "{\"type\":\"gpt2\"}\n" + byte_lines() +
                    "a\\tb\nab\t1\ncd\t0x1\nef\tspecial\ngh\t\n\\\\\\n\t2\n</s>\n\nafter\n";
    tokenizer_ptr t = load_ok(v);
    const string_dict* d = t->vocab;
    // Stops the test here on a wrong count, since the checks below index entries up to 261.
    ASSERT_EQ(d->count, 256u + 7);
    // Builds the string from pointer and length, so the comparison covers exactly the stored
    // bytes.
    auto entry = [&](int i) { return std::string(reinterpret_cast<char*>(d->entries[i].key), d->entries[i].len); };
    EXPECT_EQ(entry(256), "a\tb");
    // All bits set means that the line gave no split position. A special token, entry 259, gets
    // the same value, so this field alone does not tell the two apart.
    EXPECT_EQ(d->entries[256].value, 0xFFFFFFFFu);
    EXPECT_EQ(entry(257), "ab");
    EXPECT_EQ(d->entries[257].value, 1u);
    // The number was written as 0x1: hexadecimal is accepted as well as decimal.
    EXPECT_EQ(d->entries[258].value, 1u);
    EXPECT_EQ(d->entries[259].value, 0xFFFFFFFFu);
    // A tab with nothing after it reads as 0, unlike a line without a tab.
    EXPECT_EQ(d->entries[260].value, 0u);
    EXPECT_EQ(entry(261), "\\\n");
    EXPECT_EQ(d->entries[261].value, 2u);
    EXPECT_EQ(tokenizer_find_token(t.get(), "after"), -1);  // after the empty line
    // </s> is the last line read, 256 + 6. There is no <s>, hence the -1 for bos_id below.
    EXPECT_EQ(t->eos_id, 262);
    EXPECT_EQ(t->bos_id, -1);
    EXPECT_EQ(t->n_vocab, 263);
    EXPECT_EQ(t->has_languages, 0);
    EXPECT_EQ(tokenizer_find_language(t.get(), "en"), -1);
    EXPECT_EQ(tokenizer_get_language_code(t.get(), 5), nullptr);
}

// The same body is loaded under both SentencePiece types, because they parse lines alike but
// differ in byte piece scores and in bos_id.
TEST(TokenizerLoad, SentencePieceBodyLines)
{
    for (const char* type : {"spm_bpe", "spm_unigram"}) {
        // Ids follow the lines: <unk> 0, <s> 1, </s> 2, the byte piece 3, "the" with its leading
        // space 4, two spaces 5, word 6 and the empty piece 7. The bytes e2 96 81 are U+2581, the
        // SentencePiece mark for a space.
        std::string v = std::string("{\"type\":\"") + type + "\",\"languages\":[]}\n<unk>\t0\n<s>\t0\n</s>\t0\n" +
                        "<0x0A>\t-5.5\n\xe2\x96\x81the\t-2\n\xe2\x96\x81\xe2\x96\x81\t-3\nword\tnonsense\n\t1\n";
        tokenizer_ptr t = load_ok(v);
        const string_dict* d = t->vocab;
        ASSERT_EQ(d->count, 8u);
        // A byte piece is stored as the single byte it stands for, not as its six-character name.
        EXPECT_EQ(d->entries[3].len, 1u);
        EXPECT_EQ(d->entries[3].key[0], '\n');
        // spm_bpe keeps the score from the file. spm_unigram replaces it with -1000, so a byte
        // piece loses to ordinary pieces that cover the same text.
        EXPECT_FLOAT_EQ(d->entries[3].score, std::strcmp(type, "spm_bpe") == 0 ? -5.5f : -1000.0f);
        // Found under a plain space: U+2581 is replaced while loading.
        EXPECT_EQ(tokenizer_find_token(t.get(), " the"), 4);
        // A score that is not a number reads as 0 and is no load error.
        EXPECT_EQ(d->entries[6].score, 0.0f);
        EXPECT_EQ(tokenizer_find_token(t.get(), ""), 7);
        // An empty languages array still counts as given: the flag is set although the count is 0.
        EXPECT_EQ(t->has_languages, 1);
        EXPECT_EQ(t->n_languages, 0);
        EXPECT_EQ(t->unk_id, 0);
        EXPECT_EQ(t->eos_id, 2);
        // One byte piece on its own gives no base id; that takes the full run of 256.
        EXPECT_EQ(t->byte_base_id, -1);
        if (std::strcmp(type, "spm_bpe") == 0) {
            EXPECT_EQ(t->kind, TOKENIZER_SPM_BPE);
            EXPECT_EQ(t->bos_id, 1);
            EXPECT_EQ(t->multi_space, 1);
        } else {
            EXPECT_EQ(t->vocab->prefix_len, 5);
            // The unigram kind reports 0 here although <s> has id 1 in this vocabulary.
            EXPECT_EQ(t->bos_id, 0);
        }
    }
    // The header type llama is another name for spm_bpe.
    tokenizer_ptr llama = load_ok("{\"type\":\"llama\"}\n<unk>\t0\n<s>\t0\n</s>\t0\n");
    EXPECT_EQ(llama->kind, TOKENIZER_SPM_BPE);
}

TEST(TokenizerLoad, HeaderOptionsAndLanguages)
{
    // Ids 256 and 257 are the first two lines after the byte tokens. The fraction in 257.9 is
    // dropped, so that entry names <|de|>, as the lookup of "de" below confirms.
    std::string v = "{\"type\":\"gpt2\",\"prompt_format\":\"madlad400\",\"word_split_algo\":\"llama3\","
                    "\"languages\":[[256,\"en\",\"English\",\"x\"],[257.9,\"de\",\"German\",\"y\"]]}\n" +
                    byte_lines() + "<|en|>\tspecial\n<|de|>\tspecial\n<|endoftext|>\tspecial\n<s>\tspecial\n";
    tokenizer_ptr t = load_ok(v);
    EXPECT_EQ(t->prompt_format, PROMPT_FORMAT_MADLAD400);
    EXPECT_EQ(t->word_split_algo, WORD_SPLIT_LLAMA3);
    EXPECT_EQ(t->has_languages, 1);
    ASSERT_EQ(t->n_languages, 2);
    EXPECT_EQ(tokenizer_find_language(t.get(), "de"), 257);
    EXPECT_EQ(tokenizer_find_language(t.get(), "fr"), -1);
    EXPECT_STREQ(tokenizer_get_language_code(t.get(), 256), "en");
    EXPECT_STREQ(t->languages[1].str2, "German");
    // With no </s> in the vocabulary, <|endoftext|> serves as the end token.
    EXPECT_EQ(t->eos_id, 258);
    EXPECT_EQ(t->bos_id, 259);
    // The kind clip always splits words by the CLIP rules.
    tokenizer_ptr c = load_ok("{\"type\":\"clip\",\"word_split_algo\":\"llama3\"}\n" + byte_lines() + "</s>\n");
    EXPECT_EQ(c->word_split_algo, WORD_SPLIT_CLIP);
}

// Loads one vocabulary from memory, from a full path and from a bare name relative to the program,
// and expects equal tokenizers and equal encodings.
TEST(TokenizerLoad, FileAndMemoryGiveTheSameTokenizer)
{
    temp_dir dir;
    // The ids after the bytes are he 256, ll 257, hell 258, hello 259 and <|endoftext|> 260, so
    // the language entry names the end token.
    std::string v = "{\"type\":\"codegen\",\"languages\":[[260,\"en\",\"a\",\"b\"]]}\n" + byte_lines() +
                    "he\t1\nll\t1\nhell\t2\nhello\t4\n<|endoftext|>\tspecial\n";
    std::filesystem::create_directories(dir.path + "/tokenizer");
    write_file(dir.path + "/tokenizer/v.txt", v);
    // No such program is created. Only the directory part of the path is used, to find
    // tokenizer/v.txt next to it.
    std::string exe = dir.path + "/zq_prog";
    // Has to precede the tokenizer_load call below, which gets only the bare file name.
    tokenizer_set_exe_path(exe.c_str());
    tokenizer_ptr a = load_ok(v, (dir.path + "/tokenizer/v.txt").c_str());
    tokenizer_ptr b(tokenizer_load_file((dir.path + "/tokenizer/v.txt").c_str()));
    tokenizer_ptr c(tokenizer_load("v.txt"));
    // The path is global state; resetting it keeps this temporary directory out of later tests.
    tokenizer_set_exe_path(nullptr);
    for (const text_tokenizer* t : {b.get(), c.get()}) {
        EXPECT_TRUE(same_tokenizer(a.get(), t));
        // Runs of spaces and tabs are included because the codegen kind has tokens of its own for
        // them.
        std::string text = "hello  world\t\t\tx    y hello";
        EXPECT_EQ(encode(a.get(), text), encode(t, text));
    }
    // Only the ones read from a file name it, for the programs' output checks.
    EXPECT_EQ(tokenizer_source_files(a.get()), std::vector<std::string>{});
    EXPECT_EQ(tokenizer_source_files(b.get()), std::vector<std::string>{dir.path + "/tokenizer/v.txt"});
    // The bare name v.txt is recorded as the full path it was resolved to.
    EXPECT_EQ(tokenizer_source_files(c.get()), std::vector<std::string>{dir.path + "/tokenizer/v.txt"});
}

// Covers the directory taken from the program path, the fallback to "./" when there is none, and
// the snprintf-like return value.
TEST(TokenizerPaths, ExeRelativePath)
{
    char buf[1024];
    tokenizer_set_exe_path(nullptr);
    tokenizer_exe_relative_path(buf, sizeof buf, "tokenizer/%s", "a.txt");
    EXPECT_STREQ(buf, "./tokenizer/a.txt");
    tokenizer_set_exe_path("C:\\bin\\zq_talk.exe");  // backslashes are no separators
    tokenizer_exe_relative_path(buf, sizeof buf, "tokenizer/%s", "a.txt");
    EXPECT_STREQ(buf, "./tokenizer/a.txt");
    tokenizer_set_exe_path("/opt/zq/bin/zq_talk");
    int n = tokenizer_exe_relative_path(buf, sizeof buf, "tokenizer/%s", "a.txt");
    EXPECT_STREQ(buf, "/opt/zq/bin/tokenizer/a.txt");
    // 12 characters for /opt/zq/bin/, 10 for tokenizer/ and 5 for a.txt.
    EXPECT_EQ(n, 27);
    // The directory alone is longer than a 1024-byte buffer, so an internal buffer of that size
    // would show up as a wrong length.
    std::string longdir = "/" + std::string(1100, 'd') + "/zq_talk";
    tokenizer_set_exe_path(longdir.c_str());
    char small[16];
    n = tokenizer_exe_relative_path(small, sizeof small, "x");
    // 1 + 1100 + 1 characters for the directory with its slashes, plus 1 for the x.
    EXPECT_EQ(n, 1103);  // the full length: the caller sees it did not fit
    // The cut result is still terminated: 15 characters and the zero fill the 16 bytes.
    EXPECT_EQ(std::strlen(small), 15u);
    tokenizer_set_exe_path(nullptr);
}

// ---------------------------------------------------------------------------
// The id maps of megatron and opt.

struct id_map_fixture : testing::Test {
    temp_dir dir;
    // A member rather than a local of SetUp, so the pointer given to tokenizer_set_exe_path stays
    // valid for the whole test.
    std::string exe;
    // Loading an opt or megatron vocabulary also reads tokenizer/megatron_dict.txt next to the
    // program. Pointing the program path at a temporary directory lets each test supply its own
    // map.
    void SetUp() override
    {
        std::filesystem::create_directories(dir.path + "/tokenizer");
        exe = dir.path + "/prog";
        tokenizer_set_exe_path(exe.c_str());
    }
    // Runs after a failed assertion too, so the global path never outlives the fixture.
    void TearDown() override { tokenizer_set_exe_path(nullptr); }
    // A vocabulary of 50257 tokens: the bytes, fillers, <|endoftext|> last.
    static std::string vocab(const char* type)
    {
        std::string v = std::string("{\"type\":\"") + type + "\"}\n" + byte_lines();
        // Each filler is named after its own id, w256 to w50255. That puts <|endoftext|> at 50256.
        for (int i = 256; i < 50256; i++)
            v += "w" + std::to_string(i) + "\n";
        return v + "<|endoftext|>\tspecial\n";
    }
    void write_map(const std::string& s) { write_file(dir.path + "/tokenizer/megatron_dict.txt", s); }
    // Also the start of the messages expected from broken maps.
    std::string map_path() const { return dir.path + "/tokenizer/megatron_dict.txt"; }
};

// Line n of the map, counted from 0, belongs to model id n + 4; the ids below 4 have no line. The
// test checks decoding from model id to text and encoding from text to model id.
TEST_F(id_map_fixture, OptMapsBothWays)
{
    std::string map = "m\n";  // model id 4
    // Model id k gets vocabulary id k - 5, so byte b becomes 5 + b. The vocabulary ids run out at
    // k = 50261, and the last 11 lines are madeupword. The second number on a line is ignored.
    for (int k = 5; k < 50272; k++)
        map += k - 5 < 50256 ? std::to_string(k - 5) + " 12345\n" : "madeupword\n";
    write_map(map);
    tokenizer_ptr t = load_ok(vocab("opt"));
    // The 50268 lines of the map plus the 4 ids without a line.
    EXPECT_EQ(t->n_vocab, 50272);
    EXPECT_EQ(t->eos_id, 2);
    // The four ids without a line and the "m" line all read as <|endoftext|>.
    for (int m = 0; m < 5; m++) {
        const char* s;
        int n = tokenizer_get_token(t.get(), &s, m);
        EXPECT_EQ(std::string(s, n), "<|endoftext|>") << m;
    }
    const char* s;
    int n = tokenizer_get_token(t.get(), &s, 5 + 'A');
    EXPECT_EQ(std::string(s, n), "A");
    // One past the last id, then a negative one: both give length 0.
    EXPECT_EQ(tokenizer_get_token(t.get(), &s, 50272), 0);
    EXPECT_EQ(tokenizer_get_token(t.get(), &s, -1), 0);
    EXPECT_EQ(encode(t.get(), "AB"), (std::vector<uint32_t>{5 + 'A', 5 + 'B'}));
    // Named special tokens come out as model ids too.
    EXPECT_EQ(encode_special(t.get(), "\xef\xb7\x90<|endoftext|>x\xef\xb7\x90</s>"),
              (std::vector<uint32_t>{50271, 5 + 'x', 2}));
    // Plain text never forms the end-of-text token.
    std::vector<uint32_t> ids = encode(t.get(), "<|endoftext|>");
    // One token for each of the 13 characters, since the vocabulary has no merges that could join
    // them.
    EXPECT_EQ(ids.size(), 13u);
    // Rules out the ids below 5 and also 50271, the last madeupword line, which is where a named
    // <|endoftext|> is mapped.
    for (uint32_t id : ids)
        EXPECT_TRUE(id > 4 && id != 50271) << id;
}

// The megatron kind has a smaller end id than opt, fixes model id 2 to one vocabulary id, and
// encodes a run of line feeds as a single one.
TEST_F(id_map_fixture, MegatronCollapsesLineFeeds)
{
    std::string map;
    // The 51196 lines go once through all 50257 vocabulary ids and then start over, so ids 0 to
    // 938 are listed twice. Vocabulary id 10 belongs to model ids 14 and 50271.
    for (int k = 4; k < 51200; k++)
        map += std::to_string((k - 4) % 50257) + "\n";
    write_map(map);
    tokenizer_ptr t = load_ok(vocab("megatron"));
    EXPECT_EQ(t->n_vocab, 51200);
    EXPECT_EQ(t->eos_id, 1);
    // Model id 2 is vocabulary id 198 (the line feed of the real vocabulary).
    const char* s;
    EXPECT_EQ(tokenizer_get_token(t.get(), &s, 2), 1);
    EXPECT_EQ(static_cast<uint8_t>(*s), 198);
    // The fixed assignment wins over both map lines for 198, which would give 202 or 50459.
    EXPECT_EQ(t->to_model[198], 2u);
    // Later lines that repeat a vocabulary id win.
    EXPECT_EQ(encode(t.get(), "\n\n\nH"), (std::vector<uint32_t>{50257 + 4 + '\n', 50257 + 4 + 'H'}));
    // The length of the run does not matter: one line feed and five encode alike.
    EXPECT_EQ(encode(t.get(), "\nH"), encode(t.get(), "\n\n\n\n\nH"));
}

// Writes one faulty map after another for the same vocabulary. Each failed load has to replace the
// message in err, or the next comparison would see the old one.
TEST_F(id_map_fixture, BrokenMapsAreLoadErrors)
{
    std::string v = vocab("opt");
    std::string err;
    // No map has been written yet, so the load fails on opening it.
    EXPECT_EQ(tokenizer_try_load_mem(v.data(), v.size(), "v", &err), nullptr);
    EXPECT_EQ(err, map_path() + ": No such file or directory");
    write_map("1\n2\n");
    EXPECT_EQ(tokenizer_try_load_mem(v.data(), v.size(), "v", &err), nullptr);
    // 50268 is 50272 model ids less the 4 that have no line.
    EXPECT_EQ(err, map_path() + ": 2 lines, 50268 needed");
    write_map("1\n2\nx\n");
    EXPECT_EQ(tokenizer_try_load_mem(v.data(), v.size(), "v", &err), nullptr);
    // This map is too short as well, but a bad line is reported before the number of lines.
    EXPECT_EQ(err, map_path() + ":3: vocabulary id expected");
    write_map("1\n50257\n");
    EXPECT_EQ(tokenizer_try_load_mem(v.data(), v.size(), "v", &err), nullptr);
    // The vocabulary ends at id 50256, so 50257 is the first value out of range.
    EXPECT_EQ(err, map_path() + ":2: vocabulary id 50257 out of range");
    // A map that leaves vocabulary ids out: those encode as the unknown model id 3.
    std::string map;
    // Vocabulary ids 4 to 199 keep their number as model id, and the rest of the map repeats 65,
    // the letter A. In the check below byte 5 gives 5, A gives the last line that names it, 50271,
    // and byte 1, which no line names, gives 3.
    for (int k = 4; k < 50272; k++)
        map += std::to_string(k < 200 ? k : 65) + "\n";
    write_map(map);
    tokenizer_ptr t = load_ok(v);
    EXPECT_EQ(encode(t.get(), "\x05" "A\x01"), (std::vector<uint32_t>{5, 50271, 3}));
}

// ---------------------------------------------------------------------------
// Word splitting: each expected word is a token, so a wrong split shows up as
// byte tokens.

struct split_case {
    // The kind in the header. It matters beyond the algorithm: falcon cuts digit runs into threes,
    // and clip uses its own rules.
    const char* type;
    const char* algo;
    std::string text;
    // Both the expected result and the source of the vocabulary. For clip the words differ from
    // the text, which is put in lower case and gets a space after each word.
    std::vector<std::string> words;
};

// Builds a vocabulary from the expected words of each case and checks that encoding gives exactly
// these words back.
TEST(TokenizerWords, SplitRules)
{
    // In a run of spaces the last one goes to the next word: "x   y" gives two spaces, then " y".
    // GPT-2 contractions are lower case only, so 'RE is split after the quote, while llama3 keeps
    // 'S and 'LL whole. Digits under llama3 come in groups of up to three: 1234567 gives 123, 456
    // and 7.
    std::vector<split_case> cases = {
        {"gpt2", "gpt2", "Hello world", {"Hello", " world"}},
        {"gpt2", "gpt2", "I'm", {"I", "'m"}},
        {"gpt2", "gpt2", "x   y", {"x", "  ", " y"}},
        {"gpt2", "gpt2", "a\n\nb", {"a", "\n", "\n", "b"}},
        {"gpt2", "gpt2", "'", {"'"}},
        {"gpt2", "gpt2", "caf\xc3\xa9!!", {"caf\xc3\xa9", "!!"}},
        {"gpt2", "gpt2", "they're 'RE 'll", {"they", "'re", " '", "RE", " '", "ll"}},
        {"gpt2", "gpt2", "x  ", {"x", "  "}},
        {"gpt2", "gpt2", " 123abc", {" 123", "abc"}},
        {"falcon", "gpt2", "12345", {"123", "45"}},
        {"falcon", "gpt2", " 12345", {" 123", "45"}},
        {"gpt2", "llama3", "HELLO'S", {"HELLO", "'S"}},
        {"gpt2", "llama3", "1234567", {"123", "456", "7"}},
        {"gpt2", "llama3", "(hello)", {"(hello", ")"}},
        {"gpt2", "llama3", "!!\n\nx", {"!!\n\n", "x"}},
        {"gpt2", "llama3", "  \n\nx", {"  \n\n", "x"}},
        {"gpt2", "llama3", "a  b", {"a", " ", " b"}},
        {"gpt2", "llama3", "we'LL go", {"we", "'LL", " go"}},
        // Spaces after the last line break of a run start the next words.
        {"gpt2", "llama3", "x\n    y", {"x", "\n", "   ", " y"}},
        {"gpt2", "llama3", "x\n\n  \n  ", {"x", "\n\n  \n", "  "}},
        {"gpt2", "llama3", " \nx", {" \n", "x"}},
        {"clip", "gpt2", "  A\tphoto.  ", {"a ", "photo", ". "}},
        {"clip", "gpt2", "\xc3\x89T\xc3\x89 'S", {"\xc3\xa9t\xc3\xa9 ", "'s "}},
    };
    for (const split_case& c : cases) {
        std::string v = std::string("{\"type\":\"") + c.type + "\",\"word_split_algo\":\"" +
                        (std::strcmp(c.algo, "llama3") == 0 ? "llama3" : "gpt2") + "\"}\n" + byte_lines();
        // One-byte words are already among the byte tokens and must not be listed twice. Longer
        // ones are escaped, because words with a line feed would otherwise break the line format.
        for (const std::string& w : c.words)
            if (w.size() > 1)
                v += escape(w) + "\n";
        v += "</s>\n";
        tokenizer_ptr t = load_ok(v);
        EXPECT_EQ(token_texts(t.get(), encode(t.get(), c.text)), c.words) << c.type << " " << c.algo << " '" << c.text << "'";
    }
}

// The kinds pile and codegen add ids for runs of whitespace after the last token of the file. The
// test checks their numbering, their text and how they split off from the word that follows.
TEST(TokenizerWords, PileAndCodegenWhitespaceRuns)
{
    // Ids 0 to 255 are the bytes, then </s> 256, hi 257 and return 258; fillers bring the total to
    // n_tokens. The order is the same for all kinds, so hi keeps its id in the smaller vocabulary
    // below.
    auto filled = [](const char* type, int n_tokens) {
        std::string v = std::string("{\"type\":\"") + type + "\"}\n" + byte_lines() + "</s>\nhi\nreturn\n";
        for (int i = 259; i < n_tokens; i++)
            v += "w" + std::to_string(i) + "\n";
        return v;
    };
    tokenizer_ptr pile = load_ok(filled("pile", 50254));
    // 23 added ids for runs of 24 down to 2 spaces: n spaces have id 50254 + 24 - n.
    EXPECT_EQ(pile->n_vocab, 50277);
    uint32_t hi = static_cast<uint32_t>(tokenizer_find_token(pile.get(), "hi"));
    EXPECT_EQ(encode(pile.get(), "  hi"), (std::vector<uint32_t>{50276, hi}));
    // Five spaces are 50254 + 19. The run takes all of them, so y starts without a space, unlike
    // in the GPT-2 split.
    EXPECT_EQ(encode(pile.get(), "x     y"), (std::vector<uint32_t>{'x', 50273, 'y'}));
    const char* s;
    EXPECT_EQ(tokenizer_get_token(pile.get(), &s, 50276), 2);
    EXPECT_STREQ(s, "  ");
    EXPECT_EQ(tokenizer_find_token(pile.get(), "  "), -1);  // runs are not looked up
    // 30 spaces: a run of 24, then 6.
    EXPECT_EQ(encode(pile.get(), std::string(30, ' ')), (std::vector<uint32_t>{50254, 50272}));

    tokenizer_ptr cg = load_ok(filled("codegen", 50257));
    // 38 added ids, covering runs of spaces and also of tabs.
    EXPECT_EQ(cg->n_vocab, 50295);
    uint32_t ret = static_cast<uint32_t>(tokenizer_find_token(cg.get(), "return"));
    EXPECT_EQ(encode(cg.get(), "    return"), (std::vector<uint32_t>{50284, ret}));
    EXPECT_EQ(encode(cg.get(), "\t\t\tx"), (std::vector<uint32_t>{50293, 'x'}));
    EXPECT_EQ(tokenizer_get_token(cg.get(), &s, 50293), 3);
    EXPECT_STREQ(s, "\t\t\t");

    // Other sizes: the run ids follow the file's last token.
    tokenizer_ptr small = load_ok(filled("pile", 300));
    // The same formula with 300 as the base: two spaces are 300 + 24 - 2.
    EXPECT_EQ(encode(small.get(), "  hi"), (std::vector<uint32_t>{300 + 22, hi}));
    tokenizer_ptr gpt2 = load_ok(filled("gpt2", 300));
    // The gpt2 kind has no run tokens. The first space is a word of its own, and " hi", which is
    // no token, is made of a space and hi.
    EXPECT_EQ(token_texts(gpt2.get(), encode(gpt2.get(), "  hi")), (std::vector<std::string>{" ", " ", "hi"}));
}

// Merges are ranked by token id, the lower first, and the number after the tab says how many bytes
// belong to the left part.
TEST(TokenizerBpe, MergeOrderAndSplits)
{
    std::string base = "{\"type\":\"gpt2\"}\n" + byte_lines() + "</s>\n";
    // bc (lower id) merges before ab.
    tokenizer_ptr t = load_ok(base + "bc\t1\nab\t1\n");
    // bc is 257 and ab is 258, so b joins c first and a is left alone.
    EXPECT_EQ(token_texts(t.get(), encode(t.get(), "abc")), (std::vector<std::string>{"a", "bc"}));
    // abc with split 2 is formed only from ab + c.
    tokenizer_ptr t2 = load_ok(base + "bc\t1\nab\t1\nabc\t2\n");
    // After bc has formed, a + bc would spell abc, but the split 2 only allows ab + c. The x makes
    // the word longer than abc, so that it is built by merging and not found whole.
    EXPECT_EQ(token_texts(t2.get(), encode(t2.get(), "abcx")), (std::vector<std::string>{"a", "bc", "x"}));
    // With ab listed first it forms first, and then ab + c matches the split 2.
    tokenizer_ptr t3 = load_ok(base + "ab\t1\nbc\t1\nabc\t2\n");
    EXPECT_EQ(token_texts(t3.get(), encode(t3.get(), "abcx")), (std::vector<std::string>{"abc", "x"}));
    // Equal ids: the leftmost pair.
    tokenizer_ptr t4 = load_ok(base + "aa\t1\n");
    EXPECT_EQ(token_texts(t4.get(), encode(t4.get(), "aaa")), (std::vector<std::string>{"aa", "a"}));
    // Falcon and pile: a byte without a token becomes a space.
    std::string fv = "{\"type\":\"falcon\"}\n \n</s>\nx\n";
    tokenizer_ptr f = load_ok(fv);
    EXPECT_EQ(token_texts(f.get(), encode(f.get(), "xy")), (std::vector<std::string>{"x", " "}));
}

// ---------------------------------------------------------------------------
// Special tokens and plain text.

TEST(TokenizerSpecial, Markers)
{
    // The ids after the bytes are <|endoftext|> 256, <s> 257, <x> 258 and Hello 259.
    std::string v = "{\"type\":\"gpt2\"}\n" + byte_lines() + "<|endoftext|>\tspecial\n<s>\tspecial\n<x>\tspecial\nHello\n";
    tokenizer_ptr t = load_ok(v);
    // U+FDD0, a Unicode noncharacter, in UTF-8. Directly before a name in angle brackets it marks
    // a special token.
    const std::string M = "\xef\xb7\x90";
    uint32_t hello = static_cast<uint32_t>(tokenizer_find_token(t.get(), "Hello"));
    EXPECT_EQ(encode_special(t.get(), M + "<s>Hello"), (std::vector<uint32_t>{257, hello}));
    // The vocabulary has no </s>; the name still works and gives the end token, here
    // <|endoftext|>.
    EXPECT_EQ(encode_special(t.get(), "Hi" + M + "</s>"), (std::vector<uint32_t>{'H', 'i', 256}));
    EXPECT_EQ(encode_special(t.get(), M + "<x>" + M + "<s>"), (std::vector<uint32_t>{258, 257}));
    // An unknown name, no bracket after the marker, nothing after it, a name that is not closed,
    // and a name cut off by the next marker.
    for (std::string bad : {M + "<nope>", "ab" + M + "x", "ab" + M, "ab" + M + "<s", M + "<x" + M + "<s>"}) {
        u32_array ids{};
        EXPECT_EQ(tokenizer_encode_special(t.get(), &ids, bad.data(), bad.size(), 1), -1) << bad;
        if (bad.compare(0, 2, "ab") == 0) {
            EXPECT_EQ(ids.len, 2u);  // what came before the marker stays
        }
        // Needed after a failed call too, since the ids before the bad marker are still in the
        // array.
        u32_array_free(&ids);
    }
    // With the flag 0 the marker is text.
    u32_array ids{};
    std::string s = M + "<s>";
    EXPECT_EQ(tokenizer_encode_special(t.get(), &ids, s.data(), s.size(), 0), 0);
    EXPECT_EQ(std::vector<uint32_t>(ids.data, ids.data + ids.len),
              (std::vector<uint32_t>{0xef, 0xb7, 0x90, '<', 's', '>'}));
    u32_array_free(&ids);
    uint32_t* out = nullptr;
    // Returns the number of ids and allocates the array, which the caller releases with free.
    EXPECT_EQ(tokenizer_encode_alloc(t.get(), &out, "Hello", 5), 1);
    EXPECT_EQ(out[0], hello);
    free(out);
}

// Names of control tokens in ordinary text have to come out as normal pieces. Otherwise a user's
// text could end a sequence or start a new one.
TEST(TokenizerSpecial, PlainTextNeverGivesControlTokens)
{
    const std::vector<std::string> texts = {"</s>", "<s>", "<unk>", "<|endoftext|>", "<pad>",
                                            " </s>", "x</s>y", "<s><s>", "a <unk> b <|endoftext|>"};
    // The first vocabulary also holds the parts <|, endoftext and |> so that they could be joined;
    // the clip one holds </s> with a trailing space, the form in which clip sees the end of a
    // word.
    std::vector<std::string> vocabs = {
        "{\"type\":\"gpt2\"}\n" + byte_lines() + "<|endoftext|>\tspecial\n<s>\n</s>\n<unk>\n<|\nendoftext\n|>\n<pad>\tspecial\n",
        "{\"type\":\"gpt2\",\"word_split_algo\":\"llama3\"}\n" + byte_lines() + "<|endoftext|>\tspecial\n<s>\n</s>\n",
        "{\"type\":\"clip\"}\n" + byte_lines() + "<|endoftext|>\tspecial\n</s>\n</s> \n",
        spm_vocab("spm_bpe", false), spm_vocab("spm_bpe", true), spm_vocab("spm_unigram", false),
        spm_vocab("spm_unigram", true), spm_vocab("m2m100", true),
    };
    for (const std::string& v : vocabs) {
        tokenizer_ptr t = load_ok(v);
        // Tokens a vocabulary does not have appear here as -1, which no valid id equals.
        std::vector<int32_t> control = {t->eos_id, t->bos_id, tokenizer_find_token(t.get(), "<|endoftext|>"),
                                        tokenizer_find_token(t.get(), "<pad>")};
        // In the byte-level vocabularies <unk> is an ordinary line, so it is only a control token
        // for the SentencePiece kinds.
        if (t->kind == TOKENIZER_SPM_BPE || t->kind == TOKENIZER_SPM_UNIGRAM || t->kind == TOKENIZER_M2M100)
            control.push_back(tokenizer_find_token(t.get(), "<unk>"));
        for (const std::string& text : texts) {
            std::vector<uint32_t> ids = encode(t.get(), text);
            // An empty result would pass the loop below without checking anything.
            EXPECT_FALSE(ids.empty());
            for (uint32_t id : ids)
                for (int32_t c : control)
                    EXPECT_NE(static_cast<int32_t>(id), c) << v.substr(0, 40) << " '" << text << "'";
        }
    }
}

TEST(TokenizerTokens, GetTokenIsBoundsChecked)
{
    tokenizer_ptr t = load_ok("{\"type\":\"gpt2\"}\n" + byte_lines() + "</s>\n");
    const char* s = nullptr;
    EXPECT_EQ(tokenizer_get_token(t.get(), &s, 'A'), 1);
    EXPECT_STREQ(s, "A");
    // 257 is one past the last token; the others would index far outside the table.
    for (int32_t id : {-1, 257, 1 << 30, INT32_MIN}) {
        EXPECT_EQ(tokenizer_get_token(t.get(), &s, id), 0);
        // The pointer is set to an empty string and does not keep the text of the previous call.
        EXPECT_STREQ(s, "");
    }
    // m2m100 reports 128112 ids whatever its file holds.
    tokenizer_ptr m = load_ok(spm_vocab("m2m100", true));
    EXPECT_EQ(m->n_vocab, 128112);
    // Below n_vocab but beyond the tokens in the file: still length 0, with no read past the
    // table.
    EXPECT_EQ(tokenizer_get_token(m.get(), &s, 128000), 0);
    EXPECT_EQ(tokenizer_get_vocab_size(m.get()), 128112);
    testing::internal::CaptureStdout();
    tokenizer_ptr p = load_ok("{\"type\":\"gpt2\"}\n" + byte_lines() + "</s>\na\\n\\tb\xc3\xa9\x7f\n");
    tokenizer_print_token(p.get(), 257);
    tokenizer_print_token(p.get(), 1);
    tokenizer_print_token(p.get(), 9999);
    // Line feed and tab are printed as escapes and byte 1 as \x01, while the UTF-8 letter and 0x7f
    // pass through unchanged. The id 9999 prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\\n\\tb\xc3\xa9\x7f\\x01");
}

// ---------------------------------------------------------------------------
// SentencePiece.

TEST(TokenizerSpm, Normalization)
{
    // Ids: Hello 3, World 4, a lone space 5, f 6, i 7, fi 8, " fi" 9 and " ab" 10. Some literals
    // are split because f, a and b are hexadecimal digits and would be read as part of the escape
    // before them.
    std::string v = "{\"type\":\"spm_bpe\",\"normalize\":true}\n<unk>\t0\n<s>\t0\n</s>\t0\n"
                    "\xe2\x96\x81Hello\t-1\n\xe2\x96\x81World\t-1\n\xe2\x96\x81\t-2\nf\t-3\ni\t-3\nfi\t-4\n"
                    "\xe2\x96\x81" "fi\t-5\n\xe2\x96\x81" "ab\t-1\n";
    tokenizer_ptr t = load_ok(v);
    std::vector<uint32_t> hw = {3, 4};
    // Normalization adds a leading space and reduces the two in the middle to one, so both words
    // match their pieces with a space.
    EXPECT_EQ(encode(t.get(), "Hello  World"), hw);
    EXPECT_EQ(encode(t.get(), "\tHello World\n"), hw);
    EXPECT_EQ(encode(t.get(), "Hello\xc2\xa0World"), hw);   // NBSP
    EXPECT_EQ(encode(t.get(), "Hello\xe2\x80\x8bWorld"), hw);  // zero-width space
    EXPECT_EQ(encode(t.get(), "\xef\xac\x81"), (std::vector<uint32_t>{9}));  // U+FB01: " fi"
    EXPECT_EQ(encode(t.get(), "a\x0b" "b"), (std::vector<uint32_t>{10}));  // U+000B removed
    EXPECT_TRUE(encode(t.get(), "").empty());
    // Text of whitespace only gives nothing, not the piece for the added space.
    EXPECT_TRUE(encode(t.get(), "  \t\n ").empty());
    // Without normalization the text is encoded as it is.
    tokenizer_ptr raw = load_ok("{\"type\":\"spm_bpe\"}\n<unk>\t0\n<s>\t0\n</s>\t0\nHello\t-1\n\xe2\x96\x81Hello\t-1\n");
    EXPECT_EQ(encode(raw.get(), "Hello"), (std::vector<uint32_t>{3}));
    EXPECT_EQ(encode(raw.get(), " Hello"), (std::vector<uint32_t>{4}));
}

// The unigram encoder picks the split with the highest total score, not the longest piece or the
// first match.
TEST(TokenizerSpm, Unigram)
{
    std::string head = "{\"type\":\"spm_unigram\"}\n<unk>\t0\n<s>\t0\n</s>\t0\n";
    tokenizer_ptr t = load_ok(head + "a\t-1\nb\t-1\nab\t-1.5\nabcdefg\t-3\nabcdefgh\t-20\nx\t-1\n");
    // ab scores -1.5, while a and b together score -2.
    EXPECT_EQ(encode(t.get(), "ab"), (std::vector<uint32_t>{5}));
    EXPECT_EQ(encode(t.get(), "abcdefgh"), (std::vector<uint32_t>{7}));     // found through the prefix index
    // abcdefgh does not match here, so the search has to fall back to the shorter abcdefg and then
    // take x.
    EXPECT_EQ(encode(t.get(), "abcdefgx"), (std::vector<uint32_t>{6, 8}));
    EXPECT_EQ(encode(t.get(), "a!!!b"), (std::vector<uint32_t>{3, 0, 4}));   // one <unk> for the run
    // Only neighbouring unknown characters share one <unk>; the two here are separated by a.
    EXPECT_EQ(encode(t.get(), "!a!"), (std::vector<uint32_t>{0, 3, 0}));
    EXPECT_TRUE(encode(t.get(), "").empty());
    // Byte pieces cover what no other piece does.
    std::string bytes = "{\"type\":\"spm_unigram\"}\n<s>\t0\n</s>\t0\n";
    // There is no <unk> here, so the byte pieces have ids 2 to 257 and a has 258.
    for (int b = 0; b < 256; b++) {
        char hex[16];
        snprintf(hex, sizeof hex, "<0x%02X>\t0\n", b);
        bytes += hex;
    }
    tokenizer_ptr tb = load_ok(bytes + "a\t-1\n");
    // <unk> may be absent because the full set of byte pieces can spell any text.
    EXPECT_EQ(tb->unk_id, -1);
    EXPECT_EQ(tb->byte_base_id, 2);
    EXPECT_EQ(encode(tb.get(), "a!"), (std::vector<uint32_t>{258, 2 + '!'}));
}

TEST(TokenizerSpm, Bpe)
{
    // Three pieces come before the bytes, so byte b has id 3 + b.
    std::string head = "{\"type\":\"spm_bpe\"}\n<unk>\t0\n<s>\t0\n</s>\t0\n";
    std::string bytes;
    for (int b = 0; b < 256; b++) {
        char hex[16];
        snprintf(hex, sizeof hex, "<0x%02X>\t0\n", b);
        bytes += hex;
    }
    // 259 a, 260 b, 261 c, 262 ab, 263 bc (equal scores: ab, the left pair, first)
    tokenizer_ptr t = load_ok(head + bytes + "a\t0\nb\t0\nc\t0\nab\t-1\nbc\t-1\n\xe2\x96\x81\xe2\x96\x81\t-9\n" +
                              "\xe2\x96\x81\t-9\nx\t0\n");
    EXPECT_EQ(t->byte_base_id, 3);
    EXPECT_EQ(t->multi_space, 1);
    // ab and bc have the same score. Taking the left pair first gives ab and then c; the other
    // order would give a and bc.
    EXPECT_EQ(encode(t.get(), "abc"), (std::vector<uint32_t>{262, 261}));
    // A character missing from the vocabulary: its bytes.
    EXPECT_EQ(encode(t.get(), "a\xc3\xa9"), (std::vector<uint32_t>{259, 3 + 0xc3, 3 + 0xa9}));
    // A byte that is not valid UTF-8 is encoded through its byte piece as well.
    EXPECT_EQ(encode(t.get(), "\xff"), (std::vector<uint32_t>{3 + 0xff}));
    // Three spaces and x are one word.
    EXPECT_EQ(token_texts(t.get(), encode(t.get(), "   x")), (std::vector<std::string>{"  ", " ", "x"}));
    tokenizer_ptr n = load_ok("{\"type\":\"spm_bpe\",\"normalize\":true}\n<unk>\t0\n<s>\t0\n</s>\t0\n"
                              "\xe2\x96\x81\t-1\na\t-1\n");
    // The leading 3 is the added space. The two accented letters have no pieces and there are no
    // byte pieces, so together they become one <unk>.
    EXPECT_EQ(encode(n.get(), "a\xc3\xa9\xc3\xa8" "a"), (std::vector<uint32_t>{3, 4, 0, 4}));
}

TEST(TokenizerSpm, M2m100ReplacesHighIds)
{
    std::string v = "{\"type\":\"m2m100\"}\n<unk>\t0\n<s>\t0\n</s>\t0\n";
    // Fills ids 3 to 128003, which puts the two real words at 128004 and 128005, just above the
    // limit.
    for (int i = 3; i < 128004; i++)
        v += "p" + std::to_string(i) + "\t-100\n";
    v += "\xe2\x96\x81hi\t-1\n\xe2\x96\x81yo\t-1\n";
    tokenizer_ptr t = load_ok(v);
    EXPECT_EQ(t->vocab->count, 128006u);
    // The piece for " yo" exists and matches, but its id 128005 is above the limit, so <unk> comes
    // out.
    EXPECT_EQ(encode(t.get(), "yo"), (std::vector<uint32_t>{0}));
    EXPECT_EQ(encode(t.get(), "hi"), (std::vector<uint32_t>{0}));  // 128004 > 128003
    EXPECT_EQ(encode(t.get(), "p5"), (std::vector<uint32_t>{0}));  // " p5" is not a piece, p and 5 are not
}

TEST(TokenizerKinds, EveryKindLoadsAndEncodes)
{
    // megatron and opt need their id map: see id_map_fixture.
    const std::string gpt2_body = byte_lines() + "<|endoftext|>\tspecial\n" + whisper_specials() + "He\t1\nll\t1\n";
    // The position in this array matters: the checks after the loop take entry 8 as whisper and
    // entry 0 as gpt2.
    struct kind_case {
        std::string vocab;
        int kind;
    } cases[] = {
        {"{\"type\":\"gpt2\"}\n" + gpt2_body, TOKENIZER_GPT2},
        {"{\"type\":\"pile\"}\n" + gpt2_body, TOKENIZER_PILE},
        {spm_vocab("m2m100", false), TOKENIZER_M2M100},
        {"{\"type\":\"clip\"}\n" + gpt2_body, TOKENIZER_CLIP},
        {"{\"type\":\"codegen\"}\n" + gpt2_body, TOKENIZER_CODEGEN},
        {spm_vocab("spm_bpe", false), TOKENIZER_SPM_BPE},
        {"{\"type\":\"falcon\"}\n" + gpt2_body, TOKENIZER_FALCON},
        {spm_vocab("spm_unigram", true), TOKENIZER_SPM_UNIGRAM},
        {"{\"type\":\"whisper\"}\n" + gpt2_body, TOKENIZER_WHISPER},
    };
    for (const kind_case& c : cases) {
        tokenizer_ptr t = load_ok(c.vocab);
        EXPECT_EQ(t->kind, c.kind);
        EXPECT_TRUE(encode(t.get(), "").empty()) << c.kind;
        // Upper and lower case, digits, punctuation, two-byte letters and a line feed in one text,
        // to reach the different word rules.
        std::vector<uint32_t> ids = encode(t.get(), "Hello world, 12345 \xc3\xa9t\xc3\xa9!\n");
        EXPECT_FALSE(ids.empty()) << c.kind;
        for (uint32_t id : ids)
            EXPECT_LT(id, static_cast<uint32_t>(t->n_vocab)) << c.kind;
        uint32_t* out = nullptr;
        EXPECT_EQ(tokenizer_encode_alloc(t.get(), &out, "", 0), 0);
        // The call for an empty text returned 0; free accepts both a null pointer and an empty
        // allocation.
        free(out);
    }
    // Whisper ids are set for the kind whisper only.
    tokenizer_ptr w = load_ok(cases[8].vocab);
    // The first name after <|endoftext|>; the timestamps start with the eighth.
    EXPECT_EQ(w->sot_id, 256 + 1);
    EXPECT_EQ(w->timestamp_begin_id, 256 + 8);
    tokenizer_ptr g = load_ok(cases[0].vocab);
    // The gpt2 vocabulary has the same Whisper tokens, but the field stays 0.
    EXPECT_EQ(g->sot_id, 0);
}

// ---------------------------------------------------------------------------
// Round trip for the byte-level kinds on random UTF-8.

TEST(TokenizerRoundTrip, ByteLevelKindsOnRandomUtf8)
{
    // A few merges inside words, across a leading space, inside a two-byte letter and between two
    // spaces, so that token borders fall in different places. The last, empty line ends the
    // vocabulary.
    std::string merges = "he\t1\nll\t1\nhell\t2\nhello\t4\n th\t2\n the\t3\n\xc3\xa9\t1\n  \t1\n\n";
    // clip is left out because it changes case, and megatron because it shortens runs of line
    // feeds: neither can give the text back.
    for (const char* type : {"gpt2", "pile", "codegen", "falcon", "whisper"}) {
        for (const char* algo : {"gpt2", "llama3"}) {
            std::string v = std::string("{\"type\":\"") + type + "\",\"word_split_algo\":\"" + algo + "\"}\n" +
                            byte_lines() + "<|endoftext|>\tspecial\n" + whisper_specials() + merges;
            tokenizer_ptr t = load_ok(v);
            // A fixed seed, set anew for each vocabulary, gives all of them the same texts and
            // makes a failure repeatable.
            std::mt19937 rng(42);
            for (int i = 0; i < 300; i++) {
                std::string text = random_utf8(rng, 1 + static_cast<int>(rng() % 60));
                std::vector<uint32_t> ids = encode(t.get(), text);
                std::string back;
                for (uint32_t id : ids) {
                    // Asserted before the lookup, so an id outside the vocabulary is reported as
                    // such and not as a wrong text.
                    ASSERT_LT(id, static_cast<uint32_t>(t->n_vocab));
                    const char* s;
                    int n = tokenizer_get_token(t.get(), &s, static_cast<int32_t>(id));
                    back.append(s, static_cast<size_t>(n));
                }
                // The token texts joined together must equal the input byte for byte. This also
                // holds for pile and falcon, which turn bytes without a token into spaces, because
                // here all 256 bytes have one.
                ASSERT_EQ(back, text) << type << " " << algo;
            }
        }
    }
}

}  // namespace
