// One operation call as an HTTP request: path, query, headers and body, each part
// written by the serializer or body encoder its shape names.
#include "dispatcher/request.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "common/http_text.h"
#include "common/text.h"
#include "dispatcher/body.h"
#include "dispatcher/serialize.h"

namespace dispatcher {

namespace {

using common::Json;
using common::ParamIn;
using common::ParamShape;

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  std::size_t pos = s.find(from);
  while (pos != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos = s.find(from, pos + to.size());
  }
}

bool breaksHeader(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// The present arguments of one location by name, byte-wise, each name once (the
// last declaration's shape stands).
std::map<std::string_view, std::pair<const ParamShape*, const Json*>> presentIn(const common::RequestShape& shape,
                                                                               ParamIn in, const Json& args) {
  std::map<std::string_view, std::pair<const ParamShape*, const Json*>> out;
  for (const ParamShape& p : shape.params) {
    if (p.in != in) continue;
    auto it = args.find(p.name);
    if (it != args.end()) out.insert_or_assign(p.name, std::pair{&p, &*it});
  }
  return out;
}

// The path key's fixed query with each {name} in it filled from the argument of that
// name, escaped as query text (arrays and objects as form style writes them unexploded).
// A piece between "&" that names an absent or null argument is left out. The names
// filled are added to filled: they are not sent again.
std::string filledQuery(std::string_view query, const Json& a, std::set<std::string, std::less<>>& filled) {
  if (query.find('{') == std::string_view::npos) return std::string(query);
  std::string out;
  std::vector<std::string> names;
  while (!query.empty()) {
    const std::string_view piece = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), piece.size() + 1));
    std::string text;
    names.clear();
    bool complete = true;
    for (std::size_t at = 0; at < piece.size() && complete;) {
      const std::size_t open = piece.find('{', at), close = piece.find('}', open);
      if (open == std::string_view::npos || close == std::string_view::npos) {
        text.append(piece.substr(at));
        break;
      }
      text.append(piece.substr(at, open - at));
      const std::string name(piece.substr(open + 1, close - open - 1));
      auto it = a.find(name);
      std::vector<Pair> pairs;
      if (it != a.end()) styledPairs(ParamShape{name, ParamIn::kQuery, common::ParamStyle::kForm, false}, *it,
                                     Location::kQuery, pairs);
      complete = !pairs.empty();
      if (complete) text += pairs.front().value;
      names.push_back(name);
      at = close + 1;
    }
    if (!complete || piece.empty()) continue;
    filled.insert(names.begin(), names.end());
    if (!out.empty()) out += '&';
    out += text;
  }
  return out;
}

// Whether a closed body (additionalProperties: false) lists the member.
bool closedBodyTakes(const common::BodyShape& body, const std::string& name) {
  return std::binary_search(body.members.begin(), body.members.end(), name);
}

// The arguments that nothing in the request takes: neither a parameter nor a variable
// of the path key's query, when no body is sent, the body is one argument (whose own
// name it takes) or the body is closed (it takes its listed members). An object body
// takes any further member.
std::vector<std::string> unsentArguments(const common::RequestShape& shape, const Json& a,
                                         const std::set<std::string, std::less<>>& filled, bool bodySent) {
  std::vector<std::string> out;
  const bool whole = common::isWholeBody(shape.body.form);
  if (bodySent && !whole && !shape.body.closed) return out;
  for (const auto& [name, value] : a.items()) {  // members in byte-wise order
    if (filled.count(name) != 0 || (bodySent && name == shape.body.argument)) continue;
    if (bodySent && shape.body.closed && closedBodyTakes(shape.body, name)) continue;
    const bool param = std::any_of(shape.params.begin(), shape.params.end(),
                                   [&, &n = name](const ParamShape& p) { return p.name == n; });
    if (!param) out.push_back(name);
  }
  return out;
}

// Path: every {name} of a path parameter becomes its encoded text; other
// placeholders stay as they are.
common::Result<void> writePath(const common::RequestShape& shape, const Json& args, std::string_view baseURL,
                               HttpRequest& req) {
  std::string urlPath = shape.path;
  for (const ParamShape& p : shape.params) {
    if (p.in != ParamIn::kPath) continue;
    auto it = args.find(p.name);
    if (it == args.end()) return common::Error("missing required path parameter " + common::quote(p.name));
    replaceAll(urlPath, "{" + p.name + "}", styledText(p, *it, Location::kPathSegment));
  }
  req.url.reserve(baseURL.size() + urlPath.size() + shape.query.size() + 2);
  req.url += baseURL;
  req.url += urlPath;
  return {};
}

// Query: the base URL's own query, the path key's fixed query with its variables
// filled (their names go to filled), then the pairs ordered by name (stable, so the
// pairs of one name keep the order written).
void writeQuery(const common::RequestShape& shape, const Json& args, std::string_view baseQuery,
                std::string_view secretQueryName, std::set<std::string, std::less<>>& filled, HttpRequest& req) {
  const std::string fixedQuery = filledQuery(shape.query, args, filled);
  std::vector<Pair> pairs;
  for (const auto& [name, present] : presentIn(shape, ParamIn::kQuery, args)) {
    if (filled.count(name) == 0) styledPairs(*present.first, *present.second, Location::kQuery, pairs);
  }
  if (!secretQueryName.empty()) {
    std::erase_if(pairs, [&](const Pair& p) { return p.raw == secretQueryName; });
    pairs.push_back(Pair{std::string(secretQueryName), escapeFor(Location::kQuery, secretQueryName), std::string()});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.raw < y.raw; });

  char sep = '?';
  for (std::string_view fixed : {baseQuery, std::string_view(fixedQuery)}) {
    if (fixed.empty()) continue;
    req.url += sep;
    req.url += fixed;
    sep = '&';
  }
  for (const Pair& p : pairs) {
    req.url += sep;
    sep = '&';
    req.url += p.name;
    req.url += '=';
    if (!secretQueryName.empty() && p.raw == secretQueryName) req.querySecretAt = req.url.size();
    req.url += p.value;
  }
}

