// zq_talk's command line and start-up.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <getopt.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "chat.h"
#include "chat_template.h"
#include "engine_context.h"
#include "gpt2_tokenizer.h"
#include "output_file.h"
#include "sysutil.h"
#include "toolbox.h"
#include "transformer.h"
#include "wz.h"

namespace {

const char RELEASE_DATE[] = "2026-12-16";

// A prompt file is held whole: far beyond any model's context, a file is a
// mistake (or a device that never ends).
constexpr size_t PROMPT_FILE_MAX = size_t{16} << 20;

// A C++ allocation that fails ends the program as the library's do, with
// a message and status 1, once whatever the threads that meet it.
void report_out_of_memory()
{
    fflush(stdout);
    fputs("zq_talk: out of memory\n", stderr);
}

void out_of_memory()
{
    exit_out_of_memory(report_out_of_memory);
}

void print_help(void)
{
    printf("zq_talk version %s\n", RELEASE_DATE);
    printf("Corvexa chat utility\n");
    printf("usage: zq_talk [options] [initial_prompt]\n");
    printf("\n");
    printf("Use '/h' for help inside the chat. Press Ctrl-C to stop the generation.\n");
    printf("\n");
    printf("General options:\n");
    printf("%-35s%s\n", "-h", "show this help");
    printf("%-35s%s\n", "-v", "verbose mode");
    printf("%-35s%s\n", "--cuda", "enable cuda support");
    printf("%-35s%s\n", "-T n", "number of CPU threads (default=number of physical cores)");
    printf("%-35s%s\n", "-m filename", "set the model filename");
    printf("%-35sset the maximum output length (default=%d)\n", "-l n", 500);
    printf("%-35s%s\n", "--template tpl", "force a chat template");
    printf("%-35s%s\n", "--system text", "override the 'system' prompt");
    printf("%-35s%s\n", "--multiline", "defaults to multi-line input (validate with ESC+RET)");
    printf("%-35s%s\n", "-f filename", "read the initial prompt from filename");
    printf("\n");
    printf("Sampling parameters:\n");
    printf("%-35stop k value (default=%d)\n", "-k k", 40);
    printf("%-35stop p value (default=%0.2f)\n", "-p p", 0.9);
    printf("%-35s%s\n", "-t temp", "temperature (default=1.0)");
    printf("%-35s%s\n", "--presence_penalty p", "presence penalty (default=0.0)");
    printf("%-35s%s\n", "--frequency_penalty p", "frequency penalty (default=0.0)");
    printf("%-35s%s\n", "--repetition_penalty p", "repetition_penalty (default=1.0)");
    printf("%-35s%s\n", "-s n", "random generator seed (0=random, default=0)");
}

// Whether standard output is written to one of the files the program reads
// (the model, an adapter, the prompt file, a vocabulary, as with
// ">> model.wzm"); it then says so: "standard output: the output file is
// the input file". Only a regular file counts: a terminal may be read and
// written alike.
bool standard_output_is_an_input(const std::vector<std::string> &inputs)
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    for (const std::string &input : inputs) {
        if (output_file_is_input(input.c_str(), STDOUT_FILENO)) {
            fprintf(stderr, "standard output: the output file is the input file\n");
            return true;
        }
    }
    return false;
}

// Whether the loaded model can serve the chat; otherwise it says why.
bool model_can_chat(const completion_model *handle, const char *model_file)
{
    if (!handle->tokenizer) {
        fprintf(stderr, "%s: the model has no tokenizer, so it cannot chat\n", model_file);
        return false;
    }
    if (standard_output_is_an_input(tokenizer_source_files(handle->tokenizer)))
        return false;
    // Speech recognition and audio-codec models produce no replies.
    if (handle->trf_state->model == MODEL_WHISPER || handle->trf_state->model == MODEL_SOUNDPRESS) {
        fprintf(stderr, "%s: a %s model is not a chat model\n", model_file,
                trf_model_type_name(handle->trf_state->model));
        return false;
    }
    return true;
}

[[noreturn]] void bad_value(const char *option, const char *value, const char *what)
{
    fprintf(stderr, "zq_talk: invalid value '%s' for %s: %s\n", value, option, what);
    exit(1);
}

// Integers read as atoi would, but refused when they cannot serve.
int read_int(const char *option, const char *s, int min, int max = INT_MAX)
{
    // atoi's value, without its undefined behaviour on out-of-range text.
    long long v = strtoll(s, nullptr, 10);
    if (v < min || v > max) {
        char what[64];
        if (max == INT_MAX)
            snprintf(what, sizeof what, "expected an integer of at least %d", min);
        else
            snprintf(what, sizeof what, "expected an integer from %d to %d", min, max);
        bad_value(option, s, what);
    }
    return static_cast<int>(v);
}

// Floats read as strtod would; NaN and infinities are refused.
float read_float(const char *option, const char *s)
{
    double d = strtod(s, nullptr);
    float f = static_cast<float>(d);
    if (!std::isfinite(f))
        bad_value(option, s, "expected a finite number");
    return f;
}

