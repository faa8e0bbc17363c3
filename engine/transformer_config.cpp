// Model configuration: the twenty model types, their defaults and the
// reading of a model file's JSON configuration into trf_state.
#include <climits>
#include <cmath>
#include <cstring>

#include "transformer.h"

namespace {

constexpr int REQUIRED = -1;  // d_key: the configuration must give it
// Never compared anywhere: the rwkv type skips the whole heads block of trf_read_config, so its
// d_key, n_head and n_head_kv keep the zero of the cleared trf_state.
constexpr int NO_KEY = 0;     // d_key: not read (rwkv)

// Becomes the two flags parallel_gptj and parallel_neox in trf_state. At most one of them is set,
// and PARALLEL_NONE leaves both clear.
enum parallel_style { PARALLEL_NONE = 0, PARALLEL_GPTJ = 1, PARALLEL_NEOX = 2 };

// Per-type defaults. n_ctx / vocab_size 0: the configuration must give it.
struct model_type_info {
    const char* name;
    // A positive value is the default for an optional "d_key"; REQUIRED makes the key mandatory.
    int d_key;
    // The encoder length is looked at only when has_encoder is set, so the 0 in the other rows
    // demands nothing from their configurations.
    int n_ctx, n_encoder_ctx;
    int vocab_size;
    int pos_type, encoder_pos_type;
    // Of these five only scale_embed can be changed by a configuration key; the others are fixed
    // by the model type.
    bool scale_attention, scale_embed, ln_emb, tied, linear_bias;
    int activation;
    bool rms_norm;
    float ln_eps;
    int parallel;
    // Share of each head's d_key that is rotated, used only with rotary positions: gptj rotates
    // 256 * 0.25 = 64 dimensions, gptneox 96 * 0.25 = 24.
    float rotary_frac;
    bool rotary_neox;
    int chat_template;
    const char* vocab_file;
    bool has_encoder, shared_embed;
    // The default d_inner is this factor times d_model; a "d_inner" key in the configuration
    // replaces it.
    int d_inner_factor;
};

constexpr int L = POS_TYPE_LEARNED, R = POS_TYPE_ROTARY, A = POS_TYPE_ALIBI, T = POS_TYPE_T5,
              N = POS_TYPE_NONE;
constexpr int GELU = ACTIVATION_GELU, RELU = ACTIVATION_RELU, GEGLU = ACTIVATION_GEGLU,
              SWIGLU = ACTIVATION_SWIGLU;
constexpr int ZQ = CHAT_TEMPLATE_ZQ;

// clang-format off
const model_type_info model_types[MODEL_COUNT] = {
 // name            d_key     ctx   enc   vocab   pos enc  scaled scemb  lnemb  tied   bias   act     rms    eps   parallel       frac   neox   template                        vocabulary             enc    shared d_inner
 {"gpt2",           64,       1024, 0,    50257,  L,  N,   true,  false, false, true,  true,  GELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "gpt2_vocab.txt",      false, false, 4},
 {"gptj",           256,      2048, 0,    50400,  R,  N,   true,  false, false, false, true,  GELU,   false, 1e-5f, PARALLEL_GPTJ, 0.25f, false, ZQ,                             "gpt2_vocab.txt",      false, false, 4},
 {"fairseq_gpt",    128,      2048, 0,    51200,  L,  N,   true,  true,  false, false, true,  GELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "megatron_vocab.txt",  false, false, 4},
 {"gptneox",        96,       2048, 0,    50432,  R,  N,   true,  false, false, false, true,  GELU,   false, 1e-5f, PARALLEL_NEOX, 0.25f, true,  CHAT_TEMPLATE_REDPAJAMA_INCITE, "pile_vocab.txt",      false, false, 4},
 {"m2m100",         64,       1024, 1024, 128112, L,  L,   true,  true,  false, true,  true,  RELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "m2m100_vocab.txt",    true,  true,  8},
 {"codegen",        256,      2048, 0,    51200,  R,  N,   true,  false, false, false, true,  GELU,   false, 1e-5f, PARALLEL_GPTJ, 0.25f, false, ZQ,                             "codegen_vocab.txt",   false, false, 4},
 {"opt",            64,       2048, 0,    50272,  L,  N,   true,  false, false, true,  true,  RELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "opt_vocab.txt",       false, false, 4},
 {"bloom",          128,      2048, 0,    250880, A,  N,   true,  false, true,  true,  true,  GELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "bloom_vocab.txt",     false, false, 4},
 {"t5",             REQUIRED, 512,  2048, 32128,  T,  T,   false, false, false, false, true,  GEGLU,  true,  1e-6f, PARALLEL_NONE, 0.f,   false, ZQ,                             "t5_vocab.txt",        true,  true,  4},
 {"whisper",        REQUIRED, 448,  1500, 0,      L,  L,   true,  false, false, true,  true,  GELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "gpt2_vocab.txt",      true,  false, 4},
 {"rwkv",           NO_KEY,   1024, 0,    50277,  N,  N,   true,  false, true,  false, false, RELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, CHAT_TEMPLATE_RWKV,             "pile_vocab.txt",      false, false, 4},
 {"llama",          REQUIRED, 2048, 0,    32000,  R,  N,   true,  false, false, false, false, SWIGLU, true,  1e-5f, PARALLEL_NONE, 1.f,   false, CHAT_TEMPLATE_VICUNA,           "llama_vocab.txt",     false, false, 4},
 {"nllb200",        64,       1024, 1024, 256206, L,  L,   true,  true,  false, true,  true,  RELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "nllb200_vocab.txt",   true,  true,  8},
 {"ul2",            REQUIRED, 512,  2048, 32128,  T,  T,   false, false, false, true,  true,  SWIGLU, true,  1e-6f, PARALLEL_NONE, 0.f,   false, ZQ,                             "t5_vocab.txt",        true,  true,  4},
 {"falcon",         REQUIRED, 2048, 0,    0,      R,  N,   true,  false, false, false, false, GELU,   false, 1e-5f, PARALLEL_GPTJ, 1.f,   false, ZQ,                             "falcon_vocab.txt",    false, false, 4},
 {"falcon2",        REQUIRED, 2048, 0,    0,      R,  N,   true,  false, false, false, false, GELU,   false, 1e-5f, PARALLEL_NEOX, 1.f,   false, ZQ,                             "falcon_vocab.txt",    false, false, 4},
 {"falcon_llama",   REQUIRED, 2048, 0,    0,      R,  N,   true,  false, false, false, true,  GELU,   false, 1e-5f, PARALLEL_GPTJ, 1.f,   false, ZQ,                             "llama_vocab.txt",     false, false, 4},
 {"mpt",            REQUIRED, 0,    0,    0,      A,  N,   true,  false, false, true,  true,  GELU,   false, 1e-5f, PARALLEL_NONE, 0.f,   false, ZQ,                             "pile_vocab.txt",      false, false, 4},
 {"mistral",        REQUIRED, 2048, 0,    32000,  R,  N,   true,  false, false, false, false, SWIGLU, true,  1e-5f, PARALLEL_NONE, 1.f,   false, ZQ,                             "mistral_vocab.txt",   false, false, 4},
 {"soundpress",     REQUIRED, 0,    0,    0,      R,  N,   true,  false, false, false, true,  GELU,   false, 1e-5f, PARALLEL_NONE, 1.f,   false, ZQ,                             nullptr,               false, false, 4},
};
// clang-format on

const char* const chat_template_names[CHAT_TEMPLATE_COUNT] = {
    "rwkv", "vicuna", "zq", "redpajama_incite", "llama2", "llama3",
};

// The readers return an undefined value on success, so any other kind is an error. This holds for
// status results only: a value fetched with json_get_property is undefined when the key is absent.
bool is_error(json_value v) { return v.kind != JSON_KIND_UNDEFINED; }

// Evaluates the expression once and hands an error straight to the caller, so it fits only in
// functions returning json_value. The do/while wrapper makes it a single statement, which lets it
// stand as the unbraced body of an if or else below.
#define TRY(expr)                          \
    do {                                   \
        json_value err_ = (expr);          \
        if (is_error(err_)) return err_;   \
    } while (0)

// An integer that is required when its default is 0 (no default can serve)
// and optional otherwise.
json_value read_int_or_default(int* out, json_value config, const char* key, int min, int max,
                               int def) {
    // For example "n_ctx" is mandatory for mpt, whose table entry is 0, while gpt2 falls back to
    // 1024.
    if (def == 0) return json_read_int(out, config, key, min, max);
    return json_read_int_opt(out, config, key, min, max, def);
}

// Element count of a (d0, d1, d2) tensor; false when it passes the 64-bit
// byte range (4 bytes per element at most) or a size passes 32 bits.
bool size_fits(int64_t d0, int64_t d1 = 1, int64_t d2 = 1) {
    // An element count up to this limit stays within half the 64-bit range even at 4 bytes per
    // element.
    const int64_t limit = INT64_MAX / 8;
    if (d0 < 0 || d1 < 0 || d2 < 0) return false;
    // Each size must fit an int on its own, because matrix_param and the configuration fields hold
    // 32-bit sizes.
    if (d0 > INT_MAX || d1 > INT_MAX || d2 > INT_MAX) return false;
    int64_t n = d0;
    // Dividing the limit instead of multiplying first keeps the test itself from overflowing. With
    // d0 = d1 = 2147483647 the quotient is about 5.4e8, less than d0, so the shape is refused. A
    // zero size skips the division and makes the count 0, which passes.
    if (d1 != 0 && n > limit / d1) return false;
    n *= d1;
    if (d2 != 0 && n > limit / d2) return false;
    return true;
}

// The most layers a model may have, all its layer stacks together.
constexpr int64_t kMaxLayers = 16384;

// Refuses configurations whose tensor sizes do not fit the 32-bit sizes of
// matrix_param or the 64-bit byte counts of the tensors.
json_value check_sizes(const trf_state* s) {
    // Widened to 64 bits so that the doubled and multiplied sizes below do not wrap before
    // size_fits sees them.
    const int64_t d_model = s->d_model, d_inner = s->d_inner;
    // Rows of c_fc, which are doubled for the two gated activations. A d_inner above 1073741823 is
    // therefore refused with geglu or swiglu though it fits an int by itself.
    const int64_t f2 = (s->activation == ACTIVATION_GEGLU || s->activation == ACTIVATION_SWIGLU)
                           ? 2 * d_inner
                           : d_inner;
    // A model without an encoder has encoder.n_ctx 0 and passes that test. The LL suffix makes the
    // vocabulary sum 64-bit, so a vocab_size near INT_MAX is refused rather than wrapped.
    bool ok = size_fits(d_model, s->vocab_size) && size_fits(f2, d_model) &&
              size_fits(d_model, d_inner) && size_fits(d_model, s->decoder.n_ctx) &&
              size_fits(d_model, s->encoder.n_ctx) && size_fits(s->vocab_size + 256LL, d_model);
    // RWKV reads no head sizes, and its matrices have only d_model and d_inner as dimensions.
    if (s->model != MODEL_RWKV) {
        const int64_t hd = (int64_t)s->n_head * s->d_key;
        // The query, key and value rows, multiplied out only once both
        // factors are known to fit 32 bits (the product then fits 64).
        const int64_t heads = (int64_t)s->n_head + 2LL * s->n_head_kv;
        // The order of the operands matters: && stops at the first failure, so heads * d_key is
        // formed only after size_fits(heads, d_key) has passed. With 32 heads, 8 key/value heads
        // and d_key 128, heads is 32 + 2 * 8 = 48 and c_attn has 48 * 128 = 6144 rows.
        ok = ok && size_fits(hd, d_model) && size_fits(2 * hd, d_model) &&
             size_fits(heads, s->d_key) && size_fits(heads * s->d_key, d_model) &&
             size_fits(s->n_head, s->n_rel_buckets) &&
             size_fits(s->d_key, s->decoder.n_ctx) && size_fits(s->d_key, s->encoder.n_ctx) &&
             size_fits(s->n_mlp_experts, d_model);
        // Position bias tables: roundup8(n_ctx) * 2 + 128 columns per head.
        const int64_t width = 2 * (((int64_t)s->decoder.n_ctx + 7) & ~7LL) + 128;
        // Checked whatever the position kind is. An n_ctx of 1001 rounds up to 1008 and gives 2 *
        // 1008 + 128 = 2144 columns for each head.
        ok = ok && size_fits(width, 1, s->n_head);
    }
    if (s->model == MODEL_WHISPER)
        ok = ok && size_fits(s->n_mels, 3, d_model) && size_fits(d_model, 3, d_model);
    if (s->model == MODEL_SOUNDPRESS) ok = ok && size_fits(d_model, s->codebook_dim);
    // Real models have some hundred layers; a file asking for more than
    // kMaxLayers (each a dozen tensors) is not one.
    const int64_t layers = (int64_t)s->decoder.n_layer + s->encoder.n_layer + s->codebook_decoder.n_layer;
    // The cast on the first term makes the whole sum 64-bit, so three counts near INT_MAX cannot
    // wrap to a small total. Stacks the model type lacks count as 0.
    ok = ok && layers <= kMaxLayers;
    if (!ok) return json_make_error("model sizes too large");
    return json_make_undefined();
}

}  // namespace

