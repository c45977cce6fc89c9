// JPEG marker segments: from SOI up to and including the first SOS.

#include <algorithm>
#include <string>

#include "jpeg_internal.hpp"
#include "velmora/codec/jpeg.hpp"

namespace velmora::codec {

// Maps a coefficient's position in zigzag (scan) order to its natural row-major index in the 8×8
// block. For example, position 2 maps to 8, which is row 1, column 0.
const std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Every quantisation entry starts at 1, so a component whose table no DQT fills has its
// coefficients multiplied by one.
JpegHeader::JpegHeader() {
    for (auto& table : quant_tables) table.fill(1);
}

namespace detail {
namespace {

// Big-endian 16-bit value, as all JPEG lengths and sizes are stored.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

CodecError invalid(std::string text) { return CodecError::invalid_data(std::move(text)); }
CodecError refused(UnsupportedJpegKind kind) { return CodecError::unsupported(UnsupportedJpeg::of(kind)); }

}  // namespace

// Skips to the next 0xFF and past any fill 0xFF bytes, then reads the marker code. Stuffed zeros,
// SOI and RST0–RST7 carry no length, so they are passed over. The returned index is the first
// length byte of the segment.
std::expected<std::size_t, CodecError> MarkerParser::next_marker(std::size_t pos, std::uint8_t& code) const {
    const std::size_t n = data_.size();
    for (;;) {
        while (pos < n && data_[pos] != 0xFF) ++pos;
        while (pos < n && data_[pos] == 0xFF) ++pos;
        if (pos >= n) return std::unexpected(invalid("truncated JPEG markers"));
        code = data_[pos++];
        if (code == 0x00 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) continue;
        return pos;
    }
}

// Checks only that the two length bytes exist; each caller checks that the payload fits.
std::expected<std::size_t, CodecError> MarkerParser::segment_length(std::size_t m, const char* cut) const {
    if (m + 2 > data_.size()) return std::unexpected(invalid(cut));
    return be16(&data_[m]);
}

// The length counts itself: 2 length bytes, 1 precision byte, 2 bytes each for height and width
// and 1 count byte make 8, plus 3 per component. Three components therefore need at least 17.
std::expected<void, CodecError> MarkerParser::frame(std::size_t m) {
    const std::size_t n = data_.size();
    if (m + 2 > n) return std::unexpected(invalid("truncated SOF"));
    const std::size_t len = be16(&data_[m]);
    if (len < 8 || m + len > n) return std::unexpected(invalid("invalid SOF length"));
    const std::uint8_t* p = &data_[m + 2];
    if (p[0] != 8) return std::unexpected(CodecError::unsupported(UnsupportedJpeg::precision(p[0])));
    const std::uint16_t height = be16(p + 1);
    const std::uint16_t width = be16(p + 3);
    const std::uint8_t nf = p[5];
    // Counts of 2 and 4 are valid JPEG but refused as unsupported, while 0 or more than 4 is
    // malformed data.
    if (nf < 1 || nf > 4) return std::unexpected(invalid("invalid component count " + std::to_string(nf)));
    if (nf != 1 && nf != 3)
        return std::unexpected(CodecError::unsupported(UnsupportedJpeg::component_count(nf)));
    if (len < 3u * nf + 8u) return std::unexpected(invalid("SOF too short for components"));
    std::vector<JpegComponent> components(nf);
    std::uint8_t max_h = 1;
    std::uint8_t max_v = 1;
    for (std::size_t i = 0; i < nf; ++i) {
        const std::uint8_t* c = p + 6 + 3 * i;
        JpegComponent comp;
        comp.id = c[0];
        comp.h = static_cast<std::uint8_t>(c[1] >> 4);
        comp.v = static_cast<std::uint8_t>(c[1] & 15);
        comp.tq = c[2];
        if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4) {
            return std::unexpected(invalid("invalid sampling factor " + std::to_string(comp.h) + "\u00D7" +
                                           std::to_string(comp.v) + " for component " +
                                           std::to_string(comp.id)));
        }
        if (comp.tq > 3) return std::unexpected(invalid("invalid quant table id " + std::to_string(comp.tq)));
        max_h = std::max(max_h, comp.h);
        max_v = std::max(max_v, comp.v);
        components[i] = comp;
    }
    // Every factor must divide the largest one. For example, h=3 under a maximum of 4 is refused,
    // while h=2 under 4 passes.
    for (const auto& comp : components) {
        if (max_h % comp.h != 0 || max_v % comp.v != 0) {
            return std::unexpected(refused(UnsupportedJpegKind::JpegChromaSubsampling));
        }
    }
    // The writers take luma at full resolution: a frame whose first component is sampled below
    // another component (chroma denser than luma) is refused rather than written from a
    // subsampled plane.
    if (components[0].h != max_h || components[0].v != max_v) {
        return std::unexpected(refused(UnsupportedJpegKind::JpegChromaSubsampling));
    }
    // A zero height asks for a DNL segment, which nothing here reads; a zero width is malformed.
    if (width == 0 || height == 0) {
        return std::unexpected(invalid("JPEG frame size " + std::to_string(width) + "x" +
                                       std::to_string(height) + " has no pixels"));
    }
    // The header is written only after every check has passed, so a refused frame leaves the
    // previous header untouched.
    header_.components = std::move(components);
    header_.width = width;
    header_.height = height;
    header_.max_h = max_h;
    header_.max_v = max_v;
    seen_frame_ = true;
    return {};
}

// One DHT segment may hold several tables. Each one is a class/id byte, then 16 per-length counts,
// then as many symbol values as the counts add up to.
std::expected<void, CodecError> MarkerParser::huffman(std::size_t m) {
    const std::size_t n = data_.size();
    auto len = segment_length(m, "truncated DHT");
    if (!len) return std::unexpected(len.error());
    const std::size_t end = m + *len;
    if (end > n) return std::unexpected(invalid("truncated DHT"));
    std::size_t pos = m + 2;
    while (pos < end) {
        const std::uint8_t tc = data_[pos] >> 4;
        const std::uint8_t th = data_[pos] & 15;
        if (tc > 1 || th > 3) {
            return std::unexpected(
                invalid("invalid DHT class=" + std::to_string(tc) + " id=" + std::to_string(th)));
        }
        ++pos;
        if (pos + 16 > n) return std::unexpected(invalid("truncated DHT counts"));
        std::span<const std::uint8_t, 16> counts(&data_[pos], 16);
        std::size_t total = 0;
        for (std::uint8_t c : counts) total += c;
        pos += 16;
        if (pos + total > n) return std::unexpected(invalid("truncated DHT values"));
        auto table = build_huffman_table(counts, data_.subspan(pos, total));
        if (!table) return std::unexpected(table.error());
        (tc == 0 ? header_.dc_tables : header_.ac_tables)[th] = std::move(*table);
        pos += total;
    }
    return {};
}

// One DQT segment may hold several tables. A precision nibble of 0 means 64 single bytes, and any
// other value is read as 64 big-endian 16-bit entries.
std::expected<void, CodecError> MarkerParser::quant(std::size_t m) {
    const std::size_t n = data_.size();
    auto len = segment_length(m, "truncated DQT");
    if (!len) return std::unexpected(len.error());
    const std::size_t end = m + *len;
    if (end > n) return std::unexpected(invalid("truncated DQT"));
    std::size_t pos = m + 2;
    while (pos < end) {
        const std::uint8_t pq = data_[pos] >> 4;
        const std::uint8_t slot = data_[pos] & 15;
        if (slot > 3) return std::unexpected(invalid("invalid DQT table id " + std::to_string(slot)));
        ++pos;
        const std::size_t bytes = pq == 0 ? 64 : 128;
        if (pos + bytes > n) return std::unexpected(invalid("truncated DQT data"));
        auto& table = header_.quant_tables[slot];
        for (std::size_t k = 0; k < 64; ++k) {
            // Entries arrive in zigzag order and are stored at their natural index, so the block
            // decoder can multiply coefficient z by table[z] directly.
            table[kZigzag[k]] = pq == 0 ? data_[pos + k] : be16(&data_[pos + 2 * k]);
        }
        pos += bytes;
    }
    return {};
}

std::expected<void, CodecError> MarkerParser::restart(std::size_t m) {
    auto len = segment_length(m, "invalid DRI");
    if (!len) return std::unexpected(len.error());
    // A length of at least 4 guarantees the two interval bytes that follow the length.
    if (*len < 4 || m + *len > data_.size()) return std::unexpected(invalid("invalid DRI"));
    header_.restart_interval = be16(&data_[m + 2]);
    return {};
}

// Only an APP1 that begins with the Exif identifier is kept. The stored bytes run from that
// identifier to the segment end, and any other APP1 is skipped.
std::expected<void, CodecError> MarkerParser::app1(std::size_t m) {
    auto len = segment_length(m, "truncated APP1");
    if (!len) return std::unexpected(len.error());
    if (m + *len > data_.size()) return std::unexpected(invalid("truncated APP1"));
    static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    // A length above 8 ensures the six identifier bytes lie inside the segment.
    if (*len > 8 && std::equal(kExif, kExif + 6, &data_[m + 2])) {
        header_.exif.emplace(data_.begin() + static_cast<std::ptrdiff_t>(m + 2),
                             data_.begin() + static_cast<std::ptrdiff_t>(m + *len));
    }
    return {};
}

// Records which frame components the scan covers, in scan order, and each component's DC and AC
// table ids. The result is the index just past the SOS header, where the entropy-coded data
// begins.
std::expected<std::size_t, CodecError> MarkerParser::scan(std::size_t m) {
    if (!seen_frame_) return std::unexpected(invalid("SOS before SOF"));
    auto len = segment_length(m, "truncated SOS");
    if (!len) return std::unexpected(len.error());
    if (*len < 6 || m + *len > data_.size()) return std::unexpected(invalid("truncated SOS"));
    const std::uint8_t ns = data_[m + 2];
    // Each scan component takes 2 bytes on top of a 6-byte base, so ns=3 needs a length of at
    // least 12.
    if (*len < 2u * ns + 6u) return std::unexpected(invalid("SOS too short"));
    std::vector<std::uint8_t> order;
    for (std::size_t i = 0; i < ns; ++i) {
        const std::uint8_t id = data_[m + 3 + 2 * i];
        const std::uint8_t tables = data_[m + 4 + 2 * i];
        auto& comps = header_.components;
        std::size_t index = comps.size();
        for (std::size_t c = 0; c < comps.size(); ++c) {
            if (comps[c].id == id) {
                index = c;
                break;
            }
        }
        if (index == comps.size()) {
            return std::unexpected(invalid("SOS references unknown component " + std::to_string(id)));
        }
        for (std::uint8_t seen : order) {
            if (seen == index) {
                return std::unexpected(invalid("SOS names component " + std::to_string(id) + " twice"));
            }
        }
        comps[index].td = tables >> 4;
        comps[index].ta = tables & 15;
        order.push_back(static_cast<std::uint8_t>(index));
    }
    // The progressive refusal comes only after the component list has been checked, so a malformed
    // SOS reports its data error first.
    if (progressive_) return std::unexpected(refused(UnsupportedJpegKind::ProgressiveJpeg));
    header_.scan_components = std::move(order);
    return m + *len;
}

// Handles segments one at a time until SOS. Known frame types are parsed or refused outright, and
// unknown segments are only length-checked and skipped.
std::expected<std::size_t, CodecError> MarkerParser::run(std::size_t pos, bool between_scans) {
    for (;;) {
        std::uint8_t code = 0;
        auto at = next_marker(pos, code);
        if (!at) {
            // A file cut off between scans keeps what its earlier scans decoded.
            if (between_scans) return kEndOfImage;
            return std::unexpected(at.error());
        }
        const std::size_t m = *at;  // index of the first length byte
        // EOI before any SOS ends the image between scans. Before the first scan it is an error,
        // and the message names what was missing.
        if (code == 0xD9) {
            if (between_scans) return kEndOfImage;
            if (!seen_frame_) return std::unexpected(invalid("no SOF marker found"));
            if (progressive_) return std::unexpected(refused(UnsupportedJpegKind::ProgressiveJpeg));
            return std::unexpected(invalid("no SOS marker found"));
        }
        std::expected<void, CodecError> handled;
        switch (code) {
            case 0xC0:
            case 0xC2:
                if (between_scans) return std::unexpected(invalid("JPEG: frame header after the first scan"));
                // The progressive flag is set before the frame is parsed. The refusal itself waits
                // for SOS or EOI, so that tables and sizes have been read by then.
                progressive_ = code == 0xC2;
                handled = frame(m);
                break;
            case 0xC1:
                return std::unexpected(refused(UnsupportedJpegKind::ExtendedSequentialJpeg));
            case 0xC3:
                return std::unexpected(refused(UnsupportedJpegKind::LosslessJpeg));
            case 0xC5:
            case 0xC6:
            case 0xC7:
                return std::unexpected(refused(UnsupportedJpegKind::HierarchicalJpeg));
            case 0xC9:
            case 0xCA:
            case 0xCB:
            case 0xCD:
            case 0xCE:
            case 0xCF:
                return std::unexpected(refused(UnsupportedJpegKind::ArithmeticCodedJpeg));
            case 0xC4:
                handled = huffman(m);
                break;
            case 0xDB:
                handled = quant(m);
                break;
            case 0xDD:
                handled = restart(m);
                break;
            case 0xE1:
                handled = app1(m);
                break;
            case 0xDA:
                return scan(m);
            // COM, APPn other than APP1 and any other marker are skipped once their declared
            // length is shown to lie within the data.
            default: {
                if (m + 2 > data_.size()) return std::unexpected(invalid("truncated marker segment"));
                if (m + be16(&data_[m]) > data_.size())
                    return std::unexpected(invalid("truncated marker payload"));
                break;
            }
        }
        if (!handled) return std::unexpected(handled.error());
        // Moves on by the segment's own length, which counts its two length bytes: a DQT of length
        // 67 at m=20 resumes the search at 87.
        pos = m + be16(&data_[m]);
        if (pos >= data_.size()) {
            if (between_scans) return kEndOfImage;
            return std::unexpected(invalid("truncated JPEG markers"));
        }
    }
}

}  // namespace detail

// Needs SOI and at least two more bytes, then parses from just after SOI. scan_start is left at
// the first entropy-coded byte of the first scan.
std::expected<JpegHeader, CodecError> parse_markers(std::span<const std::uint8_t> data) {
    if (data.size() <= 3 || data[0] != 0xFF || data[1] != 0xD8) {
        return std::unexpected(CodecError::invalid_data("not a JPEG (missing SOI)"));
    }
    JpegHeader header;
    detail::MarkerParser parser(data, header);
    auto end = parser.run(2, false);
    if (!end) return std::unexpected(end.error());
    header.scan_start = *end;
    return header;
}

}  // namespace velmora::codec
