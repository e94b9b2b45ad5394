// Reading an OpenAPI document (JSON or YAML) and extracting one ToolSpec per
// operation.
//
// The bytes go through libyaml's event parser into a generic JSON tree, built with
// an explicit stack so that deep nesting cannot exhaust the call stack. Plain
// scalars resolve by the YAML 1.2 core schema. The tree is then decoded straight into
// the document records; raw-JSON fields are the system's JSON encoding of their
// subtree, which is exactly what the normalised document text would hold.
#include "specloader/parse.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "specloader/specloader.h"

namespace specloader {
namespace {

using common::Error;
using common::Json;

// Nodes that anchors and aliases may copy on top of the nodes the document spells
// out; more than that is an expansion attack, not a description.
constexpr std::size_t kCopyBudget = 1000000;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

std::string at(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t countDigits(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+. Values beyond int64 become uint64, then
// (decimal only) double.
std::optional<Json> coreInt(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const int base = s[1] == 'o' ? 8 : 16;
    const std::string_view d = s.substr(2);
    std::uint64_t u = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), u, base);
    if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Json(static_cast<std::int64_t>(u));
    }
    return Json(u);
  }
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size() || countDigits(s, i) != s.size() - i) return std::nullopt;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  std::int64_t v = 0;
  auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc()) return Json(v);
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

std::string_view viewOf(const yaml_char_t* p) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

// How a node is read. The pruned reading used by Parse builds a tree only for what
// the document records read (Doc ... ParamMap, and Full below text fields), writes
// raw-JSON fields straight to their encoded text (Raw), and only checks the rest
// (Skip): duplicate keys, non-string keys and non-finite numbers still fail there.
enum class Kind : std::uint8_t {
  Doc, Paths, Item, Op, ParamList, Param, Body, Content, Media, Comps, SchemaMap, ParamMap, BodyMap, Full, Raw, Skip
};

bool isTreeKind(Kind k) { return k != Kind::Raw && k != Kind::Skip; }

bool fieldIs(std::string_view key, std::string_view field);

// The kind of the member under key in a mapping of kind parent.
Kind memberKind(Kind parent, std::string_view key) {
  auto is = [&](std::string_view f) { return fieldIs(key, f); };
  switch (parent) {
    case Kind::Doc:
      return is("paths") ? Kind::Paths : is("components") ? Kind::Comps : Kind::Skip;
    case Kind::Paths:
      return Kind::Item;
    case Kind::Item:
      if (is("parameters")) return Kind::ParamList;
      return (is("get") || is("post") || is("put") || is("patch") || is("delete")) ? Kind::Op : Kind::Skip;
    case Kind::Op:
      if (is("operationId") || is("summary") || is("description") || is("tags")) return Kind::Full;
      return is("parameters") ? Kind::ParamList : is("requestBody") ? Kind::Body : Kind::Skip;
    case Kind::Param:
      if (is("schema")) return Kind::Raw;
      return (is("$ref") || is("name") || is("in") || is("required") || is("description")) ? Kind::Full : Kind::Skip;
    case Kind::Body:
      return is("content") ? Kind::Content : is("$ref") ? Kind::Full : Kind::Skip;
    case Kind::Content:
      return Kind::Media;
    case Kind::Media:
      return is("schema") ? Kind::Raw : Kind::Skip;
    case Kind::Comps:
      if (is("requestBodies")) return Kind::BodyMap;
      return is("schemas") ? Kind::SchemaMap : is("parameters") ? Kind::ParamMap : Kind::Skip;
    case Kind::SchemaMap:
      return Kind::Raw;
    case Kind::ParamMap:
      return Kind::Param;
    case Kind::BodyMap:
      return Kind::Body;
    case Kind::Full:
    case Kind::Raw:
      return parent;
    default:
      return Kind::Skip;  // a list where a mapping belongs: decoding fails on the type alone
  }
}

// One member of a mapping written as raw JSON (or, when skipped, only its key).
struct RawMember {
  std::string key;
  std::size_t begin = 0;  // the member's "key":value text in the raw buffer
  std::size_t end = 0;
  std::size_t line = 0;
};

// An open sequence or mapping.
struct Frame {
  Json* node = nullptr;  // tree kinds: the container; Raw: where the text goes at the end
  Kind kind = Kind::Full;
  bool isMap = false;
  bool haveKey = false;
  bool first = true;  // Raw sequences: no element written yet
  std::string key;
  yaml_mark_t keyMark{};
  std::string anchor;
  std::size_t nodesAtStart = 0;
  std::size_t rawStart = 0;
  std::vector<RawMember> members;  // Raw and Skip mappings
};

struct Anchor {
  Json value;
  bool scalar = false;
  std::string keyText;  // scalars: the text the node has as a mapping key
  std::size_t nodes = 1;
};

// Copies a tree without recursion.
Json cloneTree(const Json& src) {
  Json out;
  std::vector<std::pair<const Json*, Json*>> jobs{{&src, &out}};
  while (!jobs.empty()) {
    auto [from, to] = jobs.back();
    jobs.pop_back();
    if (from->is_object()) {
      *to = Json(Json::value_t::object);
      auto& o = to->get_ref<Json::object_t&>();
      for (const auto& [k, v] : from->get_ref<const Json::object_t&>()) {
        auto it = o.emplace_hint(o.end(), k, nullptr);
        jobs.emplace_back(&v, &it->second);
      }
    } else if (from->is_array()) {
      const auto& src_a = from->get_ref<const Json::array_t&>();
      *to = Json(Json::value_t::array);
      auto& a = to->get_ref<Json::array_t&>();
      a.resize(src_a.size());  // no further growth, so element addresses stay valid
      for (std::size_t i = 0; i < src_a.size(); ++i) jobs.emplace_back(&src_a[i], &a[i]);
    } else {
      *to = *from;
    }
  }
  return out;
}

