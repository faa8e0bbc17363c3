// The diffusion model file, prompt ids, the timestep table and the DDIM
// sampler with a UNet of known output.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "gpt2_tokenizer.h"
#include "sd.h"
#include "sd_sampler.h"
#include "sd_test_util.h"
#include "sysutil.h"

using namespace sd_test;

namespace {

// Ends in a slash, so a program name can be appended directly, as the conversion test does with
// wzrecast.
const std::string BIN = std::string(ZQ_BINARY_DIR) + "/bin/";



// start, the tokens, end, then padding to 77.
std::vector<int32_t> expected_ids(const std::vector<int32_t> &tokens, int32_t pad) {
    std::vector<int32_t> ids = {CLIP_START_ID};
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    ids.push_back(SMALL_VOCAB_EOS);
    // The start id, 75 tokens and the end id make exactly 77, so a full prompt gets no padding. A
    // longer list would lose its end id here, so callers pass at most 75 tokens.
    ids.resize(CLIP_N_POSITIONS, pad);
    return ids;
}

// Encodes each text for both variants. The ids must agree except for the padding: the end id for
// SD, 0 for SD2.
TEST(SdPrompt, TokenIds) {
    text_tokenizer *tok = small_tokenizer();
    ASSERT_EQ(tok->eos_id, SMALL_VOCAB_EOS);
    const std::string a75(75, 'a'), a80(80, 'a');
    // A run of a's is one token per byte, the last one ending the word.
    std::vector<int32_t> t75(74, 'a');
    // Ids from 256 up are the word-ending forms of the bytes: 'a' is 97 inside a word and 353 at
    // its end. With 74 plain ones before it, this prompt fills the 75 free places exactly.
    t75.push_back(256 + 'a');
    // The capital in "Cat" must come out in lower case. The 80 letters are cut to the first 75,
    // and since the word ends only at the 80th, all those kept are the plain 'a'. The end id still
    // follows them.
    struct {
        const char *text;
        std::vector<int32_t> tokens;
    } cases[] = {
        {"", {}},
        {"Cat", {'c', 'a', 256 + 't'}},
        {a75.c_str(), t75},
        {a80.c_str(), std::vector<int32_t>(75, 'a')},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(prompt_ids(tok, SD_VARIANT_SD, c.text), expected_ids(c.tokens, SMALL_VOCAB_EOS))
            << c.text;
        EXPECT_EQ(prompt_ids(tok, SD_VARIANT_SD2, c.text), expected_ids(c.tokens, 0)) << c.text;
    }
    tokenizer_free(tok);
}

// The real CLIP vocabulary, made by the converter from the shared merges.
TEST(SdPrompt, RealVocabulary) {
    const std::string src = std::string(ZQ_SHARED_DATA) + "/vocab/bpe_simple_vocab_16e6.txt.gz";
    // The shared data may not be installed, and then the test is skipped instead of failing.
    if (access(src.c_str(), R_OK) != 0) GTEST_SKIP() << src << " absent";
    temp_dir dir;
    const std::string out = dir.path + "/clip_vocab.txt";
    const std::string tool = std::string(ZQ_SOURCE_DIR) + "/tools/vocab_clip.py";
    // The shell is needed only for the output redirection. The paths arrive as separate arguments,
    // which sh -c binds to $0, $1 and $2 in that order, so spaces in a path do no harm.
    const char *argv[] = {"sh", "-c", "python3 \"$0\" \"$1\" > \"$2\"", tool.c_str(), src.c_str(),
                          out.c_str(), nullptr};
    ASSERT_EQ(run_command_argv(argv), 0);
    text_tokenizer *tok = tokenizer_load_file(out.c_str());
    // Seven ids: start, five words and end. The word "a" occurs twice in the prompt and gives 320
    // both times.
    std::vector<int32_t> want = {CLIP_START_ID, 320, 1125, 539, 320, 2368, 49407};
    want.resize(CLIP_N_POSITIONS, 49407);
    EXPECT_EQ(prompt_ids(tok, SD_VARIANT_SD, "a photo of a cat"), want);
    // Cutting back to the seven real ids comes first, because a resize from 77 to 77 would leave
    // the old padding of 49407 in place.
    want.resize(7);
    want.resize(CLIP_N_POSITIONS, 0);
    EXPECT_EQ(prompt_ids(tok, SD_VARIANT_SD2, "a photo of a cat"), want);
    tokenizer_free(tok);
}

// A vocabulary whose end-of-text id lies beyond the encoder's embedding.
TEST(SdPrompt, IdsOutsideTheEncoderVocabularyAreRefused) {
    std::string v = "{\"type\":\"clip\"}\n";
    // These 49500 filler words alone exceed the encoder's 49408 tokens, so the special tokens
    // written after them get ids beyond its embedding.
    for (int i = 0; i < 49500; i++) v += "t" + std::to_string(i) + "\n";
    for (int b = 0; b < 256; b++) {
        // These three bytes have a meaning in the file's own syntax: newline ends an entry, tab
        // precedes the word "special", and backslash starts an escape. They are appended in
        // escaped form after the loop, which completes the 256 single-byte tokens.
        if (b == '\n' || b == '\\' || b == '\t') continue;
        v += std::string(1, static_cast<char>(b)) + "\n";
    }
    v += "\\n\n\\\\\n\\t\n<|startoftext|>\tspecial\n<|endoftext|>\tspecial\n";
    text_tokenizer *tok = tokenizer_load_mem(v.data(), v.size(), "big.txt");
    // The refusal below depends on this. With a smaller end id, the prompt would be encoded
    // normally and the death test would fail.
    ASSERT_GE(tok->eos_id, CLIP_N_VOCAB);
    // The statement runs in a child process, so its exit leaves this process and tok intact for
    // the free that follows.
    EXPECT_EXIT(prompt_ids(tok, SD_VARIANT_SD, "x"), testing::ExitedWithCode(1),
                "token id 49[0-9]+ is outside the text encoder's vocabulary of 49408 tokens");
    tokenizer_free(tok);
}

TEST(SdSampler, TimestepTable) {
    std::vector<int32_t> t(50);
    sd_make_timesteps(t.data(), 50);
    // The spacing is 1000 / 50 = 20 and the table starts at 1, so the last entry is 981.
    for (int i = 0; i < 50; i++) EXPECT_EQ(t[i], 1 + 20 * i);
    t.resize(999);
    // The spacing is 1000 / 999 cut to 1, so the table runs through every step from 1 to 999.
    sd_make_timesteps(t.data(), 999);
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[998], 999);
    t.resize(7);
    // 1000 / 7 is cut down to 142, so the last entry is 1 + 6 * 142 = 853 and the steps above it
    // stay unused.
    sd_make_timesteps(t.data(), 7);
    EXPECT_EQ(t, (std::vector<int32_t>{1, 143, 285, 427, 569, 711, 853}));

