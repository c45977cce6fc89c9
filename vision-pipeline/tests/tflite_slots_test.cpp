// The TFLite engine with the stand-in Neutron and VX delegates: standard-output capture, the
// zero-copy probe and CPU-staging rebuild, and the CPU-staging execution slots.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fake_tflite_env.hpp"
#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/tflite_backend.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

namespace fake = velmora::fake_tflite;
using testing::TempDir;

/// The stand-in library, a private TMPDIR for capture files, and NEUTRON_ENABLE_ZERO_COPY unset.
class NeutronEnv {
public:
    // Each setenv passes overwrite 1, so it replaces any value left over. NEUTRON_ENABLE_ZERO_COPY
    // starts unset because the probe tests treat unset as the baseline and expect the engine to
    // write "0" into it on a rebuild.
    NeutronEnv() {
        (void)fake::models();  // made before TMPDIR changes
        ::setenv("TFLITE_LIBRARY_PATH", fake::library("full").c_str(), 1);
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        ::unsetenv("NEUTRON_ENABLE_ZERO_COPY");
    }
    // Clears all three variables so a later test, or the next loop iteration building a fresh
    // NeutronEnv, does not inherit TMPDIR pointing into this test's directory or a "0" the probe
    // left behind.
    ~NeutronEnv() {
        ::unsetenv("TFLITE_LIBRARY_PATH");
        ::unsetenv("TMPDIR");
        ::unsetenv("NEUTRON_ENABLE_ZERO_COPY");
    }
    // Lets a test check that the capture file was created under this environment's TMPDIR.
    const TempDir& tmp() const { return tmp_; }

private:
    TempDir tmp_;
};

/// An engine; unless `keep_capture`, its standard-output capture is taken and dropped at once so
/// the test's own output stays on the terminal.
std::unique_ptr<TfliteBackend> make(const std::string& model, const std::string& delegate, std::uint64_t slots,
                                    bool keep_capture = false) {
    // `create` takes the model path, the delegate name and the requested slot count, and returns
    // either an engine or an error chain.
    auto e = TfliteBackend::create(fake::model(model), delegate, slots);
    // On failure the error chain is printed with the expectation, so the failing test shows why
    // creation failed.
    EXPECT_TRUE(e) << (e ? "" : e.error().format_chain());
    if (!e) return nullptr;
    if (!keep_capture) (void)(*e)->take_captured_output();
    return std::move(*e);
}

// Writes `seed + i` truncated to a byte, so seed 3 gives 3, 4, 5, … and 255 wraps to 0. An equal
// output therefore proves a byte-for-byte copy. ASSERT_TRUE here returns only from `fill`, not
// from the calling test.
void fill(ByteTensor& t, std::uint8_t seed) {
    auto map = t.map_mut();
    ASSERT_TRUE(map);
    auto s = map->as_mut_slice();
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + i);
}

// Copies the mapped bytes into a vector so the comparison still works after the map is released on
// return. It uses EXPECT rather than ASSERT because gtest ASSERT macros need a void function.
std::vector<std::uint8_t> contents(ByteTensor& t) {
    auto map = t.map_read();
    EXPECT_TRUE(map);
    auto s = map->as_slice();
    return {s.begin(), s.end()};
}

// Reads every thread's `comm` under /proc/self/task. A multiset keeps duplicate names, so a test
// can require that each worker name appears exactly once.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.insert(name);
    }
    return names;
}

