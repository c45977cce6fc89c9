/*
 * Builds and renders the tensor library's error values. Each factory sets a kind tag and only the
 * payload fields that kind uses (numbers in a_ and b_, text_, io_, nd_, region_ or the
 * quantization fields). debug prints a struct-like layout through DebugWriter, plain or pretty.
 * display gives sentences for three kinds and falls back to plain debug for the rest. The errno
 * helpers turn Linux error numbers into symbolic names and IoErrorKind categories, which write_io
 * uses for OS-shaped IO errors.
 */
#include "velmora/tensor/error.hpp"

#include "velmora/common/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <array>

namespace velmora::tensor {

namespace {

// Linux errno names 0..133; empty where Linux has no name (0, 41, 58).
constexpr std::array<std::string_view, 134> kErrnoNames = {
    "",           "EPERM",           "ENOENT",       "ESRCH",        "EINTR",        "EIO",
    "ENXIO",      "E2BIG",           "ENOEXEC",      "EBADF",        "ECHILD",       "EAGAIN",
    "ENOMEM",     "EACCES",          "EFAULT",       "ENOTBLK",      "EBUSY",        "EEXIST",
    "EXDEV",      "ENODEV",          "ENOTDIR",      "EISDIR",       "EINVAL",       "ENFILE",
    "EMFILE",     "ENOTTY",          "ETXTBSY",      "EFBIG",        "ENOSPC",       "ESPIPE",
    "EROFS",      "EMLINK",          "EPIPE",        "EDOM",         "ERANGE",       "EDEADLK",
    "ENAMETOOLONG", "ENOLCK",        "ENOSYS",       "ENOTEMPTY",    "ELOOP",        "",
    "ENOMSG",     "EIDRM",           "ECHRNG",       "EL2NSYNC",     "EL3HLT",       "EL3RST",
    "ELNRNG",     "EUNATCH",         "ENOCSI",       "EL2HLT",       "EBADE",        "EBADR",
    "EXFULL",     "ENOANO",          "EBADRQC",      "EBADSLT",      "",             "EBFONT",
    "ENOSTR",     "ENODATA",         "ETIME",        "ENOSR",        "ENONET",       "ENOPKG",
    "EREMOTE",    "ENOLINK",         "EADV",         "ESRMNT",       "ECOMM",        "EPROTO",
    "EMULTIHOP",  "EDOTDOT",         "EBADMSG",      "EOVERFLOW",    "ENOTUNIQ",     "EBADFD",
    "EREMCHG",    "ELIBACC",         "ELIBBAD",      "ELIBSCN",      "ELIBMAX",      "ELIBEXEC",
    "EILSEQ",     "ERESTART",        "ESTRPIPE",     "EUSERS",       "ENOTSOCK",     "EDESTADDRREQ",
    "EMSGSIZE",   "EPROTOTYPE",      "ENOPROTOOPT",  "EPROTONOSUPPORT", "ESOCKTNOSUPPORT", "EOPNOTSUPP",
    "EPFNOSUPPORT", "EAFNOSUPPORT",  "EADDRINUSE",   "EADDRNOTAVAIL", "ENETDOWN",    "ENETUNREACH",
    "ENETRESET",  "ECONNABORTED",    "ECONNRESET",   "ENOBUFS",      "EISCONN",      "ENOTCONN",
    "ESHUTDOWN",  "ETOOMANYREFS",    "ETIMEDOUT",    "ECONNREFUSED", "EHOSTDOWN",    "EHOSTUNREACH",
    "EALREADY",   "EINPROGRESS",     "ESTALE",       "EUCLEAN",      "ENOTNAM",      "ENAVAIL",
    "EISNAM",     "EREMOTEIO",       "EDQUOT",       "ENOMEDIUM",    "EMEDIUMTYPE",  "ECANCELED",
    "ENOKEY",     "EKEYEXPIRED",     "EKEYREVOKED",  "EKEYREJECTED", "EOWNERDEAD",   "ENOTRECOVERABLE",
    "ERFKILL",    "EHWPOISON",
};
// Any shifted entry fails the build. These indices are where Linux defines alias names
// (EWOULDBLOCK, EDEADLOCK, ENOTSUP), which the table lists only under EAGAIN, EDEADLK and
// EOPNOTSUPP.
static_assert(kErrnoNames[11] == "EAGAIN" && kErrnoNames[35] == "EDEADLK" && kErrnoNames[95] == "EOPNOTSUPP");
static_assert(kErrnoNames[133] == "EHWPOISON");

// Indexed directly by IoErrorKind's value, so the names must follow the enum's order; the assert
// below ties the length to the last enumerator.
constexpr std::array<std::string_view, 42> kIoKindNames = {
    "NotFound",         "PermissionDenied",   "ConnectionRefused",  "ConnectionReset",
    "HostUnreachable",  "NetworkUnreachable", "ConnectionAborted",  "NotConnected",
    "AddrInUse",        "AddrNotAvailable",   "NetworkDown",        "BrokenPipe",
    "AlreadyExists",    "WouldBlock",         "NotADirectory",      "IsADirectory",
    "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop",    "StaleNetworkFileHandle",
    "InvalidInput",     "InvalidData",        "TimedOut",           "WriteZero",
    "StorageFull",      "NotSeekable",        "FilesystemQuotaExceeded", "FileTooLarge",
    "ResourceBusy",     "ExecutableFileBusy", "Deadlock",           "CrossesDevices",
    "TooManyLinks",     "InvalidFilename",    "ArgumentListTooLong", "Interrupted",
    "Unsupported",      "UnexpectedEof",      "OutOfMemory",        "InProgress",
    "Other",            "Uncategorized",
};
static_assert(kIoKindNames.size() == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

// Indexed by the Kind value in kind_name, so these names must stay in the enum's declaration
// order.
constexpr std::array<std::string_view, 17> kKindNames = {
    "IoError",       "NixError",         "NotImplemented",    "InvalidSize",         "ShapeMismatch",
    "UnknownDeviceType", "InvalidMemoryType", "PboDisconnected", "PboMapped",         "NdArrayError",
    "InvalidShape",  "InvalidArgument",  "InvalidOperation",  "QuantizationInvalid", "InsufficientCapacity",
    "RegionOutOfBounds", "BatchIndexOutOfBounds",
};

// Parallel tables indexed by NdArrayErrorKind; debug joins one entry from each, for example
// "ShapeError/Overflow: arithmetic overflow".
constexpr std::array<std::string_view, 6> kNdKindNames = {
    "IncompatibleShape", "IncompatibleLayout", "RangeLimited", "OutOfBounds", "Unsupported", "Overflow",
};
constexpr std::array<std::string_view, 6> kNdDescriptions = {
    "incompatible shapes",       "incompatible memory layout", "the shape does not fit in type limits",
    "out of bounds indexing",    "unsupported operation",      "arithmetic overflow",
};

// Supplies the message field of an OS-shaped IO error's debug record.
std::string os_message(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buf, sizeof buf);
    return std::string(text);
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

/// Builds debug text in the plain or the pretty (one item per line, four-blank indent) layout.
class DebugWriter {
public:
    // `pretty` is fixed per writer; depth_ counts the open pretty levels and sets each new line's
    // indent at four blanks per level.
    explicit DebugWriter(bool pretty) : pretty_(pretty) {}

    std::string& out() { return out_; }

    /// name(items...)
    template <class F>
    void tuple(std::string_view name, int count, F&& items) {
        // Plain layout gives "InvalidSize(12)". Pretty layout puts each item on its own indented
        // line with a trailing comma and the closing parenthesis at the outer indent, giving
        // "InvalidSize(\n    12,\n)". `items` is called once per index from 0 to count - 1.
        out_ += name;
        out_ += '(';
        if (pretty_) {
            ++depth_;
            for (int i = 0; i < count; ++i) {
                newline();
                items(i);
                out_ += ',';
            }
            --depth_;
            newline();
        } else {
            for (int i = 0; i < count; ++i) {
                if (i) out_ += ", ";
                items(i);
            }
        }
        out_ += ')';
    }

    /// name { field: value, ... }
    template <class F>
    void record(std::string_view name, std::initializer_list<std::string_view> fields, F&& value) {
        // Plain layout gives "Region { x: 1, y: 2 }"; an empty field list gives "Region { }" plain
        // and "Region {\n}" pretty. `value` receives each field's position, counting from 0 in
        // list order.
        out_ += name;
        out_ += " {";
        int i = 0;
        if (pretty_) {
            ++depth_;
            for (auto f : fields) {
                newline();
                out_ += f;
                out_ += ": ";
                value(i++);
                out_ += ',';
            }
            --depth_;
            newline();
            out_ += '}';
        } else {
            for (auto f : fields) {
                out_ += i ? ", " : " ";
                out_ += f;
                out_ += ": ";
                value(i++);
            }
            out_ += " }";
        }
    }

    // Strings are quoted and escaped through append_debug_quoted, unlike raw text, which is copied
    // as is.
    void str(std::string_view s) { append_debug_string(out_, s); }
    void raw(std::string_view s) { out_ += s; }

    /// Text that already carries its own line layout, indented to the current depth.
    void nested(std::string_view s) {
        // Only lines after the first are indented, because the first continues the current line;
        // used for a custom IO error's own debug text.
        for (char c : s) {
            out_ += c;
            if (c == '\n') out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
        }
    }

private:
    void newline() {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
    }

    bool pretty_;
    int depth_ = 0;
    std::string out_;
};

// Prints the IO error in one of four forms chosen by its shape. Only the OS form derives its kind
// and message from the stored error number; the others print the stored kind and text.
void write_io(DebugWriter& w, const IoError& e) {
    switch (e.shape) {
        case IoError::Shape::Os:
            w.record("Os", {"code", "kind", "message"}, [&](int i) {
                if (i == 0) w.raw(std::to_string(e.code));
                if (i == 1) w.raw(io_error_kind_name(io_error_kind_of(e.code)));
                if (i == 2) w.str(os_message(e.code));
            });
            break;
        case IoError::Shape::Simple:
            w.tuple("Kind", 1, [&](int) { w.raw(io_error_kind_name(e.kind)); });
            break;
        case IoError::Shape::SimpleMessage:
            w.record("Error", {"kind", "message"}, [&](int i) {
                if (i == 0) w.raw(io_error_kind_name(e.kind));
                if (i == 1) w.str(e.message);
            });
            break;
        case IoError::Shape::Custom:
            w.record("Custom", {"kind", "error"}, [&](int i) {
                if (i == 0) w.raw(io_error_kind_name(e.kind));
                if (i == 1) w.nested(e.custom_debug);
            });
            break;
    }
}

}  // namespace

// Returns "UnknownErrno" for zero, negative numbers, numbers past 133 and the unnamed gaps. For
// example, 41 gives UnknownErrno and 22 gives EINVAL.
std::string_view errno_name(int code) noexcept {
    if (code <= 0 || code >= static_cast<int>(kErrnoNames.size()) || kErrnoNames[code].empty()) {
        return "UnknownErrno";
    }
    return kErrnoNames[static_cast<std::size_t>(code)];
}

// There is no bounds check: `kind` must be one of IoErrorKind's enumerators.
std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    return kIoKindNames[static_cast<std::size_t>(kind)];
}

// Error numbers not listed here, such as EIO, map to Uncategorized; EACCES and EPERM both map to
// PermissionDenied.
IoErrorKind io_error_kind_of(int code) noexcept {
    switch (code) {
        case E2BIG: return IoErrorKind::ArgumentListTooLong;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EBUSY: return IoErrorKind::ResourceBusy;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case EDEADLK: return IoErrorKind::Deadlock;
        case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case EINTR: return IoErrorKind::Interrupted;
        case EINVAL: return IoErrorKind::InvalidInput;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case ENOENT: return IoErrorKind::NotFound;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case ENOSPC: return IoErrorKind::StorageFull;
        case ENOSYS: return IoErrorKind::Unsupported;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ESPIPE: return IoErrorKind::NotSeekable;
        case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case EINPROGRESS: return IoErrorKind::InProgress;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EAGAIN: return IoErrorKind::WouldBlock;
        default: return IoErrorKind::Uncategorized;
    }
}

// errno is read at call time, so this must run straight after the failing call, before anything
// else can change errno.
IoError IoError::last_os_error() { return os(errno); }

void append_debug_string(std::string& out, std::string_view text) { append_debug_quoted(out, text); }

TensorError TensorError::io(IoError e) {
    TensorError t(Kind::IoError);
    t.io_ = std::move(e);
    return t;
}
TensorError TensorError::last_io() { return io(IoError::last_os_error()); }
TensorError TensorError::nix(int code) {
    TensorError t(Kind::NixError);
    // The code is sign-extended through int64 into a_, so debug's reverse casts recover even a
    // negative code exactly.
    t.a_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(code));
    return t;
}
TensorError TensorError::last_nix() { return nix(errno); }

