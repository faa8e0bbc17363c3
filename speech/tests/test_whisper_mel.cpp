// The log-mel spectrogram against an independent float64 NumPy computation
// (log_mel_ref.py) with the real Whisper filter bank, and the short-time
// transform against a naive DFT.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_maker.h"
#include "transformer.h"
#include "whisper_mel.h"
#include "wz.h"

namespace fs = std::filesystem;

namespace {

// This and the next two paths are joined during static initialisation, in the order of definition,
// so kShared has to stay above the strings built from it.
const std::string kShared = ZQ_SHARED_DATA;
const std::string kFilters = kShared + "/vocab/mel_filters.npz";
const std::string kJfk = kShared + "/audio/jfk.wav";
const char* const kPython = "/usr/bin/python3";

// A temporary folder removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zq_whisper_mel_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Runs on early returns too, so a failed ASSERT in a test still removes the folder.
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Dumps the elements in native byte order with no header, so the reader has to know the type. An
// empty vector still creates a file, which gives the reference script an input for the "empty"
// signal.
template <class T>
void write_raw(const std::string& path, const std::vector<T>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), (std::streamsize)(v.size() * sizeof(T)));
}

template <class T>
std::vector<T> read_raw(const std::string& path) {
    // Opening at the end makes tellg the file size. A file that can't be opened gives an empty
    // vector, and trailing bytes short of a whole element are dropped by the division.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<T> v(f ? (size_t)f.tellg() / sizeof(T) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), (std::streamsize)(v.size() * sizeof(T)));
    return v;
}

// The 16-bit samples of a PCM WAV file (its "data" chunk).
std::vector<int16_t> read_wav(const std::string& path) {
    const auto bytes = read_raw<char>(path);
    // The 12 bytes skipped are the RIFF tag, the file size and the WAVE tag; chunks follow, each
    // with a 4-byte name and a 4-byte size.
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, &bytes[pos + 4], 4);
        if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            // The declared size is cut to the bytes present, so a truncated file yields the
            // samples it has. Halving turns bytes into samples and drops an odd last byte.
            std::vector<int16_t> s(std::min<size_t>(size, bytes.size() - pos - 8) / 2);
            std::memcpy(s.data(), &bytes[pos + 8], s.size() * 2);
            return s;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5
        // advances by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return {};
}

struct Signal {
    std::string name;
    std::vector<int16_t> samples;
};

// Samples are taken at 16000 per second, so 1000 Hz has a period of 16 samples and peaks at sample
// 4. The amplitude must not exceed 32767, or the cast to 16 bits would not hold the value.
std::vector<int16_t> sine(double hz, double amplitude, int64_t n) {
    std::vector<int16_t> s(n);
    for (int64_t i = 0; i < n; i++) s[i] = (int16_t)std::lrint(amplitude * std::sin(2 * M_PI * hz * i / 16000));
    return s;
}

// The generator is seeded by the caller, so equal arguments give equal samples within a build; the
// bounds fit in 16 bits.
std::vector<int16_t> noise(int64_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> u(-20000, 20000);
    std::vector<int16_t> s(n);
    for (auto& v : s) v = (int16_t)u(g);
    return s;
}

// Gives every test its own context with four threads and a CPU device made from it. TearDown ends
// just the context, so tests must free their tensors before they return and need not free the
// device.
class WhisperMel : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = wz_context_init(4);
        cpu = wz_new_cpu_device(ctx);
    }
    void TearDown() override { wz_context_end(ctx); }
    wz_context* ctx = nullptr;
    wz_device* cpu = nullptr;
};

// The filter bank written by the reference as a (n_mels, 201) tensor.
wz_tensor* load_filters(wz_device* cpu, const std::string& path) {
    const auto v = read_raw<float>(path);
    // 201 is the number of bins of a 400-point real transform, 400 / 2 + 1. The first dimension
    // varies fastest, so the file holds the weights of all bands for bin 0, then for bin 1; 16080
    // floats give 80 bands.
    const int64_t n_mels = (int64_t)v.size() / 201;
    wz_tensor* t = wz_new_tensor_2d(cpu, WZ_TYPE_F32, n_mels, 201);
    std::memcpy(wz_tensor_get_ptr(t), v.data(), v.size() * sizeof(float));
    return t;
}

