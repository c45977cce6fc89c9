/*
 * Decodes a Perfetto protobuf trace and derives pipeline timing data from it: stage and inference
 * slices, backend operator durations, per-frame end-to-end samples, queue statistics and depth
 * series, pipeline configuration and system readings. A hand-written Decoder walks the protobuf
 * wire format, checking keys, lengths, UTF-8 and nesting depth. It records events and kept debug
 * annotations as offsets into the input bytes instead of copying them. A Deriver classifies each
 * event by its type and by its track's name, and keeps a stack of open slices per track; all text
 * it stores in the ParsedTrace is copied into std::string. decode_perfetto_trace first streams
 * events straight from the Decoder into the Deriver; if the track names seen while streaming turn
 * out stale, it decodes again, stores every event, and derives once at the end.
 */
#include "velmora/metrics/pftrace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace velmora::metrics {

namespace {

// ---- Wire format ----

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// The array is indexed by wire type value in error messages. key() refuses any value above 5, so
// every index used here is in range.
constexpr std::array<std::string_view, 6> kWireNames = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                                        "StartGroup", "EndGroup",   "ThirtyTwoBit"};

// Nesting budget of length-delimited messages and groups; the packet takes the first level.
constexpr int kRecursionLimit = 100;

// Validates UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF), eight ASCII bytes at a time.
bool valid_utf8_slow(const std::uint8_t* p, std::size_t n) noexcept;

// ASCII text (every name the pipeline writes) is checked with one pass of ORs.
[[gnu::always_inline]] inline bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
    // The OR of all bytes stays below 0x80 only when every byte is ASCII; only then is the slow
    // pass skipped. An empty input is valid.
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    return any < 0x80 || valid_utf8_slow(p, n);
}

bool valid_utf8_slow(const std::uint8_t* p, std::size_t n) noexcept {
    const std::uint8_t* end = p + n;
    while (p < end) {
        // A whole 8-byte word with no high bit set is pure ASCII and is skipped at once. memcpy
        // avoids an unaligned load.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Lead bytes 0xC0 and 0xC1 fall through to the error branch because they could only start
        // overlong two-byte forms. Lead bytes 0xF5 and above would exceed U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A multi-byte sequence cut off by the end of the input is invalid.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            // Each continuation byte must have the form 10xxxxxx and contributes its low six bits.
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // For example, E0 80 80 decodes to 0 and is refused as an overlong three-byte form, and ED
        // A0 80 decodes to U+D800, a surrogate, which is refused too.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        p += len;
    }
    return true;
}

// Names of the annotations the derivation reads; any other name is not kept.
enum AnnId : std::uint8_t {
    // The enumerator values index kAnnNames, so this order must match that array's order.
    // kAnnCount sizes the array, and kAnnNone marks a name that is not kept.
    kFrameId,
    kE2eUs,
    kChannel,
    kCapacity,
    kPeakDepth,
    kMeanDepth,
    kBackpressureFrac,
    kEmptyFrac,
    kCaptureDepth,
    kPreprocessDepth,
    kPipelineSlots,
    kInflightCap,
    kPostprocessDepth,
    kDecoderCount,
    kMaskDepth,
    kTimingBasis,
    kDatasetId,
    kHostCores,
    kAnnCount,
    kAnnNone = 0xFF,
};

// A name added here without a matching enumerator makes the initializer longer than kAnnCount,
// which fails to compile.
constexpr std::array<std::string_view, kAnnCount> kAnnNames = {
    "frame_id",          "e2e_us",        "channel",        "capacity",          "peak_depth",
    "mean_depth",        "backpressure_frac", "empty_frac", "capture_depth",     "preprocess_depth",
    "pipeline_slots",    "inflight_cap",  "postprocess_depth", "decoder_count",  "mask_depth",
    "timing_basis",      "dataset_id",    "host_cores",
};

// The length test is a quick rejection: the shortest kept name is six characters (e2e_us) and the
// longest is seventeen (backpressure_frac, postprocess_depth). Any name that passes is compared
// linearly against the table.
AnnId annotation_id(std::string_view name) noexcept {
    if (name.size() < 6 || name.size() > 17) return kAnnNone;
    for (std::size_t i = 0; i < kAnnNames.size(); ++i) {
        if (kAnnNames[i] == name) return static_cast<AnnId>(i);
    }
    return kAnnNone;
}

enum class ValueKind : std::uint8_t { None, Bool, Integer, Double, String };

// Holds one kept annotation. For String, str_off and str_len locate the text in the input bytes;
// for the other kinds, value holds the raw varint or the double's bit pattern.
struct RawAnnotation {
    std::uint64_t value = 0;  // integer, or the bits of a double
    // This is an offset from the start of the input, not a pointer, so it stays meaningful
    // wherever the record is copied.
    std::uint32_t str_off = 0;
    std::uint32_t str_len = 0;
    AnnId id = kAnnNone;
    ValueKind kind = ValueKind::None;
};

// Each flag records that an optional field was actually present, since zero is a legal value for
// every one of these fields.
enum EventFlags : std::uint8_t { kHasTimestamp = 1, kHasUuid = 2, kHasName = 4, kHasCounter = 8 };

// Describes one decoded track event. ann_begin and ann_count select its range in
// Decoded::annotations, and name_off and name_len locate its name in the input bytes.
struct RawEvent {
    std::uint64_t timestamp = 0;
    std::uint64_t track_uuid = 0;
    std::int64_t counter = 0;
    std::uint32_t name_off = 0;
    std::uint32_t name_len = 0;
    std::uint32_t ann_begin = 0;
    std::uint32_t ann_count = 0;
    // Holds the raw TrackEvent type varint. The Deriver acts only on types 1 to 4.
    std::int32_t type = 0;
    std::uint8_t flags = 0;
};

