// Grammar matcher and sampling filter: whole-string matching and the token
// filter against an independent recognizer, the state rules and the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gpt2_tokenizer.h"
#include "grammar.h"
#include "test_grammar_util.h"

using namespace grammar_test;

namespace {

// A JSON-like language: objects, arrays, integers in [-50, 1000) and strings
// over a, b, c, é and €.
const char* const kJsonGrammar =
    "root  ::= value\n"
    "value ::= obj | arr | num | str\n"
    "obj   ::= \"{\" ( str \":\" value ( \",\" str \":\" value )* )? \"}\"\n"
    "arr   ::= \"[\" ( value ( \",\" value )* )? \"]\"\n"
    "num   ::= __range(-50,1000)\n"
    "str   ::= \"\\\"\" [a-c\xc3\xa9\\u20ac]* \"\\\"\"\n";

const char* const kEuro = "\xe2\x82\xac";
const char* const kEacute = "\xc3\xa9";

// Recursive-descent recognizer of the same language, written independently.
// complete: the text is a whole value; viable: some text starting with it is.
struct reference {
    // Whenever complete is set, viable is set too, because a whole value also starts with itself.
    // Both stay false once the text has left the language.
    bool complete = false;
    bool viable = false;
};

class ref_parser {
public:
    // The parser keeps a reference to the text, so the string must outlive it. ref_check meets
    // this by parsing within a single call.
    explicit ref_parser(const std::string& s) : s_(s) {}

    // Exceptions carry the verdict out of the recursion: running out of input leaves the text
    // viable, a wrong byte leaves both flags false. Text left over after a whole value also gives
    // false for both: "[1]]" stops at index 3 of 4.
    reference run() {
        reference r;
        try {
            value();
            r.complete = r.viable = i_ == s_.size();
        } catch (const at_end&) {
            r.viable = true;
        } catch (const mismatch&) {
        }
        return r;
    }

private:
    struct at_end {};
    struct mismatch {};
    const std::string& s_;
    size_t i_ = 0;

