// LoRA adapter files: reading and checking against the model, creating,
// freeing and writing.
#include "lora.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "chat_template.h"
#include "sysutil.h"
#include "toolbox.h"

namespace {

// The position in this table is the bit number of the kind: trf_lora_matrix_from_name gives 1 << 2
// = 4 for "mlp_fc", and trf_lora_save maps bits back through the same index. Reordering the names
// would break both directions.
const char* const lora_kind_names[4] = {"qkv", "attn_proj", "mlp_fc", "mlp_proj"};

// How a failure ends: printed and the program ended, or returned.
struct lora_errors {
    std::string* error;  // null: print and exit

    // Returns only when error is set, so each caller must still release what it holds and return
    // null. Messages carry their own newline and are cut to 2047 characters.
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char msg[2048];
        va_list ap;
        va_start(ap, format);
        vsnprintf(msg, sizeof msg, format, ap);
        va_end(ap);
        if (!error) {
            fflush(stdout);
            fputs(msg, stderr);
            exit(1);
        }
        *error = msg;
    }
};

// The LoRA-able matrices in creation order (oldest first).
std::vector<matrix_param*> lora_matrices_in_order(trf_state* s) {
    std::vector<matrix_param*> v;
    // New links go right after the head, so the oldest element is head.prev and the walk runs
    // backwards until it meets the sentinel again.
    for (list_link* l = s->lora_matrices.prev; l != &s->lora_matrices; l = l->prev)
        v.push_back(matrix_param_from_link(l));
    return v;
}

// Allocates an A and B pair for each model matrix whose kind is in lora_mask and registers both as
// named parameters. lora_r must not be 0, since it divides lora_alpha; read_config asks for at
// least 1.
lora_adapter* create(trf_state* s, int lora_r, float lora_alpha, int lora_mask, int random_init) {
    // Tested before anything is allocated, so the null return has nothing to release.
    if (random_init && !s->rnd_state) {
        fflush(stdout);
        fprintf(stderr,
                "trf_lora_create: random initialisation needs a model loaded for training "
                "(it has no random generator)\n");
        return nullptr;
    }
    lora_adapter* a = (lora_adapter*)wz_mallocz(sizeof(lora_adapter));
    wz_param_list_init(&a->param_list, s->context);
    wz_param_list_set_graph(&a->param_list, 0);
    a->lora_alpha = lora_alpha;
    // For example, lora_alpha 16 with lora_r 8 gives 2.0.
    a->alpha_scale = lora_alpha / (float)lora_r;
    a->lora_r = lora_r;
    a->lora_mask = lora_mask;
    a->n_matrices = s->n_lora_matrices;
    a->chat_template_id = s->chat_template_id;
    // The extra element keeps the request above zero bytes for a model without such matrices.
    a->matrices = (lora_matrix*)wz_mallocz(sizeof(lora_matrix) * (size_t)(a->n_matrices + 1));
    for (matrix_param* mp : lora_matrices_in_order(s)) {
        if (!(mp->lora_kind & lora_mask)) continue;
        // Slots follow the model's lora_index, not the order of this walk, so skipped kinds leave
        // gaps whose present flag is not set here.
        lora_matrix* lm = &a->matrices[mp->lora_index];
        const char* name = mp->param->name;
        lm->present = 1;
        // With n_in 1024, n_out 3072 and lora_r 8, A has 8 * 1024 and B 3072 * 8 elements, and B*A
        // has the full 3072 by 1024 shape.
        lm->lora_a = wz_new_tensor_2d(s->device, s->param_type, lora_r, mp->n_in);
        // The parameter is given the address of the slot, and saving reads the tensor through it,
        // so the matrices array must not move while the list exists.
        wz_new_param(&a->param_list, &lm->lora_a, "%s.lora_A", name);
        lm->lora_b = wz_new_tensor_2d(s->device, s->param_type, mp->n_out, lora_r);
        wz_param* pb = wz_new_param(&a->param_list, &lm->lora_b, "%s.lora_B", name);
        pb->alpha_scale = a->alpha_scale;
        // Only A is randomised. B stays zero, so the product B*A is zero at first and a new
        // adapter changes nothing. For n_in 1024 the deviation is 0.03125.
        if (random_init)
            wz_tensor_set_normal(lm->lora_a, s->rnd_state, 0.0f, sqrtf(1.0f / (float)mp->n_in));
    }
    if (s->optimizer) wz_sgd_opt_set_all(&a->param_list, s->optimizer);
    return a;
}

