// The V4L2 memory-to-memory JPEG decoder on the in-process stand-in nodes: discovery, the results
// against the software decoder, stream reuse from the ioctl log, failure counting and tear-down.

#include "velmora/fakes/v4l2.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "jpeg/v4l2/mod.hpp"
#include "velmora/codec/codec.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/fakes/dma.hpp"

namespace velmora::codec {
namespace {

using fakes::FakeV4l2;
using fakes::FakeV4l2Config;
using fakes::V4l2NodeKind;
using tensor::PixelFormat;
using tensor::Tensor;
using tensor::TensorMemory;
using testing::cjpeg;

// Keeps the environment variables of the V4L2 decoder unset outside the scope that sets them.
struct EnvGuard {
    // Clearing on both construction and destruction means each case starts without these variables
    // and leaves none behind for later tests.
    EnvGuard() { clear(); }
    ~EnvGuard() { clear(); }
    static void clear() {
        ::unsetenv("VELMORA_DISABLE_V4L2");
        ::unsetenv("VELMORA_CODEC_V4L2_DEVICE");
    }
};

// A fake with one decoder node, video10, and its other two lists empty.
FakeV4l2Config decoder_only() { return {{{"video10", V4l2NodeKind::Decoder}}, {}, {}}; }

// Events without a message become empty strings, so every event still has one entry.
std::vector<std::string> messages(const log::CaptureLayer& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) out.push_back(e.message.value_or(""));
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::size_t count_of(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// The software decode of `file` (format, stride and bytes), the reference of every comparison.
struct Reference {
    ImageInfo info;
    std::vector<std::uint8_t> bytes;
};

// Both decoder arguments are null, so no V4L2 slot is given and this decode is the software
// reference. Its tensor is sized from the probe with its natural stride.
Reference software_decode(const std::vector<std::uint8_t>& file) {
    ImageDecoder decoder(nullptr, nullptr);
    auto probe = probe_image(file);
    EXPECT_TRUE(probe.has_value());
    auto t = Tensor<std::uint8_t>::image(probe->width, probe->height, probe->format);
    tensor::TensorDyn dyn(std::move(*t));
    auto info = decoder.decode_image(file, dyn);
    EXPECT_TRUE(info.has_value()) << info.error().display();
    auto& u8 = *dyn.get<std::uint8_t>();
    auto map = u8.map_read();
    auto bytes = map->as_slice();
    return {*info, {bytes.begin(), bytes.end()}};
}

// The rows of each plane that hold pixels: (offset, length) for an image of `info`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pixel_rows(const ImageInfo& info) {
    // Every format has h luma rows of w bytes at stride s. NV12 adds (h+1)/2 rows of interleaved
    // chroma after the luma, each w rounded up to even: 75×45 gives 45 rows of 75, then 23 rows of
    // 76. NV24 adds h chroma rows of 2w bytes, each 2s apart.
    const std::uint64_t w = info.width, h = info.height, s = info.row_stride;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
    for (std::uint64_t y = 0; y < h; ++y) rows.emplace_back(y * s, w);
    if (info.format == PixelFormat::Nv12) {
        for (std::uint64_t i = 0; i < (h + 1) / 2; ++i) rows.emplace_back(h * s + i * s, w + (w & 1));
    } else if (info.format == PixelFormat::Nv24) {
        for (std::uint64_t y = 0; y < h; ++y) rows.emplace_back(h * s + y * 2 * s, 2 * w);
    }
    return rows;
}

// Counts the pixel rows of `got` that differ from the reference.
std::size_t differing_rows(const Reference& ref, const Tensor<std::uint8_t>& got, const ImageInfo& info) {
    auto map = got.map_read();
    auto bytes = map->as_slice();
    std::size_t bad = 0;
    for (auto [off, len] : pixel_rows(info)) {
        // Splits the offset into a row (off / stride) and a column, then rebuilds it at the
        // reference's stride. For example, offset 2048·3 at stride 2048 becomes 3·1920 at stride
        // 1920. Chroma row offsets h·s + i·s divide evenly into row h + i.
        const std::uint64_t ref_off = off / info.row_stride * ref.info.row_stride + off % info.row_stride;
        // A row counts once, however many of its bytes differ.
        if (std::memcmp(bytes.data() + off, ref.bytes.data() + ref_off, len) != 0) ++bad;
    }
    return bad;
}

// One hardware decode as the JPEG entry makes it: the destination reshaped to the software output.
struct HwRun {
    // The error side holds a hard codec error. The value carries the outcome kind (Decoded,
    // Declined or FellBack), a reason and, when decoded, the image info.
    std::expected<HwDecodeOutcome, CodecError> outcome;
    Tensor<std::uint8_t> dst;
};

HwRun hw_decode(v4l2::V4l2JpegDecoder& decoder, const std::vector<std::uint8_t>& file, TensorMemory memory,
                const ImageInfo& like, std::uint64_t row_stride = 0) {
    // A nonzero row_stride asks for that explicit stride, and zero uses the natural one. The
    // stride given to decode is read back from the tensor, or 0 when it reports none.
    auto dst = row_stride ? Tensor<std::uint8_t>::image_with_stride(like.width, like.height, like.format,
                                                                    row_stride, memory)
                          : Tensor<std::uint8_t>::image(like.width, like.height, like.format, memory);
    EXPECT_TRUE(dst.has_value()) << dst.error().display();
    const std::uint64_t stride = dst->row_stride().value_or(0);
    auto outcome = decoder.decode(file, *dst, like.format, like.width, like.height, stride);
    return {std::move(outcome), std::move(*dst)};
}

TEST(V4l2Discovery, NodeNamesThatCount) {
    // A node counts only when "video" is followed by a decimal number that fits in 32 bits, with
    // an optional leading '+'. An empty number, a '-', a trailing letter, a wrong prefix and 2^32
    // are all rejected.
    const struct {
        const char* name;
        std::optional<std::uint32_t> number;
    } cases[] = {{"video0", 0},   {"video10", 10}, {"video+7", 7}, {"video4294967295", 4294967295u},
                 {"video", {}},   {"video-1", {}}, {"videox", {}}, {"video4294967296", {}},
                 {"video1a", {}}, {"vide0", {}},   {"video+", {}}};
    for (const auto& c : cases) EXPECT_EQ(v4l2::video_node_number(c.name), c.number) << c.name;
}

TEST(V4l2Discovery, CandidatesInOrderAndTheirMessages) {
    const auto jpeg = cjpeg(32, 32, 3, "-sample 2x2");
    // Three real nodes plus three names that are not valid video nodes. The expected opens show
    // the nodes probed in numeric order 0, 2, 10, not in the order listed, and no open for the
    // invalid names.
    FakeV4l2Config mixed{{{"video10", V4l2NodeKind::Decoder},
                          {"video2", V4l2NodeKind::Encoder},
                          {"video0", V4l2NodeKind::Camera}},
                         {"video-1", "video", "videox"},
                         {}};
    struct Case {
        const char* what;
        FakeV4l2Config config;
        const char* disable;      // VELMORA_DISABLE_V4L2, or null
        const char* device_node;  // VELMORA_CODEC_V4L2_DEVICE as a node of the fake, or null
        std::vector<std::string> opens;
        std::string message;  // {dir} stands for the fake's directory
        HwDecodeOutcome::Kind outcome;
    };
    // " TRUE ", with spaces and in upper case, disables discovery, but "on" does not. The device
    // variable limits discovery to that one node, so pointing it at the encoder finds no decoder.
    // A single-planar decoder is discovered, yet its images are declined.
    const Case cases[] = {
        {"camera, encoder, decoder",
         mixed,
         nullptr,
         nullptr,
         {"open video0", "open video2", "open video10"},
         "v4l2 jpeg decoder discovered at {dir}/video10 (MultiPlanar)",
         HwDecodeOutcome::Kind::Decoded},
        {"disabled",
         mixed,
         " TRUE ",
         nullptr,
         {},
         "v4l2 jpeg decode disabled via VELMORA_DISABLE_V4L2",
         HwDecodeOutcome::Kind::Declined},
        {"disable flag off",
         mixed,
         "on",
         nullptr,
         {"open video0", "open video2", "open video10"},
         "v4l2 jpeg decoder discovered at {dir}/video10 (MultiPlanar)",
         HwDecodeOutcome::Kind::Decoded},
        {"device variable on the encoder",
         mixed,
         nullptr,
         "video2",
         {"open video2"},
         "no v4l2 jpeg decoder found; using cpu decoder",
         HwDecodeOutcome::Kind::Declined},
        {"single-planar",
         {{{"video3", V4l2NodeKind::SinglePlanarDecoder}}, {}, {}},
         nullptr,
         nullptr,
         {"open video3"},
         "v4l2 jpeg decoder discovered at {dir}/video3 (SinglePlanar)",
         HwDecodeOutcome::Kind::Declined},
        {"empty directory",
         {{}, {"video-1"}, {}},
         nullptr,
         nullptr,
         {},
         "no v4l2 jpeg decoder found; using cpu decoder",
         HwDecodeOutcome::Kind::Declined},
    };
    // One reference serves all cases, because every case decodes the same JPEG.
    const Reference ref = software_decode(jpeg);
    for (const Case& c : cases) {
        EnvGuard env;
        fakes::FakeDma dma;
        // A fresh fake, DMA fake and environment for each case, so discovery starts over each
        // time.
        FakeV4l2 fake(c.config);
        if (c.disable) ::setenv("VELMORA_DISABLE_V4L2", c.disable, 1);
        // The node name becomes the fake's full node path before it goes into the variable.
        if (c.device_node) ::setenv("VELMORA_CODEC_V4L2_DEVICE", fake.path(c.device_node).c_str(), 1);
        auto capture = std::make_shared<log::CaptureLayer>();
        log::ScopedLayers scoped({capture});
        // The decoder is created only after the variables are set and the capture is installed, so
        // whatever discovery reads and logs belongs to this case.
        v4l2::V4l2JpegDecoder decoder;
        auto run = hw_decode(decoder, jpeg, TensorMemory::Dma, ref.info);
        ASSERT_TRUE(run.outcome.has_value()) << c.what;
        EXPECT_EQ(run.outcome->kind, c.outcome) << c.what << ": " << run.outcome->reason;
        std::vector<std::string> opens;
        // Only the open lines are compared, because the other ioctls differ from case to case.
        for (const auto& line : fake.log()) {
            if (line.starts_with("open ")) opens.push_back(line);
        }
        EXPECT_EQ(opens, c.opens) << c.what;
        std::string want = c.message;
        // The discovery message carries the full node path, so {dir} is replaced by the fake's
        // real directory.
        if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, fake.dir());
        EXPECT_TRUE(contains(messages(*capture), want)) << c.what << ": " << want;
        // A declined image after discovery touches the device no more.
        const std::size_t logged = fake.log().size();
        // Only declined cases check the second decode; for decoded cases its result is not
        // examined.
        auto again = hw_decode(decoder, jpeg, TensorMemory::Dma, ref.info);
        if (c.outcome == HwDecodeOutcome::Kind::Declined) {
            EXPECT_EQ(again.outcome->kind, HwDecodeOutcome::Kind::Declined) << c.what;
            EXPECT_EQ(fake.log().size(), logged) << c.what;
        }
    }
}

TEST(V4l2Discovery, EachDecoderOpensItsOwnDescriptor) {
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    const auto jpeg = cjpeg(64, 48, 3, "-sample 2x2");
    const ImageInfo like = software_decode(jpeg).info;
    std::vector<HwDecodeOutcome::Kind> kinds(3);
    std::vector<std::thread> threads;
    for (auto& kind : kinds) {
        // Each thread owns its decoder. It opens video10 once, keeps it for three decodes and
        // closes it when the decoder is destroyed at the end of the lambda, so the log shows 3
        // opens and 3 closes, not 9.
        threads.emplace_back([&] {
            v4l2::V4l2JpegDecoder decoder;
            // kind refers to this thread's own element of kinds, so no two threads write the same
            // slot.
            for (int i = 0; i < 3; ++i)
                kind = hw_decode(decoder, jpeg, TensorMemory::Dma, like).outcome->kind;
        });
    }
    for (auto& t : threads) t.join();
    for (auto kind : kinds) EXPECT_EQ(kind, HwDecodeOutcome::Kind::Decoded);
    EXPECT_EQ(count_of(fake.log(), "open video10"), 3u);
    EXPECT_EQ(count_of(fake.log(), "close video10"), 3u);
}

TEST(V4l2Decode, EqualsTheSoftwareDecode) {
    struct Case {
        const char* what;
        std::size_t w, h, channels;
        const char* args;
        TensorMemory memory;
        const char* path;  // the collect span's target
        fakes::V4l2Knobs knobs = {};
        std::optional<PixelFormat> written = {};  // when not the software decode's format: luma compared
        std::uint64_t row_stride = 0;             // the destination's, when not its natural one
    };
    // "dst_dma" means the capture landed directly in the destination. That happens only for
    // aligned sizes into a DMA tensor. A taller capture, odd sizes, heap memory, a wider stride or
    // 4:4:4 converted to NV24 go through the scratch buffer instead.
    const Case cases[] = {
        {"4:2:0 aligned into DMA", 1920, 1088, 3, "-sample 2x2", TensorMemory::Dma, "dst_dma"},
        {"4:2:0 capture taller than the image", 1920, 1080, 3, "-sample 2x2", TensorMemory::Dma, "scratch"},
        {"4:2:0 odd size", 75, 45, 3, "-sample 2x2 -restart 1", TensorMemory::Dma, "scratch"},
        {"4:2:0 aligned into heap memory", 64, 48, 3, "-sample 2x2", TensorMemory::Mem, "scratch"},
        {"grey aligned", 64, 32, 1, "-grayscale", TensorMemory::Dma, "dst_dma"},
        {"grey odd size", 37, 29, 1, "-grayscale", TensorMemory::Dma, "scratch"},
        {"4:4:4 to NV24", 48, 32, 3, "-sample 1x1", TensorMemory::Dma, "scratch"},
        {"4:4:4 odd size", 33, 17, 3, "-sample 1x1", TensorMemory::Mem, "scratch"},
        // The driver's sizeimage at stride 2048 exceeds the destination's 1920 x 1088 bytes.
        {"grey wider stride", 1920, 1088, 1, "-grayscale", TensorMemory::Dma, "scratch", {}, {}, 2048},
        {"4:2:2 as NV12", 64, 48, 3, "-sample 2x1", TensorMemory::Dma, "scratch", {}, PixelFormat::Nv12},
    };
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    v4l2::V4l2JpegDecoder decoder;
    for (const Case& c : cases) {
        // Every case is encoded at quality 90 on top of its own sampling arguments.
        const auto jpeg = cjpeg(c.w, c.h, c.channels, std::string(c.args) + " -quality 90");
        const Reference ref = software_decode(jpeg);
        auto capture = std::make_shared<log::CaptureLayer>();
        log::ScopedLayers scoped({capture});
        // The fake is shared by all cases, so its knobs are reset to each case's values, which
        // here are all default.
        fake.knobs() = c.knobs;
        auto run = hw_decode(decoder, jpeg, c.memory, ref.info, c.row_stride);
        ASSERT_TRUE(run.outcome.has_value()) << c.what;
        ASSERT_EQ(run.outcome->kind, HwDecodeOutcome::Kind::Decoded) << c.what << ": " << run.outcome->reason;
        const ImageInfo& info = run.outcome->info;
        EXPECT_EQ(info.format, c.written.value_or(ref.info.format)) << c.what;
        ImageInfo compared = info;
        // When the hardware writes another format than the software decode, compared is set to
        // Grey so that pixel_rows yields only luma rows. The two chroma layouts would not line up.
        if (c.written) compared.format = PixelFormat::Grey;
        EXPECT_EQ(differing_rows(ref, run.dst, compared), 0u) << c.what;
        // Each decode must close exactly one collect span. Its "target" field tells where the
        // capture was read from.
        auto spans = capture->closed_spans("codec.decode_jpeg.v4l2_collect");
        ASSERT_EQ(spans.size(), 1u) << c.what;
        EXPECT_EQ(spans[0].field("target")->text, c.path) << c.what;
    }
}

// Copies the log entries from index from to the end.
std::vector<std::string> after(const FakeV4l2& fake, std::size_t from) {
    auto log = fake.log();
    return {log.begin() + static_cast<std::ptrdiff_t>(from), log.end()};
}

// `file` padded with COM segments after SOI to exactly `size` bytes.
std::vector<std::uint8_t> padded(const std::vector<std::uint8_t>& file, std::size_t size) {
    std::vector<std::uint8_t> out(file.begin(), file.begin() + 2);
    std::size_t left = size - file.size();
    while (left > 0) {
        const std::size_t seg = std::min<std::size_t>(left, 65537);
        // A segment needs at least 4 bytes, so a remainder of 1 to 3 must never be left over. For
        // example, with 65539 bytes left, 65537 would leave 2, so this segment takes 65533 and
        // leaves 6.
        const std::size_t n = seg == left || left - seg >= 4 ? seg : seg - 4;
        out.push_back(0xFF);
        out.push_back(0xFE);
        out.push_back(static_cast<std::uint8_t>((n - 2) >> 8));
        out.push_back(static_cast<std::uint8_t>(n - 2));
        out.insert(out.end(), n - 4, 'x');
        left -= n;
    }
    out.insert(out.end(), file.begin() + 2, file.end());
    return out;
}

TEST(V4l2Decode, StreamIsReusedRestartedOrRebuilt) {
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    v4l2::V4l2JpegDecoder decoder;
    const auto big = cjpeg(1920, 1088, 3, "-sample 2x2");
    const auto full_hd = cjpeg(1920, 1080, 3, "-sample 2x2");
    const auto hd = cjpeg(1280, 720, 3, "-sample 2x2");
    const Reference big_ref = software_decode(big);
    ASSERT_EQ(hw_decode(decoder, big, TensorMemory::Dma, big_ref.info).outcome->kind,
              HwDecodeOutcome::Kind::Decoded);
    // The first decode sets the OUTPUT buffer size, which the fake logs with S_FMT.
    EXPECT_TRUE(contains(fake.log(), "S_FMT OUTPUT 2097152"));

    std::size_t mark = fake.log().size();
    ASSERT_EQ(hw_decode(decoder, big, TensorMemory::Dma, big_ref.info).outcome->kind,
              HwDecodeOutcome::Kind::Decoded);
    // The same image again reuses the whole stream: the log shows only queue, poll and dequeue,
    // with no format, buffer or streaming ioctls.
    EXPECT_EQ(after(fake, mark), (std::vector<std::string>{"QBUF OUTPUT", "QBUF CAPTURE", "poll",
                                                           "DQBUF CAPTURE", "DQBUF OUTPUT"}));

    ASSERT_EQ(hw_decode(decoder, full_hd, TensorMemory::Dma, software_decode(full_hd).info).outcome->kind,
              HwDecodeOutcome::Kind::Decoded);
    mark = fake.log().size();
    // A new image size restarts only the CAPTURE queue. It first stops streaming, then frees the
    // buffers with REQBUFS 0 and streams again. The OUTPUT queue and its mapping are left
    // untouched.
    ASSERT_EQ(hw_decode(decoder, hd, TensorMemory::Dma, software_decode(hd).info).outcome->kind,
              HwDecodeOutcome::Kind::Decoded);
    const auto restart = after(fake, mark);
    EXPECT_EQ(restart.front(), "STREAMOFF CAPTURE");
    EXPECT_TRUE(contains(restart, "REQBUFS CAPTURE 0"));
    EXPECT_TRUE(contains(restart, "STREAMON CAPTURE"));
    for (const char* untouched : {"STREAMOFF OUTPUT", "REQBUFS OUTPUT 1", "STREAMON OUTPUT", "mmap"}) {
        EXPECT_FALSE(contains(restart, untouched)) << untouched;
    }

    const auto huge = padded(hd, 3000000);
    ASSERT_EQ(huge.size(), 3000000u);
    mark = fake.log().size();
    auto run = hw_decode(decoder, huge, TensorMemory::Dma, software_decode(huge).info);
    ASSERT_EQ(run.outcome->kind, HwDecodeOutcome::Kind::Decoded) << run.outcome->reason;
    // 3,000,000 bytes rounded up to whole 4096-byte pages is 733 × 4096 = 3002368, so the
    // oversized file rebuilds the OUTPUT buffer at that size.
    EXPECT_TRUE(contains(after(fake, mark), "S_FMT OUTPUT " + std::to_string(733 * 4096)));
}

TEST(V4l2Decode, OutputBytesLackExifAndComments) {
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    v4l2::V4l2JpegDecoder decoder;
    const auto plain = cjpeg(64, 48, 3, "-sample 2x2");
    const auto src = testing::temp_dir() / "plain.jpg";
    const auto out = testing::temp_dir() / "exif.jpg";
    testing::write_file(src, plain);
    // Pillow re-saves the plain JPEG with an EXIF orientation tag (0x0112) and a comment, so it
    // gains APP1 and COM segments.
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "ex = Image.Exif(); ex[0x0112] = 6; im.save(sys.argv[2], quality=90, exif=ex, "
        "comment=b'a comment')\" " +
        src.string() + " " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto tagged = testing::read_file(out);
    auto has_marker = [](const std::vector<std::uint8_t>& b, std::uint8_t m) {
        for (std::size_t i = 0; i + 1 < b.size(); ++i) {
            if (b[i] == 0xFF && b[i + 1] == m) return true;
        }
        return false;
    };
    // The source must really hold APP1 (0xE1) and COM (0xFE) markers, or the checks below would
    // prove nothing.
    ASSERT_TRUE(has_marker(tagged, 0xE1) && has_marker(tagged, 0xFE));
    auto run = hw_decode(decoder, tagged, TensorMemory::Dma, software_decode(tagged).info);
    ASSERT_EQ(run.outcome->kind, HwDecodeOutcome::Kind::Decoded) << run.outcome->reason;
    const auto sent = fake.last_output();
    EXPECT_FALSE(has_marker(sent, 0xE1));
    EXPECT_FALSE(has_marker(sent, 0xFE));
    // The last 64 bytes must match the source, so the end of the entropy-coded data and the EOI
    // reach the device as they were.
    EXPECT_EQ(std::vector<std::uint8_t>(sent.end() - 64, sent.end()),
              std::vector<std::uint8_t>(tagged.end() - 64, tagged.end()));

    // Segments that cannot be walked (a length below 2) reach the device unchanged.
    auto broken = plain;
    // A length of 1 is below the 2 bytes that the length field counts for itself, so the segment
    // cannot be skipped.
    broken.insert(broken.begin() + 2, {0xFF, 0xE1, 0x00, 0x01});
    // The buffer is 16 bytes larger than the file. The whole file is copied unchanged and its size
    // returned.
    std::vector<std::uint8_t> buffer(broken.size() + 16);
    EXPECT_EQ(v4l2::trim_jpeg_into(broken, buffer), broken.size());
    EXPECT_TRUE(std::equal(broken.begin(), broken.end(), buffer.begin()));
}

TEST(V4l2Decode, TrimNeverWritesPastTheBuffer) {
    // trim_jpeg_into returns the number of bytes written, or nothing when the result would not
    // fit. plain has nothing to strip, so it needs its full size.
    const auto plain = cjpeg(64, 48, 3, "-sample 2x2");
    auto broken = plain;
    broken.insert(broken.begin() + 2, {0xFF, 0xE1, 0x00, 0x01});
    const struct {
        const char* what;
        std::vector<std::uint8_t> file;
        std::size_t room;
        std::optional<std::size_t> written;
    } cases[] = {
        {"fits trimmed", plain, plain.size(), plain.size()},
        {"one byte short", plain, plain.size() - 1, std::nullopt},
        {"unwalkable, fits whole", broken, broken.size(), broken.size()},
        {"unwalkable, one byte short", broken, broken.size() - 1, std::nullopt},
        {"empty buffer", plain, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The buffer sits at the end of its allocation, so that ASan sees any write past it.
        auto buffer = std::make_unique<std::uint8_t[]>(c.room);
        // The span covers exactly room bytes of the allocation.
        EXPECT_EQ(v4l2::trim_jpeg_into(c.file, {buffer.get(), c.room}), c.written) << c.what;
    }
}

TEST(V4l2Failures, CountedFailuresDisableTheDecoder) {
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    // Every decode now times out. The ImageDecoder falls back to the CPU each time, so all nine
    // images still match the reference.
    fake.knobs().never_answers = true;
    const auto jpeg = cjpeg(64, 48, 3, "-sample 2x2");
    const Reference ref = software_decode(jpeg);
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    ImageDecoder decoder(nullptr, make_v4l2_slot());
    for (int i = 0; i < 9; ++i) {
        auto t = Tensor<std::uint8_t>::image(64, 48, PixelFormat::Nv12, TensorMemory::Dma);
        tensor::TensorDyn dyn(std::move(*t));
        auto info = decoder.decode_image(jpeg, dyn);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(differing_rows(ref, *dyn.get<std::uint8_t>(), *info), 0u) << "image " << i;
    }
    const auto said = messages(*capture);
    // Eight timeouts are logged, not nine: the eighth consecutive failure disables the V4L2
    // decoder and closes the node, so the ninth image never reaches the device.
    EXPECT_EQ(count_of(said, "v4l2 jpeg decode fell back to cpu: CAPTURE decode timeout"), 8u);
    EXPECT_EQ(count_of(said, "v4l2 jpeg decoder disabled after 8 consecutive failures"), 1u);
    EXPECT_EQ(fake.log().back(), "close video10");
}

TEST(V4l2Failures, OnlyConsecutiveCountedFailuresCount) {
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    const auto jpeg = cjpeg(64, 48, 3, "-sample 2x2");
    const ImageInfo like = software_decode(jpeg).info;
    v4l2::V4l2JpegDecoder decoder;
    // Runs n decodes, each of which must fall back with the given reason.
    auto fall_back = [&](int n, const std::string& why) {
        for (int i = 0; i < n; ++i) {
            auto run = hw_decode(decoder, jpeg, TensorMemory::Dma, like);
            ASSERT_EQ(run.outcome->kind, HwDecodeOutcome::Kind::FellBack);
            EXPECT_EQ(run.outcome->reason, why);
        }
    };
    fake.knobs().never_answers = true;
    // Seven timeouts stay one below the eight that disable the decoder. The success that follows
    // resets the counter.
    fall_back(7, "CAPTURE decode timeout");
    fake.knobs().never_answers = false;
    ASSERT_EQ(hw_decode(decoder, jpeg, TensorMemory::Dma, like).outcome->kind,
              HwDecodeOutcome::Kind::Decoded);
    fake.knobs().never_answers = true;
    fall_back(7, "CAPTURE decode timeout");
    // Only the seven timeouts since the last success are counted.
    EXPECT_EQ(decoder.failures(), 7u);
    fake.knobs().never_answers = false;
    fake.knobs().limited_range = true;
    // Colorimetry refusals fall back without touching the counter: twenty of them neither add to
    // it nor reset it, and they do not disable the decoder.
    fall_back(20, "capture colorimetry (cs=1, enc=1, quant=2) not BT.601 full-range");
    EXPECT_EQ(decoder.failures(), 7u);
    fake.knobs().limited_range = false;
    EXPECT_EQ(hw_decode(decoder, jpeg, TensorMemory::Dma, like).outcome->kind,
              HwDecodeOutcome::Kind::Decoded);
    // A successful decode brings the counter back to zero.
    EXPECT_EQ(decoder.failures(), 0u);
}

TEST(V4l2Failures, DriverAnswersThatAreRefused) {
    const auto small = cjpeg(64, 48, 3, "-sample 2x2");
    const auto big = cjpeg(1920, 1088, 3, "-sample 2x2");
    struct Case {
        const char* what;
        fakes::V4l2Knobs knobs;
        const std::vector<std::uint8_t>* file;
        TensorMemory memory;
        std::string reason;
        bool counted;
    };
    // The OUTPUT buffer is made 4096 bytes, far below the 1920×1088 JPEG.
    fakes::V4l2Knobs short_output;
    short_output.output_buffer_bytes = 4096;
    fakes::V4l2Knobs small_sizeimage;
    // With sizeimage at 1 MiB the scratch is 2097152 bytes. A 4:2:0 layout at 1920×1088 with 1920
    // bytes a line needs 1920·1088·3/2 = 3133440 bytes, which exceeds it.
    small_sizeimage.capture_sizeimage = 1 << 20;
    fakes::V4l2Knobs two_planes;
    two_planes.two_planes = true;
    const Case cases[] = {
        {"short OUTPUT buffer", short_output, &big, TensorMemory::Dma,
         "JPEG (" + std::to_string(big.size()) + " bytes) exceeds OUTPUT buffer (4096 bytes)", true},
        {"sizeimage below the layout", small_sizeimage, &big, TensorMemory::Mem,
         "capture layout 1920x1088 (bytesperline 1920) exceeds scratch (2097152 bytes)", true},
        {"two planes insisted", two_planes, &small, TensorMemory::Mem,
         "driver insists on a 2-plane CAPTURE; single-plane DMABUF required", false},
    };
    for (const Case& c : cases) {
        EnvGuard env;
        fakes::FakeDma dma;
        FakeV4l2 fake(decoder_only());
        fake.knobs() = c.knobs;
        v4l2::V4l2JpegDecoder decoder;
        auto run = hw_decode(decoder, *c.file, c.memory, software_decode(*c.file).info);
        ASSERT_TRUE(run.outcome.has_value()) << c.what;
        EXPECT_EQ(run.outcome->kind, HwDecodeOutcome::Kind::FellBack) << c.what;
        EXPECT_EQ(run.outcome->reason, c.reason) << c.what;
        // The two size refusals count toward disabling, but a driver that insists on two CAPTURE
        // planes does not.
        EXPECT_EQ(decoder.failures(), c.counted ? 1u : 0u) << c.what;
    }
}

TEST(V4l2Decode, FourFourFourAskedAsNv12) {
    const auto jpeg = cjpeg(64, 48, 3, "-sample 1x1");
    ImageInfo like = software_decode(jpeg).info;
    // A 4:4:4 JPEG is asked for as NV12. The driver either converts it to 4:2:0 in hardware, or,
    // when only YUV3 is offered, the decode falls back because YUV3 would need an NV24
    // destination. Neither case is counted.
    like.format = PixelFormat::Nv12;
    const struct {
        bool yuv3_only;
        HwDecodeOutcome::Kind kind;
        const char* said;  // the negotiation's debug message
        std::string reason;
    } cases[] = {
        {false, HwDecodeOutcome::Kind::Decoded,
         "v4l2: negotiated 4:4:4 CAPTURE from YUV3 to NV12 (hardware 4:4:4→4:2:0)", ""},
        {true, HwDecodeOutcome::Kind::FellBack,
         "v4l2: driver kept YUV3 for 4:4:4 JPEG — will deinterleave to NV24",
         "4:4:4 YUV3 capture but output format is Nv12 (expected Nv24)"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        fakes::FakeDma dma;
        FakeV4l2 fake(decoder_only());
        fake.knobs().yuv3_only = c.yuv3_only;
        auto capture = std::make_shared<log::CaptureLayer>();
        log::ScopedLayers scoped({capture});
        v4l2::V4l2JpegDecoder decoder;
        auto run = hw_decode(decoder, jpeg, TensorMemory::Dma, like);
        EXPECT_EQ(run.outcome->kind, c.kind) << c.yuv3_only;
        EXPECT_EQ(run.outcome->reason, c.reason) << c.yuv3_only;
        EXPECT_TRUE(contains(messages(*capture), c.said)) << c.said;
        EXPECT_EQ(decoder.failures(), 0u);
    }
}

TEST(V4l2Failures, FailedRebuildLeavesTheDeviceUsable) {
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    v4l2::V4l2JpegDecoder decoder;
    const auto hd = cjpeg(1280, 720, 3, "-sample 2x2");
    const auto full_hd = cjpeg(1920, 1080, 3, "-sample 2x2");
    const ImageInfo full_hd_like = software_decode(full_hd).info;
    ASSERT_EQ(hw_decode(decoder, hd, TensorMemory::Dma, software_decode(hd).info).outcome->kind,
              HwDecodeOutcome::Kind::Decoded);
    // The fake now reports the previous 1280x720 CAPTURE geometry for a 1920x1080 image, so the
    // rebuild is refused with that reason.
    fake.knobs().stale_geometry = true;
    auto stale = hw_decode(decoder, full_hd, TensorMemory::Dma, full_hd_like);
    EXPECT_EQ(stale.outcome->reason, "stale CAPTURE geometry 1280x720 for 1920x1080 image");
    fake.knobs().stale_geometry = false;
    const std::size_t mark = fake.log().size();
    // With the fake honest again, the same decoder must decode the same image. No log line after
    // the mark may contain "->".
    auto good = hw_decode(decoder, full_hd, TensorMemory::Dma, full_hd_like);
    EXPECT_EQ(good.outcome->kind, HwDecodeOutcome::Kind::Decoded) << good.outcome->reason;
    for (const auto& line : after(fake, mark)) EXPECT_EQ(line.find("->"), std::string::npos) << line;
}

TEST(V4l2Decode, ScratchGrowsOnlyForLargerRequests) {
    EnvGuard env;
    fakes::FakeDma dma;
    FakeV4l2 fake(decoder_only());
    v4l2::V4l2JpegDecoder decoder;
    // Each step a new image size, so that CAPTURE is negotiated again.
    const struct {
        std::uint32_t sizeimage;
        const char* allocated;  // the allocation message, or null when the scratch is kept
    } steps[] = {{1048576, "v4l2: capture scratch dmabuf allocated (2097152 bytes)"},
                 {2097152, nullptr},
                 {2621440, "v4l2: capture scratch dmabuf allocated (3932160 bytes)"},
                 {3932160, nullptr}};
    for (const auto& step : steps) {
        auto capture = std::make_shared<log::CaptureLayer>();
        log::ScopedLayers scoped({capture});
        fake.knobs().capture_sizeimage = step.sizeimage;
        // &step - steps is the step's index 0 to 3, so the widths 48, 64, 80 and 96 force a new
        // CAPTURE negotiation at each step.
        const auto jpeg = cjpeg(48 + 16 * (&step - steps), 48, 3, "-sample 2x2");
        auto run = hw_decode(decoder, jpeg, TensorMemory::Mem, software_decode(jpeg).info);
        ASSERT_EQ(run.outcome->kind, HwDecodeOutcome::Kind::Decoded) << run.outcome->reason;
        const auto said = messages(*capture);
        const bool allocated = std::any_of(said.begin(), said.end(), [](const std::string& m) {
            return m.starts_with("v4l2: capture scratch dmabuf allocated");
        });
        // The scratch grows only when sizeimage exceeds its current size. 1048576 allocates
        // 2097152 bytes, and 2097152 then fits. 2621440 grows it to 3932160, which then fits
        // 3932160.
        EXPECT_EQ(allocated, step.allocated != nullptr) << step.sizeimage;
        if (step.allocated) {
            EXPECT_TRUE(contains(said, step.allocated)) << step.sizeimage;
        }
    }
}

TEST(V4l2Failures, WithoutDmaHeapsOnlyDmaDestinationsReachTheDevice) {
    EnvGuard env;
    // With neither the CMA heap nor the system heap available, no DMA scratch can be allocated.
    fakes::FakeDma dma({.cma_heap = false, .system_heap = false});
    FakeV4l2 fake(decoder_only());
    v4l2::V4l2JpegDecoder decoder;
    const auto jpeg = cjpeg(64, 48, 3, "-sample 2x2");
    const ImageInfo like = software_decode(jpeg).info;
    const std::string why = "hardware decode requires DMA buffers (dma_heap unavailable)";
    EXPECT_EQ(hw_decode(decoder, jpeg, TensorMemory::Mem, like).outcome->reason, why);
    // The mark is taken after the first decode, which includes discovery. The ten heap-memory
    // decodes after it are refused before any ioctl, so the log does not grow, and the refusals
    // are not counted.
    const std::size_t mark = fake.log().size();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(hw_decode(decoder, jpeg, TensorMemory::Mem, like).outcome->reason, why);
    EXPECT_EQ(fake.log().size(), mark);
    EXPECT_EQ(decoder.failures(), 0u);
}

}  // namespace
}  // namespace velmora::codec
