/*
 * Reads one directory into a sorted list of entries and turns key presses into moving through it,
 * changing directory or asking to open a model file. FileBrowser keeps the current directory, the
 * entries read from it and the list selection. change_dir re-reads the entries through refresh and
 * puts the selection on the first row; handle_key then moves that selection and draw highlights
 * it. Each entry is built by stat-ing its name, which marks it as a directory, a sized file or a
 * model file, and file_browser_row turns those flags into a styled row.
 */
#include "tui/screens/files_screen.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "tui/widgets/block.hpp"
#include "tui/widgets/utf8.hpp"
#include "velmora/common/text.hpp"

namespace velmora::tui {

namespace fs = std::filesystem;

namespace {

constexpr Colour kAccent = 37;
constexpr Colour kHighlight = 178;
constexpr Colour kDim = 245;
constexpr Colour kDimmer = 240;
constexpr Colour kLight = 252;
constexpr Colour kSelection = 235;

// Orders names by their ASCII-lowercased form; because stable_sort is used, names that differ only
// in case keep the order readdir gave them.
bool name_before(const FileEntry& a, const FileEntry& b) { return ascii_lower(a.name) < ascii_lower(b.name); }

// stat follows symlinks, so a link to a directory is listed as a directory. When stat fails, the
// entry counts as a file of size 0, so its row shows no size. The display name is the lossy UTF-8
// form, while the path keeps the raw bytes so it can still be opened.
FileEntry entry_for(const fs::path& dir, const std::string& raw_name) {
    FileEntry e;
    e.name = utf8_lossy(raw_name);
    e.path = dir / raw_name;
    struct stat st {};
    const bool known = ::stat(e.path.c_str(), &st) == 0;
    e.is_dir = known && S_ISDIR(st.st_mode);
    if (!e.is_dir) {
        e.size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
        e.is_model = is_model_name(e.name);
    }
    return e;
}

// Falls back to "/" when the working directory cannot be read, for example after it has been
// removed.
fs::path start_dir() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path("/") : cwd;
}

}  // namespace

// The comparison is case-sensitive and uses only the text after the last dot. "a.tar.onnx" is a
// model, "a.ONNX" is not, and ".onnx" alone is not, because of the dot==0 check.
bool is_model_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = name.substr(dot + 1);
    return ext == "onnx" || ext == "tflite" || ext == "dvm";
}

// Each unit is a power of 1024; bytes and KB are rounded to whole numbers. Example: 1536 gives
// 1.5, and nearbyint turns that into "2 KB"; 1572864 gives "1.5 MB".
std::string format_byte_size(std::uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    char text[64];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1048576) {
        std::snprintf(text, sizeof text, "%.0f KB", std::nearbyint(b / 1024.0));
    } else if (bytes < 1073741824) {
        std::snprintf(text, sizeof text, "%.1f MB", b / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", b / 1073741824.0);
    }
    return text;
}

// Files that are neither directories nor models keep the blank marker and kDim. The size is added
// only for non-directories whose size is above zero.
Line file_browser_row(const FileEntry& entry) {
    Colour colour = kDim;
    std::string marker = "  ";
    if (entry.name == "..") {
        marker = "▴ ";
        colour = entry.is_dir ? kAccent : entry.is_model ? kHighlight : kDim;
    } else if (entry.is_dir) {
        marker = "▸ ";
        colour = kAccent;
    } else if (entry.is_model) {
        marker = "◆ ";
        colour = kHighlight;
    }
    Style style = Style::fg_of(colour);
    if (entry.is_dir) style = style.with(kBold);
    Line row(std::vector<Span>{{marker, style}, {entry.name, style}});
    if (!entry.is_dir && entry.size > 0) row.add("  " + format_byte_size(entry.size), Style::fg_of(kDimmer));
    return row;
}

FileBrowser::FileBrowser() : FileBrowser(start_dir()) {}

