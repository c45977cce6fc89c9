# Program entry, command dispatch and the run preparations.
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_command.cpp)