    // Returns the byte as 0 to 255, so UTF-8 bytes do not turn negative where char is signed.
    // Reading past the end throws at_end, which is how every cut-off text outside num and the
    // multi-byte characters becomes viable.
    int peek() {
        if (i_ >= s_.size())
            throw at_end{};
        return static_cast<uint8_t>(s_[i_]);
    }
    // Goes through peek, so a missing byte at the end counts as unfinished input and not as a
    // mismatch.
    void expect(char c) {
        if (peek() != static_cast<uint8_t>(c))
            throw mismatch{};
        i_++;
    }
    void value() {
        int c = peek();
        if (c == '{')
            obj();
        else if (c == '[')
            arr();
        else if (c == '"')
            str();
        else if (c == '-' || (c >= '0' && c <= '9'))
            num();
        else
            throw mismatch{};
    }
    void obj() {
        expect('{');
        if (peek() == '}') {
            i_++;
            return;
        }
        // A comma leads back to str(), which demands a quote, so a trailing comma as in {"a":1,}
        // is a mismatch.
        for (;;) {
            str();
            expect(':');
            value();
            if (peek() == '}') {
                i_++;
                return;
            }
            expect(',');
        }
    }
    void arr() {
        expect('[');
        if (peek() == ']') {
            i_++;
            return;
        }
        // The closing bracket is tested for before the first value and after each one, but not
        // after a comma. "[1,]" therefore reaches value() with ']' and fails.
        for (;;) {
            value();
            if (peek() == ']') {
                i_++;
                return;
            }
            expect(',');
        }
    }
    // Takes the longest run of digits, with a minus allowed in first place only. This is
    // unambiguous because no digit can follow a number in this language.
    void num() {
        size_t start = i_;
        while (i_ < s_.size() && ((s_[i_] == '-' && i_ == start) || (s_[i_] >= '0' && s_[i_] <= '9')))
            i_++;
        std::string run = s_.substr(start, i_ - start);
        bool exact = false, prefix = false;
        // Comparing with the decimal spelling of every allowed integer settles the range, leading
        // zeros and "-0" without separate rules: "01" and "-0" equal no spelling and begin none.
        for (int n = -50; n < 1000; n++) {
            std::string d = std::to_string(n);
            exact |= d == run;
            prefix |= d.compare(0, run.size(), run) == 0;
        }
        // At the end of the text an unfinished number may still grow: "-" begins "-50" and throws
        // at_end. "1" is already exact and returns normally, although "10" could follow.
        if (i_ == s_.size() && !exact) {
            if (prefix)
                throw at_end{};
            throw mismatch{};
        }
        // Here another byte follows the run, so it can no longer grow and being a mere prefix is
        // not enough: "[-]" is a mismatch.
        if (!exact)
            throw mismatch{};
    }
    void str() {
        expect('"');
        for (;;) {
            int c = peek();
            if (c == '"') {
                i_++;
                return;
            }
            if (c >= 'a' && c <= 'c') {
                i_++;
                continue;
            }
            bool ok = false;
            for (const char* m : {kEacute, kEuro}) {
                std::string ms(m);
                // Only the bytes that are left get compared, at least one because peek succeeded.
                // A quote followed by a final C3 matches one byte of é and throws at_end; with
                // another quote after the C3, two bytes are compared and the text is a mismatch.
                size_t avail = std::min(ms.size(), s_.size() - i_);
                if (s_.compare(i_, avail, ms, 0, avail) != 0)
                    continue;
                if (avail < ms.size())
                    throw at_end{};
                i_ += ms.size();
                ok = true;
                break;
            }
            if (!ok)
                throw mismatch{};
        }
    }
};

reference ref_check(const std::string& s) { return ref_parser(s).run(); }

// Random texts of the language.
std::string gen_value(std::mt19937& rng, int depth) {
    // Below depth 3 all four kinds are possible; from there on only numbers and strings are, which
    // bounds the recursion to three nested containers.
    int kind = static_cast<int>(rng() % (depth > 2 ? 2 : 4));
    switch (kind) {
    // The remainder is 0 to 1049, so the number runs from -50 to 999, exactly the range in the
    // grammar.
    case 0: return std::to_string(static_cast<int>(rng() % 1050) - 50);
    case 1: {
        std::string s = "\"";
        for (int n = static_cast<int>(rng() % 4); n > 0; n--) {
            const char* parts[] = {"a", "b", "c", kEacute, kEuro};
            s += parts[rng() % 5];
        }
        return s + "\"";
    }
    case 2: {
        std::string s = "[";
        for (int n = static_cast<int>(rng() % 4), k = 0; k < n; k++)
            s += (k ? "," : "") + gen_value(rng, depth + 1);
        return s + "]";
    }
    default: {
        std::string s = "{";
        // Builds up to two members. The separator string already holds the opening quote of the
        // key, so k = 0 adds "b": and k = 1 adds ,"a": before the value.
        for (int n = static_cast<int>(rng() % 3), k = 0; k < n; k++)
            s += (k ? ",\"" : "\"") + std::string(k % 2 ? "a" : "b") + "\":" + gen_value(rng, depth + 1);
        return s + "}";
    }
    }
}

// Makes one random edit: insert, delete or replace a byte. The result can still be in the
// language, or even equal the input, so callers must ask the reference what to expect.
std::string mutate(std::mt19937& rng, std::string s) {
    // Characters are drawn by byte, so é and € can be inserted in pieces and give broken UTF-8.
    // The space and 'd' occur nowhere in the language.
    const std::string alphabet = "{}[],:\"-0159abcd\xc3\xa9\xe2\x82\xac ";
    // The position may equal the size. An insertion then appends, while deletion and replacement
    // check the bound and leave the text as it is.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
    case 0: s.insert(s.begin() + static_cast<ptrdiff_t>(pos), c); break;
    case 1:
        if (pos < s.size())
            s.erase(pos, 1);
        break;
    default:
        if (pos < s.size())
            s[pos] = c;
        break;
    }
    return s;
}

