# The model: configuration, layer-stack parameters, file loading, stream caches.
target_sources(engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transformer_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transformer_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transformer_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_cache.cpp)

zq_test(engine_model_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transformer_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/transformer_params_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/transformer_load_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/stream_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/real_model_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/model_reference.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/model_reference_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/eval_reference_test.cpp
  LIBS model_maker gguf2wz_lib engine text support wz)

zq_fuzz(engine_model_load_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/model_load_fuzz.cpp
  LIBS model_maker engine text support wz
  SECONDS 20 TIMEOUT 30)
