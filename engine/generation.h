// Generation: one sequence the engine extends token by token (a chat reply,
// one Whisper window, a translation, or the scoring of a given continuation).
//
//   generation_params p;
//   generation_params_init(&p);
//   p.max_new_tokens = 100;
//   generation_state* zq = generation_state_create(mdh, tokens, n_tokens, &p);
//   for (;;) {
//       list_link run;
//       list_init(&run);
//       generation_list_insert(&run, zq);   // the caller rebuilds the run list each step
//       generation_step(mdh, &run);
//       use(zq->new_tokens, zq->n_new_tokens);
//       if (zq->finish != 0) break;
//   }
//   generation_state_free(zq);
//
// The step unlinks every state that finished, received a prompt chunk or
// reached its length limit. new_tokens/n_new_tokens stay valid until the
// state's next step. Single-threaded: a state belongs to the thread that
// steps it.
#pragma once

#include <cstdint>

#include "engine_context.h"
#include "list_link.h"
#include "toolbox.h"
#include "transformer.h"
#include "wz.h"

constexpr int N_BEAMS_MAX = 16;

struct compiled_grammar;
struct grammar_state;  // the grammar matcher state

struct logit_bias_item {
    int32_t token;
    float bias;
};

struct generation_params {
    int32_t top_k;                // 1; below 1: no cut
    float top_p;                  // 1.0
    float temperature;            // 1.0; below 0.01: greedy
    uint32_t seed;                // 0
    int32_t max_new_tokens;       // 0 (a negative value counts as 0)
    int32_t max_input_tokens;     // 2147483647
    const logit_bias_item* logit_bias;  // null; ids outside the vocabulary are ignored
    int32_t n_logit_bias;         // 0
    float presence_penalty;       // 0
    float frequency_penalty;      // 0
    float repetition_penalty;     // 1.0
    float typical_p;              // 1.0: typical sampling off
    int32_t source_lang;          // language token before a built encoder input
    int32_t target_lang;          // language token of the decoder prompt
    int32_t n_beams;              // 1; up to N_BEAMS_MAX
    int32_t use_prefix_cache;     // 0
    lora_cache_entry* lora;       // null
    compiled_grammar* grammar;    // null
    int32_t grammar_budget;       // 1000
    uint8_t score_continuation;   // score `continuation` after the prompt
    uint8_t check_greedy;         // while scoring, test each token for being the most probable
    const int32_t* continuation;  // null
    int32_t n_continuation;       // 0
};

// One hypothesis of the beam search.
struct beam {
    u32_array tokens;   // generated tokens, the prompt not included
    float score;        // sum of their log-probabilities
    // Per key/value slot of the beam's cache row, the number of the write
    // that put it there: two rows whose numbers agree at a slot hold the
    // same keys and values there (one was copied from the other), so a
    // duplicated beam copies only the slots whose numbers differ.
    u32_array slot_writes;
};

// The draft model's candidate list of one speculative position.
struct draft_candidate_list {
    wz_topk_item* items;
    int32_t count;
};

