// transcribe: zq_transcribe's command line, the FFmpeg run, the transcript
// writers and the timing line.
#include "transcribe.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cmdopt.h"
#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "json.h"
#include "output_file.h"
#include "sysutil.h"
#include "toolbox.h"
#include "transformer.h"
#include "whisper_mel.h"
#include "wz.h"

namespace {

const char RELEASE_DATE[] = "2026-12-16";

const cmdopt_desc transcribe_options[] = {
    {"h,help", 0, "show the help", nullptr},
    {"cuda", 0, "enable CUDA support", nullptr},
    {"T", CMDOPT_HAS_ARG, "number of threads (default=number of physical cores)", "n"},
    {"m,model", CMDOPT_HAS_ARG, "model filename", "filename"},
    {"output_format", CMDOPT_HAS_ARG, "output format (txt, json)", "fmt"},
    {"o", CMDOPT_HAS_ARG, "output filename (default=out.json)", "filename"},
    {"v", 0, "verbose mode", nullptr},
    {"language", CMDOPT_HAS_ARG, "set the transcription language", "lang"},
    {"beam_size", CMDOPT_HAS_ARG, "number of beams (default = 5)", "n"},
    {"batch_size", CMDOPT_HAS_ARG, "maximum batch size", "n"},
    {"min_batch_duration", CMDOPT_HAS_ARG, "minimum batch duration in seconds", "n"},
    {"condition_on_previous_text", CMDOPT_HAS_ARG,
     "condition the current frame on the previous one", "0|1"},
    {"seek", CMDOPT_HAS_ARG, "start decoding at a given position in seconds", "pos"},
    {nullptr, 0, nullptr, nullptr},
};

// The temporary sample file, removed on every way out once it exists.
char temp_path[1024];
volatile sig_atomic_t temp_exists = 0;

void remove_temp_file() {
    if (temp_exists) {
        temp_exists = 0;
        unlink(temp_path);
    }
}

// A C++ allocation that fails ends the program as the library's do, with
// a message and status 1, once whatever the threads that meet it; the exit
// handlers remove the temporary files.
void out_of_memory() {
    exit_out_of_memory([] { fputs("zq_transcribe: out of memory\n", stderr); });
}

// A signal that ends the program: FFmpeg, when it runs, is stopped first
// (it would otherwise go on writing the sample file after its removal),
// then the sample file and the output's temporary file go. FFmpeg ignores
// SIGPIPE, so it gets SIGTERM for it; one that does not end within a few
// seconds is killed. The work is done on the main thread, whichever thread
// the signal reached. Only async-signal-safe calls.
void on_signal(int sig) {
    if (forward_signal_to_main_thread(sig)) return;
    stop_running_command(sig == SIGPIPE ? SIGTERM : sig);
    remove_temp_file();
    output_file_remove_temporary();
    signal(sig, SIG_DFL);
    raise(sig);
}

void guard_temp_file() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    atexit(remove_temp_file);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT}) {
        // A signal ignored when the program started (nohup) stays ignored.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

bool ends_with(const char* s, const char* suffix) {
    const size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// Ends the program when the output is one of the files the program reads.
void refuse_input_as_output(const char* outfile, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        if (output_file_is_input(outfile, input.c_str())) {
            fprintf(stderr, "%s: the output file is the input file\n", outfile);
            exit(1);
        }
    }
}

// The output, checked before the model is loaded: it must be none of the
// files the program reads (the recording, the model; the vocabulary, which
// only the model names, is checked once it is loaded), and a name it can
// be written under. Ends the program with a message otherwise.
void check_output(const char* outfile, const char* infile, const char* model_file) {
    refuse_input_as_output(outfile, {infile, model_file});
    if (const int e = output_file_check(outfile)) {
        fprintf(stderr, "%s: %s\n", outfile, strerror(e));
        exit(1);
    }
}

// The input file, checked before FFmpeg runs: it must be there and be
// readable. Ends the program with a message otherwise.
void check_input(const char* infile) {
    struct stat st {};
    int err = stat(infile, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (!err && S_ISFIFO(st.st_mode)) {
        // A FIFO is not opened here: opening and closing it would meet a
        // writer that is already waiting, which then dies of SIGPIPE and
        // leaves FFmpeg waiting for another.
        if (access(infile, R_OK) != 0) err = errno;
    } else if (!err) {
        const int fd = open(infile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) err = errno;
        else close(fd);
    }
    if (err) {
        fprintf(stderr, "%s: %s\n", infile, strerror(err));
        exit(1);
    }
}

// Why FFmpeg may have written less than it decoded, whatever its status
// says (it ends with 0 when only its last write fails): the sample file
// stopped at the file-size limit that FFmpeg inherited (EFBIG), or its file
// system has no room for one more byte (ENOSPC, EDQUOT; a write cut short
// by a full disk ends on a page boundary, so the next byte needs a new
// block). 0 otherwise.
int sample_file_write_error() {
    struct stat st {};
    if (stat(temp_path, &st) != 0) return 0;
    struct rlimit rl {};
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        (uint64_t)st.st_size == (uint64_t)rl.rlim_cur)
        return EFBIG;
    const int fd = open(temp_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const char zero = 0;
    int err = 0;
    if (pwrite(fd, &zero, 1, st.st_size) != 1)
        err = errno;
    else if (ftruncate(fd, st.st_size) != 0)
        err = errno;
    close(fd);
    return err == ENOSPC || err == EDQUOT ? err : 0;
}

// True when the command line gives "-" (standard input) for the recording:
// as the input, or as a lone "-" among the options, which the option
// parser passes over (it is not the value of an option there).
bool names_standard_input(const cmdopt_state* opts, int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-") != 0) continue;
        bool is_value = false;
        for (int k = 0; k < opts->result_count; k++) is_value |= opts->results[k].value == argv[i];
        if (!is_value) return true;
    }
    return false;
}

// Ends the program after a failed read of the sample file.
[[noreturn]] void sample_file_error(int err) {
    fprintf(stderr, "%s: %s\n", temp_path, err ? strerror(err) : "unexpected end of file");
    exit(1);
}

// The spectrogram of the samples FFmpeg wrote, read in pieces and
// converted in place, so that the recording is never held whole; the first
// samples are skipped for `seek`.
wz_tensor* spectrogram_of_sample_file(const trf_state* s, int64_t seek) {
    FILE* f = fopen(temp_path, "rbe");
    struct stat st {};
    if (!f || fstat(fileno(f), &st) != 0) sample_file_error(errno);
    const uint64_t n_samples = (uint64_t)st.st_size / 2;  // an odd last byte is ignored
    const uint64_t n = whisper_analysed_samples(n_samples, seek);
    if (fseeko(f, (off_t)(2 * (n_samples - n)), SEEK_SET) != 0) sample_file_error(errno);
    wz_tensor* mel = whisper_log_mel_read(s, (int64_t)n, [f](int16_t* buf, int64_t count) {
        errno = 0;
        if (fread(buf, 2, (size_t)count, f) != (size_t)count) sample_file_error(errno);
        // Little-endian bytes to samples, whatever the host's order.
        auto* bytes = reinterpret_cast<uint8_t*>(buf);
        for (int64_t i = 0; i < count; i++)
            buf[i] = (int16_t)(uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    });
    fclose(f);
    return mel;
}

}  // namespace

int temp_audio_name(char* buf, size_t size) {
    char name[] = "zqtrXXXXXX.sw";
    if (size < sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // mkstemps opens with O_CREAT | O_EXCL: no existing file is reused.
    const int fd = mkstemps(name, 3);
    if (fd < 0) return -1;
    close(fd);
    snprintf(buf, size, "%s", name);
    return 0;
}

int transcribe_output_format(const char* outfile, const char* format_option) {
    int format = TRANSCRIBE_TXT;
    if (ends_with(outfile, ".json"))
        format = TRANSCRIBE_JSON;
    else if (ends_with(outfile, ".dbg"))
        format = TRANSCRIBE_DBG;
    if (format_option) {
        if (!strcmp(format_option, "json"))
            format = TRANSCRIBE_JSON;
        else if (!strcmp(format_option, "txt"))
            format = TRANSCRIBE_TXT;
        else if (!strcmp(format_option, "dbg"))
            format = TRANSCRIBE_DBG;
        else
            format = -1;
    }
    return format;
}

bool transcribe_parse_seek(const char* text, int64_t* out) {
    char* end = nullptr;
    const double d = strtod(text, &end) * 100;
    if (end == text || *end != '\0') return false;  // not a number
    if (!std::isfinite(d) || d < 0 || d > (double)INT32_MAX) return false;
    *out = (int64_t)std::nearbyint(d);
    return true;
}

std::string transcribe_format_text(const whisper_segment* seg, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += seg[i].text;
        out += '\n';
    }
    return out;
}

std::string transcribe_format_listing(const whisper_segment* seg, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        char a[32], b[32];
        out += whisper_format_time(a, sizeof a, (int32_t)seg[i].start);
        out += " -> ";
        out += whisper_format_time(b, sizeof b, (int32_t)seg[i].end);
        out += ' ';
        out += seg[i].text;
        out += '\n';
    }
    return out;
}

