// The optimiser behind sgd_opt_update_var: a plain gradient step or Adam,
// with decoupled weight decay and gradient clipping; Adam's state is kept
// per parameter.
#include <cmath>
#include <cstdio>
#include <vector>

#include "wz_impl.h"

// Applies one gradient to one parameter at a time, by a plain step or by Adam. wz_sgd_opt_set_all
// gives each parameter of a list its own adam_state, and all of these point to the same
// wz_optimizer, so a rate changed by wz_optimizer_set_lr counts from the next update on.
// sgd_opt_update_var reaches the settings through that pointer, so the optimiser must outlive the
// updates of any list it is set on.
struct wz_optimizer {
    wz_context *ctx;
    int kind;
    float lr, beta1, beta2, eps, gclip, wdecay;
};

namespace {

struct adam_state {
    wz_optimizer *opt;
    int64_t step;
    std::vector<float> m, v;
};

} // namespace

wz_optimizer *wz_optimizer_new(wz_context *ctx, int kind, float lr, float beta1, float beta2, float eps,
                               float gclip, float wdecay) {
    WZ_ASSERT(kind == WZ_OPT_PLAIN || kind == WZ_OPT_ADAM, "wz_optimizer_new: kind %d", kind);
    return new wz_optimizer{ctx, kind, lr, beta1, beta2, eps, gclip, wdecay};
}

void wz_optimizer_set_lr(wz_optimizer *opt, float lr) { opt->lr = lr; }

void wz_optimizer_end(wz_optimizer *opt) { delete opt; }

void wz_sgd_opt_set_all(wz_param_list *list, wz_optimizer *opt) {
    WZ_ASSERT(list != nullptr, "wz_sgd_opt_set_all: null list");
    list->optimizer = opt;
    for (wz_param *p = list->first; p; p = p->next) {
        // Setting an optimiser again discards the moments and the step count; a null opt leaves
        // the parameters without state, and sgd_opt_update_var then refuses them.
        delete static_cast<adam_state *>(p->opt_state);
        p->opt_state = opt ? new adam_state{opt, 0, {}, {}} : nullptr;
    }
}

void sgd_opt_update_var(void *opaque, wz_param *param, wz_tensor *grad) {
    (void)opaque;
    WZ_ASSERT(param != nullptr && grad != nullptr, "sgd_opt_update_var: null argument");
    auto *st = static_cast<adam_state *>(param->opt_state);
    if (!st) {
        wz_set_last_error("sgd_opt_update_var: %s has no optimiser", param->name);
        return;
    }
    wz_tensor *w = *param->slot;
    WZ_ASSERT(wz_nelements(w) == wz_nelements(grad), "sgd_opt_update_var: gradient of %lld for %lld",
              (long long)wz_nelements(grad), (long long)wz_nelements(w));
    wz_tensor *gc = wz_to_f32_contiguous(grad);
    wz_tensor *wc = wz_to_f32_contiguous(w);
    const float *g = reinterpret_cast<const float *>(wz_data(gc));
    float *x = reinterpret_cast<float *>(wz_data(wc));
    const size_t n = size_t(wz_nelements(w));
    double norm2 = 0.0;
    for (size_t i = 0; i < n; i++) {
        // The whole gradient is checked before anything is changed, so a single NaN or infinity
        // leaves the weights, moments and step count as they were.
        if (!std::isfinite(g[i])) {
            std::fprintf(stderr, "libwz: non-finite gradient of %s: not applied\n", param->name);
            wz_set_last_error("non-finite gradient of %s: not applied", param->name);
            wz_free_tensor(gc);
            wz_free_tensor(wc);
            return;
        }
        norm2 += double(g[i]) * g[i];
    }
    const wz_optimizer &o = *st->opt;
    // Clipping: the gradient's L2 norm is limited to gclip (0: no limit).
    const double norm = std::sqrt(norm2);
    const float clip = (o.gclip > 0.0f && norm > o.gclip) ? float(o.gclip / norm) : 1.0f;
    // The moments get their size at the first update; a parameter whose element count has changed
    // starts again from zero, with the step count that the bias correction relies on.
    if (st->m.size() != n) {
        st->m.assign(n, 0.0f);
        st->v.assign(n, 0.0f);
        st->step = 0;
    }
    st->step++;
    // Undoes the pull of the zero start: with beta1 0.9, step 1 gives m = 0.1 g and c1 = 0.1, so
    // mh is g.
    const double c1 = 1.0 - std::pow(double(o.beta1), double(st->step));
    const double c2 = 1.0 - std::pow(double(o.beta2), double(st->step));
    for (size_t i = 0; i < n; i++) {
        const float gi = g[i] * clip;
        if (o.kind == WZ_OPT_PLAIN) {
            // Decay is added after clipping, so it isn't limited: x 2, lr 0.1, gi 0.5 and wdecay
            // 0.01 give 2 - 0.1 * (0.5 + 0.02) = 1.948.
            x[i] = float(x[i] - o.lr * (double(gi) + double(o.wdecay) * x[i]));
            continue;
        }
        st->m[i] = o.beta1 * st->m[i] + (1.0f - o.beta1) * gi;
        st->v[i] = o.beta2 * st->v[i] + (1.0f - o.beta2) * gi * gi;
        const double mh = st->m[i] / c1, vh = st->v[i] / c2;
        x[i] = float(x[i] - o.lr * (mh / (std::sqrt(vh) + o.eps) + double(o.wdecay) * x[i]));
    }
    wz_tensor_copy(w, wc);
    wz_free_tensor(gc);
    wz_free_tensor(wc);
}