// tracks maps a descriptor uuid to its name, which is a view into the input bytes. A later
// descriptor with the same uuid replaces the earlier name.
struct Decoded {
    std::vector<RawEvent> events;
    std::vector<RawAnnotation> annotations;
    std::unordered_map<std::uint64_t, std::string_view> tracks;
};

// A decoding failure: the cause and the (message, field) levels it passed, innermost first.
struct Failure {
    std::string cause;
    // Entries are appended as each failing level returns, so the innermost field comes first.
    // decode_perfetto_trace prints them in this order, followed by the cause.
    std::vector<std::string> path;
};

// Receives each decoded track event as soon as its packet ends (the streaming read).
class EventSink {
public:
    // Called once for each packet whose last data member was a track event, before the next packet
    // is read. The event's annotations are still in Decoded::annotations during the call and are
    // cleared right after it.
    virtual void on_event(const RawEvent& e) = 0;

protected:
    // The destructor is protected, so a sink cannot be destroyed through an EventSink pointer, and
    // the class needs no virtual destructor.
    ~EventSink() = default;
};

class Decoder {
public:
    /// With a sink, events go to it and are not kept; without, they are stored in `out.events`.
    Decoder(const std::uint8_t* begin, const std::uint8_t* end, Decoded& out, EventSink* sink)
        : base_(begin), p_(begin), end_(end), out_(out), sink_(sink) {}

    // The top-level Trace message has no length prefix and runs to end_. Field 1 is a packet; any
    // other field is skipped with the full recursion budget.
    bool decode_trace() {
        while (p_ < end_) {
            std::uint32_t tag = 0;
            std::uint8_t wire = 0;
            if (!key(tag, wire)) return false;
            if (tag == 1) {
                // Adds the outermost level of the failure path.
                if (!check_wire(wire, kLen)) return push("Trace.packet");
                if (!packet(kRecursionLimit)) return push("Trace.packet");
            } else if (!skip(wire, tag, kRecursionLimit)) {
                return false;
            }
        }
        return true;
    }

    // Holds a meaningful value only after decode_trace has returned false.
    Failure& failure() { return failure_; }

private:
    // The cold, out-of-line error builders keep string formatting off the hot path. Each returns
    // false, so a caller can write return fail(...).
    [[gnu::cold, gnu::noinline]] bool fail(const char* cause) {
        failure_.cause = cause;
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail_key(std::uint64_t key) {
        failure_.cause = "invalid key value: " + std::to_string(key);
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail_wire_value(std::uint8_t wire) {
        failure_.cause = "invalid wire type value: " + std::to_string(wire);
        return false;
    }
    // Both indices are at most 5: found has passed key(), and expected is always one of the
    // WireType constants.
    [[gnu::cold, gnu::noinline]] bool fail_wire(std::uint8_t found, std::uint8_t expected) {
        failure_.cause = "invalid wire type: " + std::string(kWireNames[found]) + " (expected " +
                         std::string(kWireNames[expected]) + ")";
        return false;
    }
    // Appends one level name on the way out of a failed field, which builds the innermost-first
    // path.
    [[gnu::cold, gnu::noinline]] bool push(const char* level) {
        failure_.path.emplace_back(level);
        return false;
    }

    // The fast path handles the common one-byte varint; longer values go to varint_slow. p_
    // advances only on success.
    [[gnu::always_inline]] bool varint(std::uint64_t& v) {
        const std::uint8_t* p = p_;
        if (p < end_ && *p < 0x80) [[likely]] {
            v = *p;
            p_ = p + 1;
            return true;
        }
        return varint_slow(v);
    }

    // Reads at most ten bytes. The tenth byte may only supply the single top bit of a 64-bit
    // value, so a value above 1 there is refused. For example, AC 02 gives 0x2C | (2 << 7) = 300.
    bool varint_slow(std::uint64_t& v) {
        const std::uint8_t* p = p_;
        std::uint64_t result = 0;
        for (int i = 0; i < 10; ++i) {
            if (p >= end_) return fail("invalid varint");
            const std::uint8_t b = *p++;
            if (i == 9 && b > 1) return fail("invalid varint");
            result |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) {
                v = result;
                p_ = p;
                return true;
            }
        }
        return fail("invalid varint");
    }

    // A key is tag << 3 | wire. For example, 0x5A gives wire 2 and tag 11, which is a TracePacket
    // track_event. Keys above 32 bits, wire types 6 and 7, and tag 0 are refused.
    [[gnu::always_inline]] bool key(std::uint32_t& tag, std::uint8_t& wire) {
        std::uint64_t k = 0;
        if (!varint(k)) [[unlikely]] return false;
        if (k > 0xFFFFFFFFULL) [[unlikely]] return fail_key(k);
        wire = static_cast<std::uint8_t>(k & 7);
        if (wire > 5) [[unlikely]] return fail_wire_value(wire);
        tag = static_cast<std::uint32_t>(k >> 3);
        if (tag < 1) [[unlikely]] return fail("invalid tag value: 0");
        return true;
    }

    [[gnu::always_inline]] bool check_wire(std::uint8_t found, std::uint8_t expected) {
        if (found == expected) [[likely]] return true;
        return fail_wire(found, expected);
    }

    // The body of a length-delimited field: its end, or false on a length past the buffer.
    [[gnu::always_inline]] bool length(const std::uint8_t*& body_end) {
        std::uint64_t len = 0;
        if (!varint(len)) return false;
        // The comparison is done in 64 bits before any pointer arithmetic, so a huge length cannot
        // wrap the pointer.
        if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
        body_end = p_ + len;
        return true;
    }

    // Validates the text as UTF-8 and returns its position as an offset from base_ instead of a
    // view, so RawEvent and RawAnnotation can stay small plain records.
    [[gnu::always_inline]] bool string_field(std::uint32_t& off, std::uint32_t& len) {
        const std::uint8_t* body_end = nullptr;
        if (!length(body_end)) return false;
        if (!valid_utf8(p_, static_cast<std::size_t>(body_end - p_))) {
            return fail("invalid string value: data is not UTF-8 encoded");
        }
        off = static_cast<std::uint32_t>(p_ - base_);
        len = static_cast<std::uint32_t>(body_end - p_);
        p_ = body_end;
        return true;
    }

    [[gnu::always_inline]] bool fixed64(std::uint64_t& v) {
        if (end_ - p_ < 8) return fail("buffer underflow");
        std::memcpy(&v, p_, 8);  // little-endian hosts only (x86-64, aarch64)
        p_ += 8;
        return true;
    }

    // Consumes an unknown field of any wire type. A group is skipped field by field until the
    // end-group key with the same tag, and each nested field uses one less unit of budget.
    bool skip(std::uint8_t wire, std::uint32_t tag, int budget) {
        if (budget == 0) return fail("recursion limit reached");
        std::uint64_t len = 0;
        switch (wire) {
            case kVarint: {
                std::uint64_t ignored;
                if (!varint(ignored)) return false;
                return true;
            }
            case kFixed64:
                len = 8;
                break;
            case kFixed32:
                len = 4;
                break;
            case kLen:
                if (!varint(len)) return false;
                break;
            case kStartGroup:
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    std::uint8_t inner_wire = 0;
                    if (!key(inner_tag, inner_wire)) return false;
                    if (inner_wire == kEndGroup) {
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        return true;
                    }
                    if (!skip(inner_wire, inner_tag, budget - 1)) return false;
                }
            // Only kEndGroup can reach this branch, because key() has already refused 6 and 7; an
            // end group with no matching start is an error.
            default:
                return fail("unexpected end group tag");
        }
        if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
        p_ += len;
        return true;
    }

