# Program entry, command dispatch, the run preparations and the headless benchmark launch.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_prep.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stop_signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/seams.cpp)
target_link_libraries(velmora_app PUBLIC velmora::vision_pipeline)
list(APPEND VELMORA_APP_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_prep_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/bench_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/end_to_end_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/cli_inputs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/warmup_skip_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/input_bounds_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/odd_pictures_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_ending_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/non_finite_test.cpp
)
# The odd pictures are made at test time by a script beside the test.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tests/odd_pictures_test.cpp PROPERTIES
    COMPILE_DEFINITIONS VELMORA_ODD_PICTURES="${CMAKE_CURRENT_LIST_DIR}/tests/odd_pictures.py")
# The run-ending tests read predictions.parquet with DuckDB (node package of tests/interop).
find_program(VELMORA_APP_NODE node)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tests/run_ending_test.cpp PROPERTIES COMPILE_DEFINITIONS
    "VELMORA_NODE=\"${VELMORA_APP_NODE}\";VELMORA_INTEROP_DIR=\"${PROJECT_SOURCE_DIR}/tests/interop\";VELMORA_PARQUET_QUERY=\"${CMAKE_CURRENT_LIST_DIR}/tests/parquet_query.mjs\"")
# The non-finite test makes its model with a script beside it and reads the table with DuckDB.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tests/non_finite_test.cpp PROPERTIES COMPILE_DEFINITIONS
    "VELMORA_NODE=\"${VELMORA_APP_NODE}\";VELMORA_INTEROP_DIR=\"${PROJECT_SOURCE_DIR}/tests/interop\";VELMORA_INF_MODEL=\"${CMAKE_CURRENT_LIST_DIR}/tests/inf_model.py\";VELMORA_PARQUET_QUERY=\"${CMAKE_CURRENT_LIST_DIR}/tests/parquet_query.mjs\"")
