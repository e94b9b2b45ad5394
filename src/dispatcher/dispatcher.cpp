#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <map>

#include "common/json.h"
#include "common/text.h"
#include "dispatcher/credentials.h"
#include "dispatcher/internal.h"

namespace dispatcher {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  std::size_t pos = s.find(from);
  while (pos != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos = s.find(from, pos + to.size());
  }
}

// DELETE carries a body as well: APIs declare JSON bodies on DELETE operations
// (revoking a token, deleting in bulk) and need their fields.
bool isBodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// An HTTP method must be a token: no separators, no white space, no control bytes.
bool isToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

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

// A path argument as encoded segment text. An array is its elements joined by
// commas, each encoded on its own (style simple), so the commas stay literal; any
// other value is its request text encoded as one segment (null and objects keep
// their default text forms "<nil>" and "map[…]").
std::string pathValue(const common::Json& v) {
  if (!v.is_array()) return escapePathSegment(common::requestTextForm(v));
  std::string out;
  bool first = true;
  for (const common::Json& e : v.get_ref<const common::Json::array_t&>()) {
    if (!first) out += ',';
    first = false;
    out += escapePathSegment(common::requestTextForm(e));
  }
  return out;
}

// Query pairs by name (byte-wise order), each name's values in the order added.
using queryPairs = std::map<std::string, std::vector<std::string>>;