Json rawJson(const std::string& text) { return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end())); }

// ---- the JSON fast path ----
//
// libyaml reads JSON several times slower than a plain JSON scanner, and most
// documents are JSON. readJSON scans strict JSON itself and feeds the same events to
// handle(), so the tree, the raw texts and every check made on them are those of the
// libyaml reading. It declines whatever it cannot decide exactly as libyaml would:
// anything outside strict JSON, white space other than blanks and line breaks, a top
// level that is not an object or array, a key whose colon stands on a later line or
// more than 1000 bytes from the key's opening quote (libyaml's limit is 1024
// characters), and every failure of the event consumer (duplicate keys, depth,
// numbers that cannot be written). The caller then reads the bytes with libyaml,
// whose verdict and error text stand.
//
// One difference is deliberate: inside strings the fast path reads every character
// and escape as JSON does. YAML refuses DEL, the C1 controls, U+FFFE and U+FFFF
// (outside its printable set) and escaped surrogate pairs, and folds NEL and the
// line and paragraph separators as line breaks; valid JSON holding them is read as
// JSON, the pairs decoded to the character they stand for. yamlTwinOfJSON gives the
// text that libyaml reads the same way.

constexpr std::ptrdiff_t kFastKeySpan = 1000;

// One well-formed UTF-8 sequence of a character from U+0080 up at p; its length, or
// 0 (overlong forms, encoded surrogates, values above U+10FFFF, truncation).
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

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans strict JSON and hands libyaml-shaped events to a consumer.
class JSONScanner {
 public:
  explicit JSONScanner(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), end_(p_ + data.size()) {}

  template <typename Emit>
  bool run(Emit&& emit);

 private:
  // Skips blanks and line breaks; true when a line break was among them.
  bool skipSpace() {
    bool brk = false;
    while (p_ < end_) {
      const unsigned char c = *p_;
      if (c == ' ') {
        ++p_;
      } else if (c == '\n' || c == '\r') {
        brk = true;
        ++p_;
      } else {
        break;
      }
    }
    return brk;
  }
  bool string();
  bool number();
  // Four hex digits at p, inside the input; their value in cp.
  bool hex4(const unsigned char* p, std::uint32_t& cp) const {
    if (end_ - p < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(static_cast<char>(p[i]));
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    text_ = std::string_view(reinterpret_cast<const char*>(p_), word.size());
    p_ += word.size();
    return true;
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  std::string buf_;         // a string's text when it holds escapes
  std::string_view text_;   // the last scalar's text
};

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
        appendUTF8(buf_, cp);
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

// emit(type, text, style) gets every node event; false from it ends the scan.
template <typename Emit>
bool JSONScanner::run(Emit&& emit) {
  skipSpace();
  if (p_ == end_ || (*p_ != '{' && *p_ != '[')) return false;
  std::vector<unsigned char> open;  // '{' or '[' per open collection; emit() bounds the depth
  // A member's key, its colon and the blanks after it; p_ at the opening quote.
  auto member = [&]() -> bool {
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* keyStart = p_;
    if (!string() || !emit(YAML_SCALAR_EVENT, text_, YAML_DOUBLE_QUOTED_SCALAR_STYLE)) return false;
    if (skipSpace() || p_ == end_ || *p_ != ':' || p_ - keyStart > kFastKeySpan) return false;
    ++p_;
    skipSpace();
    return true;
  };
  for (;;) {
    // A value at p_.
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    bool ok = true;
    if (c == '{' || c == '[') {
      if (!emit(c == '{' ? YAML_MAPPING_START_EVENT : YAML_SEQUENCE_START_EVENT, {}, YAML_ANY_SCALAR_STYLE)) {
        return false;
      }
      open.push_back(c);
      ++p_;
      skipSpace();
      if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
        ++p_;
        open.pop_back();
        if (!emit(c == '{' ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT, {}, YAML_ANY_SCALAR_STYLE)) {
          return false;
        }
      } else {
        if (c == '{' && !member()) return false;
        continue;
      }
    } else if (c == '"') {
      ok = string() && emit(YAML_SCALAR_EVENT, text_, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    } else {
      if (c == 't') {
        ok = literal("true");
      } else if (c == 'f') {
        ok = literal("false");
      } else if (c == 'n') {
        ok = literal("null");
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ok = number();
      } else {
        ok = false;
      }
      ok = ok && emit(YAML_SCALAR_EVENT, text_, YAML_PLAIN_SCALAR_STYLE);
    }
    if (!ok) return false;
    // After a value: a comma and the next one, or the ends of collections.
    for (;;) {
      skipSpace();
      if (open.empty()) return p_ == end_;
      if (p_ == end_) return false;
      const bool inMap = open.back() == '{';
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        if (inMap && !member()) return false;
        break;
      }
      if (*p_ != (inMap ? '}' : ']')) return false;
      ++p_;
      open.pop_back();
      if (!emit(inMap ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT, {}, YAML_ANY_SCALAR_STYLE)) return false;
    }
  }
}

// Reads the first document of a YAML stream into a JSON tree. Pruned reading gives up
// on the first anchor or alias (bailedOut()); the full reading handles them.
class TreeReader {
 public:
  explicit TreeReader(bool pruned) : pruned_(pruned) { yaml_parser_initialize(&parser_); }
  ~TreeReader() { yaml_parser_delete(&parser_); }
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;

