/*
 * Decides which operations are offered. Text from the configuration is parsed once into selectors,
 * and Scope::Judge then tests an operation's tags, name, method and path against the include and
 * exclude lists before applying the read-only rule. Parsing refuses malformed path patterns and
 * unknown methods after "method:", so matching has no error path. The small parsers for the
 * read-only flag and the refresh interval are here as well.
 */
#include "config/scope.h"

#include <algorithm>
#include <cstddef>

#include "common/text.h"

namespace config {
namespace {

// The methods "method:" takes, as requests send them.
constexpr std::string_view kMethodNames[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"};

// The prefixes that say what a selector is, and what each makes it.
struct Prefix {
  std::string_view text;
  Selector::Kind kind;
};
// Compared case-sensitively. No prefix begins another, so their order does not affect the result.
constexpr Prefix kPrefixes[] = {{"tag:", Selector::Kind::kTag},
                                {"op:", Selector::Kind::kOperation},
                                {"method:", Selector::Kind::kMethod},
                                {"path:", Selector::Kind::kPath}};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The segments of a "/"-separated text: "/a/b" is "", "a", "b".
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = s.find('/', pos);
    out.push_back(s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

// One segment against a pattern segment whose "*" stand for any run of characters:
// the usual two-pointer walk that goes back to the last "*" on a mismatch.
bool segmentMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The "*" is tested before the literal comparison, so it is a wildcard even where the text
    // holds a "*" itself.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one character more and the rest is tried again. With "a*c" and "abcc"
      // the first "c" matches too early, and this step moves on to the second.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Remaining "*" stand for nothing; any other remainder means that the text was too short.
  return p == pattern.size();
}

// Why a path pattern cannot be used, or empty.
std::string pathProblem(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return "a path pattern starts with \"/\"";
  for (std::string_view seg : segments(pattern)) {
    if (seg != "**" && seg.find("**") != std::string_view::npos) {
      return "\"**\" stands for whole segments and is written alone between \"/\"";
    }
  }
  return {};
}

bool hasTag(const OperationFacts& op, std::string_view tag) {
  return op.tags != nullptr && std::find(op.tags->begin(), op.tags->end(), tag) != op.tags->end();
}

// "1", "0", "true", "false" (any case), or empty; null: unset.
bool readFlag(const char* value, bool& out) {
  const std::string_view v = value == nullptr ? std::string_view() : std::string_view(value);
  if (v.empty() || v == "0" || common::equalFold(v, "false")) {
    out = false;
  } else if (v == "1" || common::equalFold(v, "true")) {
    out = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

common::Result<std::vector<Selector>> ParseSelectors(std::string_view variable, std::string_view value) {
  std::vector<Selector> out;
  // A blank value is an empty list, while an empty item beside a comma is an error: for "a," the
  // loop runs once more with pos equal to the size.
  if (trimBlanks(value).empty()) return out;
  std::size_t n = 0;
  for (std::size_t pos = 0; pos <= value.size();) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view item = trimBlanks(value.substr(pos, comma - pos));
    pos = comma + 1;
    ++n;
    // Reads item and n by reference, so the message has the current item and its position, counted
    // from 1. The first bad item ends the parse.
    const auto refuse = [&](const std::string& why) {
      return common::Error(std::string(variable) + " item " + std::to_string(n) +
                           (item.empty() ? std::string() : " " + common::quote(item)) + ": " + why);
    };
    if (item.empty()) return refuse("empty (two commas in a row, or one at an end)");
    Selector s;
    s.written = std::string(item);
    std::string_view text = item;
    // "method:GET" becomes kMethod with the text "GET"; written keeps the whole item.
    for (const Prefix& p : kPrefixes) {
      if (text.substr(0, p.text.size()) == p.text) {
        s.kind = p.kind;
        text.remove_prefix(p.text.size());
        break;
      }
    }
    // Only an item without a prefix can become a path here, so "tag:/x" stays a tag. With kName
    // nothing was removed from the item, so front() has a character to read.
    if (s.kind == Selector::Kind::kName && text.front() == '/') s.kind = Selector::Kind::kPath;
    if (text.empty()) return refuse("nothing follows the prefix");
    if (s.kind == Selector::Kind::kMethod &&
        std::find(std::begin(kMethodNames), std::end(kMethodNames), text) == std::end(kMethodNames)) {
      return refuse("not an HTTP method in capitals (GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE)");
    }
    if (s.kind == Selector::Kind::kPath) {
      if (std::string why = pathProblem(text); !why.empty()) return refuse(why);
    }
    s.text = std::string(text);
    out.push_back(std::move(s));
  }
  return out;
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> p = segments(pattern);
  const std::vector<std::string_view> s = segments(path);
  // from[i][j]: whether p[i..] matches s[j..]; filled from the ends, so that any
  // number of "**" costs at most one step per pair.
  const std::size_t width = s.size() + 1;
  std::vector<char> from((p.size() + 1) * width, 0);
  // An exhausted pattern matches an exhausted path; every other match is derived from this cell.
  from[p.size() * width + s.size()] = 1;
  // Both loops run downwards because a cell reads the row i + 1 and, for "**", the cell j + 1 of
  // its own row.
  for (std::size_t i = p.size(); i-- > 0;) {
    for (std::size_t j = s.size() + 1; j-- > 0;) {
      bool m;
      if (p[i] == "**") {
        // "**" either ends here or takes s[j] and stays in force.
        m = from[(i + 1) * width + j] || (j < s.size() && from[i * width + j + 1]);
      } else {
        m = j < s.size() && segmentMatches(p[i], s[j]) && from[(i + 1) * width + j + 1];
      }
      from[i * width + j] = m ? 1 : 0;
    }
  }
  return from[0] != 0;
}

bool Matches(const Selector& s, const OperationFacts& op) {
  switch (s.kind) {
    case Selector::Kind::kName:
      // A selector without a prefix may match a tag, the name or the method, each compared
      // exactly.
      return hasTag(op, s.text) || op.name == s.text || op.method == s.text;
    case Selector::Kind::kTag:
      return hasTag(op, s.text);
    case Selector::Kind::kOperation:
      return op.name == s.text;
    case Selector::Kind::kMethod:
      return op.method == s.text;
    case Selector::Kind::kPath:
      return PathMatches(s.text, op.path);
  }
  return false;
}

// matched, when given, needs include.size() + exclude.size() entries, the include flags first:
// with two includes, exclude[0] has index 2. Flags are set but not cleared here, so one vector
// passed for many operations collects which selectors matched at least once.
Scope::Verdict Scope::Judge(const OperationFacts& op, std::vector<bool>* matched) const {
  // An empty include list lets every operation in.
  bool included = include.empty();
  bool excluded = false;
  for (std::size_t i = 0; i < include.size(); ++i) {
    // Once an operation is in, only the flags need the other selectors.
    if ((matched == nullptr || (*matched)[i]) && included) continue;
    if (Matches(include[i], op)) {
      included = true;
      if (matched != nullptr) (*matched)[i] = true;
    }
  }
  for (std::size_t i = 0; i < exclude.size(); ++i) {
    const std::size_t flag = include.size() + i;
    if ((matched == nullptr || (*matched)[flag]) && excluded) continue;
    if (Matches(exclude[i], op)) {
      excluded = true;
      if (matched != nullptr) (*matched)[flag] = true;
    }
  }
  // Exclusion wins over inclusion, and a filtered operation is reported as such even when
  // read-only mode would also drop it.
  if (!included || excluded) return Verdict::kFiltered;
  if (readOnly && op.method != "GET" && op.method != "HEAD") return Verdict::kReadOnly;
  return Verdict::kKept;
}

common::Result<bool> ParseReadOnly(const char* value) {
  bool on = false;
  if (!readFlag(value, on)) return common::Error("KORVAXIS_READ_ONLY must be 1, 0, true or false");
  return on;
}

common::Result<int> ParseRefresh(const char* value) {
  constexpr long kMax = 86400;
  if (value == nullptr || *value == '\0') return 10;
  long n = 0;
  for (const char* p = value; *p != '\0' && n <= kMax; ++p) {
    // A character that is not a digit gives kMax + 1, which ends the loop and shares the range
    // error. n is at most 86400 before the multiplication, so it cannot overflow.
    n = (*p < '0' || *p > '9') ? kMax + 1 : n * 10 + (*p - '0');
  }
  if (n > kMax) return common::Error("KORVAXIS_REFRESH must be a whole number of seconds from 0 to 86400");
  return static_cast<int>(n);
}

}  // namespace config
