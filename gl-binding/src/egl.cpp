// The EGL entry-point table.

#include "velmora/gl_binding/egl.hpp"

#include <dlfcn.h>

#include <mutex>

namespace velmora::gl {

namespace {

// Turns a pointer-to-member of EglFunctions into the address of that field seen as a void*, so a
// dlsym result can be stored into any typed slot without naming its function type.
template <class F>
void** slot_of(EglFunctions& t, F EglFunctions::*member) {
    return reinterpret_cast<void**>(&(t.*member));
}

// Expands to one GroupSlot: the entry point's name as a string, plus a captureless lambda that
// returns the matching field's slot in a given table. Being captureless, the lambda converts to
// the plain function pointer GroupSlot holds.
#define VELMORA_EGL_SLOT(fn)                                                \
    {                                                                       \
#fn, [](EglFunctions & t) { return slot_of(t, &EglFunctions::fn); } \
    }

// Pairs the name passed to dlsym with the accessor for the field that receives its address.
struct GroupSlot {
    const char* name;
    void** (*slot)(EglFunctions&);
};

// load_egl_functions tries each later group only after every earlier group has resolved.
const GroupSlot kEgl10[] = {VELMORA_EGL_SLOT(eglChooseConfig),
                            VELMORA_EGL_SLOT(eglCopyBuffers),
                            VELMORA_EGL_SLOT(eglCreateContext),
                            VELMORA_EGL_SLOT(eglCreatePbufferSurface),
                            VELMORA_EGL_SLOT(eglCreatePixmapSurface),
                            VELMORA_EGL_SLOT(eglCreateWindowSurface),
                            VELMORA_EGL_SLOT(eglDestroyContext),
                            VELMORA_EGL_SLOT(eglDestroySurface),
                            VELMORA_EGL_SLOT(eglGetConfigAttrib),
                            VELMORA_EGL_SLOT(eglGetConfigs),
                            VELMORA_EGL_SLOT(eglGetCurrentDisplay),
                            VELMORA_EGL_SLOT(eglGetCurrentSurface),
                            VELMORA_EGL_SLOT(eglGetDisplay),
                            VELMORA_EGL_SLOT(eglGetError),
                            VELMORA_EGL_SLOT(eglGetProcAddress),
                            VELMORA_EGL_SLOT(eglInitialize),
                            VELMORA_EGL_SLOT(eglMakeCurrent),
                            VELMORA_EGL_SLOT(eglQueryContext),
                            VELMORA_EGL_SLOT(eglQueryString),
                            VELMORA_EGL_SLOT(eglQuerySurface),
                            VELMORA_EGL_SLOT(eglSwapBuffers),
                            VELMORA_EGL_SLOT(eglTerminate),
                            VELMORA_EGL_SLOT(eglWaitGL),
                            VELMORA_EGL_SLOT(eglWaitNative)};
const GroupSlot kEgl11[] = {VELMORA_EGL_SLOT(eglBindTexImage), VELMORA_EGL_SLOT(eglReleaseTexImage),
                            VELMORA_EGL_SLOT(eglSurfaceAttrib), VELMORA_EGL_SLOT(eglSwapInterval)};
const GroupSlot kEgl12[] = {VELMORA_EGL_SLOT(eglBindAPI), VELMORA_EGL_SLOT(eglQueryAPI),
                            VELMORA_EGL_SLOT(eglCreatePbufferFromClientBuffer),
                            VELMORA_EGL_SLOT(eglReleaseThread), VELMORA_EGL_SLOT(eglWaitClient)};
const GroupSlot kEgl14[] = {VELMORA_EGL_SLOT(eglGetCurrentContext)};
const GroupSlot kEgl15[] = {VELMORA_EGL_SLOT(eglCreateSync),
                            VELMORA_EGL_SLOT(eglDestroySync),
                            VELMORA_EGL_SLOT(eglClientWaitSync),
                            VELMORA_EGL_SLOT(eglGetSyncAttrib),
                            VELMORA_EGL_SLOT(eglCreateImage),
                            VELMORA_EGL_SLOT(eglDestroyImage),
                            VELMORA_EGL_SLOT(eglGetPlatformDisplay),
                            VELMORA_EGL_SLOT(eglCreatePlatformWindowSurface),
                            VELMORA_EGL_SLOT(eglCreatePlatformPixmapSurface),
                            VELMORA_EGL_SLOT(eglWaitSync)};
// Pins the group sizes (24, 4, 5, 1, 10), so adding or dropping a name in any list is caught at
// build time.
static_assert(std::size(kEgl10) == 24 && std::size(kEgl11) == 4 && std::size(kEgl12) == 5 &&
              std::size(kEgl14) == 1 && std::size(kEgl15) == 10);

#undef VELMORA_EGL_SLOT

template <std::size_t N>
std::expected<void, EglLoadError> load_group(EglFunctions& t, void* library, const GroupSlot (&group)[N]) {
    for (const auto& s : group) {
        // Clears any pending loader error, so the dlerror call below reports only this lookup.
        dlerror();
        void* p = dlsym(library, s.name);
        if (!p) {
            // dlerror may give null; the message then falls back to "<name>: not found".
            const char* e = dlerror();
            return std::unexpected(
                EglLoadError{EglLoadError::Library{e ? e : std::string(s.name) + ": not found"}});
        }
        *s.slot(t) = p;
    }
    return {};
}

}  // namespace

// Gives the enumerator's own spelling; these strings appear in EglLoadError::debug output.
std::string_view egl_version_name(EglVersion v) noexcept {
    switch (v) {
        case EglVersion::EGL1_0:
            return "EGL1_0";
        case EglVersion::EGL1_1:
            return "EGL1_1";
        case EglVersion::EGL1_2:
            return "EGL1_2";
        case EglVersion::EGL1_3:
            return "EGL1_3";
        case EglVersion::EGL1_4:
            return "EGL1_4";
        case EglVersion::EGL1_5:
            return "EGL1_5";
    }
    // Reached only for a value outside the listed enumerators.
    return "EGL1_0";
}

namespace {
struct ErrorRow {
    EglError error;
    EGLint code;
    const char* name;
};
// egl_error_name indexes this array by the enum's integer value, so each row must sit at its
// enumerator's position (BadContext is 4 and BadSurface is 8, as the tests pin). The EGL codes are
// therefore not in ascending order. egl_error_from_code scans the rows linearly by code.
const ErrorRow kErrors[] = {
    {EglError::NotInitialized, 0x3001, "NotInitialized"},
    {EglError::BadAccess, 0x3002, "BadAccess"},
    {EglError::BadAlloc, 0x3003, "BadAlloc"},
    {EglError::BadAttribute, 0x3004, "BadAttribute"},
    {EglError::BadContext, 0x3006, "BadContext"},
    {EglError::BadConfig, 0x3005, "BadConfig"},
    {EglError::BadCurrentSurface, 0x3007, "BadCurrentSurface"},
    {EglError::BadDisplay, 0x3008, "BadDisplay"},
    {EglError::BadSurface, 0x300D, "BadSurface"},
    {EglError::BadMatch, 0x3009, "BadMatch"},
    {EglError::BadParameter, 0x300C, "BadParameter"},
    {EglError::BadNativePixmap, 0x300A, "BadNativePixmap"},
    {EglError::BadNativeWindow, 0x300B, "BadNativeWindow"},
    {EglError::ContextLost, 0x300E, "ContextLost"},
};
}  // namespace

// No bounds check: the value must be one of the enumerators, and the row order above makes the
// index land on the matching row.
std::string_view egl_error_name(EglError e) noexcept { return kErrors[static_cast<std::size_t>(e)].name; }

// EGL_SUCCESS, and any code not listed such as 0x3100, gives nullopt.
std::optional<EglError> egl_error_from_code(EGLint code) noexcept {
    for (const auto& r : kErrors) {
        if (r.code == code) return r.error;
    }
    return std::nullopt;
}

// Renders the error as text, for example Library("...") or InvalidVersion { provided: EGL1_3,
// required: EGL1_4 }.
std::string EglLoadError::debug() const {
    if (const auto* l = std::get_if<Library>(&value)) return "Library(\"" + l->message + "\")";
    const auto& v = std::get<InvalidVersion>(value);
    return "InvalidVersion { provided: " + std::string(egl_version_name(v.provided)) +
           ", required: " + std::string(egl_version_name(v.required)) + " }";
}

std::expected<void, EglLoadError> load_egl_1_0(EglFunctions& t, void* l) { return load_group(t, l, kEgl10); }
std::expected<void, EglLoadError> load_egl_1_1(EglFunctions& t, void* l) { return load_group(t, l, kEgl11); }
std::expected<void, EglLoadError> load_egl_1_2(EglFunctions& t, void* l) { return load_group(t, l, kEgl12); }
std::expected<void, EglLoadError> load_egl_1_4(EglFunctions& t, void* l) { return load_group(t, l, kEgl14); }
std::expected<void, EglLoadError> load_egl_1_5(EglFunctions& t, void* l) { return load_group(t, l, kEgl15); }

std::expected<std::shared_ptr<EglFunctions>, EglLoadError> load_egl_functions(std::shared_ptr<void> library) {
    auto t = std::make_shared<EglFunctions>();
    t->library = library;
    void* l = library.get();
    if (auto r = load_egl_1_0(*t, l); !r) return std::unexpected(r.error());
    t->version = EglVersion::EGL1_0;
    // Each later group raises the version only when it resolved whole; 1.3 adds no function.
    if (load_egl_1_1(*t, l)) {
        t->version = EglVersion::EGL1_1;
        if (load_egl_1_2(*t, l)) {
            // Example: a library with every 1.0, 1.1 and 1.2 function but no eglGetCurrentContext
            // stops here at EGL1_3 and is then refused below.
            t->version = EglVersion::EGL1_3;
            if (load_egl_1_4(*t, l)) {
                t->version = EglVersion::EGL1_4;
                if (load_egl_1_5(*t, l)) t->version = EglVersion::EGL1_5;
            }
        }
    }
    // The floor is EGL 1.4; the error carries both the reached version and the required one.
    if (t->version < EglVersion::EGL1_4) {
        return std::unexpected(EglLoadError{EglLoadError::InvalidVersion{t->version, EglVersion::EGL1_4}});
    }
    return t;
}

// Caches the handle under a mutex. A failed open is not stored, so the next call tries again.
std::expected<std::shared_ptr<void>, std::string> open_egl_library() {
    static std::mutex lock;
    static std::shared_ptr<void> handle;
    std::lock_guard g(lock);
    if (handle) return handle;
    // Only the soname "libEGL.so.1" is tried.
    void* h = dlopen("libEGL.so.1", RTLD_LAZY);
    if (!h) {
        const char* e = dlerror();
        return std::unexpected(std::string(e ? e : "libEGL.so.1: cannot open"));
    }
    // The library stays open for the life of the process.
    handle = std::shared_ptr<void>(h, [](void*) {});
    return handle;
}

// Copies the view into a std::string because eglGetProcAddress needs a null-terminated name, and a
// string_view need not be one.
void* egl_get_proc_address(const EglFunctions& t, std::string_view name) {
    std::string copy(name);
    return reinterpret_cast<void*>(t.eglGetProcAddress(copy.c_str()));
}

// Reads the thread's last EGL error and maps it through the table. A code with no row, EGL_SUCCESS
// included, maps to no EglError.
EglFailure egl_last_failure(const EglFunctions& t) { return egl_error_from_code(t.eglGetError()); }

std::expected<EGLContext, EglFailure> egl_create_context_checked(const EglFunctions& t, EGLDisplay display,
                                                                 EGLConfig config,
                                                                 std::optional<EGLContext> share,
                                                                 std::span<const EGLint> attributes) {
    // The list must end with EGL_NONE. An empty or unterminated list is refused with BadParameter
    // before EGL is called, so no table slot is touched.
    if (attributes.empty() || attributes.back() != EGL_NONE) return std::unexpected(EglError::BadParameter);
    // With no share context given, EGL_NO_CONTEXT is passed.
    EGLContext c = t.eglCreateContext(display, config, share.value_or(EGL_NO_CONTEXT), attributes.data());
    // EGL_NO_CONTEXT signals failure; the cause is read from eglGetError straight after.
    if (c == EGL_NO_CONTEXT) return std::unexpected(egl_last_failure(t));
    return c;
}

}  // namespace velmora::gl