  // False on a reading error, with error() telling why, or on bailing out.
  bool read(std::string_view data);
  // The JSON fast path: true when it read the whole of data by itself. False means
  // it declined; the reader is then spent and the bytes go to a fresh one's read().
  bool readJSON(std::string_view data);
  bool bailedOut() const { return bailed_; }
  const std::string& error() const { return err_; }
  // Why the tree cannot be written as JSON (a non-string key, NaN or an infinity);
  // empty when it can.
  const std::string& unwritable() const { return unwritable_; }
  Json& root() { return root_; }

 private:
  bool handle(const yaml_event_t& ev);
  bool scalar(const yaml_event_t& ev);
  bool key(const yaml_event_t& ev, std::string_view text, bool& isString);
  bool alias(const yaml_event_t& ev);
  bool open(const yaml_event_t& ev, bool isMap, const yaml_char_t* anchor);
  bool close();
  bool closeRawMap(Frame& f);
  bool checkSkippedKeys(Frame& f);
  bool classify(const yaml_event_t& ev, std::string_view text, std::optional<Json>& nonString);
  Kind nextKind() const;
  void rawSeparator();
  void valueDone();
  Json* place(Json&& v);
  bool charge(std::size_t nodes, const yaml_mark_t& mark);
  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  bool bailOut() {
    bailed_ = true;
    return false;
  }
  bool duplicate(std::size_t line, std::string_view key) {
    return fail("yaml: line " + std::to_string(line + 1) + ": mapping key " + common::quote(key) + " already defined");
  }
  bool parserError();
  void noteUnwritable(std::string why) {
    if (unwritable_.empty()) unwritable_ = std::move(why);
  }
  Frame* top() { return stack_.empty() ? nullptr : &stack_.back(); }
  bool expectingKey() const { return !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey; }

  const bool pruned_;
  yaml_parser_t parser_;
  Json root_;
  std::vector<Frame> stack_;
  // Member lists of closed raw and skipped mappings, kept for the next ones: most
  // mappings are small and short-lived, and their lists would otherwise be allocated
  // and grown again every time.
  std::vector<std::vector<RawMember>> spareMembers_;
  std::string raw_;  // the raw-JSON text being written
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, int> openAnchors_;
  std::size_t nodes_ = 0;   // nodes in the tree, copies included
  std::size_t direct_ = 0;  // nodes the document spells out
  std::size_t copied_ = 0;  // nodes copied for anchors and aliases
  bool bailed_ = false;
  std::string err_;
  std::string unwritable_;
};

bool TreeReader::readJSON(std::string_view data) {
  JSONScanner scanner(data);
  // handle() reads the type, a scalar's text and style, and anchors, tags and marks,
  // which the fast path never sets: the event is cleared once and only those change.
  yaml_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  auto emit = [&](yaml_event_type_t type, std::string_view text, yaml_scalar_style_t style) {
    ev.type = type;
    if (type == YAML_SCALAR_EVENT) {
      // handle() only reads the event; the text is not copied.
      ev.data.scalar.value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
      ev.data.scalar.length = text.size();
      ev.data.scalar.style = style;
    }
    return handle(ev);
  };
  // Marks are not tracked, so anything the tree cannot be written with is left to
  // libyaml too: its message names the place.
  return scanner.run(emit) && unwritable_.empty();
}

bool TreeReader::read(std::string_view data) {
  // Only white space: null. libyaml would reject a tab that starts a line.
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  int documents = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser_, &ev)) return parserError();
    struct Guard {
      yaml_event_t* e;
      ~Guard() { yaml_event_delete(e); }
    } guard{&ev};
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return true;
      case YAML_DOCUMENT_START_EVENT:
        ++documents;
        continue;
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        continue;
      default:
        break;
    }
    // Only the first document is read; the rest of the stream is still checked.
    if (documents > 1) continue;
    if (!handle(ev)) return false;
  }
}

bool TreeReader::parserError() {
  std::string m = "yaml: ";
  const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown error";
  if (parser_.error == YAML_READER_ERROR) {
    m += problem;
    m += " at byte " + std::to_string(parser_.problem_offset);
    return fail(std::move(m));
  }
  m += at(parser_.problem_mark) + ": " + problem;
  if (parser_.context != nullptr) {
    m += std::string(" (") + parser_.context + " at " + at(parser_.context_mark) + ")";
  }
  return fail(std::move(m));
}

bool TreeReader::handle(const yaml_event_t& ev) {
  switch (ev.type) {
    case YAML_SCALAR_EVENT:
      return scalar(ev);
    case YAML_ALIAS_EVENT:
      return alias(ev);
    case YAML_SEQUENCE_START_EVENT:
      return open(ev, false, ev.data.sequence_start.anchor);
    case YAML_MAPPING_START_EVENT:
      return open(ev, true, ev.data.mapping_start.anchor);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return close();
    default:
      return true;
  }
}

