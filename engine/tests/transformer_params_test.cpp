// Parameter names, shapes, element types and LoRA order of every family,
// checked against a list written from the name table; position tables
// against direct double-precision formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "family_table.h"
#include "transformer.h"

namespace {

using namespace family_test;

// A registered parameter as the tests compare it, with dimension 0 first. Both expected_params and
// registered return vectors of it, so comparing two vectors checks names, shapes and registration
// order at once.
struct param {
    std::string name;
    std::vector<int64_t> dims;
    bool operator==(const param& o) const { return name == o.name && dims == o.dims; }
};

// GoogleTest picks this operator up when a comparison fails, so a mismatch reads like
// "h0/attn/c_attn/w (192, 64)" instead of a dump of bytes.
std::ostream& operator<<(std::ostream& os, const param& p) {
    os << p.name << " (";
    for (size_t i = 0; i < p.dims.size(); i++) os << (i ? ", " : "") << p.dims[i];
    return os << ")";
}

// The sizes a test model is made with.
struct sizes {
    // F of 0 leaves d_inner out of the config, so the family's own default applies. A vocab of 300
    // is a multiple of neither 64 nor 256, which makes the row padding of a quantized proj_f
    // visible.
    int dm = 64, H = 4, K = 4, D = 16, F = 0, vocab = 300, n_ctx = 40, enc_ctx = 24;
    int n_layer = 2, n_enc_layer = 1, experts = 1, n_mels = 8;
    int codebooks = 3, codebook_dim = 12, codebook_layers = 1;
    const char* quantize = nullptr;  // quantize_type
    bool rotary_embed = false;

