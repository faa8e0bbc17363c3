// Fuzz target for the JSON reader: any byte string either parses or gives an
// error value; a parsed value prints to text that reads back and prints the
// same; nothing leaks.
#include <cstdlib>
#include <cstring>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_value v = json_parse_len(reinterpret_cast<const char*>(data), size);
    if (v.kind == JSON_KIND_ERROR) {
        if (!json_error_message(v)) std::abort();
        json_free(v);
        return 0;
    }
    size_t n = 0;
    char* text = json_to_text(v, &n);
    json_value again = json_parse(text);
    if (again.kind == JSON_KIND_ERROR) std::abort();
    char* text2 = json_to_text(again, nullptr);
    if (std::strcmp(text, text2) != 0) std::abort();
    std::free(text);
    std::free(text2);
    json_free(again);
    json_free(v);
    return 0;
}
