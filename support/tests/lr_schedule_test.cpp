// Learning-rate schedule: text form, rates at steps, and parse errors.
#include "lr_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Prints s into memory through a stdio stream and returns the text, so that print can be compared
// without a real file.
std::string printed(const lr_schedule& s) {
    char buf[512] = {};
    // One byte less than buf is offered, so the last zero stays and the text is terminated even if
    // the output fills the stream.
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    lr_schedule_print(f, &s);
    // The stream is buffered: the text is sure to be in buf only after the close, which must come
    // before buf is read.
    std::fclose(f);
    return buf;
}

struct ValidCase {
    const char* text;
    // Counts the step,rate pairs after the first rate: "0,10,1,20,0.5" has 2.
    int n_steps;
    const char* printed;                              // the text form printed back
    std::vector<std::pair<int64_t, float>> values;    // step -> rate
};

const ValidCase kValid[] = {
    {"0.01", 0, "0.01", {{0, 0.01f}, {1, 0.01f}, {1000000000, 0.01f}}},
    {"0.01,p0.5", 0, "0.01,p0.5", {{0, 0.01f}, {400, 0.01f}}},
    {"0.01,100,0.001", 1, "0.01,100,0.001",
     {{0, 0.01f}, {50, 0.0055f}, {99, 0.01f - 0.99f * 0.009f}, {100, 0.001f}, {5000, 0.001f}}},
    {"0.01,100,0.001,p0.5", 1, "0.01,100,0.001,p0.5",
     {{100, 0.001f}, {400, 0.0005f}, {1600, 0.00025f}}},
    {"0.01,100,0.001,p1", 1, "0.01,100,0.001,p1", {{200, 0.0005f}, {1000, 0.0001f}}},
    {"0.01,100,0.001,p2", 1, "0.01,100,0.001,p2", {{200, 0.00025f}}},
    {"0,10,1,20,0.5", 2, "0,10,1,20,0.5",
     {{0, 0.0f}, {5, 0.5f}, {10, 1.0f}, {15, 0.75f}, {20, 0.5f}, {30, 0.5f}}},
    {"1e-3,1000,1e-4,p0.5", 1, "0.001,1000,0.0001,p0.5", {{4000, 0.00005f}}},
    {"1,99.6,2", 1, "1,100,2", {{50, 1.5f}}},  // a step is rounded to the nearest integer
    {"1,1,2,2,3,3,4,4,5,5,6,6,7,7,8,8,9", 8, "1,1,2,2,3,3,4,4,5,5,6,6,7,7,8,8,9",
     {{0, 1.0f}, {1, 2.0f}, {7, 8.0f}, {8, 9.0f}, {100, 9.0f}}},
};

TEST(LrSchedule, ParseValueAndPrint) {
    for (const ValidCase& c : kValid) {
        SCOPED_TRACE(c.text);
        lr_schedule s;
        const char* end = lr_schedule_parse(&s, c.text);
        EXPECT_EQ(*end, '\0');
        // Equal pointers show that parsing stopped at the end of this very text, not at some other
        // zero byte.
        EXPECT_EQ(end, c.text + std::char_traits<char>::length(c.text));
        EXPECT_EQ(s.n_steps, c.n_steps);
        EXPECT_EQ(printed(s), c.printed);
        for (auto [t, rate] : c.values) {
            SCOPED_TRACE(t);
            // Allows a few units of float rounding, since interpolated and decayed rates need not
            // be bit-exact.
            EXPECT_FLOAT_EQ(lr_schedule_value(&s, t), rate);
        }
    }
}

// Every rate of a schedule with increasing steps is finite, at any step.
TEST(LrSchedule, RatesStayFinite) {
    for (const char* text : {"0.01,1,0.1,p0.5", "0.01,1,0.1,p3", "0.5,1,0.25,2,0.125,p1"}) {
        lr_schedule s;
        lr_schedule_parse(&s, text);
        // Before, on and after the first step, then far out. The shift needs a 64-bit operand, as
        // int is too narrow for it.
        for (int64_t t : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{1} << 40})
            EXPECT_TRUE(std::isfinite(lr_schedule_value(&s, t))) << text << " at " << t;
    }
}

TEST(LrSchedule, ExpectChar) {
    const char* text = ",x";
    const char* cursor = text;
    EXPECT_EQ(parse_expect_char(&cursor, ','), text + 1);
    EXPECT_EQ(cursor, text + 1);
    // The cursor now stands on 'x', so the same call has to fail.
    EXPECT_EXIT(parse_expect_char(&cursor, ','), ::testing::ExitedWithCode(1), "^expecting ','\n$");
}

struct BadCase {
    const char* text;
    const char* message;  // the whole standard error, as a regular expression
};

const BadCase kBad[] = {
    {"0.01;5", "^expecting ','\n$"},
    {"0.01,100", "^expecting ','\n$"},
    {"0.01,100,0.001,", "^expecting ','\n$"},
    {"0.01,100,0.001;", "^expecting ','\n$"},
    {"1,1,2,2,3,3,4,4,5,5,6,6,7,7,8,8,9,9,10", "^Fatal error: too many steps\n$"},
    {"0.01,p1x", "^Fatal error: extranous characters\n$"},
    {"0.01,100,0.001,p0.5,200,0.1", "^Fatal error: extranous characters\n$"},
    // Steps that do not increase would divide by zero or run backwards.
    {"0.01,100,0.1,100,0.2", "^Fatal error: schedule steps must be positive and increasing\n$"},
    {"0.01,100,0.1,50,0.2", "^Fatal error: schedule steps must be positive and increasing\n$"},
    {"0.01,0,0.1", "^Fatal error: schedule steps must be positive and increasing\n$"},
    {"0.01,0.4,0.1", "^Fatal error: schedule steps must be positive and increasing\n$"},
    {"0.01,-5,0.1", "^Fatal error: schedule steps must be positive and increasing\n$"},
    {"0.01,1e30,0.1", "^Fatal error: schedule steps must be positive and increasing\n$"},
    {"0.01,nan,0.1", "^Fatal error: schedule steps must be positive and increasing\n$"},
    {"0.01,inf,0.1", "^Fatal error: schedule steps must be positive and increasing\n$"},
};

TEST(LrScheduleDeathTest, ParseErrors) {
    for (const BadCase& c : kBad) {
        SCOPED_TRACE(c.text);
        lr_schedule s;
        // The parse runs in a child process, so its exit ends only that child and the loop goes on
        // to the next row.
        EXPECT_EXIT(lr_schedule_parse(&s, c.text), ::testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
