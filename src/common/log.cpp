// Log lines on standard error, one write per line under a lock so lines from
// different threads never interleave.
#include "common/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "common/mutex.h"

namespace common {
namespace {

// How long fatal waits for the log lock and for standard error to take its line.
constexpr std::chrono::milliseconds kFatalWait{200};

struct LogState {
  TimedMutex mu;
  std::function<void(std::string_view)> writer GUARDED_BY(mu);
};

LogState& logState() {
  static LogState s;
  return s;
}

void appendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

std::string formatLine(std::string_view message) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // One final line feed ends the line; every other one is part of the message.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  appendLogText(line, message);
  line += '\n';
  return line;
}

// Writes data to a descriptor that may never drain: waits at most until deadline
// for room, then gives up. Pieces of at most PIPE_BUF bytes fit whenever a pipe
// reports room, so a blocking descriptor does not block here either.
void writeBounded(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) return;
    const ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report the failure
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void appendLogText(std::string& out, std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c != 0x7F) {
      // U+0080..U+009F, C1 controls, are 0xC2 followed by 0x80..0x9F in UTF-8.
      if (c == 0xC2 && i + 1 < message.size()) {
        const auto c2 = static_cast<unsigned char>(message[i + 1]);
        if (c2 >= 0x80 && c2 <= 0x9F) {
          appendHex(out, "\\u", c2, 4);
          ++i;
          continue;
        }
      }
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendHex(out, "\\x", c, 2); break;
    }
  }
}

void logLine(std::string_view message) {
  const std::string line = formatLine(message);
  LogState& st = logState();
  TimedMutexLock lock(&st.mu);
  if (st.writer) {
    st.writer(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void fatal(std::string_view message) {
  // The first caller ends the process; any later one waits for that.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + kFatalWait;
  const std::string line = formatLine(message);
  // A writer stuck on a full standard error holds the lock: the line is then tried
  // without it, and dropped when standard error takes nothing.
  // The lock, once taken, is held until the process ends.
  LogState& st = logState();
  if (st.mu.TryLockUntil(deadline)) {
    if (st.writer) {
      st.writer(line);
    } else {
      writeBounded(STDERR_FILENO, line, deadline);
    }
    _exit(1);
  }
  writeBounded(STDERR_FILENO, line, deadline);
  _exit(1);
}

void setLogWriter(std::function<void(std::string_view line)> writer) {
  LogState& st = logState();
  TimedMutexLock lock(&st.mu);
  st.writer = std::move(writer);
}

}  // namespace common
