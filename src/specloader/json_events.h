// The strict-JSON fast path: a scanner that reads strict JSON and hands the same
// events libyaml would give to the tree reader.
//
// libyaml reads JSON several times slower than a plain JSON scanner, and most
// documents are JSON. TreeReader::readJSON has JSONScanner scan strict JSON and feeds
// the same events to handle(), so the tree, the raw texts and every check made on them are those of the
// libyaml reading. It declines whatever it cannot decide exactly as libyaml would:
// anything outside strict JSON, a top level that is not an object or array, a key whose colon stands on a later line or
// more than 1000 bytes from the key's opening quote (libyaml's limit is 1024
// characters), and every failure of the event consumer (duplicate keys, depth,
// numbers that cannot be written). The caller then reads the bytes with libyaml,
// whose verdict and error text stand. Strings and numbers are scanned by
// common/json_lex.h, as the JSON reader scans them, except that invalid UTF-8 and a
// lone escaped surrogate decline here where the reader reads U+FFFD.
//
// One difference is deliberate: inside strings the fast path reads every character
// and escape as JSON does. YAML refuses DEL, the C1 controls, U+FFFE and U+FFFF
// (outside its printable set) and escaped surrogate pairs, and folds NEL and the
// line and paragraph separators as line breaks; valid JSON holding them is read as
// JSON, the pairs decoded to the character they stand for. Tabs between tokens are
// white space, as in JSON, where libyaml refuses some of them. yamlTwinOfJSON gives
// the text that libyaml reads the same way.
#pragma once

#include <yaml.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_lex.h"

namespace specloader {

// How far a key's colon may stand from the key's opening quote.
inline constexpr std::ptrdiff_t kFastKeySpan = 1000;

// Room that JSONScanner::copyValue works in, kept by its caller from one value to the
// next so that its buffers are allocated once per reading.
struct CopyRoom {
  struct Member {
    std::size_t keyAt = 0;  // the key's text in keys
    std::size_t keySize = 0;
    std::size_t begin = 0;  // the member's "key":value text in the output
    std::size_t end = 0;
  };
  struct Open {
    bool map = false;
    std::size_t textAt = 0;     // where the collection's text begins in the output
    std::size_t membersAt = 0;  // its members in members
    std::size_t keysAt = 0;     // and their keys in keys
  };
  std::vector<Member> members;
  std::vector<Open> open;
  std::string keys;
  std::string sorted;
  // What the copies read, as the consumer counts it from events: collections, keys and
  // scalars, and the text of keys and scalars.
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

// Scans strict JSON and hands libyaml-shaped events to a consumer.
class JSONScanner {
 public:
  // Where bytes still arrive: called when the scan reaches the end of the bytes it
  // has, it waits for more and returns the new end (bytes already given stay where
  // they are), or the same end once no more will come. Every end it returns but the
  // last must lie between two tokens (after a structural character or white space
  // outside strings), so that no token straddles two windows and the scan is that of
  // the whole bytes.
  using More = const unsigned char* (*)(void* source, const unsigned char* end);

  explicit JSONScanner(std::string_view data, More more = nullptr, void* source = nullptr)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), end_(p_ + data.size()), more_(more), source_(source) {}

  // emit(type, text, style) gets every node event; false from it ends the scan.
  // whole(*this) is asked first at every mapping or sequence: 0 leaves it to the
  // events, 1 means it read the collection whole (through copyValue), -1 ends the scan.
  template <typename Emit, typename Whole>
  bool run(Emit&& emit, Whole&& whole);
  template <typename Emit>
  bool run(Emit&& emit) {
    return run(emit, [](JSONScanner&) { return 0; });
  }

  // The mapping or sequence at the scan's place read whole, as the tree reader reads
  // the events of one inside raw JSON text: with out set, appended compact with each
  // mapping's members in byte-wise order of their keys, strings in the system's
  // escaping and every other scalar as the core schema reads it; with out null, only
  // checked, as a skipped node is. False wherever the scan or the reader would stop on
  // those events: whatever run declines, collections nested depth deep (counting this
  // one as the first), a repeated key, a number that cannot be written. The scan is
  // then spent.
  bool copyValue(std::string* out, CopyRoom& room, std::size_t depth);

