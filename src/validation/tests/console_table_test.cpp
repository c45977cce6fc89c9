/*
 * Checks the exact text print_metrics_table produces for four combinations of sections,
 * dropped-row counters and wall-clock times. Each Case builds an EvalResults with 22 images and
 * detection figures from summary(0.5). It optionally adds segmentation figures from summary(0.25)
 * and a deployment section whose two reports are given out of threshold order. The whole output is
 * then compared with one string assembled from the shared pieces.
 */
#include "validation/console_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmora::validation {
namespace {

using namespace std::chrono_literals;

// Rules are 71 characters wide, and section rules are indented by two spaces.
const std::string kEq(71, '=');
const std::string kDash = "  " + std::string(71, '-');

// Twelve figures in printed order, AP through ARl. Slots 3 and 9 are -1, printed as -1.000, and
// the last is 0.9995, which rounds to 1.000 at three decimals. For base 0.5, AP75 is 0.52 and ARm
// is 0.6.
metrics::CocoSummary summary(double base) {
    return {base,        base + 0.01, base + 0.02, -1, base + 0.04, base + 0.05,
            base + 0.06, base + 0.07, base + 0.08, -1, base + 0.1,  0.9995};
}

// Sets only the threshold and the totals that the table prints; other report fields stay default.
metrics::DeploymentReport report(double threshold, double p, double r, double f1) {
    metrics::DeploymentReport out;
    out.score_threshold = threshold;
    out.totals.precision = p;
    out.totals.recall = r;
    out.totals.f1 = f1;
    return out;
}

// One expected layout: which optional sections exist, the dropped-row counters, the wall-clock
// time and the full expected text. The what field names the case in a failure message.
struct Case {
    const char* what;
    bool segmentation;
    bool deployment;
    DroppedRows dropped;
    std::chrono::nanoseconds wall_clock;
    std::string expected;
};

TEST(ConsoleTable, Layouts) {
    const std::string title = kEq + "\n  Validation Summary (22 images)\n" + kEq + "\n";
    const std::string detection = "  Detection\n" + kDash + "\n" +
                                  "    AP         0.500\n"
                                  "    AP50       0.510\n"
                                  "    AP75       0.520\n"
                                  "    APs       -1.000\n"
                                  "    APm        0.540\n"
                                  "    APl        0.550\n"
                                  "    AR1        0.560\n"
                                  "    AR10       0.570\n"
                                  "    AR100      0.580\n"
                                  "    ARs       -1.000\n"
                                  "    ARm        0.600\n"
                                  "    ARl        1.000\n";
    const std::string segmentation = "\n  Segmentation\n" + kDash + "\n" +
                                     "    AP         0.250\n"
                                     "    AP50       0.260\n"
                                     "    AP75       0.270\n"
                                     "    APs       -1.000\n"
                                     "    APm        0.290\n"
                                     "    APl        0.300\n"
                                     "    AR1        0.310\n"
                                     "    AR10       0.320\n"
                                     "    AR100      0.330\n"
                                     "    ARs       -1.000\n"
                                     "    ARm        0.350\n"
                                     "    ARl        1.000\n";
    // Reports arrive unsorted; rows come out by threshold.
    const std::string deployment = "\n  Deployment (tp_iou=0.50)\n" + kDash + "\n" +
                                   "  Threshold  Precision    Recall        F1\n"
                                   "  0.10           0.486     0.982     0.650\n"
                                   "  0.50           1.000     0.835     0.910\n";
    const std::string dropped_head = "\n  Dropped rows\n" + kDash + "\n";
    // 1234567891 ns is shown as 1.235s, rounded to milliseconds.
    const std::string tail = "\n  Validation wall-clock: 1.235s\n" + kEq + "\n";
    // An all-zero DroppedRows prints None. The last case shows that zero counters are left out and
    // that whole seconds keep three decimals.
    const Case cases[] = {
        {"detection only, nothing dropped",
         false,
         false,
         {},
         1234567891ns,
         title + detection + dropped_head + "  None\n" + tail},
        {"with deployment",
         false,
         true,
         {},
         1234567891ns,
         title + detection + deployment + dropped_head + "  None\n" + tail},
        {"every part and every counter",
         true,
         true,
         {3, 1, 12},
         1234567891ns,
         title + detection + segmentation + deployment + dropped_head +
             "  WARNING: 3 predictions_missing_gt_image\n"
             "  WARNING: 1 unresolved_categories\n"
             "  WARNING: 12 gt_missing_size\n" +
             tail},
        {"one counter, whole seconds",
         false,
         false,
         {0, 0, 7},
         2s,
         title + detection + dropped_head + "  WARNING: 7 gt_missing_size\n" +
             "\n  Validation wall-clock: 2.000s\n" + kEq + "\n"},
    };
    for (const Case& c : cases) {
        metrics::EvalResults results;
        results.image_count = 22;
        results.detection.summary = summary(0.5);
        if (c.segmentation) {
            results.segmentation.emplace();
            results.segmentation->summary = summary(0.25);
        }
        if (c.deployment) {
            results.deployment.emplace();
            results.deployment->tp_iou = 0.5;
            // Precision, recall and F1 are rounded to three decimals: 0.8349 prints as 0.835,
            // 0.48551 as 0.486 and 0.98249 as 0.982.
            results.deployment->reports = {report(0.5, 1.0, 0.8349, 0.9104),
                                           report(0.1, 0.48551, 0.98249, 0.65)};
        }
        // Compares the whole text as one string, and the case's what text labels any mismatch.
        EXPECT_EQ(print_metrics_table(results, c.dropped, c.wall_clock), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace velmora::validation
