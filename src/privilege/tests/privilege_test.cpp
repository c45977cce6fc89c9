/*
 * Exercises the ownership and privilege helpers as gtest cases that mostly need root: chown_tree,
 * resolve_output_owner, apply_output_owner and reassign_output_ownership against a scratch tree,
 * plus log_privilege_context and prompt_sudo_password. Each test gets its own directory under the
 * system temporary path, created fresh in SetUp and removed in TearDown. make_tree builds a
 * results tree whose symlinks point outside it, so the tests can check that links are re-owned
 * themselves while their targets keep root's ownership. Steps that drop privileges, detach from
 * the terminal or change PATH run in a forked child through in_child, so the test process itself
 * is never altered.
 */
#include "privilege/privilege.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "velmora/common/log_capture.hpp"

namespace velmora::privilege {
namespace {

namespace fs = std::filesystem;

// Uses lstat, not stat, so a symlink reports its own owner rather than its target's; a failed call
// is recorded as a test failure that names the path, and the test continues.
Owner owner_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid};
}

// Runs `body` in a forked child; returns its exit status.
int in_child(const std::function<int()>& body) {
    // The child turns the body's return value into its exit code through _exit, which skips atexit
    // handlers and static destructors, so the child never runs gtest's own shutdown in the
    // parent's place.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit yields the body's return value, of which only the low 8 bits survive; death by
    // a signal maps to 128 plus the signal number, so a crashed child can never read as 0, which
    // is success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PrivilegeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps concurrent test processes and separate tests from
        // sharing a directory; the remove_all that follows clears leftovers from an earlier
        // aborted run.
        root_ = fs::temp_directory_path() / ("velmora-privilege-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // root_/home (owned by `home`) holding results/ with files, a sub-directory, a link to a file and
    // a link to a directory outside the tree; everything else root's.
    fs::path make_tree(Owner home) {
        const fs::path h = root_ / "home";
        fs::create_directories(h / "results" / "sub");
        std::ofstream(h / "results" / "profiler.log") << "x";
        std::ofstream(h / "results" / "sub" / "trace.pftrace") << "x";
        fs::create_directories(root_ / "outside");
        std::ofstream(root_ / "outside" / "secret") << "x";
        // dir-link points at a directory outside the tree, so a walk that followed links would
        // reach outside/secret.
        fs::create_symlink(root_ / "outside", h / "results" / "dir-link");
        // file-link sits one level down, so the walk must recurse into sub before it can reach
        // this link.
        fs::create_symlink(root_ / "outside" / "secret", h / "results" / "sub" / "file-link");
        // Only home itself is handed to `home`; results and everything below it stay owned by the
        // creating process, which is root in every test that calls this.
        EXPECT_EQ(::chown(h.c_str(), home.uid, home.gid), 0);
        // The returned path's parent is home, which is what the detection test changes into.
        return h / "results";
    }
    fs::path root_;
};

TEST_F(PrivilegeTest, ChownTreeNeverFollowsLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Everything starts as root's, so any 1000:1001 seen afterwards comes from chown_tree.
    const fs::path out = make_tree({0, 0});
    ASSERT_TRUE(chown_tree(out, 1000, 1001).has_value());
    // The empty entry checks the results directory itself; both links must carry the new owner.
    for (const char* p : {"", "profiler.log", "sub", "sub/trace.pftrace", "dir-link", "sub/file-link"}) {
        EXPECT_EQ(owner_of(out / p), (Owner{1000, 1001})) << p;
    }
    // The links' targets outside the tree are untouched.
    EXPECT_EQ(owner_of(root_ / "outside"), (Owner{0, 0}));
    EXPECT_EQ(owner_of(root_ / "outside" / "secret"), (Owner{0, 0}));

    // A link given as the tree itself changes only the link.
    ASSERT_TRUE(chown_tree(out / "dir-link", 1002, 1002).has_value());
    EXPECT_EQ(owner_of(out / "dir-link"), (Owner{1002, 1002}));
    EXPECT_EQ(owner_of(root_ / "outside"), (Owner{0, 0}));

    // A missing path fails at the first stat; the displayed text is the top message and the chain
    // holds exactly two entries.
    auto missing = chown_tree(root_ / "nope", 1, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "cannot stat " + (root_ / "nope").string() + " for chown");
    EXPECT_EQ(missing.error().chain().size(), 2u);
    // An embedded NUL (three bytes: 'a', NUL, 'b') cannot be passed to the C API; the
    // rfind(prefix, 0) == 0 idiom checks only that the message starts with the prefix.
    auto nul = chown_tree(fs::path(std::string("a\0b", 3)), 1, 1);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().display().rfind("invalid path for chown: ", 0), 0u);
}

