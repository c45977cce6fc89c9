# The Studio validation workflow: the run driver of `validate`, offline re-validation and the run
# timing adapters.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/run_timing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ground_truth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/revalidate.cpp)
target_link_libraries(velmora_app PUBLIC velmora::validator velmora::metrics)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_timing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/validate_local_test.cpp)
