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
if(VELMORA_BUILD_TESTS AND TARGET trace_probe)
    # The program's report checked with protoc, jq and python3-yaml.
    add_test(NAME app_report_interop
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tests/report_interop_test.py
                $<TARGET_FILE:velmora-profiler> $<TARGET_FILE:trace_probe>
                ${PROJECT_SOURCE_DIR}/vision-pipeline/tests/trace/perfetto_trace.proto
                ${PROJECT_SOURCE_DIR}/metrics/tests/interop)
    set_tests_properties(app_report_interop PROPERTIES LABELS "app;interop")
endif()
