// Model file loading: the configuration, the parameters, the tensors of the
// file, the tied output projection, the tokenizer, and freeing a model.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpt2_tokenizer.h"
#include "sysutil.h"
#include "transformer.h"

bool use_cuda = false;

namespace {

int round_up(int64_t n, int64_t m) { return (int)((n + m - 1) / m * m); }

// How a failure ends: printed and the program ended (as the programs load),
// or returned to the caller with the message.
struct load_errors {
    std::string* error;  // null: print and exit

    [[noreturn]] void exit_now() {
        fflush(stdout);
        exit(1);
    }

    void fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap, copy;
        va_start(ap, format);
        va_copy(copy, ap);
        const int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string msg(n > 0 ? (size_t)n : 0, '\0');
        vsnprintf(msg.data(), msg.size() + 1, format, ap);
        va_end(ap);
        if (!error) {
            fputs(msg.c_str(), stderr);
            exit_now();
        }
        *error = std::move(msg);
    }
};

struct file_closer {
    FILE* f;
    ~file_closer() { close(); }
    void close() {
        if (!f) return;
        wz_forget_param_file(f);
        fclose(f);
        f = nullptr;
    }
};

void new_whisper_tensor(trf_state* s, wz_tensor** slot, int type, int n_dims,
                        std::initializer_list<int64_t> dims, const char* name) {
    *slot = wz_new_tensor(s->device, type, n_dims, dims.begin());
    wz_new_param_str(&s->param_list, slot, name);
}

// Decides the layout and creates every parameter of the configured model.
// The matrices that a decoding step reads fastest in panels take the
// strided layout: the quantized ones, f16 ones, and bf16 ones unless the
// model is trained (its gradients need the plain layout).
void create_params(trf_state* s, bool train) {
    const bool plain = s->quantize_type == QUANTIZE_NONE;
    s->strided = !use_cuda && (s->quantize_type == QUANTIZE_BF8 ||
                               s->quantize_type == QUANTIZE_BF4 ||
                               (plain && s->param_type == WZ_TYPE_F16) ||
                               (plain && s->param_type == WZ_TYPE_BF16 && !train));
    wz_param_list_init(&s->param_list, s->context);
    wz_param_list_set_graph(&s->param_list, 0);
    s->n_lora_matrices = 0;
    list_init(&s->lora_matrices);

    if (s->has_encoder)
        trf_new_layer_stack_params(s, &s->encoder, 0, 0, s->encoder.n_ctx, "enc/");
    trf_new_layer_stack_params(s, &s->decoder, 1, s->has_encoder, s->decoder.n_ctx, "");
    if (s->model == MODEL_SOUNDPRESS) {
        trf_new_layer_stack_params(s, &s->codebook_decoder, 1, 0, s->n_codebooks,
                                   "codebook_decoder.");
        trf_new_matrix_param(s, &s->cb_proj, s->d_model, s->codebook_dim, 0, "cb_proj");
        trf_new_matrix_param(s, &s->cb_proj_codebook, s->d_model, s->codebook_dim, 0,
                             "codebook_decoder.cb_proj");
    }

    if (!(s->tied_embed && s->quantize_type == QUANTIZE_NONE)) {
        int rows = s->vocab_size;
        if (s->quantize_type == QUANTIZE_BF8L)
            rows = round_up(rows, 256);
        else if (s->quantize_type != QUANTIZE_NONE)
            rows = round_up(rows, 64);
        trf_new_matrix_param(s, &s->proj_f, rows, s->d_model, 0, "proj_f/w");
        if (s->linear_bias) {
            s->proj_f_b = wz_new_tensor_1d(s->device, s->param_type, rows);
            wz_new_param_str(&s->param_list, &s->proj_f_b, "proj_f/b");
        }
    }

    if (s->model == MODEL_WHISPER) {
        const int64_t nm = s->n_mels, dm = s->d_model;
        const int pt = s->param_type;
        new_whisper_tensor(s, &s->mel_filters, WZ_TYPE_F32, 2, {nm, 201}, "mel_filters");
        new_whisper_tensor(s, &s->conv1_w, pt, 3, {nm, 3, dm}, "conv1/w");
        new_whisper_tensor(s, &s->conv1_b, pt, 1, {dm}, "conv1/b");
        new_whisper_tensor(s, &s->conv2_w, pt, 3, {dm, 3, dm}, "conv2/w");
        new_whisper_tensor(s, &s->conv2_b, pt, 1, {dm}, "conv2/b");
    }
}

