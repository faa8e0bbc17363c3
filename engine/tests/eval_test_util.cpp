/*
 * Writes small random models to disk, loads them, and runs the engine on them so that tests can
 * compare plain vectors of numbers. A test_model puts its file in the folder from test_dir and
 * owns the context and model that the evaluation helpers work on. For an encoder-decoder model,
 * set_cross_attention has to fill a stream's cache before eval_logits runs the decoder on it. The
 * folder name and the process that made it are kept in file-level state, which the exit handler
 * uses to clean up.
 */
#include "eval_test_util.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace {

// Empty until the first call of test_dir, which also marks the exit handler as not yet registered.
std::string process_dir;
// A forked child inherits both the folder name and the exit handler. Comparing this id with
// getpid() keeps the child from deleting the folder its parent still uses.
pid_t process_dir_owner;

// remove works for files and for empty directories alike. A nonzero result, as on failure, makes
// nftw stop the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// FTW_DEPTH visits the contents before their directory, so each directory is empty by the time it
// is removed. FTW_PHYS keeps the walk from following symbolic links out of the folder.
void remove_process_dir() {
    // Not in the children of death tests.
    if (!process_dir.empty() && getpid() == process_dir_owner) nftw(process_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

// A folder of this test process (tests run in parallel), removed at exit.
std::string test_dir() {
    // Only the first call creates the folder and registers the handler. The mkdir results are not
    // checked, since the base folder often exists already from another test process.
    if (process_dir.empty()) {
        const std::string base = std::string(ZQ_BINARY_DIR) + "/eval_test_models";
        mkdir(base.c_str(), 0777);
        process_dir = base + "/p" + std::to_string(getpid());
        mkdir(process_dir.c_str(), 0777);
        process_dir_owner = getpid();
        atexit(remove_process_dir);
    }
    return process_dir;
}

// Failures are reported with EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow. Construction therefore goes on after an error, and s can be null
// afterwards. Reusing a file name within one process overwrites the earlier model file.
test_model::test_model(const std::string& type, const settings_t& settings,
                       const std::string& file, float scale, uint64_t seed) {
    mkmodel_options o;
    o.type = type;
    o.settings = settings;
    o.scale = scale;
    o.seed = seed;
    path = test_dir() + "/" + file;
    const std::string err = mkmodel_write(o, path.c_str());
    EXPECT_EQ(err, "");
    ctx = wz_context_init(2);
    std::string error;
    s = trf_try_load_model(ctx, wz_new_cpu_device(ctx), path.c_str(), nullptr, &error);
    EXPECT_NE(s, nullptr) << error;
}

test_model::test_model(const std::string& file) {
    path = test_dir() + "/" + file;
    ctx = wz_context_init(2);
    std::string error;
    s = trf_try_load_model(ctx, wz_new_cpu_device(ctx), path.c_str(), nullptr, &error);
    EXPECT_NE(s, nullptr) << error;
}

test_model::~test_model() {
    // The model lives on a device of this context, so it goes first.
    trf_free_model(s);
    wz_context_end(ctx);
}

std::vector<std::vector<float>> eval_logits(trf_state* s, stream_cache* const* streams,
                                            int n_streams,
                                            const std::vector<std::vector<int>>& rows) {
    // The width comes from the first row alone, so rows must not be empty and all rows need the
    // same length.
    const int B = (int)rows.size(), w = (int)rows[0].size();
    wz_tensor* in = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, w, B);
    int32_t* p = (int32_t*)wz_tensor_get_ptr(in);
    // Rows lie one after the other: with w = 3, position 2 of row 1 lands at index 5.
    for (int r = 0; r < B; r++)
        for (int l = 0; l < w; l++) p[r * w + l] = rows[r][l];
    wz_tensor* h = trf_eval_layer_stack(s, &s->decoder, n_streams, streams, in);
    wz_tensor* lg = trf_matmul(&s->proj_f, h, wz_dup_tensor(s->proj_f_b));
    // The logits may be in another type or on another device, and q below reads them as packed
    // floats in host memory.
    lg = wz_tensor_to_cpu_device(wz_make_contiguous(wz_convert(lg, WZ_TYPE_F32)));
    const int64_t n = wz_tensor_get_dim(lg, 0);
    const float* q = (const float*)wz_tensor_get_ptr(lg);
    std::vector<std::vector<float>> out;
    for (int c = 0; c < w * B; c++) out.emplace_back(q + c * n, q + (c + 1) * n);
    wz_free_tensor(lg);
    return out;
}

void set_cross_attention(trf_state* s, stream_cache* cache, const std::vector<int>& tokens,
                         const std::vector<float>& embeds) {
    // The encoder runs with a throwaway, zeroed cache of one row; nothing of it is kept.
    stream_cache enc{};
    enc.rows = 1;
    wz_tensor* in;
    int64_t n;
    if (!tokens.empty()) {
        n = (int64_t)tokens.size();
        in = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, n, 1);
        memcpy(wz_tensor_get_ptr(in), tokens.data(), n * sizeof(int));
    } else {
        // The embeddings are a flat array, so 96 values at d_model 32 make 3 positions.
        n = (int64_t)embeds.size() / s->d_model;
        in = wz_new_tensor_3d(s->cpu_device, WZ_TYPE_F32, s->d_model, n, 1);
        memcpy(wz_tensor_get_ptr(in), embeds.data(), embeds.size() * sizeof(float));
        in = wz_convert(wz_tensor_to_device(in, s->device), s->param_type);
    }
    wz_tensor* h = trf_eval_layer_stack_single(s, &s->encoder, &enc, in);
    const int L = s->decoder.n_layer;
    // One entry per decoder layer, not per encoder layer, since each decoder layer projects the
    // same encoder output with its own weights. The arrays and their tensors belong to the cache
    // from here on.
    cache->cross_k = (wz_tensor**)wz_mallocz(sizeof(wz_tensor*) * L);
    cache->cross_v = (wz_tensor**)wz_mallocz(sizeof(wz_tensor*) * L);
    for (int i = 0; i < L; i++) {
        const trf_layer* l = &s->decoder.layers[i];
        // h is needed again for the next layer, so each product gets a duplicate and the original
        // is released after the loop.
        wz_tensor* y = trf_matmul(&l->cross_kv, wz_dup_tensor(h), wz_dup_tensor(l->cross_kv_b));
        // One product yields keys and values together. With 4 heads, heads 0 to 3 along dimension
        // 1 are the keys and 4 to 7 the values; the two aliases outlive the handle y.
        y = wz_reshape_4d(y, s->d_key, 2 * s->n_head, n, 1);
        cache->cross_k[i] = wz_slice_alias(y, 1, 0, s->n_head);
        cache->cross_v[i] = wz_slice_alias(y, 1, s->n_head, 2 * s->n_head);
        wz_free_tensor(y);
    }
    wz_free_tensor(h);
}