    // Runs `field` for every field of a length-delimited message body (the length is read here).
    // The body must end exactly at its length.
    template <class Field>
    [[gnu::always_inline]] bool message(int budget, Field&& field) {
        // Each nested message costs one level of budget, so at most kRecursionLimit levels are
        // accepted counting the packet itself.
        if (budget == 0) return fail("recursion limit reached");
        const std::uint8_t* body_end = nullptr;
        if (!length(body_end)) return false;
        while (p_ < body_end) {
            std::uint32_t tag = 0;
            std::uint8_t wire = 0;
            if (!key(tag, wire)) return false;
            if (!field(tag, wire, budget - 1)) return false;
        }
        // Field reads are bounded by end_, not by body_end, so a field can straddle the declared
        // end of its message; this check refuses that.
        if (p_ != body_end) return fail("delimited length exceeded");
        return true;
    }

    // Decodes one TracePacket. Following the oneof rule, whichever of track_event or
    // track_descriptor comes last wins: switching kinds discards what the other collected, while
    // repeated track_event fields merge into the same event.
    bool packet(int budget) {
        // Packet state: which member of the data oneof was seen last.
        enum class Data : std::uint8_t { None, Event, Descriptor } data = Data::None;
        RawEvent event;
        std::uint64_t timestamp = 0;
        bool has_timestamp = false;
        bool desc_has_uuid = false, desc_has_name = false;
        std::uint64_t desc_uuid = 0;
        std::string_view desc_name;
        // This packet's annotations are appended from this index onward; resetting the vector to
        // it drops them.
        const std::uint32_t ann_start = static_cast<std::uint32_t>(out_.annotations.size());

        const bool ok = message(budget, [&](std::uint32_t tag, std::uint8_t wire, int inner) {
            switch (tag) {
                case 8:
                    if (!check_wire(wire, kVarint) || !varint(timestamp)) return push("TracePacket.timestamp");
                    has_timestamp = true;
                    return true;
                case 10: {
                    std::uint64_t seq;
                    // The sequence id is only checked and then discarded.
                    if (!check_wire(wire, kVarint) || !varint(seq)) return push("TracePacket.trusted_packet_sequence_id");
                    return true;
                }
                case 11:
                    if (!check_wire(wire, kLen)) return push("TracePacket.track_event");
                    // A first track_event, or one that follows a descriptor, starts a fresh event
                    // and drops any annotations already collected in this packet.
                    if (data != Data::Event) {
                        event = RawEvent{};
                        event.ann_begin = ann_start;
                        out_.annotations.resize(ann_start);
                        data = Data::Event;
                    }
                    if (!track_event(event, inner)) return push("TracePacket.track_event");
                    return true;
                case 60:
                    if (!check_wire(wire, kLen)) return push("TracePacket.track_descriptor");
                    if (data != Data::Descriptor) {
                        out_.annotations.resize(ann_start);
                        desc_has_uuid = desc_has_name = false;
                        data = Data::Descriptor;
                    }
                    if (!track_descriptor(desc_uuid, desc_has_uuid, desc_name, desc_has_name, inner)) {
                        return push("TracePacket.track_descriptor");
                    }
                    return true;
                default:
                    return skip(wire, tag, inner);
            }
        });
        if (!ok) return false;
        // The timestamp sits on the packet, not on the event, so it is applied only after the
        // whole packet has been read, whatever order the fields came in.
        if (data == Data::Event) {
            if (has_timestamp) {
                event.timestamp = timestamp;
                event.flags |= kHasTimestamp;
            }
            event.ann_count = static_cast<std::uint32_t>(out_.annotations.size()) - event.ann_begin;
            // When streaming, the sink reads the annotations during the call and they are cleared
            // afterwards, so the vector never holds more than one packet's annotations.
            if (sink_ != nullptr) {
                sink_->on_event(event);
                out_.annotations.clear();
            } else {
                out_.events.push_back(event);
            }
        } else if (data == Data::Descriptor && desc_has_uuid && desc_has_name) {
            out_.tracks[desc_uuid] = desc_name;
        }
        return true;
    }

