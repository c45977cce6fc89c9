// Frames of the interface on the in-memory screen, against reviewed layouts at 80×24 and 120×40;
// the Files screen on a fixture folder; the launch-time dialogs' keys as tables.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tui/frame.hpp"
#include "tui/tests/tui_fakes.hpp"
#include "tui/widgets/test_screen.hpp"

namespace velmora::tui {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::FakeHost;

// Each call draws into a blank screen of exactly w by h cells, so nothing from an earlier frame or
// size carries over into the text.
std::string render(const App& app, std::uint16_t w, std::uint16_t h) {
    TestScreen screen(w, h);
    draw_app(app, screen.buffer());
    return screen.text();
}

// For example "help", 80, 24 gives layouts/help_80x24.txt, the same folder the pty test reads its
// reviewed frames from.
fs::path layout_file(const std::string& name, std::uint16_t w, std::uint16_t h) {
    return fs::path(VELMORA_TUI_TEST_DIR) / "layouts" /
           (name + "_" + std::to_string(w) + "x" + std::to_string(h) + ".txt");
}

/// Compares the frame with its reviewed layout; VELMORA_UPDATE_LAYOUTS=1 writes it instead.
void expect_layout(const App& app, const std::string& name, std::uint16_t w, std::uint16_t h) {
    const std::string got = render(app, w, h);
    const fs::path file = layout_file(name, w, h);
    // Only a value starting with '1' switches to writing; when unset or set to anything else, the
    // frame is compared. In write mode the test never fails on content.
    if (const char* update = std::getenv("VELMORA_UPDATE_LAYOUTS"); update != nullptr && *update == '1') {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << got;
        return;
    }
    std::ifstream in(file);
    // A missing layout fails here with its path, rather than comparing the frame with an empty
    // string.
    ASSERT_TRUE(in) << "no reviewed layout " << file;
    std::stringstream want;
    want << in.rdbuf();
    // The whole frame is printed on a mismatch, so the new layout can be read straight from the
    // test log.
    EXPECT_EQ(got, want.str()) << name << " " << w << "x" << h << ":\n" << got;
}

/// A scratch folder removed at the end of the test.
struct Scratch {
    Scratch() {
        // mkdtemp rewrites the six X characters in place, so the template must be a writable
        // array; the result is copied into `dir` before the array goes away.
        char tmpl[] = "/tmp/tui-screens-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    // remove_all also deletes the subfolders, symlinks and fifos that tests create inside the
    // folder.
    ~Scratch() { fs::remove_all(dir); }
    fs::path file(const std::string& name, const std::string& bytes) const {
        // Binary mode keeps the bytes exactly, including the embedded NULs of neutron_model and
        // newlines.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
    fs::path dir;
};

LaunchRequest request_for(const fs::path& model) {
    // Only the model path is set; every other field keeps LaunchRequest's defaults.
    LaunchRequest r;
    r.model = model.string();
    return r;
}

std::string neutron_model() {
    std::string bytes(1000, 'x');
    // The explicit length 14 keeps both NULs around the marker. The marker therefore starts at
    // byte 1000, well inside the first 64 KiB that the scan reads.
    bytes += std::string("\0NeutronGraph\0", 14);
    return bytes;
}

TEST(Layouts, FramesMatchTheReviewedLayouts) {
    Scratch scratch;
    // This content has no Neutron marker, so this model leads to the general delegate chooser.
    const fs::path tflite = scratch.file("det.tflite", "TFL3 no marker");
    const fs::path neutron = scratch.file("neutron.tflite", neutron_model());
    struct Case {
        const char* name;
        std::function<void(App&)> setup;
    };
    // Each case runs on a fresh fixture and is compared at 80×24 and 120×40, so it needs one
    // reviewed file per size. The lambdas that capture by reference use the scratch paths, which
    // outlive the loop.
    const Case cases[] = {
        {"help", [](App&) {}},
        {"launch_onnx", [](App& a) { choose_tflite_delegate(a, request_for("/models/model.onnx")); }},
        {"chooser_tflite", [&](App& a) { choose_tflite_delegate(a, request_for(tflite)); }},
        {"neutron_error",
         [&](App& a) {
             // Switches to the Profiler screen before the launch, so the Neutron error is recorded
             // in the frame with that screen active.
             a.active_screen = Screen::Profiler;
             choose_tflite_delegate(a, request_for(neutron));
         }},
        {"depth_dialog",
         [](App& a) {
             choose_tflite_delegate(a, request_for("/models/model.onnx"));
             // 'c' in the launch dialog opens the depth dialog, as the LaunchDialogs key tables
             // also show.
             a.handle_app_key(Key::character(U'c'));
         }},
        {"privilege_before",
         [](App& a) {
             auto r = request_for("/models/best.hef");
             r.delegate = "/usr/lib/libvx_delegate.so";
             // With the fixture's default effective uid of 1000 and sudo marked available, the
             // elevation check runs as for an ordinary user.
             a.check_elevation_needed(r);
         }},
        {"privilege_after",
         [](App& a) {
             a.start_run(request_for("/models/model.dvm"), std::nullopt, ElevationMode::none());
             // The run starts without elevation and then receives a permission error, which gives
             // the state after a failed unprivileged start.
             a.handle_tui_event({TuiEvent::Error{"Failed to open /dev/dri/renderD128: Permission denied"}});
         }},
        {"quit", [](App& a) { a.handle_app_key(Key::character(U'q')); }},
    };
    for (const auto& c : cases) {
        AppFixture f;
        // Set before every setup, so each frame that depends on sudo being available is drawn the
        // same way.
        f.app->sudo_available = true;
        c.setup(*f.app);
        expect_layout(*f.app, c.name, 80, 24);
        expect_layout(*f.app, c.name, 120, 40);
    }
}

TEST(Layouts, TooSmallTerminalsShowOnlyTheirSize) {
    AppFixture f;
    // Each size is short in just one dimension, 79 wide or 23 high, and either one is enough to
    // replace the frame.
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{79, 30}, {120, 23}}) {
        const std::string text = render(*f.app, w, h);
        const std::string want =
            "Terminal too small (" + std::to_string(w) + "×" + std::to_string(h) + ", need 80×24)";
        EXPECT_NE(text.find(want), std::string::npos) << text;
        EXPECT_EQ(text.find("Help"), std::string::npos);
    }
    // Exactly 80×24 is large enough and draws the normal frame with its Help tab.
    EXPECT_NE(render(*f.app, 80, 24).find(" Help "), std::string::npos);
}

TEST(Layouts, KeyBarColoursAndHelpStyles) {
    AppFixture f;
    TestScreen s(80, 24);
    draw_app(*f.app, s.buffer());
    const auto tab = s.find(" F1 Help ");
    ASSERT_TRUE(tab);
    // The active F1 tab is bold palette 178 and the other tabs are plain 245, the same colours the
    // pty test reads back through libvterm.
    EXPECT_EQ(s.style_at(*tab), Style::fg_of(178).with(kBold));
    EXPECT_EQ(s.style_at(*s.find("F2 Studio")), Style::fg_of(245));
    EXPECT_EQ(s.style_at(*s.find("○")), Style::fg_of(kLightRed));
    EXPECT_EQ(s.style_at(*s.find("Navigation")), Style::fg_of(37).with(kBold | kUnderline));
    EXPECT_EQ(s.style_at(*s.find("[F3]")), Style::fg_of(178).with(kBold));
    // The first lines of the page: title, version, the start of Navigation.
    EXPECT_EQ(s.row(1).substr(0, 19), "│Velmora Profiler");
    EXPECT_NE(s.row(2).find("Version 1.12.0"), std::string::npos);
}

TEST(HelpScreen, ScrollsWithoutUpperBoundAndKeepsZero) {
    HelpScreen help;
    help.handle_key(Key::of(KeyCode::Up));
    EXPECT_EQ(help.offset, 0);
    for (int i = 0; i < 70; ++i) help.handle_key(Key::character(U'j'));
    TestScreen s(80, 24);
    help.draw({0, 0, 80, 23}, s.buffer());
    // After 70 presses the offset is 70, past the end of the page, and only the box remains. Rows
    // 1 to 21 are the inside of the 23-row area, between the top and bottom borders.
    for (std::uint16_t y = 1; y < 22; ++y) EXPECT_EQ(s.row(y), "│" + std::string(78, ' ') + "│") << y;
    help.handle_key(Key::character(U'k'));
    // One step up from 70 gives 69, so the offset never stopped at the page length.
    EXPECT_EQ(help.offset, 69);
    help.offset = UINT16_MAX;
    help.handle_key(Key::of(KeyCode::Down));
    // At the largest offset Down saturates instead of wrapping to 0.
    EXPECT_EQ(help.offset, UINT16_MAX);
}

TEST(FilesScreen, ListsDirectoriesThenFilesAndOpensModels) {
    Scratch scratch;
    const fs::path& d = scratch.dir;
    fs::create_directory(d / "sub");
    fs::create_directory(d / "Zeta");
    fs::create_directory_symlink(d / "sub", d / "link");
    scratch.file("model.onnx", std::string(1536, 'm'));
    scratch.file("B.ONNX", "b");
    scratch.file(".h.tflite", "h");
    scratch.file("empty.txt", "");
    scratch.file("new\nline.dvm", "n");
    ::mkfifo((d / "pipe.tflite").c_str(), 0600);
    FileBrowser files(d);
    std::vector<std::string> names;
    for (const auto& e : files.entries()) names.push_back(e.name);
    // ".." comes first, then folders, then files, each group sorted without regard to case. The
    // symlink to a folder counts as a folder, the hidden .h.tflite is left out, and the fifo is
    // listed as a file.
    EXPECT_EQ(names, (std::vector<std::string>{"..", "link", "sub", "Zeta", "B.ONNX", "empty.txt",
                                               "model.onnx", "new\nline.dvm", "pipe.tflite"}));
    TestScreen s(80, 24);
    files.draw({0, 0, 80, 23}, s.buffer());
    // Row 1 is the first row inside the border; the selection starts on ".." and is marked with "▌
    // ".
    EXPECT_NE(s.row(1).find("▌ ▴ .."), std::string::npos) << s.text();
    EXPECT_NE(s.row(2).find("  ▸ link"), std::string::npos);
    // B.ONNX has no ◆ marker, because an extension in capitals is not taken as a model.
    EXPECT_NE(s.row(5).find("    B.ONNX  1 B"), std::string::npos);
    EXPECT_EQ(s.row(6).find(" B "), std::string::npos);  // an empty file shows no size
    // 1536 bytes shows as 2 KB, in line with the ByteSizes table.
    EXPECT_NE(s.row(7).find("◆ model.onnx  2 KB"), std::string::npos);
    // The newline in the name is drawn as a replacement character, so the row does not break.
    EXPECT_NE(s.row(8).find("◆ new\uFFFDline.dvm  1 B"), std::string::npos);
    EXPECT_EQ(s.style_at(*s.find("◆ model.onnx")).fg, 178);
    EXPECT_EQ(s.style_at(*s.find("B.ONNX")).fg, 245);
    // Cell (1,1) lies on the selected ".." row, which has background 235.
    EXPECT_EQ(s.style_at({1, 1}).bg, 235);

    struct Step {
        Key key;
        std::optional<std::string> opened;
        std::string cwd;
    };
    const std::string top = d.string();
    // Each step gives a key, the model it should open if any, and the folder afterwards. From ".."
    // at index 0, four Downs reach B.ONNX at index 4, and two more reach model.onnx at index 6.
    // Entering the link keeps the path top/link rather than resolving it to sub.
    const Step steps[] = {
        {Key::character(U'j'), std::nullopt, top},               // link
        {Key::of(KeyCode::Enter), std::nullopt, top + "/link"},  // a symlink to a directory is entered
        {Key::of(KeyCode::Backspace), std::nullopt, top},        // the selection is back on ".."
        {Key::of(KeyCode::Down), std::nullopt, top},
        {Key::of(KeyCode::Down), std::nullopt, top},
        {Key::of(KeyCode::Down), std::nullopt, top},
        {Key::of(KeyCode::Down), std::nullopt, top},   // B.ONNX
        {Key::of(KeyCode::Enter), std::nullopt, top},  // capitals: not a model
        {Key::of(KeyCode::Down), std::nullopt, top},
        {Key::of(KeyCode::Down), std::nullopt, top},
        {Key::of(KeyCode::Enter), (d / "model.onnx").string(), top},
    };
    for (const auto& step : steps) {
        auto action = files.handle_key(step.key);
        if (step.opened) {
            ASSERT_TRUE(action);
            EXPECT_EQ(std::get<AppAction::OpenModel>(action->value).path, *step.opened);
        } else {
            EXPECT_FALSE(action);
        }
        EXPECT_EQ(files.cwd().string(), step.cwd);
    }
    FileBrowser root("/");
    ASSERT_FALSE(root.entries().empty());
    // At the filesystem root there is no ".." entry to go up to.
    EXPECT_NE(root.entries().front().name, "..");
}

TEST(FilesScreen, ByteSizes) {
    // Below 1024 the count is whole bytes. KB values are rounded to whole numbers, so 1536 (1.5)
    // gives 2 and so does 2560 (2.5). The unit is chosen from the raw count, so 1048575 rounds up
    // to 1024 KB rather than 1 MB, and 1073741823 gives 1024.0 MB. MB and GB use one decimal.
    const std::pair<std::uint64_t, const char*> cases[] = {{0, "0 B"},
                                                           {1023, "1023 B"},
                                                           {1024, "1 KB"},
                                                           {1536, "2 KB"},
                                                           {2560, "2 KB"},
                                                           {1048575, "1024 KB"},
                                                           {1572864, "1.5 MB"},
                                                           {1073741823, "1024.0 MB"},
                                                           {1073741824, "1.0 GB"},
                                                           {5368709120ULL, "5.0 GB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(LaunchDialogs, KeySequences) {
    struct Case {
        const char* name;
        std::string model;
        bool cuda;
        std::vector<Key> keys;
        std::size_t runs;
        std::string provider;
        std::optional<std::string> delegate;
        std::array<std::uint64_t, 5> depths;  // capture, preprocess, inference, postprocess, mask
        bool sahi;
    };
    // Each case gives the model, whether the fake host has CUDA, the keys, and the number of runs
    // to expect. For the first run it then gives the provider, delegate, five depths and tiling
    // flag. An empty `{}` for depths means all zero, that is automatic.
    const Key up = Key::of(KeyCode::Up), down = Key::of(KeyCode::Down), enter = Key::of(KeyCode::Enter);
    const Key left = Key::of(KeyCode::Left), right = Key::of(KeyCode::Right), esc = Key::of(KeyCode::Esc);
    const auto ch = Key::character;
    // 'c' opens the depth dialog, then ten Rights and Enter follow. The capture depth stops at 8,
    // not 10.
    std::vector<Key> ten_right(10, right);
    ten_right.insert(ten_right.begin(), ch(U'c'));
    ten_right.push_back(enter);
    const Case cases[] = {
        {"enter launches the first row", "m.onnx", false, {enter}, 1, "cpu", {}, {0, 0, 0, 0, 0}, false},
        {"7 with two rows does nothing", "m.onnx", true, {ch(U'7')}, 0, "", {}, {}, false},
        {"2 launches the second row", "m.onnx", true, {ch(U'2')}, 1, "cuda", {}, {0, 0, 0, 0, 0}, false},
        {"up on the first row stays", "m.onnx", true, {up, enter}, 1, "cpu", {}, {0, 0, 0, 0, 0}, false},
        {"down on the last row stays",
         "m.onnx",
         true,
         {down, down, enter},
         1,
         "cuda",
         {},
         {0, 0, 0, 0, 0},
         false},
        {"s serializes the core", "m.onnx", false, {ch(U'S')}, 1, "cpu", {}, {0, 1, 1, 1, 1}, false},
        {"t toggles tiling", "m.onnx", false, {ch(U't'), ch(U't'), ch(U'T'), enter}, 1, "cpu", {}, {}, true},
        {"right ten times pins 8", "m.onnx", false, ten_right, 1, "cpu", {}, {8, 0, 0, 0, 0}, false},
        {"left from 1 is auto", "m.onnx", false, {ch(U'c'), right, left, enter}, 1, "cpu", {}, {}, false},
        {"end pins 8 and home is auto",
         "m.onnx",
         false,
         {ch(U'c'), Key::of(KeyCode::End), Key::of(KeyCode::Tab), Key::of(KeyCode::End),
          Key::of(KeyCode::Home), enter},
         1,
         "cpu",
         {},
         {8, 0, 0, 0, 0},
         false},
        {"backtab from capture focuses mask",
         "m.onnx",
         false,
         {ch(U'c'), Key::of(KeyCode::BackTab), right, enter},
         1,
         "cpu",
         {},
         {0, 0, 0, 0, 1},
         false},
        {"esc in depths returns to launch",
         "m.onnx",
         false,
         {ch(U'c'), right, esc, enter},
         1,
         "cpu",
         {},
         {},
         false},
        {"esc closes the launch dialog", "m.onnx", false, {esc, enter}, 0, "", {}, {}, false},
        {"chooser enter sets the delegate", "TFLITE", false, {down, enter}, 1, "cpu", "cpu", {}, false},
        {"chooser depths launch with it",
         "TFLITE",
         false,
         {ch(U'c'), right, enter},
         1,
         "cpu",
         "/usr/lib/libvx_delegate.so",
         {1, 0, 0, 0, 0},
         false},
        {"chooser esc closes both", "TFLITE", false, {esc, enter}, 0, "", {}, {}, false},
        {"dvm has one row", "a.dvm", false, {ch(U'2'), ch(U'1')}, 1, "cpu", {}, {}, false},
    };
    Scratch scratch;
    const fs::path tflite = scratch.file("x.TFLITE", "no marker here");
    for (const auto& c : cases) {
        FakeHost host;
        host.cuda = c.cuda;
        host.effective_uid = 0;  // no elevation: every launch starts at once
        AppFixture f(host);
        // "TFLITE" in a case stands for the scratch file x.TFLITE, which has no marker and so
        // opens the delegate chooser first.
        choose_tflite_delegate(*f.app, request_for(c.model == "TFLITE" ? tflite : fs::path(c.model)));
        for (const auto& k : c.keys) f.app->handle_app_key(k);
        // ASSERT stops the whole test at the first case with the wrong number of runs, so later
        // cases are not checked.
        ASSERT_EQ(f.spawner->runs.size(), c.runs) << c.name;
        if (c.runs == 0) continue;
        const auto& r = f.spawner->runs[0].request;
        EXPECT_EQ(r.provider, c.provider) << c.name;
        EXPECT_EQ(r.delegate, c.delegate) << c.name;
        const std::array<std::uint64_t, 5> got{r.capture_depth, r.preprocess_depth, r.inference_depth,
                                               r.postprocess_depth, r.mask_depth};
        EXPECT_EQ(got, c.depths) << c.name;
        EXPECT_EQ(r.sahi, c.sahi) << c.name;
        // After any launch all three dialogs are closed and the depths being edited are back to
        // zero, so the next launch starts fresh.
        EXPECT_FALSE(f.app->launch_dialog || f.app->delegate_dialog || f.app->depth_dialog) << c.name;
        EXPECT_EQ(f.app->depths, (std::array<std::uint8_t, 5>{})) << c.name;
    }
}

TEST(LaunchDialogs, AutoCaptureFollowsTheCpusTheProcessMayUse) {
    // The test pins the process to the first two CPUs it may use, asks the real host for automatic
    // depths, and restores the saved mask before checking. A failed expectation therefore never
    // leaves the process pinned.
    cpu_set_t saved, two;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two CPUs";
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        // The comma expression sets the CPU and counts it in one statement, so the loop stops
        // after exactly two CPUs.
        if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++taken;
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);  // as under taskset -c 0-1
    const auto autos = auto_depths_for(real_host(), "/m/model.onnx", "cpu");
    ::sched_setaffinity(0, sizeof saved, &saved);
    // The automatic capture depth follows the two CPUs in the affinity mask, not the machine's
    // total count.
    EXPECT_EQ(autos.depths[0], 2);
}

TEST(LaunchDialogs, MarkerScanReadsOnlyTheFirst64KiBOfRegularFiles) {
    Scratch scratch;
    // Here the marker starts at byte 66536, past the 65536 bytes that are scanned, so this model
    // gets the general chooser.
    const fs::path late = scratch.file("late.TFLITE", std::string(65536, 'x') + neutron_model());
    const fs::path early = scratch.file("early.tflite", neutron_model());
    const fs::path fifo = scratch.dir / "x.tflite";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path model;
        std::optional<std::string> heading;
        bool error;
    };
    const Case cases[] = {
        {late, "Choose the TFLite delegate:", false},
        {early, std::nullopt, true},                   // no Neutron delegate on the host
        {fifo, "Choose the TFLite delegate:", false},  // never opened for reading
    };
    for (const auto& c : cases) {
        AppFixture f;
        choose_tflite_delegate(*f.app, request_for(c.model));
        EXPECT_EQ(f.app->delegate_dialog ? std::optional(f.app->delegate_dialog->heading) : std::nullopt,
                  c.heading);
        EXPECT_EQ(f.app->profiler.error.has_value(), c.error);
        EXPECT_EQ(f.app->launch_dialog.has_value(), !c.error);
    }
    FakeHost neutron_host;
    neutron_host.delegates.push_back({"/usr/lib/libneutron_delegate.so", "Neutron", "NXP Neutron NPU"});
    AppFixture f(neutron_host);
    // With a Neutron delegate on the host, the same model that failed above now gets a chooser
    // offering just that one row.
    choose_tflite_delegate(*f.app, request_for(early));
    ASSERT_TRUE(f.app->delegate_dialog);
    EXPECT_EQ(f.app->delegate_dialog->heading, "NeutronGraph op detected — select Neutron delegate:");
    ASSERT_EQ(f.app->delegate_dialog->rows.size(), 1U);
}

}  // namespace
}  // namespace velmora::tui
