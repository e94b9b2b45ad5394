// Log lines on standard error, one write per line under a lock so lines from
// different threads never interleave.
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace common {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& logWriter() {
  static std::function<void(std::string_view)> w;
  return w;
}

std::string formatLine(std::string_view message) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (line.back() != '\n') line += '\n';
  return line;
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

void logLine(std::string_view message) {
  const std::string line = formatLine(message);
  std::lock_guard<std::mutex> lock(logMutex());
  if (logWriter()) {
    logWriter()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void fatal(std::string_view message) {
  logLine(message);
  _exit(1);
}

void setLogWriter(std::function<void(std::string_view line)> writer) {
  std::lock_guard<std::mutex> lock(logMutex());
  logWriter() = std::move(writer);
}

}  // namespace common
