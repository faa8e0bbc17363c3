// Fuzzes the parameter-file reader: any input gives a header or null, then
// tensors until a clean end or an error; never a crash or a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "wz.h"

static wz_context *g_ctx = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_ctx) {
        wz_set_checked_mode(WZ_CHECKED_REPORT);
        g_ctx = wz_context_init(1);
    }
    FILE *f = std::tmpfile();
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::rewind(f);
    if (char *text = wz_load_param_header(f)) {
        wz_free(text);
        char name[64], err[256];
        wz_tensor *t = nullptr;
        for (int i = 0; i < 64 && wz_read_param(g_ctx, f, name, sizeof name, &t, err, sizeof err) == 1; i++) {
            (void)wz_tensor_get_n_elements(t);
            wz_free_tensor(t);
        }
    }
    std::fclose(f);
    if (wz_context_get_live_tensors(g_ctx) != 0) std::abort();
    return 0;
}
