// Mask tiles against a numpy model of the tile arithmetic (tests/scripts/masks.py).

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "test_util.hpp"
#include "velmora/image/detail/masks.hpp"

namespace velmora::image::test {
namespace {

// Reinterprets a fixture file's bytes as an array of T. The count is rounded down, so trailing
// bytes that do not fill a whole T are dropped: a 10-byte file read as float gives 2 elements and
// ignores the last 2 bytes.
template <class T>
std::vector<T> read_as(const std::string& path) {
    auto bytes = read_file(path);
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Expected size and box of one tile, from one manifest row. The tile's pixels are not here: check
// reads them from the concatenated tiles_<path>.bin blob, in manifest order.
struct ExpectedTile {
    std::uint64_t w, h;
    MaskBox bbox;
};

// All fixture state is static. SetUpTestSuite fills it once per suite, and every test in the suite
// reads the same values.
class Masks : public ::testing::Test {
protected:
    // Runs the fixture script and loads its manifest. A row tagged setup carries the dimensions,
    // zero points, scale and letterbox. Every other row is one expected tile, filed under the path
    // name in column 1, with width, height and box in columns 3 to 8.
    static void SetUpTestSuite() {
        dir_ = run_fixture_script("tests/scripts/masks.py");
        // An empty directory stops setup here, before any file under it is read.
        ASSERT_FALSE(dir_.empty());
        for (const auto& m : read_manifest(dir_)) {
            if (m[0] == "setup") {
                ph_ = std::stoul(m[1]);
                pw_ = std::stoul(m[2]);
                c_ = std::stoul(m[3]);
                width_ = std::stoul(m[4]);
                height_ = std::stoul(m[5]);
                n_ = std::stoul(m[6]);
                pzp_ = std::stoi(m[7]);
                czp_ = std::stoi(m[8]);
                scale_ = std::strtof(m[9].c_str(), nullptr);
                // Columns 10 to 13 become the letterbox. fill_common treats entries 0 and 1 as the
                // near corner and entries 2 and 3 as the far corner.
                for (int k = 0; k < 4; ++k) letterbox_[k] = std::strtof(m[10 + k].c_str(), nullptr);
            } else {
                ExpectedTile t{std::stoul(m[3]), std::stoul(m[4]),
                               MaskBox{std::strtof(m[5].c_str(), nullptr), std::strtof(m[6].c_str(), nullptr),
                                       std::strtof(m[7].c_str(), nullptr), std::strtof(m[8].c_str(), nullptr)}};
                // Tiles are appended in manifest order, and check pairs them with the kernel's
                // output by index. The script must therefore list each path's tiles in the order
                // the kernel returns them.
                expected_[m[1]].push_back(t);
            }
        }
        // boxes_ is static and filled by push_back, so it is emptied first to keep a second setup
        // from doubling it.
        boxes_.clear();
        auto raw = read_as<float>(dir_ + "/boxes.bin");
        // Each box takes four consecutive floats. The i + 3 bound drops a trailing partial group,
        // so 10 floats give 2 boxes.
        for (std::size_t i = 0; i + 3 < raw.size(); i += 4) boxes_.push_back({raw[i], raw[i + 1], raw[i + 2], raw[i + 3]});
    }

    // Fills the fields that both context types share. The letterbox extents are clamped to at
    // least 2^-23, so an empty or inverted letterbox gives a tiny positive extent instead of zero
    // or a negative one: x0 = x1 = 0.5 yields lw = 2^-23. row_stride is the element count of one
    // NHWC prototype row, pw_ * c_; for example, 160 * 32 = 5120.
    template <class Ctx>
    static void fill_common(Ctx& ctx) {
        ctx.num_protos = c_;
        ctx.lx = letterbox_[0];
        ctx.ly = letterbox_[1];
        ctx.lw = std::fmax(letterbox_[2] - letterbox_[0], 0x1p-23f);
        ctx.lh = std::fmax(letterbox_[3] - letterbox_[1], 0x1p-23f);
        ctx.width = width_;
        ctx.height = height_;
        ctx.proto_w = pw_;
        ctx.proto_h = ph_;
        ctx.row_stride = pw_ * c_;
    }

    // Compares tiles with the reference for one path. The blob holds every tile's bytes back to
    // back, so a running offset advances by w * h per tile: tiles of 3x2 and 4x4 occupy bytes 0 to
    // 5 and 6 to 21. Size mismatches are fatal because the byte slice is sized from the expected
    // dimensions. A wrong box alone is reported, and the walk goes on.
    static void check(const std::vector<MaskTile>& tiles, const std::string& path) {
        auto blob = read_file(dir_ + "/tiles_" + path + ".bin");
        const auto& exp = expected_.at(path);
        ASSERT_EQ(tiles.size(), exp.size());
        std::size_t off = 0;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            SCOPED_TRACE(path + " tile " + std::to_string(i));
            ASSERT_EQ(tiles[i].bbox_w, exp[i].w);
            ASSERT_EQ(tiles[i].bbox_h, exp[i].h);
            EXPECT_EQ(tiles[i].bbox, exp[i].bbox);
            std::vector<std::uint8_t> want(blob.begin() + static_cast<std::ptrdiff_t>(off),
                                           blob.begin() + static_cast<std::ptrdiff_t>(off + exp[i].w * exp[i].h));
            off += exp[i].w * exp[i].h;
            ASSERT_EQ(tiles[i].tile, want);
        }
    }

    static std::string dir_;
    static std::uint64_t ph_, pw_, c_, n_;
    static std::uint32_t width_, height_;
    static std::int32_t pzp_, czp_;
    static float scale_;
    static float letterbox_[4];
    static std::map<std::string, std::vector<ExpectedTile>> expected_;
    static std::vector<MaskBox> boxes_;
};
std::string Masks::dir_;
std::uint64_t Masks::ph_, Masks::pw_, Masks::c_, Masks::n_;
std::uint32_t Masks::width_, Masks::height_;
std::int32_t Masks::pzp_, Masks::czp_;
float Masks::scale_;
float Masks::letterbox_[4];
std::map<std::string, std::vector<ExpectedTile>> Masks::expected_;
std::vector<MaskBox> Masks::boxes_;

// Eight runs (two layouts, one or eight threads, dot-product kernel forced off or not) must all
// match the one int reference. The result may therefore not depend on layout, parallelism or
// kernel choice.
TEST_F(Masks, IntegerTilesEqualReferenceInEveryLayoutThreadCountAndPath) {
    auto nhwc = read_as<std::int8_t>(dir_ + "/protos_i8_nhwc.bin");
    auto nchw = read_as<std::int8_t>(dir_ + "/protos_i8_nchw.bin");
    auto coefs = read_as<std::int8_t>(dir_ + "/coefs_i8.bin");
    // The sums come from the NHWC copy only and are passed unchanged to the NCHW runs as well.
    auto sums = detail::proto_channel_sums(nhwc, c_, ph_ * pw_);
    for (bool use_nchw : {false, true}) {
        for (int threads : {1, 8}) {
            for (bool dot_off : {false, true}) {
                SCOPED_TRACE(testing::Message() << "nchw=" << use_nchw << " threads=" << threads << " dotoff=" << dot_off);
                // The override is set before has_dotprod is read below, so ctx.has_dotprod
                // reflects it.
                detail::force_dotprod_off_for_tests(dot_off);
                detail::ScaledTileContext<std::int8_t> ctx;
                fill_common(ctx);
                ctx.coefficients = coefs;
                ctx.proto_zero_point = pzp_;
                ctx.coef_zero_point = czp_;
                ctx.nchw = use_nchw;
                ctx.has_dotprod = detail::has_dotprod();
                ctx.protos = use_nchw ? std::span<const std::int8_t>(nchw) : std::span<const std::int8_t>(nhwc);
                ctx.proto_sums = sums;
                ctx.plane = ph_ * pw_;
                // The arena caps the workers run_scaled can use at 1 or 8.
                tbb::task_arena arena(threads);
                std::expected<std::vector<MaskTile>, ImageError> tiles;
                arena.execute([&] { tiles = detail::run_scaled(ctx, boxes_); });
                ASSERT_TRUE(tiles);
                check(*tiles, "int");
            }
        }
    }
    // Clears the override so it does not carry into later tests.
    detail::force_dotprod_off_for_tests(false);
}

// One context runs twice. The first run uses f32 prototypes and is checked against the f32
// reference. The second switches to int8 prototypes with a zero point and accumulator scale, keeps
// the f32 coefficients, and is checked against f32i8.
TEST_F(Masks, FloatTilesEqualReference) {
    auto protos = read_as<float>(dir_ + "/protos_f32.bin");
    auto protos_i8 = read_as<std::int8_t>(dir_ + "/protos_i8_nhwc.bin");
    auto coefs = read_as<float>(dir_ + "/coefs_f32.bin");
    for (int threads : {1, 8}) {
        detail::FallbackTileContext ctx;
        fill_common(ctx);
        ctx.coefficients = coefs;
        ctx.kind = detail::ProtoKind::F32;
        ctx.protos = protos.data();
        tbb::task_arena arena(threads);
        std::expected<std::vector<MaskTile>, ImageError> tiles;
        arena.execute([&] { tiles = detail::run_fallback(ctx, boxes_); });
        ASSERT_TRUE(tiles);
        check(*tiles, "f32");

        ctx.kind = detail::ProtoKind::I8;
        ctx.protos = protos_i8.data();
        ctx.zero_point = static_cast<float>(pzp_);
        ctx.acc_scale = scale_;
        arena.execute([&] { tiles = detail::run_fallback(ctx, boxes_); });
        ASSERT_TRUE(tiles);
        check(*tiles, "f32i8");
    }
}

// Four prototypes on a 1x1 grid and a 4x4 output, so a full-image box gives a 16-byte tile. Each
// scale that is zero, negative zero, negative, NaN or infinite must be refused, with its value
// shown in the message.
TEST(MaskKernels, AccScaleMustBeFinitePositive) {
    std::vector<float> coefs(4, 1.0f), protos(4, 1.0f);
    detail::FallbackTileContext ctx;
    ctx.coefficients = coefs;
    ctx.num_protos = 4;
    ctx.width = 4;
    ctx.height = 4;
    ctx.proto_w = 1;
    ctx.proto_h = 1;
    ctx.row_stride = 4;
    ctx.protos = protos.data();
    struct Case {
        float scale;
        const char* shown;
    };
    for (auto c : {Case{0.0f, "0"}, Case{-0.0f, "-0"}, Case{-1.5f, "-1.5"},
                   Case{std::numeric_limits<float>::quiet_NaN(), "NaN"}, Case{INFINITY, "inf"}}) {
        ctx.acc_scale = c.scale;
        auto r = detail::fallback_tile_kernel(ctx, 0, MaskBox{0, 0, 1, 1});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().payload(),
                  std::string("acc_scale must be finite and positive for sign-threshold optimization (got ") + c.shown + ")");
    }
    ctx.acc_scale = 0x1p-140f;  // a positive subnormal passes
    auto ok = detail::fallback_tile_kernel(ctx, 0, MaskBox{0, 0, 1, 1});
    ASSERT_TRUE(ok);
    // All coefficients and prototypes are 1, so every accumulator is positive and each of the 16
    // pixels is 255.
    EXPECT_EQ(ok->tile, std::vector<std::uint8_t>(16, 255));

    // No prototypes: every accumulator is 0, so the whole tile is 0.
    ctx.num_protos = 0;
    // row_stride follows num_protos: proto_w * 0 = 0.
    ctx.row_stride = 0;
    ctx.acc_scale = 1.0f;
    auto empty = detail::fallback_tile_kernel(ctx, 0, MaskBox{0, 0, 1, 1});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->tile, std::vector<std::uint8_t>(16, 0));
}

}  // namespace
}  // namespace velmora::image::test