const char* trf_model_type_name(int model) {
    return model >= 0 && model < MODEL_COUNT ? model_types[model].name : nullptr;
}

// Exact, case-sensitive match. The row index is returned as the type code, so the rows of
// model_types must stay in the order of trf_model_type; a new type needs its enum value and its
// row at the same place.
int trf_model_type_from_name(const char* name) {
    for (int i = 0; i < MODEL_COUNT; i++)
        if (strcmp(model_types[i].name, name) == 0) return i;
    return -1;
}

// Null has two causes here: a code out of range, or a type such as soundpress whose row names no
// file.
const char* trf_vocab_file_name(int model) {
    return model >= 0 && model < MODEL_COUNT ? model_types[model].vocab_file : nullptr;
}

// Answers from the table alone, so it can be asked before any model is loaded. trf_read_config
// copies the same flag into tied_embed, and no configuration key changes it.
bool trf_model_is_tied(int model) {
    return model >= 0 && model < MODEL_COUNT && model_types[model].tied;
}

bool trf_model_has_encoder(int model) {
    return model >= 0 && model < MODEL_COUNT && model_types[model].has_encoder;
}

// The steps depend on each other: the type selects the row of defaults, d_model and d_key give the
// default n_head, d_model gives the default d_inner, and n_ctx bounds the sliding window. Fields
// that do not apply to the type are not written, and check_sizes counts on them being 0, hence the
// zero-filled state on entry. An error leaves the state partly filled.
json_value trf_read_config(trf_state* s, json_value config) {
    // 1. type
    const char* type_name = nullptr;
    TRY(json_read_string(&type_name, config, "type"));
    const int model = trf_model_type_from_name(type_name);
    if (model < 0) return json_make_error("unknown model type: '%s'", type_name);
    s->model = model;
    const model_type_info& t = model_types[model];

    // 2. d_model
    TRY(json_read_int(&s->d_model, config, "d_model", 1, INT_MAX));

    // 3. per-type defaults
    s->activation = t.activation;
    s->ln_eps = t.ln_eps;
    s->rotary_base = 10000.0f;
    s->rotary_scale = 1.0f;
    s->linear_bias = t.linear_bias;
    // Set for every model type; no configuration key changes it.
    s->norm_bias = 1;
    s->d_inner = 0;  // set below from d_model when absent
    s->scale_attention = t.scale_attention;
    s->scale_embed = t.scale_embed;
    s->has_ln_emb = t.ln_emb;
    s->tied_embed = t.tied;
    s->rms_norm = t.rms_norm;
    // Provisional, like scale_embed, ln_eps and the chat template: later steps may replace these
    // with values from the configuration.
    s->parallel_gptj = t.parallel == PARALLEL_GPTJ;
    s->parallel_neox = t.parallel == PARALLEL_NEOX;
    s->rotary_neox = t.rotary_neox;
    s->has_encoder = t.has_encoder;
    s->shared_embed = t.shared_embed;
    s->chat_template_id = t.chat_template;
    s->n_mlp_experts = 1;
    s->decoder.pos_type = t.pos_type;
    s->decoder.has_token_embed = model != MODEL_SOUNDPRESS;
    s->encoder.pos_type = t.encoder_pos_type;
    s->encoder.has_token_embed = model != MODEL_WHISPER;
    // Set for all types, but only soundpress reads a layer count for this stack; for the others it
    // stays at 0 layers.
    s->codebook_decoder.pos_type = POS_TYPE_LEARNED;
    s->codebook_decoder.has_token_embed = 0;
    if (model == MODEL_T5 || model == MODEL_UL2) {
        // Other types keep 0 buckets, which makes the bucket check in check_sizes pass trivially.
        s->n_rel_buckets = 32;
        s->max_distance = 128;
    }
    // Kept in 64 bits because the product can exceed an int; step 8 decides whether that matters.
    const int64_t d_inner_default = (int64_t)t.d_inner_factor * s->d_model;

    // 4.-6. layer counts
    TRY(json_read_int(&s->decoder.n_layer, config, "n_layer", 1, INT_MAX));
    if (s->has_encoder)
        TRY(json_read_int(&s->encoder.n_layer, config, "n_encoder_layer", 1, INT_MAX));
    if (model == MODEL_SOUNDPRESS) {
        TRY(json_read_int(&s->n_codebooks, config, "n_codebooks", 2, INT_MAX));
        TRY(json_read_int(&s->codebook_dim, config, "codebook_dim", 1, INT_MAX));
        TRY(json_read_int(&s->codebook_decoder.n_layer, config, "n_codebook_layer", 1, INT_MAX));
    }

    // 7. heads and rotary positions
    if (model != MODEL_RWKV) {
        // d_key has to be known before n_head, whose default divides by it. The minimum of 1 rules
        // out a division by zero.
        if (t.d_key == REQUIRED)
            TRY(json_read_int(&s->d_key, config, "d_key", 1, INT_MAX));
        else
            TRY(json_read_int_opt(&s->d_key, config, "d_key", 1, INT_MAX, t.d_key));
        // There is no separate key for the value size; the two are equal in every model read here.
        s->d_value = s->d_key;
        // The default is an integer division: d_model 768 with d_key 64 gives 12 heads. An
        // explicit n_head is not required to satisfy n_head * d_key = d_model.
        TRY(json_read_int_opt(&s->n_head, config, "n_head", 1, INT_MAX, s->d_model / s->d_key));
        // Catches the default when d_model is smaller than d_key, such as 48 / 64 = 0. It must
        // come before n_head_kv, which defaults to n_head and is then a divisor.
        if (s->n_head < 1)
            return json_make_error("n_head: d_model %d gives no head of d_key %d", s->d_model,
                                   s->d_key);
        TRY(json_read_int_opt(&s->n_head_kv, config, "n_head_kv", 1, INT_MAX, s->n_head));
        // Each key/value head serves a whole group of query heads: 32 heads with 8 key/value heads
        // make groups of 4, while 32 with 12 is refused.
        if (s->n_head % s->n_head_kv != 0)
            return json_make_error("n_head_kv: %d does not divide n_head %d", s->n_head_kv,
                                   s->n_head);
        if (s->decoder.pos_type == POS_TYPE_ROTARY) {
            TRY(json_read_bool_opt(&s->rotary_embed, config, "rotary_embed", 0));
            float frac = 0;
            TRY(json_read_float_opt(&frac, config, "rotary_frac", t.rotary_frac));
            // Written as a negated range test so that a NaN, for which both comparisons are false,
            // is refused too.
            if (!(frac >= 0.0f && frac <= 1.0f))
                return json_make_error("rotary_frac: %g is not between 0 and 1", (double)frac);
            // frac <= 1, but the single-precision product may round past d_key.
            const float rotated = std::nearbyint((float)s->d_key * frac);
            // Comparing as floats before the cast also keeps the cast in range: a d_key of
            // 2147483647 becomes 2147483648 as a float, which an int cannot hold, so d_key itself
            // is taken.
            s->d_rotary = rotated >= (float)s->d_key ? s->d_key : (int)rotated;
            TRY(json_read_float_opt(&s->rotary_base, config, "rotary_base", 10000.0f));
            TRY(json_read_float_opt(&s->rotary_scale, config, "rotary_scale", 1.0f));
            // The interleaved rotary table spans all d_key elements in cos/sin pairs, including
            // the unrotated ones, so an odd d_key would leave half a pair.
            if (s->d_key % 2 != 0)
                return json_make_error("d_key: %d must be even with rotary positions", s->d_key);
            // Rotation acts on pairs of dimensions. For example d_key 64 with a fraction of 0.3
            // gives 19.2, rounded to 19, and is refused.
            if (s->d_rotary % 2 != 0)
                return json_make_error("rotary_frac: %d rotated dimensions must be even",
                                       s->d_rotary);
            // In the halves layout the table is d_rotary wide, so 0 would make it empty. The
            // interleaved layout stays d_key wide and just holds cos 1, sin 0, and a table stored
            // in the file need not be computed.
            if (s->rotary_neox && s->d_rotary == 0 && !s->rotary_embed)
                return json_make_error("rotary_frac: no rotated dimensions");
        }
    }

    // 8. d_inner
    {
        // Clamped so the conversion to int is valid: d_model 600000000 with factor 4 gives
        // 2400000000, which becomes 2147483647.
        const int def = d_inner_default > INT_MAX ? INT_MAX : (int)d_inner_default;
        TRY(json_read_int_opt(&s->d_inner, config, "d_inner", 1, INT_MAX, def));
        // The clamped number is only a placeholder. When the configuration gives its own d_inner
        // the oversized default is irrelevant; when it does not, the placeholder must not be used
        // and the model is refused.
        if (d_inner_default > INT_MAX && json_get_property(config, "d_inner").kind ==
                                             JSON_KIND_UNDEFINED)
            return json_make_error("model sizes too large");
    }

    // 9.-11. contexts
    TRY(read_int_or_default(&s->decoder.n_ctx, config, "n_ctx", 1, INT_MAX, t.n_ctx));
    if (s->has_encoder) {
        // Read after the decoder's n_ctx, which the check below compares against. That check
        // spares t5, whose default encoder length 2048 exceeds 512, because its positions are
        // relative, and whisper, because it shares no embedding.
        TRY(read_int_or_default(&s->encoder.n_ctx, config, "n_encoder_ctx", 1, INT_MAX,
                                t.n_encoder_ctx));
        // A shared-embedding encoder reads its learned positions from the
        // decoder's table.
        if (s->shared_embed && s->encoder.pos_type == POS_TYPE_LEARNED &&
            s->encoder.n_ctx > s->decoder.n_ctx)
            return json_make_error(
                "n_encoder_ctx: %d exceeds n_ctx %d, whose position table the encoder shares",
                s->encoder.n_ctx, s->decoder.n_ctx);
    }
    // The window cannot exceed the context, so n_ctx must already be read. 0 means no window.
    TRY(json_read_int_opt(&s->sliding_window, config, "sliding_window", 0, s->decoder.n_ctx, 0));
    // The window is applied through the rotary position numbering of the
    // shifted caches; other position kinds would see wrong positions.
    if (s->sliding_window > 0 && s->decoder.pos_type != POS_TYPE_ROTARY)
        return json_make_error("sliding_window: needs rotary positions");

    // 12. vocabulary
    TRY(read_int_or_default(&s->vocab_size, config, "vocab_size", 1, INT_MAX, t.vocab_size));
    // Starts as the full vocabulary; trf_load_tokenizer may lower it.
    s->n_logits = s->vocab_size;

    // 13. parallel residual
    if (json_get_property(config, "parallel_residual").kind != JSON_KIND_UNDEFINED) {
        // When the key is present it replaces the type's style as a whole: "none" on a gptj model
        // clears both flags. When it is absent the defaults from step 3 remain.
        int style = PARALLEL_NONE;
        TRY(json_read_enum_opt(&style, config, "parallel_residual", PARALLEL_NONE, "none",
                               PARALLEL_NONE, "gptj", PARALLEL_GPTJ, "gptneox", PARALLEL_NEOX,
                               (const char*)nullptr));
        s->parallel_gptj = style == PARALLEL_GPTJ;
        s->parallel_neox = style == PARALLEL_NEOX;
    }

    // 14. scale_embed
    TRY(json_read_bool_opt(&s->scale_embed, config, "scale_embed", t.scale_embed));

    // 15. Whisper front end
    if (model == MODEL_WHISPER) TRY(json_read_int(&s->n_mels, config, "n_mels", 1, INT_MAX));

    // 16. experts
    TRY(json_read_int_opt(&s->n_mlp_experts, config, "n_mlp_experts", 1, INT_MAX, 1));
    // With a single expert the per-token count is not read and stays 0. With several it is
    // mandatory and may not exceed the number of experts, so 8 experts with 2 per token pass.
    if (s->n_mlp_experts > 1) {
        TRY(json_read_int(&s->n_mlp_experts_per_tok, config, "n_mlp_experts_per_tok", 1,
                          INT_MAX));
        if (s->n_mlp_experts_per_tok > s->n_mlp_experts)
            return json_make_error("n_mlp_experts_per_tok: %d exceeds n_mlp_experts %d",
                                   s->n_mlp_experts_per_tok, s->n_mlp_experts);
    }

    // 17. norm epsilon
    TRY(json_read_float_opt(&s->ln_eps, config, "layer_norm_eps", t.ln_eps));

    // 18. element type
    s->quantize_type = QUANTIZE_NONE;
    bool data_type_bf8 = false;
    // "data_type" takes precedence: when it is present, "param_type" is not read at all.
    if (json_get_property(config, "data_type").kind != JSON_KIND_UNDEFINED) {
        const char* dt = nullptr;
        TRY(json_read_string(&dt, config, "data_type"));
        if (strcmp(dt, "f32") == 0) {
            s->param_type = WZ_TYPE_F32;
        } else if (strcmp(dt, "bf16") == 0) {
            s->param_type = WZ_TYPE_BF16;
        } else if (strcmp(dt, "f16") == 0) {
            s->param_type = WZ_TYPE_F16;
        } else if (strcmp(dt, "bf8") == 0) {
            // bf8 names a quantization of the weight matrices, so the element type is recorded
            // separately, as bf16.
            s->param_type = WZ_TYPE_BF16;
            s->quantize_type = QUANTIZE_BF8;
            data_type_bf8 = true;
        } else {
            return json_make_error("unknown data_type");
        }
    } else {
        // Without "data_type" this key is mandatory. It accepts plain element types only;
        // quantization then comes from step 19.
        const char* pt = nullptr;
        TRY(json_read_string(&pt, config, "param_type"));
        if (strcmp(pt, "bf16") == 0)
            s->param_type = WZ_TYPE_BF16;
        else if (strcmp(pt, "f16") == 0)
            s->param_type = WZ_TYPE_F16;
        else if (strcmp(pt, "f32") == 0)
            s->param_type = WZ_TYPE_F32;
        else
            return json_make_error("invalid param_type");
    }

    // 19. quantization
    if (json_get_property(config, "quantize_type").kind != JSON_KIND_UNDEFINED) {
        // An explicit "quantize_type" replaces what "data_type" implied, and the three boolean
        // keys below are then ignored.
        const char* qt = nullptr;
        TRY(json_read_string(&qt, config, "quantize_type"));
        if (strcmp(qt, "bf8") == 0)
            s->quantize_type = QUANTIZE_BF8;
        else if (strcmp(qt, "bf4") == 0)
            s->quantize_type = QUANTIZE_BF4;
        else if (strcmp(qt, "bf3") == 0)
            s->quantize_type = QUANTIZE_BF3;
        else if (strcmp(qt, "bf8l") == 0)
            s->quantize_type = QUANTIZE_BF8L;
        else
            return json_make_error("invalid quantize_type");
    } else {
        // The flags are tested in a fixed order and the last one set wins: bf8 and bf4 together
        // give bf4, and bf3 overrides both.
        int flag = 0;
        TRY(json_read_bool_opt(&flag, config, "bf8_quantize", data_type_bf8));
        if (flag) s->quantize_type = QUANTIZE_BF8;
        TRY(json_read_bool_opt(&flag, config, "bf4_quantize", 0));
        if (flag) s->quantize_type = QUANTIZE_BF4;
        TRY(json_read_bool_opt(&flag, config, "bf3_quantize", 0));
        if (flag) s->quantize_type = QUANTIZE_BF3;
    }

    // 20. chat template
    if (json_get_property(config, "chat_template").kind != JSON_KIND_UNDEFINED) {
        const char* name = nullptr;
        TRY(json_read_string(&name, config, "chat_template"));
        int id = -1;
        // The index in chat_template_names is the stored id, so that list must keep the order of
        // trf_chat_template. "llama3" gives 5, replacing for instance the vicuna default of a
        // llama model.
        for (int i = 0; i < CHAT_TEMPLATE_COUNT; i++)
            if (strcmp(chat_template_names[i], name) == 0) id = i;
        if (id < 0) return json_make_error("invalid chat template name");
        s->chat_template_id = id;
    }

    // Has to be last, since it multiplies sizes gathered in nearly all the steps above.
    return check_sizes(s);
}

