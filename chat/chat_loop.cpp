// The conversation loop: reads lines through the line editor, runs slash
// commands, builds the prompt with the chat template, streams the reply while
// holding back a possible stop string, and handles Ctrl-C.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chat.h"
#include "chat_template.h"
#include "console.h"
#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "line_edit.h"
#include "sysutil.h"
#include "toolbox.h"
#include "transformer.h"

namespace {

std::atomic<int32_t> ctrl_c_count{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);

const char HELP_TEXT[] =
    "Special commands:\n"
    "/q         Quit the conversation\n"
    "/h         Show this help\n"
    "/multiline Toggle multi-line input (validate with ESC-RET or M-RET)\n"
    "/more      Generate a longer reply\n"
    "/regen     Generate a new reply\n"
    "/zap       Reset the dialog history\n"
    "/prompt    Toggle verbose prompt display\n"
    "/size      Dump the current prompt size";

struct dialog {
    std::vector<char *> messages; // owned; user at even positions

    int count() const { return static_cast<int>(messages.size()); }
    void add(char *m) { messages.push_back(m); }
    void drop_last()
    {
        free(messages.back());
        messages.pop_back();
    }
    void clear()
    {
        for (char *m : messages)
            free(m);
        messages.clear();
    }
};

struct chat_session {
    completion_model *handle;
    const text_tokenizer *tok;
    const char *system_text;
    generation_params params;
    int template_id;
    int multiline;
    int show_prompt;
    dialog d;
    // Bytes read from the console but not yet given to the editor: the rest
    // of a read after the byte that completed a line.
    std::string pending_input;
    bool input_ended = false;
    // Input from a pipe or file: the editor's drawing is not shown, each
    // accepted line is echoed after the prompt instead.
    bool is_tty = false;
};

void discard_output(const char *, int, void *) {}

// Ends the program when standard output has lost what was written to it (a
// full disk, a closed descriptor): a reply that was never shown must not
// end in success. A closed pipe still ends the program by SIGPIPE.
void check_output()
{
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return;
    const int err = errno ? errno : EIO;
    fprintf(stderr, "standard output: %s\n", strerror(err));
    exit(1);
}

// Builds the prompt of the dialog; -1 when the template cannot be encoded.
int build_prompt(chat_session &s, uint32_t **tokens, char ***stops, int *n_stops)
{
    return chat_template_build_prompt(s.tok, tokens, stops, n_stops, s.system_text,
                                      s.d.messages.data(), s.d.count(), s.template_id);
}

void free_stops(char **stops, int n)
{
    for (int i = 0; i < n; i++)
        free(stops[i]);
    free(stops);
}

// One reply: the dialog's last message is a user message (a new reply) or
// an assistant message (a continuation after /more).
void generate_reply(chat_session &s)
{
    uint32_t *tokens = nullptr;
    char **stops = nullptr;
    int n_stops = 0;
    int n_tokens = build_prompt(s, &tokens, &stops, &n_stops);
    if (n_tokens < 0) {
        printf("The prompt cannot be encoded with the model's vocabulary.\n");
        if (s.d.count() % 2 == 1)
            s.d.drop_last();
        return;
    }
    if (s.show_prompt) {
        printf("-- prompt start (%d tokens)\n", n_tokens);
        for (int i = 0; i < n_tokens; i++) {
            const char *text;
            int len = tokenizer_get_token(s.tok, &text, static_cast<int32_t>(tokens[i]));
            fwrite(text, 1, len, stdout);
        }
        puts("\n-- prompt end");
    }
    s.params.seed++;
    generation_state *state = generation_state_create(
        s.handle, reinterpret_cast<const int32_t *>(tokens), n_tokens, &s.params);
    free(tokens);

    size_t hold_back = 0;
    for (int i = 0; i < n_stops; i++)
        hold_back = std::max(hold_back, strlen(stops[i]));
    std::string reply;
    size_t printed = 0;
    size_t cut = std::string::npos;
    for (;;) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, state);
        generation_step(s.handle, &run);
        if (state->n_new_tokens == 0 && state->finish != 0)
            break;
        for (int i = 0; i < state->n_new_tokens; i++) {
            const char *text;
            int len = tokenizer_get_token(s.tok, &text, state->new_tokens[i]);
            if (reply.empty() && len > 0 && text[0] == ' ') {
                text++;
                len--;
            }
            reply.append(text, len);
        }
        if (reply.size() > printed + hold_back) {
            size_t upto = reply.size() - hold_back;
            fwrite(reply.data() + printed, 1, upto - printed, stdout);
            printed = upto;
        }
        check_output();
        bool stopped = false;
        for (int i = 0; i < n_stops && !stopped; i++) {
            size_t n = strlen(stops[i]);
            if (reply.size() >= n && reply.compare(reply.size() - n, n, stops[i]) == 0) {
                cut = reply.size() - n;
                stopped = true;
            }
        }
        if (stopped)
            break;
        if (ctrl_c_count.exchange(0) != 0)
            break;
    }
    if (cut != std::string::npos)
        reply.resize(cut);
    if (reply.size() > printed)
        fwrite(reply.data() + printed, 1, reply.size() - printed, stdout);
    printf("\n");
    check_output();

    // A reply cut mid-character (Ctrl-C, the length limit) must not cut
    // every later prompt at its first bad byte.
    char *stored = chat_repair_utf8(reply.data(), reply.size());
    if (s.d.count() % 2 == 1) {
        s.d.add(stored);
    } else {
        char *&last = s.d.messages.back();
        std::string joined = std::string(last) + stored;
        free(last);
        free(stored);
        last = mem_clone_terminated(joined.data(), joined.size());
    }
    free_stops(stops, n_stops);
    generation_state_free(state);
}

