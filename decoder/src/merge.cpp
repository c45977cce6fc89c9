// Output merge: binding physical tensors to logical outputs, f32 conversion, channel joins.

#include "velmora/decoder/merge.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "elements.hpp"
#include "velmora/decoder/convert.hpp"

namespace velmora::decoder {
namespace {

// Renders the optional axis as Some(n) or None for the per-channel error message.
std::string axis_debug(const std::optional<std::uint64_t>& axis) {
    return axis ? "Some(" + std::to_string(*axis) + ")" : "None";
}

// Reduces a quantization to one scale and one zero point. No quantization gives an empty optional
// rather than an error; more than one scale is refused.
std::expected<std::optional<MergeQuant>, DecoderError> pair_of(const std::optional<Quantization>& q) {
    if (!q) return std::optional<MergeQuant>{};
    if (q->scale.size() > 1) {
        return std::unexpected(DecoderError::not_supported(
            "per-channel quantization (axis " + axis_debug(q->axis) + ", " + std::to_string(q->scale.size()) +
            " scales) is not yet supported by the HAL merge path"));
    }
    MergeQuant m;
    // An empty scale list is not an error here: the flag defers it to convert_to_f32_array, which
    // refuses it only for integer tensors, so a float tensor with such a quantization still
    // converts.
    m.scale = q->scale.empty() ? 0.0f : q->scale.front();
    m.scale_missing = q->scale.empty();
    // A missing or empty zero-point list means zero.
    m.zero_point = q->zero_point && !q->zero_point->empty() ? q->zero_point->front() : 0;
    return std::optional<MergeQuant>(m);
}

// Padding axes are listed from last to first so drop_padding can erase them one by one without
// shifting an index still to come: padding at 1 and 3 gives [3, 1].
std::vector<std::size_t> padding_axes(const DShape& dshape) {
    std::vector<std::size_t> axes;
    for (std::size_t i = dshape.size(); i-- > 0;) {
        if (dshape[i].name == DimName::Padding) axes.push_back(i);
    }
    return axes;
}

std::uint64_t count_of(std::span<const std::uint64_t> shape) {
    // An empty shape gives 1, the count of a scalar.
    std::uint64_t n = 1;
    for (const auto d : shape) n *= d;
    return n;
}

std::expected<ArrayF32, DecoderError> convert_to_f32_array(const tensor::TensorDyn& t,
                                                            const std::optional<MergeQuant>& q) {
    ArrayF32 out;
    out.shape.assign(t.shape().begin(), t.shape().end());
    // Converts the tensor's flat slice element by element; the output shape is the tensor's and
    // the values follow the slice order.
    return t.visit([&](const auto& tensor) -> std::expected<ArrayF32, DecoderError> {
        using E = typename std::decay_t<decltype(tensor)>::value_type;
        // 64-bit integer elements have no conversion and are refused with the dtype's name.
        if constexpr (std::is_same_v<E, std::uint64_t> || std::is_same_v<E, std::int64_t>) {
            return std::unexpected(DecoderError::not_supported(
                "merge: unsupported tensor dtype " + std::string(tensor::element_type_name(t.element_type()))));
        } else {
            auto map = tensor.map_with(tensor::CpuAccess::ReadWrite);
            if (!map) return std::unexpected(DecoderError::internal("tensor map: " + map.error().display()));
            const std::span<const E> values = map->as_slice();
            out.values.resize(values.size());
            // f32 is copied as raw bytes; an empty slice skips memcpy and its pointer.
            if constexpr (std::is_same_v<E, float>) {
                if (!values.empty()) std::memcpy(out.values.data(), values.data(), values.size() * sizeof(float));
            } else if constexpr (std::is_same_v<E, double>) {
                for (std::size_t i = 0; i < values.size(); ++i) out.values[i] = static_cast<float>(values[i]);
            } else if constexpr (std::is_same_v<E, f16>) {
                for (std::size_t i = 0; i < values.size(); ++i) out.values[i] = detail::to_f32(values[i]);
            } else {
                // Integer tensors need a scale; an empty scale list from pair_of fails here,
                // naming the tensor's shape.
                if (q && q->scale_missing) {
                    return std::unexpected(DecoderError::invalid_config(
                        "merge: integer tensor of shape " + format_shape(out.shape) +
                        " has a quantization with an empty `scale` list; give one scale"));
                }
                const MergeQuant m = q.value_or(MergeQuant{});
                // The lengths match because out.values was resized to the slice length, so the
                // length check inside never aborts.
                convert_slice_to_f32<E>(values, m.zero_point, out.values, m.scale);
            }
            return out;
        }
    });
}

/// Binds one target shape: the exact pass, then the element-count + permutation pass.
std::expected<ArrayF32, DecoderError> bind_merge_child(std::span<const tensor::TensorDyn* const> outputs,
                                                       std::vector<bool>& bound, const Shape& target,
                                                       const std::optional<MergeQuant>& q) {
    // Exact pass: the first unbound output whose shape equals the target is taken as is.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (bound[i]) continue;
        const auto s = outputs[i]->shape();
        if (std::equal(s.begin(), s.end(), target.begin(), target.end())) {
            bound[i] = true;
            return convert_to_f32_array(*outputs[i], q);
        }
    }
    const std::size_t n = target.size();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (bound[i]) continue;
        const auto s = outputs[i]->shape();
        // A candidate may have fewer axes than the target but must hold the same number of
        // elements; its shape is padded with trailing 1s to the target rank.
        if (s.size() > n || count_of(s) != count_of(target)) continue;
        Shape padded(s.begin(), s.end());
        padded.resize(n, 1);
        std::vector<bool> taken(n, false);
        std::vector<std::size_t> perm(n);
        bool ok = true;
        // Each target extent takes the first untaken padded axis of equal extent, so equal extents
        // keep their relative order. Example: source [1, 80, 8400] and target [1, 8400, 80] give
        // perm [0, 2, 1]. A target extent with no partner rejects this candidate and the search
        // moves on.
        for (std::size_t k = 0; k < n && ok; ++k) {
            ok = false;
            for (std::size_t a = 0; a < n; ++a) {
                if (!taken[a] && padded[a] == target[k]) {
                    taken[a] = true;
                    perm[k] = a;
                    ok = true;
                    break;
                }
            }
        }
        if (!ok) continue;
        // The output is claimed before conversion; a failed conversion ends the whole bind with
        // that error.
        bound[i] = true;
        auto converted = convert_to_f32_array(*outputs[i], q);
        if (!converted) return converted;
        // View holds at most kMaxAxes axes, so a longer target cannot be permuted.
        if (n > kMaxAxes) return std::unexpected(DecoderError::ndarray_shape(ShapeErrorKind::Unsupported));
        // Read the padded source through a view whose axis k is source axis perm[k].
        std::vector<float> scratch;
        // The converted values are read row-major over the padded shape, then walked through the
        // permuted strides in for_each order, which lays them out for the target shape.
        const std::span<const float> flat = converted->row_major_values(scratch);
        const View<float> src = View<float>::row_major(flat.data(), padded);
        View<float> permuted = src;
        for (std::size_t k = 0; k < n; ++k) {
            permuted.shape[k] = src.shape[perm[k]];
            permuted.strides[k] = src.strides[perm[k]];
        }
        ArrayF32 out;
        out.shape = target;
        out.values.reserve(flat.size());
        permuted.for_each([&](float v) { out.values.push_back(v); });
        return out;
    }
    // Every unbound output failed both passes.
    return std::unexpected(DecoderError::invalid_shape(
        "no remaining input tensor matches shape " + format_shape(target) +
        " (tried exact match and element-count + permutation; already bound tensors are excluded)"));
}

