# p2p-conns: memory of idle connections and connection set-up time, direct and relayed.
if(TARGET lumora_relay_testing)
  add_executable(bench_p2p_conns ${CMAKE_CURRENT_LIST_DIR}/p2p_conns.cpp)
  target_link_libraries(bench_p2p_conns PRIVATE lumora_p2p lumora_relay_testing lumora_warnings)
endif()
