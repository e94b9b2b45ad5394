// Content-Type values taken apart, and which media types are text.
#include "common/media_type.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// Parameters are split at semicolons outside quotes, so foo="a;b" does not hide the charset after
// it. The charset keeps its letter case, and a value without a slash yields an empty essence.
TEST(ParseMediaType, EssenceLowerCasedAndCharsetUnquoted) {
  struct Case {
    std::string in, essence, charset;
  } cases[] = {
      {"Text/Plain; Charset=\"ISO-8859-1\"", "text/plain", "ISO-8859-1"},
      {"application/json;charset=utf-8;q=1", "application/json", "utf-8"},
      {"text/html; foo=\"a;b\"; charset=Shift_JIS", "text/html", "Shift_JIS"},
      {"  image/png  ", "image/png", ""},
      {"text/plain; charset", "text/plain", ""},
      {"nonsense", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const MediaType t = parseMediaType(c.in);
    EXPECT_EQ(t.essence, c.essence) << c.in;
    EXPECT_EQ(t.charset, c.charset) << c.in;
  }
}

// Structured suffixes count as well as whole names: application/problem+json and image/svg+xml are
// textual.
TEST(IsTextual, TextJSONXMLYAMLFormsAndScriptsOnly) {
  for (const char* t : {"text/plain", "text/csv", "application/json", "application/problem+json", "application/x-ndjson",
                        "application/xml", "image/svg+xml", "application/atom+xml", "application/yaml",
                        "application/x-www-form-urlencoded", "application/javascript", "application/ecmascript"}) {
    EXPECT_TRUE(isTextual(t)) << t;
  }
  // Containing "xml" is not enough: the spreadsheet type and application/xml-dtdx both do, yet
  // neither is exactly xml or ends in +xml. A bare "xml" has no type before it.
  for (const char* t : {"application/octet-stream", "application/pdf", "image/png", "audio/mpeg", "application/zip",
                        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/xml-dtdx",
                        "multipart/form-data", "", "xml"}) {
    EXPECT_FALSE(isTextual(t)) << t;
  }
}

}  // namespace
}  // namespace common
