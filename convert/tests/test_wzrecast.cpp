// wzrecast: the program is run on small synthetic model files; its output
// files are listed by an independent Python reader (which also checks the
// rewritten configuration with Python's json), their weights compared with
// the originals, and converted models loaded and evaluated.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "matmul_kernels.h"
#include "model_maker.h"
#include "quant.h"
#include "sysutil.h"
#include "transformer_eval.h"
#include "wz.h"

namespace {

// ---------------------------------------------------------------------------
// Files and processes.

std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string
    // rather than an error, so a caller notices a missing file only by comparing the contents.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole contents, so the tests can call it again to put "previous output" back before
// another run.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> dir_entries(const std::string& dir) {
    // A directory that cannot be opened gives an empty list. Names that begin with a dot are kept,
    // so a hidden temporary file would show up in the comparisons too.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns names in no particular order, while the tests compare with lists written in
    // sorted order.
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh folder for the running test.
std::string fresh_dir() {
    // The names of parameterized tests contain slashes, which would mean further folder levels.
    // "KindsAndModels/RecastTable" with "OutputFileLinesAndValues/tied_bf8" becomes the single
    // folder "KindsAndModels_RecastTable.OutputFileLinesAndValues_tied_bf8".
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::string root = std::string(ZQ_BINARY_DIR) + "/wzrecast_test";
    // The result is ignored because the root usually exists already, made by an earlier test or by
    // scratch_dir().
    mkdir(root.c_str(), 0777);
    const std::string dir = root + "/" + name;
    const std::string rm = "rm -rf '" + dir + "'";
    // What an earlier run left must go first, as many tests compare the complete list of names in
    // the folder. The quotes keep a path with spaces together in the shell.
    EXPECT_EQ(system(rm.c_str()), 0);
    mkdir(dir.c_str(), 0777);
    return dir;
}

// Whether sanitizer builds check the programs run for leaks at their exit
// (which costs a fraction of a second per run).
bool g_child_leak_check = true;

// The outcome of a finished program: status is its exit code, or 128 plus the signal number if a
// signal ended it. The value -1 stands until a run has filled it in.
struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs argv[0] with the arguments, standard output and error captured.
run_result run(const std::vector<std::string>& args, const std::string& scratch) {
    const std::string out_path = scratch + "/.stdout", err_path = scratch + "/.stderr";
    // Pending output is written before the fork, so the child does not start with a copy of it in
    // its buffers.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // Changed only in the child, so the test's own environment stays as it is. The option is
        // added after those already set: "a=1" becomes "a=1:detect_leaks=0", and an unset or empty
        // variable becomes just "detect_leaks=0".
        if (!g_child_leak_check) {
            const char* prev = getenv("ASAN_OPTIONS");
            const std::string opts = std::string(prev ? prev : "") + (prev && *prev ? ":" : "") +
                                     "detect_leaks=0";
            setenv("ASAN_OPTIONS", opts.c_str(), 1);
        }
        // The pointers refer to the strings in args, which stay alive until execv replaces the
        // process. execv needs the closing null pointer and does not search PATH, so args[0] has
        // to be a path.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails; 127 is the shell's status for a command not found. _exit
        // keeps the child from running the exit handlers it inherited from the test process.
        _exit(127);
    }
    int wstatus = 0;
    // The captured files are complete only once the program has ended, so the wait comes before
    // they are read.
    waitpid(pid, &wstatus, 0);
    run_result r;
    // Follows the shell's convention: a program ended by SIGINT, signal 2, gives 130, which a test
    // expecting status 0 or 1 cannot mistake for a normal exit.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// The scratch files of run() live in a folder of their own so that the
// folders under test hold only what the program leaves.
std::string scratch_dir() {
    // The process id keeps test processes running at the same time from overwriting each other's
    // captures. Calls within one process return the same folder, and mkdir failing on an existing
    // one does no harm.
    const std::string d = std::string(ZQ_BINARY_DIR) + "/wzrecast_test";
    mkdir(d.c_str(), 0777);
    const std::string s = d + "/scratch-" + std::to_string(getpid());
    mkdir(s.c_str(), 0777);
    return s;
}

// Takes the arguments by value, because the program's path is inserted in front of them. An empty
// list is allowed and runs the program without arguments.
run_result recast(std::vector<std::string> args) {
    args.insert(args.begin(), WZRECAST_PROGRAM);
    return run(args, scratch_dir());
}

// The Python listing and header check of an output file.
run_result python_check(const std::string& in, const std::string& out, const std::string& kind,
                        const char* config = nullptr) {
    // With a null config the last argument is left out altogether, which is different from passing
    // an empty one.
    std::vector<std::string> args = {"/usr/bin/python3", WZRECAST_CHECK_SCRIPT, in, out, kind};
    if (config) args.push_back(config);
    return run(args, scratch_dir());
}

// ---------------------------------------------------------------------------
// Synthetic model files.

struct tensor_spec {
    // One tensor to be written. Dimension 0 comes first and is the one whose elements lie next to
    // each other in memory, so {64, 1100} means 1100 runs of 64 values.
    const char* name;
    int type;
    std::vector<int64_t> dims;
};

// Writes the configuration and the tensors, filled with seeded Gaussian
// values (byte tensors with bytes).
void write_model(const std::string& path, const std::string& config,
                 const std::vector<tensor_spec>& specs, uint32_t seed = 1) {
    wz_context* ctx = wz_context_init(1);
    wz_device* cpu = wz_new_cpu_device(ctx);
    FILE* f = fopen(path.c_str(), "wb");
    // Fatal assertions need a function returning void, and they leave only this function: the
    // calling test goes on after a failure here, though it is marked as failed.
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(wz_save_param_header(f, config.c_str()), 0);
    // One generator runs through all the tensors, so a tensor's values depend on the seed and on
    // the tensors before it. The same list always gives the same file.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto& s : specs) {
        wz_tensor* t;
        if (s.type == WZ_TYPE_U8) {
            t = wz_new_tensor(cpu, WZ_TYPE_U8, (int)s.dims.size(), s.dims.data());
            auto* p = (uint8_t*)wz_tensor_get_ptr(t);
            for (int64_t i = 0; i < wz_tensor_get_n_elements(t); i++) p[i] = (uint8_t)rng();
        } else {
            // Values are drawn as f32 and then converted to the type asked for, so one path serves
            // f32, bf16 and i8. The converted tensor takes the place of t and is the one saved and
            // freed.
            t = wz_new_tensor(cpu, WZ_TYPE_F32, (int)s.dims.size(), s.dims.data());
            auto* p = (float*)wz_tensor_get_ptr(t);
            for (int64_t i = 0; i < wz_tensor_get_n_elements(t); i++) p[i] = normal(rng);
            t = wz_convert(t, s.type);
        }
        ASSERT_EQ(wz_save_param(f, t, s.name), 0);
        wz_free_tensor(t);
    }
    fclose(f);
    wz_context_end(ctx);
}

// A gpt2-like tied model: every kind of tensor the converter tells apart.
const char* const kTiedConfig =
    R"({"type":"gpt2","d_model":64,"layer_norm_eps":1e-05,"note":"\u00e9t\u00e9 \u2713",)"
    R"("quantize_type":"bf8","shape":[1,2.5,{"a":null,"b":true}],"vocab_size":1100})";
