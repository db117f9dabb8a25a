add_executable(bench_update_verify ${CMAKE_CURRENT_LIST_DIR}/update_verify.cpp)
target_link_libraries(bench_update_verify PRIVATE lumora_shell_update_signature lumora_warnings)
# Only what the check uses is loaded, so the process start costs what minisign's does.
target_link_options(bench_update_verify PRIVATE -Wl,--as-needed)
