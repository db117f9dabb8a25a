add_executable(bench_codec ${CMAKE_CURRENT_LIST_DIR}/codec.cpp)
target_link_libraries(bench_codec PRIVATE lumora_proto_codec lumora_warnings)
