// The block-YAML fast path. Every step follows what libyaml's scanner and parser do
// with the same bytes; whatever does not fit returns false and goes to libyaml.
#include "specloader/yaml_events.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/text.h"
#include "common/utf8.h"

namespace specloader {

namespace {

// How long a key may be (libyaml's limit on a simple key is 1024 characters).
constexpr std::ptrdiff_t kKeySpan = 1000;

const char* lineEnd(const char* s, const char* end) {
  const void* nl = std::memchr(s, '\n', static_cast<std::size_t>(end - s));
  return nl != nullptr ? static_cast<const char*>(nl) : end;
}

// The start of the line after the one that s is on.
const char* nextLine(const char* s, const char* end) {
  const char* e = lineEnd(s, end);
  return e == end ? e : e + 1;
}

// The first of a, b or c from s on, or end.
const char* findAny(const char* s, const char* end, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc)));
    if (hits != 0) return s + __builtin_ctz(static_cast<unsigned>(hits));
    s += 16;
  }
#endif
  while (s < end && *s != a && *s != b && *s != c) ++s;
  return s;
}

// Past the blanks from s on.
const char* skipBlanks(const char* s, const char* end) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  while (end - s >= 16) {
    const int blanks = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), blank));
    if (blanks != 0xFFFF) return s + __builtin_ctz(~static_cast<unsigned>(blanks));
    s += 16;
  }
#endif
  while (s < end && *s == ' ') ++s;
  return s;
}

bool eol(const char* s, const char* end) { return s == end || *s == '\n'; }
bool blankz(const char* s, const char* end) { return s == end || *s == ' ' || *s == '\n'; }

// True when q starts something other than a plain scalar in block context.
bool indicator(const char* q, const char* end) {
  switch (*q) {
    case '-':
    case '?':
    case ':':
      return blankz(q + 1, end);
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

// A document marker at s, the start of a line.
bool marker(const char* s, const char* end) {
  return end - s >= 3 && (std::memcmp(s, "---", 3) == 0 || std::memcmp(s, "...", 3) == 0) && blankz(s + 3, end);
}

// After a scalar or a flow collection: blanks, then the end of the line or a comment.
bool restOfLine(const char* s, const char* end) {
  if (eol(s, end)) return true;
  if (*s != ' ') return false;
  while (s < end && *s == ' ') ++s;
  return eol(s, end) || *s == '#';
}


}  // namespace

bool yamlFastPathText(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = p + data.size();
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while all are printable ASCII or line feeds. As signed
    // bytes, those from 0x80 up are negative and fail the first comparison.
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i ok =
          _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, del)), _mm_cmpeq_epi8(v, lf));
      if (_mm_movemask_epi8(ok) != 0xFFFF) break;
      p += 16;
    }
    if (p == end) break;
#endif
    const unsigned char c = *p;
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      ++p;
      continue;
    }
    if (c < 0x80) return false;
    const std::size_t len = common::utf8::validLength(p, end);
    if (len == 0) return false;
    if (len == 2 && c == 0xC2 && p[1] <= 0x9F) return false;  // C1 controls, NEL among them
    if (len == 3) {
      const bool separator = c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      const bool bom = c == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
      const bool nonCharacter = c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE;
      if (separator || bom || nonCharacter) return false;
    }
    p += len;
  }
  return true;
}

// Skips blank and comment lines from s, the start of a line, to the next content
// line; false on a document marker other than one "---" before all content.
bool YAMLScanner::nextContent(const char* s) {
  while (s < end_) {
    const char* q = skipBlanks(s, end_);
    if (q == end_) break;
    if (*q == '\n' || *q == '#') {
      s = nextLine(q, end_);
      continue;
    }
    if (q == s && marker(s, end_)) {
      if (line_ != nullptr || s[0] != '-' || !eol(s + 3, end_)) return false;
      s = nextLine(s, end_);
      continue;
    }
    line_ = s;
    at_ = q;
    indent_ = q - s;
    return true;
  }
  eof_ = true;
  return true;
}

// Past a node that ended at s on the current line, to the next content line.
bool YAMLScanner::advancePast(const char* s) { return restOfLine(s, end_) && nextContent(nextLine(s, end_)); }