    // The product of strength and step count is cut down, not rounded: 0.999 * 50 = 49.95 skips 49
    // steps, so one still runs. Only strength 1 skips them all.
    struct {
        float strength;
        int n, skipped;
    } cases[] = {{0.5f, 50, 25}, {0.0f, 50, 0}, {1.0f, 50, 50}, {0.999f, 50, 49},
                 {0.3f, 10, 3},  {0.5f, 0, 0},  {1.0f, 1, 1}};
    for (const auto &c : cases) EXPECT_EQ(sd_skipped_steps(c.strength, c.n), c.skipped);

    // The noise level before a step; none left: no noise.
    wz_context *ctx = wz_context_init(1);
    // A bare model in which just the schedule is filled in, which is enough for
    // sd_alpha_before_step. It does not come from the model constructor, so its tensor, root and
    // context are released one by one below.
    sd_model m{};
    block_root *root = block_root_new(ctx, wz_new_cpu_device(ctx));
    m.alphas_cumprod = wz_new_tensor_1d(root->cpu_device, WZ_TYPE_F32, SD_N_TRAIN_TIMESTEPS);
    float *a = static_cast<float *>(wz_tensor_get_ptr(m.alphas_cumprod));
    sd_released_alphas_cumprod(a);
    t.resize(50);
    sd_make_timesteps(t.data(), 50);
    // Steps run from the end of the table to its start: step i uses entry 49 - i. Step 0 therefore
    // reads t[49] = 981, step 25 reads t[24] = 481, and step 50 has no entry left and gives 1.
    EXPECT_EQ(sd_alpha_before_step(&m, t.data(), 50, 0), a[981]);
    EXPECT_EQ(sd_alpha_before_step(&m, t.data(), 50, 25), a[481]);
    EXPECT_EQ(sd_alpha_before_step(&m, t.data(), 50, 50), 1.0f);
    // With no steps at all the table must not be touched, so a null pointer is accepted.
    EXPECT_EQ(sd_alpha_before_step(&m, nullptr, 0, 0), 1.0f);
    // The released schedule.
    EXPECT_NEAR(a[0], 1 - 0.00085, 1e-7);
    EXPECT_NEAR(a[999], 0.00466, 1e-5);
    wz_free_tensor(m.alphas_cumprod);
    block_root_free(root);
    wz_context_end(ctx);
}

