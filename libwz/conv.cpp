// Convolution as a product of image patches with the weights, and
// nearest-neighbour upsampling.
//
// Layouts: x (Cin, W, H, N), weights (Cin, KW, KH, Cout), out (Cout, OW, OH,
// N), all channels innermost. The weights of one output channel are the
// contiguous run r = ci + Cin*(kx + KW*ky), which is also the order in which
// a patch row is gathered from the input, so out[p][co] = sum_r patch[p][r] *
// w[co][r]. The weights are packed once per call into panels of 32 output
// channels ([panel][r][32]); each task gathers the patches of kMb output
// pixels in chunks of kKc taps-by-channels and multiplies them with its
// panels (tiles are split into groups of panels when there are few of them).
// Every output element is summed in the same order whatever the task
// split, so results do not depend on the thread count.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "nn_kernels.h"

namespace wz::nn {

namespace {
constexpr int64_t kNr = 32;   // output channels per weight panel
constexpr int64_t kMb = 48;   // output pixels per task
constexpr int64_t kKc = 256;  // patch elements per chunk
constexpr int64_t kTargetTasks = 64;  // split channels too below this many tiles
}  // namespace

int64_t ConvShape::out_w() const { return (w + pad_w0 + pad_w1 - dil_w * (kw - 1) - 1) / stride_w + 1; }
int64_t ConvShape::out_h() const { return (h + pad_h0 + pad_h1 - dil_h * (kh - 1) - 1) / stride_h + 1; }

const char* conv_check(const ConvShape& s) {
    if (s.cin < 1 || s.cout < 1 || s.kw < 1 || s.kh < 1) return "empty channels or kernel";
    if (s.w < 0 || s.h < 0 || s.n < 0) return "negative size";
    if (s.pad_w0 < 0 || s.pad_w1 < 0 || s.pad_h0 < 0 || s.pad_h1 < 0) return "negative padding";
    if (s.stride_w < 1 || s.stride_h < 1) return "stride below 1";
    if (s.dil_w < 1 || s.dil_h < 1) return "dilation below 1";
    if (s.w + s.pad_w0 + s.pad_w1 < s.dil_w * (s.kw - 1) + 1 ||
        s.h + s.pad_h0 + s.pad_h1 < s.dil_h * (s.kh - 1) + 1)
        return "kernel larger than the padded input";
    return nullptr;
}

namespace {

// A grow-only buffer of the calling thread, reused from call to call: the
// packed weights of a large layer are tens of megabytes, and fresh pages for
// them on every call cost more than the packing itself.
float* scratch(std::unique_ptr<float[]>& buf, size_t& cap, size_t n) {
    if (cap < n) {
        buf.reset(new float[n]);
        cap = n;
    }
    return buf.get();
}

}  // namespace

void conv2d(const ConvShape& s, const float* x, const void* w, const float* bias, float* out,
            const ParallelFor& pf, Elem w_elem) {
    const int64_t OW = s.out_w(), OH = s.out_h();
    const int64_t R = s.cin * s.kw * s.kh;
    const int64_t npanels = (s.cout + kNr - 1) / kNr;
    const int64_t P = OW * OH * s.n;
    if (P == 0) return;

    // Packing goes through tiles of kRb rows by the panel's 32 channels, so
    // that reads and writes both stay within a few cache lines (a panel of
    // a large layer does not fit in the cache, and column-by-column writes
    // would fetch it 32 times). The weights are converted on the way.
    constexpr int64_t kRb = 64;
    thread_local std::unique_ptr<float[]> wt_buf;
    thread_local size_t wt_cap = 0;
    float* wt = scratch(wt_buf, wt_cap, size_t(npanels * R * kNr));
    const size_t esize = elem_size(w_elem);
    const int64_t rblocks = (R + kRb - 1) / kRb;
    pf(npanels * rblocks, [&](int64_t task) {
        const int64_t pj = task / rblocks, r0 = (task % rblocks) * kRb, r1 = std::min(R, r0 + kRb);
        float* panel = wt + pj * R * kNr;
        float row[kRb];
        for (int64_t j = 0; j < kNr; ++j) {
            const int64_t co = pj * kNr + j;
            if (co < s.cout)
                load_row(w_elem, static_cast<const char*>(w) + size_t(co * R + r0) * esize, 1, row,
                         r1 - r0);
            else
                std::fill(row, row + (r1 - r0), 0.0f);
            for (int64_t r = r0; r < r1; ++r) panel[r * kNr + j] = row[r - r0];
        }
    });

    const bool direct = s.kw == 1 && s.kh == 1 && s.stride_w == 1 && s.stride_h == 1 &&
                        s.pad_w0 == 0 && s.pad_w1 == 0 && s.pad_h0 == 0 && s.pad_h1 == 0;

    // Tasks: tiles of kMb output pixels, each tile split further into groups
    // of weight panels when there are few tiles (small images, many channels).
    const int64_t tiles = (P + kMb - 1) / kMb;
    const int64_t want_groups = std::clamp<int64_t>((kTargetTasks + tiles - 1) / tiles, 1, npanels);
    const int64_t per_group = (npanels + want_groups - 1) / want_groups;
    const int64_t groups = (npanels + per_group - 1) / per_group;

    // Gathers the patch rows of output pixels [p0, p0 + m), elements
    // [k0, k0 + kc), into dst (row stride ld).
    auto gather = [&](int64_t p0, int64_t m, int64_t k0, int64_t kc, float* dst0, int64_t ld) {
        for (int64_t i = 0; i < m; ++i) {
            const int64_t p = p0 + i;
            const int64_t ox = p % OW, oy = (p / OW) % OH, img = p / (OW * OH);
            float* dst = dst0 + i * ld;
            for (int64_t r = k0; r < k0 + kc;) {
                const int64_t tap = r / s.cin, ci = r % s.cin;
                const int64_t run = std::min(s.cin - ci, k0 + kc - r);
                const int64_t kx = tap % s.kw, ky = tap / s.kw;
                const int64_t ix = ox * s.stride_w - s.pad_w0 + kx * s.dil_w;
                const int64_t iy = oy * s.stride_h - s.pad_h0 + ky * s.dil_h;
                if (ix >= 0 && ix < s.w && iy >= 0 && iy < s.h)
                    std::memcpy(dst, x + ((img * s.h + iy) * s.w + ix) * s.cin + ci, size_t(run) * 4);
                else
                    std::memset(dst, 0, size_t(run) * 4);
                dst += run;
                r += run;
            }
        }
    };

    // When the panels are split into groups, every group of a tile would
    // gather the same patches: gather them all once first (the image is
    // small then; up to kSharedBytes of patches).
    constexpr int64_t kSharedBytes = int64_t(64) << 20;
    const bool shared = !direct && groups > 1 && P * R * 4 <= kSharedBytes;
    thread_local std::unique_ptr<float[]> patch_buf;
    thread_local size_t patch_cap = 0;
    float* patches = shared ? scratch(patch_buf, patch_cap, size_t(P * R)) : nullptr;
    if (shared) pf(P, [&](int64_t p) { gather(p, 1, 0, R, patches + p * R, R); });

    pf(tiles * groups, [&](int64_t t) {
        const int64_t p0 = (t / groups) * kMb;
        const int64_t m = std::min(kMb, P - p0);
        const int64_t pj0 = (t % groups) * per_group, pj1 = std::min(npanels, pj0 + per_group);
        const int64_t c0 = pj0 * kNr, c1 = std::min(s.cout, pj1 * kNr);
        float* C = out + p0 * s.cout;
        if (bias) {
            for (int64_t i = 0; i < m; ++i)
                std::memcpy(C + i * s.cout + c0, bias + c0, size_t(c1 - c0) * 4);
        }
        if (direct) {  // the patch rows are the input pixels themselves
            for (int64_t pj = pj0; pj < pj1; ++pj)
                gemm_f32(m, std::min(kNr, s.cout - pj * kNr), R, x + p0 * s.cin, s.cin,
                         wt + pj * R * kNr, kNr, C + pj * kNr, s.cout, bias != nullptr);
            return;
        }
        thread_local std::vector<float> patch;
        if (!shared && patch.size() < size_t(kMb * kKc)) patch.resize(size_t(kMb * kKc));
        for (int64_t k0 = 0; k0 < R; k0 += kKc) {
            const int64_t kc = std::min(kKc, R - k0);
            const float* A;
            int64_t lda;
            if (shared) {
                A = patches + p0 * R + k0;
                lda = R;
            } else {
                gather(p0, m, k0, kc, patch.data(), kc);
                A = patch.data();
                lda = kc;
            }
            for (int64_t pj = pj0; pj < pj1; ++pj)
                gemm_f32(m, std::min(kNr, s.cout - pj * kNr), kc, A, lda, wt + (pj * R + k0) * kNr,
                         kNr, C + pj * kNr, s.cout, bias != nullptr || k0 > 0);
        }
    });
}

void upsample_nearest(int64_t C, int64_t W, int64_t H, int64_t N, int64_t f, const float* x,
                      float* out, const ParallelFor& pf) {
    const int64_t OW = W * f, OH = H * f;
    pf(N * OH, [&](int64_t t) {
        const int64_t img = t / OH, oy = t % OH;
        const float* src = x + (img * H + oy / f) * W * C;
        float* dst = out + (img * OH + oy) * OW * C;
        for (int64_t ox = 0; ox < OW; ++ox) std::memcpy(dst + ox * C, src + (ox / f) * C, size_t(C) * 4);
    });
}

}  // namespace wz::nn
