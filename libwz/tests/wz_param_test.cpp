// Parameter lists and the parameter-file container.
#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "wz_impl.h"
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

// Waits until the coarse clock, which stamps file changes where the system
// has no finer stamps, has passed fd's change time: a change made then
// shows in the change time.
void wait_past_change_time(int fd) {
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec ||
            (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            return;
        usleep(1000);
    }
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

double sample_value(size_t k, int64_t i) { return double((i * 7 + int64_t(k)) % 11); }

// Writes the samples (values from their index) to f.
void save_samples(FILE *f, wz_device *cpu) {
    EXPECT_EQ(wz_save_param_header(f, kConfig), 0);
    for (size_t k = 0; k < std::size(kSamples); k++) {
        const Sample &s = kSamples[k];
        wz_tensor *t = wzt::make(cpu, s.type, s.dims, [&](int64_t i) { return sample_value(k, i); });
        EXPECT_EQ(wz_save_param(f, t, s.name.c_str()), 0);
        wz_free_tensor(t);
    }
}

// Reads the samples from f and checks them, and the clean end.
void expect_samples(wz_context *ctx, FILE *f) {
    char *text = wz_load_param_header(f);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kConfig);
    free(text);
    char name[1024];
    for (size_t k = 0; k < std::size(kSamples); k++) {
        wz_tensor *t = nullptr;
        ASSERT_EQ(wz_read_param(ctx, f, name, sizeof name, &t, nullptr, 0), 1) << k;
        EXPECT_EQ(name, kSamples[k].name);
        std::vector<double> v = wzt::values(t);
        for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i], sample_value(k, int64_t(i)));
        wz_free_tensor(t);
    }
    wz_tensor *t = nullptr;
    EXPECT_EQ(wz_read_param(ctx, f, name, sizeof name, &t, nullptr, 0), 0);
    wz_forget_param_file(f);
}

