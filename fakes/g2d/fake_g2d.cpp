// A stand-in for libg2d.so.2: the 17 entry points and `_G2D_VERSION`, blits and clears done on the
// CPU with plain float formulas, plane addresses taken as CPU addresses. Every call is logged with
// the raw bytes of its surfaces; the fake_g2d_* functions are the tests' knobs.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Gives the entry points C names and default visibility, so they export from the shared object
// even when it is built with hidden visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The fields the fake uses from a surface record, as read_surface unpacks them.
struct Surface {
    int format = 0;
    std::uint64_t planes[3] = {0, 0, 0};
    int left = 0, top = 0, right = 0, bottom = 0, stride = 0, width = 0, height = 0;
    int blend = 0, alpha = 0, clrcolor = 0, rot = 0;
};

// Process-wide state shared by every entry point and knob without locking: the call log, failures
// keyed by entry-point name, the layout flag, enabled capabilities and an open-handle count.
struct State {
    std::string log;
    std::map<std::string, int> faults;  // call name -> errno to fail with
    bool legacy = false;
    bool caps[16] = {};
    int handles = 0;
};
State g;

// _G2D_VERSION points at this buffer; fake_g2d_set_version rewrites it from the third byte on, so
// the first two bytes stay as initialised and at most 157 characters of text fit.
char g_version_text[160] = "\x01\x02$VERSION$6.4.11:1049711";

// memcpy reads a 32-bit value at any byte offset without alignment or aliasing trouble.
std::int32_t i32(const unsigned char* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Both layouts start with the format; the legacy one has three 32-bit plane addresses at 4, 8 and
// 12 and its eleven 32-bit fields from 16, the current one three 64-bit addresses at 8, 16 and 24
// and its fields from 32.
Surface read_surface(const void* rec) {
    const auto* b = static_cast<const unsigned char*>(rec);
    Surface s;
    s.format = i32(b);
    int at = 0;
    if (g.legacy) {
        for (int i = 0; i < 3; ++i) s.planes[i] = static_cast<std::uint32_t>(i32(b + 4 + 4 * i));
        at = 16;
    } else {
        for (int i = 0; i < 3; ++i) std::memcpy(&s.planes[i], b + 8 + 8 * i, 8);
        at = 32;
    }
    int* f[] = {&s.left, &s.top, &s.right, &s.bottom, &s.stride, &s.width, &s.height,
                &s.blend, &s.alpha, &s.clrcolor, &s.rot};
    for (int i = 0; i < 11; ++i) *f[i] = i32(b + at + 4 * i);
    return s;
}

std::string hex(const void* rec) {
    const auto* b = static_cast<const unsigned char*>(rec);
    std::string out;
    char buf[3];
    // Dumps 60 bytes in the legacy layout and 80 otherwise.
    for (int i = 0; i < (g.legacy ? 60 : 80); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        out += buf;
    }
    return out;
}

// Logs the call and answers with its injected failure, if any.
int record(const std::string& line, const char* name) {
    auto it = g.faults.find(name);
    if (it == g.faults.end()) {
        g.log += line + "\n";
        return 0;
    }
    g.log += line + " -> fail\n";
    errno = it->second;
    return -1;
}

// Formats 1 and 10 store 4 and 3 bytes per pixel; 24 packs two pixels in 4 bytes and 20 has a
// one-byte luma plane plus a chroma plane. Any other format reads as transparent black and is
// never written.
int bytes_per_pixel(int format) {
    switch (format) {
        case 1: return 4;
        case 10: return 3;
        case 24: return 2;
        case 20: return 1;
        default: return 0;
    }
}

struct Rgba {
    double v[4];
};

struct Matrix {
    double kr, kb;
};
// Capability 6 switches both conversions between the 0.2126/0.0722 and the 0.299/0.114 red and
// blue luma weights.
Matrix matrix() { return g.caps[6] ? Matrix{0.2126, 0.0722} : Matrix{0.299, 0.114}; }

double clamp255(double x) { return std::min(255.0, std::max(0.0, x)); }

// Limited-range conversion: y=16 with cb=cr=128 gives 0 for every colour, y=235 gives 255, and
// alpha is always 255.
Rgba yuv_to_rgb(double y, double cb, double cr) {
    Matrix m = matrix();
    double kg = 1.0 - m.kr - m.kb;
    double yy = (y - 16.0) * 255.0 / 219.0, u = (cb - 128.0) * 255.0 / 224.0, v = (cr - 128.0) * 255.0 / 224.0;
    double r = yy + 2.0 * (1.0 - m.kr) * v;
    double b = yy + 2.0 * (1.0 - m.kb) * u;
    double gg = yy - (2.0 * m.kb * (1.0 - m.kb) * u + 2.0 * m.kr * (1.0 - m.kr) * v) / kg;
    return {{clamp255(r), clamp255(gg), clamp255(b), 255.0}};
}

// The inverse of yuv_to_rgb: white (255, 255, 255) has yl = 255 because the three weights sum to
// 1, so y = 235 and cb = cr = 128.
void rgb_to_yuv(const Rgba& p, double& y, double& cb, double& cr) {
    Matrix m = matrix();
    double kg = 1.0 - m.kr - m.kb;
    double yl = m.kr * p.v[0] + kg * p.v[1] + m.kb * p.v[2];
    y = 16.0 + yl * 219.0 / 255.0;
    cb = 128.0 + (p.v[2] - yl) / (2.0 * (1.0 - m.kb)) * 224.0 / 255.0;
    cr = 128.0 + (p.v[0] - yl) / (2.0 * (1.0 - m.kr)) * 224.0 / 255.0;
}

// Plane addresses are used directly as pointers, so they must be addresses in this process, such
// as those the fake physical-address query answers.
unsigned char* at(const Surface& s, int plane, std::size_t offset) {
    return reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(s.planes[plane])) + offset;
}

