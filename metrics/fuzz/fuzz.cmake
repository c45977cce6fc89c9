# The trace reader over arbitrary bytes, with the stage timing and concurrency derived from what it
# read. Those sources use the standard library and header-only nlohmann_json only.
velmora_fuzz_target(pftrace_read
    SOURCES
        pftrace_read_fuzz.cpp
        ../src/pftrace.cpp
        ../src/timing.cpp
        ../src/occupancy.cpp
        ../src/stats.cpp)
