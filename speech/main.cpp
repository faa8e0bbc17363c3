// zq_transcribe: audio to text with a Whisper model.
#include "transcribe.h"

int main(int argc, char** argv) { return transcribe_main(argc, argv); }