std::string transcribe_format_json(const whisper_segment* seg, int n, const char* language,
                                   int64_t duration) {
    std::string all;
    for (int i = 0; i < n; i++) all += seg[i].text;
    json_value root = json_make_object();
    json_set_property(root, "text", json_make_string_len(all.data(), all.size()));
    json_value list = json_make_array();
    for (int i = 0; i < n; i++) {
        json_value o = json_make_object();
        json_set_property(o, "id", json_make_int(i));
        json_set_property(o, "start", json_make_double((double)seg[i].start / 100));
        json_set_property(o, "end", json_make_double((double)seg[i].end / 100));
        json_set_property(o, "text", json_make_string(seg[i].text));
        json_array_set(list, (uint32_t)i, o);
    }
    json_set_property(root, "segments", list);
    json_set_property(root, "language", json_make_string(language ? language : ""));
    json_set_property(root, "duration", json_make_double((double)duration / 100));
    size_t len = 0;
    char* text = json_to_text(root, &len);
    std::string out(text, len);
    free(text);
    json_free(root);
    return out;
}

std::string transcribe_timing_line(int64_t duration, int64_t transcribe_ms, int64_t input_ms,
                                   int64_t cvt_ms, int64_t max_memory) {
    const double d = (double)duration / 100, t = (double)transcribe_ms / 1000;
    char buf[256];
    snprintf(buf, sizeof buf,
             "duration=%0.2f s, transcribe_time=%0.2f s, factor=%0.1f [input=%0.2f s cvt=%0.2f s], "
             "max_memory=%0.2f GB\n",
             d, t, d / t, (double)input_ms / 1000, (double)cvt_ms / 1000, (double)max_memory / 1e9);
    return buf;
}

