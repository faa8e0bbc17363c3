# Matrix products and the quantized formats (bf8, bf4, bf3, bf8l).
# The kernel files are compiled once per instruction set; the library picks
# one table at run time from CPUID and XGETBV.
target_sources(wz PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/quant.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quant_avx2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quant_avx512.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/matmul.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/matmul_driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernels_avx2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernels_avx512.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernels_avx512bf16.cpp)

# GCC 12's _mm512_cvtph_ps passes an undefined vector that -Wmaybe-uninitialized reports.
set(_wzmm_kernel_opts -ffp-contract=fast -Wno-psabi)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND _wzmm_kernel_opts -Wno-maybe-uninitialized)
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/kernels_avx2.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;${_wzmm_kernel_opts}")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/kernels_avx512.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;${_wzmm_kernel_opts}")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/kernels_avx512bf16.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mavx512bf16;-mavx512vnni;${_wzmm_kernel_opts}")

# The quantizers must round as the scalar code does: no fused multiply-add.
set(_wzq_kernel_opts -ffp-contract=off -Wno-psabi)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND _wzq_kernel_opts -Wno-maybe-uninitialized)
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/quant_avx2.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2;-mf16c;${_wzq_kernel_opts}")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/quant_avx512.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2;-mf16c;-mavx512f;-mavx512dq;${_wzq_kernel_opts}")

zq_test(test_quant SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_quant.cpp LIBS wz LABELS kernels)
zq_test(test_matmul SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_matmul.cpp LIBS wz LABELS kernels)
zq_test(test_matmul_kernels SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_matmul_kernels.cpp LIBS wz LABELS kernels)