FileBrowser::FileBrowser(fs::path cwd) { change_dir(std::move(cwd)); }

void FileBrowser::refresh() {
    entries_.clear();
    // ".." is added only when cwd is not a root such as "/". It goes in first so it stays at the
    // top after sorting, and before opendir so that an unreadable directory still offers a way up.
    if (cwd_.has_relative_path()) entries_.push_back(FileEntry{"..", cwd_.parent_path(), 0, true, false});
    DIR* dir = ::opendir(cwd_.c_str());
    if (dir == nullptr) return;
    std::vector<FileEntry> dirs, files;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        // Skipping every name that starts with a dot drops readdir's own "." and "..", and hidden
        // files as well.
        if (name.empty() || name[0] == '.') continue;
        auto e = entry_for(cwd_, name);
        (e.is_dir ? dirs : files).push_back(std::move(e));
    }
    ::closedir(dir);
    // Directories and files are sorted separately and then appended in that order, so all
    // directories come before any file.
    std::stable_sort(dirs.begin(), dirs.end(), name_before);
    std::stable_sort(files.begin(), files.end(), name_before);
    entries_.insert(entries_.end(), dirs.begin(), dirs.end());
    entries_.insert(entries_.end(), files.begin(), files.end());
}

// The selection becomes the first row. It is left empty only when there are no entries, which can
// happen only at a root that is empty or unreadable.
void FileBrowser::change_dir(fs::path path) {
    cwd_ = std::move(path);
    refresh();
    list_ = ListState{};
    if (!entries_.empty()) list_.selected = 0;
}

std::optional<AppAction> FileBrowser::handle_key(const Key& key) {
    if (key.code == KeyCode::Up || key.is_char(U'k')) {
        // Up on the first row and Down on the last row do nothing; the selection does not wrap.
        if (list_.selected && *list_.selected > 0) --*list_.selected;
    } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
        if (list_.selected && *list_.selected + 1 < entries_.size()) ++*list_.selected;
    } else if (key.code == KeyCode::Enter) {
        // refresh is public and does not reset list_, so the selection can point past a list that
        // has since shrunk.
        if (!list_.selected || *list_.selected >= entries_.size()) return std::nullopt;
        // Copied rather than referenced, because change_dir replaces entries_ and a reference
        // would dangle.
        const FileEntry e = entries_[*list_.selected];
        if (e.is_dir) {
            change_dir(e.path);
        } else if (e.is_model) {
            return AppAction{AppAction::OpenModel{e.path.string()}};
        }
    } else if (key.code == KeyCode::Backspace || key.code == KeyCode::Left) {
        // At a root there is no parent, so Backspace and Left do nothing.
        if (cwd_.has_relative_path()) change_dir(cwd_.parent_path());
    }
    return std::nullopt;
}

// Rows are rebuilt from entries_ on every draw. list_ is passed to render, which is why it is
// mutable even though draw is const.
void FileBrowser::draw(Rect area, Buffer& buf) const {
    Block block;
    block.title = Line(" Files ─ " + utf8_lossy(cwd_.string()) + " ", Style::fg_of(kLight).with(kBold));
    const Style key_style = Style::fg_of(kHighlight).with(kBold);
    const Style word_style = Style::fg_of(kAccent).with(kItalic);
    block.bottom_title = Line(std::vector<Span>{{" [↑↓]", key_style},
                                                {" Navigate ", word_style},
                                                {"[Enter]", key_style},
                                                {" Open/Select ", word_style},
                                                {"[←/Backspace]", key_style},
                                                {" Up dir ", word_style}});
    block.render(area, buf);
    List list;
    for (const auto& e : entries_) list.items.push_back(file_browser_row(e));
    list.highlight_style = Style{}.on(kSelection);
    list.highlight_symbol = "▌ ";
    list.render(Block::inner(area), buf, list_);
}

}  // namespace velmora::tui
