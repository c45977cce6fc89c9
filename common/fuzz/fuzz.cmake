# The VELMORA_LOG directive parser takes text from the environment.
velmora_fuzz_target(log_filter SOURCES log_filter_fuzz.cpp)
# Environment values: UTF-8 validation, white-space trimming and unsigned decimal parsing.
velmora_fuzz_target(text_number SOURCES text_number_fuzz.cpp)
