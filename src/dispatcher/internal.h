// The dispatcher's inside, shared by its files and its tests: the URL escapers, the
// shaping of answers into tool results (pure functions), and the HTTP exchange
// (performHTTP, on this thread's libcurl handles, redirects through common::followHops).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/http_text.h"
#include "common/secret.h"
#include "common/security.h"
#include "common/tool_result.h"
#include "dispatcher/binary.h"

namespace dispatcher {

// The most one call may hold: a response body as decoded, and a result text.
inline constexpr std::size_t kMaxResponseBody = std::size_t{64} << 20;
inline constexpr std::size_t kMaxResultText = std::size_t{64} << 20;

// Percent-encodes s as one URL path segment: A-Z a-z 0-9 - . _ ~ $ & + : = @ stay,
// every other byte becomes %XX with upper-case hex digits.
std::string escapePathSegment(std::string_view s);

// Percent-encodes s as a query component: A-Z a-z 0-9 - . _ ~ stay, space becomes
// "+", every other byte becomes %XX with upper-case hex digits.
std::string escapeQueryComponent(std::string_view s);

// The failed result of an answer whose text would be size bytes, over kMaxResultText:
// "result too large: <what> is N bytes, M over the 64 MiB limit".
common::ToolResult tooLargeResult(std::string_view what, std::size_t size);

// A 2xx response as a tool result. statusText is "<code> <reason>".
common::ToolResult successResult(std::string_view statusText, std::string_view contentType, const std::string& body);

// A non-2xx response as a tool result, decoding the {"code","message","suggestion"}
// error body when there is one.
common::ToolResult apiErrorResult(std::string_view statusText, const std::string& body);

using common::standardReason;

// One HTTP exchange, redirects followed.
struct HttpRequest {
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // null: no body
  // Files whose bytes join the body where they are placed as it is sent; each hop
  // reads them from their start.
  std::vector<BodyFile> bodyFiles;
  std::string contentType;            // with a body: its Content-Type
  // Further header lines ("Name: value"), sent on every hop; checked for CR, LF and
  // NUL before they get here.
  std::vector<std::string> headers;
  std::chrono::milliseconds timeout{0};  // overall limit, redirects and body included; 0: none
  // When set, url must have this base URL's scheme, host and port, or nothing is sent;
  // baseOrigin is common::urlOrigin(origin), worked out once by the caller.
  std::string_view origin;
  std::string_view baseOrigin;
  // Credentials go with every hop whose origin is baseOrigin, and with no other. Null:
  // none configured. The token's query value is not in url: it goes in at
  // querySecretAt on the wire and shows as "***" in every text.
  const common::Credentials* credentials = nullptr;
  const common::OperationSecurity* security = nullptr;
  std::size_t querySecretAt = std::string::npos;
  // Arguments that no parameter and no body takes, byte-wise ascending: left out.
  std::vector<std::string> unsent;
};

struct HttpResponse {
  long code = 0;
  std::string statusText;   // "<code> <reason>" of the last response
  std::string contentType;  // empty when the response has none
  std::string contentDisposition;  // the Content-Disposition value; empty when none
  std::string body;
};

enum class HttpFailure { none, build, network, read };

struct HttpOutcome {
  HttpFailure failure = HttpFailure::none;
  std::string error;  // description when failure != none
  HttpResponse response;
};

// Sends req on this thread's reusable connection. Cancelling ctx aborts the exchange.
HttpOutcome performHTTP(const common::Context& ctx, const HttpRequest& req);

}  // namespace dispatcher
