/*
 * Judges pending operations against the configured scope inside Keep's callback, which counts the
 * refusals by kind and marks the selectors that matched. The marks then decide which selectors are
 * logged, and the counts make up the returned note. reported_ carries over from one call to the
 * next.
 */
#include "cmd/scope_filter.h"

#include "common/log.h"
#include "common/text.h"

namespace cmd {

std::string ScopeFilter::apply(specloader::PendingSpecs& pending, std::vector<std::string>* readOnlyHidden) {
  if (!scope_.filters()) return {};
  // One flag per selector, includes first: with 2 includes and 3 excludes, index 3 is exclude[1].
  std::vector<bool> matched(scope_.include.size() + scope_.exclude.size(), false);
  std::size_t filtered = 0, readOnly = 0;
  pending.Keep([&](const specloader::OperationFacts& op) {
    const config::OperationFacts facts{op.Name, op.Method, op.Path, &op.Tags};
    switch (scope_.Judge(facts, &matched)) {
      case config::Scope::Verdict::kKept:
        return true;
      case config::Scope::Verdict::kFiltered:
        ++filtered;
        return false;
      case config::Scope::Verdict::kReadOnly:
        ++readOnly;
        if (readOnlyHidden != nullptr) readOnlyHidden->emplace_back(op.Name);
        return false;
    }
    return true;
  });
  if (readOnlyHidden != nullptr) common::sortBytewise(*readOnlyHidden);
  for (std::size_t i = 0; i < matched.size(); ++i) {
    if (matched[i]) continue;
    const bool included = i < scope_.include.size();
    const config::Selector& s = included ? scope_.include[i] : scope_.exclude[i - scope_.include.size()];
    const std::string variable = included ? "KORVAXIS_INCLUDE" : "KORVAXIS_EXCLUDE";
    // The variable is part of the key, so the same text in both lists is reported for each.
    if (!reported_.insert(variable + "," + s.written).second) continue;
    common::logLine(variable + ": " + common::quote(s.written) + " matches no operation of the document");
  }
  std::string note;
  if (!scope_.include.empty() || !scope_.exclude.empty()) {
    note = std::to_string(filtered) + " left out by KORVAXIS_INCLUDE/EXCLUDE";
  }
  // Both kinds share one note: "3 left out by ...", then ", 2 by ...".
  if (scope_.readOnly) {
    note += note.empty() ? std::to_string(readOnly) + " left out by KORVAXIS_READ_ONLY"
                         : ", " + std::to_string(readOnly) + " by KORVAXIS_READ_ONLY";
  }
  return note;
}

}  // namespace cmd