    // Builds the JSON text for trf_new_model from the same sizes that expected_params reads, so
    // the two must stay in step. Optional keys are written only when a size departs from its
    // default, which leaves the engine's defaults under test as well.
    std::string config(const family& f) const {
        std::string c = std::string("{\"type\":\"") + f.type + "\",\"param_type\":\"f32\"" +
                        ",\"d_model\":" + std::to_string(dm) + ",\"n_layer\":" +
                        std::to_string(n_layer) + ",\"n_ctx\":" + std::to_string(n_ctx) +
                        ",\"vocab_size\":" + std::to_string(vocab);
        // The family with code 10 has no attention heads in its name table, so the head keys are
        // left out.
        if (f.code != 10)
            c += ",\"d_key\":" + std::to_string(D) + ",\"n_head\":" + std::to_string(H) +
                 ",\"n_head_kv\":" + std::to_string(K);
        if (F) c += ",\"d_inner\":" + std::to_string(F);
        if (f.encoder)
            c += ",\"n_encoder_layer\":" + std::to_string(n_enc_layer) +
                 ",\"n_encoder_ctx\":" + std::to_string(enc_ctx);
        if (f.code == 9) c += ",\"n_mels\":" + std::to_string(n_mels);
        if (f.code == 19)
            c += ",\"n_codebooks\":" + std::to_string(codebooks) +
                 ",\"codebook_dim\":" + std::to_string(codebook_dim) +
                 ",\"n_codebook_layer\":" + std::to_string(codebook_layers);
        if (experts > 1)
            c += ",\"n_mlp_experts\":" + std::to_string(experts) + ",\"n_mlp_experts_per_tok\":2";
        if (quantize) c += std::string(",\"quantize_type\":\"") + quantize + "\"";
        if (rotary_embed) c += ",\"rotary_embed\":true";
        return c + "}";
    }
};

// The parameters of a model in registration order, from the name table.
std::vector<param> expected_params(const family& f, const sizes& z) {
    // The order of the add and mat calls below is part of the expectation: the result is compared
    // element by element with the model's parameter list, so moving a line fails the tests even
    // when the set of names is unchanged.
    std::vector<param> out;
    const int64_t dm = z.dm, H = z.H, K = z.K, D = z.D;
    // The family's d_inner is taken relative to a d_model of 512 and scaled to the test's. The
    // division comes first and is an integer one: 2048 / 512 * 64 = 256. An explicit z.F replaces
    // this.
    const int64_t F = z.F ? z.F : f.d_inner / 512 * dm;
    // Gated activations need two halves from the first MLP matrix, one multiplying the other, so
    // c_fc has 2 * F outputs while c_proj still takes F inputs.
    const int64_t F2 = (f.activation == GEGLU || f.activation == SWIGLU) ? 2 * F : F;
    auto add = [&](std::string name, std::vector<int64_t> dims) {
        out.push_back({std::move(name), std::move(dims)});
    };
    // A weight matrix: bf8l stores every one but the MoE gate transposed.
    const bool transposed = z.quantize && std::string(z.quantize) == "bf8l";
    auto mat = [&](std::string name, int64_t n_out, int64_t n_in) {
        // The name has to be searched before it is moved into add.
        const bool gate = name.find("mlp_moe_gate") != std::string::npos;
        if (transposed && !gate)
            add(std::move(name), {n_in, n_out});
        else
            add(std::move(name), {n_out, n_in});
    };
    // Appends one layer stack under the name prefix p. causal marks a decoder, cross adds the
    // cross-attention block, and n_ctx matters only for the learned and rotary position tables at
    // the end.
    auto stack = [&](const std::string& p, int n_layer, bool causal, bool cross, int n_ctx,
                     bool token_embed, int pos) {
        for (int i = 0; i < n_layer; i++) {
            // This family has its own layer layout and name scheme, without the prefix p, but it
            // still falls through to the shared ln_f, wte and ln_emb entries after the loop.
            if (f.code == 10) {
                const std::string l = "blocks." + std::to_string(i);
                for (const char* v : {".ln1.weight", ".ln1.bias", ".att.time_mix_k",
                                      ".att.time_mix_v", ".att.time_mix_r", ".att.time_decay",
                                      ".att.time_first"})
                    add(l + v, {dm});
                for (const char* m : {".att.key.weight", ".att.value.weight",
                                      ".att.receptance.weight", ".att.output.weight"})
                    mat(l + m, dm, dm);
                for (const char* v : {".ln2.weight", ".ln2.bias", ".ffn.time_mix_k",
                                      ".ffn.time_mix_r"})
                    add(l + v, {dm});
                mat(l + ".ffn.key.weight", F, dm);
                mat(l + ".ffn.value.weight", dm, F);
                mat(l + ".ffn.receptance.weight", dm, dm);
                continue;
            }
            const std::string l = p + "h" + std::to_string(i);
            // Cross-attention is registered ahead of the layer's self-attention, with its own norm
            // ln_0. Queries give H * D outputs; keys and values share one matrix of 2 * H * D.
            if (cross) {
                add(l + "/ln_0/g", {dm});
                add(l + "/ln_0/b", {dm});
                mat(l + "/cross_attn/q_attn/w", H * D, dm);
                if (f.bias) add(l + "/cross_attn/q_attn/b", {H * D});
                mat(l + "/cross_attn/kv_attn/w", 2 * H * D, dm);
                if (f.bias) add(l + "/cross_attn/kv_attn/b", {2 * H * D});
                mat(l + "/cross_attn/c_proj/w", dm, H * D);
                if (f.bias) add(l + "/cross_attn/c_proj/b", {dm});
            }
            add(l + "/ln_1/g", {dm});
            add(l + "/ln_1/b", {dm});
            // Queries, keys and values share one matrix: H query heads plus K key heads and K
            // value heads, each D wide. The default sizes give (4 + 2 * 4) * 16 = 192 outputs.
            mat(l + "/attn/c_attn/w", (H + 2 * K) * D, dm);
            if (f.bias) add(l + "/attn/c_attn/b", {(H + 2 * K) * D});
            mat(l + "/attn/c_proj/w", dm, H * D);
            if (f.bias) add(l + "/attn/c_proj/b", {dm});
            // With gptj set, attention and MLP run in parallel from one norm, so the layer has no
            // ln_2.
            if (!f.gptj) {
                add(l + "/ln_2/g", {dm});
                add(l + "/ln_2/b", {dm});
            }
            // The gate has one output per expert and precedes the experts' matrices. A
            // single-expert layer has no gate.
            if (z.experts > 1) mat(l + "/mlp_moe_gate/w", z.experts, dm);
            for (int e = 0; e < z.experts; e++) {
                // The expert number is part of the name only when there are several:
                // "h0/mlp/c_fc/w" for one expert, "h0/mlp0/c_fc/w" and so on for more.
                const std::string m = l + "/mlp" + (z.experts > 1 ? std::to_string(e) : "");
                mat(m + "/c_fc/w", F2, dm);
                if (f.bias) add(m + "/c_fc/b", {F2});
                mat(m + "/c_proj/w", dm, F);
                if (f.bias) add(m + "/c_proj/b", {dm});
            }
        }
        add(p + "ln_f/g", {dm});
        add(p + "ln_f/b", {dm});
        // When the family shares its embeddings, the encoder stack registers none; the one table
        // appears later with the decoder, under the unprefixed name. The same condition governs
        // wpe below.
        if (token_embed && (causal || !f.shared)) add(p + "wte", {dm, z.vocab});
        if (f.ln_emb) {
            add(p + "ln_emb/g", {dm});
            add(p + "ln_emb/b", {dm});
        }
        if (pos == LEARNED && (causal || !f.shared)) add(p + "wpe", {dm, n_ctx});
        // The rotary table counts as a parameter only when the config asks for it with
        // rotary_embed; otherwise this list has no entry for it.
        if (pos == ROTARY && z.rotary_embed) add(p + "rotary_embed", {D, n_ctx});
        if (pos == T5BIAS) add(p + "rel_bias", {H, 32});
    };
    // The encoder comes first in registration order. For code 9 it gets no token embedding, as its
    // input goes through the convolutions listed at the end.
    if (f.encoder) stack("enc/", z.n_enc_layer, false, false, z.enc_ctx, f.code != 9, f.encoder_pos);
    stack("", z.n_layer, true, f.encoder, z.n_ctx, f.code != 19, f.pos);
    if (f.code == 19) {
        // The codebook decoder is a causal stack whose positions are the codebooks, so its wpe is
        // {64, 3} with the default sizes. Neither stack of this family has a wte; the two cb_proj
        // matrices project codebook vectors to d_model.
        stack("codebook_decoder.", z.codebook_layers, true, false, z.codebooks, false, LEARNED);
        mat("cb_proj", dm, z.codebook_dim);
        mat("codebook_decoder.cb_proj", dm, z.codebook_dim);
    }
    // A tied family reuses wte as its output matrix, but wte stays f32, so quantizing the output
    // needs a separate proj_f even there.
    if (!f.tied || z.quantize) {
        int64_t rows = z.vocab;
        if (z.quantize) {
            const int64_t m = std::string(z.quantize) == "bf8l" ? 256 : 64;
            // Rounds the rows up to a whole block: 300 gives (300 + 63) / 64 * 64 = 320 for blocks
            // of 64, and (300 + 255) / 256 * 256 = 512 for bf8l. The bias, where there is one,
            // grows with it.
            rows = (rows + m - 1) / m * m;
        }
        mat("proj_f/w", rows, dm);
        if (f.bias) add("proj_f/b", {rows});
    }
    if (f.code == 9) {
        add("mel_filters", {z.n_mels, 201});
        add("conv1/w", {z.n_mels, 3, dm});
        add("conv1/b", {dm});
        add("conv2/w", {dm, 3, dm});
        add("conv2/b", {dm});
    }
    return out;
}

// Gives every test a fresh context and CPU device. Tests free their models in the body, before
// TearDown ends the context those models were made in.
struct model_fixture : ::testing::Test {
    wz_context* ctx = nullptr;
    wz_device* cpu = nullptr;
    void SetUp() override {
        ctx = wz_context_init(2);
        cpu = wz_new_cpu_device(ctx);
    }
    void TearDown() override { wz_context_end(ctx); }

