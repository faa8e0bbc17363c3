// whisper_merge: merging the overlapping ends of neighbouring batches, and
// the word normalization that compares them.
#include <cstdlib>
#include <cstring>

#include "whisper.h"

namespace {

// Opening punctuation, closing punctuation, then the guillemets.
constexpr uint32_t separators[] = {
    0x0022, 0x0027, 0x201C, 0x00BF, 0x0028, 0x005B, 0x007B, 0x002D, 0x0027,
    0x002E, 0x3002, 0x002C, 0xFF0C, 0x0021, 0xFF01, 0x003F, 0xFF1F, 0x003A,
    0xFF1A, 0x201D, 0x0029, 0x005D, 0x007D, 0x3001, 0x00AB, 0x00BB,
};

bool is_separator(uint32_t c) {
    if (c == ' ') return true;
    for (uint32_t s : separators)
        if (s == c) return true;
    return false;
}

void drop_front(whisper_batch* b, int count) {
    for (int i = 0; i < count; i++) free(b->segments[i].text);
    memmove(b->segments, b->segments + count, sizeof(whisper_segment) * (b->n_segments - count));
    b->n_segments -= count;
}

// One seam: a is the last segment of A, B the following batch.
void merge_seam(const whisper_segment& a, whisper_batch* B) {
    int drop = 0;
    while (drop < B->n_segments && B->segments[drop].end <= a.end) drop++;
    drop_front(B, drop);
    if (B->n_segments == 0) return;
    whisper_segment& b = B->segments[0];
    if (b.start >= a.end) return;

    u32_array P, Q, O;
    whisper_normalize_text(&P, nullptr, a.text);
    whisper_normalize_text(&Q, &O, b.text);
    const int64_t l = (int64_t)P.len, m = (int64_t)Q.len;
    // The end of a laid over the first j code points of b, position by
    // position. A cut counts only as a real match: most compared positions
    // agree, and it ends where a word of b ends (letters or spaces that
    // line up by chance would otherwise cut real words away).
    int64_t best = 0, best_score = 0;
    for (int64_t j = 1; j <= m; j++) {
        if (j < m && Q.data[j] != ' ') continue;
        const int64_t c = std::min(j, l);
        int64_t score = 0;
        for (int64_t t = 0; t < c; t++)
            if (P.data[l - c + t] == Q.data[j - c + t]) score++;
        if (2 * score > c && score > best_score) {
            best_score = score;
            best = j;
        }
    }
    if (best == m) {
        drop_front(B, 1);
    } else {
        b.start = a.end;
        char* rest = strdup(b.text + O.data[best]);
        free(b.text);
        b.text = rest;
    }
    u32_array_free(&P);
    u32_array_free(&Q);
    u32_array_free(&O);
}

}  // namespace

int whisper_normalize_text(u32_array* code_points, u32_array* offsets, const char* text) {
    u32_array cps, offs;
    u32_array_init(&cps);
    u32_array_init(&offs);
    const size_t len = strlen(text);
    size_t o = 0;
    bool pending = false;
    uint32_t p = 0;
    while (o < len) {
        const char* next = nullptr;
        const int avail = (int)std::min<size_t>(len - o, 8);
        int v = utf8_decode_char(text + o, avail, &next);
        size_t step;
        if (v < 0) {
            v = -1;
            step = 1;
        } else {
            step = (size_t)(next - (text + o));
        }
        const uint32_t value = (uint32_t)v;
        if (v >= 0 && is_separator(value)) {
            pending = true;
            p = (uint32_t)o;
        } else {
            if (pending) {
                const uint32_t space = ' ';
                u32_array_append(&cps, &space, 1);
                u32_array_append(&offs, &p, 1);
                pending = false;
            }
            const uint32_t off = (uint32_t)o;
            u32_array_append(&cps, &value, 1);
            u32_array_append(&offs, &off, 1);
        }
        o += step;
    }
    ZQ_ASSERT(cps.len == offs.len);
    *code_points = cps;
    if (offsets)
        *offsets = offs;
    else
        u32_array_free(&offs);
    return (int)cps.len;
}

void whisper_merge_batches(whisper_batch* batches, int n_batches) {
    for (int k = 0; k + 1 < n_batches; k++) {
        whisper_batch* A = &batches[k];
        whisper_batch* B = &batches[k + 1];
        if (A->n_segments == 0 || B->n_segments == 0) continue;
        merge_seam(A->segments[A->n_segments - 1], B);
    }
}

int whisper_transcribe_get_segments(whisper_transcription* job, whisper_segment** segments) {
    *segments = nullptr;
    if (job->n_batches == 0) return 0;
    whisper_merge_batches(job->batches, job->n_batches);
    int count = 0, capacity = 0;
    whisper_segment* out = nullptr;
    for (int k = 0; k < job->n_batches; k++) {
        const whisper_batch* b = &job->batches[k];
        for (int i = 0; i < b->n_segments; i++) {
            if (count >= capacity) {
                capacity = std::max(capacity + capacity / 2, count + 1);
                out = static_cast<whisper_segment*>(realloc(out, sizeof(whisper_segment) * capacity));
            }
            out[count].start = b->segments[i].start;
            out[count].end = b->segments[i].end;
            // Valid UTF-8 for every writer, whatever a segment holds.
            const char* text = b->segments[i].text;
            out[count].text = utf8_repair(text, strlen(text), nullptr);
            count++;
        }
    }
    *segments = out;
    return count;
}
