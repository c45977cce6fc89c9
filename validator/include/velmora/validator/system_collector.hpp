#pragma once

// A shared list of the run's system samples: an event callback fills it during the run, and the
// samples are taken once the run has ended.

#include <memory>
#include <mutex>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"
#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::validator {

/// Every copy shares one list, which lives as long as its last holder.
class SystemCollector {
public:
    SystemCollector();

    /// Appends the sample of a "system" event; any other event is dropped unread.
    void collect(vision_pipeline::PipelineEvent event);
    /// Removes and returns every sample collected so far, in arrival order.
    std::vector<vision_pipeline::system::SystemSample> take();

    /// The event callback bound to this collector (for the run's callback list).
    std::unique_ptr<vision_pipeline::EventCallback> callback() const;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<vision_pipeline::system::SystemSample> samples;
    };
    std::shared_ptr<Shared> shared_;
};

/// The free-function forms used by the run's callbacks and the workflow.
void collect_system_sample(SystemCollector& collector, vision_pipeline::PipelineEvent event);
std::vector<vision_pipeline::system::SystemSample> take_system_samples(SystemCollector& collector);

}  // namespace velmora::validator
