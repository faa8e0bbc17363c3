// whisper: the Whisper transcription driver.
//
// A job cuts the recording into batches (stretches decoded side by side);
// each batch walks its stretch in windows of 3000 spectrogram frames (30 s)
// with one generation state per window, and the caller advances all running
// states together with the engine's generation step:
//
//   whisper_params p;
//   whisper_params_init(&p);
//   p.language = tokenizer_find_language(mdh->tokenizer, "en");
//   whisper_transcription* job = whisper_transcribe_start(mdh, samples, n, &p);
//   for (;;) {
//       list_link run;
//       list_init(&run);
//       if (whisper_transcribe_schedule(job, &run)) generation_step(mdh, &run);
//       if (whisper_transcribe_update(job)) break;
//   }
//   whisper_segment* seg;
//   int n_seg = whisper_transcribe_get_segments(job, &seg);
//   whisper_transcribe_free(job);
//   ...
//   whisper_free_segments(seg, n_seg);
//
// Times are spectrogram frames of 10 ms (hundredths of a second), counted
// from the first analysed sample. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_context.h"
#include "list_link.h"
#include "toolbox.h"

struct generation_state;
struct text_tokenizer;
struct wz_tensor;

struct whisper_params {
    int32_t language;            // language token id (the caller sets it)
    int32_t n_beams;             // 5; 2 .. 16
    int32_t min_batch_duration;  // 300 s; at least 1
    int32_t batch_overlap;       // 5 s
    int32_t max_batch_size;      // 4; at least 1
    float no_speech_threshold;   // 0.6
    float logprob_threshold;     // -1.0
    int32_t condition_on_previous_text;  // 0
    int64_t seek;                // 0; hundredths of a second skipped at the start
    int32_t verbose;             // 0
};

struct whisper_segment {
    int64_t start;  // frames
    int64_t end;
    char* text;     // heap, NUL-terminated UTF-8
};

struct whisper_batch {
    int64_t pos;                 // frame of the next window
    int64_t end;                 // done when pos >= end
    int32_t* prompt;             // heap or null: tokens for the next window
    int32_t prompt_len;
    whisper_segment* segments;   // heap
    int32_t n_segments;
    int32_t segments_capacity;
    generation_state* state;     // running window, or null
};

struct whisper_transcription {
    whisper_params params;
    completion_model* model;     // borrowed
    wz_tensor* mel;              // (n_mels, N + 3000) f32, CPU device
    int64_t n_frames;            // N
    whisper_batch* batches;
    int32_t n_batches;
};

void whisper_params_init(whisper_params* params);

// Checks the parameters the job depends on: "" when usable, else a message
// naming the accepted range.
std::string whisper_params_check(const whisper_params* params);

// Starts a job on n_samples signed 16-bit mono samples at 16 kHz (not kept).
// Parameters outside their ranges, and a model that is not a Whisper model
// with a Whisper vocabulary, end the program with a message and status 1.
whisper_transcription* whisper_transcribe_start(completion_model* model, const int16_t* samples,
                                                uint64_t n_samples, const whisper_params* params);
// The same on a spectrogram already computed: mel (n_mels, N + 3000) f32 on
// the model's CPU device, consumed; null counts as an empty recording.
whisper_transcription* whisper_transcribe_start_mel(completion_model* model, wz_tensor* mel,
                                                    const whisper_params* params);
// Gives every waiting batch a state and links every running state at the
// back of run_list, in batch order. Returns 1 when it linked a state.
int whisper_transcribe_schedule(whisper_transcription* job, list_link* run_list);
// Harvests finished states; returns 1 when every batch is done.
int whisper_transcribe_update(whisper_transcription* job);
// The merged segments of all batches as a new array (see whisper_merge.cpp).
int whisper_transcribe_get_segments(whisper_transcription* job, whisper_segment** segments);
int64_t whisper_transcribe_get_duration(const whisper_transcription* job);
int32_t whisper_transcribe_get_language(const whisper_transcription* job);
void whisper_transcribe_free(whisper_transcription* job);
void whisper_free_segments(whisper_segment* segments, int count);

// "[hh:mm:ss.cc]" of a time in hundredths of a second; returns buf.
char* whisper_format_time(char* buf, size_t size, int32_t t);

// ---- Pieces of the driver, exposed for tests ----

// Samples analysed after seek: n_samples - min(seek * 160, n_samples); the
// first ones are skipped. A negative seek counts as 0.
uint64_t whisper_analysed_samples(uint64_t n_samples, int64_t seek);

// Batch layout of a recording of n_frames frames (negative counts as 0):
// (pos, end) per batch, every end clamped to n_frames; every batch but the
// last ends batch_overlap seconds into the next one. Batches of at least a
// window start at the multiple of 3000 frames nearest to j * (n_frames /
// batches), where the windows of a single batch start when each is decoded
// whole, so that batching does not move segment times. An empty recording
// gives one batch that is done at once.
std::vector<std::pair<int64_t, int64_t>> whisper_batch_layout(int64_t n_frames,
                                                              const whisper_params* params);

// The silence test of a finished window.
bool whisper_is_silent(float no_speech_prob, float best_score, const whisper_params* params);

// Tokens of a window's output kept as the next window's prompt.
int whisper_prompt_length(int64_t n_tokens, int n_ctx);

// Cuts a window's output tokens into segments appended to batch (times
// offset by batch->pos); returns the advance in frames. The segments end
// at n_frames (the recording's end) at the latest, and none starts there
// or later. Their texts are valid UTF-8: a character split by a timestamp
// goes whole to the segment in which it ends, stray bytes become U+FFFD.
int64_t whisper_segment_tokens(whisper_batch* batch, const text_tokenizer* tok,
                               const uint32_t* tokens, uint64_t n_tokens, int64_t n_frames,
                               int verbose);

// Model text for the terminal: line feeds, tabs and the other control
// characters (C0, DEL, C1) written as escapes.
std::string whisper_printable(const std::string& text);

// Appends one segment with a copy of text.
void whisper_batch_add_segment(whisper_batch* batch, int64_t start, int64_t end, const char* text);

// ---- Merging (whisper_merge.cpp) ----

// The words of text: code points with separators folded into single
// spaces (no trailing one); offsets (optional) receive the byte offset of
// each kept code point. Both arrays are initialised here.
int whisper_normalize_text(u32_array* code_points, u32_array* offsets, const char* text);

// Repairs the seams between neighbouring batches in place.
void whisper_merge_batches(whisper_batch* batches, int n_batches);
