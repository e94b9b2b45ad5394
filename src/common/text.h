// Text helpers: quoting, Unicode white-space trimming, lower-casing and case folding
// (Unicode, and ASCII only for protocol text), joining, sorting, hexadecimal digits and
// Base64.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// "%q": s in double quotes; " and \ escaped; \a \b \f \n \r \t \v as such; other
// non-printable characters as \xNN (invalid UTF-8 bytes), \uNNNN or \UNNNNNNNN;
// printable non-ASCII characters unchanged.
std::string quote(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Lower-cases by the simple per-code-point mapping; invalid UTF-8 bytes become U+FFFD.
std::string toLower(std::string_view s);
// Appends toLower(s) to out.
void appendLower(std::string& out, std::string_view s);

// Equality under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// ASCII letters lower-cased; every other byte (UTF-8 included) as it is. Protocol
// text (header names, schemes, media types) compares this way, whatever the locale.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Equality with ASCII letters compared without regard to case; bytes >= 0x80 compare
// as they are.
bool asciiEqualFold(std::string_view a, std::string_view b);
// Whether text starts with prefix, ASCII letters compared without regard to case.
bool asciiStartsWithFold(std::string_view text, std::string_view prefix);

// Joins parts with sep.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Sorts ascending by byte value.
void sortBytewise(std::vector<std::string>& v);

// Removes every trailing "/".
std::string_view trimTrailingSlashes(std::string_view s);

// The value of a hexadecimal digit (either case), or -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with every "%" followed by two hex digits replaced by the byte they write; any
// other "%" stays as it is.
std::string percentDecoded(std::string_view s);

// Base64 (RFC 4648, with padding), as HTTP Basic credentials are written.
std::string base64(std::string_view bytes);
// The same, appended to out: a picture's digits go straight into the answer line.
void appendBase64(std::string& out, std::string_view bytes);

// The number of bytes Base64 text decodes to, or false when it is not Base64: the
// standard or the URL-safe alphabet, padding optional but complete when present,
// no white space. Checks without decoding, so a size can be refused first.
bool base64DecodedSize(std::string_view text, std::size_t& size);
// Appends the bytes of text, which base64DecodedSize accepted, to out.
void appendBase64Decoded(std::string& out, std::string_view text);

}  // namespace common
