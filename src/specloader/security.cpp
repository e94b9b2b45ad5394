#include "specloader/security.h"

#include <utility>

#include "common/http_text.h"
#include "common/json.h"
#include "common/text.h"

namespace specloader {
namespace {

using common::TokenPlace;

std::string textMember(const common::Json& o, std::string_view name) {
  for (const auto& [k, v] : o.items()) {
    if (common::asciiEqualFold(k, name) && v.is_string()) return v.get<std::string>();
  }
  return {};
}

}  // namespace

SecurityResolver::SecurityResolver(std::string_view schemes, std::string documentLevel)
    : documentLevel_(std::move(documentLevel)) {
  if (schemes.empty()) return;
  auto parsed = common::parseJSON(schemes);
  if (!parsed.ok() || !parsed.value().is_object()) return;
  for (const auto& [name, def] : parsed.value().items()) {
    Scheme& s = schemes_[name];
    if (!def.is_object()) {
      s.shown = common::quote(name);
      continue;
    }
    const std::string type = textMember(def, "type");
    std::string kind = type;
    if (common::asciiEqualFold(type, "http")) {
      const std::string scheme = textMember(def, "scheme");
      kind += ' ' + common::toLower(scheme);
      if (common::asciiEqualFold(scheme, "bearer")) s.place = TokenPlace::kBearer;
      if (common::asciiEqualFold(scheme, "basic")) s.place = TokenPlace::kBasic;
    } else if (common::asciiEqualFold(type, "oauth2") || common::asciiEqualFold(type, "openIdConnect")) {
      s.place = TokenPlace::kBearer;
    } else if (common::asciiEqualFold(type, "apiKey")) {
      const std::string in = textMember(def, "in");
      s.name = textMember(def, "name");
      kind += " in " + in + ' ' + s.name;
      if (common::asciiEqualFold(in, "header") && common::isToken(s.name)) s.place = TokenPlace::kHeader;
      if (common::asciiEqualFold(in, "query") && !s.name.empty()) s.place = TokenPlace::kQuery;
      if (common::asciiEqualFold(in, "cookie") && common::isToken(s.name)) s.place = TokenPlace::kCookie;
    }
    s.shown = common::quote(name) + " (" + kind + ")";
  }
}

common::OperationSecurity SecurityResolver::decide(std::string_view requirements) const {
  common::OperationSecurity out;
  const auto placeOf = [&out](const Scheme& s) {
    out.place = s.place;
    out.name = s.name;
  };
  if (requirements.empty()) {
    // Nothing required anywhere: the token goes by the first scheme it can satisfy, or
    // as a bearer token when the document declares none.
    if (schemes_.empty()) return out;
    out.place = TokenPlace::kNone;
    for (const auto& [name, s] : schemes_) {
      if (s.place != TokenPlace::kNone) {
        placeOf(s);
        break;
      }
    }
    return out;
  }
  out.place = TokenPlace::kNone;
  auto parsed = common::parseJSON(requirements);
  if (!parsed.ok() || !parsed.value().is_array()) return out;
  // The first requirement one token can satisfy: one scheme, of a kind the token fits.
  // The empty requirement makes the credential optional and is passed over.
  bool placed = false;
  for (const common::Json& req : parsed.value()) {
    if (!req.is_object() || req.empty()) continue;
    const Scheme* only = oneTokenMeets(req);
    std::string shown;
    for (const auto& [name, scopes] : req.items()) {
      auto it = schemes_.find(name);
      if (!shown.empty()) shown += " and ";
      shown += it != schemes_.end() ? it->second.shown : common::quote(name);
    }
    if (out.declared.empty()) out.declared = shown;
    if (only != nullptr && !placed) {
      placeOf(*only);
      out.declared = req.size() == 1 ? only->shown : shown;
      placed = true;
    }
    if (placed) break;
    if (out.unmet.empty() && placeable(req)) out.unmet = std::move(shown);
  }
  if (placed) out.unmet.clear();
  return out;
}

const SecurityResolver::Scheme* SecurityResolver::oneTokenMeets(const common::Json& req) const {
  // Several schemes are met together when each places the token in the same place.
  const Scheme* first = nullptr;
  for (const auto& [name, scopes] : req.items()) {
    auto it = schemes_.find(name);
    if (it == schemes_.end() || it->second.place == TokenPlace::kNone) return nullptr;
    const Scheme& s = it->second;
    if (first == nullptr) {
      first = &s;
      continue;
    }
    if (s.place != first->place) return nullptr;
    const bool sameName = s.place == TokenPlace::kHeader ? common::asciiEqualFold(s.name, first->name)
                                                         : s.name == first->name;
    if (!sameName) return nullptr;
  }
  return first;
}

bool SecurityResolver::placeable(const common::Json& req) const {
  if (req.size() < 2) return false;
  for (const auto& [name, scopes] : req.items()) {
    auto it = schemes_.find(name);
    if (it == schemes_.end() || it->second.place == TokenPlace::kNone) return false;
  }
  return true;
}

std::shared_ptr<const common::OperationSecurity> SecurityResolver::resolve(const std::string& operationLevel) {
  const std::string& effective = operationLevel.empty() ? documentLevel_ : operationLevel;
  auto it = cache_.find(effective);
  if (it != cache_.end()) return it->second;
  auto made = std::make_shared<const common::OperationSecurity>(decide(effective));
  cache_.emplace(effective, made);
  return made;
}

}  // namespace specloader
