// JSON reading, validation and re-indenting. One iterative grammar serves all of them,
// so nesting depth costs heap, never call stack.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/json.h"
#include "common/json_lex.h"
#include "common/large_buffer.h"
#include "common/text.h"
#include "common/utf8.h"

namespace common {
namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offending character as shown in syntax errors: 'x', or a quoted escape.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q;
  utf8::append(q, static_cast<unsigned char>(c));
  q = quote(q);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Parses (Build = true) or only checks (Build = false) one JSON text.
template <bool Build>
class Parser {
 public:
  Parser(std::string_view s, std::size_t maxDepth, Numbers numbers = Numbers::kValues)
      : s_(s), maxDepth_(maxDepth), keepText_(numbers == Numbers::kKeepText) {}

  // On success *root (when building) holds the value and valueEnd() the offset just
  // past it; on failure error() says why.
  bool run(Json* root);
  const std::string& error() const { return err_; }
  std::size_t valueEnd() const { return valueEnd_; }

 private:
  struct Frame {
    Json* container;
    bool object;
  };

  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  bool failEOF() { return fail("unexpected end of JSON input"); }
  bool failChar(std::string_view context) {
    return fail("invalid character " + quoteChar(s_[i_]) + " " + std::string(context));
  }
  bool eof() const { return i_ >= s_.size(); }
  void skipWS() {
    while (i_ < s_.size() && isWS(s_[i_])) ++i_;
  }

  Json* place(Json&& v);
  bool parseKey();
  bool parseString(std::string* out);
  bool parseNumber();
  bool parseLiteral(std::string_view word);

  std::string_view s_;
  std::size_t maxDepth_;
  bool keepText_;
  std::size_t i_ = 0;
  std::size_t valueEnd_ = 0;
  Json* root_ = nullptr;
  std::vector<Frame> stack_;
  std::string key_;
  std::string buf_;  // a string's decoded text where it differs from the input
  std::string err_;
  std::string rangeErr_;
};

template <bool Build>
Json* Parser<Build>::place(Json&& v) {
  if constexpr (!Build) {
    return nullptr;
  } else {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Frame& f = stack_.back();
    if (f.object) {
      auto& o = f.container->template get_ref<Json::object_t&>();
      // A repeated member name keeps the last value.
      auto it = o.insert_or_assign(std::move(key_), std::move(v)).first;
      return &it->second;
    }
    auto& a = f.container->template get_ref<Json::array_t&>();
    a.push_back(std::move(v));
    return &a.back();
  }
}

template <bool Build>
bool Parser<Build>::run(Json* root) {
  root_ = root;
  skipWS();
  bool wantValue = true;
  for (;;) {
    if (wantValue) {
      if (eof()) return failEOF();
      const char c = s_[i_];
      switch (c) {
        case '{':
        case '[': {
          if (stack_.size() >= maxDepth_) return fail("exceeded max depth");
          const bool obj = c == '{';
          Json* slot = place(Json(obj ? Json::value_t::object : Json::value_t::array));
          stack_.push_back({slot, obj});
          ++i_;
          skipWS();
          if (eof()) return failEOF();
          if (s_[i_] == (obj ? '}' : ']')) {
            ++i_;
            stack_.pop_back();
            break;
          }
          if (obj && !parseKey()) return false;
          continue;
        }
        case '"': {
          if constexpr (Build) {
            std::string str;
            if (!parseString(&str)) return false;
            place(Json(std::move(str)));
          } else {
            if (!parseString(nullptr)) return false;
          }
          break;
        }
        case 't':
          if (!parseLiteral("true")) return false;
          place(Json(true));
          break;
        case 'f':
          if (!parseLiteral("false")) return false;
          place(Json(false));
          break;
        case 'n':
          if (!parseLiteral("null")) return false;
          place(Json(nullptr));
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (!parseNumber()) return false;
            break;
          }
          return failChar("looking for beginning of value");
      }
      wantValue = false;
    }
    // A value just ended: close containers or move on to the next element.
    if (stack_.empty()) {
      valueEnd_ = i_;
      skipWS();
      if (!eof()) return failChar("after top-level value");
      if (!rangeErr_.empty()) return fail(rangeErr_);
      return true;
    }
    skipWS();
    if (eof()) return failEOF();
    const char c = s_[i_];
    const Frame& f = stack_.back();
    if (c == ',') {
      ++i_;
      skipWS();
      if (f.object && !parseKey()) return false;
      wantValue = true;
    } else if (c == (f.object ? '}' : ']')) {
      ++i_;
      stack_.pop_back();
    } else {
      return failChar(f.object ? "after object key:value pair" : "after array element");
    }
  }
}

