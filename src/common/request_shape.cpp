#include "common/request_shape.h"

#include <utility>

namespace common {

namespace {

struct NamedStyle {
  std::string_view name;
  ParamStyle style;
};
constexpr NamedStyle kStyleNames[] = {
    {"form", ParamStyle::kForm},
    {"simple", ParamStyle::kSimple},
    {"label", ParamStyle::kLabel},
    {"matrix", ParamStyle::kMatrix},
    {"spaceDelimited", ParamStyle::kSpaceDelimited},
    {"pipeDelimited", ParamStyle::kPipeDelimited},
    {"deepObject", ParamStyle::kDeepObject},
};

}  // namespace

ParamStyle defaultStyle(ParamIn in) {
  return in == ParamIn::kQuery || in == ParamIn::kCookie ? ParamStyle::kForm : ParamStyle::kSimple;
}

bool styleNamed(std::string_view name, ParamStyle& out) {
  for (const NamedStyle& s : kStyleNames) {
    if (s.name == name) {
      out = s.style;
      return true;
    }
  }
  return false;
}

void splitPathKey(std::string_view key, std::string& path, std::string& query) {
  key = key.substr(0, key.find('#'));
  const std::size_t q = key.find('?');
  path.assign(key.substr(0, q));
  query.clear();
  if (q != std::string_view::npos) query.assign(key.substr(q + 1));
}

RequestShape plainShape(std::string_view method, std::string_view pathKey, const std::vector<std::string>& pathParams,
                        const std::vector<std::string>& queryParams) {
  RequestShape s;
  s.method.assign(method);
  splitPathKey(pathKey, s.path, s.query);
  s.params.reserve(pathParams.size() + queryParams.size());
  for (const std::string& name : pathParams) s.params.push_back({name, ParamIn::kPath, ParamStyle::kSimple, false});
  for (const std::string& name : queryParams) s.params.push_back({name, ParamIn::kQuery, ParamStyle::kForm, true});
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    s.body.form = BodyForm::kJSON;
    s.body.contentType = "application/json";
  }
  return s;
}

}  // namespace common
