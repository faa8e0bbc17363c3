// Fuzzes the parameter-file reader: any input gives a header or null, then
// tensors until a clean end or an error; never a crash or a leak.  The first
// byte chooses the form: odd, a valid header goes in front of the rest
// (tensor count from the second byte, 255 = unknown), so the record reader
// is reached quickly; even, the rest is the whole file, header fields
// included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wz.h"

static wz_context *g_ctx = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_ctx) {
        wz_set_checked_mode(WZ_CHECKED_REPORT);
        g_ctx = wz_context_init(1);
    }
    FILE *f = std::tmpfile();
    if (!f) return 0;
    if (size == 0) {
        std::fclose(f);
        return 0;
    }
    if (!(data[0] & 1)) {
        data += 1;
        size -= 1;
    } else if (size >= 2) {
        unsigned char h[32 + 2] = {'W', 'Z', 'P', 'A', 'R', 'A', 'M', 'S', 1};
        uint64_t count = data[1] == 255 ? UINT64_MAX : data[1] % 8;
        for (int i = 0; i < 8; i++) h[16 + i] = (unsigned char)(count >> (8 * i));
        h[24] = 2; // text "{}"
        h[32] = '{';
        h[33] = '}';
        std::fwrite(h, 1, sizeof h, f);
        data += 2;
        size -= 2;
    }
    if (size) std::fwrite(data, 1, size, f);
    std::rewind(f);
    char why[256];
    if (char *text = wz_read_param_header(f, why, sizeof why)) {
        wz_free(text);
        char name[64], err[256];
        wz_tensor *t = nullptr;
        for (int i = 0; i < 64 && wz_read_param(g_ctx, f, name, sizeof name, &t, err, sizeof err) == 1; i++) {
            if (std::strlen(name) >= sizeof name) std::abort();
            (void)wz_tensor_get_n_elements(t);
            wz_free_tensor(t);
        }
    }
    wz_forget_param_file(f);
    std::fclose(f);
    if (wz_context_get_live_tensors(g_ctx) != 0) std::abort();
    return 0;
}
