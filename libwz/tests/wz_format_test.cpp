// The parameter-file description (FORMAT.md) against an independent Python
// reader and writer (param_file.py), and quantized tensors through the core.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wz_test_util.h"

using FormatTest = wzt::Ctx;

namespace {

// The path starts at the source directory given to the compiler, so the script is found whatever
// directory the test runs in.
const std::string kScript = std::string(ZQ_SOURCE_DIR) + "/libwz/tests/param_file.py";

// Only an exit status of zero counts as success; a command that cannot be started gives false too.
bool run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<unsigned char> read_file(const std::string &path) {
    std::vector<unsigned char> b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return b;
    // An int holds EOF apart from the byte 0xff, which occurs in binary data.
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back((unsigned char)c);
    std::fclose(f);
    return b;
}

// One expected record: values are listed with dimension 0 running fastest, as doubles, which hold
// the largest int32 exactly.
struct Expect {
    const char *name;
    int type;
    std::vector<int64_t> dims;
    std::vector<double> values;
};

} // namespace

// Each record is read, checked and written to the second file at once, so the two files advance
// together and can be compared whole at the end.
TEST_F(FormatTest, PythonWrittenFileReadsAndRewritesByteForByte) {
    const std::string in = std::string(ZQ_BINARY_DIR) + "/wz_format_py.bin";
    const std::string out = std::string(ZQ_BINARY_DIR) + "/wz_format_cc.bin";
    // A machine without a working python3 skips the test instead of failing it.
    if (!run("python3 " + kScript + " write " + in))
        GTEST_SKIP() << "python3 could not run " << kScript;
    const Expect expect[] = {
        {"wte", WZ_TYPE_F32, {4, 3}, {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6}},
        {"h0/ln_1/g", WZ_TYPE_BF16, {4}, {1, 2, 3, 4}},
        {"h0/attn/c_attn/w", WZ_TYPE_F16, {4, 2, 1, 1}, {0, 3, 6, 9, 12, 15, 18, 21}},
        {"ids", WZ_TYPE_I32, {3}, {7, -1, 2147483647}},
        {"tokenizer", WZ_TYPE_U8, {5}, {104, 105, 0, 255, 1}},
        {"mask", WZ_TYPE_I8, {2, 2}, {-128, 127, 0, -1}},
    };
    FILE *f = std::fopen(in.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    FILE *g = std::fopen(out.c_str(), "wb");
    ASSERT_NE(g, nullptr);
    char *text = wz_load_param_header(f);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"type\":\"llama\",\"d_model\":4,\"note\":\"\xc3\xa9t\xc3\xa9\"}");
    ASSERT_EQ(wz_save_param_header(g, text), 0);
    wz_free(text);
    char name[1024];
    for (const Expect &e : expect) {
        wz_tensor *t = wz_load_param(ctx, f, name, sizeof name);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(name, e.name);
        EXPECT_EQ(wz_tensor_get_item_type(t), e.type);
        EXPECT_EQ(wzt::dims(t), e.dims);
        // Integers are compared through the raw pointer: 2147483647 needs 31 bits, and a float
        // would round it to 2147483648.
        if (e.type == WZ_TYPE_I32) {
            const int32_t *p = static_cast<const int32_t *>(wz_tensor_get_ptr(t));
            for (size_t i = 0; i < e.values.size(); i++) EXPECT_EQ(double(p[i]), e.values[i]);
        } else {
            EXPECT_EQ(wzt::values(t), e.values) << e.name;
        }
        ASSERT_EQ(wz_save_param(g, t, name), 0);
        wz_free_tensor(t);
    }
    // After the six records null means a clean end.
    EXPECT_EQ(wz_load_param(ctx, f, name, sizeof name), nullptr);
    // Closing flushes the written stream; read_file below would otherwise miss buffered bytes.
    std::fclose(f);
    std::fclose(g);
    EXPECT_EQ(read_file(out), read_file(in));
    EXPECT_TRUE(run("python3 " + kScript + " dump " + out + " >/dev/null"));
}

