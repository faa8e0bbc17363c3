// sd: diffusion model file, CLIP text encoder and prompt encoding.
#include "sd.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "gpt2_tokenizer.h"
#include "json.h"
#include "sysutil.h"
#include "toolbox.h"
#include "unet.h"
#include "vae.h"

namespace {

// Load errors: one line on standard error, status 1.
[[noreturn]] void load_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Does not return, so callers go on as if the checked condition holds, and nothing is freed on the
// way out. The format must bring its own newline.
void load_fail(const char *fmt, ...) {
    // Output already buffered on stdout is written first, so the error line comes after it when
    // both streams go to the same place.
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

block_root *root_of(block *b) { return b->root; }

// A D x n x B tensor as (D/H) x n x H x B, heads third, for the attention.
wz_tensor *split_heads(wz_tensor *t, int n_head) {
    // The head size d is dim 0 divided by n_head, so the division must be exact. With D = 768 and
    // 12 heads, d = 64: 768 x 77 x 1 becomes 64 x 12 x 77 x 1, and the permutation swaps the
    // middle two into 64 x 77 x 12 x 1. clip_layer_apply undoes this with the same permutation.
    ZQ_ASSERT(wz_tensor_get_n_dims(t) == 3);
    ZQ_ASSERT(wz_tensor_get_dim(t, 0) % n_head == 0);
    const int64_t d = wz_tensor_get_dim(t, 0) / n_head;
    t = wz_reshape_4d(t, d, n_head, wz_tensor_get_dim(t, 1), wz_tensor_get_dim(t, 2));
    static const int perm[4] = {0, 2, 1, 3};
    return wz_permute(t, 4, perm);
}

// Reads an int key of the configuration in [lo, hi]; an error ends the load.
int config_int(json_value config, const char *key, int lo, int hi, const char *path) {
    int v = 0;
    json_value err = json_read_int(&v, config, key, lo, hi);
    if (json_is_error(err)) load_fail("%s: %s\n", path, json_error_message(err));
    return v;
}

// The network sizes: the released ones, or those of the small networks
// that the model maker records in its files ("unet_channels" and the keys
// that go with it).
void read_network_sizes(json_value config, int variant, const char *path, unet_dims *u,
                        vae_dims *v, clip_dims *c) {
    *c = clip_dims_for(variant);
    *u = unet_dims_for(variant, c->width);
    *v = vae_dims_default();
    // "unet_channels" alone decides: without it the variant's sizes stand and the other size keys
    // are not looked at. With it the keys below are read as a set, and only the position and
    // vocabulary counts keep their variant values.
    if (json_get_property(config, "unet_channels").kind == JSON_KIND_UNDEFINED) return;
    const int big = 1 << 14;
    u->model_channels = config_int(config, "unet_channels", 1, big, path);
    u->time_embed_dim = config_int(config, "unet_time_embed_dim", 1, big, path);
    u->context_dim = config_int(config, "context_dim", 1, big, path);
    // Zero is allowed here and means that head_dim takes the place of the head count in the check
    // below. The other divisors have a lower limit of 1, so no remainder below divides by zero.
    u->n_heads = config_int(config, "unet_heads", 0, big, path);
    u->head_dim = config_int(config, "unet_head_dim", 1, big, path);
    u->n_groups = config_int(config, "n_groups", 1, big, path);
    v->base_channels = config_int(config, "vae_channels", 1, big, path);
    v->n_groups = u->n_groups;
    // The encoder's output is the context the UNet attends to, so both widths come from the one
    // key and cannot disagree.
    c->width = u->context_dim;
    c->n_layers = config_int(config, "clip_layers", 0, 256, path);
    c->n_heads = config_int(config, "clip_heads", 1, big, path);
    // With unet_heads 8, 320 channels pass because 320 % 8 is 0. With unet_heads 0 and
    // unet_head_dim 64, the test is 320 % 64, which is 0 as well.
    const int heads_of = u->n_heads > 0 ? u->n_heads : u->head_dim;
    if (u->model_channels % u->n_groups != 0 || v->base_channels % u->n_groups != 0 ||
        u->model_channels % heads_of != 0 || c->width % c->n_heads != 0)
        load_fail("%s: network sizes that do not divide: channels by groups and heads, the "
                  "context width by the text encoder's heads\n",
                  path);
}

}  // namespace

// Anything other than SD_VARIANT_SD2 gets the "sd" sizes. The width must divide by the head count,
// as split_heads asserts: 768 / 12 and 1024 / 16 both give 64.
clip_dims clip_dims_for(int variant) {
    clip_dims d;
    d.width = variant == SD_VARIANT_SD2 ? 1024 : 768;
    d.n_layers = variant == SD_VARIANT_SD2 ? 23 : 12;
    d.n_heads = variant == SD_VARIANT_SD2 ? 16 : 12;
    d.n_positions = CLIP_N_POSITIONS;
    d.n_vocab = CLIP_N_VOCAB;
    return d;
}

// ---------------------------------------------------------------------------
// CLIP text encoder.

block *clip_layer_new(block *parent, const char *name, int width, int n_heads) {
    // The child names are parts of the tensor names in the model file. sd_load_params looks
    // parameters up by name, so renaming a child makes existing files fail to load.
    auto *l = static_cast<clip_layer_block *>(
        block_new(parent, name, sizeof(clip_layer_block), clip_layer_apply, nullptr));
    l->q_proj = linear_new(l, "self_attn.q_proj", width, width);
    l->v_proj = linear_new(l, "self_attn.v_proj", width, width);
    l->k_proj = linear_new(l, "self_attn.k_proj", width, width);
    l->out_proj = linear_new(l, "self_attn.out_proj", width, width);
    l->layer_norm1 = layer_norm_new(l, "layer_norm1", width);
    l->fc1 = linear_new(l, "mlp.fc1", width, 4 * width);
    l->fc2 = linear_new(l, "mlp.fc2", 4 * width, width);
    l->layer_norm2 = layer_norm_new(l, "layer_norm2", width);
    l->n_head = n_heads;
    // Scaled dot-product attention divides by the square root of the head size, not of the full
    // width: 768 / 12 = 64 gives a scale of 1 / 8 = 0.125.
    l->scale = static_cast<float>(1.0 / sqrt(static_cast<double>(width) / n_heads));
    return l;
}

// A pre-norm transformer layer: attention and then the two-layer perceptron each work on a
// normalised copy of x, and their result is added back to x. Operations consume their arguments,
// so a tensor that is needed again goes in as a duplicate handle and its last use passes the
// handle itself.
wz_tensor *clip_layer_apply(block *b, wz_tensor *x) {
    auto *l = static_cast<clip_layer_block *>(b);
    // The sizes are read up front because x is consumed and replaced further down, while the
    // reshape after the attention still needs them.
    const int64_t width = wz_tensor_get_dim(x, 0), n = wz_tensor_get_dim(x, 1),
                  batch = wz_tensor_get_dim(x, 2);
    wz_tensor *h = block_apply(l->layer_norm1, wz_dup_tensor(x));
    wz_tensor *q = block_apply(l->q_proj, wz_dup_tensor(h));
    wz_tensor *k = block_apply(l->k_proj, wz_dup_tensor(h));
    wz_tensor *v = block_apply(l->v_proj, h);
    auto **items = static_cast<wz_tensor **>(wz_malloc(4 * sizeof(wz_tensor *)));
    items[0] = split_heads(q, l->n_head);
    items[1] = split_heads(k, l->n_head);
    items[2] = split_heads(v, l->n_head);
    items[3] = nullptr;
    wz_tensor *a = wz_fused_attention(items, 1, l->scale, 3);  // causal, heads third
    wz_free(items);
    // Swapping dimensions 1 and 2 is its own inverse, so this brings the heads back beside their
    // elements. Only then does the reshape join d and H into one width; without the swap it would
    // mix values of different positions.
    static const int perm[4] = {0, 2, 1, 3};
    a = wz_permute(a, 4, perm);
    ZQ_ASSERT(wz_tensor_get_n_dims(a) == 4);
    a = wz_reshape_3d(a, width, n, batch);
    x = wz_add(x, block_apply(l->out_proj, a));
    wz_tensor *m = block_apply(l->fc1, block_apply(l->layer_norm2, wz_dup_tensor(x)));
    // The activation belongs to the trained weights: "sd2" uses GELU, and "sd" the approximation x
    // * sigmoid(1.702 x). Swapping them raises no error but changes the embeddings.
    m = root_of(b)->variant == SD_VARIANT_SD2 ? wz_gelu(m) : wz_swish(m, 1.702f);
    return wz_add(x, block_apply(l->fc2, m));
}

// Builds the encoder and registers its parameters under the given name. The block's apply function
// is clip_embeddings_apply, which runs the whole encoder and not just the embeddings.
block *clip_text_model_new(block *parent, const char *name, int width, int n_layers, int n_heads,
                           int n_positions, int n_vocab) {
    auto *c = static_cast<clip_text_model_block *>(
        block_new(parent, name, sizeof(clip_text_model_block), clip_embeddings_apply, nullptr));
    block_root *root = root_of(c);
    // Registered although clip_embeddings_apply makes its own positions: a file that carries this
    // tensor would otherwise stop sd_load_params with an unknown name.
    c->position_ids = wz_new_tensor_2d(root->device, root->param_type, n_positions, 1);
    block_add_param(c, &c->position_ids, "embeddings.position_ids");
    // Both embedding tables are linear blocks used only for their weights. Each weight has the
    // width as dimension 0, so one column is the vector of one token or position.
    c->token_embedding = linear_new_ex(c, "embeddings.token_embedding", n_vocab, width, 0);
    c->position_embedding = linear_new_ex(c, "embeddings.position_embedding", n_positions, width, 0);
    c->layers = sequential_new(c, "encoder.layers");
    for (int i = 0; i < n_layers; i++) clip_layer_new(c->layers, nullptr, width, n_heads);
    c->final_layer_norm = layer_norm_new(c, "final_layer_norm", width);
    return c;
}

wz_tensor *clip_embeddings_apply(block *b, wz_tensor *ids) {
    auto *c = static_cast<clip_text_model_block *>(b);
    block_root *root = root_of(b);
    // Both sizes are taken before the lookup consumes ids. n must not exceed the encoder's
    // n_positions, since position i selects column i of the position table.
    const int64_t n = wz_tensor_get_dim(ids, 0), batch = wz_tensor_get_dim(ids, 1);
    // The positions are written through a plain pointer, so the tensor is made on the CPU device
    // and moved only when filled. It is then repeated per batch entry: n = 77 and batch = 2 give
    // 154 indices, matching the flattened ids.
    wz_tensor *pos = wz_new_tensor_1d(root->cpu_device, WZ_TYPE_I32, n);
    auto *p = static_cast<int32_t *>(wz_tensor_get_ptr(pos));
    for (int64_t i = 0; i < n; i++) p[i] = static_cast<int32_t>(i);
    pos = wz_repeat_1d(wz_tensor_to_device(pos, root->device), batch);
    wz_tensor *tok_w = linear_get_weight(c->token_embedding);
    wz_tensor *pos_w = linear_get_weight(c->position_embedding);
    const int64_t width = wz_tensor_get_dim(tok_w, 0);
    // The lookup takes a flat list of indices, hence n * batch going in and the reshape to D x n x
    // B afterwards.
    wz_tensor *x = wz_get_col(tok_w, wz_reshape_1d(ids, n * batch));
    wz_tensor *y = wz_get_col(pos_w, wz_reshape_1d(pos, n * batch));
    x = wz_add(wz_reshape_3d(x, width, n, batch), wz_reshape_3d(y, width, n, batch));
    x = block_apply(c->layers, x);
    return block_apply(c->final_layer_norm, x);
}

// ---------------------------------------------------------------------------
// Prompts.

void sd_prompt_ids(const text_tokenizer *tok, int variant, const char *text,
                   int32_t ids[CLIP_N_POSITIONS]) {
    // Builds the sequence in a growing array, then checks and copies it. A null or empty text adds
    // nothing, leaving the start token, the end token and padding.
    u32_array a{};
    const uint32_t start = CLIP_START_ID;
    u32_array_append(&a, &start, 1);
    if (text && text[0]) tokenizer_encode(tok, &a, text, strlen(text));
    // The length counts the start token, so 76 means 75 text tokens. A text of 100 tokens gives
    // 101 entries, is cut to 76, and the end token makes 77 with no padding. A text of 3 tokens
    // gives 5 entries and 72 of padding. Cutting before the end token is added keeps that token in
    // the sequence.
    if (a.len > 75) a.len = 76;
    const uint32_t eos = static_cast<uint32_t>(tok->eos_id);
    u32_array_append(&a, &eos, 1);
    const uint32_t pad = variant == SD_VARIANT_SD2 ? 0 : eos;
    while (a.len < CLIP_N_POSITIONS) u32_array_append(&a, &pad, 1);
    for (int i = 0; i < CLIP_N_POSITIONS; i++) {
        // The ids become column indices into the token table, so they are checked before they
        // reach the lookup. The end id comes from the tokenizer and passes through the same check;
        // as an unsigned number, a negative one would be far too large and is refused.
        if (a.data[i] >= static_cast<uint32_t>(CLIP_N_VOCAB))
            load_fail("token id %u is outside the text encoder's vocabulary of %d tokens\n",
                      a.data[i], CLIP_N_VOCAB);
        ids[i] = static_cast<int32_t>(a.data[i]);
    }
    u32_array_free(&a);
}

// Needs m->tokenizer, which sd_load_model sets and sd_model_new leaves null. The ids are written
// on the CPU device first and then moved to the compute device for the encoder.
wz_tensor *sd_encode_prompt(sd_model *m, const char *text) {
    block_root *root = m->root;
    wz_tensor *ids = wz_new_tensor_2d(root->cpu_device, WZ_TYPE_I32, CLIP_N_POSITIONS, 1);
    sd_prompt_ids(m->tokenizer, root->variant, text,
                  static_cast<int32_t *>(wz_tensor_get_ptr(ids)));
    return block_apply(m->clip, wz_tensor_to_device(ids, root->device));
}

// ---------------------------------------------------------------------------
// Loading.

void sd_params_init(sd_params *p) {
    *p = sd_params{};
    // The assignment above zeroes the whole record, so latent_init, image and negative_prompt
    // start as null and strength as 0. With those values sd_sampler_new starts from normal noise.
    p->width = 512;
    p->height = 512;
    p->n_timesteps = 50;
    p->seed = 1;
    p->batch_size = 1;
    p->guidance_scale = 7.5f;
}

void sd_released_alphas_cumprod(float out[SD_N_TRAIN_TIMESTEPS]) {
    // The interpolation runs over the square roots, and r * r is the beta: t = 0 gives 0.00085, so
    // out[0] is 0.99915, and t = 999 gives 0.012. The product is kept in double and rounded only
    // when stored, so float errors do not build up over 1000 factors.
    const double lo = sqrt(0.00085), hi = sqrt(0.012);
    double prod = 1.0;
    for (int t = 0; t < SD_N_TRAIN_TIMESTEPS; t++) {
        const double r = lo + (hi - lo) * t / (SD_N_TRAIN_TIMESTEPS - 1);
        prod *= 1.0 - r * r;
        out[t] = static_cast<float>(prod);
    }
}

void sd_load_params(block_root *root, FILE *f, const char *path, bool transposed_matrices) {
    // Remembers which parameters the file supplied, for the completeness check after the loop. A
    // name that occurs twice is accepted, and the later tensor overwrites the earlier one.
    std::unordered_set<const wz_param *> filled;
    for (;;) {
        char name[1024];
        char reason[512];
        wz_tensor *t = nullptr;
        const int r = wz_read_param(root->ctx, f, name, sizeof name, &t, reason, sizeof reason);
        // Zero is the regular end of the file, a negative result a read failure, and any other
        // result a tensor in t.
        if (r == 0) break;
        if (r < 0) load_fail("%s: %s%s\n", path, wz_read_param_failure(r), reason);
        wz_param *p = wz_find_param(&root->param_list, name);
        if (!p) load_fail("%s: Could not find variable '%s'\n", path, name);
        filled.insert(p);
        // The slot is the address of the owner's tensor field, so the copy below fills the very
        // tensor the networks use, and its type and device stay as registered.
        wz_tensor *dst = *p->slot;
        const int stored = wz_tensor_get_item_type(t);
        // bf8l files hold their matrices transposed, (n_in, n_out).
        const bool transposed = stored == WZ_TYPE_BF8L_GPU || stored == WZ_TYPE_BF8L_CPU ||
                                (transposed_matrices && wz_tensor_get_n_dims(t) == 2 &&
                                 wz_tensor_get_n_dims(dst) == 2);
        // For tensors stored in the registered layout this count is the only shape check, so 4 x 6
        // passes for 6 x 4. Transposed matrices get the stricter test below: a stored 320 x 1280
        // fits only a registered 1280 x 320.
        if (wz_tensor_get_n_elements(t) != wz_tensor_get_n_elements(dst))
            load_fail("%s: Unexpected shape for '%s'\n", path, name);
        if (transposed) {
            if (wz_tensor_get_n_dims(dst) > 2 ||
                wz_tensor_get_dim(t, 0) != wz_tensor_get_dim(dst, 1) ||
                wz_tensor_get_dim(t, 1) != wz_tensor_get_dim(dst, 0))
                load_fail("%s: Unexpected shape for '%s'\n", path, name);
            // The matrix is expanded to F32 before it is transposed, and the conversion to the
            // parameter's own type follows for both layouts.
            t = wz_transpose(wz_convert(t, WZ_TYPE_F32));
        }
        t = wz_convert(t, wz_tensor_get_item_type(dst));
        wz_tensor_copy(dst, t);
        wz_free_tensor(t);
    }
    // Every parameter must come from the file, except the CLIP position ids,
    // which are never read (and which later checkpoints leave out).
    for (const wz_param *p = root->param_list.first; p; p = p->next) {
        const size_t n = strlen(p->name);
        static const char optional[] = ".embeddings.position_ids";
        // Compares the end of the name, so the prefix does not matter. sizeof counts the
        // terminating zero, hence the - 1: the suffix has 24 characters, and the length test keeps
        // the pointer from starting before a shorter name.
        const bool may_be_absent =
            n >= sizeof optional - 1 && strcmp(p->name + n - (sizeof optional - 1), optional) == 0;
        if (!filled.count(p) && !may_be_absent)
            load_fail("%s: the tensor '%s' is missing\n", path, p->name);
    }
}

sd_model *sd_model_new_dims(wz_context *ctx, wz_device *device, int param_type, int variant,
                           const unet_dims &ud, const vae_dims &vd, const clip_dims &cd) {
    // The record is zeroed, so the tokenizer stays null until sd_load_model sets it.
    auto *m = static_cast<sd_model *>(wz_mallocz(sizeof(sd_model)));
    m->root = block_root_new(ctx, device);
    // Type and variant must be set before the networks are built: clip_text_model_new creates a
    // tensor with root->param_type, and clip_layer_apply later picks its activation by
    // root->variant.
    m->root->param_type = param_type;
    m->root->variant = variant;
    m->unet = unet_new_dims(m->root, "model.diffusion_model", ud);
    m->vae = vae_new_dims(m->root, "first_stage_model", vd);
    m->clip = clip_text_model_new(m->root, "cond_stage_model.transformer.text_model", cd.width,
                                  cd.n_layers, cd.n_heads, cd.n_positions, cd.n_vocab);
    // The schedule stays F32 on the CPU device whatever param_type is, because the sampler reads
    // it through a float pointer. Registering it lets sd_load_params fill it and insist on it like
    // a weight.
    m->alphas_cumprod = wz_new_tensor_1d(m->root->cpu_device, WZ_TYPE_F32, SD_N_TRAIN_TIMESTEPS);
    wz_new_param_str(&m->root->param_list, &m->alphas_cumprod, "alphas_cumprod");
    return m;
}

// One clip_dims supplies both the encoder and the UNet's context width, which keeps the two equal.
sd_model *sd_model_new(wz_context *ctx, wz_device *device, int param_type, int variant) {
    const clip_dims cd = clip_dims_for(variant);
    return sd_model_new_dims(ctx, device, param_type, variant, unet_dims_for(variant, cd.width),
                             vae_dims_default(), cd);
}

namespace {

// Opens a model file and reads its configuration, leaving the file at its
// first tensor: the variant and the network sizes, and whether the
// matrices are stored transposed. Errors end the program.
FILE *open_model_file(const char *path, sd_model_shape *shape, bool *transposed_matrices) {
    FILE *f = file_open_for_reading(path);
    if (!f) {
        perror(path);
        exit(1);
    }
    char *header = wz_load_param_header(f);
    if (!header) load_fail("%s: invalid file header\n", path);
    json_value config = json_parse(header);
    if (json_is_error(config)) load_fail("%s: invalid json config '%s'\n", path, header);
    // The header text is kept up to here because the parse error message prints it.
    wz_free(header);
    const char *type = nullptr;
    json_value err = json_read_string(&type, config, "type");
    if (json_is_error(err)) load_fail("%s: %s\n", path, json_error_message(err));
    int variant = SD_VARIANT_SD;
    if (strcmp(type, "sd") == 0)
        variant = SD_VARIANT_SD;
    else if (strcmp(type, "sd2") == 0)
        variant = SD_VARIANT_SD2;
    else
        load_fail("%s: %s\n", path, "unsupported model type");
    // Files converted to bf8l store every matrix transposed.
    const char *quantize = nullptr;
    // Unlike "type", an error in this key does not end the load: it leaves the flag false, and the
    // string is compared only when the read succeeded.
    json_value qerr = json_read_string_opt(&quantize, config, "quantize_type", "");
    *transposed_matrices = !json_is_error(qerr) && strcmp(quantize, "bf8l") == 0;
    json_free(qerr);

    shape->variant = variant;
    read_network_sizes(config, variant, path, &shape->unet, &shape->vae, &shape->clip);
    json_free(config);
    return f;
}

}  // namespace

sd_model_shape sd_read_model_shape(const char *path) {
    sd_model_shape shape;
    bool transposed_matrices = false;
    // open_model_file ends the program on failure, so the handle given to fclose is valid. The
    // transposed flag is needed only for reading tensors and is dropped.
    fclose(open_model_file(path, &shape, &transposed_matrices));
    return shape;
}

sd_model *sd_load_model(wz_context *ctx, wz_device *device, int param_type, const char *path) {
    sd_model_shape shape;
    bool transposed_matrices = false;
    FILE *f = open_model_file(path, &shape, &transposed_matrices);
    // Every tensor of the file is read into the program's memory: a file
    // larger than the memory it can have is refused before.
    char why[160];
    if (file_short_of_memory(f, why, sizeof why))
        load_fail("%s: the model needs at least %s\n", path, why);
    // The networks are built with the sizes from the file's own header, so the registered
    // parameters match the tensors that follow. The file must still stand at its first tensor when
    // sd_load_params takes over.
    sd_model *m = sd_model_new_dims(ctx, device, param_type, shape.variant, shape.unet, shape.vae,
                                    shape.clip);
    sd_load_params(m->root, f, path, transposed_matrices);
    fclose(f);

    // The sampler divides by sqrt(a) and sqrt(1 - a): every entry must be
    // in (0, 1].
    const float *a = static_cast<const float *>(wz_tensor_get_ptr(m->alphas_cumprod));
    // The condition is written as a negated range so that a NaN, for which every comparison is
    // false, is refused too.
    for (int i = 0; i < SD_N_TRAIN_TIMESTEPS; i++)
        if (!(a[i] > 0.0f && a[i] <= 1.0f))
            load_fail("%s: invalid noise schedule 'alphas_cumprod'\n", path);

    m->tokenizer = tokenizer_load(SD_CLIP_VOCABULARY);
    return m;
}

// Accepts null and a model without a tokenizer, as sd_model_new returns it. The root goes before
// the record because its parameter list holds the address of m->alphas_cumprod.
void sd_free_model(sd_model *m) {
    if (!m) return;
    if (m->tokenizer) tokenizer_free(m->tokenizer);
    block_root_free(m->root);
    wz_free(m);
}
