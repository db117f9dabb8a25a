# p2p-relay: datagrams and one QUIC stream through a relay on loopback.
if(TARGET lumora_relay_testing)
  add_executable(bench_p2p_relay ${CMAKE_CURRENT_LIST_DIR}/p2p_relay.cpp)
  target_link_libraries(bench_p2p_relay PRIVATE lumora_p2p lumora_relay_testing lumora_warnings)
endif()
