/*
 * Tests the split of a model file that has a ZIP archive appended to its end. The archives are
 * built with the zip, cat and unzip shell tools, and unzip's own output serves as the reference. A
 * file with a usable trailer must split into the bare model bytes, the velmora.json text, trimmed
 * labels and the full file bytes, and must log exactly one event. Files without a usable trailer
 * must come back whole as model bytes. Missing entries come back absent, while unreadable entries
 * fail with a two-level error chain.
 */
#include "velmora/vision-pipeline/inference/zip_metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline::inference {
namespace {

using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// Its exact text is searched for inside a stored archive so that one byte of the entry data can be
// flipped.
constexpr std::string_view kJson = R"({"decoder_version":"yolov8","outputs":[]})";
// Mixes a CRLF ending, a name padded with spaces, an empty line and a whitespace-only line; the
// splitter is expected to reduce it to three labels.
constexpr std::string_view kLabels = "person\r\n  car \n\n \nbus";

// Deterministic filler that makes results repeatable: i=0 gives 7, i=1 gives 138, i=2 gives 269 %
// 251 = 18, so every value stays within 0..250.
std::string model_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

/// Builds `name` = model + a ZIP of `entries` in `dir`; `zip_a` fixes the offsets as `zip -A` does.
/// `zip_flags` selects the compression ("-0" stores).
std::filesystem::path make_model_with_trailer(const TempDir& dir, const std::string& model,
                                              const std::vector<std::pair<std::string, std::string>>& entries,
                                              bool zip_a = true, const std::string& zip_flags = "") {
    // Entries are written into their own directory and zipped from there, so the archive stores
    // bare names such as velmora.json with no path prefix.
    const auto meta = dir / "meta";
    std::filesystem::create_directories(meta);
    std::string names;
    for (const auto& [name, text] : entries) {
        write_file(meta / name, text);
        names += " " + shell_quote(name);
    }
    write_file(dir / "model.bin", model);
    int status = 0;
    // -X leaves out extra file attributes, and zip_flags "-0" stores entries uncompressed. The
    // archive stays at dir/meta.zip, which the bare-archive case later reads back.
    run_command("cd " + shell_quote(meta.string()) + " && zip -q -X " + zip_flags + " ../meta.zip" + names, &status);
    EXPECT_EQ(status, 0);
    const auto out = dir / "model.tflite";
    // Plain concatenation leaves the archive's offsets counting from the archive's own start, not
    // from the start of the combined file.
    run_command("cat " + shell_quote((dir / "model.bin").string()) + " " + shell_quote((dir / "meta.zip").string()) +
                    " > " + shell_quote(out.string()),
                &status);
    EXPECT_EQ(status, 0);
    // zip -A shifts the stored offsets by the length of the prepended model; the plain_cat case
    // skips this step so that its offsets stay wrong.
    if (zip_a) {
        run_command("zip -q -A " + shell_quote(out.string()), &status);
        EXPECT_EQ(status, 0);
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ZipTrailer, SplitsAZipAFileAsUnzipSeesIt) {
    // Runs once with deflated entries and once with stored ones.
    for (const std::string flags : {"", "-0"}) {
        SCOPED_TRACE("zip flags '" + flags + "'");
        TempDir dir;
        const std::string model = model_bytes(5000);
        const auto path = make_model_with_trailer(
            dir, model, {{"velmora.json", std::string(kJson)}, {"labels.txt", std::string(kLabels)}, {"other.bin", "x"}},
            true, flags);
        const auto file = read_file(path);
        // The trailer must begin at the first byte after the model, here 5000.
        ASSERT_EQ(detail::find_zip_trailer_offset(file), model.size());

        // Captures log events only during the split, so that exactly one event is expected.
        log::ScopedCapture capture;
        auto split = read_zip_trailer_metadata(file);
        ASSERT_TRUE(split) << split.error().format_chain();
        const auto events = capture->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, "Split ZIP trailer from model file");
        EXPECT_EQ(events[0].target, "velmora_vision_pipeline::inference::zip_metadata");
        EXPECT_EQ(events[0].field("bare_size")->to_string(), std::to_string(model.size()));
        EXPECT_EQ(events[0].field("trailer_offset")->to_string(), std::to_string(model.size()));
        // The trailer size is the file length minus the 5000 model bytes.
        EXPECT_EQ(events[0].field("trailer_size")->to_string(), std::to_string(file.size() - model.size()));
        EXPECT_EQ(events[0].field("has_decoder_config")->to_string(), "true");
        EXPECT_EQ(events[0].field("labels_count")->to_string(), "3");
        EXPECT_EQ(split->model, bytes_of(model));
        ASSERT_TRUE(split->metadata_json);
        int status = 0;
        // The JSON text must match, byte for byte, what unzip extracts from the same file.
        EXPECT_EQ(*split->metadata_json, run_command("unzip -p " + shell_quote(path.string()) + " velmora.json", &status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(split->labels, (std::vector<std::string>{"person", "car", "bus"}));
        ASSERT_TRUE(split->file_bytes);
        EXPECT_EQ(*split->file_bytes, file);

        // unzip lists exactly the entries the archive reader sees, in a file whose trailer we found.
        const std::string listing = run_command("unzip -l " + shell_quote(path.string()), &status);
        EXPECT_EQ(status, 0);
        for (const char* name : {"velmora.json", "labels.txt", "other.bin"}) {
            EXPECT_NE(listing.find(name), std::string::npos) << listing;
        }
        // The archive reader opens the whole file and reads an entry that the split itself
        // ignores.
        auto archive = MetadataArchive::open(file);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->read_file("other.bin").value(), "x");
    }
}

TEST(ZipTrailer, FilesWithoutAUsableTrailerAreAllModel) {
    TempDir dir;
    const std::string model = model_bytes(3000);
    const auto good = read_file(make_model_with_trailer(dir, model, {{"velmora.json", std::string(kJson)}}));
    const auto plain_cat =
        read_file(make_model_with_trailer(dir, model, {{"velmora.json", std::string(kJson)}}, /*zip_a=*/false));

    // Appends the signature plus six zero bytes, so the signature starts 10 bytes from the end,
    // inside the last 21 bytes where a full 22-byte end record cannot fit.
    auto with_tail = good;  // the end-record signature within the last 21 bytes
    for (std::uint8_t b : {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0}) with_tail.push_back(b);
    auto truncated = good;  // the end record cut off
    truncated.resize(good.size() - 10);
    auto bad_directory = good;  // the end record names a directory 40 bytes before the end
    // Assumes the archive has no comment, so its end record fills the last 22 bytes; byte 16 of
    // the record holds the central directory offset.
    const std::size_t eocd = good.size() - 22;
    // A directory starting 40 bytes from the end leaves only 18 bytes before the end record.
    const std::uint32_t near_end = static_cast<std::uint32_t>(good.size() - 40);
    // Writes the offset little-endian, one byte per loop step.
    for (int i = 0; i < 4; ++i) bad_directory[eocd + 16 + i] = static_cast<std::uint8_t>(near_end >> (8 * i));
    auto not_a_directory = good;  // the end record points into the model bytes
    // Offset 100 lies inside the 3000 model bytes, far from any real central directory entry.
    for (int i = 0; i < 4; ++i) not_a_directory[eocd + 16 + i] = static_cast<std::uint8_t>(100 >> (8 * i));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    // Each case must yield no trailer offset and a successful split that returns the input
    // unchanged as the model.
    const Case cases[] = {
        {"empty", {}},
        {"21 bytes", std::vector<std::uint8_t>(21, 0x50)},
        {"no signature", bytes_of(model)},
        {"plain cat (offsets from the archive start)", plain_cat},
        {"signature in the last 21 bytes", with_tail},
        {"truncated end record", truncated},
        {"directory too close to the end", bad_directory},
        {"directory offset not at a central entry", not_a_directory},
        {"a bare ZIP archive", read_file(dir / "meta.zip")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::find_zip_trailer_offset(c.file), std::nullopt);
        auto split = read_zip_trailer_metadata(c.file);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->model, c.file);
        EXPECT_TRUE(split->labels.empty());
        EXPECT_FALSE(split->metadata_json);
        EXPECT_FALSE(split->file_bytes);
    }
}

TEST(ZipTrailer, MissingEntriesAreAbsentNotErrors) {
    TempDir a;
    const std::string model = model_bytes(1000);
    // The trailing newline in "cat\ndog\n" must not add an empty label.
    auto only_labels = read_zip_trailer_metadata(read_file(make_model_with_trailer(a, model, {{"labels.txt", "cat\ndog\n"}})));
    ASSERT_TRUE(only_labels);
    EXPECT_FALSE(only_labels->metadata_json);
    EXPECT_EQ(only_labels->labels, (std::vector<std::string>{"cat", "dog"}));
    EXPECT_EQ(only_labels->model, bytes_of(model));

    TempDir b;
    // Entry names are matched with case: "Velmora.json" is ignored and "velmora.json" is read.
    auto only_json = read_zip_trailer_metadata(read_file(make_model_with_trailer(b, model, {{"Velmora.json", "wrong"}, {"velmora.json", "{}"}})));
    ASSERT_TRUE(only_json);
    EXPECT_EQ(only_json->metadata_json, "{}");
    EXPECT_TRUE(only_json->labels.empty());
}

TEST(ZipTrailer, UnreadableEntriesFailTheCall) {
    const std::string model = model_bytes(2000);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string flags;
        bool corrupt_stored_json;
        std::string message;
    };
    const Case cases[] = {
        {"velmora.json not UTF-8", {{"velmora.json", "{\"a\":\"\xff\xfe\"}"}}, "", false,
         "Failed to read velmora.json from ZIP trailer"},
        {"labels.txt not UTF-8", {{"labels.txt", "ok\n\xc3"}}, "", false, "Failed to read labels.txt from ZIP trailer"},
        {"CRC-32 mismatch", {{"velmora.json", std::string(kJson)}}, "-0", true,
         "Failed to read velmora.json from ZIP trailer"},
        // Deflates to a few kilobytes but inflates past the entry limit.
        {"oversized entry", {{"labels.txt", std::string(kMaxMetadataEntryBytes + 1, ' ')}}, "", false,
         "Failed to read labels.txt from ZIP trailer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = read_file(make_model_with_trailer(dir, model, c.entries, true, c.flags));
        if (c.corrupt_stored_json) {
            // The search starts after the model bytes so that a chance match in the filler cannot
            // be hit.
            const auto at = std::search(file.begin() + static_cast<long>(model.size()), file.end(), kJson.begin(), kJson.end());
            ASSERT_NE(at, file.end());
            // Changes the fourth character, 'd' (0x64), to 'e' (0x65), so the entry data no longer
            // matches its stored CRC-32.
            at[3] ^= 0x01;
        }
        auto split = read_zip_trailer_metadata(file);
        ASSERT_FALSE(split);
        EXPECT_EQ(split.error().display(), c.message);
        // The chain holds the "Failed to read … from ZIP trailer" context plus one root cause.
        ASSERT_EQ(split.error().chain().size(), 2u);
        if (std::string(c.name) == "oversized entry") {
            EXPECT_NE(split.error().root_cause().find("16 MiB"), std::string::npos) << split.error().root_cause();
        }
    }
}

TEST(ZipTrailer, LabelLineRules) {
    EXPECT_EQ(split_label_lines("person\r\n  car \n\n \nbus"), (std::vector<std::string>{"person", "car", "bus"}));
    // Non-breaking and ideographic spaces are trimmed like ASCII white space.
    EXPECT_EQ(split_label_lines("a\u00a0\r\n\u3000b\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_label_lines(""), std::vector<std::string>{});
    EXPECT_EQ(split_label_lines("x\r"), std::vector<std::string>{"x"});  // a lone CR is white space

    TempDir dir;
    const auto file = read_file(make_model_with_trailer(dir, model_bytes(100), {{"labels.txt", std::string(kLabels)}}));
    auto archive = MetadataArchive::open(file);
    ASSERT_TRUE(archive);
    // The archive reader's own label reading is expected to keep the leading spaces of "  car". It
    // still drops the CR, trailing spaces and blank lines, unlike split_label_lines.
    EXPECT_EQ(archive->read_labels().value(), (std::vector<std::string>{"person", "  car", "bus"}));
}

TEST(ZipTrailer, ArchiveReaderErrors) {
    const auto garbage = bytes_of(model_bytes(500));
    auto none = MetadataArchive::open(garbage);
    ASSERT_FALSE(none);
    // Plain filler bytes hold no end record, so opening must fail with this message prefix.
    EXPECT_TRUE(none.error().display().starts_with("invalid argument: no embedded ZIP archive: ")) << none.error().display();

    TempDir dir;
    // The single byte 0xff makes velmora.json invalid UTF-8, while the archive itself still opens.
    const auto file = read_file(make_model_with_trailer(dir, model_bytes(100), {{"velmora.json", "\xff"}}));
    auto archive = MetadataArchive::open(file);
    ASSERT_TRUE(archive);
    auto missing = archive->read_file("labels.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("invalid argument: archive entry labels.txt: ")) << missing.error().display();
    auto bad = archive->read_file("velmora.json");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("invalid argument: read archive entry velmora.json as utf-8: ")) << bad.error().display();
    // Unlike the split, which treats a missing labels.txt as no labels, read_labels fails when the
    // entry is absent.
    EXPECT_FALSE(archive->read_labels());
}

}  // namespace
}  // namespace velmora::vision_pipeline::inference