wz_context* trf_get_context(const trf_state* s) { return s->context; }
wz_device* trf_get_cpu_device(const trf_state* s) { return s->cpu_device; }
wz_device* trf_get_device(const trf_state* s) { return s->device; }
int trf_get_n_ctx(const trf_state* s) { return s->decoder.n_ctx; }
// 0 for a model type without an encoder, since the key is not read then.
int trf_get_n_encoder_ctx(const trf_state* s) { return s->encoder.n_ctx; }
int trf_get_sliding_window(const trf_state* s) { return s->sliding_window; }
bool trf_has_encoder(const trf_state* s) { return s->has_encoder; }
// Duplicates the handle, so the caller releases its own one and the model keeps the original.
wz_tensor* trf_get_mel_filters(const trf_state* s) { return wz_dup_tensor(s->mel_filters); }
bool trf_is_whisper(const trf_state* s) { return s->model == MODEL_WHISPER; }
// Also true for mistral, whose row differs from llama's only in name, chat template and vocabulary
// file. falcon_llama is not included.
bool trf_is_llama(const trf_state* s) {
    return s->model == MODEL_LLAMA || s->model == MODEL_MISTRAL;
}
bool trf_is_rwkv(const trf_state* s) { return s->model == MODEL_RWKV; }
// 0 for every type but soundpress, which requires at least 2.
int trf_get_n_codebooks(const trf_state* s) { return s->n_codebooks; }
int trf_get_codebook_dim(const trf_state* s) { return s->codebook_dim; }
