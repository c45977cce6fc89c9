/*
 * Builds the pipeline's error values: an Error shares one immutable record of kind, message and an
 * optional cause chain, where a cause is either a system error code or a general ErrorReport's
 * messages turned into linked ReportCause links. Conversions go both ways: from_general unwraps a
 * report that carries an Error, and to_general flattens the causes back into a report with the
 * Error attached. Debug output renders the record and its causes nested, compact or pretty,
 * quoting text through quote_debug.
 */
#include "velmora/vision-pipeline/error.hpp"

#include <array>
#include <cstdio>

namespace velmora::vision_pipeline {

namespace {

// Entry i names the ErrorKind whose underlying value is i, because error_kind_name indexes this
// array with the enum cast to size_t.
constexpr std::array<std::string_view, 11> kKindNames = {
    "InvalidConfig", "ModelLoad", "EngineInit", "Source", "Preprocess", "Inference",
    "Decode",        "Sink",      "Trace",      "Io",     "Internal",
};

/// A system I/O error as a cause: displays the system's text, debug-prints its code.
class IoCause final : public ErrorCause {
public:
    explicit IoCause(std::error_code code) : code_(code) {}
    std::string display() const override { return code_.message(); }
    std::string debug() const override {
        return "Os { code: " + std::to_string(code_.value()) + ", message: " +
               detail::quote_debug(code_.message()) + " }";
    }
    const ErrorCause* source() const noexcept override { return nullptr; }

private:
    std::error_code code_;
};

/// One link of a general error's chain: its message, then the rest of the chain as the cause.
class ReportCause final : public ErrorCause {
public:
    // Builds the rest of the chain recursively, one link per message from index to the end; index
    // must be below chain.size(). For chain {"a","b","c"} and index 0 the links are a, b, c, and
    // the last has a null next_.
    ReportCause(const std::vector<std::string>& chain, std::size_t index) : message_(chain[index]) {
        if (index + 1 < chain.size()) next_ = std::make_unique<ReportCause>(chain, index + 1);
    }
    std::string display() const override { return message_; }
    std::string debug() const override {
        std::string out = "ErrorReport { message: " + detail::quote_debug(message_);
        if (next_) out += ", source: " + next_->debug();
        return out + " }";
    }
    const ErrorCause* source() const noexcept override { return next_.get(); }

private:
    std::string message_;
    std::unique_ptr<ReportCause> next_;
};

/// Indents every line after the first by four spaces (a nested value in a pretty debug form).
std::string indent_continuation(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A space goes after each newline, not before, so a nested debug text's later lines line up
    // under the enclosing "source:" field.
    for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

}  // namespace

struct Error::Record {
    ErrorKind kind;
    std::string message;
    std::unique_ptr<const ErrorCause> source;
};

std::string_view error_kind_name(ErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKindNames.size() ? kKindNames[index] : std::string_view("Internal");
}

Error::Error(ErrorKind kind, std::string message)
    : record_(std::make_shared<const Record>(Record{kind, std::move(message), nullptr})) {}

Error Error::with_source(ErrorKind kind, std::string message, std::error_code io_error) {
    // The Error is made with an empty message only to get an object, then its record is replaced;
    // copies of an Error share that record.
    Error e(kind, {});
    e.record_ = std::make_shared<const Record>(
        Record{kind, std::move(message), std::make_unique<IoCause>(io_error)});
    return e;
}

Error Error::wrap(ErrorKind kind, ErrorReport err) {
    Error e(kind, {});
    e.record_ = std::make_shared<const Record>(
        Record{kind, err.display(), std::make_unique<ReportCause>(err.chain(), 0)});
    return e;
}

Error Error::from_general(ErrorReport err) {
    // A report made from an Error hands that record back as it was, without a second layer.
    if (const Error* original = err.attached<Error>()) return *original;
    // A report carrying a std::error_code becomes an Io error; any other report becomes Internal.
    if (err.attached<std::error_code>() != nullptr) return wrap(ErrorKind::Io, std::move(err));
    return wrap(ErrorKind::Internal, std::move(err));
}

ErrorKind Error::kind() const noexcept { return record_->kind; }
const std::string& Error::message() const noexcept { return record_->message; }
const ErrorCause* Error::source() const noexcept { return record_->source.get(); }

std::string Error::debug(bool pretty) const {
    const std::string kind(error_kind_name(record_->kind));
    const std::string message = detail::quote_debug(record_->message);
    // The compact form is one line; the pretty form puts each field on its own line, indented,
    // with trailing commas.
    if (!pretty) {
        std::string out = "Error { kind: " + kind + ", message: " + message;
        if (record_->source) out += ", source: " + record_->source->debug();
        return out + " }";
    }
    std::string out = "Error {\n    kind: " + kind + ",\n    message: " + message + ",\n";
    if (record_->source) out += "    source: " + indent_continuation(record_->source->debug()) + ",\n";
    return out + "}";
}

ErrorReport Error::to_general() const {
    std::vector<std::string> chain{record_->message};
    // Collects the messages from the outermost down to the innermost cause.
    for (const ErrorCause* c = source(); c != nullptr; c = c->source()) chain.push_back(c->display());
    // A wrapped general error is its own first cause, and its outermost message is ours already.
    if (chain.size() > 1 && chain[1] == chain[0]) chain.erase(chain.begin() + 1);
    // The innermost message is the report's root, then the contexts are added from inner to outer;
    // chain {"outer","mid","root"} gives report("root"), then context "mid", then "outer".
    ErrorReport report(chain.back());
    for (std::size_t i = chain.size() - 1; i-- > 0;) report.context(chain[i]);
    // Attaching this Error lets from_general hand back this same record instead of wrapping it
    // again.
    report.attach(*this);
    return report;
}

namespace detail {

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace detail

}  // namespace velmora::vision_pipeline