TEST_F(WhisperMel, MatchesNumpyReference) {
    if (!fs::exists(kFilters)) GTEST_SKIP() << "no filter bank at " << kFilters;
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
    // The shell returns nonzero when the import fails, which turns a machine without NumPy into a
    // skip instead of a failure.
    if (std::system((std::string(kPython) + " -c 'import numpy' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "Debian's python3 with numpy is not installed";
    std::vector<Signal> signals = {
        {"empty", {}},
        {"one", {12345}},
        {"n240", noise(240, 1)},
        {"n400", noise(400, 2)},
        {"silence", std::vector<int16_t>(16000, 0)},
        {"sine1k", sine(1000, 32767, 16000)},
        {"quiet_noise", noise(8000, 3)},
        {"long", noise(480001, 4)},
    };
    if (fs::exists(kJfk)) signals.push_back({"jfk", read_wav(kJfk)});
    // Index 6 is quiet_noise; scaling by integer division leaves values from -20 to 20. Inserting
    // a signal before it in the list would shift the index, while jfk is appended at the end and
    // does no harm.
    for (auto& s : signals[6].samples) s = (int16_t)(s / 1000);

    TempDir dir;
    // The script gets the filter archive, the name of the bank in it, the folder, and then the
    // signal names, so a single Python run serves all signals. The macro must expand to a string
    // literal for the pieces to join.
    std::string cmd = std::string(kPython) + " " ZQ_SOURCE_DIR "/speech/tests/log_mel_ref.py " +
                      kFilters + " mel_80 " + dir.path.string();
    for (const auto& s : signals) {
        write_raw(dir / (s.name + ".s16"), s.samples);
        cmd += " " + s.name;
    }
    // With NumPy there, a reference that fails is a fault of the test.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_TRUE(fs::exists(dir / "filters.f32"));

    for (const auto& s : signals) {
        SCOPED_TRACE(s.name);
        // The spectrogram call takes over the filters it is given, which is why the bank is loaded
        // again for each signal and not freed here.
        wz_tensor* filters = load_filters(cpu, dir / "filters.f32");
        ASSERT_EQ(wz_tensor_get_dim(filters, 0), 80);
        wz_tensor* mel = whisper_log_mel_filters(cpu, filters, s.samples.data(), (int64_t)s.samples.size());
        const auto want = read_raw<double>(dir / (s.name + ".f64"));
        const int64_t frames = whisper_mel_n_frames((int64_t)s.samples.size());
        ASSERT_EQ(wz_tensor_get_dim(mel, 0), 80);
        ASSERT_EQ(wz_tensor_get_dim(mel, 1), frames);
        // The three size checks come before the loop because it indexes both arrays up to 80 *
        // frames.
        ASSERT_EQ((int64_t)want.size(), 80 * frames);
        const float* got = static_cast<const float*>(wz_tensor_get_ptr(mel));
        double worst = 0;
        int64_t at = 0;
        for (int64_t i = 0; i < 80 * frames; i++) {
            // The error is relative for references above 1 in magnitude and absolute below that,
            // so values near zero don't inflate it. For -1.5 a difference of 0.00012 counts as
            // 0.00008 and passes.
            const double e = std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i]));
            if (e > worst) worst = e, at = i;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.2e", worst);
        RecordProperty(s.name + "_worst_relative_error", text);
        // Bands vary fastest, so the flat index splits by 80: index 250 is band 10 of frame 3.
        EXPECT_LT(worst, 1e-4) << "at band " << at % 80 << " frame " << at / 80 << ": " << got[at]
                               << " vs " << want[at];
        wz_free_tensor(mel);
    }
}

TEST_F(WhisperMel, UsesTheModelsFilterBank) {
    TempDir dir;
    mkmodel_options o;
    o.type = "whisper";
    o.settings = {{"n_layer", "1"}, {"n_encoder_layer", "1"}, {"d_model", "32"}, {"d_key", "8"},
                  {"n_mels", "16"}};
    o.scale = 0.05f;
    const std::string path = dir / "whisper.bin";
    // mkmodel_write reports an error as text; an empty string means the model was written.
    ASSERT_EQ(mkmodel_write(o, path.c_str()), "");
    std::string error;
    trf_state* s = trf_try_load_model(ctx, cpu, path.c_str(), nullptr, &error);
    ASSERT_TRUE(s) << error;
    // Random filters include negative weights: make them a plausible bank.
    wz_tensor* bank = trf_get_mel_filters(s);
    auto* f = static_cast<float*>(wz_tensor_get_ptr(bank));
    for (int64_t i = 0; i < wz_tensor_get_n_elements(bank); i++) f[i] = std::fabs(f[i]);
    // Frees the handle obtained above; the bank is fetched again below for the explicit call.
    wz_free_tensor(bank);
    const auto samples = noise(5000, 11);
    wz_tensor* a = whisper_log_mel(s, samples.data(), (int64_t)samples.size());
    // Passes the model's bank by hand, so the result must equal that of whisper_log_mel, which has
    // to find the bank by itself.
    wz_tensor* b = whisper_log_mel_filters(cpu, trf_get_mel_filters(s), samples.data(), (int64_t)samples.size());
    ASSERT_EQ(wz_tensor_get_dim(a, 0), 16);
    ASSERT_EQ(wz_tensor_get_dim(a, 1), whisper_mel_n_frames(5000));
    ASSERT_TRUE(wz_same_shape(a, b));
    // Compares the bytes of the floats, with no tolerance: both routes must do the same
    // arithmetic.
    EXPECT_EQ(std::memcmp(wz_tensor_get_ptr(a), wz_tensor_get_ptr(b), 4 * (size_t)wz_tensor_get_n_elements(a)), 0);
    wz_free_tensor(a);
    wz_free_tensor(b);
    trf_free_model(s);
}

TEST_F(WhisperMel, FrameCounts) {
    // The counts fit (n + 480000 + 160 - 400) / 160, the transform's frame formula applied to the
    // recording plus 30 seconds. For n = 79 this is 479839 / 160 = 2998, for n = 80 it is exactly
    // 2999. A negative length counts like an empty recording.
    const std::pair<int64_t, int64_t> cases[] = {{0, 2998},   {1, 2998},   {79, 2998},
                                                 {80, 2999},  {239, 2999}, {240, 3000},
                                                 {399, 3000}, {400, 3001}, {480001, 5998},
                                                 {-5, 2998}};
    for (auto [n, frames] : cases) EXPECT_EQ(whisper_mel_n_frames(n), frames) << n;
}

TEST_F(WhisperMel, EmptyRecordingIsAllFloor) {
    wz_tensor* filters = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 80, 201);
    wz_tensor_set_f32(filters, 0.01f);
    // A null sample pointer is allowed when the count is 0.
    wz_tensor* mel = whisper_log_mel_filters(cpu, filters, nullptr, 0);
    ASSERT_EQ(wz_tensor_get_dim(mel, 1), 2998);
    const float* p = static_cast<const float*>(wz_tensor_get_ptr(mel));
    // With no energy the power is clamped to 1e-10, whose log10 is -10, and Whisper's scaling
    // gives (-10 + 4) / 4 = -1.5. That value is exact in binary, so equality can be required
    // whatever the filter weights are.
    for (int64_t i = 0; i < 80 * 2998; i++) ASSERT_EQ(p[i], -1.5f) << i;
    wz_free_tensor(mel);
}

