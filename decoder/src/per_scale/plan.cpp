// The per-scale plan: levels grouped by stride, their grids and layouts, and the kernel arms.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../proto_pool.hpp"
#include "velmora/decoder/per_scale.hpp"

namespace velmora::decoder::per_scale {
namespace {

using tensor::ElementType;

// Every plan rejection becomes an invalid-config error carrying the message.
std::unexpected<DecoderError> invalid(std::string text) {
    return std::unexpected(DecoderError::invalid_config(std::move(text)));
}

// The dimension names that mark the channel axis, used to decide layout and channels-first protos.
bool is_channel_name(DimName n) {
    return n == DimName::NumClasses || n == DimName::NumFeatures || n == DimName::NumProtos ||
           n == DimName::BoxCoords;
}
// Channel counts also accept the flattened anchors-times-features name, which plays no part in
// layout detection.
bool is_count_name(DimName n) { return is_channel_name(n) || n == DimName::NumAnchorsXFeatures; }

// Maps a schema dtype to a tensor element type; a value outside the listed cases yields nullopt.
std::optional<ElementType> element_type(DType d) {
    switch (d) {
        case DType::Int8: return ElementType::I8;
        case DType::Uint8: return ElementType::U8;
        case DType::Int16: return ElementType::I16;
        case DType::Uint16: return ElementType::U16;
        case DType::Int32: return ElementType::I32;
        case DType::Uint32: return ElementType::U32;
        case DType::Float16: return ElementType::F16;
        case DType::Float32: return ElementType::F32;
    }
    return std::nullopt;
}

// A missing quantization record, or a record without a dtype, gives no type, which
// build_per_scale_plan reports as a missing-dtype error.
std::optional<ElementType> quant_type(const std::optional<Quantization>& q) {
    if (!q || !q->dtype) return std::nullopt;
    return element_type(*q->dtype);
}

/// Every named position must lie inside the shape before anything reads the shape there.
std::expected<void, DecoderError> check_positions(const std::string& name, const Shape& shape, const DShape& dshape) {
    // Unknown entries are exempt. Any named entry past the end of the shape is rejected; for
    // example, a third named entry over a 2-D shape fails at position 2.
    for (std::size_t i = 0; i < dshape.size(); ++i) {
        if (dshape[i].name != DimName::Unknown && i >= shape.size()) {
            return invalid("child " + name + ": dshape entry " + std::string(display_text(dshape[i].name)) +
                           " at position " + std::to_string(i) + " lies beyond its " +
                           std::to_string(shape.size()) + "-D shape");
        }
    }
    return {};
}

// The first channel-named entry decides. The last position means NHWC; position 1 means NCHW for
// 4-D and NHWC for 3-D; any other position is an error. With no channel name the result is NHWC.
// [1,64,80,80] with channels at 1 gives Nchw.
std::expected<LevelLayout, DecoderError> child_layout(const PhysicalOutput& c) {
    const std::size_t n = c.shape.size();
    for (std::size_t k = 0; k < c.dshape.size(); ++k) {
        if (!is_channel_name(c.dshape[k].name)) continue;
        if (k + 1 == n) return LevelLayout::Nhwc;
        if (k == 1 && n > 3) return LevelLayout::Nchw;
        if (k == 1 && n == 3) return LevelLayout::Nhwc;
        return invalid("child " + c.name + ": channel axis at position " + std::to_string(k) + " of " +
                       std::to_string(n) +
                       "-D dshape; expected last position (NHWC) or position 1 (NCHW for 4-D)");
    }
    return LevelLayout::Nhwc;
}

// The element count of a shape; an empty shape gives 1.
std::uint64_t product(const Shape& s) {
    std::uint64_t p = 1;
    for (const std::uint64_t d : s) p *= d;
    return p;
}

// The children of one stride, one per role, each null until a child of that role is seen.
struct Slots {
    const PhysicalOutput* box = nullptr;
    const PhysicalOutput* score = nullptr;
    const PhysicalOutput* mc = nullptr;
};

// Only the first logical output of each type is used; later outputs of the same type are ignored.
const LogicalOutput* first_of(const SchemaV2& schema, LogicalType type) {
    for (const LogicalOutput& lo : schema.outputs) {
        if (lo.type == type) return &lo;
    }
    return nullptr;
}

/// Frame tensors are bound by shape when they carry no model output names, which the engines'
/// output tensors do not: two children of different roles with one shape would then bind in
/// delivery order, and boxes read as scores (or the reverse) would decode silently wrong.
std::expected<void, DecoderError> check_shapes_tell_roles_apart(const PerScalePlan& plan) {
    // Each child is listed with its role, level, shape and name so that every pair can be
    // compared.
    struct Child {
        const char* role;
        std::size_t level;
        const Shape* shape;
        const std::string* name;
    };
    std::vector<Child> children;
    for (std::size_t li = 0; li < plan.levels.size(); ++li) {
        const LevelPlan& l = plan.levels[li];
        children.push_back({"boxes", li, &l.box_shape, &l.box_name});
        children.push_back({"scores", li, &l.score_shape, &l.score_name});
        if (l.mc_shape) children.push_back({"mask_coefs", li, &*l.mc_shape, &l.mc_name});
    }
    if (plan.protos_shape) children.push_back({"protos", 0, &*plan.protos_shape, &plan.protos_name});
    for (std::size_t i = 0; i < children.size(); ++i) {
        for (std::size_t j = i + 1; j < children.size(); ++j) {
            const Child& a = children[i];
            const Child& b = children[j];
            // Pairs with the same role are skipped, since shape binding within a role runs in
            // level order; children of different roles with unequal shapes can be told apart.
            if (std::string_view(a.role) == b.role || *a.shape != *b.shape) continue;
            const std::string where = a.level == b.level
                                          ? "level " + std::to_string(a.level)
                                          : "levels " + std::to_string(a.level) + " and " + std::to_string(b.level);
            return invalid("per-scale " + where + ": " + a.role + " child `" + *a.name + "` and " + b.role +
                           " child `" + *b.name + "` share shape " + format_shape(*a.shape) +
                           "; output tensors of one shape cannot be told apart, so binding cannot be resolved");
        }
    }
    return {};
}

}  // namespace

std::string_view debug_name(LevelLayout layout) { return layout == LevelLayout::Nhwc ? "Nhwc" : "Nchw"; }

// Row-major cell centres in grid units. For 2 rows and 3 cols, x is 0.5,1.5,2.5,0.5,1.5,2.5 and y
// is 0.5,0.5,0.5,1.5,1.5,1.5.
std::pair<std::vector<float>, std::vector<float>> anchor_grid(std::uint64_t rows, std::uint64_t cols) {
    std::vector<float> x, y;
    x.reserve(rows * cols);
    y.reserve(rows * cols);
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            x.push_back(static_cast<float>(c) + 0.5f);
            y.push_back(static_cast<float>(r) + 0.5f);
        }
    }
    return {std::move(x), std::move(y)};
}