// The parameter slots that take the strided layout, with the panel size.
std::unordered_map<wz_tensor**, int> strided_slots(trf_state* s) {
    std::vector<matrix_param*> mats;
    if (s->has_encoder) trf_strided_matrices(s, &s->encoder, &mats);
    trf_strided_matrices(s, &s->decoder, &mats);
    if (s->strided && !(s->tied_embed && s->quantize_type == QUANTIZE_NONE))
        mats.push_back(&s->proj_f);
    std::unordered_map<wz_tensor**, int> slots;
    for (matrix_param* mp : mats)
        slots.emplace(&mp->tensor, trf_strided_block(wz_tensor_get_dim(mp->tensor, 0)));
    return slots;
}

// Whether a file may leave the parameter out: biases, which stay zero. The
// configuration registers norm biases for every family and linear biases for
// whole families, while converted files carry only the biases their layers
// have (no norm biases for RMS-norm models, none in T5's or MPT's layers).
bool may_be_absent(const char* name) {
    const size_t n = strlen(name);
    return n >= 2 && strcmp(name + n - 2, "/b") == 0;
}

// Reads the tensors of the file into the registered parameters: each tensor
// read takes its parameter's slot, converted to the parameter's type and
// packed into the strided layout where the model uses it (read straight
// into it when the file holds it in the parameter's type). A parameter the
// file does not hold is an error, except a bias (may_be_absent). Returns
// false after reporting a failure.
// What read_tensors asks of the reader: the matrices stored as the model
// holds them are read straight into the strided layout.
struct layout_request {
    trf_state* s;
    const std::unordered_map<wz_tensor**, int>* strided;

    static int block_of(void* opaque, const char* name, int type, int n_dims, const int64_t* dims) {
        const layout_request* r = static_cast<const layout_request*>(opaque);
        wz_param* param = wz_find_param(&r->s->param_list, name);
        if (!param) return 0;
        const auto it = r->strided->find(param->slot);
        if (it == r->strided->end()) return 0;
        const wz_tensor* slot = *param->slot;
        const bool same = wz_tensor_get_item_type(slot) == type && n_dims == 2 &&
                          wz_tensor_get_n_dims(slot) == 2 && wz_tensor_get_dim(slot, 0) == dims[0] &&
                          wz_tensor_get_dim(slot, 1) == dims[1];
        return same ? it->second : 0;
    }
};

