/*
 * Tests the dataset client against the fixture's server, fake_. The tests cover listing samples
 * through label.list, samples.count and paged samples.list calls, downloading a dataset's files
 * into a directory with a bound on parallel fetches, publishing validation metrics, and turning
 * ground-truth samples into a columnar table that outside programs read back and score. Each test
 * resets or configures fake_ (faults, environment), calls one client function, then checks its
 * result against the request log fake_ recorded and the progress messages drained from a channel.
 * rpc_calls, run and files_below turn that log, a shell command and an output directory into
 * values the assertions can compare.
 */
#include "velmora/client/datasets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>

#include "ops_fixture.hpp"
#include "velmora/client/dataframe.hpp"
#include "velmora/client/publish.hpp"
#include "velmora/columnar/ipc.hpp"

namespace velmora::client::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using DatasetsTest = StudioOpsTest;

// Dataset whose val group lists 237 samples in two sequences, 120 in drive_a and 117 in drive_b.
// Its files are fetched from and stored under ds-1000 paths.
constexpr DatasetID kDataset{0x1000};
// Polygon sits between Box2d and Mask. The first test expects the listing calls to send these as
// {"box2d", "mask", "mask"}, so Polygon goes out as "mask" and the duplicate is kept.
const std::vector<AnnotationType> kTruthTypes{AnnotationType::Box2d, AnnotationType::Polygon,
                                              AnnotationType::Mask};

// The JSON-RPC requests of the log, in order: method and params.
std::vector<std::pair<std::string, Json>> rpc_calls(const std::vector<Json>& requests) {
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& r : requests) {
        // Requests to any other path, such as the /files GETs of a download, are skipped, so
        // indexes into the result count RPC calls only.
        if (r["path"] != "/api") continue;
        // The log keeps each body as a string. It is parsed here so method and params can be
        // compared as JSON values.
        const Json body = Json::parse(r["body"].get<std::string>());
        out.emplace_back(body["method"], body["params"]);
    }
    return out;
}

// Exit status and standard output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
    // popen runs the command through the shell, so quoting paths inside the string is the caller's
    // job, as the single quotes in the callers show.
    FILE* pipe = ::popen(command.c_str(), "r");
    // A command that could not be started gives -1 and empty output; callers compare the status
    // with 0.
    if (pipe == nullptr) return {-1, {}};
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the command to end. A command ended by a signal has no exit code and also
    // reports -1.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Regular files below `dir`, as paths relative to it.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Only regular files count, so the sequence directories themselves are no entries, while
        // paths such as drive_b/drive_b_000005.jpg keep their subdirectory.
        if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir).string());
    }
    return out;
}

