/*
 * Gathers the system samples emitted during a run into one list that every copy of SystemCollector
 * shares. Because of that sharing, the callback handed to the run and the workflow's own copy see
 * the same samples. collect drops non-system events, then appends under the mutex. take swaps the
 * whole list out under that same mutex, leaving it empty for any later samples.
 */
#include "velmora/validator/system_collector.hpp"

#include <utility>
#include <variant>

namespace velmora::validator {

using vision_pipeline::system::SystemSample;

namespace {

// Offers every event of a run to one collector.
class CollectorCallback final : public vision_pipeline::EventCallback {
  public:
    // The copy shares the original's list, so samples the run emits reach every holder.
    explicit CollectorCallback(SystemCollector collector) : collector_(std::move(collector)) {}
    void emit(vision_pipeline::PipelineEvent event) override { collector_.collect(std::move(event)); }

  private:
    SystemCollector collector_;
};

}  // namespace

SystemCollector::SystemCollector() : shared_(std::make_shared<Shared>()) {}

void SystemCollector::collect(vision_pipeline::PipelineEvent event) {
    // Events without a SystemSample payload return before the lock is taken.
    auto* sample = std::get_if<SystemSample>(&event.payload);
    if (sample == nullptr) return;
    const std::lock_guard lock(shared_->mutex);
    shared_->samples.push_back(std::move(*sample));
}

std::vector<SystemSample> SystemCollector::take() {
    std::vector<SystemSample> taken;
    const std::lock_guard lock(shared_->mutex);
    // The swap leaves the shared list empty, so a second take returns only samples that arrived in
    // between.
    taken.swap(shared_->samples);
    return taken;
}

std::unique_ptr<vision_pipeline::EventCallback> SystemCollector::callback() const {
    return std::make_unique<CollectorCallback>(*this);
}

void collect_system_sample(SystemCollector& collector, vision_pipeline::PipelineEvent event) {
    collector.collect(std::move(event));
}

std::vector<SystemSample> take_system_samples(SystemCollector& collector) { return collector.take(); }

}  // namespace velmora::validator