void transcribe_help() {
    printf("zq_transcribe version %s\n", RELEASE_DATE);
    printf("Audio to Text transcription\n");
    printf("\n");
    printf("usage: zq_transcribe [options] infile\n");
    printf("Available options:\n");
    cmdopt_show_desc(transcribe_options);
    exit(1);
}

void transcribe_file(completion_model* model, const char* infile, const char* outfile, int format,
                     const whisper_params* params) {
    const int64_t t0 = clock_ms();
    // Everything that can be refused is refused before the work: the input
    // and the output file, which is made now (its temporary file beside it,
    // moved into place when the transcript is complete).
    check_input(infile);
    output_file out;
    if (const int e = output_file_open(&out, outfile)) {
        fprintf(stderr, "%s: %s\n", outfile, strerror(e));
        exit(1);
    }
    guard_temp_file();
    if (temp_audio_name(temp_path, sizeof temp_path) != 0) {
        fprintf(stderr, "cannot create a temporary sample file in the current directory: %s\n",
                strerror(errno));
        exit(1);
    }
    temp_exists = 1;
    // FFmpeg says why it fails ("Invalid data found when processing
    // input"), in one line before ours; nothing else. The recording is a
    // local file whatever its name says ("http:x.wav", "concat:a.wav").
    const std::string local_name = std::string("file:") + infile;
    const char* const argv[] = {"ffmpeg", "-i",    local_name.c_str(), "-y", "-loglevel", "error",
                                "-ar",    "16000", "-ac", "1", temp_path, nullptr};
    const int status = run_command_argv(argv);
    const int start_error = status < 0 ? errno : 0;
    const int write_error = sample_file_write_error();
    if (status != 0 || write_error != 0) {
        remove_temp_file();
        if (write_error)
            fprintf(stderr, "%s: %s\n", temp_path, strerror(write_error));
        else if (start_error == ENOENT)
            fprintf(stderr, "Error while trying to run FFmpeg: no program 'ffmpeg' on the search path "
                            "(PATH); install FFmpeg (tools/setup.sh, the setup in the README, "
                            "installs it)\n");
        else if (start_error)
            fprintf(stderr, "Error while trying to run FFmpeg: %s\n", strerror(start_error));
        else
            fprintf(stderr, "Error while trying to run FFmpeg\n");
        exit(1);
    }
    const int64_t cvt = clock_ms() - t0;

    const int64_t t1 = clock_ms();
    wz_tensor* mel = spectrogram_of_sample_file(model->trf_state, params->seek);
    remove_temp_file();
    whisper_transcription* job = whisper_transcribe_start_mel(model, mel, params);
    const int64_t input = clock_ms() - t1;

    for (;;) {
        list_link run;
        list_init(&run);
        if (whisper_transcribe_schedule(job, &run)) generation_step(model, &run);
        if (whisper_transcribe_update(job)) break;
    }
    const int64_t transcribe = clock_ms() - t1;

    whisper_segment* segments = nullptr;
    const int n = whisper_transcribe_get_segments(job, &segments);
    const int64_t duration = (int32_t)whisper_transcribe_get_duration(job);
    const int32_t language = whisper_transcribe_get_language(job);
    whisper_transcribe_free(job);

    std::string text;
    if (format == TRANSCRIBE_JSON)
        text = transcribe_format_json(segments, n,
                                      tokenizer_get_language_code(model->tokenizer, language),
                                      duration);
    else if (format == TRANSCRIBE_DBG)
        text = transcribe_format_listing(segments, n);
    else
        text = transcribe_format_text(segments, n);
    fwrite(text.data(), 1, text.size(), out.f);
    if (const int e = output_file_commit(&out)) {
        // (A write past the file-size limit: "File too large".)
        fprintf(stderr, "%s: %s\n", outfile, strerror(e));
        exit(1);
    }
    whisper_free_segments(segments, n);

    const int64_t max_memory = wz_get_max_allocated_memory_size(model->engine->device, 1);
    fputs(transcribe_timing_line(duration, transcribe, input, cvt, max_memory).c_str(), stdout);
    fflush(stdout);
}

