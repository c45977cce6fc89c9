// The EGL table: version groups, the version floor, error mapping and the checked context call;
// the GBM record.

#include "velmora/gl_binding/egl.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "velmora/gl_binding/gbm.hpp"

namespace velmora::gl {
namespace {

// Unlike open_egl_library, this handle is dlclosed once the last reference is dropped.
std::shared_ptr<void> open_library(const char* path) {
    void* h = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    return h ? std::shared_ptr<void>(h, [](void* p) { dlclose(p); }) : nullptr;
}

// Needs a system EGL 1.5 library. The extension eglQueryDevicesEXT must also resolve through
// eglGetProcAddress.
TEST(EglTable, TheSystemLibraryReachesEgl15) {
    auto lib = open_egl_library();
    ASSERT_TRUE(lib) << lib.error();
    auto t = load_egl_functions(*lib);
    ASSERT_TRUE(t) << t.error().debug();
    EXPECT_EQ((*t)->version, EglVersion::EGL1_5);
    EXPECT_NE((*t)->eglGetPlatformDisplay, nullptr);
    EXPECT_NE(egl_get_proc_address(**t, "eglQueryDevicesEXT"), nullptr);
}

// The fixture has the 1.0, 1.1 and 1.2 groups but not eglGetCurrentContext. The version therefore
// stops at EGL1_3, and the 1.4 floor refuses it.
TEST(EglTable, ALibraryWithOnlyEgl12FunctionsIsRefusedAsEgl13) {
    auto lib = open_library(VELMORA_FAKE_EGL12);
    ASSERT_TRUE(lib) << dlerror();
    auto t = load_egl_functions(lib);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().debug(), "InvalidVersion { provided: EGL1_3, required: EGL1_4 }");
}

TEST(EglTable, AMissingCoreFunctionIsALibraryError) {
    // libc has none of the EGL names, so the first 1.0 name, eglChooseConfig, fails, and the
    // message must mention it.
    auto lib = open_library("libc.so.6");
    ASSERT_TRUE(lib);
    auto t = load_egl_functions(lib);
    ASSERT_FALSE(t);
    EXPECT_TRUE(std::holds_alternative<EglLoadError::Library>(t.error().value));
    EXPECT_NE(t.error().debug().find("eglChooseConfig"), std::string::npos) << t.error().debug();
}

TEST(EglError, CodesMapInTheTableOrder) {
    struct Case {
        EGLint code;
        std::optional<EglError> error;
        const char* name;
    };
    // EGL_SUCCESS has no row and 0x3100 is outside the table, so both must map to nullopt.
    const Case cases[] = {
        {0x3001, EglError::NotInitialized, "NotInitialized"},
        {0x3005, EglError::BadConfig, "BadConfig"},
        {0x3006, EglError::BadContext, "BadContext"},
        {0x3009, EglError::BadMatch, "BadMatch"},
        {0x300C, EglError::BadParameter, "BadParameter"},
        {0x300D, EglError::BadSurface, "BadSurface"},
        {0x300E, EglError::ContextLost, "ContextLost"},
        {EGL_SUCCESS, std::nullopt, nullptr},
        {0x3100, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(egl_error_from_code(c.code), c.error) << c.code;
        if (c.error) {
            EXPECT_EQ(egl_error_name(*c.error), c.name);
        }
    }
    // Pins the enum values that egl_error_name uses as row indexes.
    EXPECT_EQ(static_cast<int>(EglError::BadContext), 4);
    EXPECT_EQ(static_cast<int>(EglError::BadSurface), 8);
}

TEST(EglTable, ContextAttributesWithoutTheTerminatorAreRefusedBeforeEgl) {
    EglFunctions empty;  // no slot filled: a call through it would crash
    const EGLint unterminated[] = {EGL_CONTEXT_MAJOR_VERSION, 3};
    auto r = egl_create_context_checked(empty, EGL_NO_DISPLAY, nullptr, std::nullopt, unterminated);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EglError::BadParameter);
    // An empty span has no terminator either, so it gets the same refusal.
    auto e = egl_create_context_checked(empty, EGL_NO_DISPLAY, nullptr, std::nullopt, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), EglError::BadParameter);
}

TEST(GbmLibrary, LoadsAndReportsAMissingEntryOnlyWhenAsked) {
    auto g = gbm_library();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(gbm_entry_names().size(), 38u);
    // An entry the library provides resolves to an address.
    EXPECT_TRUE((*g)->function("gbm_create_device"));
    // A second call returns the same cached shared_ptr.
    EXPECT_EQ(*gbm_library(), *g);
    // A name outside the list gives the fixed message.
    auto missing = (*g)->function("gbm_no_such_entry");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Expected function, got error.");
    // A file that does not exist fails at dlopen.
    EXPECT_FALSE(load_gbm_symbols("libgbm-not-here.so.9"));
}

}  // namespace
}  // namespace velmora::gl
