// gguf2wz input.gguf output_file: imports a llama-architecture GGUF model.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "gguf2wz.h"
#include "sysutil.h"
#include "toolbox.h"
#include "wz.h"

namespace {

// An allocation that fails, a C++ one or one of libwz, ends the program as
// the other programs do: one line, status 1, once whatever the threads that
// meet it, and no partial output left behind.
void report_out_of_memory() {
    gguf_remove_partial_output();
    fputs("gguf2wz: out of memory\n", stderr);
}

[[noreturn]] void out_of_memory() { exit_out_of_memory(report_out_of_memory); }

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
    std::set_new_handler(out_of_memory);
    wz_set_out_of_memory_hook(out_of_memory);
    set_out_of_memory_report(report_out_of_memory);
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