// The first physical child's shape when there is one, else the logical output's own shape.
Shape logical_output_shape(const LogicalOutput& output) {
    return output.outputs.empty() ? output.shape : output.outputs.front().shape;
}

// The first channel-named entry decides: channels-first only at position 1 of a shape with more
// than 3 dims. With no channel name the result is channels-last.
bool is_channels_first(const std::optional<Shape>& shape, const LogicalOutput& output) {
    const DShape& ds = output.outputs.empty() ? output.dshape : output.outputs.front().dshape;
    for (std::size_t i = 0; i < ds.size(); ++i) {
        if (is_channel_name(ds[i].name)) return i == 1 && shape && shape->size() > 3;
    }
    return false;
}

// The size of the first count-named dshape entry, else the last dimension, else nullopt for an
// empty shape.
std::optional<std::uint64_t> child_channel_count(const PhysicalOutput& child) {
    for (const DimEntry& e : child.dshape) {
        if (is_count_name(e.name)) return e.size;
    }
    if (child.shape.empty()) return std::nullopt;
    return child.shape.back();
}

// Every buffer is f16 or f32 according to f16_outputs and is sized per anchor: 4 box values, nc
// scores and nm coefficients. Protos get a buffer only when the NHWC shape is 4-D.
PerScaleOutputs PerScaleOutputs::allocate(bool f16_outputs, std::size_t total_anchors, std::size_t nc,
                                          std::size_t nm, const std::optional<Shape>& proto_nhwc_shape) {
    auto buffer = [&](std::size_t n) -> PerScaleBuffer {
        if (f16_outputs) return std::vector<f16>(n);
        return std::vector<float>(n);
    };
    PerScaleOutputs o{buffer(total_anchors * 4), buffer(total_anchors * nc), std::nullopt, std::nullopt, {}, {}, {},
                      {}, {}, {}, {}};
    if (nm > 0) o.mask_coefs = buffer(total_anchors * nm);
    // For example, [1,160,160,32] allocates 819200 values.
    if (proto_nhwc_shape && proto_nhwc_shape->size() == 4) {
        o.protos = buffer(product(*proto_nhwc_shape));
        o.protos_shape = *proto_nhwc_shape;
    }
    return o;
}