TEST(GrammarMatch, Corpus) {
    grammar_ptr g = compile(kJsonGrammar);
    ASSERT_TRUE(g);
    // Both lists also go through ref_check, because the random tests below take their expected
    // results from it. The numbers sit on the edges of the range: -50 and 999 are in, -51 and 1000
    // are out.
    const std::string yes[] = {"0", "-50", "999", "\"\"", "\"a\xc3\xa9\xe2\x82\xac\"", "[]", "{}",
                               "[1,[2,[]],{\"a\":-3}]", "{\"b\":{\"c\":\"\"}}"};
    // Some of these, such as an unclosed string, are viable prefixes. Whole-string matching must
    // still answer 0 for them.
    const std::string no[] = {"",      "-51",  "1000", "01",   "-0",   "[1,]", "[,1]", "{\"a\"}",
                              "{1:2}", "\"d\"", "\"\xc3\"", "[1 ]", "[1]]", "\"a",  "+1"};
    for (const std::string& s : yes) {
        EXPECT_EQ(match(g.get(), s), 1) << s;
        EXPECT_TRUE(ref_check(s).complete) << s;
    }
    for (const std::string& s : no) {
        EXPECT_EQ(match(g.get(), s), 0) << s;
        EXPECT_FALSE(ref_check(s).complete) << s;
    }
}

TEST(GrammarMatch, RandomTextsAndMutations) {
    grammar_ptr g = compile(kJsonGrammar);
    ASSERT_TRUE(g);
    // The fixed seed makes the sequence of texts repeatable, so a failure comes back on the next
    // run.
    std::mt19937 rng(7);
    int rejected = 0;
    for (int iter = 0; iter < 300; iter++) {
        std::string s = gen_value(rng, 0);
        ASSERT_TRUE(ref_check(s).complete) << s;
        ASSERT_EQ(match(g.get(), s), 1) << s;
        std::string m = s;
        // One or two edits are applied. The second can undo the first, which is why the expected
        // result is computed and not assumed to be a rejection.
        for (int k = 1 + static_cast<int>(rng() % 2); k > 0; k--)
            m = mutate(rng, m);
        bool want = ref_check(m).complete;
        rejected += !want;
        ASSERT_EQ(match(g.get(), m), want ? 1 : 0) << s << " -> " << m;
    }
    // Guards the test itself: if the edits stopped breaking texts, the comparison above would
    // hardly cover rejection any more.
    EXPECT_GT(rejected, 200);  // most mutations leave the language
}

TEST(GrammarMatch, BudgetExhaustion) {
    // A chain of single references: after "a", four rules must be expanded in a row before the
    // terminal "x" is reached.
    grammar_ptr g = compile("root ::= \"a\" b\nb ::= c\nc ::= d\nd ::= e\ne ::= \"x\"");
    ASSERT_TRUE(g);
    EXPECT_EQ(match(g.get(), "ax", 0), -1);   // the first rule reference
    EXPECT_EQ(match(g.get(), "", 0), -1);
    EXPECT_EQ(match(g.get(), "ax", 3), -1);   // b, c, d, e after the first byte
    // Four is enough although root takes an expansion as well, five in total, so the budget has to
    // start afresh after each byte.
    EXPECT_EQ(match(g.get(), "ax", 4), 1);
    // Expanding root uses the single unit. No stack survives 'q', so nothing is left to expand and
    // the answer is a plain 0, not a budget failure.
    EXPECT_EQ(match(g.get(), "q", 1), 0);

    // A repetition of something empty never stops expanding: the budget ends it.
    grammar_ptr loop = compile("root ::= (\"\")* \"x\"");
    ASSERT_TRUE(loop);
    EXPECT_EQ(match(loop.get(), "x", 100000), -1);
}

