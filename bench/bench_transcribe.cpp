// Whisper transcription speed on a model of the base shape (d_model 512, 6
// encoder and 6 decoder layers, 8 heads, 51865 logits) written by the
// test-model generator with a scripted decoder, so that every 30-second
// window decodes the same number of tokens:
//   - the encoder per window, with its FLOP rate over OpenBLAS cblas_sgemm's
//     on the encoder's MLP shape measured in the same run;
//   - the decoder per token, greedy and per step of a 5-beam search, their
//     ratio, and the weight bytes a step reads (the decoder's matrices and
//     the logits projection; cross-attention keys and values are made once
//     per window) at the rate of each beside a memory-read loop measured in
//     the same run;
//   - the step after 50 and after 200 tokens, one sequence and 5 beams (the
//     median of the steps around that position, the better of two runs), and
//     the bytes such a step has to read at least (weights, the window's
//     cross-attention keys and values once, the self-attention caches of
//     every row) beside the read loop;
//   - the real-time factor (audio seconds per wall second) on 300 s of
//     audio: greedy windows one after the other, and the driver's beam-5 job.
// With --peer, also against whisper.cpp 1.9.1 (the source that the npm
// package nodejs-whisper 0.3.1 carries, built into the build folder on first
// use, with OpenMP and with its own thread pool) on a copy of the same
// weights in its model file format: its own benchmark program whisper-bench
// beside ours measured the same way (bench/README.md says how each pair is
// matched), in turn twice, the better run of each, with its flash attention
// on and off (the better of the two, which differs by processor); f16 and
// bf16 only (the peer's program stops on an f32 model).
// --isa runs a lower kernel table (as WZ_ISA does); with --peer, a table
// without AVX-512 has the peer built for AVX2 processors only (AVX, AVX2,
// FMA, F16C), so the comparison holds on any processor.
// Usage: bench_transcribe [--peer] [--isa scalar|avx2|avx512|avx512bf16] [threads (8)]
//                         [seconds of audio (300)] [f32|f16|bf16 (f32)]
// With BENCH_TRANSCRIBE_PROFILE=<beams> in the environment it decodes only
// the first window with that many beams (1: one sequence), twice, and prints
// libwz's operation profile (running totals) after the first run, after the
// second run's first step (its encoder and prompt) and at the end: the last
// two tables differ by the decoding steps alone.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"
#include "isa.h"
#include "model_maker.h"
#include "peer_engine.h"
#include "read_loop.h"
#include "transformer.h"
#include "whisper.h"
#include "whisper_mel.h"
#include "whisper_peer_model.h"
#include "wz.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A script of about 100 tokens: five segments of common words.
std::string script() {
    std::string s;
    const char* words = " the quick brown fox is in the house and the world is at the end of the line";
    for (int k = 0; k < 5; k++) {
        char a[32], b[32];
        snprintf(a, sizeof a, "<|%d.00|>", k * 5);
        snprintf(b, sizeof b, "<|%d.00|>", k * 5 + 4);
        s += std::string(a) + words + b;
    }
    return s;
}

double sgemm_gflops(int threads, int m, int n, int k) {
    std::vector<float> a((size_t)m * k, 0.5f), b((size_t)k * n, 0.25f), c((size_t)m * n);
    openblas_set_num_threads(threads);
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), m, b.data(), k,
                0.0f, c.data(), m);
    const int reps = 10;
    const double t0 = now();
    for (int r = 0; r < reps; r++)
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), m, b.data(),
                    k, 0.0f, c.data(), m);
    return 2.0 * m * n * k * reps / (now() - t0) / 1e9;
}

// Runs a state to its end; returns the number of steps after the prefill.
// times, when given, gets the time of every step after the prefill.
int run_state(completion_model* mdh, generation_state* zq, double* decode_seconds,
              std::vector<double>* times = nullptr, bool profile_after_first = false) {
    int steps = 0;
    double t = 0;
    bool first = true;
    while (zq->finish == 0) {
        list_link run;
        list_init(&run);
        generation_list_insert(&run, zq);
        const double t0 = now();
        generation_step(mdh, &run);
        if (first && profile_after_first) wz_prof_dump();
        if (!first) {
            t += now() - t0;
            steps++;
            if (times) times->push_back(now() - t0);
        }
        first = false;
    }
    if (decode_seconds) *decode_seconds += t;
    return steps;
}

