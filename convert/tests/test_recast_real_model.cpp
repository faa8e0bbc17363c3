// The real trained stories model through the whole tool chain: imported from
// its GGUF file, quantized by wzrecast, loaded and decoded greedily.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_context.h"
#include "generation.h"
#include "gpt2_tokenizer.h"

namespace fs = std::filesystem;

namespace {

// The trailing slash lets a program name be appended directly to form a command.
const std::string BIN = std::string(ZQ_BINARY_DIR) + "/bin/";

// Greedy text from the begin-of-text token.
std::string greedy_story(const std::string &model, int n_tokens)
{
    engine_context *ctx = engine_context_create(2, 0);
    completion_model *h = completion_model_load(ctx, model.c_str());
    const text_tokenizer *tok = h->tokenizer;
    generation_params p;
    generation_params_init(&p);
    // Temperature 0 makes the decoding greedy, so the text can be compared with a fixed sentence.
    p.temperature = 0;
    p.max_new_tokens = n_tokens;
    const int32_t prompt[] = {tok->bos_id};
    generation_state *st = generation_state_create(h, prompt, 1, &p);
    std::string text;
    for (;;) {
        // The list is rebuilt for each step, while st carries the progress from one step to the
        // next.
        list_link run;
        list_init(&run);
        generation_list_insert(&run, st);
        generation_step(h, &run);
        // Both conditions are needed: a step may set finish and still deliver tokens, which are
        // appended before the next pass ends the loop.
        if (st->n_new_tokens == 0 && st->finish != 0)
            break;
        for (int i = 0; i < st->n_new_tokens; i++) {
            const char *b;
            int len = tokenizer_get_token(tok, &b, st->new_tokens[i]);
            // The length is passed along, so the bytes need no terminating zero.
            text.append(b, len);
        }
    }
    // Freed in the reverse order of creation, as the state belongs to the model and the model to
    // the context.
    generation_state_free(st);
    completion_model_free(h);
    engine_context_free(ctx);
    return text;
}

TEST(recast_real_model, Bf8KeepsTheFirstSentenceOfTheStory)
{
    const std::string gguf = std::string(ZQ_SHARED_DATA) + "/models/stories260K.gguf";
    if (access(gguf.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the shared stories model is absent: " << gguf;
    // The process id keeps simultaneous runs apart.
    fs::path dir = fs::temp_directory_path() / ("recast_real_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string f32 = (dir / "stories.wzm").string();
    const std::string bf8 = (dir / "stories-bf8.wzm").string();
    ASSERT_EQ(system((BIN + "gguf2wz " + gguf + " " + f32 + " > /dev/null").c_str()), 0);
    // Quantizes the file the previous command wrote, so the order matters.
    ASSERT_EQ(system((BIN + "wzrecast -q bf8 " + f32 + " " + bf8 + " > /dev/null").c_str()), 0);

    const std::string opening = " Once upon a time, there was a little girl named Lily.";
    std::string a = greedy_story(f32, 40);
    // Searching backwards from position 0 is a prefix test. Text after the sentence is left
    // unchecked, since quantization may change later tokens.
    EXPECT_EQ(a.rfind(opening, 0), 0u) << a;
    std::string b = greedy_story(bf8, 40);
    EXPECT_EQ(b.rfind(opening, 0), 0u) << b;
    fs::remove_all(dir);
}

} // namespace
