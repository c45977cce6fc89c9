/*
 * Checks the text forms of TensorError and the errno helpers behind them. Each error kind is built
 * through its factory and compared with an expected display string and debug string. Pretty debug
 * output is checked to put every field on its own indented line with trailing commas, while
 * field-less kinds stay on one line. errno names are compared with the C library's strerrorname_np
 * over a fixed range, and common errno values are checked against the IO error kind they map to.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "velmora/tensor/error.hpp"

namespace velmora::tensor {
namespace {

TEST(TensorErrorTest, DisplayAndDebugTexts) {
    struct Case {
        TensorError error;
        std::string display;
        std::string debug;
    };
    // Only the first three kinds have a display text that differs from their debug text; every
    // later kind renders the same in both.
    const Case cases[] = {
        {TensorError::insufficient_capacity(4096, 1024), "insufficient tensor capacity: need 4096 bytes, have 1024",
         "InsufficientCapacity { needed: 4096, capacity: 1024 }"},
        {TensorError::batch_index_out_of_bounds(3, 2), "batch index 3 out of bounds for batch size 2",
         "BatchIndexOutOfBounds { index: 3, batch: 2 }"},
        {TensorError::region_out_of_bounds({600, 0, 100, 10}, 640, 480),
         "region Region { x: 600, y: 0, width: 100, height: 10 } out of bounds for 640x480 frame",
         "RegionOutOfBounds { region: Region { x: 600, y: 0, width: 100, height: 10 }, bounds: (640, 480) }"},
        {TensorError::invalid_size(0), "InvalidSize(0)", "InvalidSize(0)"},
        {TensorError::not_implemented("MemTensor does not support clone_fd"),
         "NotImplemented(\"MemTensor does not support clone_fd\")",
         "NotImplemented(\"MemTensor does not support clone_fd\")"},
        {TensorError::unknown_device_type(8, 1), "UnknownDeviceType(8, 1)", "UnknownDeviceType(8, 1)"},
        {TensorError::pbo_disconnected(), "PboDisconnected", "PboDisconnected"},
        {TensorError::pbo_mapped(), "PboMapped", "PboMapped"},
        {TensorError::nix(0), "NixError(UnknownErrno)", "NixError(UnknownErrno)"},
        {TensorError::nix(EINVAL), "NixError(EINVAL)", "NixError(EINVAL)"},
        {TensorError::nd_array(NdArrayErrorKind::IncompatibleShape),
         "NdArrayError(ShapeError/IncompatibleShape: incompatible shapes)",
         "NdArrayError(ShapeError/IncompatibleShape: incompatible shapes)"},
        {TensorError::nd_array(NdArrayErrorKind::Overflow), "NdArrayError(ShapeError/Overflow: arithmetic overflow)",
         "NdArrayError(ShapeError/Overflow: arithmetic overflow)"},
        // Quotes, backslashes and control characters are escaped; the dash and other non-ASCII text are not.
        {TensorError::invalid_argument("say \"hi\"\\ — \n\t\x01"), "InvalidArgument(\"say \\\"hi\\\"\\\\ — \\n\\t\\u{1}\")",
         "InvalidArgument(\"say \\\"hi\\\"\\\\ — \\n\\t\\u{1}\")"},
        {TensorError::quantization_invalid("scale.len", ">= 1", "0"),
         "QuantizationInvalid { field: \"scale.len\", expected: \">= 1\", got: \"0\" }",
         "QuantizationInvalid { field: \"scale.len\", expected: \">= 1\", got: \"0\" }"},
        {TensorError::io(IoError::os(ENOENT)), "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })",
         "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
        {TensorError::io(IoError::simple(IoErrorKind::NotFound)), "IoError(Kind(NotFound))", "IoError(Kind(NotFound))"},
        {TensorError::io(IoError::simple_message(IoErrorKind::InvalidInput, "bad")),
         "IoError(Error { kind: InvalidInput, message: \"bad\" })", "IoError(Error { kind: InvalidInput, message: \"bad\" })"},
        {TensorError::io(IoError::custom(IoErrorKind::Other, "Boom(1)")), "IoError(Custom { kind: Other, error: Boom(1) })",
         "IoError(Custom { kind: Other, error: Boom(1) })"},
    };
    // The debug text is used as the trace so a failing case names itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(TensorErrorTest, PrettyDebugPutsEachFieldOnItsOwnLine) {
    // With pretty set, named fields go one per line at a four-space indent, and every field line,
    // including the last, ends with a comma.
    EXPECT_EQ(TensorError::insufficient_capacity(4096, 1024).debug(true),
              "InsufficientCapacity {\n    needed: 4096,\n    capacity: 1024,\n}");
    // Tuple-style kinds follow the same rule with parentheses in place of braces.
    EXPECT_EQ(TensorError::invalid_size(7).debug(true), "InvalidSize(\n    7,\n)");
    EXPECT_EQ(TensorError::unknown_device_type(8, 1).debug(true), "UnknownDeviceType(\n    8,\n    1,\n)");
    // A kind with no fields prints only its name, even when pretty.
    EXPECT_EQ(TensorError::pbo_mapped().debug(true), "PboMapped");
    // Each level of nesting indents four more spaces, and nested closers keep their trailing
    // comma.
    EXPECT_EQ(TensorError::region_out_of_bounds({1, 2, 3, 4}, 640, 480).debug(true),
              "RegionOutOfBounds {\n"
              "    region: Region {\n"
              "        x: 1,\n"
              "        y: 2,\n"
              "        width: 3,\n"
              "        height: 4,\n"
              "    },\n"
              "    bounds: (\n"
              "        640,\n"
              "        480,\n"
              "    ),\n"
              "}");
    // The Os record is printed as the single tuple field of IoError.
    EXPECT_EQ(TensorError::io(IoError::os(ENOENT)).debug(true),
              "IoError(\n"
              "    Os {\n"
              "        code: 2,\n"
              "        kind: NotFound,\n"
              "        message: \"No such file or directory\",\n"
              "    },\n"
              ")");
}

TEST(TensorErrorTest, ErrnoNamesAgreeWithTheCLibrary) {
    // Within 1 to 133 the helper must return exactly the name strerrorname_np gives, a GNU
    // extension, or UnknownErrno wherever the library returns null.
    for (int code = 1; code <= 133; ++code) {
        const char* expected = strerrorname_np(code);
        SCOPED_TRACE(code);
        EXPECT_EQ(errno_name(code), expected ? std::string_view(expected) : std::string_view("UnknownErrno"));
    }
    // Zero, negatives, values past 133 and the two unnamed numbers 41 and 58 inside the range must
    // all report UnknownErrno.
    for (int code : {0, -1, 41, 58, 134, 200, 4096}) EXPECT_EQ(errno_name(code), "UnknownErrno") << code;
    // These numbers are shared with alias names, and the expected name is the one listed here.
    EXPECT_EQ(errno_name(11), "EAGAIN");
    EXPECT_EQ(errno_name(35), "EDEADLK");
    EXPECT_EQ(errno_name(95), "EOPNOTSUPP");
}

TEST(TensorErrorTest, IoErrorKindsOfCommonNumbers) {
    struct Case {
        int code;
        std::string_view kind;
    };
    // Both EACCES and EPERM map to PermissionDenied, while a number without a specific kind, such
    // as EMFILE, falls back to Uncategorized.
    for (const Case c : {Case{ENOENT, "NotFound"}, Case{EACCES, "PermissionDenied"}, Case{EPERM, "PermissionDenied"},
                         Case{EEXIST, "AlreadyExists"}, Case{EAGAIN, "WouldBlock"}, Case{EINVAL, "InvalidInput"},
                         Case{ENOMEM, "OutOfMemory"}, Case{EMFILE, "Uncategorized"}}) {
        EXPECT_EQ(io_error_kind_name(io_error_kind_of(c.code)), c.kind) << c.code;
    }
}

}  // namespace
}  // namespace velmora::tensor
