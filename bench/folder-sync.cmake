# folder-sync: a member's folder downloaded through family_download, against rsync over ssh.
if(TARGET lumora_desktop AND TARGET lumora_relay_testing)
  add_executable(bench_folder_sync ${CMAKE_CURRENT_LIST_DIR}/folder_sync.cpp)
  target_link_libraries(bench_folder_sync PRIVATE lumora_desktop lumora_relay_testing
                        lumora_warnings)
endif()
