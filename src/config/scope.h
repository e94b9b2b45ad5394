// Which operations of a document the server offers: KORVAXIS_INCLUDE and
// KORVAXIS_EXCLUDE selectors, then KORVAXIS_READ_ONLY. Pure functions over values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace config {

// One item of KORVAXIS_INCLUDE or KORVAXIS_EXCLUDE.
struct Selector {
  // kName: written without a prefix and not a path; it matches a tag, an operation
  // name or, in capitals, a method.
  enum class Kind { kName, kTag, kOperation, kMethod, kPath };
  Kind kind = Kind::kName;
  std::string text;     // without its prefix
  std::string written;  // as the variable gives it, trimmed; log lines name it so
};

// The items of a comma-separated selector list, blanks around each trimmed; an unset,
// empty or blank value gives none. Errors name the variable and the item:
// an empty item, a prefix with nothing after it, "method:" with anything but a method
// in capitals, "path:" with a text that does not start with "/", or a "**" that is not
// a whole segment.
common::Result<std::vector<Selector>> ParseSelectors(std::string_view variable, std::string_view value);

// Whether a path template matches pattern, both split at "/": "*" stands for any
// characters within one segment, a "**" segment for any number of segments (none
// included); every other character matches itself.
bool PathMatches(std::string_view pattern, std::string_view path);

// What selectors see of one operation.
struct OperationFacts {
  std::string_view name;
  std::string_view method;  // in capitals
  std::string_view path;    // the path template, as the document's key
  const std::vector<std::string>* tags = nullptr;
};

bool Matches(const Selector& s, const OperationFacts& op);

// KORVAXIS_INCLUDE, KORVAXIS_EXCLUDE and KORVAXIS_READ_ONLY together.
struct Scope {
  std::vector<Selector> include;  // empty: every operation is included
  std::vector<Selector> exclude;
  bool readOnly = false;

  // Whether any setting leaves operations out.
  bool filters() const { return !include.empty() || !exclude.empty() || readOnly; }

  enum class Verdict { kKept, kFiltered, kReadOnly };
  // kFiltered: not included, or excluded; kReadOnly: kept by the selectors but its
  // method is neither GET nor HEAD in read-only mode. matched, when given, has one
  // flag per selector, include's then exclude's; those that match op are set (every
  // selector is tried, so a list's later items are marked too).
  Verdict Judge(const OperationFacts& op, std::vector<bool>* matched = nullptr) const;
};

// KORVAXIS_READ_ONLY: "1", "true" (any case) or "0", "false", empty; anything else is
// an error naming the variable.
common::Result<bool> ParseReadOnly(const char* value);

// KORVAXIS_REFRESH: seconds between reads of the description, a whole number from 0
// to 86400; unset or empty: 10.
common::Result<int> ParseRefresh(const char* value);

}  // namespace config
