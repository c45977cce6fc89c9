// Test probe: runs the evaluator, the mask routines and the assignment on JSON input written by the
// interop test scripts, and prints the results as JSON (doubles in round-trip form).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "velmora/metrics/dataset/loader.hpp"
#include "velmora/metrics/dataset/samples.hpp"
#include "velmora/metrics/deployment.hpp"
#include "velmora/metrics/evaluator.hpp"
#include "velmora/metrics/rle.hpp"

using nlohmann::json;
namespace vm = velmora::metrics;

namespace {

// Reads two hex digits per byte; an odd trailing digit is dropped by the halved size, and a
// non-hex pair makes std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Takes the four array entries in their given order, passing them on as they are.
vm::Box box_of(const json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()}; }

// Only objects with a "crop" key carry a mask; its width, height, offset and hex bytes go straight
// into a Crop.
std::optional<vm::EvalMask> mask_of(const json& obj) {
    if (!obj.contains("crop")) return std::nullopt;
    const json& c = obj["crop"];
    return vm::EvalMask{vm::Crop{c["w"].get<std::uint32_t>(), c["h"].get<std::uint32_t>(), c["x"].get<std::uint32_t>(),
                                 c["y"].get<std::uint32_t>(), from_hex(c["hex"].get<std::string>())}};
}

// Both arrays are positional, so the calling scripts must read the twelve summary values and the
// four per-class values in exactly this order.
json summary_json(const vm::CocoResults& r) {
    const auto& s = r.summary;
    json per_class = json::array();
    for (const auto& [name, m] : r.per_class) per_class.push_back({m.AP, m.AP50, m.AP75, m.AR100});
    return {{"summary", {s.AP, s.AP50, s.AP75, s.APs, s.APm, s.APl, s.AR1, s.AR10, s.AR100, s.ARs, s.ARm, s.ARl}},
            {"per_class", per_class}};
}

int run_coco(const json& in) {
    vm::EvaluatorConfig cfg;
    // Category names are generated as class_0 to class_{n-1}, so input categories are referred to
    // by index.
    for (int k = 0; k < in["categories"].get<int>(); ++k) cfg.categories.push_back("class_" + std::to_string(k));
    cfg.mask_mode = in.value("mask_mode", false);
    cfg.score_thresholds = in["score_thresholds"].get<std::vector<double>>();
    auto ev = vm::Evaluator::create(cfg);
    if (!ev) {
        std::cerr << ev.error().display() << "\n";
        return 1;
    }
    for (const auto& img : in["images"]) {
        vm::EvalSample s;
        const std::string name = img["name"].get<std::string>();
        s.name = name;
        s.width = img["width"].get<std::uint32_t>();
        s.height = img["height"].get<std::uint32_t>();
        // Detections and truths keep their input order; truths get an empty first field and take
        // the crowd flag from the input.
        for (const auto& d : img["dets"]) {
            s.detections.push_back({mask_of(d), box_of(d["box"]), d["cat"].get<std::uint64_t>(),
                                    static_cast<float>(d["score"].get<double>())});
        }
        for (const auto& t : img["truths"]) {
            s.truths.push_back({std::nullopt, mask_of(t), box_of(t["box"]), t["cat"].get<std::uint64_t>(),
                                t["crowd"].get<bool>()});
        }
        // The first image the evaluator rejects stops the run with exit code 1 and no JSON output.
        if (auto ok = ev->update(s); !ok) {
            std::cerr << name << ": " << ok.error().display() << "\n";
            return 1;
        }
    }
    // finalize is called on an rvalue, so the evaluator is not used afterwards.
    const auto r = std::move(*ev).finalize();
    json out = {{"bbox", summary_json(r.detection)}, {"image_count", r.image_count}};
    if (r.segmentation) out["segm"] = summary_json(*r.segmentation);
    json reports = json::array();
    // There is one report per configured score threshold, each with per-class gt, tp, cfp, lfp and
    // fn counts and a confusion matrix.
    for (const auto& rep : r.deployment->reports) {
        json per_class = json::array();
        for (const auto& c : rep.per_class) per_class.push_back({c.gt, c.tp, c.cfp, c.lfp, c.fn});
        reports.push_back({{"threshold", rep.score_threshold}, {"per_class", per_class}, {"confusion", rep.confusion_matrix}});
    }
    out["deployment"] = {{"reports", reports}, {"crowd_ignored", r.deployment->crowd_ignored}};
    std::cout << out.dump() << "\n";
    return 0;
}

// Masks: {"h","w","hex"} full images (row-major) or with "x","y","canvas_h","canvas_w" crops.
std::optional<vm::Rle> rle_of(const json& m) {
    const auto h = m["h"].get<std::uint32_t>(), w = m["w"].get<std::uint32_t>();
    const auto bytes = from_hex(m["hex"].get<std::string>());
    // A crop is placed onto the canvas by rle_crop, which takes canvas_h before canvas_w.
    if (m.contains("x")) {
        auto r = vm::rle_crop(bytes, w, h, m["x"].get<std::uint32_t>(), m["y"].get<std::uint32_t>(),
                              m["canvas_h"].get<std::uint32_t>(), m["canvas_w"].get<std::uint32_t>());
        // Encoding errors collapse to nullopt, and run_rle then exits with 1.
        return r ? std::optional(*r) : std::nullopt;
    }
    // rle_encode is given column-major bytes, so the row-major input is transposed: with w = 2 and
    // h = 3, row 1, column 1 moves from index y·w + x = 3 to x·h + y = 4.
    std::vector<std::uint8_t> column_major(bytes.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) column_major[std::size_t{x} * h + y] = bytes[std::size_t{y} * w + x];
    }
    auto r = vm::rle_encode(column_major, h, w);
    return r ? std::optional(*r) : std::nullopt;
}