struct generation_state {
    list_link run_link;           // in the caller's run list; null links outside any
    completion_model* handle;
    int32_t use_prefix_cache;
    int32_t use_sps;
    lora_cache_entry* lora;       // not owned
    int32_t top_k;
    float top_p;
    float temperature;
    rnd_state sampler_rnd;
    int32_t n_beams;
    int32_t encoder_input_len;    // tokens of a built encoder input; 0 when a tensor was given
    wz_tensor* encoder_input;     // consumed by the first prefill step
    stream_cache cache;           // n_beams rows
    int32_t* input_buf;           // decoder prompt (plus the continuation when scoring)
    int32_t input_buf_len;        // prompt tokens to evaluate
    int32_t first_logits_pos;     // first prompt position whose logits are needed
    int32_t seq_len;              // tokens evaluated or sampled so far
    int32_t prefill_pending;
    int32_t* cur_tokens;          // n_beams: each beam's last token, evaluated next step
    int32_t* new_tokens;          // tokens handed out by the last step
    int32_t n_new_tokens;
    int32_t finish;               // 0 running, 1 end of text/done, 2 length limit, 3 no admissible token
    int32_t max_new_tokens;
    int32_t prompt_truncated;
    wz_tensor* logit_bias;        // (n_logits) f32, compute device, or null
    float presence_penalty;
    float frequency_penalty;
    float repetition_penalty;
    float typical_p;
    wz_tensor* token_counts;      // (n_logits) f32 counts of generated tokens, or null
    wz_tensor* ones;              // (n_logits) ones, or null
    u32_array history;            // tokens whose keys and values are in cache (prefix cache)
    generation_state* draft_state;
    draft_candidate_list* draft_candidates;
    int32_t sps_k;
    int32_t draft_pending;
    int32_t n_accepted, n_drafted;
    struct grammar_state* grammar_state;  // grammar matcher state, or null
    beam* beams;                  // n_beams when n_beams > 1
    uint32_t slot_write_count;    // numbers the beams' slot writes (see beam)
    int32_t n_finished;
    u32_array best_tokens;        // best finished hypothesis, end of text excluded
    float best_score;             // its score / (token count + 1)
    float no_speech_prob;         // Whisper: probability of <|nospeech|> after <|startoftranscript|>
    int32_t score_continuation;
    int32_t check_greedy;
    int32_t is_greedy;
    double log_likelihood;
    float* token_log_probs;       // optional caller array of per-position log-probabilities
};

inline generation_state* generation_state_from_run_link(list_link* l) {
    return LIST_ENTRY(l, generation_state, run_link);
}

// ---- Parameters and state (generation.cpp) ----

void generation_params_init(generation_params* p);

// A new state from a prompt of n_tokens token ids. The tokens and p (with
// its arrays) are only read. For an encoder-decoder model a given
// encoder_input tensor (Whisper: the mel window (n_mels, 3000, 1)) is taken
// over; otherwise the encoder input is built from the tokens. A decoder-only
// model leaves encoder_input with the caller.
generation_state* generation_state_create_ex(completion_model* mdh, const int32_t* tokens,
                                             int n_tokens, const generation_params* p,
                                             wz_tensor* encoder_input);
generation_state* generation_state_create(completion_model* mdh, const int32_t* tokens,
                                          int n_tokens, const generation_params* p);

// Links the state at the back of the run list `head`.
void generation_list_insert(list_link* head, generation_state* zq);

// Offers the state's cache to the prefix cache, then releases everything the
// state owns (not its LoRA entry).
void generation_state_free(generation_state* zq);

// Runs the encoder once on input (consumed) and returns, per decoder layer,
// the cross-attention keys and values (arrays from wz_mallocz).
void trf_eval_encoder(trf_state* s, wz_tensor* input, wz_tensor*** cross_k, wz_tensor*** cross_v);

// ---- The step (generation_step.cpp) ----

// Advances every state of the run list by one step (see above).
void generation_step(completion_model* mdh, list_link* head);

// Steps the generation step still takes for a state once its sequence
// holds seq_len positions, before the length limit (the context length or
// max_new_tokens) stops it; 0 when the limit is reached.
int64_t generation_steps_left(const generation_state* zq, int64_t seq_len);

// Evaluates the next prompt chunk of one state. draft_mode: no logits, no
// sampling.
void generation_prefill(generation_state* zq, int draft_mode);

// Chooses a token from one row of logits (n_logits, 1), consumed: returns
// the token, or -1 when a grammar admits no candidate.
int trf_sample_token(trf_state* s, generation_state* zq, wz_tensor* logits);

// The sampler's logit transforms, softmax and candidate selection (with the
// grammar filter when the state has one) on one row of logits of model s,
// consumed, with the state's settings: the candidates (best first; free
// with wz_free) and their probability mass. Returns their count, or -1 with
// no list when a grammar admits no candidate.
int trf_sample_candidates(trf_state* s, generation_state* zq, wz_tensor* logits,
                          wz_topk_item** items, double* mass);