// Subtracting the maximum first makes the largest exponent 0, so exp cannot overflow and the sum
// is at least 1. For {1000, 1000} the sum is 2 and both results are about -0.693. Entries from n
// on take no part in the sum.
template <typename T>
static std::vector<double> log_softmax_t(const std::vector<T>& x, int n) {
    double mx = -INFINITY;
    for (int i = 0; i < n; i++) mx = std::max(mx, (double)x[i]);
    double sum = 0;
    for (int i = 0; i < n; i++) sum += std::exp((double)x[i] - mx);
    std::vector<double> r(n);
    for (int i = 0; i < n; i++) r[i] = (double)x[i] - mx - std::log(sum);
    return r;
}
std::vector<double> log_softmax(const std::vector<double>& x, int n) { return log_softmax_t(x, n); }
std::vector<double> log_softmax(const std::vector<float>& x, int n) { return log_softmax_t(x, n); }

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) m = std::max(m, std::fabs(a[i] - b[i]));
    // Vectors of different length count as infinitely far apart, so no finite tolerance accepts
    // them.
    if (a.size() != b.size()) return INFINITY;
    return m;
}

std::vector<int> random_tokens(int n, int vocab, uint64_t seed) {
    rnd_state r;
    rnd_init(&r, seed);
    std::vector<int> t(n);
    // The modulo keeps the id below vocab even if a draw of 1 were to give vocab itself. The same
    // seed gives the same tokens.
    for (int& x : t) x = (int)(rnd_unif(&r) * vocab) % vocab;
    return t;
}