bool YAMLScanner::dash() const { return *at_ == '-' && blankz(at_ + 1, end_); }

// Whether q starts a key: a scalar on this line followed by a colon and a blank or
// the end of the line. On kKey, text and style are the key's and after is past the
// colon.
YAMLScanner::KeyAt YAMLScanner::key(const char* q, std::string_view& text, yaml_scalar_style_t& style,
                                    const char*& after) {
  if (*q == '\'' || *q == '"') {
    const char* a = nullptr;
    if (!quoted(q, -1, true, text, a)) return KeyAt::kNotKey;  // perhaps a value over several lines
    if (a == end_ || *a != ':' || !blankz(a + 1, end_)) return KeyAt::kNotKey;
    if (a - q > kKeySpan) return KeyAt::kDecline;
    style = *q == '\'' ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    after = a + 1;
    return KeyAt::kKey;
  }
  if (indicator(q, end_)) return KeyAt::kNotKey;
  // q is not a blank, '#' or a colon before a blank, so s - 1 below is on the line.
  for (const char* s = q;; ++s) {
    s = findAny(s, end_, ':', '#', '\n');
    if (eol(s, end_)) return KeyAt::kNotKey;
    if (*s == ':' && blankz(s + 1, end_)) {
      if (s[-1] == ' ' || s - q > kKeySpan) return KeyAt::kDecline;
      text = std::string_view(q, static_cast<std::size_t>(s - q));
      style = YAML_PLAIN_SCALAR_STYLE;
      after = s + 1;
      return KeyAt::kKey;
    }
    if (*s == '#' && s[-1] == ' ') return KeyAt::kNotKey;
  }
}

// A block mapping whose keys stand at column indent, the first one at keyPos.
bool YAMLScanner::mapping(std::ptrdiff_t indent, const char* keyPos) {
  if (!event(YAML_MAPPING_START_EVENT)) return false;
  for (;;) {
    std::string_view text;
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    const char* after = nullptr;
    if (key(keyPos, text, style, after) != KeyAt::kKey || !scalar(text, style)) return false;
    const char* q = after;
    while (q < end_ && *q == ' ') ++q;
    if (eol(q, end_) || *q == '#') {  // a '#' here follows the colon's blank
      if (!nextContent(nextLine(q, end_)) || !below(indent, true)) return false;
    } else if (!value(q, indent)) {
      return false;
    }
    if (eof_ || indent_ < indent) return event(YAML_MAPPING_END_EVENT);
    if (indent_ > indent || dash()) return false;
    keyPos = at_;
  }
}

// A block sequence whose dashes stand at column indent, the first one at dashPos.
bool YAMLScanner::sequence(std::ptrdiff_t indent, const char* dashPos) {
  if (!event(YAML_SEQUENCE_START_EVENT)) return false;
  for (;;) {
    const char* q = dashPos + 1;
    while (q < end_ && *q == ' ') ++q;
    if (eol(q, end_) || *q == '#') {
      if (!nextContent(nextLine(q, end_)) || !below(indent, false)) return false;
    } else if (*q == '-' && blankz(q + 1, end_)) {
      if (!sequence(q - line_, q)) return false;  // a sequence opened on the dash's line
    } else {
      std::string_view text;
      yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
      const char* after = nullptr;
      switch (key(q, text, style, after)) {
        case KeyAt::kKey:
          if (!mapping(q - line_, q)) return false;
          break;
        case KeyAt::kNotKey:
          if (!value(q, indent)) return false;
          break;
        case KeyAt::kDecline:
          return false;
      }
    }
    if (eof_ || indent_ < indent) return event(YAML_SEQUENCE_END_EVENT);
    if (indent_ > indent) return false;
    // At the same column, a key ends a sequence that stands under a key of its own
    // mapping; its caller checks that.
    if (!dash()) return event(YAML_SEQUENCE_END_EVENT);
    dashPos = at_;
  }
}

// The node after a key or a dash that ended its line (indent is the collection's),
// the current line being the next content line: a deeper node, a sequence at the
// key's own column, or else an empty scalar.
bool YAMLScanner::below(std::ptrdiff_t indent, bool mappingValue) {
  if (!eof_ && indent_ > indent) return node(indent);
  if (mappingValue && !eof_ && indent_ == indent && dash()) return sequence(indent, at_);
  return scalar(std::string_view("", 0), YAML_PLAIN_SCALAR_STYLE);
}