bool read_tensors(trf_state* s, FILE* f, const char* path, load_errors& errors) {
    char name[1024];
    char reason[512];
    const std::unordered_map<wz_tensor**, int> strided = strided_slots(s);
    layout_request layout{s, &strided};
    wz_set_param_layout(f, layout_request::block_of, &layout);
    std::unordered_set<const wz_param*> filled;
    // A quantized tied model cannot derive its output projection from the
    // embedding: the file must carry it.
    bool need_proj_f = s->tied_embed && s->quantize_type != QUANTIZE_NONE;
    for (;;) {
        wz_tensor* t = nullptr;
        const int r = wz_read_param(s->context, f, name, sizeof name, &t, reason, sizeof reason);
        if (r == 0 && need_proj_f) {
            errors.fail("%s: the tensor 'proj_f/w' is missing (the output projection of a "
                        "quantized model with tied embeddings)\n",
                        path);
            return false;
        }
        if (r == 0) {
            for (const wz_param* p = s->param_list.first; p; p = p->next) {
                if (filled.count(p) || may_be_absent(p->name)) continue;
                errors.fail("%s: the tensor '%s' is missing\n", path, p->name);
                return false;
            }
            return true;
        }
        if (r < 0) {
            errors.fail("%s: %s%s\n", path, wz_read_param_failure(r), reason);
            return false;
        }
        if (strcmp(name, "tokenizer") == 0) {
            if (wz_tensor_get_item_type(t) != WZ_TYPE_U8) {
                wz_free_tensor(t);
                errors.fail("tokenizer: invalid tensor type\n");
                return false;
            }
            if (wz_tensor_get_n_dims(t) != 1) {
                wz_free_tensor(t);
                errors.fail("tokenizer: invalid tensor dimension\n");
                return false;
            }
            wz_free_tensor(s->tokenizer_tensor);
            s->tokenizer_tensor = t;
            continue;
        }
        if (strcmp(name, "proj_f/w") == 0) need_proj_f = false;
        wz_param* param = wz_find_param(&s->param_list, name);
        if (!param) {
            wz_free_tensor(t);
            errors.fail("%s: Could not find variable '%s'\n", path, name);
            return false;
        }
        wz_tensor* slot = *param->slot;
        const int type = wz_tensor_get_item_type(slot);
        t = wz_tensor_to_device(t, wz_tensor_get_device(slot));
        if (wz_tensor_get_item_type(t) == WZ_TYPE_I8 && type != WZ_TYPE_I8) {
            // Old quantized storage: the companion tensor follows.
            char next_name[1024];
            wz_tensor* next = nullptr;
            const int r2 = wz_read_param(s->context, f, next_name, sizeof next_name, &next,
                                         reason, sizeof reason);
            if (r2 <= 0) {
                wz_free_tensor(t);
                if (r2 == 0)
                    errors.fail("%s: invalid parameter file: '%s' lacks its second part\n", path,
                                name);
                else
                    errors.fail("%s: %s%s\n", path, wz_read_param_failure(r2), reason);
                return false;
            }
            t = wz_convert_from_old_bf(t, wz_tensor_to_device(next, wz_tensor_get_device(slot)),
                                       type);
        } else {
            t = wz_convert(t, type);
        }
        if (!wz_same_shape(t, slot)) {
            if (errors.error) {
                wz_free_tensor(t);
                errors.fail("%s: Unexpected shape for '%s'\n", path, name);
                return false;
            }
            fprintf(stderr, "%s: Unexpected shape for '%s'\n", path, name);
            fputs("current: ", stderr);
            wz_dump_tensor(name, t, 2);
            fputs("expected: ", stderr);
            wz_dump_tensor(name, slot, 2);
            errors.exit_now();
        }
        if (const int n_dims = wz_tensor_get_n_dims(slot); wz_tensor_get_n_dims(t) != n_dims) {
            int64_t dims[4] = {1, 1, 1, 1};
            for (int i = 0; i < n_dims && i < 4; i++) dims[i] = wz_tensor_get_dim(slot, i);
            t = wz_reshape(t, n_dims, dims);
        }
        if (auto it = strided.find(param->slot); it != strided.end())
            t = wz_convert_mat_strided(t, it->second);
        wz_free_tensor(slot);
        *param->slot = t;
        filled.insert(param);
    }
}

// The output projection of a tied, unquantized model: the decoder's token
// embedding transposed, on the compute device.
void derive_tied_projection(trf_state* s) {
    matrix_param* mp = &s->proj_f;
    *mp = matrix_param{};
    mp->n_out = s->vocab_size;
    mp->n_in = s->d_model;
    mp->lora_index = -1;
    wz_tensor* t = wz_tensor_to_device(wz_dup_tensor(s->decoder.wte), s->device);
    const int type = wz_tensor_get_item_type(t);
    if (use_cuda && type != WZ_TYPE_F32)
        t = wz_convert(wz_transpose(wz_convert(t, WZ_TYPE_F32)), type);
    else
        t = wz_transpose(t);
    mp->tensor = t;
}

