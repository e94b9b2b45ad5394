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

// Query: the base URL's own query, the path key's fixed query, then the pairs ordered
// by name (stable, so the pairs of one name keep the order written).
void writeQuery(const common::RequestShape& shape, const Json& args, std::string_view baseQuery,
                std::string_view secretQueryName, HttpRequest& req) {
  std::vector<Pair> pairs;
  for (const auto& [name, present] : presentIn(shape, ParamIn::kQuery, args)) {
    styledPairs(*present.first, *present.second, Location::kQuery, pairs);
  }
  if (!secretQueryName.empty()) {
    std::erase_if(pairs, [&](const Pair& p) { return p.raw == secretQueryName; });
    pairs.push_back(Pair{std::string(secretQueryName), escapeFor(Location::kQuery, secretQueryName), std::string()});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.raw < y.raw; });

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

// Body: for POST, PUT, PATCH and DELETE, the arguments that no parameter takes (or
// the one argument that holds the whole body), in the body's form.
common::Result<void> writeBody(const common::RequestShape& shape, const Json& args, std::string& body,
                               HttpRequest& req) {
  body.clear();
  if (!common::methodCarriesBody(shape.method)) return {};
  BodyMembers members;
  const common::BodyForm form = shape.body.form;
  if (form == common::BodyForm::kWholeJSON || form == common::BodyForm::kWholeText) {
    auto it = args.find(shape.body.argument);
    if (it != args.end()) members.emplace_back(shape.body.argument, &*it);
  } else {
    for (const auto& [name, value] : args.items()) {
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
  return {};
}

}  // namespace

common::Result<HttpRequest> buildRequest(const common::RequestShape& shape, const Json& args, std::string_view baseURL,
                                         std::string& body, std::string_view baseQuery,
                                         std::string_view secretQueryName) {
  static const Json kNoArgs = Json::object();
  const Json& a = args.is_object() ? args : kNoArgs;
  HttpRequest req;
  req.method = shape.method;
  if (auto path = writePath(shape, a, baseURL, req); !path.ok()) return path.error();
  writeQuery(shape, a, baseQuery, secretQueryName, req);
  if (auto headers = writeHeaders(shape, a, req); !headers.ok()) return headers.error();
  if (auto written = writeBody(shape, a, body, req); !written.ok()) return written.error();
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
