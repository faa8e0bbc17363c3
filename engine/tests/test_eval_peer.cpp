// The evaluation against an outside inference engine: the npm package
// node-llama-cpp (pinned 3.21.1, its prebuilt CPU build) evaluates the same
// random weights written as GGUF files, and the next-token log-probabilities
// of every position must agree. The package is installed into the build
// folder on first use; without the npm registry the test is skipped.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "eval_test_util.h"
#include "gguf2wz.h"
#include "gguf_writer.h"
#include "peer_engine.h"
#include "json.h"
#include "sysutil.h"

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The peer's log-probabilities of the next token after each position.
std::vector<std::vector<double>> peer_logprobs(const std::string& modules, const std::string& gguf,
                                               const std::vector<int>& tokens, std::string* err) {
    std::string ids;
    for (size_t i = 0; i < tokens.size(); i++) ids += (i ? "," : "") + std::to_string(tokens[i]);
    // Written into the build folder: the model may lie in read-only shared
    // data.
    const std::string base = gguf.substr(gguf.rfind('/') + 1);
    const std::string out =
        std::string(ZQ_BINARY_DIR) + "/peer_" + std::to_string(getpid()) + "_" + base + ".json";
    const std::string script = std::string(ZQ_SOURCE_DIR) + "/engine/tests/peer_eval.mjs";
    const char* argv[] = {"node", script.c_str(), modules.c_str(), gguf.c_str(), ids.c_str(),
                          out.c_str(), nullptr};
    unlink(out.c_str());
    if (run_command_argv(argv) != 0) {
        *err = "the peer failed on " + gguf;
        return {};
    }
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    unlink(out.c_str());
    json_value v = json_parse(text.str().c_str());
    std::vector<std::vector<double>> r;
    for (int i = 0; i < json_array_length(v); i++) {
        json_value row = json_array_item(v, (uint32_t)i);
        std::vector<double> p;
        for (int k = 0; k < json_array_length(row); k++) p.push_back(json_to_double(json_array_item(row, (uint32_t)k)));
        r.push_back(p);
    }
    json_free(v);
    return r;
}

struct peer_case {
    const char* name;
    const char* type;
    settings_t settings;
    // Tensors the peer's architecture does not have: zeroed in our file.
    std::vector<std::string> zeroed;
};

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Rewrites a model file with the tensors whose names end with one of the
// suffixes set to zero.
void zero_tensors(const std::string& path, const std::vector<std::string>& suffixes) {
    if (suffixes.empty()) return;
    const std::string tmp = path + ".tmp";
    FILE* in = fopen(path.c_str(), "rb");
    FILE* out = fopen(tmp.c_str(), "wb");
    ASSERT_TRUE(in && out);
    char* header = wz_load_param_header(in);
    wz_save_param_header(out, header);
    wz_free(header);
    wz_context* ctx = wz_context_init(1);
    char name[1024];
    while (wz_tensor* t = wz_load_param(ctx, in, name, sizeof name)) {
        for (const std::string& sfx : suffixes)
            if (ends_with(name, sfx)) wz_tensor_set_f32(t, 0.0f);
        wz_save_param(out, t, name);
        wz_free_tensor(t);
    }
    wz_context_end(ctx);
    fclose(in);
    fclose(out);
    rename(tmp.c_str(), path.c_str());
}

