// Parameter lists and the parameter-file container.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "wz_test_util.h"

using ParamTest = wzt::Ctx;

namespace {

std::vector<unsigned char> file_bytes(FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::vector<unsigned char> b;
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back((unsigned char)c);
    return b;
}

FILE *file_from(const std::vector<unsigned char> &b, size_t n) {
    FILE *f = std::tmpfile();
    if (n) std::fwrite(b.data(), 1, n, f);
    std::rewind(f);
    return f;
}

struct Sample {
    std::string name;
    int type;
    std::vector<int64_t> dims;
};

const Sample kSamples[] = {
    {"wte", WZ_TYPE_BF16, {6, 5}},
    {"h0/attn/c_attn/b", WZ_TYPE_F32, {7}},
    {"tokenizer", WZ_TYPE_U8, {13}},
    {"ids", WZ_TYPE_I32, {2, 3, 1, 2}},
    {std::string(300, 'n'), WZ_TYPE_F16, {3, 1, 2}},
};

const char kConfig[] = "{\"type\":\"gpt2\",\"d_model\":6}";

// Writes the samples (values from their index) and returns the bytes.
std::vector<unsigned char> write_sample_file(wz_device *cpu) {
    FILE *f = std::tmpfile();
    EXPECT_EQ(wz_save_param_header(f, kConfig), 0);
    for (size_t k = 0; k < std::size(kSamples); k++) {
        const Sample &s = kSamples[k];
        wz_tensor *t = wzt::make(cpu, s.type, s.dims, [&](int64_t i) { return double((i * 7 + int64_t(k)) % 11); });
        EXPECT_EQ(wz_save_param(f, t, s.name.c_str()), 0);
        wz_free_tensor(t);
    }
    std::vector<unsigned char> b = file_bytes(f);
    std::fclose(f);
    return b;
}

} // namespace

TEST_F(ParamTest, ContainerRoundTripIsExactAndStable) {
    std::vector<unsigned char> bytes = write_sample_file(cpu);
    EXPECT_EQ(bytes, write_sample_file(cpu)) << "the same tensors give the same bytes";
    FILE *f = file_from(bytes, bytes.size());
    char *text = wz_load_param_header(f);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kConfig);
    free(text);
    FILE *out = std::tmpfile();
    ASSERT_EQ(wz_save_param_header(out, kConfig), 0);
    char name[1024];
    for (size_t k = 0; k < std::size(kSamples); k++) {
        const Sample &s = kSamples[k];
        wz_tensor *t = wz_load_param(ctx, f, name, sizeof name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(name, s.name);
        EXPECT_EQ(wz_tensor_get_item_type(t), s.type);
        EXPECT_EQ(wzt::dims(t), s.dims);
        std::vector<double> v = wzt::values(t);
        for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i], double((int64_t(i) * 7 + int64_t(k)) % 11));
        // Data is 64-byte aligned within the file.
        EXPECT_EQ(wz_save_param(out, t, name), 0);
        wz_free_tensor(t);
    }
    EXPECT_EQ(wz_load_param(ctx, f, name, sizeof name), nullptr);
    std::fclose(f);
    EXPECT_EQ(file_bytes(out), bytes) << "rewriting what was read gives the same file";
    std::fclose(out);
}

TEST_F(ParamTest, DataIsAlignedTo64Bytes) {
    std::vector<unsigned char> bytes = write_sample_file(cpu);
    // Find each record's data by walking the layout.
    size_t at = 32 + std::strlen(kConfig);
    auto u32 = [&](size_t p) { return uint32_t(bytes[p]) | uint32_t(bytes[p + 1]) << 8 | uint32_t(bytes[p + 2]) << 16 | uint32_t(bytes[p + 3]) << 24; };
    auto u64 = [&](size_t p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; };
    EXPECT_EQ(u64(16), std::size(kSamples)) << "tensor count in the header";
    for (size_t k = 0; k < std::size(kSamples); k++) {
        ASSERT_EQ(std::memcmp(&bytes[at], "TENS", 4), 0);
        uint32_t name_len = u32(at + 4), n_dims = u32(at + 12);
        size_t p = at + 16 + 8 * n_dims;
        uint64_t data = u64(p);
        uint32_t pad = u32(p + 8);
        size_t data_at = p + 12 + name_len + pad;
        EXPECT_EQ(data_at % 64, 0u) << kSamples[k].name;
        at = data_at + data;
    }
    EXPECT_EQ(at, bytes.size());
}

