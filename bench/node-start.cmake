# node-start: the program's node start against the bare guest host, through a relay.
add_executable(bench_node_start ${CMAKE_CURRENT_LIST_DIR}/node_start.cpp)
target_link_libraries(bench_node_start PRIVATE lumora_desktop lumora_relay_testing lumora_warnings)