TEST_F(WhisperMel, ResultDoesNotDependOnTheThreadCount) {
    // 192000 samples make 4198 frames, more than one block of 4096, so the work crosses a block
    // boundary.
    const auto s = noise(16000 * 12, 9);
    std::vector<std::vector<float>> results;
    for (int threads : {1, 3, 8}) {
        wz_context* c = wz_context_init(threads);
        wz_device* d = wz_new_cpu_device(c);
        wz_tensor* filters = wz_new_tensor_2d(d, WZ_TYPE_F32, 80, 201);
        auto* f = static_cast<float*>(wz_tensor_get_ptr(filters));
        // A fixed pattern of non-negative weights from 0 to 0.1: i = 1 gives 7919 % 101 = 41, so
        // 0.041. Every thread count sees the same bank.
        for (int i = 0; i < 80 * 201; i++) f[i] = (float)((i * 7919) % 101) / 1000.0f;
        wz_tensor* mel = whisper_log_mel_filters(d, filters, s.data(), (int64_t)s.size());
        const float* p = static_cast<const float*>(wz_tensor_get_ptr(mel));
        // The values are copied out because the tensor and its context are gone before the
        // comparison.
        results.emplace_back(p, p + wz_tensor_get_n_elements(mel));
        wz_free_tensor(mel);
        wz_context_end(c);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

// The spectrogram of samples read in pieces is that of the whole array:
// the reads come in order, without gaps or overlaps, and cover the
// recording exactly once.
TEST_F(WhisperMel, ReadInPiecesMatchesWholeArray) {
    wz_tensor* bank = wz_new_tensor_2d(cpu, WZ_TYPE_F32, 80, 201);
    auto* f = static_cast<float*>(wz_tensor_get_ptr(bank));
    for (int i = 0; i < 80 * 201; i++) f[i] = (float)((i * 7919) % 101) / 1000.0f;
    // Frames go in blocks of 4096 (655360 samples): lengths around a block.
    for (int64_t n : {0, 1, 239, 400, 655360 - 161, 655360 + 240, 2 * 655360 + 77}) {
        SCOPED_TRACE(n);
        const auto s = noise(n, 21);
        // Each call uses up one reference to the bank, so duplicates are passed and the original
        // lasts until the end of the test.
        wz_tensor* whole = whisper_log_mel_filters(cpu, wz_dup_tensor(bank), s.data(), n);
        int64_t pos = 0, calls = 0;
        wz_tensor* read = whisper_log_mel_filters_read(cpu, wz_dup_tensor(bank), n,
                                                       [&](int16_t* buf, int64_t count) {
                                                           // An ASSERT here leaves just the lambda, not the
                                                           // test. With n = 0 any call at all fails one of
                                                           // these two checks.
                                                           ASSERT_GT(count, 0);
                                                           ASSERT_LE(pos + count, n);
                                                           std::memcpy(buf, s.data() + pos, 2 * (size_t)count);
                                                           pos += count;
                                                           calls++;
                                                       });
        EXPECT_EQ(pos, n);
        // Bounds the number of reads at one per started block: 655600 samples allow two calls,
        // 1310797 allow three. Reading sample by sample would fail here.
        EXPECT_LE(calls, n / 655360 + 1);
        ASSERT_TRUE(wz_same_shape(whole, read));
        EXPECT_EQ(std::memcmp(wz_tensor_get_ptr(whole), wz_tensor_get_ptr(read),
                              4 * (size_t)wz_tensor_get_n_elements(whole)),
                  0);
        wz_free_tensor(whole);
        wz_free_tensor(read);
    }
    wz_free_tensor(bank);
}

TEST_F(WhisperMel, HannWindowIsPeriodic) {
    wz_tensor* w = whisper_hann_window(cpu);
    ASSERT_EQ(wz_tensor_get_dim(w, 0), 400);
    const float* p = static_cast<const float*>(wz_tensor_get_ptr(w));
    EXPECT_EQ(p[0], 0.0f);
    // The periodic window divides by 400, not 399, so its peak falls exactly on sample 200; a
    // symmetric window would peak between samples 199 and 200 and not reach 1.
    EXPECT_EQ(p[200], 1.0f);
    for (int i = 1; i < 400; i++) EXPECT_NEAR(p[i], 0.5 * (1 - std::cos(2 * M_PI * i / 400)), 4e-7) << i;
    wz_free_tensor(w);
}

// ---------------------------------------------------------------------------
// whisper_stft.

wz_tensor* vector_tensor(wz_device* cpu, const std::vector<float>& v) {
    wz_tensor* t = wz_new_tensor_1d(cpu, WZ_TYPE_F32, (int64_t)v.size());
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!v.empty()) std::memcpy(wz_tensor_get_ptr(t), v.data(), v.size() * sizeof(float));
    return t;
}

TEST_F(WhisperMel, StftMatchesNaiveDft) {
    struct Case {
        int fft_len, hop, length;
    };
    // The cases cover overlapping frames, frames that just touch (16/16), a hop beyond the frame
    // length that skips samples (64/100), and lengths that aren't powers of two (400 and 6).
    const Case cases[] = {{400, 160, 1000}, {16, 5, 37}, {16, 16, 16}, {6, 1, 9}, {64, 100, 300}};
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fft_len) + "/" + std::to_string(c.hop) + "/" +
                     std::to_string(c.length));
        std::vector<float> x(c.length), w(c.fft_len);
        for (auto& v : x) v = u(g);
        // A random window has no symmetry, so applying it reversed or shifted would show up.
        for (auto& v : w) v = u(g);
        const int bins = c.fft_len / 2 + 1;
        // Only whole frames count: 1000 samples give (1000 + 160 - 400) / 160 = 4, the last
        // covering samples 480 to 879.
        const int64_t frames = (c.length + c.hop - c.fft_len) / c.hop;
        // The last argument selects the output: 1 gives power as (bins, frames), 0 gives complex
        // values with real and imaginary parts as a leading dimension of 2. The input and window
        // are made anew for each call because the transform takes them over.
        wz_tensor* pw = whisper_stft(vector_tensor(cpu, x), c.fft_len, c.hop, vector_tensor(cpu, w), 1);
        wz_tensor* cx = whisper_stft(vector_tensor(cpu, x), c.fft_len, c.hop, vector_tensor(cpu, w), 0);
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(wz_tensor_get_n_dims(pw), 2);
        ASSERT_EQ(wz_tensor_get_dim(pw, 0), bins);
        ASSERT_EQ(wz_tensor_get_dim(pw, 1), frames);
        ASSERT_EQ(wz_tensor_get_n_dims(cx), 3);
        ASSERT_EQ(wz_tensor_get_dim(cx, 0), 2);
        ASSERT_EQ(wz_tensor_get_dim(cx, 1), bins);
        ASSERT_EQ(wz_tensor_get_dim(cx, 2), frames);
        const float* p = static_cast<const float*>(wz_tensor_get_ptr(pw));
        const float* q = static_cast<const float*>(wz_tensor_get_ptr(cx));
        for (int64_t f = 0; f < frames; f++)
            for (int k = 0; k < bins; k++) {
                std::complex<double> s = 0;
                for (int j = 0; j < c.fft_len; j++) {
                    const int64_t i = f * c.hop + j;
                    const double v = i < c.length ? (double)x[i] * w[j] : 0.0;
                    s += v * std::polar(1.0, -2 * M_PI * (double)j * k / c.fft_len);
                }
                // Rounding grows with the number of terms summed, so the tolerance scales with the
                // length: 0.004 for 400 points.
                const double tol = 1e-5 * c.fft_len;
                ASSERT_NEAR(q[2 * (f * bins + k)], s.real(), tol) << f << " " << k;
                ASSERT_NEAR(q[2 * (f * bins + k) + 1], s.imag(), tol) << f << " " << k;
                // An error e in the value moves its square by about 2 * |s| * e, hence the factor
                // that grows with the magnitude.
                ASSERT_NEAR(p[f * bins + k], std::norm(s), tol * (1 + std::abs(s)) * 2) << f << " " << k;
            }
        wz_free_tensor(pw);
        wz_free_tensor(cx);
    }
}

