#include "app/seams.hpp"

namespace velmora::app::seams {

Result<std::filesystem::path> validation_cache_dir(std::string_view) {
    return std::unexpected(ErrorReport("the cache directory is not available in this build"));
}

std::expected<vision_pipeline::RunResult, vision_pipeline::Error> start_session(
    vision_pipeline::SessionConfig, std::vector<std::unique_ptr<vision_pipeline::EventCallback>>) {
    return std::unexpected(vision_pipeline::Error(vision_pipeline::ErrorKind::Internal,
                                                  "the profiling session is not available in this build"));
}

}  // namespace velmora::app::seams
