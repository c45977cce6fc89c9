#pragma once

// Test-side handle on a stand-in libg2d.so.2: loads one variant by path (so that the binding's
// dlopen("libg2d.so.2") finds it by its soname) and reaches its knobs and call log.

#include <dlfcn.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeG2d {
public:
    /// `variant`: full, noversion, nocopy or nofinish; `dir` the folder holding the variants.
    FakeG2d(const std::string& dir, const std::string& variant) {
        handle_ = dlopen((dir + "/" + variant + "/libg2d.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        set_version_ = reinterpret_cast<void (*)(const char*, int)>(dlsym(handle_, "fake_g2d_set_version"));
        fail_ = reinterpret_cast<void (*)(const char*, int)>(dlsym(handle_, "fake_g2d_fail"));
        reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "fake_g2d_reset"));
        log_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "fake_g2d_log"));
        cap_ = reinterpret_cast<int (*)(int)>(dlsym(handle_, "fake_g2d_cap"));
        reset_();
    }
    ~FakeG2d() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    FakeG2d(const FakeG2d&) = delete;
    FakeG2d& operator=(const FakeG2d&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    void set_version(const std::string& text, bool legacy) { set_version_(text.c_str(), legacy ? 1 : 0); }
    void fail(const std::string& call, int error) { fail_(call.c_str(), error); }
    void reset() { reset_(); }
    bool cap(int c) const { return cap_(c) != 0; }

    /// The log, one entry per call.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(log_());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    /// The calls' names only ("g2d_blit", "g2d_enable 5", ...): surface bytes dropped.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            auto sp = c.find(' ');
            bool has_bytes = c.starts_with("g2d_blit") || c.starts_with("g2d_clear");
            out.push_back(has_bytes ? c.substr(0, sp) + (c.ends_with("-> fail") ? " -> fail" : "") : c);
        }
        return out;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : names()) n += c == name;
        return n;
    }
    /// The raw bytes of surface `index` (0 the first) of the last logged call named `name`.
    std::vector<std::uint8_t> surface(const std::string& name, int index = 0) const {
        std::vector<std::uint8_t> out;
        auto all = calls();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (!it->starts_with(name + " ")) continue;
            std::istringstream in(it->substr(name.size() + 1));
            std::string word;
            for (int i = 0; i <= index; ++i) in >> word;
            for (std::size_t i = 0; i + 1 < word.size(); i += 2) {
                out.push_back(static_cast<std::uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
            }
            return out;
        }
        return out;
    }

private:
    void* handle_ = nullptr;
    void (*set_version_)(const char*, int) = nullptr;
    void (*fail_)(const char*, int) = nullptr;
    void (*reset_)() = nullptr;
    const char* (*log_)() = nullptr;
    int (*cap_)(int) = nullptr;
};

/// Reads a little-endian field of a logged surface.
inline std::int64_t field(const std::vector<std::uint8_t>& b, std::size_t offset, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width && offset + i < b.size(); ++i) v |= std::uint64_t(b[offset + i]) << (8 * i);
    return width == 4 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
}

}  // namespace velmora::fakes
