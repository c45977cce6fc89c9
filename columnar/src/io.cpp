/*
 * Provides output sinks and whole-file reading over POSIX file descriptors. FileSink gathers
 * writes in a fixed-capacity buffer and flushes it through a loop that retries interrupted and
 * partial writes. MemorySink appends to a vector the caller owns. The destructor closes the
 * descriptor without flushing, so buffered bytes reach the file only through `close`.
 */
#include "velmora/columnar/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::columnar {
namespace {

std::string os_error(int err) { return std::strerror(err); }

class FileSink final : public OutputSink {
public:
    // The capacity set by `reserve` decides when `write` flushes. With `buffer_size` 0, every
    // non-empty write goes straight to `write_all`.
    FileSink(int fd, std::string path, std::size_t buffer_size) : fd_(fd), path_(std::move(path)) {
        buffer_.reserve(buffer_size);
    }
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::expected<void, Error> write(std::span<const std::uint8_t> bytes) override {
        if (fd_ < 0) return std::unexpected(Error::io(path_, "write after close"));
        // For example, with capacity 8 and 6 bytes buffered, a 5-byte write flushes the 6 bytes
        // and then buffers the 5. A 20-byte write flushes and then writes the 20 bytes directly.
        if (buffer_.size() + bytes.size() <= buffer_.capacity()) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            return {};
        }
        if (auto r = flush(); !r) return r;
        if (bytes.size() >= buffer_.capacity()) return write_all(bytes.data(), bytes.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    // A second call returns success. The descriptor is marked closed even when the flush fails,
    // and later writes then fail with "write after close". A flush error is reported ahead of a
    // close error.
    std::expected<void, Error> close() override {
        if (fd_ < 0) return {};
        auto r = flush();
        const int rc = ::close(fd_);
        fd_ = -1;
        if (!r) return r;
        if (rc != 0) return std::unexpected(Error::io(path_, "failed to close: " + os_error(errno)));
        return {};
    }

private:
    std::expected<void, Error> flush() {
        auto r = write_all(buffer_.data(), buffer_.size());
        // The buffer is cleared even when the write fails, so the same bytes are never retried.
        buffer_.clear();
        return r;
    }
    std::expected<void, Error> write_all(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            // `::write` may write fewer bytes than asked, so the loop advances past what was
            // written, and it retries on EINTR.
            const auto w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(Error::io(path_, "failed to write: " + os_error(errno)));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    }
    int fd_;
    std::string path_;
    std::vector<std::uint8_t> buffer_;
};

class MemorySink final : public OutputSink {
public:
    // Keeps only a reference, so the vector must outlive the sink.
    explicit MemorySink(std::vector<std::uint8_t>& out) : out_(out) {}
    std::expected<void, Error> write(std::span<const std::uint8_t> bytes) override {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::expected<void, Error> close() override { return {}; }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace

std::expected<std::unique_ptr<OutputSink>, Error> open_file_sink(const std::string& path, std::size_t buffer_size) {
    // `c_str()` would end the name at an embedded NUL, so such paths are rejected rather than
    // opening a different file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(Error::io(path, "file name contained an unexpected NUL byte"));
    }
    // Truncates an existing file, and the 0666 mode is reduced by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Error::io(path, "failed to create: " + os_error(errno)));
    return std::make_unique<FileSink>(fd, path, buffer_size);
}

std::unique_ptr<OutputSink> memory_sink(std::vector<std::uint8_t>& out) { return std::make_unique<MemorySink>(out); }

std::expected<std::vector<std::uint8_t>, Error> read_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(Error::io(path, "file name contained an unexpected NUL byte"));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::io(path, "failed to open: " + os_error(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(Error::io(path, "failed to stat: " + os_error(e)));
    }
    // The buffer is sized from `fstat`. If the file turns out shorter, reading stops at end of
    // file and the vector is shrunk to the bytes actually read. If the file grew, only its size at
    // `fstat` time is read.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const auto r = ::read(fd, data.data() + got, data.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(Error::io(path, "failed to read: " + os_error(e)));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

}  // namespace velmora::columnar
