# Validation of a run: the during-run worker and sink, the evaluation tables, the console table and
# the metrics document.
include(${CMAKE_CURRENT_LIST_DIR}/worker.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/tables.cmake OPTIONAL)
