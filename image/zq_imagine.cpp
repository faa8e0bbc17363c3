// zq_imagine: options, help, the generation driver and its progress table.
#include "zq_imagine.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmdopt.h"
#include "gpt2_tokenizer.h"
#include "image_files.h"
#include "sd.h"
#include "sd_sampler.h"
#include "sysutil.h"
#include "toolbox.h"
#include "wz.h"

namespace {

const char RELEASE_DATE[] = "2026-12-16";

// The parser and the help text both read this table. The defaults quoted in it are repeated as
// literals in imagine_main, so the two must change together. The entry with a null name ends the
// list.
const cmdopt_desc imagine_options[] = {
    {"h,help", 0, "show the help", nullptr},
    {"m,model", CMDOPT_HAS_ARG, "model parameters", "filename"},
    {"timesteps", CMDOPT_HAS_ARG, "number of timesteps (default = 50)", "n"},
    {"W", CMDOPT_HAS_ARG, "image width, a multiple of 64 up to 65472 (default = 512)", "width"},
    {"H", CMDOPT_HAS_ARG, "image height, a multiple of 64 up to 65472 (default = 512)", "height"},
    {"o", CMDOPT_HAS_ARG, "output image ('%d' in the filename is replaced by the image index)",
     "filename"},
    {"negative_prompt", CMDOPT_HAS_ARG, "negative prompt (default=none)", "text"},
    {"image", CMDOPT_HAS_ARG, "optional input image (JPEG)", "filename"},
    {"strength", CMDOPT_HAS_ARG, "strength for the input image (default=0.5)", "v"},
    {"cuda", 0, "enable CUDA support", nullptr},
    {"T", CMDOPT_HAS_ARG, "number of threads (default=number of physical cores)", "n"},
    {"t", CMDOPT_HAS_ARG, "compute type", "[f32|bf16|f16]"},
    {"seed", CMDOPT_HAS_ARG, "random seed", "n"},
    {"latent_init", CMDOPT_HAS_ARG, "initial latent content", "filename"},
    {"b", CMDOPT_HAS_ARG, "batch_size (default = 1)", "n"},
    {"raw_img", 0, "save as PPM image", nullptr},
    {"check_img", 0, "check against output image", nullptr},
    {"psnr_threshold", CMDOPT_HAS_ARG, "error if PSNR < threshold", "threshold"},
    {nullptr, 0, nullptr, nullptr},
};

// The networks halve the latents three times: image sizes are multiples of 64.
constexpr int SIZE_UNIT = 64;
// The largest side: that of a JPEG image (65500) rounded down to the unit,
// as the help says. Memory usually allows far less (check_memory_for_size).
constexpr int SIZE_MAX_SIDE = 65500 / SIZE_UNIT * SIZE_UNIT;
// Integer division gives 65500 / 64 = 1023, and 1023 * 64 = 65472. A new unit that moves this
// limit stops the build until the help text follows.
static_assert(SIZE_MAX_SIDE == 65472, "the help states the largest side");

// Set while the progress line, ended by a carriage return, is the last
// thing on standard output.
std::atomic<bool> progress_line_open{false};

// The progress line: step number and the device's peak memory.
void print_progress(wz_device *device, int step) {
    char buf[16];
    // With no newline, the next call overwrites this row, and the text may stay in the buffer of
    // stdout until the fflush below.
    printf("%4d %6s\r", step,
           format_size_si(buf, sizeof buf,
                          static_cast<uint64_t>(wz_get_max_allocated_memory_size(device, 1))));
    fflush(stdout);
    progress_line_open = true;
}

// Memory that runs out during the steps: the message goes on a line of its
// own, not over the progress line or at its end.
void end_progress_line() {
    // Reading and clearing the flag in one step means that, of several threads failing together,
    // only one writes the newline. A second call does nothing.
    if (progress_line_open.exchange(false)) {
        fputc('\n', stdout);
        fflush(stdout);
    }
}

// The same for memory that runs out in a C++ allocation, which would
// otherwise end the program by std::terminate (status 134).
void out_of_memory() {
    exit_out_of_memory([] {
        end_progress_line();
        fputs("zq_imagine: out of memory\n", stderr);
    });
}

// A start image is held whole: a JPEG of any size the networks can take is
// far smaller.
constexpr size_t START_IMAGE_MAX = size_t{256} << 20;

// A latent file that cannot serve: "<name>: read error: <why>", with the
// size a file for the image must have, status 1.
[[noreturn]] void latent_file_error(const char *name, const std::string &why, int width,
                                    int height) {
    // A latent has an eighth of the image's size on each side and 4 planes of 4-byte floats:
    // 512x512 gives 4 x 64 x 64 = 16384 floats, or 65536 bytes.
    const int64_t lw = width / 8, lh = height / 8;
    fprintf(stderr,
            "%s: read error: %s; a latent file for a %dx%d image holds 4 x %lld x %lld = %lld "
            "floats (%lld bytes)\n",
            name, why.c_str(), width, height, static_cast<long long>(lw),
            static_cast<long long>(lh), static_cast<long long>(4 * lw * lh),
            static_cast<long long>(16 * lw * lh));
    exit(1);
}

// The CLIP vocabulary must be there before the model is loaded. Returns
// its path (empty when too long: the loader reports it).
std::string check_clip_vocabulary() {
    char path[1024];
    if (tokenizer_exe_relative_path(path, sizeof path, "tokenizer/%s", SD_CLIP_VOCABULARY) >=
        static_cast<int>(sizeof path))
        return "";
    // Opening the file tests that it can be read, not just that it exists. The handle is closed at
    // once because the caller wants only the path, which it later protects from being overwritten
    // by an output image.
    FILE *f = fopen(path, "rb");
    if (f) {
        fclose(f);
        return path;
    }
    // This comes before the longer hint because another library call could change the errno it
    // reports.
    perror(path);
    fprintf(stderr,
            "zq_imagine reads the CLIP vocabulary from the tokenizer folder beside the program. "
            "Make it from CLIP's merge list with\n"
            "    python3 tools/vocab_clip.py bpe_simple_vocab_16e6.txt.gz > %s\n",
            path);
    exit(1);
}

// Refuses, before the model is loaded, an image size whose memory the
// machine cannot give: what the decoder needs at the least for the batch
// (from the model file's sizes) against the smallest of the physical
// memory and the limits on the address space and the data segment.
void check_memory_for_size(const char *model_file, int param_type, int width, int height,
                           int batch_size) {
    const sd_model_shape shape = sd_read_model_shape(model_file);
    // The two types other than f32, bf16 and f16, both take 2 bytes per element.
    const int elem_size = param_type == WZ_TYPE_F32 ? 4 : 2;
    const double need = vae_decoder_min_bytes(shape.vae, width, height, batch_size, elem_size);
    const char *what = "of physical memory";
    double have = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    const struct {
        int resource;
        const char *what;
    } limits[] = {{RLIMIT_AS, "address-space limit"}, {RLIMIT_DATA, "data-segment limit"}};
    // The loop keeps the smallest figure together with its name. With 16 GB of memory and an
    // address-space limit of 8 GB, have ends at 8 GB and the message names that limit. An
    // unlimited resource or a failed query leaves both unchanged.
    for (const auto &l : limits) {
        struct rlimit rl {};
        if (getrlimit(l.resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
            static_cast<double>(rl.rlim_cur) < have) {
            have = static_cast<double>(rl.rlim_cur);
            what = l.what;
        }
    }
    // A figure of zero or less is no usable measure, so the size is then let through. A need
    // exactly equal to what there is also passes.
    if (have <= 0 || need <= have) return;
    const auto size_text = [](double bytes, char *buf) {
        // Converting a double of 2^64 (about 1.845e19) or more to uint64_t is undefined, so values
        // from 1.8e19 upwards are shown as UINT64_MAX.
        return format_size_si(buf, 16, bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes));
    };
    // Both texts are arguments of the same call, so each needs a buffer of its own.
    char need_text[16], have_text[16];
    std::string images;
    if (batch_size > 1) images = " for a batch of " + std::to_string(batch_size);
    cmdopt_fatal("invalid image size %dx%d%s: it needs at least %sB of memory, more than the "
                 "%sB %s",
                 width, height, images.c_str(), size_text(need, need_text),
                 size_text(have, have_text), what);
}

}  // namespace