// Defines the six factories whose only payload is a message, stored in text_.
#define VELMORA_TEXT_VARIANT(fn, kind)          \
    TensorError TensorError::fn(std::string text) { \
        TensorError t(Kind::kind);              \
        t.text_ = std::move(text);              \
        return t;                               \
    }
VELMORA_TEXT_VARIANT(not_implemented, NotImplemented)
VELMORA_TEXT_VARIANT(shape_mismatch, ShapeMismatch)
VELMORA_TEXT_VARIANT(invalid_memory_type, InvalidMemoryType)
VELMORA_TEXT_VARIANT(invalid_shape, InvalidShape)
VELMORA_TEXT_VARIANT(invalid_argument, InvalidArgument)
VELMORA_TEXT_VARIANT(invalid_operation, InvalidOperation)
#undef VELMORA_TEXT_VARIANT

TensorError TensorError::invalid_size(std::uint64_t size) {
    TensorError t(Kind::InvalidSize);
    t.a_ = size;
    return t;
}
TensorError TensorError::unknown_device_type(std::uint64_t major, std::uint64_t minor) {
    TensorError t(Kind::UnknownDeviceType);
    t.a_ = major;
    t.b_ = minor;
    return t;
}
// These two kinds carry no payload, and debug prints just their names.
TensorError TensorError::pbo_disconnected() { return TensorError(Kind::PboDisconnected); }
TensorError TensorError::pbo_mapped() { return TensorError(Kind::PboMapped); }
TensorError TensorError::nd_array(NdArrayErrorKind kind) {
    TensorError t(Kind::NdArrayError);
    t.nd_ = kind;
    return t;
}
// The expected value is kept in text_ and the received one in got_; debug prints them as the
// expected and got fields.
TensorError TensorError::quantization_invalid(std::string_view field, std::string expected, std::string got) {
    TensorError t(Kind::QuantizationInvalid);
    t.field_ = field;
    t.text_ = std::move(expected);
    t.got_ = std::move(got);
    return t;
}
TensorError TensorError::insufficient_capacity(std::uint64_t needed, std::uint64_t capacity) {
    TensorError t(Kind::InsufficientCapacity);
    t.a_ = needed;
    t.b_ = capacity;
    return t;
}
TensorError TensorError::region_out_of_bounds(Region region, std::uint64_t frame_width,
                                              std::uint64_t frame_height) {
    TensorError t(Kind::RegionOutOfBounds);
    t.region_ = region;
    t.a_ = frame_width;
    t.b_ = frame_height;
    return t;
}
TensorError TensorError::batch_index_out_of_bounds(std::uint64_t index, std::uint64_t batch) {
    TensorError t(Kind::BatchIndexOutOfBounds);
    t.a_ = index;
    t.b_ = batch;
    return t;
}

