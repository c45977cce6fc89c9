/*
 * Checks the compute class table and the lookups built on it against fixed expectations. The first
 * test pins the ids, their order and how each instance type is spelled. The others drive each
 * function through a case table of exact ids, near-miss spellings and empty text, comparing whole
 * message strings.
 */
#include "cloud/classes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::cloud {
namespace {

// Every message lists the ids in table order, so this string must change whenever a class is
// reordered or added.
constexpr const char* kIds = "default, m8g-2xlarge, c8g-12xlarge, m7i-2xlarge, c7i-12xlarge, g5-2xlarge";

TEST(ComputeClasses, TableHoldsTheSixClassesInOrder) {
    // The ASSERT stops the test here, so the index loop below never reads past a shorter table.
    ASSERT_EQ(COMPUTE_CLASSES.size(), 6u);
    std::string ids;
    for (const auto& c : COMPUTE_CLASSES) ids += (ids.empty() ? "" : ", ") + std::string(c.id);
    EXPECT_EQ(ids, kIds);
    // Index 0 is the default class, the only one without an instance type, which is why the loop
    // below starts at 1.
    EXPECT_FALSE(COMPUTE_CLASSES[0].instance_type.has_value());
    for (std::size_t i = 1; i < COMPUTE_CLASSES.size(); ++i) {
        // The instance type is the id with its hyphen written as a dot.
        std::string type(COMPUTE_CLASSES[i].id);
        // Only the first hyphen is replaced, so "c8g-12xlarge" becomes "c8g.12xlarge".
        type[type.find('-')] = '.';
        EXPECT_EQ(COMPUTE_CLASSES[i].instance_type, type);
    }
}

TEST(ComputeClasses, WarningOnlyForLabelsThatNameNoClass) {
    struct Case {
        std::optional<std::string> label;
        bool warns;
    };
    // A changed case, the dotted instance-type spelling, empty text and a trailing space all count
    // as unknown; only a missing label and exact ids stay silent.
    const Case cases[] = {
        {std::nullopt, false},
        {"default", false},
        {"g5-2xlarge", false},
        {"c7i-12xlarge", false},
        {"G5-2xlarge", true},
        {"g5.2xlarge", true},
        {"", true},
        {"default ", true},
    };
    for (const auto& c : cases) {
        const auto warning = compute_class_warning(c.label);
        EXPECT_EQ(warning.has_value(), c.warns) << c.label.value_or("<none>");
    }
    // Pins the whole warning text, with the id list exactly as in kIds.
    EXPECT_EQ(compute_class_warning(std::string("G5-2xlarge")),
              "unrecognized compute class 'G5-2xlarge' (known classes: " + std::string(kIds) +
                  "); labelling the session anyway");
}

TEST(ComputeClasses, ResolvesClassAndRuntimeToLaunchTarget) {
    struct Case {
        const char* id;
        Runtime runtime;
        const char* target;  // null: fails with `error`
        std::string error;
    };
    // g5-2xlarge serves only onnx, so its tflite case fails and the message lists "onnx" as all it
    // serves.
    const Case cases[] = {
        {"default", Runtime::Onnx, "velmora-profiler-default-onnx", {}},
        {"default", Runtime::Tflite, "velmora-profiler-default-tflite", {}},
        {"m8g-2xlarge", Runtime::Tflite, "velmora-profiler-m8g-2xlarge-tflite", {}},
        {"g5-2xlarge", Runtime::Onnx, "velmora-profiler-g5-2xlarge-onnx", {}},
        {"g5-2xlarge", Runtime::Tflite, nullptr,
         "compute class 'g5-2xlarge' does not serve runtime 'tflite' (it serves: onnx)"},
        {"G5-2xlarge", Runtime::Onnx, nullptr,
         "unknown compute class 'G5-2xlarge' (valid: " + std::string(kIds) + ")"},
        {"g5.2xlarge", Runtime::Onnx, nullptr,
         "unknown compute class 'g5.2xlarge' (valid: " + std::string(kIds) + ")"},
    };
    for (const auto& c : cases) {
        const auto target = resolve_compute_class(c.id, c.runtime);
        if (c.target != nullptr) {
            // An ASSERT inside the loop ends the test at the first failing case, so later cases go
            // unreported.
            ASSERT_TRUE(target) << c.id << ": " << target.error().display();
            EXPECT_EQ(*target, c.target);
        } else {
            ASSERT_FALSE(target) << c.id;
            EXPECT_EQ(target.error().display(), c.error);
        }
    }
}

TEST(ComputeClasses, DescriptionsForPeople) {
    struct Case {
        const char* id;
        const char* text;
    };
    // Text that matches no id exactly, including an instance type itself and the empty string,
    // comes back as given.
    const Case cases[] = {
        {"default", "AWS Fargate task, arm64, 4 vCPU / 16 GiB (host CPU generation not pinned)"},
        {"m7i-2xlarge",
         "m7i.2xlarge (Intel Sapphire Rapids, 8 vCPU (4 physical cores + SMT), 32 GiB instance RAM)"},
        {"g5-2xlarge",
         "g5.2xlarge (NVIDIA A10G (24 GiB), AMD EPYC 7R32, 8 vCPU (4 physical cores + SMT), 32 GiB instance "
         "RAM)"},
        {"G5-2xlarge", "G5-2xlarge"},
        {"g5.2xlarge", "g5.2xlarge"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(instance_class_description(c.id), c.text) << c.id;
}

}  // namespace
}  // namespace velmora::cloud
