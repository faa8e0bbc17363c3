// The engine's Whisper evaluation on a real recording's spectrogram against
// an independent NumPy evaluation of the same random weights
// (whisper_ref.py reads the model file by the container's description): the
// encoder output, seen through decoder layer 0's cross-attention keys and
// values, and the greedy tokens of the window must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "json.h"
#include "model_maker.h"
#include "transformer.h"
#include "whisper_mel.h"
#include "wz.h"

namespace fs = std::filesystem;

namespace {

const char PYTHON[] = "/usr/bin/python3";

// A file that can't be opened reads as an empty string, which the size checks in the test then
// catch.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The 16-bit samples of a PCM WAV file's data chunk.
std::vector<int16_t> wav_samples(const std::string& bytes) {
    std::vector<int16_t> out;
    // Anything too short for the 12-byte header or without the RIFF tag gives no samples.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return out;
    size_t p = 12;
    while (p + 8 <= bytes.size()) {
        uint32_t len;
        memcpy(&len, bytes.data() + p + 4, 4);
        if (bytes.compare(p, 4, "data") == 0) {
            // Cuts the declared length to the bytes that follow the chunk header, then counts
            // whole samples.
            const size_t n = std::min<size_t>(len, bytes.size() - p - 8) / 2;
            out.resize(n);
            memcpy(out.data(), bytes.data() + p + 8, n * 2);
            return out;
        }
        // Skips the chunk with its uncounted pad byte, present when the length is odd.
        p += 8 + len + (len & 1);
    }
    return out;
}

std::vector<float> floats(wz_tensor* t) {
    // Works on a duplicate because the conversion chain uses up its input, so the caller keeps its
    // tensor. Making it contiguous first lets a slice or a permuted tensor be read as one flat
    // array.
    wz_tensor* c = wz_convert(wz_make_contiguous(wz_dup_tensor(t)), WZ_TYPE_F32);
    const float* p = static_cast<const float*>(wz_tensor_get_ptr(c));
    std::vector<float> v(p, p + wz_tensor_get_n_elements(c));
    wz_free_tensor(c);
    return v;
}

TEST(WhisperReference, EncoderAndGreedyTokensAgreeWithNumpy) {
    const std::string jfk = std::string(ZQ_SHARED_DATA) + "/audio/jfk.wav";
    if (!fs::exists(jfk)) GTEST_SKIP() << "no shared data at " << jfk;
    if (system((std::string(PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "Debian's python3 with numpy is not installed";
    // The process id keeps test runs going on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("whisper_ref_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct cleanup {
        fs::path d;
        ~cleanup() {
            // The error_code overload doesn't throw on a failed removal; an exception leaving a
            // destructor would end the program.
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } guard{dir};

    const std::string model = (dir / "w.bin").string();
    mkmodel_options o;
    o.type = "whisper";
    o.scale = 0.15f;  // logits far enough apart for greedy choices to be clear
    o.seed = 7;
    ASSERT_EQ(mkmodel_write(o, model.c_str()), "");

    engine_context* ctx = engine_context_create(2, 0);
    completion_model* mdh = completion_model_load(ctx, model.c_str());
    trf_state* s = mdh->trf_state;
    const text_tokenizer* tok = mdh->tokenizer;

    const std::vector<int16_t> samples = wav_samples(read_file(jfk));
    ASSERT_GT(samples.size(), 16000u);
    wz_tensor* mel = whisper_log_mel(s, samples.data(), (int64_t)samples.size());
    ASSERT_TRUE(mel);
    // More than 16000 samples give at least 3098 frames, so the 3000 taken here exist. The slice
    // works on a duplicate, as mel is sliced again for the generation.
    wz_tensor* window = wz_make_contiguous(wz_slice(wz_dup_tensor(mel), 1, 0, 3000));
    const std::vector<float> win = floats(window);
    {
        // The enclosing block closes and flushes the file before the script is started.
        std::ofstream f(dir / "mel.f32", std::ios::binary);
        f.write(reinterpret_cast<const char*>(win.data()), (std::streamsize)(win.size() * 4));
    }

    const int steps = 8;
    const int32_t lang = tokenizer_find_language(tok, "en");
    const std::string script = std::string(ZQ_SOURCE_DIR) + "/speech/tests/whisper_ref.py";
    // The script's arguments by position: model, spectrogram, number of steps, the three prompt
    // token ids (start, language, transcribe), and the prefix of its output files.
    const std::string cmd = std::string(PYTHON) + " " + script + " " + model + " " +
                            (dir / "mel.f32").string() + " " + std::to_string(steps) + " " +
                            std::to_string(tok->sot_id) + " " + std::to_string(lang) + " " +
                            std::to_string(tok->transcribe_id) + " " + (dir / "ref").string();
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

    // Encoder: decoder layer 0's cross-attention keys and values.
    wz_tensor **ks = nullptr, **vs = nullptr;
    // The evaluation takes over the window and fills in two arrays with one tensor per decoder
    // layer, which the test has to free.
    trf_eval_encoder(s, wz_reshape_3d(window, s->n_mels, 3000, 1), &ks, &vs);
    const int H = s->n_head, D = s->d_key;
    for (int kv = 0; kv < 2; kv++) {
        // The encoder halves the time axis, so 3000 frames become 1500 positions.
        const std::vector<float> got = floats(kv ? vs[0] : ks[0]);  // (D, H, 1500)
        const std::string ref_bytes = read_file(dir / (kv ? "ref.v0" : "ref.k0"));
        // Must hold before the copy below, which relies on both sides having the same number of
        // floats.
        ASSERT_EQ(ref_bytes.size(), got.size() * 4);
        std::vector<float> ref(got.size());
        memcpy(ref.data(), ref_bytes.data(), ref_bytes.size());  // (1500, H * D)
        double max_err = 0, max_ref = 0;
        for (int t = 0; t < 1500; t++)
            for (int h = 0; h < H; h++)
                for (int e = 0; e < D; e++) {
                    // The reference is row-major while the engine's first dimension varies
                    // fastest, so both indices come to the same offset: t = 1 with h = e = 0 is H
                    // * D in each.
                    const double r = ref[(size_t)t * H * D + h * D + e];
                    const double g = got[e + (size_t)D * (h + (size_t)H * t)];
                    max_err = std::max(max_err, std::fabs(r - g));
                    max_ref = std::max(max_ref, std::fabs(r));
                }
        // The bound is relative to the largest reference value, not to each element, so entries
        // near zero don't decide the result.
        EXPECT_LT(max_err, 2e-3 * max_ref) << (kv ? "values" : "keys") << ": largest " << max_ref;
        printf("cross-attention %s: largest difference %.3g of largest value %.3g\n",
               kv ? "values" : "keys", max_err, max_ref);
    }
    for (int i = 0; i < s->decoder.n_layer; i++) {
        wz_free_tensor(ks[i]);
        wz_free_tensor(vs[i]);
    }
    // The arrays go after the tensors they point to.
    wz_free(ks);
    wz_free(vs);

    // Greedy tokens of the window.
    generation_params gp;
    generation_params_init(&gp);
    // Keeping just the best candidate makes the choice greedy, so it can be compared with the
    // reference.
    gp.top_k = 1;
    gp.max_new_tokens = steps;
    gp.target_lang = lang;
    // The first window was used up by the encoder check, so the same 3000 frames are cut again
    // from mel.
    wz_tensor* w2 = wz_reshape_3d(wz_slice(wz_dup_tensor(mel), 1, 0, 3000), s->n_mels, 3000, 1);
    generation_state* zq = generation_state_create_ex(mdh, nullptr, 0, &gp, w2);
    std::vector<int> got;
    // Each round puts the single generation in a fresh list and runs one step. A step may yield
    // several tokens or none, so they are gathered by count until finish is set, at the latest by
    // the limit of 8.
    while (zq->finish == 0) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        generation_step(mdh, &run);
        for (int i = 0; i < zq->n_new_tokens; i++) got.push_back(zq->new_tokens[i]);
    }
    generation_state_free(zq);
    wz_free_tensor(mel);

    json_value ref = json_parse(read_file(dir / "ref.json").c_str());
    json_value tokens = json_get_property(ref, "tokens");
    json_value margins = json_get_property(ref, "margins");
    ASSERT_EQ(json_array_length(tokens), steps);
    int compared = 0;
    for (int i = 0; i < steps && i < (int)got.size(); i++) {
        const int want = (int)json_to_int64(json_array_item(tokens, (uint32_t)i));
        // Past a near tie the two evaluations may rightly part.
        if (json_to_double(json_array_item(margins, (uint32_t)i)) < 1e-3) break;
        EXPECT_EQ(got[i], want) << "token " << i;
        compared++;
        // Nothing after the end token is meaningful.
        if (want == tok->eos_id) break;
    }
    // Without this minimum, a near tie at the first token would let the test pass with nothing
    // compared.
    EXPECT_GE(compared, 3);
    printf("greedy tokens compared: %d of %d\n", compared, steps);
    json_free(ref);
    // The model was loaded from the context, so it is freed first.
    completion_model_free(mdh);
    engine_context_free(ctx);
}

}  // namespace
