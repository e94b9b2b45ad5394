// Where an operation wants the configured token, as its OpenAPI security declares:
// worked out once when the document is read, read by the dispatcher on each call.
#pragma once

#include <cstdint>
#include <string>

namespace common {

enum class TokenPlace : std::uint8_t {
  kNone,    // the operation takes no credential (security: []), or none the token can give
  kBearer,  // Authorization: Bearer <token> (HTTP bearer, OAuth 2, OpenID Connect)
  kBasic,   // Authorization: Basic base64(<token>), the token written user:password
  kHeader,  // the header `name`
  kQuery,   // the query parameter `name`
  kCookie,  // the cookie `name`
};

struct OperationSecurity {
  TokenPlace place = TokenPlace::kBearer;
  std::string name;  // header, query or cookie name for kHeader, kQuery, kCookie
  // The document requires a credential for the operation (a requirement other than
  // the empty one), and how it says so, for the hint after a 401 or 403: the scheme's
  // name and kind, such as "bearerAuth" (http bearer). Empty when nothing is required.
  std::string declared;
  // When no requirement can be met by the one token but one could be by several
  // credentials together (headers of their own): its schemes, shown as declared is.
  std::string unmet;
};

}  // namespace common