// A node that starts its own line, deeper than parentIndent.
bool YAMLScanner::node(std::ptrdiff_t parentIndent) {
  if (dash()) return sequence(indent_, at_);
  std::string_view text;
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  const char* after = nullptr;
  switch (key(at_, text, style, after)) {
    case KeyAt::kKey:
      return mapping(indent_, at_);
    case KeyAt::kNotKey:
      return value(at_, parentIndent);
    case KeyAt::kDecline:
      break;
  }
  return false;
}

// A scalar or flow collection at q, inside the block collection at blockIndent;
// then on to the next content line.
bool YAMLScanner::value(const char* q, std::ptrdiff_t blockIndent) {
  switch (*q) {
    case '\'':
    case '"': {
      std::string_view text;
      const char* after = nullptr;
      const auto style = *q == '\'' ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
      return quoted(q, blockIndent, false, text, after) && scalar(text, style) && advancePast(after);
    }
    case '[':
    case '{': {
      const char* s = q;
      return flow(s) && advancePast(s);
    }
    case '|':
    case '>':
      return blockScalar(q, blockIndent);
    default:
      break;
  }
  return !indicator(q, end_) && plain(q, blockIndent);
}

// A plain scalar at q. It goes on over the next non-blank line when that line is
// deeper than blockIndent and no comment; a line break folds as in quoted scalars.
bool YAMLScanner::plain(const char* q, std::ptrdiff_t blockIndent) {
  const char* s = q;
  const char* last = q;  // past the last non-blank
  bool comment = false;
  // The rest of a line from s, which is not a blank or '#': s ends at its line feed
  // or the blank before a comment, last past the text before it.
  auto line = [&]() {
    const char* const start = s;
    for (;; ++s) {
      s = findAny(s, end_, ':', '#', '\n');
      if (eol(s, end_)) break;
      if (*s == ':' && blankz(s + 1, end_)) return false;  // a mapping value where none may be
      if (*s == '#' && s[-1] == ' ') {
        --s;
        comment = true;
        break;
      }
    }
    for (last = s; last > start && last[-1] == ' ';) --last;
    return true;
  };
  if (!line()) return false;
  std::string_view text(q, static_cast<std::size_t>(last - q));
  bool folded = false;
  while (!comment && s < end_) {
    const char* t = s;
    const char* start = nullptr;
    std::size_t breaks = 0;
    do {
      ++t;
      ++breaks;
      start = t;
      t = skipBlanks(t, end_);
    } while (t < end_ && *t == '\n');
    if (t == end_ || t - start <= blockIndent || *t == '#') break;
    if (!folded) {
      buf_.assign(text);
      folded = true;
    }
    if (breaks == 1) {
      buf_ += ' ';
    } else {
      buf_.append(breaks - 1, '\n');
    }
    s = last = t;
    if (!line()) return false;
    buf_.append(t, static_cast<std::size_t>(last - t));
  }
  if (folded) text = buf_;
  return scalar(text, YAML_PLAIN_SCALAR_STYLE) && nextContent(nextLine(s, end_));
}

