# The Studio validation workflow: the run driver of `validate`, offline re-validation, the run
# timing adapters, the Studio client of a run and its progress reports.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/run_timing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ground_truth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/studio_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/publish.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/revalidate.cpp)
target_link_libraries(velmora_app PUBLIC velmora::validator velmora::metrics velmora::client)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_timing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/studio_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/progress_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/validate_local_test.cpp)
# The stage tests talk to the client library's fake Studio.
set(velmora_fake_studio ${PROJECT_SOURCE_DIR}/client/tests/fake_studio/fake_studio.cpp)
list(APPEND VELMORA_APP_TESTS ${velmora_fake_studio} ${CMAKE_CURRENT_LIST_DIR}/tests/stages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/publish_test.cpp)
set_source_files_properties(${velmora_fake_studio} ${CMAKE_CURRENT_LIST_DIR}/tests/stages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/publish_test.cpp PROPERTIES
    INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/client/tests"
    COMPILE_DEFINITIONS "VELMORA_CLIENT_TEST_DIR=\"${PROJECT_SOURCE_DIR}/client/tests\"")
find_package(CURL REQUIRED)
list(APPEND VELMORA_APP_TEST_DEPS CURL::libcurl)