// Writes the samples and returns the bytes.
std::vector<unsigned char> write_sample_file(wz_device *cpu) {
    FILE *f = std::tmpfile();
    save_samples(f, cpu);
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
    for (size_t n = 0; n < bytes.size(); n++) {
        FILE *f = file_from(bytes, n);
        char *text = wz_load_param_header(f);
        if (n < header) {
            EXPECT_EQ(text, nullptr) << "cut at " << n;
            std::fclose(f);
            continue;
        }
        ASSERT_NE(text, nullptr) << "cut at " << n;
        free(text);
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

// A regular file written to while it is read: its size, modification or
// change time after the last read differ from those before the first, and
// the end is -2 with the reason instead of a clean end (the tensors may mix
// two versions of the file), wherever the change falls. Its time is set
// back first, so that a change within the clock's tick shows too; a writer
// that puts the modification time back still changes the change time.
TEST_F(ParamTest, FileChangedWhileReadIsAnError) {
    const std::vector<unsigned char> bytes = write_sample_file(cpu);
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    const struct timespec later[2] = {{1000000000, 0}, {1000000001, 0}};
    const struct {
        const char *what;
        int rc;  // at the end
        std::function<void(int fd)> make;
    } changes[] = {
        {"unchanged", 0, [](int) {}},
        {"written over with its own bytes", -2,
         [&](int fd) { ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }},
        {"its last byte written over", -2,
         [&](int fd) { ASSERT_EQ(pwrite(fd, "Z", 1, (off_t)bytes.size() - 1), 1); }},
        {"its time changed alone", -2, [&](int fd) { ASSERT_EQ(futimens(fd, later), 0); }},
        {"written over, its modification time put back", -2,
         [&](int fd) {
             wait_past_change_time(fd);
             ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
             ASSERT_EQ(futimens(fd, past), 0);
         }},
    };
    for (const auto &c : changes) {
        for (size_t at = 0; at <= std::size(kSamples); at++) {  // tensors read before the change
            SCOPED_TRACE(std::string(c.what) + ", after tensor " + std::to_string(at));
            FILE *f = file_from(bytes, bytes.size());
            ASSERT_EQ(futimens(fileno(f), past), 0);
            free(wz_load_param_header(f));
            char name[1024], err[256] = "";
            wz_tensor *t = nullptr;
            int rc = 1;
            for (size_t k = 0; rc == 1; k++) {
                if (k == at) c.make(fileno(f));
                rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err);
                wz_free_tensor(t);
                t = nullptr;
            }
            EXPECT_EQ(rc, c.rc);
            EXPECT_STREQ(err, c.rc == -2 ? "the file changed while it was read" : "");
            wz_forget_param_file(f);
            std::fclose(f);
        }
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

namespace {

// A file with a tensor large enough to be read on the context's threads
// (a few pieces and a partial one), between two small ones.
struct LargeFile {
    std::vector<unsigned char> bytes;
    std::vector<double> big;
    size_t big_at = 0;  // offset of the large tensor's data
};

LargeFile write_large_file(wz_device *cpu) {
    LargeFile lf;
    FILE *f = std::tmpfile();
    EXPECT_EQ(wz_save_param_header(f, kConfig), 0);
    wz_tensor *a = wzt::make(cpu, WZ_TYPE_F32, {5}, [](int64_t i) { return double(i); });
    wz_tensor *big = wzt::make(cpu, WZ_TYPE_F32, {1000, 2300}, [](int64_t i) { return double(i % 9973); });
    wz_tensor *c = wzt::make(cpu, WZ_TYPE_BF16, {3, 2}, [](int64_t i) { return double(-i); });
    EXPECT_EQ(wz_save_param(f, a, "a"), 0);
    EXPECT_EQ(wz_save_param(f, big, "big"), 0);
    EXPECT_EQ(wz_save_param(f, c, "c"), 0);
    lf.big = wzt::values(big);
    for (wz_tensor *t : {a, big, c}) wz_free_tensor(t);
    lf.bytes = file_bytes(f);
    std::fclose(f);
    // The data follow the name, padded to a multiple of 64 bytes.
    const unsigned char tag[] = {'b', 'i', 'g'};
    const auto name = std::search(lf.bytes.begin(), lf.bytes.end(), std::begin(tag), std::end(tag));
    EXPECT_NE(name, lf.bytes.end());
    const size_t name_end = size_t(name - lf.bytes.begin()) + sizeof tag;
    lf.big_at = (name_end + 63) / 64 * 64;
    return lf;
}

} // namespace

// The tensors of a regular file own their data: writing over the file,
// cutting it short or emptying it after they were read changes none of
// them, and none lies in a mapping of the file.
TEST_F(ParamTest, TensorsKeepTheirValuesWhateverHappensToTheFile) {
    const LargeFile lf = write_large_file(cpu);
    enum Change { kOverwrite, kTruncate, kEmpty };
    for (const Change change : {kOverwrite, kTruncate, kEmpty}) {
        SCOPED_TRACE(int(change));
        FILE *f = file_from(lf.bytes, lf.bytes.size());
        free(wz_load_param_header(f));
        std::vector<wz_tensor *> read;
        char name[64], err[256];
        wz_tensor *t = nullptr;
        int rc;
        while ((rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err)) == 1) read.push_back(t);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_EQ(read.size(), 3u);
        const int fd = fileno(f);
        if (change == kOverwrite) {
            const std::vector<unsigned char> other(lf.bytes.size(), 0x5a);
            ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
        } else {
            ASSERT_EQ(ftruncate(fd, change == kEmpty ? 0 : off_t(lf.big_at + 4096)), 0);
        }
        for (wz_tensor *r : read) EXPECT_FALSE(in_file_mapping(wz_tensor_get_ptr(r)));
        EXPECT_EQ(wzt::values(read[0]), (std::vector<double>{0, 1, 2, 3, 4}));
        EXPECT_EQ(wzt::values(read[1]), lf.big);
        EXPECT_EQ(wzt::values(read[2]), (std::vector<double>{0, -1, -2, -3, -4, -5}));
        for (wz_tensor *r : read) wz_free_tensor(r);
        std::fclose(f);
    }
}

// A thread may read a file's tensors while another runs a job on the same
// context (a converter reads the next tensor while it converts one): the
// reader's pieces are read on its own thread, the job goes on.
TEST_F(ParamTest, ReadingBesideAJobOfTheSameContext) {
    const LargeFile lf = write_large_file(cpu);
    FILE *f = file_from(lf.bytes, lf.bytes.size());
    free(wz_load_param_header(f));
    std::atomic<bool> job_running{false}, read_done{false};
    std::vector<std::vector<double>> got;
    std::thread reader([&] {
        while (!job_running) std::this_thread::yield();
        char name[64], err[256];
        wz_tensor *t = nullptr;
        while (wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err) == 1) {
            got.push_back(wzt::values(t));
            wz_free_tensor(t);
        }
        read_done = true;
    });
    // Each task of the job lasts until the reader is through (at most 10 s).
    wz_parallel_for(ctx, 8, 1, [&](int64_t, int64_t, int) {
        job_running = true;
        for (int i = 0; i < 10000 && !read_done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(read_done) << "the read waited for the job";
    reader.join();
    std::fclose(f);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], lf.big);
}

// A file cut anywhere inside a large tensor's data is an error: the pieces
// read by the threads past the end are not taken for data.
TEST_F(ParamTest, LargeTensorCutShortIsAnError) {
    const LargeFile lf = write_large_file(cpu);
    const size_t data_bytes = size_t(4 * 1000 * 2300);
    for (const size_t cut : {size_t(0), size_t(1), size_t(4) << 20, data_bytes - 1}) {
        FILE *f = file_from(lf.bytes, lf.big_at + cut);
        free(wz_load_param_header(f));
        char name[64], err[256];
        wz_tensor *t = nullptr;
        ASSERT_EQ(wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err), 1);
        wz_free_tensor(t);
        EXPECT_EQ(wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err), -1) << "cut at " << cut;
        EXPECT_EQ(t, nullptr);
        EXPECT_NE(std::strstr(err, "truncated data"), nullptr) << err;
        wz_forget_param_file(f);
        std::fclose(f);
    }
}

