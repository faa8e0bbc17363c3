// Learning-rate schedule: piecewise-linear rates between steps, then an
// optional power decay, with a text form such as "0.001,1000,0.0001,p0.5".
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr int LR_SCHEDULE_MAX_STEPS = 8;

struct lr_schedule {
    int n_steps;                           // 0 .. LR_SCHEDULE_MAX_STEPS
    float lr[LR_SCHEDULE_MAX_STEPS + 1];   // rate at the start and after each step
    int64_t step[LR_SCHEDULE_MAX_STEPS];   // step numbers, positive and increasing
    float decay_power;                     // 0 for none
};

// Reads the text form: lr0, up to 8 pairs ",step,lr", then optionally ",p"
// and the decay power. Returns the position after it. Errors end the program:
// "expecting ','" when a ',' is missing, "Fatal error: too many steps" after 8
// pairs, "Fatal error: extranous characters" after the decay power, and
// "Fatal error: schedule steps must be positive and increasing" for a step
// that is not a positive integer above the one before it.
const char* lr_schedule_parse(lr_schedule* s, const char* text);

// The learning rate at step t.
float lr_schedule_value(const lr_schedule* s, int64_t t);

// Prints the text form.
void lr_schedule_print(FILE* f, const lr_schedule* s);

// When **cursor is c, steps over it (advancing *cursor) and returns the new
// position; otherwise "expecting '<c>'" and exit 1.
const char* parse_expect_char(const char** cursor, int c);