// The capture is kept (`keep_capture` true) so the handover of the capture file can be checked at
// the end.
TEST(TfliteNeutron, CaptureReportAndHandOver) {
    NeutronEnv env;
    log::ScopedCapture capture;
    auto e = make("neutron_u8", fake::delegate("libfake_neutron_delegate_nodmabuf"), 1, true);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->is_neutron());
    EXPECT_FALSE(e->builtin());
    EXPECT_EQ(e->phase_names()[1], "invoke");
    EXPECT_EQ(e->timing_basis(), "opaque");
    e->enable_layer_profiling();
    fill(e->input(0), 3);
    ASSERT_TRUE(e->invoke());
    EXPECT_EQ(contents(e->output(0)), contents(e->input(0)));  // the stand-in NeutronGraph copies
    auto report = e->take_delegate_report();
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("<EVENT> neutron invoke 1"), std::string::npos);
    EXPECT_FALSE(e->take_delegate_report());
    // With layer profiling on, the delegated graph reports as one layer named after the Neutron
    // graph node.
    const auto timings = e->layer_timings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].name, "NeutronGraph");

    // The capture file lives in a private directory of its own, mode 0600.
    auto handle = e->take_captured_output();
    ASSERT_TRUE(handle);
    // Once the handle is taken, neither another take nor `finish_stdout_capture` returns anything.
    EXPECT_FALSE(e->take_captured_output());
    EXPECT_FALSE(e->finish_stdout_capture());
    const std::filesystem::path path = handle->path;
    EXPECT_EQ(path.filename(), "velmora-neutron-capture.txt");
    // The file's grandparent is TMPDIR: the file sits in a subdirectory created inside it.
    EXPECT_EQ(path.parent_path().parent_path(), env.tmp().path());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The delegate's final dump, printed when it is destroyed, still lands in the file.
    e.reset();
    // Flushes every stdio stream so text still buffered for stdout reaches the file before the
    // handle restores it.
    std::fflush(nullptr);
    handle.reset();  // standard output is back
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<EVENT> neutron final dump"), std::string::npos);
}

TEST(TfliteNeutron, CaptureReadsOnlyNewTaggedText) {
    NeutronEnv env;
    auto e = make("neutron_u8", fake::delegate("libfake_neutron_delegate_nodmabuf"), 1, true);
    ASSERT_TRUE(e);
    log::ScopedCapture capture;
    // 300 untagged bytes whose bytes 127..129 are one three-byte character.
    std::string text(127, 'a');
    // 127 'a' bytes plus the three-byte character make 130 bytes, and 170 'b' bytes bring the
    // total to 300.
    text += "\xE2\x82\xAC";
    text += std::string(300 - text.size(), 'b');
    std::fputs(text.c_str(), stdout);
    // Text without an <EVENT> tag gives no result and logs one warning.
    EXPECT_FALSE(e->finish_stdout_capture());
    std::fputs("more untagged text\n", stdout);
    EXPECT_FALSE(e->finish_stdout_capture());
    std::fputs("<EVENT> tagged\n", stdout);
    EXPECT_EQ(e->finish_stdout_capture(), "<EVENT> tagged\n");  // earlier text is not read again
    EXPECT_FALSE(e->finish_stdout_capture());                    // nothing new
    std::size_t warnings = 0;
    for (const auto& ev : capture->events()) {
        if (ev.message != "Neutron stdout capture: content present but no <EVENT> tags") continue;
        ++warnings;
        // The warning reports the 300 bytes of the first untagged write. The later untagged write
        // adds no second warning.
        EXPECT_EQ(ev.field("bytes")->u, 300u);
        // The first 128 bytes would end inside the character at bytes 127..129, so the preview
        // keeps only the 127 'a' bytes instead of splitting it.
        EXPECT_EQ(ev.field("first_128")->text, std::string(127, 'a'));
    }
    EXPECT_EQ(warnings, 1u);  // once per process
    // Taking and dropping the handle gives standard output back before the test ends.
    auto handle = e->take_captured_output();
    handle.reset();
}

TEST(TfliteNeutron, UnwritableTemporaryDirectoryWarnsAndRuns) {
    NeutronEnv env;
    ::setenv("TMPDIR", "/nonexistent/dir", 1);
    log::ScopedCapture capture;
    auto e = make("neutron_u8", fake::delegate("libfake_neutron_delegate_nodmabuf"), 1);
    ASSERT_TRUE(e);
    const auto messages = capture->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Cannot create Neutron capture file"), messages.end());
    // Without a capture file, capture returns nothing but inference still runs.
    EXPECT_FALSE(e->finish_stdout_capture());
    ASSERT_TRUE(e->invoke());
}

