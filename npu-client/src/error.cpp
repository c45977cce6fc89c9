/*
 * Builds each Ara240Error variant through a named factory that fills only the field its kind uses
 * and leaves the others at their defaults; display() then renders the kind's text. Since equality
 * is defaulted over every field, two errors compare equal only when kind and payload both match.
 */
#include "velmora/npu_client/error.hpp"

namespace velmora::npu_client {

Ara240Error Ara240Error::status(std::int32_t status) {
    Ara240Error e(Kind::Status);
    e.status_ = status;
    return e;
}

Ara240Error Ara240Error::unsupported_layout(std::string text) {
    Ara240Error e(Kind::UnsupportedLayout);
    e.text_ = std::move(text);
    return e;
}

Ara240Error Ara240Error::null_pointer(std::string text) {
    Ara240Error e(Kind::NullPointer);
    e.text_ = std::move(text);
    return e;
}

// Only this factory sets tensor_, so display() can dereference it for Kind::Tensor without a
// check.
Ara240Error Ara240Error::tensor(tensor::TensorError error) {
    Ara240Error e(Kind::Tensor);
    e.tensor_ = std::move(error);
    return e;
}

Ara240Error Ara240Error::shape(std::string text) {
    Ara240Error e(Kind::Shape);
    e.text_ = std::move(text);
    return e;
}

std::string Ara240Error::display() const {
    switch (kind_) {
        case Kind::Status: return "Ara2 error: " + std::to_string(status_);
        case Kind::UnsupportedLayout: return "Unsupported layout: " + text_;
        case Kind::NullPointer: return "Null pointer error: " + text_;
        // The debug form, braces and field names included, not the tensor error's sentence.
        case Kind::Tensor: return "Tensor error: " + tensor_->debug();
        case Kind::Shape: return "Shape error: " + text_;
    }
    // Reached only if kind_ holds a value outside the five enumerators.
    return {};
}

}  // namespace velmora::npu_client