    // Uses EXPECT because a function that returns a value cannot use ASSERT. On failure it reports
    // the engine's error with the config text and returns null, so callers assert the result
    // before using it.
    trf_state* make(const std::string& text) {
        json_value config = json_parse(text.c_str());
        std::string error;
        trf_state* s = trf_new_model(ctx, cpu, config, &error);
        json_free(config);
        EXPECT_TRUE(s) << error << " in " << text;
        return s;
    }
};

// Walks the model's linked parameter list in registration order and reads each shape through the
// parameter's tensor slot.
std::vector<param> registered(trf_state* s) {
    std::vector<param> out;
    for (wz_param* p = s->param_list.first; p; p = p->next) {
        param q{p->name, {}};
        for (int i = 0; i < wz_tensor_get_n_dims(*p->slot); i++)
            q.dims.push_back(wz_tensor_get_dim(*p->slot, i));
        while (q.dims.size() > 1 && q.dims.back() == 1) q.dims.pop_back();
        out.push_back(q);
    }
    return out;
}

using TransformerParams = model_fixture;

TEST_F(TransformerParams, NamesAndShapesPerFamily) {
    for (const family& f : families()) {
        SCOPED_TRACE(f.type);
        sizes z;
        trf_state* s = make(z.config(f));
        ASSERT_TRUE(s);
        EXPECT_EQ(registered(s), expected_params(f, z));
        trf_free_model(s);
    }
}

TEST_F(TransformerParams, NamesAndShapesVariants) {
    struct variant {
        const char* type;
        sizes z;
    };
    // Each push_back copies z, so later changes leave earlier entries alone, while fields not
    // reset carry over to the next entry.
    std::vector<variant> variants;
    {
        sizes z;
        z.experts = 4;  // h0/mlp0 .. h0/mlp3 and the gate
        variants.push_back({"llama", z});
        variants.push_back({"m2m100", z});
    }
    {
        sizes z;
        z.H = 8;
        z.K = 2;
        z.D = 64;  // grouped-query attention: c_attn of 768 outputs
        variants.push_back({"llama", z});
        variants.push_back({"gptj", z});  // parallel: no ln_2
    }
    {
        sizes z;
        z.quantize = "bf8";
        variants.push_back({"gpt2", z});  // tied but quantized: proj_f of 320 rows
        z.quantize = "bf8l";
        variants.push_back({"opt", z});  // proj_f of 512 rows, transposed
        // Switches quantization off again for the two entries below; rotary_embed stays on for
        // both, but adds a parameter only where positions are rotary.
        z.quantize = nullptr;
        z.rotary_embed = true;
        variants.push_back({"falcon2", z});
        z.F = 100;
        variants.push_back({"t5", z});  // geglu: c_fc of 200 outputs
    }
    for (const variant& v : variants) {
        const family& f = *find_family(v.type);
        SCOPED_TRACE(v.z.config(f));
        trf_state* s = make(v.z.config(f));
        ASSERT_TRUE(s);
        std::vector<param> got = registered(s);
        std::vector<param> want = expected_params(f, v.z);
        EXPECT_EQ(got, want);
        trf_free_model(s);
    }
    // Spot checks of the variant rules.
    sizes z;
    z.H = 8;
    z.K = 2;
    z.D = 64;
    trf_state* s = make(z.config(*find_family("llama")));
    // A literal from outside expected_params: (8 + 2 * 2) * 64 = 768.
    EXPECT_EQ(wz_tensor_get_dim(s->decoder.layers[0].c_attn.tensor, 0), 768);
    trf_free_model(s);
}

TEST_F(TransformerParams, ElementTypes) {
    // Expected item types by quantize_type. bf4 and bf3 apply to the layer matrices, while proj_f
    // stays at the finer bf8.
    struct {
        const char* quantize;
        int matrix, proj_f;
    } cases[] = {
        {nullptr, WZ_TYPE_F32, WZ_TYPE_F32},
        {"bf8", WZ_TYPE_BF8, WZ_TYPE_BF8},
        {"bf4", WZ_TYPE_BF4, WZ_TYPE_BF8},
        {"bf3", WZ_TYPE_BF3, WZ_TYPE_BF8},
        {"bf8l", WZ_TYPE_BF8L_CPU, WZ_TYPE_BF8L_CPU},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quantize ? c.quantize : "none");
        sizes z;
        // Two experts make the model register a gate, and let the check on experts[1] reach past
        // the first expert.
        z.experts = 2;
        z.quantize = c.quantize;
        trf_state* s = make(z.config(*find_family("llama")));
        ASSERT_TRUE(s);
        const trf_layer& l = s->decoder.layers[0];
        EXPECT_EQ(wz_tensor_get_item_type(l.c_attn.tensor), c.matrix);
        EXPECT_EQ(wz_tensor_get_item_type(l.experts[1].c_proj.tensor), c.matrix);
        // The gate, the norms and the embedding keep f32 under every quantize_type.
        EXPECT_EQ(wz_tensor_get_item_type(l.moe_gate.tensor), WZ_TYPE_F32);
        EXPECT_EQ(wz_tensor_get_item_type(s->proj_f.tensor), c.proj_f);
        EXPECT_EQ(wz_tensor_get_item_type(l.ln_1_g), WZ_TYPE_F32);
        EXPECT_EQ(wz_tensor_get_item_type(s->decoder.wte), WZ_TYPE_F32);
        // (4 + 2 * 4) * 16 = 3 * 64. n_out and n_in describe the matrix itself, so they hold for
        // bf8l too, where the stored dimensions are swapped.
        EXPECT_EQ(l.c_attn.n_out, 3 * 64);
        EXPECT_EQ(l.c_attn.n_in, 64);
        trf_free_model(s);
    }
}

