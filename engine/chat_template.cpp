/*
 * Turns a system text and a list of alternating user and assistant messages into one prompt string
 * in the format of a chosen template, then into token ids with the template's stop strings. A
 * constant table holds the formats, and callers pick an entry by the index that the name lookup
 * returns. The prompt builder calls the text builder first, encodes its result and hands newly
 * allocated blocks to the caller. There is no mutable shared state.
 */
#include "chat_template.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "gpt2_tokenizer.h"
#include "toolbox.h"

// Stands in the table directly before spellings such as </s>. append_message removes it from
// messages, so only the plain spelling remains when a message contains one.
#define MARK "\xef\xb7\x90"

namespace {

const char S1[] =
    "A chat between a curious user and an artificial intelligence assistant. The assistant "
    "gives helpful, detailed, and polite answers to the user's questions.";

const char S2[] =
    "You are a helpful, respectful and honest assistant. Always answer as helpfully as "
    "possible, while being safe. Your answers should not include any harmful, unethical, "
    "racist, sexist, toxic, dangerous, or illegal content. Please ensure that your responses "
    "are socially unbiased and positive in nature.\n\nIf a question does not make any sense, "
    "or is not factually coherent, explain why instead of answering something not correct. "
    "If you don't know the answer to a question, please don't share false information.";

// The order of the entries matters: chat_template_build_text recognises rwkv, llama2 and llama3 by
// the indexes 0, 4 and 5. A null system prompt means the format has no system part.
const chat_template_def templates[N_CHAT_TEMPLATES] = {
    {"rwkv", "Bob:", "Alice:", "\n\n", "\n\n", nullptr, {"\n\n"}, nullptr, nullptr},
    {"vicuna", "USER:", "ASSISTANT:", "\n", MARK "</s>", S1, {}, nullptr, nullptr},
    {"zq", "User:", "Assistant:", "\n", MARK "</s>", S1, {"User:", "Assistant:"}, nullptr, nullptr},
    {"redpajama_incite", "<human>:", "<bot>:", "\n", "\n", nullptr, {"\n<human>:"}, nullptr,
     nullptr},
    {"llama2", "[INST]", "[/INST]", " ", " " MARK "</s>" MARK "<s>", S2, {},
     MARK "<s>[INST] <<SYS>>\n", "\n<</SYS>>\n\n"},
    {"llama3", MARK "<|start_header_id|>user" MARK "<|end_header_id|>\n\n",
     MARK "<|start_header_id|>assistant" MARK "<|end_header_id|>\n\n", MARK "<|eot_id|>",
     MARK "<|eot_id|>", S2, {"<|eot_id|>"},
     MARK "<s>" MARK "<|start_header_id|>system" MARK "<|end_header_id|>\n\n", MARK "<|eot_id|>"},
};

// Pins the prompt lengths without the terminating zero, so an accidental edit of the wording fails
// to compile.
static_assert(sizeof S1 - 1 == 154);
static_assert(sizeof S2 - 1 == 507);

// Message text with every marker removed; for rwkv, runs of newlines become
// one newline.
void append_message(std::string &out, const char *msg, bool squeeze_newlines)
{
    const size_t n = strlen(msg);
    const size_t start = out.size();
    for (size_t i = 0; i < n;) {
        if (i + 3 <= n && memcmp(msg + i, MARK, 3) == 0) {
            i += 3;
            continue;
        }
        // Newlines that follow one another once the markers are gone.
        if (squeeze_newlines && msg[i] == '\n' && out.size() > start && out.back() == '\n') {
            i++;
            continue;
        }
        out.push_back(msg[i++]);
    }
}

} // namespace

// Exact, case-sensitive match; the -1 for an unknown name makes both getters below return null.
int chat_template_find(const char *name)
{
    for (int i = 0; i < N_CHAT_TEMPLATES; i++)
        if (strcmp(templates[i].name, name) == 0)
            return i;
    return -1;
}

const char *chat_template_get_name(int index)
{
    if (index < 0 || index >= N_CHAT_TEMPLATES)
        return nullptr;
    return templates[index].name;
}

const chat_template_def *chat_template_get(int index)
{
    if (index < 0 || index >= N_CHAT_TEMPLATES)
        return nullptr;
    return &templates[index];
}

// Even positions are the user's, odd ones the assistant's. For vicuna, the single message "Hi"
// gives the system prompt, a newline, "USER: Hi", a newline and "ASSISTANT:". The result is a heap
// block that the caller frees.
char *chat_template_build_text(const char *system_text, const char *const *messages,
                               int n_messages, int template_index)
{
    ZQ_ASSERT(n_messages >= 1);
    ZQ_ASSERT(template_index >= 0 && template_index < N_CHAT_TEMPLATES);
    const chat_template_def &t = templates[template_index];
    const bool is_llama2 = template_index == 4, is_llama3 = template_index == 5;
    const bool is_rwkv = template_index == 0;
    std::string s;
    if (t.system_prompt) {
        if (t.system_prefix)
            s += t.system_prefix;
        // Null and empty system texts both select the template's own prompt.
        s += system_text && system_text[0] ? system_text : t.system_prompt;
        s += t.system_suffix ? t.system_suffix : "\n";
    }
    for (int i = 0; i < n_messages; i++) {
        const bool user = i % 2 == 0;
        // The llama2 system prefix already opens with [INST], so the first user message must not
        // repeat it.
        if (!(i == 0 && is_llama2))
            s += user ? t.user_prefix : t.assistant_prefix;
        if (!is_llama3 && messages[i][0] != ' ')
            s += ' ';
        append_message(s, messages[i], is_rwkv);
        // A final assistant message stays open, without its suffix, so that generation can
        // continue it.
        if (!(i == n_messages - 1 && n_messages % 2 == 0))
            s += user ? t.user_suffix : t.assistant_suffix;
    }
    if (n_messages % 2 == 1)
        s += t.assistant_prefix;
    return mem_clone_terminated(s.data(), s.size());
}

int chat_template_build_prompt(const text_tokenizer *tok, uint32_t **tokens_out,
                               char ***stops_out, int *n_stops_out,
                               const char *system_text, const char *const *messages,
                               int n_messages, int template_index)
{
    char *text = chat_template_build_text(system_text, messages, n_messages, template_index);
    u32_array ids;
    u32_array_init(&ids);
    int ret = tokenizer_encode_special(tok, &ids, text, strlen(text), 1);
    free(text);
    if (ret < 0) {
        u32_array_free(&ids);
        *tokens_out = nullptr;
        *stops_out = nullptr;
        *n_stops_out = 0;
        return -1;
    }
    // The index was already checked by the assertions in chat_template_build_text.
    const chat_template_def &t = templates[template_index];
    int n_stops = 0;
    while (n_stops < 3 && t.stop_strings[n_stops])
        n_stops++;
    // Asks for at least one byte, as malloc(0) may return null. The caller owns the array and each
    // string in it.
    char **stops = static_cast<char **>(malloc(n_stops ? n_stops * sizeof(char *) : 1));
    for (int i = 0; i < n_stops; i++)
        stops[i] = mem_clone_terminated(t.stop_strings[i], strlen(t.stop_strings[i]));
    *stops_out = stops;
    *n_stops_out = n_stops;
    // A prompt always owns a block, even when it encodes to nothing.
    if (!ids.data)
        ids.data = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    *tokens_out = ids.data;
    return static_cast<int>(ids.len);
}
