// Diagnostic lines on standard error: "YYYY/MM/DD HH:MM:SS message\n" in local time,
// one write per line, safe from any thread. Control characters inside a message are
// written escaped, so that every line stays one line of plain text whatever the
// message quotes (a document's keys, an upstream's reason phrase).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace common {

// A final line feed of message ends the line (one is added when there is none).
void logLine(std::string_view message);

// Appends message as a log line shows it: a line feed, carriage return and tab as
// \n, \r and \t, other C0 controls and DEL as \x with two hex digits, and the C1
// controls U+0080 to U+009F as \u with four hex digits. Everything else, backslashes
// and invalid UTF-8 included, is copied unchanged.
void appendLogText(std::string& out, std::string_view message);

// Writes message as one log line, then ends the process at once with status 1. It
// never waits long: when another thread holds the log or standard error does not
// drain, the line is tried for a moment and then given up. Only the first caller
// writes; a second one waits for the process to end.
[[noreturn]] void fatal(std::string_view message);

// Tests may capture the finished lines (each with its line feed) instead of writing
// them to standard error. Passing an empty function restores standard error.
void setLogWriter(std::function<void(std::string_view line)> writer);

}  // namespace common
