// Writes a predictions.parquet fixture through PredictionWriter and prints the frame records it was
// given as JSON, so that outside readers can be checked against records rather than against our
// own reader. Usage: predictions_tool <out.parquet> <frames>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/vision-pipeline/session/prediction_writer.hpp"

using namespace velmora::vision_pipeline;

namespace {

void print_json_string(const std::string& s) {
    std::putchar('"');
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            std::printf("\\%c", c);
        } else if (c < 0x20) {
            std::printf("\\u%04x", c);
        } else {
            std::putchar(c);
        }
    }
    std::putchar('"');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <out.parquet> <frames>\n", argv[0]);
        return 2;
    }
    // atoi yields 0 for text that is not a number, and a count of 0 or below writes no frames.
    const int frames = std::atoi(argv[2]);
    // Includes a label with non-ASCII UTF-8 bytes and an empty label.
    const std::vector<std::string> labels{"person", "car", "caf\xc3\xa9", ""};
    auto writer = PredictionWriter::create(argv[1], labels, "val");
    if (!writer) {
        std::fprintf(stderr, "%s\n", writer.error().format_chain().c_str());
        return 1;
    }
    // The JSON starts only once the writer exists, and each record is printed after its write
    // succeeds.
    std::printf("{\"labels\":[");
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) std::putchar(',');
        print_json_string(labels[i]);
    }
    std::printf("],\"frames\":[");
    for (int i = 0; i < frames; ++i) {
        FrameRecord f;
        // Every fifth name gets a non-ASCII prefix.
        f.image_name = (i % 5 == 0 ? "bild_\xc3\xa4_" : "img_") + std::to_string(i) + ".jpg";
        // Widths run from 640 to 646; every eleventh frame has the largest uint32 height.
        f.image_size = {static_cast<std::uint32_t>(640 + i % 7), i % 11 == 0 ? 4294967295u : 480u};
        f.load_ns = 1'000'000ull + static_cast<std::uint64_t>(i);
        f.preprocess_ns = 2'000'000ull * static_cast<std::uint64_t>(i);
        // Every third frame has an inference time far past the 32-bit range.
        f.inference_ns = i % 3 == 0 ? 9'000'000'000'000ull : 7;
        f.decode_ns = static_cast<std::uint64_t>(i) * 31;
        f.capture_ns = f.load_ns;
        f.e2e_ms = i / 3.0;
        // These timestamps exceed 2^53, beyond which a double cannot hold every integer exactly,
        // and they are printed as quoted strings below.
        f.emit_ts_ns = 1'700'000'000'000'000'000ull + static_cast<std::uint64_t>(i);
        // Frames 4, 13, 22 and so on get SAHI values; the rest keep the defaults, which are
        // printed too.
        if (i % 9 == 4) {
            f.sahi_tiles = 6;
            f.sahi_overlap = 0.2f;
            f.sahi_e2e_ms = 4.75;
            f.sahi_merge_ms = 0.125;
        }
        const int n = i % 4;  // 0 to 3 detections
        for (int k = 0; k < n; ++k) {
            // For i = 3 and k = 0, a is 0.03 and b is 0.33.
            const float a = static_cast<float>(k) * 0.1f + static_cast<float>(i % 10) * 0.01f;
            const float b = a + 0.3f / static_cast<float>(k + 1);
            velmora::decoder::DetectBox d;
            // Every other detection has its corners the other way round.
            d.bbox = k % 2 ? velmora::decoder::BoundingBox{b, b * 0.5f, a, a * 0.5f}
                           : velmora::decoder::BoundingBox{a, a * 0.5f, b, b * 0.5f};
            d.score = 1.0f / static_cast<float>(k + 2);
            d.label = static_cast<std::uint64_t>((i + k) % 6);  // 4 and 5 are past the labels
            f.detections.push_back(d);
            // Odd frames get no mask entry for k = 1, so with three detections the k = 2 mask sits
            // at index 1 and detection 2 has none; the JSON below pairs masks and detections by
            // index the same way.
            if (k != 1 || i % 2 == 0) {
                if ((i + k) % 3 == 0) {
                    f.masks.push_back(std::nullopt);
                } else {
                    // The last two bytes record the frame and detection index.
                    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(i & 0xff),
                                                  static_cast<std::uint8_t>(k)};
                    f.masks.push_back(png);
                }
            }
        }
        // A failed write exits with the JSON left unfinished.
        if (!(*writer)->write_prediction(f)) return 1;

        std::printf("%s{\"name\":", i ? "," : "");
        print_json_string(f.image_name);
        // %.17g prints doubles and %.9g floats with enough digits to read back the same value.
        std::printf(",\"size\":[%u,%u],\"load\":\"%" PRIu64 "\",\"preprocess\":\"%" PRIu64 "\",\"inference\":\"%" PRIu64
                    "\",\"decode\":\"%" PRIu64 "\",\"capture_ns\":%" PRIu64 ",\"e2e_ms\":%.17g,\"emit_ts_ns\":\"%" PRIu64
                    "\",\"sahi_tiles\":%u,\"sahi_overlap\":%.9g,\"sahi_e2e_ms\":%.17g,\"sahi_merge_ms\":%.17g,\"detections\":[",
                    f.image_size.first, f.image_size.second, f.load_ns, f.preprocess_ns, f.inference_ns, f.decode_ns,
                    f.capture_ns, f.e2e_ms, f.emit_ts_ns, f.sahi_tiles, static_cast<double>(f.sahi_overlap),
                    f.sahi_e2e_ms, f.sahi_merge_ms);
        for (std::size_t k = 0; k < f.detections.size(); ++k) {
            const auto& d = f.detections[k];
            std::printf("%s{\"corners\":[%.9g,%.9g,%.9g,%.9g],\"score\":%.9g,\"label\":%" PRIu64 ",\"mask\":", k ? "," : "",
                        static_cast<double>(d.bbox.xmin), static_cast<double>(d.bbox.ymin),
                        static_cast<double>(d.bbox.xmax), static_cast<double>(d.bbox.ymax),
                        static_cast<double>(d.score), d.label);
            // A missing or null mask prints as null, a present one as lowercase hex.
            if (k < f.masks.size() && f.masks[k]) {
                std::putchar('"');
                for (const auto byte : *f.masks[k]) std::printf("%02x", byte);
                std::putchar('"');
            } else {
                std::printf("null");
            }
            std::putchar('}');
        }
        std::printf("]}");
    }
    std::printf("]}\n");
    // finish runs after the JSON is complete, so a failure here leaves full output but exit status
    // 1.
    if (auto r = (*writer)->finish(); !r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
    }
    return 0;
}
