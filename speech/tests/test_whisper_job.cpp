// The driver's passes through the engine on scripted Whisper models: every
// window emits a known script (or is judged silent), so the segments of a
// whole job, batches and merging included, are known exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "speech_test_dir.h"
#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "model_maker.h"
#include "transformer.h"
#include "whisper.h"
#include "wz.h"

namespace fs = std::filesystem;

namespace {

fs::path test_dir() { return speech_test_dir("whisper_job"); }

std::string scripted_model(const std::string& name, const std::string& script, bool silent,
                           const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    const fs::path path = test_dir() / (name + ".bin");
    if (!fs::exists(path)) {
        mkmodel_options o;
        o.type = "whisper";
        o.whisper_script = script;
        o.whisper_silent = silent;
        o.settings = settings;
        const std::string err = mkmodel_write(o, path.c_str());
        EXPECT_EQ(err, "");
    }
    return path.string();
}

struct seg {
    int64_t start, end;
    std::string text;
    bool operator==(const seg&) const = default;
};

std::ostream& operator<<(std::ostream& os, const seg& s) {
    return os << "[" << s.start << "," << s.end << "]'" << s.text << "'";
}

struct engine {
    engine_context* ctx;
    completion_model* mdh;
    explicit engine(const std::string& model) {
        ctx = engine_context_create(2, 0);
        mdh = completion_model_load(ctx, model.c_str());
        mdh->max_batch_rows = 4096;
    }
    ~engine() {
        completion_model_free(mdh);
        engine_context_free(ctx);
    }

    // Runs a job over a spectrogram of n_frames frames of silence.
    std::vector<seg> run(int64_t n_frames, whisper_params p, int* passes = nullptr) {
        p.language = tokenizer_find_language(mdh->tokenizer, "en");
        const trf_state* s = mdh->trf_state;
        wz_tensor* mel = wz_new_tensor_2d(trf_get_cpu_device(s), WZ_TYPE_F32, s->n_mels, n_frames + 3000);
        wz_tensor_set_f32(mel, -1.5f);
        whisper_transcription* job = whisper_transcribe_start_mel(mdh, mel, &p);
        int n_pass = 0;
        for (;;) {
            list_link run;
            list_init(&run);
            if (whisper_transcribe_schedule(job, &run)) generation_step(mdh, &run);
            n_pass++;
            if (whisper_transcribe_update(job)) break;
            if (n_pass > 10000) break;
        }
        if (passes) *passes = n_pass;
        EXPECT_EQ(whisper_transcribe_get_duration(job), n_frames);
        whisper_segment* out = nullptr;
        const int n = whisper_transcribe_get_segments(job, &out);
        whisper_transcribe_free(job);
        std::vector<seg> r;
        for (int i = 0; i < n; i++) r.push_back({out[i].start, out[i].end, out[i].text});
        whisper_free_segments(out, n);
        return r;
    }
};

whisper_params defaults() {
    whisper_params p;
    whisper_params_init(&p);
    return p;
}

TEST(WhisperJob, OneWindowTwoSegments) {
    engine e(scripted_model("two", "<|0.00|> Hello world<|1.50|><|1.50|> the world<|3.00|>", false));
    for (int beams : {2, 5}) {
        whisper_params p = defaults();
        p.n_beams = beams;
        EXPECT_EQ(e.run(1000, p), (std::vector<seg>{{0, 150, " Hello world"}, {150, 300, " the world"}}))
            << beams << " beams";
    }
}

// A quantized model has an output projection of its own (proj_f/w): the
// script survives in it for every kind, and so does silence.
TEST(WhisperJob, QuantizedScriptedModelsKeepTheirScript) {
    const struct {
        const char* quantize;
        bool silent;
        std::vector<seg> segments;
    } rows[] = {
        {"bf8", false, {{0, 150, " Hello world"}}},
        {"bf4", false, {{0, 150, " Hello world"}}},
        {"bf3", false, {{0, 150, " Hello world"}}},
        {"bf8l", false, {{0, 150, " Hello world"}}},
        {"bf8", true, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.quantize) + (r.silent ? " silent" : ""));
        const std::string name = std::string("q_") + r.quantize + (r.silent ? "_silent" : "");
        engine e(scripted_model(name, r.silent ? "" : "<|0.00|> Hello world<|1.50|>", r.silent,
                                {{"quantize_type", std::string("\"") + r.quantize + "\""}}));
        EXPECT_EQ(e.run(1000, defaults()), r.segments);
    }
}

