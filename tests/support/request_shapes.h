// Request shapes for specs and calls made by hand in tests and benchmarks: each
// parameter in its location's default style, and a JSON body, as the spec loader
// gives an operation that declares no body. Header-only, so benchmarks and fuzzers
// can use it without the test library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_shape.h"

namespace testsupport {

inline constexpr common::ParamIn kPath = common::ParamIn::kPath;
inline constexpr common::ParamIn kQuery = common::ParamIn::kQuery;
inline constexpr common::ParamIn kHeader = common::ParamIn::kHeader;
inline constexpr common::ParamIn kCookie = common::ParamIn::kCookie;

struct NamedParam {
  std::string name;
  common::ParamIn in;
};

// The shape of method on pathKey (which may carry a fixed query after "?") with these
// parameters: shapeFor("GET", "/pets/{id}", {{"id", kPath}, {"limit", kQuery}}).
inline common::RequestShape shapeValue(std::string_view method, std::string_view pathKey,
                                       const std::vector<NamedParam>& params = {}) {
  common::RequestShape s;
  s.method.assign(method);
  common::splitPathKey(pathKey, s.path, s.query);
  for (const NamedParam& p : params) {
    const common::ParamStyle style = common::defaultStyle(p.in);
    s.params.push_back({p.name, p.in, style, common::defaultExplode(style)});
  }
  s.body.form = common::BodyForm::kJSON;
  s.body.contentType = "application/json";
  return s;
}

inline std::shared_ptr<const common::RequestShape> shapeFor(std::string_view method, std::string_view pathKey,
                                                            const std::vector<NamedParam>& params = {}) {
  return std::make_shared<const common::RequestShape>(shapeValue(method, pathKey, params));
}

// The names of the shape's parameters in one location, in order.
inline std::vector<std::string> namesIn(const common::RequestShape& shape, common::ParamIn in) {
  std::vector<std::string> out;
  for (const common::ParamShape& p : shape.params) {
    if (p.in == in) out.push_back(p.name);
  }
  return out;
}

// Every field of a shape as one text, for comparing two shapes with one message.
inline std::string shapeText(const common::RequestShape& s) {
  std::string out = s.method + ' ' + s.path + '?' + s.query;
  for (const common::ParamShape& p : s.params) {
    out += " [" + p.name + ' ' + std::to_string(static_cast<int>(p.in)) + ' ' +
           std::to_string(static_cast<int>(p.style)) + (p.explode ? " x]" : "]");
  }
  out += " body " + std::to_string(static_cast<int>(s.body.form)) + ' ' + s.body.contentType + ' ' + s.body.argument;
  for (const common::PropertyEncoding& e : s.body.encodings) {
    out += " {" + e.name + ' ' + (e.hasStyle ? std::to_string(static_cast<int>(e.style)) : "-") +
           (e.explode ? " x " : " ") + e.contentType + '}';
  }
  for (const std::string& b : s.body.binary) out += " binary:" + b;
  for (const std::string& u : s.body.unsendable) out += " unsendable:" + u;
  return out;
}

}  // namespace testsupport
