// Optimiser parameters with their byte form and printed form.
#include "sgd_opt.h"

#include "sysutil.h"
#include "toolbox.h"

// Writer and reader share one fixed field order with no length or version, so a change to one must
// be mirrored in the other; the printer also shows wdecay, which the caller sets separately after
// a read.
void sgd_opt_write(FILE* f, const sgd_opt_params* p) {
    // Checked before the cast to one byte: a kind of 257 would be stored as 1 and read back as
    // adam.
    ZQ_ASSERT(p->kind == SGD_OPT_NONE || p->kind == SGD_OPT_ADAM);
    file_put_u8(f, static_cast<uint8_t>(p->kind));
    if (p->kind == SGD_OPT_ADAM) {
        file_put_be_float(f, p->beta1);
        file_put_be_float(f, p->beta2);
        file_put_be_float(f, p->eps);
        file_put_be_float(f, p->gclip);
    }
}

int sgd_opt_read(FILE* f, sgd_opt_params* p) {
    uint8_t kind;
    if (file_get_u8(f, &kind) != 0) return -1;
    if (kind == SGD_OPT_NONE) {
        // The float fields keep whatever the caller had in them.
        p->kind = kind;
        return 0;
    }
    if (kind != SGD_OPT_ADAM) return -1;
    // Gathered here first, so a file ending after two floats leaves p untouched, though the bytes
    // read stay consumed.
    float v[4];
    for (float& x : v)
        if (file_get_be_float(f, &x) != 0) return -1;
    p->kind = kind;
    p->beta1 = v[0];
    p->beta2 = v[1];
    p->eps = v[2];
    p->gclip = v[3];
    return 0;
}

void sgd_opt_print(FILE* f, const sgd_opt_params* p) {
    ZQ_ASSERT(p->kind == SGD_OPT_NONE || p->kind == SGD_OPT_ADAM);
    if (p->kind == SGD_OPT_NONE) {
        std::fprintf(f, " sgd_opt=%s", "none");
    } else {
        // %g keeps six significant digits, so the text may not restore the exact float.
        std::fprintf(f, " sgd_opt=%s beta1=%g beta2=%g eps=%g gclip=%g wdecay=%g", "adam",
                     static_cast<double>(p->beta1), static_cast<double>(p->beta2),
                     static_cast<double>(p->eps), static_cast<double>(p->gclip),
                     static_cast<double>(p->wdecay));
    }
}
