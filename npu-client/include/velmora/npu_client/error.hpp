#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/tensor/error.hpp"

namespace velmora::npu_client {

/// The error of the Ara240 client. Variants keep the client's numbering; `display()` gives each
/// one's text.
class Ara240Error {
public:
    enum class Kind : std::uint8_t {
        Status = 3,             // "Ara2 error: {}" (a runtime status, signed)
        UnsupportedLayout = 7,  // "Unsupported layout: {}"
        NullPointer = 9,        // "Null pointer error: {}"
        Tensor = 10,            // "Tensor error: {}" (the tensor error's debug text)
        Shape = 12,             // "Shape error: {}"
    };

    static Ara240Error status(std::int32_t status);
    static Ara240Error unsupported_layout(std::string text);
    static Ara240Error null_pointer(std::string text);
    static Ara240Error tensor(tensor::TensorError error);
    static Ara240Error shape(std::string text);

    Kind kind() const noexcept { return kind_; }
    std::string display() const;

    /// Status: the runtime's status.
    std::int32_t status_code() const noexcept { return status_; }
    /// UnsupportedLayout, NullPointer, Shape: the text.
    const std::string& text() const noexcept { return text_; }
    /// Tensor: the tensor error.
    const tensor::TensorError* tensor_error() const noexcept { return tensor_ ? &*tensor_ : nullptr; }

    friend bool operator==(const Ara240Error&, const Ara240Error&) = default;

private:
    explicit Ara240Error(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::int32_t status_ = 0;
    std::string text_;
    std::optional<tensor::TensorError> tensor_;
};

}  // namespace velmora::npu_client