// ---------------------------------------------------------------------------
// Loading.

struct load_case {
    const char *what;
    std::string config;  // empty: not a parameter file
    std::vector<named_tensor> tensors;
    std::string message;  // regular expression of standard error
};

// Each refusal must end the process with status 1 and a message naming the file. The death tests
// run the loads in child processes, so one test can go through many fatal cases, all using the
// same file path.
TEST(SdLoad, Refusals) {
    temp_dir dir;
    const std::string file = dir.path + "/m.bin";
    named_tensor short_schedule = schedule_tensor();
    // Both the shape and the values are shortened, so the tensor agrees with itself and differs
    // only from the length the model expects.
    short_schedule.dims = {999};
    short_schedule.values.resize(999);
    named_tensor zero_schedule = schedule_tensor();
    // One bad value in the middle, with good ones at both ends, so a check of the first and last
    // entries alone would miss it.
    zero_schedule.values[500] = 0;
    const load_case cases[] = {
        {"not a parameter file", "", {}, "m.bin: invalid file header\n"},
        {"not JSON", "{type: sd}", {}, "m.bin: invalid json config '\\{type: sd\\}'\n"},
        {"no type", "{\"kind\":\"sd\"}", {}, "m.bin: .*type"},
        {"type not a string", "{\"type\":3}", {}, "m.bin: .*type"},
        {"other type", "{\"type\":\"llama\"}", {}, "m.bin: unsupported model type\n"},
        {"unknown tensor", "{\"type\":\"sd\"}", {schedule_tensor(), {"extra", {2}, {}}},
         "^.*/m.bin: Could not find variable 'extra'\n$"},
        {"no tensors", "{\"type\":\"sd\"}", {},
         "^.*/m.bin: the tensor 'model.diffusion_model.time_embed.0.weight' is missing\n$"},
        {"short schedule", "{\"type\":\"sd\"}", {short_schedule},
         "^.*/m.bin: Unexpected shape for 'alphas_cumprod'\n$"},
        {"weight of another size", "{\"type\":\"sd\"}",
         {schedule_tensor(), {"first_stage_model.decoder.conv_out.bias", {4}, {}}},
         "^.*/m.bin: Unexpected shape for 'first_stage_model.decoder.conv_out.bias'\n$"},
    };
    for (const load_case &c : cases) {
        // An empty configuration selects a tiny image file instead, whose opening bytes are not
        // those of a parameter file.
        if (c.config.empty())
            write_file(file, "P6\n1 1\n255\nabc");
        else
            write_params(file, c.config, c.tensors);
        EXPECT_EXIT(
            {
                in_dir cd(dir.path);
                wz_context *ctx = wz_context_init(1);
                sd_load_model(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, file.c_str());
            },
            testing::ExitedWithCode(1), c.message)
            << c.what;
    }
    // Complete small files: one without a tensor, one with a bad schedule.
    mkmodel_options o;
    o.type = "sd";
    const std::string complete = dir.path + "/whole.bin";
    // The helper returns an empty string on success and an error text otherwise. This file holds
    // all the tensors of a small model and is the source for the cases below.
    ASSERT_EQ(mkmodel_write(o, complete.c_str()), "");
    std::string err;
    const std::string small_config = mkmodel_sd_config_text(o, &err);
    // A case either drops tensors or replaces some: when given is not empty, dropped is not looked
    // at.
    const struct {
        const char *what;
        std::vector<std::string> dropped;
        std::vector<named_tensor> given;
        std::string message;  // empty: loads
    } complete_cases[] = {
        {"no last UNet weight", {"model.diffusion_model.out.2.weight"}, {},
         "^.*/m.bin: the tensor 'model.diffusion_model.out.2.weight' is missing\n$"},
        {"no schedule", {"alphas_cumprod"}, {}, "^.*/m.bin: the tensor 'alphas_cumprod' is missing\n$"},
        {"no position ids (never read)", {"cond_stage_model.transformer.text_model.embeddings.position_ids"},
         {}, ""},
        {"zero in the schedule", {}, {zero_schedule}, "m.bin: invalid noise schedule 'alphas_cumprod'\n"},
    };
    for (const auto &c : complete_cases) {
        if (c.given.empty()) {
            ASSERT_EQ(mkmodel_drop_tensors(complete.c_str(), file.c_str(), c.dropped), "");
        } else {
            // Rewrites the tensors under the names and shapes of the complete file, with the given
            // ones supplying their own values, so the load gets as far as the check of the
            // schedule values.
            write_complete_params(file, small_config, file_shapes(complete), c.given);
        }
        // Shared by both outcomes: called directly when the load must succeed, and inside a child
        // process when it must exit. The model is freed before the context it was made with.
        auto load = [&] {
            in_dir cd(dir.path);
            wz_context *ctx = wz_context_init(1);
            sd_free_model(sd_load_model(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, file.c_str()));
            wz_context_end(ctx);
        };
        // A load that succeeds cannot go through EXPECT_EXIT, which fails when its statement
        // returns without exiting.
        if (c.message.empty()) {
            load();
        } else {
            EXPECT_EXIT(load(), testing::ExitedWithCode(1), c.message) << c.what;
        }
    }
    // A truncated file.
    write_params(file, "{\"type\":\"sd\"}", {schedule_tensor()});
    const std::string whole = read_file(file);
    // Cutting at the end leaves the header and the configuration at the front readable, so the
    // refusal concerns the tensor data. The reason after the last colon is not compared.
    write_file(file, whole.substr(0, whole.size() - 100));
    EXPECT_EXIT(
        {
            wz_context *ctx = wz_context_init(1);
            sd_load_model(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, file.c_str());
        },
        testing::ExitedWithCode(1), "m.bin: invalid parameter file: ");
    EXPECT_EXIT(
        {
            wz_context *ctx = wz_context_init(1);
            sd_load_model(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, (dir.path + "/none").c_str());
        },
        testing::ExitedWithCode(1), "none: No such file or directory");
}

