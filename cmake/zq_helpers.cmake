# zq_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; every TEST becomes its own CTest test.
function(zq_test name)
  if(NOT ZQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ZQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZQ_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZQ_SHARED_DATA="${CMAKE_SOURCE_DIR}/../shared/data")
  # GCC 12 at -O3 takes a text put in front of a temporary string
  # ("k" + std::to_string(i), which inserts at 0) for a copy that may
  # overlap, inside the standard library's std::string (GCC bug 105651):
  # a false -Wrestrict that the tests' many such names and messages meet.
  # The programs and libraries are kept free of it in their code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  set(props TIMEOUT 600)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props})
endfunction()

# zq_fuzz(<name> SOURCES <files...> LIBS <targets...> [SECONDS <n>] [TIMEOUT <n>])
# A libFuzzer target, built only with ZQ_FUZZ; CTest runs it briefly. With
# TIMEOUT, an input that takes longer than that many seconds is a failure.
function(zq_fuzz name)
  if(NOT ZQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  set(timeout_option)
  if(F_TIMEOUT)
    set(timeout_option -timeout=${F_TIMEOUT})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=4096
                   -print_final_stats=1 ${timeout_option})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
