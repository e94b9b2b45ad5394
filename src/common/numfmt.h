// Shortest round-trip decimal forms of a finite double, shared by the JSON writer
// and the text form.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

namespace common::numfmt {

// The shortest digits that read back to d, and the decimal exponent of the first.
struct Decimal {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int exp10 = 0;
};

inline Decimal shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  Decimal out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;  // sign
  int e = 0;
  std::from_chars(p, r.ptr, e);
  out.exp10 = negExp ? -e : e;
  return out;
}

// Plain notation: the shortest digits, padded with zeros where the exponent needs
// them (1e20 is 100000000000000000000, not the binary value's exact digits).
inline void appendFixed(std::string& out, const Decimal& v) {
  if (v.negative) out += '-';
  if (v.exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-v.exp10 - 1), '0');
    out.append(v.digits, static_cast<std::size_t>(v.count));
    return;
  }
  const int intDigits = v.exp10 + 1;
  if (intDigits >= v.count) {
    out.append(v.digits, static_cast<std::size_t>(v.count));
    out.append(static_cast<std::size_t>(intDigits - v.count), '0');
    return;
  }
  out.append(v.digits, static_cast<std::size_t>(intDigits));
  out += '.';
  out.append(v.digits + intDigits, static_cast<std::size_t>(v.count - intDigits));
}

// Exponent notation d.ddde±X with at least minExpDigits exponent digits.
inline void appendExponent(std::string& out, const Decimal& v, int minExpDigits) {
  if (v.negative) out += '-';
  out += v.digits[0];
  if (v.count > 1) {
    out += '.';
    out.append(v.digits + 1, static_cast<std::size_t>(v.count - 1));
  }
  out += 'e';
  out += v.exp10 < 0 ? '-' : '+';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v.exp10 < 0 ? -v.exp10 : v.exp10);
  for (int n = static_cast<int>(r.ptr - buf); n < minExpDigits; ++n) out += '0';
  out.append(buf, r.ptr);
}

}  // namespace common::numfmt