template <bool Build>
bool Parser<Build>::parseKey() {
  if (eof()) return failEOF();
  if (s_[i_] != '"') return failChar("looking for beginning of object key string");
  if (!parseString(Build ? &key_ : nullptr)) return false;
  skipWS();
  if (eof()) return failEOF();
  if (s_[i_] != ':') return failChar("after object key");
  ++i_;
  skipWS();
  return true;
}

template <bool Build>
bool Parser<Build>::parseString(std::string* out) {
  // Invalid UTF-8 and lone surrogates read as U+FFFD; only checking decodes nothing.
  constexpr jsonlex::Unicode kMode = Build ? jsonlex::Unicode::kReplace : jsonlex::Unicode::kSkip;
  const auto* base = reinterpret_cast<const unsigned char*>(s_.data());
  const unsigned char* p = base + i_;
  std::string_view text;
  const jsonlex::StringError e = jsonlex::scanString<kMode>(p, base + s_.size(), Build ? &buf_ : nullptr, text);
  i_ = static_cast<std::size_t>(p - base);
  switch (e) {
    case jsonlex::StringError::kNone:
      if (out != nullptr) out->assign(text);
      return true;
    case jsonlex::StringError::kEOF: return failEOF();
    case jsonlex::StringError::kEscape: return failChar("in string escape code");
    case jsonlex::StringError::kHex: return failChar("in \\u hexadecimal character escape");
    case jsonlex::StringError::kControl:
    case jsonlex::StringError::kUTF8:       // only from kStrict
    case jsonlex::StringError::kSurrogate:  // only from kStrict
      break;
  }
  return failChar("in string literal");
}

template <bool Build>
bool Parser<Build>::parseNumber() {
  const std::size_t start = i_;
  const auto* base = reinterpret_cast<const unsigned char*>(s_.data());
  const unsigned char* p = base + i_;
  bool integral = true;
  const jsonlex::NumberError e = jsonlex::scanNumber(p, base + s_.size(), integral);
  i_ = static_cast<std::size_t>(p - base);
  switch (e) {
    case jsonlex::NumberError::kNone: break;
    case jsonlex::NumberError::kEOF: return failEOF();
    case jsonlex::NumberError::kDigit: return failChar("in numeric literal");
    case jsonlex::NumberError::kFraction: return failChar("after decimal point in numeric literal");
    case jsonlex::NumberError::kExponent: return failChar("in exponent of numeric literal");
  }
  if constexpr (Build) {
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      bool outOfRange = false;
      if (*first == '-') {
        // -0 has no integer form: it stays a double so its sign survives (it encodes
        // back as -0).
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last && v != 0) {
          place(Json(v));
          return true;
        }
        outOfRange = r.ec == std::errc::result_out_of_range;
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          place(Json(v));
          return true;
        }
        outOfRange = r.ec == std::errc::result_out_of_range;
      }
      if (keepText_ && outOfRange) {
        place(numberText(std::string_view(first, static_cast<std::size_t>(last - first))));
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow as well as overflow; only overflow is an error.
      const std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d) && keepText_) {
        place(numberText(copy));
        return true;
      }
      // Reported once the whole text has proved well-formed, so syntax errors win.
      if (std::isinf(d) && rangeErr_.empty()) rangeErr_ = "json: number " + copy + " is out of range";
    }
    place(Json(d));
  }
  return true;
}

template <bool Build>
bool Parser<Build>::parseLiteral(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
    if (eof()) return failEOF();
    if (s_[i_] != word[k]) {
      return failChar("in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
    }
  }
  return true;
}

