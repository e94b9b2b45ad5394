#include "dispatcher/dispatcher.h"

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/media_type.h"
#include "common/text.h"
#include "dispatcher/answer.h"
#include "dispatcher/credentials.h"
#include "dispatcher/internal.h"
#include "dispatcher/request.h"

namespace dispatcher {

namespace {

// Reads one member of the error body: absent or null leaves out empty; any other
// non-string value fails the decoding.
bool readStringMember(const common::Json& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

struct apiError {
  std::string Code;
  std::string Message;
  std::string Suggestion;
};

bool decodeAPIError(const std::string& body, apiError& e) {
  auto parsed = common::parseJSON(body);
  if (!parsed.ok()) return false;
  const common::Json& obj = parsed.value();
  if (obj.is_null()) return true;  // null decodes to an empty record
  if (!obj.is_object()) return false;
  for (const auto& [name, value] : obj.items()) {
    std::string* field = nullptr;
    if (common::equalFold(name, "code")) {
      field = &e.Code;
    } else if (common::equalFold(name, "message")) {
      field = &e.Message;
    } else if (common::equalFold(name, "suggestion")) {
      field = &e.Suggestion;
    }
    if (field != nullptr && !readStringMember(value, *field)) return false;
  }
  return true;
}

// An error text with the secrets of the base URL that the call went to masked: its
// user part and the values of its own query.
std::string shownError(const std::string& error, std::string_view url, std::string_view query) {
  if (url.find('@') == std::string_view::npos && query.empty()) return error;
  std::string base(url);
  if (!query.empty()) {
    base += '?';
    base += query;
  }
  return common::maskBaseURL(error, base);
}

// The answer's last line when part of the call was not sent: an optional body that
// cannot be, and arguments that nothing takes.
void appendLeftOut(std::string& text, const common::RequestShape& shape, const std::vector<std::string>& unsent) {
  if (!shape.body.unsendable.empty()) {
    text += "\n\n[Sent without its request body (" + common::join(shape.body.unsendable, ", ") +
            "): only JSON, form, multipart, plain-text, XML and binary bodies can be sent.]";
  }
  if (!unsent.empty()) {
    text += "\n\n[Not sent: " + common::join(unsent, ", ") + " \u2014 the operation takes no such argument.]";
  }
}

}  // namespace

common::ToolResult tooLargeResult(std::string_view what, std::size_t size) {
  std::string t = "result too large: ";
  t += what;
  t += " is ";
  t += std::to_string(size);
  t += " bytes, ";
  t += std::to_string(size - kMaxResultText);
  t += " over the ";
  t += std::to_string(kMaxResultText >> 20);
  t += " MiB limit";
  return common::ToolResult::error(std::move(t));
}

bool isJSON(std::string_view contentType) { return common::namesJSON(contentType); }

common::ToolResult successResult(std::string_view statusText, std::string_view contentType, const std::string& body) {
  if (common::trimSpace(body).empty()) {
    std::string t = "OK (";
    t += statusText;
    t += ')';
    return common::ToolResult::ok(std::move(t));
  }
  if (isJSON(contentType)) {
    // Indentation can make a deeply nested answer many times its size, so the pretty
    // text is bounded as it is written.
    std::string t;
    const std::size_t size = common::appendPrettyJSON(t, body, kMaxResultText);
    if (size > kMaxResultText) return tooLargeResult("the pretty-printed JSON answer", size);
    return common::ToolResult::ok(std::move(t));
  }
  return common::ToolResult::ok(body);
}

common::ToolResult apiErrorResult(std::string_view statusText, const std::string& body) {
  apiError e;
  if (!decodeAPIError(body, e) || e.Code.empty()) {
    std::string t = "api error: ";
    t += statusText;
    t += " \u2014 ";
    t += body;
    if (t.size() > kMaxResultText) return tooLargeResult("the error answer", t.size());
    return common::ToolResult::error(std::move(t));
  }
  std::string t = "[" + e.Code + "] " + e.Message;
  if (!e.Suggestion.empty()) {
    t += " \u2014 ";
    t += e.Suggestion;
  }
  return common::ToolResult::error(std::move(t));
}

Dispatcher::Dispatcher(std::string_view baseURL, std::chrono::seconds timeout, common::Credentials credentials,
                       bool baseFromDocument, std::string filesDir)
    : baseURL_(common::trimTrailingSlashes(baseURL.substr(0, baseURL.find('?')))),
      // What follows the first "?", or empty.
      baseQuery_(baseURL.substr(std::min(baseURL.find('?'), baseURL.size() - 1) + 1)),
      baseOrigin_(common::urlOrigin(baseURL_)),
      timeout_(timeout),
      credentials_(std::move(credentials)),
      baseFromDocument_(baseFromDocument),
      filesDir_(std::move(filesDir)) {}

common::ToolResult Dispatcher::Dispatch(const common::Context& ctx, const common::RequestShape& shape,
                                     const common::Json& args, const common::OperationSecurity* security,
                                     const common::BaseURL* base, const Answering& answering) const {
  // Where the call goes: the configured base URL, or the document's.
  struct Target {
    std::string_view url, query, origin;
  } target{baseURL_, baseQuery_, baseOrigin_};
  if (baseFromDocument_) {
    if (base == nullptr) return common::ToolResult::error("the document gives no base URL: set KORVAXIS_API_URL");
    if (!base->error.empty()) return common::ToolResult::error(base->error);
    target = Target{base->url, base->query, base->origin};
  }
  // A token the operation takes in the query has its sorted place there; an argument
  // of the same name does not replace it. Its value joins on the wire only.
  const common::OperationSecurity& placement = securityOf(security);
  const std::string_view credentialName = queryCredentialName(credentials_, placement);
  noteUnmetRequirement(credentials_, placement);

  if (auto dots = checkPathSegments(shape, args); !dots.ok()) return common::ToolResult::error(dots.error().message());
  if (!shape.body.unsendable.empty() && shape.body.required) {
    return common::ToolResult::error(
        "request body (" + common::join(shape.body.unsendable, ", ") +
        ") cannot be sent: only JSON, form, multipart, plain-text, XML and binary bodies can; "
        "nothing was sent");
  }
  std::string body;
  auto built = buildRequest(shape, args, target.url, body, target.query, credentialName, filesDir_);
  if (!built.ok()) return common::ToolResult::error(built.error().message());
  HttpRequest& req = built.value();
  req.timeout = timeout_;
  req.origin = target.url;
  req.baseOrigin = target.origin;
  if (credentials_.any()) {
    req.credentials = &credentials_;
    req.security = &placement;
    // Arguments do not replace what the user configured: a header parameter named
    // like a configured header, or like the header the token goes in, is left off.
    std::erase_if(req.headers, [&](const std::string& line) {
      return isCredentialHeader(credentials_, placement, std::string_view(line).substr(0, line.find(':')));
    });
    dropCredentialCookie(req.headers, credentials_, placement);
  }

  HttpOutcome out = performHTTP(ctx, req);
  if (out.failure != HttpFailure::none && credentials_.any()) {
    out.error = common::redactSecrets(credentials_, out.error);
  }
  if (out.failure != HttpFailure::none) out.error = shownError(out.error, target.url, target.query);
  switch (out.failure) {
    case HttpFailure::build:
      return common::ToolResult::error("build request: " + out.error);
    case HttpFailure::network:
      return common::ToolResult::error("network error: " + out.error);
    case HttpFailure::read:
      return common::ToolResult::error("read response: " + out.error);
    case HttpFailure::none:
      break;
  }
  noteMissingCredentials(out.response.code, out.response.statusText, credentials_, placement);
  common::ToolResult result = answerResult(std::move(out.response), answering, filesDir_);
  appendLeftOut(result.text, shape, req.unsent);
  return result;
}

}  // namespace dispatcher