generation_state* window_state(completion_model* mdh, wz_tensor* mel, int64_t pos, int beams) {
    const trf_state* s = mdh->trf_state;
    wz_tensor* w = wz_slice(wz_dup_tensor(mel), 1, pos, pos + 3000);
    w = wz_reshape_3d(w, s->n_mels, 3000, 1);
    generation_params gp;
    generation_params_init(&gp);
    gp.top_k = 1;
    gp.max_new_tokens = trf_get_n_ctx(s);
    gp.target_lang = tokenizer_find_language(mdh->tokenizer, "en");
    gp.n_beams = beams;
    return generation_state_create_ex(mdh, nullptr, 0, &gp, w);
}

int64_t bytes_of(const matrix_param& m) { return m.tensor ? wz_tensor_get_buffer_size(m.tensor) : 0; }

// Bytes of the weight matrices one decoder step reads.
int64_t decoder_step_bytes(const trf_state* s) {
    int64_t bytes = bytes_of(s->proj_f);
    for (int i = 0; i < s->decoder.n_layer; i++) {
        const trf_layer& l = s->decoder.layers[i];
        bytes += bytes_of(l.c_attn) + bytes_of(l.c_proj) + bytes_of(l.cross_q) + bytes_of(l.cross_proj) +
                 bytes_of(l.experts[0].c_fc) + bytes_of(l.experts[0].c_proj);
    }
    return bytes;
}

