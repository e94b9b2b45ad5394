// A small walker over JSON text that is already valid (our own encoder's output, or a
// document's raw-JSON member): finds the members of an object and the elements of an
// array without decoding the values, so embedded texts are copied byte for byte. It
// never reads out of bounds and reports text it cannot follow, but does not validate
// numbers or literals. It knows nothing of OpenAPI.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace specloader::jsontext {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && isSpace(s[i])) ++i;
}

// s without the white space around it.
std::string_view trim(std::string_view s);

// s[i] is '"'; moves i past the closing quote.
bool skipString(std::string_view s, std::size_t& i);

// Moves i past the value starting at s[i]. Nesting is tracked with a counter, so
// deep input costs no stack.
bool skipValue(std::string_view s, std::size_t& i);

// The text of a string literal (quotes included); escapes are decoded only when
// present.
bool decodeString(std::string_view literal, std::string& out);

// True when the text holds white space outside its string literals.
bool hasLooseSpace(std::string_view s);

// Appends a value's text, compact. An empty text stands for null.
void appendCompact(std::string& out, std::string_view text);

// Calls fn(key, valueText) for each member of the object text, in text order.
// False when the text is not an object or fn returns false.
template <typename Fn>
bool forEachMember(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  skipSpace(s, i);
  if (i < s.size() && s[i] == '}') {
    ++i;
    skipSpace(s, i);
    return i == s.size();
  }
  std::string key;
  while (i < s.size()) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return false;
    std::size_t keyStart = i;
    if (!skipString(s, i)) return false;
    if (!decodeString(s.substr(keyStart, i - keyStart), key)) return false;
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    skipSpace(s, i);
    std::size_t valueStart = i;
    if (!skipValue(s, i)) return false;
    if (!fn(std::as_const(key), s.substr(valueStart, i - valueStart))) return false;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') {
      ++i;
      skipSpace(s, i);
      return i == s.size();
    }
    if (s[i] != ',') return false;
    ++i;
  }
  return false;
}

// Calls fn(elementText) for each element of the array text.
template <typename Fn>
bool forEachElement(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skipSpace(s, i);
  if (i < s.size() && s[i] == ']') {
    ++i;
    skipSpace(s, i);
    return i == s.size();
  }
  while (i < s.size()) {
    skipSpace(s, i);
    std::size_t start = i;
    if (!skipValue(s, i)) return false;
    if (!fn(s.substr(start, i - start))) return false;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    if (s[i] == ']') {
      ++i;
      skipSpace(s, i);
      return i == s.size();
    }
    if (s[i] != ',') return false;
    ++i;
  }
  return false;
}

}  // namespace specloader::jsontext
