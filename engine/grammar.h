// grammar: generation grammars, a small BNF compiled to byte-level rules, and
// the matcher that restricts sampling to texts the grammar can accept.
//
//   char err[256];
//   compiled_grammar* g = grammar_parse(err, sizeof err, "json.grammar",
//                                       "root ::= \"[\" num (\",\" num)* \"]\"\n"
//                                       "num  ::= __range(0,1000)\n");
//   if (!g) { fputs(err, stderr); ... }  // such as "json.grammar:2: invalid integer range"
//   grammar_match(g, bytes, n, 1000);             // 1 match, 0 no match, -1 budget exhausted
//
//   grammar_state* gs = grammar_state_new(g, tokenizer, 1000);
//   int m = grammar_filter_candidates(gs, items, n);  // admissible items moved to the front
//   ... choose one of items[0..m) ...
//   if (grammar_accept_token(gs, token) < 0) ...      // no admissible continuation any more
//   grammar_state_free(gs);
//   grammar_free(g);
//
// Text format (one rule per definition, rule 0 = the first defined):
//   name ::= alt | alt        alternatives; a rule continues on the next line only after '|'
//   "text"                    bytes of the UTF-8 text (escapes \\ \" \b \f \n \r \t \v
//                             \xHH \uHHHH \UHHHHHHHH)
//   [a-z\]é] [^...]           code-point class ('-' at either edge is literal)
//   ( alt | alt )             group; newlines and comments allowed inside; at most 256 deep
//   other_rule                reference ([A-Za-z_][A-Za-z0-9_]*)
//   __range(a,b)              decimal integers a <= n < b (signed 64-bit, no leading zeros)
//   x* x+ x?                  repetition, written directly after the element
//   # comment
// A name defined twice gets the alternatives of both definitions.
//
// The compiled grammar and the matcher work on bytes: classes and non-ASCII
// characters become UTF-8 byte sequences. The compiler never exits; it
// reports the first error as "<file>:<line>: <message>". Neither part keeps
// global state; a compiled grammar is read-only after grammar_parse and may
// be shared, a grammar_state belongs to one generation.
#pragma once

#include <cstddef>
#include <cstdint>

struct text_tokenizer;

// ---------------------------------------------------------------------------
// Compiled grammar

// Bits 31-30 are the tag:
//   GRAMMAR_TAG_BYTE  : one byte, its value in bits 7-0
//   GRAMMAR_TAG_RANGE : inclusive byte range, low byte bits 15-8, high byte bits 7-0, low < high
//   GRAMMAR_TAG_RULE  : reference to rule number bits 29-0
// Tag 3 never occurs.
using grammar_symbol = uint32_t;

enum : uint32_t {
    GRAMMAR_TAG_BYTE = 0,
    GRAMMAR_TAG_RANGE = 1,
    GRAMMAR_TAG_RULE = 2,
};

inline uint32_t grammar_symbol_tag(grammar_symbol s) { return s >> 30; }
inline grammar_symbol grammar_sym_byte(uint32_t byte) { return byte & 0xFF; }
inline grammar_symbol grammar_sym_range(uint32_t lo, uint32_t hi) {
    return (GRAMMAR_TAG_RANGE << 30) | ((lo & 0xFF) << 8) | (hi & 0xFF);
}
inline grammar_symbol grammar_sym_rule(uint32_t rule) {
    return (GRAMMAR_TAG_RULE << 30) | (rule & 0x3FFFFFFF);
}

// One alternative of a rule. The symbols are stored last symbol first: the
// alternative's first symbol is symbols[len - 1]. Length 0 matches the empty text.
struct grammar_alt {
    grammar_symbol* symbols;
    int32_t len;
    int32_t cap;
};

struct grammar_rule {
    char* name;          // owned; null for rules made for groups, classes, ranges, repetitions
    grammar_alt* alts;
    int32_t n_alts;
    int32_t cap_alts;
    uint8_t done;        // flags of the left-recursion check
    uint8_t visiting;
};

// Owns everything in it. Rule 0 is the start rule.
struct compiled_grammar {
    grammar_rule* rules;
    int32_t n_rules;
    int32_t cap_rules;
};

// Parse context (used by grammar_error; otherwise internal to the compiler).
struct grammar_parser {
    const char* filename;    // used in messages
    int32_t line;            // starts at 1
    const char* cur;         // cursor in the NUL-terminated text
    char* error_buf;
    uint64_t error_size;
    compiled_grammar* g;     // the grammar being built
    int32_t depth;           // group nesting depth
};

