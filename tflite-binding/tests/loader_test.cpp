/*
 * Unit tests for the loader layer. They cover status-code conversion, error display texts, dlopen
 * and dlsym error kinds, and the API function table with its missing entries. They also cover the
 * all-or-nothing symbol groups, library path resolution and the order of versioned library names.
 * Library-dependent cases run against the fake_tflite libraries and delegates. The display texts
 * checked here are the ones other tests match by prefix.
 */
#include "velmora/tflite-binding/loader.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/tflite-binding/error.hpp"

namespace velmora::tflite_binding {
namespace {

TEST(TfliteStatus, ConversionAndTexts) {
    struct Case {
        int code;
        std::optional<TfliteStatus> status;
        const char* text;
    };
    // Code 0 maps to no error; any unlisted code, such as -1 or 12, falls back to RuntimeError.
    const Case cases[] = {
        {0, std::nullopt, ""},
        {1, TfliteStatus::RuntimeError, "runtime error"},
        {-1, TfliteStatus::RuntimeError, "runtime error"},
        {12, TfliteStatus::RuntimeError, "runtime error"},
        {2, TfliteStatus::DelegateError, "delegate error"},
        {7, TfliteStatus::UnresolvedOps, "unresolved ops"},
        {9, TfliteStatus::OutputShapeNotKnown, "output shape not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(convert_status(c.code), c.status);
        if (c.status) {
            EXPECT_EQ(tflite_status_message(*c.status), c.text);
        }
    }
}

TEST(TfliteError, DisplayForms) {
    EXPECT_EQ(TfliteError::status(TfliteStatus::RuntimeError, "TfLiteInterpreterInvoke").display(),
              "TFLite status: runtime error (TfLiteInterpreterInvoke)");
    EXPECT_EQ(TfliteError::null_pointer("TfLiteInterpreterCreate returned null").display(),
              "null pointer from C API (TfLiteInterpreterCreate returned null)");
    EXPECT_EQ(TfliteError::invalid_argument("x").display(), "invalid argument: x");
    // Each error kind prefixes its own category, and a load error adds the DynamicLoadError text
    // after "library loading error: ".
    EXPECT_EQ(TfliteError::library(DynamicLoadError(DynamicLoadError::Kind::OpenFailedUnreported)).display(),
              "library loading error: dlopen failed, but system did not report the error");
}

TEST(DynamicLoad, OpenAndLookupErrors) {
    auto missing = open_library("/nonexistent/libnothing.so");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DynamicLoadError::Kind::OpenFailed);
    ASSERT_TRUE(missing.error().cause());
    // cause() keeps the system's message, which names the file, while display() shows only the
    // generic text.
    EXPECT_NE(missing.error().cause()->find("libnothing.so"), std::string::npos);
    EXPECT_EQ(missing.error().display(), "dlopen failed");

    // A path with an interior NUL cannot become a C string, so it is refused with its own message
    // before dlopen is tried.
    auto nul = open_library(std::string_view("lib\0x.so", 8));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "interior zero element in parameter");

