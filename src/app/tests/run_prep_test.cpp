/*
 * Tests how run preparation settles its inputs. It checks which output directory wins among the
 * command line, the config file, a session id and the VELMORA_CACHE variable. It also checks that
 * command-line values equal to their defaults give way to the file's, and how session settings
 * clamp pipeline depths and batch size. Finally it checks that a local run validates model,
 * images, output directory and image size in a fixed order. A helper builds a config whose
 * validate section a lambda fills, and one block sets VELMORA_CACHE and removes it before leaving.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/bench.hpp"
#include "app/run_prep.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::app {
namespace {

// Emplaces the optional validate section before handing it to `set`, so each caller writes only
// the fields it needs.
config::ProfilerConfig file_with(std::function<void(config::ValidateSection&)> set) {
    config::ProfilerConfig c;
    c.validate.emplace();
    set(*c.validate);
    return c;
}

TEST(RunPrep, OutputDirectoryPrecedence) {
    const auto file = file_with([](auto& v) { v.output = "/from/file"; });
    struct Case {
        const char* output;
        bool with_file;
        const char* expected;
    };
    // An output spelling the default './results' with a trailing or doubled slash counts as unset
    // and yields to the file's '/from/file'. 'results' and an absolute path are kept even when a
    // file is given.
    const Case cases[] = {
        {"./results", false, "./results"},
        {"./results/", true, "/from/file"},
        {".//results", true, "/from/file"},
        {"results", true, "results"},
        {"/tmp/run", true, "/tmp/run"},
    };
    for (const auto& c : cases) {
        cli::ValidateArgs args;
        args.profile.output = c.output;
        // An empty ProfilerConfig stands for no file, and the case's output is streamed on failure
        // to tell the cases apart.
        EXPECT_EQ(prepare_output_dir(args, c.with_file ? file : config::ProfilerConfig{}, std::nullopt),
                  std::filesystem::path(c.expected))
            << c.output;
    }
    {
        ::setenv("VELMORA_CACHE", "/cache/root", 1);
        cli::ValidateArgs args;
        // The session id is trimmed and lowercased, then placed under $VELMORA_CACHE/validation,
        // so ' v-1F ' gives '/cache/root/validation/v-1f'.
        EXPECT_EQ(prepare_output_dir(args, {}, std::string(" v-1F ")), "/cache/root/validation/v-1f");
        // A blank id counts as none, so the default './results' is used.
        EXPECT_EQ(prepare_output_dir(args, {}, std::string("  ")), "./results");
        // An id that is not a session id never climbs out of the cache's validation directory.
        EXPECT_EQ(prepare_output_dir(args, {}, std::string("../../etc")).parent_path(), "/cache/root/validation");
        // An output from the file still beats a session id.
        EXPECT_EQ(prepare_output_dir(args, file, std::string("v-1")), "/from/file");
        ::unsetenv("VELMORA_CACHE");
    }
    // Canonical ids lowercase the digits and drop a leading plus and leading zeros, so 'v-+00ab'
    // becomes 'v-ab'.
    EXPECT_EQ(canonical_session_id("v-1F"), "v-1f");
    EXPECT_EQ(canonical_session_id("v-+00ab"), "v-ab");
    // No digits, non-hex letters and a seventeen-digit number all give no id.
    EXPECT_EQ(canonical_session_id("v-"), std::nullopt);
    EXPECT_EQ(canonical_session_id("v-xyz"), std::nullopt);
    EXPECT_EQ(canonical_session_id("v-10000000000000000"), std::nullopt);
}

TEST(RunPrep, CommandLineDefaultsYieldToTheFile) {
    const auto file = file_with([](auto& v) {
        // Every file value differs from the command-line defaults, so each getter's result shows
        // which side it took.
        v.warmup = 10;
        v.conf_threshold = 0.25F;
        v.iou_threshold = 0.45F;
        v.delegate = "/usr/lib/libvx_delegate.so";
    });
    cli::ProfileArgs args;
    // A fresh ProfileArgs holds only defaults, so all four values come from the file.
    EXPECT_EQ(effective_warmup(args, file), 10U);
    EXPECT_EQ(effective_conf_threshold(args, file), 0.25F);
    EXPECT_EQ(effective_iou_threshold(args, file), 0.45F);
    EXPECT_EQ(resolve_delegate(args, file), "/usr/lib/libvx_delegate.so");
    // Values that differ from the defaults take precedence over the file.
    args.warmup = 6;
    args.conf_threshold = 0.5F;
    args.iou_threshold = 0.7F + 1e-7F;  // within one epsilon of the default: still the default
    args.delegate = "xnnpack";
    EXPECT_EQ(effective_warmup(args, file), 6U);
    EXPECT_EQ(effective_conf_threshold(args, file), 0.5F);
    EXPECT_EQ(effective_iou_threshold(args, file), 0.45F);
    EXPECT_EQ(resolve_delegate(args, file), "xnnpack");
    // With neither side set, warmup falls back to 5 and the delegate to an empty string.
    EXPECT_EQ(effective_warmup(cli::ProfileArgs{}, config::ProfilerConfig{}), 5U);
    EXPECT_EQ(resolve_delegate(cli::ProfileArgs{}, config::ProfilerConfig{}), "");
    cli::ProfileArgs odd;
    // A path byte that is not valid UTF-8 is replaced with a fixed sequence when the delegate
    // becomes text, rather than dropped or passed through.
    odd.delegate = std::filesystem::path("lib\xff.so");
    EXPECT_EQ(resolve_delegate(odd, config::ProfilerConfig{}), "lib\xEF\xBF\xBD.so");
}

TEST(RunPrep, SessionConfigDepthsAndBatch) {
    struct Case {
        bool serialize;
        std::uint64_t inference, preprocess, capture, batch;
        std::uint64_t want_inference, want_preprocess, want_capture, want_batch;
    };
    // Without serialize_core, zero depths stay zero. With it, zero inference and preprocess depths
    // rise to 1 while capture stays 0. A batch of 0 is kept, and 4 is cut to 1 with a warning.
    const Case cases[] = {
        {false, 0, 0, 0, 1, 0, 0, 0, 1},
        {true, 0, 0, 0, 1, 1, 1, 0, 1},
        {true, 3, 1, 0, 0, 3, 1, 0, 0},
        {true, 2, 3, 4, 4, 2, 3, 4, 1},
    };
    // The capture spans the whole loop and the extra call below, so the event count covers every
    // request.
    log::ScopedCapture capture;
    for (const auto& c : cases) {
        cli::ProfileArgs p;
        p.inference_depth = c.inference;
        p.preprocess_depth = c.preprocess;
        // Postprocess and mask depths are fed the preprocess value and are expected to follow it.
        p.postprocess_depth = c.preprocess;
        p.mask_depth = c.preprocess;
        p.capture_depth = c.capture;
        p.batch_size = c.batch;
        RunInputs inputs;
        inputs.serialize_core = c.serialize;
        const auto s = build_session_config(p, std::move(inputs));
        EXPECT_EQ(s.inference_depth, c.want_inference);
        EXPECT_EQ(s.preprocess_depth, c.want_preprocess);
        EXPECT_EQ(s.postprocess_depth, c.want_preprocess);
        EXPECT_EQ(s.mask_depth, c.want_preprocess);
        EXPECT_EQ(s.capture_depth, c.want_capture);
        EXPECT_EQ(s.batch_size, c.want_batch);
        // Fields not taken from the args keep their defaults in every case.
        EXPECT_EQ(s.sahi_overlap, 0.2F);
        EXPECT_FALSE(s.mask_stage_switch);
    }
    cli::ProfileArgs again;
    // A second request above 1, here 8, must not log again.
    again.batch_size = 8;
    (void)build_session_config(again, RunInputs{});
    // One warning for the whole process, whatever the number of requests above 1.
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].target, "velmora_vision_pipeline::inference");
    EXPECT_EQ(events[0].message,
              "batch_size > 1 is disabled in this release (requires HAL batch support not yet available); using 1");
    // The warning records the first request, 4, not the later 8.
    EXPECT_EQ(events[0].field("requested")->u, 4U);
    EXPECT_EQ(events[0].field("max")->u, 1U);
}

TEST(RunPrep, LocalRunChecksItsInputs) {
    // The pid keeps concurrent test processes from sharing one scratch directory.
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-run-prep-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto model = dir / "m.onnx";
    std::ofstream(model) << "x";
    cli::ValidateArgs args;
    args.profile.output = dir / "out";

    // The model is checked first, so a missing model fails before anything else.
    auto r = prepare_local_run(args, {}, dir / "nope.onnx", std::nullopt, "nope.onnx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Model not found: " + (dir / "nope.onnx").string());
    // With an existing model, a missing images directory is the next failure.
    r = prepare_local_run(args, {}, model, dir / "no-images", "m.onnx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Images directory not found: " + (dir / "no-images").string());

    // A malformed size fails after the output directory exists.
    args.max_image_size = "12X3";
    // The output directory is created before the size is parsed, so it exists even after this
    // failure.
    r = prepare_local_run(args, {}, model, std::nullopt, "m.onnx");
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));

    args.max_image_size = "640x480";
    // A directory cannot be created below a regular file, which gives the creation error.
    args.profile.output = model / "below-a-file";
    r = prepare_local_run(args, {}, model, std::nullopt, "m.onnx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Cannot create output directory: " + (model / "below-a-file").string());

    args.profile.output = dir / "out";
    args.profile.warmup = 7;
    // With valid inputs, the paths come back as strings and the warmup comes from the args.
    // '640x480' becomes width and height, and a local run carries no session id.
    r = prepare_local_run(args, {}, model, dir, "m.onnx");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->model_path, model.string());
    EXPECT_EQ(r->model_name, "m.onnx");
    EXPECT_EQ(r->images_dir, dir.string());
    EXPECT_EQ(r->warmup, 7U);
    EXPECT_EQ(r->max_image_size, (std::pair<std::uint64_t, std::uint64_t>{640, 480}));
    EXPECT_EQ(r->session_id, std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(RunPrep, BenchConfigTakesItsOptionsAsGiven) {
    cli::BenchInternalArgs args;
    // 'models/..' has no usable file name, so the model name falls back to 'unknown'.
    args.model = "models/..";
    args.op_profiling = true;
    args.profile.warmup = 5;
    args.session_id = "v-2";
    auto c = bench_session_config(args);
    EXPECT_EQ(c.model_name, "unknown");
    EXPECT_TRUE(c.layer_profile);  // model-only: op profiling switches layer profiling on
    EXPECT_EQ(c.session_id, "v-2");
    // Once images are given, op profiling no longer turns layer profiling on.
    args.images = "imgs";
    args.model = "dir/yolo.onnx";
    c = bench_session_config(args);
    EXPECT_FALSE(c.layer_profile);
    EXPECT_EQ(c.model_name, "yolo.onnx");
    EXPECT_EQ(c.images_dir, "imgs");
}

}  // namespace
}  // namespace velmora::app