    bool track_event(RawEvent& e, int budget) {
        return message(budget, [&](std::uint32_t tag, std::uint8_t wire, int inner) {
            std::uint64_t v = 0;
            switch (tag) {
                case 4:
                    if (!check_wire(wire, kLen) || !debug_annotation(e, inner)) return push("TrackEvent.debug_annotations");
                    return true;
                case 9:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("TrackEvent.type");
                    e.type = static_cast<std::int32_t>(v);
                    return true;
                case 11:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("TrackEvent.track_uuid");
                    e.track_uuid = v;
                    e.flags |= kHasUuid;
                    return true;
                case 22: {
                    std::uint32_t off = 0, len = 0;
                    // Categories are validated and then discarded.
                    if (!check_wire(wire, kLen) || !string_field(off, len)) return push("TrackEvent.categories");
                    return true;
                }
                case 23:
                    if (!check_wire(wire, kLen) || !string_field(e.name_off, e.name_len)) return push("TrackEvent.name");
                    e.flags |= kHasName;
                    return true;
                case 30:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("TrackEvent.counter_value");
                    e.counter = static_cast<std::int64_t>(v);
                    e.flags |= kHasCounter;
                    return true;
                case 31:
                    // Older writers put counter_value here as a varint; Perfetto's own field 31
                    // (extra_counter_track_uuids, packed) is skipped.
                    if (wire == kLen) return skip(wire, tag, inner);
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("TrackEvent.counter_value");
                    e.counter = static_cast<std::int64_t>(v);
                    e.flags |= kHasCounter;
                    return true;
                case 44:
                    // The double counter value is checked and then dropped; only integer counters
                    // reach the Deriver.
                    if (!check_wire(wire, kFixed64) || !fixed64(v)) return push("TrackEvent.double_counter_value");
                    return true;
                default:
                    return skip(wire, tag, inner);
            }
        });
    }

    // The value fields overwrite one another, so the last value field read decides both kind and
    // value. An annotation is kept only if its name is one of kAnnNames.
    bool debug_annotation(RawEvent& e, int budget) {
        RawAnnotation a;
        bool has_name = false;
        std::uint32_t name_off = 0, name_len = 0;
        const bool ok = message(budget, [&](std::uint32_t tag, std::uint8_t wire, int inner) {
            std::uint64_t v = 0;
            switch (tag) {
                case 2:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("DebugAnnotation.bool_value");
                    a.kind = ValueKind::Bool;
                    a.value = v;
                    return true;
                case 3:
                case 4:
                    if (!check_wire(wire, kVarint) || !varint(v)) {
                        return push(tag == 3 ? "DebugAnnotation.uint_value" : "DebugAnnotation.int_value");
                    }
                    a.kind = ValueKind::Integer;
                    a.value = v;
                    return true;
                case 5:
                    if (!check_wire(wire, kFixed64) || !fixed64(v)) return push("DebugAnnotation.double_value");
                    a.kind = ValueKind::Double;
                    a.value = v;
                    return true;
                case 6:
                    if (!check_wire(wire, kLen) || !string_field(a.str_off, a.str_len)) {
                        return push("DebugAnnotation.string_value");
                    }
                    a.kind = ValueKind::String;
                    return true;
                case 10:
                    if (!check_wire(wire, kLen) || !string_field(name_off, name_len)) return push("DebugAnnotation.name");
                    has_name = true;
                    return true;
                default:
                    return skip(wire, tag, inner);
            }
        });
        // Unnamed annotations add nothing. ok is returned as it is, so a decoding failure still
        // propagates.
        if (!ok || !has_name) return ok;
        a.id = annotation_id(std::string_view(reinterpret_cast<const char*>(base_ + name_off), name_len));
        if (a.id == kAnnNone) return true;
        // The first annotation of a name wins.
        for (std::size_t i = e.ann_begin; i < out_.annotations.size(); ++i) {
            // Only this event's range, from ann_begin onward, is scanned, so the same name may
            // appear freely on different events.
            if (out_.annotations[i].id == a.id) return true;
        }
        out_.annotations.push_back(a);
        return true;
    }

    // Only uuid and name are kept. The process, thread and counter sub-messages are parsed only so
    // that their wire types and strings are checked.
    bool track_descriptor(std::uint64_t& uuid, bool& has_uuid, std::string_view& name, bool& has_name, int budget) {
        return message(budget, [&](std::uint32_t tag, std::uint8_t wire, int inner) {
            std::uint64_t v = 0;
            switch (tag) {
                case 1:
                    if (!check_wire(wire, kVarint) || !varint(uuid)) return push("TrackDescriptor.uuid");
                    has_uuid = true;
                    return true;
                case 2: {
                    std::uint32_t off = 0, len = 0;
                    if (!check_wire(wire, kLen) || !string_field(off, len)) return push("TrackDescriptor.name");
                    // The name is a view into the input bytes, so it stays valid only as long as
                    // the caller's buffer does.
                    name = std::string_view(reinterpret_cast<const char*>(base_ + off), len);
                    has_name = true;
                    return true;
                }
                case 3:
                    if (!check_wire(wire, kLen) || !process_descriptor(inner)) return push("TrackDescriptor.process");
                    return true;
                case 4:
                    if (!check_wire(wire, kLen) || !thread_descriptor(inner)) return push("TrackDescriptor.thread");
                    return true;
                case 5:
                    // The parent uuid is read and then ignored.
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("TrackDescriptor.parent_uuid");
                    return true;
                case 8:
                    if (!check_wire(wire, kLen) || !counter_descriptor(inner)) return push("TrackDescriptor.counter");
                    return true;
                default:
                    return skip(wire, tag, inner);
            }
        });
    }

