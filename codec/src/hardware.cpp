// The hardware JPEG decoder slots: nvjpeg (absent from this build: its probe finds nothing) and the
// V4L2 memory-to-memory JPEG decoder.

#include "jpeg/v4l2/mod.hpp"
#include "velmora/codec/codec.hpp"
#include "velmora/common/log.hpp"

namespace velmora::codec {
namespace {

class NvjpegSlot final : public HardwareJpegDecoder {
  public:
    std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t>, const JpegHeader&,
                                                      tensor::Tensor<std::uint8_t>&, tensor::PixelFormat,
                                                      std::uint64_t, std::uint64_t, std::uint64_t) override {
        if (!env_flag("VELMORA_ENABLE_NVJPEG")) return HwDecodeOutcome::declined();
        if (!probed_) {
            probed_ = true;
            VELMORA_DEBUG("velmora_codec::jpeg::nvjpeg",
                          "nvjpeg unavailable (no libnvjpeg.so.12 with nvjpeg* symbols found)");
        }
        return HwDecodeOutcome::declined();
    }

  private:
    bool probed_ = false;
};

class V4l2Slot final : public HardwareJpegDecoder {
  public:
    std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t> data, const JpegHeader&,
                                                      tensor::Tensor<std::uint8_t>& destination,
                                                      tensor::PixelFormat format, std::uint64_t width,
                                                      std::uint64_t height, std::uint64_t row_stride) override {
        return decoder_.decode(data, destination, format, width, height, row_stride);
    }

  private:
    v4l2::V4l2JpegDecoder decoder_;
};

}  // namespace

std::unique_ptr<HardwareJpegDecoder> make_nvjpeg_slot() { return std::make_unique<NvjpegSlot>(); }
std::unique_ptr<HardwareJpegDecoder> make_v4l2_slot() { return std::make_unique<V4l2Slot>(); }

}  // namespace velmora::codec