// Headers, then one Cookie header; a null value sends nothing.
common::Result<void> writeHeaders(const common::RequestShape& shape, const Json& args, HttpRequest& req) {
  for (const auto& [name, present] : presentIn(shape, ParamIn::kHeader, args)) {
    if (present.second->is_null()) continue;
    std::string value = styledText(*present.first, *present.second, Location::kHeader);
    if (breaksHeader(value)) {
      return common::Error("header " + common::quote(name) + " holds CR, LF or NUL").wrap("build request");
    }
    req.headers.push_back(std::string(name) + ": " + value);
  }
  std::string cookie;
  for (const auto& [name, present] : presentIn(shape, ParamIn::kCookie, args)) {
    if (present.second->is_null()) continue;
    // Cookies are written as headers are (style simple), escaped as cookie octets.
    const ParamShape simple{present.first->name, ParamIn::kCookie, common::ParamStyle::kSimple, false};
    cookie += cookie.empty() ? "Cookie: " : "; ";
    escapeFor(Location::kCookie, name, cookie);
    cookie += '=';
    cookie += styledText(simple, *present.second, Location::kCookie);
  }
  if (!cookie.empty()) req.headers.push_back(std::move(cookie));
  return {};
}

// Body: for POST, PUT, PATCH and DELETE, the arguments that no parameter or query
// variable takes (or the one argument that holds the whole body), in the body's form.
// The arguments nothing takes go to req.unsent.
common::Result<void> writeBody(const common::RequestShape& shape, const Json& args,
                               const std::set<std::string, std::less<>>& filled, const std::string& filesDir,
                               std::string& body, HttpRequest& req) {
  body.clear();
  const bool bodySent = common::methodCarriesBody(shape.method) && shape.body.unsendable.empty();
  req.unsent = unsentArguments(shape, args, filled, bodySent);
  if (!bodySent) return {};
  BodyMembers members;
  const common::BodyForm form = shape.body.form;
  if (common::isWholeBody(form)) {
    auto it = args.find(shape.body.argument);
    if (it != args.end()) members.emplace_back(shape.body.argument, &*it);
  } else {
    for (const auto& [name, value] : args.items()) {
      const bool param = filled.count(name) != 0 ||
                         std::any_of(shape.params.begin(), shape.params.end(),
                                     [&, &n = name](const ParamShape& p) { return p.name == n; });
      if (!param && (!shape.body.closed || closedBodyTakes(shape.body, name))) members.emplace_back(name, &value);
    }
  }
  auto encoded = encodeBody(shape.body, members, filesDir);
  if (!encoded.ok()) return encoded.error();
  if (encoded.value().present) {
    body = std::move(encoded.value().bytes);
    req.body = &body;
    req.bodyFiles = std::move(encoded.value().files);
    req.contentType = std::move(encoded.value().contentType);
  }
  return {};
}

}  // namespace

common::Result<HttpRequest> buildRequest(const common::RequestShape& shape, const Json& args, std::string_view baseURL,
                                         std::string& body, std::string_view baseQuery,
                                         std::string_view secretQueryName, const std::string& filesDir) {
  static const Json kNoArgs = Json::object();
  const Json& a = args.is_object() ? args : kNoArgs;
  HttpRequest req;
  req.method = shape.method;
  if (auto path = writePath(shape, a, baseURL, req); !path.ok()) return path.error();
  std::set<std::string, std::less<>> filled;  // the path key's query variables
  writeQuery(shape, a, baseQuery, secretQueryName, filled, req);
  if (auto headers = writeHeaders(shape, a, req); !headers.ok()) return headers.error();
  if (auto written = writeBody(shape, a, filled, filesDir, body, req); !written.ok()) return written.error();
  if (!common::isToken(shape.method)) return common::Error("build request: invalid method " + common::quote(shape.method));
  return req;
}

namespace {

// Whether a segment reads as "." or "..", a dot also written %2e or %2E.
bool isDotSegment(std::string_view seg) {
  std::size_t dots = 0;
  for (std::size_t i = 0; i < seg.size(); ++dots) {
    if (seg[i] == '.') {
      ++i;
    } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      i += 3;
    } else {
      return false;
    }
  }
  return dots == 1 || dots == 2;
}

}  // namespace

common::Result<void> checkPathSegments(const common::RequestShape& shape, const Json& args) {
  if (!args.is_object()) return {};
  for (const ParamShape& p : shape.params) {
    if (p.in != ParamIn::kPath) continue;
    auto it = args.find(p.name);
    if (it == args.end()) continue;
    // The text as the path gets it, its escapes undone once: a "/" in the value is
    // a segment boundary to a server that decodes %2F, and a backslash is one to some.
    const std::string text = common::percentDecoded(styledText(p, *it, Location::kPathSegment));
    for (std::size_t start = 0;;) {
      const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
      if (isDotSegment(std::string_view(text).substr(start, end - start))) {
        return common::Error("path parameter " + common::quote(p.name) +
                             " is or holds a \".\" or \"..\" segment, which would move the request out of the "
                             "operation's path");
      }
      if (end == text.size()) break;
      start = end + 1;
    }
  }
  return {};
}

}  // namespace dispatcher