// Sizes are chosen for their remainders by 64. 192 and 128 are multiples, so those matrices can be
// quantized; the 100 of c_fc is not, so it stays f32 with a warning. The 1100 of wte leaves a
// remainder too, but the projection made from it is padded instead. The order matters, since the
// program prints names in this order.
const std::vector<tensor_spec> kTiedTensors = {
    {"wte", WZ_TYPE_F32, {64, 1100}},
    {"wpe", WZ_TYPE_F32, {64, 32}},
    {"h0/attn/c_attn/w", WZ_TYPE_F32, {192, 128}},
    {"h0/attn/c_proj/w", WZ_TYPE_BF16, {128, 64}},
    {"h0/mlp/c_fc/w", WZ_TYPE_F32, {100, 64}},
    {"h0/mlp_moe_gate/w", WZ_TYPE_F32, {64, 128}},
    {"h0/ln_1/g", WZ_TYPE_F32, {64}},
    {"rotary_embed", WZ_TYPE_F32, {64, 32}},
    {"x.weight_v", WZ_TYPE_F32, {64, 3, 3, 2}},
    {"h0/conv/w", WZ_TYPE_F32, {64, 3, 8}},
    {"proj_f/b", WZ_TYPE_F32, {1100}},
    {"tokenizer", WZ_TYPE_U8, {10}},
};

// A llama-like untied model with its own output projection.
// Not compact: the converter prints it again compactly.
const char* const kUntiedConfig =
    "{ \"type\": \"llama\",\n  \"d_model\": 64, \"data_type\": \"f32\", \"vocab_size\": 1100 }\n";
// Here proj_f/w is stored as 1100x64, the swapped shape of wte, so no projection has to be derived
// from the embedding. Having no proj_f/b, this model also shows the padding of the projection
// alone.
const std::vector<tensor_spec> kUntiedTensors = {
    {"wte", WZ_TYPE_F32, {64, 1100}},
    {"h0/attn/c_attn/w", WZ_TYPE_F32, {192, 128}},
    {"h0/mlp/c_fc/w", WZ_TYPE_F32, {100, 64}},
    {"ln_f/g", WZ_TYPE_F32, {64}},
    {"proj_f/w", WZ_TYPE_F32, {1100, 64}},
    {"tokenizer", WZ_TYPE_U8, {10}},
};

// ---------------------------------------------------------------------------
// Reading files back.

struct loaded_tensor {
    // A tensor read back in two forms: bytes for exact comparison of the stored encoding, values
    // for numerical comparison. For u8 tensors values stays empty, as they are never converted to
    // floats.
    std::string name;
    int type;
    std::vector<int64_t> dims;
    std::vector<float> values;  // dequantized
    std::vector<uint8_t> bytes;  // as stored
};

// Reads tensors in file order until wz_read_param returns 0 for the end. A negative result is
// recorded as a failure and also stops the loop, so the caller gets the tensors read up to there.
std::vector<loaded_tensor> read_model(const std::string& path) {
    std::vector<loaded_tensor> out;
    wz_context* ctx = wz_context_init(1);
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return out;
    // The header text is not wanted, but it has to be read to bring the file position to the first
    // tensor.
    free(wz_load_param_header(f));
    for (;;) {
        char name[1024], err[256];
        wz_tensor* t = nullptr;
        const int r = wz_read_param(ctx, f, name, sizeof name, &t, err, sizeof err);
        EXPECT_GE(r, 0) << err;
        if (r <= 0) break;
        loaded_tensor lt{name, wz_tensor_get_item_type(t), {}, {}, {}};
        for (int i = 0; i < wz_tensor_get_n_dims(t); i++) lt.dims.push_back(wz_tensor_get_dim(t, i));
        const uint8_t* raw = (const uint8_t*)wz_tensor_get_ptr(t);
        // The stored bytes are copied before the conversion below, which replaces t with an f32
        // tensor.
        lt.bytes.assign(raw, raw + wz_tensor_get_buffer_size(t));
        if (lt.type != WZ_TYPE_U8) {
            t = wz_convert(t, WZ_TYPE_F32);
            const float* p = (const float*)wz_tensor_get_ptr(t);
            lt.values.assign(p, p + wz_tensor_get_n_elements(t));
        }
        wz_free_tensor(t);
        out.push_back(std::move(lt));
    }
    fclose(f);
    wz_context_end(ctx);
    return out;
}

// Returns the first match or null. The pointer refers into the vector, so it holds only as long as
// the vector is neither changed nor destroyed.
const loaded_tensor* find(const std::vector<loaded_tensor>& ts, const std::string& name) {
    for (const auto& t : ts)
        if (t.name == name) return &t;
    return nullptr;
}

// Relative RMS error of the quantized formats on Gaussian data, as the
// quantized-format tests state them.
double error_bound(int type) {
    // The default of 0.0 makes check_values demand equal values for f32, bf16 and the other plain
    // types, so a plain tensor may be moved or padded but not altered.
    switch (type) {
    case WZ_TYPE_BF8:
    case WZ_TYPE_BF8L_GPU: return 0.0051;
    case WZ_TYPE_BF4: return 0.083;
    case WZ_TYPE_BF3: return 0.166;
    default: return 0.0;
    }
}

// Checks every output tensor against the input tensor it came from: the same
// values (plain types) or within the format's bound (quantized), in the
// input's layout or transposed (swapped dimensions 0 and 1), with the rows
// or columns the converter added all zero. A "proj_f/w" that the input lacks
// is the transposed "wte".
void check_values(const std::vector<loaded_tensor>& in, const std::vector<loaded_tensor>& out) {
    for (const auto& o : out) {
        SCOPED_TRACE(o.name);
        const loaded_tensor* src = find(in, o.name);
        bool transposed = false;
        // A projection the input lacks is compared with wte. In the other formats it is turned,
        // 64x1100 becoming 1152x64; in bf8l_gpu it keeps the order of wte and is only padded, to
        // 64x1280.
        if (o.name == "proj_f/w" && !src) {
            src = find(in, "wte");
            transposed = o.type != WZ_TYPE_BF8L_GPU;
        } else if (src && o.type == WZ_TYPE_BF8L_GPU) {
            transposed = o.name != "wte";
        } else if (src && o.dims.size() >= 2 && o.dims != src->dims &&
                   o.dims[0] == src->dims[1] && o.dims[1] == src->dims[0]) {
            transposed = true;  // the unquantized fallback of bf8l
        }
        // A failure here ends the whole check, leaving later tensors unexamined, because nothing
        // below can work without a source.
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(o.dims.size(), src->dims.size());
        if (o.type == WZ_TYPE_U8) continue;
        std::vector<int64_t> sd = src->dims;  // source dims in the output's order
        if (transposed) std::swap(sd[0], sd[1]);
        // A one-dimensional tensor is treated as a matrix with a single column, so the same index
        // arithmetic serves both.
        int64_t d0 = o.dims[0], d1 = o.dims.size() > 1 ? o.dims[1] : 1;
        for (size_t i = 2; i < o.dims.size(); i++) ASSERT_EQ(o.dims[i], sd[i]);
        // Only dimensions 0 and 1 may differ from the source, and only by growing; the higher ones
        // were required to match exactly above.
        ASSERT_GE(d0, sd[0]);
        ASSERT_GE(o.dims.size() > 1 ? d1 : 1, o.dims.size() > 1 ? sd[1] : 1);
        const int64_t s1 = o.dims.size() > 1 ? sd[1] : 1;
        const int64_t src_d0 = src->dims[0];
        double err = 0, norm = 0, pad_max = 0;
        // Starts as all zeros and is filled only where a source element exists, so added rows and
        // columns already hold the zeros that the byte comparison further down needs.
        std::vector<float> source(o.values.size());  // the input in the output's layout
        for (size_t k = 0; k < o.values.size(); k++) {
            // Splits the flat index with dimension 0 running fastest. In a 1152x64 output, k =
            // 1155 gives a0 = 3, a1 = 1 and rest = 0; rest counts whole matrices in tensors of
            // more than two dimensions.
            const int64_t a0 = (int64_t)k % d0, a1 = ((int64_t)k / d0) % d1, rest = (int64_t)k / d0 / d1;
            const float y = o.values[k];
            // These elements have no counterpart in the input. They are kept out of the error sums
            // and only their largest magnitude is recorded.
            if (a0 >= sd[0] || a1 >= s1) {
                pad_max = std::max(pad_max, (double)std::fabs(y));
                continue;
            }
            const int64_t src_d1 = src->dims.size() > 1 ? src->dims[1] : 1;
            // Finds the same element in the source. With a0 = 3, a1 = 1 and a source of 64x1100,
            // the transposed case gives j = 1 + 64 * 3 = 193; without transposition it would be 3
            // + 64 * 1 = 67.
            const int64_t j = transposed ? a1 + src_d0 * a0 + src_d0 * src_d1 * rest
                                         : a0 + src_d0 * a1 + src_d0 * src_d1 * rest;
            const double x = src->values[(size_t)j];
            source[k] = src->values[(size_t)j];
            err += (x - y) * (x - y);
            norm += x * x;
        }
        EXPECT_EQ(pad_max, 0.0) << "added rows are not zero";
        // The error is measured over the whole tensor relative to its size, so single elements may
        // be further off. The random input values keep norm above zero.
        const double rel = std::sqrt(err / norm);
        EXPECT_LE(rel, error_bound(o.type)) << wz_type_name(o.type);
        if (wz::quant::is_quantized(o.type) && o.type != src->type) {
            // The bytes are those of the scalar quantizer, column by column
            // (a tensor already of the output type is copied as it is).
            const wz::mm::Isa before = wz::mm::force_isa(wz::mm::Isa::scalar);
            // A column is a run of d0 values, padding included, and is encoded on its own into cb
            // bytes. For a 1152x64 tensor that makes 64 columns, placed one after another in want.
            const int64_t cb = wz::quant::row_bytes(o.type, d0);
            std::vector<uint8_t> want(size_t(cb) * (source.size() / size_t(d0)));
            for (size_t c = 0; c < source.size() / size_t(d0); c++)
                wz::quant::quantize_col(o.type, source.data() + c * size_t(d0), d0,
                                        want.data() + c * size_t(cb));
            // Puts back the instruction set that was in force before, so later work in this
            // process is not left on the scalar code.
            wz::mm::force_isa(before);
            // Compared as one truth value, because EXPECT_EQ would print the contents of both byte
            // vectors on a failure.
            EXPECT_TRUE(o.bytes == want) << "the quantized bytes differ from the scalar quantizer's";
        }
    }
}