TEST_F(FormatTest, QuantizedTensorsMoveThroughTheCore) {
    // A (96, 3) matrix: three columns of three 32-value blocks.
    wz_tensor *m = wzt::make(cpu, WZ_TYPE_F32, {96, 3}, [](int64_t i) { return wzt::noise(i, 30); });
    // The reference is taken once, before any conversion; each pass converts a duplicate, so m
    // survives the loop.
    std::vector<double> ref = wzt::values(m);
    for (int type : {WZ_TYPE_BF8, WZ_TYPE_BF4, WZ_TYPE_BF3, WZ_TYPE_BF8L_GPU}) {
        SCOPED_TRACE(wz_type_name(type));
        wz_tensor *q = wz_convert(wz_dup_tensor(m), type);
        EXPECT_EQ(wz_tensor_get_dim(q, 0), 96);
        // Column views, copies and gathers keep the packed rows.
        wz_tensor *col = wz_slice_alias(q, 1, 1, 2);
        // The gather asks for column 2, then column 1, so that its order differs from the source.
        wz_tensor *idx = wz_new_tensor_1d(cpu, WZ_TYPE_I32, 2);
        wz_set1_f32_1d(idx, 0, 2.0f);
        wz_set1_f32_1d(idx, 1, 1.0f);
        wz_tensor *g = wz_get_col(wz_dup_tensor(q), idx);
        // Through the container.
        FILE *f = std::tmpfile();
        ASSERT_EQ(wz_save_param_header(f, "{}"), 0);
        ASSERT_EQ(wz_save_param(f, q, "w"), 0);
        // The same stream is written and then read, which needs a reposition in between.
        std::rewind(f);
        wz_free(wz_load_param_header(f));
        char name[16];
        wz_tensor *back = wz_load_param(ctx, f, name, sizeof name);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(wz_tensor_get_item_type(back), type);
        EXPECT_EQ(std::memcmp(wz_tensor_get_ptr(back), wz_tensor_get_ptr(q), size_t(wz_tensor_get_buffer_size(q))), 0);
        std::fclose(f);
        wz_tensor *d = wz_convert(back, WZ_TYPE_F32);
        std::vector<double> dv = wzt::values(d);
        // The error is relative: the root of the summed squared differences over the summed
        // squares of the reference, with a looser limit for fewer bits.
        double err = 0, mag = 0;
        for (size_t i = 0; i < ref.size(); i++) err += (dv[i] - ref[i]) * (dv[i] - ref[i]), mag += ref[i] * ref[i];
        EXPECT_LT(std::sqrt(err / mag), type == WZ_TYPE_BF3 ? 0.25 : type == WZ_TYPE_BF4 ? 0.12 : 0.02);
        wz_tensor *dc = wz_convert(col, WZ_TYPE_F32);
        wz_tensor *dg = wz_convert(g, WZ_TYPE_F32);
        std::vector<double> cv = wzt::values(dc), gv = wzt::values(dg);
        // Decoded values sit 96 to a column, so column 1 starts at 96 and column 2 at 192. The
        // match is exact, as the same packed data is decoded.
        for (int i = 0; i < 96; i++) {
            EXPECT_EQ(cv[size_t(i)], dv[size_t(96 + i)]);
            EXPECT_EQ(gv[size_t(i)], dv[size_t(192 + i)]);
            EXPECT_EQ(gv[size_t(96 + i)], dv[size_t(96 + i)]);
        }
        // back, col and g are missing from this list because their conversions consumed them.
        for (wz_tensor *x : {q, d, dc, dg}) wz_free_tensor(x);
    }
    // The two bf8l variants share their bytes.
    wz_tensor *a = wz_convert(wz_dup_tensor(m), WZ_TYPE_BF8L_GPU);
    wz_tensor *b = wz_convert(wz_dup_tensor(a), WZ_TYPE_BF8L_CPU);
    EXPECT_EQ(wz_tensor_get_item_type(b), WZ_TYPE_BF8L_CPU);
    // The conversion was given a duplicate and must leave the type of a as it was.
    EXPECT_EQ(wz_tensor_get_item_type(a), WZ_TYPE_BF8L_GPU);
    EXPECT_EQ(std::memcmp(wz_tensor_get_ptr(a), wz_tensor_get_ptr(b), size_t(wz_tensor_get_buffer_size(a))), 0);
    for (wz_tensor *x : {a, b, m}) wz_free_tensor(x);
}
