# Privilege context of a run and the hand-back of its output tree.
target_sources(velmora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/privilege.cpp)
target_link_libraries(velmora_app PUBLIC velmora::common)
list(APPEND VELMORA_APP_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/privilege_test.cpp)