// The scalar's value by its tag or, untagged, by its style and the core schema;
// nonString stays empty when the value is text.
bool TreeReader::classify(const yaml_event_t& ev, std::string_view text, std::optional<Json>& nonString) {
  const bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  const std::string_view tag = viewOf(ev.data.scalar.tag);
  if (!tag.empty() && tag.substr(0, kCoreTag.size()) == kCoreTag) {
    const std::string_view kind = tag.substr(kCoreTag.size());
    if (kind == "null") {
      nonString = Json(nullptr);
    } else if (kind == "bool") {
      nonString = corePlain(text);
      if (nonString && !nonString->is_boolean()) nonString.reset();
    } else if (kind == "int") {
      nonString = coreInt(text);
    } else if (kind == "float") {
      nonString = coreInt(text);
      if (nonString) {
        nonString = Json(nonString->get<double>());
      } else {
        nonString = coreFloat(text);
      }
    } else {
      return true;  // !!str, !!binary, !!timestamp and the rest stay text
    }
    if (!nonString) {
      return fail("yaml: " + at(ev.start_mark) + ": cannot decode " + common::quote(text) + " as !!" +
                  std::string(kind));
    }
  } else if (plain && tag != "!") {
    nonString = corePlain(text);
  }
  if (nonString && nonString->is_number_float() && !std::isfinite(nonString->get<double>())) {
    noteUnwritable("unsupported value " + common::formatTextDouble(nonString->get<double>()) + " at " +
                   at(ev.start_mark));
  }
  return true;
}

// The kind of the next node: a member value or a sequence element of the top frame.
Kind TreeReader::nextKind() const {
  if (stack_.empty()) return pruned_ ? Kind::Doc : Kind::Full;
  const Frame& f = stack_.back();
  if (f.kind == Kind::Full || f.kind == Kind::Raw || f.kind == Kind::Skip) return f.kind;
  if (f.isMap) return memberKind(f.kind, f.key);
  return f.kind == Kind::ParamList ? Kind::Param : Kind::Skip;
}

// Before a value in a raw sequence: the comma between elements.
void TreeReader::rawSeparator() {
  Frame& f = stack_.back();
  if (f.kind != Kind::Raw || f.isMap) return;
  if (!f.first) raw_ += ',';
  f.first = false;
}

// After a value inside a Raw or Skip mapping: the member is complete.
void TreeReader::valueDone() {
  Frame* f = top();
  if (f == nullptr || isTreeKind(f->kind) || !f->isMap) return;
  if (f->kind == Kind::Raw) f->members.back().end = raw_.size();
  f->haveKey = false;
}

bool TreeReader::key(const yaml_event_t& ev, std::string_view text, bool& isString) {
  Frame& f = stack_.back();
  std::optional<Json> nonString;
  if (!classify(ev, text, nonString)) return false;
  isString = !nonString;
  if (nonString) {
    noteUnwritable("mapping key " + common::quote(text) + " at " + at(ev.start_mark) + " is not a string");
  }
  f.haveKey = true;
  f.keyMark = ev.start_mark;
  if (f.kind == Kind::Raw) {
    if (!f.members.empty()) raw_ += ',';
    RawMember m;
    m.key.assign(text);
    m.begin = raw_.size();
    m.line = ev.start_mark.line;
    common::encodeJSONString(raw_, text);
    raw_ += ':';
    f.members.push_back(std::move(m));
  } else if (f.kind == Kind::Skip) {
    RawMember m;
    m.key.assign(text);
    m.line = ev.start_mark.line;
    f.members.push_back(std::move(m));
  } else {
    f.key.assign(text);
  }
  return true;
}

