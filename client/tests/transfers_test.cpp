#include "velmora/client/transfers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ops_fixture.hpp"

namespace velmora::client::testing {
namespace {

namespace fs = std::filesystem;
using TransfersTest = StudioOpsTest;

// Files in `dir` other than `keep`: a leftover temporary shows here.
std::vector<std::string> other_files(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != keep) out.push_back(entry.path().filename().string());
    }
    return out;
}

std::string model_bytes(const std::string& name) {
    std::string out;
    for (int i = 0; i < 8000; ++i) out += fmt::format("{:08d} model {}\n", i, name);
    return out;
}

TEST_F(TransfersTest, ModelDownloadReplacesTheTargetOnlyWhenTheBodyIsWhole) {
    env_.set("VELMORA_READ_TIMEOUT", "2");
    struct Case {
        const char* what;
        nlohmann::json fault;
        bool ok;
    };
    const Case cases[] = {
        {"whole body with length", nlohmann::json::object(), true},
        {"whole chunked body", {{"chunked", true}}, true},
        {"length body cut", {{"cut_body", true}}, false},
        {"chunked body cut", {{"chunked", true}, {"cut_body", true}}, false},
        {"stalled past the read time-out", {{"stall", 4}}, false},
        {"not found", {{"status", 404}}, false},
    };
    TempDir dir;
    const fs::path target = dir.path() / "models" / "best.onnx";
    const std::string token = long_lived_token();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->reset();
        fs::create_directories(target.parent_path());
        write_file(target, "older model");
        if (!c.fault.empty()) fake_->push_faults("/download_model", nlohmann::json::array({c.fault}));
        auto [sender, receiver] = progress_channel(100000);
        auto done = download_model(client(token), 31, "best.onnx", target, std::optional<ProgressSender>(std::move(sender)));
        const auto messages = drain(receiver);
        const auto requests = fake_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["query"], "training_session_id=31&file=best.onnx");
        EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + token);
        EXPECT_EQ(other_files(target.parent_path(), "best.onnx"), std::vector<std::string>{});
        if (c.ok) {
            ASSERT_TRUE(done) << done.error().display();
            const std::string expected = model_bytes("best.onnx");
            EXPECT_EQ(read_file(target), expected);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.front().current, 0u);
            EXPECT_EQ(messages.back().current, expected.size());
            EXPECT_EQ(messages.back().total, c.fault.contains("chunked") ? 0u : expected.size());
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().is<ClientError::HttpError>()) << done.error().debug();
            EXPECT_EQ(read_file(target), "older model");
        }
    }
}

TEST_F(TransfersTest, ModelNameIsOneSafeFileNameAndEncodedInTheUrl) {
    TempDir dir;
    const fs::path cwd = fs::current_path();
    fs::create_directories(dir.path() / "work");
    fs::current_path(dir.path() / "work");
    auto done = download_model(client(), 31, "../x&y=1 #.onnx", std::nullopt, std::nullopt);
    fs::current_path(cwd);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(fake_->requests().at(0)["query"], "training_session_id=31&file=..%2Fx%26y%3D1%20%23.onnx");
    EXPECT_EQ(read_file(dir.path() / "work" / "x&y=1 #.onnx"), model_bytes("../x&y=1 #.onnx"));
    EXPECT_EQ(other_files(dir.path(), "work"), std::vector<std::string>{});
}

TEST_F(TransfersTest, UploadOfTwoFilesReadsBackWithEmail) {
    TempDir dir;
    const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a picture \xFF\xD9";
    std::string trace(10000, '\0');
    for (std::size_t i = 0; i < trace.size(); ++i) trace[i] = static_cast<char>(i * 7);
    write_file(dir.path() / "a.jpg", jpeg);
    write_file(dir.path() / "t.bin", trace);
    auto [sender, receiver] = progress_channel(100000);
    auto result = upload_session_file(client(), 31, std::nullopt,
                                      {{"frame.jpg", dir.path() / "a.jpg"}, {"trace.pftrace", dir.path() / "t.bin"}},
                                      std::optional<ProgressSender>(std::move(sender)));
    ASSERT_TRUE(result) << result.error().display();
    const auto messages = drain(receiver);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (Progress{jpeg.size() + trace.size(), jpeg.size() + trace.size(), std::nullopt}));

    const auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r["query"], "method=val.data.upload");
    EXPECT_EQ(r["headers"]["accept"], "application/json");
    EXPECT_EQ(r["headers"]["user-agent"], "Velmora Client");
    EXPECT_TRUE(r["headers"].contains("content-length"));
    EXPECT_FALSE(r["headers"].contains("transfer-encoding"));
    const auto& parts = r["parts"];
    ASSERT_EQ(parts.size(), 3u) << r.dump();
    EXPECT_EQ(parts[0]["name"], "session_id");
    EXPECT_EQ(parts[0]["text"], "31");
    EXPECT_EQ(parts[1]["name"], "file");
    EXPECT_EQ(parts[1]["filename"], "frame.jpg");
    EXPECT_EQ(parts[1]["size"], jpeg.size());
    EXPECT_EQ(parts[2]["filename"], "trace.pftrace");
    EXPECT_EQ(parts[2]["size"], trace.size());
    for (const auto& part : parts) EXPECT_FALSE(part["headers"].contains("content-type")) << part.dump();
}