// Closes the file on every return path of load.
struct file_closer {
    FILE* f;
    ~file_closer() {
        if (f) fclose(f);
    }
};

// Reads the configuration into the adapter's settings; "" or a message.
std::string read_config(trf_state* s, json_value cfg, int* lora_r, float* lora_alpha, int* mask,
                        int* tmpl) {
    const char* type = nullptr;
    std::string msg;
    // Gives true for an error value, after copying its text into msg, because the value is freed
    // here.
    auto err = [&](json_value e) {
        if (!json_is_error(e)) return false;
        msg = json_error_message(e);
        json_free(e);
        return true;
    };
    if (err(json_read_string(&type, cfg, "type"))) return msg;
    if (strcmp(type, trf_model_type_name(s->model)) != 0) return "incompatible model type";
    int d_model = 0, n_layer = 0;
    if (err(json_read_int(&d_model, cfg, "d_model", 1, INT_MAX))) return msg;
    if (d_model != s->d_model) {
        char b[128];
        snprintf(b, sizeof b, "incompatible d_model (%d != %d)", d_model, s->d_model);
        return b;
    }
    if (err(json_read_int(&n_layer, cfg, "n_layer", 1, INT_MAX))) return msg;
    if (n_layer != s->decoder.n_layer) {
        char b[128];
        snprintf(b, sizeof b, "incompatible n_layer (%d != %d)", n_layer, s->decoder.n_layer);
        return b;
    }
    if (err(json_read_int(lora_r, cfg, "lora_r", 1, INT_MAX))) return msg;
    if (err(json_read_float_opt(lora_alpha, cfg, "lora_alpha", 1.0f))) return msg;
    json_value arr = json_get_property(cfg, "lora_matrix");
    // The field is required, but an empty array passes and leaves the mask 0, so no matrices are
    // created.
    if (arr.kind != JSON_KIND_ARRAY) return "lora_matrix field expected";
    *mask = 0;
    for (int i = 0; i < json_array_length(arr); i++) {
        const char* name = json_string_chars(json_array_item(arr, (uint32_t)i));
        if (!name) return "lora_matrix elements must be strings";
        // Bits are combined with OR, so a repeated name has no further effect: "qkv" and "mlp_fc"
        // give 1 | 4 = 5.
        const int bit = trf_lora_matrix_from_name(name);
        if (!bit) return "unsupported lora_matrix type";
        *mask |= bit;
    }
    *tmpl = s->chat_template_id;
    // Without this property the model's own template, set just above, remains.
    if (json_get_property(cfg, "chat_template").kind != JSON_KIND_UNDEFINED) {
        const char* name = nullptr;
        if (err(json_read_string(&name, cfg, "chat_template"))) return msg;
        const int t = chat_template_find(name);
        if (t < 0) return "invalid chat template name";
        *tmpl = t;
    }
    return "";
}

// Checks the configuration first, then creates the adapter with the tensors it calls for, then
// fills them by name from the file. A tensor that has no counterpart or another shape therefore
// fails the load.
lora_adapter* load(trf_state* s, const char* path, lora_errors& errors) {
    file_closer file{file_open_for_reading(path)};
    if (!file.f) {
        if (!errors.error) {
            fflush(stdout);
            perror(path);
            exit(1);
        }
        errors.fail("%s: %s\n", path, strerror(errno));
        return nullptr;
    }
    char header_reason[256];
    char* header = wz_read_param_header(file.f, header_reason, sizeof header_reason);
    if (!header) {
        errors.fail("%s: invalid file header: %s\n", path, header_reason);
        return nullptr;
    }
    json_value cfg = json_parse(header);
    if (json_is_error(cfg)) {
        json_free(cfg);
        errors.fail("%s: invalid json config '%s'\n", path, header);
        // Freed only now because the message above quotes the header text.
        wz_free(header);
        return nullptr;
    }
    wz_free(header);
    int lora_r = 0, mask = 0, tmpl = 0;
    float alpha = 1.0f;
    const std::string msg = read_config(s, cfg, &lora_r, &alpha, &mask, &tmpl);
    json_free(cfg);
    if (!msg.empty()) {
        errors.fail("%s: %s\n", path, msg.c_str());
        return nullptr;
    }
    // With random_init 0 the generator test in create is skipped, so the result is not null.
    lora_adapter* a = create(s, lora_r, alpha, mask, 0);
    a->chat_template_id = tmpl;

    char name[1024], reason[512];
    for (;;) {
        wz_tensor* t = nullptr;
        const int r = wz_read_param(s->context, file.f, name, sizeof name, &t, reason, sizeof reason);
        if (r == 0) break;
        if (r < 0) {
            errors.fail("%s: %s%s\n", path, wz_read_param_failure(r), reason);
            trf_lora_free(a);
            return nullptr;
        }
        const int u = wz_update_param(&a->param_list, name, t);
        // Freed before the result is examined, which covers both the error returns and the next
        // round.
        wz_free_tensor(t);
        if (u != 0) {
            if (u == -1)
                errors.fail("%s: unknown LoRA tensor '%s'\n", path, name);
            else
                errors.fail("%s: unexpected shape for LoRA tensor '%s'\n", path, name);
            trf_lora_free(a);
            return nullptr;
        }
    }
    return a;
}

}  // namespace

