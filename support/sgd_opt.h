// Optimiser parameters with their byte form and printed form.
#pragma once

#include <cstdint>
#include <cstdio>

enum : uint32_t {
    SGD_OPT_NONE = 0,
    SGD_OPT_ADAM = 1,
};

struct sgd_opt_params {
    uint32_t kind;  // SGD_OPT_NONE or SGD_OPT_ADAM
    float beta1;
    float beta2;
    float eps;
    float gclip;
    float wdecay;  // not part of the byte form
};

// Byte form: one byte `kind`; for adam then beta1, beta2, eps and gclip as
// big-endian IEEE single-precision values (17 bytes in all).
// Another kind is a broken invariant and stops the program.
void sgd_opt_write(FILE* f, const sgd_opt_params* p);
// Reads the byte form: 0 on success; -1 at the end of the file, on a short
// read or an unknown kind (the record is then unchanged). wdecay is never touched.
int sgd_opt_read(FILE* f, sgd_opt_params* p);
// " sgd_opt=none", or " sgd_opt=adam beta1=.. beta2=.. eps=.. gclip=.. wdecay=..".
void sgd_opt_print(FILE* f, const sgd_opt_params* p);
