/*
 * Checks the binding against a fake G2D library chosen by variant name, asserting on the calls and
 * surface bytes the fake records. Covered are version parsing and the layout choice it drives,
 * field offsets in the 80-byte record, and the 32-bit check for the legacy record. Also covered
 * are clear-colour handling, the order of capability calls, errno propagation, missing entry
 * points that are and are not tolerated, and closing the handle on release. Each context is
 * created by soname, so the fake is set up first.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "fake_g2d_control.hpp"
#include "velmora/g2d/g2d.hpp"

namespace velmora::g2d {
namespace {

using fakes::FakeG2d;
using fakes::field;

// right, width and stride all equal w and bottom and height equal h, with left and top left at 0,
// so the rectangle covers the whole image.
G2DSurface rgba_surface(std::vector<std::uint8_t>& buf, int w, int h) {
    G2DSurface s;
    s.format = 1;
    s.planes[0] = reinterpret_cast<std::uintptr_t>(buf.data());
    s.right = s.width = s.stride = w;
    s.bottom = s.height = h;
    return s;
}

TEST(G2dVersion, TextsGiveVersionAndTheLayoutTheFakeSees) {
    struct Case {
        const char* text;
        Version want;
        bool current;
    };
    // Unparsable fields keep defaults: "$VERSION$6.x.11:5" keeps minor 4, giving 6.4.11 build 5,
    // which is legacy since 5 < 1049711; "$VERSION" lacks the closing '$' and gives all defaults;
    // "+-6" is rejected, so major stays 6.
    const Case cases[] = {
        {"$VERSION$6.4.11:1049711", {6, 4, 11, 1049711}, true},
        {"$VERSION$6.4.11:1049710", {6, 4, 11, 1049710}, false},
        {"$VERSION$6.4.12:1", {6, 4, 12, 1}, true},
        {"$VERSION$6.5.0:0", {6, 5, 0, 0}, true},
        {"$VERSION$6.4.3:1049711", {6, 4, 3, 1049711}, false},
        {"$VERSION$5.99.99:99999999", {5, 99, 99, 99999999}, false},
        {"$VERSION$6.4", {6, 4, 11, 1049711}, true},
        {"$VERSION$6.x.11:5", {6, 4, 11, 5}, false},
        {"$VERSION$", {6, 4, 11, 1049711}, true},
        {"$VERSION", {6, 4, 11, 1049711}, true},
        {"6.4.11:1049711", {6, 4, 11, 1049711}, true},
        {"$VERSION$+7.0.0:3", {7, 0, 0, 3}, true},
        {"$VERSION$-1.0.0:0", {-1, 0, 0, 0}, false},
        {"$VERSION$6.4.11:12345678901234567890", {6, 4, 11, 1049711}, true},
        {"$VERSION$+-6.4.11:1", {6, 4, 11, 1}, false},
        {"$VERSION$6.4.11.9:1049711:extra", {6, 4, 11, 1049711}, true},
    };
    FakeG2d fake(FAKE_G2D_DIR, "full");
    ASSERT_TRUE(fake.loaded());
    // Below 4 GiB so that both layouts can carry the addresses.
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    std::vector<std::uint8_t> a(64, 7), b(64, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh fake state and a new context for each case, so the version read at creation
        // comes from this case's text.
        fake.reset();
        fake.set_version(c.text, !c.current);
        auto ctx = G2DContext::create("libg2d.so.2");
        ASSERT_TRUE(ctx) << ctx.error().debug();
        EXPECT_EQ(ctx->version(), c.want);
        EXPECT_EQ(uses_current_layout(ctx->version()), c.current);
        // Low addresses fit both layouts; the bytes show which one the binding sent.
        auto src = rgba_surface(a, 4, 4), dst = rgba_surface(b, 4, 4);
        src.planes[0] = reinterpret_cast<std::uintptr_t>(low);
        // The destination is 2048 bytes into the same low page, so both plane addresses fit in 32
        // bits.
        dst.planes[0] = src.planes[0] + 2048;
        ASSERT_TRUE(ctx->blit(src, dst));
        auto bytes = fake.surface("g2d_blit", 0);
        // The record size tells the layouts apart: 80 bytes for the current one and 60 for the
        // legacy one.
        ASSERT_EQ(bytes.size(), c.current ? 80u : 60u);
        // Plane 0 is 8 bytes at offset 8 in the current record, after format and pad0, and 4 bytes
        // at offset 4 in the legacy record, which keeps only the low 32 bits.
        EXPECT_EQ(static_cast<std::uint64_t>(field(bytes, c.current ? 8 : 4, c.current ? 8 : 4)),
                  src.planes[0] & (c.current ? ~0ull : 0xFFFFFFFFull));
    }
    munmap(low, 4096);
    EXPECT_EQ(Version{}.debug(), "Version { major: 6, minor: 4, patch: 11, num: 1049711 }");
}

TEST(G2dVersion, CurrentLayoutPutsThePlanesAt8_16_24) {
    FakeG2d fake(FAKE_G2D_DIR, "full");
    auto ctx = G2DContext::create("libg2d.so.2");
    ASSERT_TRUE(ctx);
    std::vector<std::uint8_t> a(64), b(64);
    auto src = rgba_surface(a, 4, 4), dst = rgba_surface(b, 4, 4);
    src.planes[1] = 0x1111;
    src.planes[2] = 0x2222;
    src.rot = 5;
    ASSERT_TRUE(ctx->blit(src, dst));
    auto s = fake.surface("g2d_blit", 0);
    EXPECT_EQ(field(s, 0, 4), 1);
    EXPECT_EQ(static_cast<std::uint64_t>(field(s, 8, 8)), src.planes[0]);
    EXPECT_EQ(field(s, 16, 8), 0x1111);
    EXPECT_EQ(field(s, 24, 8), 0x2222);
    // Offsets follow the 80-byte layout: left 32, top 36, right 40 (4 here), then eight 4-byte
    // fields ending in rot at 72.
    EXPECT_EQ(field(s, 40, 4), 4);
    EXPECT_EQ(field(s, 72, 4), 5);
}

TEST(G2dLegacy, AddressAbove4GiBFailsBeforeTheCall) {
    FakeG2d fake(FAKE_G2D_DIR, "full");
    fake.set_version("$VERSION$6.4.11:1049710", true);
    auto ctx = G2DContext::create("libg2d.so.2");
    ASSERT_TRUE(ctx);
    G2DSurface s;
    // 16 bytes past 4 GiB, so fits_32 fails, and the legacy version makes both blit and clear
    // apply that check.
    s.planes[0] = (1ull << 32) + 16;
    EXPECT_EQ(ctx->blit(s, s).error().debug(), "IoError(EOVERFLOW)");
    EXPECT_EQ(ctx->clear(s, 0x11223344u).error().debug(), "IoError(EOVERFLOW)");
    // The overflow is reported before either entry point runs.
    EXPECT_EQ(fake.count("g2d_blit") + fake.count("g2d_clear"), 0u);
}

TEST(G2dClear, ColourFieldResetOnlyAfterSuccess) {
    FakeG2d fake(FAKE_G2D_DIR, "full");
    auto ctx = G2DContext::create("libg2d.so.2");
    ASSERT_TRUE(ctx);
    std::vector<std::uint8_t> buf(16 * 4);
    auto s = rgba_surface(buf, 4, 4);
    ASSERT_TRUE(ctx->clear(s, 0x80302010u));
    EXPECT_EQ(s.clrcolor, 0);
    // The fake saw the colour at offset 68, the clear-colour field, while the caller's copy now
    // reads 0.
    EXPECT_EQ(field(fake.surface("g2d_clear"), 68, 4), static_cast<std::int32_t>(0x80302010u));
    // Colour 0x80302010 lands as bytes 10 20 30 80: the low byte, R, comes first in memory.
    EXPECT_EQ((std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4)), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x80}));
    fake.fail("g2d_clear", EIO);
    EXPECT_EQ(ctx->clear(s, 0x01020304u).error().debug(), "IoError(EIO)");
    EXPECT_EQ(s.clrcolor, 0x01020304);
}

TEST(G2dCalls, ColourSpaceSequencesAndErrno) {
    FakeG2d fake(FAKE_G2D_DIR, "full");
    auto ctx = G2DContext::create("libg2d.so.2");
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(ctx->set_colorspace_bt709());
    ASSERT_TRUE(ctx->set_colorspace_bt601());
    // BT.709 gives disable 5, 7 and 8, then enable 6; BT.601 gives enable 5, then disable 6.
    EXPECT_EQ(fake.names(), (std::vector<std::string>{"g2d_open", "g2d_disable 5", "g2d_disable 7", "g2d_disable 8",
                                                      "g2d_enable 6", "g2d_enable 5", "g2d_disable 6"}));
    fake.fail("g2d_disable", EPERM);
    // With g2d_disable failing, set_colorspace_bt709 returns at its first toggle, carrying the
    // fake's errno.
    EXPECT_EQ(ctx->set_colorspace_bt709().error(), G2DError::io(EPERM));
    fake.fail("g2d_finish", EBUSY);
    EXPECT_EQ(ctx->finish().error().debug(), "IoError(EBUSY)");
    fake.fail("g2d_open", ENODEV);
    // A failing g2d_open becomes IoError with the errno it left.
    EXPECT_EQ(G2DContext::create("libg2d.so.2").error().debug(), "IoError(ENODEV)");
}

TEST(G2dOpen, LibraryVariantsAndMissingEntryPoints) {
    {
        FakeG2d fake(FAKE_G2D_DIR, "nocopy");
        auto ctx = G2DContext::create("libg2d.so.2");
        // Only entry points the binding calls are required, so this variant still opens and finish
        // works.
        ASSERT_TRUE(ctx) << ctx.error().debug();
        EXPECT_TRUE(ctx->finish());
    }
    {
        FakeG2d fake(FAKE_G2D_DIR, "noversion");
        auto ctx = G2DContext::create("libg2d.so.2");
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->version(), Version{});
    }
    {
        FakeG2d fake(FAKE_G2D_DIR, "nofinish");
        auto ctx = G2DContext::create("libg2d.so.2");
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error().kind(), G2DError::Kind::LibraryError);
        EXPECT_TRUE(ctx.error().debug().starts_with("LibraryError(\"Expected function, got error. "));
        EXPECT_NE(ctx.error().debug().find("g2d_finish"), std::string::npos);
        // missing_called_entry runs before g2d_open, so the fake saw no call at all.
        EXPECT_EQ(fake.calls().size(), 0u) << "no handle opened";
    }
    // With every fake out of scope the library no longer loads, and the dlopen text becomes the
    // LibraryError.
    auto none = G2DContext::create("libg2d.so.2");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().debug().starts_with("LibraryError(\"libg2d.so.2: cannot open shared object file"));
    EXPECT_EQ(G2DError::invalid_format("BGRA").debug(), "InvalidFormat(\"BGRA\")");
    EXPECT_EQ(G2DError::library(std::nullopt).debug(), "LibraryError(None)");
}

TEST(G2dOpen, ReleasingTheContextClosesTheHandle) {
    FakeG2d fake(FAKE_G2D_DIR, "full");
    { auto ctx = G2DContext::create("libg2d.so.2"); ASSERT_TRUE(ctx); }
    // Leaving the scope destroyed the context, which called g2d_close after the g2d_open made by
    // create.
    EXPECT_EQ(fake.names(), (std::vector<std::string>{"g2d_open", "g2d_close"}));
}

}  // namespace
}  // namespace velmora::g2d
