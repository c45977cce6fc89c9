# Logging and trace output set-up of the program's commands.
target_sources(velmora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/logging.cpp)
target_link_libraries(velmora_app PUBLIC velmora::common velmora::vision_pipeline)
list(APPEND VELMORA_APP_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/logging_test.cpp)
# The console colour tests put standard error on a pseudo-terminal (openpty).
list(APPEND VELMORA_APP_TEST_DEPS util)