 private:
  // A member's key, its colon and the white space after it, p_ at the opening quote,
  // as run reads one: the key's text in text_.
  bool memberKey() {
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* keyStart = p_;
    return string() && !skipSpace() && p_ != end_ && *p_ == ':' && p_ - keyStart <= kFastKeySpan;
  }
  // A member's key and colon at p_ as copyValue writes them, after a comma when
  // the mapping has members already.
  bool copyKey(std::string* out, CopyRoom& room, bool comma);
  // The string just scanned, its opening quote at quote, as copyValue writes it.
  void copyString(std::string& out, const unsigned char* quote);
  // A scalar value at p_ as copyValue writes it.
  bool copyScalar(std::string* out, CopyRoom& room);
  // Closes the innermost collection of a copy: a mapping's members sorted, repeats
  // refused.
  bool closeCopy(std::string* out, CopyRoom& room);

  // Skips blanks, tabs and line breaks; true when a line break was among them.
  // At the end of the bytes, waits for more where they still arrive, so that p_ ==
  // end_ afterwards means the end of the whole bytes.
  bool skipSpace() {
    // Most tokens follow one another directly, or after one blank: both inline.
    if (end_ - p_ >= 2 && p_[0] <= ' ') {
      if (p_[0] == ' ' && p_[1] > ' ') {
        ++p_;
        return false;
      }
    } else if (p_ < end_ && *p_ > ' ') {
      return false;
    }
    return skipSpaceRun();
  }
  // skipSpace past its first byte checks.
  bool skipSpaceRun() {
    bool brk = false;
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time through the indentation of pretty-printed documents.
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i breaks =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
        const __m128i blanks =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
        const auto space = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(breaks, blanks)));
        const auto lines = static_cast<unsigned>(_mm_movemask_epi8(breaks));
        // The white space before the first other byte (16 when there is none).
        const int n = __builtin_ctz(~space);
        brk = brk || (lines & ((1u << n) - 1)) != 0;
        p_ += n;
        if (n < 16) return brk;
      }
#endif
      while (p_ < end_) {
        const unsigned char c = *p_;
        if (c == ' ' || c == '\t') {
          ++p_;
        } else if (c == '\n' || c == '\r') {
          brk = true;
          ++p_;
        } else {
          return brk;
        }
      }
      if (!refill()) return brk;
    }
  }
  // More bytes, where they still arrive; false at the end of the whole bytes.
  bool refill() {
    if (more_ == nullptr) return false;
    const unsigned char* end = more_(source_, end_);
    if (end == end_) return false;
    end_ = end;
    return true;
  }
  // A string at p_ (invalid UTF-8 and lone surrogates decline); its text in text_.
  bool string() {
    return common::jsonlex::scanString<common::jsonlex::Unicode::kStrict>(p_, end_, &buf_, text_) ==
           common::jsonlex::StringError::kNone;
  }
  // A number at p_; its text in text_.
  bool number() {
    const unsigned char* start = p_;
    bool integral;
    if (common::jsonlex::scanNumber(p_, end_, integral) != common::jsonlex::NumberError::kNone) return false;
    text_ = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    return true;
  }
  // A literal or a number at p_; its text in text_.
  bool plainScalar() {
    const unsigned char c = *p_;
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return (c == '-' || (c >= '0' && c <= '9')) && number();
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
  const unsigned char* end_;
  More more_;
  void* source_;
  std::string buf_;         // a string's decoded text when it holds escapes
  std::string_view text_;   // the last scalar's text
};

template <typename Emit, typename Whole>
bool JSONScanner::run(Emit&& emit, Whole&& whole) {
  // Every check of p_ == end_ below follows skipSpace, which has waited for more.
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
    const bool collection = c == '{' || c == '[';
    const int took = collection ? whole(*this) : 0;
    if (took < 0) return false;
    if (took > 0) {
      // Read whole: on to what follows it.
    } else if (collection) {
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
      ok = plainScalar() && emit(YAML_SCALAR_EVENT, text_, YAML_PLAIN_SCALAR_STYLE);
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

}  // namespace specloader