TEST(GrammarMatch, ExpansionKeepsHashesAndDropsDuplicates) {
    grammar_ptr g = compile("root ::= \"a\" | \"a\" | [a-b] x\nx ::= \"y\" x | \"y\"");
    ASSERT_TRUE(g);
    // The two sets swap roles: expansion reads work and fills out, advancing reads out and fills
    // work.
    grammar_stack_set work{}, out{};
    grammar_symbol* start = static_cast<grammar_symbol*>(std::malloc(sizeof(grammar_symbol)));
    start[0] = grammar_sym_rule(0);
    grammar_stack_set_add(&work, start);
    ASSERT_EQ(work.count, 1);
    // The hash starts at 1 and takes h * 263 + symbol per symbol, so a stack of one symbol hashes
    // to 263 plus that symbol.
    EXPECT_EQ(work.stacks[0].hash, 263u + grammar_sym_rule(0));
    ASSERT_EQ(grammar_expand(g.get(), &out, &work, 10), 0);
    // The first two alternatives of root give identical stacks, and the set must hold that stack
    // once.
    EXPECT_EQ(out.count, 2);  // "a" once, [a-b] x
    // Recomputes each hash from the symbols, in unsigned arithmetic that wraps at 32 bits. It
    // catches a push or pop that fails to bring the stored hash up to date. An empty stack must
    // hash to 1.
    auto check_hashes = [](const grammar_stack_set& set) {
        for (int32_t i = 0; i < set.count; i++) {
            uint32_t h = 1;
            for (int32_t k = 0; k < set.stacks[i].len; k++)
                h = h * 263 + set.stacks[i].symbols[k];
            EXPECT_EQ(set.stacks[i].hash, h);
        }
    };
    check_hashes(out);
    // The destination comes first, then the source, which is left empty. On 'a' the literal stack
    // is used up and the [a-b] stack loses its first element, leaving x.
    grammar_advance(&work, &out, 'a');
    EXPECT_EQ(out.count, 0);
    ASSERT_EQ(work.count, 2);  // the empty stack and x
    check_hashes(work);
    // The result is 1 this time because the empty stack is in the set: "a" alone is already a
    // whole text. The earlier expansion, which had no empty stack, returned 0.
    EXPECT_EQ(grammar_expand(g.get(), &out, &work, 10), 1);
    check_hashes(out);
    grammar_stack_set_free(&out);
    grammar_stack_set_free(&work);
}

// Advancing requires expanded stacks: a rule reference on top or an empty stack must abort. The
// death statements run in a child process, so the set stays intact here for the second case and
// the final free.
TEST(GrammarMatchDeathTest, AdvanceInvariants) {
    grammar_stack_set in{}, out{};
    grammar_symbol* s = static_cast<grammar_symbol*>(std::malloc(sizeof(grammar_symbol)));
    s[0] = grammar_sym_rule(0);
    grammar_stack_set_add(&in, s);
    EXPECT_DEATH(grammar_advance(&out, &in, 'a'), "0");
    // Setting the length by hand fakes the empty stack without building one through an expansion.
    in.stacks[0].len = 0;
    EXPECT_DEATH(grammar_advance(&out, &in, 'a'), "stack_len > 0");
    grammar_stack_set_free(&in);
}

// ---------------------------------------------------------------------------
// Sampling filter

struct tokenizer_deleter {
    void operator()(text_tokenizer* t) const { tokenizer_free(t); }
};

// The vocabulary text holds one token per line, so a raw newline inside a token would split it and
// shift every later id. The backslash is escaped too, or a token containing one could be read as
// an escape.
std::string escape_token(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '\n')
            r += "\\n";
        else if (c == '\t')
            r += "\\t";
        else if (c == '\\')
            r += "\\\\";
        else
            r += c;
    }
    return r;
}

// Byte b is token b; then the given tokens, then <|endoftext|>.
std::unique_ptr<text_tokenizer, tokenizer_deleter> make_vocab(const std::vector<std::string>& extra) {
    std::string v = "{\"type\":\"gpt2\"}\n";
    // Since ids equal byte values here, the tests can pass 'a' or a raw text byte directly as a
    // token id. The first extra token gets id 256.
    for (int b = 0; b < 256; b++)
        v += escape_token(std::string(1, static_cast<char>(b))) + "\n";
    for (const std::string& t : extra)
        v += escape_token(t) + "\n";
    v += "<|endoftext|>\n";
    std::string err;
    text_tokenizer* t = tokenizer_try_load_mem(v.data(), v.size(), "grammar_vocab", &err);
    // This check does not stop the test; on a load failure the caller receives an empty pointer
    // and has to assert on it.
    EXPECT_NE(t, nullptr) << err;
    return std::unique_ptr<text_tokenizer, tokenizer_deleter>(t);
}

std::string token_text(const text_tokenizer* tok, int32_t id) {
    const char* s;
    int n = tokenizer_get_token(tok, &s, id);
    // The length is passed explicitly because the vocabulary has a token made of a zero byte,
    // which would otherwise read as empty.
    return std::string(s, static_cast<size_t>(n));
}

