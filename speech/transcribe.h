// transcribe: zq_transcribe's command line, the FFmpeg run and the
// transcript writers.
#pragma once

#include <cstddef>
#include <string>

#include "whisper.h"

// Output formats.
enum { TRANSCRIBE_TXT = 0, TRANSCRIBE_JSON = 1, TRANSCRIBE_DBG = 2 };

// The program: 0 on success; every failure ends the process with status 1.
int transcribe_main(int argc, char** argv);
// Prints the help and ends with status 1.
[[noreturn]] void transcribe_help();
// The run: FFmpeg, the job, the transcript and the timing line.
void transcribe_file(completion_model* model, const char* infile, const char* outfile, int format,
                     const whisper_params* params);
// Creates the temporary sample file "zqtr<unique>.sw" in the current
// directory exclusively and writes its name into buf. 0, or -1 with errno.
int temp_audio_name(char* buf, size_t size);

// ---- Pieces, exposed for tests ----

// The format chosen by the output file name and the --output_format value
// (null when absent); -1 for an unknown value.
int transcribe_output_format(const char* outfile, const char* format_option);
// --seek in seconds to hundredths (rounded to nearest, ties to even); false
// for text that is not a number and for values that are negative, not
// finite or too large.
bool transcribe_parse_seek(const char* text, int64_t* out);
// The transcript as the output file receives it.
std::string transcribe_format_text(const whisper_segment* segments, int n);
std::string transcribe_format_listing(const whisper_segment* segments, int n);
std::string transcribe_format_json(const whisper_segment* segments, int n, const char* language,
                                   int64_t duration);
// The timing line (with its line feed); times in milliseconds.
std::string transcribe_timing_line(int64_t duration, int64_t transcribe_ms, int64_t input_ms,
                                   int64_t cvt_ms, int64_t max_memory);
