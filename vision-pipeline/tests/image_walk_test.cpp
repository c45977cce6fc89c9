/*
 * Tests the image directory walk, where is_image_file_name decides by extension, and
 * count_image_files and collect_image_files walk a directory tree, adding to a count or appending
 * paths. The tests cover which names count as images, which entries the walk skips, and how an
 * unreadable directory becomes a Source error.
 */
#include "velmora/vision-pipeline/orchestrator/image_walk.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(ImageFileName, Extensions) {
    struct Case {
        const char* name;
        bool image;
    };
    // The check is case-insensitive on the part after the last dot, accepts jpg, jpeg, png, bmp
    // and webp only, and needs at least one character before that dot; a trailing non-ASCII byte
    // makes the extension unmatched.
    const Case cases[] = {
        {"a.jpg", true},      {"a.JPG", true},      {"b.jpeg", true},  {"c.PNG", true},  {"d.bmp", true},
        {"e.WebP", true},     {"f.gif", false},     {"g", false},      {".jpg", false},  {"..", false},
        {"h.tar.png", true},  {"i.png.txt", false}, {"j.", false},     {"k.jpg\xff", false},
        {"..png", true},  // the last dot is not the first character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_image_file_name(c.name), c.image);
    }
}

TEST(ImageWalk, CountsAndCollectsRegularImageFilesOnly) {
    TempDir dir;
    // Of these top-level files, only the three with accepted extensions count; d.gif, e and the
    // dot-file .jpg do not.
    for (const char* name : {"a.JPG", "b.jpeg", "c.PNG", "d.gif", "e", ".jpg"}) write_file(dir / name, "x");
    fs::create_directories(dir / "sub" / "deeper");
    write_file(dir / "sub" / "f.webp", "x");
    write_file(dir / "sub" / "deeper" / "g.bmp", "x");
    // The file symlink and the directory symlink are both left out, so the walk follows no links
    // and counts only regular files.
    fs::create_symlink(dir / "a.JPG", dir / "g.png");
    fs::create_directory_symlink(dir / "sub", dir / "linked-dir");
    fs::create_directory(dir / "dir.jpg");  // a directory with an image name is walked, not counted

    // Starting from 3 shows the walk adds to the caller's count: 3 plus the 5 real image files.
    std::uint64_t count = 3;  // added to, not reset
    ASSERT_TRUE(count_image_files(dir.path(), count).has_value());
    EXPECT_EQ(count, 3U + 5U);

    // The pre-existing entry must stay first, since results are appended; the rest are sorted
    // because walk order is not fixed.
    std::vector<fs::path> found{"kept"};
    ASSERT_TRUE(collect_image_files(dir.path(), found).has_value());
    ASSERT_EQ(found.size(), 6U);
    EXPECT_EQ(found[0], "kept");
    std::vector<fs::path> rest(found.begin() + 1, found.end());
    std::sort(rest.begin(), rest.end());
    const std::vector<fs::path> expected = {dir / "a.JPG", dir / "b.jpeg", dir / "c.PNG",
                                            dir / "sub" / "deeper" / "g.bmp", dir / "sub" / "f.webp"};
    EXPECT_EQ(rest, expected);
}

TEST(ImageWalk, MissingDirectoryIsSourceError) {
    TempDir dir;
    std::vector<fs::path> found;
    auto missing = collect_image_files(dir / "absent", found);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Source);
    EXPECT_EQ(missing.error().display(), "Cannot read directory: " + (dir / "absent").string());
    // The error keeps the underlying filesystem error as its source, below the Source message
    // naming the path.
    EXPECT_NE(missing.error().source(), nullptr);  // the I/O error is kept as the cause
}

TEST(ImageWalk, UnreadableSubdirectoryEndsWalk) {
    TempDir dir;
    // Lets any user enter the temp directory, so the unprivileged child in the root branch reaches
    // the locked subdirectory and not an earlier refusal.
    fs::permissions(dir.path(), fs::perms::all);
    write_file(dir / "a.png", "x");
    fs::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0);
    const std::string expected = "Cannot read directory: " + (dir / "locked").string();
    // One unreadable subdirectory fails the whole walk, with a message naming that subdirectory,
    // even though a.png alone is readable.
    auto check = [&] {
        std::uint64_t count = 0;
        auto walked = count_image_files(dir.path(), count);
        return !walked && walked.error().display() == expected;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
    } else {
        // Root reads every directory: see the refusal as nobody, in a child.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Group must be dropped before user, since after setresuid the child could no longer
            // change its group; exit code 2 marks a failed drop apart from a failed check.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            ::_exit(check() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ::chmod((dir / "locked").c_str(), 0755);
}

}  // namespace
}  // namespace velmora::vision_pipeline
