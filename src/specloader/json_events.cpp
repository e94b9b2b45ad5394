// The text that libyaml reads as the strict-JSON fast path reads JSON.
#include "specloader/json_events.h"

#include <cstdint>

#include "common/json_lex.h"
#include "common/utf8.h"
#include "specloader/parse.h"

namespace specloader {

std::string yamlTwinOfJSON(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  auto escape = [&](std::uint32_t cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = p + data.size();
  bool inString = false;
  while (p < end) {
    const unsigned char c = *p;
    if (!inString) {
      inString = c == '"';
      out += c == '\t' ? ' ' : static_cast<char>(c);
      ++p;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == 0x7F) {
      escape(c);
      ++p;
      continue;
    } else if (c == '\\' && end - p >= 12 && p[1] == 'u' && p[6] == '\\' && p[7] == 'u') {
      char32_t hi = 0, lo = 0;
      if (common::jsonlex::hex4(p + 2, end, hi) && common::jsonlex::hex4(p + 8, end, lo) && hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
        common::utf8::append(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
        p += 12;
        continue;
      }
    } else if (c >= 0x80) {
      const std::size_t len = common::utf8::validLength(p, end);
      if (len > 0) {
        std::uint32_t cp = len == 2 ? ((p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu))
                                    : len == 3 ? ((p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu)) : 0;
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
            cp == 0xFFFF) {
          escape(cp);
          p += len;
          continue;
        }
        out.append(reinterpret_cast<const char*>(p), len);
        p += len;
        continue;
      }
    }
    if (c == '\\' && p + 1 < end) {  // an escape: both bytes as they are
      out += static_cast<char>(c);
      out += static_cast<char>(p[1]);
      p += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++p;
  }
  return out;
}

}  // namespace specloader
