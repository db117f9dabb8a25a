add_executable(bench_blake3 ${CMAKE_CURRENT_LIST_DIR}/blake3.cpp)
target_link_libraries(bench_blake3 PRIVATE lumora_blake3 lumora_core lumora_warnings)
