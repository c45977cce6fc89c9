# The evaluation tables read by the program, the console metrics table and the metrics document.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/tables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metrics_file.cpp)
target_link_libraries(velmora_app PUBLIC velmora::validator velmora::metrics velmora::codec velmora::columnar)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/console_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/metrics_file_test.cpp)
# The payload's YAML and JSON forms are compared by python3-yaml and jq.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tests/metrics_file_test.cpp PROPERTIES COMPILE_DEFINITIONS
    "VELMORA_YAML_JSON_COMPARE=\"${CMAKE_CURRENT_LIST_DIR}/tests/yaml_json_compare.py\"")
if(VELMORA_BUILD_TESTS)
    # The image-header lookups open FIFOs and devices on purpose: in a program of their own, so that a
    # lookup that blocks fails on the time limit instead of stalling the run.
    add_executable(app_tables_tests ${CMAKE_CURRENT_LIST_DIR}/tests/tables_test.cpp)
    target_link_libraries(app_tables_tests PRIVATE velmora::app GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(app_tables_tests PRIVATE
        VELMORA_TABLE_IMAGES="${CMAKE_CURRENT_LIST_DIR}/tests/table_images.py")
    velmora_warnings(app_tables_tests)
    gtest_discover_tests(app_tables_tests
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS "app" TIMEOUT 120
        DISCOVERY_TIMEOUT 60)
endif()
