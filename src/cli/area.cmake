# Command line: the parser, the option definitions, the validate cross-option checks and the
# display helpers.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/checks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display.cpp)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/command_line_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/display_test.cpp)
