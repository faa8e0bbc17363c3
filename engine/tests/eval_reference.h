// A naive double-precision evaluator of the model families, written from the
// published architectures for the evaluation tests. It reads the weights
// straight from the model file and shares no code with the engine's
// evaluation; only the configuration values come from the loaded model.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "transformer.h"

// The published T5 bucket of relative position rp (key minus query).
int ref_t5_bucket(int rp, bool bidirectional, int num_buckets, int max_distance);

struct ref_model {
    const trf_state* s;
    std::map<std::string, std::vector<double>> w;

    // Reads every tensor of the model file as doubles.
    ref_model(const trf_state* s, const char* path);
    // A parameter; zeros of size n when the file has none (absent biases).
    const std::vector<double>& get(const std::string& name, size_t n = 0);

    // Encoder output (d_model per position) for token ids, or for the given
    // embeddings (whisper) when tokens is empty.
    std::vector<std::vector<double>> encode(const std::vector<int>& tokens,
                                            const std::vector<std::vector<double>>& embeds);
    // Logits of every position of one decoder sequence (all rows of the
    // output projection). enc: the encoder output for encoder-decoder models.
    std::vector<std::vector<double>> logits(const std::vector<int>& tokens,
                                            const std::vector<std::vector<double>>& enc);

    // Hidden states (after the final norm) of a causal stack without token
    // embeddings (soundpress) for the given input embeddings.
    std::vector<std::vector<double>> hidden(const std::string& prefix,
                                            const std::vector<std::vector<double>>& embeds,
                                            const layer_stack& ls);

private:
    std::map<std::string, std::vector<double>> zeros;
    using vec = std::vector<double>;
    using seq = std::vector<vec>;
    seq stack(const std::string& prefix, seq x, bool causal, int pos_type,
              const seq* enc);
    vec linear(const std::string& wname, const std::string& bname, const vec& x, int n_out);
    vec norm(const std::string& g, const std::string& b, const vec& x);
    vec mlp(const std::string& prefix, const vec& x);
};