std::vector<grammar_candidate> all_candidates(const text_tokenizer* tok, int extra_ids) {
    std::vector<grammar_candidate> items;
    int32_t n = tokenizer_get_vocab_size(tok);
    // Runs past the vocabulary by extra_ids to include ids without a token. The value of half the
    // id ties each item to its token, so ids_of can tell when the two get separated.
    for (int32_t id = 0; id < n + extra_ids; id++)
        items.push_back({static_cast<uint32_t>(id), static_cast<float>(id) * 0.5f});
    return items;
}

// Takes the items by value because the filter compacts the array in place; the caller's list can
// be used again. The return value is the number of items kept at the front.
std::vector<grammar_candidate> filtered(grammar_state* s, std::vector<grammar_candidate> items) {
    int m = grammar_filter_candidates(s, items.data(), static_cast<int>(items.size()));
    EXPECT_GE(m, 0);
    // A failed call returns -1, which would become a huge size in the cast, hence the clamp to 0.
    items.resize(static_cast<size_t>(std::max(m, 0)));
    return items;
}

std::vector<uint32_t> ids_of(const std::vector<grammar_candidate>& items) {
    std::vector<uint32_t> r;
    for (const grammar_candidate& c : items) {
        EXPECT_EQ(c.prob, static_cast<float>(c.token) * 0.5f);  // items move whole
        r.push_back(c.token);
    }
    return r;
}

TEST(GrammarFilter, EqualsBruteForceOverTheVocabulary) {
    grammar_ptr g = compile(kJsonGrammar);
    ASSERT_TRUE(g);
    // Many of these cross a boundary in the grammar or cut a character in two: E2 82 leaves €
    // unfinished, 82 AC is admissible only after a lone E2, and A9 with a quote ends é and closes
    // the string.
    std::vector<std::string> extra = {"{\"", "\":", "[1", "],", "-5", "-50", "-51", "999", "1000", "00",
                                      "-0", "0,", "}]", ",[", "\"a\"", "ab", kEacute, kEuro,
                                      "\xa9\"", "\xe2\x82", "\x82\xac", "c\xe2", "\"\"", "[]", "{}"};
    std::mt19937 rng(5);
    const std::string alphabet = "{}[],:\"-019abc\xc3\xa9\xe2\x82\xac";
    // Keeps token texts distinct. The random ones are two to four bytes long, so they cannot
    // collide with the single-byte tokens either.
    std::set<std::string> seen(extra.begin(), extra.end());
    while (extra.size() < 120) {
        std::string t;
        for (size_t n = 2 + rng() % 3; n > 0; n--)
            t += alphabet[rng() % alphabet.size()];
        if (t.find('\n') == std::string::npos && seen.insert(t).second)
            extra.push_back(t);
    }
    auto tok = make_vocab(extra);
    ASSERT_TRUE(tok);
    const int32_t eos = tok->eos_id;
    const std::vector<grammar_candidate> items = all_candidates(tok.get(), 3);

    int checked = 0;
    for (int iter = 0; iter < 14; iter++) {
        std::string text = gen_value(rng, 0);
        // Iterations 3, 7 and 11 use an edited text, so the state may be driven out of the
        // language, where both sides must agree that nothing is admissible.
        if (iter % 4 == 3)
            text = mutate(rng, text);
        state_ptr st(grammar_state_new(g.get(), tok.get(), 1000));
        // The bound is inclusive: the filter is checked before the first byte, between bytes and
        // after the last one, where end of text is normally admissible.
        for (size_t k = 0; k <= text.size(); k++) {
            const std::string prefix = text.substr(0, k);
            std::vector<uint32_t> want;
            for (const grammar_candidate& c : items) {
                bool keep;
                if (static_cast<int32_t>(c.token) == eos) {
                    keep = ref_check(prefix).complete;
                } else {
                    std::string t = token_text(tok.get(), static_cast<int32_t>(c.token));
                    // An id without text must be dropped. Without the test for empty, it would
                    // count as viable after every viable prefix.
                    keep = !t.empty() && ref_check(prefix + t).viable;
                }
                if (keep)
                    want.push_back(c.token);
            }
            // The lists are compared as sequences, so the filter must also keep the candidates in
            // their original order.
            ASSERT_EQ(ids_of(filtered(st.get(), items)), want) << "after \"" << prefix << "\"";
            EXPECT_EQ(st->accepting, ref_check(prefix).complete ? 1 : 0) << prefix;
            checked++;
            if (k < text.size()) {
                // The cast to uint8_t matters: a byte such as C3 would become a negative id where
                // char is signed. Accepting returns 0 even if the grammar forbids the byte; the
                // lost stacks show up in the next comparison.
                ASSERT_EQ(grammar_accept_token(st.get(), static_cast<uint8_t>(text[k])), 0);
            }
        }
    }
    EXPECT_GT(checked, 100);
}

