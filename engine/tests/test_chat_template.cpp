// Chat templates: golden prompt texts for every template, and the rules on
// spaces, markers, newlines and continuations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chat_template.h"

namespace {

// Compares the whole prompt text that each named template gives for fixed messages, then checks
// name lookup, stop strings and the argument assertions. Each golden row goes through build, which
// finds the template by name, joins the messages and returns the text as a string to compare. M is
// the three-byte marker the templates put before control tokens. It is a macro so that it joins
// neighbouring literals, and as a literal of its own its last hex escape cannot swallow a
// following letter, as in M "b".
#define M "\xef\xb7\x90"

// The system text expected from vicuna and zq when the caller gives none; zq also falls back to it
// for an empty string.
const std::string S1 =
    "A chat between a curious user and an artificial intelligence assistant. The assistant "
    "gives helpful, detailed, and polite answers to the user's questions.";
// The system text expected from llama2 and llama3 when the system argument is null.
const std::string S2 =
    "You are a helpful, respectful and honest assistant. Always answer as helpfully as "
    "possible, while being safe. Your answers should not include any harmful, unethical, "
    "racist, sexist, toxic, dangerous, or illegal content. Please ensure that your responses "
    "are socially unbiased and positive in nature.\n\nIf a question does not make any sense, "
    "or is not factually coherent, explain why instead of answering something not correct. "
    "If you don't know the answer to a question, please don't share false information.";

std::string build(const char *system, std::vector<const char *> msgs, const char *tpl)
{
    int id = chat_template_find(tpl);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_GE(id, 0) << tpl;
    char *t = chat_template_build_text(system, msgs.data(), static_cast<int>(msgs.size()), id);
    std::string s(t);
    // The text is a malloc'd buffer that the caller owns, so it is copied into the string first
    // and then freed.
    free(t);
    return s;
}

struct golden {
    const char *tpl;
    const char *system;
    // User and assistant turns alternate, starting with the user. An odd count ends with an open
    // assistant turn, an even count leaves the last reply to be continued.
    std::vector<const char *> msgs;
    std::string text;
};

TEST(chat_template, GoldenPromptTexts)
{
    // Expected texts are exact to the byte. In the three-message vicuna row the finished reply
    // ends in a marked </s> and USER: follows with no newline, while the system text and each user
    // turn do end in one.
    const golden cases[] = {
        {"rwkv", nullptr, {"Hi"}, "Bob: Hi\n\nAlice:"},
        {"rwkv", "ignored", {"Hi", "Hello", "How?"}, "Bob: Hi\n\nAlice: Hello\n\nBob: How?\n\nAlice:"},
        {"vicuna", nullptr, {"Hi"}, S1 + "\nUSER: Hi\nASSISTANT:"},
        {"vicuna", nullptr, {"Hi", "Hello", "How?"},
         S1 + "\nUSER: Hi\nASSISTANT: Hello" M "</s>USER: How?\nASSISTANT:"},
        {"zq", nullptr, {"Hi"}, S1 + "\nUser: Hi\nAssistant:"},
        {"zq", "Be brief.", {"Hi"}, "Be brief.\nUser: Hi\nAssistant:"},
        {"zq", "", {"Hi"}, S1 + "\nUser: Hi\nAssistant:"},
        {"redpajama_incite", "ignored", {"Hi", "Hello", "How?"},
         "<human>: Hi\n<bot>: Hello\n<human>: How?\n<bot>:"},
        {"llama2", nullptr, {"Hi"}, M "<s>[INST] <<SYS>>\n" + S2 + "\n<</SYS>>\n\n Hi [/INST]"},
        {"llama2", nullptr, {"Hi", "Hello", "How?"},
         M "<s>[INST] <<SYS>>\n" + S2 + "\n<</SYS>>\n\n Hi [/INST] Hello " M "</s>" M
           "<s>[INST] How? [/INST]"},
        {"llama3", "Sys", {"Hi", "Hello", "How?"},
         M "<s>" M "<|start_header_id|>system" M "<|end_header_id|>\n\nSys" M "<|eot_id|>"
           M "<|start_header_id|>user" M "<|end_header_id|>\n\nHi" M "<|eot_id|>"
           M "<|start_header_id|>assistant" M "<|end_header_id|>\n\nHello" M "<|eot_id|>"
           M "<|start_header_id|>user" M "<|end_header_id|>\n\nHow?" M "<|eot_id|>"
           M "<|start_header_id|>assistant" M "<|end_header_id|>\n\n"},
        // Continuation: the prompt ends inside the last reply.
        {"zq", nullptr, {"Hi", "Hello"}, S1 + "\nUser: Hi\nAssistant: Hello"},
        {"llama3", nullptr, {"Hi", "Hel"},
         M "<s>" M "<|start_header_id|>system" M "<|end_header_id|>\n\n" + S2 + M "<|eot_id|>"
           M "<|start_header_id|>user" M "<|end_header_id|>\n\nHi" M "<|eot_id|>"
           M "<|start_header_id|>assistant" M "<|end_header_id|>\n\nHel"},
        // A leading space is not doubled.
        {"rwkv", nullptr, {" Hi"}, "Bob: Hi\n\nAlice:"},
        // Markers in messages are removed; the system text keeps them.
        {"zq", "S" M "<s>", {"a" M "<s>b"}, "S" M "<s>\nUser: a<s>b\nAssistant:"},
        // rwkv: blank lines in a message become single newlines.
        {"rwkv", nullptr, {"a\n\n\nb\nc"}, "Bob: a\nb\nc\n\nAlice:"},
        // ...also when a removed marker stood between them.
        {"rwkv", nullptr, {"a\n" M "\nb"}, "Bob: a\nb\n\nAlice:"},
        {"rwkv", nullptr, {"a\n" M M "\n" M "\n" M "b"}, "Bob: a\nb\n\nAlice:"},
    };
    for (const auto &c : cases) {
        // Names the template and first message in a failure. Some rows share both, such as the zq
        // rows with Hi, and then the printed texts tell them apart.
        SCOPED_TRACE(std::string(c.tpl) + " / " + c.msgs[0]);
        EXPECT_EQ(build(c.system, c.msgs, c.tpl), c.text);
    }
}

TEST(chat_template, NamesAndStopStrings)
{
    const char *names[] = {"rwkv", "vicuna", "zq", "redpajama_incite", "llama2", "llama3"};
    // Pins the index of each name as well as the name, since callers pass templates by number. The
    // names array must have an entry for every index below N_CHAT_TEMPLATES.
    for (int i = 0; i < N_CHAT_TEMPLATES; i++) {
        EXPECT_EQ(chat_template_find(names[i]), i);
        EXPECT_STREQ(chat_template_get_name(i), names[i]);
    }
    // Lookup needs the whole name in the same case: a prefix of llama2 or an upper-case ZQ gives
    // -1.
    EXPECT_EQ(chat_template_find("llama"), -1);
    EXPECT_EQ(chat_template_find("ZQ"), -1);
    EXPECT_EQ(chat_template_find(""), -1);
    EXPECT_EQ(chat_template_get_name(-1), nullptr);
    EXPECT_EQ(chat_template_get_name(6), nullptr);
    // Index 2 is zq, index 1 vicuna, whose list is empty and so starts with the null end mark, and
    // index 5 llama3, whose stop string is written without the marker.
    EXPECT_STREQ(chat_template_get(2)->stop_strings[1], "Assistant:");
    EXPECT_EQ(chat_template_get(1)->stop_strings[0], nullptr);
    EXPECT_STREQ(chat_template_get(5)->stop_strings[0], "<|eot_id|>");
}

// The caller's contract holds in every build: no messages, or a template
// index outside the table, stop the program with the assertion.
TEST(chat_template_death, ContractChecksAreAlwaysOn)
{
    const char *msgs[] = {"Hi"};
    uint32_t *tokens = nullptr;
    char **stops = nullptr;
    int n_stops = 0;
    // Zero messages with the valid index 1, so that the count check alone can fire. The null first
    // argument means it must fire before that argument is used.
    EXPECT_DEATH(chat_template_build_prompt(nullptr, &tokens, &stops, &n_stops, nullptr, msgs, 0, 1),
                 "assertion failed: n_messages >= 1");
    // One below the table, the first index past it and one far outside. One message is passed so
    // that the count check holds and the index check is reached.
    for (int index : {-1, N_CHAT_TEMPLATES, 1000000}) {
        SCOPED_TRACE(index);
        EXPECT_DEATH(
            chat_template_build_prompt(nullptr, &tokens, &stops, &n_stops, nullptr, msgs, 1, index),
            "assertion failed: template_index >= 0 && template_index < N_CHAT_TEMPLATES");
    }
}

} // namespace
