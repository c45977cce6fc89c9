/*
 * Test doubles for the interface. FakeHost answers every Host query from public fields that a test
 * sets before building the fixture. RecordingSpawner keeps each BenchRun it is handed instead of
 * starting a child. AppFixture builds an App from a new event channel, its own copy of the host
 * and the recording spawner. Tests drive the App with keys or events and then read `spawner->runs`
 * to see what would have been launched.
 */
#pragma once

// A host with fixed facts and a spawner that records the runs instead of starting children.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/app.hpp"

namespace velmora::tui::testing {

struct FakeHost final : Host {
    // The only identity fact a test changes: setting it to 0 makes the App see an effective root
    // user, while uid() and gid() stay 1000.
    uid_t effective_uid = 1000;
    std::optional<std::uint64_t> rtprio = 0;
    std::optional<std::string> path = "/usr/bin";
    bool cuda = false;
    // Two TFLite delegates by default, VxDelegate first and CPU second, so the chooser has two
    // rows and offers no Neutron delegate.
    std::vector<vision_pipeline::platform::DelegateChoice> delegates{
        {"/usr/lib/libvx_delegate.so", "VxDelegate", "VeriSilicon NPU"}, {"cpu", "CPU", "XNNPACK"}};
    unsigned cpus = 2;
    std::string soc = "x86_64";

    uid_t euid() const override { return effective_uid; }
    uid_t uid() const override { return 1000; }
    gid_t gid() const override { return 1000; }
    std::optional<std::uint64_t> rtprio_soft_limit() const override { return rtprio; }
    std::optional<std::string> path_env() const override { return path; }
    bool cuda_usable() const override { return cuda; }
    std::vector<vision_pipeline::platform::DelegateChoice> tflite_delegates() const override {
        return delegates;
    }
    unsigned cpu_count() const override { return cpus; }
    std::string soc_slug() const override { return soc; }
    std::optional<std::string> env(const char*) const override { return std::nullopt; }
};

struct RecordingSpawner final : TaskSpawner {
    std::vector<BenchRun> runs;
    // Moves the run into the list; the sender is dropped, so no events from a child ever reach the
    // App.
    void spawn_bench_child(BenchRun run, EventSender) override { runs.push_back(std::move(run)); }
};

/// An App over a fresh channel, the fake host and a recording spawner.
struct AppFixture {
    explicit AppFixture(FakeHost h = {}, AppOptions options = {}) : host(std::move(h)) {
        // The channel's create result is dereferenced without a check, so a fixture can only be
        // built where creating the channel succeeds.
        channel = *EventChannel::create();
        spawner = std::make_shared<RecordingSpawner>();
        app = std::make_unique<App>(std::move(options), channel, spawner, host);
    }
    FakeHost host;
    EventSender channel;
    std::shared_ptr<RecordingSpawner> spawner;
    std::unique_ptr<App> app;
};

}  // namespace velmora::tui::testing
