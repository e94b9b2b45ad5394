// What a call carries of the configured credentials, decided per hop: every
// configured header, the token where the operation's security puts it, and the base
// URL's user and password go only to the base URL's scheme, host and port.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "common/curl.h"
#include "common/result.h"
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

// A header list for one hop that goes to the base origin: base (the lines the call
// sends anyway), then every configured header, then the token's header or cookie
// unless a configured header has that name. Null when out of memory.
common::CurlList hopHeaders(const curl_slist* base, const common::Credentials& creds,
                            const common::OperationSecurity& security);

// Whether a header named name is one the user configured, or the one the token goes
// in for this operation: such a header is never taken from a call's arguments.
bool isCredentialHeader(const common::Credentials& creds, const common::OperationSecurity& security,
                        std::string_view name);

// The base URL's user and password on a hop that goes to the base origin.
void hopUserPassword(common::CurlOptions& options, const common::Credentials& creds);

// After a 401 or 403 for an operation the document secures, with no credential
// configured: one log line per process naming the variable to set and the scheme.
void noteMissingCredentials(long code, std::string_view statusText, const common::Credentials& creds,
                            const common::OperationSecurity& security);

// Before calling an operation whose every requirement needs several credentials
// together, with no header configured: one log line per process naming the schemes
// and the variable that sends them.
void noteUnmetRequirement(const common::Credentials& creds, const common::OperationSecurity& security);

}  // namespace dispatcher