// ---------------------------------------------------------------------------
// The expectation table: kind x tied/untied. Listings are the Python reader's
// "name type dims" lines of the output file.

struct recast_case {
    // One row of the table: the model and kind to run, the exact text expected on standard output,
    // and the exact listing of the resulting file. Since both texts are compared whole, the order
    // of their lines counts.
    const char* model;  // "tied" or "untied"
    const char* kind;
    const char* printed;
    const char* listing;
};

// The size 1100 grows to 1152 = 18 * 64 for bf8, bf4 and bf3, and to 1280 for bf8l; "none" changes
// no size. The projection is bf8 even under bf4 and bf3. In tied models the derived proj_f/w is
// stored before wte although wte is printed first, and proj_f/b is padded to match.
const recast_case kCases[] = {
    {"tied", "none",
     "wte\nwpe\nh0/attn/c_attn/w\nh0/attn/c_proj/w\nh0/mlp/c_fc/w\nh0/mlp_moe_gate/w\nh0/ln_1/g\n"
     "rotary_embed\nx.weight_v\nh0/conv/w\nproj_f/b\ntokenizer\n",
     "wte f32 64x1100\nwpe f32 64x32\nh0/attn/c_attn/w f32 192x128\nh0/attn/c_proj/w bf16 128x64\n"
     "h0/mlp/c_fc/w f32 100x64\nh0/mlp_moe_gate/w f32 64x128\nh0/ln_1/g f32 64\n"
     "rotary_embed f32 64x32\nx.weight_v f32 64x3x3x2\nh0/conv/w f32 64x3x8\nproj_f/b f32 1100\n"
     "tokenizer u8 10\n"},
    {"tied", "bf8",
     "wte\nproj_f/w: resizing to 1152\nwpe\nh0/attn/c_attn/w\nh0/attn/c_proj/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "h0/mlp_moe_gate/w\nh0/ln_1/g\nrotary_embed\nx.weight_v\nh0/conv/w\nproj_f/b\n"
     "proj_f/b: resizing to 1152\ntokenizer\n",
     "proj_f/w bf8 1152x64\nwte f32 64x1100\nwpe f32 64x32\nh0/attn/c_attn/w bf8 192x128\n"
     "h0/attn/c_proj/w bf8 128x64\nh0/mlp/c_fc/w f32 100x64\nh0/mlp_moe_gate/w f32 64x128\n"
     "h0/ln_1/g f32 64\nrotary_embed f32 64x32\nx.weight_v bf8 64x3x3x2\nh0/conv/w f32 64x3x8\n"
     "proj_f/b f32 1152\ntokenizer u8 10\n"},
    {"tied", "bf4",
     "wte\nproj_f/w: resizing to 1152\nwpe\nh0/attn/c_attn/w\nh0/attn/c_proj/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "h0/mlp_moe_gate/w\nh0/ln_1/g\nrotary_embed\nx.weight_v\nh0/conv/w\nproj_f/b\n"
     "proj_f/b: resizing to 1152\ntokenizer\n",
     "proj_f/w bf8 1152x64\nwte f32 64x1100\nwpe f32 64x32\nh0/attn/c_attn/w bf4 192x128\n"
     "h0/attn/c_proj/w bf4 128x64\nh0/mlp/c_fc/w f32 100x64\nh0/mlp_moe_gate/w f32 64x128\n"
     "h0/ln_1/g f32 64\nrotary_embed f32 64x32\nx.weight_v bf4 64x3x3x2\nh0/conv/w f32 64x3x8\n"
     "proj_f/b f32 1152\ntokenizer u8 10\n"},
    {"tied", "bf3",
     "wte\nproj_f/w: resizing to 1152\nwpe\nh0/attn/c_attn/w\nh0/attn/c_proj/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "h0/mlp_moe_gate/w\nh0/ln_1/g\nrotary_embed\nx.weight_v\nh0/conv/w\nproj_f/b\n"
     "proj_f/b: resizing to 1152\ntokenizer\n",
     "proj_f/w bf8 1152x64\nwte f32 64x1100\nwpe f32 64x32\nh0/attn/c_attn/w bf3 192x128\n"
     "h0/attn/c_proj/w bf3 128x64\nh0/mlp/c_fc/w f32 100x64\nh0/mlp_moe_gate/w f32 64x128\n"
     "h0/ln_1/g f32 64\nrotary_embed f32 64x32\nx.weight_v bf3 64x3x3x2\nh0/conv/w f32 64x3x8\n"
     "proj_f/b f32 1152\ntokenizer u8 10\n"},
    {"tied", "bf8l",
     "wte\nproj_f/w: resizing to 1280\nwpe\nh0/attn/c_attn/w\nh0/attn/c_proj/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "h0/mlp_moe_gate/w\nh0/ln_1/g\nrotary_embed\nx.weight_v\nh0/conv/w\nproj_f/b\n"
     "proj_f/b: resizing to 1280\ntokenizer\n",
     "proj_f/w bf8l_gpu 64x1280\nwte bf8l_gpu 64x1100\nwpe f32 64x32\n"
     "h0/attn/c_attn/w bf8l_gpu 128x192\nh0/attn/c_proj/w bf8l_gpu 64x128\n"
     "h0/mlp/c_fc/w f32 64x100\nh0/mlp_moe_gate/w f32 64x128\nh0/ln_1/g f32 64\n"
     "rotary_embed f32 64x32\nx.weight_v bf8l_gpu 3x64x3x2\nh0/conv/w f32 64x3x8\n"
     "proj_f/b f32 1280\ntokenizer u8 10\n"},
    {"untied", "none",
     "wte\nh0/attn/c_attn/w\nh0/mlp/c_fc/w\nln_f/g\nproj_f/w\ntokenizer\n",
     "wte f32 64x1100\nh0/attn/c_attn/w f32 192x128\nh0/mlp/c_fc/w f32 100x64\nln_f/g f32 64\n"
     "proj_f/w f32 1100x64\ntokenizer u8 10\n"},
    {"untied", "bf8",
     "wte\nh0/attn/c_attn/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "ln_f/g\nproj_f/w\nproj_f/w: resizing to 1152\ntokenizer\n",
     "wte f32 64x1100\nh0/attn/c_attn/w bf8 192x128\nh0/mlp/c_fc/w f32 100x64\nln_f/g f32 64\n"
     "proj_f/w bf8 1152x64\ntokenizer u8 10\n"},
    {"untied", "bf4",
     "wte\nh0/attn/c_attn/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "ln_f/g\nproj_f/w\nproj_f/w: resizing to 1152\ntokenizer\n",
     "wte f32 64x1100\nh0/attn/c_attn/w bf4 192x128\nh0/mlp/c_fc/w f32 100x64\nln_f/g f32 64\n"
     "proj_f/w bf8 1152x64\ntokenizer u8 10\n"},
    {"untied", "bf3",
     "wte\nh0/attn/c_attn/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "ln_f/g\nproj_f/w\nproj_f/w: resizing to 1152\ntokenizer\n",
     "wte f32 64x1100\nh0/attn/c_attn/w bf3 192x128\nh0/mlp/c_fc/w f32 100x64\nln_f/g f32 64\n"
     "proj_f/w bf8 1152x64\ntokenizer u8 10\n"},
    {"untied", "bf8l",
     "wte\nh0/attn/c_attn/w\nh0/mlp/c_fc/w\n"
     "warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w: f32 (100, 64) cpu\n"
     "ln_f/g\nproj_f/w\nproj_f/w: resizing to 1280\ntokenizer\n",
     "wte bf8l_gpu 64x1100\nh0/attn/c_attn/w bf8l_gpu 128x192\nh0/mlp/c_fc/w f32 64x100\n"
     "ln_f/g f32 64\nproj_f/w bf8l_gpu 64x1280\ntokenizer u8 10\n"},
};

