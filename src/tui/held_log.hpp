#pragma once

// Console log lines kept aside while the interface holds the terminal, printed after it is
// restored: written to the screen they would garble the frame.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::tui {

inline constexpr std::size_t kHeldLogLines = 1000;

class HeldLog {
  public:
    HeldLog() = default;
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;
    ~HeldLog() { release(); }

    /// Redirects standard error into the hold when it is the terminal that standard output is.
    void begin();
    /// Puts standard error back and prints the last lines kept (at most 1,000).
    void release();

  private:
    void keep(std::string line);
    int saved_stderr_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

}  // namespace velmora::tui
