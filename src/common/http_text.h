// Pieces of HTTP/1 header text that both the document fetch and the dispatcher read
// from libcurl's header callback.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The usual reason phrase for a status code, empty when the code has none.
std::string_view standardReason(long code);

// Whether line starts with prefix, ASCII letters compared without regard to case
// (prefix written in lower case), as header names are.
bool startsWithFold(std::string_view line, std::string_view prefix);

// A header line without its trailing CR/LF.
std::string_view trimLineEnd(std::string_view line);

struct StatusLine {
  long code = 0;
  std::string text;  // code and reason phrase as the server sent them
};

// Reads a status line "HTTP/<version> <code> <reason>". HTTP/2 and later send no
// reason phrase; the usual one is added there so the text still reads "404 Not Found".
StatusLine parseStatusLine(std::string_view line);

}  // namespace common