TEST_F(TransformerParams, LoraOrder) {
    // Encoder layers first; per layer c_attn, c_proj, then per expert
    // c_fc and c_proj. The list runs from the newest to the oldest.
    sizes z;
    z.experts = 2;
    z.n_enc_layer = 2;
    trf_state* s = make(z.config(*find_family("t5")));
    ASSERT_TRUE(s);
    // Points into the model's own layers, so the entries are valid only until trf_free_model.
    std::vector<const matrix_param*> want;
    for (const layer_stack* st : {&s->encoder, &s->decoder})
        for (int i = 0; i < st->n_layer; i++) {
            const trf_layer& l = st->layers[i];
            want.push_back(&l.c_attn);
            want.push_back(&l.c_proj);
            for (int e = 0; e < 2; e++) {
                want.push_back(&l.experts[e].c_fc);
                want.push_back(&l.experts[e].c_proj);
            }
        }
    ASSERT_EQ(s->n_lora_matrices, (int)want.size());
    // The kinds for one layer, repeating every six matrices: two for attention and two for each of
    // two experts. Changing z.experts above means changing this array and the 6 below.
    const int kinds[] = {LORA_KIND_QKV, LORA_KIND_ATTN_PROJ, LORA_KIND_MLP_FC, LORA_KIND_MLP_PROJ,
                         LORA_KIND_MLP_FC, LORA_KIND_MLP_PROJ};
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(want[i]->lora_index, (int)i);
        EXPECT_EQ(want[i]->lora_kind, kinds[i % 6]);
    }
    size_t n = 0;
    // The list is circular with s->lora_matrices as its head, so the walk ends on returning there.
    // With four layers of six matrices, the first link is want[23] and the last is want[0].
    for (list_link* l = s->lora_matrices.next; l != &s->lora_matrices; l = l->next, n++)
        EXPECT_EQ(matrix_param_from_link(l), want[want.size() - 1 - n]);
    EXPECT_EQ(n, want.size());
    // Cross-attention matrices take no LoRA: index -1 and kind 0 mark a matrix outside the list.
    EXPECT_EQ(s->decoder.layers[0].cross_q.lora_index, -1);
    EXPECT_EQ(s->decoder.layers[0].cross_q.lora_kind, 0);
    trf_free_model(s);
}

