/*
 * Writes a metrics payload to metrics.yaml by building the whole text first and putting it into a
 * fresh temporary file in the same directory. That file is renamed over the target only after
 * every write and the close succeed. ReplacementFile owns the temporary file from its exclusive
 * creation to the rename, and its destructor unlinks the file unless commit finished, so an early
 * return leaves the old target as it was. replace_file calls create, take_attributes_of_target,
 * write_all and commit in that order. write_validation_metrics builds the payload, optionally
 * completes it from a trace, writes it and only then prints the console summary.
 */
#include "validation/metrics_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "validation/console_table.hpp"
#include "velmora/metrics/sections.hpp"
#include "velmora/validator/results.hpp"

namespace velmora::validation {
namespace {

using IoResult = std::expected<void, std::error_code>;

// Reads errno when called, so it must run right after the failing system call, before anything
// else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// A file created beside its target and renamed over it once complete; removed when dropped before.
class ReplacementFile {
  public:
    static std::expected<ReplacementFile, std::error_code> create(const std::filesystem::path& target);

    // Leaves the source with fd_ -1 and done_ true, so its destructor neither closes the
    // descriptor nor unlinks the file that this object now owns.
    ReplacementFile(ReplacementFile&& other) noexcept
        : target_(std::move(other.target_)),
          path_(std::move(other.path_)),
          fd_(std::exchange(other.fd_, -1)),
          done_(std::exchange(other.done_, true)) {}
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ~ReplacementFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!done_) ::unlink(path_.c_str());
    }

    /// Takes the owner and the permission bits of the file it replaces, when there is one.
    IoResult take_attributes_of_target();
    IoResult write_all(std::string_view text);
    /// Closes the file (a failed close is a failed write) and renames it over the target.
    IoResult commit();

  private:
    ReplacementFile(std::filesystem::path target, std::filesystem::path path, int fd)
        : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool done_ = false;
};

std::expected<ReplacementFile, std::error_code> ReplacementFile::create(const std::filesystem::path& target) {
    // The process id and a per-process counter make each name distinct. With O_EXCL, a name that
    // already exists makes the loop try the next counter, and any other open error ends it. For
    // target out/metrics.yaml the first name is out/.metrics.yaml.tmp-<pid>-0.
    static std::atomic<unsigned> counter{0};
    // Created with 0666 so the umask applies as it does to a file written in place.
    for (;;) {
        auto path = target;
        path.replace_filename(
            fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter++));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return ReplacementFile(target, std::move(path), fd);
        if (errno != EEXIST) return std::unexpected(last_error());
    }
}

IoResult ReplacementFile::take_attributes_of_target() {
    struct stat old {};
    // stat follows a symbolic link. A missing target, or one that is not a regular file, is not an
    // error: the new file keeps the creator's owner and the umask-reduced mode.
    if (::stat(target_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return {};
    // Only a privileged process may give a file away; without that the file stays the writer's.
    if (::fchown(fd_, old.st_uid, old.st_gid) != 0 && errno != EPERM) return std::unexpected(last_error());
    // Runs after fchown because a change of owner can clear the set-user-ID and set-group-ID bits.
    // The 07777 mask keeps those bits, the sticky bit and the rwx bits, and drops the file-type
    // bits.
    if (::fchmod(fd_, old.st_mode & 07777) != 0) return std::unexpected(last_error());
    return {};
}

IoResult ReplacementFile::write_all(std::string_view text) {
    // write may take only part of the text, so the loop advances past each chunk written. EINTR
    // retries the same chunk, and a return of 0 becomes io_error so a write that makes no progress
    // cannot loop forever.
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());  // EFBIG past the file-size limit, ENOSPC, ...
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult ReplacementFile::commit() {
    // fd_ is set to -1 before the result is checked, so the destructor never closes the descriptor
    // a second time. On a failed close or rename, done_ stays false and the destructor unlinks the
    // temporary file.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return std::unexpected(last_error());
    // The temporary file sits in the target's directory, so rename replaces the target in one step
    // and readers see either the old file or the new one.
    if (::rename(path_.c_str(), target_.c_str()) != 0) return std::unexpected(last_error());
    done_ = true;
    return {};
}

IoResult replace_file(const std::filesystem::path& target, std::string_view text) {
    auto file = ReplacementFile::create(target);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->take_attributes_of_target(); !r) return r;
    if (auto r = file->write_all(text); !r) return r;
    return file->commit();
}

// Field order matches DroppedRows: predictions without a ground-truth image, unresolved
// categories, then ground truth missing a size.
DroppedRows dropped_rows_of(const validator::ValidationSummary& summary) {
    return {summary.predictions_missing_gt_image, summary.unresolved_categories, summary.gt_missing_size};
}

}  // namespace

Result<void> write_metrics_yaml(const metrics::MetricsPayload& payload,
                                const std::filesystem::path& output_dir) {
    std::error_code ec;
    // An empty output_dir means the current directory: nothing is created and the target is the
    // relative path metrics.yaml. create_directories reports no error when the directory already
    // exists.
    if (!output_dir.empty()) std::filesystem::create_directories(output_dir, ec);
    if (ec)
        return std::unexpected(
            ErrorReport::from_io(ec).context("Cannot create output directory: " + output_dir.string()));
    const auto target = output_dir / "metrics.yaml";
    // The text is serialised completely before anything touches the disk, so a serialisation error
    // leaves an existing file untouched.
    auto text = with_context(payload.to_yaml(), "Failed to serialize metrics.yaml");
    if (!text) return std::unexpected(std::move(text).error());
    if (auto written = replace_file(target, *text); !written) {
        return std::unexpected(
            ErrorReport::from_io(written.error()).context("Failed to write " + target.string()));
    }
    return {};
}

void apply_measured_timing(metrics::MetricsPayload& payload, const metrics::ParsedTrace& trace) {
    // A system section that is already present is kept, while the trace part of timing is replaced
    // whenever a timing section exists.
    if (!payload.system) payload.system = metrics::build_system_metrics(trace);
    if (payload.timing) payload.timing->trace = metrics::build_timing_metrics(trace);
}

Result<ValidationMetrics> write_validation_metrics(
    const validator::ValidationSummary& summary,
    std::span<const vision_pipeline::system::SystemSample> samples, const ValidationTiming& timing,
    const std::optional<metrics::ConcurrencyReport>& concurrency, const metrics::ParsedTrace* trace,
    const std::filesystem::path& output_dir) {
    auto payload = validator::build_validation_results(summary, samples, timing.fetch_gt, timing.evaluate,
                                                       timing.runtime, concurrency);
    if (trace != nullptr) apply_measured_timing(payload, *trace);
    // The write comes before any output, so on failure nothing is printed and the built payload is
    // discarded with the error.
    if (auto written = write_metrics_yaml(payload, output_dir); !written)
        return std::unexpected(std::move(written).error());
    std::string text =
        fmt::format("Validation metrics written to {}\n", (output_dir / "metrics.yaml").string());
    text += print_metrics_table(summary.results, dropped_rows_of(summary), summary.elapsed);
    text += "\n";
    // The message and the table go out in one fputs and are flushed before returning.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return ValidationMetrics{std::move(payload), output_dir};
}

}  // namespace velmora::validation
