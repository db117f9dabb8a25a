# The family client: its state and files, and the directory service client.
set(LUMORA_FAMILY_CLIENT_SOURCES src/family.cpp src/family_directory.cpp)
add_library(lumora_family_client ${LUMORA_FAMILY_CLIENT_SOURCES})
target_include_directories(lumora_family_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# The engine's modules; one target for all of them where the tree has it.
if(TARGET lumora_engine)
  target_link_libraries(lumora_family_client PUBLIC lumora_engine)
else()
  target_link_libraries(lumora_family_client PUBLIC lumora_registry lumora_guest lumora_chat
                        lumora_family)
endif()
target_link_libraries(lumora_family_client PUBLIC lumora_http lumora_p2p lumora_core
                      PRIVATE lumora_warnings)
target_link_libraries(lumora_family_client PUBLIC lumora_i18n)

if(LUMORA_TESTS)
  file(GLOB LUMORA_FAMILY_CLIENT_TESTS CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/family_*test.cpp)
  foreach(t ${LUMORA_FAMILY_CLIENT_TESTS})
    get_filename_component(tn ${t} NAME_WE)
    lumora_test(desktop_${tn} unit SOURCES ${t}
                LIBS lumora_family_client lumora_http_testing lumora_engine_testing)
  endforeach()
endif()
