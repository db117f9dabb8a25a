add_executable(bench_snapshot ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp)
target_link_libraries(bench_snapshot PRIVATE lumora_desktop lumora_warnings)