// Reads one line through the editor.  Returns a new string, or nullptr at
// the end of input.
char *read_line(chat_session &s)
{
    char *slot = nullptr;
    bool pending_ctrl_c = false;
    console_set_processed_input(0);
    if (!s.is_tty)
        console_set_sink(discard_output, nullptr);
    line_edit_begin("> ", 0, s.multiline, chat_line_callback, &slot);
    for (;;) {
        // Bytes left over from an earlier read come first.
        std::string input;
        if (!s.pending_input.empty()) {
            input.swap(s.pending_input);
        } else {
            if (s.input_ended)
                break;
            char buf[16];
            int n = console_read(buf, sizeof buf);
            if (n <= 0) {
                s.input_ended = true;
                // A last line without a line feed is a line all the same.
                if (line_edit_has_text())
                    line_edit_accept();
                break;
            }
            input.assign(buf, n);
        }
        for (size_t i = 0; i < input.size(); i++) {
            uint8_t b = static_cast<uint8_t>(input[i]);
            if (b == 3) {
                ctrl_c_count.fetch_add(1);
                continue;
            }
            pending_ctrl_c = false;
            line_edit_feed_byte(b);
            if (slot) {
                // The rest belongs to the next line.
                s.pending_input = input.substr(i + 1);
                break;
            }
        }
        if (ctrl_c_count.exchange(0) != 0) {
            if (pending_ctrl_c) {
                if (s.is_tty)
                    console_printf("\n"); // off the prompt's row
                puts("Exiting.");
                exit(1);
            }
            if (s.is_tty) {
                console_printf("\n(Press Ctrl-C again to quit)\n");
                line_edit_refresh();
            } else {
                // Shown like "Exiting.", which follows it.
                printf("(Press Ctrl-C again to quit)\n");
            }
            pending_ctrl_c = true;
        }
        if (slot)
            break;
    }
    if (!s.is_tty) {
        console_set_sink(nullptr, nullptr);
        if (slot)
            printf("> %s\n", slot);
    }
    console_set_processed_input(1);
    return slot;
}

// Runs a slash command; returns false for /q.
bool run_command(chat_session &s, const char *cmd)
{
    if (strcmp(cmd, "/h") == 0) {
        puts(HELP_TEXT);
    } else if (strcmp(cmd, "/q") == 0) {
        return false;
    } else if (strcmp(cmd, "/multiline") == 0) {
        s.multiline = !s.multiline;
        printf("Multi-line input is %s\n", s.multiline ? "enabled" : "disabled");
    } else if (strcmp(cmd, "/zap") == 0) {
        s.d.clear();
    } else if (strcmp(cmd, "/prompt") == 0) {
        s.show_prompt = !s.show_prompt;
        printf("verbose prompt: %s\n", s.show_prompt ? "enabled" : "disabled");
    } else if (strcmp(cmd, "/size") == 0) {
        int n = 0;
        if (s.d.count() > 0) {
            uint32_t *tokens = nullptr;
            char **stops = nullptr;
            int n_stops = 0;
            n = build_prompt(s, &tokens, &stops, &n_stops);
            if (n < 0) {
                printf("The prompt cannot be encoded with the model's vocabulary.\n");
                return true;
            }
            free(tokens);
            free_stops(stops, n_stops);
        }
        printf("%d token%s\n", n, n >= 2 ? "s" : "");
    } else if (strcmp(cmd, "/more") == 0) {
        if (s.d.count() > 0)
            generate_reply(s);
    } else if (strcmp(cmd, "/regen") == 0) {
        if (s.d.count() >= 2) {
            s.d.drop_last();
            generate_reply(s);
        }
    } else {
        printf("Unknown command: '%s'. Use '/h' for help.\n", cmd);
    }
    return true;
}

} // namespace

