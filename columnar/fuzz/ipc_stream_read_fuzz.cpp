// libFuzzer target: read_ipc_stream_buffer over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The name "input" makes read errors display as "input: ...", the only failure form check
    // accepts without aborting.
    velmora::columnar::fuzzing::check(velmora::columnar::read_ipc_stream_buffer(std::span(data, size), "input"));
    return 0;
}