TEST_F(ParamTest, EveryTruncationIsAnErrorNeverATensorOrACleanEnd) {
    std::vector<unsigned char> bytes = write_sample_file(cpu);
    const size_t header = 32 + std::strlen(kConfig);
    for (const bool mapped : {false, true})
    for (size_t n = 0; n < bytes.size(); n++) {
        SCOPED_TRACE(mapped ? "mapped" : "read");
        FILE *f = file_from(bytes, n);
        char *text = wz_load_param_header(f);
        if (n < header) {
            EXPECT_EQ(text, nullptr) << "cut at " << n;
            std::fclose(f);
            continue;
        }
        ASSERT_NE(text, nullptr) << "cut at " << n;
        free(text);
        if (mapped) {
            ASSERT_EQ(wz_map_param_file(f), n > 0 ? 1 : 0);
        }
        char name[1024], err[256];
        int got = 0, rc;
        wz_tensor *t = nullptr;
        while ((rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err)) == 1) {
            got++;
            wz_free_tensor(t);
        }
        EXPECT_EQ(rc, -1) << "cut at " << n << " read as a clean end after " << got << " tensors";
        EXPECT_EQ(t, nullptr);
        EXPECT_LT(got, int(std::size(kSamples)));
        EXPECT_NE(err[0], 0);
        wz_forget_param_file(f);
        std::fclose(f);
    }
}

// Whether p lies in a mapping of a file (not anonymous memory).
bool in_file_mapping(const void *p) {
    FILE *maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long lo, hi, inode;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %lu", &lo, &hi, &inode) == 3 &&
            uintptr_t(p) >= lo && uintptr_t(p) < hi)
            found = inode != 0;
    }
    std::fclose(maps);
    return found;
}

// A mapped file gives the tensors of the copies, in place in the file's
// pages; writes to them stay in memory, and they outlive the file.
TEST_F(ParamTest, MappedFileGivesTheSameTensorsInPlace) {
    const std::vector<unsigned char> bytes = write_sample_file(cpu);
    std::vector<wz_tensor *> read[2];
    FILE *files[2];
    for (const bool mapped : {false, true}) {
        FILE *f = files[mapped] = file_from(bytes, bytes.size());
        free(wz_load_param_header(f));
        if (mapped) {
            ASSERT_EQ(wz_map_param_file(f), 1);
        }
        char name[1024], err[256];
        wz_tensor *t = nullptr;
        int rc;
        while ((rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err)) == 1) {
            EXPECT_EQ(name, kSamples[read[mapped].size()].name);
            EXPECT_EQ(in_file_mapping(wz_tensor_get_ptr(t)), mapped) << name;
            EXPECT_EQ(uintptr_t(wz_tensor_get_ptr(t)) % 64, 0u) << name;
            read[mapped].push_back(t);
        }
        EXPECT_EQ(rc, 0) << err;
    }
    ASSERT_EQ(read[0].size(), std::size(kSamples));
    ASSERT_EQ(read[1].size(), std::size(kSamples));
    // Writing into a mapped tensor changes that tensor, not the file.
    wz_tensor *w = read[1][0];
    wz_tensor_set_f32(w, 3.0f);
    for (double v : wzt::values(w)) EXPECT_EQ(v, 3.0);
    EXPECT_EQ(file_bytes(files[1]), bytes);
    for (FILE *f : files) std::fclose(f);
    for (size_t k = 1; k < std::size(kSamples); k++) {
        wz_tensor *a = read[0][k], *b = read[1][k];
        EXPECT_EQ(wz_tensor_get_item_type(b), kSamples[k].type);
        EXPECT_EQ(wzt::dims(b), kSamples[k].dims);
        EXPECT_EQ(wzt::values(b), wzt::values(a)) << kSamples[k].name;
    }
    for (auto &v : read)
        for (wz_tensor *t : v) wz_free_tensor(t);
}

