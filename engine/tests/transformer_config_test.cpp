// The configuration reader: per-family defaults, reading rules and the
// exact messages of invalid configurations.
#include <gtest/gtest.h>

#include <string>

#include "family_table.h"
#include "transformer.h"

namespace {

using namespace family_test;

// Reads `text` into a fresh record; returns the error message or "".
std::string read(const std::string& text, trf_state* s) {
    *s = trf_state{};
    // No early return between parse and free, so `config` is released on both the success and the
    // error path.
    json_value config = json_parse(text.c_str());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. A text that does not parse is reported here and the read
    // still goes on.
    EXPECT_FALSE(json_is_error(config)) << text;
    // The result is a JSON value of its own, separate from `config`: it is released separately,
    // and only after its message has been copied into `msg`.
    json_value err = trf_read_config(s, config);
    json_free(config);
    std::string msg;
    if (json_is_error(err)) msg = json_error_message(err);
    json_free(err);
    return msg;
}

// For checks that need only the message. The record is dropped, and it needs no initial value
// because the other overload resets it first.
std::string read(const std::string& text) {
    trf_state s;
    return read(text, &s);
}

// `f.extra` and `more` are pasted in without a separator, so a non-empty `more` must begin with a
// comma. It comes last on purpose: a key that `f.extra` already holds, such as llama's required
// "d_key", takes the later value.
std::string minimal(const family& f, const std::string& more = "") {
    return std::string("{\"type\":\"") + f.type + "\",\"d_model\":512,\"n_layer\":2," +
           "\"param_type\":\"f32\"" + f.extra + more + "}";
}

TEST(TransformerConfig, FamilyDefaults) {
    // An empty or shortened table would let the loop below pass while checking less, so the count
    // is pinned. Adding a family means changing it.
    ASSERT_EQ(families().size(), 20u);
    for (const family& f : families()) {
        SCOPED_TRACE(f.type);
        trf_state s;
        // A failed read ends the whole test, since the fields of a half-filled record would only
        // add misleading failures. The trace above tells which family it was.
        ASSERT_EQ(read(minimal(f), &s), "");
        EXPECT_EQ(s.model, f.code);
        EXPECT_STREQ(trf_model_type_name(f.code), f.type);
        EXPECT_EQ(s.d_model, 512);
        EXPECT_EQ(s.d_key, f.d_key);
        EXPECT_EQ(s.d_value, f.d_key);
        EXPECT_EQ(s.n_head, f.n_head);
        // Without "n_head_kv" there are as many key/value heads as query heads.
        EXPECT_EQ(s.n_head_kv, f.n_head);
        EXPECT_EQ(s.d_inner, f.d_inner);
        EXPECT_EQ(s.decoder.n_layer, 2);
        EXPECT_EQ(s.decoder.n_ctx, f.n_ctx);
        EXPECT_EQ(s.encoder.n_ctx, f.n_encoder_ctx);
        // `minimal` writes only "n_layer":2, so the 3 must come from "n_encoder_layer" in
        // `f.extra`. Different counts catch a reader that mixes up the two stacks.
        EXPECT_EQ(s.encoder.n_layer, f.encoder ? 3 : 0);
        EXPECT_EQ(s.vocab_size, f.vocab_size);
        // The reader sets the two equal. Loading a tokenizer with fewer tokens than vocab_size
        // lowers n_logits later.
        EXPECT_EQ(s.n_logits, f.vocab_size);
        EXPECT_EQ(s.decoder.pos_type, f.pos);
        if (f.encoder) { EXPECT_EQ(s.encoder.pos_type, f.encoder_pos); }
        EXPECT_EQ(s.scale_attention, f.scaled);
        EXPECT_EQ(s.scale_embed, f.scale_embed);
        EXPECT_EQ(s.has_ln_emb, f.ln_emb);
        EXPECT_EQ(s.tied_embed, f.tied);
        // The property is held twice, in the record and in a lookup by type, and the two have to
        // agree for a file without overrides.
        EXPECT_EQ(trf_model_is_tied(f.code), f.tied);
        EXPECT_EQ(s.linear_bias, f.bias);
        // Expected to be 1 for every family, also those whose `linear_bias` is 0.
        EXPECT_EQ(s.norm_bias, 1);
        EXPECT_EQ(s.activation, f.activation);
        EXPECT_EQ(s.rms_norm, f.rms);
        EXPECT_FLOAT_EQ(s.ln_eps, f.eps);
        EXPECT_EQ(s.parallel_gptj, f.gptj);
        EXPECT_EQ(s.parallel_neox, f.neox);
        EXPECT_EQ(s.d_rotary, f.d_rotary);
        EXPECT_EQ(s.rotary_neox, f.rotary_halves);
        EXPECT_EQ(s.rotary_embed, 0);
        EXPECT_FLOAT_EQ(s.rotary_base, 10000.0f);
        EXPECT_FLOAT_EQ(s.rotary_scale, 1.0f);
        EXPECT_EQ(s.chat_template_id, f.chat_template);
        EXPECT_EQ(s.has_encoder, f.encoder);
        EXPECT_EQ(s.shared_embed, f.shared);
        // Bucket count and distance belong to relative position biases; families with other
        // positions must leave both at 0.
        EXPECT_EQ(s.n_rel_buckets, f.pos == T5BIAS ? 32 : 0);
        EXPECT_EQ(s.max_distance, f.pos == T5BIAS ? 128 : 0);
        EXPECT_EQ(s.sliding_window, 0);
        // A model without experts counts as having one, not zero.
        EXPECT_EQ(s.n_mlp_experts, 1);
        EXPECT_EQ(s.param_type, WZ_TYPE_F32);
        EXPECT_EQ(s.quantize_type, QUANTIZE_NONE);
        // The exceptions here and in the next check are picked by numeric type code, so
        // renumbering the model types means changing both lines.
        EXPECT_EQ(s.decoder.has_token_embed, f.code != 19);
        if (f.encoder) { EXPECT_EQ(s.encoder.has_token_embed, f.code != 9); }
        if (f.vocab_file) {
            EXPECT_STREQ(trf_vocab_file_name(f.code), f.vocab_file);
        } else {
            // A family without a vocabulary file gives a null pointer, not an empty name, so
            // callers must test for null before using it.
            EXPECT_EQ(trf_vocab_file_name(f.code), nullptr);
        }
    }
    // Values that belong to single families and are not compared in the loop above.
    trf_state s;
    ASSERT_EQ(read(minimal(*find_family("soundpress")), &s), "");
    EXPECT_EQ(s.n_codebooks, 8);
    EXPECT_EQ(s.codebook_dim, 32);
    EXPECT_EQ(s.codebook_decoder.n_layer, 2);
    EXPECT_EQ(s.codebook_decoder.pos_type, LEARNED);
    EXPECT_EQ(s.codebook_decoder.has_token_embed, 0);
    // The same record is used again; `read` resets it first, so nothing of the previous model can
    // satisfy this check.
    ASSERT_EQ(read(minimal(*find_family("whisper")), &s), "");
    EXPECT_EQ(s.n_mels, 80);
}

TEST(TransformerConfig, ReadingRules) {
    const family& llama = *find_family("llama");
    const family& gptj = *find_family("gptj");
    trf_state s;

    // Element types and quantization.
    struct {
        // A fragment that begins with a comma, added to a configuration that already says
        // "param_type":"f32".
        const char* keys;
        int param_type, quantize;
    } types[] = {
        {",\"data_type\":\"bf8\"", WZ_TYPE_BF16, QUANTIZE_BF8},
        {",\"data_type\":\"bf8\",\"bf8_quantize\":false", WZ_TYPE_BF16, QUANTIZE_BF8},
        {",\"data_type\":\"bf8\",\"bf4_quantize\":true", WZ_TYPE_BF16, QUANTIZE_BF4},
        {",\"data_type\":\"f16\"", WZ_TYPE_F16, QUANTIZE_NONE},
        {",\"data_type\":\"bf16\",\"bf3_quantize\":true,\"bf4_quantize\":true", WZ_TYPE_BF16,
         QUANTIZE_BF3},
        {",\"quantize_type\":\"bf8l\",\"bf8_quantize\":\"not read\"", WZ_TYPE_F32, QUANTIZE_BF8L},
        {",\"data_type\":\"f16\",\"quantize_type\":\"bf3\"", WZ_TYPE_F16, QUANTIZE_BF3},
        {",\"bf8_quantize\":true", WZ_TYPE_F32, QUANTIZE_BF8},
    };
    // The rows fix the precedence. "data_type":"bf8" alone means bf16 weights quantized to bf8,
    // and "bf8_quantize":false does not undo that. A true "bf4_quantize" overrides bf8, and bf3
    // wins when both flags are true. With "quantize_type" present the flags are not looked at: the
    // string in "bf8_quantize" would otherwise fail as a non-boolean.
    for (const auto& t : types) {
        SCOPED_TRACE(t.keys);
        // "data_type" decides the type and "param_type" is then not read.
        std::string text = minimal(llama, t.keys);
        ASSERT_EQ(read(text, &s), "");
        EXPECT_EQ(s.param_type, t.param_type);
        EXPECT_EQ(s.quantize_type, t.quantize);
    }
    // The number 7 acts as a trap: reading "param_type" at all would give "param_type: string
    // expected". The one head comes from 64 / 64.
    ASSERT_EQ(read(R"({"type":"gpt2","d_model":64,"n_layer":1,"data_type":"f16","param_type":7})",
                   &s),
              "");
    EXPECT_EQ(s.param_type, WZ_TYPE_F16);

    // rwkv reads no head or rotary keys.
    ASSERT_EQ(read(R"({"type":"rwkv","d_model":64,"n_layer":1,"param_type":"bf16",
                       "d_key":"x","n_head":"x","n_head_kv":"x","rotary_frac":"x"})",
                   &s),
              "");
    // The four string values would each be a type error if read. With no attention heads the count
    // stays 0 instead of being derived from d_model.
    EXPECT_EQ(s.n_head, 0);

    // Heads, rotary rounding (single precision, ties to even), overrides.
    ASSERT_EQ(read(minimal(llama, ",\"n_head_kv\":2,\"rotary_frac\":0.5,\"rotary_base\":500000,"
                                  "\"rotary_scale\":2,\"rotary_embed\":true"),
                   &s),
              "");
    // 512 / 64 = 8 heads, and the 2 key/value heads are accepted because 2 divides 8.
    EXPECT_EQ(s.n_head, 8);
    EXPECT_EQ(s.n_head_kv, 2);
    // Half of the 64 key dimensions: 0.5 * 64 = 32.
    EXPECT_EQ(s.d_rotary, 32);
    EXPECT_FLOAT_EQ(s.rotary_base, 500000.0f);
    EXPECT_FLOAT_EQ(s.rotary_scale, 2.0f);
    EXPECT_EQ(s.rotary_embed, 1);
    ASSERT_EQ(read(minimal(gptj, ",\"d_key\":20,\"rotary_frac\":0.3"), &s), "");  // 6.0
    EXPECT_EQ(s.d_rotary, 6);
    // 0.35 has no exact binary form, so the product must be rounded; cutting off a value just
    // below 14 would give 13.
    ASSERT_EQ(read(minimal(gptj, ",\"d_key\":40,\"rotary_frac\":0.35"), &s), "");  // 14.0
    EXPECT_EQ(s.d_rotary, 14);
    // The tie goes down to the even 2. Rounding halves up would give 3, which would then be
    // refused as an odd number of rotated dimensions.
    ASSERT_EQ(read(minimal(gptj, ",\"d_key\":10,\"rotary_frac\":0.25"), &s), "");  // 2.5
    EXPECT_EQ(s.d_rotary, 2);
    // The opposite tie goes up to 4. Together with the case before, this rules out both rounding
    // halves up (2.5 to 3) and truncation (3.5 to 3).
    ASSERT_EQ(read(minimal(gptj, ",\"d_key\":14,\"rotary_frac\":0.25"), &s), "");  // 3.5
    EXPECT_EQ(s.d_rotary, 4);
    ASSERT_EQ(read(minimal(gptj, ",\"d_key\":20,\"rotary_frac\":0.5"), &s), "");  // 10
    EXPECT_EQ(s.d_rotary, 10);

    // Parallel residual: present replaces the type's style.
    ASSERT_EQ(read(minimal(gptj, ",\"parallel_residual\":\"none\""), &s), "");
    // The sum checks in one step that both flags are off: "none" clears the style gptj has by
    // default.
    EXPECT_EQ(s.parallel_gptj + s.parallel_neox, 0);
    ASSERT_EQ(read(minimal(gptj, ",\"parallel_residual\":\"gptneox\""), &s), "");
    // Naming another style must also clear the type's own flag, or both would be set at once.
    EXPECT_EQ(s.parallel_gptj, 0);
    EXPECT_EQ(s.parallel_neox, 1);

    // Optional values.
    ASSERT_EQ(read(minimal(llama, ",\"d_inner\":1000,\"n_ctx\":100,\"sliding_window\":100,"
                                  "\"vocab_size\":300,\"scale_embed\":true,"
                                  "\"layer_norm_eps\":1e-6,\"n_mlp_experts\":4,"
                                  "\"n_mlp_experts_per_tok\":2,\"chat_template\":\"llama3\""),
                   &s),
              "");
    EXPECT_EQ(s.d_inner, 1000);
    EXPECT_EQ(s.decoder.n_ctx, 100);
    // The window may be as large as the context, here 100 of 100. One more is refused, as the
    // mistral case with 2049 against a context of 2048 shows.
    EXPECT_EQ(s.sliding_window, 100);
    EXPECT_EQ(s.vocab_size, 300);
    // n_logits follows the vocab_size given in the file, not the family's default.
    EXPECT_EQ(s.n_logits, 300);
    EXPECT_EQ(s.scale_embed, 1);
    EXPECT_FLOAT_EQ(s.ln_eps, 1e-6f);
    EXPECT_EQ(s.n_mlp_experts, 4);
    // Required once there are several experts, and at most their number; leaving it out or giving
    // 5 of 4 is an error in the next test.
    EXPECT_EQ(s.n_mlp_experts_per_tok, 2);
    EXPECT_EQ(s.chat_template_id, CHAT_TEMPLATE_LLAMA3);

    // n_head defaults to d_model / d_key (integer division).
    ASSERT_EQ(read(minimal(llama, ",\"d_key\":100"), &s), "");
    // 512 / 100 leaves a remainder of 12, which is dropped: d_model need not be a multiple of
    // d_key.
    EXPECT_EQ(s.n_head, 5);
}

