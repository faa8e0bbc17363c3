// wzrecast: the model converter (see wzrecast.h).
#include "wzrecast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "json.h"
#include "output_file.h"
#include "sysutil.h"
#include "toolbox.h"

namespace {

const char* const kVersionDate = "2026-12-16";

// -q words by quantize_kind.
const char* const kind_words[] = {"none", "bf8", "bf4", "bf3", "bf8l"};
// Element type written for the quantized matrices, by kind.
const int kind_types[] = {WZ_TYPE_F32, WZ_TYPE_BF8, WZ_TYPE_BF4, WZ_TYPE_BF3,
                          WZ_TYPE_BF8L_GPU};
// Row alignment of the output projection and its bias, by kind.
const int64_t kind_alignment[] = {1, 64, 64, 64, 256};

// Types whose output projection is the transposed token embedding "wte".
const char* const tied_types[] = {"m2m100", "gpt2",    "gptneo", "megatron", "opt",
                                  "bloom",  "nllb200", "ul2",    "mpt",      "whisper"};

// Tensors never quantized as matrices (exact names). Tables kept in their
// element type by the loaders: position embeddings, bias tables, filters.
const char* const never_quantized[] = {"wpe",     "enc/wte",      "enc/wpe",    "codebook_decoder.wpe",
                                       "rel_bias", "enc/rel_bias", "mel_filters"};

constexpr int kNameSize = 256;

bool is_one_of(const char* s, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (strcmp(s, list[i]) == 0) return true;
    return false;
}

bool is_quantized_type(int type) { return type >= WZ_TYPE_BF8 && type <= WZ_TYPE_BF8L_CPU; }
bool is_float_type(int type) {
    return type == WZ_TYPE_F32 || type == WZ_TYPE_BF16 || type == WZ_TYPE_F16;
}

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// Whether a tensor is quantized as a matrix.
bool should_quantize(const char* name, int n_dims, int kind) {
    if (n_dims > 2) return str_ends_with(name, ".weight_v");
    if (n_dims < 2) return false;
    if (is_one_of(name, never_quantized, std::size(never_quantized))) return false;
    // Gate weights stay exact; stored rotary tables are not matrices.
    if (str_ends_with(name, "mlp_moe_gate/w") || str_ends_with(name, "rotary_embed")) return false;
    if (strcmp(name, "wte") == 0 && kind != CONVERT_BF8L) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Failures end the program; a temporary output is removed on the way out.

void stop_io_threads();

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const char* format, ...) {
    stop_io_threads();
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    exit(1);
}

// An allocation that fails, a C++ one or one of libwz, on any thread ends
// the program as the other programs do: one line, status 1, once whatever
// the threads that meet it, and no temporary output left behind.
void report_out_of_memory() {
    output_file_remove_temporary();
    fflush(stdout);
    fputs("wzrecast: out of memory\n", stderr);
}

[[noreturn]] void out_of_memory() { exit_out_of_memory(report_out_of_memory); }

[[noreturn]] void write_failed(const char* out_name, int err) {
    if (err != 0)
        fail("%s: write error: %s\n", out_name, strerror(err));
    fail("%s: write error\n", out_name);
}

// Where the names of the tensors and the other progress lines go:
// standard output, or standard error when the output is written there
// (-o /dev/stdout), so that they do not mix with the model's bytes.
FILE* g_report = stdout;

// Whether the files open as a and b are the same (a pipe, a terminal or a
// file).
bool same_open_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The output, written whole by the rule of output_file.h.
struct recast_output {
    const char* name = nullptr;  // as given
    FILE* f = nullptr;
    output_file file;

    void open(const char* out_name) {
        name = out_name;
        if (const int e = output_file_open(&file, out_name)) {
            errno = e;
            perror(out_name);
            exit(1);
        }
        f = file.f;
        if (same_open_file(fileno(f), STDOUT_FILENO)) g_report = stderr;
    }

