# webrtc: data channels host -> Chromium against Chromium -> Chromium.
if(TARGET lumora_browser_harness)
  add_executable(bench_webrtc ${CMAKE_CURRENT_LIST_DIR}/webrtc.cpp)
  target_link_libraries(bench_webrtc PRIVATE lumora_browser_harness lumora_warnings)
endif()
