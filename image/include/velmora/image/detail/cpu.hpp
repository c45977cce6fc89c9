#pragma once

// CPU conversion kernels over mapped image bytes. The facade maps tensors and describes them as
// `View`s; everything here works on those views and never touches tensors itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/image/error.hpp"
#include "velmora/image/types.hpp"

namespace velmora::image::detail {

/// Whether the hand-written vector kernels may run (they do when the processor has them). Tests
/// switch them off to compare against the scalar reference, which gives the same bytes.
bool vector_paths_enabled();
void set_vector_paths_for_tests(bool enabled);
/// Whether the 512-bit kernels may run where the processor has them; off, the 256-bit ones run.
bool wide_vector_paths_enabled();
void set_wide_vector_paths_for_tests(bool enabled);

/// Pixel layout codes; the values equal the tensor library's `PixelFormat` codes.
enum class Fmt : std::uint8_t {
    None = 0,
    Rgb = 1,
    Rgba = 2,
    Bgra = 3,
    Grey = 4,
    Yuyv = 5,
    Vyuy = 6,
    Nv12 = 7,
    Nv16 = 8,
    PlanarRgb = 9,
    PlanarRgba = 10,
    Nv24 = 11,
};

/// "RGB", "Y800", "NV12", "PlanarRgb", ...
std::string_view display_name(Fmt f);
/// "Rgb", "Grey", "Nv12", ...
std::string_view debug_name(Fmt f);
bool is_yuv(Fmt f);
bool is_semi_planar(Fmt f);
bool is_planar(Fmt f);
/// Bytes per pixel of a packed format (Rgb 3, Rgba/Bgra 4, Grey 1, Yuyv/Vyuy 2); 1 otherwise.
std::size_t packed_bpp(Fmt f);
/// Bytes per pixel as the resampler sees a format (planar formats count their planes).
std::size_t resize_bpp(Fmt f);

/// Natural row stride: packed width x bpp, semi-planar width rounded up to even, planar width.
std::size_t natural_stride(Fmt f, std::uint64_t width);
/// Stride-long rows of a buffer: packed H, planar H per plane, NV12 H + ceil(H/2), NV16 2H, NV24 3H.
std::uint64_t buffer_rows(Fmt f, std::uint64_t height);

/// One mapped plane: its bytes from the plane's first row, and its row stride.
struct Plane {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::size_t stride = 0;
    std::span<std::uint8_t> bytes() const { return {data, len}; }
};

/// A mapped u8 image.
struct View {
    Fmt fmt = Fmt::None;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    /// The whole buffer from the image start; `stride` is the effective row stride (for planar
    /// images the plane row stride).
    Plane main;
    /// Separate chroma plane of a semi-planar image, with its own stride.
    std::optional<Plane> chroma;
    /// The first shape dimension (rows of a contiguous semi-planar image counted together).
    std::uint64_t rows0 = 0;
    std::array<std::uint8_t, 4> colorimetry{255, 255, 255, 255};
};

/// Range and matrix of the images of one conversion pass.
struct ConversionSettings {
    std::uint32_t range = 0;  // 0 limited, 1 full (YUV side)
    std::uint32_t matrix = 0;  // 0 BT.601, 1 BT.709, 2 BT.2020 (YUV side)
    float custom_kr = 0.0f;  // reserved, never selected
    float custom_kb = 0.0f;
    std::uint8_t limited = 1;  // YUV side is limited range
    std::uint8_t source_full_range = 0;
    std::uint8_t destination_full_range = 0;
    std::uint8_t matrix_index = 0;
};

/// Luma weights by matrix index (BT.601, BT.709, BT.2020).
inline constexpr std::array<double, 3> kKr = {0.299, 0.2126, 0.2627};
inline constexpr std::array<double, 3> kKb = {0.114, 0.0722, 0.0593};

/// Range and matrix of an image with the defaults applied: absent or unspecified range reads
/// limited; an unset matrix reads BT.601 below 720 rows and BT.709 otherwise.
struct ColourInfo {
    bool full_range = false;
    std::uint8_t matrix = 0;
};
ColourInfo colour_info(const std::array<std::uint8_t, 4>& colorimetry, std::optional<std::uint64_t> height);
/// The four colorimetry codes with defaults filled in.
std::array<std::uint8_t, 4> resolve_colorimetry(const std::array<std::uint8_t, 4>& colorimetry,
                                                std::optional<std::uint64_t> height);
/// Settings describing image `x` (source or destination) of a pass.
ConversionSettings make_settings(const ColourInfo& x, const ColourInfo& src, const ColourInfo& dst);

// ---- format conversion -----------------------------------------------------------------------

/// Converts `src` into `dst` of the same size, choosing the kernel by the pair of formats.
std::expected<void, ImageError> convert_format(const View& src, const View& dst, Fmt sfmt, Fmt dfmt,
                                               const ConversionSettings& settings);

/// Same-format copy; rows are copied one by one when the two strides differ.
std::expected<void, ImageError> copy_image(const View& src, const View& dst);
/// Exchanges bytes 0 and 2 of every complete 4-byte group.
void swap_rb(std::span<std::uint8_t> bytes);

/// The 4-byte YUYV encoding (bytes Y, U, Y, V in memory order) of one colour (R in the lowest byte).
std::uint32_t solid_color_to_yuyv(std::uint32_t color, bool limited, std::uint8_t matrix_index);

/// Packed RGB (3) or RGBA (4) into YUYV, fixed point; pairs run on across rows only when both
/// images are tightly packed.
void rgb_to_yuyv(const View& src, const View& dst, std::size_t src_bpp, bool limited, std::uint8_t matrix_index);

/// YUV to packed RGB (3 bytes) or RGBA (4 bytes), from a luma and an interleaved chroma plane.
/// `chroma_shift_x`/`chroma_shift_y` are the subsampling shifts (NV12 1/1, NV16 1/0, NV24 0/0).
std::expected<void, ImageError> semi_planar_to_rgb(const Plane& luma, const Plane& chroma, std::uint32_t width,
                                                   std::uint32_t height, int chroma_shift_x, int chroma_shift_y,
                                                   const Plane& dst, std::size_t dst_bpp, bool full_range,
                                                   std::uint8_t matrix, bool check_only = false);
/// YUYV (`vyuy` false) or VYUY to packed RGB or RGBA.
std::expected<void, ImageError> packed422_to_rgb(const Plane& src, std::uint32_t width, std::uint32_t height,
                                                 bool vyuy, const Plane& dst, std::size_t dst_bpp, bool full_range,
                                                 std::uint8_t matrix, bool check_only = false);
/// Packed RGB or RGBA into NV16 planes sharing one stride.
std::expected<void, ImageError> rgb_to_nv16(const Plane& src, std::size_t src_bpp, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t* luma, std::uint8_t* chroma,
                                            std::size_t stride, std::size_t luma_len, std::size_t chroma_len,
                                            bool full_range, std::uint8_t matrix);

// ---- layout, grey and element kernels ----------------------------------------------------------

std::expected<void, ImageError> planar_to_packed(const View& src, const View& dst, int planes, int channels);
/// Channel map entries: a source channel index, or `kFill` for a plane of 255.
inline constexpr int kFill = -1;
std::expected<void, ImageError> pack_to_planar(const View& src, const View& dst, int src_channels,
                                               std::span<const int> map);
void deinterleave_row(const std::uint8_t* row, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b,
                      std::uint8_t* a, std::size_t n, std::size_t step);
std::expected<void, ImageError> packed422_to_planar(const View& src, const View& dst,
                                                    const ConversionSettings& settings);
std::expected<void, ImageError> packed422_to_nv16(const View& src, const View& dst);
std::expected<void, ImageError> yuv_to_grey(const View& src, const View& dst, bool source_full_range);
std::expected<void, ImageError> grey_to_yuyv(const View& src, const View& dst, bool destination_full_range);
std::expected<void, ImageError> grey_to_nv16(const View& src, const View& dst, bool destination_full_range);
std::uint8_t luma_limited_to_full(std::uint8_t v);
std::uint8_t luma_full_to_limited(std::uint8_t v);

std::expected<void, ImageError> check_plane_buffer(std::size_t len, std::size_t stride, std::size_t rows,
                                                   std::size_t row_bytes, std::string_view name);
struct PlaneSplit {
    std::span<std::uint8_t> luma;
    std::span<std::uint8_t> chroma;
};
std::expected<PlaneSplit, ImageError> split_semi_planar(std::span<std::uint8_t> bytes, std::size_t stride,
                                                        std::size_t height, Fmt fmt);
std::expected<PlaneSplit, ImageError> split_nv16_destination(std::span<std::uint8_t> bytes, std::size_t stride,
                                                             std::size_t height);

/// Moves a u8 result to the signed-byte encoding (top bit flipped) on colour bytes only.
/// `planar_plane_bytes` is the plane size (stride x height) of a planar image.
void bias_to_signed(std::span<std::uint8_t> bytes, Fmt fmt, std::size_t planar_plane_bytes = 0);
void bytes_to_unit_f32(std::span<const std::uint8_t> in, std::span<float> out);
/// Half-precision bits of b / 255, nearest with ties to even.
void bytes_to_unit_f16(std::span<const std::uint8_t> in, std::span<std::uint16_t> out);

// ---- geometry ------------------------------------------------------------------------------

/// Rows of a source image produced on demand (a colour conversion run a block of rows at a time),
/// so a resize can read a converted source without a full-size intermediate.
class RowSource {
public:
    virtual ~RowSource() = default;
    /// Writes rows [first, first + count) at `stride` into `out`; `first` is a multiple of `align()`.
    virtual std::expected<void, ImageError> rows(std::uint32_t first, std::uint32_t count, std::uint8_t* out,
                                                 std::size_t stride) const = 0;
    virtual std::uint32_t align() const { return 1; }
};

/// YUV rows (NV12, NV16, NV24, YUYV, VYUY) converted to packed RGB or RGBA on demand.
class YuvRowSource final : public RowSource {
public:
    YuvRowSource(const View& src, std::size_t bpp, const ConversionSettings& settings);
    /// The geometry checks the whole-image conversion makes, with the same errors.
    std::expected<void, ImageError> validate() const;
    std::expected<void, ImageError> rows(std::uint32_t first, std::uint32_t count, std::uint8_t* out,
                                         std::size_t stride) const override;
    std::uint32_t align() const override { return src_.fmt == Fmt::Nv12 ? 2 : 1; }

private:
    std::expected<void, ImageError> planes(Plane* luma, Plane* chroma) const;
    View src_;
    std::size_t bpp_;
    ConversionSettings settings_;
};

/// Separable triangle-filter resampler (support 1, widened by the scale when reducing) with a
/// fractional source box, writing into a rectangle of the destination. Keeps its tap tables between
/// calls with the same geometry.
class Resampler {
public:
    struct Box {
        double left, top, width, height;
    };
    /// `src`/`dst` rows are `bpp` (1, 3 or 4) bytes per pixel at their strides.
    std::expected<void, ImageError> resize(const std::uint8_t* src, std::size_t src_stride, std::uint32_t sw,
                                           std::uint32_t sh, std::size_t bpp, const Box& box, std::uint8_t* dst,
                                           std::size_t dst_stride, const Rect& target,
                                           const RowSource* rows = nullptr);