int transcribe_main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    cmdopt_state* opts = cmdopt_init("zq_transcribe");
    cmdopt_add_desc(opts, transcribe_options);
    const int first = cmdopt_parse(opts, argc, argv);
    if (!cmdopt_has(opts, "h") && names_standard_input(opts, argc, argv))
        cmdopt_fatal("'-' (standard input) is not accepted: give the recording's file name");
    if (argc - first != 1 || cmdopt_has(opts, "h")) transcribe_help();
    const char* infile = argv[first];

    whisper_params params;
    whisper_params_init(&params);
    if (cmdopt_has(opts, "cuda")) use_cuda = true;
    int n_threads = cmdopt_get_int(opts, "T", 0);
    if (n_threads < 0) cmdopt_fatal("the number of threads must not be negative");
    if (n_threads > wz_get_n_available_threads())
        cmdopt_fatal("the number of threads must not exceed %d", wz_get_n_available_threads());
    if (n_threads == 0) n_threads = use_cuda ? 1 : physical_core_count();
    const char* model_file = cmdopt_get(opts, "m");
    if (!model_file)
        cmdopt_fatal("a model filename must be provided with the '-m' option. Use the '-h' option "
                     "for help\n");
    params.verbose = cmdopt_has(opts, "v");
    const char* language = cmdopt_get(opts, "language");
    if (!language) language = "en";
    params.n_beams = cmdopt_get_int(opts, "beam_size", params.n_beams);
    params.max_batch_size = cmdopt_get_int(opts, "batch_size", params.max_batch_size);
    params.min_batch_duration = cmdopt_get_int(opts, "min_batch_duration", params.min_batch_duration);
    params.condition_on_previous_text = cmdopt_get_int(opts, "condition_on_previous_text", 0) != 0;
    if (const char* seek = cmdopt_get(opts, "seek")) {
        if (!transcribe_parse_seek(seek, &params.seek))
            cmdopt_fatal("invalid start position '%s': expected a number of seconds from 0 to %d",
                         seek, INT32_MAX / 100);
    }
    const std::string problem = whisper_params_check(&params);
    if (!problem.empty()) cmdopt_fatal("%s", problem.c_str());

    const char* outfile = cmdopt_get(opts, "o");
    if (!outfile) outfile = "out.json";
    const char* format_option = cmdopt_get(opts, "output_format");
    const int format = transcribe_output_format(outfile, format_option);
    if (format < 0) {
        fprintf(stderr, "unknown output format: %s\n", format_option);
        exit(1);
    }

    check_output(outfile, infile, model_file);

    engine_context* ctx = engine_context_create(n_threads, 0);
    completion_model* model = completion_model_load(ctx, model_file);
    model->max_batch_rows = 4096;
    if (!trf_is_whisper(model->trf_state))
        cmdopt_fatal("%s: a %s model is not a Whisper model", model_file,
                     trf_model_type_name(model->trf_state->model));
    if (!model->tokenizer || model->tokenizer->kind != TOKENIZER_WHISPER)
        cmdopt_fatal("%s: the model has no Whisper vocabulary", model_file);
    // The vocabulary files the model did not embed were read too.
    refuse_input_as_output(outfile, tokenizer_source_files(model->tokenizer));
    const int32_t lang = tokenizer_find_language(model->tokenizer, language);
    if (lang < 0) cmdopt_fatal("unsupported language: %s", language);
    params.language = lang;

    transcribe_file(model, infile, outfile, format, &params);

    wz_prof_dump();
    completion_model_free(model);
    engine_context_free(ctx);
    cmdopt_free(opts);
    return 0;
}
