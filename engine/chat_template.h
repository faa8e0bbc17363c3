// Chat templates: the six fixed prompt formats that turn a dialog into
// prompt tokens and the stop strings that end a reply.  Special tokens in
// template strings are written as U+FDD0 followed by "<name>".
#pragma once

#include <cstdint>

struct text_tokenizer;

struct chat_template_def {
    const char *name;
    const char *user_prefix;
    const char *assistant_prefix;
    const char *user_suffix;
    const char *assistant_suffix;
    const char *system_prompt;     // nullptr: the template has no system part
    const char *stop_strings[3];   // filled from the first
    const char *system_prefix;     // nullptr: nothing before the system text
    const char *system_suffix;     // nullptr: a single "\n"
};

constexpr int N_CHAT_TEMPLATES = 6;

// Index of the template named exactly `name`, or -1.
int chat_template_find(const char *name);
// Name of template `index`, or nullptr outside 0..5.
const char *chat_template_get_name(int index);
const chat_template_def *chat_template_get(int index);

// Builds the prompt text of a dialog (user messages at even positions,
// assistant messages at odd ones; n_messages >= 1) without encoding it.
// Returns a malloc'ed NUL-terminated string.
char *chat_template_build_text(const char *system_text, const char *const *messages,
                               int n_messages, int template_index);

// Encodes the dialog's prompt.  Returns the number of tokens and hands out a
// new token array, a new array of `*n_stops_out` new stop strings (the caller
// frees all of them).  Returns -1, with nothing handed out, when the text
// cannot be encoded (a special-token name the vocabulary lacks, a malformed
// marker in the system text).
int chat_template_build_prompt(const text_tokenizer *tok, uint32_t **tokens_out,
                               char ***stops_out, int *n_stops_out,
                               const char *system_text, const char *const *messages,
                               int n_messages, int template_index);