uint8_t *imagine_read_start_image(const char *name, int width, int height) {
    size_t size = 0;
    char *data = load_file_max_or_exit(&size, name, START_IMAGE_MAX);
    int w = 0, h = 0;
    uint8_t *pixels = nullptr;
    // The wanted size goes into the decoder, which reports a mismatch as -2. Other negative
    // results are handled further down as undecodable data.
    const int r = imagine_decode_jpeg(reinterpret_cast<const uint8_t *>(data), size, &w, &h,
                                      &pixels, width, height);
    if (r == -2) {
        // The image's real size is read again for the message, which needs the compressed bytes,
        // so this must stay ahead of free(data).
        imagine_jpeg_size(reinterpret_cast<const uint8_t *>(data), size, &w, &h);
        fprintf(stderr, "invalid image size: %s is %dx%d pixels, not the %dx%d of -W and -H\n",
                name, w, h, width, height);
        exit(1);
    }
    free(data);
    if (r < 0) {
        fprintf(stderr, "Could not decode image\n");
        exit(1);
    }
    return pixels;
}

wz_tensor *imagine_load_latent_file(wz_context *ctx, wz_device *device, const char *name,
                                    int width, int height, int batch_size) {
    const int64_t lw = width / 8, lh = height / 8;
    const size_t n = static_cast<size_t>(4 * lw * lh);
    FILE *f = fopen(name, "rb");
    if (!f) {
        perror(name);
        exit(1);
    }
    // The file is read into a CPU tensor because fread needs host memory, while the target device
    // may be a GPU. The first dimension varies fastest, so the file's order of planes, rows and
    // columns fits without rearranging.
    wz_tensor *t = wz_new_tensor_4d(wz_new_cpu_device(ctx), WZ_TYPE_F32, lw, lh, 4, 1);
    float *v = static_cast<float *>(wz_tensor_get_ptr(t));
    // fread counts whole floats only: for a 512x512 image a file of 65535 bytes gives got = 16383,
    // one short of n.
    const size_t got = fread(v, 4, n, f);
    const bool failed = ferror(f) != 0;
    // errno is saved here because the fgetc, fstat and fclose that follow may overwrite it.
    const int err = errno;
    // One more byte tells a file of the right length from a longer one: at 65537 bytes got equals
    // n and only this read notices the excess. It is tried only when all n floats have arrived.
    const bool longer = !failed && got == n && fgetc(f) != EOF;
    struct stat st;
    // Only a regular file has a meaningful st_size. For a pipe, for example, the message says
    // "more than" or "fewer than" the expected bytes instead.
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    fclose(f);
    if (failed) latent_file_error(name, strerror(err), width, height);
    if (got < n || longer) {
        const std::string bytes = std::to_string(n * 4);
        const std::string size = regular ? std::to_string(st.st_size)
                                         : (longer ? "more than " : "fewer than ") + bytes;
        latent_file_error(name, "the file has " + size + " bytes", width, height);
    }
    // A NaN or an infinity would spread through the network's arithmetic and ruin the image. The
    // values are checked while they are still in host memory.
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(v[i]))
            latent_file_error(name, "float " + std::to_string(i) + " is not a finite number", width,
                              height);
    t = wz_tensor_to_device(t, device);
    // Entry i names the source dimension that becomes dimension i, so lw x lh x 4 x 1 turns into 4
    // x lw x lh x 1, with the planes first.
    static const int perm[4] = {2, 0, 1, 3};
    t = wz_permute(t, 4, perm);
    // For a batch the last dimension grows from 1 to batch_size, so 512x512 with a batch of 3
    // gives 4 x 64 x 64 x 3, and the result is laid out contiguously. A single image skips this.
    if (batch_size > 1) t = wz_make_contiguous(wz_resize_alias_1(t, 3, batch_size));
    return t;
}