TEST(TransformerConfig, InvalidConfigurations) {
    // The newline is part of the reader's message. The loader adds its own after it, so a loading
    // error of this kind ends in two.
    const std::string range = "value not in range: [1:2147483647]\n";
    struct {
        const char* text;
        std::string message;
    } cases[] = {
        // Reader messages.
        {R"([1])", "object expected"},
        {R"({"d_model":64})", "type: string expected"},
        {R"({"type":"gpt3","d_model":64})", "unknown model type: 'gpt3'"},
        {R"({"type":"gpt2","d_model":0})", range},
        {R"({"type":"gpt2","d_model":2.5})", "integer expected"},
        {R"({"type":"gpt2","d_model":64})", "n_layer: integer expected"},
        {R"({"type":"t5","d_model":64,"n_layer":1})", "n_encoder_layer: integer expected"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"param_type":"f32"})",
         "d_key: integer expected"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"d_inner":0,"param_type":"f32"})", range},
        {R"({"type":"mistral","d_model":64,"n_layer":1,"d_key":16,"sliding_window":2049})",
         "value not in range: [0:2048]\n"},
        {R"({"type":"gptj","d_model":512,"n_layer":1,"parallel_residual":"x"})",
         "parallel_residual: invalid enumeration value"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"scale_embed":1})",
         "scale_embed: boolean expected"},
        {R"({"type":"whisper","d_model":64,"n_layer":1,"n_encoder_layer":1,"d_key":16,"vocab_size":100})",
         "n_mels: integer expected"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"n_mlp_experts":4})",
         "n_mlp_experts_per_tok: integer expected"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"layer_norm_eps":"x"})",
         "layer_norm_eps: number expected"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"data_type":"f64"})", "unknown data_type"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"data_type":3})",
         "data_type: string expected"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"param_type":"f64"})", "invalid param_type"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1})", "param_type: string expected"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"param_type":"f32","quantize_type":"q4"})",
         "invalid quantize_type"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"param_type":"f32","bf4_quantize":1})",
         "bf4_quantize: boolean expected"},
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"param_type":"f32","chat_template":"chatml"})",
         "invalid chat template name"},
        {R"({"type":"soundpress","d_model":64,"n_layer":1,"n_codebooks":1})",
         "value not in range: [2:2147483647]\n"},
        // Values that would fail later are refused here.
        {R"({"type":"mpt","d_model":64,"n_layer":1,"d_key":16,"vocab_size":100})",
         "n_ctx: integer expected"},
        {R"({"type":"falcon","d_model":64,"n_layer":1,"d_key":16})",
         "vocab_size: integer expected"},
        {R"({"type":"whisper","d_model":64,"n_layer":1,"n_encoder_layer":1,"d_key":16})",
         "vocab_size: integer expected"},
        {R"({"type":"soundpress","d_model":64,"n_layer":1,"n_codebooks":4,"codebook_dim":8,"n_codebook_layer":1,"d_key":16,"vocab_size":64})",
         "n_ctx: integer expected"},
        {R"({"type":"gptj","d_model":512,"n_layer":1,"rotary_frac":1.5})",
         "rotary_frac: 1.5 is not between 0 and 1"},
        {R"({"type":"gptj","d_model":512,"n_layer":1,"rotary_frac":-0.25})",
         "rotary_frac: -0.25 is not between 0 and 1"},
        {R"({"type":"gpt2","d_model":32,"n_layer":1})", "n_head: d_model 32 gives no head of d_key 64"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"d_key":16,"n_head_kv":3})",
         "n_head_kv: 3 does not divide n_head 4"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"d_key":16,"n_head":2,"n_head_kv":4})",
         "n_head_kv: 4 does not divide n_head 2"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"d_key":16,"n_mlp_experts":4,"n_mlp_experts_per_tok":5})",
         "n_mlp_experts_per_tok: 5 exceeds n_mlp_experts 4"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"d_key":15})",
         "d_key: 15 must be even with rotary positions"},
        {R"({"type":"gptj","d_model":64,"n_layer":1,"d_key":20})",
         "rotary_frac: 5 rotated dimensions must be even"},
        {R"({"type":"gptneox","d_model":64,"n_layer":1,"d_key":16,"rotary_frac":0})",
         "rotary_frac: no rotated dimensions"},
        // A sliding window shifts the caches, which only rotary positions
        // follow: learned, ALiBi, T5 and no positions are refused.
        {R"({"type":"gpt2","d_model":64,"n_layer":1,"sliding_window":4})",
         "sliding_window: needs rotary positions"},
        {R"({"type":"bloom","d_model":64,"n_layer":1,"d_key":16,"sliding_window":4})",
         "sliding_window: needs rotary positions"},
        {R"({"type":"t5","d_model":64,"n_layer":1,"n_encoder_layer":1,"d_key":16,"sliding_window":4})",
         "sliding_window: needs rotary positions"},
        {R"({"type":"whisper","d_model":64,"n_layer":1,"n_encoder_layer":1,"d_key":16,"sliding_window":4})",
         "sliding_window: needs rotary positions"},
        {R"({"type":"rwkv","d_model":64,"n_layer":1,"sliding_window":4})",
         "sliding_window: needs rotary positions"},
        {R"({"type":"m2m100","d_model":64,"n_layer":1,"n_encoder_layer":1,"n_encoder_ctx":2048})",
         "n_encoder_ctx: 2048 exceeds n_ctx 1024, whose position table the encoder shares"},
        {R"({"type":"gpt2","d_model":1000000000,"n_layer":1,"d_key":64,"param_type":"f32"})",
         "model sizes too large"},
        {R"({"type":"gpt2","d_model":65536,"n_layer":1,"d_key":64,"d_inner":1,"vocab_size":2147483647,"param_type":"f32"})",
         "model sizes too large"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"d_key":2147483646,"n_head":1,"param_type":"f32"})",
         "model sizes too large"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"d_key":2147483646,"n_head":2147483647,"n_head_kv":2147483647,"param_type":"f32"})",
         "model sizes too large"},
        {R"({"type":"llama","d_model":64,"n_layer":1,"d_key":16,"vocab_size":2147483600,"param_type":"f32","quantize_type":"bf8"})",
         "model sizes too large"},
        {R"({"type":"mpt","d_model":64,"n_layer":1,"d_key":16,"vocab_size":64,"n_ctx":2147483647,"param_type":"f32"})",
         "model sizes too large"},
    };
    // Each text gets just far enough to reach its check, so the rows also fix the order of checks.
    // Many lack the required "param_type" yet expect another message: moving that check earlier
    // would break them. The size rows must pass the other rules first: d_key 2147483646 is even,
    // since an odd one fails under rotary positions. With 2147483647 heads it gives about 4.6e18,
    // which four bytes per element take beyond a signed 64-bit integer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // EXPECT lets the remaining rows run after a mismatch. A configuration that is wrongly
        // accepted shows up as an empty message.
        EXPECT_EQ(read(c.text), c.message);
    }
}