TEST(TfliteNeutron, ProbeKeepsOrRebuildsWithoutZeroCopy) {
    struct Case {
        const char* delegate;
        const char* zero_copy_env;  // NEUTRON_ENABLE_ZERO_COPY before, or null for unset
        bool dmabuf;
        const char* message;  // the rebuild's log text, or null
    };
    const char* kShort = "Neutron DMABUF probe: tensor_info(0) failed — rebuilding with CPU staging";
    const char* kLong =
        "Neutron DMABUF probe: tensor_info(0) failed — kernel not patched; setting NEUTRON_ENABLE_ZERO_COPY=0 and "
        "rebuilding with CPU staging";
    // Only the working delegate keeps zero copy and leaves the variable unset. Every `infofails`
    // case rebuilds and forces the variable to "0", even when it was "1". When it was already "0"
    // the log omits the "setting …" clause.
    const Case cases[] = {
        {"libfake_neutron_delegate", nullptr, true, nullptr},
        {"libfake_neutron_delegate_infofails", nullptr, false, kLong},
        {"libfake_neutron_delegate_infofails", "1", false, kLong},
        {"libfake_neutron_delegate_infofails", "0", false, kShort},
        {"libfake_neutron_delegate_vxonly", nullptr, false, kLong},  // tensor_info needs the HAL group
    };
    // Each case builds its own NeutronEnv, so each starts with NEUTRON_ENABLE_ZERO_COPY unset.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.delegate) + " " + (c.zero_copy_env ? c.zero_copy_env : "unset"));
        NeutronEnv env;
        if (c.zero_copy_env) ::setenv("NEUTRON_ENABLE_ZERO_COPY", c.zero_copy_env, 1);
        log::ScopedCapture capture;
        auto e = make("neutron_u8", fake::delegate(c.delegate), 1);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->input_zero_copy(), c.dmabuf);
        const auto messages = capture->messages();
        if (c.message) {
            EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end());
            ASSERT_NE(::getenv("NEUTRON_ENABLE_ZERO_COPY"), nullptr);
            EXPECT_STREQ(::getenv("NEUTRON_ENABLE_ZERO_COPY"), "0");
            // A CPU-staging rebuild has no profiler and reports no camera format.
            EXPECT_FALSE(e->has_profiler());
            EXPECT_FALSE(e->camera_format());
        } else {
            // A kept zero-copy engine leaves the variable alone, asks for RGBA camera frames and
            // one buffer set, and needs a device sync for its DMA-BUF input.
            EXPECT_EQ(::getenv("NEUTRON_ENABLE_ZERO_COPY"), nullptr);
            EXPECT_EQ(e->camera_format(), "rgba");
            EXPECT_EQ(e->preferred_buffer_sets(), 1u);
            EXPECT_TRUE(e->input_is_dmabuf(0));
            EXPECT_TRUE(e->sync_inputs_for_device());
        }
        ASSERT_TRUE(e->invoke());
        e.reset();
    }
}

TEST(TfliteNeutronSlots, WorkersRunFramesOnNamedThreads) {
    NeutronEnv env;
    const auto before = thread_names();
    // Four slots are requested from a delegate without DMA-BUF, so CPU-staging slots with worker
    // threads are made. The inference depth reported for four slots is 8.
    auto e = make("neutron_u8", fake::delegate("libfake_neutron_delegate_nodmabuf"), 4);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->num_slots(), 4u);
    EXPECT_EQ(e->max_inference_depth(), 8u);
    const auto after = thread_names();
    // Each worker thread is named `npu-slot-<index>` and appears exactly once. None existed before
    // the engine.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(after.count("npu-slot-" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(before.count("npu-slot-0"), 0u);

    // Each round submits all four slots before waiting on any, so frames are in flight on the
    // workers at once.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t s = 0; s < 4; ++s) {
            // Seeds differ per slot and round, for example slot 2 in round 1 gives 21. A slot
            // whose output matched another slot's input would fail the check.
            fill(e->slot_input(s, 0), static_cast<std::uint8_t>(10 * s + round));
            ASSERT_TRUE(e->submit(s));
        }
        for (std::size_t s = 0; s < 4; ++s) {
            auto d = e->wait(s);
            ASSERT_TRUE(d) << d.error().format_chain();
            // A successful wait returns three entries for the frame.
            EXPECT_EQ(d->size(), 3u);
            // Each slot's output equals its own input, so the slots do not share buffers.
            EXPECT_EQ(contents(e->slot_output(s, 0)), contents(e->slot_input(s, 0)));
        }
    }
    e.reset();
    // The workers end with the engine.
    EXPECT_EQ(thread_names().count("npu-slot-0"), 0u);
}

