# toolbox (buffers, strings, UTF-8), json (reader, printer, typed readers),
# sysutil (files, clock, seeds, outside programs, binary helpers)
target_sources(support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/toolbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysutil.cpp)