// GoogleTest finds this by the argument's type and uses it in its messages, which would otherwise
// show the raw bytes of the structure.
void PrintTo(const recast_case& c, std::ostream* os) { *os << c.model << " " << c.kind; }

class RecastTable : public testing::TestWithParam<recast_case> {};

TEST_P(RecastTable, OutputFileLinesAndValues) {
    const recast_case& c = GetParam();
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    const bool tied = strcmp(c.model, "tied") == 0;
    write_model(in, tied ? kTiedConfig : kUntiedConfig, tied ? kTiedTensors : kUntiedTensors);

    const run_result r = recast({"-q", c.kind, in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    // With an ordinary output file the names and the size warnings belong on standard output, so
    // anything at all on standard error is a failure.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.printed);
    const run_result py = python_check(in, out, c.kind);
    EXPECT_EQ(py.status, 0) << py.out << py.err;
    EXPECT_EQ(py.out, c.listing);
    // Reads both files back through the library, so the result is checked by a second reader
    // besides the Python one.
    check_values(read_model(in), read_model(out));
    // Nothing but the two files is left in the folder.
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.bin", "out.bin"}));
}

INSTANTIATE_TEST_SUITE_P(KindsAndModels, RecastTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<recast_case>& i) {
                             // Gives names such as "tied_bf8". Test names must be unique and made
                             // of letters, digits and underscores, which holds as long as model
                             // and kind differ as a pair.
                             return std::string(i.param.model) + "_" + i.param.kind;
                         });


// ---------------------------------------------------------------------------
// The command line.

const char* const kHelpAfterVersion =
    "Corvexa model conversion utility\n"
    "usage: wzrecast [options] in_filename out_filename\n"
    "\n"
    "Options:\n"
    "-q [bf4|bf8|bf3|none]      quantize the model to 8 bits (bf8), 4 bits (bf4) or 3 bits (bf3)\n"
    "-c new_json_config         update the model JSON configuration\n";

// Splits the output at the first newline. The version line is checked only for its beginning and
// its length, because the date in it varies; the rest has to match to the letter. Help goes to
// standard output even though the status is 1.
void expect_help(const run_result& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string version = r.out.substr(0, nl);
    EXPECT_EQ(version.rfind("wzrecast version ", 0), 0u) << version;
    EXPECT_EQ(version.size(), strlen("wzrecast version YYYY-MM-DD")) << version;
    EXPECT_EQ(r.out.substr(nl + 1), kHelpAfterVersion);
}

// -h, or other than two names (a model that would convert is there): the
// help, status 1, nothing written.
TEST(RecastCommandLine, HelpWithHOrAWrongNumberOfNames) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    // The lists cover no name, one name and three names. The case with -h and two names shows that
    // -h wins even when the number of names is right.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {}, {in}, {"-q", "bf8", in}, {"-h", "a", "b"},
        {"-q", "bf8", in, out, dir + "/extra"}, {in, out, out}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        expect_help(recast(args));
    }
    // Neither the output nor the extra name may have been created by any of the runs.
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.bin"});
}

