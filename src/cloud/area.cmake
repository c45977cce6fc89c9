# The compute classes of cloud validation sessions.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/classes.cpp)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/classes_test.cpp)
