// Runs library discovery in a process of its own (the loader reads LD_LIBRARY_PATH at start-up)
// and prints what happened: "log: <message>" for each discovery event, then "path: <path>" or
// "error: <text>".
#include <cstdio>

#include "velmora/common/log_capture.hpp"
#include "velmora/tflite-binding/error.hpp"
#include "velmora/tflite-binding/loader.hpp"

int main() {
    using namespace velmora;
    log::ScopedCapture capture;
    auto library = tflite_binding::discover_tflite_library();
    for (const auto& e : capture->events()) {
        if (e.target == "velmora_tflite_sys::discovery" && e.level == log::Level::Debug) {
            std::printf("log: %s\n", e.message.value_or("").c_str());
        }
    }
    if (!library) {
        std::printf("error: %s\n", tflite_binding::TfliteError::library(library.error()).display().c_str());
        return 1;
    }
    std::printf("path: %s\n", library->path.value_or("").c_str());
    return 0;
}