// Compiles the NUL-terminated text. Returns a new grammar, or null on error;
// then (when error_size != 0) error_buf holds "<filename>:<line>: <message>",
// cut to error_size bytes with its terminator. On success error_buf becomes
// "" (when error_size != 0).
compiled_grammar* grammar_parse(char* error_buf, size_t error_size, const char* filename,
                                const char* text);
void grammar_free(compiled_grammar* g);  // null allowed
// Prints the rules on standard output, one "name ::= alt |" block per rule
// followed by an empty line; unnamed rules print as "rule<n>".
void grammar_dump(const compiled_grammar* g);
// Formats the message (at most 1023 characters) and stores
// "<filename>:<line>: <message>" in the parser's error buffer; nothing when
// its error size is 0. Returns -1 so that callers can `return grammar_error(...)`.
int grammar_error(grammar_parser* p, const char* format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// ---------------------------------------------------------------------------
// Matcher

// Symbols still to be matched; the next one is the top, symbols[len - 1].
// hash: 1, then hash * 263 + symbol for each symbol from the bottom up (mod 2^32).
struct grammar_stack {
    grammar_symbol* symbols;  // owned
    int32_t len;
    uint32_t hash;
};

// A set of distinct stacks (equal = same hash, length and symbols).
struct grammar_stack_set {
    grammar_stack* stacks;
    int32_t count;
    int32_t cap;
};

// One per generation.
struct grammar_state {
    const text_tokenizer* tokenizer;  // borrowed
    const compiled_grammar* grammar;  // borrowed
    int32_t eos;                      // the tokenizer's end-of-text id (-1 without a tokenizer)
    grammar_stack_set set;            // every stack has a byte or byte range on top
    int32_t accepting;                // 1 when the text so far is a complete match of rule 0
    int32_t needs_init;               // 1 until the first filter or accept call
    int32_t budget;                   // rule expansions allowed per expansion call
    int32_t failed;                   // 1 after an expansion ran out of budget: every later
                                      // filter or accept call returns -1
};

// The sampler's candidate, 8 bytes: token id, then its probability.
struct grammar_candidate {
    uint32_t token;
    float prob;
};

// New state with an empty set; it is initialised on first use.
grammar_state* grammar_state_new(const compiled_grammar* g, const text_tokenizer* tokenizer,
                                 int32_t budget);
// Frees the stacks and the state (not the grammar or the tokenizer); null allowed.
void grammar_state_free(grammar_state* s);

// Moves the items whose token can continue the text to the front of items,
// keeping their order, and returns their number (0 for n < 1); -1 when an
// expansion ran out of budget (or did so earlier in this state). The end-of-text
// token is admissible exactly when the text so far is a complete match. Never
// changes the state's set.
int grammar_filter_candidates(grammar_state* s, grammar_candidate* items, int n);

// Advances the state over the token's bytes. 0 on success (the end-of-text
// token and tokens without bytes change nothing; a token the grammar does not
// allow leaves no stack, so the next filter admits nothing). -1 when an
// expansion ran out of budget: the state is then failed and the generation
// must end (finish code 3).
int grammar_accept_token(grammar_state* s, int32_t token);

// 1 when the bytes are a complete match of rule 0, 0 when not, -1 when an
// expansion ran out of budget.
int grammar_match(const compiled_grammar* g, const void* bytes, size_t length, int32_t budget);

// Internal operations, exposed for tests.
// Expands the stacks of `work` until every stack has a byte or byte range on
// top; the results go to `out` (emptied first). Returns 1 when an empty stack
// (a complete match) was met, 0 when not, -1 after `budget` rule expansions
// (work keeps what is left; the caller frees it).
int grammar_expand(const compiled_grammar* g, grammar_stack_set* out, grammar_stack_set* work,
                   int32_t budget);
// Moves the stacks of `in` whose top admits `byte`, without that top, to `out`
// (emptied first); `in` ends empty.
void grammar_advance(grammar_stack_set* out, grammar_stack_set* in, uint8_t byte);
// Adds the one-symbol stack symbols[0] (a malloc'd array of one symbol, taken
// over) unless an equal stack is present, in which case the array is freed.
void grammar_stack_set_add(grammar_stack_set* set, grammar_symbol* symbols);
void grammar_stack_set_free(grammar_stack_set* set);  // frees the stacks; the set ends empty
