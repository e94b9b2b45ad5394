// Captures the process's log lines for the lifetime of the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"

namespace testsupport {

// The log callback appends lines under mu_ and wakes waiters, so lines may come from other threads
// while a test waits or counts.
class LogCapture {
 public:
  LogCapture() {
    common::setLogWriter([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // Replaces the callback, which holds a pointer to this object, with an empty one.
  ~LogCapture() { common::setLogWriter({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines already captured count too, so a message logged before the call is found at once; false
  // means the timeout passed.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return countLocked(needle) > 0; });
  }
  bool contains(std::string_view needle) { return count(needle) > 0; }
  std::size_t count(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu_);
    return countLocked(needle);
  }

  // The messages logged since the last take, without the "YYYY/MM/DD HH:MM:SS "
  // stamp and the line feed.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Taken lines are gone for later waitFor, contains and count calls.
      lines = std::exchange(lines_, {});
    }
    for (auto& s : lines) {
      // The stamp is 10 + 1 + 8 + 1 = 20 characters; a line no longer than that is left uncut.
      s.erase(0, s.size() > 20 ? 20 : 0);
      if (!s.empty() && s.back() == '\n') s.pop_back();
    }
    return lines;
  }

 private:
  // The caller must hold mu_. Counts matching lines, not occurrences: a line with the needle twice
  // adds one.
  std::size_t countLocked(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& s : lines_) n += s.find(needle) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
