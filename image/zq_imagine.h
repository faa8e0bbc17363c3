// zq_imagine: the image program.  `zq_imagine [options] prompt` loads a
// diffusion model, runs the DDIM sampler for a batch of images (optionally
// from a JPEG start image or a file of initial latents), shows a one-line
// progress table and writes the images (JPEG or PPM) or compares them with
// reference PPM images by PSNR.
#pragma once

#include <cstdint>

struct wz_context;
struct wz_device;
struct sd_model;
struct wz_tensor;

// The program; returns 0, every failure ends the process with status 1.
int imagine_main(int argc, char **argv);
// Prints the help and ends with status 1.
[[noreturn]] void imagine_help();
// The start image `name` (a JPEG of exactly width x height pixels) as a
// malloc'd RGB pixel array; a file that is too large, not a JPEG or of
// another size ends the program with its message.
uint8_t *imagine_read_start_image(const char *name, int width, int height);
// The initial latents of the file `name` for a width x height image, on the
// device: 4 planes of height/8 rows of width/8 little-endian floats, as a
// 4 x W/8 x H/8 x batch_size tensor (the same latents for every image).  A
// file of another length, a folder, or a value that is not finite ends the
// program with "<name>: read error: ..." and the size the file must have.
wz_tensor *imagine_load_latent_file(wz_context *ctx, wz_device *device, const char *name,
                                    int width, int height, int batch_size);
// One generation from the start image `pixels` (freed) or the latents
// `latent_init` (taken over), either of them null; ends the process with
// status 1 on its failures.
void run_generation(wz_device *device, sd_model *model, const char *prompt, const char *pattern,
                    int width, int height, int n_timesteps, int seed, wz_tensor *latent_init,
                    int batch_size, int raw, int check, float psnr_threshold,
                    const char *negative_prompt, uint8_t *pixels, float strength);
