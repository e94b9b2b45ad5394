// The strict-JSON fast path's copies of raw texts (JSONScanner::copyValue and its
// helpers), and yamlTwinOfJSON: the text that libyaml reads as the fast path reads JSON.
#include "specloader/json_events.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/json.h"
#include "common/json_lex.h"
#include "common/utf8.h"
#include "specloader/parse.h"
#include "specloader/yaml_scalar.h"

namespace specloader {
namespace {

// Byte-wise order of two keys, with their first bytes compared inline: most keys of a
// mapping differ there already.
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

// The string scanned from its opening quote to p_, as encodeJSONString writes it:
// a short text without escapes that needs none goes as it stands, with its quotes.
inline void JSONScanner::copyString(std::string& out, const unsigned char* quote) {
  const std::size_t n = text_.size();
  const auto* text = reinterpret_cast<const unsigned char*>(text_.data());
  if (text == quote + 1 && n < 16 && end_ - text >= 16 && common::writtenAsItStands(text_.data(), n)) {
    out.append(reinterpret_cast<const char*>(quote), n + 2);
    return;
  }
  common::encodeJSONString(out, text_);
}

inline bool JSONScanner::copyKey(std::string* out, CopyRoom& room, bool comma) {
  const unsigned char* quote = p_;
  if (!memberKey()) return false;
  CopyRoom::Member& m = room.members.emplace_back();
  m.keyAt = room.keys.size();
  m.keySize = text_.size();
  room.keys.append(text_);
  ++room.nodes;
  room.bytes += text_.size();
  if (out != nullptr) {
    if (comma) *out += ',';
    m.begin = out->size();
    copyString(*out, quote);
    *out += ':';
  }
  ++p_;
  skipSpace();
  return true;
}

// The reader's steps for one collection, without the events: a mapping's members are
// written "key":value, each key's text kept in room.keys, and at its end put in order
// of their keys (closeCopy); a sequence's elements are written with commas between.
bool JSONScanner::copyValue(std::string* out, CopyRoom& room, std::size_t depth) {
  room.open.clear();
  room.members.clear();
  room.keys.clear();
  for (;;) {
    // A value at p_.
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '{' || c == '[') {
      if (room.open.size() >= depth) return false;
      ++room.nodes;
      CopyRoom::Open& o = room.open.emplace_back();
      o.map = c == '{';
      o.textAt = out != nullptr ? out->size() : 0;
      o.membersAt = room.members.size();
      o.keysAt = room.keys.size();
      if (out != nullptr) *out += static_cast<char>(c);
      ++p_;
      skipSpace();
      if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
        ++p_;
        if (!closeCopy(out, room)) return false;
      } else {
        if (c == '{' && !copyKey(out, room, false)) return false;
        continue;
      }
    } else if (!copyScalar(out, room)) {
      return false;
    }
    // After a value: a comma and the next one, or the ends of collections.
    for (;;) {
      if (!room.open.empty() && room.open.back().map && out != nullptr) room.members.back().end = out->size();
      skipSpace();
      if (room.open.empty()) return true;
      if (p_ == end_) return false;
      CopyRoom::Open& o = room.open.back();
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        if (o.map) {
          if (!copyKey(out, room, true)) return false;
        } else if (out != nullptr) {
          *out += ',';
        }
        break;
      }
      if (*p_ != (o.map ? '}' : ']')) return false;
      ++p_;
      if (!closeCopy(out, room)) return false;
    }
  }
}

bool JSONScanner::copyScalar(std::string* out, CopyRoom& room) {
  const unsigned char c = *p_;
  if (c == '"') {
    const unsigned char* quote = p_;
    if (!string()) return false;
    if (out != nullptr) copyString(*out, quote);
  } else {
    if (!plainScalar()) return false;
    // A plain scalar's value by the core schema; one that cannot be written (an
    // infinity) is what the reader leaves to libyaml.
    const std::optional<common::Json> value = corePlain(text_);
    if (value && value->is_number_float() && !std::isfinite(value->get<double>())) return false;
    if (out != nullptr) {
      if (value) {
        (void)common::encodeJSONTo(*out, *value);
      } else {
        common::encodeJSONString(*out, text_);
      }
    }
  }
  ++room.nodes;
  room.bytes += text_.size();
  return true;
}

bool JSONScanner::closeCopy(std::string* out, CopyRoom& room) {
  const CopyRoom::Open o = room.open.back();
  room.open.pop_back();
  if (!o.map) {
    if (out != nullptr) *out += ']';
    return true;
  }
  const char* const keys = room.keys.data();
  auto keyOf = [keys](const CopyRoom::Member& m) { return std::string_view(keys + m.keyAt, m.keySize); };
  const auto first = room.members.begin() + static_cast<std::ptrdiff_t>(o.membersAt);
  const auto last = room.members.end();
  bool sorted = true;
  for (auto it = first; it != last && it + 1 != last && sorted; ++it) sorted = keyLess(keyOf(*it), keyOf(*(it + 1)));
  if (!sorted) {
    std::sort(first, last,
              [&](const CopyRoom::Member& a, const CopyRoom::Member& b) { return keyLess(keyOf(a), keyOf(b)); });
    for (auto it = first; it + 1 != last; ++it) {
      if (keyOf(*it) == keyOf(*(it + 1))) return false;
    }
    if (out != nullptr) {
      std::string& text = room.sorted;
      text.assign(1, '{');
      for (auto it = first; it != last; ++it) {
        if (it != first) text += ',';
        text.append(*out, it->begin, it->end - it->begin);
      }
      text += '}';
      out->replace(o.textAt, std::string::npos, text);
    }
  } else if (out != nullptr) {
    *out += '}';
  }
  room.members.erase(first, last);
  room.keys.resize(o.keysAt);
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
