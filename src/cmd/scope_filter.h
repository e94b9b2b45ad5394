// The operation scope applied to each document a pass loads: KORVAXIS_INCLUDE,
// KORVAXIS_EXCLUDE and KORVAXIS_READ_ONLY, before the input schemas are made.
#pragma once

#include <set>
#include <utility>
#include <string>
#include <vector>

#include "config/scope.h"
#include "specloader/specloader.h"

namespace cmd {

// Thread contract: one thread at a time (the reconciler's) calls apply.
class ScopeFilter {
 public:
  explicit ScopeFilter(config::Scope scope) : scope_(std::move(scope)) {}

  // Drops the operations of pending that the scope leaves out and returns what the
  // pass's log line adds ("3 left out by KORVAXIS_INCLUDE/EXCLUDE"; empty when no
  // setting filters). readOnlyHidden, when given, receives the names read-only mode
  // hid, byte-wise ascending. A selector that matches no operation of the document is
  // logged, once per process.
  std::string apply(specloader::PendingSpecs& pending, std::vector<std::string>* readOnlyHidden = nullptr);

 private:
  config::Scope scope_;
  std::set<std::string> reported_;  // selectors already logged as matching nothing
};

}  // namespace cmd