TEST_F(WhisperMel, StftOfShortInputHasNoFrames) {
    // length + hop < fft_len: no frame instead of a wrapped count.
    for (int length : {0, 1, 239}) {
        wz_tensor* r = whisper_stft(vector_tensor(cpu, std::vector<float>(length, 1.0f)), 400, 160,
                                    whisper_hann_window(cpu), 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(wz_tensor_get_dim(r, 0), 201);
        EXPECT_EQ(wz_tensor_get_dim(r, 1), 0) << length;
        wz_free_tensor(r);
    }
    // Exactly one frame length of input gives exactly one frame.
    wz_tensor* r = whisper_stft(vector_tensor(cpu, std::vector<float>(400, 1.0f)), 400, 160,
                                whisper_hann_window(cpu), 1);
    EXPECT_EQ(wz_tensor_get_dim(r, 1), 1);
    wz_free_tensor(r);
}

TEST_F(WhisperMel, StftRefusesBadArguments) {
    struct Case {
        int fft_len, hop;
    };
    // The lengths refused are odd, zero, negative, or have a prime factor of 11 (22); the lengths
    // accepted in the DFT test have no factor above 5. A hop must be positive.
    for (const auto& c : std::vector<Case>{{401, 160}, {22, 5}, {0, 160}, {-400, 160}, {400, 0}, {400, -1}}) {
        EXPECT_EQ(whisper_stft(vector_tensor(cpu, std::vector<float>(1000)), c.fft_len, c.hop,
                               whisper_hann_window(cpu), 1),
                  nullptr)
            << c.fft_len << " " << c.hop;
    }
    EXPECT_EQ(whisper_stft(nullptr, 400, 160, whisper_hann_window(cpu), 1), nullptr);
    EXPECT_EQ(whisper_stft(vector_tensor(cpu, {1, 2}), 400, 160, nullptr, 1), nullptr);
}

TEST_F(WhisperMel, FullScaleSinePeaksInBin25) {
    const auto s = sine(1000, 32767, 4000);
    std::vector<float> x(s.size());
    // Dividing by 32768 maps 16-bit samples into the range from -1 to just below 1.
    for (size_t i = 0; i < s.size(); i++) x[i] = s[i] / 32768.0f;
    wz_tensor* pw = whisper_stft(vector_tensor(cpu, x), 400, 160, whisper_hann_window(cpu), 1);
    const float* p = static_cast<const float*>(wz_tensor_get_ptr(pw));
    for (int64_t f = 0; f < wz_tensor_get_dim(pw, 1); f++)
        EXPECT_EQ(std::max_element(p + f * 201, p + (f + 1) * 201) - (p + f * 201), 25) << f;
    wz_free_tensor(pw);
}

}  // namespace