void drop_padding(ArrayF32& a, const std::vector<std::size_t>& axes) {
    for (const std::size_t axis : axes) {
        // Only an extent-1 axis is removed; a padding axis of any other extent stays.
        if (axis < a.shape.size() && a.shape[axis] == 1) {
            a.shape.erase(a.shape.begin() + static_cast<std::ptrdiff_t>(axis));
            if (axis < a.strides.size()) a.strides.erase(a.strides.begin() + static_cast<std::ptrdiff_t>(axis));
        }
    }
}

// Joins arrays along axis; parts must be non-empty, since the rank and the other extents come from
// the first part.
std::expected<ArrayF32, DecoderError> concat(std::vector<ArrayF32>& parts, std::size_t axis) {
    const std::size_t rank = parts.front().shape.size();
    if (axis >= rank) return std::unexpected(DecoderError::ndarray_shape(ShapeErrorKind::OutOfBounds));
    Shape shape = parts.front().shape;
    shape[axis] = 0;
    for (const ArrayF32& p : parts) {
        // Every part must match the first part's rank and every extent except the join axis.
        if (p.shape.size() != rank) return std::unexpected(DecoderError::ndarray_shape(ShapeErrorKind::IncompatibleShape));
        for (std::size_t a = 0; a < rank; ++a) {
            if (a != axis && p.shape[a] != parts.front().shape[a]) {
                return std::unexpected(DecoderError::ndarray_shape(ShapeErrorKind::IncompatibleShape));
            }
        }
        shape[axis] += p.shape[axis];
    }
    // outer counts the index combinations before the axis and inner the elements after it, so for
    // each outer index a part gives one contiguous run of shape[axis] * inner values. Example:
    // parts [1, 4, 10] and [1, 80, 10] on axis 1 give outer 1, inner 10, runs of 40 and 800, and
    // shape [1, 84, 10].
    std::uint64_t outer = 1, inner = 1;
    for (std::size_t a = 0; a < axis; ++a) outer *= shape[a];
    for (std::size_t a = axis + 1; a < rank; ++a) inner *= shape[a];
    ArrayF32 out;
    out.shape = shape;
    out.values.resize(count_of(shape));
    float* dst = out.values.data();
    // scratch lives until the copy loop ends because a source span may point into it.
    std::vector<std::vector<float>> scratch(parts.size());
    std::vector<std::span<const float>> sources;
    sources.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) sources.push_back(parts[i].row_major_values(scratch[i]));
    for (std::uint64_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const ArrayF32& p = parts[i];
            const std::uint64_t run = p.shape[axis] * inner;
            // A part with zero extent on the axis contributes nothing and skips the copy.
            if (run != 0) std::memcpy(dst, sources[i].data() + o * run, run * sizeof(float));
            dst += run;
        }
    }
    return out;
}

}  // namespace

std::expected<std::vector<MergeStep>, DecoderError> build_merge_program(std::span<const LogicalOutput> outputs) {
    std::vector<MergeStep> program;
    for (const LogicalOutput& lo : outputs) {
        // A logical output without a type gets no step and so no merged array.
        if (!lo.type) continue;
        const std::string name = lo.name ? *lo.name : "<anonymous>";
        MergeStep step;
        step.padding_axes = padding_axes(lo.dshape);
        // Without children the logical tensor is bound whole, by its full shape including padding
        // axes.
        if (lo.outputs.empty()) {
            auto q = pair_of(lo.quantization);
            if (!q) return std::unexpected(std::move(q).error());
            step.kind = MergeStep::Kind::Single;
            step.shape = lo.shape;
            step.quantization = *q;
            program.push_back(std::move(step));
            continue;
        }
        // Only the first child's stride is checked; a strided first child refuses the whole
        // output.
        if (lo.outputs.front().stride) {
            return std::unexpected(DecoderError::not_supported(
                "logical `" + name +
                "` has per-scale (strided) children but the schema was not claimed by the per-scale subsystem; mixed "
                "per-scale + channel-sub-split schemas are not supported by the merge path"));
        }
        step.kind = MergeStep::Kind::ChannelConcat;
        for (const PhysicalOutput& child : lo.outputs) {
            auto q = pair_of(child.quantization);
            if (!q) return std::unexpected(std::move(q).error());
            step.children.push_back(MergeChild{child.shape, *q});
        }
        // The concat axis is the first dshape axis named a channel kind, counted with padding axes
        // still present, because the join runs before drop_padding.
        std::optional<std::size_t> axis;
        for (std::size_t i = 0; i < lo.dshape.size() && !axis; ++i) {
            const DimName n = lo.dshape[i].name;
            if (n == DimName::NumClasses || n == DimName::NumFeatures || n == DimName::NumProtos ||
                n == DimName::NumAnchorsXFeatures || n == DimName::BoxCoords) {
                axis = i;
            }
        }
        if (!axis) {
            return std::unexpected(DecoderError::invalid_config(
                "logical `" + name +
                "` has channel-sub-split children; `dshape` must name a channel axis (box_coords, num_features, "
                "num_classes, num_protos)"));
        }
        step.concat_axis = *axis;
        // The expected final shape is the logical shape minus its padding axes, compared after the
        // join and padding removal.
        for (std::size_t i = 0; i < lo.shape.size(); ++i) {
            if (std::find(step.padding_axes.begin(), step.padding_axes.end(), i) == step.padding_axes.end()) {
                step.shape.push_back(lo.shape[i]);
            }
        }
        program.push_back(std::move(step));
    }
    return program;
}

std::expected<std::vector<ArrayF32>, DecoderError> merge_outputs(std::span<const MergeStep> program,
                                                                 std::span<const tensor::TensorDyn* const> outputs) {
    // bound is shared across all steps, so each physical tensor feeds at most one child and
    // earlier steps claim tensors first; program order decides which same-shaped output goes
    // where.
    std::vector<bool> bound(outputs.size(), false);
    std::vector<ArrayF32> merged;
    merged.reserve(program.size());
    for (const MergeStep& step : program) {
        if (step.kind == MergeStep::Kind::Single) {
            auto a = bind_merge_child(outputs, bound, step.shape, step.quantization);
            if (!a) return std::unexpected(std::move(a).error());
            // The bound array already has the step's full shape, so only padding removal follows.
            drop_padding(*a, step.padding_axes);
            merged.push_back(std::move(*a));
            continue;
        }
        std::vector<ArrayF32> parts;
        for (const MergeChild& child : step.children) {
            auto a = bind_merge_child(outputs, bound, child.shape, child.quantization);
            if (!a) return std::unexpected(std::move(a).error());
            parts.push_back(std::move(*a));
        }
        // Children are joined before padding removal, which is why concat_axis indexes the padded
        // shape.
        auto joined = concat(parts, step.concat_axis);
        if (!joined) return std::unexpected(std::move(joined).error());
        drop_padding(*joined, step.padding_axes);
        // A mismatch means the children's extents do not add up to the logical shape.
        if (joined->shape != step.shape) {
            return std::unexpected(DecoderError::invalid_shape("channel-concat produced shape " +
                                                               format_shape(joined->shape) + " but logical expected " +
                                                               format_shape(step.shape)));
        }
        merged.push_back(std::move(*joined));
    }
    return merged;
}

}  // namespace velmora::decoder
