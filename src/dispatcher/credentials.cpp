#include "dispatcher/credentials.h"

#include <atomic>

#include "common/log.h"
#include "common/text.h"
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

bool isCredentialHeader(const common::Credentials& creds, const common::OperationSecurity& security,
                        std::string_view name) {
  if (creds.hasHeader(name)) return true;
  return creds.token && security.place == TokenPlace::kHeader && common::asciiEqualFold(name, security.name);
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

}  // namespace dispatcher