// Strides count pixels, not bytes: the row offset is multiplied by the bytes per pixel together
// with x.
Rgba read_pixel(const Surface& s, int x, int y) {
    std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(s.stride);
    switch (s.format) {
        case 1: {
            const unsigned char* p = at(s, 0, (row + x) * 4);
            return {{double(p[0]), double(p[1]), double(p[2]), double(p[3])}};
        }
        case 10: {
            const unsigned char* p = at(s, 0, (row + x) * 3);
            return {{double(p[0]), double(p[1]), double(p[2]), 255.0}};
        }
        case 24: {
            // Each pair of pixels shares four bytes: the even pixel's luma at 0, the odd one's at
            // 2, and their common chroma at 1 and 3.
            const unsigned char* p = at(s, 0, (row + (x & ~1)) * 2);
            return yuv_to_rgb(p[(x & 1) * 2], p[1], p[3]);
        }
        case 20: {
            double luma = *at(s, 0, row + x);
            // The chroma plane has half the rows and the same stride, with its two values
            // interleaved at the even column of each pair.
            const unsigned char* c =
                at(s, 1, static_cast<std::size_t>(y / 2) * s.stride + static_cast<std::size_t>(x & ~1));
            return yuv_to_rgb(luma, c[0], c[1]);
        }
        default: return {{0, 0, 0, 0}};
    }
}

// Clamps to 0..255 and rounds to nearest.
unsigned char u8(double v) { return static_cast<unsigned char>(std::lround(clamp255(v))); }

// Writes a rectangle of pixels (row-major, w x h) at (x0, y0) of the surface.
void write_pixels(const Surface& s, int x0, int y0, int w, int h, const std::vector<Rgba>& px) {
    for (int y = 0; y < h; ++y) {
        std::size_t row = static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(s.stride);
        for (int x = 0; x < w; ++x) {
            const Rgba& p = px[static_cast<std::size_t>(y) * w + x];
            int bpp = bytes_per_pixel(s.format);
            if (s.format == 1 || s.format == 10) {
                unsigned char* d = at(s, 0, (row + x0 + x) * bpp);
                for (int c = 0; c < bpp; ++c) d[c] = u8(p.v[c]);
            } else if (s.format == 24 && (x & 1) == 0) {
                const Rgba& q = x + 1 < w ? px[static_cast<std::size_t>(y) * w + x + 1] : p;
                double ya, yb, ua, ub, va, vb;
                rgb_to_yuv(p, ya, ua, va);
                rgb_to_yuv(q, yb, ub, vb);
                unsigned char* d = at(s, 0, (row + x0 + x) * 2);
                d[0] = u8(ya);
                d[1] = u8((ua + ub) / 2);
                if (x + 1 < w) d[2] = u8(yb);
                d[3] = u8((va + vb) / 2);
            } else if (s.format == 20) {
                double yy, cb, cr;
                rgb_to_yuv(p, yy, cb, cr);
                *at(s, 0, row + x0 + x) = u8(yy);
                // Chroma is written only at even row and column positions of the surface, from
                // that one pixel without averaging its neighbours.
                if (((y0 + y) & 1) == 0 && ((x0 + x) & 1) == 0) {
                    unsigned char* c = at(s, 1, static_cast<std::size_t>((y0 + y) / 2) * s.stride + x0 + x);
                    c[0] = u8(cb);
                    c[1] = u8(cr);
                }
            }
        }
    }
}