TEST(GrammarFilter, TokensAndEndOfText) {
    grammar_ptr g = compile("root ::= \"ab\" \"c\"?");
    ASSERT_TRUE(g);
    auto tok = make_vocab({"ab", "ax", "abc", "abcd", "bc"});
    ASSERT_TRUE(tok);
    auto id = [&](const std::string& t) { return static_cast<uint32_t>(tokenizer_find_token(tok.get(), t.c_str())); };
    const uint32_t eos = static_cast<uint32_t>(tok->eos_id);
    state_ptr st(grammar_state_new(g.get(), tok.get(), 1000));

    // "a" needs more input but is kept; "ax" leaves the grammar at its second byte.
    std::vector<grammar_candidate> items = {{id("ax"), 0}, {eos, 0}, {id("abcd"), 0}, {id("abc"), 0},
                                            {id("a"), 0},  {id("b"), 0}, {id("ab"), 0}, {999999, 0}};
    std::vector<grammar_candidate> first = items;
    // Three of eight survive, in input order. End of text goes because "" is not a whole text,
    // "abcd" fails at its last byte, and 999999 is no token.
    ASSERT_EQ(grammar_filter_candidates(st.get(), first.data(), 8), 3);
    EXPECT_EQ(first[0].token, id("abc"));
    EXPECT_EQ(first[1].token, id("a"));
    EXPECT_EQ(first[2].token, id("ab"));
    // Filtering never changes the state.
    std::vector<grammar_candidate> again = items;
    ASSERT_EQ(grammar_filter_candidates(st.get(), again.data(), 8), 3);
    EXPECT_EQ(again[0].token, id("abc"));
    EXPECT_EQ(grammar_filter_candidates(st.get(), again.data(), 0), 0);

    ASSERT_EQ(grammar_accept_token(st.get(), static_cast<int32_t>(eos)), 0);  // changes nothing
    ASSERT_EQ(grammar_accept_token(st.get(), static_cast<int32_t>(id("ab"))), 0);
    EXPECT_EQ(st->accepting, 1);
    std::vector<grammar_candidate> after = items;
    ASSERT_EQ(grammar_filter_candidates(st.get(), after.data(), 8), 1);
    EXPECT_EQ(after[0].token, eos);  // "c" is no candidate here; eot is kept
    after = {{id("c"), 0}, {eos, 0}};
    ASSERT_EQ(grammar_filter_candidates(st.get(), after.data(), 2), 2);

    ASSERT_EQ(grammar_accept_token(st.get(), static_cast<int32_t>(id("c"))), 0);
    after = {{id("c"), 0}, {eos, 0}};
    // After "abc" the optional part is used up, so "c" is dropped and end of text remains.
    ASSERT_EQ(grammar_filter_candidates(st.get(), after.data(), 2), 1);
    EXPECT_EQ(after[0].token, eos);

    // A token the grammar does not allow leaves no stack: nothing is admissible.
    ASSERT_EQ(grammar_accept_token(st.get(), static_cast<int32_t>(id("c"))), 0);
    EXPECT_EQ(st->accepting, 0);
    after = {{id("c"), 0}, {eos, 0}};
    // The result is 0 and not -1: a dead end in the grammar is an ordinary empty result, distinct
    // from running out of budget.
    EXPECT_EQ(grammar_filter_candidates(st.get(), after.data(), 2), 0);
}

