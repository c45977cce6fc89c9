/*
 * Tests the cache paths, sanitising, counting, clearing and output directories against real
 * directories. CacheTest gives each test a fresh root named by pid and test name and points
 * VELMORA_CACHE at it through EnvGuard. EnvGuard records each variable's first value and restores
 * it when the fixture is destroyed. Tests that need another user or no cache directory at all fork
 * a child, do the checks there and report through the exit status, so the parent keeps its uid and
 * environment.
 */
#include "cache/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores them after.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
        }
    }

private:
    // Only the first value is stored, so setting a variable twice in one test still restores what
    // it held before the test.
    void remember(const char* name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name);
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velmora-cache-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Every path helper called in these tests resolves under root_ because of this setting.
        env_.set("VELMORA_CACHE", root_.c_str());
    }
    void TearDown() override {
        std::error_code ec;
        // Restores permissions on the root so a test that changed them does not block removal;
        // errors are ignored so cleanup never fails a test.
        fs::permissions(root_, fs::perms::all, ec);
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    EnvGuard env_;
};

TEST(SanitizePathComponent, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Traced through the code: 'a/..' ends in '..', so the whole text is kept and becomes 'a_..'.
    // '/' has no component and becomes '_', and 'x/./.' skips the later dots and keeps 'x'. A name
    // with no separators keeps its non-ASCII letters.
    for (const Case c : {Case{"  a/b/c.jpg \t", "c.jpg"}, Case{"dir/", "dir"}, Case{"a:b?c", "a_b_c"},
                         Case{"../x", "x"}, Case{"a/..", "a_.."}, Case{"/", "_"}, Case{"..", "unnamed"},
                         Case{".", "unnamed"}, Case{" \u3000 ", "unnamed"}, Case{"", "unnamed"},
                         Case{"caf\u00e9 r\u00e9sum\u00e9", "caf\u00e9 r\u00e9sum\u00e9"}, Case{"/etc/passwd", "passwd"},
                         Case{"../../..", ".._.._.."}, Case{"a\\b|c\"d*e<f>", "a_b_c_d_e_f_"},
                         Case{"v-1a2b", "v-1a2b"}, Case{"x/./.", "x"}}) {
        EXPECT_EQ(sanitize_path_component(c.in), c.out) << c.in;
    }
}

TEST_F(CacheTest, RootRules) {
    EXPECT_EQ(*cache_root(), root_);
    // A relative value is used as given, not resolved against the working directory.
    env_.set("VELMORA_CACHE", "relative/cache");
    EXPECT_EQ(*cache_root(), fs::path("relative/cache"));

    env_.set("VELMORA_CACHE", "");  // empty: ignored
    env_.set("XDG_CACHE_HOME", "/xdg");
    EXPECT_EQ(*cache_root(), fs::path("/xdg/velmora-profiler"));
    env_.set("XDG_CACHE_HOME", "xdg-relative");  // not absolute: ignored
    env_.set("HOME", "/home/someone");
    EXPECT_EQ(*cache_root(), fs::path("/home/someone/.cache/velmora-profiler"));
    env_.set("XDG_CACHE_HOME", nullptr);
    env_.set("VELMORA_CACHE", "\xff\xfe");  // not valid text: ignored
    EXPECT_EQ(*cache_root(), fs::path("/home/someone/.cache/velmora-profiler"));
}