// The script ends with an unpaired timestamp at 3 s: each window advances
// by 300 frames.
const char step_script[] = "<|0.00|> Hello<|1.00|><|3.00|>";

TEST(WhisperJob, WindowsAdvanceToTheLastTimestamp) {
    engine e(scripted_model("step", step_script, false));
    int passes = 0;
    EXPECT_EQ(e.run(1000, defaults(), &passes),
              (std::vector<seg>{{0, 100, " Hello"}, {300, 400, " Hello"}, {600, 700, " Hello"},
                                {900, 1000, " Hello"}}));
    EXPECT_GE(passes, 4);
}

TEST(WhisperJob, BatchesDecodedTogetherAndMerged) {
    engine e(scripted_model("step", step_script, false));
    whisper_params p = defaults();
    p.min_batch_duration = 1;  // 10 s: four batches [0,750) [250,1000) [500,1000) [750,1000)
    // Batch 0 ends with [600,700); batch 1's segments up to it are dropped,
    // leaving [850,950); batch 2's all end before it, so batch 2 is empty
    // and its seam with batch 3 is left alone.
    EXPECT_EQ(e.run(1000, p), (std::vector<seg>{{0, 100, " Hello"},
                                               {300, 400, " Hello"},
                                               {600, 700, " Hello"},
                                               {850, 950, " Hello"},
                                               {750, 850, " Hello"}}));
}

// Batches do not move segment times: four batches give what one gives, for
// a script decoded a whole window at a time on 10 minutes (59998 frames, 2
// short of a whole number of seconds) and for one that moves on by 3 s on
// 2 minutes.
TEST(WhisperJob, BatchesKeepTheTimesOfOneBatch) {
    const struct {
        const char* name;
        const char* script;
        int64_t n_frames;
    } rows[] = {
        {"whole", "<|0.00|> Hello<|1.50|>", 59998},
        {"step", step_script, 11998},
    };
    for (const auto& r : rows) {
        engine e(scripted_model(r.name, r.script, false));
        whisper_params one = defaults(), four = defaults();
        one.max_batch_size = 1;
        four.max_batch_size = 4;
        four.min_batch_duration = 30;
        const std::vector<seg> want = e.run(r.n_frames, one);
        EXPECT_EQ(e.run(r.n_frames, four), want) << r.name;
        EXPECT_GE(want.size(), 4u) << r.name;
    }
}

TEST(WhisperJob, SilentWindowsAreSkipped) {
    engine e(scripted_model("silent", "", true));
    whisper_params p = defaults();
    p.condition_on_previous_text = 1;
    int passes = 0;
    EXPECT_EQ(e.run(7000, p, &passes), std::vector<seg>{});
    EXPECT_GE(passes, 3);  // windows at 0, 3000 and 6000
    EXPECT_LE(passes, 6);
}