    // Checks the wire types and UTF-8 of the fields it recognises and skips the rest; nothing is
    // stored. The thread and counter variants below work the same way.
    bool process_descriptor(int budget) {
        return message(budget, [&](std::uint32_t tag, std::uint8_t wire, int inner) {
            std::uint64_t v = 0;
            std::uint32_t off = 0, len = 0;
            switch (tag) {
                case 1:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("ProcessDescriptor.pid");
                    return true;
                case 6:
                    if (!check_wire(wire, kLen) || !string_field(off, len)) return push("ProcessDescriptor.process_name");
                    return true;
                default:
                    return skip(wire, tag, inner);
            }
        });
    }

    bool thread_descriptor(int budget) {
        return message(budget, [&](std::uint32_t tag, std::uint8_t wire, int inner) {
            std::uint64_t v = 0;
            std::uint32_t off = 0, len = 0;
            switch (tag) {
                case 1:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("ThreadDescriptor.pid");
                    return true;
                case 2:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("ThreadDescriptor.tid");
                    return true;
                case 5:
                    if (!check_wire(wire, kLen) || !string_field(off, len)) return push("ThreadDescriptor.thread_name");
                    return true;
                default:
                    return skip(wire, tag, inner);
            }
        });
    }

    bool counter_descriptor(int budget) {
        return message(budget, [&](std::uint32_t tag, std::uint8_t wire, int inner) {
            std::uint64_t v = 0;
            std::uint32_t off = 0, len = 0;
            switch (tag) {
                case 4:
                    if (!check_wire(wire, kVarint) || !varint(v)) return push("CounterDescriptor.unit_multiplier");
                    return true;
                case 6:
                    if (!check_wire(wire, kLen) || !string_field(off, len)) return push("CounterDescriptor.unit_name");
                    return true;
                default:
                    return skip(wire, tag, inner);
            }
        });
    }

    // Every offset stored in events and annotations is relative to this pointer.
    const std::uint8_t* base_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    Decoded& out_;
    // This is null for the buffered read, in which case events are stored in out_.events.
    EventSink* sink_;
    Failure failure_;
};

// ---- Derivation ----

enum class SliceClass : std::uint8_t { Dropped, InferencePhase, BackendOp };
enum class InstantClass : std::uint8_t { Ignored, FrameE2e, QueueStatsRow, PipelineConfig, System };

// Holds the classification of one track, computed once per (uuid, has-uuid) key and then cached in
// the Deriver.
struct TrackInfo {
    std::string_view name;
    SliceClass slice = SliceClass::Dropped;
    std::uint8_t op_prefix = 0;  // bytes of the engine prefix of an operator track
    bool queue_counter = false;
    InstantClass instant = InstantClass::Ignored;
    bool known = false;  // described in the file
    // The result series of this track, found on first use.
    std::vector<std::pair<std::uint64_t, double>>* system = nullptr;
    std::vector<std::pair<std::uint64_t, std::int64_t>>* depth = nullptr;
};

// The slice class depends on the name alone. Instant classes are given only to tracks found in the
// descriptor table, so an undescribed track, whose name is empty, never yields instants. For
// example, "tensorrt.conv1" becomes BackendOp with op_prefix 9, so a nameless slice on it is
// recorded as "conv1".
TrackInfo classify_track(std::string_view name, bool known) {
    TrackInfo t;
    t.name = name;
    t.known = known;
    // The substring ".slot" may appear anywhere in the name.
    if (name == "inference" || name.find(".slot") != std::string_view::npos) {
        t.slice = SliceClass::InferencePhase;
    } else {
        for (const std::string_view prefix : {"tflite.", "tensorrt.", "ort.", "neutron.", "hailo."}) {
            if (name.starts_with(prefix)) {
                t.slice = SliceClass::BackendOp;
                t.op_prefix = static_cast<std::uint8_t>(prefix.size());
                break;
            }
        }
    }
    t.queue_counter = name.starts_with("queue.");
    if (known) {
        if (name == "frame_e2e") t.instant = InstantClass::FrameE2e;
        else if (name == "queue.stats") t.instant = InstantClass::QueueStatsRow;
        else if (name == "pipeline.config") t.instant = InstantClass::PipelineConfig;
        else if (name.size() >= 7 && name.starts_with("system.")) t.instant = InstantClass::System;
    }
    return t;
}

// Switches on the length first, so most names are rejected after a single size comparison. This
// list alone decides which slices become StageSlice, whatever track they are on.
bool is_stage_name(std::string_view n) noexcept {
    switch (n.size()) {
        case 7:
            return n == "capture";
        case 10:
            return n == "preprocess" || n == "infer_wait";
        case 11:
            return n == "postprocess" || n == "mask_encode";
        case 12:
            return n == "infer_submit" || n == "model_decode";
        case 16:
            return n == "copy_from_device";
        case 17:
            return n == "materialize_masks";
        default:
            return false;
    }
}

