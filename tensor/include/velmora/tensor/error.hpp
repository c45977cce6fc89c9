#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::tensor {

/// The symbolic Linux name of an error number ("ENOENT"); "UnknownErrno" for 0 and for numbers
/// without a name (41, 58, above 133). Where Linux gives two names: EAGAIN, EDEADLK, EOPNOTSUPP.
std::string_view errno_name(int code) noexcept;

/// The kind of a platform I/O error.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized,
};

/// The name of a kind ("NotFound").
std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
/// The kind an error number falls into.
IoErrorKind io_error_kind_of(int code) noexcept;

/// A platform I/O error in one of four shapes.
struct IoError {
    enum class Shape : std::uint8_t { Os, Simple, SimpleMessage, Custom };
    Shape shape = Shape::Os;
    int code = 0;                          // Os
    IoErrorKind kind = IoErrorKind::Other;  // Simple, SimpleMessage, Custom
    std::string message;                   // SimpleMessage: the constant message
    std::string custom_debug;              // Custom: the attached object's debug text

    static IoError os(int code) { return IoError{Shape::Os, code, io_error_kind_of(code), {}, {}}; }
    static IoError last_os_error();
    static IoError simple(IoErrorKind kind) { return IoError{Shape::Simple, 0, kind, {}, {}}; }
    static IoError simple_message(IoErrorKind kind, std::string message) {
        return IoError{Shape::SimpleMessage, 0, kind, std::move(message), {}};
    }
    static IoError custom(IoErrorKind kind, std::string debug_text) {
        return IoError{Shape::Custom, 0, kind, {}, std::move(debug_text)};
    }
    friend bool operator==(const IoError&, const IoError&) = default;
};

/// A rectangle in a frame.
struct Region {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

/// The six array shape error kinds.
enum class NdArrayErrorKind : std::uint8_t {
    IncompatibleShape,
    IncompatibleLayout,
    RangeLimited,
    OutOfBounds,
    Unsupported,
    Overflow,
};

/// The error of every fallible tensor operation. Variants in their fixed order; `display()` is the
/// text for people (mostly the debug text), `debug()` the developer form.
class TensorError {
public:
    enum class Kind : std::uint8_t {
        IoError,
        NixError,
        NotImplemented,
        InvalidSize,
        ShapeMismatch,
        UnknownDeviceType,
        InvalidMemoryType,
        PboDisconnected,
        PboMapped,
        NdArrayError,
        InvalidShape,
        InvalidArgument,
        InvalidOperation,
        QuantizationInvalid,
        InsufficientCapacity,
        RegionOutOfBounds,
        BatchIndexOutOfBounds,
    };

    static TensorError io(IoError e);
    /// `IoError` from the current errno.
    static TensorError last_io();
    static TensorError nix(int code);
    /// `NixError` from the current errno.
    static TensorError last_nix();
    static TensorError not_implemented(std::string text);
    static TensorError invalid_size(std::uint64_t size);
    static TensorError shape_mismatch(std::string text);
    static TensorError unknown_device_type(std::uint64_t major, std::uint64_t minor);
    static TensorError invalid_memory_type(std::string text);
    static TensorError pbo_disconnected();
    static TensorError pbo_mapped();
    static TensorError nd_array(NdArrayErrorKind kind);
    static TensorError invalid_shape(std::string text);
    static TensorError invalid_argument(std::string text);
    static TensorError invalid_operation(std::string text);
    /// `field` must be a string with static storage.
    static TensorError quantization_invalid(std::string_view field, std::string expected, std::string got);
    static TensorError insufficient_capacity(std::uint64_t needed, std::uint64_t capacity);
    static TensorError region_out_of_bounds(Region region, std::uint64_t frame_width, std::uint64_t frame_height);
    static TensorError batch_index_out_of_bounds(std::uint64_t index, std::uint64_t batch);

    Kind kind() const noexcept { return kind_; }
    /// The variant's name ("InvalidSize").
    std::string_view kind_name() const noexcept;

    /// The text for people.
    std::string display() const;
    /// The debug text; `pretty` lays out one payload or field per line.
    std::string debug(bool pretty = false) const;

    // Payload accessors; each is meaningful only for the variants that carry it.
    const IoError& io_error() const noexcept { return io_; }
    int errno_code() const noexcept { return static_cast<int>(a_); }
    /// The text payload (NotImplemented, ShapeMismatch, InvalidMemoryType, InvalidShape,
    /// InvalidArgument, InvalidOperation).
    const std::string& text() const noexcept { return text_; }
    /// InvalidSize: the size. UnknownDeviceType: major. InsufficientCapacity: needed.
    /// BatchIndexOutOfBounds: index. RegionOutOfBounds: frame width.
    std::uint64_t first() const noexcept { return a_; }
    /// UnknownDeviceType: minor. InsufficientCapacity: capacity. BatchIndexOutOfBounds: batch.
    /// RegionOutOfBounds: frame height.
    std::uint64_t second() const noexcept { return b_; }
    std::uint64_t size() const noexcept { return a_; }
    std::uint64_t needed() const noexcept { return a_; }
    std::uint64_t capacity() const noexcept { return b_; }
    std::string_view field() const noexcept { return field_; }
    const std::string& expected() const noexcept { return text_; }
    const std::string& got() const noexcept { return got_; }
    const Region& region() const noexcept { return region_; }
    NdArrayErrorKind nd_array_kind() const noexcept { return nd_; }

    friend bool operator==(const TensorError&, const TensorError&) = default;

private:
    explicit TensorError(Kind kind) : kind_(kind) {}

    Kind kind_;
    NdArrayErrorKind nd_ = NdArrayErrorKind::IncompatibleShape;
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
    std::string text_;
    std::string got_;
    std::string_view field_;
    IoError io_;
    Region region_;
};

template <class T>
using TensorResult = std::expected<T, TensorError>;

/// Writes `text` as a quoted debug string: quotes, backslashes and control characters escaped.
void append_debug_string(std::string& out, std::string_view text);

}  // namespace velmora::tensor
