# multi-source: a family download from three members with the serving one shut down midway.
if(TARGET lumora_relay_testing AND TARGET lumora_blobs)
  add_executable(bench_multi_source ${CMAKE_CURRENT_LIST_DIR}/multi_source.cpp)
  target_link_libraries(bench_multi_source PRIVATE lumora_blobs lumora_relay_testing
                        lumora_warnings)
endif()
