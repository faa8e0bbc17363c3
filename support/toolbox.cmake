# toolbox (buffers, strings, UTF-8), json (reader, printer, typed readers),
# sysutil (files, clock, seeds, outside programs, binary helpers),
# output_file (outputs written whole)
target_sources(support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/toolbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysutil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_file.cpp)

zq_test(toolbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/toolbox_test.cpp LIBS support)
zq_test(utf8_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/utf8_test.cpp LIBS support)
zq_test(json_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/json_test.cpp LIBS support)
zq_test(sysutil_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sysutil_test.cpp LIBS support)
zq_test(output_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/output_file_test.cpp LIBS support)
zq_fuzz(json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/json_fuzz.cpp LIBS support SECONDS 20)

# The failing allocation function the program tests preload; not with the
# sanitizers, whose allocator must come first.
if(ZQ_TESTS AND NOT ZQ_SANITIZE)
  add_library(zq_new_fails MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/new_fails.cpp)
endif()