// A pipe cannot be mapped: its tensors are read as before.
TEST_F(ParamTest, PipesAreReadNotMapped) {
    const std::vector<unsigned char> bytes = write_sample_file(cpu);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fds[1]);
    FILE *f = fdopen(fds[0], "rb");
    free(wz_load_param_header(f));
    EXPECT_EQ(wz_map_param_file(f), 0);
    char name[1024];
    int n = 0;
    while (wz_tensor *t = wz_load_param(ctx, f, name, sizeof name)) {
        EXPECT_FALSE(in_file_mapping(wz_tensor_get_ptr(t))) << name;
        wz_free_tensor(t);
        n++;
    }
    EXPECT_EQ(n, int(std::size(kSamples)));
    std::fclose(f);
}

TEST_F(ParamTest, CorruptFieldsAreReported) {
    std::vector<unsigned char> bytes = write_sample_file(cpu);
    const size_t rec = 32 + std::strlen(kConfig);
    struct Case {
        size_t offset;
        unsigned char value;
        const char *message;
    };
    const Case cases[] = {
        {rec + 0, 'X', "bad record tag"},
        {rec + 4, 0, "name length 0"},
        {rec + 8, 4, "unknown element type 4"},
        {rec + 12, 5, "5 dimensions"},
        {rec + 16, 7, "data bytes for a tensor"}, // dimension 0 changed
        {rec + 16 + 16 + 8, 70, "padding 70"},
        {rec + 16 + 16 + 12, 0, "NUL byte in the name"},
        {16, 2, "more tensors than the 2 announced"}, // wrong count
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> b = bytes;
        b[c.offset] = c.value;
        FILE *f = file_from(b, b.size());
        char *text = wz_load_param_header(f);
        ASSERT_NE(text, nullptr);
        free(text);
        char name[1024], err[256] = {};
        wz_tensor *t = nullptr;
        int rc;
        while ((rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err)) == 1) wz_free_tensor(t);
        EXPECT_EQ(rc, -1) << c.message;
        EXPECT_NE(std::string(err).find(c.message), std::string::npos) << err;
        std::fclose(f);
    }
    // Bad headers give null.
    for (size_t off : {size_t(0), size_t(8), size_t(12)}) {
        std::vector<unsigned char> b = bytes;
        b[off] ^= 0x40;
        FILE *f = file_from(b, b.size());
        EXPECT_EQ(wz_load_param_header(f), nullptr) << off;
        std::fclose(f);
    }
}

// From a pipe the size of the data is unknown: a record claiming 2^49 bytes
// is read as far as the stream goes and reported as truncated, without an
// allocation of the claimed size first.
TEST_F(ParamTest, StreamsAreReadAsTheBytesArrive) {
    std::vector<unsigned char> b = {'W', 'Z', 'P', 'A', 'R', 'A', 'M', 'S', 1, 0, 0, 0, 0, 0, 0, 0};
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) b.push_back((unsigned char)(v >> (8 * i))); };
    auto u64 = [&](uint64_t v) { for (int i = 0; i < 8; i++) b.push_back((unsigned char)(v >> (8 * i))); };
    u64(UINT64_MAX);  // tensor count unknown
    u64(2);
    b.push_back('{');
    b.push_back('}');
    b.insert(b.end(), {'T', 'E', 'N', 'S'});
    u32(1);                   // name length
    u32(WZ_TYPE_F32);
    u32(1);                   // dimensions
    u64(uint64_t(1) << 47);   // elements
    u64(uint64_t(1) << 49);   // data bytes
    u32(0);                   // padding
    b.push_back('w');
    b.resize(b.size() + 1000, 0x3f);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], b.data(), b.size()), (ssize_t)b.size());
    close(fds[1]);
    FILE *f = fdopen(fds[0], "rb");
    char *text = wz_load_param_header(f);
    ASSERT_NE(text, nullptr);
    free(text);
    char name[64], err[256] = {};
    wz_tensor *t = nullptr;
    EXPECT_EQ(wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err), -1);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(std::string(err), "tensor 'w': truncated data");
    std::fclose(f);
}

