# Helper routines shared by the command handlers.
find_package(nlohmann_json 3.11 REQUIRED)
target_sources(velmora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/helpers.cpp)
target_link_libraries(velmora_app PUBLIC velmora::common velmora::metrics nlohmann_json::nlohmann_json)
list(APPEND VELMORA_APP_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/helpers_test.cpp)
