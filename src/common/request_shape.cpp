/*
 * Turns a parameter location or a style name into a ParamStyle, and cuts a path key into path and
 * fixed query, keeping no state between calls.
 */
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

// The comparison is case-sensitive, and out is left untouched when no name matches.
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
  // The fragment is cut first, so a '?' inside it starts no query: "/a#b?c" gives "/a" and an
  // empty query.
  key = key.substr(0, key.find('#'));
  const std::size_t q = key.find('?');
  path.assign(key.substr(0, q));
  query.clear();
  if (q != std::string_view::npos) query.assign(key.substr(q + 1));
}

}  // namespace common
