#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmora/decoder/config_reader.hpp"

namespace velmora::decoder::testing {

/// Parses test JSON text; a fixture that does not parse is a broken test.
inline Json json(std::string_view text) {
    auto value = parse_json_value(text);
    EXPECT_TRUE(value.has_value()) << "fixture does not parse: " << text << ": "
                                   << (value ? std::string() : value.error().message);
    return value ? *value : Json();
}

/// "ok" for a success, otherwise the error's message (JsonError) or display text (DecoderError).
template <class T>
std::string outcome(const std::expected<T, JsonError>& result) {
    return result ? "ok" : result.error().message;
}
template <class T>
std::string outcome(const std::expected<T, DecoderError>& result) {
    return result ? "ok" : result.error().display();
}

/// Runs a command and returns what it printed; fails the test when it exits non-zero.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command << " failed";
    return out;
}

}  // namespace velmora::decoder::testing
