// Helpers for the libwz tests: a context fixture that checks for leaked
// handles, tensors made from and read into double vectors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "wz.h"

namespace wzt {

// A context in fatal checked mode; every test ends with no live handle.
class Ctx : public ::testing::Test {
protected:
    void SetUp() override {
        // Death tests re-run the binary: the context's worker threads do not
        // survive a fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        wz_set_checked_mode(WZ_CHECKED_FATAL);
        ctx = wz_context_init(threads());
        cpu = wz_new_cpu_device(ctx);
    }
    void TearDown() override {
        EXPECT_EQ(wz_context_get_live_tensors(ctx), 0) << "tensor handles leaked";
        wz_context_end(ctx);
    }
    virtual int threads() const { return 3; }
    wz_context *ctx = nullptr;
    wz_device *cpu = nullptr;
};

inline int64_t count(const std::vector<int64_t> &dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
}

// A tensor of the given shape with element i = f(i) (flat logical index).
inline wz_tensor *make(wz_device *dev, int type, const std::vector<int64_t> &dims,
                       const std::function<double(int64_t)> &f) {
    wz_tensor *t = wz_new_tensor(dev, type, int(dims.size()), dims.data());
    for (int64_t i = 0; i < count(dims); i++) wz_set1_f32_1d(t, i, float(f(i)));
    return t;
}

// Deterministic pseudo-random values in [-scale, scale].
inline double noise(int64_t i, int salt = 0, double scale = 2.0) {
    uint64_t x = uint64_t(i) * 0x9e3779b97f4a7c15ull + uint64_t(salt) * 0xbf58476d1ce4e5b9ull + 1;
    x ^= x >> 31;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 29;
    return scale * (double(x >> 11) / 9007199254740992.0 * 2.0 - 1.0);
}

// All elements in logical order.
inline std::vector<double> values(wz_tensor *t) {
    std::vector<double> v(size_t(wz_tensor_get_n_elements(t)));
    for (size_t i = 0; i < v.size(); i++) v[i] = wz_get1_f32_1d(t, int64_t(i));
    return v;
}

inline std::vector<int64_t> dims(wz_tensor *t) {
    std::vector<int64_t> d;
    for (int i = 0; i < wz_tensor_get_n_dims(t); i++) d.push_back(wz_tensor_get_dim(t, i));
    return d;
}

// Relative precision of a float type's storage.
inline double eps_of(int type) {
    switch (type) {
    case WZ_TYPE_BF16: return 1.0 / 256;
    case WZ_TYPE_F16: return 1.0 / 2048;
    default: return 1e-6;
    }
}

inline void expect_near_all(const std::vector<double> &got, const std::vector<double> &want,
                            double rel, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
            continue;
        }
        if (std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]) << what << " at " << i;
            continue;
        }
        EXPECT_NEAR(got[i], want[i], rel * (std::fabs(want[i]) + 1e-3)) << what << " at " << i;
    }
}

} // namespace wzt
