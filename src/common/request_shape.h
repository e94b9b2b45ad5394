// How one operation's arguments become an HTTP request: where each parameter goes and
// in which style, and which form its body takes. The spec loader fills these records
// once, when the document is read; the dispatcher writes requests from them and the
// facade describes them. Plain values, never changed once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

enum class ParamIn : std::uint8_t { kPath, kQuery, kHeader, kCookie };

// The serialization styles of OpenAPI parameters. kSimple, kLabel and kMatrix write
// one text (a path segment, a header value); the others write name=value pairs.
enum class ParamStyle : std::uint8_t { kForm, kSimple, kLabel, kMatrix, kSpaceDelimited, kPipeDelimited, kDeepObject };

// The style a location takes when the document names none, and whether it explodes.
ParamStyle defaultStyle(ParamIn in);
inline bool defaultExplode(ParamStyle style) { return style == ParamStyle::kForm; }

// The style named by a document's "style" text; false for a name OpenAPI does not
// define (the location's default then applies).
bool styleNamed(std::string_view name, ParamStyle& out);

struct ParamShape {
  std::string name;
  ParamIn in = ParamIn::kQuery;
  ParamStyle style = ParamStyle::kForm;
  bool explode = true;
};

// The form a request body is written in, chosen once from the media types offered.
enum class BodyForm : std::uint8_t {
  kNone,         // no body is sent; leftover arguments are dropped
  kJSON,         // the leftover arguments as one JSON object
  kForm,         // application/x-www-form-urlencoded pairs of the leftover arguments
  kMultipart,    // multipart/form-data, one part per leftover argument
  kWholeJSON,    // one argument holds the whole body, written as JSON
  kWholeText,    // one argument holds the whole body, written as text
  kWholeXML,     // one argument holds the whole body, XML text sent as it stands
  kWholeBinary,  // one argument holds the whole body: bytes (text, Base64, a data: URL, a file)
};

// Whether one argument holds the whole body.
constexpr bool isWholeBody(BodyForm form) {
  return form == BodyForm::kWholeJSON || form == BodyForm::kWholeText || form == BodyForm::kWholeXML ||
         form == BodyForm::kWholeBinary;
}

// How one property of a form or multipart body is written, from the media type's
// "encoding" member.
struct PropertyEncoding {
  std::string name;
  bool hasStyle = false;  // false: the body form's own rule
  ParamStyle style = ParamStyle::kForm;
  bool explode = true;
  std::string contentType;  // multipart: the part's Content-Type; empty: the default
};

struct BodyShape {
  BodyForm form = BodyForm::kNone;
  // The document requires the body. Kept beside form, in its padding: a larger shape
  // changes how the records freed around the shapes made at load return to the system.
  bool required = false;
  // kJSON, kForm, kMultipart: the body's schema says "additionalProperties": false,
  // so it takes only the members listed in members.
  bool closed = false;
  std::string contentType;  // the Content-Type sent with the body
  std::string argument;     // the whole-body forms: the argument holding the body
  std::vector<PropertyEncoding> encodings;  // by name, byte-wise ascending
  // multipart: properties of format binary, ascending. kWholeBinary: the binary media
  // types offered, as written, contentType (the first) among them; a type given with
  // the bytes is sent when it is one of these or a wildcard among them covers it.
  std::vector<std::string> binary;
  // When the operation declares a body that cannot be sent: its media types.
  std::vector<std::string> unsendable;
  std::vector<std::string> members;  // closed: the members the body takes, ascending
  // Body members a parameter of the same name hides: the argument of that name goes
  // to the parameter, and the member cannot be sent. Ascending.
  std::vector<std::string> hidden;
};

struct RequestShape {
  // From a document "GET", "POST", "PUT", "PATCH" or "DELETE"; shapes made by hand may
  // name any token (HEAD, OPTIONS, …), sent as it is. common::methodBody says which
  // carry a body.
  std::string method;
  std::string path;    // the path template, up to "?" or "#"
  std::string query;   // the fixed query the path key carries after "?", without it
  // Parameters that become request parts, in declaration order; the spec loader keeps
  // one per name and location (the last declaration's style stands) and leaves out
  // header and cookie parameters named like a path or query parameter.
  std::vector<ParamShape> params;
  BodyShape body;
};

// Splits a path key into its path and the fixed query after "?"; a fragment after
// "#" never leaves the process.
void splitPathKey(std::string_view key, std::string& path, std::string& query);

}  // namespace common