// The sampler's draw from count candidates of the given mass with the
// uniform number u: the index of the first of the first count - 1
// candidates at which the running sum exceeds u * mass, else the last.
int trf_draw_candidate(const wz_topk_item* items, int count, double mass, float u);
// Adds d to the state's count of generated token t (when it counts tokens).
void trf_count_token(generation_state* zq, int t, float d);

// Logits (n_logits, n_last, rows) of the last n_last positions of every row
// of tokens (w, rows), consumed; null when n_last < 1. The caches are
// extended, their positions are not advanced.
wz_tensor* trf_eval_logits(trf_state* s, int n_streams, stream_cache* const* streams,
                           wz_tensor* tokens, int n_last);
wz_tensor* trf_eval_logits_all(trf_state* s, int n_streams, stream_cache* const* streams,
                               wz_tensor* tokens);

// Counters for tests: layer-stack evaluations and token positions evaluated.
struct generation_counters {
    int64_t decode_batches;     // batched evaluations of the decoding phase
    int64_t decode_rows;        // rows evaluated in them
    int64_t prefill_chunks;     // prompt chunks evaluated
    int64_t prefill_tokens;     // prompt positions evaluated (per row 0)
};
extern generation_counters generation_stats;

// ---- Speculative sampling (speculative.cpp) ----

// Comparator for qsort over wz_topk_item records: by token id, ascending.
int trf_cmp_key_asc(const void* a, const void* b);

// Number of proposals per state and the draft phase of one step, over the
// decoding states of the step in work-list order.
void sps_draft_phase(completion_model* mdh, generation_state* const* work, int n_work);

// Verification of a state's sps_k proposals against the target's logits
// (n_logits, sps_k + 1), consumed, in place of sampling; hands out the
// accepted tokens and the replacement or bonus token and advances the
// state's cache.
void sps_verify(generation_state* zq, wz_tensor* logits);

// Ends the program with a message unless the draft model gives token ids
// the same meaning as the target model (same vocabulary, same end of text),
// and unless both models can go back on evaluated positions (no RWKV).
void sps_check_draft_model(const completion_model* mdh, const completion_model* draft,
                           const char* draft_path);

// ---- Beam search (beam_search.cpp) ----

// One beam step: logits (n_logits, n_beams), consumed, of the newest
// position of each beam row. Writes each beam's new token into tokens
// (the state's cur_tokens) and reorders the beams' cache rows.
void trf_beam_search_step(int32_t* tokens, completion_model* mdh, generation_state* zq,
                          wz_tensor* logits);

// Result at the length limit: with no finished hypothesis the best live
// beam by score / (token count + 1) becomes the result.
void beam_search_finish_at_limit(generation_state* zq);

// True when no continuation of a live beam can replace the best finished
// hypothesis within steps_left more steps, so the result is final. Every
// log-probability of the step is at most 0, so a beam's score only falls;
// the best average a continuation can reach is its score spread over the
// longest count it may still have (its count + steps_left, counting the
// end of text), which the test compares with the same single-precision
// rounding as the result itself. False while nothing has finished.
bool beam_search_settled(const generation_state* zq, int64_t steps_left);

// The Whisper rules for one beam's row of a (V, n) byte mask (1 = masked).
void whisper_build_mask_row(const text_tokenizer* tok, const uint32_t* beam_tokens,
                            uint64_t n_beam_tokens, int8_t* row, int64_t V);
// Timestamp preference on one row of log-probabilities (V values).
void whisper_prefer_timestamps(float* row, int64_t V, int32_t timestamp_begin);

// ---- Prefix cache hooks ----

// Stores a finished state's cache (called first by generation_state_free).
void prefix_cache_store(generation_state* zq);
// Copies the longest matching cached prefix into the state's cache; returns
// the number of prompt tokens it covers (0 when none).
int prefix_cache_lookup(generation_state* zq);