enum long_option_index {
    OPT_CUDA,
    OPT_NO_CACHE,
    OPT_SYSTEM,
    OPT_MULTILINE,
    OPT_PRESENCE_PENALTY,
    OPT_FREQUENCY_PENALTY,
    OPT_REPETITION_PENALTY,
    OPT_TEMPLATE,
};

const struct option long_options[] = {
    {"cuda", no_argument, nullptr, 0},
    {"no_cache", no_argument, nullptr, 0},
    {"system", required_argument, nullptr, 0},
    {"multiline", no_argument, nullptr, 0},
    {"presence_penalty", required_argument, nullptr, 0},
    {"frequency_penalty", required_argument, nullptr, 0},
    {"repetition_penalty", required_argument, nullptr, 0},
    {"template", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int chat_main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    // A write past the file-size limit fails with EFBIG and is reported
    // ("standard output: File too large", status 1) as the other programs
    // report it, instead of SIGXFSZ ending the program.
    signal(SIGXFSZ, SIG_IGN);
    chat_options o;
    const char *model_file = nullptr, *lora_file = nullptr, *prompt_file = nullptr;
    const char *system_text = nullptr;
    const char *initial_prompt = "";
    int n_threads = 0, cuda_index = 0;

    tokenizer_set_exe_path(argv[0]);
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, "hqT:d:k:l:b:s:m:p:t:vi:F:f:", long_options, &index);
        if (c == -1)
            break;
        switch (c) {
        case 'h':
            print_help();
            exit(1);
        case 'v': o.verbose++; break;
        case 'T':
            // More threads than the machine runs at once only slow it down,
            // and beyond some thousands they cannot be created.
            n_threads = read_int("-T", optarg, 0, wz_get_n_available_threads());
            break;
        case 'm': model_file = optarg; break;
        case 'l': o.max_output_len = read_int("-l", optarg, 0); break;
        case 'k': o.top_k = read_int("-k", optarg, 1); break;
        case 'p': o.top_p = read_float("-p", optarg); break;
        case 't': o.temperature = read_float("-t", optarg); break;
        case 's': o.seed = atoi(optarg); break;
        case 'i': cuda_index = read_int("-i", optarg, 0); break;
        case 'F': lora_file = optarg; break;
        case 'f': prompt_file = optarg; break;
        case 'q': case 'd': case 'b': exit(1);
        case 0:
            switch (index) {
            case OPT_CUDA: use_cuda = true; break;
            case OPT_NO_CACHE: o.use_cache = 0; break;
            case OPT_SYSTEM: system_text = optarg; break;
            case OPT_MULTILINE: o.multiline = 1; break;
            case OPT_PRESENCE_PENALTY:
                o.presence_penalty = read_float("--presence_penalty", optarg);
                break;
            case OPT_FREQUENCY_PENALTY:
                o.frequency_penalty = read_float("--frequency_penalty", optarg);
                break;
            case OPT_REPETITION_PENALTY:
                o.repetition_penalty = read_float("--repetition_penalty", optarg);
                break;
            case OPT_TEMPLATE:
                o.template_id = chat_template_find(optarg);
                if (o.template_id < 0) {
                    fprintf(stderr, "Unknown chat template '%s'. Available ones are:", optarg);
                    for (int i = 0; chat_template_get_name(i); i++)
                        fprintf(stderr, " %s", chat_template_get_name(i));
                    fprintf(stderr, "\n");
                    exit(1);
                }
                break;
            }
            break;
        default:
            exit(1); // getopt_long has reported it
        }
    }
    if (!model_file) {
        fprintf(stderr,
                "A model filename must be provided with the '-m' option. Use the '-h' option "
                "for help\n");
        exit(1);
    }
    if (n_threads == 0)
        n_threads = use_cuda ? 1 : physical_core_count();
    if (optind < argc)
        initial_prompt = argv[optind];
    std::vector<std::string> inputs = {model_file};
    for (const char *input : {lora_file, prompt_file})
        if (input)
            inputs.push_back(input);
    if (standard_output_is_an_input(inputs))
        exit(1);
    char *prompt_text = nullptr;
    if (prompt_file) {
        // The file's bytes up to the first NUL byte.
        prompt_text = load_file_max_or_exit(nullptr, prompt_file, PROMPT_FILE_MAX);
        initial_prompt = prompt_text;
    }
    // Prompts and system texts that are not valid UTF-8 would silently cut
    // every later prompt at the first bad byte.
    char *prompt_repaired = chat_repair_utf8(initial_prompt, strlen(initial_prompt));
    char *system_repaired = system_text ? chat_repair_utf8(system_text, strlen(system_text)) : nullptr;

    engine_context *ctx = engine_context_create(n_threads, cuda_index);
    completion_model *handle = completion_model_load(ctx, model_file);
    const bool can_chat = model_can_chat(handle, model_file);
    if (can_chat)
        chat_loop(handle, prompt_repaired, lora_file, system_repaired, &o);
    free(prompt_repaired);
    free(system_repaired);
    free(prompt_text);
    completion_model_free(handle);
    engine_context_free(ctx);
    return can_chat ? 0 : 1;
}
