#pragma once

// Shader compilation, program linking, the GL error check and the program sources of the
// conversion engine.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "velmora/gl_binding/gles.hpp"
#include "velmora/image/error.hpp"

namespace velmora::image::gl {

inline constexpr const char* kLogShaders = "velmora_image::opengl_headless::shaders";

/// Reads glGetError once; a pending error logs "\nGL Error: {name}:{line}: 0x502" and fails with
/// `OpenGl("0x502")`.
std::expected<void, ImageError> check_gl_error(std::string_view name, int line);
#define VELMORA_GL_CHECK(name)                                                                         \
    do {                                                                                               \
        if (auto velmora_gl_r_ = ::velmora::image::gl::check_gl_error(name, __LINE__); !velmora_gl_r_) \
            return std::unexpected(velmora_gl_r_.error());                                             \
    } while (0)

ImageError gl_error(std::string text);

/// Compiles one shader; on failure deletes it and fails with
/// "shader compile failed (kind=0x8b30): <log>".
std::expected<GLuint, ImageError> compile_shader(GLenum kind, std::string_view source);
/// Compiles both stages and links them; no object is left behind on failure.
std::expected<GLuint, ImageError> link_program(std::string_view vertex, std::string_view fragment);

/// A linked program with the shared vertex shader; deleted with its owner.
class GlProgram {
  public:
    GlProgram() = default;
    /// Links `fragment` with the shared vertex shader and makes the program current.
    static std::expected<GlProgram, ImageError> create(std::string_view fragment);
    GlProgram(GlProgram&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    GlProgram& operator=(GlProgram&& o) noexcept;
    ~GlProgram();
    GLuint id() const { return id_; }
    explicit operator bool() const { return id_ != 0; }

    /// Loads RGBA colours into the uniform array "colors".
    std::expected<void, ImageError> load_uniform_4fv(std::span<const float> rgba, GLsizei count) const;

  private:
    explicit GlProgram(GLuint id) : id_(id) {}
    GLuint id_ = 0;
};

/// Sets the min and mag filters and clamps both axes to the edge, on the texture bound to `target`.
void set_texture_sampling(GLenum target, GLint filter);

namespace sources {
extern const std::string_view kVertex;
extern const std::string_view kExternalCopy;
extern const std::string_view kExternalCopyInt8;
extern const std::string_view kCopy2d;
extern const std::string_view kCopy2dInt8;
extern const std::string_view kPackRgb;
extern const std::string_view kPackRgbInt8;
}  // namespace sources

}  // namespace velmora::image::gl