// The source rectangle as RGBA, mirrored by the source's flip code (4 columns, 5 rows).
std::vector<Rgba> read_source(const Surface& s, int& w, int& h) {
    // Width and height come from the rectangle; the source's other rotation codes are not applied
    // here.
    w = s.right - s.left;
    h = s.bottom - s.top;
    std::vector<Rgba> out(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int sx = s.rot == 4 ? w - 1 - x : x, sy = s.rot == 5 ? h - 1 - y : y;
            out[static_cast<std::size_t>(y) * w + x] = read_pixel(s, s.left + sx, s.top + sy);
        }
    }
    return out;
}

// Bilinear sample with pixel centres at half-integers, clamped at the edges.
Rgba sample(const std::vector<Rgba>& img, int w, int h, double fx, double fy) {
    fx = std::max(0.0, std::min(fx, double(w - 1)));
    fy = std::max(0.0, std::min(fy, double(h - 1)));
    // Example: fx = 1.25 blends column 1 with weight 0.75 and column 2 with weight 0.25; on the
    // last column x1 repeats x0.
    int x0 = int(fx), y0 = int(fy);
    int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    double ax = fx - x0, ay = fy - y0;
    Rgba out{};
    for (int c = 0; c < 4; ++c) {
        auto v = [&](int x, int y) { return img[static_cast<std::size_t>(y) * w + x].v[c]; };
        double top = v(x0, y0) * (1 - ax) + v(x1, y0) * ax;
        double bot = v(x0, y1) * (1 - ax) + v(x1, y1) * ax;
        out.v[c] = top * (1 - ay) + bot * ay;
    }
    return out;
}

void do_blit(const Surface& src, const Surface& dst) {
    int sw = 0, sh = 0;
    std::vector<Rgba> img = read_source(src, sw, sh);
    int dw = dst.right - dst.left, dh = dst.bottom - dst.top;
    bool quarter = dst.rot == 1 || dst.rot == 3;
    // Codes 1 and 3 turn the picture a quarter turn, so the picture sampled from the source has
    // the destination's sides swapped; code 2 turns it by half.
    int pw = quarter ? dh : dw, ph = quarter ? dw : dh;  // the picture before rotation
    std::vector<Rgba> out(static_cast<std::size_t>(dw) * dh);
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            int px = x, py = y;
            if (dst.rot == 1) { px = y; py = ph - 1 - x; }
            if (dst.rot == 2) { px = pw - 1 - x; py = ph - 1 - y; }
            if (dst.rot == 3) { px = pw - 1 - y; py = x; }
            // Maps pixel centres onto the source: scaling 4 source columns to 2 gives fx = 0.5 * 4
            // / 2 - 0.5 = 0.5 for px = 0, the mean of columns 0 and 1.
            double fx = (px + 0.5) * sw / pw - 0.5, fy = (py + 0.5) * sh / ph - 0.5;
            out[static_cast<std::size_t>(y) * dw + x] = sample(img, sw, sh, fx, fy);
        }
    }
    write_pixels(dst, dst.left, dst.top, dw, dh, out);
}

void do_clear(const Surface& s) {
    auto c = static_cast<std::uint32_t>(s.clrcolor);
    // The low byte of the clear colour fills the first channel and the high byte the alpha.
    Rgba p{{double(c & 0xFF), double((c >> 8) & 0xFF), double((c >> 16) & 0xFF), double(c >> 24)}};
    int w = s.right - s.left, h = s.bottom - s.top;
    write_pixels(s, s.left, s.top, w, h, std::vector<Rgba>(static_cast<std::size_t>(w) * h, p));
}

}  // namespace

#ifndef FAKE_G2D_NO_VERSION
extern "C" {
// Left out when FAKE_G2D_NO_VERSION is defined, as g2d_copy and g2d_finish are with their own
// macros.
__attribute__((visibility("default"))) const char* _G2D_VERSION = g_version_text;
}
#endif