TEST(EvalPeer, LogProbabilitiesAgreeWithNodeLlamaCpp) {
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string modules = peer_modules(&why);
    if (modules.empty()) GTEST_SKIP() << why;

    const settings_t base = {{"vocab_size", "320"}, {"n_ctx", "64"}};
    const std::vector<std::string> rms_biases = {"ln_1/b", "ln_2/b", "ln_f/b"};
    const peer_case cases[] = {
        {"gpt2", "gpt2", {}, {}},
        {"fairseq_gpt", "fairseq_gpt", {}, {"proj_f/b"}},
        {"llama_gqa", "llama", {{"n_head_kv", "2"}}, rms_biases},
        {"mistral_moe", "mistral", {{"n_mlp_experts", "4"}, {"n_mlp_experts_per_tok", "2"}},
         rms_biases},
        {"gptneox", "gptneox", {}, {"proj_f/b"}},
        {"bloom", "bloom", {}, {}},
        {"mpt", "mpt", {}, {}},
        {"falcon", "falcon", {{"n_head_kv", "1"}}, {}},
        {"falcon2", "falcon2", {{"n_head_kv", "2"}}, {}},
        {"falcon_llama", "falcon_llama", {}, {"c_attn/b", "c_proj/b", "c_fc/b", "proj_f/b"}},
    };
    for (const peer_case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_t set = base;
        set.insert(set.end(), c.settings.begin(), c.settings.end());
        const std::string file = std::string("peer_") + c.name + ".bin";
        {
            test_model made(c.type, set, file, 0.1f);
            zero_tensors(made.path, c.zeroed);
        }
        test_model m(file);
        ASSERT_NE(m.s, nullptr);
        trf_state* s = m.s;
        const std::string gguf = test_dir() + "/peer_" + c.name + ".gguf";
        ASSERT_EQ(gguf_write_model(s, m.path.c_str(), gguf.c_str()), "");
        const std::vector<int> tokens = random_tokens(12, s->vocab_size, 21);
        std::string err;
        const bool had_json = exists(gguf + ".json");
    const auto peer = peer_logprobs(modules, gguf, tokens, &err);
    // Nothing is written beside the shared model.
    if (!had_json) {
        EXPECT_FALSE(exists(gguf + ".json"));
    }
        ASSERT_EQ(err, "");
        ASSERT_EQ(peer.size(), tokens.size());

        stream_cache cache{};
        trf_stream_cache_create(s, &cache, 64, 1);
        stream_cache* streams[1] = {&cache};
        const auto ours = eval_logits(s, streams, 1, {tokens});
        trf_stream_cache_free(s, &cache);

        double worst = 0, spread = 0;
        int top_agree = 0;
        for (size_t t = 0; t < tokens.size(); t++) {
            const auto a = log_softmax(ours[t], s->vocab_size);
            ASSERT_EQ(peer[t].size(), a.size());
            worst = std::max(worst, max_abs_diff(a, peer[t]));
            const auto ia = std::max_element(a.begin(), a.end()) - a.begin();
            const auto ib = std::max_element(peer[t].begin(), peer[t].end()) - peer[t].begin();
            top_agree += ia == ib;
            spread = std::max(spread, *std::max_element(a.begin(), a.end()) - *std::min_element(a.begin(), a.end()));
        }
        printf("%-12s largest log-probability difference %.2e (spread %.1f, same best token %d/%zu)\n",
               c.name, worst, spread, top_agree, tokens.size());
        EXPECT_LT(worst, 1e-2);
        EXPECT_GT(spread, 1.0);
    }
    printf("peer comparison with install took %.1f s\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// A real trained model: the TinyStories llama of 260K parameters, imported
// from its GGUF file into our format, against the peer on the original file.
TEST(EvalPeer, RealStoriesModelAgrees) {
    const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
    if (!exists(gguf)) GTEST_SKIP() << gguf << " is absent";
    std::string why;
    const std::string modules = peer_modules(&why);
    if (modules.empty()) GTEST_SKIP() << why;
    const std::string file = "peer_stories260K.bin";
    ASSERT_EQ(gguf_to_model(gguf.c_str(), (test_dir() + "/" + file).c_str()), "");
    test_model m(file);
    ASSERT_NE(m.s, nullptr);
    trf_state* s = m.s;

    // Greedy decoding from the start token with our engine, step by step.
    stream_cache cache{};
    trf_stream_cache_create(s, &cache, 64, 1);
    stream_cache* streams[1] = {&cache};
    std::vector<int> tokens = {1};
    std::vector<std::vector<float>> ours;
    for (int i = 0; i < 40; i++) {
        auto l = eval_logits(s, streams, 1, {{tokens.back()}});
        cache.position++;
        ours.push_back(l[0]);
        tokens.push_back((int)(std::max_element(l[0].begin(), l[0].end()) - l[0].begin()));
    }
    trf_stream_cache_free(s, &cache);
    tokens.pop_back();

    std::string err;
    const bool had_json = exists(gguf + ".json");
    const auto peer = peer_logprobs(modules, gguf, tokens, &err);
    // Nothing is written beside the shared model.
    if (!had_json) {
        EXPECT_FALSE(exists(gguf + ".json"));
    }
    ASSERT_EQ(err, "");
    ASSERT_EQ(peer.size(), tokens.size());
    // The trained model's distributions are peaked: its unlikely tokens (below
    // e^-10) differ more, and the likely ones by up to about 1e-2, with the
    // peer's f16 key/value cache.
    double worst = 0, worst_all = 0;
    for (size_t t = 0; t < tokens.size(); t++) {
        const auto a = log_softmax(ours[t], s->vocab_size);
        for (size_t k = 0; k < a.size(); k++) {
            const double d = std::fabs(a[k] - peer[t][k]);
            worst_all = std::max(worst_all, d);
            if (peer[t][k] > -10) worst = std::max(worst, d);
        }
        const auto best = std::max_element(peer[t].begin(), peer[t].end()) - peer[t].begin();
        if (t + 1 < tokens.size()) {
            EXPECT_EQ(best, tokens[t + 1]) << "position " << t;
        }
    }
    printf("stories260K: largest log-probability difference %.2e (%.2e over all tokens) in %zu "
           "greedy steps\n", worst, worst_all, tokens.size());
    EXPECT_LT(worst, 2e-2);
    EXPECT_LT(worst_all, 0.1);
}

}  // namespace
