// Media types as HTTP writes them ("text/plain; charset=ISO-8859-1"): taken apart once,
// and which of them are text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// A Content-Type taken apart: the media type lower-cased without its parameters
// ("image/png"; empty when there is none or it has no "/") and the charset parameter
// as written, unquoted.
struct MediaType {
  std::string essence;
  std::string charset;
};
MediaType parseMediaType(std::string_view contentType);

// One parameter of a header value ("; name=value"), the name lower-cased and the
// value unquoted.
struct HeaderParam {
  std::string name;
  std::string value;
};
// Reads the parameter at s[i] (just after a ';'), moving i to the next ';' or the end.
HeaderParam readHeaderParam(std::string_view s, std::size_t& i);

// Whether the text names JSON: it contains "json" in any case.
bool namesJSON(std::string_view contentType);

// Whether bodies of this media type (an essence, in any case) are text: text/*, JSON
// (any type naming json), XML (xml and +xml), YAML, form pairs, JavaScript. The one
// rule for answers as they arrive and for the answer types a document declares.
bool isTextual(std::string_view essence);

}  // namespace common
