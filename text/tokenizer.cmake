# String dictionary, vocabulary files and the tokenizers.
target_sources(text PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/string_dict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpt2_tokenizer.cpp)

zq_test(test_string_dict SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_string_dict.cpp LIBS text)
zq_test(test_gpt2_tokenizer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_gpt2_tokenizer.cpp LIBS text)
zq_test(test_gpt2_tokenizer_ref SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_gpt2_tokenizer_ref.cpp LIBS text)

zq_fuzz(fuzz_tokenizer_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_tokenizer_load.cpp LIBS text SECONDS 20)
zq_fuzz(fuzz_tokenizer_encode SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_tokenizer_encode.cpp LIBS text SECONDS 20)