void imagine_help() {
    printf("zq_imagine version %s\n", RELEASE_DATE);
    printf("Stable diffusion test\n");
    printf("\n");
    printf("usage: zq_imagine [options] prompt\n");
    printf("\n");
    printf("Available options:\n");
    cmdopt_show_desc(imagine_options);
    fflush(stdout);
    exit(1);
}

void run_generation(wz_device *device, sd_model *model, const char *prompt, const char *pattern,
                    int width, int height, int n_timesteps, int seed, wz_tensor *latent_init,
                    int batch_size, int raw, int check, float psnr_threshold,
                    const char *negative_prompt, uint8_t *pixels, float strength) {
    sd_params params;
    // The defaults must be filled in first, since the assignments below replace only some of them.
    sd_params_init(&params);
    params.width = width;
    params.height = height;
    params.n_timesteps = n_timesteps;
    params.seed = seed;
    params.batch_size = batch_size;
    params.negative_prompt = negative_prompt;
    params.strength = strength;
    params.image = pixels;
    params.latent_init = latent_init;

    // Both hooks are set before the sampler is created, so its allocations are covered as well:
    // the first serves the tensor library, the second C++ new.
    wz_set_out_of_memory_hook(end_progress_line);
    std::set_new_handler(out_of_memory);
    // The clock starts after the model is loaded and is read before the images are saved, so
    // total_time covers the sampler's creation, the steps and the decoding.
    const int64_t t0 = clock_ms();
    sd_sampler *sampler = sd_sampler_new(model, prompt, &params);
    // The start image is released as soon as the sampler exists, so the sampler must not read it
    // later. Without a start image this is free(nullptr), which does nothing.
    free(pixels);

    puts("STEP MEMORY");
    int step = 0;
    // The row is printed before its step runs, and the break skips the increment. If the sampler
    // finishes on its 50th call, the rows run from 0 to 49 and step stays 49.
    for (;; step++) {
        print_progress(device, step);
        if (sd_sampler_step(sampler)) break;
    }
    wz_tensor *images = sd_decode_latent(sampler, sd_sampler_get_latent(sampler));
    // The last row is printed again under the same number, now with a memory peak that includes
    // the decoding. It must then be closed, or total_time would be written over it.
    print_progress(device, step);
    end_progress_line();
    printf("total_time=%0.3f s\n", static_cast<double>(clock_ms() - t0) / 1000.0);
    fflush(stdout);
    // The images are used after this call, so what sd_decode_latent returns must not depend on the
    // sampler.
    sd_sampler_free(sampler);

    if (check)
        check_images(images, pattern, psnr_threshold);
    else
        save_images(images, pattern, raw);
}

