#pragma once

// The Files screen: a small browser for picking a local model file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tui/actions.hpp"
#include "tui/key.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/list.hpp"

namespace velmora::tui {

struct FileEntry {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool is_model = false;
};

class FileBrowser {
  public:
    /// Lists the current working directory ("/" when it cannot be determined).
    FileBrowser();
    explicit FileBrowser(std::filesystem::path cwd);

    std::optional<AppAction> handle_key(const Key& key);
    void draw(Rect area, Buffer& buf) const;
    bool captures_input() const { return false; }
    /// Re-reads `entries` for `cwd`.
    void refresh();

    const std::filesystem::path& cwd() const { return cwd_; }
    const std::vector<FileEntry>& entries() const { return entries_; }
    std::optional<std::size_t> selected() const { return list_.selected; }

  private:
    void change_dir(std::filesystem::path path);
    std::filesystem::path cwd_;
    std::vector<FileEntry> entries_;
    mutable ListState list_;
};

/// "1023 B", "2 KB", "1.5 MB", "1.0 GB" (binary steps).
std::string format_byte_size(std::uint64_t bytes);

/// One list row: marker, name, and for sized files the size.
Line file_browser_row(const FileEntry& entry);

/// Whether a file name's extension is exactly "onnx", "tflite" or "dvm".
bool is_model_name(const std::string& name);

}  // namespace velmora::tui
