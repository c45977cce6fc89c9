// Marker parsing: refused JPEG kinds, malformed segments and the header fields.

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "velmora/codec/jpeg.hpp"

namespace velmora::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a marker segment: FF, the code, then a big-endian length that counts its own two bytes
// (an empty payload gives 00 02), then the payload.
Bytes segment(std::uint8_t code, const Bytes& payload) {
    Bytes s = {0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};

// High nibble 0 makes an 8-bit table of 64 bytes, anything else a 16-bit table of 128 bytes; the
// values run 1, 2, 3 … in file order.
Bytes dqt(std::uint8_t table_byte = 0x00) {
    Bytes p = {table_byte};
    const std::size_t n = (table_byte >> 4) == 0 ? 64 : 128;
    for (std::size_t k = 0; k < n; ++k) p.push_back(static_cast<std::uint8_t>(k + 1));
    return segment(0xDB, p);
}

/// SOF with components (id, sampling byte, tq).
Bytes sof(std::uint8_t code, std::uint16_t w, std::uint16_t h, std::vector<std::array<std::uint8_t, 3>> comps,
          std::uint8_t precision = 8) {
    // SOF payload: precision, then height before width (both big-endian), component count and
    // three bytes per component.
    Bytes p = {precision,
               static_cast<std::uint8_t>(h >> 8),
               static_cast<std::uint8_t>(h),
               static_cast<std::uint8_t>(w >> 8),
               static_cast<std::uint8_t>(w),
               static_cast<std::uint8_t>(comps.size())};
    for (const auto& c : comps) p.insert(p.end(), c.begin(), c.end());
    return segment(code, p);
}

// A 16x16 frame with 2x2 luma and 1x1 chroma; the code can be changed to build other frame kinds.
Bytes sof_yuv420(std::uint8_t code = 0xC0) {
    return sof(code, 16, 16, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}});
}

