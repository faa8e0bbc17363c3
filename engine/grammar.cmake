# Generation grammar: compiler, printer, matcher and sampling filter.
target_sources(engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/grammar.cpp)

zq_test(test_grammar
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_grammar.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/test_grammar_match.cpp
  LIBS engine text support)

zq_fuzz(fuzz_grammar SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_grammar.cpp LIBS engine text support SECONDS 20)
