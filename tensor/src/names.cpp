/*
 * Maps element-type and pixel-format enum values to names, display strings and layout facts
 * through fixed tables, and derives image tensor shapes and defaulted colour descriptions from
 * them. It also holds small shared pieces: the process-wide buffer identity counter, a
 * warn-once-per-identity logger, descriptor reset, and per-tensor or per-channel quantization
 * building and validation. Lookups index the tables by enum value, so the enum numbering and the
 * table order must stay in step.
 */
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include <unistd.h>

#include "detail/log.hpp"
#include "velmora/tensor/element.hpp"
#include "velmora/tensor/fd.hpp"
#include "velmora/tensor/format.hpp"
#include "velmora/tensor/memory.hpp"
#include "velmora/tensor/quantization.hpp"

namespace velmora::tensor {

namespace {
// Indexed directly by the ElementType value starting at zero, so entry order must match the enum's
// numbering.
constexpr std::array<std::string_view, kElementTypeCount> kTypeNames = {
    "U8", "I8", "U16", "I16", "U32", "I32", "U64", "I64", "F16", "F32", "F64"};
constexpr std::array<std::string_view, kElementTypeCount> kTypeDisplay = {
    "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f16", "f32", "f64"};

struct FormatInfo {
    std::string_view name;
    std::string_view display;
    PixelLayout layout;
    std::uint64_t channels;
};
// Indexed by PixelFormat value minus one (see info), so formats are numbered from 1 and the order
// here must follow the enum. Semi-planar entries carry one channel because their shape is
// two-dimensional (rows, width).
constexpr std::array<FormatInfo, 11> kFormats = {{
    {"Rgb", "RGB", PixelLayout::Packed, 3},
    {"Rgba", "RGBA", PixelLayout::Packed, 4},
    {"Bgra", "BGRA", PixelLayout::Packed, 4},
    {"Grey", "Y800", PixelLayout::Packed, 1},
    {"Yuyv", "YUYV", PixelLayout::Packed, 2},
    {"Vyuy", "VYUY", PixelLayout::Packed, 2},
    {"Nv12", "NV12", PixelLayout::SemiPlanar, 1},
    {"Nv16", "NV16", PixelLayout::SemiPlanar, 1},
    {"PlanarRgb", "PlanarRgb", PixelLayout::Planar, 3},
    {"PlanarRgba", "PlanarRgba", PixelLayout::Planar, 4},
    {"Nv24", "NV24", PixelLayout::SemiPlanar, 1},
}};
// There is no range check here: callers must pass a valid PixelFormat, values 1 through 11 as
// pixel_format_from_value accepts.
const FormatInfo& info(PixelFormat f) { return kFormats[static_cast<std::size_t>(f) - 1]; }
}  // namespace

std::string_view element_type_name(ElementType t) noexcept { return kTypeNames[static_cast<std::size_t>(t)]; }
std::string_view element_type_display(ElementType t) noexcept { return kTypeDisplay[static_cast<std::size_t>(t)]; }
std::optional<ElementType> element_type_from_value(std::uint8_t value) noexcept {
    // Values from 0 to kElementTypeCount-1 are valid; anything larger yields nullopt instead of an
    // out-of-range enum.
    if (value >= kElementTypeCount) return std::nullopt;
    return static_cast<ElementType>(value);
}

std::string_view pixel_format_name(PixelFormat f) noexcept { return info(f).name; }
std::string_view pixel_format_display(PixelFormat f) noexcept { return info(f).display; }
std::optional<PixelFormat> pixel_format_from_value(std::uint8_t value) noexcept {
    if (value < 1 || value > 11) return std::nullopt;
    return static_cast<PixelFormat>(value);
}
PixelLayout pixel_layout(PixelFormat f) noexcept { return info(f).layout; }
std::uint64_t pixel_channels(PixelFormat f) noexcept { return info(f).channels; }
// Semi-planar formats are 2-D (rows, width); packed and planar ones add a channel axis, so they
// have 3 dimensions.
std::uint64_t pixel_image_dims(PixelFormat f) noexcept { return is_semi_planar(f) ? 2 : 3; }
// Packed rows interleave all channels per pixel, so Rgba gives 4; planar and semi-planar rows hold
// one sample per pixel.
std::uint64_t pixel_row_bytes_per_pixel(PixelFormat f) noexcept {
    return pixel_layout(f) == PixelLayout::Packed ? info(f).channels : 1;
}
bool is_semi_planar(PixelFormat f) noexcept { return info(f).layout == PixelLayout::SemiPlanar; }

std::optional<Shape> image_shape_for_format(PixelFormat f, std::uint64_t width, std::uint64_t height) {
    Shape shape;
    switch (info(f).layout) {
        case PixelLayout::Packed: shape = {height, width, info(f).channels}; break;
        case PixelLayout::Planar: shape = {info(f).channels, height, width}; break;
        // Luma rows and chroma rows are stacked in one plane. Nv12 adds half the height rounded up
        // (height 5 gives 5+3=8 rows), Nv16 doubles it, and the remaining semi-planar format,
        // Nv24, triples it.
        case PixelLayout::SemiPlanar: {
            std::uint64_t rows = 0;
            bool overflow = false;
            if (f == PixelFormat::Nv12) {
                overflow = __builtin_add_overflow(height, height / 2 + height % 2, &rows);
            } else {
                overflow = __builtin_mul_overflow(height, f == PixelFormat::Nv16 ? 2u : 3u, &rows);
            }
            if (overflow) return std::nullopt;
            shape = {rows, width};
            break;
        }
    }
    // The total element count must also fit in 64 bits. For example, width and height near 2^32
    // with 3 channels yield nullopt even though each dimension fits.
    std::uint64_t count = 1;
    for (auto d : shape) {
        if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
    }
    return shape;
}

// The value 255 in any slot means unspecified. It is replaced by a default that depends on whether
// the height is known to be under 720; an unknown height takes the larger-image defaults.
ColourDescription resolve_colour_description(ColourDescription d, std::optional<std::uint64_t> height) noexcept {
    const bool sd = height.has_value() && *height < 720;
    // An unspecified first slot discards all four slots and returns the full default set: height
    // 480 gives {1, 0, 3, 0}, and height 1080 or no height gives {1, 1, 0, 0}.
    if (d[0] == 255) return {1, static_cast<std::uint8_t>(sd ? 0 : 1), static_cast<std::uint8_t>(sd ? 3 : 0), 0};
    if (d[0] == 2) d[0] = 1;
    if (d[1] == 255) d[1] = sd ? 0 : 1;
    if (d[2] == 255) d[2] = sd ? 3 : 0;
    if (d[3] == 255) d[3] = 0;
    return d;
}

std::string_view memory_name(TensorMemory m) noexcept {
    switch (m) {
        case TensorMemory::Dma: return "Dma";
        case TensorMemory::Shm: return "Shm";
        case TensorMemory::Mem: return "Mem";
        default: return "Pbo";
    }
}

// Text shaped like an optional's debug form: nullopt gives None, and Dma gives Some(Dma).
std::string memory_request_text(std::optional<TensorMemory> m) {
    if (!m) return "None";
    return "Some(" + std::string(memory_name(*m)) + ")";
}

std::string_view cpu_access_name(CpuAccess a) noexcept {
    switch (a) {
        case CpuAccess::None: return "None";
        case CpuAccess::Read: return "Read";
        case CpuAccess::Write: return "Write";
        default: return "ReadWrite";
    }
}

// Ids start at 1 and rise by one with each call from any thread. Each identity also gets its own
// freshly allocated shared token.
BufferIdentity next_buffer_identity() {
    static std::atomic<std::uint64_t> counter{1};
    BufferIdentity id;
    id.id = counter.fetch_add(1, std::memory_order_relaxed);
    id.token = std::make_shared<char>(0);
    return id;
}

// Every identity seen is kept for the life of the process, so only the first call per identity can
// log. The identity is recorded even while Warn logging is off, so turning logging on later does
// not bring back warnings for identities already seen.
void warn_once_per_tensor(std::uint64_t identity, std::string_view kind, std::string_view message) {
    static std::mutex lock;
    static std::unordered_set<std::uint64_t> warned;
    bool inserted = false;
    {
        // The lock covers only the set insert; building and emitting the message happen outside
        // it.
        std::lock_guard guard(lock);
        inserted = warned.insert(identity).second;
    }
    if (!inserted || !detail::log_enabled(detail::LogLevel::Warn, "velmora_tensor")) return;
    std::string text = "unplanned CPU access on ";
    text += kind;
    text += " buffer (identity ";
    text += std::to_string(identity);
    text += "): ";
    text += message;
    text += " — declare the intent at allocation (CpuAccess::Read/Write/ReadWrite) to make this a planned, "
            "optimized mapping";
    detail::log(detail::LogLevel::Warn, "velmora_tensor", text);
}

void UniqueFd::reset(int fd) noexcept {
    // The held descriptor is closed only when it is replaced by a different one, so resetting to
    // the same fd keeps it open; negative values mean empty.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Quantization Quantization::per_tensor(float scale, std::optional<std::int32_t> zero_point) {
    Quantization q;
    q.scale = {scale};
    if (zero_point) q.zero_point = std::vector<std::int32_t>{*zero_point};
    return q;
}

// A single scale is per-tensor: it must come without an axis and with at most one zero point.
// Several scales are per-channel: they need an axis below the rank, zero points of the same count,
// and exactly shape[axis] scales. For example, 3 scales with axis 1 pass on shape {1, 3, 8} and
// fail on scale.len for {1, 4, 8}.
std::expected<void, TensorError> Quantization::validate(std::span<const std::uint64_t> shape) const {
    const std::size_t n = scale.size();
    auto fail = [](std::string_view field, std::string expected, std::string got) {
        return std::unexpected(TensorError::quantization_invalid(field, std::move(expected), std::move(got)));
    };
    if (n == 0) return fail("scale.len", ">= 1", "0");
    if (zero_point) {
        const std::size_t m = zero_point->size();
        if (n == 1 && m != 1) return fail("zero_point.len", "1 (matching per-tensor scale)", "length " + std::to_string(m));
        if (n > 1 && m != n) {
            return fail("zero_point.len", std::to_string(n) + " (matching per-channel scale.len)",
                        "length " + std::to_string(m));
        }
    }
    if (n == 1 && axis) {
        return fail("per_tensor_redundant_axis", "axis=None for per-tensor quantization",
                    "axis=Some(" + std::to_string(*axis) + ")");
    }
    if (n > 1) {
        if (!axis) {
            return fail("per_channel_requires_axis",
                        "axis=Some(_) for per-channel quantization (scale.len=" + std::to_string(n) + ")", "axis=None");
        }
        const std::uint64_t k = *axis;
        if (k >= shape.size()) {
            return fail("axis", "axis < tensor rank (" + std::to_string(shape.size()) + ")", "axis=" + std::to_string(k));
        }
        if (shape[k] != n) {
            return fail("scale.len",
                        "length matches shape[" + std::to_string(k) + "] (" + std::to_string(shape[k]) + ")",
                        "length " + std::to_string(n));
        }
    }
    return {};
}

}  // namespace velmora::tensor
