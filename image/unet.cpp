// unet: the diffusion UNet (filled in below).
#include "unet.h"