/// A DHT with one table: one code of length 1 (symbol 0).
Bytes dht(std::uint8_t table_byte) {
    // Table byte (class in the high nibble, id in the low), sixteen code-length counts with one
    // code of length 1, then its symbol.
    Bytes p = {table_byte, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return segment(0xC4, p);
}

// Each selector is a component id and a byte with the DC table in the high nibble and AC in the
// low; Ss=0, Se=63, Ah/Al=0 end the header.
Bytes sos(std::vector<std::array<std::uint8_t, 2>> sel) {
    Bytes p = {static_cast<std::uint8_t>(sel.size())};
    for (const auto& s : sel) p.insert(p.end(), s.begin(), s.end());
    p.insert(p.end(), {0, 63, 0});
    return segment(0xDA, p);
}

Bytes sos3() { return sos({{1, 0x00}, {2, 0x00}, {3, 0x00}}); }

// A complete header with DC and AC tables in slot 0, two bytes of entropy data and EOI; only the
// frame segment varies between cases.
Bytes minimal(const Bytes& frame = sof_yuv420()) {
    return cat({kSoi, dqt(), frame, dht(0x00), dht(0x10), sos3(), {0x00, 0x00}, kEoi});
}

// Flattens the outcome to "ok" or the error's display text, so each case compares one string.
std::string error_text(const Bytes& data) {
    auto r = parse_markers(data);
    return r ? std::string("ok") : r.error().display();
}

TEST(ParseMarkers, RefusesUnsupportedKindsWithTheirTexts) {
    using testing::cjpeg;
    // A real baseline file with its first FF C0 byte pair rewritten to C1, so only the frame kind
    // changes.
    Bytes sof1 = cjpeg(64, 48, 3, "-baseline");
    ASSERT_FALSE(sof1.empty());
    for (std::size_t i = 0; i + 1 < sof1.size(); ++i) {
        if (sof1[i] == 0xFF && sof1[i + 1] == 0xC0) {
            sof1[i + 1] = 0xC1;  // the frame marker of a 12-bit-capable extended file
            break;
        }
    }
    struct Case {
        std::string name;
        Bytes data;
        std::string text;
    };
    // A cut-off SOF1 is still named as SOF1, a DQT error before the scan wins over the progressive
    // kind, and a progressive frame that reaches EOI is still refused by its kind.
    const std::vector<Case> cases = {
        {"progressive", cjpeg(64, 48, 3, "-progressive"),
         "unsupported image feature: progressive JPEG (SOF2)"},
        {"arithmetic", cjpeg(64, 48, 3, "-arithmetic"),
         "unsupported image feature: arithmetic-coded JPEG (SOF9/SOF10/SOF11/SOF13/SOF14/SOF15)"},
        {"SOF1 patched", sof1, "unsupported image feature: extended sequential JPEG (SOF1)"},
        {"SOF1 from 16-bit tables", cjpeg(64, 48, 3, "-quality 1"),
         "unsupported image feature: extended sequential JPEG (SOF1)"},
        {"SOF1 even when its segment is cut off", cat({kSoi, {0xFF, 0xC1, 0x00}}),
         "unsupported image feature: extended sequential JPEG (SOF1)"},
        {"lossless", minimal(sof(0xC3, 16, 16, {{1, 0x11, 0}})),
         "unsupported image feature: lossless JPEG (SOF3)"},
        {"hierarchical", minimal(sof(0xC6, 16, 16, {{1, 0x11, 0}})),
         "unsupported image feature: hierarchical JPEG (SOF5/SOF6/SOF7)"},
        {"precision 12", minimal(sof(0xC0, 16, 16, {{1, 0x11, 0}}, 12)),
         "unsupported image feature: JPEG sample precision 12 (only 8-bit is supported)"},
        {"2 components", minimal(sof(0xC0, 16, 16, {{1, 0x11, 0}, {2, 0x11, 0}})),
         "unsupported image feature: JPEG component count 2 (only 1 or 3 are supported)"},
        {"3 beside 4", minimal(sof(0xC0, 16, 16, {{1, 0x41, 0}, {2, 0x31, 0}, {3, 0x11, 0}})),
         "unsupported image feature: JPEG chroma subsampling that exceeds luma sampling rate"},
        {"chroma denser than luma", minimal(sof(0xC0, 16, 16, {{1, 0x11, 0}, {2, 0x22, 0}, {3, 0x22, 0}})),
         "unsupported image feature: JPEG chroma subsampling that exceeds luma sampling rate"},
        {"progressive with a bad table before its scan",
         cat({kSoi, sof_yuv420(0xC2), segment(0xDB, {0x04}), kEoi}),
         "invalid image data: invalid DQT table id 4"},
        {"progressive at EOI", cat({kSoi, sof_yuv420(0xC2), kEoi}),
         "unsupported image feature: progressive JPEG (SOF2)"},
    };
    // A failed cjpeg run would give empty data, so that is asserted before the error text is
    // compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.data.empty());
        EXPECT_EQ(error_text(c.data), c.text);
    }
}

