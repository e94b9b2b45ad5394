// The request shape of an operation, from its records.
#include "specloader/request_shape.h"

#include <algorithm>
#include <set>

#include "common/http_text.h"
#include "common/json.h"
#include "common/media_type.h"
#include "common/text.h"
#include "specloader/body_schema.h"

namespace specloader {

namespace {

using common::BodyForm;
using common::ParamIn;

// Turns an operation's document records into what its call needs: the parameters that become
// arguments, one media type for the body, and how that body shows among the arguments. Control
// enters at requestOf, which fills one OperationRequest: the parameters are filtered first, then
// reduced to shapes, then the body is chosen and its schema flattened or kept whole. The body step
// reads the kept parameters to name its argument and find hidden members, so it must come last.
// Results point into the records passed in and view into schema text, so both must outlive them.
constexpr std::string_view kComponentParams = "#/components/parameters/";

struct Location {
  std::string_view name;
  ParamIn in;
};
constexpr Location kLocations[] = {
    {"path", ParamIn::kPath}, {"query", ParamIn::kQuery}, {"header", ParamIn::kHeader}, {"cookie", ParamIn::kCookie}};

// Header parameters that OpenAPI says to ignore: the request's own headers say these.
// With them, the headers the HTTP client owns (framing, connection, target host,
// proxies) and Cookie, which cookie parameters write: an argument in one of them
// could send the call elsewhere or smuggle a second request.
constexpr std::string_view kIgnoredHeaders[] = {
    "Accept",     "Content-Type", "Authorization", "Host",    "Content-Length", "Transfer-Encoding", "Connection",
    "Keep-Alive", "TE",           "Trailer",       "Upgrade", "Expect",         "Cookie"};

bool isIgnoredHeader(std::string_view name) {
  // The prefix covers the whole proxy family, such as Proxy-Authorization and Proxy-Connection, so
  // the table need not list them. Case is folded because HTTP header names ignore it.
  return common::asciiStartsWithFold(name, "proxy-") ||
         std::any_of(std::begin(kIgnoredHeaders), std::end(kIgnoredHeaders),
                     [&](std::string_view ignored) { return common::equalFold(name, ignored); });
}

// The text of a raw-JSON string member, or "" when it is not a string.
std::string rawString(std::string_view raw) {
  // The test of the first byte spares a full parse for absent members and for values such as true
  // or {}. Text that starts with a quote but does not parse also yields "".
  if (raw.size() < 2 || raw.front() != '"') return {};
  auto v = common::parseJSON(raw);
  return v.ok() && v.value().is_string() ? v.value().get<std::string>() : std::string();
}

// A media type's essence: lower case, parameters and surrounding blanks removed.
std::string essence(std::string_view type) {
  // Without a semicolon find returns npos and substr keeps the whole text. " Application/JSON ;
  // charset=utf-8" becomes "application/json", the form in which the comparisons below expect a
  // type.
  return common::toLower(common::trimSpace(type.substr(0, type.find(';'))));
}

// A media type may be sent as a header value only without control characters.
bool sendable(std::string_view type) {
  // The cast matters where char is signed: a byte of 0x80 or above would be negative there and
  // count as a control character. An empty type is refused too.
  return !type.empty() && std::none_of(type.begin(), type.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

bool isStructuredJSON(std::string_view e) {
  constexpr std::string_view kPrefix = "application/", kSuffix = "+json";
  // Expects the output of essence, as the comparison is case-sensitive. The size must exceed both
  // affixes together, so "application/+json" with no subtype name fails while
  // "application/hal+json" passes.
  return e.size() > kPrefix.size() + kSuffix.size() && e.substr(0, kPrefix.size()) == kPrefix &&
         e.substr(e.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

// Works in two passes: the first resolves references and keeps known locations, the second drops
// unusable headers and cookies. The second needs the complete set of path and query names, because
// a query parameter may be declared after the header that shares its name. The records returned
// are pointers into the three inputs, not copies.
std::vector<declaredParam> declaredParams(const std::vector<parameter>& pathLevel, const operation& op,
                                          const std::map<std::string, parameter>& componentParams) {
  std::vector<declaredParam> all;
  all.reserve(pathLevel.size() + op.Parameters.size());
  bool headersOrCookies = false;
  auto add = [&](const parameter& declared) {
    const parameter* p = &declared;
    const std::string& ref = declared.Ref;
    if (ref.size() >= kComponentParams.size() && ref.compare(0, kComponentParams.size(), kComponentParams) == 0) {
      auto it = componentParams.find(ref.substr(kComponentParams.size()));
      // When the target is not found, p stays on the declaring record, whose own In then decides.
      // A bare reference has none, matches no location and drops out.
      if (it != componentParams.end()) p = &it->second;
    }
    for (const Location& l : kLocations) {
      if (p->In != l.name) continue;  // compared exactly, as the document writes it
      headersOrCookies |= l.in == ParamIn::kHeader || l.in == ParamIn::kCookie;
      all.push_back({p, l.in});
      return;
    }
  };
  for (const parameter& p : pathLevel) add(p);
  for (const parameter& p : op.Parameters) add(p);
  // Only headers and cookies can be dropped below, so an operation without them skips building the
  // name set and the second list.
  if (!headersOrCookies) return all;

  // The views point at names inside the records, which outlive this function, so no string is
  // copied.
  std::set<std::string_view> pathOrQuery;
  for (const declaredParam& d : all) {
    if (d.in == ParamIn::kPath || d.in == ParamIn::kQuery) pathOrQuery.insert(d.record->Name);
  }
  std::vector<declaredParam> kept;
  kept.reserve(all.size());
  for (const declaredParam& d : all) {
    if (d.in == ParamIn::kHeader || d.in == ParamIn::kCookie) {
      const std::string& name = d.record->Name;
      if (!common::isToken(name) || pathOrQuery.count(name) != 0) continue;
      // Applies to headers alone: a cookie named "Host" is only a name within the Cookie header
      // and stays.
      if (d.in == ParamIn::kHeader && isIgnoredHeader(name)) continue;
    }
    kept.push_back(d);
  }
  return kept;
}

// Repeats collapse here rather than in declaredParams. With a path-level query "id" and an
// operation-level query "id", the second shape overwrites the first in its slot, so the order
// stays that of first declaration. A header and a query parameter of one name would be two
// entries, as the location is compared as well.
std::vector<common::ParamShape> paramShapes(const std::vector<declaredParam>& params) {
  std::vector<common::ParamShape> out;
  out.reserve(params.size());
  for (const declaredParam& d : params) {
    const parameter& p = *d.record;
    common::ParamShape s{p.Name, d.in, common::defaultStyle(d.in), false};
    // Style is raw JSON text, hence the decoding. A style that is not a string or not known falls
    // back to the location's default.
    if (!p.Style.empty() && !common::styleNamed(rawString(p.Style.str()), s.style)) s.style = common::defaultStyle(d.in);
    // Must follow the choice of style, on which the default depends. Explode is raw JSON text as
    // well: only a literal true or false overrides the default, and a quoted "true" does not.
    s.explode = common::defaultExplode(s.style);
    if (p.Explode == "true") s.explode = true;
    if (p.Explode == "false") s.explode = false;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const common::ParamShape& o) { return o.name == s.name && o.in == s.in; });
    if (same != out.end()) {
      *same = std::move(s);
    } else {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Tries each group of types over the whole Content before going to the next, so preference beats
// the order of the entries. kindOf is called only for JSON candidates, and whenever a chosen JSON
// type has a schema, the last call is about that type; requestBodyOf relies on this to reuse its
// flattening. The result points into body.Content.
bodyChoice chooseBody(const requestBody& body, const std::function<bodyKind(const mediaType&)>& kindOf) {
  bodyChoice c;
  auto json = [&](const mediaType& m, std::string contentType) {
    c.media = &m;
    c.contentType = std::move(contentType);
    // A missing schema counts as an object here, so its arguments are sent as JSON members and
    // kindOf is not asked.
    c.form = !m.Schema.empty() && kindOf(m) != bodyKind::kObject ? BodyForm::kWholeJSON : BodyForm::kJSON;
    return c;
  };
  // JSON itself: "application/json" exactly, else the first spelling of it.
  auto exact = body.Content.find("application/json");
  // The plain type is sent even when the document spells it otherwise: "Application/JSON;
  // charset=utf-8" goes out as "application/json".
  if (exact != body.Content.end()) return json(exact->second, "application/json");
  for (const auto& [type, media] : body.Content) {
    if (essence(type) == "application/json") return json(media, "application/json");
  }
  // JSON-structured types: the first whose shape fits the schema, else the first.
  const std::pair<const std::string, mediaType>* first = nullptr;
  for (const auto& entry : body.Content) {
    const std::string e = essence(entry.first);
    if (!isStructuredJSON(e) || !sendable(entry.first)) continue;
    // Remembered as the fallback should no candidate's shape fit. The pointer is to the map's own
    // entry, so it stays valid after the loop.
    if (first == nullptr) first = &entry;
    const bool patch = e == "application/json-patch+json";
    const bool merge = e.size() >= 22 && e.substr(e.size() - 22) == "merge-patch+json";
    if (!patch && !merge) return json(entry.second, std::string(common::trimSpace(entry.first)));
    const bodyKind kind = entry.second.Schema.empty() ? bodyKind::kObject : kindOf(entry.second);
    if ((patch && kind == bodyKind::kArray) || (merge && kind == bodyKind::kObject)) {
      return json(entry.second, std::string(common::trimSpace(entry.first)));
    }
  }
  // A document that offers only "application/json-patch+json" with an object schema ends here: the
  // shape does not fit, but the type is still sent.
  if (first != nullptr) return json(first->second, std::string(common::trimSpace(first->first)));
  // Forms, then plain text.
  constexpr struct {
    std::string_view essence;
    BodyForm form;
  } kOthers[] = {{"application/x-www-form-urlencoded", BodyForm::kForm},
                 {"multipart/form-data", BodyForm::kMultipart},
                 {"text/plain", BodyForm::kWholeText}};
  // The table is the outer loop, so a form type wins over text/plain wherever the two stand in
  // Content.
  for (const auto& other : kOthers) {
    for (const auto& [type, media] : body.Content) {
      if (essence(type) != other.essence || !sendable(type)) continue;
      c.media = &media;
      c.form = other.form;
      // A multipart type gets its boundary parameter when the body is written.
      c.contentType = other.form == BodyForm::kMultipart ? std::string(other.essence)
                                                          : std::string(common::trimSpace(type));
      return c;
    }
  }
  // XML text, then bytes: the first such type offered.
  for (const auto& [type, media] : body.Content) {
    if (!isXMLType(essence(type)) || !sendable(type)) continue;
    c.media = &media;
    c.form = BodyForm::kWholeXML;
    c.contentType = std::string(common::trimSpace(type));
    return c;
  }
  for (const auto& [type, media] : body.Content) {
    if (!isBinaryMedia(type, media) || !sendable(type)) continue;
    // Only the first binary type sets the media and content type, but the loop runs on to collect
    // the others, so offered starts with contentType.
    if (c.media == nullptr) {
      c.media = &media;
      c.form = BodyForm::kWholeBinary;
      c.contentType = std::string(common::trimSpace(type));
    }
    c.offered.emplace_back(common::trimSpace(type));
  }
  if (c.media != nullptr) return c;
  // Any other text (text/csv, text/markdown, text/html …): one string, sent as it
  // stands. text/json stays out: its schema describes a value, not a text.
  for (const auto& [type, media] : body.Content) {
    const std::string e = essence(type);
    if (e.compare(0, 5, "text/") != 0 || common::namesJSON(e) || !sendable(type)) continue;
    c.media = &media;
    c.form = BodyForm::kWholeText;
    c.contentType = std::string(common::trimSpace(type));
    return c;
  }
  // Nothing matched: media is null and form is kNone, which requestBodyOf reports as unsendable
  // types.
  return c;
}

bool isXMLType(std::string_view e) {
  constexpr std::string_view kSuffix = "+xml";
  // Expects an essence, already in lower case. The slash test keeps out a malformed name such as
  // "foo+xml".
  return e == "application/xml" || e == "text/xml" ||
         (e.size() > kSuffix.size() && e.substr(e.size() - kSuffix.size()) == kSuffix && e.find('/') != e.npos);
}

bool isBinaryMedia(std::string_view type, const mediaType& media) {
  const std::string e = essence(type);
  constexpr std::string_view kBinaryTypes[] = {"application/octet-stream", "application/pdf", "application/zip", "*/*",
                                               "application/*"};
  constexpr std::string_view kBinaryFamilies[] = {"image/", "audio/", "video/"};
  // These types and the families below are bytes whatever their schema says; an octet-stream
  // described as a plain string still counts.
  if (std::find(std::begin(kBinaryTypes), std::end(kBinaryTypes), e) != std::end(kBinaryTypes)) return true;
  for (std::string_view family : kBinaryFamilies) {
    if (e.compare(0, family.size(), family) == 0) return true;
  }
  // For other types a schema has the last word: "application/x-foo" with a plain string schema is
  // not binary, and without any schema it is.
  if (!media.Schema.empty()) return isBinary(media.Schema);
  // Without a schema, whatever is not text-like.
  constexpr std::string_view kTextLike[] = {"application/x-www-form-urlencoded", "application/javascript",
                                            "application/ecmascript", "application/json"};
  const bool textLike = e.compare(0, 5, "text/") == 0 || e.compare(0, 10, "multipart/") == 0 || isXMLType(e) ||
                        isStructuredJSON(e) ||
                        std::find(std::begin(kTextLike), std::end(kTextLike), e) != std::end(kTextLike);
  // A type without a slash is malformed and is not taken for bytes.
  return !textLike && e.find('/') != std::string::npos;
}

std::string wholeBodyName(const operation& op, const std::vector<declaredParam>& params) {
  // rawString gives "" for a missing or non-string member, so each step falls through to the next
  // name.
  std::string name = rawString(op.CodegenBodyName.str());
  if (name.empty()) name = rawString(op.BodyName.str());
  if (name.empty()) name = "body";
  for (const declaredParam& d : params) {
    if (d.record->Name == name) return "requestBody";
  }
  return name;
}

// Required holds raw JSON text, so an absent member, false and the string "true" all count as not
// required.
bool bodyRequired(const requestBody& body) { return body.Required == "true"; }

std::vector<common::PropertyEncoding> propertyEncodings(const mediaType& media) {
  std::vector<common::PropertyEncoding> out;
  // Missing, malformed or non-object encoding yields an empty list, and a member that is not an
  // object is skipped without affecting the others.
  if (media.Encoding.empty()) return out;
  auto parsed = common::parseJSON(media.Encoding);
  if (!parsed.ok() || !parsed.value().is_object()) return out;
  for (const auto& [name, e] : parsed.value().items()) {  // members in byte-wise order
    if (!e.is_object()) continue;
    common::PropertyEncoding pe;
    pe.name = name;
    auto style = e.find("style");
    if (style != e.end() && style->is_string()) pe.hasStyle = common::styleNamed(style->get<std::string>(), pe.style);
    // Set after the style is read, since the default depends on it; an explicit boolean below then
    // overrides it.
    pe.explode = common::defaultExplode(pe.style);
    auto explode = e.find("explode");
    if (explode != e.end() && explode->is_boolean()) {
      pe.explode = explode->get<bool>();
      pe.hasStyle = true;  // form unless a style says otherwise
    }
    auto type = e.find("contentType");
    // A content type with control characters is dropped and the rest of the entry is kept.
    if (type != e.end() && type->is_string() && sendable(type->get_ref<const std::string&>())) {
      pe.contentType = type->get<std::string>();
    }
    out.push_back(std::move(pe));
  }
  return out;
}

namespace {

// The members a closed body takes, and those a parameter of the same name hides.
void membersOf(const OperationRequest& r, common::BodyShape& shape) {
  shape.closed = r.flat.closed;
  for (const auto& [name, unused] : r.flat.properties) {
    // A parameter in any location hides the member. The name is captured by an init-capture
    // because C++17 lambdas cannot capture a structured binding directly.
    const bool param = std::any_of(r.params.begin(), r.params.end(),
                                   [&, &n = name](const declaredParam& d) { return d.record->Name == n; });
    if (param) shape.hidden.push_back(name);
    if (shape.closed) shape.members.push_back(name);
  }
}

// The body half of requestOf. The body's schema text outlives the flattening, which
// views into it; a schema that flattens is an object's, whatever its "type" says.
void requestBodyOf(const operation& op, const Definitions& definitions, flattenMemo& memo, OperationRequest& r) {
  common::BodyShape& shape = r.shape.body;
  // Without a declared body, the arguments that no parameter takes go as JSON.
  shape.form = BodyForm::kJSON;
  shape.contentType = "application/json";
  // Leaves r.body at kNone, with no media and no schema.
  if (!op.RequestBody) return;

  // The flattening of the last schema asked about is kept for the one chosen.
  auto body = std::make_unique<std::string>();
  // Points at the media type whose flattening r.flat holds now, or is null. The text sits behind a
  // unique_ptr because r.flat views into it: handing over the pointer leaves the characters in
  // place, whereas moving a short string itself would relocate them.
  const mediaType* flattened = nullptr;
  const bodyChoice choice = chooseBody(*op.RequestBody, [&](const mediaType& m) {
    flattened = nullptr;
    // Cleared before the text is replaced, as the old views point into it.
    r.flat = flatSchema{};
    *body = rewriteComponentRefs(m.Schema);
    if (flattenSchema(*body, definitions, 0, r.flat, memo)) {
      flattened = &m;
      return bodyKind::kObject;
    }
    return kindOfSchema(*body, definitions);
  });
  const mediaType* media = choice.media;
  r.bodyMedia = media;
  if (media == nullptr) {
    // Every offered type is listed, so the caller can tell which ones the document asked for.
    for (const auto& [type, unused] : op.RequestBody->Content) shape.unsendable.push_back(type);
    shape.required = bodyRequired(*op.RequestBody);
    r.flat = flatSchema{};  // its views went with body
    return;
  }
  shape.form = choice.form;
  shape.contentType = choice.contentType;
  if (common::isWholeBody(choice.form)) {
    shape.argument = wholeBodyName(op, r.params);
    r.body = bodyArguments::kWhole;
    r.bodyRequired = bodyRequired(*op.RequestBody);
    // The whole-body forms build a text of their own and let body go at the end. Plain text sets
    // no bodySchema, and addBody then shows a string.
    if (choice.form == BodyForm::kWholeJSON) {
      r.bodySchema = std::make_unique<const std::string>(rewriteComponentRefs(media->Schema));
    } else if (choice.form == BodyForm::kWholeXML) {
      r.bodySchema = std::make_unique<const std::string>(
          xmlArgumentSchema(xmlRootName(rewriteComponentRefs(media->Schema), definitions), choice.contentType));
    } else if (choice.form == BodyForm::kWholeBinary) {
      r.bodySchema = std::make_unique<const std::string>(binaryArgumentSchema(media->Schema));
      // Holds media types here, but property names for a multipart body below.
      shape.binary = choice.offered;
    }
  } else if (!media->Schema.empty()) {
    // True for forms, since chooseBody never asks about their schemas, and for JSON whose schema
    // did not flatten when asked.
    if (flattened != media) {
      r.flat = flatSchema{};
      *body = rewriteComponentRefs(media->Schema);
      if (flattenSchema(*body, definitions, 0, r.flat, memo)) flattened = media;
    }
    if (flattened == media) {
      r.body = bodyArguments::kFlattened;
      if (choice.form == BodyForm::kMultipart) {
        for (const auto& [name, schema] : r.flat.properties) {
          // addBody looks names up in this list by binary search, so the properties must come in
          // ascending order.
          if (isBinary(schema)) shape.binary.push_back(name);
        }
      }
      membersOf(r, shape);
    } else {
      r.body = bodyArguments::kAllOf;
    }
    // Moves only the pointer, so the views in r.flat stay valid for a flattened body.
    r.bodySchema = std::move(body);
  }
  if (r.body != bodyArguments::kFlattened) r.flat = flatSchema{};  // its views may be into body
  if (choice.form == BodyForm::kForm || choice.form == BodyForm::kMultipart) shape.encodings = propertyEncodings(*media);
}

}  // namespace

OperationRequest requestOf(const std::vector<parameter>& pathLevel, const operation& op,
                           const std::map<std::string, parameter>& componentParams, const Definitions& definitions,
                           flattenMemo& memo) {
  OperationRequest r;
  // The order counts: requestBodyOf reads r.params to avoid a clash with the whole-body argument's
  // name and to find hidden members.
  r.params = declaredParams(pathLevel, op, componentParams);
  r.shape.params = paramShapes(r.params);
  requestBodyOf(op, definitions, memo, r);
  return r;
}

}  // namespace specloader
