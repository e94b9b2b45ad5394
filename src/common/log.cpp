// Placeholder until the log writer lands.
#include "common/log.h"

#include <unistd.h>

#include <string>

namespace common {

void logLine(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)!write(2, line.data(), line.size());
}

void fatal(std::string_view message) {
  logLine(message);
  _exit(1);
}

void setLogWriter(std::function<void(std::string_view)>) {}

}  // namespace common