trf_state* load_model(wz_context* context, wz_device* device, const char* path,
                      const model_load_options* options, load_errors& errors) {
    trf_state* s = (trf_state*)wz_mallocz(sizeof(trf_state));
    s->context = context;
    s->cpu_device = wz_new_cpu_device(context);
    s->device = device;
    auto failed = [&]() -> trf_state* {
        trf_free_model(s);
        return nullptr;
    };

    file_closer file{file_open_for_reading(path)};
    if (!file.f) {
        if (!errors.error) {
            perror(path);
            errors.exit_now();
        }
        errors.fail("%s: %s\n", path, strerror(errno));
        return failed();
    }
    // Every tensor of the file is read into the program's memory: a file
    // larger than the memory it can have is refused before, instead of the
    // system ending the program half-way.
    char why[160];
    if (file_short_of_memory(file.f, why, sizeof why)) {
        errors.fail("%s: the model needs at least %s\n", path, why);
        return failed();
    }

    char reason[256];
    char* header = wz_read_param_header(file.f, reason, sizeof reason);
    if (!header) {
        errors.fail("%s: invalid file header: %s\n", path, reason);
        return failed();
    }
    json_value config = json_parse(header);
    if (json_is_error(config)) {
        json_free(config);
        errors.fail("%s: invalid json config '%s'\n", path, header);
        wz_free(header);
        return failed();
    }
    wz_free(header);

    json_value err = trf_read_config(s, config);
    json_free(config);
    if (json_is_error(err)) {
        errors.fail("%s: %s\n", path, json_error_message(err));
        json_free(err);
        return failed();
    }
    create_params(s, options && options->train);
    if (!read_tensors(s, file.f, path, errors)) return failed();
    file.close();

    if (s->has_encoder) trf_finish_layer_stack(s, &s->encoder);
    trf_finish_layer_stack(s, &s->decoder);
    if (s->tied_embed && s->quantize_type == QUANTIZE_NONE) derive_tied_projection(s);
    if (s->strided && s->proj_f.tensor) {
        const int block = trf_strided_block(wz_tensor_get_dim(s->proj_f.tensor, 0));
        s->proj_f.tensor = wz_convert_mat_strided(s->proj_f.tensor, block);
        s->proj_f.strided = 1;
    }

    if (options) {
        if (options->train) {
            ZQ_ASSERT(s->model != MODEL_RWKV);
            s->eval_graph = 1;
            s->rnd_state = wz_rnd_init(device, (uint64_t)(uint32_t)options->seed);
            s->grad_scale = options->grad_scale;
            s->optimizer = options->optimizer;
        }
        s->keep_logits_type = options->keep_logits_type;
    }
    return s;
}

}  // namespace

trf_state* trf_load_model(wz_context* context, wz_device* device, const char* path,
                          const model_load_options* options) {
    load_errors errors{nullptr};
    return load_model(context, device, path, options, errors);
}

trf_state* trf_try_load_model(wz_context* context, wz_device* device, const char* path,
                              const model_load_options* options, std::string* error) {
    std::string scratch;
    load_errors errors{error ? error : &scratch};
    return load_model(context, device, path, options, errors);
}

trf_state* trf_new_model(wz_context* context, wz_device* device, json_value config,
                         std::string* error) {
    trf_state* s = (trf_state*)wz_mallocz(sizeof(trf_state));
    s->context = context;
    s->cpu_device = wz_new_cpu_device(context);
    s->device = device;
    json_value err = trf_read_config(s, config);
    if (json_is_error(err)) {
        if (error) *error = json_error_message(err);
        json_free(err);
        trf_free_model(s);
        return nullptr;
    }
    create_params(s, false);
    return s;
}

text_tokenizer* trf_load_tokenizer(trf_state* s) {
    text_tokenizer* tok = nullptr;
    if (s->tokenizer_tensor) {
        wz_tensor* t = s->tokenizer_tensor;
        s->tokenizer_tensor = nullptr;
        tok = tokenizer_load_mem(wz_tensor_get_ptr(t), (size_t)wz_tensor_get_dim(t, 0),
                                 "tokenizer");
        wz_free_tensor(t);
    } else if (const char* file = trf_vocab_file_name(s->model)) {
        tok = tokenizer_load(file);
    }
    if (tok && tok->n_vocab < s->vocab_size) s->n_logits = tok->n_vocab;
    return tok;
}

void trf_free_model(trf_state* s) {
    if (!s) return;
    if (s->param_list.ctx) wz_param_list_end(&s->param_list);
    wz_free_tensor(s->proj_f.tensor);
    s->proj_f.tensor = nullptr;
    if (s->has_encoder) trf_free_layer_stack(s->model, s->n_mlp_experts, &s->encoder);
    trf_free_layer_stack(s->model, s->n_mlp_experts, &s->decoder);
    if (s->model == MODEL_SOUNDPRESS) {
        trf_free_layer_stack(s->model, s->n_mlp_experts, &s->codebook_decoder);
        wz_free_tensor(s->cb_proj.tensor);
        wz_free_tensor(s->cb_proj_codebook.tensor);
    }
    wz_free_tensor(s->tokenizer_tensor);
    wz_rnd_end(s->rnd_state);
    wz_free(s);
}
