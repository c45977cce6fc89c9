// EXIF orientation: a small bounds-checked walk of the TIFF structure to IFD0's tag 0x0112.

#include <cstring>
#include <optional>

#include "velmora/codec/codec.hpp"

namespace velmora::codec {
namespace {

/// The first value of IFD0's Orientation field, when present and of type BYTE, SHORT or LONG.
std::optional<std::uint32_t> orientation_value(const std::uint8_t* p, std::size_t n) {
    // A TIFF header needs 8 bytes: two byte-order marks, the magic number 42 and the 4-byte offset
    // of IFD0.
    if (n < 8) return std::nullopt;
    bool little = false;
    if (p[0] == 'I' && p[1] == 'I') {
        little = true;
    } else if (!(p[0] == 'M' && p[1] == 'M')) {
        return std::nullopt;
    }
    // u16 and u32 read at absolute offsets without checking bounds; every call site checks the
    // range first, so each read stays inside the n bytes.
    const auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? p[at] | (p[at + 1] << 8) : (p[at] << 8) | p[at + 1];
    };
    const auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
    };
    if (u16(2) != 42) return std::nullopt;
    const std::size_t ifd = u32(4);
    // Written as n - ifd so the check itself cannot overflow; IFD0 needs at least its 2-byte entry
    // count.
    if (ifd > n || n - ifd < 2) return std::nullopt;
    const std::size_t entries = u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each after the count (tag, type, count, value or offset). For
        // example, with IFD0 at offset 8, entry 1 starts at 8 + 2 + 12 = 22.
        const std::size_t e = ifd + 2 + 12 * i;
        if (e > n || n - e < 12) return std::nullopt;
        if (u16(e) != 0x0112) continue;
        const std::uint32_t type = u16(e + 2);
        const std::uint32_t count = u32(e + 4);
        std::size_t size = 0;
        if (type == 1) {
            size = 1;
        } else if (type == 3) {
            size = 2;
        } else if (type == 4) {
            size = 4;
        } else {
            return std::nullopt;
        }
        if (count == 0) return std::nullopt;
        // Values of up to four bytes sit in the entry itself, longer ones at an offset.
        std::size_t at = e + 8;
        // The product is taken in 64 bits so a huge count cannot wrap. A SHORT with count 3 is 6
        // bytes, so its value sits at the offset stored in the entry.
        if (static_cast<std::uint64_t>(size) * count > 4) {
            at = u32(e + 8);
            if (at > n || n - at < size) return std::nullopt;
        }
        if (size == 1) return p[at];
        if (size == 2) return u16(at);
        return u32(at);
    }
    return std::nullopt;
}

}  // namespace

Orientation read_exif_orientation(std::span<const std::uint8_t> payload) {
    const std::uint8_t* p = payload.data();
    std::size_t n = payload.size();
    static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    // A payload starting with "Exif\0\0" has those six bytes skipped, so both that form and a bare
    // TIFF block are read.
    if (n >= 6 && std::memcmp(p, kExif, 6) == 0) {
        p += 6;
        n -= 6;
    }
    const auto value = orientation_value(p, n);
    if (!value) return {};
    // Values 2 to 8 map to a rotation in degrees and a mirror flag. Value 1, any other value and a
    // missing tag give the default Orientation.
    switch (*value) {
        case 2:
            return {0, true};
        case 3:
            return {180, false};
        case 4:
            return {180, true};
        case 5:
            return {270, true};
        case 6:
            return {90, false};
        case 7:
            return {90, true};
        case 8:
            return {270, false};
        default:
            return {};
    }
}

}  // namespace velmora::codec
