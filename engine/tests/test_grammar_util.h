// Helpers shared by the grammar tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "grammar.h"

namespace grammar_test {

// unique_ptr skips its deleter when it holds null, so grammar_free gets no null pointer through
// this type.
struct grammar_deleter {
    void operator()(compiled_grammar* g) const { grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<compiled_grammar, grammar_deleter>;

struct state_deleter {
    void operator()(grammar_state* s) const { grammar_state_free(s); }
};
using state_ptr = std::unique_ptr<grammar_state, state_deleter>;

// Compiles text that must compile.
inline grammar_ptr compile(const std::string& text) {
    // The buffer starts non-empty so that the comparison below shows that a successful parse
    // clears it.
    char err[1200] = "unchanged";
    compiled_grammar* g = grammar_parse(err, sizeof err, "g.txt", text.c_str());
    EXPECT_NE(g, nullptr) << err << "\nin:\n" << text;
    if (g) {
        EXPECT_STREQ(err, "");
    }
    // EXPECT_NE does not end the test, so after a failed parse the caller receives a null pointer.
    return grammar_ptr(g);
}

// The message of a text that must fail.
inline std::string compile_error(const std::string& text) {
    char err[1200] = "";
    compiled_grammar* g = grammar_parse(err, sizeof err, "g.txt", text.c_str());
    if (g) {
        // The caller gets text alone, so the grammar has to be freed here.
        grammar_free(g);
        return "(compiled)";
    }
    return err;
}

inline int match(const compiled_grammar* g, const std::string& s, int32_t budget = 1000) {
    return grammar_match(g, s.data(), s.size(), budget);
}

// UTF-8 encoding written for the tests (surrogates encoded like any other value).
inline std::string utf8(uint32_t cp) {
    // Example: 0x20AC takes the three-byte branch. 0x20AC >> 12 is 2, giving E2; the middle six
    // bits are 2, giving 82; the low six bits are 0x2C, giving AC. Values above 0x10FFFF are not
    // rejected and fall into the last branch.
    std::string r;
    if (cp < 0x80) {
        r += static_cast<char>(cp);
    } else if (cp < 0x800) {
        r += static_cast<char>(0xC0 | (cp >> 6));
        r += static_cast<char>(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
        r += static_cast<char>(0xE0 | (cp >> 12));
        r += static_cast<char>(0x80 | ((cp >> 6) & 63));
        r += static_cast<char>(0x80 | (cp & 63));
    } else {
        r += static_cast<char>(0xF0 | (cp >> 18));
        r += static_cast<char>(0x80 | ((cp >> 12) & 63));
        r += static_cast<char>(0x80 | ((cp >> 6) & 63));
        r += static_cast<char>(0x80 | (cp & 63));
    }
    return r;
}

}  // namespace grammar_test
