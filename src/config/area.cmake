# Configuration file (TOML, read with toml++ header-only).
target_sources(velmora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/profiler_config.cpp)
list(APPEND VELMORA_APP_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/profiler_config_test.cpp)