TEST_F(PrivilegeTest, DetectionGivesTheTreeToTheHomeOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The capture layer stays installed for the scope of `scoped`, so the ownership event can be
    // read back below.
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    const fs::path out = make_tree({1000, 1000});
    // A relative "./results" seen from its home directory, as a sudo run leaves it.
    const fs::path cwd = fs::current_path();
    // From home, "./results" resolves to the tree; the working directory is restored before any
    // ASSERT so a failure cannot leave the process in another directory.
    fs::current_path(out.parent_path());
    auto r = apply_output_owner("./results", std::string("   "));  // blank: detection
    fs::current_path(cwd);
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    // Detection gave home's owner, 1000:1000, to the whole tree, links included, while the link's
    // target stays root's.
    for (const char* p : {"", "profiler.log", "sub/trace.pftrace", "dir-link"}) {
        EXPECT_EQ(owner_of(out / p), (Owner{1000, 1000})) << p;
    }
    EXPECT_EQ(owner_of(root_ / "outside"), (Owner{0, 0}));
    const auto events = capture->events();
    ASSERT_FALSE(events.empty());
    // The ownership notice is the last event logged; its path field holds the text as passed in,
    // not a resolved absolute path.
    const auto& e = events.back();
    EXPECT_EQ(e.target, "velmora_profiler::ownership");
    EXPECT_EQ(e.message, "Reassigned output directory ownership after elevated run");
    EXPECT_EQ(e.field("uid")->to_string(), "1000");
    EXPECT_EQ(e.field("gid")->to_string(), "1000");
    EXPECT_EQ(e.field("path")->to_string(), "./results");
}

TEST_F(PrivilegeTest, RootOnlyAncestryAndMissingDirectoriesAreLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path out = make_tree({0, 0});  // every ancestor is root's (the temporary directory too)
    // With std::nullopt the owner is detected; no ancestor has a non-root owner, so the call
    // succeeds and changes nothing.
    ASSERT_TRUE(apply_output_owner(out, std::nullopt).has_value());
    EXPECT_EQ(owner_of(out), (Owner{0, 0}));
    EXPECT_EQ(owner_of(out / "profiler.log"), (Owner{0, 0}));
    // A directory that does not exist and the filesystem root are both quiet successes, not
    // errors.
    ASSERT_TRUE(apply_output_owner(root_ / "does-not-exist", std::nullopt).has_value());
    ASSERT_TRUE(apply_output_owner(fs::path("/"), std::nullopt).has_value());
}

TEST_F(PrivilegeTest, OwnerSpecifications) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        std::string owner_text;
        std::optional<Owner> owner;  // none: an error with `message` and, when given, a cause
        std::string message;
    };
    // Rows cover uid:gid pairs, padded and '+'-signed numbers, a name from the user database, a
    // bare number that is looked up as a name and fails, empty, non-numeric, negative and
    // out-of-range ids (one above the largest 32-bit unsigned value), and a name containing a NUL.
    const std::vector<Case> cases{
        {"1000:1000", Owner{1000, 1000}, ""},
        {" +1000:+1001 ", Owner{1000, 1001}, ""},
        {"nobody", Owner{65534, 65534}, ""},
        {"1000", std::nullopt, "unknown user '1000' for output-owner"},
        {"1000:", std::nullopt, "invalid gid in output-owner '1000:'"},
        {"abc:1", std::nullopt, "invalid uid in output-owner 'abc:1'"},
        {"abc:xyz", std::nullopt, "invalid uid in output-owner 'abc:xyz'"},
        {"4294967296:1", std::nullopt, "invalid uid in output-owner '4294967296:1'"},
        {"1:-1", std::nullopt, "invalid gid in output-owner '1:-1'"},
        {"no-such-user-here", std::nullopt, "unknown user 'no-such-user-here' for output-owner"},
        {std::string("bad\0name", 8), std::nullopt, "invalid output-owner username"},
    };
    for (const auto& c : cases) {
        // A fresh root-owned directory per case, so one case's chown cannot affect the next case's
        // ownership check.
        const fs::path out = root_ / "case";
        fs::remove_all(out);
        fs::create_directories(out);
        // The run resolves the owner text before it starts, with the same outcome.
        auto resolved = resolve_output_owner(c.owner_text);
        if (c.owner) {
            // value_or(std::nullopt) turns an error into nullopt, which never equals the expected
            // Owner.
            EXPECT_EQ(resolved.value_or(std::nullopt), c.owner) << c.owner_text;
        } else {
            // A success maps to an empty string, which cannot match any of the non-empty expected
            // messages.
            EXPECT_EQ(resolved.has_value() ? std::string() : resolved.error().display(), c.message) << c.owner_text;
        }
        auto r = apply_output_owner(out, c.owner_text);
        if (c.owner) {
            ASSERT_TRUE(r.has_value()) << c.owner_text << ": " << r.error().format_chain();
            EXPECT_EQ(owner_of(out), *c.owner) << c.owner_text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.owner_text;
            EXPECT_EQ(r.error().display(), c.message);
            // A rejected owner must leave the directory with its original root ownership.
            EXPECT_EQ(owner_of(out), (Owner{0, 0}));
            // Only the "invalid ..." errors carry a cause, so the two-entry chain is checked for
            // them alone; "unknown user" errors are checked by their text only.
            if (c.message.rfind("invalid", 0) == 0) {
                EXPECT_EQ(r.error().chain().size(), 2u) << c.owner_text;
            }
        }
    }
    // Absent or blank: nothing to resolve, the owner is detected after the run.
    EXPECT_EQ(resolve_output_owner(std::nullopt).value_or(Owner{1, 1}), std::nullopt);
    EXPECT_EQ(resolve_output_owner(std::string(" \t")).value_or(Owner{1, 1}), std::nullopt);
    // A failing walk names the directory and the owner.
    auto bad = reassign_output_ownership(root_ / "gone", {5, 6});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "Failed to reassign ownership of " + (root_ / "gone").string() + " to 5:6");
}

