# Generation grammar: compiler, printer, matcher and sampling filter.
target_sources(engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/grammar.cpp)