TEST(GrammarFilter, EmptyLanguageKeepsOnlyEndOfText) {
    grammar_ptr g = compile("root ::= \"\"");
    ASSERT_TRUE(g);
    auto tok = make_vocab({});
    ASSERT_TRUE(tok);
    state_ptr st(grammar_state_new(g.get(), tok.get(), 1000));
    std::vector<grammar_candidate> items = all_candidates(tok.get(), 0);
    std::vector<uint32_t> got = ids_of(filtered(st.get(), items));
    EXPECT_EQ(got, std::vector<uint32_t>{static_cast<uint32_t>(tok->eos_id)});
    // Accepting end of text leaves the state as it was, so the same filter call below must give
    // the same single token.
    EXPECT_EQ(grammar_accept_token(st.get(), tok->eos_id), 0);
    EXPECT_EQ(ids_of(filtered(st.get(), items)), got);
}

TEST(GrammarFilter, BudgetFailures) {
    grammar_ptr g = compile("root ::= \"a\" b\nb ::= c\nc ::= d\nd ::= e\ne ::= \"x\"");
    ASSERT_TRUE(g);
    auto tok = make_vocab({"ax"});
    ASSERT_TRUE(tok);
    const int32_t ax = tokenizer_find_token(tok.get(), "ax");
    grammar_candidate items[2];

    // Budget 0: the first call of either kind fails, and so does every later one.
    for (int first_call = 0; first_call < 2; first_call++) {
        // A fresh state per round is needed because failure sticks; with a shared one the second
        // round would not show that accepting can fail first.
        state_ptr st(grammar_state_new(g.get(), tok.get(), 0));
        items[0] = {'a', 0};
        if (first_call == 0) {
            EXPECT_EQ(grammar_filter_candidates(st.get(), items, 1), -1);
        } else {
            EXPECT_EQ(grammar_accept_token(st.get(), 'a'), -1);
        }
        EXPECT_EQ(grammar_filter_candidates(st.get(), items, 1), -1);
        EXPECT_EQ(grammar_accept_token(st.get(), 'a'), -1);
    }

    // Budget 2: the start expands, "a" alone is admissible (nothing expands
    // after a token's last byte), "ax" needs b..e between its bytes.
    state_ptr st(grammar_state_new(g.get(), tok.get(), 2));
    items[0] = {'a', 0};
    items[1] = {static_cast<uint32_t>(ax), 0};
    EXPECT_EQ(grammar_filter_candidates(st.get(), items, 1), 1);
    // One candidate that runs out of budget fails the whole call, even though "a" in the same list
    // fits.
    EXPECT_EQ(grammar_filter_candidates(st.get(), items, 2), -1);
    // Accepting "a" expands after it and runs out: the state is failed for good.
    EXPECT_EQ(grammar_accept_token(st.get(), 'a'), -1);
    EXPECT_EQ(st->failed, 1);
    EXPECT_EQ(grammar_filter_candidates(st.get(), items, 1), -1);
    EXPECT_EQ(grammar_accept_token(st.get(), 'x'), -1);

    // Four covers b, c, d and e between the bytes of "ax". After "x" the stack is empty, so
    // accepting needs no further expansion.
    state_ptr ok(grammar_state_new(g.get(), tok.get(), 4));
    items[0] = {static_cast<uint32_t>(ax), 0};
    EXPECT_EQ(grammar_filter_candidates(ok.get(), items, 1), 1);
    EXPECT_EQ(grammar_accept_token(ok.get(), ax), 0);
    EXPECT_EQ(ok->accepting, 1);
}

TEST(GrammarFilter, NoTokenizer) {
    grammar_ptr g = compile("root ::= \"a\"*");
    ASSERT_TRUE(g);
    state_ptr st(grammar_state_new(g.get(), nullptr, 1000));
    EXPECT_EQ(st->eos, -1);
    // The second id reads as -1 in 32-bit signed form, the same value as the missing end-of-text
    // id. It must still be dropped, although the grammar accepts the empty text at this point.
    grammar_candidate items[2] = {{0, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(grammar_filter_candidates(st.get(), items, 2), 0);  // no token has bytes
    EXPECT_EQ(grammar_accept_token(st.get(), 5), 0);
}

}  // namespace
