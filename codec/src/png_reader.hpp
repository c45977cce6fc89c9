#pragma once

// The PNG decoder the codec sits on: libpng over an in-memory file, with the per-side limit,
// the header facts the codec needs (tRNS, eXIf), and two ways to get the samples.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora::codec::detail {

enum class PngColorspace : std::uint8_t { Grey, GreyAlpha, Rgb, Rgba };

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    bool has_trns = false;
    std::vector<std::uint8_t> exif;  ///< the eXIf chunk, empty when absent
    bool has_exif = false;
};

/// Samples decoded into the decoder's own buffer: bytes for depths up to 8, native-order 16-bit
/// values for depth 16. Alpha is never delivered: 1 (grey) or 3 (RGB) samples a pixel.
struct PngSamples {
    std::vector<std::uint8_t> u8;
    std::vector<std::uint16_t> u16;
    bool sixteen = false;
};

class PngReader {
  public:
    /// Largest width and height accepted.
    static constexpr std::uint32_t kMaxSide = 16384;

    /// Creates the decoder over `data` and reads the headers; the error is libpng's message.
    static std::expected<PngReader, std::string> open(std::span<const std::uint8_t> data);

    PngReader(PngReader&&) noexcept;
    PngReader& operator=(PngReader&&) noexcept;
    ~PngReader();

    const PngHeader& header() const noexcept { return header_; }
    /// The colour space the file holds (a tRNS chunk counting as alpha).
    PngColorspace colorspace() const noexcept;
    /// Samples a pixel as delivered: alpha (stored or from tRNS) is dropped, so 1 or 3.
    std::size_t channels() const noexcept;

    /// Decodes into `out`, one byte per sample: 16-bit samples keep their high byte (libpng's
    /// strip_16). Fails when `out` is smaller than width × height × channels bytes.
    std::expected<void, std::string> decode_into(std::span<std::uint8_t> out);
    /// Decodes into a buffer of its own, 16-bit samples kept whole.
    std::expected<PngSamples, std::string> decode();

    /// libpng's structures and the read position (public for libpng's C callbacks).
    struct State;

  private:
    explicit PngReader(std::unique_ptr<State> state);
    std::expected<void, std::string> read_rows(std::uint8_t* base, std::size_t row_bytes, bool to_8_bits);

    std::unique_ptr<State> state_;
    PngHeader header_;
};

}  // namespace velmora::codec::detail
