# Evaluation: layer stacks, matrix products with LoRA, MLP and experts, the
# engine context with model handles and the LoRA cache, LoRA adapter files.
target_sources(engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transformer_eval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transformer_matmul.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lora.cpp)

zq_test(engine_eval_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_eval.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_reference.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_test_util.cpp
  LIBS model_maker engine text support wz LABELS kernels)

zq_test(engine_lora_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_lora.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_test_util.cpp
  LIBS model_maker engine text support wz)

zq_test(engine_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_engine_context.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_test_util.cpp
  LIBS model_maker engine text support wz)

# Against node-llama-cpp (installed from npm into the build folder on first
# use): once, in the optimised build.
zq_test(engine_eval_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_eval_peer.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/gguf_writer.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/peer_engine.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_test_util.cpp
  LIBS model_maker gguf2wz_lib engine text support wz
  LABELS slow)

zq_fuzz(engine_lora_load_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/lora_load_fuzz.cpp
  LIBS model_maker engine text support wz
  SECONDS 20)