bool TreeReader::scalar(const yaml_event_t& ev) {
  const std::string_view text(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
  const yaml_char_t* anchor = ev.data.scalar.anchor;
  if (pruned_ && anchor != nullptr) return bailOut();
  ++direct_;
  ++nodes_;
  if (expectingKey()) {
    bool isString = true;
    if (!key(ev, text, isString)) return false;
    if (anchor != nullptr) {
      Anchor a;
      a.value = isString ? Json(std::string(text)) : Json(nullptr);  // a non-string key stays one as an alias
      a.scalar = true;
      a.keyText = std::string(text);
      anchors_[std::string(viewOf(anchor))] = std::move(a);
    }
    return true;
  }
  std::optional<Json> nonString;
  if (!classify(ev, text, nonString)) return false;
  const Kind kind = nextKind();
  if (kind == Kind::Skip) {
    if (!stack_.empty() && isTreeKind(stack_.back().kind)) return place(Json()) != nullptr;
    valueDone();
    return true;
  }
  if (kind == Kind::Raw) {
    std::string own;
    const bool region = isTreeKind(stack_.back().kind);
    std::string& out = region ? own : raw_;
    if (!region) rawSeparator();
    if (!nonString) {
      common::encodeJSONString(out, text);
    } else if (nonString->is_number_float() && !std::isfinite(nonString->get<double>())) {
      out += "null";  // already noted as unwritable
    } else {
      (void)common::encodeJSONTo(out, *nonString);
    }
    if (region) return place(rawJson(own)) != nullptr;
    valueDone();
    return true;
  }
  Json value = nonString ? std::move(*nonString) : Json(std::string(text));
  if (anchor != nullptr) {
    Anchor a;
    a.value = value;
    a.scalar = true;
    a.keyText = value.is_string() ? value.get_ref<const std::string&>() : std::string(text);
    anchors_[std::string(viewOf(anchor))] = std::move(a);
  }
  return place(std::move(value)) != nullptr;
}

bool TreeReader::alias(const yaml_event_t& ev) {
  if (pruned_) return bailOut();
  const std::string name(viewOf(ev.data.alias.anchor));
  auto open = openAnchors_.find(name);
  if (open != openAnchors_.end() && open->second > 0) {
    return fail("yaml: " + at(ev.start_mark) + ": anchor '" + name + "' value contains itself");
  }
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return fail("yaml: " + at(ev.start_mark) + ": unknown anchor '" + name + "' referenced");
  const Anchor& a = it->second;
  if (expectingKey()) {
    if (!a.scalar) return fail("yaml: " + at(ev.start_mark) + ": invalid map key: a collection");
    Frame& f = stack_.back();
    if (!a.value.is_string()) {
      noteUnwritable("mapping key " + common::quote(a.keyText) + " at " + at(ev.start_mark) + " is not a string");
    }
    f.key = a.keyText;
    f.haveKey = true;
    f.keyMark = ev.start_mark;
    return true;
  }
  if (!charge(a.nodes, ev.start_mark)) return false;
  nodes_ += a.nodes;
  return place(a.scalar ? Json(a.value) : cloneTree(a.value)) != nullptr;
}

bool TreeReader::charge(std::size_t nodes, const yaml_mark_t& mark) {
  copied_ += nodes;
  if (copied_ > kCopyBudget + direct_) return fail("yaml: " + at(mark) + ": document contains excessive aliasing");
  return true;
}

bool TreeReader::open(const yaml_event_t& ev, bool isMap, const yaml_char_t* anchor) {
  if (pruned_ && anchor != nullptr) return bailOut();
  if (expectingKey()) return fail("yaml: " + at(ev.start_mark) + ": invalid map key: a collection");
  if (stack_.size() >= common::kMaxJSONDepth) {
    return fail("yaml: " + at(ev.start_mark) + ": exceeded max depth of " + std::to_string(common::kMaxJSONDepth));
  }
  ++direct_;
  ++nodes_;
  Frame f;
  f.kind = nextKind();
  f.isMap = isMap;
  if (isMap && !isTreeKind(f.kind) && !spareMembers_.empty()) {
    f.members = std::move(spareMembers_.back());
    spareMembers_.pop_back();
  }
  const bool parentIsTree = stack_.empty() || isTreeKind(stack_.back().kind);
  if (f.kind == Kind::Raw) {
    if (parentIsTree) {
      f.node = place(Json());  // filled with the text when the node ends
      if (f.node == nullptr) return false;
      raw_.clear();
    } else {
      rawSeparator();
    }
    f.rawStart = raw_.size();
    raw_ += isMap ? '{' : '[';
  } else if (f.kind == Kind::Skip) {
    if (parentIsTree && place(Json()) == nullptr) return false;
  } else {
    f.node = place(Json(isMap ? Json::value_t::object : Json::value_t::array));
    if (f.node == nullptr) return false;
  }
  if (anchor != nullptr) {
    f.anchor = std::string(viewOf(anchor));
    ++openAnchors_[f.anchor];
  }
  f.nodesAtStart = nodes_;
  stack_.push_back(std::move(f));
  return true;
}

// Ends a raw mapping: members in byte-wise order of their keys, repeats rejected.
bool TreeReader::closeRawMap(Frame& f) {
  auto& ms = f.members;
  bool sorted = true;
  for (std::size_t i = 1; i < ms.size() && sorted; ++i) sorted = ms[i - 1].key < ms[i].key;
  if (sorted) {
    raw_ += '}';
    return true;
  }
  std::sort(ms.begin(), ms.end(), [](const RawMember& a, const RawMember& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < ms.size(); ++i) {
    if (ms[i - 1].key == ms[i].key) return duplicate(std::max(ms[i - 1].line, ms[i].line), ms[i].key);
  }
  std::string text;
  text.reserve(raw_.size() - f.rawStart + 1);
  text += '{';
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) text += ',';
    text.append(raw_, ms[i].begin, ms[i].end - ms[i].begin);
  }
  text += '}';
  raw_.resize(f.rawStart);
  raw_ += text;
  return true;
}

