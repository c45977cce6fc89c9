// Shader compilation and the GLSL ES sources of the conversion programs.

#include "shaders.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "velmora/common/log.hpp"

namespace velmora::image::gl {

using namespace velmora::gl;

// Wraps text as an ImageError of kind OpenGl.
ImageError gl_error(std::string text) { return ImageError::text(ImageError::Kind::OpenGl, std::move(text)); }

// Reads a single error flag and formats its code in hex; for example, GL_INVALID_OPERATION becomes
// "0x502". The line argument only appears in the log message.
std::expected<void, ImageError> check_gl_error(std::string_view name, int line) {
    GLenum e = glGetError();
    if (e == GL_NO_ERROR) return {};
    std::string code = fmt::format("0x{:X}", e);
    VELMORA_ERROR(kLogShaders, "\nGL Error: {}:{}: {}", name, line, code);
    return std::unexpected(gl_error(code));
}

namespace {

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length: one byte below 0x80, two for 110xxxxx, three
        // for 1110xxxx, four for 11110xxx. A continuation byte, or a byte of 0xF8 or above, gives
        // 0 and counts as invalid.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the input is invalid.
        bool ok = n > 0 && i + n <= in.size();
        // Each byte after the lead byte must be a continuation byte of the form 10xxxxxx.
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
        if (ok) {
            out.append(in.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Only the bad lead byte is replaced and skipped, so decoding resumes at the next
            // byte. Example: "A\xC3" yields "A" followed by U+FFFD, because the two-byte sequence
            // runs past the end.
            ++i;
        }
    }
    return out;
}

// Reads at most 4095 characters of the compile log plus the terminating NUL that GL writes. len
// excludes the NUL, and clamping it at 0 keeps a negative length out of the string_view.
std::string shader_log(GLuint shader) {
    char buf[4096];
    GLsizei len = 0;
    glGetShaderInfoLog(shader, sizeof buf, &len, buf);
    return lossy_utf8(std::string_view(buf, static_cast<std::size_t>(std::max<GLsizei>(len, 0))));
}

// Same as shader_log, but for a program's link log.
std::string program_log(GLuint program) {
    char buf[4096];
    GLsizei len = 0;
    glGetProgramInfoLog(program, sizeof buf, &len, buf);
    return lossy_utf8(std::string_view(buf, static_cast<std::size_t>(std::max<GLsizei>(len, 0))));
}

}  // namespace

// Returns the shader name on success. On any failure the shader is deleted; the NUL check runs
// after glCreateShader, so that path deletes it too.
std::expected<GLuint, ImageError> compile_shader(GLenum kind, std::string_view source) {
    GLuint s = glCreateShader(kind);
    if (source.find('\0') != std::string_view::npos) {
        glDeleteShader(s);
        return std::unexpected(gl_error("shader CString: source contains a NUL byte"));
    }
    const GLchar* text = source.data();
    auto length = static_cast<GLint>(source.size());
    // Passing the length explicitly allows a string_view that is not NUL-terminated.
    glShaderSource(s, 1, &text, &length);
    glCompileShader(s);
    GLint ok = GL_FALSE;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return s;
    std::string log = shader_log(s);
    glDeleteShader(s);
    return std::unexpected(gl_error(fmt::format("shader compile failed (kind=0x{:x}): {}", kind, log)));
}

// Both shader objects are deleted once linking has been attempted; GL keeps them alive while they
// are attached to the program. If the fragment shader fails to compile, the already compiled
// vertex shader is deleted.
std::expected<GLuint, ImageError> link_program(std::string_view vertex, std::string_view fragment) {
    auto vs = compile_shader(GL_VERTEX_SHADER, vertex);
    if (!vs) return std::unexpected(vs.error());
    auto fs = compile_shader(GL_FRAGMENT_SHADER, fragment);
    if (!fs) {
        glDeleteShader(*vs);
        return std::unexpected(fs.error());
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, *vs);
    glAttachShader(p, *fs);
    glLinkProgram(p);
    GLint ok = GL_FALSE;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    glDeleteShader(*vs);
    glDeleteShader(*fs);
    if (ok == GL_TRUE) return p;
    std::string log = program_log(p);
    glDeleteProgram(p);
    return std::unexpected(gl_error("program link failed: " + log));
}

// Links the fragment shader with the shared kVertex and leaves the new program in use, so uniforms
// can be set right away.
std::expected<GlProgram, ImageError> GlProgram::create(std::string_view fragment) {
    auto p = link_program(sources::kVertex, fragment);
    if (!p) return std::unexpected(p.error());
    glUseProgram(*p);
    return GlProgram(*p);
}

