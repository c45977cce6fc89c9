// The GLES command table, alias resolution and the unresolved-command fault.

#include "velmora/gl_binding/gles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace velmora::gl {
namespace {

// Returns a command's aliases as strings. A name not in the table records a test failure and
// returns an empty list.
std::vector<std::string> aliases_of(const char* name) {
    for (const auto& c : gles_commands()) {
        if (std::strcmp(c.name, name) == 0) return {c.aliases, c.aliases + c.alias_count};
    }
    ADD_FAILURE() << name << " is not in the table";
    return {};
}

TEST(GlesTable, HoldsTheEs32CommandsAndTheTwoEglImageCommandsInOrder) {
    auto cmds = gles_commands();
    ASSERT_EQ(cmds.size(), 360u);
    std::size_t aliased = 0;
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i].alias_count > 0) ++aliased;
        if (i > 0) {
            // Strictly ascending order also rules out duplicate primary names.
            EXPECT_LT(std::strcmp(cmds[i - 1].name, cmds[i].name), 0) << cmds[i].name;
        }
    }
    // 242 of the 360 commands have at least one alias.
    EXPECT_EQ(aliased, 242u);
    EXPECT_TRUE(aliases_of("glEGLImageTargetTexture2DOES").empty());
    EXPECT_TRUE(aliases_of("glEGLImageTargetRenderbufferStorageOES").empty());
    EXPECT_TRUE(aliases_of("glDrawElements").empty());
}

TEST(GlesTable, AliasesFollowTheRegistryOrder) {
    // Each list is compared whole, so both the aliases and their order must match.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"glActiveTexture", {"glActiveTextureARB"}},
        {"glBeginTransformFeedback", {"glBeginTransformFeedbackEXT", "glBeginTransformFeedbackNV"}},
        {"glDrawBuffers", {"glDrawBuffersARB", "glDrawBuffersATI", "glDrawBuffersEXT"}},
        {"glTexStorage2D", {"glTexStorage2DEXT"}},
        {"glGetBooleani_v", {"glGetBooleanIndexedvEXT"}},
    };
    for (const auto& [name, aliases] : expected) EXPECT_EQ(aliases_of(name.c_str()), aliases) << name;
}

TEST(GlesTable, ResolveTriesThePrimaryNameThenEachAlias) {
    int primary = 0, ext = 0, ati = 0;
    const char* const aliases[] = {"glDrawBuffersARB", "glDrawBuffersATI", "glDrawBuffersEXT"};
    struct Case {
        std::map<std::string, void*> offered;
        void* expected;
    };
    // Traced: case 1 offers the primary and EXT, and the primary wins because it is asked first.
    // Case 2 falls through ARB and ATI to EXT. Case 3 offers ATI and EXT and gets ATI, which comes
    // before EXT in the alias list. Case 4 offers nothing and gives null.
    const Case cases[] = {
        {{{"glDrawBuffers", &primary}, {"glDrawBuffersEXT", &ext}}, &primary},
        {{{"glDrawBuffersEXT", &ext}}, &ext},
        {{{"glDrawBuffersEXT", &ext}, {"glDrawBuffersATI", &ati}}, &ati},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        // Captures `c` by reference, so each case gets a loader over its own offered names.
        GlesLoader loader = [&](const char* n) -> void* {
            auto it = c.offered.find(n);
            return it == c.offered.end() ? nullptr : it->second;
        };
        EXPECT_EQ(resolve_gles_entry(loader, "glDrawBuffers", aliases), c.expected);
    }
}

// The table is filled once per process: this case runs in a process of its own (ctest).
TEST(GlesTableLoad, UnresolvedCommandRaisesTheNotLoadedFaultAndAnAliasFillsItsSlot) {
    // This loader knows only glDrawBuffersEXT, an alias of glDrawBuffers, so every other command
    // stays unresolved.
    int ext = 0;
    bool filled = load_gles_functions(
        [&](const char* n) -> void* { return std::strcmp(n, "glDrawBuffersEXT") == 0 ? &ext : nullptr; });
    ASSERT_TRUE(filled);
    // The second load is ignored and returns false, so the table keeps the results of the first.
    EXPECT_FALSE(load_gles_functions([](const char*) -> void* { return nullptr; }));
    const GlesEntry* draw = find_gles_entry("glDrawBuffers");
    ASSERT_NE(draw, nullptr);
    EXPECT_TRUE(draw->loaded);
    // The slot holds the alias's address under the primary name.
    EXPECT_EQ(draw->address, &ext);
    const GlesEntry* finish = find_gles_entry("glFinish");
    ASSERT_NE(finish, nullptr);
    EXPECT_FALSE(finish->loaded);
    // An unresolved slot points at the stub, with loaded=false.
    EXPECT_EQ(finish->address, reinterpret_cast<void*>(&gles_missing_entry));
    try {
        // glFinish was not resolved, so this call must raise GlesNotLoaded.
        glFinish();
        FAIL() << "no fault";
    } catch (const GlesNotLoaded& e) {
        EXPECT_STREQ(e.what(), "gles2 function was not loaded");
    }
}

// Prints "name alias alias ..." per command for the registry check script.
TEST(GlesTableDump, PrintsTheTableWhenAsked) {
    // Skipped unless the environment variable is set, so normal runs print nothing.
    if (!std::getenv("VELMORA_DUMP_GLES_TABLE"))
        GTEST_SKIP() << "set VELMORA_DUMP_GLES_TABLE to print the table";
    for (const auto& c : gles_commands()) {
        std::cout << "GLES " << c.name;
        for (std::size_t k = 0; k < c.alias_count; ++k) std::cout << ' ' << c.aliases[k];
        std::cout << '\n';
    }
}

}  // namespace
}  // namespace velmora::gl
