// gguf2wz input.gguf output_file: imports a llama-architecture GGUF model.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gguf2wz.h"
#include "sysutil.h"

namespace {

void on_signal(int sig) {
    if (forward_signal_to_main_thread(sig)) return;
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored at start (nohup, a script's background job) stays ignored.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        signal(sig, on_signal);
    }
    const std::string error = gguf_to_model(argv[1], argv[2]);
    if (!error.empty()) {
        fprintf(stderr, "gguf2wz: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
