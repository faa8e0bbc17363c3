# Range coder and symbol coder, CRC-32, optimiser record, learning-rate
# schedule, run-log directories, bit writer and empty hooks.
target_sources(support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/arith.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sgd_opt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lr_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bit_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hooks.cpp)
# The symbol coder sums probabilities with libwz's vec_sum_f32: programs
# that use it link wz (every program does).
target_include_directories(support PRIVATE $<TARGET_PROPERTY:wz,INTERFACE_INCLUDE_DIRECTORIES>)

zq_test(crc32_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/crc32_test.cpp LIBS support)
zq_test(sgd_opt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sgd_opt_test.cpp LIBS support)
zq_test(lr_schedule_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lr_schedule_test.cpp LIBS support)
zq_test(run_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/run_log_test.cpp LIBS support)
zq_test(bit_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bit_writer_test.cpp LIBS support)
zq_test(arith_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/arith_test.cpp LIBS support wz)
