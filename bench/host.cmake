# guest-read and guest-many: the guest protocol's host and guests in separate processes.
add_executable(bench_host ${CMAKE_CURRENT_LIST_DIR}/host.cpp)
target_link_libraries(bench_host PRIVATE lumora_host lumora_warnings)