// Parameter values after loading, as f32.
std::vector<float> param_values(sd_model *m, const char *name) {
    wz_param *p = wz_find_param(&m->root->param_list, name);
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // a vector. The failure is recorded here and the next line leaves with an empty result, which
    // then fails the caller's size check.
    EXPECT_NE(p, nullptr) << name;
    if (!p) return {};
    // The conversion gets a duplicate and its result is freed here, so the model keeps its own
    // tensor in the slot whatever its type.
    wz_tensor *t = wz_convert(wz_dup_tensor(*p->slot), WZ_TYPE_F32);
    const float *v = static_cast<const float *>(wz_tensor_get_ptr(t));
    std::vector<float> r(v, v + wz_tensor_get_n_elements(t));
    wz_free_tensor(t);
    return r;
}

// The seed alone determines the values, so a caller can repeat them. A draw u becomes 2u - 1, for
// example 0.25 becomes -0.5.
std::vector<float> random_values(size_t n, uint64_t seed) {
    rnd_state s;
    rnd_init(&s, seed);
    std::vector<float> v(n);
    for (float &x : v) x = rnd_unif(&s) * 2 - 1;
    return v;
}

// Element types: stored bf16 and quantized tensors are converted, the model
// is made in the asked type, the variant comes from "type" alone, and
// files converted to bf8 and bf8l by the converter load the same matrices.
// Small networks whose matrices the converter quantizes (64 rows and more),
// with the configuration keys that give their sizes.
std::string sized_config(const char *type, const char *extra = "") {
    // The text in extra goes in just before the closing brace, so it has to begin with a comma.
    // For sd2 the head count is 0 and the head size of 8 applies instead.
    return std::string("{\"type\":\"") + type +
           "\",\"unet_channels\":32,\"unet_time_embed_dim\":128,\"context_dim\":64,"
           "\"unet_heads\":" + (strcmp(type, "sd2") == 0 ? "0" : "8") +
           ",\"unet_head_dim\":8,\"n_groups\":8,\"vae_channels\":16,\"clip_layers\":1,"
           "\"clip_heads\":4" + extra + "}";
}
// Lists the tensors of the model that sized_config describes, by building it and reading its
// registered parameters. The sizes here repeat those in the configuration text by hand: change one
// without the other and the loader finds tensors of unexpected shape.
std::vector<param_shape> sized_shapes(int variant) {
    wz_context *ctx = wz_context_init(1);
    const unet_dims u{32, 128, 64, variant == SD_VARIANT_SD2 ? 0 : 8, 8, 8, 4};
    clip_dims c = clip_dims_for(variant);
    c.width = 64;
    c.n_layers = 1;
    c.n_heads = 4;
    sd_model *m = sd_model_new_dims(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, variant, u,
                                    vae_dims{16, 4, 3, 8}, c);
    std::vector<param_shape> shapes = registered_shapes(m->root);
    sd_free_model(m);
    wz_context_end(ctx);
    return shapes;
}