// Deletes the program this object holds, takes the other object's name and zeroes it there, so the
// other's destructor deletes nothing. Self-assignment changes nothing.
GlProgram& GlProgram::operator=(GlProgram&& o) noexcept {
    if (this != &o) {
        if (id_) glDeleteProgram(id_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

GlProgram::~GlProgram() {
    if (id_) glDeleteProgram(id_);
}

// Makes this program current and writes count vec4 values to the "colors" uniform, so rgba must
// hold at least 4 * count floats. A program without that uniform returns an error.
std::expected<void, ImageError> GlProgram::load_uniform_4fv(std::span<const float> rgba,
                                                            GLsizei count) const {
    glUseProgram(id_);
    GLint loc = glGetUniformLocation(id_, "colors");
    if (loc == -1) return std::unexpected(gl_error("Could not find uniform location for 'colors'"));
    glUniform4fv(loc, count, rgba.data());
    VELMORA_GL_CHECK("load_uniform_4fv");
    return {};
}

// Uses one filter for both minification and magnification, and clamps both axes to the edge so
// that samples near a border never wrap to the opposite side.
void set_texture_sampling(GLenum target, GLint filter) {
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

namespace sources {

// Positions go straight to gl_Position with w = 1, so vertex positions are already in clip space.
// Attribute locations 0 and 1 match the buffers set up in create_objects.
const std::string_view kVertex = R"(#version 300 es
precision mediump float;
layout(location = 0) in vec3 pos;
layout(location = 1) in vec2 texCoord;
out vec3 fragPos;
out vec2 tc;
void main() {
    fragPos = pos;
    tc = texCoord;
    gl_Position = vec4(pos, 1.0);
}
)";

// Samples the external texture unchanged. It needs the extension that probe_renderer requires.
const std::string_view kExternalCopy = R"(#version 300 es
#extension GL_OES_EGL_image_external_essl3 : require
precision mediump float;
uniform samplerExternalOES tex;
in vec3 fragPos;
in vec2 tc;
out vec4 color;
void main() {
    color = texture(tex, tc);
}
)";

// The int8 bias: q = floor(v * 255 + 0.5), then ((q + 128) mod 256) / 255, i.e. byte XOR 0x80.
const std::string_view kExternalCopyInt8 = R"(#version 300 es
#extension GL_OES_EGL_image_external_essl3 : require
precision highp float;
uniform samplerExternalOES tex;
in vec3 fragPos;
in vec2 tc;
out vec4 color;
void main() {
    vec4 c = texture(tex, tc);
    vec3 q = floor(c.rgb * 255.0 + 0.5);
    color = vec4(mod(q + 128.0, 256.0) / 255.0, c.a);
}
)";

// The same unchanged copy, but from an ordinary 2D texture.
const std::string_view kCopy2d = R"(#version 300 es
precision mediump float;
uniform sampler2D tex;
in vec3 fragPos;
in vec2 tc;
out vec4 color;
void main() {
    color = texture(tex, tc);
}
)";

// highp keeps the rounding to 255 steps exact. Example: 0.0 becomes 128/255 and 1.0 becomes
// 127/255, while alpha passes through without the bias.
const std::string_view kCopy2dInt8 = R"(#version 300 es
precision highp float;
uniform sampler2D tex;
in vec3 fragPos;
in vec2 tc;
out vec4 color;
void main() {
    vec4 c = texture(tex, tc);
    vec3 q = floor(c.rgb * 255.0 + 0.5);
    color = vec4(mod(q + 128.0, 256.0) / 255.0, c.a);
}
)";

// Output texel x of row y holds bytes 4x .. 4x+3 of the packed RGB row; the pixel comes from
// floor(gl_FragCoord), which is exact on every GPU, not from the interpolated coordinate.
#define VELMORA_PACK_BODY                                                  \
    "    int x = int(floor(gl_FragCoord.x));\n"                            \
    "    int y = int(floor(gl_FragCoord.y));\n"                            \
    "    int base = 4 * x;\n"                                              \
    "    int px0 = base / 3;\n"                                            \
    "    int px1 = (base + 3) / 3;\n"                                      \
    "    int phase = base - 3 * px0;\n"                                    \
    "    vec4 s0 = texelFetch(tex, ivec2(px0, y), 0);\n"                   \
    "    vec4 s1 = px1 == px0 ? s0 : texelFetch(tex, ivec2(px1, y), 0);\n" \
    "    vec4 o;\n"                                                        \
    "    if (phase == 0) o = vec4(s0.r, s0.g, s0.b, s1.r);\n"              \
    "    else if (phase == 1) o = vec4(s0.g, s0.b, s1.r, s1.g);\n"         \
    "    else o = vec4(s0.b, s1.r, s1.g, s1.b);\n"

// Each output texel packs four consecutive bytes of an RGB row. Example: x = 1 gives base 4, px0
// 1, px1 2 and phase 1, so the texel holds G and B of pixel 1 followed by R and G of pixel 2. A
// row of W pixels is 3W bytes, filling 3W/4 texels.
const std::string_view kPackRgb =
    "#version 300 es\nprecision highp float;\nprecision highp int;\nuniform sampler2D tex;\n"
    "in vec3 fragPos;\nin vec2 tc;\nout vec4 color;\nvoid main() {\n" VELMORA_PACK_BODY "    color = o;\n}\n";

// Unlike the copy shaders, the bias is applied to all four channels, because each one holds a
// colour byte rather than alpha.
const std::string_view kPackRgbInt8 =
    "#version 300 es\nprecision highp float;\nprecision highp int;\nuniform sampler2D tex;\n"
    "in vec3 fragPos;\nin vec2 tc;\nout vec4 color;\nvoid main() {\n" VELMORA_PACK_BODY
    "    vec4 q = floor(o * 255.0 + 0.5);\n"
    "    color = mod(q + 128.0, 256.0) / 255.0;\n}\n";

#undef VELMORA_PACK_BODY

}  // namespace sources

}  // namespace velmora::image::gl
