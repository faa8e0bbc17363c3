# Network operations: attention, normalisation, convolution, RWKV attention
# and the activations. The kernels form an object library of their own so
# their tests can run them on raw arrays.
add_library(wz_nn_kernels OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/nn_gemm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attention.cpp
  ${CMAKE_CURRENT_LIST_DIR}/norm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rwkv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/activation_kernels.cpp)
target_include_directories(wz_nn_kernels PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_sources(wz PRIVATE $<TARGET_OBJECTS:wz_nn_kernels>)

zq_test(test_nn_kernels SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_nn_kernels.cpp
        LIBS wz LABELS kernels)
target_include_directories(test_nn_kernels PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# Entry points (wz_fused_attention, norms, convolutions, activations, ...).
target_sources(wz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nn_ops.cpp)
zq_test(test_nn_ops SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_nn_ops.cpp LIBS wz LABELS kernels)