TEST(ParseMarkers, RefusesMalformedSegmentsWithTheirTexts) {
    struct Case {
        std::string name;
        Bytes data;
        std::string text;
    };
    // Ends with no EOI, so the parser runs out of bytes after a valid segment.
    Bytes cut_after_dqt = cat({kSoi, dqt()});
    // "three bytes" starts with SOI but is still refused as not a JPEG; "DHT values cut" declares
    // 200 one-bit codes with only 15 bytes left; over-subscribed puts 3 codes into the 2 of length
    // 1; "sampling before tq" shows the sampling factors are checked before the table id.
    const std::vector<Case> cases = {
        {"no SOI", {0xFF, 0xD9, 0xFF, 0xD8}, "not a JPEG (missing SOI)"},
        {"three bytes", {0xFF, 0xD8, 0xFF}, "not a JPEG (missing SOI)"},
        {"ends right after a DQT", cut_after_dqt, "truncated JPEG markers"},
        {"ends in the marker scan", cat({kSoi, {0xFF, 0xFF}}), "truncated JPEG markers"},
        {"DQT slot 4", cat({kSoi, dqt(0x04), kEoi}), "invalid DQT table id 4"},
        {"DQT data cut", cat({kSoi, segment(0xDB, {0x00, 1, 2, 3}), kEoi}), "truncated DQT data"},
        {"DQT past the data", cat({kSoi, {0xFF, 0xDB, 0x00, 0x50, 0x00}}), "truncated DQT"},
        {"DHT class 2", cat({kSoi, dht(0x20), kEoi}), "invalid DHT class=2 id=0"},
        {"DHT slot 4", cat({kSoi, dht(0x14), kEoi}), "invalid DHT class=1 id=4"},
        {"DHT counts cut", cat({kSoi, segment(0xC4, {0x00, 1, 0}), {0, 0}}), "truncated DHT counts"},
        {"DHT values cut", cat({kSoi, {0xFF, 0xC4, 0x00, 0x13, 0x00, 200}, Bytes(15, 0)}),
         "truncated DHT values"},
        {"DHT over-subscribed",
         cat({kSoi, segment(0xC4, {0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}), kEoi}),
         "DHT: over-subscribed code lengths"},
        {"SOF length", cat({kSoi, {0xFF, 0xC0, 0x00, 0x07, 8, 0, 16, 0, 16, 1}, kEoi}), "invalid SOF length"},
        {"SOF cut in its length", {0xFF, 0xD8, 0xFF, 0xC0, 0x00}, "truncated SOF"},
        {"0 components", minimal(sof(0xC0, 16, 16, {})), "invalid component count 0"},
        {"5 components",
         minimal(sof(0xC0, 16, 16, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}, {5, 0x11, 0}})),
         "invalid component count 5"},
        {"SOF too short", cat({kSoi, segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x11, 0}), kEoi}),
         "SOF too short for components"},
        {"sampling 0", minimal(sof(0xC0, 16, 16, {{7, 0x01, 0}})),
         "invalid sampling factor 0\u00D71 for component 7"},
        {"sampling 5", minimal(sof(0xC0, 16, 16, {{1, 0x11, 0}, {9, 0x15, 0}, {3, 0x11, 0}})),
         "invalid sampling factor 1\u00D75 for component 9"},
        {"sampling before tq", minimal(sof(0xC0, 16, 16, {{1, 0x51, 7}})),
         "invalid sampling factor 5\u00D71 for component 1"},
        {"tq 4", minimal(sof(0xC0, 16, 16, {{1, 0x11, 4}})), "invalid quant table id 4"},
        {"width 0", minimal(sof(0xC0, 0, 16, {{1, 0x11, 0}})), "JPEG frame size 0x16 has no pixels"},
        {"height 0 (a DNL frame)", minimal(sof(0xC0, 16, 0, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}})),
         "JPEG frame size 16x0 has no pixels"},
        {"0x0", minimal(sof(0xC0, 0, 0, {{1, 0x11, 0}})), "JPEG frame size 0x0 has no pixels"},
        {"DRI short", cat({kSoi, segment(0xDD, {0x00}), kEoi}), "invalid DRI"},
        {"APP1 past the data", cat({kSoi, {0xFF, 0xE1, 0x01, 0x00, 'E', 'x'}}), "truncated APP1"},
        {"other segment cut in its length", cat({kSoi, {0xFF, 0xE0, 0x00}}), "truncated marker segment"},
        {"other segment past the data", cat({kSoi, {0xFF, 0xFE, 0x00, 0x40, 0x00}}),
         "truncated marker payload"},
        {"SOS before SOF", cat({kSoi, sos3(), kEoi}), "SOS before SOF"},
        {"SOS short", cat({kSoi, sof_yuv420(), segment(0xDA, {0x01, 0x01}), kEoi}), "truncated SOS"},
        {"SOS too short for Ns", cat({kSoi, sof_yuv420(), segment(0xDA, {0x03, 1, 0, 0, 63}), kEoi}),
         "SOS too short"},
        {"SOS unknown component", cat({kSoi, sof_yuv420(), sos({{1, 0}, {2, 0}, {9, 0}}), kEoi}),
         "SOS references unknown component 9"},
        {"no SOF", cat({kSoi, dqt(), kEoi}), "no SOF marker found"},
        {"no SOS", cat({kSoi, sof_yuv420(), kEoi}), "no SOS marker found"},
    };
    // Every malformed case shares the "invalid image data: " prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(c.data), "invalid image data: " + c.text);
    }
}