// ---- Position tables ----

TEST(TransformerTables, RotaryInterleavedAndHalves) {
    const int d_key = 16, n_ctx = 50;
    const float base = 10000.0f, scale = 2.0f;
    for (const int d_rotary : {16, 8, 4}) {
        for (const bool neox : {false, true}) {
            SCOPED_TRACE(testing::Message() << "d_rotary " << d_rotary << " neox " << neox);
            std::vector<float> t = trf_rotary_table(d_key, d_rotary, neox, base, scale, n_ctx);
            const int half = d_rotary / 2;
            // The neox layout stores just the rotated part, cosines in the first half and sines in
            // the second. The interleaved layout covers the whole key with cosine and sine side by
            // side.
            const int width = neox ? d_rotary : d_key;
            ASSERT_EQ(trf_rotary_table_width(d_key, d_rotary, neox), width);
            ASSERT_EQ(t.size(), (size_t)width * n_ctx);
            for (int p = 0; p < n_ctx; p++)
                for (int k = 0; k < width / 2; k++) {
                    // With d_rotary 8 and k = 2, the base term is 10000^(2/4) = 100, doubled by
                    // scale, so f is 0.005 and position 10 turns by 0.05. Pairs from half upwards
                    // get frequency 0, hence angle 0.
                    const double f = k < half ? 1.0 / (std::pow(base, (double)k / half) * scale) : 0;
                    const double a = p * f;
                    const float c = neox ? t[p * width + k] : t[p * width + 2 * k];
                    const float s = neox ? t[p * width + half + k] : t[p * width + 2 * k + 1];
                    // The tolerance grows with the angle, because the rounding error of a float
                    // angle grows with its size.
                    EXPECT_NEAR(c, std::cos(a), 2e-5 * (1 + a));
                    EXPECT_NEAR(s, std::sin(a), 2e-5 * (1 + a));
                }
        }
    }
    // Unrotated pairs of the interleaved layout hold cos 1, sin 0.
    std::vector<float> t = trf_rotary_table(8, 4, false, 10000.0f, 1.0f, 3);
    // Row 2 of a table 8 wide. With d_rotary 4, pairs 0 and 1 rotate, so columns 4 and 5 are the
    // first unrotated pair.
    EXPECT_EQ(t[2 * 8 + 4], 1.0f);
    EXPECT_EQ(t[2 * 8 + 5], 0.0f);
    EXPECT_EQ(t[2 * 8 + 7], 0.0f);
}