TEST_F(CacheTest, NoCacheDirectoryAnywhere) {
    // An empty HOME falls back to the password database; a child with a uid that has no entry
    // leaves no home directory at all.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("VELMORA_CACHE");
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("HOME", "", 1);
        // A root child switches to the chosen uid and exits with 10 if that fails.
        if (::getuid() == 0 && ::setuid(54321) != 0) ::_exit(10);
        if (::getuid() != 54321) ::_exit(77);  // not root: cannot reach a uid without an entry
        const std::string want =
            "Unable to determine system cache directory. Set VELMORA_CACHE environment variable to override.";
        for (auto r : {cache_root(), models_cache_dir(), model_cache_path("m"), dataset_cache_dir("ds-1"),
                       validation_cache_dir("v-1")}) {
            // Every path helper must fail with exactly the root's message, since each one is built
            // on cache_root.
            if (r || r.error().display() != want) ::_exit(1);
        }
        // Clearing and counting must also fail rather than treating the missing root as an empty
        // cache.
        if (clear_dataset_cache("ds-1") || count_cached_images("ds-1")) ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 77 marks a run without root and is reported as a skip instead of a failure.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root to switch to a uid without a passwd entry";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CacheTest, OutsideNamesStayInsideTheirDirectory) {
    EXPECT_EQ(*models_cache_dir(), root_ / "models");
    EXPECT_EQ(*model_cache_path("yolo.onnx"), root_ / "models" / "yolo.onnx");
    EXPECT_EQ(*dataset_cache_dir("ds-12ab"), root_ / "datasets" / "ds-12ab");
    EXPECT_EQ(*validation_cache_dir("v-ff"), root_ / "validation" / "v-ff");
    // Absolute names, parent steps and separators never leave the cache directory.
    EXPECT_EQ(*model_cache_path("/etc/passwd"), root_ / "models" / "passwd");
    EXPECT_EQ(*model_cache_path("../../x"), root_ / "models" / "x");
    EXPECT_EQ(*dataset_cache_dir(".."), root_ / "datasets" / "unnamed");
    EXPECT_EQ(*validation_cache_dir("../../../"), root_ / "validation" / ".._.._.._");
    EXPECT_EQ(*validation_cache_dir(""), root_ / "validation" / "unnamed");

    // Clearing ".." clears a directory named "unnamed", never the datasets directory itself.
    fs::create_directories(root_ / "datasets" / "keep");
    // '..' sanitises to 'unnamed', which does not exist, so this succeeds without touching the
    // sibling 'keep' directory.
    ASSERT_TRUE(clear_dataset_cache("..").has_value());
    EXPECT_TRUE(fs::exists(root_ / "datasets" / "keep"));
}

TEST_F(CacheTest, CountAndClearADataset) {
    const fs::path ds = root_ / "datasets" / "ds-1";
    fs::create_directories(ds / "sub");
    // The mix of letter case, suffixes, a dot-file, a subdirectory and a link pins down how the
    // walk counts; four of these entries are counted.
    for (const char* f : {"a.JPG", "b.jpeg", "c.PNG", "d.gif", "e", ".jpg", "sub/f.webp"}) std::ofstream(ds / f) << "x";
    fs::create_symlink(ds / "a.JPG", ds / "g.png");
    EXPECT_EQ(*count_cached_images("ds-1"), 4u);
    // An absent dataset counts 0 and clears successfully.
    EXPECT_EQ(*count_cached_images("ds-never"), 0u);
    EXPECT_TRUE(clear_dataset_cache("ds-never").has_value());

    // A link at the top is removed itself, not the tree it points to.
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.jpg") << "x";
    fs::create_directories(root_ / "datasets");
    fs::create_directory_symlink(outside, root_ / "datasets" / "ds-link");
    ASSERT_TRUE(clear_dataset_cache("ds-link").has_value());
    // symlink_status looks at the link itself, so this passes only if the link is gone, not merely
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "datasets" / "ds-link")));
    EXPECT_TRUE(fs::exists(outside / "keep.jpg"));

    ASSERT_TRUE(clear_dataset_cache("ds-1").has_value());
    EXPECT_FALSE(fs::exists(ds));
}

