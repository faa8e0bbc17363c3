// sd: the latent-diffusion model file ("sd" and "sd2"), the CLIP text
// encoder and prompt encoding.
//
// A model file is the libwz parameter-file container: a JSON configuration
// whose only key read is "type" ("sd" or "sd2"), then named tensors: the
// CLIP text encoder under "cond_stage_model.transformer.text_model", the
// UNet under "model.diffusion_model", the VAE under "first_stage_model" and
// the noise schedule "alphas_cumprod" (1000 values).
//
//   sd_model *m = sd_load_model(ctx, dev, WZ_TYPE_F32, "model.bin");
//   wz_tensor *emb = sd_encode_prompt(m, "a photo of a cat");  // D x 77 x 1
//   ...
//   sd_free_model(m);
//
// Load errors print one line on standard error and end the program with
// status 1.  The CLIP vocabulary is tokenizer/clip_vocab.txt (beside the
// program, see tokenizer_set_exe_path).
#pragma once

#include <cstdint>
#include <cstdio>

#include "unet.h"
#include "vae.h"
#include "wz_block.h"

struct text_tokenizer;

// Tokens of the CLIP text encoder: 77 positions, 49408 token ids; a prompt
// is the start token, at most 75 text tokens, the end token and padding.
inline constexpr int CLIP_N_POSITIONS = 77;
inline constexpr int CLIP_N_VOCAB = 49408;
inline constexpr int CLIP_START_ID = 49406;
// The CLIP vocabulary's file in the tokenizer folder.
inline constexpr char SD_CLIP_VOCABULARY[] = "clip_vocab.txt";
// Entries of the noise schedule (the diffusion timesteps 0 to 999).
inline constexpr int SD_N_TRAIN_TIMESTEPS = 1000;

// The loaded model.
struct sd_model {
    block_root *root;            // variant: SD_VARIANT_SD or SD_VARIANT_SD2
    block *unet;                 // "model.diffusion_model"
    block *vae;                  // "first_stage_model"
    block *clip;                 // "cond_stage_model.transformer.text_model"
    wz_tensor *alphas_cumprod;   // 1000 f32 on the root's CPU device
    text_tokenizer *tokenizer;   // the CLIP tokenizer
};

// The parameters of one generation (sd_params_init sets the defaults).
struct sd_params {
    int32_t width, height;        // image size in pixels: 512, 512
    int32_t n_timesteps;          // sampling steps: 50
    int32_t seed;                 // 1
    wz_tensor *latent_init;       // initial latents 4 x W/8 x H/8 x B, or none (taken over)
    int32_t batch_size;           // 1
    float guidance_scale;         // 7.5
    const char *negative_prompt;  // none: the empty text
    float strength;               // 0; in [0, 1], used with image
    const uint8_t *image;         // W x H RGB start image, or none
};

// Variant sizes of the CLIP text encoder.
struct clip_dims {
    int width;      // D: 768 ("sd"), 1024 ("sd2")
    int n_layers;   // 12, 23
    int n_heads;    // 12, 16
    int n_positions;
    int n_vocab;
};
clip_dims clip_dims_for(int variant);

// The text encoder record and one of its layers.
struct clip_text_model_block : block {
    wz_tensor *position_ids;  // n_positions x 1; loaded, never read
    block *token_embedding, *position_embedding, *layers, *final_layer_norm;
};
struct clip_layer_block : block {
    block *q_proj, *v_proj, *k_proj, *out_proj, *layer_norm1, *fc1, *fc2, *layer_norm2;
    int32_t n_head;
    float scale;  // 1 / sqrt(D / H)
};

// The networks of a variant with zero-filled parameters (and a zero
// schedule), without tokenizer: what sd_load_model fills from a file.
sd_model *sd_model_new(wz_context *ctx, wz_device *device, int param_type, int variant);
// The same networks at other sizes (tests and benchmarks); the UNet's
// context width must be the encoder's width.
sd_model *sd_model_new_dims(wz_context *ctx, wz_device *device, int param_type, int variant,
                           const unet_dims &ud, const vae_dims &vd, const clip_dims &cd);
sd_model *sd_load_model(wz_context *ctx, wz_device *device, int param_type, const char *path);
// What a model file's configuration says of its networks.
struct sd_model_shape {
    int variant;  // SD_VARIANT_SD or SD_VARIANT_SD2
    unet_dims unet;
    vae_dims vae;
    clip_dims clip;
};
// The shape read from the file's header alone (no tensor is read); a file
// that cannot be opened or configured ends the program with the message
// sd_load_model would give.
sd_model_shape sd_read_model_shape(const char *path);
void sd_free_model(sd_model *m);
void sd_params_init(sd_params *p);
// The noise schedule of the released models: betas on a line in their
// square roots from sqrt(0.00085) to sqrt(0.012), alphas_cumprod[t] the
// product of (1 - beta) up to t (test and demo models).
void sd_released_alphas_cumprod(float out[SD_N_TRAIN_TIMESTEPS]);

// Reads every remaining tensor of an open model file into the parameters
// registered under root.  A name that is not registered, a tensor of
// another element count, a registered parameter the file lacks (but the
// CLIP position ids, never read) or a damaged file ends the program.  Matrices of
// files converted to bf8l are turned back into the registered layout.
void sd_load_params(block_root *root, FILE *f, const char *path, bool transposed_matrices);

// The 77 token ids of a prompt for the variant: the start token, the text's
// tokens (at most 75), the end-of-text token, then padding (the end-of-text
// id for "sd", 0 for "sd2").  Ids outside the encoder's vocabulary end the
// program.
void sd_prompt_ids(const text_tokenizer *tok, int variant, const char *text,
                   int32_t ids[CLIP_N_POSITIONS]);

// The text embedding of a prompt: D x 77 x 1, parameter type, compute device.
wz_tensor *sd_encode_prompt(sd_model *m, const char *text);

// The text encoder: D x n x B from WZ_TYPE_I32 ids n x B (consumed).
block *clip_text_model_new(block *parent, const char *name, int width, int n_layers,
                           int n_heads, int n_positions, int n_vocab);
block *clip_layer_new(block *parent, const char *name, int width, int n_heads);
wz_tensor *clip_embeddings_apply(block *b, wz_tensor *ids);
wz_tensor *clip_layer_apply(block *b, wz_tensor *x);
