/*
 * Settles where an operation's token goes, which of a call's own headers and cookies give way to
 * it, and when to log a hint about configuration. Dispatch takes the query name before it builds
 * the request, then filters the built header lines through isCredentialHeader and
 * dropCredentialCookie. One hint is tried before sending, the other once the answer is in. The
 * hint functions each keep a process-wide flag, so calls on several threads share them.
 */
#include "dispatcher/credentials.h"

#include <algorithm>
#include <atomic>

#include "common/log.h"
#include "common/text.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/internal.h"

namespace dispatcher {

using common::TokenPlace;

// The fallback is static because Dispatch keeps the address of the returned placement in the
// request.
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

bool isCredentialHeader(const common::Credentials& creds, const common::OperationSecurity& security,
                        std::string_view name) {
  // A configured header wins wherever the token goes, even with no token set.
  if (creds.hasHeader(name)) return true;
  return creds.token && security.place == TokenPlace::kHeader && common::asciiEqualFold(name, security.name);
}

void dropCredentialCookie(std::vector<std::string>& headers, const common::Credentials& creds,
                          const common::OperationSecurity& security) {
  if (!creds.token || security.place != TokenPlace::kCookie) return;
  constexpr std::string_view kPrefix = "Cookie: ";
  for (auto line = headers.begin(); line != headers.end(); ++line) {
    if (line->compare(0, kPrefix.size(), kPrefix) != 0) continue;
    // Pairs are "name=value" joined by "; ": neither ";" nor a blank is a cookie
    // octet, so values hold neither.
    std::string kept;
    std::string_view rest = std::string_view(*line).substr(kPrefix.size());
    while (!rest.empty()) {
      // The last pair has no "; " after it, so find gives npos and the size stands in.
      const std::size_t end = std::min(rest.find("; "), rest.size());
      const std::string_view pair = rest.substr(0, end);
      if (!common::asciiEqualFold(pair.substr(0, pair.find('=')), security.name)) {
        // The prefix comes with the first pair kept, so an empty kept means none was. For a token
        // cookie sid, "Cookie: a=1; SID=2; b=3" becomes "Cookie: a=1; b=3".
        kept += kept.empty() ? kPrefix : "; ";
        kept += pair;
      }
      rest.remove_prefix(std::min(end + 2, rest.size()));
    }
    if (kept.empty()) {
      headers.erase(line);
    } else {
      *line = std::move(kept);
    }
    // Erasing invalidates line, so the loop must not go on.
    return;
  }
}

void noteMissingCredentials(long code, std::string_view statusText, const common::Credentials& creds,
                            const common::OperationSecurity& security) {
  if ((code != 401 && code != 403) || creds.any() || security.declared.empty()) return;
  static std::atomic<bool> noted{false};
  // exchange returns the old value, so of several threads arriving together just one logs. It
  // comes after the other checks, so a call that needs no hint does not use it up.
  if (noted.exchange(true)) return;
  const char* variable = security.place != TokenPlace::kNone ? "KORVAXIS_API_TOKEN" : "KORVAXIS_API_HEADERS";
  common::logLine("the API answered " + std::string(statusText) + " to an operation it secures with " +
                  security.declared + ", and no credential is configured: set " + variable +
                  " in the server's environment");
}

// Names the environment variable whose credential displaces this argument, or gives empty when
// none does.
std::string_view Dispatcher::credentialFor(const common::OperationSecurity* security, common::ParamIn in,
                                          std::string_view name) const {
  const common::OperationSecurity& placement = securityOf(security);
  switch (in) {
    case common::ParamIn::kHeader:
      // Asked first, since isCredentialHeader is also true for configured headers and would name
      // the wrong variable.
      if (credentials_.hasHeader(name)) return "KORVAXIS_API_HEADERS";
      if (isCredentialHeader(credentials_, placement, name)) return "KORVAXIS_API_TOKEN";
      return {};
    case common::ParamIn::kQuery:
      // queryCredentialName gives empty for "no token here", which an empty name would otherwise
      // match.
      return !name.empty() && queryCredentialName(credentials_, placement) == name ? "KORVAXIS_API_TOKEN" : "";
    case common::ParamIn::kCookie:
      return credentials_.token && placement.place == TokenPlace::kCookie && placement.name == name
                 ? "KORVAXIS_API_TOKEN"
                 : "";
    case common::ParamIn::kPath:
      return {};
  }
  return {};
}

void noteUnmetRequirement(const common::Credentials& creds, const common::OperationSecurity& security) {
  // A configured token does not silence this hint; a configured header does.
  if (security.unmet.empty() || !creds.headers.empty()) return;
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  common::logLine("an operation requires " + security.unmet +
                  " together, which one token cannot meet: set them in KORVAXIS_API_HEADERS in the server's "
                  "environment");
}

}  // namespace dispatcher