    // Flushes everything to the file and moves it into place.
    void commit() {
        f = nullptr;
        if (const int e = output_file_commit(&file)) write_failed(name, e);
    }
};

// ---------------------------------------------------------------------------
// Reading and writing overlap the conversion: one thread reads the records
// ahead, one writes the converted ones in their order (and starts the
// disk's writeback of what it wrote), while the conversion runs on the
// context's threads. Neither I/O thread calls into the thread pool.

// Bytes a queue may hold beyond its first record.
constexpr int64_t kQueueBytes = int64_t(256) << 20;

int64_t tensor_bytes(const wz_tensor* t) { return wz_tensor_get_buffer_size(t); }

struct record {
    std::string name;
    wz_tensor* t = nullptr;
};

// Records handed from one thread to another, at most kQueueBytes of tensor
// data (and always one record) at a time.
class record_queue {
  public:
    // Waits for room; false when the queue was stopped (rec is kept).
    bool push(record& rec) {
        std::unique_lock lk(mu_);
        const int64_t b = rec.t ? tensor_bytes(rec.t) : 0;
        room_.wait(lk, [&] { return stopped_ || items_.empty() || bytes_ + b <= kQueueBytes; });
        if (stopped_) return false;
        bytes_ += b;
        items_.push_back(std::move(rec));
        rec = record{};
        ready_.notify_one();
        return true;
    }
    // Waits for a record; false when the queue was closed and is empty, or stopped.
    bool pop(record& rec) {
        std::unique_lock lk(mu_);
        ready_.wait(lk, [&] { return stopped_ || closed_ || !items_.empty(); });
        if (stopped_ || items_.empty()) return false;
        rec = std::move(items_.front());
        items_.pop_front();
        bytes_ -= rec.t ? tensor_bytes(rec.t) : 0;
        room_.notify_one();
        return true;
    }
    // No more records will come.
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        ready_.notify_all();
    }
    // Both sides give up; the records left are freed.
    void stop() {
        std::lock_guard lk(mu_);
        stopped_ = true;
        for (record& r : items_) wz_free_tensor(r.t);
        items_.clear();
        bytes_ = 0;
        ready_.notify_all();
        room_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<record> items_;
    int64_t bytes_ = 0;
    bool closed_ = false, stopped_ = false;
};

// Reads the records of `in` ahead of the conversion. A failed read ends the
// records with its reason.
class record_reader {
  public:
    record_reader(wz_context* ctx, FILE* in) : thread_([this, ctx, in] { run(ctx, in); }) {}
    ~record_reader() { stop(); }

    // 1 and the next record, 0 at the end of the file, -1 with the reason.
    int next(record& rec, std::string& reason) {
        if (queue_.pop(rec)) return 1;
        std::lock_guard lk(mu_);
        reason = reason_;
        return failed_ ? -1 : 0;
    }
    void stop() {
        queue_.stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run(wz_context* ctx, FILE* in) {
        for (;;) {
            char name[kNameSize];
            char reason[512];
            record rec;
            const int r = wz_read_param(ctx, in, name, sizeof name, &rec.t, reason, sizeof reason);
            if (r < 0) {
                std::lock_guard lk(mu_);
                failed_ = true;
                reason_ = std::string(wz_read_param_failure(r)) + reason;
            }
            if (r <= 0) break;
            rec.name = name;
            if (!queue_.push(rec)) {
                wz_free_tensor(rec.t);
                return;
            }
        }
        queue_.close();
    }

    record_queue queue_;
    std::mutex mu_;
    bool failed_ = false;
    std::string reason_;
    std::thread thread_;  // last: starts once the members above exist
};

// Writes the converted records in their order; after a failed write the
// rest are dropped and the error is kept for the caller.
class record_writer {
  public:
    explicit record_writer(FILE* out) : thread_([this, out] { run(out); }) {}
    ~record_writer() { stop(); }

