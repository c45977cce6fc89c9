#pragma once

// Renders decoded trace packets as short strings for table-driven comparisons:
//   "B t=5 name @track [frame_id=u:7 tile=s:-1]" (slice begin), "E t=9 @track", "I t=5 name @track",
//   "C t=5 @track =-3" (counter), with the track named through the file's descriptors.

#include <map>
#include <string>
#include <vector>

#include "trace_decode.hpp"

namespace velmora::vision_pipeline::testing {

inline std::map<std::string, std::string> track_names(const std::vector<TextNode>& packets) {
    std::map<std::string, std::string> names;
    for (const TextNode& p : packets)
        if (const TextNode* d = p.child("track_descriptor")) names[d->get("uuid").value_or("?")] = d->get("name").value_or("");
    return names;
}

inline std::string render_annotation(const TextNode& a) {
    std::string out = a.get("name").value_or("?") + "=";
    if (auto v = a.get("uint_value")) return out + "u:" + *v;
    if (auto v = a.get("int_value")) return out + "s:" + *v;
    if (auto v = a.get("double_value")) return out + "d:" + *v;
    if (auto v = a.get("bool_value")) return out + "b:" + *v;
    if (auto v = a.get("string_value")) return out + "t:" + *v;
    return out + "none";
}

/// The track events of the file in order, rendered.
inline std::vector<std::string> render_events(const std::vector<TextNode>& packets) {
    const auto names = track_names(packets);
    std::vector<std::string> out;
    for (const TextNode& p : packets) {
        const TextNode* e = p.child("track_event");
        if (e == nullptr) continue;
        const std::string type = e->get("type").value_or("");
        std::string s = type == "TYPE_SLICE_BEGIN" ? "B"
                        : type == "TYPE_SLICE_END" ? "E"
                        : type == "TYPE_INSTANT"   ? "I"
                        : type == "TYPE_COUNTER"   ? "C"
                                                   : "?";
        if (auto t = p.get("timestamp")) s += " t=" + *t;
        if (auto n = e->get("name")) s += " " + *n;
        const auto track = names.find(e->get("track_uuid").value_or(""));
        s += " @" + (track == names.end() ? std::string("?") : track->second);
        if (auto c = e->get("counter_value")) s += " =" + *c;
        const auto anns = e->all("debug_annotations");
        if (!anns.empty()) {
            s += " [";
            for (std::size_t i = 0; i < anns.size(); ++i) s += (i ? " " : "") + render_annotation(*anns[i]);
            s += "]";
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace velmora::vision_pipeline::testing