// The number at the end of a system instant's name: the last run of digits, '-' and '.'.
std::optional<double> trailing_number(std::string_view name) {
    auto in_run = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; };
    std::size_t end = name.size();
    while (end > 0 && !in_run(name[end - 1])) --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = end;
    while (begin > 0 && in_run(name[begin - 1])) --begin;
    // A decimal number: an optional leading minus, digits with at most one point, at least one digit.
    const std::string_view run = name.substr(begin, end - begin);
    // A minus sign is allowed only at the start, so a run like "-1-2" is refused.
    std::size_t i = run.starts_with('-') ? 1 : 0;
    bool digit = false;
    bool point = false;
    for (; i < run.size(); ++i) {
        if (run[i] >= '0' && run[i] <= '9') {
            digit = true;
        } else if (run[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // A run consisting only of "-" or "." contains no digit and yields nothing.
    if (!digit) return std::nullopt;
    double value = 0;
#if defined(__cpp_lib_to_chars)
    // The run has already been checked to be a plain decimal, so the parse result is not
    // inspected. The fixed format accepts no exponent, which matches that check.
    std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
#else
    // Standard libraries without floating-point from_chars (the fuzz build's).
    value = std::strtod(std::string(run).c_str(), nullptr);
#endif
    return value;
}

// name is a view into the input bytes, and start_ns is the begin event's timestamp.
struct OpenSlice {
    std::optional<std::uint64_t> frame_id;
    std::string_view name;
    std::uint64_t start_ns;
};

// Serves both as the streaming sink and, through run(), as the buffered deriver, so both paths
// share the same on_event logic.
class Deriver final : public EventSink {
public:
    Deriver(const std::uint8_t* base, const Decoded& d) : base_(base), d_(d) {}

    void on_event(const RawEvent& e) override {
        // Events without a timestamp are dropped entirely.
        if ((e.flags & kHasTimestamp) == 0) return;
        // Types 1 to 4 are handled as slice begin, slice end, instant and counter respectively;
        // any other type is ignored.
        switch (e.type) {
            case 1:
                begin_slice(e);
                break;
            case 2:
                end_slice(e, out_);
                break;
            case 3:
                instant(e, out_);
                break;
            case 4:
                counter(e, out_);
                break;
            default:
                break;
        }
    }

    /// Derives from the stored events (the buffered read).
    ParsedTrace run() {
        for (const RawEvent& e : d_.events) on_event(e);
        return finish();
    }

    ParsedTrace finish() {
        // stable_sort keeps the arrival order of samples with equal timestamps. finish() moves
        // out_, so it is meant to be called once.
        std::stable_sort(out_.frame_e2e.begin(), out_.frame_e2e.end(),
                         [](const FrameE2eSample& a, const FrameE2eSample& b) { return a.timestamp_ns < b.timestamp_ns; });
        return std::move(out_);
    }

    /// Whether every track looked up while streaming has, in the whole file's track table, the name
    /// it had when it was looked up (a descriptor that came later, or renamed a track, invalidates
    /// the streamed result).
    bool tracks_settled() const {
        for (const auto& [key, info] : infos_) {
            // A key without a uuid never consulted the table, so it cannot be stale.
            if (!key.second) continue;
            const auto it = d_.tracks.find(key.first);
            const bool known = it != d_.tracks.end();
            // Catches a track described only after its first use (known now but not then) and a
            // renamed track (names differ).
            if (known != info.known || (known && it->second != info.name)) return false;
        }
        return true;
    }

private:
    std::string_view text(std::uint32_t off, std::uint32_t len) const {
        return {reinterpret_cast<const char*>(base_ + off), len};
    }
    std::string_view name_of(const RawEvent& e) const {
        return (e.flags & kHasName) != 0 ? text(e.name_off, e.name_len) : std::string_view{};
    }

    // A one-entry cache skips the hash lookup when consecutive events share a track. The returned
    // reference, and cached_, remain valid across later inserts because unordered_map never moves
    // its elements.
    TrackInfo& track(const RawEvent& e) {
        const std::uint64_t uuid = (e.flags & kHasUuid) != 0 ? e.track_uuid : 0;
        const bool has = (e.flags & kHasUuid) != 0;
        if (cached_ != nullptr && cached_uuid_ == uuid && cached_has_ == has) return *cached_;
        auto it = infos_.find(key(uuid, has));
        if (it == infos_.end()) {
            std::string_view name;
            bool known = false;
            // The name is resolved against the table as it stands at this moment. When streaming,
            // that means only the descriptors read so far, which is why tracks_settled checks
            // again at the end.
            if (has) {
                const auto t = d_.tracks.find(uuid);
                if (t != d_.tracks.end()) {
                    name = t->second;
                    known = true;
                }
            }
            it = infos_.emplace(key(uuid, has), classify_track(name, known)).first;
        }
        cached_ = &it->second;
        cached_uuid_ = uuid;
        cached_has_ = has;
        return *cached_;
    }
    // Events without a uuid share the stack of uuid 0 but never a described track.
    static std::pair<std::uint64_t, bool> key(std::uint64_t uuid, bool has) { return {uuid, has}; }

    // Scans the event's annotation range linearly. When streaming, the vector was cleared after
    // the previous packet, so ann_begin is 0 and the range still lines up.
    const RawAnnotation* annotation(const RawEvent& e, AnnId id) const {
        for (std::uint32_t i = 0; i < e.ann_count; ++i) {
            const RawAnnotation& a = d_.annotations[e.ann_begin + i];
            if (a.id == id) return &a;
        }
        return nullptr;
    }
    // The kind must be exactly Integer, so a bool or double annotation with a kept name yields
    // nothing. The uint and int fields are both stored as the raw varint.
    std::optional<std::uint64_t> integer(const RawEvent& e, AnnId id) const {
        const RawAnnotation* a = annotation(e, id);
        if (a == nullptr || a->kind != ValueKind::Integer) return std::nullopt;
        return a->value;
    }
    std::optional<double> real(const RawEvent& e, AnnId id) const {
        const RawAnnotation* a = annotation(e, id);
        if (a == nullptr || a->kind != ValueKind::Double) return std::nullopt;
        double v;
        // Reinterprets the stored bits as the double that was read by fixed64.
        std::memcpy(&v, &a->value, sizeof v);
        return v;
    }
    std::optional<std::string_view> string(const RawEvent& e, AnnId id) const {
        const RawAnnotation* a = annotation(e, id);
        if (a == nullptr || a->kind != ValueKind::String) return std::nullopt;
        return text(a->str_off, a->str_len);
    }

    // Open slices are keyed by uuid alone, so events without a uuid share the stack of uuid 0. The
    // cached pointer survives later inserts for the same reason as in track().
    std::vector<OpenSlice>& stack(const RawEvent& e) {
        const std::uint64_t k = (e.flags & kHasUuid) != 0 ? e.track_uuid : 0;
        if (stack_cache_ != nullptr && stack_key_ == k) return *stack_cache_;
        stack_cache_ = &stacks_[k];
        stack_key_ = k;
        return *stack_cache_;
    }

    void begin_slice(const RawEvent& e) {
        // The frame id and the name are captured when the slice begins; the end event's own name
        // and annotations are never read.
        stack(e).push_back(OpenSlice{integer(e, kFrameId), name_of(e), e.timestamp});
    }

    // Pairs each end event with the most recent open slice on the same track, so nested slices
    // close inside-out. An end event on a track with no open slice is ignored.
    void end_slice(const RawEvent& e, ParsedTrace& out) {
        const std::uint64_t k = (e.flags & kHasUuid) != 0 ? e.track_uuid : 0;
        std::vector<OpenSlice>* s;
        if (stack_cache_ != nullptr && stack_key_ == k) {
            s = stack_cache_;
        } else {
            // find is used rather than operator[], so an unmatched end event does not create an
            // empty stack.
            const auto it = stacks_.find(k);
            if (it == stacks_.end()) return;
            s = &it->second;
        }
        if (s->empty()) return;
        const OpenSlice open = s->back();
        s->pop_back();
        const std::uint64_t end = e.timestamp;
        // Stage names are checked before any track classification and are kept with their absolute
        // start and end. The track uuid goes into a parallel vector at the same index.
        if (is_stage_name(open.name)) {
            out.stage_slices.push_back(StageSlice{open.frame_id, std::string(open.name), open.start_ns, end});
            out.stage_slice_tracks.push_back(k);
            return;
        }
        // An end that comes before its start gives a duration of 0 rather than a wrapped value;
        // for example, a start of 100 with an end of 90 gives 0.
        const std::uint64_t duration = end >= open.start_ns ? end - open.start_ns : 0;
        const TrackInfo& t = track(e);
        switch (t.slice) {
            case SliceClass::InferencePhase:
                out.inference_phases.push_back(InferencePhaseSlice{
                    open.frame_id, std::string(open.name.empty() ? t.name : open.name), duration});
                break;
            case SliceClass::BackendOp:
                out.backend_ops.push_back(BackendOpSlice{
                    std::string(open.name.empty() ? t.name.substr(t.op_prefix) : open.name), duration});
                break;
            case SliceClass::Dropped:
                break;
        }
    }

    // Only tracks whose names start with "queue." are kept. A series is keyed by the name after
    // that six-character prefix, so "queue.capture" becomes "capture".
    void counter(const RawEvent& e, ParsedTrace& out) {
        if ((e.flags & kHasCounter) == 0) return;
        TrackInfo& t = track(e);
        if (!t.queue_counter) return;
        // The series is looked up once per track, and the pointer cached in TrackInfo is reused
        // for every later sample.
        if (t.depth == nullptr) t.depth = &out.queue_depth_series[std::string(t.name.substr(6))];
        t.depth->emplace_back(e.timestamp, e.counter);
    }

    void instant(const RawEvent& e, ParsedTrace& out) {
        // Instant classes need a described track, which needs a uuid, so events without one cannot
        // match.
        if ((e.flags & kHasUuid) == 0) return;
        TrackInfo& t = track(e);
        switch (t.instant) {
            case InstantClass::FrameE2e:
                // A missing e2e value becomes 0, while the frame id stays optional.
                out.frame_e2e.push_back(FrameE2eSample{integer(e, kFrameId), e.timestamp, integer(e, kE2eUs).value_or(0)});
                break;
            case InstantClass::QueueStatsRow: {
                const auto channel = string(e, kChannel);
                const auto capacity = integer(e, kCapacity);
                const auto peak = integer(e, kPeakDepth);
                const auto mean = real(e, kMeanDepth);
                const auto bp = real(e, kBackpressureFrac);
                const auto empty = real(e, kEmptyFrac);
                // A row missing any one of its six fields, or holding one of the wrong kind, is
                // skipped entirely.
                if (!channel || !capacity || !peak || !mean || !bp || !empty) break;
                out.queue_stats.push_back(QueueStats{std::string(*channel), static_cast<std::uint32_t>(*capacity), *mean,
                                                     static_cast<std::uint32_t>(*peak), *bp, *empty});
                break;
            }
            case InstantClass::PipelineConfig: {
                // Missing integers become 0. Each config instant overwrites every field, so the
                // last one in the trace wins.
                auto u32 = [&](AnnId id) { return static_cast<std::uint32_t>(integer(e, id).value_or(0)); };
                out.capture_depth = u32(kCaptureDepth);
                out.preprocess_depth = u32(kPreprocessDepth);
                out.pipeline_slots = u32(kPipelineSlots);
                out.inflight_cap = u32(kInflightCap);
                out.postprocess_depth = u32(kPostprocessDepth);
                out.decoder_count = u32(kDecoderCount);
                out.mask_depth = u32(kMaskDepth);
                out.timing_basis = std::string(string(e, kTimingBasis).value_or(""));
                const auto dataset = string(e, kDatasetId);
                // Unlike the depth fields, dataset_id and host_cores stay unset when they are
                // missing.
                out.dataset_id = dataset ? std::optional<std::string>(std::string(*dataset)) : std::nullopt;
                const auto cores = integer(e, kHostCores);
                out.host_cores = cores ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*cores)) : std::nullopt;
                break;
            }
            case InstantClass::System: {
                const std::string_view name = name_of(e);
                if (name.empty()) break;
                const auto value = trailing_number(name);
                if (!value) break;
                // The key is the track name after "system.", and the series pointer is cached as
                // it is for queue counters.
                if (t.system == nullptr) t.system = &out.system_series[std::string(t.name.substr(7))];
                t.system->emplace_back(e.timestamp, *value);
                break;
            }
            case InstantClass::Ignored:
                break;
        }
    }

    struct KeyHash {
        // Folds the flag into the low bit: for example, (5, true) hashes 11 and (5, false) hashes
        // 10. Equality still compares both members of the pair.
        std::size_t operator()(const std::pair<std::uint64_t, bool>& k) const noexcept {
            return std::hash<std::uint64_t>{}(k.first * 2 + (k.second ? 1 : 0));
        }
    };

    const std::uint8_t* base_;
    const Decoded& d_;
    // Keyed by (uuid, has-uuid), so an event without a uuid never shares the TrackInfo of a
    // described uuid 0.
    std::unordered_map<std::pair<std::uint64_t, bool>, TrackInfo, KeyHash> infos_;
    TrackInfo* cached_ = nullptr;
    std::uint64_t cached_uuid_ = 0;
    bool cached_has_ = false;
    std::unordered_map<std::uint64_t, std::vector<OpenSlice>> stacks_;
    std::vector<OpenSlice>* stack_cache_ = nullptr;
    std::uint64_t stack_key_ = 0;
    ParsedTrace out_;
};

}  // namespace