// Appends a valid JSON value (s[0, end)) without insignificant white space, or
// indented by two spaces per level. Pretty output of a multi-megabyte text grows
// the string many times; reserving twice the input up front costs only address
// space (pages are touched as they are written) and saves most of those copies.
// Nothing that would take out past limit bytes is written; from there on the size
// the whole text would have is only counted. Gives that size.
std::size_t reformat(std::string& out, std::string_view s, std::size_t end, bool pretty,
                     std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  const std::size_t base = out.size();
  reserveLarge(out, std::min(pretty ? 2 * s.size() : s.size(), limit));
  std::size_t depth = 0;
  std::size_t counted = 0;  // bytes past the limit, counted instead of written
  bool over = false;
  bool needIndent = false;  // a container just opened; indent unless it closes at once
  auto put = [&](const char* p, std::size_t n) {
    if (!over && out.size() - base + n > limit) over = true;
    if (over) {
      counted += n;
    } else {
      out.append(p, n);
    }
  };
  auto putChar = [&](char c) {
    if (!over && out.size() - base >= limit) over = true;
    if (over) {
      ++counted;
    } else {
      out += c;
    }
  };
  auto newline = [&] {
    if (!over && out.size() - base + 1 + 2 * depth > limit) over = true;
    if (over) {
      counted += 1 + 2 * depth;
      return;
    }
    out += '\n';
    out.append(2 * depth, ' ');
  };
  std::size_t i = 0;
  while (i < end) {
    const char c = s[i];
    if (isWS(c)) {
      ++i;
      continue;
    }
    if (pretty && needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        const auto* b = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t j = static_cast<std::size_t>(jsonlex::closingQuote(b + i + 1, b + end) - b);
        put(s.data() + i, std::min(j + 1, end) - i);
        i = j + 1;
        continue;
      }
      case '{':
      case '[':
        putChar(c);
        needIndent = pretty;
        break;
      case ',':
        putChar(c);
        if (pretty) newline();
        break;
      case ':':
        putChar(c);
        if (pretty) putChar(' ');
        break;
      case '}':
      case ']':
        if (pretty) {
          if (needIndent) {
            needIndent = false;
          } else {
            --depth;
            newline();
          }
        }
        putChar(c);
        break;
      default: {
        // Number or literal: copy up to the next delimiter.
        std::size_t j = i + 1;
        while (j < end && !isWS(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':') ++j;
        put(s.data() + i, j - i);
        i = j;
        continue;
      }
    }
    ++i;
  }
  if (pretty) put(s.data() + end, s.size() - end);
  return out.size() - base + counted;
}

}  // namespace

namespace {
constexpr std::uint64_t kNumberTextSubtype = 0x4E;  // 'N'
}  // namespace

Json numberText(std::string_view literal) {
  return Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()), kNumberTextSubtype);
}

bool isNumberText(const Json& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kNumberTextSubtype;
}

std::string_view numberTextOf(const Json& v) {
  if (!isNumberText(v)) return {};
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Result<Json> parseJSON(std::string_view text, std::size_t maxDepth, Numbers numbers) {
  Json root;
  Parser<true> p(text, maxDepth, numbers);
  if (!p.run(&root)) return Error(p.error());
  return root;
}

bool isValidJSON(std::string_view text) {
  Parser<false> p(text, kMaxJSONTextDepth);
  return p.run(nullptr);
}

std::string compactJSON(std::string_view text) {
  Parser<false> p(text, kMaxJSONTextDepth);
  if (!p.run(nullptr)) return std::string(text);
  std::string out;
  reformat(out, text, p.valueEnd(), false);
  return out;
}

std::string prettyJSON(std::string_view text) {
  std::string out;
  appendPrettyJSON(out, text);
  return out;
}

void appendPrettyJSON(std::string& out, std::string_view text) {
  Parser<false> p(text, kMaxJSONTextDepth);
  if (!p.run(nullptr)) {
    out += text;
    return;
  }
  reformat(out, text, p.valueEnd(), true);
}

std::size_t appendPrettyJSON(std::string& out, std::string_view text, std::size_t limit) {
  Parser<false> p(text, kMaxJSONTextDepth);
  if (!p.run(nullptr)) {
    if (text.size() <= limit) out += text;
    return text.size();
  }
  return reformat(out, text, p.valueEnd(), true, limit);
}

}  // namespace common
