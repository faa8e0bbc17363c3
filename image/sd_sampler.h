// sd_sampler: the deterministic DDIM sampler with classifier-free guidance,
// and the decoding of latents into 8-bit RGB images.
//
//   sd_sampler *s = sd_sampler_new(model, "a cat", &params);
//   while (sd_sampler_step(s) == 0) {}          // one UNet pass of 2B per step
//   wz_tensor *images = sd_decode_latent(s, sd_sampler_get_latent(s));
//   sd_sampler_free(s);                          // images: U8 3 x W x H x B
//
// Latents are 4 x W/8 x H/8 x B in the parameter type on the compute device
// (dimension 0 = latent channel).  Timestep i of n steps is i * (1000 / n)
// + 1; step number s uses timestep n - 1 - s, so the steps run from the
// noisiest timestep down to 1.
#pragma once

#include <cstdint>

#include "sd.h"

struct sd_sampler {
    sd_model *model;          // not owned
    wz_rnd *rnd;              // normal numbers, seeded with params.seed
    int32_t batch_size;       // B
    int32_t n_timesteps;      // n
    float guidance_scale;
    int32_t *timesteps;       // n entries (wz_malloc), none when n < 1
    wz_tensor *cond;          // D x 77 x 2B: B negative-prompt embeddings, then B prompt ones
    wz_tensor *latents;       // 4 x W/8 x H/8 x B
    int32_t step;             // steps done; the next uses timesteps[n - 1 - step]
};

// Prepares a run: encodes the prompts, makes the timestep table and the
// starting latents (params.latent_init, taken over; else from params.image
// noised to the level of the first step run; else normal noise).  With a
// start image the first (int)(strength * n) steps are skipped; when that is
// every step, the start latents are the image's without noise.
sd_sampler *sd_sampler_new(sd_model *model, const char *prompt, const sd_params *params);
// One step; returns 1 without doing anything when every step is done, else 0.
int sd_sampler_step(sd_sampler *s);
// A new handle of the current latents.
wz_tensor *sd_sampler_get_latent(sd_sampler *s);
// The images of the latents (consumed): WZ_TYPE_U8 3 x W x H x B on the
// compute device, pixels as the start image has them.
wz_tensor *sd_decode_latent(sd_sampler *s, wz_tensor *latents);
void sd_sampler_free(sd_sampler *s);

// The pieces, for tests.
// Timestep i = i * (1000 / n) + 1 for i in [0, n) (n in [1, 1000)).
void sd_make_timesteps(int32_t *out, int n);
// The number of steps a start image skips: strength * n (float product)
// truncated; strength must be in [0, 1].
int sd_skipped_steps(float strength, int n);
// The noise level before step `step` of the table: alphas_cumprod of its
// timestep, or 1 when no step is left.
float sd_alpha_before_step(const sd_model *m, const int32_t *timesteps, int n, int step);
// The DDIM update from x_t with the guided prediction e (both consumed):
// x0 and the noise from e (noise prediction for "sd", velocity for "sd2"),
// then x0 sqrt(a_prev) + noise sqrt(1 - a_prev).
wz_tensor *sd_ddim_update(int variant, wz_tensor *x_t, wz_tensor *e, float a_t, float a_prev);
