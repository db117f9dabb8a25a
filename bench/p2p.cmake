# p2p-direct: one QUIC stream over loopback against TCP + GnuTLS TLS 1.3.
pkg_check_modules(BENCH_P2P_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
add_executable(bench_p2p_direct ${CMAKE_CURRENT_LIST_DIR}/p2p_direct.cpp)
target_link_libraries(bench_p2p_direct PRIVATE lumora_p2p PkgConfig::BENCH_P2P_GNUTLS
                      lumora_warnings)