// A literal or folded block scalar whose header is at q, inside the block collection
// at blockIndent, read as libyaml reads one whose indentation it finds itself.
bool YAMLScanner::blockScalar(const char* q, std::ptrdiff_t blockIndent) {
  const bool literal = *q == '|';
  int chomp = 0;  // -1 strips the final line break, 0 keeps one, 1 keeps all
  const char* s = q + 1;
  if (s < end_ && (*s == '-' || *s == '+')) chomp = *s++ == '-' ? -1 : 1;
  if (s < end_ && *s >= '0' && *s <= '9') return false;  // an indentation of its own
  if (!restOfLine(s, end_)) return false;
  s = nextLine(s, end_);
  buf_.clear();
  bool leadingBreak = false;
  std::size_t trailingBreaks = 0;
  std::ptrdiff_t indent = 0;
  const char* lineStart = s;
  // Empty lines into trailingBreaks, up to the next one with text; s at its text or
  // at its indentation's end. The first call finds the indentation.
  auto breaks = [&]() {
    std::ptrdiff_t most = 0;
    for (;;) {
      lineStart = s;
      while ((indent == 0 || s - lineStart < indent) && s < end_ && *s == ' ') ++s;
      most = std::max(most, s - lineStart);
      if (s == end_ || *s != '\n') break;
      ++trailingBreaks;
      ++s;
    }
    if (indent == 0) indent = std::max<std::ptrdiff_t>({most, blockIndent + 1, 1});
  };
  breaks();
  bool leadingBlank = false;
  while (s - lineStart == indent && s < end_) {
    const bool trailingBlank = *s == ' ';
    if (!literal && leadingBreak && !leadingBlank && !trailingBlank) {
      if (trailingBreaks == 0) buf_ += ' ';
    } else if (leadingBreak) {
      buf_ += '\n';
    }
    leadingBreak = false;
    buf_.append(trailingBreaks, '\n');
    trailingBreaks = 0;
    leadingBlank = trailingBlank;
    const char* e = lineEnd(s, end_);
    buf_.append(s, static_cast<std::size_t>(e - s));
    s = e;
    if (s == end_) break;
    leadingBreak = true;
    ++s;
    breaks();
  }
  if (chomp != -1 && leadingBreak) buf_ += '\n';
  if (chomp == 1) buf_.append(trailingBreaks, '\n');
  const auto style = literal ? YAML_LITERAL_SCALAR_STYLE : YAML_FOLDED_SCALAR_STYLE;
  return scalar(buf_, style) && nextContent(s == end_ ? end_ : lineStart);
}

// A quoted scalar at q: its text, and after past the closing quote. Over several
// lines (unless oneLine), each line break folds as libyaml folds it: the blanks
// around it are dropped, one break becomes a space and n breaks n - 1 line feeds.
// Continuation lines must be deeper than blockIndent.
bool YAMLScanner::quoted(const char* q, std::ptrdiff_t blockIndent, bool oneLine, std::string_view& text,
                         const char*& after) {
  const char quote = *q;
  const bool dbl = quote == '"';
  const char* s = q + 1;
  // Most quoted scalars are one line without escapes: their text is the bytes.
  s = findAny(s, end_, quote, '\n', dbl ? '\\' : quote);
  if (s < end_ && *s == quote && (dbl || s + 1 == end_ || s[1] != '\'')) {
    text = std::string_view(q + 1, static_cast<std::size_t>(s - q - 1));
    after = s + 1;
    return true;
  }
  buf_.clear();
  s = q + 1;
  for (;;) {
    while (s < end_ && *s != ' ' && *s != '\n') {
      if (*s == quote) {
        if (dbl || s + 1 == end_ || s[1] != '\'') {
          text = buf_;
          after = s + 1;
          return true;
        }
        buf_ += '\'';
        s += 2;
      } else if (dbl && *s == '\\') {
        if (!escape(s)) return false;
      } else {
        buf_ += *s++;
      }
    }
    const char* blanks = s;
    while (s < end_ && *s == ' ') ++s;
    if (s == end_) return false;
    if (*s != '\n') {
      buf_.append(blanks, static_cast<std::size_t>(s - blanks));
      continue;
    }
    if (oneLine) return false;
    std::size_t breaks = 0;
    while (s < end_ && *s == '\n') {
      ++breaks;
      ++s;
      if (marker(s, end_)) return false;
      const char* start = s;
      while (s < end_ && *s == ' ') ++s;
      if (s < end_ && *s != '\n' && s - start <= blockIndent) return false;
    }
    if (breaks == 1) {
      buf_ += ' ';
    } else {
      buf_.append(breaks - 1, '\n');
    }
  }
}