bool TreeReader::checkSkippedKeys(Frame& f) {
  auto& ms = f.members;
  std::sort(ms.begin(), ms.end(), [](const RawMember& a, const RawMember& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < ms.size(); ++i) {
    if (ms[i - 1].key == ms[i].key) return duplicate(std::max(ms[i - 1].line, ms[i].line), ms[i].key);
  }
  return true;
}

bool TreeReader::close() {
  if (stack_.empty()) return true;
  Frame& f = stack_.back();
  if (f.kind == Kind::Raw) {
    if (f.isMap) {
      if (!closeRawMap(f)) return false;
    } else {
      raw_ += ']';
    }
    if (f.node != nullptr) {  // the outermost raw node
      *f.node = rawJson(raw_);
      raw_.clear();
    }
  } else if (f.kind == Kind::Skip) {
    if (f.isMap && !checkSkippedKeys(f)) return false;
  } else if (!f.anchor.empty()) {
    --openAnchors_[f.anchor];
    const std::size_t nodes = nodes_ - f.nodesAtStart + 1;
    if (!charge(nodes, parser_.mark)) return false;
    Anchor a;
    a.value = cloneTree(*f.node);
    a.nodes = nodes;
    anchors_[f.anchor] = std::move(a);
  }
  if (f.members.capacity() != 0) {
    f.members.clear();
    spareMembers_.push_back(std::move(f.members));
  }
  stack_.pop_back();
  valueDone();
  return true;
}

// Puts a value into the open tree container (or makes it the root) and returns
// where it now lives. Addresses stay valid while the value is the innermost open
// node.
Json* TreeReader::place(Json&& v) {
  Frame* f = top();
  if (f == nullptr) {
    root_ = std::move(v);
    return &root_;
  }
  if (!f->isMap) {
    auto& a = f->node->get_ref<Json::array_t&>();
    a.push_back(std::move(v));
    return &a.back();
  }
  auto& o = f->node->get_ref<Json::object_t&>();
  auto [it, inserted] = o.try_emplace(std::move(f->key), std::move(v));
  f->haveKey = false;
  if (!inserted) {
    duplicate(f->keyMark.line, f->key);
    return nullptr;
  }
  f->key.clear();
  return &it->second;
}
// ---- decoding the tree into the document records ----

// Where a value sits in the document, for error messages.
struct Where {
  const Where* up;
  std::string_view name;
  std::size_t index = std::string::npos;
};

std::string describe(const Where* w) {
  std::vector<const Where*> chain;
  for (; w != nullptr; w = w->up) chain.push_back(w);
  std::string s;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->index != std::string::npos) {
      s += '[';
      s += std::to_string((*it)->index);
      s += ']';
    } else {
      if (!s.empty()) s += '.';
      s += (*it)->name;
    }
  }
  return s.empty() ? "document" : s;
}

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Member names match field names under case folding; field names are ASCII.
bool fieldIs(std::string_view key, std::string_view field) {
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return common::equalFold(key, field);
  }
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char d = field[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return true;
}

// For each field, the member that fills it: among members whose names match, the
// last in byte-wise order (members are decoded in that order, each overwriting).
template <std::size_t N>
std::array<Json*, N> pick(Json::object_t& o, const std::array<std::string_view, N>& fields) {
  std::array<Json*, N> out{};
  for (auto& [k, v] : o) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fieldIs(k, fields[i])) {
        out[i] = &v;
        break;
      }
    }
  }
  return out;
}

class Decoder {
 public:
  const std::string& error() const { return err_; }
  bool document(Json& v, specloader::document& out);

 private:
  bool mismatch(const Json& v, const char* want, const Where& w) {
    err_ = describe(&w) + ": cannot decode " + kindName(v) + " as " + want;
    return false;
  }
  bool object(Json& v, const char* what, const Where& w, Json::object_t*& out) {
    if (v.is_object()) {
      out = &v.get_ref<Json::object_t&>();
      return true;
    }
    return mismatch(v, what, w);
  }
  bool text(Json* v, std::string& out, const Where& w);
  bool boolean(Json* v, bool& out, const Where& w);
  bool raw(Json* v, std::string& out);
  bool textList(Json* v, std::vector<std::string>& out, const Where& w);
  bool param(Json& v, parameter& out, const Where& w);
  bool paramList(Json* v, std::vector<parameter>& out, const Where& w);
  bool op(Json* v, std::optional<operation>& out, const Where& w);
  bool body(Json* v, std::optional<requestBody>& out, const Where& w);
  bool item(Json& v, pathItem& out, const Where& w);
  bool parts(Json* v, components& out, const Where& w);

  std::string err_;
};

bool Decoder::text(Json* v, std::string& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return mismatch(*v, "text", w);
  out = std::move(v->get_ref<std::string&>());
  return true;
}

bool Decoder::boolean(Json* v, bool& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return mismatch(*v, "a boolean", w);
  out = v->get<bool>();
  return true;
}

bool Decoder::raw(Json* v, std::string& out) {
  if (v == nullptr) return true;
  if (v->is_binary()) {  // written as text while reading
    const auto& b = v->get_binary();
    out.assign(b.begin(), b.end());
    return true;
  }
  auto r = common::encodeJSONTo(out, *v);
  if (!r) {
    err_ = r.error().message();
    return false;
  }
  return true;
}

bool Decoder::textList(Json* v, std::vector<std::string>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return mismatch(*v, "a list", w);
  auto& a = v->get_ref<Json::array_t&>();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!text(&a[i], out[i], Where{&w, {}, i})) return false;
  }
  return true;
}

bool Decoder::param(Json& v, parameter& out, const Where& w) {
  if (v.is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(v, "an object", w, o)) return false;
  static constexpr std::array<std::string_view, 6> kFields{"$ref", "name", "in", "required", "description", "schema"};
  auto m = pick(*o, kFields);
  return text(m[0], out.Ref, Where{&w, kFields[0]}) && text(m[1], out.Name, Where{&w, kFields[1]}) &&
         text(m[2], out.In, Where{&w, kFields[2]}) && boolean(m[3], out.Required, Where{&w, kFields[3]}) &&
         text(m[4], out.Description, Where{&w, kFields[4]}) && raw(m[5], out.Schema);
}

bool Decoder::paramList(Json* v, std::vector<parameter>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return mismatch(*v, "a list", w);
  auto& a = v->get_ref<Json::array_t&>();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!param(a[i], out[i], Where{&w, {}, i})) return false;
  }
  return true;
}