TEST(TfliteNeutronSlots, SlotCounts) {
    struct Case {
        std::uint64_t requested;
        const char* delegate;
        std::size_t slots;
    };
    // A request of 0 or 1 gives one slot, and 20 is capped at 8. With the zero-copy delegate, a
    // request of 4 still gives one slot.
    const Case cases[] = {
        {0, "libfake_neutron_delegate_nodmabuf", 1},
        {1, "libfake_neutron_delegate_nodmabuf", 1},
        {20, "libfake_neutron_delegate_nodmabuf", 8},
        {4, "libfake_neutron_delegate", 1},  // zero copy works: no CPU-staging slots
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        NeutronEnv env;
        auto e = make("neutron_u8", fake::delegate(c.delegate), c.requested);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->num_slots(), c.slots);
        e.reset();
    }
}

TEST(TfliteNeutronSlots, AFailedFrameLeavesTheSlotUsable) {
    NeutronEnv env;
    // The model's invoke always fails, so every frame on slot 1 fails.
    auto e = make("neutron_invoke_fail", fake::delegate("libfake_neutron_delegate_nodmabuf"), 2);
    ASSERT_TRUE(e);
    // The second round submits slot 1 again after a failed wait, showing the failure released the
    // slot. The error carries the "slot invoke:" prefix over the TFLite status.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(e->submit(1));
        auto d = e->wait(1);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().format_chain(), "slot invoke: TFLite status: runtime error (TfLiteInterpreterInvoke)");
    }
}

TEST(TfliteNeutronSlotsDeathTest, SubmitTwiceWithoutWaitStops) {
    NeutronEnv env;
    // Runs in a death-test child. The abort on creation failure would not match the expected
    // message, so a failed create fails the test. A second submit on slot 0 with no wait in
    // between must stop with that message.
    EXPECT_DEATH(
        {
            auto e = TfliteBackend::create(fake::model("neutron_u8"), fake::delegate("libfake_neutron_delegate_nodmabuf"), 2);
            if (!e) std::abort();
            (void)(*e)->submit(0);
            (void)(*e)->submit(0);
        },
        "input_staging must be held at submit\\(\\) — missing wait\\(\\)\\?");
}

TEST(TfliteNoSlots, SubmitAndWaitRunSynchronously) {
    NeutronEnv env;
    // The CPU delegate makes no staging slots, so slot calls fall back to the engine's own
    // tensors.
    auto e = make("add_logistic_f32", "cpu", 1);
    ASSERT_TRUE(e);
    // Index 5 is accepted with no slots. The input is filled between submit and wait, and slot
    // tensors for any index alias `input(0)` and `output(0)`.
    EXPECT_TRUE(e->submit(5));
    fill(e->slot_input(5, 0), 0);
    auto d = e->wait(5);
    ASSERT_TRUE(d);
    EXPECT_EQ(&e->slot_output(5, 0), &e->output(0));
    EXPECT_EQ(&e->slot_input(5, 0), &e->input(0));
    // The output sync succeeds, and the CPU input is not a DMA-BUF.
    EXPECT_TRUE(e->sync_outputs_for_cpu());
    EXPECT_FALSE(e->input_is_dmabuf(0));
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
