// Fuzzes reading LoRA adapter files against a small model. Byte 0 selects
// the input form:
//   0: byte patches of a valid adapter file (3-byte patches: 16-bit offset
//      and the byte to XOR in);
//   1: the rest is the configuration text, followed by the tensors of the
//      valid adapter.
// Every input must load or be refused with a message; nothing may crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lora.h"
#include "model_maker.h"

namespace {

struct fixture {
    wz_context* ctx;
    trf_state* s;
    std::string path;
    std::string adapter;      // bytes of a valid adapter file
    size_t tensors_at = 0;    // where its tensors start
    fixture() {
        wz_set_checked_mode(WZ_CHECKED_OFF);
        ctx = wz_context_init(1);
        const std::string model = "/tmp/zq_lora_fuzz_model_" + std::to_string(getpid()) + ".bin";
        path = "/tmp/zq_lora_fuzz_" + std::to_string(getpid()) + ".bin";
        mkmodel_options o;
        o.type = "llama";
        o.settings = {{"d_model", "8"}, {"n_layer", "1"}, {"d_key", "4"}, {"n_ctx", "8"}, {"d_inner", "8"}};
        o.embed_tokenizer = false;
        mkmodel_write(o, model.c_str());
        std::string error;
        s = trf_try_load_model(ctx, wz_new_cpu_device(ctx), model.c_str(), nullptr, &error);
        unlink(model.c_str());
        lora_adapter* a = trf_lora_create(s, 2, 4.0f, 15, 0);
        trf_lora_save(s, a, path.c_str());
        trf_lora_free(a);
        FILE* f = fopen(path.c_str(), "rb");
        char* header = wz_load_param_header(f);
        tensors_at = (size_t)ftell(f);
        wz_free(header);
        fseek(f, 0, SEEK_SET);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) adapter.append(buf, n);
        fclose(f);
    }
    ~fixture() { unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture fx;
    if (size < 1 || !fx.s) return 0;
    std::string bytes;
    if (data[0] % 2 == 0) {
        bytes = fx.adapter;
        for (size_t i = 1; i + 3 <= size; i += 3) {
            const size_t at = ((size_t)data[i] | (size_t)data[i + 1] << 8) % bytes.size();
            bytes[at] = (char)(bytes[at] ^ data[i + 2]);
        }
    } else {
        FILE* f = fopen(fx.path.c_str(), "wb");
        const std::string text((const char*)data + 1, size - 1);
        wz_save_param_header(f, text.c_str());
        fclose(f);
        f = fopen(fx.path.c_str(), "rb");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        fclose(f);
        bytes += fx.adapter.substr(fx.tensors_at);
    }
    FILE* f = fopen(fx.path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    std::string error;
    trf_lora_free(trf_lora_try_load(fx.s, fx.path.c_str(), &error));
    return 0;
}