bool Decoder::body(Json* v, std::optional<requestBody>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(*v, "an object", w, o)) return false;
  out.emplace();
  static constexpr std::array<std::string_view, 2> kFields{"content", "$ref"};
  auto m = pick(*o, kFields);
  if (!text(m[1], out->Ref, Where{&w, kFields[1]})) return false;
  Json* content = m[0];
  if (content == nullptr || content->is_null()) return true;
  const Where cw{&w, kFields[0]};
  Json::object_t* co = nullptr;
  if (!object(*content, "an object", cw, co)) return false;
  for (auto& [media, mv] : *co) {
    mediaType& mt = out->Content.emplace_hint(out->Content.end(), media, mediaType{})->second;
    if (mv.is_null()) continue;
    const Where mw{&cw, media};
    Json::object_t* mo = nullptr;
    if (!object(mv, "an object", mw, mo)) return false;
    static constexpr std::array<std::string_view, 1> kSchema{"schema"};
    if (!raw(pick(*mo, kSchema)[0], mt.Schema)) return false;
  }
  return true;
}

bool Decoder::op(Json* v, std::optional<operation>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(*v, "an object", w, o)) return false;
  operation& op = out.emplace();
  static constexpr std::array<std::string_view, 6> kFields{"operationId", "summary",    "description",
                                                           "tags",        "parameters", "requestBody"};
  auto m = pick(*o, kFields);
  return text(m[0], op.OperationID, Where{&w, kFields[0]}) && text(m[1], op.Summary, Where{&w, kFields[1]}) &&
         text(m[2], op.Description, Where{&w, kFields[2]}) && textList(m[3], op.Tags, Where{&w, kFields[3]}) &&
         paramList(m[4], op.Parameters, Where{&w, kFields[4]}) && body(m[5], op.RequestBody, Where{&w, kFields[5]});
}

bool Decoder::item(Json& v, pathItem& out, const Where& w) {
  if (v.is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(v, "an object", w, o)) return false;
  static constexpr std::array<std::string_view, 6> kFields{"parameters", "get", "post", "put", "patch", "delete"};
  auto m = pick(*o, kFields);
  return paramList(m[0], out.Parameters, Where{&w, kFields[0]}) && op(m[1], out.Get, Where{&w, kFields[1]}) &&
         op(m[2], out.Post, Where{&w, kFields[2]}) && op(m[3], out.Put, Where{&w, kFields[3]}) &&
         op(m[4], out.Patch, Where{&w, kFields[4]}) && op(m[5], out.Delete, Where{&w, kFields[5]});
}

bool Decoder::parts(Json* v, components& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(*v, "an object", w, o)) return false;
  static constexpr std::array<std::string_view, 3> kFields{"schemas", "parameters", "requestBodies"};
  auto m = pick(*o, kFields);
  if (m[0] != nullptr && !m[0]->is_null()) {
    const Where sw{&w, kFields[0]};
    Json::object_t* so = nullptr;
    if (!object(*m[0], "an object", sw, so)) return false;
    for (auto& [name, schema] : *so) {
      std::string& text = out.Schemas.emplace_hint(out.Schemas.end(), name, std::string())->second;
      if (!raw(&schema, text)) return false;
    }
  }
  if (m[1] != nullptr && !m[1]->is_null()) {
    const Where pw{&w, kFields[1]};
    Json::object_t* po = nullptr;
    if (!object(*m[1], "an object", pw, po)) return false;
    for (auto& [name, p] : *po) {
      parameter& dst = out.Parameters.emplace_hint(out.Parameters.end(), name, parameter{})->second;
      if (!param(p, dst, Where{&pw, name})) return false;
    }
  }
  if (m[2] != nullptr && !m[2]->is_null()) {
    const Where bw{&w, kFields[2]};
    Json::object_t* bo = nullptr;
    if (!object(*m[2], "an object", bw, bo)) return false;
    for (auto& [name, b] : *bo) {
      std::optional<requestBody> decoded;
      if (!body(&b, decoded, Where{&bw, name})) return false;
      out.RequestBodies.emplace_hint(out.RequestBodies.end(), name, std::move(decoded).value_or(requestBody{}));
    }
  }
  return true;
}

bool Decoder::document(Json& v, specloader::document& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    err_ = "document: cannot decode " + std::string(kindName(v)) + " as an object";
    return false;
  }
  static constexpr std::array<std::string_view, 2> kFields{"paths", "components"};
  auto m = pick(v.get_ref<Json::object_t&>(), kFields);
  if (m[0] != nullptr && !m[0]->is_null()) {
    const Where pw{nullptr, kFields[0]};
    Json::object_t* po = nullptr;
    if (!object(*m[0], "an object", pw, po)) return false;
    for (auto& [path, iv] : *po) {
      pathItem& dst = out.Paths.emplace_hint(out.Paths.end(), path, pathItem{})->second;
      if (!item(iv, dst, Where{&pw, path})) return false;
    }
  }
  return parts(m[1], out.Components, Where{nullptr, kFields[1]});
}

// Reads data into a tree; the error carries its outer message.
common::Result<void> readTree(std::string_view data, TreeReader& reader) {
  if (!reader.read(data)) return Error(reader.error()).wrap("parse spec");
  if (!reader.unwritable().empty()) return Error(reader.unwritable()).wrap("normalize spec");
  return {};
}

}  // namespace

