// The hardware JPEG decoder slots. This build has neither nvjpeg nor a V4L2 memory-to-memory JPEG
// device: their probes find nothing and every image goes to the software decoder.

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
    std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t>, const JpegHeader&,
                                                      tensor::Tensor<std::uint8_t>&, tensor::PixelFormat,
                                                      std::uint64_t, std::uint64_t, std::uint64_t) override {
        if (state_ == State::NotProbed) {
            if (env_flag("VELMORA_DISABLE_V4L2")) {
                VELMORA_DEBUG("velmora_codec::jpeg::v4l2",
                              "v4l2 jpeg decode disabled via VELMORA_DISABLE_V4L2");
            } else {
                VELMORA_DEBUG("velmora_codec::jpeg::v4l2", "no v4l2 jpeg decoder found; using cpu decoder");
            }
            state_ = State::NoDevice;
        }
        return HwDecodeOutcome::declined();
    }

  private:
    enum class State : std::uint8_t { NotProbed, NoDevice };
    State state_ = State::NotProbed;
};

}  // namespace

std::unique_ptr<HardwareJpegDecoder> make_nvjpeg_slot() { return std::make_unique<NvjpegSlot>(); }
std::unique_ptr<HardwareJpegDecoder> make_v4l2_slot() { return std::make_unique<V4l2Slot>(); }

}  // namespace velmora::codec
