// gguf2wz input.gguf output_file: imports a llama-architecture GGUF model.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gguf2wz.h"

namespace {

void on_signal(int sig) {
    gguf_remove_partial_output();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fputs("usage: gguf2wz input.gguf output_file\n"
              "Imports a llama-architecture GGUF model with f32, f16 or bf16 tensors and its\n"
              "SentencePiece vocabulary as a model file of type \"llama\" that carries the\n"
              "vocabulary itself.\n",
              stderr);
        return 1;
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_signal);
    const std::string error = gguf_to_model(argv[1], argv[2]);
    if (!error.empty()) {
        fprintf(stderr, "gguf2wz: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
