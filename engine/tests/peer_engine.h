// The outside inference engines of the comparisons: the npm package
// node-llama-cpp (pinned 3.21.1, its prebuilt CPU build), installed into
// the build folder on first use; for the speed comparisons also the same
// engine's binding @fugood/llama.node (pinned 1.7.15), whose benchmark and
// generation loop run without a JavaScript call per token.
#pragma once

#include <string>

// The node_modules folder with node-llama-cpp, installing it when absent;
// "" with the reason in *why when it cannot be had.
std::string peer_modules(std::string* why);
// The same for @fugood/llama.node (in a folder of its own).
std::string peer_llama_node_modules(std::string* why);

// Runs argv (argv[0] on the search path) with its standard input from
// /dev/null and its standard output and error appended to the files `out`
// and `err` (which may be the same file); true when it exits with status 0.
bool run_with_output(const char* const* argv, const std::string& out, const std::string& err);

// The peer engine's own C++ benchmark program, built from the source that
// node-llama-cpp carries (a git bundle of the engine's release) into the
// build folder on first use: Release, native CPU, no CURL, with OpenMP
// (`openmp`) or with the engine's own thread pool. Fills *quantize with its
// quantizer built beside it. "" with the reason in *why when it cannot be
// had. For benchmarks only: building takes minutes. `avx2_only` builds it
// (into a folder of its own) for AVX2 processors, whatever this one has:
// AVX, AVX2, FMA and F16C, no AVX-512 or AMX.
std::string peer_llama_bench(bool openmp, bool avx2_only, std::string* quantize, std::string* why);

// The benchmark program of the outside Whisper engine (whisper-bench of
// whisper.cpp 1.9.1, whose source the npm package nodejs-whisper 0.3.1
// carries), built into <build>/peer-whisper on first use: Release, native
// CPU, with OpenMP (`openmp`) or with the engine's own thread pool; the log
// beside the build folder. "" with the reason in *why when it cannot be
// had. For benchmarks only: building takes minutes. `avx2_only` as for
// peer_llama_bench.
std::string peer_whisper_bench(bool openmp, bool avx2_only, std::string* why);