    /// The tap tables of one axis (first input, taps and fixed-point weights per output sample).
    struct AxisTaps;

private:
    /// The tables of the last call, reused while the sizes and the source box stay the same.
    /// `bpp` is the pixel size of a horizontal axis (its tables depend on it), 0 for a vertical one.
    std::shared_ptr<const AxisTaps> taps(std::shared_ptr<const AxisTaps>& cached, int in_size, double in0, double in1,
                                         int out_size, std::size_t bpp);

    std::shared_ptr<const AxisTaps> h_taps_;
    std::shared_ptr<const AxisTaps> v_taps_;
};

/// Copies a tightly packed `iw` x `ih` image (`iw`, `ih` the pre-rotation size) into the destination
/// through a flip, then a quarter-turn rotation.
std::expected<void, ImageError> rotate_flip_copy(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                                 std::size_t dst_stride, std::uint64_t dw, std::uint64_t dh,
                                                 std::size_t bpp, Rotation rotation, Flip flip);

/// Per-converter state the geometric steps borrow.
struct ResizeState {
    Resampler resampler;
    std::vector<std::uint8_t> repack;
    /// When set, the source rows come from here instead of the source view's bytes.
    const RowSource* source_rows = nullptr;
};

std::expected<void, ImageError> resize_flip_rotate(ResizeState& state, const View& src, const View& dst, Fmt fmt,
                                                   Rotation rotation, Flip flip, const ResolvedCrop& crop);

/// Paints every destination pixel outside `rect` with `color` (R in the lowest byte).
std::expected<void, ImageError> fill_outside_rect(const View& dst, std::uint32_t color, const Rect& rect);

}  // namespace velmora::image::detail