TEST_F(PrivilegeTest, UnprivilegedRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
    const fs::path out = make_tree({0, 0});
    // Opening root_ to everyone lets the child reach the tree after it drops to uid 1000.
    fs::permissions(root_, fs::perms::all);
    EXPECT_EQ(in_child([&] {
                  // setgid must come before setuid, because once the uid is dropped the process
                  // may no longer change its group; 10, 1 and 2 tell which step failed.
                  if (::setgid(1000) != 0 || ::setuid(1000) != 0) return 10;
                  // Not elevated: detection does nothing; an explicit owner that is us changes nothing.
                  if (!apply_output_owner(out, std::nullopt)) return 1;
                  if (!apply_output_owner(out, std::string("1000:1000"))) return 2;
                  return 0;
              }),
              0);
    // Neither call changed anything, so the tree is still root's.
    EXPECT_EQ(owner_of(out), (Owner{0, 0}));
}

TEST_F(PrivilegeTest, PrivilegeContextEvents) {
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    // The previous value is kept so the variable can be restored or removed after the call.
    const char* saved = std::getenv("SUDO_UID");
    ::setenv("SUDO_UID", "1000", 1);
    log_privilege_context();
    if (saved) ::setenv("SUDO_UID", saved, 1); else ::unsetenv("SUDO_UID");
    const auto events = capture->events();
    // Exactly two events are expected: the privilege context and the real-time priority limit.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "velmora_profiler::privilege");
    EXPECT_EQ(events[0].message, "Process privilege context at profiling start");
    EXPECT_EQ(events[0].field("uid")->to_string(), std::to_string(::getuid()));
    EXPECT_EQ(events[0].field("via_sudo")->to_string(), "true");
    // Identity counts as elevated only when the real uid is 0, whatever SUDO_UID says.
    EXPECT_EQ(events[0].field("identity_elevated")->to_string(), ::getuid() == 0 ? "true" : "false");
    EXPECT_EQ(events[1].message, "RLIMIT_RTPRIO (real-time priority ceiling for this process)");
    ASSERT_NE(events[1].field("rtprio_soft"), nullptr);
    ASSERT_NE(events[1].field("rtprio_hard"), nullptr);

    // The remaining check needs root to drop to another user, so unprivileged runs stop here.
    if (::geteuid() != 0) return;
    // An ordinary user without sudo.
    EXPECT_EQ(in_child([&] {
                  ::unsetenv("SUDO_UID");
                  ::unsetenv("SUDO_USER");
                  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
                  // After fork the child has its own copy of the capture layer, so clearing it and
                  // reading it back does not touch the parent's events.
                  capture->clear();
                  log_privilege_context();
                  const auto e = capture->events();
                  if (e.empty()) return 1;
                  if (e[0].field("via_sudo")->to_string() != "false") return 2;
                  if (e[0].field("identity_elevated")->to_string() != "false") return 3;
                  return 0;
              }),
              0);
}

TEST_F(PrivilegeTest, SudoProbe) {
    // Stand-ins for sudo on PATH: one that needs no password, one that would.
    for (const auto& [dir, code] : {std::pair{"ok", 0}, std::pair{"refuses", 1}}) {
        fs::create_directories(root_ / dir);
        std::ofstream(root_ / dir / "sudo") << "#!/bin/sh\nexit " << code << "\n";
        // owner_all makes the script executable so that PATH lookup can run it.
        fs::permissions(root_ / dir / "sudo", fs::perms::owner_all);
    }
    EXPECT_EQ(in_child([&] {
                  ::setenv("PATH", (root_ / "ok").c_str(), 1);
                  auto r = prompt_sudo_password();
                  // Success carrying an empty optional means sudo needed no password, so none was
                  // read.
                  return r && !r->has_value() ? 0 : 1;
              }),
              0);
    // Without a controlling terminal the prompt cannot read.
    EXPECT_EQ(in_child([&] {
                  ::setsid();
                  ::setenv("PATH", (root_ / "refuses").c_str(), 1);
                  auto r = prompt_sudo_password();
                  if (r) return 1;
                  // The failure text names the read, and the chain holds the cause beneath it.
                  return r.error().display() == "Failed to read sudo password" && r.error().chain().size() == 2 ? 0 : 2;
              }),
              0);
    // No sudo at all behaves as a refusal.
    EXPECT_EQ(in_child([&] {
                  ::setsid();
                  ::setenv("PATH", (root_ / "empty-dir").c_str(), 1);
                  auto r = prompt_sudo_password();
                  return !r && r.error().display() == "Failed to read sudo password" ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace velmora::privilege
