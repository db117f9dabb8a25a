# chat-burst: a guest read from the program's node while a member's messages arrive.
add_executable(bench_chat_burst ${CMAKE_CURRENT_LIST_DIR}/chat_burst.cpp)
target_link_libraries(bench_chat_burst PRIVATE lumora_node lumora_chat lumora_warnings)
