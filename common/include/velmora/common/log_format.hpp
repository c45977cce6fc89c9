#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velmora/common/log.hpp"
#include "velmora/common/log_filter.hpp"

namespace velmora::log {

/// Where formatted records go. `write` receives one whole record ending in a line feed and is
/// called from any thread; implementations write each record in one piece.
class Writer {
  public:
    virtual ~Writer() = default;
    virtual void write(std::string_view record) = 0;
};

/// Writes records to a file descriptor, one record at a time under a lock, retrying short and
/// interrupted writes. Write errors are dropped: logging never fails the program.
class FdWriter : public Writer {
  public:
    /// Writes to `fd`; closes it on destruction when `owns` is true.
    FdWriter(int fd, bool owns);
    ~FdWriter() override;
    FdWriter(const FdWriter&) = delete;
    FdWriter& operator=(const FdWriter&) = delete;
    void write(std::string_view record) override;

  private:
    int fd_;
    bool owns_;
    std::mutex mutex_;
};

/// The process's standard error (not closed).
std::shared_ptr<Writer> stderr_writer();

struct FormatOptions {
    bool ansi = false;  // colour escapes
};

/// Whether console colour is on: unless `NO_COLOR` is set to a non-empty value.
bool colour_enabled_from_env();

/// Whether records written to `fd` get colour escapes: only when `fd` is a terminal, and never
/// while `colour_enabled_from_env` says no. Files and pipes get plain text.
bool colour_enabled_for(int fd);

/// One record as the console and log file show it, with its line feed:
///   2026-05-04T10:11:12.123456Z  WARN outer{a=1}:inner: velmora_tensor::dma: message key=value
/// UTC timestamp with microseconds, the level right-aligned to five columns, the entered spans from
/// the outermost with their fields, the target, the message and the fields in order. With
/// `span_filter`, only the spans that pass it are shown.
std::string format_event(const Event& event, const FormatOptions& options,
                         const Filter* span_filter = nullptr);

/// The layer that writes formatted events through a writer, for those that pass its filter.
class FormatLayer : public Layer {
  public:
    FormatLayer(Filter filter, std::shared_ptr<Writer> writer, FormatOptions options = {});

    LevelFilter max_level_hint() const override { return filter_.max_level(); }
    bool enabled(const Metadata& metadata) const override {
        return filter_.enabled(metadata.level, metadata.target);
    }
    void on_event(const Event& event) override;

    const Filter& filter() const noexcept { return filter_; }

  private:
    Filter filter_;
    std::shared_ptr<Writer> writer_;
    FormatOptions options_;
};

}  // namespace velmora::log
