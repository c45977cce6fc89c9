#pragma once

// What a screen asks the application to do.

#include <string>
#include <variant>

#include "tui/launch.hpp"

namespace velmora::tui {

struct AppAction {
    struct OpenModel {
        std::string path;
    };
    struct LaunchLocal {
        LaunchRequest request;
    };
    std::variant<OpenModel, LaunchLocal> value;
};

}  // namespace velmora::tui