TEST(RecastCommandLine, BadOptionsEndWithStatusOne) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    // Kinds are matched exactly, so "BF8" and the empty string are refused like an unknown one.
    // Two cases put the option after the file names, which shows that those are parsed before any
    // conversion starts.
    struct {
        std::vector<std::string> args;
        const char* err;  // exact, or a part of getopt's own message after '~'
    } cases[] = {
        {{"-q", "bf5", in, out}, "unsupported conversion: bf5\n"},
        {{"-q", "BF8", in, out}, "unsupported conversion: BF8\n"},
        {{"-q", "", in, out}, "unsupported conversion: \n"},
        {{in, out, "-q", "bf2"}, "unsupported conversion: bf2\n"},
        {{"-x", in, out}, "~invalid option"},
        {{in, out, "-q"}, "~requires an argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run_result r = recast(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The mark is skipped with c.err + 1 and the rest is searched for anywhere, since the C
        // library's message has the program name in front and its own wording around it.
        if (c.err[0] == '~')
            EXPECT_NE(r.err.find(c.err + 1), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.bin"});
}

// The last -q and -c count; options may follow the file names.
TEST(RecastCommandLine, LastOptionWinsAnywhere) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    // The two kinds stand on either side of the file names. The listing must show bf8, the later
    // one, so neither the first option nor the position decides.
    run_result r = recast({"-q", "bf4", in, out, "-q", "bf8"});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result py = python_check(in, out, "bf8");
    EXPECT_EQ(py.status, 0) << py.out;
    EXPECT_NE(py.out.find("h0/attn/c_attn/w bf8 192x128\n"), std::string::npos) << py.out;

    const char* config = R"({"type":"llama","d_model":64})";
    // Here the earlier -c holds a different but valid object. Passing the second one to the Python
    // check proves that this one ended up in the header.
    r = recast({"-c", "{\"type\":\"gpt2\"}", "-q", "none", "-c", config, in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    py = python_check(in, out, "none", config);
    EXPECT_EQ(py.status, 0) << py.out;
}

// -c replaces the header verbatim; tied models are still recognised by the
// input's own "type".
TEST(RecastConfig, GivenConfigurationIsWrittenVerbatim) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    write_model(in, kTiedConfig, kTiedTensors);
    // The spaces and the line break would vanish if the text were parsed and printed again, so
    // they show a verbatim copy. The type "llama" would hide that the model is tied if the
    // converter looked here instead of in the input.
    const char* config = "{ \"type\": \"llama\",\n  \"quantize_type\": \"bf4\" }";
    for (const char* kind : {"none", "bf4"}) {
        SCOPED_TRACE(kind);
        const run_result r = recast({"-q", kind, "-c", config, in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const run_result py = python_check(in, out, kind, config);
        EXPECT_EQ(py.status, 0) << py.out;
        // True if the listing holds the projection made from wte. It must be there for bf4, in
        // spite of the "llama" given, and absent for "none", so the two truth values are compared
        // with each other.
        const bool derived = py.out.find("proj_f/w bf8 1152x64\nwte f32 64x1100\n") != std::string::npos;
        EXPECT_EQ(derived, strcmp(kind, "bf4") == 0) << py.out;
    }
}

TEST(RecastConfig, InvalidGivenConfigurationWritesNothing) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    write_file(out, "previous output");
    // Besides broken and empty text, this has valid JSON that is not an object, and an object
    // followed by more text. Each is tried with and without quantization, as both need the
    // configuration to be valid.
    for (const char* config : {"{bad", "", "[1,2]", "\"gpt2\"", "{\"a\":1} x"}) {
        for (const char* kind : {"none", "bf8"}) {
            SCOPED_TRACE(std::string(kind) + " " + config);
            const run_result r = recast({"-q", kind, "-c", config, in, out});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("-c: invalid json config '") + config + "'\n");
        }
    }
    EXPECT_EQ(read_file(out), "previous output");
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.bin", "out.bin"}));
}

// ---------------------------------------------------------------------------
// Bad inputs: a message, status 1, and no output (an existing output file
// is left as it was).

void write_header_only(const std::string& path, const std::string& text) {
    // Makes a well-formed file that holds no tensors, so a refusal must come from the
    // configuration text, which is written without being checked here.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(wz_save_param_header(f, text.c_str()), 0);
    fclose(f);
}

TEST(RecastInput, UnreadableInputsAreRefused) {
    const std::string dir = fresh_dir();
    const std::string good = dir + "/good.bin";
    write_model(good, kTiedConfig, kTiedTensors);
    const std::string bytes = read_file(good);

    const std::string text = dir + "/text.bin", bad_json = dir + "/badjson.bin",
                      no_type = dir + "/notype.bin", missing = dir + "/missing.bin";
    // Plain JSON in a file, without the header that wz_save_param_header puts around it.
    write_file(text, "{\"type\":\"gpt2\"}\n");
    write_header_only(bad_json, "{\"type\":\"gpt2\",");
    // Has a "type", but a number instead of a string; the next file has none at all. The two give
    // different messages.
    write_header_only(no_type, "{\"d_model\":64,\"type\":7}");
    const std::string no_type_at_all = dir + "/notype2.bin";
    write_header_only(no_type_at_all, "{\"d_model\":64}");
    struct {
        std::string in;
        const char* kind;
        std::string err;
    } cases[] = {
        {missing, "bf8", missing + ": No such file or directory\n"},
        {dir, "none", dir + ": Is a directory\n"},
        {text, "none", text + ": invalid file header: not a parameter file\n"},
        {bad_json, "none", bad_json + ": invalid json config '{\"type\":\"gpt2\",'\n"},
        {no_type, "bf4", no_type + ": could not find 'type' parameter: type: string expected\n"},
        {no_type_at_all, "bf8", no_type_at_all + ": could not find 'type' parameter: "},
    };
    const std::string out = dir + "/out.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Written anew for each case, so that one run damaging the file does not affect the
        // judgement of the next.
        write_file(out, "previous output");
        const run_result r = recast({"-q", c.kind, c.in, out});
        EXPECT_EQ(r.status, 1);
        // An expected text without a final newline is only the beginning of the message, as for
        // the missing "type", where the rest is left open. One with a newline must match
        // completely.
        if (!c.err.empty() && c.err.back() != '\n') EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        else if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
        else EXPECT_NE(r.err, "");
        EXPECT_EQ(read_file(out), "previous output");
    }
    // Without quantization the type is not needed.
    const run_result r = recast({no_type, out});
    // This run has no -q at all and succeeds with a file that bf4 refused above, replacing the
    // previous output.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"badjson.bin", "good.bin", "notype.bin",
                                                          "notype2.bin", "out.bin", "text.bin"}));
}

TEST(RecastInput, TruncatedInputLeavesNoOutput) {
    const std::string dir = fresh_dir();
    const std::string full = dir + "/full.bin", in = dir + "/in.bin", out = dir + "/out.bin";
    write_model(full, kTiedConfig, kTiedTensors);
    const std::string bytes = read_file(full);
    // Cuts inside the header, inside a record's head, inside the data of the
    // first and of a later tensor, and one byte short of the end.
    const size_t cuts[] = {20, 300, 400, 5000, bytes.size() / 2, bytes.size() - 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        // Keeps the first cut bytes. With a cut of 20 little more than the start of the header is
        // left, while the last cut removes a single byte, so an end reached too early must be
        // noticed even in the final tensor.
        write_file(in, bytes.substr(0, cut));
        // The second half of the previous pass left a file here. It has to go, because this half
        // checks that a failed run creates none.
        unlink(out.c_str());
        run_result r = recast({"-q", "none", in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(in + ": "), std::string::npos) << r.err;
        EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"full.bin", "in.bin"}));
        // An existing output stays as it was.
        write_file(out, "previous output");
        // The second half uses another kind as well, so the cut input is met both by plain copying
        // and by the conversion that transposes.
        r = recast({"-q", "bf8l", in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(in + ": "), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out), "previous output");
        EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"full.bin", "in.bin", "out.bin"}));
    }
}

// ---------------------------------------------------------------------------
// Outputs.

TEST(RecastOutput, SameFileAsInputIsRefused) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    const std::string bytes = read_file(in);
    // A hard link is a second name for the same file, with nothing in its path to tell that.
    // Together with the symbolic link and the "./" spelling it shows that comparing path strings
    // would not be enough.
    ASSERT_EQ(link(in.c_str(), (dir + "/hard.bin").c_str()), 0);
    ASSERT_EQ(symlink("in.bin", (dir + "/soft.bin").c_str()), 0);
    for (const std::string& out : {in, dir + "/hard.bin", dir + "/soft.bin", dir + "/./in.bin"}) {
        for (const char* kind : {"none", "bf8"}) {
            SCOPED_TRACE(out + " " + kind);
            const run_result r = recast({"-q", kind, in, out});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, out + ": the output file is the input file\n");
            // Opening the output for writing would already have emptied the input, so the bytes
            // are compared after every refusal.
            EXPECT_EQ(read_file(in), bytes);
        }
    }
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"hard.bin", "in.bin", "soft.bin"}));
}

