/*
 * Starts a Python fake Studio server as a child process and talks to it from tests. For HTTPS, the
 * constructor first uses openssl to make a throwaway CA and a leaf certificate in the temporary
 * directory, then spawns the script with those files. It learns the port from a `PORT <n>` line
 * the child prints on a pipe. `control` drives the server by POSTing to `/__control/<command>`.
 * The child appends requests to a JSON-lines log that `requests()` reads back and `reset()`
 * truncates; the destructor stops and reaps the child.
 */
#include "fake_studio/fake_studio.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace velmora::client::testing {
namespace {

// The output is silenced. Any nonzero exit status throws, so a failed certificate step aborts
// construction before anything is spawned.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

}  // namespace

FakeStudio::FakeStudio(Scheme scheme) : scheme_(scheme) {
    // The certificates must exist before the spawn, because the child is handed the `--cert` and
    // `--key` paths.
    if (scheme_ == Scheme::Https) make_certificates();
    int out[2];
    // If the pipe cannot be made, the object keeps `pid_` -1 and `port_` 0, so `running()` reports
    // false.
    if (::pipe(out) != 0) return;
    const std::string script = std::string(VELMORA_CLIENT_TEST_DIR) + "/fake_studio/fake_studio.py";
    const std::string log = (dir_.path() / "requests.jsonl").string();
    const std::string cert = (dir_.path() / "leaf.pem").string();
    const std::string key = (dir_.path() / "leaf.key").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, "--log", log};
    if (scheme_ == Scheme::Https) args.insert(args.end(), {"--cert", cert, "--key", key});
    std::vector<char*> argv;
    // The argv pointers point into the strings in `args`, so `args` must stay alive until
    // `posix_spawn` returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end and the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has already closed its copy of the write end, so if the child exits without
    // printing, the read ends instead of hanging. For example, "PORT 41235" sets `port_` to 41235;
    // any other text leaves 0.
    FILE* stream = ::fdopen(out[0], "r");
    if (stream != nullptr) {
        if (std::fscanf(stream, "PORT %d", &port_) != 1) port_ = 0;
        std::fclose(stream);
    }
}

FakeStudio::~FakeStudio() {
    // Only a spawned child is signalled. `waitpid` blocks until it exits, so no zombie is left
    // behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Makes a self-signed P-256 CA, then a leaf key and CSR for CN=localhost, then signs the leaf with
// the CA using the extension file. `-nodes` leaves the keys unencrypted, so the server loads them
// without a passphrase.
void FakeStudio::make_certificates() const {
    const std::string d = dir_.path().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=velmora-test-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req" + ec + " -keyout " + d + "/leaf.key -out " + d + "/leaf.csr -subj /CN=localhost");
    // The temporary stream is flushed and closed at the end of this statement, before openssl
    // reads leaf.ext.
    std::ofstream(dir_.path() / "leaf.ext")
        << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
    run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/leaf.pem -days 2 -extfile " + d + "/leaf.ext");
}

std::string FakeStudio::url() const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// POSTFIELDS makes this a POST. The write callback consumes the whole reply and discards it. Only
// transport errors throw: HTTP error statuses still return CURLE_OK, because CURLOPT_FAILONERROR
// is not set.
void FakeStudio::control(const std::string& command, const std::string& body) const {
    CURL* easy = curl_easy_init();
    const std::string target = url() + "/__control/" + command;
    const std::string ca = ca_file().string();
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) throw std::runtime_error("fake studio control failed");
}

void FakeStudio::push_faults(const std::string& path, const nlohmann::json& faults) const {
    // The control body has the shape {"path":..., "faults":[...]}.
    control("faults", nlohmann::json{{"path", path}, {"faults", faults}}.dump());
}

void FakeStudio::reset() const {
    control("reset", "{}");
    // Truncates the log from this side after the server has reset its fault queues.
    std::ofstream(dir_.path() / "requests.jsonl", std::ios::trunc);
}

std::vector<nlohmann::json> FakeStudio::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
        // Blank lines are skipped; a line that is not JSON makes `parse` throw.
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

}  // namespace velmora::client::testing
