# libwz core: tensors, views, element types, copies, shape and element-wise
# operations, parameter lists and files, selection, random numbers, threads.
target_sources(wz PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_core.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wz_types.cpp)

# Checked mode (leak reports, double-free and use-after-free assertions) is
# on by default wherever tests are built.
if(ZQ_TESTS OR ZQ_SANITIZE)
  target_compile_definitions(wz PRIVATE WZ_CHECKED_DEFAULT=2)
endif()
find_package(Threads REQUIRED)
target_link_libraries(wz PUBLIC Threads::Threads)