char *chat_trim_spaces(const char *text)
{
    size_t start = 0, end = strlen(text);
    while (start < end && text[start] == ' ')
        start++;
    while (end > start && text[end - 1] == ' ')
        end--;
    return mem_clone_terminated(text + start, end - start);
}

char *chat_repair_utf8(const char *text, size_t n)
{
    std::string out;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *e = p + n;
    while (p < e) {
        const uint8_t *next = nullptr;
        int avail = static_cast<int>(std::min<size_t>(e - p, 8));
        if (utf8_decode_char(p, avail, &next) < 0) {
            out += "\xef\xbf\xbd";
            p++;
            // Skip the followers of the broken sequence.
            while (p < e && (*p & 0xC0) == 0x80)
                p++;
        } else {
            out.append(reinterpret_cast<const char *>(p), next - p);
            p = next;
        }
    }
    return mem_clone_terminated(out.data(), out.size());
}

void chat_line_callback(void *opaque, const char *text)
{
    char **slot = static_cast<char **>(opaque);
    free(*slot);
    *slot = mem_clone_terminated(text, strlen(text));
}

int chat_ctrl_c_handler(int ctrl_type)
{
    if (ctrl_type != CONSOLE_CTRL_C_EVENT)
        return 0;
    int n = ctrl_c_count.fetch_add(1) + 1;
    return n <= 3 ? 1 : 0;
}

void chat_loop(completion_model *handle, const char *initial_prompt, const char *lora_file,
               const char *system_text, const chat_options *o)
{
    chat_session s{};
    s.handle = handle;
    s.tok = handle->tokenizer;
    s.system_text = system_text;
    uint32_t seed = o->seed ? static_cast<uint32_t>(o->seed) : time_seed();
    engine_context_set_cache_limits(handle->engine, 1, INT64_MAX);
    generation_params_init(&s.params);
    s.params.top_k = o->top_k;
    s.params.top_p = o->top_p;
    s.params.temperature = o->temperature;
    s.params.seed = seed;
    s.params.max_new_tokens = o->max_output_len;
    s.params.presence_penalty = o->presence_penalty;
    s.params.frequency_penalty = o->frequency_penalty;
    s.params.repetition_penalty = o->repetition_penalty;
    s.params.use_prefix_cache = o->use_cache;
    lora_cache_entry *entry = nullptr;
    if (lora_file) {
        entry = lora_cache_get(handle, lora_file, 0);
        s.params.lora = entry;
    }
    s.template_id = o->template_id >= 0
                        ? o->template_id
                        : trf_get_chat_template(handle->trf_state, lora_cache_entry_get_lora(entry));
    s.multiline = o->multiline;
    s.show_prompt = o->verbose != 0;

    // A template whose special tokens the vocabulary lacks, or a system text
    // with a broken marker, is found before the first turn.
    {
        const char *probe[] = {"Hello"};
        uint32_t *tokens = nullptr;
        char **stops = nullptr;
        int n_stops = 0;
        if (chat_template_build_prompt(s.tok, &tokens, &stops, &n_stops, system_text, probe, 1,
                                       s.template_id) < 0) {
            fprintf(stderr,
                    "zq_talk: the chat template '%s' cannot be encoded with this model's "
                    "vocabulary%s\n",
                    chat_template_get_name(s.template_id),
                    system_text ? " (or the system text holds a malformed special token)" : "");
            exit(1);
        }
        free(tokens);
        free_stops(stops, n_stops);
    }

    s.is_tty = console_setup() != 0;
    line_edit_set_width_source(console_width);
    console_set_ctrl_handler(chat_ctrl_c_handler);
    // Ctrl-C stops every reply, the first one included.
    console_set_processed_input(1);

    bool first = true;
    for (;;) {
        char *line = nullptr;
        if (first && initial_prompt && initial_prompt[0]) {
            printf("> %s\n", initial_prompt);
            line = mem_clone_terminated(initial_prompt, strlen(initial_prompt));
        } else {
            if (s.input_ended)
                break;
            fflush(stdout);
            line = read_line(s);
            if (!line)
                break; // end of input ends the conversation as /q does
        }
        first = false;
        char *text = chat_trim_spaces(line);
        free(line);
        if (text[0] == '\0') {
            free(text);
            continue;
        }
        if (text[0] == '/') {
            bool go_on = run_command(s, text);
            free(text);
            check_output();
            if (!go_on)
                break;
            continue;
        }
        s.d.add(text);
        generate_reply(s);
    }
    check_output();
    s.d.clear();
    if (entry) {
        lora_cache_release(entry);
        lora_cache_entry_free(entry);
    }
    console_restore();
    line_edit_reset();
}