// A model file written to while it loads (here with its own bytes, after
// the first tensor is read) is refused.
TEST(SdLoad, FileChangedWhileLoadingIsRefused) {
    temp_dir dir;
    mkmodel_options o;
    o.type = "sd";
    const std::string file = dir.path + "/changing.bin";
    ASSERT_EQ(mkmodel_write(o, file.c_str()), "");
    // The rewriting is set up inside the child process, before the load, so it ends with that
    // process and does not touch the files of other tests.
    EXPECT_EXIT(
        {
            in_dir cd(dir.path);
            mkmodel_rewrite_while_read(file);
            wz_context *ctx = wz_context_init(1);
            sd_load_model(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, file.c_str());
        },
        testing::ExitedWithCode(1), "^.*/changing.bin: the file changed while it was read\n$");
}

TEST(SdLoad, TypesVariantsAndConvertedFiles) {
    temp_dir dir;
    in_dir cd(dir.path);
    const char *q = "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight";
    const char *te = "model.diffusion_model.time_embed.0.weight";  // 128 x 32
    const char *conv = "first_stage_model.decoder.conv_in.weight";  // 4 x 3 x 3 x 64
    // Each matrix has its own seed, so values loaded into the wrong tensor would show up as a
    // mismatch.
    const std::vector<float> qv = random_values(64 * 64, 1), tv = random_values(128 * 32, 2),
                             cv = random_values(4 * 9 * 64, 3);
    const std::string file = dir.path + "/m.bin";
    // The additional key with an array value checks that the loader passes over keys it does not
    // know. The matrix is stored as f32 here and the model is asked for in bf16, the reverse of
    // the next file.
    write_complete_params(file, sized_config("sd2", ",\"other\":[1,2]"), sized_shapes(SD_VARIANT_SD2),
                          {schedule_tensor(), {q, {64, 64}, qv}});
    {
        wz_context *ctx = wz_context_init(2);
        sd_model *m = sd_load_model(ctx, wz_new_cpu_device(ctx), WZ_TYPE_BF16, file.c_str());
        EXPECT_EQ(m->root->variant, SD_VARIANT_SD2);
        wz_param *p = wz_find_param(&m->root->param_list, q);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(wz_tensor_get_item_type(*p->slot), WZ_TYPE_BF16);
        EXPECT_EQ(wz_tensor_get_dim(*p->slot, 0), 64);
        sd_free_model(m);
        wz_context_end(ctx);
    }
    // The first matrix is stored as bf16 and so has lost some precision before any load. The other
    // two are stored in full precision and must come back bit for bit from this file.
    write_complete_params(file, sized_config("sd"), sized_shapes(SD_VARIANT_SD),
                          {schedule_tensor(),
                           {q, {64, 64}, qv, WZ_TYPE_BF16},
                           {te, {128, 32}, tv},
                           {conv, {4, 3, 3, 64}, cv}});
    const std::string bf8 = dir.path + "/bf8.bin", bf8l = dir.path + "/bf8l.bin";
    for (const auto &[kind, out] : {std::pair{"bf8", bf8}, std::pair{"bf8l", bf8l}}) {
        const std::string cmd = BIN + "wzrecast -q " + kind + " " + file + " " + out + " > /dev/null";
        // Stops the test if the converter fails, because the loop below loads what it wrote.
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    for (const std::string &f : {file, bf8, bf8l}) {
        SCOPED_TRACE(f);
        wz_context *ctx = wz_context_init(2);
        sd_model *m = sd_load_model(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, f.c_str());
        EXPECT_EQ(m->root->variant, SD_VARIANT_SD);
        const bool quantized = f != file;
        const double tol = quantized ? 0.02 : 0.0;
        // The third value is the error allowed for storage alone. For bf16, neighbouring numbers
        // between 0.5 and 1 are 1/256, about 0.0039, apart, so 0.008 covers the loss in the first
        // matrix.
        for (const auto &[name, want, btol] :
             {std::tuple{q, &qv, 0.008}, std::tuple{te, &tv, 0.0}, std::tuple{conv, &cv, 0.0}}) {
            const std::vector<float> got = param_values(m, name);
            // The sizes must agree before the loop, which indexes both vectors by the length of
            // the first.
            ASSERT_EQ(got.size(), want->size()) << name;
            double worst = 0;
            for (size_t i = 0; i < got.size(); i++)
                worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - (*want)[i]));
            // The larger allowance counts: in the unquantized file 0.008 for the bf16 matrix and 0
            // for the others, in the quantized files 0.02 for all three.
            EXPECT_LE(worst, std::max(tol, btol)) << name;
        }
        sd_free_model(m);
        wz_context_end(ctx);
    }
}

