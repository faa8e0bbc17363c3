// gpt2_tokenizer: vocabulary files, the byte-level BPE tokenizers (GPT-2 kind
// and its variants, CLIP, Whisper) and the SentencePiece BPE and unigram
// tokenizers, special-token markers, languages and token texts.
//
// A vocabulary file is one JSON header line, e.g.
//   {"type":"gpt2"}        {"type":"llama","normalize":false}
// followed by one token a line (see tools/vocab_*.py for converters).
// Programs keep these files in the `tokenizer` directory beside the program
// (tokenizer_set_exe_path) or in the current directory:
//
//   tokenizer_set_exe_path(argv[0]);
//   text_tokenizer* tok = tokenizer_load("gpt2_vocab.txt");   // tokenizer/gpt2_vocab.txt
//   text_tokenizer* tok2 = tokenizer_load_mem(bytes, n, "tokenizer");  // embedded copy
//   u32_array ids{};
//   tokenizer_encode_special(tok, &ids, text, len, 1);  // U+FDD0 "<name>" marks special tokens
//   const char* s; int n = tokenizer_get_token(tok, &s, ids.data[0]);
//   u32_array_free(&ids); tokenizer_free(tok);
//
// Every load error prints one line on stderr and ends the program with
// status 1; tokenizer_try_load_mem reports it to the caller instead.
// Plain text never yields a control token (end/begin of text, unknown,
// special lines, languages): only a U+FDD0 marker does.
// A loaded tokenizer is read-only and may be shared by threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "string_dict.h"
#include "toolbox.h"

enum tokenizer_kind : int32_t {
    TOKENIZER_GPT2 = 0,
    TOKENIZER_MEGATRON = 1,
    TOKENIZER_PILE = 2,
    TOKENIZER_M2M100 = 3,
    TOKENIZER_CLIP = 4,
    TOKENIZER_CODEGEN = 5,
    TOKENIZER_OPT = 6,
    TOKENIZER_SPM_BPE = 7,
    TOKENIZER_FALCON = 8,
    TOKENIZER_SPM_UNIGRAM = 9,
    TOKENIZER_WHISPER = 10,
    TOKENIZER_KIND_COUNT = 11,
};

enum : int32_t {
    WORD_SPLIT_GPT2 = 0,
    WORD_SPLIT_CLIP = 1,
    WORD_SPLIT_LLAMA3 = 2,
};

enum : int32_t {
    PROMPT_FORMAT_DEFAULT = 0,
    PROMPT_FORMAT_M2M100 = 1,
    PROMPT_FORMAT_MADLAD400 = 2,
};

// The kind names, in kind order ("gpt2", "megatron", ...).
extern const char* const tokenizer_kind_names[TOKENIZER_KIND_COUNT];

struct tokenizer_language {
    int32_t id;  // token id
    char* code;  // language code
    char* str2;  // third and fourth strings of the header entry (unused)
    char* str3;
};

struct text_tokenizer {
    int32_t kind;          // tokenizer_kind
    string_dict* vocab;    // token id = entry number; value = merge split, score = piece score
    int32_t eos_id;
    int32_t unk_id;        // -1 when an optional one is absent
    int32_t bos_id;        // -1 when an optional one is absent
    uint32_t* to_model;    // dict_len model ids by vocabulary id (megatron, opt), else NULL
    uint32_t* to_gpt2;     // dict_len vocabulary ids by model id (megatron, opt), else NULL
    int32_t n_vocab;       // vocabulary size as the engine sees it
    int32_t has_languages;
    int32_t byte_base_id;  // SentencePiece: id of the byte piece <0x00>, -1 when absent
    int32_t normalize;
    int32_t multi_space;   // spm_bpe with a two-space piece
    int32_t word_split_algo;
    tokenizer_language* languages;
    int32_t n_languages;
    int32_t prompt_format;
    int32_t sot_id;        // Whisper special ids (kind whisper only)
    int32_t translate_id;
    int32_t transcribe_id;
    int32_t startoflm_id;
    int32_t startofprev_id;
    int32_t nospeech_id;
    int32_t notimestamps_id;
    int32_t timestamp_begin_id;
    // Fields below are private to the tokenizer.
    int32_t dict_len;         // elements of to_model and to_gpt2
    int32_t space_run_base;   // id of the first appended whitespace run (pile, codegen)
    uint8_t* control;         // vocab->count flags: 1 = never produced from plain text
    char* vocab_file;         // the vocabulary file read, NULL for one given in memory
    char* id_map_file;        // the id map file read (megatron, opt), else NULL
};

// Records the program path (not copied; must stay valid).
void tokenizer_set_exe_path(const char* path);
// Writes "<program directory>/<formatted name>" into buf (cut to size);
// returns the length of the full text, as snprintf does.
int tokenizer_exe_relative_path(char* buf, size_t size, const char* fmt, ...) ZQ_PRINTF(3, 4);

// Loads tokenizer/<name> from the program directory.
text_tokenizer* tokenizer_load(const char* name);
text_tokenizer* tokenizer_load_file(const char* path);
// The files the tokenizer was read from: its vocabulary file (none for a
// vocabulary the model embeds) and the id map of the megatron and opt
// kinds. A program must not write its output over any of them.
std::vector<std::string> tokenizer_source_files(const text_tokenizer* tok);
// `name` is used in messages only. Never returns NULL: errors end the program.
text_tokenizer* tokenizer_load_mem(const void* data, size_t len, const char* name);
// The same, but on error returns NULL and stores the message line (without
// its newline) in *error.
text_tokenizer* tokenizer_try_load_mem(const void* data, size_t len, const char* name,
                                       std::string* error);
void tokenizer_free(text_tokenizer* tok);
int32_t tokenizer_get_vocab_size(const text_tokenizer* tok);
// realloc hook handed to the Unicode normalizer; size 0 frees.
void* tokenizer_realloc(void* opaque, void* block, size_t size);

// Appends the ids of the text to the array (data, capacity, length).
void tokenizer_encode_raw(const text_tokenizer* tok, uint32_t** data, uint64_t* capacity,
                          uint64_t* length, const void* text, size_t text_len);
// SentencePiece encoder: returns the number of ids, *out a malloc'd array.
int tokenizer_spm_encode(const text_tokenizer* tok, uint32_t** out, const void* text,
                         int32_t length, int normalize);

void tokenizer_encode(const text_tokenizer* tok, u32_array* ids, const void* text, size_t len);
// With parse set, U+FDD0 followed by "<name>" is the special token of that
// name ("</s>" is always the end of text). Returns 0, or -1 on a malformed or
// unknown marker (ids before it stay appended).
int tokenizer_encode_special(const text_tokenizer* tok, u32_array* ids, const void* text,
                             size_t len, int parse);
int tokenizer_encode_alloc(const text_tokenizer* tok, uint32_t** out, const void* text, size_t len);
// Points *out at the token's bytes (borrowed, 0-terminated) and returns their
// length; an id without a token gives "" and 0.
int tokenizer_get_token(const text_tokenizer* tok, const char** out, int32_t id);
int32_t tokenizer_find_token(const text_tokenizer* tok, const char* token);
int32_t tokenizer_find_language(const text_tokenizer* tok, const char* code);
const char* tokenizer_get_language_code(const text_tokenizer* tok, int32_t id);
void tokenizer_print_token(const text_tokenizer* tok, int32_t id);
