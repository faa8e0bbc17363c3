// The chat program: command line and start-up (chat_main) and the
// conversation loop with its slash commands and Ctrl-C handling (chat_loop).
#pragma once

#include <cstddef>
#include <cstdint>

struct completion_model;

struct chat_options {
    int32_t top_k = 40;
    float top_p = 0.9f;
    float temperature = 1.0f;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    float repetition_penalty = 1.0f;
    int32_t max_output_len = 500;
    int32_t use_cache = 1;
    int32_t multiline = 0;
    int32_t seed = 0;         // 0: drawn from the clock
    int32_t verbose = 0;
    int32_t template_id = -1; // -1: the model's or adapter's own template
};

int chat_main(int argc, char **argv);

void chat_loop(completion_model *handle, const char *initial_prompt, const char *lora_file,
               const char *system_text, const chat_options *options);

// Line-done callback of the editor: stores a copy of `text` in the string
// slot `opaque` points to (a char *), replacing what was there.
void chat_line_callback(void *opaque, const char *text);

// Console control handler: counts Ctrl-C presses; 1 = handled while the
// count is at most 3, 0 from the fourth press on (the process then ends).
int chat_ctrl_c_handler(int ctrl_type);

// A new copy of `text` without leading and trailing spaces (0x20 only).
char *chat_trim_spaces(const char *text);

// A new NUL-terminated copy of `n` bytes of text in which every invalid or
// incomplete UTF-8 sequence is replaced by U+FFFD.
char *chat_repair_utf8(const char *text, size_t n);
