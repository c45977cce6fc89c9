# The report and system-info commands: trace report, metrics summary, host description.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/report_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/progress.cpp)
target_link_libraries(velmora_app PUBLIC velmora::metrics velmora::vision_pipeline)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/progress_test.cpp)
