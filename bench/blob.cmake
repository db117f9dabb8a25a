# blob-import and blob-fetch: the blob store's import hashing and transfer between nodes.
add_executable(bench_blob ${CMAKE_CURRENT_LIST_DIR}/blob.cpp)
target_link_libraries(bench_blob PRIVATE lumora_blobstore lumora_warnings)
