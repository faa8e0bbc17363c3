# libwz core: tensors, views, element types, copies, shape and element-wise
# operations, parameter lists and files, selection, random numbers, threads.
target_sources(wz PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/isa.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_core.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_types.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_shape.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_eltwise.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_select.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_param.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_grad.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_optim.cpp)

# Checked mode (leak reports, double-free and use-after-free assertions) is
# on by default wherever tests are built.
if(ZQ_TESTS OR ZQ_SANITIZE)
  target_compile_definitions(wz PRIVATE WZ_CHECKED_DEFAULT=2)
endif()
find_package(Threads REQUIRED)
target_link_libraries(wz PUBLIC Threads::Threads)

zq_test(wz_core_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/isa_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wz_core_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wz_types_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wz_ops_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wz_param_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wz_select_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wz_example_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wz_format_test.cpp
  LIBS wz LABELS kernels)
zq_fuzz(wz_param_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/wz_param_fuzz.cpp LIBS wz SECONDS 20)
zq_test(test_grad SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_grad.cpp LIBS wz LABELS kernels)
