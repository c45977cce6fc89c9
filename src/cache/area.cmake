# The per-user cache directory and the output-directory helper of publish.
target_sources(velmora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cache.cpp)
target_link_libraries(velmora_app PUBLIC velmora::common velmora::vision_pipeline)
list(APPEND VELMORA_APP_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/cache_test.cpp)