// One listing per case. The 237 samples come in three pages of 100, 100 and 37, and each page
// sends one progress message holding the running total out of 237.
TEST_F(DatasetsTest, QueriesSendTheirTypesPageByLimitAndCompleteSamples) {
    // count_types and list_types are the expected "types" params of samples.count and
    // samples.list. limits[i] only says whether page i sends a limit.
    struct Case {
        const char* what;
        std::vector<AnnotationType> annotation_types;
        std::vector<FileType> file_types;
        Json count_types;  // null: left out
        Json list_types;
        std::vector<std::optional<std::uint32_t>> limits;  // one per page
    };
    const Case cases[] = {
        {"image download",
         {},
         {FileType::Image},
         nullptr,
         {"image"},
         {std::nullopt, std::nullopt, std::nullopt}},
        {"ground truth",
         kTruthTypes,
         {},
         {"box2d", "mask", "mask"},
         {"box2d", "mask", "mask"},
         {100, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the request log and faults so calls index from this case's first request.
        fake_->reset();
        auto [sender, receiver] = progress_channel(1000);
        auto samples = dataset_samples(client(), kDataset, std::nullopt, c.annotation_types, {"val"},
                                       c.file_types, std::move(sender), std::nullopt);
        ASSERT_TRUE(samples) << samples.error().display();
        ASSERT_EQ(samples->size(), 237u);
        const auto messages = drain(receiver);
        EXPECT_EQ(messages, (std::vector<Progress>{{100, 237, {}}, {200, 237, {}}, {237, 237, {}}}));
        const auto calls = rpc_calls(fake_->requests());
        // label.list, samples.count, then one samples.list per page: 2 + 3 = 5 calls.
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_EQ(calls[0].first, "label.list");
        EXPECT_EQ(calls[0].second, (Json{{"dataset_id", 0x1000}}));
        EXPECT_EQ(calls[1].first, "samples.count");
        // value() yields null when "types" is absent, which is what the image case expects.
        EXPECT_EQ(calls[1].second.value("types", Json()), c.count_types);
        EXPECT_FALSE(calls[1].second.contains("limit"));
        for (std::size_t page = 0; page < 3; ++page) {
            const Json& params = calls[2 + page].second;
            EXPECT_EQ(calls[2 + page].first, "samples.list");
            EXPECT_EQ(params["types"], c.list_types);
            EXPECT_EQ(params["group_names"], Json({"val"}));
            // The first page goes out without a token; every later page continues from the token
            // the previous reply gave.
            EXPECT_EQ(params.contains("continue_token"), page > 0);
            // The ground-truth listing sends a limit on every page, while the image download
            // leaves the page size to the service.
            EXPECT_EQ(params.contains("limit"), c.limits[page].has_value());
        }
        // Sample 130 of the second sequence carries no frame number: it is read from its image name.
        const Sample& s = (*samples)[130];
        // drive_a holds samples 0 to 119, so index 130 is drive_b's eleventh sample; its name
        // drive_b_000010 gives frame 10, since 130 - 120 = 10.
        EXPECT_EQ(s.frame_number, 10u);
        ASSERT_EQ(s.annotations.size(), 2u);
        for (const Annotation& a : s.annotations) {
            // Every annotation takes its name, sequence, group and frame from the sample that
            // holds it.
            EXPECT_EQ(a.name, "drive_b_000010");
            EXPECT_EQ(a.sequence_name, "drive_b");
            EXPECT_EQ(a.group_name, "val");
            EXPECT_EQ(a.frame_number, 10u);
        }
        // "car" is listed twice: the later index. The service's own index 99 is replaced.
        EXPECT_EQ(s.annotations[0].label_name, "person");
        EXPECT_EQ(s.annotations[0].label_index, 1u);
        EXPECT_EQ((*samples)[0].annotations[0].label_index, 3u);
    }
}

// With a whole-call limit of 1, the third /api request is held for 1.5. label.list and
// samples.count pass untouched, so the delay lands on the first samples.list page, and the listing
// must still return all 237 samples.
TEST_F(DatasetsTest, ListingPagesRideTheBulkClientWithItsReadTimeOut) {
    // A page slower than the API client's whole-call limit still arrives.
    env_.set("VELMORA_TIMEOUT", "1");
    // Faults are consumed one per request in order: two empty objects, then the delay.
    fake_->push_faults("/api", Json::array({Json::object(), Json::object(), {{"delay", 1.5}}}));
    auto samples = dataset_samples(client(), kDataset, std::nullopt, {}, {}, {FileType::Image}, std::nullopt,
                                   std::nullopt);
    ASSERT_TRUE(samples) << samples.error().display();
    EXPECT_EQ(samples->size(), 237u);
}

// Dataset 0x2001 hands back the same continue token twice, so the listing stops after two pages
// with InvalidResponse. Dataset 0x3000 counts zero samples, so no samples.list call is made and an
// empty list is returned.
TEST_F(DatasetsTest, ListingEndsOnARepeatedTokenOrANoughtCount) {
    struct Case {
        const char* what;
        DatasetID dataset;
        std::size_t list_requests;
        bool ok;
    };
    const Case cases[] = {
        {"token given twice", DatasetID{0x2001}, 2, false},
        {"nothing matches", DatasetID{0x3000}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->reset();
        auto [sender, receiver] = progress_channel(1000);
        auto samples = dataset_samples(client(), c.dataset, std::nullopt, {}, {}, {FileType::Image},
                                       std::move(sender), std::nullopt);
        const auto messages = drain(receiver);
        const auto calls = rpc_calls(fake_->requests());
        ASSERT_EQ(calls.size(), 2 + c.list_requests);
        EXPECT_EQ(calls[0].first, "label.list");
        EXPECT_EQ(calls[1].first, "samples.count");
        // One progress message per page fetched, so the zero-count case sends none.
        EXPECT_EQ(messages.size(), c.list_requests);
        if (c.ok) {
            ASSERT_TRUE(samples) << samples.error().display();
            EXPECT_TRUE(samples->empty());
        } else {
            ASSERT_FALSE(samples);
            EXPECT_TRUE(samples.error().is<ClientError::InvalidResponse>()) << samples.error().debug();
        }
    }
}

// Downloads the val images twice into one cache directory. The first run has one file's body cut
// short, fails with HttpError, and leaves 236 files with no partial file for the cut one. The
// second, clean run fills in all 237.
TEST_F(DatasetsTest, DatasetLandsInTheCacheThreeAtATimeAndACutFileStaysAbsent) {
    TempDir cache;
    env_.set("VELMORA_CACHE", cache.path().c_str());
    // MAX_TASKS bounds the downloads in flight, checked below through max_gets_in_flight.
    env_.set("MAX_TASKS", "3");
    // flatten is false, so files land in per-sequence subdirectories such as drive_b/.
    const fs::path output = cache.path() / "datasets" / "ds-1000";
    const std::string cut = "drive_b/drive_b_000005.jpg";

    // The fault is keyed by the file's URL path, which has no sequence directory, unlike its place
    // on disk.
    fake_->push_faults("/files/ds-1000/drive_b_000005.jpg", Json::array({{{"cut_body", true}}}));
    auto failed = download_dataset(client(), kDataset, {"val"}, {FileType::Image}, output, false,
                                   std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<ClientError::HttpError>()) << failed.error().debug();
    auto files = files_below(output);
    EXPECT_EQ(files.size(), 236u);
    EXPECT_FALSE(files.contains(cut));

    // Clears faults and the request log, so the second run sees no cut body and the GET count
    // below covers this run only.
    fake_->reset();
    auto [sender, receiver] = progress_channel(1000);
    auto done = download_dataset(client(), kDataset, {"val"}, {FileType::Image}, output, false, std::nullopt,
                                 std::move(sender));
    const auto messages = drain(receiver);
    ASSERT_TRUE(done) << done.error().display();
    files = files_below(output);
    ASSERT_EQ(files.size(), 237u);
    std::size_t per_sequence[2] = {0, 0};
    for (const auto& f : files)
        per_sequence[f.starts_with("drive_a/") ? 0 : 1] += f.starts_with("drive_") ? 1 : 0;
    EXPECT_EQ(per_sequence[0], 120u);
    EXPECT_EQ(per_sequence[1], 117u);
    EXPECT_TRUE(files.contains(cut));

    // Listing pages first, then {0, 237} and one message per finished sample, counting up.
    ASSERT_EQ(messages.size(), 3u + 1u + 237u);
    // messages[3] follows the three listing pages and opens the download at 0 of 237.
    EXPECT_EQ(messages[3], (Progress{0, 237, "Downloading"}));
    std::set<std::uint64_t> counted;
    // The set ignores order but would shrink on a repeated count, so 237 distinct values topped by
    // 237 means each finished sample was counted once.
    for (std::size_t i = 4; i < messages.size(); ++i) counted.insert(messages[i].current);
    EXPECT_EQ(counted.size(), 237u);
    EXPECT_EQ(*counted.rbegin(), 237u);

    const auto stats = fake_->stats();
    EXPECT_LE(stats["max_gets_in_flight"].get<int>(), 3);
    // The second run fetches all 237 files again, even the 236 already present, and no GET may
    // carry an authorization header.
    std::size_t gets = 0;
    for (const Json& r : fake_->requests()) {
        if (r["method"] != "GET") continue;
        ++gets;
        EXPECT_FALSE(r["headers"].contains("authorization")) << r["path"];
    }
    EXPECT_EQ(gets, 237u);

    const auto [file_status, mime] =
        run("cd '" + output.string() + "' && file -b --mime-type drive_a/* drive_b/*");
    ASSERT_EQ(file_status, 0);
    std::size_t jpegs = 0;
    // Counts matches by searching again one past each hit until find returns npos.
    for (std::size_t at = mime.find("image/jpeg"); at != std::string::npos;
         at = mime.find("image/jpeg", at + 1)) {
        ++jpegs;
    }
    EXPECT_EQ(jpegs, 237u) << mime;
    const auto [djpeg_status, djpeg_out] =
        run("cd '" + output.string() +
            "' && for f in drive_a/* drive_b/*; do djpeg \"$f\" >/dev/null || echo \"$f\"; done");
    EXPECT_EQ(djpeg_status, 0);
    EXPECT_EQ(djpeg_out, "");
}

// Dataset 0x2000 lists three samples, and the third holds an image the client cannot identify. The
// call fails with UnsupportedFormat, yet the other samples' files are still written.
TEST_F(DatasetsTest, AnUnknownImageFailsOnlyItsSample) {
    struct Case {
        const char* what;
        bool flatten;
        std::vector<FileType> types;
        std::set<std::string> files;
    };
    const Case cases[] = {
        // The first sample keeps its name; the third has none, so its content's type names it.
        {"per sequence", false, {FileType::Image}, {"first.jpg", "s/unknown.jpg"}},
        {"flat, with point clouds",
         true,
         {FileType::Image, FileType::LidarPcd},
         {"first.jpg", "first.lidar.pcd", "unknown.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto [sender, receiver] = progress_channel(1000);
        auto done = download_dataset(client(), DatasetID{0x2000}, {}, c.types, dir.path(), c.flatten,
                                     std::nullopt, std::move(sender));
        const auto messages = drain(receiver);
        ASSERT_FALSE(done);
        const auto* unsupported = done.error().get_if<ClientError::UnsupportedFormat>();
        ASSERT_NE(unsupported, nullptr) << done.error().debug();
        EXPECT_EQ(unsupported->text, "Failed to identify image file format for sample");
        // Per sequence, the third sample's file goes under subdirectory s. Flattened, every file
        // sits directly in dir, and the point cloud is written beside the first image.
        EXPECT_EQ(files_below(dir.path()), c.files);
        if (c.flatten) {
            EXPECT_EQ(read_file(dir.path() / "first.lidar.pcd"), "PCD inline");
        }
        // One listing page, the opening {0, 3}, then only two completion messages for three
        // samples.
        ASSERT_EQ(messages.size(), 1u + 1u + 2u);
        EXPECT_EQ(messages[1], (Progress{0, 3, "Downloading"}));
    }
}

// Publishes one metric for validation session 31 and checks that the single
// validate.session.metrics call carries only the session id and the metrics. A reply whose result
// is the number 5 instead of text fails with JsonError.
TEST_F(DatasetsTest, MetricsArePublishedWithoutTheTrainingSession) {
    struct Case {
        const char* what;
        Json fault;
        bool ok;
    };
    const Case cases[] = {
        {"a text result", Json::object(), true},
        {"a number result", {{"body", R"({"jsonrpc":"2.0","id":"0","result":5})"}}, false},
    };
    ValidationSession session;
    session.id = 31;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->reset();
        // An empty fault object leaves the reply as the service sends it.
        fake_->push_faults("/api", Json::array({c.fault}));
        ParameterMap metrics;
        metrics["map"] = Parameter{0.5};
        auto done = set_metrics(client(), session, metrics);
        const auto calls = rpc_calls(fake_->requests());
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, "validate.session.metrics");
        // Comparing the whole params object shows that no key besides these two is sent.
        EXPECT_EQ(calls[0].second, (Json{{"validate_session_id", 31}, {"metrics", {{"map", 0.5}}}}));
        EXPECT_EQ(done.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(done.error().is<ClientError::JsonError>()) << done.error().debug();
        }
    }
}

// The metrics probe's evaluation of predictions against truths (both in the evaluation layout).
Json score(const fs::path& truth, const fs::path& predictions) {
    // Runs the probe's tables command on two IPC files and returns its parsed output. Parsing does
    // not throw, so unreadable output yields a discarded value once the status check has already
    // failed.
    const auto [status, out] = run(
        fmt::format("'{}' tables '{}' '{}'", VELMORA_METRICS_PROBE, truth.string(), predictions.string()));
    EXPECT_EQ(status, 0) << out;
    return Json::parse(out, nullptr, false);
}

// Writes annotation set 5's ground truth as an Arrow IPC file, reads it back through a Node
// program, then scores predictions equal to it, first with sequences and then without.
TEST_F(DatasetsTest, GroundTruthTableReadsBackWithArrowAndScoresPerfectly) {
    TempDir cache;
    const fs::path dir = cache.path() / "datasets" / "ds-1000";
    fs::create_directories(dir);
    auto samples = dataset_samples(client(), kDataset, AnnotationSetID{5}, kTruthTypes, {"val"}, {},
                                   std::nullopt, std::nullopt);
    ASSERT_TRUE(samples) << samples.error().display();
    for (const auto& [method, params] : rpc_calls(fake_->requests())) {
        if (method == "samples.list") {
            // Ground-truth listings page by 100.
            EXPECT_EQ(params["limit"], 100);
        }
    }
    auto truth = samples_to_dataframe(*samples);
    ASSERT_TRUE(truth) << truth.error().display();
    const fs::path truth_path = dir / "annotations-as-5-val.arrow";
    ASSERT_TRUE(columnar::write_ipc_file(*truth, truth_path.string()));
    // Predictions equal to the truths, each with full confidence.
    columnar::Table predictions = *truth;
    // Every prediction row gets score 1.0 in a new box2d_score column, appended to a copy of the
    // truth table.
    const std::vector<std::optional<float>> scores(predictions.height(), 1.0f);
    ASSERT_TRUE(predictions.with_column(
        columnar::Column::from<float>("box2d_score", columnar::TypeId::Float32, scores)));
    const fs::path predictions_path = dir / "predictions.arrow";
    ASSERT_TRUE(columnar::write_ipc_file(predictions, predictions_path.string()));

    const auto [status, out] =
        run(fmt::format("'{}' '{}/annotation_table.mjs' '{}' '{}' 2", VELMORA_NODE_PROGRAM,
                        VELMORA_CLIENT_TEST_DIR, VELMORA_INTEROP_DIR, truth_path.string()));
    // Exit status 77 from the reader, or no Node program configured, skips the rest of the test.
    if (status == 77 || std::string_view(VELMORA_NODE_PROGRAM).empty())
        GTEST_SKIP() << "apache-arrow not installed";
    ASSERT_EQ(status, 0) << out;
    const Json read = Json::parse(out);
    EXPECT_EQ(read["schema"], Json::parse(R"([["name","Utf8"],["frame","Uint32"],["object_id","Utf8"],
        ["label","Dictionary<Uint16, Utf8>"],["label_index","Uint64"],["group","Dictionary<Uint8, Utf8>"],
        ["polygon","List<List<Float32>>"],["box2d","FixedSizeList[4]<Float32>"],["size","FixedSizeList[2]<Uint32>"]])"));
    // Of indexes 0 to 236, 119 are even, so 237 + 119 = 356 rows.
    EXPECT_EQ(read["height"], 237 + 119);  // the even samples have a second annotation
    const float f = 0.5f;
    Json first = Json::parse(R"({"name":"drive_a","frame":0,"object_id":"o0-0","label":"car","label_index":3,
        "group":"val","polygon":null,"size":[64,48]})");
    // With f = 0.5 the box is {0.3, 0.35, 0.4, 0.3}. It is built in float so it compares equal to
    // the Float32 values read back.
    first["box2d"] = std::vector<float>{0.1f + 0.4f * f, 0.2f + 0.3f * f, 0.4f, 0.3f};
    EXPECT_EQ(read["rows"][0], first);
    EXPECT_EQ(read["rows"][1]["label"], "person");
    EXPECT_EQ(read["rows"][1]["polygon"],
              Json::parse("[[0.55,0.5,0.8,0.5,0.8,0.75,0.55,0.75]]").get<std::vector<std::vector<float>>>());

    // The evaluation tells images apart by "name" alone, and every row of a sequence carries the
    // sequence's name (its frame in "frame", which the evaluation does not read): the two sequences
    // score as two images.
    EXPECT_EQ(score(truth_path, predictions_path)["image_count"], 2);
    // The same samples outside any sequence give rows named by their image stems: 237 images, and
    // predictions equal to the truths score a perfect AP.
    std::vector<Sample> unsequenced = *samples;
    // Clearing the sequence on both the sample and each annotation makes every row take its image
    // stem as its name.
    for (Sample& s : unsequenced) {
        s.sequence_name.reset();
        for (Annotation& a : s.annotations) a.sequence_name.reset();
    }
    auto named = samples_to_dataframe(unsequenced);
    ASSERT_TRUE(named);
    // The unsequenced tables overwrite the same two files before scoring again.
    ASSERT_TRUE(columnar::write_ipc_file(*named, truth_path.string()));
    columnar::Table named_predictions = *named;
    ASSERT_TRUE(named_predictions.with_column(columnar::Column::from<float>(
        "box2d_score", columnar::TypeId::Float32, std::vector<std::optional<float>>(named->height(), 1.0f))));
    ASSERT_TRUE(columnar::write_ipc_file(named_predictions, predictions_path.string()));
    const auto perfect = score(truth_path, predictions_path);
    ASSERT_TRUE(perfect.contains("bbox")) << perfect;
    EXPECT_EQ(perfect["image_count"], 237);
    // summary[0] of the bbox results must be exactly 1.0 for predictions identical to the truths.
    EXPECT_EQ(perfect["bbox"]["summary"][0], 1.0) << perfect;
}

}  // namespace
}  // namespace velmora::client::testing
