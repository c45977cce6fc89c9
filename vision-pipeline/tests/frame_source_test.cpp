/*
 * Exercises the image-folder frame source and its cancellation wrapper on real files written by a
 * Python helper. open lists and sorts every supported image under the folder, probes their sizes
 * into a BoundedExtent and applies the pixel limit. create_readers must follow open, and its
 * readers all pull from one shared cursor that rewind resets for another pass. Further tests cover
 * how the pixel limit is resolved, images whose names collide on the file stem, truncated
 * pictures, and the stop flag of CancelAwareSource.
 */
#include "velmora/vision-pipeline/orchestrator/frame_source.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

/// Writes images with Pillow: each entry "relative/path WIDTH HEIGHT".
void write_images(const fs::path& dir, const std::vector<std::string>& entries) {
    // The Python script takes a root and "rel w h" entries, creates parent folders, and saves a
    // solid RGB picture. The fill colour is derived from the size, and the format is chosen from
    // the extension, so only .jpg, .jpeg, .png and .bmp can be written.
    std::string script =
        "import sys, os\nfrom PIL import Image\nroot = sys.argv[1]\n"
        "for entry in sys.argv[2:]:\n"
        "    rel, w, h = entry.split(' ')\n"
        "    p = os.path.join(root, rel)\n"
        "    os.makedirs(os.path.dirname(p), exist_ok=True)\n"
        "    img = Image.new('RGB', (int(w), int(h)), (int(w) % 256, int(h) % 256, 77))\n"
        "    fmt = {'.jpg': 'JPEG', '.jpeg': 'JPEG', '.png': 'PNG', '.bmp': 'BMP'}[os.path.splitext(p)[1].lower()]\n"
        "    img.save(p, fmt)\n";
    const fs::path script_path = dir / ".make_images.py";
    testing::write_file(script_path, script);
    std::string cmd = "/usr/bin/python3 " + testing::shell_quote(script_path.string()) + " " +
                      testing::shell_quote(dir.string());
    for (const auto& s : entries) cmd += " " + testing::shell_quote(s);
    int status = -1;
    // Relies on /usr/bin/python3 with Pillow being present; a nonzero status fails the calling
    // test.
    testing::run_command(cmd, &status);
    ASSERT_EQ(status, 0) << cmd;
    // The helper script is deleted so it isn't counted as a file in the folder being tested.
    fs::remove(script_path);
}

tensor::TensorDyn decode_target() {
    // One flat U8 buffer of 3·2048·2048 bytes that every read in these tests decodes into.
    return *tensor::TensorDyn::create({3 * 2048 * 2048}, tensor::ElementType::U8, tensor::TensorMemory::Mem);
}

TEST(ImageFolderSource, OpensSortedAndSizedFromProbes) {
    TempDir dir;
    write_images(dir.path(), {"b.png 1920 1080", "a.JPG 640 480", "sub/c.jpeg 700 1200", "d.bmp 4000 4000"});
    // A corrupt file with a supported extension is still listed; only its size probe fails.
    testing::write_file(dir / "e.jpg", "not a jpeg at all");  // corrupt: listed, gives no size
    testing::write_file(dir / "notes.txt", "x");

    ImageFolderSource source(dir.path());
    // Nothing is listed before open.
    EXPECT_TRUE(source.images().empty());
    auto extent = source.open();
    ASSERT_TRUE(extent.has_value()) << extent.error().display();
    ASSERT_TRUE(extent->has_value());
    // BMP files never give a size; the maxima are taken independently.
    EXPECT_EQ(**extent, (BoundedExtent{5, 1920, 1200}));
    // Files in subfolders are included and the list is sorted by path, so a.JPG precedes b.png and
    // sub/c.jpeg comes last. notes.txt is left out.
    const std::vector<fs::path> expected = {dir / "a.JPG", dir / "b.png", dir / "d.bmp", dir / "e.jpg",
                                            dir / "sub" / "c.jpeg"};
    EXPECT_EQ(source.images(), expected);

    // A second open keeps the list; the override replaces the pre-scan.
    auto again = source.open();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, **extent);
    ImageFolderSource overridden(dir.path(), std::pair<std::uint64_t, std::uint64_t>{320, 240});
    // With a size given, open reports that size together with the file count instead of probed
    // maxima.
    EXPECT_EQ(**overridden.open(), (BoundedExtent{5, 320, 240}));
}