int imagine_main(int argc, char **argv) {
    // This comes first because the vocabulary is later looked up relative to the program's own
    // path.
    tokenizer_set_exe_path(argv[0]);
    cmdopt_state *opts = cmdopt_init("zq_imagine");
    cmdopt_add_desc(opts, imagine_options);
    const int first = cmdopt_parse(opts, argc, argv);
    // Exactly one argument may remain after the options, so a prompt of several words has to be
    // quoted: an unquoted a red car leaves three and shows the help.
    if (argc - first != 1 || cmdopt_has(opts, "h")) imagine_help();
    const char *prompt = argv[first];

    const int cuda = cmdopt_has(opts, "cuda");
    // 0, as in the other programs, is the default.
    int n_threads = cmdopt_get_int(opts, "T", 0);
    if (n_threads < 0 || n_threads > wz_get_n_available_threads())
        cmdopt_fatal("invalid number of threads");
    // The default is one CPU thread when CUDA does the work, else one per physical core.
    if (n_threads == 0) n_threads = cuda ? 1 : physical_core_count();
    int param_type = cuda ? WZ_TYPE_F16 : WZ_TYPE_F32;
    if (const char *t = cmdopt_get(opts, "t")) {
        if (strcmp(t, "f32") == 0)
            param_type = WZ_TYPE_F32;
        else if (strcmp(t, "bf16") == 0)
            param_type = WZ_TYPE_BF16;
        else if (strcmp(t, "f16") == 0)
            param_type = WZ_TYPE_F16;
        else
            cmdopt_fatal("invalid compute type '%s': it must be f32, bf16 or f16", t);
    }
    const char *model_file = cmdopt_get(opts, "m");
    if (!model_file)
        cmdopt_fatal("a model filename must be provided with the '-m' option. Use the '-h' option "
                     "for help\n");
    const char *pattern = cmdopt_get(opts, "o");
    if (!pattern) pattern = "out.ppm";
    const int width = cmdopt_get_int(opts, "W", 512);
    const int height = cmdopt_get_int(opts, "H", 512);
    // The remainder test alone would accept 0 and -64, so the lower bound is needed too. A width
    // of 500 fails because 500 % 64 is 52.
    if (width < SIZE_UNIT || height < SIZE_UNIT || width % SIZE_UNIT != 0 ||
        height % SIZE_UNIT != 0)
        cmdopt_fatal("invalid image size %dx%d: width and height must be positive multiples of %d",
                     width, height, SIZE_UNIT);
    // 65536 is a multiple of 64 and passes the test above, but it exceeds 65472 and is refused
    // here.
    if (width > SIZE_MAX_SIDE || height > SIZE_MAX_SIDE)
        cmdopt_fatal("invalid image size %dx%d: width and height must be at most %d, the largest "
                     "side of a JPEG image",
                     width, height, SIZE_MAX_SIDE);
    const int n_timesteps = cmdopt_get_int(opts, "timesteps", 50);
    if (n_timesteps >= SD_N_TRAIN_TIMESTEPS || n_timesteps < 0)
        cmdopt_fatal("invalid number of timesteps");
    const char *negative_prompt = cmdopt_get(opts, "negative_prompt");
    const char *image_file = cmdopt_get(opts, "image");
    const float strength = cmdopt_get_float(opts, "strength", 0.5f);
    // The condition is written as a negated range so that a NaN, for which both comparisons are
    // false, is refused too. Without an input image the strength is not checked.
    if (image_file && !(strength >= 0.0f && strength <= 1.0f))
        cmdopt_fatal("invalid strength %g: it must be between 0 and 1", static_cast<double>(strength));
    int seed = cmdopt_get_int(opts, "seed", 0);
    // Zero stands for a seed taken from the time, so an explicit seed of 0 does not give a
    // repeatable run.
    if (seed == 0) seed = static_cast<int>(time_seed());
    const char *latent_file = cmdopt_get(opts, "latent_init");
    const int batch_size = cmdopt_get_int(opts, "b", 1);
    if (batch_size < 1) cmdopt_fatal("invalid batch size");
    char name[IMAGE_NAME_SIZE];
    // The last index has the most digits, so if its name fits, the names of the whole batch do:
    // for 100 images that index is 99.
    if (image_file_name(name, pattern, batch_size - 1) != 0)
        cmdopt_fatal("output file name too long: '%s'", pattern);
    // Without the placeholder, every image of the batch would get the same file name.
    if (batch_size > 1 && !strstr(pattern, "%d"))
        cmdopt_fatal("a batch of %d images needs '%%d' in the output name '%s' (-o), which is "
                     "replaced by the image index",
                     batch_size, pattern);
    const int raw = cmdopt_has(opts, "raw_img");
    const int check = cmdopt_has(opts, "check_img");
    const float psnr_threshold = cmdopt_get_float(opts, "psnr_threshold", 0.0f);

    // Everything that can be checked is checked before the model is loaded
    // and the images are made; the memory first, which bounds the batch,
    // and so the number of names to check. No output may be a file the run
    // reads.
    const std::string vocabulary = check_clip_vocabulary();
    wz_context *ctx = wz_context_init(n_threads);
    wz_device *device = cuda ? wz_new_cuda_device(ctx, 0) : wz_new_cpu_device(ctx);
    if (!device) {
        // The library's error text is printed before the context is torn down.
        fprintf(stderr, "%s\n", wz_last_error());
        wz_context_end(ctx);
        cmdopt_free(opts);
        exit(1);
    }
    check_memory_for_size(model_file, param_type, width, height, batch_size);
    // With check_img the output names are existing references to be read, so they are checked as
    // inputs. Otherwise they are compared with the files this run reads, where an option not given
    // is passed as null.
    if (check)
        check_reference_images(pattern, width, height, batch_size);
    else
        check_output_names(pattern, batch_size,
                           {model_file, image_file, latent_file,
                            vocabulary.empty() ? nullptr : vocabulary.c_str()});
    uint8_t *pixels = image_file ? imagine_read_start_image(image_file, width, height) : nullptr;
    wz_tensor *latent_init =
        latent_file ? imagine_load_latent_file(ctx, device, latent_file, width, height, batch_size)
                    : nullptr;
    sd_model *model = sd_load_model(ctx, device, param_type, model_file);
    // The call frees pixels and takes over latent_init, so neither is released here.
    run_generation(device, model, prompt, pattern, width, height, n_timesteps, seed, latent_init,
                   batch_size, raw, check, psnr_threshold, negative_prompt, pixels, strength);
    wz_prof_dump();
    // The model was loaded into this context, so it goes first. The options go last, as the
    // prompt's companions such as the output pattern were obtained from them.
    sd_free_model(model);
    wz_context_end(ctx);
    cmdopt_free(opts);
    return 0;
}