// ---------------------------------------------------------------------------
// The sampler with a small model whose UNet predicts a constant and whose
// decoder paints one colour: the DDIM recurrence and the images are known.

struct constant_model {
    // Initialised before the constructor body runs, which builds the model on it.
    wz_context *ctx = wz_context_init(2);
    sd_model *m = nullptr;
    // Makes the model first, from the small dimensions, and then fills it from a file written to
    // its own registered shapes. The tensor values make the UNet output beta everywhere and the
    // decoder output rgb for any latent.
    explicit constant_model(int variant, float beta, const float rgb[3], const std::string &dir) {
        const clip_dims cd = small_clip_dims();
        m = sd_model_new_dims(ctx, wz_new_cpu_device(ctx), WZ_TYPE_F32, variant,
                              small_unet_dims(variant, cd.width), small_vae_dims(), cd);
        const std::string file = dir + "/constant.bin";
        write_complete_params(file, "{}", registered_shapes(m->root), constant_model_tensors(beta, rgb));
        FILE *f = fopen(file.c_str(), "rb");
        // Reading the header moves the file on to the tensors, which is where sd_load_params has
        // to start. The configuration text it returns is not needed, since the dimensions are
        // already fixed, and is freed at once.
        free(wz_load_param_header(f));
        sd_load_params(m->root, f, file.c_str(), false);
        fclose(f);
        m->tokenizer = small_tokenizer();
    }
    ~constant_model() {
        // The model goes first, because it was made on the context.
        sd_free_model(m);
        wz_context_end(ctx);
    }
};

// The latents of the recurrence in double precision, from x.
std::vector<double> ddim_reference(int variant, std::vector<double> x, double beta,
                                   const std::vector<int32_t> &t, int first_step) {
    std::vector<float> a(SD_N_TRAIN_TIMESTEPS);
    sd_released_alphas_cumprod(a.data());
    const int n = static_cast<int>(t.size());
    for (int i = first_step; i < n; i++) {
        // Walks the table backwards. With t = {1, 251, 501, 751}, step 0 goes from a[751] to
        // a[501], and step 3 goes from a[1] to 1, the level without noise.
        const double at = a[t[n - 1 - i]], ap = i == n - 1 ? 1.0 : a[t[n - 2 - i]];
        for (double &v : x) {
            double x0, eps;
            // SD2 predicts a velocity, a mix of noise and image, so both parts are recovered by
            // rotating the latent and the prediction. For SD the prediction is the noise itself
            // and the image estimate follows by solving for it.
            if (variant == SD_VARIANT_SD2) {
                x0 = v * sqrt(at) - beta * sqrt(1 - at);
                eps = v * sqrt(1 - at) + beta * sqrt(at);
            } else {
                eps = beta;
                x0 = (v - sqrt(1 - at) * beta) / sqrt(at);
            }
            // Mixes the two parts again at the next, lower noise level, with no fresh random
            // noise. In the last step ap is 1, so the result is the image estimate alone.
            v = x0 * sqrt(ap) + eps * sqrt(1 - ap);
        }
    }
    return x;
}