    // Hands the tensor over (it is freed once written).
    void put(wz_tensor* t, const char* name) {
        record rec{name, t};
        if (!queue_.push(rec)) wz_free_tensor(rec.t);
    }
    // Waits until everything was written; the errno value of the first
    // failed write (-1 when the system gave none), or 0.
    int finish() {
        queue_.close();
        if (thread_.joinable()) thread_.join();
        return error();
    }
    int error() {
        std::lock_guard lk(mu_);
        return error_;
    }
    void stop() {
        queue_.stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run(FILE* out) {
        struct stat st;
        const bool regular = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
        record rec;
        while (queue_.pop(rec)) {
            if (error() == 0) {
                errno = 0;
                if (wz_save_param(out, rec.t, rec.name.c_str()) != 0) {
                    std::lock_guard lk(mu_);
                    error_ = errno ? errno : -1;
                } else if (regular && fflush(out) == 0) {
                    // The disk may start on what was written; the commit's
                    // sync then waits for less.
                    sync_file_range(fileno(out), 0, 0, SYNC_FILE_RANGE_WRITE);
                }
            }
            wz_free_tensor(rec.t);
        }
    }

    record_queue queue_;
    std::mutex mu_;
    int error_ = 0;
    std::thread thread_;  // last: starts once the members above exist
};

record_reader* g_reader = nullptr;
record_writer* g_writer = nullptr;

// Ends the I/O threads before the program ends.
void stop_io_threads() {
    if (g_reader) g_reader->stop();
    if (g_writer) g_writer->stop();
}

void save_tensor(record_writer& out, const char* out_name, wz_tensor* t, const char* name) {
    if (const int e = out.error()) write_failed(out_name, e > 0 ? e : 0);
    out.put(t, name);
}

// The output projection of a tied model, made from its token embedding
// "wte" (d_model, vocab), in the form the loader reads for the kind.
void write_tied_projection(record_writer& out, const char* out_name, wz_device* cpu,
                           wz_tensor* wte, int kind) {
    wz_tensor* p;
    if (kind == CONVERT_BF8L) {
        // bf8l matrices are stored as (n_in, n_out): the embedding itself,
        // its vocabulary padded with zero columns to a multiple of 256.
        p = wz_convert(wz_dup_tensor(wte), WZ_TYPE_F32);
        const int64_t vocab = wz_tensor_get_dim(p, 1);
        const int64_t rows = round_up(vocab, kind_alignment[kind]);
        if (rows != vocab) {
            p = wz_pad(p, 0, 1 << 1, rows - vocab, 0);
            fprintf(g_report, "%s: resizing to %lld\n", "proj_f/w", (long long)rows);
        }
        p = wz_convert_to_bf(wz_tensor_to_device(p, cpu), WZ_TYPE_BF8L_GPU, 1);
    } else {
        const int type = wz_tensor_get_item_type(wte);
        p = wz_convert(wz_transpose(wz_convert(wz_dup_tensor(wte), WZ_TYPE_F32)),
                       is_float_type(type) ? type : WZ_TYPE_F32);
        const int64_t n = wz_tensor_get_dim(p, 0);
        if (n % 64 != 0) {
            p = wz_resize(p, round_up(n, 64));
            fprintf(g_report, "%s: resizing to %lld\n", "proj_f/w", (long long)round_up(n, 64));
        }
        p = wz_convert_to_bf(wz_tensor_to_device(p, cpu), WZ_TYPE_BF8, 1);
    }
    save_tensor(out, out_name, p, "proj_f/w");
}

// bf8l matrices are written transposed, the token embedding excepted.
bool transposed_for(int kind, const char* name) {
    return kind == CONVERT_BF8L && strcmp(name, "wte") != 0;
}

wz_tensor* transpose_matrix(wz_tensor* t) {
    if (is_quantized_type(wz_tensor_get_item_type(t))) t = wz_convert(t, WZ_TYPE_F32);
    return wz_transpose(t);
}

}  // namespace

void convert_help() {
    printf("wzrecast version %s\n", kVersionDate);
    printf("Corvexa model conversion utility\n");
    printf("usage: wzrecast [options] in_filename out_filename\n");
    printf("\n");
    printf("Options:\n");
    printf("-q [bf4|bf8|bf3|none]      quantize the model to 8 bits (bf8), 4 bits (bf4) or 3 "
           "bits (bf3)\n");
    printf("-c new_json_config         update the model JSON configuration\n");
    fflush(stdout);
    exit(1);
}

void convert_model_file(wz_context* ctx, const char* in_name, const char* out_name,
                        const char* config_text, int kind) {
    wz_device* cpu = wz_new_cpu_device(ctx);
    FILE* in = file_open_for_reading(in_name);
    if (!in) {
        perror(in_name);
        exit(1);
    }
    char reason[256];
    char* header = wz_read_param_header(in, reason, sizeof reason);
    if (!header) fail("%s: invalid file header: %s\n", in_name, reason);
    json_value config = json_parse(header);
    if (json_is_error(config)) fail("%s: invalid json config '%s'\n", in_name, header);

    // A new configuration must be one the loaders can read.
    if (config_text) {
        json_value given = json_parse(config_text);
        const bool ok = given.kind == JSON_KIND_OBJECT;
        json_free(given);
        if (!ok) fail("%s: invalid json config '%s'\n", "-c", config_text);
    }

    bool tied = false;
    char* new_header;
    if (kind == CONVERT_NONE) {
        new_header = config_text ? mem_clone_terminated(config_text, strlen(config_text))
                                 : json_to_text(config, nullptr);
    } else {
        const char* type = nullptr;
        json_value err = json_read_string(&type, config, "type");
        if (json_is_error(err)) {
            const std::string why = json_error_message(err);
            json_free(err);
            fail("%s: could not find 'type' parameter: %s\n", in_name, why.c_str());
        }
        tied = is_one_of(type, tied_types, std::size(tied_types));
        if (config_text) {
            new_header = mem_clone_terminated(config_text, strlen(config_text));
        } else {
            json_set_property(config, "quantize_type", json_make_string(kind_words[kind]));
            if (kind == CONVERT_BF3) json_set_property(config, "data_type", json_make_string("f16"));
            new_header = json_to_text(config, nullptr);
        }
    }

    // Writing the output must not destroy the input.
    if (output_file_is_input(out_name, fileno(in)))
        fail("%s: the output file is the input file\n", out_name);

    recast_output out;
    out.open(out_name);
    errno = 0;
    if (wz_save_param_header(out.f, new_header) != 0) write_failed(out_name, errno);

    record_reader reader(ctx, in);
    record_writer writer(out.f);
    g_reader = &reader;
    g_writer = &writer;
    bool proj_f_written = false;
    for (;;) {
        record rec;
        std::string reason;
        const int r = reader.next(rec, reason);
        if (r == 0) break;
        if (r < 0) fail("%s: %s\n", in_name, reason.c_str());
        const char* name = rec.name.c_str();
        wz_tensor* t = rec.t;
        fprintf(g_report, "%s\n", name);

        if (kind == CONVERT_NONE) {
            save_tensor(writer, out_name, t, name);
            continue;
        }

        if (strcmp(name, "proj_f/w") == 0 || strcmp(name, "proj_f/b") == 0) {
            const int64_t a = kind_alignment[kind], n = wz_tensor_get_dim(t, 0);
            if (n % a != 0) {
                t = wz_resize(t, round_up(n, a));
                fprintf(g_report, "%s: resizing to %lld\n", name, (long long)round_up(n, a));
            }
        }

        if (tied && strcmp(name, "wte") == 0 && !proj_f_written)
            write_tied_projection(writer, out_name, cpu, t, kind);

        const int item_type = wz_tensor_get_item_type(t);
        if (should_quantize(name, wz_tensor_get_n_dims(t), kind)) {
            if (item_type == WZ_TYPE_BF8L_GPU || item_type == WZ_TYPE_BF8L_CPU)
                fail("%s: '%s' is already stored transposed (bf8l); convert the original file\n",
                     in_name, name);
            if (!is_float_type(item_type) && !is_quantized_type(item_type))
                fail("%s: '%s' holds %s elements, which cannot be quantized\n", in_name, name,
                     wz_type_name(item_type));
            if (wz_tensor_get_dim(t, 0) % 64 != 0) {
                fprintf(g_report, "warning: 0 dimension is not multiple of 64: ");
                wz_dump_tensor(name, t, g_report == stderr ? 2 : 0);
                // Unquantized, but in the layout the kind's loader expects.
                if (transposed_for(kind, name)) t = transpose_matrix(t);
            } else {
                t = wz_tensor_to_device(t, cpu);
                int type = kind_types[kind];
                if ((kind == CONVERT_BF4 || kind == CONVERT_BF3) && strcmp(name, "proj_f/w") == 0)
                    type = WZ_TYPE_BF8;
                if (transposed_for(kind, name)) t = transpose_matrix(t);
                t = wz_convert_to_bf(t, type, 1);
            }
        }
        if (strcmp(name, "proj_f/w") == 0) proj_f_written = true;
        save_tensor(writer, out_name, t, name);
    }
    const int e = writer.finish();
    reader.stop();
    g_reader = nullptr;
    g_writer = nullptr;
    if (e != 0) write_failed(out_name, e > 0 ? e : 0);
    fflush(g_report);
    out.commit();
    fclose(in);
    free(header);
    free(new_header);
    json_free(config);
}

int convert_main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    wz_set_out_of_memory_hook(out_of_memory);
    set_out_of_memory_report(report_out_of_memory);
    const char* config_text = nullptr;
    int kind = CONVERT_NONE;
    int c;
    while ((c = getopt(argc, argv, "hq:c:")) != -1) {
        switch (c) {
        case 'h': convert_help();
        case 'q': {
            int k = -1;
            for (int i = 0; i < (int)std::size(kind_words); i++)
                if (strcmp(optarg, kind_words[i]) == 0) k = i;
            if (k < 0) {
                fprintf(stderr, "unsupported conversion: %s\n", optarg);
                exit(1);
            }
            kind = k;
            break;
        }
        case 'c': config_text = optarg; break;
        default: exit(1);
        }
    }
    // Exactly the two names: a third would be silently ignored.
    if (argc - optind != 2) convert_help();
    // The conversions run on one thread per core; each row is quantized
    // alone, so the output does not depend on their number.
    wz_context* ctx = wz_context_init(physical_core_count());
    try {
        convert_model_file(ctx, argv[optind], argv[optind + 1], config_text, kind);
    } catch (const std::system_error& e) {
        // An I/O thread that cannot be started (no room for its stack in
        // the address space, or the thread limit); the others have ended.
        g_reader = nullptr;
        g_writer = nullptr;
        fail("wzrecast: cannot start a thread: %s\n", e.code().message().c_str());
    }
    wz_context_end(ctx);
    return 0;
}

int main(int argc, char** argv) { return convert_main(argc, argv); }