std::expected<ParsedTrace, TraceDecodeError> decode_perfetto_trace(std::span<const std::uint8_t> bytes) {
    // Builds messages such as "failed to decode Protobuf message: DebugAnnotation.name:
    // TrackEvent.debug_annotations: TracePacket.track_event: Trace.packet: invalid string value:
    // ...", with the innermost field first.
    auto failed = [](const Failure& f) {
        std::string message = "failed to decode Protobuf message: ";
        for (const std::string& level : f.path) {
            message += level;
            message += ": ";
        }
        message += f.cause;
        return std::unexpected(TraceDecodeError{std::move(message)});
    };
    // Streaming first: each event is derived as its packet ends, with the tracks described so far.
    // That holds when every track is described before its first use and never renamed (as the
    // pipeline writes); otherwise the events are read again, stored, and derived once the whole
    // track table is known.
    {
        // Decoded lives only inside this block. Its annotations are cleared after each packet and
        // its event list stays empty, so only the track table grows.
        Decoded decoded;
        Deriver deriver(bytes.data(), decoded);
        Decoder decoder(bytes.data(), bytes.data() + bytes.size(), decoded, &deriver);
        if (!decoder.decode_trace()) return failed(decoder.failure());
        // Returns the streamed result only when no lookup was stale; otherwise all of this block's
        // state is discarded.
        if (deriver.tracks_settled()) return deriver.finish();
    }
    Decoded decoded;
    // A packet of the run's timeline is some 40 to 120 bytes.
    decoded.events.reserve(bytes.size() / 64);
    Decoder decoder(bytes.data(), bytes.data() + bytes.size(), decoded, nullptr);
    if (!decoder.decode_trace()) return failed(decoder.failure());
    // The buffered pass runs every event against the final track table.
    return Deriver(bytes.data(), decoded).run();
}

