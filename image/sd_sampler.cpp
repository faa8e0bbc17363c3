// sd_sampler: DDIM sampler and latent decoding.
#include "sd_sampler.h"

#include <cmath>
#include <cstring>

#include "toolbox.h"
#include "unet.h"
#include "vae.h"

namespace {

// t times the constant v (t consumed).
wz_tensor *mul_const(wz_tensor *t, float v) {
    // The constant is modelled on t and so must be made before wz_mul consumes t.
    wz_tensor *c = wz_new_f32_from_tensor(t, v);
    return wz_mul(t, c);
}

// a * va + b * vb (a and b consumed).
wz_tensor *mix(wz_tensor *a, float va, wz_tensor *b, float vb) {
    // Both operands are consumed, so a caller that needs one again must pass a duplicate, as
    // sd_ddim_update does.
    return wz_add(mul_const(a, va), mul_const(b, vb));
}

// The start latents of an image: VAE encoder moments to a sample, scaled.
wz_tensor *image_latents(sd_sampler *s, const sd_params *p, int64_t lw, int64_t lh) {
    block_root *root = s->model->root;
    auto *vae = static_cast<vae_block *>(s->model->vae);
    const int64_t w = p->width, h = p->height, batch = p->batch_size;
    wz_tensor *img = wz_new_tensor_4d(root->cpu_device, WZ_TYPE_F32, 3, w, h, 1);
    float *dst = static_cast<float *>(wz_tensor_get_ptr(img));
    const float f = 2.0f / 255.0f;
    // Maps bytes to [-1, 1]: 0 becomes -1 and 255 becomes 1. The image must hold 3 * w * h bytes
    // with the three colours of a pixel side by side, since dimension 0 is the colour.
    for (int64_t i = 0; i < 3 * w * h; i++) dst[i] = static_cast<float>(p->image[i]) * f - 1.0f;
    img = wz_convert(wz_tensor_to_device(img, root->device), root->param_type);
    wz_tensor *moments = block_apply(vae->quant_conv, vae_encoder_apply(vae->encoder, img));
    // The image is encoded once and the moments repeated per batch entry. The noise is drawn after
    // that, so each entry gets its own sample. Channels 0 to 3 are the mean, 4 to 7 the log
    // variance.
    moments = wz_repeat_1d(wz_reshape_3d(moments, 8, lw, lh), batch);
    wz_tensor *mean = wz_slice_alias(moments, 0, 0, 4);
    wz_tensor *logvar = wz_slice_alias(moments, 0, 4, 8);
    wz_free_tensor(moments);
    logvar = wz_convert(logvar, WZ_TYPE_F32);
    // Both limits are modelled on logvar and must exist before wz_max consumes it. The clamp keeps
    // sigma = exp(logvar / 2) between exp(-15) and exp(10), so the exponential cannot overflow
    // F32.
    wz_tensor *lo = wz_new_f32_from_tensor(logvar, -30.0f);
    wz_tensor *hi = wz_new_f32_from_tensor(logvar, 20.0f);
    logvar = wz_min(wz_max(logvar, lo), hi);
    wz_tensor *sigma = wz_convert(wz_exp(mul_const(logvar, 0.5f)), root->param_type);
    wz_tensor *eps1 = wz_new_tensor_from_tensor(mean);
    wz_tensor_set_normal(eps1, s->rnd, 0.0f, 1.0f);
    wz_tensor *z = mul_const(wz_add(mean, wz_mul(sigma, eps1)), 0.18215f);

    // With strength 0.75 and 50 steps, k is 37 and the next timestep is timesteps[12] = 241, so
    // the latents are noised with alphas_cumprod[241]. s->step must be set to the same k, or the
    // first step would assume another noise level than the latents have.
    const int k = sd_skipped_steps(p->strength, s->n_timesteps);
    const float a = sd_alpha_before_step(s->model, s->timesteps, s->n_timesteps, k);
    wz_tensor *eps2 = wz_new_tensor_4d(root->device, WZ_TYPE_F32, 4, lw, lh, batch);
    wz_tensor_set_normal(eps2, s->rnd, 0.0f, 1.0f);
    eps2 = wz_convert(eps2, root->param_type);
    s->step = k;
    return mix(wz_reshape_4d(z, 4, lw, lh, batch), sqrtf(a), eps2, sqrtf(1.0f - a));
}

}  // namespace