TEST(ImageFolderSource, OpenFailures) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        fs::path sub;
        std::string message;
    };
    // An empty folder, a folder whose images cannot be sized, and a missing folder each fail open
    // with a Source error and its own message.
    const Case cases[] = {
        {"empty", [](const fs::path& d) { fs::create_directories(d / "empty"); }, "empty",
         "No supported images found in " + (dir / "empty").string()},
        {"nothing probes",
         [](const fs::path& d) {
             fs::create_directories(d / "bad");
             testing::write_file(d / "bad" / "x.jpg", "garbage");
             // Neither file yields a size, so open fails even though files with image extensions
             // exist.
             testing::write_file(d / "bad" / "y.webp", "RIFF");
         },
         "bad", "Could not determine image dimensions from any dataset image"},
        {"missing", [](const fs::path&) {}, "missing", "Cannot read directory: " + (dir / "missing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(dir.path());
        ImageFolderSource source(dir / c.sub.string());
        auto extent = source.open();
        ASSERT_FALSE(extent.has_value());
        EXPECT_EQ(extent.error().kind(), ErrorKind::Source);
        EXPECT_EQ(extent.error().display(), c.message);
    }
    ImageFolderSource unopened(dir.path());
    // create_readers on a source that was never opened is an error, not an empty list.
    auto readers = unopened.create_readers(2);
    ASSERT_FALSE(readers.has_value());
    EXPECT_EQ(readers.error().display(), "ImageFolderSource::create_readers called before open");
}

TEST(ImageFolderSource, ReadersShareOneCursorAndRewind) {
    TempDir dir;
    std::vector<std::string> entries;
    // Widths 32+2i and heights 24+i let each frame's size be checked from its name: img13.png is
    // 38×27.
    for (int i = 0; i < 12; ++i) entries.push_back("img" + std::to_string(10 + i) + (i % 2 ? ".png" : ".jpg") + " " +
                                                 std::to_string(32 + i * 2) + " " + std::to_string(24 + i));
    write_images(dir.path(), entries);
    // img99.jpg sorts last, at index 12, so it can only surface as a read error, never as a frame.
    testing::write_file(dir / "img99.jpg", "corrupt");

    ImageFolderSource source(dir.path());
    ASSERT_TRUE(source.open().has_value());
    EXPECT_TRUE(source.is_rewindable());
    auto readers = source.create_readers(3);
    ASSERT_TRUE(readers.has_value());
    ASSERT_EQ(readers->size(), 3U);

    std::mutex m;
    std::vector<SourceFrame> frames;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (auto& reader : *readers) {
        // Each thread keeps reading after an error and stops only at end of stream, so one bad
        // file does not end its reader.
        threads.emplace_back([&, r = reader.get()] {
            auto t = decode_target();
            for (;;) {
                auto got = r->read(t);
                std::lock_guard lock(m);
                if (!got) {
                    errors.push_back(got.error().display());
                    continue;
                }
                if (!got->has_value()) return;
                frames.push_back(**got);
            }
        });
    }
    for (auto& t : threads) t.join();

    // Every image exactly once over all readers; the corrupt one as an error naming it.
    ASSERT_EQ(frames.size(), 12U);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("img99.jpg"), std::string::npos) << errors[0];
    std::set<std::uint64_t> ids;
    for (const auto& f : frames) {
        ids.insert(f.frame_id);
        // frame_id is the image's index in the sorted list.
        EXPECT_EQ(f.path, source.images()[f.frame_id]);
        int i = std::stoi(f.image_name.substr(3)) - 10;
        EXPECT_EQ(f.image_name, "img" + std::to_string(10 + i));
        EXPECT_EQ(f.width, static_cast<std::uint64_t>(32 + i * 2));
        EXPECT_EQ(f.height, static_cast<std::uint64_t>(24 + i));
    }
    EXPECT_EQ(ids.size(), 12U);

    auto t = decode_target();
    // Once the cursor is past the end, further reads keep reporting end of stream.
    EXPECT_FALSE((*readers)[0]->read(t)->has_value());  // past the end stays at the end
    // Rewinding resets the shared cursor, so any reader, not only the one that finished, gets
    // frame 0 next.
    ASSERT_TRUE(source.rewind().value());
    auto first = (*readers)[1]->read(t);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->frame_id, 0U);
    EXPECT_EQ((*first)->image_name, "img10");

    // Asking for zero readers still yields one.
    auto one = source.create_readers(0);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->size(), 1U);
}

