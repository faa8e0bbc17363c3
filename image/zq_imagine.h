// zq_imagine: the image program.  `zq_imagine [options] prompt` loads a
// diffusion model, runs the DDIM sampler for a batch of images (optionally
// from a JPEG start image or a file of initial latents), shows a one-line
// progress table and writes the images (JPEG or PPM) or compares them with
// reference PPM images by PSNR.
#pragma once

struct wz_context;
struct wz_device;
struct sd_model;

// The program; returns 0, every failure ends the process with status 1.
int imagine_main(int argc, char **argv);
// Prints the help and ends with status 1.
[[noreturn]] void imagine_help();
// One generation; ends the process with status 1 on its failures.
void run_generation(wz_context *ctx, wz_device *device, sd_model *model, const char *prompt,
                    const char *pattern, int width, int height, int n_timesteps, int seed,
                    const char *latent_file, int batch_size, int raw, int check,
                    float psnr_threshold, const char *negative_prompt, const char *image_file,
                    float strength);
