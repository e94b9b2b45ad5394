#include "dispatcher/credentials.h"

#include <atomic>

#include "common/log.h"
#include "dispatcher/internal.h"

namespace dispatcher {

using common::TokenPlace;

const common::OperationSecurity& securityOf(const common::OperationSecurity* security) {
  static const common::OperationSecurity kBearer;
  return security != nullptr ? *security : kBearer;
}

std::string_view queryCredentialName(const common::Credentials& creds, const common::OperationSecurity& security) {
  if (!creds.token || security.place != TokenPlace::kQuery) return {};
  return security.name;
}

std::string queryCredentialValue(const common::Credentials& creds) {
  return creds.token ? escapeQueryComponent(creds.token->reveal()) : std::string();
}

common::CurlList hopHeaders(const curl_slist* base, const common::Credentials& creds,
                            const common::OperationSecurity& security) {
  common::CurlList list;
  bool failed = false;
  const auto add = [&list, &failed](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      failed = true;
      return;
    }
    list.release();
    list.reset(next);
  };
  // A cookie token joins the call's own Cookie header (from cookie parameters), as a
  // request carries one Cookie header.
  std::string cookiePair;
  if (creds.token && security.place == TokenPlace::kCookie && !creds.hasHeader("Cookie")) {
    cookiePair = security.name + "=" + std::string(creds.token->reveal());
  }
  for (const curl_slist* l = base; l != nullptr; l = l->next) {
    const std::string_view line = l->data;
    if (!cookiePair.empty() && line.size() > 7 && common::asciiEqualFold(line.substr(0, 7), "Cookie:")) {
      add(std::string(line) + "; " + cookiePair);
      cookiePair.clear();
    } else {
      add(l->data);
    }
  }
  for (const common::SecretHeader& h : creds.headers) {
    std::string line = h.name;
    line += h.value.empty() ? ";" : ": ";  // libcurl sends "Name;" as a header with an empty value
    line += h.value.reveal();
    add(line);
  }
  if (creds.token) {
    const std::string_view token = creds.token->reveal();
    std::string line;
    switch (security.place) {
      case TokenPlace::kBearer:
        if (!creds.hasHeader("Authorization")) line = "Authorization: Bearer " + std::string(token);
        break;
      case TokenPlace::kBasic:
        if (!creds.hasHeader("Authorization")) line = "Authorization: Basic " + common::base64(token);
        break;
      case TokenPlace::kHeader:
        if (!creds.hasHeader(security.name)) line = security.name + ": " + std::string(token);
        break;
      case TokenPlace::kCookie:
        if (!cookiePair.empty()) line = "Cookie: " + cookiePair;
        break;
      case TokenPlace::kQuery:
      case TokenPlace::kNone:
        break;
    }
    if (!line.empty()) add(line);
  }
  if (failed) list.reset();
  return list;
}

bool isCredentialHeader(const common::Credentials& creds, const common::OperationSecurity& security,
                        std::string_view name) {
  if (creds.hasHeader(name)) return true;
  return creds.token && security.place == TokenPlace::kHeader && common::asciiEqualFold(name, security.name);
}

void hopUserPassword(common::CurlOptions& options, const common::Credentials& creds) {
  if (!creds.password) return;
  // Set afresh for each hop that goes to the base origin; curl_easy_reset clears
  // them for every other.
  options.set(CURLOPT_USERNAME, creds.user.c_str())
      .set(CURLOPT_PASSWORD, std::string(creds.password->reveal()).c_str());
}

void noteMissingCredentials(long code, std::string_view statusText, const common::Credentials& creds,
                            const common::OperationSecurity& security) {
  if ((code != 401 && code != 403) || creds.any() || security.declared.empty()) return;
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  const char* variable = security.place != TokenPlace::kNone ? "KORVAXIS_API_TOKEN" : "KORVAXIS_API_HEADERS";
  common::logLine("the API answered " + std::string(statusText) + " to an operation it secures with " +
                  security.declared + ", and no credential is configured: set " + variable +
                  " in the server's environment");
}

void noteUnmetRequirement(const common::Credentials& creds, const common::OperationSecurity& security) {
  if (security.unmet.empty() || !creds.headers.empty()) return;
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  common::logLine("an operation requires " + security.unmet +
                  " together, which one token cannot meet: set them in KORVAXIS_API_HEADERS in the server's "
                  "environment");
}

}  // namespace dispatcher