// Reads the whole file into memory with POSIX calls and then decodes it. Errors carry the file
// path as context.
Result<ParsedTrace> read_perfetto_trace(const std::filesystem::path& path) {
    auto read_error = [&](int err) {
        return std::unexpected(
            ErrorReport::from_io(std::error_code(err, std::generic_category())).context("Failed to read trace file: " + path.string()));
    };
    // O_CLOEXEC keeps the descriptor from leaking into child processes started by other threads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_error(errno);
    // Closes the descriptor on every return path below, including the error returns.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return read_error(errno);
    // A directory is reported as EISDIR before any read is attempted.
    if (S_ISDIR(st.st_mode)) return read_error(EISDIR);
    // Room for the whole file and a probe read that meets its end, left uninitialised (the read
    // fills it); grown when the file is longer than it was (or its size is unknown, as for a pipe).
    std::size_t capacity = (S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0) + 65536;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
    std::size_t used = 0;
    for (;;) {
        // Doubling keeps the number of copies logarithmic when the size is unknown.
        if (used == capacity) {
            const std::size_t grown = capacity * 2;
            std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
            std::memcpy(bigger.get(), buffer.get(), used);
            buffer = std::move(bigger);
            capacity = grown;
        }
        const ssize_t n = ::read(fd, buffer.get() + used, capacity - used);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return read_error(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // All text placed in ParsedTrace is copied into std::string, so the buffer can be freed when
    // this function returns.
    const std::span<const std::uint8_t> bytes(buffer.get(), used);
    auto parsed = decode_perfetto_trace(bytes);
    if (!parsed) {
        // Adds the path to the decode error, whose message already names the failing field chain.
        return std::unexpected(ErrorReport::from(parsed.error()).context("Failed to decode pftrace: " + path.string()));
    }
    return std::move(*parsed);
}

}  // namespace velmora::metrics
