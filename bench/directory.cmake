# directory: the family directory under many concurrent members (the prep tool fills a
# database and prints a signed "family/members" request for wrk).
if(TARGET lumora_directory_server)
  add_executable(bench_directory_prep ${CMAKE_CURRENT_LIST_DIR}/directory_prep.cpp)
  target_link_libraries(bench_directory_prep PRIVATE lumora_directory_server lumora_warnings)
endif()
