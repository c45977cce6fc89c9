/*
 * Small test utilities: an RAII environment override, an RAII temporary directory, whole-file read
 * and write helpers, and an unpadded Base64 encoder. `make_token` uses that encoder to build a
 * three-part token from a "{}" header, the claims and a literal signature.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::client::testing {

/// Sets (or with null unsets) environment variables for its lifetime, restoring them afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, const char* value) { set(name, value); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Restores in reverse order, so repeated sets of one name end on the oldest value. For
    // example, with HOME=a, set b then set c: the destructor restores b, then a.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const char* name, const char* value) {
        const char* old = ::getenv(name);
        // An absent variable is recorded as nullopt, so the destructor unsets it rather than
        // setting it to empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        // `mkdtemp` replaces the trailing XXXXXX in place, which is why it gets a writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-client-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

/// Standard Base64 without padding, for minting test tokens.
inline std::string base64_no_pad(const std::string& bytes) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // `count` is the number of pending bits in `bits`; each full 6-bit group is taken from the
        // top of the pending bits.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kLetters[(bits >> count) & 63];
        }
    }
    // Left-pads the remaining 2 or 4 bits to six. For example, "{}" (0x7B 0x7D) gives "e3" in the
    // loop and "0" here, so "e30".
    if (count > 0) out += kLetters[(bits << (6 - count)) & 63];
    return out;
}

/// A token whose payload is `claims_json`.
inline std::string make_token(const std::string& claims_json) {
    // For example, the result has the form "e30.<claims>.sig".
    return base64_no_pad("{}") + "." + base64_no_pad(claims_json) + ".sig";
}

}  // namespace velmora::client::testing
