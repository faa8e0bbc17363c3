// whisper: the transcription driver (batches, windows, segmentation).
#include "whisper.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "generation.h"
#include "gpt2_tokenizer.h"
#include "transformer.h"
#include "whisper_mel.h"
#include "wz.h"

namespace {

// Turns a recording into timed text segments by decoding its spectrogram in 3000-frame windows,
// several stretches at a time. Starting a job checks the parameters, lays out the batches and
// keeps the spectrogram. After that the caller alternates two calls: scheduling cuts a window at
// each idle batch's pos and links its generation state for the engine's step, and updating turns
// finished states into segments and moves pos on. The two calls communicate through each batch's
// pos, state and prompt, so they must alternate until updating reports that all batches have
// reached their end. Unusable input or a failed setup step ends the process through job_fatal.
constexpr int64_t WINDOW_FRAMES = 3000;
constexpr int64_t SAMPLES_PER_FRAME = 160;

[[noreturn]] void job_fatal(const std::string& message) {
    fprintf(stderr, "%s\n", message.c_str());
    exit(1);
}

// Releases what the batch owns but not the batch itself, which is an element of the job's array.
// Pointers and counts are reset, so a second call finds no segments or prompt left to free.
void free_batch(const whisper_transcription* job, whisper_batch* b) {
    (void)job;
    for (int i = 0; i < b->n_segments; i++) free(b->segments[i].text);
    free(b->segments);
    b->segments = nullptr;
    b->n_segments = b->segments_capacity = 0;
    free(b->prompt);
    b->prompt = nullptr;
    b->prompt_len = 0;
    generation_state_free(b->state);
    b->state = nullptr;
}

}  // namespace

void whisper_params_init(whisper_params* p) {
    p->language = 0;
    p->n_beams = 5;
    p->min_batch_duration = 300;
    p->batch_overlap = 5;
    p->max_batch_size = 4;
    p->no_speech_threshold = 0.6f;
    p->logprob_threshold = -1.0f;
    p->condition_on_previous_text = 0;
    p->seek = 0;
    p->verbose = 0;
}

std::string whisper_params_check(const whisper_params* p) {
    char buf[160];
    if (p->n_beams < 2 || p->n_beams > N_BEAMS_MAX) {
        snprintf(buf, sizeof buf, "the number of beams must be between 2 and %d (got %d)",
                 N_BEAMS_MAX, p->n_beams);
        // The conversion to std::string copies the text, so returning from the local buffer is
        // fine. Only the first problem found is reported.
        return buf;
    }
    if (p->min_batch_duration < 1) {
        snprintf(buf, sizeof buf, "the minimum batch duration must be at least 1 second (got %d)",
                 p->min_batch_duration);
        return buf;
    }
    if (p->max_batch_size < 1) {
        snprintf(buf, sizeof buf, "the batch size must be at least 1 (got %d)", p->max_batch_size);
        return buf;
    }
    if (p->batch_overlap < 0) {
        snprintf(buf, sizeof buf, "the batch overlap must not be negative (got %d)",
                 p->batch_overlap);
        return buf;
    }
    if (p->seek < 0) return "the start position must not be negative";
    return "";
}

// One seek unit is 10 ms, or 160 samples: a seek of 150 leaves out the first 24000 samples. With
// 16000 samples (100 frames) the same seek is past the end and gives 0.
uint64_t whisper_analysed_samples(uint64_t n_samples, int64_t seek) {
    if (seek <= 0) return n_samples;
    const uint64_t s = (uint64_t)seek;
    if (s > n_samples / SAMPLES_PER_FRAME) return 0;  // also keeps s * 160 from overflowing
    return n_samples - s * SAMPLES_PER_FRAME;
}