TEST(ImageFolderSource, PicturesOverThePixelLimitAreLeftOutAndFailTheirRead) {
    TempDir dir;
    // 4096, 20000 and 30000 pixels; the limit is 25000.
    write_images(dir.path(), {"a.png 64 64", "b.jpg 200 100", "c.png 100 300"});
    // The third argument sets the pixel limit, with no size override.
    ImageFolderSource source(dir.path(), std::nullopt, 25000);
    auto extent = source.open();
    ASSERT_TRUE(extent.has_value()) << extent.error().display();
    // c.png is over the limit, so it adds nothing to the maxima but is still counted among the 3
    // files.
    EXPECT_EQ(**extent, (BoundedExtent{3, 200, 100}));  // c.png sizes nothing
    ASSERT_TRUE(source.largest_image().has_value());
    // The largest image reported is the largest within the limit, b.jpg, not c.png.
    EXPECT_EQ(source.largest_image()->path, dir / "b.jpg");
    EXPECT_EQ(source.largest_image()->width, 200U);

    auto readers = source.create_readers(1);
    ASSERT_TRUE(readers.has_value());
    auto t = decode_target();
    std::vector<std::string> names, errors;
    for (;;) {
        auto got = (*readers)[0]->read(t);
        if (!got) {
            errors.push_back(got.error().display());
            continue;
        }
        if (!got->has_value()) break;
        names.push_back((*got)->image_name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(errors.size(), 1U);
    // The over-limit picture fails its own read with the pixel limit named; the reader goes on to
    // the rest.
    EXPECT_EQ(errors[0], "Failed to read image " + (dir / "c.png").string() +
                             ": it has 100\u00d7300 pixels, over the limit of 25000 pixels (VELMORA_MAX_IMAGE_PIXELS)");

    // With no picture under the limit there is nothing to size the run by.
    ImageFolderSource tight(dir.path(), std::nullopt, 1000);
    auto refused = tight.open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "No image within the pixel limit could be sized: the largest, " +
                                             (dir / "c.png").string() +
                                             ", has 100\u00d7300 pixels, over the limit of 1000 pixels "
                                             "(VELMORA_MAX_IMAGE_PIXELS)");
}

TEST(ImageFolderSource, PixelLimitFromConfigurationOrEnvironment) {
    struct Case {
        std::optional<std::uint64_t> configured;
        const char* env;  // null: unset
        std::optional<std::uint64_t> expected;  // nullopt: refused
    };
    // A configured value wins over the environment. Otherwise the variable must parse as a whole
    // number above 0, and zero, negative, trailing junk, empty and overflowing values are refused
    // as InvalidConfig. Unset falls back to the fixed default.
    const Case cases[] = {
        {std::nullopt, nullptr, 268435456},
        {std::nullopt, "1000", 1000},
        {5, "1000", 5},
        {std::nullopt, "0", std::nullopt},
        {std::nullopt, "-5", std::nullopt},
        {std::nullopt, "12x", std::nullopt},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env) {
            ::setenv("VELMORA_MAX_IMAGE_PIXELS", c.env, 1);
        } else {
            ::unsetenv("VELMORA_MAX_IMAGE_PIXELS");
        }
        auto got = resolve_max_image_pixels(c.configured);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidConfig);
            EXPECT_EQ(got.error().display(), std::string("VELMORA_MAX_IMAGE_PIXELS must be a whole number of pixels "
                                                         "above 0, got \"") + c.env + "\"");
        }
    }
    ::unsetenv("VELMORA_MAX_IMAGE_PIXELS");
}

TEST(ImageFolderSource, ImagesSharingAStemKeepTheirNamesAndAreListedOnce) {
    TempDir dir;
    write_images(dir.path(), {"cam1/frame.jpg 16 16", "cam2/frame.png 16 16", "dup.jpg 8 8", "dup.jpeg 8 8",
                              "solo.png 8 8"});
    auto layer = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers layers({layer});
    ImageFolderSource source(dir.path());
    ASSERT_TRUE(source.open().has_value());
    // Opening twice must neither list the files twice nor repeat the warning.
    ASSERT_TRUE(source.open().has_value());  // listed once, warned once

    std::vector<std::string> warnings;
    for (const auto& e : layer->events()) {
        if (e.level == log::Level::Warn && e.message) warnings.push_back(*e.message);
    }
    ASSERT_EQ(warnings.size(), 1U);
    // Colliding files are listed in sorted path order, so dup.jpeg precedes dup.jpg, and solo.png
    // is left out.
    EXPECT_EQ(warnings[0], "4 images share a file stem with another image, so their predictions share one image "
                           "name: " +
                               (dir / "cam1" / "frame.jpg").string() + ", " + (dir / "cam2" / "frame.png").string() +
                               ", " + (dir / "dup.jpeg").string() + ", " + (dir / "dup.jpg").string());

    // The names stay the stems; every image is still read once.
    auto readers = source.create_readers(1);
    ASSERT_TRUE(readers.has_value());
    auto t = decode_target();
    std::vector<std::string> names;
    while (true) {
        auto got = (*readers)[0]->read(t);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        if (!got->has_value()) break;
        names.push_back((*got)->image_name);
    }
    // Colliding images are still delivered separately, each under its bare stem.
    EXPECT_EQ(names, (std::vector<std::string>{"frame", "frame", "dup", "dup", "solo"}));

    // The list is cut to the first few; the count stays whole.
    const NameCollisions cut = find_name_collisions(source.images(), 2);
    EXPECT_EQ(cut.count, 4U);
    EXPECT_EQ(cut.first, (std::vector<fs::path>{dir / "cam1" / "frame.jpg", dir / "cam2" / "frame.png"}));
    const std::vector<fs::path> distinct = {"a/x.jpg", "b/y.jpg", "x.png.jpg"};
    // Stems are compared after dropping only the last extension, so x.png.jpg has stem x.png and
    // collides with nothing.
    EXPECT_EQ(find_name_collisions(distinct).count, 0U);
}