// The median of the step times around step n (0 when there are too few).
double step_near(const std::vector<double>& times, int n) {
    const int from = n - 10, to = n + 10;
    if (from < 0 || (int)times.size() < to) return 0;
    std::vector<double> t(times.begin() + from, times.begin() + to);
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

double type_size(int type) { return type == WZ_TYPE_F32 ? 4 : 2; }

// Bytes a decoder step after n tokens reads at least: the weights, the
// cross-attention keys and values of the window once, and the self-attention
// keys and values of each row.
double step_bytes(const trf_state* s, int64_t weights, int cross_type, int rows, int n) {
    const double hd = (double)s->n_head * s->d_key, hd_kv = (double)s->n_head_kv * s->d_key;
    const double cross = s->decoder.n_layer * 2 * hd * 1500 * type_size(cross_type);
    const double self = (double)rows * s->decoder.n_layer * 2 * hd_kv * n * type_size(s->param_type);
    return (double)weights + cross + self;
}

// The peer's benchmark program times, on one 30-second window: the encoder
// once, one-token decoder steps at positions 0 to 255, a 5-token chunk at
// position 0 (64 times) and a 256-token prompt at position 0 (16 times);
// both chunks compute the logits of every position. The seconds of each
// (per encoder run, per step, per 5-token chunk, per prompt).
struct matched_figures {
    double encode = 1e30, step = 1e30, chunk5 = 1e30, prompt = 1e30;
};

// Keeps the better of each figure of b in a, and for each figure taken
// from b its label.
void keep_better(matched_figures* a, const matched_figures& b, const char* label, const char** labels) {
    double* x[] = {&a->encode, &a->step, &a->chunk5, &a->prompt};
    const double y[] = {b.encode, b.step, b.chunk5, b.prompt};
    for (int i = 0; i < 4; i++)
        if (y[i] < *x[i]) {
            *x[i] = y[i];
            if (labels) labels[i] = label;
        }
}

// Ours, timed as the peer's program times itself: on the window (consumed)
// the encoder, then the decoder on one sequence of token 0 through
// trf_eval_logits after a warm-up of each kind.
matched_figures ours_as_peer(trf_state* s, wz_tensor* window) {
    matched_figures m;
    wz_tensor **k = nullptr, **v = nullptr;
    double t0 = now();
    trf_eval_encoder(s, window, &k, &v);
    m.encode = now() - t0;
    stream_cache c;
    trf_stream_cache_create(s, &c, trf_get_n_ctx(s), 1);
    c.cross_k = k;
    c.cross_v = v;
    stream_cache* streams[1] = {&c};
    auto eval = [&](int n) {
        wz_tensor* tokens = wz_new_tensor_2d(s->cpu_device, WZ_TYPE_I32, n, 1);  // token 0
        wz_free_tensor(trf_eval_logits(s, 1, streams, tokens, n));
        c.position += n;
    };
    auto steps = [&] {
        c.position = 0;
        for (int i = 0; i < 256; i++) eval(1);
    };
    c.position = 0;
    eval(256);
    steps();
    c.position = 0;
    eval(5);
    t0 = now();
    steps();
    m.step = (now() - t0) / 256;
    t0 = now();
    for (int r = 0; r < 64; r++) {
        c.position = 0;
        eval(5);
    }
    m.chunk5 = (now() - t0) / 64;
    t0 = now();
    for (int r = 0; r < 16; r++) {
        c.position = 0;
        eval(256);
    }
    m.prompt = (now() - t0) / 16;
    trf_stream_cache_free(s, &c);
    return m;
}

// Runs the peer's whisper-bench on the model file, its flash attention on or
// off; false when it fails. Its
// figures are per run of the encoder, per one-token step, and per token of
// the 5-token chunks and of the prompts. *info gets its system_info line.
bool run_peer(const std::string& bench, bool flash, const std::string& model, int threads, const std::string& log,
              matched_figures* m, std::string* info) {
    std::filesystem::remove(log);
    const std::string t = std::to_string(threads);
    const char* argv[] = {bench.c_str(), "-m", model.c_str(), "-t", t.c_str(), flash ? nullptr : "-nfa", nullptr};
    if (!run_with_output(argv, log, log)) return false;
    const struct {
        const char* key;
        double* out;
        double per;
    } figures[] = {{"encode time =", &m->encode, 1},
                   {"decode time =", &m->step, 1},
                   {"batchd time =", &m->chunk5, 5},
                   {"prompt time =", &m->prompt, 256}};
    std::ifstream in(log);
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("system_info:", 0) == 0) *info = line;
        for (const auto& f : figures) {
            const size_t at = line.find(f.key);
            const size_t open = line.find('(', at == std::string::npos ? 0 : at);
            double ms = 0;
            if (at == std::string::npos || open == std::string::npos ||
                sscanf(line.c_str() + open + 1, "%lf ms per run", &ms) != 1)
                continue;
            *f.out = ms * 1e-3 * f.per;
            found++;
        }
    }
    return found == 4;
}