    auto lib = open_library(fake_tflite::library());
    ASSERT_TRUE(lib);
    auto sym = resolve_symbol(*lib, "NoSuchFunction");
    ASSERT_FALSE(sym);
    EXPECT_EQ(sym.error().kind(), DynamicLoadError::Kind::LookupFailed);
    EXPECT_EQ(sym.error().display(), "dlsym failed");
}

TEST(TfliteApi, TableEntriesAndMissingSymbols) {
    EXPECT_EQ(api_function_name(ApiFn::TfLiteOperatorCreate), "TfLiteOperatorCreate");
    EXPECT_EQ(api_function_name(ApiFn::TfLiteModelCreate), "TfLiteModelCreate");
    // Enum values are zero-based table positions, so value 20 is the twenty-first entry.
    EXPECT_EQ(static_cast<std::size_t>(ApiFn::TfLiteModelCreate), 20u);  // entry 21 of the table
    EXPECT_EQ(api_function_name(ApiFn::TfLiteOpaqueContextReportErrorVa), "TfLiteOpaqueContextReportErrorVa");

    auto full = testing::load_fake("full");
    auto nocancel = testing::load_fake("nocancel");
    ASSERT_TRUE(full && nocancel);
    EXPECT_TRUE(full->api.has(ApiFn::TfLiteInterpreterOptionsEnableCancellation));
    // A library lacking one function still loads; only that entry is missing.
    EXPECT_FALSE(nocancel->api.has(ApiFn::TfLiteInterpreterOptionsEnableCancellation));
    EXPECT_TRUE(nocancel->api.has(ApiFn::TfLiteInterpreterInvoke));
    const auto& entry = nocancel->api.entry(ApiFn::TfLiteInterpreterOptionsEnableCancellation);
    // A missing function is stored in the table as a LookupFailed error instead of failing the
    // whole load.
    ASSERT_TRUE(std::holds_alternative<DynamicLoadError>(entry));
    EXPECT_EQ(std::get<DynamicLoadError>(entry).kind(), DynamicLoadError::Kind::LookupFailed);
    // The stand-in implements a small part of the API.
    EXPECT_FALSE(full->api.has(ApiFn::TfLiteSignatureRunnerInvoke));
}

TEST(TfliteApiDeathTest, CallThroughMissingEntryStops) {
    auto nocancel = testing::load_fake("nocancel");
    ASSERT_TRUE(nocancel);
    // Calling get on a missing entry terminates the process with this message; the regex escapes
    // the final period.
    EXPECT_DEATH((void)nocancel->api.get<void (*)()>(ApiFn::TfLiteInterpreterOptionsEnableCancellation),
                 "Expected function, got error\\.");
}

TEST(FunctionGroups, AllOrNothing) {
    auto open = [](const std::string& path) {
        auto h = open_library(path);
        EXPECT_TRUE(h) << path;
        // The handle is moved out, so the lambda returns the opened library by value.
        return std::move(*h);
    };
    const LibraryHandle full = open(fake_tflite::library("full"));
    const LibraryHandle noxnn = open(fake_tflite::library("noxnnpack"));
    EXPECT_TRUE(load_xnnpack_symbols(full));
    EXPECT_FALSE(load_xnnpack_symbols(noxnn));

    const LibraryHandle vx = open(fake_tflite::delegate("libfake_vx_delegate"));
    const LibraryHandle vx15 = open(fake_tflite::delegate("libfake_vx15_delegate"));
    const LibraryHandle neutron = open(fake_tflite::delegate("libfake_neutron_delegate"));
    EXPECT_TRUE(load_vx_delegate_symbols(vx));
    EXPECT_TRUE(load_vx_camera_adaptor_symbols(vx));
    EXPECT_FALSE(load_hal_dmabuf_symbols(vx));
    // A group loads only when every one of its symbols resolves, yet the camera-adaptor group of
    // the same library still loads on its own.
    EXPECT_FALSE(load_vx_delegate_symbols(vx15));  // 15 of 16
    EXPECT_TRUE(load_vx_camera_adaptor_symbols(vx15));
    EXPECT_TRUE(load_hal_dmabuf_symbols(neutron));
    EXPECT_TRUE(load_hal_camera_adaptor_symbols(neutron));
    EXPECT_FALSE(load_vx_delegate_symbols(neutron));
}

TEST(LibraryPath, CanonicalForFilesNameOtherwise) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-libpath-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto link = dir / "libtensorflowlite_c.so";
    // The link is removed first, because create_symlink throws if a leftover link from an earlier
    // run exists.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(fake_tflite::library("full"), link);
    // A path to an existing file, here reached through a symlink, resolves to the canonical file
    // path. A bare name is returned unchanged.
    EXPECT_EQ(resolve_library_path(link.string()), std::filesystem::canonical(fake_tflite::library("full")).string());
    EXPECT_EQ(resolve_library_path("libtensorflowlite_c.so"), "libtensorflowlite_c.so");
    EXPECT_EQ(resolve_library_path(dir.string()), dir.string());  // a directory is not a library file
    std::filesystem::remove_all(dir);
}

TEST(Discovery, VersionedNamesCountDown) {
    const auto names = versioned_library_names();
    EXPECT_EQ(names.front(), "libtensorflow-lite.so.2.49.9");
    EXPECT_EQ(names[1], "libtensorflow-lite.so.2.49.8");
    EXPECT_EQ(names.back(), "libtensorflow-lite.so.2.1.0");
    // 2.14.0 comes before 2.9.1: the minor version counts down as a number.
    const auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("libtensorflow-lite.so.2.14.0"), pos("libtensorflow-lite.so.2.9.1"));
    // pos equal to names.size() means not found, so 2.50.0 and 2.14.10 are outside the generated
    // range.
    EXPECT_EQ(pos("libtensorflow-lite.so.2.50.0"), static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_EQ(pos("libtensorflow-lite.so.2.14.10"), static_cast<std::ptrdiff_t>(names.size()));
}

}  // namespace
}  // namespace velmora::tflite_binding
