// Fuzz target: word normalization and the merging of batch seams on
// arbitrary segment texts (model output: any bytes, invalid UTF-8 included)
// and arbitrary times.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "whisper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Layout: records of [batch (1 byte), start (2), length (2), text up to '\n'].
    std::vector<whisper_batch> batches(4);
    for (auto& b : batches) b = whisper_batch{};
    size_t i = 0;
    while (i + 5 <= size) {
        const int k = data[i] % 4;
        const int64_t start = data[i + 1] | (data[i + 2] << 8);
        const int64_t len = data[i + 3] | (data[i + 4] << 8);
        i += 5;
        size_t j = i;
        while (j < size && data[j] != '\n') j++;
        const std::string text(reinterpret_cast<const char*>(data + i), j - i);
        i = j + 1;
        whisper_batch_add_segment(&batches[k], start, start + len, text.c_str());
        u32_array cps, offs;
        const int n = whisper_normalize_text(&cps, &offs, text.c_str());
        for (int m = 0; m < n; m++)
            if (offs.data[m] >= text.size()) abort();
        u32_array_free(&cps);
        u32_array_free(&offs);
    }
    whisper_transcription job{};
    job.batches = batches.data();
    job.n_batches = (int)batches.size();
    whisper_segment* out = nullptr;
    const int n = whisper_transcribe_get_segments(&job, &out);
    for (int s = 0; s < n; s++)  // what the writers get is valid UTF-8
        if (!utf8_is_valid(out[s].text, strlen(out[s].text))) abort();
    whisper_free_segments(out, n);
    for (auto& b : batches) {
        for (int s = 0; s < b.n_segments; s++) free(b.segments[s].text);
        free(b.segments);
    }
    return 0;
}
