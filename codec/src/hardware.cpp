// The hardware JPEG decoder slots: nvjpeg (its library is looked for, but images are not yet decoded
// on it) and the V4L2 memory-to-memory JPEG decoder.

#include "jpeg/nvjpeg/loader.hpp"
#include "jpeg/v4l2/mod.hpp"
#include "velmora/codec/codec.hpp"

namespace velmora::codec {
namespace {

class NvjpegSlot final : public HardwareJpegDecoder {
  public:
    // Loads the library once per process (which logs whether nvjpeg is off, found or missing); no
    // GPU context is built on it in this build, so every image goes on to the next decoder.
    std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t>, const JpegHeader&,
                                                      tensor::Tensor<std::uint8_t>&, tensor::PixelFormat,
                                                      std::uint64_t, std::uint64_t, std::uint64_t) override {
        nvjpeg::load_nvjpeg_library();
        return HwDecodeOutcome::declined();
    }
};

class V4l2Slot final : public HardwareJpegDecoder {
  public:
    std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t> data, const JpegHeader&,
                                                      tensor::Tensor<std::uint8_t>& destination,
                                                      tensor::PixelFormat format, std::uint64_t width,
                                                      std::uint64_t height,
                                                      std::uint64_t row_stride) override {
        return decoder_.decode(data, destination, format, width, height, row_stride);
    }

  private:
    v4l2::V4l2JpegDecoder decoder_;
};

}  // namespace

std::unique_ptr<HardwareJpegDecoder> make_nvjpeg_slot() { return std::make_unique<NvjpegSlot>(); }
std::unique_ptr<HardwareJpegDecoder> make_v4l2_slot() { return std::make_unique<V4l2Slot>(); }

}  // namespace velmora::codec
