// Pieces of error texts that the document fetch and the dispatcher share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// URLs in error texts are cut to this many bytes: a call with a huge query must not
// give an error text of megabytes.
inline constexpr std::size_t kShownURLBytes = 256;

// url as an error text quotes it: whole when short, else its first kShownURLBytes
// bytes (never splitting a UTF-8 sequence), "…", and the full length in bytes.
inline std::string cutURL(std::string_view url) {
  if (url.size() <= kShownURLBytes) return std::string(url);
  std::size_t n = kShownURLBytes;
  while (n > 0 && (static_cast<unsigned char>(url[n]) & 0xC0) == 0x80) --n;
  std::string out(url.substr(0, n));
  out += "\u2026 (";
  out += std::to_string(url.size());
  out += " bytes)";
  return out;
}

// What libcurl's "Out of memory" means when it comes while the headers arrive: a
// header line over its 100 KiB limit.
inline constexpr const char* kHeaderLineTooLong = "a response header line is longer than 100 KiB";

}  // namespace common
