/*
 * Checks that sanitize_path_component turns outside text into one name. Leading directories are
 * dropped, a result that would be empty or ".." is rewritten, and the two checks after each case
 * require that no slash or NUL survives.
 */
#include "velmora/common/path_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(SanitizePathComponent, NamesFromOutsideStayInsideTheirDirectory) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  a/b/c.jpg \t", "c.jpg"},
        {"dir/", "dir"},
        {"../x", "x"},
        {"a/..", "a_.."},
        {"/", "_"},
        {"..", "unnamed"},
        {"", "unnamed"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/x", "x"},
        // NUL would end the path the C library sees.
        {"..\0x"s, ".._x"},
        {"\0"s, "_"},
        {"a\0/.."s, "a__.."},
        {"model v2\x01.onnx", "model v2\x01.onnx"},
    };
    for (const Case& c : cases) {
        const std::string got = sanitize_path_component(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_EQ(got.find('\0'), std::string::npos);
        EXPECT_EQ(got.find('/'), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora
