// The per-frame per-scale run: binding children to tensors, the level runs (serial through the
// transpose scratch, or parallel on the work pool), the prototypes, and the bridge to suppression
// and prototype extraction.

#include <tbb/task_group.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "../proto_pool.hpp"
#include "kernels.hpp"
#include "velmora/common/log.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/nms.hpp"
#include "velmora/decoder/per_scale.hpp"
#include "velmora/decoder/proto.hpp"

namespace velmora::decoder::per_scale {

// Per-channel DFL box decoding, called by run_level when the box tensor carries more than one
// scale. axis_step and axis_extent come from level_channel_quant and tell it which scale belongs
// to each element. nchw gives the level's source layout.
std::expected<void, DecoderError> dispatch_dfl_per_position(const LevelInput& input, std::span<const float> scales,
                                                            std::span<const std::int32_t> zero_points,
                                                            const BoxGeometry& level, const LevelOutput& output,
                                                            bool nchw, std::uint64_t axis_step,
                                                            std::uint64_t axis_extent);

namespace {

using tensor::ElementType;
using tensor::TensorDyn;

// Tracing target for every span this file opens during the per-scale run; the bridge spans in
// decode_per_scale use their own targets.
constexpr const char* kTarget = "velmora_decoder::per_scale::pipeline";
constexpr auto kTrace = ::velmora::log::Level::Trace;

/// Per-channel parameters of a DFL box tensor, with where its quantization axis lies.
struct ChannelQuant {
    // Borrowed from the tensor's Quantization record, so these are valid only while that tensor
    // lives. zero_points stays empty when the record has none.
    std::span<const float> scales;
    std::span<const std::int32_t> zero_points;
    // The number of elements between successive channels along the axis, and the number of
    // channels. For shape [1,80,80,64] with axis 3 these are 1 and 64; for [1,64,80,80] with axis
    // 1 they are 6400 and 64.
    std::uint64_t axis_step = 1;
    std::uint64_t axis_extent = 1;
};

// Reads the quantization record through the typed view, whatever the element type; a null result
// means the tensor carries none.
const tensor::Quantization* quantization_of(const TensorDyn& t) {
    return t.visit([](const auto& typed) { return typed.quantization(); });
}

// The six element types that the level kernels and with_input accept; I32, U32 and any other type
// fail as dtype mismatches.
bool kernel_type(ElementType t) {
    return t == ElementType::I8 || t == ElementType::U8 || t == ElementType::I16 || t == ElementType::U16 ||
           t == ElementType::F16 || t == ElementType::F32;
}

// Chooses between per-channel and per-tensor handling of a DFL box tensor. nullopt sends run_level
// to level_quant's single scale, a value sends it to dispatch_dfl_per_position, and an error stops
// the level.
std::expected<std::optional<ChannelQuant>, DecoderError> level_channel_quant(const TensorDyn& t, std::size_t level) {
    const ElementType type = t.element_type();
    // Float tensors already hold real values, so no dequantization parameters are needed.
    if (type == ElementType::F16 || type == ElementType::F32) return std::nullopt;
    if (!kernel_type(type)) return std::unexpected(DecoderError::dtype_mismatch(ElementType::I8, type, "boxes", level));
    const tensor::Quantization* q = quantization_of(t);
    if (q == nullptr) return std::unexpected(DecoderError::quant_missing(type, "boxes", level));
    // A single scale, or none, is per-tensor quantization, which level_quant handles.
    if (q->scale.size() < 2) return std::nullopt;
    ChannelQuant c;
    c.scales = q->scale;
    if (q->zero_point) c.zero_points = *q->zero_point;
    // The scales run along the tensor's quantization axis; the record's validation made that axis's
    // extent equal to the scale count.
    const auto shape = t.shape();
    // Without an explicit axis the last dimension is used; a 0-D shape gives axis 0, which the
    // check below then rejects.
    const std::uint64_t axis = q->axis.value_or(shape.empty() ? 0 : shape.size() - 1);
    if (axis >= shape.size() || shape[axis] != q->scale.size()) {
        return std::unexpected(DecoderError::invalid_shape(
            "boxes (level " + std::to_string(level) + "): per-channel quantization with " +
            std::to_string(q->scale.size()) + " scales does not fit the tensor's shape " + format_shape(shape)));
    }
    // The step is the product of the dimensions after the axis, which is the row-major stride of
    // that axis.
    std::uint64_t step = 1;
    for (std::size_t a = axis + 1; a < shape.size(); ++a) step *= shape[a];
    c.axis_step = step;
    c.axis_extent = shape[axis];
    return c;
}

/// Maps the tensor and calls `f(LevelInput)` with its elements; the mapping ends when `f` returns.
template <class F>
std::expected<void, DecoderError> with_input(const TensorDyn& t, const char* role, std::size_t li, F&& f) {
    // The visit selects the typed view. f receives both the erased LevelInput and the typed span,
    // so read_child can recover the element type. The mapping lives inside this lambda, so nothing
    // derived from the span may outlive f.
    return t.visit([&](const auto& typed) -> std::expected<void, DecoderError> {
        using T = typename std::remove_cvref_t<decltype(typed)>::value_type;
        if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> ||
                      std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, f16> || std::is_same_v<T, float>) {
            auto map = typed.map_mut();
            // A failed mapping becomes tensor_map_failed, carrying the mapping error's text
            // together with the role and level.
            if (!map) return std::unexpected(DecoderError::tensor_map_failed(role, li, map.error().display()));
            const std::span<const T> s = map->as_slice();
            return f(LevelInput::of(s), s);
        } else {
            // Other element types are reported against I8 as the expected type, the same way
            // level_quant reports them.
            return std::unexpected(DecoderError::dtype_mismatch(ElementType::I8, t.element_type(), role, li));
        }
    });
}

// Each kernel element type has its own scratch vector in PerScaleOutputs, chosen at compile time;
// only the six kernel types have a branch.
template <class T>
std::vector<T>& scratch_for(PerScaleOutputs& o) {
    if constexpr (std::is_same_v<T, std::int8_t>) return o.scratch_i8;
    if constexpr (std::is_same_v<T, std::uint8_t>) return o.scratch_u8;
    if constexpr (std::is_same_v<T, std::int16_t>) return o.scratch_i16;
    if constexpr (std::is_same_v<T, std::uint16_t>) return o.scratch_u16;
    if constexpr (std::is_same_v<T, f16>) return o.scratch_f16;
    if constexpr (std::is_same_v<T, float>) return o.scratch_f32;
}

/// The first n scratch elements of the type, the buffer grown (zero-filled) when shorter.
template <class T>
std::span<T> level_scratch(PerScaleOutputs& o, std::size_t n) {
    // The buffer only grows: a later, smaller level reuses the front of a larger buffer, so one
    // allocation serves all levels and frames. Growth reallocates, so a span returned earlier for
    // the same type must no longer be in use.
    std::vector<T>& v = scratch_for<T>(o);
    if (v.size() < n) v.resize(n);
    return {v.data(), n};
}

// Transposes by element width only. i8 and u8 share the byte kernel; i16, u16 and f16 share the
// 16-bit kernel; floats use the 32-bit kernel. The bits move unchanged.
template <class T>
void transpose_any(std::span<const T> src, std::size_t h, std::size_t w, std::size_t c, std::span<T> dst) {
    if constexpr (sizeof(T) == 1) {
        transpose_nchw_to_nhwc(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(src.data()), src.size()),
                               h, w, c, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(dst.data()), dst.size()));
    } else if constexpr (sizeof(T) == 2) {
        transpose_nchw_to_nhwc(std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(src.data()), src.size()),
                               h, w, c, std::span<std::uint16_t>(reinterpret_cast<std::uint16_t*>(dst.data()), dst.size()));
    } else {
        transpose_nchw_to_nhwc(std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(src.data()), src.size()),
                               h, w, c, std::span<std::uint32_t>(reinterpret_cast<std::uint32_t*>(dst.data()), dst.size()));
    }
}

/// Reads a child: straight from the mapping for NHWC, through the scratch for NCHW (`outputs`
/// non-null), then calls `f(LevelInput)`.
template <class F>
std::expected<void, DecoderError> read_child(const TensorDyn& t, const char* role, std::size_t li, std::size_t h,
                                             std::size_t w, std::size_t c, PerScaleOutputs* nchw, F&& f) {
    // For NCHW the source must hold exactly h*w*c elements. It is transposed into scratch of its
    // own type, and f sees that NHWC copy, so the kernels read one layout. For NHWC, f reads the
    // mapping directly.
    return with_input(t, role, li, [&](const LevelInput& in, auto s) -> std::expected<void, DecoderError> {
        using T = typename decltype(s)::element_type;
        using U = std::remove_const_t<T>;
        if (nchw == nullptr) return f(in);
        // For example, an NCHW 80x80 box level with reg_max 16 has c = 64 and needs 409600
        // elements.
        const std::size_t n = h * w * c;
        if (s.size() != n) {
            return std::unexpected(DecoderError::invalid_shape(std::string(role) + " (level " + std::to_string(li) +
                                                               "): NCHW src len " + std::to_string(s.size()) +
                                                               " != h*w*c " + std::to_string(n)));
        }
        std::span<U> dst = level_scratch<U>(*nchw, n);
        transpose_any<U>(s, h, w, c, dst);
        return f(LevelInput::of(std::span<const U>(dst.data(), dst.size())));
    });
}

// The per-tensor scale and zero point of a child, taken through level_quant.
std::expected<LevelQuant, DecoderError> quant(const TensorDyn& t, const char* role, std::size_t li) {
    return level_quant(t, role, li);
}

// A LevelOutput over count elements starting at offset, in whichever of f16 or f32 the buffer
// holds. A window past the buffer's end goes to detail::index_fault instead of becoming a span.
LevelOutput slice_of(PerScaleBuffer& buf, std::size_t offset, std::size_t count) {
    return std::visit(
        [&](auto& v) {
            if (offset + count > v.size()) detail::index_fault("output slice outside its buffer");
            return LevelOutput::of(std::span(v.data() + offset, count));
        },
        buf);
}

// Copies the level's grid, regression bins, stride and anchor centres into the form the box
// kernels take.
BoxGeometry geometry(const LevelPlan& l) {
    return BoxGeometry{l.h, l.w, l.reg_max, l.stride, l.anchor_x, l.anchor_y};
}

// The tensors bound to one level's children, borrowed from the caller's inputs; mask_coefs stays
// null when the level has none.
struct LevelBinding {
    const TensorDyn* boxes = nullptr;
    const TensorDyn* scores = nullptr;
    const TensorDyn* mask_coefs = nullptr;
};

// One level's windows into the shared output buffers. They do not overlap between levels, because
// each starts at its level's anchor_offset.
struct LevelSlices {
    LevelOutput boxes;
    LevelOutput scores;
    std::optional<LevelOutput> mask_coefs;
};

/// One level: boxes, scores, then mask coefficients. `nchw` is the scratch owner for a serial run of
/// an NCHW level, else null.
std::expected<void, DecoderError> run_level(const PerScalePlan& plan, const LevelPlan& l, std::size_t li,
                                            const LevelBinding& b, const LevelSlices& out, PerScaleOutputs* nchw) {
    VELMORA_SPAN_SCOPE(kTrace, kTarget, "decoder.per_scale_run.level", ::velmora::log::field("li", li),
                       ::velmora::log::field("stride", l.stride), ::velmora::log::field("h", l.h),
                       ::velmora::log::field("w", l.w), ::velmora::log::field("anchors", l.h * l.w),
                       ::velmora::log::field("layout", std::string(debug_name(l.layout))));
    const BoxGeometry g = geometry(l);
    {
        VELMORA_SPAN_SCOPE(kTrace, kTarget, "decoder.per_scale_run.level.boxes",
                           ::velmora::log::field("encoding", plan.encoding == BoxEncoding::Dfl ? "Dfl" : "Direct"));
        // DFL boxes first check whether per-channel scales apply; direct boxes always take the
        // per-tensor path.
        std::optional<ChannelQuant> channel;
        if (plan.encoding == BoxEncoding::Dfl) {
            auto c = level_channel_quant(*b.boxes, li);
            if (!c) return std::unexpected(c.error());
            channel = *c;
        }
        // Starts out holding a value, so q-> inside the lambda is well formed even when the
        // per-channel path skips level_quant.
        std::expected<LevelQuant, DecoderError> q = LevelQuant{};
        if (!channel) {
            q = quant(*b.boxes, "boxes", li);
            if (!q) return std::unexpected(q.error());
        }
        // Box children have 4 * reg_max channels per cell, for example 64 when reg_max is 16.
        // Direct boxes are planned with reg_max 1, so c is 4.
        auto ok = read_child(*b.boxes, "boxes", li, l.h, l.w, 4 * l.reg_max, nchw, [&](const LevelInput& in) {
            if (channel) {
                return dispatch_dfl_per_position(in, channel->scales, channel->zero_points, g, out.boxes,
                                                 l.layout == LevelLayout::Nchw, channel->axis_step,
                                                 channel->axis_extent);
            }
            return run_box_dispatch(plan.box_dispatch, in, q->zero_point, g, out.boxes, q->scale);
        });
        if (!ok) return ok;
    }
    {
        VELMORA_SPAN_SCOPE(kTrace, kTarget, "decoder.per_scale_run.level.scores",
                           ::velmora::log::field("activation", plan.apply_sigmoid ? "Sigmoid" : "None"));
        auto q = quant(*b.scores, "scores", li);
        if (!q) return std::unexpected(q.error());
        // Scores have nc channels, and the plan's activation flag decides whether sigmoid is
        // applied during dequantization.
        auto ok = read_child(*b.scores, "scores", li, l.h, l.w, plan.nc, nchw, [&](const LevelInput& in) {
            return run_score_dispatch(plan.score_dispatch, in, *q, plan.apply_sigmoid, out.scores);
        });
        if (!ok) return ok;
    }
    // Mask coefficients run only when the plan chose a kernel, nm is positive and this level bound
    // a tensor.
    if (plan.mc_dispatch && plan.nm > 0 && b.mask_coefs != nullptr) {
        VELMORA_SPAN_SCOPE(kTrace, kTarget, "decoder.per_scale_run.level.mask_coefs");
        auto q = quant(*b.mask_coefs, "mask_coefs", li);
        if (!q) return std::unexpected(q.error());
        // With no output buffer, a level holding NCHW scratch reports an internal error. Any other
        // level returns success with boxes and scores written and no coefficients.
        if (!out.mask_coefs) {
            if (nchw != nullptr) {
                return std::unexpected(DecoderError::internal("mask_coefs buffer absent but plan declared mc_dispatch"));
            }
            return {};
        }
        auto ok = read_child(*b.mask_coefs, "mask_coefs", li, l.h, l.w, plan.nm, nchw, [&](const LevelInput& in) {
            return run_mask_coef_dispatch(*plan.mc_dispatch, in, *q, *out.mask_coefs);
        });
        if (!ok) return ok;
    }
    return {};
}

// Binds by shape as the fallback. The first unused input, in input order, whose dims equal the
// child's shape wins and is marked used. If none remains, the run fails with the wanted shape in
// the message.
std::expected<const TensorDyn*, DecoderError> bind_child_tensor(std::span<const TensorDyn* const> inputs,
                                                                std::vector<bool>& used, const Shape& shape,
                                                                const char* role, std::size_t level) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (used[i]) continue;
        const auto dims = inputs[i]->shape();
        if (std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
            used[i] = true;
            return inputs[i];
        }
    }
    return std::unexpected(DecoderError::invalid_shape("per-scale " + std::string(role) + " (level " +
                                                       std::to_string(level) + "): no remaining tensor matches " +
                                                       format_shape(shape)));
}

/// The unused input named `name` with the child's shape, marked used; null when there is none.
const TensorDyn* bind_child_by_name(std::span<const TensorDyn* const> inputs, std::vector<bool>& used,
                                    const Shape& shape, const std::string& name) {
    // An empty name never matches, so unnamed children go straight to shape binding.
    if (name.empty()) return nullptr;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // A name match whose shape differs is passed over and left for shape binding.
        if (used[i] || inputs[i]->core().name() != name) continue;
        const auto dims = inputs[i]->shape();
        if (std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
            used[i] = true;
            return inputs[i];
        }
    }
    return nullptr;
}

}  // namespace

// Per-tensor quantization. Floats get the default LevelQuant. Integer types need a record, whose
// first scale and first zero point are used, defaulting to 1.0 and 0 when the lists are empty.
std::expected<LevelQuant, DecoderError> level_quant(const TensorDyn& t, const char* role, std::size_t level) {
    const ElementType type = t.element_type();
    if (type == ElementType::F16 || type == ElementType::F32) return LevelQuant{};
    if (!kernel_type(type)) return std::unexpected(DecoderError::dtype_mismatch(ElementType::I8, type, role, level));
    const tensor::Quantization* q = quantization_of(t);
    if (q == nullptr) return std::unexpected(DecoderError::quant_missing(type, role, level));
    LevelQuant r;
    r.scale = q->scale.empty() ? 1.0f : q->scale.front();
    r.zero_point = q->zero_point && !q->zero_point->empty() ? q->zero_point->front() : 0;
    return r;
}

// Binds children to inputs, runs each level into its slices of outputs, then runs the prototypes.
// It returns pointers into outputs, which stay valid until outputs is next written.
std::expected<PerScaleResult, DecoderError> per_scale_run_with(const PerScalePlan& plan, PerScaleOutputs& outputs,
                                                               std::span<const TensorDyn* const> inputs,
                                                               bool parallel) {
    VELMORA_SPAN_SCOPE(kTrace, kTarget, "decoder.per_scale_run",
                       ::velmora::log::field("n_levels", plan.levels.size()),
                       ::velmora::log::field("encoding", plan.encoding == BoxEncoding::Dfl ? "Dfl" : "Direct"),
                       ::velmora::log::field("nc", plan.nc), ::velmora::log::field("nm", plan.nm));
    std::vector<LevelBinding> bindings(plan.levels.size());
    const TensorDyn* protos = nullptr;
    {
        VELMORA_SPAN_SCOPE(kTrace, kTarget, "decoder.per_scale_run.resolve_bindings");
        // One used vector serves both passes, so a tensor claimed by name is never rebound by
        // shape.
        std::vector<bool> used(inputs.size(), false);
        // Tensors that carry a child's model output name go to that child first; the rest bind by
        // shape, in level order and boxes, scores, mask coefficients within a level.
        for (std::size_t li = 0; li < plan.levels.size(); ++li) {
            const LevelPlan& l = plan.levels[li];
            bindings[li].boxes = bind_child_by_name(inputs, used, l.box_shape, l.box_name);
            bindings[li].scores = bind_child_by_name(inputs, used, l.score_shape, l.score_name);
            if (l.mc_shape) bindings[li].mask_coefs = bind_child_by_name(inputs, used, *l.mc_shape, l.mc_name);
        }
        // The protos are bound by name before any shape binding, so a level child with the same
        // shape cannot take a named prototype tensor.
        if (plan.protos_shape) protos = bind_child_by_name(inputs, used, *plan.protos_shape, plan.protos_name);
        for (std::size_t li = 0; li < plan.levels.size(); ++li) {
            const LevelPlan& l = plan.levels[li];
            LevelBinding& bound = bindings[li];
            if (bound.boxes == nullptr) {
                auto b = bind_child_tensor(inputs, used, l.box_shape, "boxes", li);
                if (!b) return std::unexpected(b.error());
                bound.boxes = *b;
            }
            if (bound.scores == nullptr) {
                auto s = bind_child_tensor(inputs, used, l.score_shape, "scores", li);
                if (!s) return std::unexpected(s.error());
                bound.scores = *s;
            }
            if (l.mc_shape && bound.mask_coefs == nullptr) {
                auto m = bind_child_tensor(inputs, used, *l.mc_shape, "mask_coefs", li);
                if (!m) return std::unexpected(m.error());
                bound.mask_coefs = *m;
            }
        }
        // Protos belong to no level, so their errors report level 0.
        if (plan.protos_shape && protos == nullptr) {
            auto p = bind_child_tensor(inputs, used, *plan.protos_shape, "protos", 0);
            if (!p) return std::unexpected(p.error());
            protos = *p;
        }
    }
    // Slices are cut at anchor_offset times the channel count. For example, a 40x40 level at
    // offset 6400 gets box values 25600 to 31999 (4 per anchor) and 1600*nc score values starting
    // at 6400*nc.
    auto slices = [&](std::size_t li) {
        const LevelPlan& l = plan.levels[li];
        const std::size_t a = l.h * l.w;
        LevelSlices s{slice_of(outputs.boxes, 4 * l.anchor_offset, 4 * a),
                      slice_of(outputs.scores, plan.nc * l.anchor_offset, plan.nc * a), std::nullopt};
        if (plan.nm > 0 && outputs.mask_coefs) {
            s.mask_coefs = slice_of(*outputs.mask_coefs, plan.nm * l.anchor_offset, plan.nm * a);
        }
        return s;
    };
    // NCHW levels transpose through the single scratch set in outputs, which concurrent levels
    // would share, so any NCHW level forces the serial loop.
    const bool any_nchw = std::any_of(plan.levels.begin(), plan.levels.end(),
                                      [](const LevelPlan& l) { return l.layout == LevelLayout::Nchw; });
    if (any_nchw || !parallel) {
        for (std::size_t li = 0; li < plan.levels.size(); ++li) {
            const LevelPlan& l = plan.levels[li];
            // Checked before the level runs, so the serial path never writes a level whose
            // coefficients have nowhere to go.
            if (plan.mc_dispatch && plan.nm > 0 && bindings[li].mask_coefs && !outputs.mask_coefs) {
                return std::unexpected(DecoderError::internal("mask_coefs buffer absent but plan declared mc_dispatch"));
            }
            auto ok = run_level(plan, l, li, bindings[li], slices(li),
                                l.layout == LevelLayout::Nchw ? &outputs : nullptr);
            if (!ok) return std::unexpected(ok.error());
        }
    } else {
        std::mutex error_lock;
        std::optional<DecoderError> first_error;
        // All slices are cut before the tasks start, so the jobs only read plan, bindings and all.
        std::vector<LevelSlices> all;
        all.reserve(plan.levels.size());
        for (std::size_t li = 0; li < plan.levels.size(); ++li) all.push_back(slices(li));
        // Errors are recorded under the lock, and only the first to arrive is kept; which one that
        // is depends on timing, not on level order.
        auto job = [&](std::size_t li) {
            auto ok = run_level(plan, plan.levels[li], li, bindings[li], all[li], nullptr);
            if (!ok) {
                const std::lock_guard lock(error_lock);
                if (!first_error) first_error = ok.error();
            }
        };
        tbb::task_group group;
        // Levels 1 and up go to the pool, while the calling thread runs level 0.
        for (std::size_t li = 1; li < plan.levels.size(); ++li) group.run([&job, li] { job(li); });
        std::exception_ptr escaped;
        // An exception from level 0 is held until group.wait() returns. The tasks reference job
        // and other locals of this frame, so they must finish before the frame unwinds.
        try {
            job(0);
        } catch (...) {
            escaped = std::current_exception();
        }
        group.wait();
        if (escaped) std::rethrow_exception(escaped);
        if (first_error) return std::unexpected(*first_error);
    }
    if (protos != nullptr && plan.proto_dispatch) {
        VELMORA_SPAN_SCOPE(kTrace, kTarget, "decoder.per_scale_run.protos");
        auto q = level_quant(*protos, "protos", 0);
        if (!q) return std::unexpected(q.error());
        if (!outputs.protos) {
            return std::unexpected(DecoderError::internal("protos buffer absent but plan declared proto_dispatch"));
        }
        // Prototypes fill the whole protos buffer rather than a slice of it.
        const LevelOutput out = std::visit([](auto& v) { return LevelOutput::of(std::span(v)); }, *outputs.protos);
        PerScaleOutputs* nchw = nullptr;
        // h, w and c stay 0 for NHWC protos, because read_child reads them only on the NCHW path.
        std::size_t h = 0, w = 0, c = 0;
        if (plan.protos_nchw == 1) {
            if (!plan.proto_nhwc_shape) {
                return std::unexpected(DecoderError::internal("NCHW protos but proto_nhwc_shape is None"));
            }
            // proto_nhwc_shape is [batch, height, width, channels], so positions 1 to 3 give the
            // transpose dimensions; [1,160,160,32] gives 160, 160 and 32.
            h = (*plan.proto_nhwc_shape)[1];
            w = (*plan.proto_nhwc_shape)[2];
            c = (*plan.proto_nhwc_shape)[3];
            nchw = &outputs;
        }
        auto ok = read_child(*protos, "protos", 0, h, w, c, nchw, [&](const LevelInput& in) {
            return run_proto_dispatch(*plan.proto_dispatch, in, *q, out);
        });
        if (!ok) return std::unexpected(ok.error());
    }
    PerScaleResult r;
    // The result borrows the buffers in outputs rather than copying them.
    r.boxes = &outputs.boxes;
    r.scores = &outputs.scores;
    r.mask_coefs = outputs.mask_coefs ? &*outputs.mask_coefs : nullptr;
    r.protos = outputs.protos ? &*outputs.protos : nullptr;
    r.protos_shape = outputs.protos_shape;
    r.total_anchors = plan.total_anchors;
    r.nc = plan.nc;
    r.nm = plan.nm;
    return r;
}

// The default entry point, which runs levels in parallel when no level is NCHW.
std::expected<PerScaleResult, DecoderError> per_scale_run(const PerScalePlan& plan, PerScaleOutputs& outputs,
                                                          std::span<const TensorDyn* const> inputs) {
    return per_scale_run_with(plan, outputs, inputs, true);
}

namespace {

// An f32 buffer is returned as is. An f16 buffer is widened into the given vector, which keeps its
// capacity across frames, and the returned span points into that vector.
std::span<const float> as_f32(const PerScaleBuffer& b, std::vector<float>& widened) {
    if (const auto* f = std::get_if<std::vector<float>>(&b)) return *f;
    const auto& h = std::get<std::vector<f16>>(b);
    widened.resize(h.size());
    f16_to_f32(h, widened);
    return widened;
}

}  // namespace

std::expected<std::optional<ProtoData>, DecoderError> decode_per_scale(const Decoder& decoder,
                                                                       std::span<const TensorDyn* const> outputs,
                                                                       std::vector<DetectBox>& detections) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::decoder", "decoder.decode_proto",
                       ::velmora::log::field("path", "per_scale"),
                       ::velmora::log::field("n_outputs", static_cast<std::uint64_t>(outputs.size())));
    // The lock is held to the end, through suppression and extraction, because the spans below
    // point into this state's buffers, which the next frame would overwrite.
    PerScaleState& state = *decoder.per_scale;
    const std::lock_guard lock(state.mutex);
    auto run = per_scale_run(state.plan, state.outputs, outputs);
    if (!run) return std::unexpected(run.error());
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::decoder::per_scale_bridge",
                       "decoder.decode_proto.per_scale_to_proto_data");
    std::span<const float> boxes, scores, coefs, protos;
    {
        // allocate gives every output buffer the same element type, so the boxes' variant labels
        // the whole widen step.
        const bool half = std::holds_alternative<std::vector<f16>>(*run->boxes);
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::decoder::per_scale_bridge",
                           "decoder.per_scale_run.widen_f32",
                           ::velmora::log::field("kind", half ? "f16_widen" : "f32_borrow"));
        boxes = as_f32(*run->boxes, state.widened_boxes);
        scores = as_f32(*run->scores, state.widened_scores);
        if (run->mask_coefs) coefs = as_f32(*run->mask_coefs, state.widened_mask_coefs);
        if (run->protos) protos = as_f32(*run->protos, state.widened_protos);
    }
    const std::size_t n = run->total_anchors;
    // The results must match total_anchors: 4 box values and nc scores per anchor.
    if (boxes.size() != n * 4) return std::unexpected(DecoderError::internal("per_scale boxes view: IncompatibleShape"));
    if (scores.size() != n * run->nc) {
        return std::unexpected(DecoderError::internal("per_scale scores view: IncompatibleShape"));
    }
    const std::uint64_t bshape[2] = {n, 4}, sshape[2] = {n, run->nc};
    // detections is cleared here, so any earlier contents are dropped whether or not masks follow.
    detections.clear();
    std::vector<DetectBoxIndexed> kept;
    {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::decoder::per_scale_bridge",
                           "decoder.decode_proto.per_scale_to_proto_data.get_boxes");
        // Suppression runs over [n,4] boxes and [n,nc] scores with the decoder's thresholds,
        // top-k, label mode and detection limit.
        kept = nms_get_boxes<float>(View<float>::row_major(boxes.data(), bshape),
                                    View<float>::row_major(scores.data(), sshape), decoder.nms, decoder.pre_nms_top_k,
                                    decoder.max_det, decoder.multi_label, decoder.score_threshold,
                                    decoder.iou_threshold);
    }
    // Boxes are scaled according to decoder.normalized and input_size before masks are extracted
    // or detections are copied.
    normalize_boxes(kept, decoder.normalized, decoder.input_size);
    // Masks need both coefficients and prototypes; with either one missing, only boxes are
    // returned.
    if (run->mask_coefs && run->protos) {
        if (coefs.size() != n * run->nm) {
            return std::unexpected(DecoderError::internal("per_scale mc view: IncompatibleShape"));
        }
        const std::uint64_t mshape[2] = {n, run->nm};
        const View<float> pv = View<float>::row_major(protos.data(), run->protos_shape);
        // A rank-0 view, or an empty first dimension, leaves no batch entry to index.
        if (pv.rank == 0 || pv.dim(0) == 0) return std::unexpected(DecoderError::internal("per_scale protos are empty"));
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::decoder::per_scale_bridge",
                           "decoder.decode_proto.per_scale_to_proto_data.extract");
        const View<float> cv = View<float>::row_major(coefs.data(), mshape);
        if (state.proto_buffers) {
            // The filled prototype buffer becomes the result's tensor and the decoder continues
            // with a recycled one; nothing reads this frame's buffer through the decoder again.
            std::vector<float>& source = std::holds_alternative<std::vector<float>>(*run->protos)
                                             ? std::get<std::vector<float>>(*state.outputs.protos)
                                             : state.widened_protos;
            // The pool block is taken at the source's size, so the next frame finds a buffer of
            // the length it expects.
            std::vector<float> filled = std::exchange(source, state.proto_buffers->take(source.size()));
            return decoder::detail::extract_proto_data_adopting(std::move(kept), cv, pv.index(0, 0), std::move(filled),
                                                                detections, *state.proto_buffers);
        }
        // Without a pool, the prototypes are read in place through pv.
        return extract_proto_data<float>(std::move(kept), cv, pv.index(0, 0), detections);
    }
    // On the box-only path, detections receives each kept box in suppression order, and no proto
    // data is returned.
    for (const DetectBoxIndexed& k : kept) detections.push_back(k.box);
    return std::nullopt;
}

}  // namespace velmora::decoder::per_scale