// What the silence test reads from a finished window of each model.
TEST(WhisperJob, NoSpeechProbabilityAndScore) {
    struct row {
        std::string model;
        bool silent;
    } rows[] = {{scripted_model("silent", "", true), true},
                {scripted_model("step", step_script, false), false}};
    for (const row& r : rows) {
        engine e(r.model);
        const trf_state* s = e.mdh->trf_state;
        wz_tensor* w = wz_new_tensor_3d(trf_get_cpu_device(s), WZ_TYPE_F32, s->n_mels, 3000, 1);
        generation_params gp;
        generation_params_init(&gp);
        gp.max_new_tokens = trf_get_n_ctx(s);
        gp.target_lang = tokenizer_find_language(e.mdh->tokenizer, "en");
        gp.n_beams = 5;
        generation_state* zq = generation_state_create_ex(e.mdh, nullptr, 0, &gp, w);
        while (zq->finish == 0) {
            list_link run;
            list_init(&run);
            generation_list_insert(&run, zq);
            generation_step(e.mdh, &run);
        }
        whisper_params p = defaults();
        EXPECT_EQ(whisper_is_silent(zq->no_speech_prob, zq->best_score, &p), r.silent) << r.model;
        if (r.silent) {
            EXPECT_GT(zq->no_speech_prob, 0.99f);
            EXPECT_LT(zq->best_score, -1.5f);
            EXPECT_EQ(zq->best_tokens.len, 0u);
        } else {
            EXPECT_LT(zq->no_speech_prob, 1e-6f);
            EXPECT_GT(zq->best_score, -0.01f);
            EXPECT_EQ(zq->best_tokens.len, 5u);
        }
        generation_state_free(zq);
    }
}

// The last window reaches into the silence after the recording: segments
// end with the recording, and one that starts after it is dropped.
TEST(WhisperJob, SegmentsEndWithTheRecording) {
    engine late(scripted_model("late", "<|0.00|> Hello<|1.00|><|15.00|> world<|19.00|>", false));
    EXPECT_EQ(late.run(1098, defaults()), (std::vector<seg>{{0, 100, " Hello"}}));
    engine two(scripted_model("two", "<|0.00|> Hello world<|1.50|><|1.50|> the world<|3.00|>", false));
    EXPECT_EQ(two.run(8, defaults()), (std::vector<seg>{{0, 8, " Hello world"}}));
}

// A window whose best hypothesis has ended, with every other beam far
// behind it, ends there and not at the context length.
TEST(WhisperJob, BeamSearchEndsWithItsResult) {
    std::string script = "<|0.00|>";
    for (int k = 0; k < 99; k++) script += k % 2 ? " world" : " the";
    script += "<|20.00|>";
    int n_vocab = 0;
    std::string error;
    const std::vector<int32_t> want =
        mkmodel_script_tokens(mkmodel_vocab_text("whisper", &n_vocab), script, &error);
    ASSERT_EQ(want.size(), 101u);
    engine e(scripted_model("long", script, false));
    const trf_state* s = e.mdh->trf_state;
    generation_params gp;
    generation_params_init(&gp);
    gp.max_new_tokens = trf_get_n_ctx(s);
    gp.target_lang = tokenizer_find_language(e.mdh->tokenizer, "en");
    gp.n_beams = 5;
    generation_state* zq = generation_state_create_ex(
        e.mdh, nullptr, 0, &gp, wz_new_tensor_3d(trf_get_cpu_device(s), WZ_TYPE_F32, s->n_mels, 3000, 1));
    int steps = 0;
    while (zq->finish == 0 && steps < 1000) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        generation_step(e.mdh, &run);
        steps++;
    }
    // The prompt step gives the first token, the 101st step the last one,
    // the 102nd the end of text.
    EXPECT_EQ(steps, 102);
    EXPECT_EQ(zq->finish, 1);
    EXPECT_EQ(std::vector<int32_t>(zq->best_tokens.data, zq->best_tokens.data + zq->best_tokens.len), want);
    EXPECT_GT(zq->best_score, -0.01f);
    generation_state_free(zq);
}

TEST(WhisperJob, EmptyRecordingEndsAtOnce) {
    engine e(scripted_model("step", step_script, false));
    int passes = 0;
    EXPECT_EQ(e.run(0, defaults(), &passes), std::vector<seg>{});
    EXPECT_EQ(passes, 1);
}

TEST(WhisperJob, PreviousTextBecomesThePrompt) {
    // With the previous window's tokens before the start of the transcript,
    // positions move and the script no longer lines up; the job must still
    // run every window to its end and stop.
    engine e(scripted_model("step", step_script, false));
    whisper_params p = defaults();
    p.condition_on_previous_text = 1;
    int passes = 0;
    const auto segs = e.run(1000, p, &passes);
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0], (seg{0, 100, " Hello"}));
    EXPECT_LT(passes, 10000);
}