void resolveBodyRef(std::optional<requestBody>& body, const std::map<std::string, requestBody>& bodies) {
  constexpr std::string_view kPrefix = "#/components/requestBodies/";
  if (!body || body->Ref.size() < kPrefix.size() || body->Ref.compare(0, kPrefix.size(), kPrefix) != 0) return;
  auto it = bodies.find(body->Ref.substr(kPrefix.size()));
  if (it != bodies.end()) body = it->second;
}

common::Result<std::string> normalizeSpec(std::string_view data, Reader how) {
  std::optional<TreeReader> reader;
  reader.emplace(false);
  if (how != Reader::Auto || !reader->readJSON(data)) {
    reader.emplace(false);
    if (auto r = readTree(data, *reader); !r) return r.error();
  }
  auto text = common::encodeJSON(reader->root());
  if (!text) return text.error().wrap("normalize spec");
  return text;
}

common::Result<document> decodeDocument(std::string_view data, bool pruned, Reader how) {
  std::optional<TreeReader> reader;
  reader.emplace(pruned);
  if (how != Reader::Auto || !reader->readJSON(data)) {
    reader.emplace(pruned);
    auto r = readTree(data, *reader);
    if (!r && reader->bailedOut()) {
      // Anchors and aliases need the whole tree.
      reader.emplace(false);
      r = readTree(data, *reader);
    }
    if (!r) return r.error();
  }
  document doc;
  Decoder dec;
  if (!dec.document(reader->root(), doc)) return Error(dec.error()).wrap("decode spec");
  return doc;
}

bool jsonFastPathReads(std::string_view data) {
  TreeReader reader(true);
  return reader.readJSON(data);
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
        const int h1 = hexValue(static_cast<char>(p[2 + i])), h2 = hexValue(static_cast<char>(p[8 + i]));
        hex = hex && h1 >= 0 && h2 >= 0;
        hi = (hi << 4) | static_cast<std::uint32_t>(h1 & 0xF);
        lo = (lo << 4) | static_cast<std::uint32_t>(h2 & 0xF);
      }
      if (hex && hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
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

std::string pathToToolName(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '{' || c == '}') continue;
    out += (c == '/' || c == ':') ? '_' : c;
  }
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string toolName(const operation& op, std::string_view method, std::string_view path) {
  if (!op.OperationID.empty()) return op.OperationID;
  std::string name = common::toLower(method);
  name += '_';
  name += pathToToolName(path);
  return name;
}

std::string combineDocs(std::string_view summary, std::string_view description) {
  summary = common::trimSpace(summary);
  description = common::trimSpace(description);
  if (summary.empty()) return std::string(description);
  if (description.empty()) return std::string(summary);
  std::string out;
  out.reserve(summary.size() + 2 + description.size());
  out.append(summary);
  out += "\n\n";
  out.append(description);
  return out;
}

common::Result<std::vector<ToolSpec>> Parse(std::string_view data) { return parseWith(data, Reader::Auto); }

common::Result<std::vector<ToolSpec>> parseWith(std::string_view data, Reader how) {
  auto decoded = decodeDocument(data, true, how);
  if (!decoded) return decoded.error();
  document& doc = decoded.value();

  // The builder reads component schemas with their references already pointing at
  // "#/definitions/"; the original texts are not needed afterwards. They are held once,
  // shared by the input schemas of all operations.
  for (auto& [name, text] : doc.Components.Schemas) {
    if (text.find("#/components/schemas/") != std::string::npos) text = rewriteComponentRefs(text);
  }
  const auto definitions = std::make_shared<const Definitions>(std::move(doc.Components.Schemas));

  struct Method {
    const char* name;
    std::optional<operation> pathItem::*op;
  };
  static constexpr std::array<Method, 5> kMethods{{{"GET", &pathItem::Get},
                                                   {"POST", &pathItem::Post},
                                                   {"PUT", &pathItem::Put},
                                                   {"PATCH", &pathItem::Patch},
                                                   {"DELETE", &pathItem::Delete}}};

  std::size_t count = 0;
  for (const auto& [path, item] : doc.Paths) {
    for (const Method& m : kMethods) count += (item.*m.op).has_value() ? 1 : 0;
  }
  std::vector<ToolSpec> specs;
  specs.reserve(count);
  flattenCache flattened;
  for (auto& [path, item] : doc.Paths) {  // std::map: byte-wise ascending
    for (const Method& m : kMethods) {
      std::optional<operation>& slot = item.*m.op;
      if (!slot) continue;
      operation& op = *slot;
      resolveBodyRef(op.RequestBody, doc.Components.RequestBodies);
      auto built = buildToolInputSchema(item.Parameters, op, doc.Components.Parameters, definitions, &flattened);
      if (!built) return built.error().wrap(std::string("build schema for ") + m.name + " " + path);
      toolInput& in = built.value();
      ToolSpec s;
      s.Name = toolName(op, m.name, path);
      s.Method = m.name;
      s.Path = path;
      s.PathParams = std::move(in.pathParams);
      s.QueryParams = std::move(in.queryParams);
      s.Tags = std::move(op.Tags);
      s.Description = combineDocs(op.Summary, op.Description);
      s.InputSchema = std::move(in.schema);
      specs.push_back(std::move(s));
    }
  }
  return specs;
}

}  // namespace specloader