// Runs wzrecast with its standard output on the descriptor `out`, standard
// error captured; with `drain`, the other end of a pipe, what comes through
// it is r.out.
run_result recast_to(const std::vector<std::string>& args, int out, int drain = -1) {
    const std::string err_path = scratch_dir() + "/.stderr";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e < 0 || dup2(out, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        // The child inherits both ends of the pipe. It gives up the reading end, which only the
        // parent is to hold.
        if (drain >= 0) close(drain);
        std::vector<char*> argv = {const_cast<char*>(WZRECAST_PROGRAM)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    run_result r;
    if (drain >= 0) {
        // The parent has to close its own copy of the writing end, or read would never report the
        // end of the data. With drain given this function therefore closes both descriptors;
        // without it, out stays open and is the caller's to close.
        close(out);
        char buf[65536];
        // The pipe is emptied before waiting for the child. It holds only a limited amount, so a
        // program with more to write would block while the parent waited for it to end.
        for (ssize_t n; (n = read(drain, buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
        close(drain);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = read_file(err_path);
    unlink(err_path.c_str());
    return r;
}

// An output named as standard output (/dev/stdout, /dev/fd/1) is written
// in place: after what the file that standard output appends to held, or
// into a pipe, while the tensor names and warnings go to standard error.
// Either way it is the file a named output gets, its tensor count unknown.
TEST(RecastOutput, StandardOutputIsWrittenInPlace) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin", log = dir + "/log.bin";
    write_model(in, kTiedConfig, kTiedTensors);
    ASSERT_EQ(recast({"-q", "bf8", in, out}).status, 0);
    std::string expected = read_file(out);
    // Bytes 16 to 23 of the header, the tensor count, are set to all ones, the mark for an unknown
    // count. Bytes already sent into a pipe cannot be changed afterwards. The length stays the
    // same, so everything else can be compared directly.
    expected.replace(16, 8, 8, '\xff');
    const std::string before = "line 1\nline 2\n";
    for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
        for (const bool to_pipe : {false, true}) {
            SCOPED_TRACE(std::string(name) + (to_pipe ? " into a pipe" : " appending to a file"));
            run_result r;
            std::string got;
            if (to_pipe) {
                int fds[2];
                ASSERT_EQ(pipe(fds), 0);
                // Both ends are closed by recast_to, so nothing is left to close here.
                r = recast_to({"-q", "bf8", in, name}, fds[1], fds[0]);
                got = r.out;
            } else {
                write_file(log, before);
                // O_APPEND puts each write at the end of the file. Without it the descriptor would
                // start at offset 0 and the model would overwrite the two lines already there.
                const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(fd, 0);
                r = recast_to({"-q", "bf8", in, name}, fd);
                close(fd);
                got = read_file(log);
                EXPECT_EQ(got.substr(0, before.size()), before);
                // Takes off the earlier lines, once they are known to be intact, so that what is
                // left can be compared with the same expected bytes as the pipe's output.
                got.erase(0, before.size());
            }
            EXPECT_EQ(r.status, 0) << r.err;
            // The names must be on standard error here, because standard output carries the model
            // and any text in it would corrupt the file.
            EXPECT_EQ(r.err.rfind("wte\n", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("warning: 0 dimension is not multiple of 64: h0/mlp/c_fc/w"),
                      std::string::npos) << r.err;
            // The sizes are compared separately so that a failure shows two readable numbers; the
            // contents are binary and are compared only as a truth value.
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }
    unlink(log.c_str());
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.bin", "out.bin"}));
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
}

TEST(RecastOutput, FullDeviceIsAWriteError) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin";
    write_model(in, kTiedConfig, kTiedTensors);
    struct stat st;
    // /dev/full is a Linux device on which every write fails for lack of space. The test for a
    // character device rules out an ordinary file of that name.
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
    // Compared with the listing after the runs, to show that no temporary file was left beside the
    // device. Something else adding or removing a device meanwhile would also show as a
    // difference.
    const std::vector<std::string> dev_before = dir_entries("/dev");
    for (const char* kind : {"none", "bf4"}) {
        SCOPED_TRACE(kind);
        const run_result r = recast({"-q", kind, in, "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "/dev/full: write error: No space left on device\n");
    }
    ASSERT_EQ(stat("/dev/full", &st), 0);
    // If the program had written a new file and renamed it over the output, /dev/full would now be
    // a regular file.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir_entries("/dev"), dev_before);
}

TEST(RecastOutput, MissingFolderIsReported) {
    const std::string dir = fresh_dir();
    // The folder "no" is never created, so the output has nowhere to go although its own name is
    // fine.
    const std::string in = dir + "/in.bin", out = dir + "/no/out.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    const run_result r = recast({"-q", "bf8", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out + ": No such file or directory\n");
}

// A name the system cannot take (a part over 255 bytes) is refused before
// anything is converted.
TEST(RecastOutput, OverlongNameIsRefusedFirst) {
    const std::string dir = fresh_dir();
    // The last part of the path has 256 + 4 = 260 bytes. The empty standard output checked below
    // shows that no tensor name was printed before the refusal.
    const std::string in = dir + "/in.bin", out = dir + "/" + std::string(256, 'n') + ".bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    const run_result r = recast({"-q", "bf8", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, out + ": File name too long\n");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.bin"});
}

// A replaced output keeps its permissions; a link keeps pointing at it.
TEST(RecastOutput, ReplacedFileKeepsModeAndLinks) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin", link_name = dir + "/link.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);

    ASSERT_EQ(recast({in, out}).status, 0);
    // The mask can be read only by setting it, so the second call puts the old value back at once.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // A new output gets the mode an ordinarily created file would have: with a mask of 022, 0666
    // becomes 0644. A temporary file made with narrower permissions would show here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(symlink("out.bin", link_name.c_str()), 0);
    // The output is named through the link, so the program has to replace the file it points to
    // and not the link itself.
    const run_result r = recast({"-q", "bf8", in, link_name});
    ASSERT_EQ(r.status, 0) << r.err;
    // lstat describes the link, while the stat two checks further on follows it to the file, so
    // the same structure serves for both questions.
    ASSERT_EQ(lstat(link_name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const run_result py = python_check(in, out, "bf8");
    EXPECT_EQ(py.status, 0) << py.out;
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.bin", "link.bin", "out.bin"}));
}

// Under a file-size limit (`ulimit -f`, SIGXFSZ left as it is) the write
// fails with a message, the old output stays and no temporary file is left.
TEST(RecastOutput, FileSizeLimitIsAWriteError) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin", err = scratch_dir() + "/limit.err";
    write_model(in, kUntiedConfig, kUntiedTensors);
    // The output of a "none" run holds the same tensors as its input, so an input larger than the
    // limit of 8192 bytes makes sure that the limit is reached.
    ASSERT_GT(read_file(in).size(), 8192u);
    write_file(out, "previous output");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(e, 2);
        // By default this signal ends the process. The test wants an ordinary exit with status 1,
        // so the program itself must keep the signal from ending it.
        signal(SIGXFSZ, SIG_DFL);
        // Soft and hard limit are equal, in bytes. The limit is set after the fork and survives
        // the exec, so it applies to the program and not to the test process.
        const struct rlimit limit = {8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        execl(WZRECAST_PROGRAM, WZRECAST_PROGRAM, "-q", "none", in.c_str(), out.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by the signal would have no exit status to look at, so the test stops here and
    // names the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(err), out + ": write error: File too large\n");
    unlink(err.c_str());
    EXPECT_EQ(read_file(out), "previous output");
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.bin", "out.bin"}));
}

// A C++ allocation that fails, on any of the program's threads (here every
// one from a size on, through a stand-in allocation function preloaded
// into the program), ends the run with "wzrecast: out of memory", status 1,
// and leaves no partial output; an existing output stays as it was.
TEST(RecastOutput, FailedAllocationIsOutOfMemory) {
#if ZQ_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator cannot be preceded by another";
#else
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    write_model(in, kUntiedConfig, kUntiedTensors);
    write_file(out, "previous output");
    // Set only after the model has been written. The test process is already loaded and is not
    // affected; the programs it starts from now on inherit the variable.
    setenv("LD_PRELOAD", (std::string(ZQ_BINARY_DIR) + "/lib/libzq_new_fails.so").c_str(), 1);
    // The two limits make the program fail at different points: from 16 bytes nearly any
    // allocation fails, while from 256 the smaller ones still succeed. Both must end in the same
    // way.
    for (const char* from : {"16", "256"}) {
        for (const char* kind : {"none", "bf8"}) {
            SCOPED_TRACE(std::string(from) + " " + kind);
            setenv("ZQ_NEW_FAILS_FROM", from, 1);
            const run_result r = recast({"-q", kind, in, out});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "wzrecast: out of memory\n");
            EXPECT_EQ(read_file(out), "previous output");
            EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.bin", "out.bin"}));
        }
    }
    // Both variables are removed again, or the programs started by later tests in this process
    // would fail as well.
    unsetenv("LD_PRELOAD");
    unsetenv("ZQ_NEW_FAILS_FROM");
#endif
}

// The conversion runs one thread per physical core: counted while the
// program waits for its input (a FIFO nobody writes yet), with OpenBLAS
// kept to the calling thread.
TEST(RecastThreads, OnePerPhysicalCore) {
    const std::string dir = fresh_dir();
    const std::string fifo = dir + "/in.fifo";
    // Opening a FIFO for reading blocks until somebody opens it for writing. That holds the
    // program still, with its threads started, while they are counted.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("OPENBLAS_NUM_THREADS", "1", 1);
        execl(WZRECAST_PROGRAM, WZRECAST_PROGRAM, fifo.c_str(), (dir + "/out.bin").c_str(),
              (char*)nullptr);
        _exit(127);
    }
    // The threads start before the input is opened; give them 2 s, then
    // make sure no more follow.
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    // /proc lists one entry per thread, the main thread included. The loop looks up to 200 times
    // at intervals of 10 ms, which is 2 s, and ends early once the expected number is there.
    int threads = 0;
    for (int i = 0; i < 200 && threads < physical_core_count(); i++) {
        usleep(10000);
        threads = (int)dir_entries(task_dir).size();
    }
    // Another 100 ms and a second count, so that a thread started beyond the expected number is
    // seen as well.
    usleep(100000);
    threads = (int)dir_entries(task_dir).size();
    // This open waits until the program has the other end open. Closing at once gives it an end of
    // file, so that it finishes and can be waited for; its status is not of interest here.
    const int fd = open(fifo.c_str(), O_WRONLY);  // lets it go on to an empty input
    if (fd >= 0) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(threads, physical_core_count());
}

// ---------------------------------------------------------------------------
// Files the loaders could not read correctly are refused.

TEST(RecastRefusals, FilesThatWouldLoadWrongly) {
    const std::string dir = fresh_dir();
    const std::string out = dir + "/out.bin";
    const std::vector<tensor_spec> unet = {{"in.conv.weight_v", WZ_TYPE_F32, {64, 3, 3, 4}},
                                           {"in.proj.w", WZ_TYPE_F32, {64, 128}}};
    write_model(dir + "/sd.bin", R"({"type":"sd"})", unet);
    write_model(dir + "/sd2.bin", R"({"type":"sd2"})", unet);
    write_model(dir + "/i8.bin", kUntiedConfig,
                {{"h0/attn/c_attn/w", WZ_TYPE_I8, {192, 128}}, {"scales", WZ_TYPE_F32, {6, 128}}});
    write_model(dir + "/tied.bin", kTiedConfig, kTiedTensors);
    // The transposed input is made by the program itself, so this test also needs a working bf8l
    // conversion and stops if that fails.
    ASSERT_EQ(recast({"-q", "bf8l", dir + "/tied.bin", dir + "/bf8l.bin"}).status, 0);
    struct {
        std::string in;
        const char* kind;
        std::string err;
    } cases[] = {
        {dir + "/bf8l.bin", "bf8",
         dir + "/bf8l.bin: 'proj_f/w' is already stored transposed (bf8l); convert the "
               "original file\n"},
        {dir + "/bf8l.bin", "bf8l",
         dir + "/bf8l.bin: 'proj_f/w' is already stored transposed (bf8l); convert the "
               "original file\n"},
        {dir + "/i8.bin", "bf4",
         dir + "/i8.bin: 'h0/attn/c_attn/w' holds i8 elements, which cannot be quantized\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " " + c.kind);
        const run_result r = recast({"-q", c.kind, c.in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // This depends on the order of the test: the refusals come first, while no run has yet
        // created the output. The loops after this one write to the same name.
        EXPECT_FALSE(exists(out));
    }
    // The same files convert where nothing is transposed.
    for (const char* in : {"/sd.bin", "/sd2.bin", "/bf8l.bin", "/i8.bin"}) {
        SCOPED_TRACE(in);
        const run_result r = recast({"-q", "none", dir + in, out});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Diffusion models convert to every kind (their loader turns bf8l
    // matrices back, see the image tests).
    for (const char* kind : {"bf4", "bf8l"}) {
        // Both runs write over the output of the runs before, and only their status is checked.
        const run_result r = recast({"-q", kind, dir + "/sd.bin", out});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// A converted file converted again: quantized matrices are requantized, and
// a tied model keeps one output projection.
TEST(RecastAgain, ConvertedFileConvertsAgain) {
    const std::string dir = fresh_dir();
    const std::string in = dir + "/in.bin", mid = dir + "/bf8.bin", out = dir + "/bf4.bin";
    write_model(in, kTiedConfig, kTiedTensors);
    ASSERT_EQ(recast({"-q", "bf8", in, mid}).status, 0);
    const run_result r = recast({"-q", "bf4", mid, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const run_result py = python_check(mid, out, "bf4");
    EXPECT_EQ(py.status, 0) << py.out;
    // Takes the listing up to the tensor after the embedding, which must be exactly one projection
    // followed by wte. A second projection derived again from wte would appear here.
    EXPECT_EQ(py.out.substr(0, py.out.find("wpe")),
              "proj_f/w bf8 1152x64\nwte f32 64x1100\n");
    const auto a = read_model(mid), b = read_model(out);
    // The same number of tensors in both files confirms that nothing was added or dropped in the
    // second conversion.
    EXPECT_EQ(a.size(), b.size());
    // Requantized to bf4 from the bf8 values: within the bf4 bound of them.
    check_values(a, b);
}

// ---------------------------------------------------------------------------
// Converted models load and compute nearly what the original computes.

struct logits_run {
    // Either error is set and logits is empty, or error is empty and logits has one row per input
    // token. Rows can be longer than vocab if the projection was padded; vocab tells where the
    // real entries end.
    std::string error;
    std::vector<std::vector<float>> logits;  // per position, the full output rows
    int vocab = 0;
};

// Evaluates all the tokens in one pass on the CPU. A model that fails to load leaves its message
// in error, and the context is ended in either case.
logits_run model_logits(const std::string& path, const std::vector<int>& tokens) {
    logits_run out;
    wz_context* ctx = wz_context_init(2);
    trf_state* s = trf_try_load_model(ctx, wz_new_cpu_device(ctx), path.c_str(), nullptr, &out.error);
    if (s) {
        out.vocab = s->vocab_size;
        stream_cache cache{};
        trf_stream_cache_create(s, &cache, 64, 1);
        const int w = (int)tokens.size();
        wz_tensor* in = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, w, 1);
        memcpy(wz_tensor_get_ptr(in), tokens.data(), tokens.size() * sizeof(int));
        wz_tensor* h = trf_eval_layer_stack_single(s, &s->decoder, &cache, in);
        wz_tensor* lg = trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b));
        // Brings the result into plain f32 values lying without gaps in CPU memory, which the
        // pointer arithmetic below relies on.
        lg = wz_tensor_to_cpu_device(wz_make_contiguous(wz_convert(lg, WZ_TYPE_F32)));
        const int64_t n = wz_tensor_get_dim(lg, 0);
        const float* q = (const float*)wz_tensor_get_ptr(lg);
        // Position c has its n values starting at q + c * n. They are copied out because the
        // tensor is freed right after.
        for (int c = 0; c < w; c++) out.logits.emplace_back(q + c * n, q + (c + 1) * n);
        wz_free_tensor(lg);
        trf_stream_cache_free(s, &cache);
        trf_free_model(s);
    }
    wz_context_end(ctx);
    return out;
}

TEST(RecastLoad, ConvertedModelsLoadAndEvaluateNearTheOriginal) {
    const std::string dir = fresh_dir();
    struct model {
        const char* type;
        // Settings given to the model maker as pairs of name and value. A vocabulary of 300 is not
        // a multiple of 64, so the padding of the projection is exercised too: 5 * 64 = 320 is the
        // next one.
        std::vector<std::pair<std::string, std::string>> settings;
    } models[] = {
        // Tied: the output projection comes from the embedding.
        {"gpt2", {{"vocab_size", "300"}}},
        // A width that is not a whole number of 32-value blocks.
        {"gpt2", {{"vocab_size", "300"}, {"d_model", "80"}, {"n_head", "5"}}},
        // Untied, an MLP width that is not a multiple of 64 (left
        // unquantized), and a stored rotary table.
        {"llama", {{"d_inner", "80"}, {"d_key", "64"}, {"n_head", "1"}, {"n_head_kv", "1"},
                   {"rotary_embed", "true"}}},
    };
    // Largest relative RMS difference of the logits from the original's.
    const std::pair<const char*, double> kinds[] = {
        {"none", 0.0}, {"bf8", 0.03}, {"bf4", 0.35}, {"bf3", 0.6}, {"bf8l", 0.03}};
    // Every id lies below 300, the smallest vocabulary set above.
    const std::vector<int> tokens = {1, 17, 42, 255, 3, 99, 7, 200};
    for (const auto& m : models) {
        SCOPED_TRACE(m.type);
        mkmodel_options o;
        o.type = m.type;
        o.settings = m.settings;
        o.scale = 0.1f;
        // The position in the array is added because two of the models are "gpt2": the tags are
        // gpt20, gpt21 and llama2, so their files do not overwrite each other.
        const std::string tag = m.type + std::to_string(&m - models);
        const std::string orig = dir + "/" + tag + ".bin";
        ASSERT_EQ(mkmodel_write(o, orig.c_str()), "");
        // The original is evaluated once and serves as the reference for all five kinds.
        const logits_run ref = model_logits(orig, tokens);
        ASSERT_EQ(ref.error, "");
        for (const auto& [kind, tol] : kinds) {
            SCOPED_TRACE(kind);
            const std::string out = dir + "/" + tag + "-" + kind + ".bin";
            const run_result r = recast({"-q", kind, orig, out});
            ASSERT_EQ(r.status, 0) << r.err;
            const logits_run got = model_logits(out, tokens);
            ASSERT_EQ(got.error, "");
            ASSERT_EQ(got.logits.size(), ref.logits.size());
            double err = 0, norm = 0, pad = 0;
            for (size_t p = 0; p < ref.logits.size(); p++) {
                // Only the real vocabulary enters the error, summed over all positions, so that
                // padding can neither improve nor worsen the figure.
                for (int v = 0; v < ref.vocab; v++) {
                    const double d = (double)got.logits[p][v] - ref.logits[p][v];
                    err += d * d;
                    norm += (double)ref.logits[p][v] * ref.logits[p][v];
                }
                // Entries past the vocabulary come from the zero rows the converter added. They
                // must be exactly zero, bias included, since otherwise a padding entry could be
                // taken for a token.
                for (size_t v = ref.vocab; v < got.logits[p].size(); v++)
                    pad = std::max(pad, (double)std::fabs(got.logits[p][v]));
            }
            // Keeps the division below from having a zero divisor, and stops a model that yields
            // nothing but zeros from passing as accurate.
            ASSERT_GT(norm, 0.0);
            const double rel = std::sqrt(err / norm);
            printf("%s %s: relative rms logit difference %.5f\n", tag.c_str(), kind, rel);
            // For "none" the tolerance is 0.0, so the copied model must give identical logits, not
            // merely close ones.
            EXPECT_LE(rel, tol);
            EXPECT_EQ(pad, 0.0) << "logits of the padding rows";
        }
    }
}

// Converted files of every parameter layout load (the loader checks every
// tensor's name and shape).
TEST(RecastLoad, EveryFamilyLoadsAfterEveryKind) {
    const std::string dir = fresh_dir();
    // One family of each parameter layout: learned positions, rotary,
    // ALiBi, embedding norm, encoder-decoder with shared embeddings, T5
    // buckets, audio front end, RWKV, codebooks.
    g_child_leak_check = false;  // many runs; the table tests check for leaks
    const char* families[] = {"gpt2", "falcon", "mpt",     "bloom", "m2m100",
                              "t5",   "whisper", "rwkv",   "llama", "soundpress"};
    for (const char* family : families) {
        SCOPED_TRACE(family);
        mkmodel_options o;
        o.type = family;
        // A single layer has the full set of names of its layout and keeps the many conversions
        // short.
        o.settings = {{"n_layer", "1"}};
        const std::string orig = dir + "/" + family + ".bin";
        ASSERT_EQ(mkmodel_write(o, orig.c_str()), "");
        // bf4 (with its 8-bit output projection) and the transposed bf8l;
        // every kind is evaluated on two families above.
        for (const char* kind : {"bf4", "bf8l"}) {
            SCOPED_TRACE(kind);
            // The same name is used again for every family and kind, so each run replaces the file
            // of the one before.
            const std::string out = dir + "/out.bin";
            const run_result r = recast({"-q", kind, orig, out});
            ASSERT_EQ(r.status, 0) << r.err;
            wz_context* ctx = wz_context_init(1);
            std::string error;
            trf_state* s = trf_try_load_model(ctx, wz_new_cpu_device(ctx), out.c_str(), nullptr, &error);
            EXPECT_NE(s, nullptr) << error;
            if (s && s->tied_embed) {
                // The loader would read a missing projection as zeros.
                const auto ts = read_model(out);
                // Collects just these two names in file order. The expected text thus demands one
                // of each, with the projection before the embedding.
                std::string order;
                for (const auto& t : ts)
                    if (t.name == "proj_f/w" || t.name == "wte") order += t.name + " ";
                EXPECT_EQ(order, "proj_f/w wte ");
            }
            trf_free_model(s);
            wz_context_end(ctx);
        }
        // Removed as soon as its family is done, so the originals do not pile up.
        unlink(orig.c_str());
    }
}

// A run ended by a signal leaves no partial output: the input is a pipe
// that stops delivering halfway, and the run is interrupted there.
TEST(RecastOutput, InterruptedRunLeavesNoOutput) {
    const std::string dir = fresh_dir();
    // The model is built outside the folder under test, so that its name does not enter the
    // listings below.
    const std::string model = scratch_dir() + "/interrupt-model.bin";
    write_model(model, kTiedConfig, kTiedTensors);
    const std::string bytes = read_file(model);
    unlink(model.c_str());
    const std::string fifo = dir + "/in.fifo", out = dir + "/out.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(WZRECAST_PROGRAM, WZRECAST_PROGRAM, "-q", "bf8", fifo.c_str(), out.c_str(),
              (char*)nullptr);
        _exit(127);
    }
    // Returns once the program has opened the FIFO for reading, so the program is known to be
    // running from here on.
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const size_t half = bytes.size() / 2;
    // A blocking write returns only when all the bytes are in the pipe. If half the file is more
    // than the pipe holds, the program must already have read part of it by then.
    ASSERT_EQ(write(fd, bytes.data(), half), (ssize_t)half);
    // Wait for the temporary output to appear.
    bool seen = false;
    // Looks up to 1000 times, 10 ms apart, so about 10 s at most. Interrupting before the
    // temporary file exists would prove nothing about its removal.
    for (int i = 0; i < 1000 && !seen; i++) {
        for (const auto& e : dir_entries(dir))
            if (e.rfind("out.bin.tmp-", 0) == 0) seen = true;
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen);
    // The writing end is still open, so the program is waiting for more input when the signal
    // arrives. Closing it first would end the input and lead to the error for a truncated file
    // instead.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    // The program has to end by the signal itself and not by an exit status, so that whoever
    // started it can tell that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.fifo"});
}

}  // namespace
