// The dispatcher's side of the configured credentials: where the operation's security
// puts the token, which header arguments it overrides, and the hint after a 401 or
// 403. They join a hop in common::attachCredentials, only on hops to the base URL's
// scheme, host and port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "common/security.h"

namespace dispatcher {

// The operation's placement; null (specs made by hand) reads as a bearer token.
const common::OperationSecurity& securityOf(const common::OperationSecurity* security);

// The name of the query parameter that carries the token for this operation, or
// empty when the token goes elsewhere or is not configured.
std::string_view queryCredentialName(const common::Credentials& creds, const common::OperationSecurity& security);

// The token as a query value (percent-encoded), for the wire URL only.
std::string queryCredentialValue(const common::Credentials& creds);

// Whether a header named name is one the user configured, or the one the token goes
// in for this operation: such a header is never taken from a call's arguments.
bool isCredentialHeader(const common::Credentials& creds, const common::OperationSecurity& security,
                        std::string_view name);

// Leaves out of a call's Cookie header line (among headers) every pair named like the
// cookie the token goes in for this operation, and the line when none is left: the
// token's own pair joins it on the wire.
void dropCredentialCookie(std::vector<std::string>& headers, const common::Credentials& creds,
                          const common::OperationSecurity& security);

// After a 401 or 403 for an operation the document secures, with no credential
// configured: one log line per process naming the variable to set and the scheme.
void noteMissingCredentials(long code, std::string_view statusText, const common::Credentials& creds,
                            const common::OperationSecurity& security);

// Before calling an operation whose every requirement needs several credentials
// together, with no header configured: one log line per process naming the schemes
// and the variable that sends them.
void noteUnmetRequirement(const common::Credentials& creds, const common::OperationSecurity& security);

}  // namespace dispatcher
