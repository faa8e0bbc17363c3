// Optimiser record: byte form, reading back, printed form.
#include "sgd_opt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks an optimiser record as bytes in a stream, as a struct read back from them and as printed
// text. Temporary files carry the byte form and a memory buffer catches the text. The reading
// tests take their adam bytes from the writer, so a writer failure shows up in them too. A kind
// outside the known ones makes reading return -1, but ends the process when written or printed.
std::vector<uint8_t> written(const sgd_opt_params& p) {
    FILE* f = std::tmpfile();
    sgd_opt_write(f, &p);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

// The rewind is needed because writing leaves the position at the end, where the reader would find
// nothing.
int read_back(const std::vector<uint8_t>& bytes, sgd_opt_params* p) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    int r = sgd_opt_read(f, p);
    std::fclose(f);
    return r;
}

std::string printed(const sgd_opt_params& p) {
    char buf[512] = {};
    // The stream is offered one byte less than the buffer, so the last zero survives and the text
    // stays terminated even when it fills the rest.
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    sgd_opt_print(f, &p);
    std::fclose(f);
    return buf;
}

TEST(SgdOpt, ByteForm) {
    sgd_opt_params none = {SGD_OPT_NONE, 1, 2, 3, 4, 5};
    EXPECT_EQ(written(none), std::vector<uint8_t>({0}));

    sgd_opt_params adam = {SGD_OPT_ADAM, 0.9f, 0.999f, 1e-8f, 1.0f, 0.01f};
    std::vector<uint8_t> bytes = written(adam);
    // One kind byte and four floats, high byte first, make 17 bytes: 0.9f is 3F666666, 0.999f is
    // 3F7FBE77, 1e-8f is 322BCC77 and 1.0f is 3F800000.
    EXPECT_EQ(bytes, std::vector<uint8_t>({1, 0x3F, 0x66, 0x66, 0x66, 0x3F, 0x7F, 0xBE, 0x77, 0x32,
                                           0x2B, 0xCC, 0x77, 0x3F, 0x80, 0x00, 0x00}));

    sgd_opt_params back = {7, 0, 0, 0, 0, 42.0f};
    ASSERT_EQ(read_back(bytes, &back), 0);
    EXPECT_EQ(back.kind, SGD_OPT_ADAM);
    EXPECT_EQ(back.beta1, 0.9f);
    EXPECT_EQ(back.beta2, 0.999f);
    EXPECT_EQ(back.eps, 1e-8f);
    EXPECT_EQ(back.gclip, 1.0f);
    EXPECT_EQ(back.wdecay, 42.0f);  // not part of the byte form

    ASSERT_EQ(read_back({0}, &back), 0);
    EXPECT_EQ(back.kind, SGD_OPT_NONE);
}

TEST(SgdOpt, ReadRefusesShortAndUnknown) {
    sgd_opt_params adam = {SGD_OPT_ADAM, 0.9f, 0.999f, 1e-8f, 1.0f, 0.01f};
    std::vector<uint8_t> full = written(adam);
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                             // end of file
        {2},                                            // unknown kind
        {255, 0, 0, 0, 0},                              // unknown kind
        std::vector<uint8_t>(full.begin(), full.begin() + 1),   // kind only
        std::vector<uint8_t>(full.begin(), full.end() - 1),     // one byte short
    };
    for (const auto& bytes : bad) {
        SCOPED_TRACE(bytes.size());
        // Distinct starting values reveal a reader that stores fields before it knows the input is
        // complete.
        sgd_opt_params p = {SGD_OPT_NONE, 5, 6, 7, 8, 9};
        EXPECT_EQ(read_back(bytes, &p), -1);
        EXPECT_EQ(p.kind, SGD_OPT_NONE);
        EXPECT_EQ(p.beta1, 5.0f);
        EXPECT_EQ(p.gclip, 8.0f);
    }
}

TEST(SgdOpt, Printed) {
    EXPECT_EQ(printed({SGD_OPT_NONE, 0.9f, 0.999f, 1e-8f, 1.0f, 0.01f}), " sgd_opt=none");
    EXPECT_EQ(printed({SGD_OPT_ADAM, 0.9f, 0.999f, 1e-8f, 1.0f, 0.01f}),
              " sgd_opt=adam beta1=0.9 beta2=0.999 eps=1e-08 gclip=1 wdecay=0.01");
}

TEST(SgdOptDeathTest, UnknownKindIsABrokenInvariant) {
    sgd_opt_params p = {3, 0, 0, 0, 0, 0};
    EXPECT_DEATH(sgd_opt_write(stdout, &p), "assertion failed");
    EXPECT_DEATH(sgd_opt_print(stdout, &p), "assertion failed");
}

}  // namespace