TEST(TransformerConfig, Accessors) {
    trf_state s;
    ASSERT_EQ(read(minimal(*find_family("whisper")), &s), "");
    EXPECT_TRUE(trf_is_whisper(&s));
    EXPECT_TRUE(trf_has_encoder(&s));
    EXPECT_FALSE(trf_is_llama(&s));
    // The plain context getter gives the decoder's length; the encoder's 1500 has a getter of its
    // own.
    EXPECT_EQ(trf_get_n_ctx(&s), 448);
    EXPECT_EQ(trf_get_n_encoder_ctx(&s), 1500);
    ASSERT_EQ(read(minimal(*find_family("mistral"), ",\"sliding_window\":256"), &s), "");
    // The check covers more than the type named llama: mistral answers true as well, so it cannot
    // tell the two apart.
    EXPECT_TRUE(trf_is_llama(&s));
    EXPECT_EQ(trf_get_sliding_window(&s), 256);
    ASSERT_EQ(read(minimal(*find_family("rwkv")), &s), "");
    EXPECT_TRUE(trf_is_rwkv(&s));
    EXPECT_EQ(trf_model_type_from_name("falcon_llama"), MODEL_FALCON_LLAMA);
    // Names match by exact case. An unknown one gives -1, which is no model type and has to be
    // tested for before the result is used as one.
    EXPECT_EQ(trf_model_type_from_name("Falcon"), -1);
}

}  // namespace
