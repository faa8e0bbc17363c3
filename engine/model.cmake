# The model: configuration, layer-stack parameters, file loading, stream caches.
target_sources(engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transformer_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transformer_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transformer_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_cache.cpp)