TEST_F(TransfersTest, UploadRepliesAndStatusesAreMappedAfterOnePost) {
    TempDir dir;
    write_file(dir.path() / "p.parquet", "PAR1");
    struct Case {
        const char* what;
        nlohmann::json fault;
        std::string variant;
        std::string text;
    };
    const Case cases[] = {
        {"HTTP 413", {{"status", 413}, {"body", "too big"}}, "PayloadTooLarge", "val.data.upload"},
        {"code 403", {{"body", R"({"jsonrpc":"2.0","id":"0","error":{"code":403,"message":"no"}})"}},
         "PermissionDenied", "val.data.upload"},
        {"code 413", {{"body", R"({"jsonrpc":"2.0","id":"0","error":{"code":413,"message":"big"}})"}},
         "PayloadTooLarge", "val.data.upload"},
        {"code -32000", {{"body", R"({"jsonrpc":"2.0","id":"0","error":{"code":-32000,"message":"bad"}})"}},
         "RpcError", "bad"},
        {"HTTP 500", {{"status", 500}}, "HttpError", ""},
        {"HTTP 403", {{"status", 403}}, "HttpError", ""},
        {"no result", {{"body", R"({"jsonrpc":"2.0","id":"0"})"}}, "InvalidResponse", ""},
        {"not JSON", {{"body", "<html>"}}, "JsonError", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->reset();
        fake_->push_faults("/api", nlohmann::json::array({c.fault}));
        auto result = upload_session_file(client(), 31, "charts", {{"p.parquet", dir.path() / "p.parquet"}}, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().name(), c.variant) << result.error().debug();
        EXPECT_NE(result.error().debug().find(c.text), std::string::npos) << result.error().debug();
        const auto requests = fake_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["parts"][1]["name"], "folder");
    }
    auto missing = upload_session_file(client(), 31, std::nullopt, {{"x", dir.path() / "absent"}}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<ClientError::IoError>());
}

TEST_F(TransfersTest, SessionFileErrorEnvelopeNeverReachesTheTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "trace.pftrace";
    struct Case {
        const char* what;
        nlohmann::json fault;
        std::optional<std::string> file;  // none: an error
    };
    const Case cases[] = {
        {"octet stream", {{"body", "TRACE"}, {"content_type", "application/octet-stream"}}, "TRACE"},
        {"error envelope",
         {{"body", R"({"jsonrpc":"2.0","error":{"code":-32000}})"}, {"content_type", "application/json"}},
         std::nullopt},
        {"JSON without jsonrpc", {{"body", R"({"error":{"code":1}})"}, {"content_type", "application/json"}},
         R"({"error":{"code":1}})"},
        {"upper-case type", {{"body", R"({"jsonrpc":"2.0","error":{"code":5}})"}, {"content_type", "APPLICATION/JSON"}},
         R"({"jsonrpc":"2.0","error":{"code":5}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        fake_->push_faults("/api", nlohmann::json::array({c.fault}));
        auto done = download_session_file(client(), 31, "trace.pftrace", target, std::nullopt);
        EXPECT_EQ(other_files(dir.path(), "trace.pftrace"), std::vector<std::string>{});
        if (c.file) {
            ASSERT_TRUE(done) << done.error().display();
            EXPECT_EQ(read_file(target), *c.file);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().display(), "RPC error -32000: unknown error");
            EXPECT_FALSE(fs::exists(target));
        }
    }
    EXPECT_EQ(fake_->requests().back()["body"],
              R"({"jsonrpc":"2.0","id":0,"method":"val.data.download","params":{"session_id":31,"filename":"trace.pftrace"}})");
}

// A child limited to 1000-byte files writes the model: the write fails with EFBIG (SIGXFSZ ignored).
TEST_F(TransfersTest, DiskFullIsAnIoErrorAndLeavesNoFile) {
    TempDir dir;
    const fs::path target = dir.path() / "best.onnx";
    Client c = client();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto done = download_model(c, 31, "best.onnx", target, std::nullopt);
        const bool io = !done && done.error().is<ClientError::IoError>();
        ::_exit(io && !fs::exists(target) && other_files(dir.path(), "").empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::client::testing