// With the defaults and N = 100000, d is 30000, so nb = 3 and step = 33333. The starts 33333 and
// 66666 round to 33000 and 66000, and the 500-frame overlap gives (0, 33500), (33000, 66500) and
// (66000, 100000).
std::vector<std::pair<int64_t, int64_t>> whisper_batch_layout(int64_t N, const whisper_params* p) {
    std::vector<std::pair<int64_t, int64_t>> out;
    N = std::max<int64_t>(N, 0);
    const int64_t d = (int64_t)p->min_batch_duration * 100;
    // The test of d comes first so that N / d never divides by zero. Past this point N / d and
    // max_batch_size are at least 1 and 2, so nb is at least 1.
    if (d < 1 || N < d || N / d < 1 || p->max_batch_size < 2) {
        out.push_back({0, N});
        return out;
    }
    const int64_t nb = std::min<int64_t>(N / d, p->max_batch_size);
    const int64_t step = N / nb;
    const int64_t overlap = (int64_t)p->batch_overlap * 100;
    // A window that is decoded whole moves its batch on by 3000 frames, so
    // a single batch's windows start at multiples of 3000: batches that
    // start there too see the same windows, and their segments keep the
    // times a single batch gives them. (The recording's N falls 2 frames
    // short of a whole number of seconds, so j * step alone would not.)
    // Batches shorter than a window cannot all start there.
    const auto start = [&](int64_t j) {
        // Adding half a window before the integer division rounds to the nearest multiple. Since
        // step is at least 3000 here, two batches never round to the same start.
        return step >= WINDOW_FRAMES ? (j * step + WINDOW_FRAMES / 2) / WINDOW_FRAMES * WINDOW_FRAMES
                                     : j * step;
    };
    for (int64_t j = 0; j < nb; j++) {
        // The last batch ends at N itself, so the frames lost in the division N / nb are still
        // covered. The others are clamped because a large overlap could reach past the recording.
        const int64_t end = j == nb - 1 ? N : std::min(N, start(j + 1) + overlap);
        out.push_back({start(j), end});
    }
    return out;
}

bool whisper_is_silent(float no_speech_prob, float best_score, const whisper_params* p) {
    // Both conditions must hold, so a window with a high no-speech probability is still kept when
    // its text scored well. A score equal to the threshold counts as low.
    return no_speech_prob > p->no_speech_threshold && best_score <= p->logprob_threshold;
}

int whisper_prompt_length(int64_t n_tokens, int n_ctx) {
    // At most half the context goes to the prompt: with n_ctx = 448, 300 tokens give 224 and 50
    // tokens give 50.
    return (int)std::clamp<int64_t>(std::min<int64_t>(n_tokens, n_ctx / 2), 0, INT32_MAX);
}

char* whisper_format_time(char* buf, size_t size, int32_t t) {
    // Hours are not wrapped, while minutes and seconds are taken modulo 60: 366150 becomes
    // [01:01:01.50].
    snprintf(buf, size, "[%02d:%02d:%02d.%02d]", t / 360000, (t / 6000) % 60, (t / 100) % 60,
             t % 100);
    return buf;
}

void whisper_batch_add_segment(whisper_batch* b, int64_t start, int64_t end, const char* text) {
    if (b->n_segments >= b->segments_capacity) {
        // Capacity grows by half, but by at least one, which small arrays need: 0, 1, 2, 3, 4, 6,
        // 9. The array may move here, so pointers to earlier segments do not survive the call.
        const int cap = std::max(b->segments_capacity + b->segments_capacity / 2, b->n_segments + 1);
        b->segments = static_cast<whisper_segment*>(realloc(b->segments, sizeof(whisper_segment) * cap));
        b->segments_capacity = cap;
    }
    whisper_segment* s = &b->segments[b->n_segments++];
    s->start = start;
    s->end = end;
    s->text = strdup(text);
}