// A header that cannot be read says why.
TEST_F(ParamTest, HeaderFailuresGiveTheReason) {
    std::vector<unsigned char> bytes = write_sample_file(cpu);
    struct Case {
        std::vector<unsigned char> b;
        const char *reason;
    };
    std::vector<unsigned char> version = bytes, nul = bytes, huge = bytes;
    version[8] = 2;
    nul[32] = 0;
    huge[31] = 1;
    const Case cases[] = {
        {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a parameter file"},
        {{'W', 'Z'}, "the file ends inside the header"},
        {std::vector<unsigned char>(bytes.begin(), bytes.begin() + 20), "the file ends inside the header"},
        {version, "version 2.0 is not supported"},
        {std::vector<unsigned char>(bytes.begin(), bytes.begin() + 34), "truncated configuration text"},
        {nul, "a NUL byte in the configuration text"},
        {huge, "a configuration text of 72057594037927"},
    };
    for (const Case &c : cases) {
        FILE *f = file_from(c.b, c.b.size());
        char err[256] = {};
        EXPECT_EQ(wz_read_param_header(f, err, sizeof err), nullptr);
        EXPECT_EQ(std::string(err).rfind(c.reason, 0), 0u) << err;
        std::fclose(f);
    }
}

TEST_F(ParamTest, NamesAreNeverCut) {
    std::vector<unsigned char> bytes = write_sample_file(cpu);
    FILE *f = file_from(bytes, bytes.size());
    free(wz_load_param_header(f));
    char name[256], err[256];
    wz_tensor *t = nullptr;
    int rc, got = 0;
    while ((rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err)) == 1) {
        got++;
        wz_free_tensor(t);
    }
    EXPECT_EQ(got, 4);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(std::string(err).find("does not fit a buffer of 256"), std::string::npos) << err;
    std::fclose(f);
}

TEST_F(ParamTest, LoadParamEndsTheProgramOnACorruptFile) {
    std::vector<unsigned char> bytes = write_sample_file(cpu);
    FILE *f = file_from(bytes, bytes.size() - 1);
    free(wz_load_param_header(f));
    char name[1024];
    EXPECT_EXIT(
        {
            while (wz_tensor *t = wz_load_param(ctx, f, name, sizeof name)) wz_free_tensor(t);
        },
        testing::ExitedWithCode(1), "invalid parameter file: .*truncated");
    std::fclose(f);
}

TEST_F(ParamTest, ParameterListKeepsOrderFindsUpdatesAndFreesSlots) {
    struct Owner {
        wz_param_list list;
        wz_tensor *a, *b, *c;
    } o{};
    wz_param_list_init(&o.list, ctx);
    wz_param_list_set_graph(&o.list, 0);
    o.a = wz_new_tensor_2d(cpu, WZ_TYPE_BF16, 2, 3);
    o.b = wz_new_tensor_1d(cpu, WZ_TYPE_F32, 4);
    o.c = nullptr;
    wz_param *pa = wz_new_param(&o.list, &o.a, "h%d/attn/%s", 3, "w");
    wz_param *pb = wz_new_param_str(&o.list, &o.b, "ln_f/g");
    wz_new_param_str(&o.list, &o.c, "absent");
    pa->alpha_scale = 2.0f;
    EXPECT_STREQ(pa->name, "h3/attn/w");
    EXPECT_EQ(o.list.first, pa);
    EXPECT_EQ(pa->next, pb);
    EXPECT_EQ(wz_find_param(&o.list, "ln_f/g"), pb);
    EXPECT_EQ(wz_find_param(&o.list, "ln_f"), nullptr);
    EXPECT_DEATH(wz_new_param_str(&o.list, &o.b, "ln_f/g"), "registered twice");

    wz_tensor *v = wzt::make(cpu, WZ_TYPE_F32, {2, 3}, [](int64_t i) { return double(i) + 0.5; });
    EXPECT_EQ(wz_update_param(&o.list, "h3/attn/w", v), 0);
    EXPECT_EQ(wzt::values(o.a), wzt::values(v));
    EXPECT_EQ(wz_tensor_get_item_type(o.a), WZ_TYPE_BF16);
    EXPECT_EQ(wz_update_param(&o.list, "nothing", v), -1);
    EXPECT_EQ(wz_update_param(&o.list, "ln_f/g", v), -2);
    wz_free_tensor(v); // not consumed by wz_update_param

    wz_param_list_end(&o.list);
    EXPECT_EQ(o.a, nullptr);
    EXPECT_EQ(o.b, nullptr);
    EXPECT_EQ(o.list.first, nullptr);
    wz_free_tensor(o.a); // a later free of the slot sees null
}
