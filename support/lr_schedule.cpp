// Learning-rate schedule and its text form.
#include "lr_schedule.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>

#include "sysutil.h"

namespace {

// When no number is found, strtod returns 0 and leaves the cursor where it was, so the caller's
// next separator check meets the offending character.
double read_number(const char** cursor) {
    char* end;
    double v = std::strtod(*cursor, &end);
    *cursor = end;
    return v;
}

}  // namespace

const char* parse_expect_char(const char** cursor, int c) {
    if (**cursor != c) fatal_expected_char(c);
    return ++*cursor;
}

const char* lr_schedule_parse(lr_schedule* s, const char* text) {
    const char* p = text;
    s->lr[0] = static_cast<float>(read_number(&p));
    s->n_steps = 0;
    s->decay_power = 0;
    if (*p == '\0') return p;
    parse_expect_char(&p, ',');
    // Each pass starts just after a comma. Only a 'p' leaves the loop; text ending after a rate
    // returns from inside it, with decay_power still 0.
    while (*p != 'p') {
        if (s->n_steps == LR_SCHEDULE_MAX_STEPS) fatal_error_exit("too many steps");
        double step = std::rint(read_number(&p));
        parse_expect_char(&p, ',');
        // Steps must increase: the rate between two steps is interpolated over
        // their distance, and the decay divides by the last one.
        double previous = s->n_steps > 0 ? static_cast<double>(s->step[s->n_steps - 1]) : 0.0;
        // Written as a negated condition so that NaN is rejected too. The upper bound keeps the
        // cast to int64_t defined, and 0.4 fails because it has already been rounded to 0.
        if (!(step > previous && step < 0x1p63))
            fatal_error_exit("schedule steps must be positive and increasing");
        s->step[s->n_steps] = static_cast<int64_t>(step);
        s->n_steps++;
        s->lr[s->n_steps] = static_cast<float>(read_number(&p));
        if (*p == '\0') return p;
        parse_expect_char(&p, ',');
    }
    p++;
    s->decay_power = static_cast<float>(read_number(&p));
    if (*p != '\0') fatal_error_exit("extranous characters");
    return p;
}

float lr_schedule_value(const lr_schedule* s, int64_t t) {
    for (int k = 0; k < s->n_steps; k++) {
        // With "0.001,1000,0.0001" and t = 500, frac is 0.5 and the rate 0.00055.
        if (t < s->step[k]) {
            int64_t lower = k == 0 ? 0 : s->step[k - 1];
            int64_t upper = s->step[k];
            float frac = static_cast<float>(t - lower) / static_cast<float>(upper - lower);
            return s->lr[k] + frac * (s->lr[k + 1] - s->lr[k]);
        }
    }
    int n = s->n_steps;
    // Without steps there is no reference point to divide by, so a decay power has no effect.
    if (n == 0 || s->decay_power == 0) return s->lr[n];
    // Here t is at least the last step, so the ratio starts at 1 and the decay joins the last rate
    // without a jump. With last step 1000, rate 0.0001 and power 0.5, t = 4000 gives 0.0001 / 2 =
    // 0.00005.
    float ratio = static_cast<float>(t) / static_cast<float>(s->step[n - 1]);
    if (s->decay_power == 0.5f) return s->lr[n] / std::sqrt(ratio);
    return static_cast<float>(s->lr[n] * std::pow(static_cast<double>(ratio),
                                                  -static_cast<double>(s->decay_power)));
}

void lr_schedule_print(FILE* f, const lr_schedule* s) {
    std::fprintf(f, "%g", static_cast<double>(s->lr[0]));
    for (int k = 0; k < s->n_steps; k++)
        std::fprintf(f, ",%" PRIu64 ",%g", static_cast<uint64_t>(s->step[k]),
                     static_cast<double>(s->lr[k + 1]));
    if (s->decay_power != 0) std::fprintf(f, ",p%g", static_cast<double>(s->decay_power));
}
