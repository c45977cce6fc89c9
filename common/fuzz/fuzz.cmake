# The VELMORA_LOG directive parser takes text from the environment.
velmora_fuzz_target(log_filter SOURCES log_filter_fuzz.cpp)
