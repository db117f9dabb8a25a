# strangers: what peers without an invitation, a Retry-answering flood and one greedy guest
# make a host hold. Makes real client Initials with ngtcp2 and GnuTLS, as an attacker would.
pkg_check_modules(BENCH_STRANGERS_QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls
                  gnutls)
add_executable(bench_strangers ${CMAKE_CURRENT_LIST_DIR}/strangers.cpp)
target_link_libraries(bench_strangers PRIVATE lumora_host PkgConfig::BENCH_STRANGERS_QUIC
                      lumora_warnings)