void sd_make_timesteps(int32_t *out, int n) {
    // The division truncates: n = 50 gives a stride of 20 and the timesteps 1, 21, ... 981. Since
    // n stays below 1000, the last entry is at most 999 and a valid schedule index; n = 0 would
    // divide by zero, so sd_sampler_new skips the call.
    const int stride = SD_N_TRAIN_TIMESTEPS / n;
    for (int i = 0; i < n; i++) out[i] = i * stride + 1;
}

int sd_skipped_steps(float strength, int n) {
    ZQ_ASSERT(strength >= 0 && strength <= 1);
    return static_cast<int>(strength * static_cast<float>(n));
}

float sd_alpha_before_step(const sd_model *m, const int32_t *timesteps, int n, int step) {
    // Tested before the table is touched, which also covers a run without steps, where timesteps
    // is null.
    if (step >= n) return 1.0f;
    const float *a = static_cast<const float *>(wz_tensor_get_ptr(m->alphas_cumprod));
    return a[timesteps[n - 1 - step]];
}

wz_tensor *sd_ddim_update(int variant, wz_tensor *x_t, wz_tensor *e, float a_t, float a_prev) {
    const float sa = sqrtf(a_t), s1a = sqrtf(1.0f - a_t);
    wz_tensor *x0, *noise;
    if (variant == SD_VARIANT_SD2) {
        // Velocity prediction: x0 = sqrt(a) x - sqrt(1 - a) e and noise = sqrt(1 - a) x + sqrt(a)
        // e. The first line works on duplicates because the second consumes both tensors.
        x0 = mix(wz_dup_tensor(x_t), sa, wz_dup_tensor(e), -s1a);
        noise = mix(x_t, s1a, e, sa);
    } else {
        // Solves x_t = sqrt(a) x0 + sqrt(1 - a) e for x0. With a_t = 0.25 this is 2 x_t - 1.732 e.
        // It needs a_t above 0, which sd_load_model checks for the whole schedule.
        const float inv = 1.0f / sa;
        noise = e;
        x0 = mix(x_t, inv, wz_dup_tensor(e), -s1a * inv);
    }
    return mix(x0, sqrtf(a_prev), noise, sqrtf(1.0f - a_prev));
}

sd_sampler *sd_sampler_new(sd_model *model, const char *prompt, const sd_params *p) {
    auto *s = static_cast<sd_sampler *>(wz_mallocz(sizeof(sd_sampler)));
    block_root *root = model->root;
    const int64_t batch = p->batch_size;
    s->model = model;
    s->batch_size = p->batch_size;
    s->n_timesteps = p->n_timesteps;
    s->guidance_scale = p->guidance_scale;
    // Going through uint32_t avoids sign extension: seed -1 becomes 4294967295. Draws come from
    // this one generator in a fixed order, so reordering them changes the images of a given seed.
    s->rnd = wz_rnd_init(root->device, static_cast<uint64_t>(static_cast<uint32_t>(p->seed)));

    wz_tensor *cond = sd_encode_prompt(model, prompt);
    wz_tensor *uncond = sd_encode_prompt(model, p->negative_prompt ? p->negative_prompt : "");
    if (batch > 1) {
        cond = wz_make_contiguous(wz_resize_alias_1(cond, 2, batch, batch));
        uncond = wz_make_contiguous(wz_resize_alias_1(uncond, 2, batch, batch));
    }
    // The negative prompt comes first along the batch dimension. sd_sampler_step relies on this
    // order when it splits the UNet output.
    s->cond = wz_concat_2(uncond, cond, 2);

    ZQ_ASSERT(s->n_timesteps < SD_N_TRAIN_TIMESTEPS);
    // The table must be ready before image_latents, which looks up its noise level there.
    if (s->n_timesteps >= 1) {
        s->timesteps = static_cast<int32_t *>(wz_malloc(sizeof(int32_t) * s->n_timesteps));
        sd_make_timesteps(s->timesteps, s->n_timesteps);
    }

    const int64_t lw = p->width / 8, lh = p->height / 8;
    wz_tensor *x;
    // Given latents win over a start image. In that case, as with pure noise, step stays 0 and the
    // whole table is run.
    if (p->latent_init) {
        x = p->latent_init;
    } else if (p->image) {
        x = image_latents(s, p, lw, lh);
    } else {
        x = wz_new_tensor_4d(root->device, WZ_TYPE_F32, 4, lw, lh, batch);
        wz_tensor_set_normal(x, s->rnd, 0.0f, 1.0f);
    }
    s->latents = wz_convert(x, root->param_type);
    return s;
}