TEST(SdSampler, ConstantPredictionFromGivenLatents) {
    temp_dir dir;
    const float rgb[3] = {-0.5f, 0.0f, 0.5f};
    for (int variant : {SD_VARIANT_SD, SD_VARIANT_SD2}) {
        SCOPED_TRACE(variant);
        constant_model cm(variant, 0.25f, rgb, dir.path);
        sd_params p;
        sd_params_init(&p);
        p.width = 64;
        p.height = 64;
        p.batch_size = 2;
        p.n_timesteps = 4;
        // A negative prompt changes the conditioning but not the constant prediction, so guidance
        // between two equal outputs must leave 0.25 as it is.
        p.negative_prompt = "blurry";
        // The latent has an eighth of the image's width and height, 64 / 8 = 8, with 4 channels
        // and 2 images.
        wz_tensor *init = wz_new_tensor_4d(cm.m->root->device, WZ_TYPE_F32, 4, 8, 8, 2);
        std::vector<float> v = random_values(4 * 8 * 8 * 2, 7);
        memcpy(wz_tensor_get_ptr(init), v.data(), v.size() * 4);
        p.latent_init = init;
        // Given latents take precedence over a start image. This pointer leads to a few bytes of
        // text, far fewer than a 64 x 64 image needs, so it must not be used as pixels.
        p.image = reinterpret_cast<const uint8_t *>("not read");
        sd_sampler *s = sd_sampler_new(cm.m, "a cat", &p);
        EXPECT_EQ(wz_tensor_get_dim(s->cond, 0), 32);
        EXPECT_EQ(wz_tensor_get_dim(s->cond, 1), 77);
        // Two images, each with the prompt and the negative prompt, make 4 sequences.
        EXPECT_EQ(wz_tensor_get_dim(s->cond, 2), 4);
        int steps = 0;
        while (sd_sampler_step(s) == 0) steps++;
        EXPECT_EQ(steps, 4);
        // Once the steps are used up, a further call must report the end again and leave the
        // latent alone, since it is compared only afterwards.
        EXPECT_EQ(sd_sampler_step(s), 1);
        const std::vector<double> want =
            ddim_reference(variant, std::vector<double>(v.begin(), v.end()), 0.25,
                           {1, 251, 501, 751}, 0);
        // The tolerance grows with the size of the expected value, because the sampler works in
        // single precision and the reference in double.
        const std::vector<double> got = tensor_values(sd_sampler_get_latent(s));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << i;
        wz_tensor *img = wz_tensor_to_cpu_device(sd_decode_latent(s, sd_sampler_get_latent(s)));
        ASSERT_EQ(wz_tensor_get_item_type(img), WZ_TYPE_U8);
        ASSERT_EQ(wz_tensor_get_dim(img, 0), 3);
        ASSERT_EQ(wz_tensor_get_dim(img, 1), 64);
        ASSERT_EQ(wz_tensor_get_dim(img, 2), 64);
        ASSERT_EQ(wz_tensor_get_dim(img, 3), 2);
        const uint8_t *px = static_cast<const uint8_t *>(wz_tensor_get_ptr(img));
        // A colour c in -1..1 becomes (c + 1) * 127.5, cut down: -0.5 gives 63.75 and so 63, 0
        // gives 127, 0.5 gives 191. Every pixel of both images is compared.
        for (int64_t i = 0; i < 3 * 64 * 64 * 2; i += 3)
            ASSERT_TRUE(px[i] == 63 && px[i + 1] == 127 && px[i + 2] == 191) << i;
        wz_free_tensor(img);
        sd_sampler_free(s);
    }
}

