# Generation: parameters and states, the generation step with prefill and
# sampling, beam search with the Whisper rules, the prefix cache.
target_sources(engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/generation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generation_step.cpp
  ${CMAKE_CURRENT_LIST_DIR}/beam_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prefix_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speculative.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aux_eval.cpp)

zq_test(test_generation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_generation.cpp
  LIBS model_maker gguf2wz_lib engine text support wz)

zq_test(test_sampling
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_sampling.cpp
  LIBS model_maker engine text support wz)

zq_test(test_beam_search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_beam_search.cpp
  LIBS model_maker engine text support wz LABELS kernels)

# Many thousands of draws: slow under the sanitizers.
zq_test(test_sampling_stats
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_sampling_stats.cpp
  LIBS model_maker engine text support wz
  LABELS slow)

zq_test(test_generation_prefix
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_generation_prefix.cpp
  LIBS model_maker engine text support wz)

# Speculative sampling with draft models, the auxiliary evaluations.
zq_test(test_speculative
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_speculative.cpp
  LIBS model_maker gguf2wz_lib engine text support wz)

# Thousands of speculative steps: slow under the sanitizers.
zq_test(test_speculative_stats
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_speculative_stats.cpp
  LIBS model_maker engine text support wz
  LABELS slow)

zq_test(test_aux_eval
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_aux_eval.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_reference.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_test_util.cpp
  LIBS model_maker engine text support wz)

# Training through the loss: LoRA gradients, adapter files, a real model.
zq_test(test_train
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_train.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_reference.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_test_util.cpp
  LIBS model_maker gguf2wz_lib engine text support wz)
