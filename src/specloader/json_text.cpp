#include "specloader/json_text.h"

#include "common/json.h"
#include "common/json_lex.h"

namespace specloader::jsontext {

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool skipString(std::string_view s, std::size_t& i) {
  const auto* base = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = base + s.size();
  const unsigned char* q = common::jsonlex::closingQuote(base + i + 1, end);
  if (q == end) {
    i = s.size();
    return false;
  }
  i = static_cast<std::size_t>(q - base) + 1;
  return true;
}

bool skipValue(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      c = s[i];
      if (c == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  if (c == '}' || c == ']' || c == ',' || c == ':') return false;
  std::size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':' &&
         s[i] != '"')
    ++i;
  return i > start;
}

bool decodeString(std::string_view literal, std::string& out) {
  std::string_view body = literal.substr(1, literal.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    out.assign(body);
    return true;
  }
  auto v = common::parseJSON(literal);
  if (!v.ok() || !v.value().is_string()) return false;
  out = v.value().get<std::string>();
  return true;
}

bool hasLooseSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      if (!skipString(s, i)) return false;
      continue;
    }
    if (isSpace(c)) return true;
    ++i;
  }
  return false;
}

void appendCompact(std::string& out, std::string_view text) {
  text = trim(text);
  if (text.empty()) {
    out += "null";
  } else if (hasLooseSpace(text)) {
    out += common::compactJSON(text);
  } else {
    out += text;
  }
}

}  // namespace specloader::jsontext