// Random starting latents: normal numbers, other ones for every image of
// the batch, the same ones for the same seed.
TEST(SdSampler, RandomStartingLatents) {
    temp_dir dir;
    const float rgb[3] = {0, 0, 0};
    constant_model cm(SD_VARIANT_SD, 0.0f, rgb, dir.path);
    sd_params p;
    sd_params_init(&p);
    p.width = p.height = 256;
    p.batch_size = 2;
    // Without steps the first call already reports the end, so the latent read afterwards is the
    // starting noise itself.
    p.n_timesteps = 0;
    p.seed = 42;
    sd_sampler *s = sd_sampler_new(cm.m, "", &p);
    EXPECT_EQ(sd_sampler_step(s), 1);
    const std::vector<double> a = tensor_values(sd_sampler_get_latent(s));
    sd_sampler_free(s);
    s = sd_sampler_new(cm.m, "", &p);
    EXPECT_EQ(tensor_values(sd_sampler_get_latent(s)), a);
    sd_sampler_free(s);
    ASSERT_EQ(a.size(), 2u * 4 * 32 * 32);
    const size_t half = a.size() / 2;
    double mean = 0, sq = 0;
    for (double x : a) mean += x, sq += x * x;
    mean /= a.size();
    // For 8192 normal numbers the mean has a standard error of about 0.011 and the deviation about
    // 0.008, so 0.05 leaves ample room for chance.
    EXPECT_NEAR(mean, 0, 0.05);
    EXPECT_NEAR(sqrt(sq / a.size() - mean * mean), 1, 0.05);
    // The batch is the last dimension, so the first half of the values belongs to the first image
    // and the second half to the other.
    EXPECT_NE(std::vector<double>(a.begin(), a.begin() + half),
              std::vector<double>(a.begin() + half, a.end()));
}

// A start image: its latents (here those of a zero encoder, so m = 0 and
// sigma = 1) noised to the level of the first step run; with every step
// skipped (strength 1, or no steps at all) no noise is added and no step
// reads before the timestep table.
TEST(SdSampler, StartImage) {
    temp_dir dir;
    const float rgb[3] = {0.5f, 0.5f, 0.5f};
    constant_model cm(SD_VARIANT_SD, 0.1f, rgb, dir.path);
    std::vector<uint8_t> pixels(64 * 64 * 3, 200);
    struct {
        float strength;
        int n, steps_run;
    } cases[] = {{0.5f, 10, 5}, {0.0f, 4, 4}, {1.0f, 10, 0}, {0.7f, 0, 0}, {1.0f, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.strength << " " << c.n);
        sd_params p;
        sd_params_init(&p);
        p.width = p.height = 64;
        p.n_timesteps = c.n;
        p.strength = c.strength;
        p.image = pixels.data();
        sd_sampler *s = sd_sampler_new(cm.m, "x", &p);
        // The sampler starts at the number of skipped steps: with 10 steps and strength 0.5 it
        // begins at step 5 and runs the remaining 5.
        EXPECT_EQ(s->step, c.n - c.steps_run);
        int steps = 0;
        while (sd_sampler_step(s) == 0) steps++;
        EXPECT_EQ(steps, c.steps_run);
        const std::vector<double> lat = tensor_values(sd_sampler_get_latent(s));
        if (c.steps_run == 0) {
            // z = 0.18215 (0 + 1 * eps1): a normal sample, scaled.
            double sq = 0;
            for (double x : lat) sq += x * x;
            // Noise added at a high level would bring the spread close to 1. The 4 * 8 * 8 = 256
            // values give it a standard error of about 0.008.
            EXPECT_NEAR(sqrt(sq / lat.size()), 0.18215, 0.02);
        }
        wz_tensor *img = wz_tensor_to_cpu_device(sd_decode_latent(s, sd_sampler_get_latent(s)));
        // The decoder paints 0.5 whatever the latent holds, which gives 191, so decoding is
        // checked even when no step has run.
        EXPECT_EQ(static_cast<const uint8_t *>(wz_tensor_get_ptr(img))[0], 191);
        wz_free_tensor(img);
        sd_sampler_free(s);
    }
}

}  // namespace
