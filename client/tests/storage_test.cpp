#include "velmora/client/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::client;
using velmora::client::testing::read_file;
using velmora::client::testing::ScopedEnv;
using velmora::client::testing::TempDir;
using velmora::client::testing::write_file;

// The mode as `stat -c %a` prints it.
std::string stat_mode(const fs::path& path) {
    FILE* pipe = ::popen(("stat -c %a '" + path.string() + "'").c_str(), "r");
    char buffer[32] = {};
    if (pipe != nullptr) {
        if (std::fgets(buffer, sizeof buffer, pipe) == nullptr) buffer[0] = '\0';
        ::pclose(pipe);
    }
    std::string out(buffer);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(FileTokenStorage, DefaultPathFollowsTheUserConfigDirectory) {
    ScopedEnv env("XDG_CONFIG_HOME", "/xdg/config");
    env.set("HOME", "/home/someone");
    EXPECT_EQ(FileTokenStorage::create()->path(), fs::path("/xdg/config/velmorastudio/token"));
    env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(FileTokenStorage::create()->path(), fs::path("/home/someone/.config/velmorastudio/token"));
    env.set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(FileTokenStorage::create()->path(), fs::path("/home/someone/.config/velmorastudio/token"));
}

TEST(FileTokenStorage, StoreMakesPrivateDirectoriesAndFileAndLoadsItBack) {
    TempDir dir;
    FileTokenStorage storage(dir.path() / "config" / "velmorastudio" / "token");
    ASSERT_EQ(storage.load().value(), std::nullopt);  // nothing yet
    ASSERT_TRUE(storage.store("a.b.c"));
    EXPECT_EQ(read_file(storage.path()), "a.b.c");
    EXPECT_EQ(stat_mode(storage.path()), "600");
    EXPECT_EQ(stat_mode(storage.path().parent_path()), "700");
    EXPECT_EQ(stat_mode(storage.path().parent_path().parent_path()), "700");
    EXPECT_EQ(storage.load().value(), "a.b.c");
    // Nothing else is left beside the token.
    EXPECT_EQ(std::distance(fs::directory_iterator(storage.path().parent_path()), fs::directory_iterator()),
              1);
}

TEST(FileTokenStorage, StoreOverALooseFileLeavesItOwnerOnly) {
    TempDir dir;
    const fs::path path = dir.path() / "token";
    write_file(path, "old-token-that-is-longer");
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(stat_mode(path), "644");
    FileTokenStorage storage(path);
    ASSERT_TRUE(storage.store("new"));
    EXPECT_EQ(stat_mode(path), "600");
    EXPECT_EQ(read_file(path), "new");
}

TEST(FileTokenStorage, PlantedLinkIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    write_file(victim, "precious");
    const fs::path path = dir.path() / "token";
    fs::create_symlink(victim, path);
    FileTokenStorage storage(path);
    ASSERT_TRUE(storage.store("tok"));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), "tok");
    EXPECT_EQ(stat_mode(path), "600");
}

TEST(FileTokenStorage, LoadTakesTheContentAsItIs) {
    TempDir dir;
    const fs::path path = dir.path() / "token";
    FileTokenStorage storage(path);
    struct Case {
        std::string content;
        std::optional<std::string> token;
    };
    for (const Case& c : {Case{"tok\n", "tok\n"}, Case{"", std::nullopt}, Case{" spaced ", " spaced "}}) {
        write_file(path, c.content);
        EXPECT_EQ(storage.load().value(), c.token);
    }
    write_file(path, "\xff\xfe");
    const auto bad = storage.load();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), TokenStorageError::Kind::ReadFailed);
    EXPECT_EQ(bad.error().display(), "Failed to read token: Failed to read token from " + path.string() +
                                         ": stream did not contain valid UTF-8");
    FileTokenStorage directory(dir.path());
    const auto is_dir = directory.load();
    ASSERT_FALSE(is_dir);
    EXPECT_EQ(is_dir.error().display(), "Failed to read token: Failed to read token from " +
                                            dir.path().string() + ": Is a directory (os error 21)");
}

TEST(FileTokenStorage, ClearRemovesTheFileAndIsQuietWithoutOne) {
    TempDir dir;
    FileTokenStorage storage(dir.path() / "token");
    EXPECT_TRUE(storage.clear());
    ASSERT_TRUE(storage.store("x.y.z"));
    EXPECT_TRUE(storage.clear());
    EXPECT_FALSE(fs::exists(storage.path()));
    EXPECT_EQ(storage.load().value(), std::nullopt);
}

TEST(FileTokenStorage, WriteFailureNamesTheDirectory) {
    TempDir dir;
    write_file(dir.path() / "file", "");
    FileTokenStorage storage(dir.path() / "file" / "sub" / "token");
    const auto stored = storage.store("t");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(), "Failed to write token: Failed to create directory " +
                                            (dir.path() / "file" / "sub").string() +
                                            ": Not a directory (os error 20)");
}

TEST(MemoryTokenStorage, HoldsOneTokenUntilCleared) {
    MemoryTokenStorage storage;
    EXPECT_EQ(storage.load().value(), std::nullopt);
    ASSERT_TRUE(storage.store("t1"));
    ASSERT_TRUE(storage.store("t2"));
    EXPECT_EQ(storage.load().value(), "t2");
    ASSERT_TRUE(storage.clear());
    EXPECT_EQ(storage.load().value(), std::nullopt);
}

TEST(TokenStorageError, TextsAndClientError) {
    using K = TokenStorageError::Kind;
    EXPECT_EQ(TokenStorageError(K::Unavailable, "x").display(), "Token storage not available: x");
    EXPECT_EQ(TokenStorageError(K::ReadFailed, "x").display(), "Failed to read token: x");
    EXPECT_EQ(TokenStorageError(K::ClearFailed, "x").display(), "Failed to clear token: x");
    const ClientError error = storage_error_text(TokenStorageError(K::WriteFailed, "x"));
    ASSERT_TRUE(error.is<ClientError::StorageError>());
    EXPECT_EQ(error.get_if<ClientError::StorageError>()->text, "Failed to write token: x");
    EXPECT_EQ(error.display(), "Token storage error: Failed to write token: x");
}

}  // namespace
