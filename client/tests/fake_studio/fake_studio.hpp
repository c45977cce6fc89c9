#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../helpers.hpp"

namespace velmora::client::testing {

/// The fake Studio service, run as a child process on 127.0.0.1 with a port of its own. Over TLS
/// its certificate (SAN IP:127.0.0.1, IP:::1, DNS:localhost) is signed by a CA made for it, whose
/// file `ca_file()` names; tests trust it through SSL_CERT_FILE.
class FakeStudio {
  public:
    enum class Scheme { Https, Http };
    explicit FakeStudio(Scheme scheme = Scheme::Https);
    ~FakeStudio();
    FakeStudio(const FakeStudio&) = delete;
    FakeStudio& operator=(const FakeStudio&) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    /// "https://127.0.0.1:<port>" (or http).
    std::string url() const;
    std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

    /// Queues faults for a path; each request to the path takes the next one.
    void push_faults(const std::string& path, const nlohmann::json& faults) const;
    /// Forgets queued faults and empties the request log.
    void reset() const;
    /// The logged requests, oldest first.
    std::vector<nlohmann::json> requests() const;

  private:
    void make_certificates() const;
    void control(const std::string& command, const std::string& body) const;

    Scheme scheme_;
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace velmora::client::testing