// Matrices asked for in the strided layout are read straight into it: the
// bytes of reading them plain and converting, for every panel size, the
// float and quantized types, a last panel that is only partly used, and
// columns read by several threads; a file cut inside such a matrix is an
// error; other tensors and a layout of 0 stay plain.
TEST_F(ParamTest, MatricesReadStraightIntoTheStridedLayout) {
    struct Case {
        int type;
        int64_t m, k;
        int block;
    };
    const Case cases[] = {
        {WZ_TYPE_BF16, 160, 700, 64}, {WZ_TYPE_F16, 96, 33, 32},  {WZ_TYPE_F32, 64, 5000, 64},
        {WZ_TYPE_BF8, 128, 300, 64},  {WZ_TYPE_BF4, 320, 2100, 64}, {WZ_TYPE_BF4, 96, 7, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(wz_type_name(c.type)) + " " + std::to_string(c.m) + "x" + std::to_string(c.k));
        FILE *w = std::tmpfile();
        ASSERT_EQ(wz_save_param_header(w, kConfig), 0);
        wz_tensor *f32 = wzt::make(cpu, WZ_TYPE_F32, {c.m, c.k}, [](int64_t i) { return double(i % 37) - 18.0; });
        wz_tensor *mat = wz_convert(wz_dup_tensor(f32), c.type);
        wz_tensor *bias = wzt::make(cpu, WZ_TYPE_F32, {c.m}, [](int64_t i) { return double(i); });
        ASSERT_EQ(wz_save_param(w, mat, "w"), 0);
        ASSERT_EQ(wz_save_param(w, bias, "b"), 0);
        const std::vector<unsigned char> bytes = file_bytes(w);
        std::fclose(w);
        wz_tensor *expected = wz_convert_mat_strided(mat, c.block);
        // Asks for the panel size for "w" and for the plain layout otherwise.
        int block = c.block;
        wz_param_block_fn *block_of = [](void *opaque, const char *name, int, int n_dims, const int64_t *) {
            return std::strcmp(name, "w") == 0 && n_dims == 2 ? *static_cast<int *>(opaque) : 0;
        };
        for (size_t n : {bytes.size(), bytes.size() - 1}) {
            FILE *f = file_from(bytes, n);
            free(wz_load_param_header(f));
            wz_set_param_layout(f, block_of, &block);
            char name[64], err[256];
            wz_tensor *t = nullptr;
            int rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err);
            ASSERT_EQ(rc, 1) << err;
            EXPECT_STREQ(name, "w");
            ASSERT_EQ(wz_convert_mat_strided(t, c.block), t) << "not read in the strided layout";
            EXPECT_EQ(wzt::dims(t), wzt::dims(expected));
            EXPECT_EQ(std::memcmp(wz_tensor_get_ptr(t), wz_tensor_get_ptr(expected),
                                  size_t(wz_tensor_get_buffer_size(expected))), 0);
            wz_free_tensor(t);
            rc = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err);
            if (n < bytes.size()) {
                EXPECT_EQ(rc, -1);
            } else {
                ASSERT_EQ(rc, 1) << err;
                EXPECT_EQ(wzt::values(t), wzt::values(bias));
                wz_free_tensor(t);
            }
            wz_forget_param_file(f);
            std::fclose(f);
        }
        // Cut inside the matrix.
        FILE *f = file_from(bytes, bytes.size() / 2);
        free(wz_load_param_header(f));
        wz_set_param_layout(f, block_of, &block);
        char name[64], err[256];
        wz_tensor *t = nullptr;
        EXPECT_EQ(wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err), -1);
        EXPECT_EQ(t, nullptr);
        wz_forget_param_file(f);
        std::fclose(f);
        for (wz_tensor *x : {f32, expected, bias}) wz_free_tensor(x);
    }
}

