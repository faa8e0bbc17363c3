// Reads an arbitrary prefix file and splits an arbitrary text with it, in
// several languages: no crash, and sentence_split agrees with the plain
// algorithm. Input: prefix file bytes, a 0xFF byte, then the text in UTF-8.
// Lines are cut below 1024 bytes (a longer one ends the process by design).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sentence_splitter.h"
#include "toolbox.h"

namespace {

std::string temp_dir()
{
    static std::string dir;
    if (dir.empty()) {
        char buf[] = "/tmp/fuzz_splitter.XXXXXX";
        if (!mkdtemp(buf))
            abort();
        dir = buf;
        atexit([] {
            unlink((dir + "/nonbreaking_prefix.en").c_str());
            rmdir(dir.c_str());
        });
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *sep = static_cast<const uint8_t *>(memchr(data, 0xFF, size));
    const size_t file_len = sep ? static_cast<size_t>(sep - data) : size;
    std::string file;
    size_t line = 0;
    for (size_t i = 0; i < file_len; i++) {
        if (data[i] == '\n')
            line = 0;
        else if (++line > 1000)
            continue;
        file += static_cast<char>(data[i]);
    }
    const std::string dir = temp_dir();
    FILE *f = fopen((dir + "/nonbreaking_prefix.en").c_str(), "wb");
    if (!f)
        abort();
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    sentence_splitter *s = sentence_splitter_new(dir.c_str());

    uint32_t *text = nullptr;
    size_t n = sep ? utf8_to_code_points(&text, sep + 1, size - file_len - 1) : 0;
    for (const char *lang : {"en", "zh", "ur"}) {
        uint32_t *a = nullptr, *b = nullptr;
        uint32_t na = sentence_split(s, &a, text, static_cast<int32_t>(n), lang);
        uint32_t nb = sentence_split_reference(s, &b, text, static_cast<int32_t>(n), lang);
        if (na != nb || memcmp(a, b, 4 * na) != 0)
            abort();
        for (uint32_t k = 0; k < na; k++)
            if (a[k] == 0 || a[k] >= n || (k && a[k] <= a[k - 1]))
                abort();
        free(a);
        free(b);
    }
    free(text);
    sentence_splitter_free(s);
    return 0;
}
