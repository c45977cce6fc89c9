# The during-run validation worker and sink, and the Studio run's pipeline thread.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pipeline_thread.cpp)
target_link_libraries(velmora_app PUBLIC velmora::validator velmora::metrics velmora::vision_pipeline)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/worker_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/during_after_test.cpp)
# The during-and-after test reads the run's files back with DuckDB (node package of tests/interop).
find_program(VELMORA_APP_NODE node)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tests/during_after_test.cpp PROPERTIES COMPILE_DEFINITIONS
    "VELMORA_NODE=\"${VELMORA_APP_NODE}\";VELMORA_INTEROP_DIR=\"${PROJECT_SOURCE_DIR}/tests/interop\";VELMORA_PARQUET_QUERY=\"${PROJECT_SOURCE_DIR}/src/app/tests/parquet_query.mjs\"")
