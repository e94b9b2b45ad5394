// Diagnostic lines on standard error: "YYYY/MM/DD HH:MM:SS message\n" in local time,
// one write per line, safe from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace common {

void logLine(std::string_view message);

// Writes message as one log line, then ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

// Tests may capture the finished lines (each with its line feed) instead of writing
// them to standard error. Passing an empty function restores standard error.
void setLogWriter(std::function<void(std::string_view line)> writer);

}  // namespace common
