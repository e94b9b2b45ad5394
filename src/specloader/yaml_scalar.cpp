// YAML 1.2 core-schema scalars: null, booleans, integers and floats.
#include "specloader/yaml_scalar.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace specloader {

using common::Json;

namespace {

// Turns a scalar's text into a JSON value: the digit helpers check the shape, then from_chars or
// strtod converts it. corePlain sorts by first character and tries coreInt before coreFloat, so
// 12, which fits both, becomes an integer and 12.0 a double. An empty optional means the text is
// not of that kind, which is different from a JSON null.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t countDigits(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

}  // namespace

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+. Values beyond int64 become uint64, then
// (decimal only) double.
std::optional<Json> coreInt(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const int base = s[1] == 'o' ? 8 : 16;
    const std::string_view d = s.substr(2);
    std::uint64_t u = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), u, base);
    // from_chars stops at the first character that is no digit of the base, so 0o78 leaves the 8
    // unread and is refused. A value beyond 64 bits is refused too; only decimals fall back to
    // double.
    if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Json(static_cast<std::int64_t>(u));
    }
    return Json(u);
  }
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // Refuses the empty text and a lone sign, which also keeps the reads of s[0] below within the
  // text.
  if (i == s.size() || countDigits(s, i) != s.size() - i) return std::nullopt;
  // from_chars takes a leading minus but no plus, so only the plus is skipped.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  std::int64_t v = 0;
  auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc()) return Json(v);
  // 9223372036854775808, one past int64, still fits here. A negative number goes straight to
  // double.
  if (s[0] != '-') {
    std::uint64_t u = 0;
    r = std::from_chars(first, last, u);
    if (r.ec == std::errc()) return Json(u);
  }
  return Json(std::strtod(std::string(first, last).c_str(), nullptr));
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF) and
// \.(nan|NaN|NAN).
std::optional<Json> coreFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  const bool neg = !s.empty() && s[0] == '-';
  std::string_view d = s;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
  if (d == ".inf" || d == ".Inf" || d == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Json(neg ? -inf : inf);
  }
  std::size_t i = countDigits(d, 0);
  const std::size_t intDigits = i;
  if (i < d.size() && d[i] == '.') {
    const std::size_t frac = countDigits(d, i + 1);
    // Digits on one side of the point are enough: 1. and .5 pass, a lone point does not.
    if (intDigits == 0 && frac == 0) return std::nullopt;
    i += 1 + frac;
  } else if (intDigits == 0) {
    return std::nullopt;
  }
  if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < d.size() && (d[j] == '-' || d[j] == '+')) ++j;
    const std::size_t exp = countDigits(d, j);
    if (exp == 0) return std::nullopt;
    i = j + exp;
  }
  if (i != d.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) {
    // Out of range: strtod gives the infinity or the underflowed value.
    v = std::strtod(std::string(d).c_str(), nullptr);
  }
  // The sign was removed before the conversion and is put back here, so -0.0 keeps its negative
  // zero.
  return Json(neg ? -v : v);
}

// The core-schema value of a plain scalar that is not text, or nothing for text.
std::optional<Json> corePlain(std::string_view s) {
  if (s.empty()) return Json(nullptr);
  switch (s[0]) {
    case '~':
    case 'n':
    case 'N':
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
      return std::nullopt;
    case 't':
    case 'T':
      if (s == "true" || s == "True" || s == "TRUE") return Json(true);
      return std::nullopt;
    case 'f':
    case 'F':
      if (s == "false" || s == "False" || s == "FALSE") return Json(false);
      return std::nullopt;
    case '-':
    case '+':
    case '.':
      break;
    default:
      if (!isDigit(s[0])) return std::nullopt;
  }
  if (auto v = coreInt(s)) return v;
  return coreFloat(s);
}

}  // namespace specloader
