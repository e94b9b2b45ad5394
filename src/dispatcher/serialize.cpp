// Parameter serialization: one table row per style; the escaping by location is common::escapeFor.
#include "dispatcher/serialize.h"

#include <cstdint>

#include "dispatcher/internal.h"

namespace dispatcher {

namespace {

using common::Json;
using common::ParamStyle;

// How a style spreads arrays and objects over its output.
enum class Spread : std::uint8_t {
  kPerItem,    // pairs: one pair per element or member (a member's pair takes its name);
               // text: name=element per element (matrix)
  kJoined,     // elements, or member names and values in turn, joined by sep
  kKeyEquals,  // text: name=value per member, joined by sep
  kBracketed,  // pairs: name[member]=value per member
  kIndexed,    // pairs: name[i]=element per element
};

// One row per style and explode, after OpenAPI's style examples. Separators are
// written as they stand; names and values are escaped by location, never by style.
struct StyleRow {
  ParamStyle style;
  bool explode;
  Spread array;
  Spread object;
  std::string_view sep;
  std::string_view prefix;  // text styles: before the value
  bool named;               // text styles: the value is preceded by name=
};
constexpr StyleRow kStyles[] = {
    {ParamStyle::kForm, true, Spread::kPerItem, Spread::kPerItem, "", "", false},        // a=1&a=2  k=v&k2=v2
    {ParamStyle::kForm, false, Spread::kJoined, Spread::kJoined, ",", "", false},        // a=1,2  o=k,v,k2,v2
    {ParamStyle::kSpaceDelimited, true, Spread::kPerItem, Spread::kPerItem, "", "", false},
    {ParamStyle::kSpaceDelimited, false, Spread::kJoined, Spread::kJoined, "%20", "", false},  // a=1%202
    {ParamStyle::kPipeDelimited, true, Spread::kPerItem, Spread::kPerItem, "", "", false},
    {ParamStyle::kPipeDelimited, false, Spread::kJoined, Spread::kJoined, "|", "", false},     // a=1|2
    {ParamStyle::kDeepObject, true, Spread::kIndexed, Spread::kBracketed, "", "", false},      // o[k]=v  a[0]=1
    {ParamStyle::kDeepObject, false, Spread::kIndexed, Spread::kBracketed, "", "", false},     // undefined: as exploded
    {ParamStyle::kSimple, false, Spread::kJoined, Spread::kJoined, ",", "", false},            // 1,2  k,v,k2,v2
    {ParamStyle::kSimple, true, Spread::kJoined, Spread::kKeyEquals, ",", "", false},          // 1,2  k=v,k2=v2
    {ParamStyle::kLabel, false, Spread::kJoined, Spread::kJoined, ",", ".", false},            // .1,2
    {ParamStyle::kLabel, true, Spread::kJoined, Spread::kKeyEquals, ".", ".", false},          // .1.2  .k=v.k2=v2
    {ParamStyle::kMatrix, false, Spread::kJoined, Spread::kJoined, ",", ";", true},            // ;a=1,2
    {ParamStyle::kMatrix, true, Spread::kPerItem, Spread::kKeyEquals, ";", ";", true},         // ;a=1;a=2  ;k=v
};

bool isTextStyle(ParamStyle s) { return s == ParamStyle::kSimple || s == ParamStyle::kLabel || s == ParamStyle::kMatrix; }

// The row of a parameter; a style that does not fit the location (a pair style in a
// path or header, a text style in a query) takes the location's default.
const StyleRow& rowOf(const common::ParamShape& p, bool textLocation) {
  ParamStyle style = p.style;
  bool explode = p.explode;
  if (isTextStyle(style) != textLocation) {
    style = textLocation ? ParamStyle::kSimple : ParamStyle::kForm;
    explode = !textLocation;
  }
  for (const StyleRow& row : kStyles) {
    if (row.style == style && row.explode == explode) return row;
  }
  return kStyles[0];
}

bool isScalar(const Json& v) { return !v.is_array() && !v.is_object(); }

void appendJoined(std::string& out, bool& first, std::string_view sep) {
  if (!first) out += sep;
  first = false;
}

}  // namespace

std::string escapePathSegment(std::string_view s) { return escapeFor(Location::kPathSegment, s); }
std::string escapeQueryComponent(std::string_view s) { return escapeFor(Location::kQuery, s); }

std::string valueText(const Json& v) {
  if (isScalar(v)) return common::requestTextForm(v);
  auto r = common::encodeJSON(v);
  // Only a non-finite double fails to encode; its text form is then the best there is.
  return r.ok() ? std::move(r).value() : common::requestTextForm(v);
}

std::string styledText(const common::ParamShape& p, const Json& v, Location where) {
  const StyleRow& row = rowOf(p, true);
  std::string out(row.prefix);
  auto name = [&] {
    escapeFor(where, p.name, out);
    out += '=';
  };
  if (isScalar(v)) {
    if (row.named) name();
    escapeFor(where, valueText(v), out);
    return out;
  }
  bool first = true;
  if (v.is_array()) {
    if (row.named && row.array != Spread::kPerItem) name();
    for (const Json& e : v.get_ref<const Json::array_t&>()) {
      appendJoined(out, first, row.sep);
      if (row.array == Spread::kPerItem) name();
      escapeFor(where, valueText(e), out);
    }
    return out;
  }
  if (row.named && row.object != Spread::kKeyEquals) name();
  for (const auto& [member, mv] : v.get_ref<const Json::object_t&>()) {
    appendJoined(out, first, row.sep);
    escapeFor(where, member, out);
    out += row.object == Spread::kKeyEquals ? std::string_view("=") : row.sep;
    escapeFor(where, valueText(mv), out);
  }
  return out;
}

void styledPairs(const common::ParamShape& p, const Json& v, Location where, std::vector<Pair>& out) {
  if (v.is_null()) return;
  const StyleRow& row = rowOf(p, false);
  const std::string name = escapeFor(where, p.name);
  if (isScalar(v)) {
    out.push_back({p.name, name, escapeFor(where, valueText(v))});
    return;
  }
  if (v.is_array()) {
    const auto& elements = v.get_ref<const Json::array_t&>();
    if (row.array == Spread::kJoined) {
      std::string joined;
      bool first = true;
      for (const Json& e : elements) {
        if (e.is_null()) continue;
        appendJoined(joined, first, row.sep);
        escapeFor(where, valueText(e), joined);
      }
      if (!first) out.push_back({p.name, name, std::move(joined)});
      return;
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (elements[i].is_null()) continue;
      if (row.array != Spread::kIndexed) {
        out.push_back({p.name, name, escapeFor(where, valueText(elements[i]))});
        continue;
      }
      const std::string index = '[' + std::to_string(i) + ']';
      out.push_back({p.name + index, name + index, escapeFor(where, valueText(elements[i]))});
    }
    return;
  }
  const auto& members = v.get_ref<const Json::object_t&>();
  if (row.object == Spread::kJoined) {
    std::string joined;
    bool first = true;
    for (const auto& [member, mv] : members) {
      if (mv.is_null()) continue;
      appendJoined(joined, first, row.sep);
      escapeFor(where, member, joined);
      joined += row.sep;
      escapeFor(where, valueText(mv), joined);
    }
    if (!first) out.push_back({p.name, name, std::move(joined)});
    return;
  }
  for (const auto& [member, mv] : members) {
    if (mv.is_null()) continue;
    Pair pair;
    if (row.object == Spread::kBracketed) {
      pair.raw = p.name + '[' + member + ']';
      pair.name = name;
      pair.name += '[';
      escapeFor(where, member, pair.name);
      pair.name += ']';
    } else {
      pair.raw = member;
      escapeFor(where, member, pair.name);
    }
    pair.value = escapeFor(where, valueText(mv));
    out.push_back(std::move(pair));
  }
}

}  // namespace dispatcher
