// zq_imagine: makes images from a text prompt with a latent-diffusion model.
#include "zq_imagine.h"

int main(int argc, char **argv) { return imagine_main(argc, argv); }