TEST_F(CacheTest, UnreadableSubdirectoryFailsTheCount) {
    if (::geteuid() == 0) {
        // Root reads any directory; run the check in a child that drops to nobody.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child builds the tree while still root and opens root_ to everyone so the lower
            // user can reach it. It drops the group before the user, because after setuid it could
            // no longer change group.
            fs::create_directories(root_ / "datasets" / "ds-2" / "locked");
            fs::permissions(root_ / "datasets" / "ds-2" / "locked", fs::perms::none);
            fs::permissions(root_, fs::perms::all);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            auto r = count_cached_images("ds-2");
            if (r) ::_exit(1);
            const auto& chain = r.error().chain();
            // chain[0] is the outer context from count_cached_images and chain[1] is the walk's
            // own error for the locked subdirectory.
            if (chain[0] != "Failed to count images in " + (root_ / "datasets" / "ds-2").string()) ::_exit(2);
            if (chain.size() < 2 || chain[1] != "Cannot read directory: " + (root_ / "datasets" / "ds-2" / "locked").string())
                ::_exit(3);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    fs::create_directories(root_ / "datasets" / "ds-2" / "locked");
    fs::permissions(root_ / "datasets" / "ds-2" / "locked", fs::perms::none);
    auto r = count_cached_images("ds-2");
    ASSERT_FALSE(r.has_value());
    // Without root, only the outer message is checked.
    EXPECT_EQ(r.error().display(), "Failed to count images in " + (root_ / "datasets" / "ds-2").string());
}

TEST_F(CacheTest, AnnotationsAndDirectories) {
    const fs::path dir = root_ / "gt";
    ASSERT_TRUE(create_dir_with_context(dir).has_value());
    // A second call on an existing directory is success.
    ASSERT_TRUE(create_dir_with_context(dir).has_value());  // existing: success
    EXPECT_FALSE(has_cached_annotations(dir, "ds-1", "as-2"));
    std::ofstream(dir / "annotations-ds-1-as-2.arrow") << "x";
    EXPECT_TRUE(has_cached_annotations(dir, "ds-1", "as-2"));
    fs::create_directories(dir / "annotations-ds-1-as-3.arrow");
    EXPECT_FALSE(has_cached_annotations(dir, "ds-1", "as-3"));  // a directory is not a cached table
    fs::create_symlink(dir / "annotations-ds-1-as-2.arrow", dir / "annotations-ds-9-as-9.arrow");
    EXPECT_TRUE(has_cached_annotations(dir, "ds-9", "as-9"));  // links followed

    std::ofstream(root_ / "plain") << "x";
    // 'plain' is a regular file, so nothing can be created below it; the report holds the context
    // line and the I/O cause, a chain of two.
    auto bad = create_dir_with_context(root_ / "plain" / "sub");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "Failed to create directory: " + (root_ / "plain" / "sub").string());
    EXPECT_EQ(bad.error().chain().size(), 2u);
}

TEST_F(CacheTest, TemporaryOutputDirectories) {
    fs::path first;
    {
        auto a = create_temp_output_dir(std::nullopt);
        auto b = create_temp_output_dir(std::nullopt);
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_NE(a->path(), b->path());
        const std::string name = a->path().filename().string();
        // Ten characters: '.tmp' plus the six characters mkdtemp substitutes.
        ASSERT_EQ(name.size(), 10u);
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (const char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        EXPECT_TRUE(fs::is_directory(a->path()));
        std::ofstream(a->path() / "f.json") << "{}";
        // Keeps the path so it can be checked after a goes out of scope and releases the
        // directory.
        first = a->path();
    }
    EXPECT_FALSE(fs::exists(first));  // removed with its contents on release

    const fs::path given = root_ / "given" / "out";
    {
        auto kept = create_temp_output_dir(given);
        ASSERT_TRUE(kept.has_value());
        // A given directory is not temporary, so leaving the scope keeps it, as the next check
        // shows.
        EXPECT_FALSE(kept->temporary());
    }
    EXPECT_TRUE(fs::is_directory(given));

    std::ofstream(root_ / "plain") << "x";
    // Failure for a given directory uses its own message, distinct from the temporary case.
    auto bad = create_temp_output_dir(root_ / "plain" / "x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "creating output directory: " + (root_ / "plain" / "x").string());
}

}  // namespace
}  // namespace velmora::cache
