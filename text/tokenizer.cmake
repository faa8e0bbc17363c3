# String dictionary, vocabulary files and the tokenizers.
target_sources(text PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/string_dict.cpp)

zq_test(test_string_dict SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_string_dict.cpp LIBS text)
