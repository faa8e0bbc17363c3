// Layer-stack parameters: creation, names, element types, the position tables
// computed at load, the transformations after loading, and freeing.
#include <cmath>
#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <limits>

#include "transformer.h"

namespace {

// Start value of the bias tables: a column that the loops below do not overwrite keeps minus
// infinity.
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Adding 7 and clearing the low three bits gives the next multiple of 8: 13 becomes 20, then 16,
// while 16 becomes 23, then 16 again.
int round_up8(int n) { return (n + 7) & ~7; }

// The length test comes first, so that s + n - m cannot point in front of a string shorter than
// the suffix.
bool ends_with(const char* s, const char* suffix) {
    const size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// A zero-filled vector or bias of n elements of param_type on the compute
// device, registered under the formatted name.
void new_vector(trf_state* s, wz_tensor** slot, int64_t n, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void new_vector(trf_state* s, wz_tensor** slot, int64_t n, const char* format, ...) {
    char name[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(name, sizeof name, format, ap);
    va_end(ap);
    *slot = wz_new_tensor_1d(s->device, s->param_type, n);
    // Registration takes the address of the slot, which lies inside a layer or stack struct, so
    // the slot is filled first. The name is already formatted and goes in as a plain string.
    wz_new_param_str(&s->param_list, slot, name);
}

// Moves a host table of (n0, n1, n2) floats to the compute device in
// param_type.
wz_tensor* table_to_device(const trf_state* s, const std::vector<float>& table, int64_t n0,
                           int64_t n1, int64_t n2) {
    // The tensor starts on the CPU device because the copy below needs a pointer to host memory.
    // The copy is sized by the vector, so the table must hold exactly n0 * n1 * n2 floats.
    wz_tensor* t = wz_new_tensor_3d(s->cpu_device, WZ_TYPE_F32, n0, n1, n2);
    memcpy(wz_tensor_get_ptr(t), table.data(), table.size() * sizeof(float));
    t = wz_tensor_to_device(t, s->device);
    return wz_convert(t, s->param_type);
}

// Replaces the tensor by its strided form and sets the flag that sends trf_matmul to the strided
// product. To be applied once per matrix: nothing here checks whether the flag is already set.
void make_strided(matrix_param* mp) {
    const int block = trf_strided_block(wz_tensor_get_dim(mp->tensor, 0));
    mp->tensor = wz_convert_mat_strided(mp->tensor, block);
    mp->strided = 1;
}

}  // namespace

// The element type depends on the name as well as on the quantization, so renaming a matrix can
// change how it is stored. The name is therefore formatted before the type is chosen.
void trf_new_matrix_param(trf_state* s, matrix_param* mp, int n_out, int n_in, int lora_kind,
                          const char* name_format, ...) {
    char name[1024];
    va_list ap;
    va_start(ap, name_format);
    vsnprintf(name, sizeof name, name_format, ap);
    va_end(ap);

    int type = s->param_type;
    // With 4-bit or 3-bit quantization this one matrix is kept in BF8. The MoE gate, recognised by
    // the end of its name, keeps param_type under every quantization.
    if ((s->quantize_type == QUANTIZE_BF4 || s->quantize_type == QUANTIZE_BF3) &&
        strcmp(name, "proj_f/w") == 0) {
        type = WZ_TYPE_BF8;
    } else if (!ends_with(name, "mlp_moe_gate/w")) {
        switch (s->quantize_type) {
        case QUANTIZE_BF8: type = WZ_TYPE_BF8; break;
        case QUANTIZE_BF4: type = WZ_TYPE_BF4; break;
        case QUANTIZE_BF3: type = WZ_TYPE_BF3; break;
        case QUANTIZE_BF8L: type = use_cuda ? WZ_TYPE_BF8L_GPU : WZ_TYPE_BF8L_CPU; break;
        default: break;
        }
    }

    *mp = matrix_param{};
    mp->n_out = n_out;
    mp->n_in = n_in;
    // -1 means that the matrix takes no LoRA correction: trf_matmul_lora then falls back to the
    // plain product.
    mp->lora_index = -1;
    // The BF8L types are stored transposed, with n_in as the first dimension. trf_matmul tests for
    // the same two types and sets its transpose flags to match, so both places must change
    // together.
    if (type == WZ_TYPE_BF8L_GPU || type == WZ_TYPE_BF8L_CPU)
        mp->tensor = wz_new_tensor_2d(s->device, type, n_in, n_out);
    else
        mp->tensor = wz_new_tensor_2d(s->device, type, n_out, n_in);
    mp->param = wz_new_param_str(&s->param_list, &mp->tensor, name);
    if (lora_kind != 0) {
        // The index is the matrix's rank in creation order, and stream_lora uses it to pick the
        // adapter's entry. Reordering the calls that pass a nonzero lora_kind would pair
        // corrections with the wrong matrices.
        mp->lora_index = s->n_lora_matrices++;
        mp->lora_kind = lora_kind;
        list_insert_front(&s->lora_matrices, &mp->lora_link);
    }
}

// ---- Position tables ----

int trf_rotary_table_width(int d_key, int d_rotary, bool neox) {
    // The neox form covers just the rotated part, the other form the whole key: with d_key 64 and
    // d_rotary 32 the widths are 32 and 64.
    return neox ? 2 * (d_rotary / 2) : d_key;
}

// Builds one row per position p, holding the cosine and sine of p * freq[k] for each pair k. With
// base 10000, scale 1 and d_rotary 4, half is 2 and the frequencies are 1 and 0.01, so position 3
// has the angles 3 and 0.03.
std::vector<float> trf_rotary_table(int d_key, int d_rotary, bool neox, float base, float scale,
                                    int n_ctx) {
    const int half = d_rotary / 2;
    const int width = trf_rotary_table_width(d_key, d_rotary, neox);
    // Pairs past the rotated part keep frequency 0. Their angle is 0 at every position, which
    // gives cosine 1 and sine 0, a rotation that changes nothing.
    std::vector<float> freq(width / 2, 0.0f);
    // The second bound keeps the writes inside freq when d_rotary is larger than the table width.
    // With d_rotary 0 the loop does not run, so there is no division by half.
    for (int k = 0; k < half && k < width / 2; k++) {
        const float e = (float)k / (float)half;
        freq[k] = (float)(1.0 / (std::pow((double)base, (double)e) * (double)scale));
    }
    std::vector<float> table((size_t)width * n_ctx);
    for (int p = 0; p < n_ctx; p++) {
        float* row = table.data() + (size_t)p * width;
        for (int k = 0; k < width / 2; k++) {
            const float a = (float)p * freq[k];
            if (neox) {
                // Cosines fill the first half of the row and sines the second: c0 c1 s0 s1 for a
                // width of 4. The other branch interleaves them as c0 s0 c1 s1.
                row[k] = std::cos(a);
                row[half + k] = std::sin(a);
            } else {
                row[2 * k] = std::cos(a);
                row[2 * k + 1] = std::sin(a);
            }
        }
    }
    return table;
}

// The center is placed after roundup8(n_ctx) + 128 columns so that the
// slice a query block takes in front of its position never starts before
// the table, whatever n_ctx modulo 8 is.
int trf_pos_bias_center(int n_ctx) { return round_up8(n_ctx) + 128; }

// Leaves round_up8(n_ctx) columns from the center on. For n_ctx 100 the center is 104 + 128 = 232
// and the width 336, so the last column is 103 places after the center.
int trf_pos_bias_width(int n_ctx) { return round_up8(n_ctx) + trf_pos_bias_center(n_ctx); }

std::vector<float> trf_sliding_window_table(int n_ctx, int n_head, int window) {
    const int c = trf_pos_bias_center(n_ctx), wb = trf_pos_bias_width(n_ctx);
    std::vector<float> table((size_t)wb * n_head, NEG_INF);
    // Every head gets the same row: zeros in the window columns that end at the center, minus
    // infinity elsewhere. With center 232 and window 4 these are columns 229 to 232. The test on x
    // matters when the window reaches past the first column.
    for (int h = 0; h < n_head; h++)
        for (int x = c - window + 1; x <= c; x++)
            if (x >= 0) table[(size_t)h * wb + x] = 0.0f;
    return table;
}

// Slopes form a geometric series over the largest power of two p that fits in n_head; the
// remaining heads take values halfway, in exponent, between the terms. For 12 heads p is 8 and m
// is 0.5: heads 0 to 7 get 1/2 down to 1/256, and heads 8 to 11 get about 0.707, 0.354, 0.177 and
// 0.088.
std::vector<double> trf_alibi_slopes(int n_head) {
    int p = 1;
    while (p * 2 <= n_head) p *= 2;
    const double m = std::pow(2.0, -8.0 / p);
    std::vector<double> slopes(n_head);
    for (int h = 0; h < n_head; h++)
        slopes[h] = h < p ? std::pow(m, h + 1) : std::pow(m, h - p) * std::sqrt(m);
    return slopes;
}

std::vector<float> trf_alibi_table(int n_ctx, int n_head) {
    const int c = trf_pos_bias_center(n_ctx), wb = trf_pos_bias_width(n_ctx);
    const std::vector<double> slopes = trf_alibi_slopes(n_head);
    std::vector<float> table((size_t)wb * n_head, NEG_INF);
    for (int h = 0; h < n_head; h++) {
        const float slope = (float)slopes[h];
        // The bias is 0 at the center and falls by one slope per column to its left: three columns
        // before it, a slope of 0.5 gives -1.5. Columns after the center stay at minus infinity.
        for (int x = 0; x <= c; x++) table[(size_t)h * wb + x] = (float)(x - c) * slope;
    }
    return table;
}

// ---- Stacks ----

namespace {

// stack->n_ctx must already be set, and the table must have been built for that same n_ctx and
// head count, since the shape is computed again here. The result is not registered as a parameter.
void new_bias_table(trf_state* s, layer_stack* stack, const std::vector<float>& table) {
    stack->pos_bias_center = trf_pos_bias_center(stack->n_ctx);
    stack->pos_bias =
        table_to_device(s, table, trf_pos_bias_width(stack->n_ctx), 1, s->n_head);
}

void new_attention_layer(trf_state* s, layer_stack* stack, trf_layer* layer, const char* ln) {
    const int H = s->n_head, K = s->n_head_kv, D = s->d_key, V = s->d_value, dm = s->d_model;
    const int F = s->d_inner;
    // Gated activations need two outputs per inner unit: trf_mlp splits the product into two
    // halves of d_inner, a gate and a value. The output projection therefore still takes F inputs.
    const int F2 =
        (s->activation == ACTIVATION_GEGLU || s->activation == ACTIVATION_SWIGLU) ? 2 * F : F;
    const bool bias = s->linear_bias;

    if (stack->cross_attention) {
        new_vector(s, &layer->ln_0_g, dm, "%s/ln_0/g", ln);
        new_vector(s, &layer->ln_0_b, dm, "%s/ln_0/b", ln);
        trf_new_matrix_param(s, &layer->cross_q, H * D, dm, 0, "%s/cross_attn/q_attn/w", ln);
        if (bias) new_vector(s, &layer->cross_q_b, H * D, "%s/cross_attn/q_attn/b", ln);
        trf_new_matrix_param(s, &layer->cross_kv, 2 * H * D, dm, 0, "%s/cross_attn/kv_attn/w",
                             ln);
        if (bias) new_vector(s, &layer->cross_kv_b, 2 * H * D, "%s/cross_attn/kv_attn/b", ln);
        trf_new_matrix_param(s, &layer->cross_proj, dm, H * V, 0, "%s/cross_attn/c_proj/w", ln);
        if (bias) new_vector(s, &layer->cross_proj_b, dm, "%s/cross_attn/c_proj/b", ln);
    }
    new_vector(s, &layer->ln_1_g, dm, "%s/ln_1/g", ln);
    if (s->norm_bias) new_vector(s, &layer->ln_1_b, dm, "%s/ln_1/b", ln);
    // One matrix yields the queries of all H heads and the keys and values of K heads. With H 8, K
    // 2 and D 64 that is (8 + 4) * 64 = 768 outputs; with K equal to H it is 3 * H * D.
    trf_new_matrix_param(s, &layer->c_attn, (H + 2 * K) * D, dm, LORA_KIND_QKV, "%s/attn/c_attn/w",
                         ln);
    if (bias) new_vector(s, &layer->c_attn_b, (H + 2 * K) * D, "%s/attn/c_attn/b", ln);
    trf_new_matrix_param(s, &layer->c_proj, dm, H * V, LORA_KIND_ATTN_PROJ, "%s/attn/c_proj/w",
                         ln);
    if (bias) new_vector(s, &layer->c_proj_b, dm, "%s/attn/c_proj/b", ln);
    // A layer in this mode has no second norm; its ln_2 slots stay null from the zeroed
    // allocation.
    if (!s->parallel_gptj) {
        new_vector(s, &layer->ln_2_g, dm, "%s/ln_2/g", ln);
        if (s->norm_bias) new_vector(s, &layer->ln_2_b, dm, "%s/ln_2/b", ln);
    }
    const int n_experts = s->n_mlp_experts;
    if (n_experts > 1)
        trf_new_matrix_param(s, &layer->moe_gate, n_experts, dm, 0, "%s/mlp_moe_gate/w", ln);
    layer->experts = (mlp_expert*)wz_mallocz(sizeof(mlp_expert) * n_experts);
    for (int e = 0; e < n_experts; e++) {
        // A single expert has no number in its names: layer h0 then has h0/mlp/c_fc/w, whereas
        // expert 1 of several has h0/mlp1/c_fc/w.
        char mlp[16] = "";
        if (n_experts > 1) snprintf(mlp, sizeof mlp, "%d", e);
        mlp_expert* ex = &layer->experts[e];
        trf_new_matrix_param(s, &ex->c_fc, F2, dm, LORA_KIND_MLP_FC, "%s/mlp%s/c_fc/w", ln, mlp);
        if (bias) new_vector(s, &ex->c_fc_b, F2, "%s/mlp%s/c_fc/b", ln, mlp);
        trf_new_matrix_param(s, &ex->c_proj, dm, F, LORA_KIND_MLP_PROJ, "%s/mlp%s/c_proj/w", ln,
                             mlp);
        if (bias) new_vector(s, &ex->c_proj_b, dm, "%s/mlp%s/c_proj/b", ln, mlp);
    }
}

// These names use dots instead of slashes, and no matrix here asks for a LoRA index. The
// feed-forward pair widens from dm to F and back.
void new_rwkv_layer(trf_state* s, rwkv_layer* l, const char* ln) {
    const int dm = s->d_model, F = s->d_inner;
    new_vector(s, &l->ln1_w, dm, "%s.ln1.weight", ln);
    new_vector(s, &l->ln1_b, dm, "%s.ln1.bias", ln);
    new_vector(s, &l->att_time_mix_k, dm, "%s.att.time_mix_k", ln);
    new_vector(s, &l->att_time_mix_v, dm, "%s.att.time_mix_v", ln);
    new_vector(s, &l->att_time_mix_r, dm, "%s.att.time_mix_r", ln);
    new_vector(s, &l->att_time_decay, dm, "%s.att.time_decay", ln);
    new_vector(s, &l->att_time_first, dm, "%s.att.time_first", ln);
    trf_new_matrix_param(s, &l->att_key, dm, dm, 0, "%s.att.key.weight", ln);
    trf_new_matrix_param(s, &l->att_value, dm, dm, 0, "%s.att.value.weight", ln);
    trf_new_matrix_param(s, &l->att_receptance, dm, dm, 0, "%s.att.receptance.weight", ln);
    trf_new_matrix_param(s, &l->att_output, dm, dm, 0, "%s.att.output.weight", ln);
    new_vector(s, &l->ln2_w, dm, "%s.ln2.weight", ln);
    new_vector(s, &l->ln2_b, dm, "%s.ln2.bias", ln);
    new_vector(s, &l->ffn_time_mix_k, dm, "%s.ffn.time_mix_k", ln);
    new_vector(s, &l->ffn_time_mix_r, dm, "%s.ffn.time_mix_r", ln);
    trf_new_matrix_param(s, &l->ffn_key, F, dm, 0, "%s.ffn.key.weight", ln);
    trf_new_matrix_param(s, &l->ffn_value, dm, F, 0, "%s.ffn.value.weight", ln);
    trf_new_matrix_param(s, &l->ffn_receptance, dm, dm, 0, "%s.ffn.receptance.weight", ln);
}

// The seven matrices of an RWKV layer.
template <typename F>
void for_rwkv_matrices(rwkv_layer* l, F f) {
    // Strided conversion, listing and freeing all walk this list, so a matrix added to
    // new_rwkv_layer has to be added here too or all three will miss it.
    f(&l->att_key);
    f(&l->att_value);
    f(&l->att_receptance);
    f(&l->att_output);
    f(&l->ffn_key);
    f(&l->ffn_value);
    f(&l->ffn_receptance);
}

// The matrices of an attention layer, the MoE gate excluded.
template <typename F>
void for_layer_matrices(const layer_stack* stack, int n_experts, trf_layer* l, F f) {
    if (stack->cross_attention) {
        f(&l->cross_q);
        f(&l->cross_kv);
        f(&l->cross_proj);
    }
    f(&l->c_attn);
    f(&l->c_proj);
    // A zeroed layer whose experts have not been allocated is skipped here instead of being read
    // through a null pointer.
    if (l->experts)
        for (int e = 0; e < n_experts; e++) {
            f(&l->experts[e].c_fc);
            f(&l->experts[e].c_proj);
        }
}

}  // namespace

// Reads n_layer, pos_type and has_token_embed from the stack, so the caller sets them first. The
// three fields assigned at the top come before any creation because the helpers read them back
// from the stack.
void trf_new_layer_stack_params(trf_state* s, layer_stack* stack, int causal, int cross_attention,
                                int n_ctx, const char* prefix) {
    stack->causal = causal;
    stack->cross_attention = cross_attention;
    stack->n_ctx = n_ctx;
    const int dm = s->d_model;

    if (s->model == MODEL_RWKV) {
        stack->rwkv_layers = (rwkv_layer*)wz_mallocz(sizeof(rwkv_layer) * stack->n_layer);
        for (int i = 0; i < stack->n_layer; i++) {
            char ln[64];
            snprintf(ln, sizeof ln, "blocks.%d", i);
            new_rwkv_layer(s, &stack->rwkv_layers[i], ln);
        }
    } else {
        // Zeroed memory leaves the slots of optional tensors null. The addresses of slots inside
        // this block are handed to the parameter list, so the array must not be reallocated
        // afterwards.
        stack->layers = (trf_layer*)wz_mallocz(sizeof(trf_layer) * stack->n_layer);
        for (int i = 0; i < stack->n_layer; i++) {
            char ln[64];
            // The prefix is joined without a separator, so it has to bring its own: "enc/" gives
            // enc/h0 and an empty prefix gives h0.
            snprintf(ln, sizeof ln, "%sh%d", prefix, i);
            new_attention_layer(s, stack, &stack->layers[i], ln);
        }
    }

    new_vector(s, &stack->ln_f_g, dm, "%sln_f/g", prefix);
    if (s->norm_bias) new_vector(s, &stack->ln_f_b, dm, "%sln_f/b", prefix);
    // With shared embeddings a non-causal stack creates no table of its own. The table holds one
    // column of dm values per token and is created on the CPU device, unlike the other parameters
    // of the stack.
    if (stack->has_token_embed && (causal || !s->shared_embed)) {
        stack->wte = wz_new_tensor_2d(s->cpu_device, s->param_type, dm, s->vocab_size);
        wz_new_param(&s->param_list, &stack->wte, "%swte", prefix);
    }
    if (s->has_ln_emb) {
        new_vector(s, &stack->ln_emb_g, dm, "%sln_emb/g", prefix);
        new_vector(s, &stack->ln_emb_b, dm, "%sln_emb/b", prefix);
    }
    switch (stack->pos_type) {
    case POS_TYPE_LEARNED:
        if (causal || !s->shared_embed) {
            stack->wpe = wz_new_tensor_2d(s->device, s->param_type, dm, n_ctx);
            wz_new_param(&s->param_list, &stack->wpe, "%swpe", prefix);
        }
        break;
    case POS_TYPE_ROTARY:
        // Odd sizes are refused by the configuration reader.
        ZQ_ASSERT((s->d_key % 2) == 0);
        // Either the table is a named parameter, d_key wide, or it is computed here and left out
        // of the parameter list. The computed one may be narrower in the neox form.
        if (s->rotary_embed) {
            stack->rot_pos_embed = wz_new_tensor_2d(s->device, s->param_type, s->d_key, n_ctx);
            wz_new_param(&s->param_list, &stack->rot_pos_embed, "%srotary_embed", prefix);
        } else {
            ZQ_ASSERT((s->d_rotary % 2) == 0);
            const int width = trf_rotary_table_width(s->d_key, s->d_rotary, s->rotary_neox);
            stack->rot_pos_embed = table_to_device(
                s,
                trf_rotary_table(s->d_key, s->d_rotary, s->rotary_neox, s->rotary_base,
                                 s->rotary_scale, n_ctx),
                width, n_ctx, 1);
        }
        // The window mask is built for rotary positions only; the other position kinds do not look
        // at sliding_window here.
        if (s->sliding_window > 0)
            new_bias_table(s, stack, trf_sliding_window_table(n_ctx, s->n_head, s->sliding_window));
        break;
    case POS_TYPE_ALIBI:
        new_bias_table(s, stack, trf_alibi_table(n_ctx, s->n_head));
        break;
    case POS_TYPE_T5: {
        // One value per head and bucket, registered as a parameter and not computed like the ALiBi
        // table.
        stack->rel_bias = wz_new_tensor_2d(s->device, s->param_type, s->n_head, s->n_rel_buckets);
        wz_new_param(&s->param_list, &stack->rel_bias, "%srel_bias", prefix);
        break;
    }
    case POS_TYPE_NONE:
        break;
    default:
        // The negated string literal is false, so this assertion fails whenever it is reached.
        ZQ_ASSERT(!"unknown position kind");
    }
}

// To be called once, after the weights are loaded, because it overwrites them with transformed
// values.
void trf_finish_layer_stack(trf_state* s, layer_stack* stack) {
    if (s->model == MODEL_RWKV) {
        for (int i = 0; i < stack->n_layer; i++) {
            rwkv_layer* l = &stack->rwkv_layers[i];
            // Replaces the loaded value v by -exp(v), a negative rate: 0 becomes -1. A second pass
            // would turn that -1 into about -0.37.
            l->att_time_decay = wz_neg(wz_exp(l->att_time_decay));
            if (s->strided) for_rwkv_matrices(l, make_strided);
        }
        return;
    }
    if (!s->strided) return;
    for (int i = 0; i < stack->n_layer; i++)
        for_layer_matrices(stack, s->n_mlp_experts, &stack->layers[i], make_strided);
}

// Blocks of 64 are used when the size divides evenly, otherwise 32: 768 gives 64, 800 gives 32.
int trf_strided_block(int64_t n_out) { return n_out % 64 != 0 ? 32 : 64; }

// Appends to out, without clearing it, the same matrices that trf_finish_layer_stack converts, and
// nothing when strided storage is off. The pointers lead into the layer arrays and die with
// trf_free_layer_stack.
void trf_strided_matrices(trf_state* s, layer_stack* stack, std::vector<matrix_param*>* out) {
    if (!s->strided) return;
    auto add = [out](matrix_param* mp) { out->push_back(mp); };
    if (s->model == MODEL_RWKV) {
        for (int i = 0; i < stack->n_layer; i++) for_rwkv_matrices(&stack->rwkv_layers[i], add);
        return;
    }
    for (int i = 0; i < stack->n_layer; i++)
        for_layer_matrices(stack, s->n_mlp_experts, &stack->layers[i], add);
}

// The model and expert count must be those the stack was created with, since they decide which
// arrays are walked and how far. Pointers are cleared after freeing, so a second call finds no
// layers to walk.
void trf_free_layer_stack(int model, int n_mlp_experts, layer_stack* stack) {
    auto free_matrix = [](matrix_param* mp) {
        wz_free_tensor(mp->tensor);
        mp->tensor = nullptr;
    };
    if (model == MODEL_RWKV) {
        if (stack->rwkv_layers)
            for (int i = 0; i < stack->n_layer; i++)
                for_rwkv_matrices(&stack->rwkv_layers[i], free_matrix);
        wz_free(stack->rwkv_layers);
        stack->rwkv_layers = nullptr;
    } else if (stack->layers) {
        for (int i = 0; i < stack->n_layer; i++) {
            trf_layer* l = &stack->layers[i];
            for_layer_matrices(stack, n_mlp_experts, l, free_matrix);
            // for_layer_matrices leaves the gate out, so it is freed separately, under the same
            // condition that created it.
            if (n_mlp_experts > 1) free_matrix(&l->moe_gate);
            // The experts array goes last because the walk above still reads the matrices stored
            // in it.
            wz_free(l->experts);
            l->experts = nullptr;
        }
        wz_free(stack->layers);
        stack->layers = nullptr;
    }
    wz_free_tensor(stack->rot_pos_embed);
    stack->rot_pos_embed = nullptr;
    wz_free_tensor(stack->pos_bias);
    stack->pos_bias = nullptr;
}
