// Two figures of the Studio client, each beside a reference measured in the same run:
// - download_dataset of 2,000 files of 50 KB (listed by the fake service, served by a loopback
//   nginx, MAX_TASKS=8) against curl --parallel --parallel-max 8 over the same URLs, in files per
//   second (one run each);
// - samples_to_dataframe plus the Arrow IPC file write of 1,000,000 annotations (100,000 samples),
//   against memcpy of the table's column bytes (best of three).
// Needs nginx, curl and python3 on PATH; prints what it could not run.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/client/client.hpp"
#include "velmora/client/dataframe.hpp"
#include "velmora/client/datasets.hpp"
#include "velmora/columnar/ipc.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmora::client;
using Clock = std::chrono::steady_clock;

// 2,000 files of 51,200 bytes each make about 102 MB served per download run.
constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 50 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Binds port 0 so the kernel picks a free loopback port, and reads it back with getsockname. The
// socket is then closed so nginx can bind the same number.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// True once something accepts TCP connections on the loopback port; used to poll until nginx is
// ready.
bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

// A child process running `argv`, stopped and reaped by the destructor.
struct Child {
    pid_t pid = -1;
    // argv is taken by value, so the child's char pointers into it stay valid up to execvp.
    Child(std::vector<std::string> argv, int stdout_fd = -1) {
        pid = ::fork();
        // The parent returns here, and so does a failed fork (pid -1); only the child goes on.
        if (pid != 0) return;
        // Redirecting stdout lets the parent read what the child prints through a pipe.
        if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // A pid of -1 or 0 means there is nothing to stop. Otherwise it sends SIGTERM and then
    // waitpid, so the process has exited before the destructor returns.
    ~Child() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// Packs bytes into a bit buffer and emits one character per 6 bits. Trailing bits are zero-filled
// and no '=' padding is added, so 2 input bytes (16 bits) give 3 characters.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out.push_back(kAlphabet[(bits >> (count -= 6)) & 63]);
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
    return out;
}

// Builds three dot-separated parts: encoded "{}", an encoded JSON payload whose exp is now plus
// 86,400 s, and a literal x.
std::string day_token() {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        86400;
    return base64("{}") + "." + base64(fmt::format(R"({{"server":"bench","username":"u","exp":{}}})", exp)) +
           ".x";
}

void make_files(const fs::path& www) {
    fs::create_directories(www);
    std::string body(kFileBytes, '\0');
    // Fills with a deterministic pattern, then sets the first three bytes to fixed values shared
    // by every file.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
    body[0] = '\xFF';
    body[1] = '\xD8';
    body[2] = '\xFF';
    // Names run from f00000.jpg to f01999.jpg, the same names the curl list below uses.
    for (int k = 0; k < kFiles; ++k)
        std::ofstream(www / fmt::format("f{:05d}.jpg", k), std::ios::binary) << body;
}

// Literal braces are doubled for fmt; {0} is the prefix and {1} the port. "daemon off" keeps nginx
// in the foreground, so the pid Child holds is the process to stop. Every temp path sits under the
// prefix.
std::string nginx_config(const fs::path& prefix, int port) {
    return fmt::format(R"(daemon off;
worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 512; }}
http {{
    access_log off;
    sendfile on;
    keepalive_requests 100000;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    server {{ listen 127.0.0.1:{1}; root {0}/www; }}
}}
)",
                       prefix.string(), port);
}

// The fake service on plain http, its port read from its first line.
int start_fake(const fs::path& dir, std::unique_ptr<Child>& child) {
    int pipe_fds[2];
    // 0 is the failure value callers check for.
    if (::pipe(pipe_fds) != 0) return 0;
    child = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", VELMORA_FAKE_STUDIO_SCRIPT,
                                                             "--log", (dir / "requests.jsonl").string()},
                                    pipe_fds[1]);
    ::close(pipe_fds[1]);
    // The parent closes its write end first, so fscanf sees end of file instead of blocking if the
    // child exits without printing.
    FILE* out = ::fdopen(pipe_fds[0], "r");
    int port = 0;
    // Expects the child's first output to be "PORT <n>"; anything else leaves 0.
    if (std::fscanf(out, "PORT %d", &port) != 1) port = 0;
    std::fclose(out);
    return port;
}

