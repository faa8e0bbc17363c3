// wzrecast: copies a model parameter file tensor by tensor, quantizing its
// weight matrices to bf8, bf4, bf3 or bf8l, and rewrites its configuration
// so that the loaders know what they read.
//
// The output is written to a temporary file beside it and renamed into
// place only when everything was written; on any failure the program ends
// with status 1 and leaves no output behind (an output that is not a
// regular file, such as a device, is written directly).
#pragma once

#include "wz.h"

// The -q word: "none", "bf8", "bf4", "bf3", "bf8l".
enum quantize_kind {
    CONVERT_NONE = 0,
    CONVERT_BF8 = 1,
    CONVERT_BF4 = 2,
    CONVERT_BF3 = 3,
    CONVERT_BF8L = 4,
};

// Prints the help on stdout and ends the program with status 1.
[[noreturn]] void convert_help();

// Converts in_name to out_name. config_text (or null) is the new JSON
// configuration, written verbatim as the header. Every failure prints a
// message and ends the program with status 1.
void convert_model_file(wz_context* ctx, const char* in_name, const char* out_name,
                        const char* config_text, int kind);

// The command line: wzrecast [-h] [-q kind] [-c config] in_filename out_filename.
int convert_main(int argc, char** argv);
