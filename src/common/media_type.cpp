/*
 * Splits a Content-Type into its media type and charset, and decides from a media type whether a
 * body is text. One index runs through the header value: parseMediaType puts it on the first ';'
 * and each readHeaderParam call moves it to the next, so the parameters are read in a single pass.
 * The text test looks at the essence alone, comparing ASCII letters without case.
 */
#include "common/media_type.h"

#include "common/text.h"

namespace common {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether part (lower case) is in s, in any case.
bool containsFold(std::string_view s, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= s.size(); ++i) {
    if (asciiStartsWithFold(s.substr(i), part)) return true;
  }
  return false;
}

}  // namespace

HeaderParam readHeaderParam(std::string_view s, std::size_t& i) {
  HeaderParam p;
  while (i < s.size() && isBlank(s[i])) ++i;
  const std::size_t nameStart = i;
  while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
  for (char c : trimBlanks(s.substr(nameStart, i - nameStart))) p.name += asciiLower(c);
  // Without '=' the value stays empty, and i already rests on a ';' or at the end.
  if (i >= s.size() || s[i] != '=') return p;
  ++i;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i < s.size() && s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      // A backslash takes the next character literally, so "a\"b" in quotes gives a"b. One that
      // ends the input is kept.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      p.value += s[i];
    }
    if (i < s.size()) ++i;  // the closing quote
    while (i < s.size() && s[i] != ';') ++i;
  } else {
    const std::size_t start = i;
    while (i < s.size() && s[i] != ';') ++i;
    p.value = trimBlanks(s.substr(start, i - start));
  }
  return p;
}

MediaType parseMediaType(std::string_view contentType) {
  MediaType t;
  std::size_t i = contentType.find(';');
  for (char c : trimBlanks(contentType.substr(0, i))) t.essence += asciiLower(c);
  if (t.essence.find('/') == std::string::npos) t.essence.clear();
  // find gives npos when there is no ';', which skips the loop.
  while (i < contentType.size()) {
    ++i;  // the ';'
    HeaderParam p = readHeaderParam(contentType, i);
    // A later charset replaces an earlier one.
    if (p.name == "charset") t.charset = std::move(p.value);
  }
  return t;
}

bool namesJSON(std::string_view contentType) {
  // Only ASCII letters can lower-case to "json", so an ASCII case-insensitive search
  // is the same test as searching the lower-cased text.
  for (std::size_t i = 0; i < contentType.size(); ++i) {
    if (asciiStartsWithFold(contentType.substr(i), "json")) return true;
  }
  return false;
}

bool isTextual(std::string_view essence) {
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view subtype = essence.substr(slash + 1);
  // The size test wants something before "+xml": "svg+xml" passes, a bare "+xml" does not.
  return asciiEqualFold(essence.substr(0, slash), "text") || namesJSON(essence) || asciiEqualFold(subtype, "xml") ||
         (subtype.size() > 4 && asciiEqualFold(subtype.substr(subtype.size() - 4), "+xml")) ||
         containsFold(subtype, "yaml") || asciiEqualFold(subtype, "x-www-form-urlencoded") ||
         containsFold(subtype, "javascript") || containsFold(subtype, "ecmascript");
}

}  // namespace common