// Writes one url/output pair per file. base must end with a slash, as files_url does.
void write_curl_config(const fs::path& path, const std::string& base, const fs::path& out) {
    std::ofstream config(path);
    for (int k = 0; k < kFiles; ++k) {
        config << fmt::format("url = \"{}f{:05d}.jpg\"\noutput = \"{}/f{:05d}.jpg\"\n", base, k, out.string(),
                              k);
    }
}

void download_comparison(const fs::path& dir) {
    const fs::path prefix = dir / "nginx";
    make_files(prefix / "www");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const int nginx_port = free_port();
    std::ofstream(prefix / "nginx.conf") << nginx_config(prefix, nginx_port);
    Child nginx({"nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()});
    // Polls every 10 ms for up to 200 tries, about 2 s.
    for (int i = 0; i < 200 && !port_open(nginx_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!port_open(nginx_port)) {
        std::printf("download: nginx did not start (see %s)\n", (prefix / "error.log").c_str());
        return;
    }
    // Both environment variables are set before start_fake forks, so the fake service inherits the
    // file count and the nginx base URL.
    const std::string files_url = fmt::format("http://127.0.0.1:{}/", nginx_port);
    ::setenv("VELMORA_BENCH_FILES", std::to_string(kFiles).c_str(), 1);
    ::setenv("VELMORA_BENCH_FILES_URL", files_url.c_str(), 1);
    // Every early return below destroys nginx and the fake service, which stops both.
    std::unique_ptr<Child> fake;
    const int fake_port = start_fake(dir, fake);
    if (fake_port == 0) {
        std::printf("download: the fake service did not start\n");
        return;
    }

    fs::create_directories(dir / "curl");
    write_curl_config(dir / "curl.cfg", files_url, dir / "curl");
    const auto curl_start = Clock::now();
    // curl runs first and once, timed through std::system including shell start-up. A non-zero
    // status is reported, but its time is still printed.
    const int curl_status = std::system(
        fmt::format("curl --parallel --parallel-max 8 -s -K '{}'", (dir / "curl.cfg").string()).c_str());
    const double curl_s = seconds_since(curl_start);
    if (curl_status != 0) std::printf("download: curl exited with %d\n", curl_status);

    ::setenv("MAX_TASKS", "8", 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // MAX_TASKS, HOME and XDG_CONFIG_HOME are set just before new_client, with HOME and the config
    // directory inside the scratch directory.
    auto base = vc::new_client();
    // Chains memory storage and the fake service URL onto the base client. If the base failed, its
    // error passes through unchanged.
    auto client = base ? vc::client_with_url(vc::client_with_memory_storage(*base),
                                             fmt::format("http://127.0.0.1:{}", fake_port))
                       : std::expected<vc::Client, vc::ClientError>(std::unexpected(base.error()));
    if (!client) {
        std::printf("download: no client: %s\n", client.error().display().c_str());
        return;
    }
    client->replace_token(day_token());
    // The listing is timed on its own so that its share can be taken out of the download time
    // below.
    const auto list_start = Clock::now();
    auto listed = vc::dataset_samples(*client, vc::DatasetID{0x3000}, std::nullopt, {}, {},
                                      {vc::FileType::Image}, std::nullopt, std::nullopt);
    const double list_s = seconds_since(list_start);
    const auto ours_start = Clock::now();
    auto done = vc::download_dataset(*client, vc::DatasetID{0x3000}, {}, {vc::FileType::Image}, dir / "ours",
                                     false, std::nullopt, std::nullopt);
    const double ours_s = seconds_since(ours_start);
    if (!listed || !done) {
        std::printf("download: failed: %s\n", (!listed ? listed.error() : done.error()).display().c_str());
        return;
    }
    std::printf(
        "download_dataset: %d files of %zu KB in %.3f s (of which listing %zu samples: %.3f s): %.0f "
        "files/s\n",
        kFiles, kFileBytes / 1024, ours_s, listed->size(), list_s, kFiles / ours_s);
    std::printf("curl --parallel-max 8: %.3f s: %.0f files/s\n", curl_s, kFiles / curl_s);
    // Both ratios are curl time over ours, which equals our files per second over curl's. With
    // curl at 2.0 s and ours at 2.5 s including 0.3 s of listing, they print 0.80 and 2.0 / 2.2 =
    // 0.91 for transfers alone.
    std::printf("ratio (ours / curl, files per second): %.2f (transfers alone: %.2f)\n", curl_s / ours_s,
                curl_s / (ours_s - list_s));
}

// Each sample gets per_sample annotations. label_index cycles through 0..79, and box width and
// height grow with the annotation's position: a = 5 of 10 gives f = 0.5, w 0.25, h 0.2.
std::vector<vc::Sample> make_samples(std::size_t count, std::size_t per_sample) {
    std::vector<vc::Sample> samples(count);
    for (std::size_t s = 0; s < count; ++s) {
        vc::Sample& sample = samples[s];
        sample.image_name = fmt::format("img_{:06d}.jpg", s);
        // One sample in ten goes to train.
        sample.group = s % 10 == 0 ? "train" : "val";
        sample.width = 1920;
        sample.height = 1080;
        sample.annotations.resize(per_sample);
        for (std::size_t a = 0; a < per_sample; ++a) {
            vc::Annotation& annotation = sample.annotations[a];
            annotation.name = fmt::format("img_{:06d}", s);
            annotation.label_name = fmt::format("class_{}", (s + a) % 80);
            annotation.label_index = (s + a) % 80;
            const float f = static_cast<float>(a) / static_cast<float>(per_sample);
            annotation.box2d = vc::Box2d{0.1f, 0.2f, f * 0.5f, f * 0.4f};
        }
    }
    return samples;
}

// Raw buffer size of a column: values and validity bytes, 8 bytes per offset, plus every child
// counted recursively.
std::size_t column_bytes(const velmora::columnar::Column& c) {
    std::size_t n = c.values.size() + c.validity.size() + c.offsets.size() * sizeof(std::int64_t);
    for (const auto& child : c.children) n += column_bytes(child);
    return n;
}

void table_comparison(const fs::path& dir) {
    const auto samples = make_samples(100'000, 10);
    const std::string path = (dir / "annotations.arrow").string();
    double best = 1e9;
    double best_build = 1e9;
    double best_encode = 1e9;
    std::size_t bytes = 0;
    std::size_t rows = 0;
    // Best of three runs. best covers table build plus file write, best_build the build alone, and
    // best_encode a separate in-memory encode of the same table.
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto table = vc::samples_to_dataframe(samples);
        const double build = seconds_since(start);
        if (!table || !velmora::columnar::write_ipc_file(*table, path)) {
            std::printf("table: failed\n");
            return;
        }
        best = std::min(best, seconds_since(start));
        best_build = std::min(best_build, build);
        const auto encode_start = Clock::now();
        if (!velmora::columnar::write_ipc_file_buffer(*table)) return;
        best_encode = std::min(best_encode, seconds_since(encode_start));
        // rows and bytes come from the last run; each run builds the same table from the same
        // samples.
        rows = table->height();
        bytes = 0;
        for (const auto& c : table->columns()) bytes += column_bytes(c);
    }
    // The source is filled so its pages are touched before timing. Keeping the minimum of three
    // copies leaves out a first copy slowed by faults on the destination's pages.
    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes);
    double copy = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        copy = std::min(copy, seconds_since(start));
    }
    std::printf(
        "samples_to_dataframe + IPC write: %zu rows, %.1f MB of columns, %.3f s (table %.3f s; file %.1f MB, "
        "encoded in memory alone %.3f s)\n",
        rows, static_cast<double>(bytes) / 1e6, best, best_build,
        static_cast<double>(fs::file_size(path)) / 1e6, best_encode);
    // Prints best / copy: 0.5 s against 0.005 s prints 100x.
    std::printf("memcpy of the column bytes: %.4f s (ratio %.0fx)\n", copy, best / copy);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/velmora-transfer-bench-XXXXXX";
    // mkdtemp replaces the X's in place with a unique name and creates the directory.
    const fs::path dir = ::mkdtemp(pattern);
    table_comparison(dir);
    // Setting VELMORA_BENCH_TABLE_ONLY skips the download part, the part that needs nginx, curl
    // and python3.
    if (std::getenv("VELMORA_BENCH_TABLE_ONLY") == nullptr) download_comparison(dir);
    // remove_all gets an error_code, so a failed cleanup does not throw.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