// Adds the pairs of one query argument (style form, explode): null adds nothing; an
// array adds one pair per element in element order; an object adds one pair per
// member, named after the member; anything else adds one pair. Null elements and
// members add nothing either.
void addQueryArgument(queryPairs& out, const std::string& name, const common::Json& v) {
  if (v.is_null()) return;
  if (v.is_array()) {
    for (const common::Json& e : v.get_ref<const common::Json::array_t&>()) {
      if (!e.is_null()) out[name].push_back(common::requestTextForm(e));
    }
    return;
  }
  if (v.is_object()) {
    for (const auto& [member, mv] : v.get_ref<const common::Json::object_t&>()) {
      if (!mv.is_null()) out[member].push_back(common::requestTextForm(mv));
    }
    return;
  }
  out[name].push_back(common::requestTextForm(v));
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isAlnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

bool isJSON(std::string_view contentType) {
  // Only ASCII letters can lower-case to "json", so an ASCII case-insensitive search
  // is the same test as searching the lower-cased text.
  constexpr std::string_view needle = "json";
  if (contentType.size() < needle.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= contentType.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size()) {
      char c = contentType[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

common::ToolResult successResult(std::string_view statusText, std::string_view contentType, const std::string& body) {
  if (common::trimSpace(body).empty()) {
    std::string t = "OK (";
    t += statusText;
    t += ')';
    return common::ToolResult::ok(std::move(t));
  }
  if (isJSON(contentType)) return common::ToolResult::ok(common::prettyJSON(body));
  return common::ToolResult::ok(body);
}

common::ToolResult apiErrorResult(std::string_view statusText, const std::string& body) {
  apiError e;
  if (!decodeAPIError(body, e) || e.Code.empty()) {
    std::string t = "api error: ";
    t += statusText;
    t += " \u2014 ";
    t += body;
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
                       bool baseFromDocument)
    : baseURL_(common::trimTrailingSlashes(baseURL.substr(0, baseURL.find('?')))),
      // What follows the first "?", or empty.
      baseQuery_(baseURL.substr(std::min(baseURL.find('?'), baseURL.size() - 1) + 1)),
      baseOrigin_(urlOrigin(baseURL_)),
      timeout_(timeout),
      credentials_(std::move(credentials)),
      baseFromDocument_(baseFromDocument) {}

common::ToolResult Dispatcher::Dispatch(const common::Context& ctx, const std::string& method, const std::string& path,
                                     const common::Json& args, const std::vector<std::string>& pathParams,
                                     const std::vector<std::string>& queryParams,
                                     const common::OperationSecurity* security, const common::BaseURL* base) const {
  // Where the call goes: the configured base URL, or the document's.
  struct Target {
    std::string_view url, query, origin;
  } target{baseURL_, baseQuery_, baseOrigin_};
  if (baseFromDocument_) {
    if (base == nullptr) return common::ToolResult::error("the document gives no base URL: set KORVAXIS_API_URL");
    if (!base->error.empty()) return common::ToolResult::error(base->error);
    target = Target{base->url, base->query, base->origin};
  }
  static const common::Json kNoArgs = common::Json::object();
  const common::Json& a = args.is_object() ? args : kNoArgs;

  // Path: every {name} of a path parameter becomes its encoded text; other
  // placeholders stay as they are.
  std::string urlPath = path;
  for (const std::string& name : pathParams) {
    auto it = a.find(name);
    if (it == a.end()) return common::ToolResult::error("missing required path parameter " + common::quote(name));
    replaceAll(urlPath, "{" + name + "}", pathValue(*it));
  }

  // Query: each present name once, taken in byte-wise order so that pairs of the
  // same name (an object member named like another parameter) keep a fixed order.
  std::map<std::string_view, const common::Json*> present;
  for (const std::string& name : queryParams) {
    auto it = a.find(name);
    if (it != a.end()) present.emplace(name, &*it);
  }
  queryPairs query;
  for (const auto& [name, value] : present) addQueryArgument(query, std::string(name), *value);
  // A token the operation takes in the query has its sorted place there; an argument
  // of the same name does not replace it. Its value joins on the wire only.
  const common::OperationSecurity& placement = securityOf(security);
  const std::string_view credentialName = queryCredentialName(credentials_, placement);
  if (!credentialName.empty()) query[std::string(credentialName)] = {std::string()};
  std::size_t querySecretAt = std::string::npos;

  HttpRequest req;
  req.method = method;
  req.url.reserve(target.url.size() + urlPath.size());
  req.url += target.url;
  req.url += urlPath;
  char sep = '?';
  if (!target.query.empty()) {
    req.url += '?';
    req.url += target.query;
    sep = '&';
  }
  for (const auto& [name, values] : query) {
    const std::string encodedName = escapeQueryComponent(name);
    for (const std::string& value : values) {
      req.url += sep;
      sep = '&';
      req.url += encodedName;
      req.url += '=';
      if (!credentialName.empty() && name == credentialName) querySecretAt = req.url.size();
      req.url += escapeQueryComponent(value);
    }
  }

  // Body: for POST, PUT, PATCH and DELETE, every argument that is neither a path nor
  // a query parameter, as one object. The argument object's members are already in
  // byte-wise order, so they are encoded in place rather than copied into a new object.
  std::string body;
  bool hasBody = false;
  if (isBodyMethod(method)) {
    for (const auto& [name, value] : a.items()) {
      if (contains(pathParams, name) || contains(queryParams, name)) continue;
      body += hasBody ? ',' : '{';
      hasBody = true;
      common::encodeJSONString(body, name);
      body += ':';
      auto r = common::encodeJSONTo(body, value);
      if (!r.ok()) return common::ToolResult::error("encode args: " + r.error().message());
    }
    if (hasBody) body += '}';
  }

  if (!isToken(method)) return common::ToolResult::error("build request: invalid method " + common::quote(method));
  req.body = hasBody ? &body : nullptr;
  req.timeout = timeout_;
  req.origin = target.url;
  req.baseOrigin = target.origin;
  if (credentials_.any()) {
    req.credentials = &credentials_;
    req.security = &placement;
    req.querySecretAt = querySecretAt;
  }

  HttpOutcome out = performHTTP(ctx, req);
  if (out.failure != HttpFailure::none && credentials_.any()) {
    out.error = common::redactSecrets(credentials_, out.error);
  }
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
  const HttpResponse& resp = out.response;
  noteMissingCredentials(resp.code, resp.statusText, credentials_, placement);
  if (resp.code >= 200 && resp.code <= 299) return successResult(resp.statusText, resp.contentType, resp.body);
  return apiErrorResult(resp.statusText, resp.body);
}

}  // namespace dispatcher
