// The strict-JSON fast path: strings and numbers, and the text libyaml reads the
// same way (yamlTwinOfJSON).
#include "specloader/json_events.h"

#include "common/utf8.h"
#include "specloader/parse.h"

namespace specloader {

std::size_t fastUTF8(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len]) return 0;  // overlong
  const bool ok = cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF);
  return ok ? len : 0;
}

// A double-quoted string at p_; its decoded text in text_.
bool JSONScanner::string() {
  ++p_;
  const unsigned char* start = p_;
  bool copied = false;
  for (;;) {
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '"') {
      if (copied) {
        buf_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        text_ = buf_;
      } else {
        text_ = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    if (c >= 0x20 && c < 0x80 && c != '\\') {  // DEL included, as JSON allows
      ++p_;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = fastUTF8(p_, end_);
      if (len == 0) return false;
      p_ += len;
      continue;
    }
    if (c != '\\') return false;  // control characters
    if (!copied) {
      buf_.clear();
      copied = true;
    }
    buf_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    if (++p_ == end_) return false;
    switch (*p_) {
      case '"': buf_ += '"'; break;
      case '\\': buf_ += '\\'; break;
      case '/': buf_ += '/'; break;
      case 'b': buf_ += '\b'; break;
      case 'f': buf_ += '\f'; break;
      case 'n': buf_ += '\n'; break;
      case 'r': buf_ += '\r'; break;
      case 't': buf_ += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(p_ + 1, cp)) return false;
        p_ += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only a pair stands for a character: \uD8xx\uDCxx.
          std::uint32_t low = 0;
          if (end_ - p_ < 7 || p_[1] != '\\' || p_[2] != 'u' || !hex4(p_ + 3, low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p_ += 6;
        }
        common::utf8::append(buf_, cp);
        break;
      }
      default:
        return false;
    }
    ++p_;
    start = p_;
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? at p_; its text in text_.
bool JSONScanner::number() {
  const unsigned char* start = p_;
  auto digits = [&] {
    const unsigned char* from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  };
  if (*p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digits()) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return false;
  }
  text_ = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  return true;
}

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
      out += static_cast<char>(c);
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
      std::uint32_t hi = 0, lo = 0;
      bool hex = true;
      for (int i = 0; i < 4; ++i) {
        const int h1 = common::hexDigitValue(static_cast<char>(p[2 + i])), h2 = common::hexDigitValue(static_cast<char>(p[8 + i]));
        hex = hex && h1 >= 0 && h2 >= 0;
        hi = (hi << 4) | static_cast<std::uint32_t>(h1 & 0xF);
        lo = (lo << 4) | static_cast<std::uint32_t>(h2 & 0xF);
      }
      if (hex && hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
        common::utf8::append(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
        p += 12;
        continue;
      }
    } else if (c >= 0x80) {
      const std::size_t len = fastUTF8(p, end);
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
