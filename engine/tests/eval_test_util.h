// Shared helpers of the evaluation tests: random-weight models written and
// loaded, engine-side logits of one or several streams.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model_maker.h"
#include "transformer_eval.h"

using settings_t = std::vector<std::pair<std::string, std::string>>;

// A model file written with random weights and loaded on a fresh context.
struct test_model {
    std::string path;
    wz_context* ctx = nullptr;
    trf_state* s = nullptr;

    test_model(const std::string& type, const settings_t& settings, const std::string& file,
               float scale = 0.2f, uint64_t seed = 1);
    // Loads the file as it is.
    explicit test_model(const std::string& file);
    ~test_model();
    test_model(const test_model&) = delete;
    test_model& operator=(const test_model&) = delete;
};

std::string test_dir();

// Logits (f32) of every new position of the batch: columns of (n_out, w*B)
// as vectors, column l + w*r for position l of row r. Advances no position.
std::vector<std::vector<float>> eval_logits(trf_state* s, stream_cache* const* streams,
                                            int n_streams, const std::vector<std::vector<int>>& rows);

// Fills the cache's cross-attention keys and values from the encoder run on
// token ids (or, when tokens is empty, on the embeddings (d_model, n)).
void set_cross_attention(trf_state* s, stream_cache* cache, const std::vector<int>& tokens,
                         const std::vector<float>& embeds);

// log_softmax of the first n entries.
std::vector<double> log_softmax(const std::vector<double>& x, int n);
std::vector<double> log_softmax(const std::vector<float>& x, int n);
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b);

std::vector<int> random_tokens(int n, int vocab, uint64_t seed);