TEST(TransformerTables, BiasTableGeometry) {
    // n_ctx 1024: center 1152, rows of 2176 columns.
    EXPECT_EQ(trf_pos_bias_center(1024), 1152);
    EXPECT_EQ(trf_pos_bias_width(1024), 2176);
    // Every slice the evaluation takes stays inside the table, also when
    // n_ctx is not a multiple of 8.
    for (const int n_ctx : {1, 7, 9, 100, 1007, 1024, 1025}) {
        const int c = trf_pos_bias_center(n_ctx), wb = trf_pos_bias_width(n_ctx);
        // Small widths and offsets are tried one by one and larger ones in strides of 37 and 29;
        // odd strides keep changing the remainder modulo 8, on which the rounding depends.
        for (int w = 1; w <= n_ctx; w += (w < 20 ? 1 : 37))
            for (int p = 0; p + w <= n_ctx; p += (p < 20 ? 1 : 29)) {
                // w1 rounds down and w2 rounds up to multiples of 8. For w = 7 and p = 0 they are
                // 128 and 8, so the slice runs from column c - 128 to c + 8.
                const int w1 = (w + 128) & ~7, w2 = (p + w + 7) & ~7;
                ASSERT_GE(c - w1 - p, 0) << n_ctx << " " << w << " " << p;
                ASSERT_LE(c - p + w2, wb) << n_ctx << " " << w << " " << p;
            }
    }
}