// A pipe's tensors are read as they arrive.
TEST_F(ParamTest, PipesAreRead) {
    const std::vector<unsigned char> bytes = write_sample_file(cpu);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fds[1]);
    FILE *f = fdopen(fds[0], "rb");
    free(wz_load_param_header(f));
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

// Written where the count in the header cannot be rewritten, a pipe or a
// file that appends (an output appended through the descriptor of
// `>> file`, where every write goes to the end), the file is what a
// seekable one gets, its count left unknown, and it follows what the
// file held.
TEST_F(ParamTest, PipesAndAppendingFilesAreWritten) {
    std::vector<unsigned char> expected = write_sample_file(cpu);
    for (int i = 16; i < 24; i++) expected[i] = 0xff;  // the count unknown
    const std::string before = "line 1\n";
    for (const bool appending : {true, false}) {
        SCOPED_TRACE(appending ? "appending file" : "pipe");
        FILE *w, *r;
        char path[] = "/tmp/wz-param-XXXXXX";
        if (appending) {
            const int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, before.data(), before.size()), (ssize_t)before.size());
            close(fd);
            // As `>> file` opens it: at offset 0 until the first write.
            w = fdopen(open(path, O_WRONLY | O_APPEND), "ab");
            r = std::fopen(path, "rb");
            unlink(path);
        } else {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);  // the small file fits in its buffer
            w = fdopen(fds[1], "wb");
            r = fdopen(fds[0], "rb");
        }
        ASSERT_TRUE(w && r);
        save_samples(w, cpu);
        wz_forget_param_file(w);
        std::fclose(w);
        std::vector<unsigned char> got;
        for (int c; (c = std::fgetc(r)) != EOF;) got.push_back((unsigned char)c);
        std::fclose(r);
        if (appending) {
            ASSERT_GE(got.size(), before.size());
            EXPECT_EQ(std::string(got.begin(), got.begin() + before.size()), before);
            got.erase(got.begin(), got.begin() + before.size());
        }
        EXPECT_EQ(got, expected);
        FILE *f = file_from(got, got.size());
        expect_samples(ctx, f);
        std::fclose(f);
    }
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
