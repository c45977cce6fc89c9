#pragma once
// Binding configured output records to a frame's tensors by shape and orienting them by role:
// shared by the floating-point and the integer routing.

#include <algorithm>
#include <array>
#include <expected>
#include <initializer_list>
#include <optional>
#include <vector>

#include "velmora/decoder/configs.hpp"
#include "velmora/decoder/error.hpp"
#include "velmora/decoder/shape.hpp"
#include "velmora/decoder/view.hpp"

namespace velmora::decoder::detail {

/// The role of a record, numbered as the legacy output kinds.
enum class Role : std::uint8_t { Detection, Mask, Segmentation, Protos, Scores, Boxes, MaskCoefficients, Classes };

inline std::optional<std::uint64_t> role_axis_position(Role role, bool quillon, DimName name) {
    auto pick = [&](std::initializer_list<DimName> order) -> std::optional<std::uint64_t> {
        std::uint64_t p = 0;
        for (const DimName n : order) {
            if (n == name) return p;
            ++p;
        }
        return std::nullopt;
    };
    switch (role) {
        case Role::Detection:
            return quillon ? pick({DimName::Batch}) : pick({DimName::Batch, DimName::NumFeatures, DimName::NumBoxes});
        case Role::Mask: return pick({DimName::Batch, DimName::Height, DimName::Width});
        case Role::Segmentation: return pick({DimName::Batch, DimName::Height, DimName::Width, DimName::NumClasses});
        case Role::Protos: return pick({DimName::Batch, DimName::Height, DimName::Width, DimName::NumProtos});
        case Role::Scores:
        case Role::Classes:
            return quillon ? pick({DimName::Batch, DimName::NumBoxes, DimName::NumClasses})
                           : pick({DimName::Batch, DimName::NumClasses, DimName::NumBoxes});
        case Role::Boxes:
            return quillon ? pick({DimName::Batch, DimName::NumBoxes, DimName::Padding, DimName::BoxCoords})
                           : pick({DimName::Batch, DimName::BoxCoords, DimName::NumBoxes});
        case Role::MaskCoefficients: return pick({DimName::Batch, DimName::NumProtos, DimName::NumBoxes});
    }
    return std::nullopt;
}

/// Puts the view's axes into the role's canonical order (a stable bubble sort on positions; axes
/// without a position keep their order after the named ones). A record without dshape keeps the
/// stored order.
template <class T, class R>
View<T> orient_output(View<T> view, Role role, const R& record) {
    if (record.dshape.empty() || record.dshape.size() != view.rank) return view;
    const bool quillon = record.decoder == LegacyDecoderKind::Quillon;
    std::array<std::uint64_t, kMaxAxes> pos{};
    for (std::size_t i = 0; i < view.rank; ++i) {
        pos[i] = role_axis_position(role, quillon, record.dshape[i].name).value_or(UINT64_MAX);
    }
    for (std::size_t pass = 0; pass + 1 < view.rank; ++pass) {
        bool swapped = false;
        for (std::size_t k = 0; k + 1 < view.rank - pass; ++k) {
            if (pos[k] > pos[k + 1]) {
                view = view.swap_axes(k, k + 1);
                std::swap(pos[k], pos[k + 1]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
    return view;
}

template <class T>
std::expected<std::size_t, DecoderError> bind_by_shape(const Shape& shape, const std::vector<View<T>>& outputs,
                                                       std::vector<std::size_t>& bound) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (std::find(bound.begin(), bound.end(), i) != bound.end()) continue;
        const auto dims = outputs[i].dims();
        if (std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
            bound.push_back(i);
            return i;
        }
    }
    return std::unexpected(DecoderError::invalid_shape("Did not find output with shape " + format_shape(shape)));
}

/// Binds, orients and cuts batch item 0 of one record.
template <class T, class R>
std::expected<View<T>, DecoderError> take(const R& record, Role role, const std::vector<View<T>>& outputs,
                                          std::vector<std::size_t>& bound) {
    auto index = bind_by_shape(record.shape, outputs, bound);
    if (!index) return std::unexpected(std::move(index).error());
    return orient_output(outputs[*index], role, record).index(0, 0);
}

}  // namespace velmora::decoder::detail