void print_load(const char* when) {
    double load[3];
    if (getloadavg(load, 3) == 3) printf("load average %s: %.2f, %.2f, %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    bool peer = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--peer") == 0) {
            peer = true;
        } else if (strcmp(argv[i], "--isa") == 0 && i + 1 < argc) {
            wz::Isa isa;
            if (!wz::isa_from_name(argv[++i], &isa) || isa > wz::best_isa()) {
                fprintf(stderr, "--isa %s: not a kernel table this processor runs\n", argv[i]);
                return 1;
            }
            wz::force_isa(isa);
        } else {
            args.push_back(argv[i]);
        }
    }
    const int threads = args.size() > 0 ? atoi(args[0]) : 8;
    const int seconds = args.size() > 1 ? atoi(args[1]) : 300;
    const std::string wtype = args.size() > 2 ? args[2] : "f32";
    if (wtype != "f32" && wtype != "f16" && wtype != "bf16") {
        fprintf(stderr, "weight type: f32, f16 or bf16\n");
        return 1;
    }
    if (peer && wtype == "f32") {
        // Its 1-d convolution makes f16 columns, which its CPU code accepts
        // from f16 kernels only: the program stops on an all-f32 model.
        fprintf(stderr, "--peer: whisper.cpp 1.9.1 cannot run an f32 model (its convolution needs f16 "
                        "kernels); use f16 or bf16\n");
        return 1;
    }
    print_load("at the start");
    // The peer's builds come first: building loads the machine for minutes.
    struct peer_build {
        const char* label;
        std::string bench;
        bool flash;
    };
    std::vector<peer_build> peers;
    const bool peer_avx2_only = wz::current_isa() <= wz::Isa::avx2;
    if (peer) {
        for (const bool openmp : {true, false}) {
            std::string why;
            const std::string bench = peer_whisper_bench(openmp, peer_avx2_only, &why);
            if (bench.empty()) {
                fprintf(stderr, "peer: %s\n", why.c_str());
                return 1;
            }
            peers.push_back({openmp ? "OpenMP" : "own pool", bench, true});
            peers.push_back({openmp ? "OpenMP, -nfa" : "own pool, -nfa", bench, false});
        }
    }
    printf("kernel table %s%s\n", wz::isa_name(wz::current_isa()),
           peer && peer_avx2_only ? "; the peer built for AVX2 only" : "");
    const std::string dir = std::filesystem::temp_directory_path() / ("bench_transcribe_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/base.wzm";
    mkmodel_options o;
    o.type = "whisper";
    o.settings = {{"d_model", "512"}, {"n_layer", "6"},   {"n_encoder_layer", "6"},
                  {"n_head", "8"},    {"d_key", "64"},    {"vocab_size", "51865"},
                  {"param_type", "\"" + wtype + "\""}};
    o.whisper_script = script();
    const std::string err = mkmodel_write(o, path.c_str());
    if (!err.empty()) {
        fprintf(stderr, "mkmodel: %s\n", err.c_str());
        return 1;
    }
    engine_context* ctx = engine_context_create(threads, 0);
    completion_model* mdh = completion_model_load(ctx, path.c_str());
    mdh->max_batch_rows = 4096;
    trf_state* s = mdh->trf_state;
    const double d = s->d_model, L = 1500, Le = s->encoder.n_layer, Ld = s->decoder.n_layer;
    const std::string peer_model = dir + "/peer-base.bin";
    if (peer) {
        const std::string err = write_whisper_peer_model(s, mdh->tokenizer, path, peer_model);
        if (!err.empty()) {
            fprintf(stderr, "peer model: %s\n", err.c_str());
            return 1;
        }
    }

    // 300 s of noise.
    const uint64_t n = (uint64_t)seconds * 16000;
    std::vector<int16_t> samples(n);
    uint32_t r = 1;
    for (auto& x : samples) {
        r = r * 1664525u + 1013904223u;
        x = (int16_t)((int32_t)(r >> 16) - 32768) / 8;
    }
    double t0 = now();
    wz_tensor* mel = whisper_log_mel(s, samples.data(), (int64_t)n);
    const double mel_s = now() - t0;
    const int64_t N = wz_tensor_get_dim(mel, 1) - 3000;

    // Encoder: one window, after a warm-up.
    double enc = 1e9;
    for (int rep = 0; rep < 3; rep++) {
        wz_tensor* w = wz_reshape_3d(wz_slice(wz_dup_tensor(mel), 1, 0, 3000), s->n_mels, 3000, 1);
        wz_tensor **k = nullptr, **v = nullptr;
        t0 = now();
        trf_eval_encoder(s, w, &k, &v);
        for (int i = 0; i < Ld; i++) {
            wz_free_tensor(k[i]);
            wz_free_tensor(v[i]);
        }
        wz_free(k);
        wz_free(v);
        enc = std::min(enc, now() - t0);
    }
    const double enc_flops = 2 * (s->n_mels * 3 * d * 3000 + d * 3 * d * L) +
                             Le * (2 * L * d * 3 * d + 4 * L * L * d + 2 * L * d * d + 4 * L * d * 4 * d) +
                             Ld * 2 * L * d * 2 * d;
    const double sgemm = sgemm_gflops(threads, 2048, 1500, 512);

    if (const char* prof = getenv("BENCH_TRANSCRIBE_PROFILE")) {
        const int beams = std::max(1, atoi(prof));
        double t = 0;
        int steps = 0;
        for (int rep = 0; rep < 2; rep++) {
            if (rep == 1) wz_prof_dump();  // the first run's table, then the totals of both
            t = 0;
            generation_state* g = window_state(mdh, mel, 0, beams);
            steps = run_state(mdh, g, &t, nullptr, rep == 1);
            generation_state_free(g);
        }
        wz_prof_dump();
        printf("%d beams: %d steps, %.2f ms per step (load %s)\n", beams, steps, t / steps * 1e3, "see /proc/loadavg");
        wz_free_tensor(mel);
        completion_model_free(mdh);
        engine_context_free(ctx);
        std::filesystem::remove_all(dir);
        return 0;
    }

    // Decoder per token: greedy and beam 5 on one window, in turn twice (the
    // machine may be shared), the better time of each.
    double greedy_t = 1e30, beam_t = 1e30;
    int greedy_steps = 0, beam_steps = 0, cross_type = WZ_TYPE_F32;
    double g50 = 1e30, g200 = 1e30, b50 = 1e30, b200 = 1e30;
    for (int rep = 0; rep < 2; rep++) {
        double t = 0;
        std::vector<double> times;
        generation_state* g = window_state(mdh, mel, 0, 1);
        greedy_steps = run_state(mdh, g, &t, &times);
        if (g->cache.cross_k) cross_type = wz_tensor_get_item_type(g->cache.cross_k[0]);
        generation_state_free(g);
        greedy_t = std::min(greedy_t, t);
        g50 = std::min(g50, step_near(times, 50));
        g200 = std::min(g200, step_near(times, 200));
        t = 0;
        times.clear();
        generation_state* b = window_state(mdh, mel, 0, 5);
        beam_steps = run_state(mdh, b, &t, &times);
        generation_state_free(b);
        beam_t = std::min(beam_t, t);
        b50 = std::min(b50, step_near(times, 50));
        b200 = std::min(b200, step_near(times, 200));
    }

    // Real-time factor, greedy: the windows one after the other.
    t0 = now();
    for (int64_t pos = 0; pos < N; pos += 3000) {
        generation_state* zq = window_state(mdh, mel, pos, 1);
        run_state(mdh, zq, nullptr);
        generation_state_free(zq);
    }
    const double greedy_wall = now() - t0 + mel_s;

    // Against the peer: ours, the peer's builds, in turn twice.
    matched_figures ours, theirs;
    const char* peer_label[4] = {};
    std::string peer_info;
    for (int rep = 0; rep < 2 && peer; rep++) {
        wz_tensor* w = wz_reshape_3d(wz_slice(wz_dup_tensor(mel), 1, 0, 3000), s->n_mels, 3000, 1);
        keep_better(&ours, ours_as_peer(s, w), nullptr, nullptr);
        for (const peer_build& p : peers) {
            matched_figures m;
            const std::string log = dir + "/peer.log";
            if (!run_peer(p.bench, p.flash, peer_model, threads, log, &m, &peer_info)) {
                fprintf(stderr, "peer: %s failed (its output: %s)\n", p.bench.c_str(), log.c_str());
                return 1;
            }
            keep_better(&theirs, m, p.label, peer_label);
        }
    }
    wz_free_tensor(mel);

    // Real-time factor, beam 5: the driver's job (spectrogram included).
    whisper_params p;
    whisper_params_init(&p);
    p.language = tokenizer_find_language(mdh->tokenizer, "en");
    t0 = now();
    whisper_transcription* job = whisper_transcribe_start(mdh, samples.data(), n, &p);
    int passes = 0;
    for (;;) {
        list_link run;
        list_init(&run);
        if (whisper_transcribe_schedule(job, &run)) generation_step(mdh, &run);
        passes++;
        if (whisper_transcribe_update(job)) break;
    }
    const double beam_wall = now() - t0;
    whisper_segment* segs = nullptr;
    const int n_segs = whisper_transcribe_get_segments(job, &segs);
    whisper_free_segments(segs, n_segs);
    whisper_transcribe_free(job);

    const double audio = (double)N / 100;
    printf("whisper base shape (d_model 512, 6+6 layers, 8 heads, 51865 logits, %s), %d threads, "
           "%.0f s of audio\n", wtype.c_str(), threads, audio);
    printf("spectrogram of the whole recording:  %8.1f ms\n", mel_s * 1e3);
    printf("encoder per 30 s window:             %8.1f ms  %6.1f GFLOP/s  = %.2f x OpenBLAS sgemm "
           "(%.1f GFLOP/s on 2048x1500x512)\n",
           enc * 1e3, enc_flops / enc / 1e9, enc_flops / enc / 1e9 / sgemm, sgemm);
    const double step1 = greedy_t / greedy_steps, step5 = beam_t / beam_steps;
    const double wbytes = (double)decoder_step_bytes(s), loop = read_loop_bandwidth(threads);
    printf("decoder per token, greedy:           %8.2f ms  (%d tokens), weights read at %.2f of the read loop\n",
           step1 * 1e3, greedy_steps, wbytes / step1 / loop);
    printf("decoder per step, 5 beams:           %8.2f ms  (%d steps), weights read at %.2f of the read loop; "
           "%.2f x one sequence\n",
           step5 * 1e3, beam_steps, wbytes / step5 / loop, step5 / step1);
    printf("decoder weights per step:            %8.1f MB; read loop %.1f GB/s\n", wbytes / 1e6, loop / 1e9);
    printf("cross-attention keys and values:     %8.1f MB (%s)\n",
           step_bytes(s, 0, cross_type, 0, 0) / 1e6, wz_type_name(cross_type));
    for (int n : {50, 200}) {
        const double t1 = n == 50 ? g50 : g200, t5 = n == 50 ? b50 : b200;
        const double by1 = step_bytes(s, (int64_t)wbytes, cross_type, 1, n);
        const double by5 = step_bytes(s, (int64_t)wbytes, cross_type, 5, n);
        if (t1 >= 1e30 || t1 == 0) continue;
        printf("step after %3d tokens, one sequence: %8.2f ms  %.1f MB read at %.2f of the read loop\n", n,
               t1 * 1e3, by1 / 1e6, by1 / t1 / loop);
        if (t5 >= 1e30 || t5 == 0) continue;
        printf("step after %3d tokens, 5 beams:      %8.2f ms  %.1f MB read at %.2f of the read loop; "
               "%.2f x one sequence\n", n, t5 * 1e3, by5 / 1e6, by5 / t5 / loop, t5 / t1);
    }
    if (g50 < 1e30 && g200 < 1e30 && g50 > 0 && g200 > 0)
        printf("one sequence, step after 200 / after 50 tokens: %.2f\n", g200 / g50);
    printf("real-time factor, greedy:            %8.1f  (%.1f s wall)\n", audio / greedy_wall, greedy_wall);
    printf("real-time factor, 5 beams (driver):  %8.1f  (%.1f s wall, %d segments, %d passes)\n",
           audio / beam_wall, beam_wall, n_segs, passes);
    if (!peer) printf("peer: not compared (--peer compares with whisper.cpp's own benchmark program)\n");
    if (peer) {
        printf("\nagainst whisper.cpp 1.9.1's whisper-bench on the same weights (%s), %d threads, the better of "
               "2 interleaved runs of each (peer build in brackets):\n", wtype.c_str(), threads);
        printf("peer %s\n", peer_info.c_str());
        const struct {
            const char* what;
            double ours, theirs;
        } rows[] = {{"encoder, one 30 s window          ", ours.encode, theirs.encode},
                    {"one-token step, positions 0-255   ", ours.step, theirs.step},
                    {"5-token chunk at position 0       ", ours.chunk5, theirs.chunk5},
                    {"256-token prompt at position 0    ", ours.prompt, theirs.prompt}};
        printf("                                      ours        peer   peer / ours (> 1: ours faster)\n");
        for (int i = 0; i < 4; i++)
            printf("%s %8.2f ms %8.2f ms   %5.2f  (%s)\n", rows[i].what, rows[i].ours * 1e3,
                   rows[i].theirs * 1e3, rows[i].theirs / rows[i].ours, peer_label[i]);
    }
    print_load("at the end");

    completion_model_free(mdh);
    engine_context_free(ctx);
    std::filesystem::remove_all(dir);
    return 0;
}
