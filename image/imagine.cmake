# The image program: image files, the diffusion model with its CLIP text
# encoder, the DDIM sampler and zq_imagine itself.
find_package(JPEG REQUIRED)

add_library(image_files STATIC ${CMAKE_CURRENT_LIST_DIR}/image_files.cpp)
target_include_directories(image_files PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(image_files PUBLIC support wz JPEG::JPEG)

zq_test(image_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_image_files.cpp
        LIBS image_files)
zq_fuzz(image_files_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_image_files.cpp
        LIBS image_files SECONDS 15)

if(TARGET image)
  add_library(sd STATIC ${CMAKE_CURRENT_LIST_DIR}/sd.cpp ${CMAKE_CURRENT_LIST_DIR}/sd_sampler.cpp)
  target_include_directories(sd PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(sd PUBLIC image text support wz)

  add_library(imagine_program STATIC ${CMAKE_CURRENT_LIST_DIR}/zq_imagine.cpp)
  target_link_libraries(imagine_program PUBLIC sd image_files cmdopt text support wz)
  add_executable(zq_imagine ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(zq_imagine PRIVATE imagine_program)
endif()

if(TARGET sd AND ZQ_TESTS)
  zq_test(sd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_sd.cpp LIBS sd model_maker)
  add_dependencies(sd_test wzrecast)
  zq_test(sd_reference_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_sd_reference.cpp
          LIBS sd model_maker LABELS slow)
endif()

if(TARGET zq_imagine AND ZQ_TESTS)
  zq_test(zq_imagine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_zq_imagine.cpp
          LIBS imagine_program model_maker)
  add_dependencies(zq_imagine_test zq_imagine)
endif()

# The released sizes: slow (the networks' zero weights are multiplied all the same).
if(TARGET zq_imagine AND ZQ_TESTS)
  zq_test(zq_imagine_full_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_zq_imagine_full.cpp
          LIBS image_files model_maker LABELS slow)
  add_dependencies(zq_imagine_full_test zq_imagine)
endif()