TEST(ParseMarkers, ReadsHeaderFields) {
    // Fill bytes, stray FF 00 pairs, a repeated SOI and an RST between segments are skipped;
    // the later of two EXIF APP1 segments wins and an 8-byte one is ignored; a 16-bit DQT is
    // stored in natural order.
    Bytes dqt16 = {0x11};
    for (int k = 0; k < 64; ++k) {
        dqt16.push_back(static_cast<std::uint8_t>(k));
        dqt16.push_back(0x01);
    }
    const Bytes exif1 = segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 1});
    const Bytes exif2 = segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 2});
    const Bytes exif_short = segment(0xE1, {'E', 'x', 'i', 'f', 0, 0});
    // The stray bytes are fill FFs, an FF 00 pair, a second SOI and RST3; DRI sets an interval of
    // 7; SOS selectors 0x01, 0x10 and 0x11 give (td, ta) pairs (0,1), (1,0), (1,1).
    const Bytes data = cat({kSoi,
                            {0xFF, 0xFF, 0xFF},
                            dqt(),
                            {0xFF, 0x00, 0xFF, 0xD8, 0xFF, 0xD3},
                            segment(0xDB, dqt16),
                            exif1,
                            exif2,
                            exif_short,
                            segment(0xDD, {0x00, 0x07}),
                            sof_yuv420(),
                            dht(0x00),
                            dht(0x11),
                            sos({{1, 0x01}, {2, 0x10}, {3, 0x11}}),
                            {0x12, 0x34},
                            kEoi});
    auto h = parse_markers(data);
    ASSERT_TRUE(h.has_value()) << h.error().display();
    EXPECT_EQ(h->width, 16);
    EXPECT_EQ(h->height, 16);
    EXPECT_EQ(h->max_h, 2);
    EXPECT_EQ(h->max_v, 2);
    EXPECT_EQ(h->restart_interval, 7);
    ASSERT_EQ(h->components.size(), 3u);
    EXPECT_EQ(h->components[0].td, 0);
    EXPECT_EQ(h->components[0].ta, 1);
    EXPECT_EQ(h->components[1].td, 1);
    EXPECT_EQ(h->components[2].ta, 1);
    // scan_start points at the first entropy-coded byte after the SOS header.
    EXPECT_EQ(data[h->scan_start], 0x12);
    ASSERT_TRUE(h->exif.has_value());
    EXPECT_EQ(*h->exif, (Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 2}));
    // The sixth file value (6) lands at kZigzag[5], which shows the table is stored in natural
    // order.
    EXPECT_EQ(h->quant_tables[0][kZigzag[5]], 6);
    EXPECT_EQ(h->quant_tables[1][kZigzag[5]], 0x0501);
    // Slot 2 is expected to hold 1 even though no DQT defines it.
    EXPECT_EQ(h->quant_tables[2][0], 1);  // never defined
    // Only DC slot 0 and AC slot 1 were defined, so AC slot 0 stays empty.
    EXPECT_TRUE(h->dc_tables[0] && h->ac_tables[1] && !h->ac_tables[0]);
}

TEST(ParseMarkers, DefaultsWithoutRestartOrExif) {
    const auto jpeg = testing::cjpeg(641, 480, 3, "-baseline -sample 2x2");
    auto h = parse_markers(jpeg);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->restart_interval, 0);
    EXPECT_FALSE(h->exif.has_value());
    EXPECT_EQ(h->width, 641);
    // Counting back from scan_start, the SOS header's last three bytes are Ss, Se and Ah/Al.
    EXPECT_EQ(jpeg[h->scan_start - 3], 0x00);  // the SOS header ends with Ss=0, Se=63, Ah/Al=0
    EXPECT_EQ(jpeg[h->scan_start - 2], 0x3F);
}

}  // namespace
}  // namespace velmora::codec
