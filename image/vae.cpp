// vae: the autoencoder (filled in below).
#include "vae.h"