// The outputs are allocated from the plan's fields before the plan is moved into the state.
std::shared_ptr<PerScaleState> make_state(PerScalePlan plan) {
    auto state = std::make_shared<PerScaleState>();
    state->outputs = PerScaleOutputs::allocate(plan.f16_outputs, plan.total_anchors, plan.nc, plan.nm,
                                               plan.proto_nhwc_shape);
    // A frame's prototypes usually live until the mask stage is done with them; a few blocks cover
    // the frames in flight between the decoder and that stage.
    state->proto_buffers = decoder::detail::ProtoBufferPool::create(4);
    state->plan = std::move(plan);
    return state;
}

// nullopt means the schema has no box and score children, or uses anchor encoding. An error means
// per-scale children exist but cannot be planned.
std::expected<std::optional<PerScalePlan>, DecoderError> build_per_scale_plan(const SchemaV2& schema,
                                                                              bool f16_outputs) {
    const LogicalOutput* boxes = first_of(schema, LogicalType::Boxes);
    const LogicalOutput* scores = first_of(schema, LogicalType::Scores);
    if (boxes == nullptr || scores == nullptr || boxes->outputs.empty() || scores->outputs.empty()) {
        return std::nullopt;
    }
    const LogicalOutput* mcs = first_of(schema, LogicalType::MaskCoefs);
    const LogicalOutput* protos = first_of(schema, LogicalType::Protos);
    // A missing encoding defaults to DFL.
    const BoxEncoding encoding = boxes->encoding.value_or(BoxEncoding::Dfl);
    if (encoding == BoxEncoding::Anchor) return std::nullopt;

    // Children are grouped by the first stride value. std::map keeps strides ascending, so levels
    // and their anchor offsets run from the smallest stride up. A second child of one role at the
    // same stride replaces the first.
    std::map<std::uint32_t, Slots> by_stride;
    for (const PhysicalOutput& c : boxes->outputs) {
        if (!c.stride) return invalid("box child " + c.name + " missing stride");
        by_stride[c.stride->first].box = &c;
    }
    for (const PhysicalOutput& c : scores->outputs) {
        if (!c.stride) return invalid("score child " + c.name + " missing stride");
        by_stride[c.stride->first].score = &c;
    }
    const bool has_mc_children = mcs != nullptr && !mcs->outputs.empty();
    if (has_mc_children) {
        for (const PhysicalOutput& c : mcs->outputs) {
            if (!c.stride) return invalid("mc child " + c.name + " missing stride");
            by_stride[c.stride->first].mc = &c;
        }
    }

    PerScalePlan plan;
    plan.encoding = encoding;
    plan.f16_outputs = f16_outputs;
    std::size_t offset = 0;
    for (const auto& [stride, slots] : by_stride) {
        if (slots.box == nullptr) return invalid("stride " + std::to_string(stride) + ": missing box child");
        if (slots.score == nullptr) return invalid("stride " + std::to_string(stride) + ": missing score child");
        // Without its own coefficients every detection of this level would get an all-zero row, a mask
        // of 0.5 over the whole image.
        if (has_mc_children && slots.mc == nullptr) {
            return invalid("stride " + std::to_string(stride) +
                           ": missing mask_coefs child; every level needs mask coefficients when the model has "
                           "them");
        }
        const PhysicalOutput& box = *slots.box;
        // The named positions of each present child are checked before the shapes are indexed
        // below.
        for (const PhysicalOutput* c : {slots.box, slots.score, slots.mc}) {
            if (c == nullptr) continue;
            if (auto ok = check_positions(c->name, c->shape, c->dshape); !ok) return std::unexpected(ok.error());
        }
        std::optional<std::uint64_t> h, w;
        for (std::size_t i = 0; i < box.dshape.size(); ++i) {
            if (box.dshape[i].name == DimName::Height) h = box.shape[i];
            if (box.dshape[i].name == DimName::Width) w = box.shape[i];
        }
        // With neither dimension named, a 4-D box shape is read as [batch, height, width,
        // channels].
        if (!h && !w && box.shape.size() == 4) {
            h = box.shape[1];
            w = box.shape[2];
        }
        if (!h) return invalid("child " + box.name + ": missing height");
        if (!w) return invalid("child " + box.name + ": missing width");
        // All children of a level must share one layout, because run_level reads every child of a
        // level with l.layout.
        auto layout = child_layout(box);
        if (!layout) return std::unexpected(layout.error());
        auto score_layout = child_layout(*slots.score);
        if (!score_layout) return std::unexpected(score_layout.error());
        if (*score_layout != *layout) {
            return invalid("stride " + std::to_string(stride) + ": score child layout (" +
                           std::string(debug_name(*score_layout)) + ") differs from box child layout (" +
                           std::string(debug_name(*layout)) + "); per-level mixed layouts are not supported");
        }
        if (slots.mc != nullptr) {
            auto mc_layout = child_layout(*slots.mc);
            if (!mc_layout) return std::unexpected(mc_layout.error());
            if (*mc_layout != *layout) {
                return invalid("stride " + std::to_string(stride) + ": mask_coefs child layout (" +
                               std::string(debug_name(*mc_layout)) + ") differs from box child layout (" +
                               std::string(debug_name(*layout)) + "); per-level mixed layouts are not supported");
            }
        }
        std::size_t reg_max = 1;
        std::optional<std::uint64_t> features;
        // The feature count comes from the first NumFeatures or BoxCoords entry, else from the
        // last dimension.
        for (std::size_t i = 0; i < box.dshape.size() && !features; ++i) {
            if (box.dshape[i].name == DimName::NumFeatures || box.dshape[i].name == DimName::BoxCoords) {
                features = box.shape[i];
            }
        }
        if (!features) {
            if (box.shape.empty()) return invalid("box child " + box.name + ": empty shape");
            features = box.shape.back();
        }
        if (encoding == BoxEncoding::Dfl) {
            if (*features == 0 || *features % 4 != 0) {
                return invalid("DFL box feature count " + std::to_string(*features) + " is not a positive multiple of 4");
            }
            // For example, 64 features give reg_max 16, while 66 is rejected above.
            reg_max = *features / 4;
        } else if (*features != 4) {
            // The direct kernels read exactly four distances per anchor.
            return invalid("direct box child " + box.name + " has " + std::to_string(*features) +
                           " features; direct boxes need exactly 4 (l, t, r, b)");
        }
        LevelPlan level;
        std::tie(level.anchor_x, level.anchor_y) = anchor_grid(*h, *w);
        level.box_shape = box.shape;
        level.score_shape = slots.score->shape;
        if (slots.mc != nullptr) level.mc_shape = slots.mc->shape;
        level.box_name = slots.box->name;
        level.score_name = slots.score->name;
        if (slots.mc != nullptr) level.mc_name = slots.mc->name;
        level.h = *h;
        level.w = *w;
        level.reg_max = reg_max;
        // Offsets accumulate grid cells: grids of 80x80, 40x40 and 20x20 start at 0, 6400 and
        // 8000, for 8400 anchors in all.
        level.anchor_offset = offset;
        level.stride = static_cast<float>(stride);
        level.layout = *layout;
        offset += *h * *w;
        plan.levels.push_back(std::move(level));
    }
    if (encoding == BoxEncoding::Dfl) {
        for (const LevelPlan& l : plan.levels) {
            if (l.reg_max > 64) {
                return invalid("DFL reg_max=" + std::to_string(l.reg_max) + " exceeds stack-scratch cap of 64");
            }
        }
    }
    plan.total_anchors = offset;
    // The class and mask counts come from the first child of each role and apply to every level; a
    // missing count becomes 0, which the size checks below then test against.
    plan.nc = child_channel_count(scores->outputs.front()).value_or(0);
    plan.nm = has_mc_children ? child_channel_count(mcs->outputs.front()).value_or(0) : 0;
    // The logical output's activation wins over its first child's.
    const auto sigmoid = scores->activation_required ? scores->activation_required
                                                     : scores->outputs.front().activation_required;
    plan.apply_sigmoid = sigmoid == Activation::Sigmoid;
    if (protos != nullptr) {
        plan.protos_shape = logical_output_shape(*protos);
        // The protos name comes from the first child, else from the logical output's name, else it
        // is empty, which never binds by name.
        plan.protos_name = protos->outputs.empty() ? protos->name.value_or("") : protos->outputs.front().name;
        const bool nchw = is_channels_first(plan.protos_shape, *protos);
        const Shape& s = *plan.protos_shape;
        // A channels-first 4-D shape such as [1,32,160,160] is reordered to [1,160,160,32]; any
        // other shape is kept as is.
        plan.proto_nhwc_shape = nchw && s.size() == 4 ? Shape{s[0], s[2], s[3], s[1]} : s;
        plan.protos_nchw = nchw ? 1 : 0;
        // Only a 4-D prototype buffer exists; any other shape would fail every frame.
        if (plan.proto_nhwc_shape->size() != 4) {
            return invalid("protos shape " + format_shape(s) +
                           " is not 4-D; per-scale prototypes need [batch, height, width, channels] or "
                           "[batch, channels, height, width]");
        }
    }
    // Every child of a role must carry the channel count the output buffers are cut by, over its
    // level's grid: the kernels read exactly that many values.
    for (std::size_t li = 0; li < plan.levels.size(); ++li) {
        const LevelPlan& l = plan.levels[li];
        const std::uint64_t cells = static_cast<std::uint64_t>(l.h) * l.w;
        // For example, a stride-8 box child [1,80,80,64] with reg_max 16 holds 409600 values,
        // equal to 6400 cells times 64.
        auto check = [&](const char* role, const Shape& shape, std::uint64_t channels) -> std::expected<void, DecoderError> {
            if (product(shape) != cells * channels) {
                return invalid(std::string(role) + " child of stride " + std::to_string(static_cast<std::uint32_t>(l.stride)) +
                               " has shape " + format_shape(shape) + " (" + std::to_string(product(shape)) +
                               " values) but its level needs h*w*c = " + std::to_string(l.h) + "*" +
                               std::to_string(l.w) + "*" + std::to_string(channels));
            }
            return {};
        };
        if (auto ok = check("boxes", l.box_shape, 4 * l.reg_max); !ok) return std::unexpected(ok.error());
        if (auto ok = check("scores", l.score_shape, plan.nc); !ok) return std::unexpected(ok.error());
        if (l.mc_shape) {
            if (auto ok = check("mask_coefs", *l.mc_shape, plan.nm); !ok) return std::unexpected(ok.error());
        }
    }
    if (auto ok = check_shapes_tell_roles_apart(plan); !ok) return std::unexpected(ok.error());

    // Kernel arms are chosen only after every shape check passes: first the tier, then each role's
    // arm from its first child's quantization dtype.
    auto tier = select_kernel_tier();
    if (!tier) return std::unexpected(tier.error());
    plan.tier = *tier;
    const auto box_type = quant_type(boxes->outputs.front().quantization);
    if (!box_type) return std::unexpected(DecoderError::boxes_child_missing_quant_dtype());
    const auto score_type = quant_type(scores->outputs.front().quantization);
    if (!score_type) return std::unexpected(DecoderError::scores_child_missing_quant_dtype());
    auto box_arm = select_box_dispatch(encoding, *box_type, f16_outputs, plan.tier);
    if (!box_arm) return std::unexpected(box_arm.error());
    plan.box_dispatch = *box_arm;
    auto score_arm = select_score_dispatch(*score_type, f16_outputs, plan.tier);
    if (!score_arm) return std::unexpected(score_arm.error());
    plan.score_dispatch = *score_arm;
    if (mcs != nullptr) {
        // A mask-coefficient output with no children has no dtype and fails here.
        const auto t = has_mc_children ? quant_type(mcs->outputs.front().quantization) : std::nullopt;
        if (!t) return std::unexpected(DecoderError::mask_coefs_child_missing_quant_dtype());
        auto arm = select_dequant_dispatch(*t, f16_outputs, plan.tier);
        if (!arm) return std::unexpected(arm.error());
        plan.mc_dispatch = *arm;
    }
    if (protos != nullptr) {
        // Protos take their dtype from the first child, or from the logical output when it has no
        // children.
        const auto t = quant_type(protos->outputs.empty() ? protos->quantization : protos->outputs.front().quantization);
        if (!t) return std::unexpected(DecoderError::protos_missing_quant_dtype());
        auto arm = select_dequant_dispatch(*t, f16_outputs, plan.tier);
        if (!arm) return std::unexpected(arm.error());
        plan.proto_dispatch = *arm;
    }
    return plan;
}

}  // namespace velmora::decoder::per_scale
