// decode_image and probe_image over arbitrary bytes. The first byte picks the destination's
// element type (JPEG decodes into u8; PNG into u8, i8, u16, i16 and f32); the rest is the file.
// One context and one 4 MiB tensor per element type live across inputs, as on an Image Load thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/codec/codec.hpp"

namespace {

using velmora::tensor::ElementType;
using velmora::tensor::TensorDyn;

TensorDyn& destination(ElementType type) {
    static constexpr std::uint64_t kBytes = 4u << 20;
    static TensorDyn* tensors[5] = {};
    const int index = type == ElementType::U8    ? 0
                      : type == ElementType::I8  ? 1
                      : type == ElementType::U16 ? 2
                      : type == ElementType::I16 ? 3
                                                 : 4;
    if (tensors[index] == nullptr) {
        const std::uint64_t count = kBytes / velmora::tensor::element_size(type);
        tensors[index] = new TensorDyn(*TensorDyn::create({count}, type, velmora::tensor::TensorMemory::Mem));
    }
    return *tensors[index];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static velmora::codec::ImageDecoder decoder;
    static constexpr ElementType kTypes[] = {ElementType::U8,  ElementType::U8,  ElementType::U8,
                                             ElementType::I8,  ElementType::U16, ElementType::I16,
                                             ElementType::F32, ElementType::U8};
    const ElementType type = kTypes[data[0] & 7];
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    (void)velmora::codec::probe_image(file);
    auto info = decoder.decode_image(file, destination(type));
    if (info) {
        // A successful decode names a geometry that fits the tensor it was written into.
        const auto& core = destination(type).core();
        if (core.row_stride().value_or(0) != info->row_stride) __builtin_trap();
    }
    return 0;
}
