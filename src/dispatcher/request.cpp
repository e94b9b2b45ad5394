// One operation call as an HTTP request: path, query, headers and body, each part
// written by the serializer or body encoder its shape names.
#include "dispatcher/request.h"

#include <algorithm>
#include <map>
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

}  // namespace

common::Result<HttpRequest> buildRequest(const common::RequestShape& shape, const Json& args, std::string_view baseURL,
                                         std::string& body, std::string_view baseQuery,
                                         std::string_view secretQueryName) {
  static const Json kNoArgs = Json::object();
  const Json& a = args.is_object() ? args : kNoArgs;

  // Path: every {name} of a path parameter becomes its encoded text; other
  // placeholders stay as they are.
  std::string urlPath = shape.path;
  for (const ParamShape& p : shape.params) {
    if (p.in != ParamIn::kPath) continue;
    auto it = a.find(p.name);
    if (it == a.end()) return common::Error("missing required path parameter " + common::quote(p.name));
    replaceAll(urlPath, "{" + p.name + "}", styledText(p, *it, Location::kPathSegment));
  }

  // Query: after the path key's own query, the pairs ordered by name (stable, so the
  // pairs of one name keep the order written).
  std::vector<Pair> pairs;
  for (const auto& [name, present] : presentIn(shape, ParamIn::kQuery, a)) {
    styledPairs(*present.first, *present.second, Location::kQuery, pairs);
  }
  if (!secretQueryName.empty()) {
    std::erase_if(pairs, [&](const Pair& p) { return p.raw == secretQueryName; });
    pairs.push_back(Pair{std::string(secretQueryName), escapeFor(Location::kQuery, secretQueryName), std::string()});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.raw < y.raw; });

  HttpRequest req;
  req.method = shape.method;
  req.url.reserve(baseURL.size() + urlPath.size() + baseQuery.size() + shape.query.size() + 2);
  req.url += baseURL;
  req.url += urlPath;
  char sep = '?';
  for (std::string_view fixed : {baseQuery, std::string_view(shape.query)}) {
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

  // Headers, then one Cookie header; a null value sends nothing.
  for (const auto& [name, present] : presentIn(shape, ParamIn::kHeader, a)) {
    if (present.second->is_null()) continue;
    std::string value = styledText(*present.first, *present.second, Location::kHeader);
    if (breaksHeader(value)) {
      return common::Error("header " + common::quote(name) + " holds CR, LF or NUL").wrap("build request");
    }
    req.headers.push_back(std::string(name) + ": " + value);
  }
  std::string cookie;
  for (const auto& [name, present] : presentIn(shape, ParamIn::kCookie, a)) {
    if (present.second->is_null()) continue;
    // Cookies are written as headers are (style simple), escaped as cookie octets.
    const ParamShape simple{present.first->name, ParamIn::kCookie, common::ParamStyle::kSimple, false};
    cookie += cookie.empty() ? "Cookie: " : "; ";
    escapeFor(Location::kCookie, name, cookie);
    cookie += '=';
    cookie += styledText(simple, *present.second, Location::kCookie);
  }
  if (!cookie.empty()) req.headers.push_back(std::move(cookie));

  // Body: for POST, PUT, PATCH and DELETE, the arguments that no parameter takes
  // (or the one argument that holds the whole body), in the body's form.
  body.clear();
  if (common::methodCarriesBody(shape.method)) {
    BodyMembers members;
    const common::BodyForm form = shape.body.form;
    if (form == common::BodyForm::kWholeJSON || form == common::BodyForm::kWholeText) {
      auto it = a.find(shape.body.argument);
      if (it != a.end()) members.emplace_back(shape.body.argument, &*it);
    } else {
      for (const auto& [name, value] : a.items()) {
        const bool param = std::any_of(shape.params.begin(), shape.params.end(),
                                       [&, &n = name](const ParamShape& p) { return p.name == n; });
        if (!param) members.emplace_back(name, &value);
      }
    }
    auto encoded = encodeBody(shape.body, members);
    if (!encoded.ok()) return encoded.error();
    if (encoded.value().present) {
      body = std::move(encoded.value().bytes);
      req.body = &body;
      req.contentType = std::move(encoded.value().contentType);
    }
  }

  // An HTTP method must be a token: no separators, no white space, no control bytes.
  if (!common::isToken(shape.method)) {
    return common::Error("build request: invalid method " + common::quote(shape.method));
  }
  return req;
}

}  // namespace dispatcher