// The escape at s in a double-quoted scalar, appended to buf_; s moves past it.
bool YAMLScanner::escape(const char*& s) {
  if (end_ - s < 2) return false;
  int digits = 0;
  switch (s[1]) {
    case '0': buf_ += '\0'; break;
    case 'a': buf_ += '\a'; break;
    case 'b': buf_ += '\b'; break;
    case 't': buf_ += '\t'; break;
    case 'n': buf_ += '\n'; break;
    case 'v': buf_ += '\v'; break;
    case 'f': buf_ += '\f'; break;
    case 'r': buf_ += '\r'; break;
    case 'e': buf_ += '\x1B'; break;
    case ' ': buf_ += ' '; break;
    case '"': buf_ += '"'; break;
    case '/': buf_ += '/'; break;
    case '\\': buf_ += '\\'; break;
    case 'N': common::utf8::append(buf_, 0x85); break;
    case '_': common::utf8::append(buf_, 0xA0); break;
    case 'L': common::utf8::append(buf_, 0x2028); break;
    case 'P': common::utf8::append(buf_, 0x2029); break;
    case 'x': digits = 2; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    default: return false;  // an escaped line break among them
  }
  s += 2;
  if (digits == 0) return true;
  if (end_ - s < digits) return false;
  std::uint32_t cp = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = common::hexDigitValue(s[i]);
    if (d < 0) return false;
    cp = cp << 4 | static_cast<std::uint32_t>(d);
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  common::utf8::append(buf_, cp);
  s += digits;
  return true;
}

// A flow sequence or mapping at s that closes on its line, its entries scalars or
// such collections; s moves past its closing bracket.
bool YAMLScanner::flow(const char*& s) {
  const bool map = *s == '{';
  const char close = map ? '}' : ']';
  if (!event(map ? YAML_MAPPING_START_EVENT : YAML_SEQUENCE_START_EVENT)) return false;
  const yaml_event_type_t done = map ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
  ++s;
  while (s < end_ && *s == ' ') ++s;
  if (s < end_ && *s == close) {
    ++s;
    return event(done);
  }
  for (;;) {
    if (map) {
      const char* key = s;
      if (!flowScalar(s, true) || end_ - s < 2 || s[0] != ':' || s[1] != ' ' || s - key > kKeySpan) return false;
      s += 2;
      while (s < end_ && *s == ' ') ++s;
    }
    if (s < end_ && (*s == '[' || *s == '{')) {
      if (!flow(s)) return false;
    } else if (!flowScalar(s, false)) {
      return false;
    }
    while (s < end_ && *s == ' ') ++s;
    if (eol(s, end_)) return false;
    if (*s == close) {
      ++s;
      return event(done);
    }
    if (*s != ',') return false;
    ++s;
    while (s < end_ && *s == ' ') ++s;
    if (s < end_ && *s == close) return false;  // a trailing comma
  }
}

// A scalar inside a flow collection at s: quoted on one line, or plain without a
// character that ends or nests one there (a key's plain scalar ends before ": ").
// s moves past it.
bool YAMLScanner::flowScalar(const char*& s, bool isKey) {
  if (eol(s, end_)) return false;
  if (*s == '\'' || *s == '"') {
    std::string_view text;
    const char* after = nullptr;
    const auto style = *s == '\'' ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    if (!quoted(s, -1, true, text, after) || !scalar(text, style)) return false;
    s = after;
    return true;
  }
  // No indicator first; a dash only before a digit or letter.
  const bool dashed = *s == '-' && s + 1 < end_ && std::isalnum(static_cast<unsigned char>(s[1])) != 0;
  if (!dashed && (indicator(s, end_) || *s == '-' || *s == '?' || *s == ':')) return false;
  const char* start = s;
  const char* last = s;
  for (; s < end_ && *s != ',' && *s != ']' && *s != '}' && *s != '\n'; ++s) {
    const char c = *s;
    if (c == ':' && isKey && s + 1 < end_ && s[1] == ' ') break;
    if (c == '[' || c == '{' || c == ':' || c == '#') return false;
    if (c != ' ') last = s + 1;
  }
  return last != start && scalar(std::string_view(start, static_cast<std::size_t>(last - start)),
                                 YAML_PLAIN_SCALAR_STYLE);
}

bool YAMLScanner::run() {
  if (!nextContent(data_) || eof_ || dash()) return false;
  std::string_view text;
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  const char* after = nullptr;
  if (key(at_, text, style, after) != KeyAt::kKey) return false;
  if (!yamlFastPathText(std::string_view(data_, static_cast<std::size_t>(end_ - data_)))) return false;
  // A root that ends before a line less indented than its keys is libyaml's to refuse.
  return mapping(indent_, at_) && eof_;
}

}  // namespace specloader