int run_rle(const json& in) {
    std::vector<vm::Rle> a, b;
    json masks = json::array();
    for (const auto& m : in["a"]) {
        auto r = rle_of(m);
        if (!r) return 1;
        // Only masks from "a" are described individually, with counts, area and bbox; masks from
        // "b" only feed the IoU matrix.
        const auto bb = vm::rle_bbox(*r);
        masks.push_back({{"counts", r->counts}, {"area", vm::rle_area(*r)}, {"bbox", {bb.x, bb.y, bb.w, bb.h}}});
        a.push_back(std::move(*r));
    }
    for (const auto& m : in["b"]) {
        auto r = rle_of(m);
        if (!r) return 1;
        b.push_back(std::move(*r));
    }
    const auto crowd = in["crowd"].get<std::vector<std::uint8_t>>();
    // IoU is computed between every a and b mask using the given crowd flags. The union of all a
    // masks is printed as empty counts when rle_merge fails.
    const auto iou = vm::rle_iou_matrix(a, b, crowd);
    const auto merged = vm::rle_merge(a);
    std::cout << json{{"masks", masks}, {"iou", iou.values}, {"union", merged ? merged->counts : std::vector<std::uint32_t>{}}}.dump()
              << "\n";
    return 0;
}

int run_hungarian(const json& in) {
    json out = json::array();
    for (const auto& m : in["matrices"]) {
        const auto n = m["n"].get<std::size_t>();
        const auto cost = m["cost"].get<std::vector<double>>();
        // Each cost matrix arrives flattened with its size n, and one assignment per matrix is
        // printed in input order.
        out.push_back(vm::hungarian_assign(cost, n));
    }
    std::cout << out.dump() << "\n";
    return 0;
}

// PNG masks: {"masks": [{"hex", "width", "height", "x", "y"}]} decoded onto width x height images.
int run_png(const json& in) {
    json out = json::array();
    // A decode failure is reported in place and the loop continues, so output entry i always
    // describes input mask i.
    for (const auto& m : in["masks"]) {
        vm::PendingObject object;
        object.png = from_hex(m["hex"].get<std::string>());
        object.mask_origin = {m["x"].get<double>(), m["y"].get<double>()};
        const auto mask = vm::decode_png_mask(object, m["width"].get<std::uint32_t>(), m["height"].get<std::uint32_t>());
        if (!mask) {
            out.push_back({{"error", mask.error().format_chain()}});
            continue;
        }
        // std::get throws if the decoded mask holds an alternative other than Rle.
        out.push_back({{"counts", std::get<vm::Rle>(**mask).counts}});
    }
    std::cout << out.dump() << "\n";
    return 0;
}

// Tables: evaluates PRED against GT (files in the evaluation layout) for the group "val".
int run_tables(const std::string& gt_path, const std::string& pred_path) {
    // Errors are printed as JSON on stdout with exit code 0, so the caller reads them from the
    // output rather than from the status.
    auto fail = [](const velmora::ErrorReport& e) {
        std::cout << json{{"error", e.format_chain()}}.dump() << "\n";
        return 0;
    };
    auto gt = vm::open_eval_file(gt_path);
    if (!gt) return fail(gt.error());
    auto pred = vm::open_eval_file(pred_path);
    if (!pred) return fail(pred.error());
    auto r = vm::evaluate_frames(*gt, *pred, "val", {});
    if (!r) return fail(r.error());
    json out = {{"bbox", summary_json(r->results.detection)},
                {"image_count", r->results.image_count},
                {"predictions_missing_gt_image", r->predictions_missing_gt_image},
                {"unresolved_categories", r->unresolved_categories},
                {"gt_missing_size", r->gt_missing_size},
                {"crowd_ignored", r->results.deployment->crowd_ignored},
                {"frames_timed", r->stage_timing.frame_count}};
    // The per-row stage records the timing summary was built from.
    auto rows = vm::extract_frame_samples(*pred);
    if (!rows) return fail(rows.error());
    out["stage_records"] = rows->size();
    json pre = json::array();
    for (const auto& row : *rows) {
        const auto rec = vm::stage_timing_record(row);
        // The first stage entry of each record is reported as preprocess_ms, and as null where
        // that stage has no value.
        pre.push_back(rec.stages[0].second ? json(*rec.stages[0].second) : json());
    }
    out["preprocess_ms"] = pre;
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The tables mode takes two file paths, and every other mode reads one JSON file. Usage, open
    // and unknown-mode errors all exit with 2.
    if (argc == 4 && std::string(argv[1]) == "tables") return run_tables(argv[2], argv[3]);
    if (argc != 3) {
        std::cerr << "usage: metrics_probe coco|rle|hungarian|png INPUT.json | tables GT PRED\n";
        return 2;
    }
    std::ifstream file(argv[2]);
    if (!file) {
        std::cerr << "cannot open " << argv[2] << "\n";
        return 2;
    }
    // json::parse throws on malformed input, which ends the process without a JSON reply.
    const json in = json::parse(file);
    const std::string mode = argv[1];
    if (mode == "coco") return run_coco(in);
    if (mode == "rle") return run_rle(in);
    if (mode == "hungarian") return run_hungarian(in);
    if (mode == "png") return run_png(in);
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
