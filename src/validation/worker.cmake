# The during-run validation worker and sink, and the Studio run's pipeline thread.
if(TARGET velmora::validator)
    target_sources(velmora_app PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pipeline_thread.cpp)
    target_link_libraries(velmora_app PUBLIC velmora::validator velmora::metrics velmora::vision_pipeline)
    list(APPEND VELMORA_APP_TESTS
        ${CMAKE_CURRENT_LIST_DIR}/tests/worker_test.cpp)
endif()