std::string whisper_printable(const std::string& text) {
    std::string out;
    char buf[8];
    for (size_t i = 0; i < text.size(); i++) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative, pass the test
        // against 0x20 and be escaped as control characters.
        const auto c = (unsigned char)text[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
                   (unsigned char)text[i + 1] <= 0x9F) {
            snprintf(buf, sizeof buf, "\\u%04x", (unsigned char)text[++i]);  // C1 controls
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Works in three passes: pair up the timestamps and collect the bytes between them, split the
// bytes into whole characters, then append the segments. b->pos is only read; the caller adds the
// returned advance.
int64_t whisper_segment_tokens(whisper_batch* b, const text_tokenizer* tok, const uint32_t* tokens,
                               uint64_t n, int64_t n_frames, int verbose) {
    const uint32_t TB = (uint32_t)tok->timestamp_begin_id;
    auto is_ts = [&](uint64_t k) { return tokens[k] >= TB; };
    // Timestamp ids count in steps of two frames (20 ms): TB + 250 is frame 500 of the window, or
    // 5 s.
    auto time_of = [&](uint64_t k) { return 2 * (int64_t)(tokens[k] - TB); };

    // The text of every text token in order, each byte with the segment
    // it belongs to (-1: text outside a pair, dropped).
    struct pair_times {
        int64_t t0, t1;
    };
    std::vector<pair_times> pairs;
    std::string bytes;
    std::vector<int> owner;
    // Keeps bytes and owner the same length, so that owner[x] names the segment of bytes[x].
    // Tokens without text add nothing to either.
    auto take = [&](uint64_t from, uint64_t to, int who) {
        for (uint64_t m = from; m < to; m++) {
            const char* s = nullptr;
            const int len = tokenizer_get_token(tok, &s, (int32_t)tokens[m]);
            if (len <= 0 || !s) continue;
            bytes.append(s, (size_t)len);
            owner.insert(owner.end(), (size_t)len, who);
        }
    };
    int64_t advance = WINDOW_FRAMES;
    uint64_t i = 0;
    for (;;) {
        uint64_t j = i;
        while (j < n && !is_ts(j)) j++;
        take(i, j, -1);
        if (j >= n) break;  // no opening timestamp: a whole window
        const int64_t t0 = time_of(j);
        uint64_t k = j + 1;
        while (k < n && !is_ts(k)) k++;
        // An opening timestamp without a partner means the text after it is incomplete. That text
        // is dropped and the next window starts at t0 to decode it again: for timestamps 0, 500,
        // 500 with text after the first, one segment (0, 500) results and the advance is 500. A t0
        // of 0 would repeat the same window forever, so it moves on by a whole one.
        if (k >= n) {  // the last token, or no closing one
            take(j + 1, n, -1);
            advance = t0 != 0 ? t0 : WINDOW_FRAMES;
            break;
        }
        // pairs.size() is the index the pair is about to get, so this has to run before the
        // push_back.
        take(j + 1, k, (int)pairs.size());
        pairs.push_back({t0, time_of(k)});
        i = k + 1;
    }

    // Byte-level tokens may split a character, also across a timestamp: a
    // character goes whole to the segment in which it ends; bytes that form
    // no character become U+FFFD.
    std::vector<std::string> texts(pairs.size());
    for (size_t p = 0; p < bytes.size();) {
        size_t bad = 0;
        // A length of 0 marks bytes that form no character, and bad then says how many to skip. It
        // must be at least 1 in that case, or the loop would not end.
        const size_t len = utf8_char_length(bytes.data() + p, bytes.size() - p, &bad);
        // The owner of the last byte decides: if E2 82 belongs to segment 0 and AC to segment 1,
        // the whole character goes to segment 1.
        const int who = len ? owner[p + len - 1] : owner[p];
        if (who >= 0) {
            if (len)
                texts[who].append(bytes, p, len);
            else
                texts[who] += "\xEF\xBF\xBD";
        }
        p += len ? len : bad;
    }

    for (size_t q = 0; q < pairs.size(); q++) {
        // An empty text makes no segment; one that starts past the end of
        // the recording neither, and none ends after it.
        const int64_t start = b->pos + pairs[q].t0;
        // The limit is the end of the recording, not b->end, so a batch's last window may add
        // segments that reach into the next batch's stretch.
        const int64_t end = std::min(b->pos + pairs[q].t1, n_frames);
        if (texts[q].empty() || start >= n_frames) continue;
        whisper_batch_add_segment(b, start, end, texts[q].c_str());
        if (verbose) {
            char a[32], e[32];
            printf("%s -> %s %s\n", whisper_format_time(a, sizeof a, (int32_t)start),
                   whisper_format_time(e, sizeof e, (int32_t)end), whisper_printable(texts[q]).c_str());
        }
    }
    return advance;
}

namespace {

void check_job(completion_model* model, const whisper_params* params) {
    const std::string problem = whisper_params_check(params);
    if (!problem.empty()) job_fatal(problem);
    trf_state* s = model->trf_state;
    // The tokenizer may be null, so that is tested before its kind is read.
    const text_tokenizer* tok = model->tokenizer;
    if (!trf_is_whisper(s) || !tok || tok->kind != TOKENIZER_WHISPER || tok->timestamp_begin_id <= 0)
        job_fatal(std::string("the model is a ") + trf_model_type_name(s->model) +
                  " model, not a Whisper model with its vocabulary");
}

}  // namespace

whisper_transcription* whisper_transcribe_start(completion_model* model, const int16_t* samples,
                                                uint64_t n_samples, const whisper_params* params) {
    check_job(model, params);
    const uint64_t n = whisper_analysed_samples(n_samples, params->seek);
    // Skipping happens at the front: the pointer moves by the samples left out, and the job's
    // frame 0 is the first sample after the seek.
    wz_tensor* mel = whisper_log_mel(model->trf_state, samples + (n_samples - n), (int64_t)n);
    if (!mel) job_fatal("the spectrogram of the recording could not be computed");
    return whisper_transcribe_start_mel(model, mel, params);
}

whisper_transcription* whisper_transcribe_start_mel(completion_model* model, wz_tensor* mel,
                                                    const whisper_params* params) {
    // Checked again because this function can also be called directly with a ready spectrogram.
    check_job(model, params);
    auto* job = static_cast<whisper_transcription*>(calloc(1, sizeof(whisper_transcription)));
    job->params = *params;
    job->model = model;

    // The job owns the spectrogram from here on and releases it in whisper_transcribe_free.
    job->mel = mel;
    // The second dimension includes 3000 frames beyond the recording, which are subtracted to get
    // n_frames.
    const int64_t F = mel ? wz_tensor_get_dim(mel, 1) : 0;
    // A recording shorter than one frame has no window at all.
    job->n_frames = std::max<int64_t>(F - WINDOW_FRAMES, 0);

    const auto layout = whisper_batch_layout(job->n_frames, params);
    job->n_batches = (int32_t)layout.size();
    // Zeroed memory is required: null segments, prompt and state with zero counts are what the
    // first realloc, the scheduler and free_batch expect.
    job->batches = static_cast<whisper_batch*>(calloc(layout.size(), sizeof(whisper_batch)));
    for (size_t j = 0; j < layout.size(); j++) {
        job->batches[j].pos = layout[j].first;
        job->batches[j].end = layout[j].second;
        if (params->verbose) {
            char a[32], e[32];
            printf("batch #%d: %s -> %s\n", (int)j,
                   whisper_format_time(a, sizeof a, (int32_t)layout[j].first),
                   whisper_format_time(e, sizeof e, (int32_t)layout[j].second));
        }
    }
    return job;
}

int whisper_transcribe_schedule(whisper_transcription* job, list_link* run_list) {
    trf_state* s = job->model->trf_state;
    int linked = 0;
    for (int j = 0; j < job->n_batches; j++) {
        whisper_batch* b = &job->batches[j];
        if (b->pos < b->end && !b->state) {
            // pos is below end, and end is at most n_frames, so the slice stays inside the N +
            // 3000 frames even when the window runs past the recording.
            wz_tensor* w = wz_slice(wz_dup_tensor(job->mel), 1, b->pos, b->pos + WINDOW_FRAMES);
            w = wz_reshape_3d(w, wz_tensor_get_dim(job->mel, 0), WINDOW_FRAMES, 1);
            generation_params gp;
            generation_params_init(&gp);
            gp.top_k = 1;
            gp.max_new_tokens = trf_get_n_ctx(s);
            gp.target_lang = job->params.language;
            gp.n_beams = job->params.n_beams;
            b->state = generation_state_create_ex(job->model, b->prompt, b->prompt_len, &gp, w);
            // A prompt serves one window only. It is freed right after the state is created, so
            // the state must not hold on to this pointer.
            free(b->prompt);
            b->prompt = nullptr;
            b->prompt_len = 0;
            if (!b->state) job_fatal("a decoding state could not be made");
        }
        // States still running from earlier rounds are linked again too, since the caller begins
        // each round with an empty list.
        if (b->state) {
            generation_list_insert(run_list, b->state);
            linked = 1;
        }
    }
    return linked;
}

int whisper_transcribe_update(whisper_transcription* job) {
    const text_tokenizer* tok = job->model->tokenizer;
    const int n_ctx = trf_get_n_ctx(job->model->trf_state);
    bool all_done = true;
    for (int j = 0; j < job->n_batches; j++) {
        whisper_batch* b = &job->batches[j];
        generation_state* st = b->state;
        // Both conditions are needed: a finished state with n_new_tokens still above zero is left
        // alone and gets linked again in the next round.
        if (st && st->finish != 0 && st->n_new_tokens == 0) {
            // A silent window adds no segments, moves on by a full window and leaves no prompt for
            // the next one.
            if (whisper_is_silent(st->no_speech_prob, st->best_score, &job->params)) {
                b->pos += WINDOW_FRAMES;
                free(b->prompt);
                b->prompt = nullptr;
                b->prompt_len = 0;
            } else {
                // Segment times are offset by the current pos, so the segments must be made before
                // pos advances.
                const int64_t advance = whisper_segment_tokens(b, tok, st->best_tokens.data, st->best_tokens.len,
                                                               job->n_frames, job->params.verbose);
                b->pos += advance;
                if (job->params.condition_on_previous_text) {
                    const int k = whisper_prompt_length((int64_t)st->best_tokens.len, n_ctx);
                    free(b->prompt);
                    b->prompt = nullptr;
                    b->prompt_len = k;
                    if (k > 0) {
                        b->prompt = static_cast<int32_t*>(malloc(sizeof(int32_t) * k));
                        // Keeps the end of the output: with 300 tokens and k = 224, tokens 76 to
                        // 299 are copied.
                        const uint32_t* src = st->best_tokens.data + (st->best_tokens.len - k);
                        for (int i = 0; i < k; i++) b->prompt[i] = (int32_t)src[i];
                    }
                }
            }
            // Freed only now because the segments and the prompt are read from the state's
            // best_tokens. Clearing b->state lets the scheduler start the batch's next window.
            generation_state_free(st);
            b->state = nullptr;
        }
        // Checking pos is enough to catch running windows: a state is only created while pos <
        // end, and pos moves only when that state is harvested.
        if (b->pos < b->end) all_done = false;
    }
    return all_done ? 1 : 0;
}

// Counts the analysed part in frames, without the stretch skipped by seek.
int64_t whisper_transcribe_get_duration(const whisper_transcription* job) { return job->n_frames; }

int32_t whisper_transcribe_get_language(const whisper_transcription* job) {
    return job->params.language;
}

// Accepts null. The model is borrowed and stays with the caller.
void whisper_transcribe_free(whisper_transcription* job) {
    if (!job) return;
    for (int j = 0; j < job->n_batches; j++) free_batch(job, &job->batches[j]);
    free(job->batches);
    wz_free_tensor(job->mel);
    free(job);
}

// count must be the number of entries in the array, since each text is a separate heap block.
void whisper_free_segments(whisper_segment* segments, int count) {
    for (int i = 0; i < count; i++) free(segments[i].text);
    free(segments);
}
