// model_maker: writes language-model files with seeded random weights for
// every model family, and small vocabularies for them. The
// program mkmodel is its command line; engine tests and benchmarks call it
// directly.
//
//   mkmodel_options o;
//   o.type = "llama";
//   o.settings = {{"d_model", "128"}, {"n_layer", "4"}};
//   std::string err = mkmodel_write(o, "llama.bin");   // "" on success
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct mkmodel_options {
    std::string type;  // model family ("gpt2", "llama", ...)
    // Configuration keys with JSON values, applied over the small defaults
    // (d_model 64, 2 layers, d_key 16, n_ctx 128, f32 parameters, ...). A
    // value "-" removes the key.
    std::vector<std::pair<std::string, std::string>> settings;
    uint64_t seed = 1;
    float scale = 0.02f;      // standard deviation of matrices and embeddings
    std::string vocab;        // "gpt2", "whisper", "spm", "words"; empty: the family's default
    bool embed_tokenizer = true;   // the vocabulary as the "tokenizer" tensor
    std::string tokenizer_dir;     // also write <dir>/tokenizer/<vocabulary file>
    // Whisper only: a scripted decoder. Every 30-second window then emits
    // exactly these tokens (text and "<|s.ss|>" timestamps, followed by the
    // end of text), whatever the audio: the decoder's sublayers add nothing,
    // and each position's embedding points at the token to emit there.
    std::string whisper_script;
    // Whisper only: a scripted decoder whose every window is judged silent
    // (<|nospeech|> likely after <|startoftranscript|>, then an unlikely
    // end of text).
    bool whisper_silent = false;
};

// The token ids of a Whisper script: "<|...|>" are special tokens, other
// text is cut greedily into the longest tokens of the vocabulary. Empty
// with *error set on failure.
std::vector<int32_t> mkmodel_script_tokens(const std::string& vocab, const std::string& script,
                                           std::string* error);

// The configuration text that mkmodel_write would store.
std::string mkmodel_config_text(const mkmodel_options& options, std::string* error);

// Writes the model file. Returns "" on success, else a message. Memory use
// is about one layer plus the embeddings, so real model shapes can be made
// (roughly 30 s per GB written).
std::string mkmodel_write(const mkmodel_options& options, const char* path);

// The bytes of a vocabulary file of the given kind, and its token count;
// "" for an unknown kind. "gpt2", "whisper" and "spm" are small byte-level
// vocabularies that encode any text; "words" is a SentencePiece vocabulary of
// a few hundred whole English words and punctuation, without byte pieces, so
// that every token is printable text (demo models with random weights).
std::string mkmodel_vocab_text(const std::string& kind, int* n_tokens);

// Diffusion model files (type "sd" or "sd2", modelmaker/model_maker_sd.cpp), used
// by mkmodel_write and mkmodel_config_text for those types. Settings: "size"
// "tiny" (default: small networks whose sizes the configuration records) or
// "full" (the released sizes), "param_type" "f32", "bf16" or "f16". The
// files hold the CLIP text encoder, UNet, VAE and schedule; tokenizer_dir
// adds a small CLIP vocabulary ("clip" kind) there.
std::string mkmodel_write_sd(const mkmodel_options& options, const char* path);
std::string mkmodel_sd_config_text(const mkmodel_options& options, std::string* error);

// The vocabulary kind used for a family when none is asked for.
std::string mkmodel_default_vocab(const std::string& type);

// Writes a copy of the model file src with only the first n_layer layers of
// its decoder ("n_layer" in the configuration becomes n_layer): a draft
// model made from a model's own weights. Returns "" on success, else a
// message.
std::string mkmodel_first_layers(const char* src, const char* dst, int n_layer);

// Writes a copy of the model file src without the named tensors (a file
// that lacks parameters, for testing the loaders). Returns "" on success,
// else a message (also when src has no tensor of one of the names).
std::string mkmodel_drop_tensors(const char* src, const char* dst,
                                 const std::vector<std::string>& names);

// For tests of the loaders: the next time a parameter file's tensor has
// been read (wz_set_param_read_hook), the file at path is written over in
// place with its own bytes, as another program might write over a model
// file while it loads; its times are first set back by a day, so that the
// change shows whatever the clock's resolution. One change per call.
void mkmodel_rewrite_while_read(const std::string& path);