// Indexes kKindNames by the kind's enumerator value.
std::string_view TensorError::kind_name() const noexcept { return kKindNames[static_cast<std::size_t>(kind_)]; }

// Three kinds read as sentences: for example "insufficient tensor capacity: need 112 bytes, have
// 96", or "region Region { x: 0, y: 0, width: 10, height: 10 } out of bounds for 640x480 frame".
// Every other kind returns the plain debug form.
std::string TensorError::display() const {
    switch (kind_) {
        case Kind::InsufficientCapacity:
            return "insufficient tensor capacity: need " + decimal(a_) + " bytes, have " + decimal(b_);
        case Kind::RegionOutOfBounds: {
            DebugWriter w(false);
            w.record("Region", {"x", "y", "width", "height"}, [&](int i) {
                const std::uint64_t v[] = {region_.x, region_.y, region_.width, region_.height};
                w.raw(decimal(v[i]));
            });
            return "region " + w.out() + " out of bounds for " + decimal(a_) + "x" + decimal(b_) + " frame";
        }
        case Kind::BatchIndexOutOfBounds:
            return "batch index " + decimal(a_) + " out of bounds for batch size " + decimal(b_);
        default: return debug(false);
    }
}

// The output mirrors a derived debug format: for example, NixError with code 22 prints
// "NixError(EINVAL)", and PboMapped prints its bare name.
std::string TensorError::debug(bool pretty) const {
    DebugWriter w(pretty);
    const std::string_view name = kind_name();
    switch (kind_) {
        case Kind::PboDisconnected:
        case Kind::PboMapped: w.raw(name); break;
        case Kind::IoError: w.tuple(name, 1, [&](int) { write_io(w, io_); }); break;
        case Kind::NixError:
            // The double cast undoes the sign extension done by nix, giving back the original int
            // code.
            w.tuple(name, 1, [&](int) { w.raw(errno_name(static_cast<int>(static_cast<std::int64_t>(a_)))); });
            break;
        case Kind::NotImplemented:
        case Kind::ShapeMismatch:
        case Kind::InvalidMemoryType:
        case Kind::InvalidShape:
        case Kind::InvalidArgument:
        case Kind::InvalidOperation: w.tuple(name, 1, [&](int) { w.str(text_); }); break;
        case Kind::InvalidSize: w.tuple(name, 1, [&](int) { w.raw(decimal(a_)); }); break;
        case Kind::UnknownDeviceType: w.tuple(name, 2, [&](int i) { w.raw(decimal(i == 0 ? a_ : b_)); }); break;
        case Kind::NdArrayError:
            w.tuple(name, 1, [&](int) {
                const auto k = static_cast<std::size_t>(nd_);
                w.raw("ShapeError/");
                w.raw(kNdKindNames[k]);
                w.raw(": ");
                w.raw(kNdDescriptions[k]);
            });
            break;
        case Kind::QuantizationInvalid:
            w.record(name, {"field", "expected", "got"}, [&](int i) {
                w.str(i == 0 ? std::string_view(field_) : i == 1 ? std::string_view(text_) : std::string_view(got_));
            });
            break;
        case Kind::InsufficientCapacity:
            w.record(name, {"needed", "capacity"}, [&](int i) { w.raw(decimal(i == 0 ? a_ : b_)); });
            break;
        case Kind::RegionOutOfBounds:
            w.record(name, {"region", "bounds"}, [&](int i) {
                if (i == 0) {
                    w.record("Region", {"x", "y", "width", "height"}, [&](int j) {
                        const std::uint64_t v[] = {region_.x, region_.y, region_.width, region_.height};
                        w.raw(decimal(v[j]));
                    });
                } else {
                    // A tuple with an empty name prints as a bare pair, for example "(640, 480)".
                    w.tuple("", 2, [&](int j) { w.raw(decimal(j == 0 ? a_ : b_)); });
                }
            });
            break;
        case Kind::BatchIndexOutOfBounds:
            w.record(name, {"index", "batch"}, [&](int i) { w.raw(decimal(i == 0 ? a_ : b_)); });
            break;
    }
    // The finished text is moved out of the writer rather than copied.
    return std::move(w.out());
}

}  // namespace velmora::tensor