TEST(TransformerTables, SlidingWindowAndAlibi) {
    const float inf = std::numeric_limits<float>::infinity();
    const int n_ctx = 100, H = 3, window = 10;
    const int c = trf_pos_bias_center(n_ctx), wb = trf_pos_bias_width(n_ctx);
    std::vector<float> sw = trf_sliding_window_table(n_ctx, H, window);
    ASSERT_EQ(sw.size(), (size_t)wb * H);
    for (int h = 0; h < H; h++)
        for (int x = 0; x < wb; x++) {
            const int d = x - c;  // key minus query
            // Zero leaves a score alone and -inf removes the key. A window of 10 admits d from -9
            // to 0: the query's own position and the nine before it, the same for every head.
            EXPECT_EQ(sw[h * wb + x], (d <= 0 && d > -window) ? 0.0f : -inf) << x;
        }
    // ALiBi slopes for 12 heads: P = 8, m = 2^-1, then m^j sqrt(m).
    std::vector<double> slopes = trf_alibi_slopes(12);
    const double m = 0.5;
    for (int h = 0; h < 8; h++) EXPECT_DOUBLE_EQ(slopes[h], std::pow(m, h + 1));
    // The four extra heads get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5, which fall between the slopes of
    // the first eight.
    for (int j = 0; j < 4; j++) EXPECT_DOUBLE_EQ(slopes[8 + j], std::pow(m, j) * std::sqrt(m));
    std::vector<float> al = trf_alibi_table(n_ctx, 12);
    for (int h = 0; h < 12; h++)
        for (int x = 0; x < wb; x++) {
            // A key three positions back costs head 0 -3 * 0.5 = -1.5, and later keys are masked.
            // The slope is cast to float before multiplying because the comparison is exact; a
            // product taken in double could differ in the last bit.
            const float want = x <= c ? (float)(x - c) * (float)slopes[h] : -inf;
            EXPECT_EQ(al[h * wb + x], want);
        }
}

TEST_F(TransformerParams, TablesOnTheStack) {
    sizes z;
    trf_state* s = make(z.config(*find_family("bloom")));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->decoder.pos_bias_center, trf_pos_bias_center(z.n_ctx));
    EXPECT_EQ(wz_tensor_get_dim(s->decoder.pos_bias, 0), trf_pos_bias_width(z.n_ctx));
    // Heads are on dimension 2 of the tensor, which matches the flat table's order of one full row
    // of columns per head.
    EXPECT_EQ(wz_tensor_get_dim(s->decoder.pos_bias, 2), z.H);
    std::vector<float> want = trf_alibi_table(z.n_ctx, z.H);
    float* got = (float*)wz_tensor_get_ptr(s->decoder.pos_bias);
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << i;
    trf_free_model(s);

    // gptneox: halves of a quarter of each head.
    s = make(z.config(*find_family("gptneox")));
    ASSERT_TRUE(s);
    // A quarter of the 16-wide head is 4, and the halves layout stores nothing for the rest. An
    // interleaved table would be 16 wide.
    EXPECT_EQ(wz_tensor_get_dim(s->decoder.rot_pos_embed, 0), 4);
    EXPECT_EQ(wz_tensor_get_dim(s->decoder.rot_pos_embed, 1), z.n_ctx);
    trf_free_model(s);

    // mistral with a window: rotary table and window table.
    json_value config = json_parse(
        R"({"type":"mistral","d_model":64,"n_layer":1,"d_key":16,"n_ctx":60,"sliding_window":20,"vocab_size":50,"param_type":"f32"})");
    std::string error;
    s = trf_new_model(ctx, cpu, config, &error);
    json_free(config);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(wz_tensor_get_dim(s->decoder.rot_pos_embed, 0), 16);
    // The config sets no n_head, so the 4 heads here come from d_model / d_key = 64 / 16.
    want = trf_sliding_window_table(60, 4, 20);
    got = (float*)wz_tensor_get_ptr(s->decoder.pos_bias);
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << i;
    trf_free_model(s);
}

}  // namespace

