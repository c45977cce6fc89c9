#pragma once

// Runs the built program with arguments and environment changes, capturing its output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::app::testing {

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::vector<std::string> args;
    // A value sets the variable, none removes it; everything else is inherited.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path cwd;  // empty: a scratch directory removed afterwards
};

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A null-terminated array of C strings over texts it owns, as posix_spawn takes argv and envp.
class CStrings {
  public:
    explicit CStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
        for (auto& t : texts_) pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
    }
    CStrings(const CStrings&) = delete;  // the pointers point into this object's texts
    CStrings& operator=(const CStrings&) = delete;

    char* const* data() const { return pointers_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

/// The program's path followed by `args`.
inline std::vector<std::string> program_args(const std::vector<std::string>& args) {
    std::vector<std::string> all{VELMORA_PROFILER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

/// This process's environment with `changes` applied: a value sets the variable, none removes it.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!changes.contains(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

inline ProgramResult run_program(const ProgramRun& run) {
    char dir_template[] = "/tmp/velmora-cli-test-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(dir_template);
    const auto out_path = dir / "out";
    const auto err_path = dir / "err";

    const CStrings envp(environment_with(run.env));
    const CStrings argv(program_args(run.args));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Without a directory of its own the program runs in the scratch directory, so nothing it
    // writes (a validate run's ./results) lands in the tree.
    const auto cwd = run.cwd.empty() ? dir : run.cwd;
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    ProgramResult result;
    if (posix_spawn(&pid, argv.data()[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_all(out_path);
    result.err = read_all(err_path);
    std::filesystem::remove_all(dir);
    return result;
}

}  // namespace velmora::app::testing