FAKE_EXPORT int g2d_open(void** handle) {
    // Every handle is the address of the shared state, so all handles see the same log, faults and
    // capabilities; a faulted open leaves the count unchanged.
    if (int rc = record("g2d_open", "g2d_open")) return rc;
    *handle = &g;
    ++g.handles;
    return 0;
}
FAKE_EXPORT int g2d_close(void*) {
    // The count drops before the fault check, so even a failed close lowers it.
    --g.handles;
    return record("g2d_close", "g2d_close");
}
FAKE_EXPORT int g2d_make_current(void*, int) { return record("g2d_make_current", "g2d_make_current"); }
FAKE_EXPORT int g2d_clear(void*, void* surface) {
    // The surface is logged before it is used, so a faulted clear leaves the pixels unchanged.
    if (int rc = record("g2d_clear " + hex(surface), "g2d_clear")) return rc;
    do_clear(read_surface(surface));
    return 0;
}
FAKE_EXPORT int g2d_blit(void*, void* src, void* dst) {
    if (int rc = record("g2d_blit " + hex(src) + " " + hex(dst), "g2d_blit")) return rc;
    do_blit(read_surface(src), read_surface(dst));
    return 0;
}
#ifndef FAKE_G2D_NO_COPY
FAKE_EXPORT int g2d_copy(void*, void*, void*, int) { return record("g2d_copy", "g2d_copy"); }
#endif
FAKE_EXPORT int g2d_multi_blit(void*, void*, int) { return record("g2d_multi_blit", "g2d_multi_blit"); }
FAKE_EXPORT int g2d_query_hardware(void*, int, int*) { return record("g2d_query_hardware", "g2d_query_hardware"); }
FAKE_EXPORT int g2d_query_feature(void*, int, int*) { return record("g2d_query_feature", "g2d_query_feature"); }
FAKE_EXPORT int g2d_query_cap(void*, int, int*) { return record("g2d_query_cap", "g2d_query_cap"); }
FAKE_EXPORT int g2d_enable(void*, int cap) {
    if (int rc = record("g2d_enable " + std::to_string(cap), "g2d_enable")) return rc;
    // Out-of-range capabilities are logged but change nothing.
    if (cap >= 0 && cap < 16) g.caps[cap] = true;
    return 0;
}
FAKE_EXPORT int g2d_disable(void*, int cap) {
    if (int rc = record("g2d_disable " + std::to_string(cap), "g2d_disable")) return rc;
    if (cap >= 0 && cap < 16) g.caps[cap] = false;
    return 0;
}
FAKE_EXPORT int g2d_cache_op(void*, int) { return record("g2d_cache_op", "g2d_cache_op"); }
// Always null, and neither logged nor open to fault injection.
FAKE_EXPORT void* g2d_alloc(int, int) { return nullptr; }
FAKE_EXPORT int g2d_free(void*) { return record("g2d_free", "g2d_free"); }
FAKE_EXPORT int g2d_flush(void*) { return record("g2d_flush", "g2d_flush"); }
#ifndef FAKE_G2D_NO_FINISH
FAKE_EXPORT int g2d_finish(void*) { return record("g2d_finish", "g2d_finish"); }
#endif

// ---- knobs ----------------------------------------------------------------------------------

/// Sets the text `_G2D_VERSION` points at (after its two leading bytes) and the surface layout the
/// fake reads (legacy: 60 bytes with 32-bit plane addresses).
FAKE_EXPORT void fake_g2d_set_version(const char* text, int legacy) {
    std::snprintf(g_version_text + 2, sizeof g_version_text - 2, "%s", text);
    // The legacy flag also changes how read_surface and hex read every later surface.
    g.legacy = legacy != 0;
}
/// Makes `call` (an entry point's name) return -1 with errno `error`; error 0 removes the fault.
FAKE_EXPORT void fake_g2d_fail(const char* call, int error) {
    // Names must match the second argument of record exactly, such as "g2d_blit".
    if (error == 0) {
        g.faults.erase(call);
    } else {
        g.faults[call] = error;
    }
}
/// Forgets the log, the faults and the capabilities, and goes back to the current layout.
FAKE_EXPORT void fake_g2d_reset() {
    // The open-handle count is kept.
    g.log.clear();
    g.faults.clear();
    std::fill(std::begin(g.caps), std::end(g.caps), false);
    g.legacy = false;
    fake_g2d_set_version("$VERSION$6.4.11:1049711", 0);
}
/// One line per call: the name, its argument, the surfaces' raw bytes in hex; " -> fail" when faulted.
FAKE_EXPORT const char* fake_g2d_log() { return g.log.c_str(); }
// Reports 0 for capabilities outside 0..15.
FAKE_EXPORT int fake_g2d_cap(int cap) { return cap >= 0 && cap < 16 && g.caps[cap] ? 1 : 0; }
FAKE_EXPORT int fake_g2d_open_handles() { return g.handles; }
