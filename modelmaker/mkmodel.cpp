// mkmodel: writes a language-model file with seeded random weights for any of
// the twenty model families, for tests and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model_maker.h"

namespace {

// Options that set one configuration key.
const struct {
    // The whole argument must equal this text, so an abbreviated option or the form --layers=4
    // finds no match here and ends in the usage message.
    const char* option;
    // The key goes into the settings list as it stands; mkmodel_config_text later applies that
    // list on top of the family's defaults.
    const char* key;
} key_options[] = {
    {"--d-model", "d_model"},
    {"--layers", "n_layer"},
    {"--heads", "n_head"},
    {"--kv-heads", "n_head_kv"},
    {"--d-key", "d_key"},
    {"--d-inner", "d_inner"},
    {"--n-ctx", "n_ctx"},
    {"--encoder-layers", "n_encoder_layer"},
    {"--encoder-ctx", "n_encoder_ctx"},
    {"--vocab-size", "vocab_size"},
    {"--experts", "n_mlp_experts"},
    {"--experts-per-tok", "n_mlp_experts_per_tok"},
    {"--param-type", "param_type"},
    {"--quantize", "quantize_type"},
    {"--sliding-window", "sliding_window"},
    {"--rotary-frac", "rotary_frac"},
    {"--n-mels", "n_mels"},
    {"--codebooks", "n_codebooks"},
    {"--codebook-dim", "codebook_dim"},
    {"--codebook-layers", "n_codebook_layer"},
    {"--chat-template", "chat_template"},
};

// Ends the process with status 1, so callers need no return after it. It serves for an unknown
// argument, a malformed --set and a missing --type or output file.
[[noreturn]] void usage() {
    fputs(
        "usage: mkmodel --type TYPE [options] -o FILE\n"
        "Writes a model file with seeded random weights.\n"
        "\n"
        "  --type TYPE            gpt2 gptj fairseq_gpt gptneox m2m100 codegen opt bloom t5\n"
        "                         whisper rwkv llama nllb200 ul2 falcon falcon2\n"
        "                         falcon_llama mpt mistral soundpress; sd sd2 (diffusion\n"
        "                         models: --set size=tiny|full, --param-type)\n"
        "  -o, --output FILE      the model file to write\n"
        "  --d-model N            width (default 64)\n"
        "  --layers N             decoder layers (default 2)\n"
        "  --heads N, --kv-heads N, --d-key N (default 16), --d-inner N\n"
        "  --n-ctx N              decoder positions (default 128)\n"
        "  --encoder-layers N, --encoder-ctx N   encoder families (default 2, 128;\n"
        "                         whisper: n_ctx 448, encoder 1500)\n"
        "  --vocab-size N         default: the vocabulary's token count\n"
        "  --experts N, --experts-per-tok K      mixture of experts\n"
        "  --param-type T         f32 (default), bf16 or f16\n"
        "  --quantize Q           bf8, bf4, bf3 or bf8l\n"
        "  --sliding-window N, --rotary-frac F, --n-mels N, --chat-template NAME\n"
        "  --codebooks N, --codebook-dim N, --codebook-layers N   soundpress\n"
        "  --set KEY=VALUE        any configuration key (VALUE is JSON; '-' removes)\n"
        "  --seed N               random seed (default 1)\n"
        "  --scale F              weight standard deviation (default 0.02)\n"
        "  --vocab KIND           gpt2, whisper or spm (default by family), or words:\n"
        "                         a few hundred English words and no byte pieces, so\n"
        "                         that random weights give printable replies (demos)\n"
        "  --no-embed-tokenizer   do not store the vocabulary in the model file\n"
        "  --tokenizer-dir DIR    also write DIR/tokenizer/<the family's vocabulary file>\n"
        "  --script TEXT          whisper: every window emits TEXT, e.g.\n"
        "                         '<|0.00|> Hello<|1.00|>' (then the end of text)\n"
        "  --silent               whisper: every window is judged silent\n"
        "  --print-config         print the configuration and write nothing\n"
        "  --drop NAME            leave the tensor NAME out of the file (repeatable;\n"
        "                         for testing the loaders)\n"
        "\n"
        "To import a trained llama-architecture GGUF model, use: gguf2wz IN.gguf OUT\n",
        stderr);
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    mkmodel_options o;
    std::string output;
    bool print_config = false;
    std::vector<std::string> drop;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own i++ then
        // steps past it. The next argument is taken whatever it looks like, even if it begins with
        // a dash. Call it once per option, since each call consumes one argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "mkmodel: %s needs a value\n", a.c_str());
                exit(1);
            }
            return argv[++i];
        };
        bool matched = false;
        for (const auto& k : key_options) {
            if (a == k.option) {
                // Settings hold JSON text: "--layers 4" is stored as 4 and read back as a number,
                // while "--param-type f16" gets quotes here and so stays a string.
                std::string v = value();
                // Names of types and templates are strings.
                if (a == "--param-type" || a == "--quantize" || a == "--chat-template")
                    v = "\"" + v + "\"";
                // Settings keep their command-line order, shared with --set, and are applied in
                // that order. A later setting of the same key is therefore applied after an
                // earlier one.
                o.settings.push_back({k.key, v});
                matched = true;
            }
        }
        if (matched) continue;
        if (a == "--type") {
            o.type = value();
        } else if (a == "-o" || a == "--output") {
            output = value();
        } else if (a == "--set") {
            // The split is at the first equals sign, so "a=b=c" gives the key a and the value b=c.
            // An empty key is refused, but an empty value is passed on.
            const std::string kv = value();
            const size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) usage();
            o.settings.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
        } else if (a == "--seed") {
            // Base 0 lets the seed be written in decimal, in hexadecimal with 0x or in octal with
            // a leading 0, so 010 means 8.
            o.seed = strtoull(value().c_str(), nullptr, 0);
        } else if (a == "--scale") {
            o.scale = strtof(value().c_str(), nullptr);
        } else if (a == "--vocab") {
            o.vocab = value();
        } else if (a == "--no-embed-tokenizer") {
            o.embed_tokenizer = false;
        } else if (a == "--tokenizer-dir") {
            o.tokenizer_dir = value();
        } else if (a == "--script") {
            o.whisper_script = value();
        } else if (a == "--silent") {
            o.whisper_silent = true;
        } else if (a == "--drop") {
            // The names are only collected here; whether each exists in the model is found out
            // when the finished file is copied.
            drop.push_back(value());
        } else if (a == "--print-config") {
            print_config = true;
        } else {
            usage();
        }
    }
    // Printing the configuration writes no file, so only then may the output name be left out. The
    // type is needed in both cases, as the defaults depend on it.
    if (o.type.empty() || (output.empty() && !print_config)) usage();
    if (print_config) {
        std::string error;
        const std::string text = mkmodel_config_text(o, &error);
        // An empty text is the sign of failure, and the reason is then in error; a valid
        // configuration has at least its braces.
        if (text.empty()) {
            fprintf(stderr, "mkmodel: %s\n", error.c_str());
            return 1;
        }
        puts(text.c_str());
        return 0;
    }
    // With --drop the complete file is written beside and copied without.
    const std::string whole = drop.empty() ? output : output + ".whole";
    // Both steps return an empty string on success. The copy without the dropped tensors is made
    // only if the complete file was written, so its message cannot hide an earlier one.
    std::string error = mkmodel_write(o, whole.c_str());
    if (error.empty() && !drop.empty()) error = mkmodel_drop_tensors(whole.c_str(), output.c_str(), drop);
    // The intermediate file goes away whether or not the steps above succeeded. The result is
    // ignored because the file may not exist if writing failed early.
    if (!drop.empty()) remove(whole.c_str());
    if (!error.empty()) {
        fprintf(stderr, "mkmodel: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
