// Where each operation wants the configured token, from the document's security
// schemes and requirements (kept as raw JSON in the records, decoded here once per
// distinct requirement list).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/security.h"

namespace specloader {

// Not thread-safe: one per reading.
class SecurityResolver {
 public:
  // schemes: components.securitySchemes as raw JSON (empty when absent); documentLevel:
  // the document's security (empty when absent).
  SecurityResolver(std::string_view schemes, std::string documentLevel);

  // The placement for an operation whose own security is operationLevel (raw JSON,
  // empty when absent). Operations with the same effective requirements share one.
  std::shared_ptr<const common::OperationSecurity> resolve(const std::string& operationLevel);

 private:
  struct Scheme {
    common::TokenPlace place = common::TokenPlace::kNone;  // kNone: the token cannot satisfy it
    std::string name;
    std::string shown;  // "name" (kind), for the hint
  };
  common::OperationSecurity decide(std::string_view requirements) const;
  // The scheme whose placement meets req with the one token: its only scheme, or
  // schemes that all place the token alike; null when none does.
  const Scheme* oneTokenMeets(const common::Json& req) const;
  // True when req names two or more schemes, each of a kind a credential can meet.
  bool placeable(const common::Json& req) const;

  std::map<std::string, Scheme> schemes_;  // byte-wise name order
  std::string documentLevel_;
  std::map<std::string, std::shared_ptr<const common::OperationSecurity>> cache_;
};

}  // namespace specloader