TEST(ImageFolderSource, PicturesCutShortAreDeliveredAndCountedOnceOverRewinds) {
    TempDir dir;
    write_images(dir.path(), {"a.png 8 8", "c.png 8 8"});
    // The script writes a noise JPEG and keeps only its first half as b.jpg, a picture cut short.
    // It fixes the random seed so the file is the same on every run.
    const std::string script =
        "import sys, numpy\nfrom PIL import Image\n"
        "px = numpy.random.default_rng(1).integers(0, 256, (96, 80, 3), dtype=numpy.uint8)\n"
        "Image.fromarray(px).save(sys.argv[1] + '/whole.jpg', quality=90)\n"
        "data = open(sys.argv[1] + '/whole.jpg', 'rb').read()\n"
        "open(sys.argv[1] + '/b.jpg', 'wb').write(data[: len(data) // 2])\n";
    const fs::path script_path = dir / ".cut.py";
    testing::write_file(script_path, script);
    int status = -1;
    testing::run_command("/usr/bin/python3 " + testing::shell_quote(script_path.string()) + " " +
                             testing::shell_quote(dir.path().string()),
                         &status);
    ASSERT_EQ(status, 0);
    fs::remove(script_path);
    fs::remove(dir / "whole.jpg");

    // A null stop flag wraps the folder source without any cancellation.
    CancelAwareSource source(std::make_unique<ImageFolderSource>(dir.path()), nullptr);
    ASSERT_TRUE(source.open().has_value());
    const auto partial = source.partial_decodes();
    ASSERT_NE(partial, nullptr);
    auto readers = source.create_readers(2);
    ASSERT_TRUE(readers.has_value());
    auto t = decode_target();
    // Read everything twice, as the warm-up and the run do: the cut picture is a frame both times
    // and counted once.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> names;
        for (std::size_t i = 0;; ++i) {
            // Reads alternate between the two readers; the shared cursor still hands out a, b and
            // c in order.
            auto got = (*readers)[i % 2]->read(t);
            ASSERT_TRUE(got.has_value()) << got.error().display();
            if (!got->has_value()) break;
            names.push_back((*got)->image_name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
        // The truncated b.jpg is delivered as a frame, not an error, and the partial-decode count
        // stays 1 after the second pass instead of growing with each rewind.
        EXPECT_EQ(partial->load(), 1U);
        ASSERT_TRUE(source.rewind().value());
    }
}

TEST(CancelAwareSource, StopsReadersOnceFlagged) {
    TempDir dir;
    write_images(dir.path(), {"a.png 8 8", "b.png 8 8", "c.png 8 8"});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CancelAwareSource source(std::make_unique<ImageFolderSource>(dir.path()), stop);
    auto extent = source.open();
    ASSERT_TRUE(extent.has_value());
    // The wrapper passes the inner source's extent and rewindability through unchanged.
    EXPECT_EQ(**extent, (BoundedExtent{3, 8, 8}));
    EXPECT_TRUE(source.is_rewindable());
    auto readers = source.create_readers(1);
    ASSERT_TRUE(readers.has_value());
    auto t = decode_target();
    auto first = (*readers)[0]->read(t);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->image_name, "a");
    stop->store(true);
    // With the flag set, a read reports end of stream at once.
    auto next = (*readers)[0]->read(t);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
    stop->store(false);
    // Clearing the flag resumes at b, so the flagged read did not consume a frame.
    auto resumed = (*readers)[0]->read(t);  // the flagged read claimed nothing
    ASSERT_TRUE(resumed.has_value() && resumed->has_value());
    EXPECT_EQ((*resumed)->image_name, "b");
}

}  // namespace
}  // namespace velmora::vision_pipeline