int trf_lora_matrix_from_name(const char* name) {
    for (int i = 0; i < 4; i++)
        if (strcmp(name, lora_kind_names[i]) == 0) return 1 << i;
    return 0;
}

lora_adapter* trf_lora_create(trf_state* s, int lora_r, float lora_alpha, int lora_mask,
                              int random_init) {
    return create(s, lora_r, lora_alpha, lora_mask, random_init);
}

lora_adapter* trf_lora_load(trf_state* s, const char* path) {
    // A null error selects the printing mode, in which every failure exits, so this function does
    // not return null.
    lora_errors errors{nullptr};
    return load(s, path, errors);
}

lora_adapter* trf_lora_try_load(trf_state* s, const char* path, std::string* error) {
    std::string scratch;
    // A null pointer from the caller must not select the exit mode, so the message then goes to a
    // local string and is dropped.
    lora_errors errors{error ? error : &scratch};
    return load(s, path, errors);
}

void trf_lora_free(lora_adapter* a) {
    if (!a) return;
    // The optimizer is detached and the list ended before the tensors and the array go, since the
    // parameters refer to slots inside that array.
    wz_sgd_opt_set_all(&a->param_list, nullptr);
    wz_param_list_end(&a->param_list);
    for (int i = 0; i < a->n_matrices; i++) {
        wz_free_tensor(a->matrices[i].lora_a);
        wz_free_tensor(a->matrices[i].lora_b);
    }
    wz_free(a->matrices);
    wz_free(a);
}

// Failing to open the temporary file ends the program with status 1; only later failures return 1.
int trf_lora_save(trf_state* s, lora_adapter* a, const char* path) {
    // Written beside the destination and renamed over it once complete: a
    // failed write leaves no partial file.
    const std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fflush(stdout);
        perror(path);
        exit(1);
    }
    json_value cfg = json_make_object();
    json_set_property(cfg, "type", json_make_string(trf_model_type_name(s->model)));
    if (s->has_encoder) json_set_property(cfg, "n_encoder_layer", json_make_int(s->encoder.n_layer));
    json_set_property(cfg, "n_layer", json_make_int(s->decoder.n_layer));
    json_set_property(cfg, "d_model", json_make_int(s->d_model));
    json_set_property(cfg, "lora_r", json_make_int(a->lora_r));
    json_set_property(cfg, "lora_alpha", json_make_double(a->lora_alpha));
    json_value kinds = json_make_array();
    // n counts the names written, apart from the bit number i, so the array has no holes: mask 5
    // stores "qkv" at 0 and "mlp_fc" at 1.
    for (int i = 0, n = 0; i < 4; i++)
        if (a->lora_mask & (1 << i))
            json_array_set(kinds, (uint32_t)n++, json_make_string(lora_kind_names[i]));
    json_set_property(cfg, "lora_matrix", kinds);
    char* text = json_to_text(cfg, nullptr);
    json_free(cfg);
    bool ok = wz_save_param_header(f, text) == 0;
    free(text);
    for (wz_param* p = a->param_list.first; p && ok; p = p->next)
        ok = wz_save_param(f, *p->slot, p->name) == 0;
    // ok stands on the right so that the flush and the close run even after a failed write.
    // Buffered data may fail only here, so both results count before the rename.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) == 0) return 0;
    // Saved first, because remove and the output calls may change errno.
    const int e = errno;
    remove(tmp.c_str());
    fflush(stdout);
    fprintf(stderr, "%s: write error: %s\n", path, strerror(e));
    return 1;
}

void trf_lora_set_graph(lora_adapter* a, int flag) { wz_param_list_set_graph(&a->param_list, flag); }

int trf_get_chat_template(const trf_state* s, const lora_adapter* a) {
    return a ? a->chat_template_id : s->chat_template_id;
}