// With previous text, a window's prompt is the last n_ctx / 2 tokens of the
// window before it, timestamps included, between <|startofprev|> and the
// start of the transcript; a silent window leaves no prompt.
TEST(WhisperJob, PreviousTextPromptTokens) {
    // 16 tokens; the decoder has 24 positions, so the prompt keeps 12.
    const char script[] = "<|0.00|> Hello world the world<|1.00|><|1.00|> Hello the world Hello<|2.00|><|3.00|>";
    int n_vocab = 0;
    std::string error;
    const std::vector<int32_t> tokens = mkmodel_script_tokens(mkmodel_vocab_text("whisper", &n_vocab), script, &error);
    ASSERT_EQ(tokens.size(), 16u) << error;
    engine e(scripted_model("prompt", script, false, {{"n_ctx", "24"}}));
    const text_tokenizer* tok = e.mdh->tokenizer;
    ASSERT_EQ(trf_get_n_ctx(e.mdh->trf_state), 24);
    whisper_params p = defaults();
    p.condition_on_previous_text = 1;
    p.language = tokenizer_find_language(tok, "en");
    const trf_state* s = e.mdh->trf_state;
    wz_tensor* mel = wz_new_tensor_2d(trf_get_cpu_device(s), WZ_TYPE_F32, s->n_mels, 1000 + 3000);
    wz_tensor_set_f32(mel, -1.5f);
    whisper_transcription* job = whisper_transcribe_start_mel(e.mdh, mel, &p);
    whisper_batch* b = &job->batches[0];
    for (int pass = 0; pass < 100 && b->pos == 0; pass++) {
        list_link run;
        list_init(&run);
        if (whisper_transcribe_schedule(job, &run)) generation_step(e.mdh, &run);
        whisper_transcribe_update(job);
    }
    ASSERT_EQ(b->pos, 300);  // the first window is harvested
    const std::vector<int32_t> last12(tokens.end() - 12, tokens.end());
    ASSERT_EQ(b->prompt_len, 12);
    EXPECT_EQ(std::vector<int32_t>(b->prompt, b->prompt + b->prompt_len), last12);
    EXPECT_GE(last12.back(), tok->timestamp_begin_id);  // timestamps included

    // The next window's state starts from them, and the batch gives them up.
    list_link run;
    list_init(&run);
    ASSERT_EQ(whisper_transcribe_schedule(job, &run), 1);
    ASSERT_NE(b->state, nullptr);
    EXPECT_EQ(b->prompt, nullptr);
    EXPECT_EQ(b->prompt_len, 0);
    std::vector<int32_t> want = {tok->startofprev_id};
    want.insert(want.end(), last12.begin(), last12.end());
    want.insert(want.end(), {tok->sot_id, p.language, tok->transcribe_id});
    EXPECT_EQ(std::vector<int32_t>(b->state->input_buf, b->state->input_buf + b->state->input_buf_len), want);
    whisper_transcribe_free(job);
}

TEST(WhisperJobDeath, NotAWhisperModel) {
    const fs::path path = test_dir() / "gpt2.bin";
    mkmodel_options o;
    o.type = "gpt2";
    ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
    EXPECT_EXIT(
        {
            engine e(path.string());
            whisper_params p = defaults();
            whisper_transcribe_start_mel(e.mdh, nullptr, &p);
        },
        ::testing::ExitedWithCode(1), "not a Whisper model");
}

TEST(WhisperJobDeath, BeamsOutOfRange) {
    const std::string model = scripted_model("step", step_script, false);
    for (int beams : {1, 17}) {
        EXPECT_EXIT(
            {
                engine e(model);
                whisper_params p = defaults();
                p.n_beams = beams;
                whisper_transcribe_start_mel(e.mdh, nullptr, &p);
            },
            ::testing::ExitedWithCode(1), "between 2 and 16");
    }
}

}  // namespace
