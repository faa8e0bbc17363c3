// The twenty model families as the tests expect them: the per-type defaults
// and traits, written out independently of the engine's own table.
#pragma once

#include <string>
#include <vector>

namespace family_test {

// Values of the pos and encoder_pos columns. They are written out as numbers because the table is
// meant to stand apart from the engine's definitions.
enum { NONE = 0, LEARNED = 1, ROTARY = 2, ALIBI = 3, T5BIAS = 4 };
// Values of the activation column.
enum { GELU = 0, RELU = 1, GEGLU = 2, SWIGLU = 3 };

// The rows below fill this struct by position, so a field added, removed or moved here has to
// change in every row. Neighbouring fields often share a type, and a swapped pair of bools would
// compile without complaint.
struct family {
    const char* type;
    // Equals the row's index in the table, from 0 for gpt2 to 19 for soundpress.
    int code;
    // What a minimal configuration must add: required keys without default.
    const char* extra;
    // Expected record for d_model 512 with the extra keys.
    int d_key, n_head, n_ctx, n_encoder_ctx, vocab_size;
    // encoder_pos is NONE exactly in the rows whose encoder flag is false; these also have
    // n_encoder_ctx 0.
    int pos, encoder_pos;
    // Several of these hold for few rows: scaled is false only for t5 and ul2, scale_embed is true
    // for fairseq_gpt, m2m100 and nllb200, and ln_emb for bloom and rwkv.
    bool scaled, scale_embed, ln_emb, tied, bias;
    int activation;
    // True for t5, ul2, llama and mistral. The smaller eps of 1e-6 goes with t5 and ul2 only, so
    // it does not follow from this flag.
    bool rms;
    float eps;
    // At most one of the two is set in a row. The falcon rows differ here: falcon and falcon_llama
    // set gptj, falcon2 sets neox.
    bool gptj, neox;
    // Zero in the rows without ROTARY. It can be smaller than d_key: gptneox rotates 24 of 96
    // dimensions, gptj and codegen 64 of 256, while the other rotary rows use the whole key.
    int d_rotary;
    // Set for gptneox alone, not for falcon2, although both have neox set.
    bool rotary_halves;
    int chat_template;
    // shared is only true together with encoder; whisper is the row that has an encoder but does
    // not share.
    bool encoder, shared;
    // Four times the d_model of 512, except for m2m100 and nllb200, where it is eight times, 4096.
    int d_inner;
    // Only soundpress has null here, so test it before building a path from it. Some rows name the
    // same file, such as gpt2, gptj and whisper.
    const char* vocab_file;  // null: none
};

// clang-format off
inline const std::vector<family>& families() {
    // Built on the first call and never changed, so pointers and references to its rows stay
    // valid. The extra strings start with a comma because they continue a JSON object that already
    // has members. The head count is d_model divided by d_key, rounded down: 512 / 64 = 8, but 512
    // / 96 = 5 for gptneox, whose heads then cover 480 dimensions. The rwkv row has neither heads
    // nor a key size and holds 0 for both.
    static const std::vector<family> f = {
        {"gpt2", 0, "", 64, 8, 1024, 0, 50257, LEARNED, NONE, true, false, false, true, true, GELU, false, 1e-5f, false, false, 0, false, 2, false, false, 2048, "gpt2_vocab.txt"},
        {"gptj", 1, "", 256, 2, 2048, 0, 50400, ROTARY, NONE, true, false, false, false, true, GELU, false, 1e-5f, true, false, 64, false, 2, false, false, 2048, "gpt2_vocab.txt"},
        {"fairseq_gpt", 2, "", 128, 4, 2048, 0, 51200, LEARNED, NONE, true, true, false, false, true, GELU, false, 1e-5f, false, false, 0, false, 2, false, false, 2048, "megatron_vocab.txt"},
        {"gptneox", 3, "", 96, 5, 2048, 0, 50432, ROTARY, NONE, true, false, false, false, true, GELU, false, 1e-5f, false, true, 24, true, 3, false, false, 2048, "pile_vocab.txt"},
        {"m2m100", 4, ",\"n_encoder_layer\":3", 64, 8, 1024, 1024, 128112, LEARNED, LEARNED, true, true, false, true, true, RELU, false, 1e-5f, false, false, 0, false, 2, true, true, 4096, "m2m100_vocab.txt"},
        {"codegen", 5, "", 256, 2, 2048, 0, 51200, ROTARY, NONE, true, false, false, false, true, GELU, false, 1e-5f, true, false, 64, false, 2, false, false, 2048, "codegen_vocab.txt"},
        {"opt", 6, "", 64, 8, 2048, 0, 50272, LEARNED, NONE, true, false, false, true, true, RELU, false, 1e-5f, false, false, 0, false, 2, false, false, 2048, "opt_vocab.txt"},
        {"bloom", 7, "", 128, 4, 2048, 0, 250880, ALIBI, NONE, true, false, true, true, true, GELU, false, 1e-5f, false, false, 0, false, 2, false, false, 2048, "bloom_vocab.txt"},
        {"t5", 8, ",\"n_encoder_layer\":3,\"d_key\":64", 64, 8, 512, 2048, 32128, T5BIAS, T5BIAS, false, false, false, false, true, GEGLU, true, 1e-6f, false, false, 0, false, 2, true, true, 2048, "t5_vocab.txt"},
        {"whisper", 9, ",\"n_encoder_layer\":3,\"d_key\":64,\"vocab_size\":51865,\"n_mels\":80", 64, 8, 448, 1500, 51865, LEARNED, LEARNED, true, false, false, true, true, GELU, false, 1e-5f, false, false, 0, false, 2, true, false, 2048, "gpt2_vocab.txt"},
        {"rwkv", 10, "", 0, 0, 1024, 0, 50277, NONE, NONE, true, false, true, false, false, RELU, false, 1e-5f, false, false, 0, false, 0, false, false, 2048, "pile_vocab.txt"},
        {"llama", 11, ",\"d_key\":64", 64, 8, 2048, 0, 32000, ROTARY, NONE, true, false, false, false, false, SWIGLU, true, 1e-5f, false, false, 64, false, 1, false, false, 2048, "llama_vocab.txt"},
        {"nllb200", 12, ",\"n_encoder_layer\":3", 64, 8, 1024, 1024, 256206, LEARNED, LEARNED, true, true, false, true, true, RELU, false, 1e-5f, false, false, 0, false, 2, true, true, 4096, "nllb200_vocab.txt"},
        {"ul2", 13, ",\"n_encoder_layer\":3,\"d_key\":64", 64, 8, 512, 2048, 32128, T5BIAS, T5BIAS, false, false, false, true, true, SWIGLU, true, 1e-6f, false, false, 0, false, 2, true, true, 2048, "t5_vocab.txt"},
        {"falcon", 14, ",\"d_key\":64,\"vocab_size\":65024", 64, 8, 2048, 0, 65024, ROTARY, NONE, true, false, false, false, false, GELU, false, 1e-5f, true, false, 64, false, 2, false, false, 2048, "falcon_vocab.txt"},
        {"falcon2", 15, ",\"d_key\":64,\"vocab_size\":65024", 64, 8, 2048, 0, 65024, ROTARY, NONE, true, false, false, false, false, GELU, false, 1e-5f, false, true, 64, false, 2, false, false, 2048, "falcon_vocab.txt"},
        {"falcon_llama", 16, ",\"d_key\":64,\"vocab_size\":65024", 64, 8, 2048, 0, 65024, ROTARY, NONE, true, false, false, false, true, GELU, false, 1e-5f, true, false, 64, false, 2, false, false, 2048, "llama_vocab.txt"},
        {"mpt", 17, ",\"d_key\":64,\"vocab_size\":50432,\"n_ctx\":4096", 64, 8, 4096, 0, 50432, ALIBI, NONE, true, false, false, true, true, GELU, false, 1e-5f, false, false, 0, false, 2, false, false, 2048, "pile_vocab.txt"},
        {"mistral", 18, ",\"d_key\":64", 64, 8, 2048, 0, 32000, ROTARY, NONE, true, false, false, false, false, SWIGLU, true, 1e-5f, false, false, 64, false, 2, false, false, 2048, "mistral_vocab.txt"},
        {"soundpress", 19, ",\"d_key\":64,\"vocab_size\":2048,\"n_ctx\":1500,\"n_codebooks\":8,\"codebook_dim\":32,\"n_codebook_layer\":2", 64, 8, 1500, 0, 2048, ROTARY, NONE, true, false, false, false, true, GELU, false, 1e-5f, false, false, 64, false, 2, false, false, 2048, nullptr},
    };
    return f;
}
// clang-format on

inline const family* find_family(const std::string& type) {
    // The comparison is by content and case-sensitive. An unknown type gives null, which the
    // caller has to check.
    for (const family& f : families())
        if (type == f.type) return &f;
    return nullptr;
}

}  // namespace family_test
