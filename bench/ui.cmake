# ui: the page in the program's window, from exec to its first snapshot, and its poll cost.
add_executable(bench_ui ${CMAKE_CURRENT_LIST_DIR}/ui.cpp)
target_link_libraries(bench_ui PRIVATE lumora_desktop lumora_warnings)