int sd_sampler_step(sd_sampler *s) {
    const int n = s->n_timesteps, i = s->step;
    if (i >= n) return 1;
    block_root *root = s->model->root;
    const int64_t batch = s->batch_size;
    // The table is ascending and is walked from its end: with n = 50, step 0 uses timestep 981 and
    // step 49 uses timestep 1.
    const int32_t t = s->timesteps[n - 1 - i];

    wz_tensor *tv = wz_new_tensor_1d(root->cpu_device, WZ_TYPE_I32, 2 * batch);
    auto *tp = static_cast<int32_t *>(wz_tensor_get_ptr(tv));
    for (int64_t j = 0; j < 2 * batch; j++) tp[j] = t;
    tv = wz_tensor_to_device(tv, root->device);

    const int64_t c = wz_tensor_get_dim(s->latents, 0), w = wz_tensor_get_dim(s->latents, 1),
                  h = wz_tensor_get_dim(s->latents, 2);
    // The same latents go in twice, once for each half of the conditioning, so one UNet pass gives
    // both predictions. A duplicate is used because the update below still needs the latents.
    wz_tensor *x = wz_reshape_4d(wz_repeat_1d(wz_dup_tensor(s->latents), 2), c, w, h, 2 * batch);
    wz_tensor *y = unet_apply(s->model->unet, x, tv, wz_dup_tensor(s->cond));
    wz_tensor *u = wz_slice_alias(y, 3, 0, batch);
    wz_tensor *cv = wz_slice_alias(y, 3, batch, 2 * batch);
    wz_free_tensor(y);
    wz_tensor *g = wz_new_f32_from_tensor(u, s->guidance_scale);
    wz_tensor *u2 = wz_dup_tensor(u);
    // Guidance: e = u + scale * (cv - u). With u = 0.1, cv = 0.3 and scale 7.5, e is 1.6; scale 1
    // gives cv itself.
    wz_tensor *e = wz_add(u2, wz_mul(wz_sub(cv, u), g));

    const float *alphas = static_cast<const float *>(wz_tensor_get_ptr(s->model->alphas_cumprod));
    const float a_t = alphas[t];
    // The last step aims at the noise-free level 1 and so avoids index -1. Before that it is the
    // next lower timestep: step 0 of 50 goes from 981 to 961.
    const float a_prev = i == n - 1 ? 1.0f : alphas[s->timesteps[n - 2 - i]];
    s->latents = sd_ddim_update(root->variant, s->latents, e, a_t, a_prev);
    s->step++;
    return 0;
}

wz_tensor *sd_sampler_get_latent(sd_sampler *s) { return wz_dup_tensor(s->latents); }

wz_tensor *sd_decode_latent(sd_sampler *s, wz_tensor *latents) {
    auto *vae = static_cast<vae_block *>(s->model->vae);
    wz_tensor *x = mul_const(latents, 5.4899807f);  // 1 / 0.18215
    x = vae_decoder_apply(vae->decoder, block_apply(vae->post_quant_conv, x));
    // Inverts the mapping of image_latents: -1 becomes 0, 0 becomes 127.5 and 1 becomes 255. The
    // decoder can overshoot, so the values are clamped before the conversion to bytes.
    x = wz_convert(mul_const(wz_add(x, wz_new_f32_from_tensor(x, 1.0f)), 127.5f), WZ_TYPE_F32);
    x = wz_max(x, wz_new_f32_from_tensor(x, 0.0f));
    x = wz_min(x, wz_new_f32_from_tensor(x, 255.0f));
    return wz_convert(wz_convert(x, WZ_TYPE_I32), WZ_TYPE_U8);
}

// Accepts null. The model is left to the caller, and one model can serve several samplers in turn.
void sd_sampler_free(sd_sampler *s) {
    if (!s) return;
    wz_free_tensor(s->latents);
    wz_free_tensor(s->cond);
    wz_free(s->timesteps);
    wz_rnd_end(s->rnd);
    wz_free(s);
}
