// buildRequest without sockets: one row per style and explode of the style table, per
// location, and the body forms' bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/request_shape.h"
#include "dispatcher/request.h"

namespace dispatcher {
namespace {

using common::BodyForm;
using common::Json;
using common::ParamIn;
using common::ParamStyle;

// The rows are fixed literals that must parse, so the result is unwrapped without a check.
Json args(const char* text) { return common::parseJSON(text).value(); }

// The shape has one parameter and no query or body form of its own; tests that need those set them
// on the returned copy.
common::RequestShape shapeWith(common::ParamShape p, std::string path = "/x") {
  common::RequestShape s;
  s.method = "GET";
  s.path = std::move(path);
  s.params.push_back(std::move(p));
  return s;
}

// Object members go out sorted by name, so {"k":1,"j":"v"} gives "j=v&k=1". Separators that a
// style adds are written bare, while the same character inside a value is escaped: [1,"b,c",null]
// gives "1,b%2Cc", with the null dropped. A space-delimited list joins with "%20" although a space
// inside an item becomes "+". Values nested too deep for a style are sent as JSON text, as in
// "o[in]=%5B1%2C2%5D".
TEST(BuildRequest, OneRowPerStyle) {
  const struct {
    const char* name;
    // A style that does not suit its location falls back to a fixed form whatever its explode flag
    // says: simple in a query acts as exploded form, and form in a path acts as unexploded simple,
    // giving "k,1".
    common::ParamShape param;
    const char* path;
    // Header values are not percent-encoded, so "b c" keeps its space. Cookie values are, because
    // a bare ";" would end the cookie pair; there a space becomes "%20", not "+".
    const char* args;
    const char* url;     // after the base URL
    const char* header;  // the one header line, "" when none
  } cases[] = {
      // Query: arrays, objects and scalars by style and explode.
      {"form explode array", {"a", ParamIn::kQuery, ParamStyle::kForm, true}, "/x", R"({"a":[1,"b c"]})",
       "/x?a=1&a=b+c", ""},
      {"form explode object", {"o", ParamIn::kQuery, ParamStyle::kForm, true}, "/x", R"({"o":{"k":1,"j":"v"}})",
       "/x?j=v&k=1", ""},
      {"form array", {"a", ParamIn::kQuery, ParamStyle::kForm, false}, "/x", R"({"a":[1,"b,c",null]})",
       "/x?a=1,b%2Cc", ""},
      {"form object", {"o", ParamIn::kQuery, ParamStyle::kForm, false}, "/x", R"({"o":{"k":1,"j":"v"}})",
       "/x?o=j,v,k,1", ""},
      {"form empty array sends nothing", {"a", ParamIn::kQuery, ParamStyle::kForm, false}, "/x", R"({"a":[]})", "/x",
       ""},
      {"spaceDelimited", {"a", ParamIn::kQuery, ParamStyle::kSpaceDelimited, false}, "/x", R"({"a":["p q","r"]})",
       "/x?a=p+q%20r", ""},
      {"spaceDelimited exploded is form", {"a", ParamIn::kQuery, ParamStyle::kSpaceDelimited, true}, "/x",
       R"({"a":[1,2]})", "/x?a=1&a=2", ""},
      {"pipeDelimited", {"a", ParamIn::kQuery, ParamStyle::kPipeDelimited, false}, "/x", R"({"a":["|",2]})",
       "/x?a=%7C|2", ""},
      {"pipeDelimited exploded is form", {"a", ParamIn::kQuery, ParamStyle::kPipeDelimited, true}, "/x",
       R"({"a":[1,2]})", "/x?a=1&a=2", ""},
      {"deepObject", {"o", ParamIn::kQuery, ParamStyle::kDeepObject, true}, "/x",
       R"({"o":{"gte":5,"in":[1,2],"x y":"z"}})", "/x?o[gte]=5&o[in]=%5B1%2C2%5D&o[x+y]=z", ""},
      {"deepObject array indexed", {"o", ParamIn::kQuery, ParamStyle::kDeepObject, true}, "/x", R"({"o":["a","b"]})",
       "/x?o[0]=a&o[1]=b", ""},
      {"deepObject unexploded as exploded", {"o", ParamIn::kQuery, ParamStyle::kDeepObject, false}, "/x",
       R"({"o":{"k":1}})", "/x?o[k]=1", ""},
      {"text style in a query is form", {"a", ParamIn::kQuery, ParamStyle::kSimple, false}, "/x", R"({"a":[1,2]})",
       "/x?a=1&a=2", ""},
      // Path.
      {"simple array", {"p", ParamIn::kPath, ParamStyle::kSimple, false}, "/x/{p}", R"({"p":["a/b",1]})",
       "/x/a%2Fb,1", ""},
      {"simple object", {"p", ParamIn::kPath, ParamStyle::kSimple, false}, "/x/{p}", R"({"p":{"R":100,"G":200}})",
       "/x/G,200,R,100", ""},
      {"simple exploded object", {"p", ParamIn::kPath, ParamStyle::kSimple, true}, "/x/{p}",
       R"({"p":{"R":100,"G":200}})", "/x/G=200,R=100", ""},
      {"label", {"p", ParamIn::kPath, ParamStyle::kLabel, false}, "/x/{p}", R"({"p":["a","b"]})", "/x/.a,b", ""},
      {"label exploded", {"p", ParamIn::kPath, ParamStyle::kLabel, true}, "/x/{p}", R"({"p":{"k":"v","j":1}})",
       "/x/.j=1.k=v", ""},
      {"label scalar", {"p", ParamIn::kPath, ParamStyle::kLabel, false}, "/x/{p}", R"({"p":5})", "/x/.5", ""},
      {"matrix", {"p", ParamIn::kPath, ParamStyle::kMatrix, false}, "/x/{p}", R"({"p":["a","b"]})", "/x/;p=a,b", ""},
      {"matrix exploded", {"p", ParamIn::kPath, ParamStyle::kMatrix, true}, "/x/{p}", R"({"p":["a","b"]})",
       "/x/;p=a;p=b", ""},
      {"matrix exploded object", {"p", ParamIn::kPath, ParamStyle::kMatrix, true}, "/x/{p}", R"({"p":{"k":1}})",
       "/x/;k=1", ""},
      {"matrix scalar", {"p", ParamIn::kPath, ParamStyle::kMatrix, false}, "/x/{p}", R"({"p":"v w"})", "/x/;p=v%20w",
       ""},
      {"pair style in a path is simple", {"p", ParamIn::kPath, ParamStyle::kForm, true}, "/x/{p}",
       R"({"p":{"k":1}})", "/x/k,1", ""},
      // Headers and cookies.
      {"header array", {"X-A", ParamIn::kHeader, ParamStyle::kSimple, false}, "/x", R"({"X-A":[1,"b c"]})", "/x",
       "X-A: 1,b c"},
      {"header exploded object", {"X-A", ParamIn::kHeader, ParamStyle::kSimple, true}, "/x",
       R"({"X-A":{"k":[1],"j":"é"}})", "/x", "X-A: j=é,k=[1]"},
      {"header null sends nothing", {"X-A", ParamIn::kHeader, ParamStyle::kSimple, false}, "/x", R"({"X-A":null})",
       "/x", ""},
      {"cookie", {"c", ParamIn::kCookie, ParamStyle::kForm, true}, "/x", R"({"c":["a b",";"]})", "/x",
       "Cookie: c=a%20b,%3B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    auto r = buildRequest(shapeWith(c.param, c.path), args(c.args), "http://h", body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().url, std::string("http://h") + c.url);
    // Testing the first character turns "" into an empty list, so those rows also prove that no
    // header was added.
    const std::vector<std::string> want = *c.header ? std::vector<std::string>{c.header} : std::vector<std::string>{};
    EXPECT_EQ(r.value().headers, want);
    // No body means a null pointer, which differs from a pointer to an empty string.
    EXPECT_EQ(r.value().body, nullptr);
  }
}

// The argument q belongs to the query parameter, so kJSON and kForm build the body from what is
// left. The whole forms take only the argument named by the shape and ignore others such as x. In
// form bodies nested members become bracketed names, "m[a][b][0][c]=1", a list of scalars repeats
// its plain name, and null is left out. Text is sent without JSON quotes, a number as its digits,
// and Base64 is accepted without padding.
TEST(BuildRequest, BodyForms) {
  const struct {
    const char* name;
    BodyForm form;
    const char* contentType;
    const char* args;
    const char* body;  // nullptr: no body
  } cases[] = {
      {"JSON object of the leftovers", BodyForm::kJSON, "application/json", R"({"q":1,"b":[1],"a":"x"})",
       R"({"a":"x","b":[1]})"},
      {"JSON without leftovers", BodyForm::kJSON, "application/json", R"({"q":1})", nullptr},
      {"form", BodyForm::kForm, "application/x-www-form-urlencoded",
       R"({"q":1,"m":{"a":{"b":[{"c":1}]}},"t":["x","y"],"n":null})", "m[a][b][0][c]=1&t=x&t=y"},
      {"whole JSON", BodyForm::kWholeJSON, "application/json-patch+json", R"({"q":1,"body":[{"op":"add"}],"x":2})",
       R"([{"op":"add"}])"},
      {"whole JSON absent", BodyForm::kWholeJSON, "application/json", R"({"q":1})", nullptr},
      {"whole text", BodyForm::kWholeText, "text/plain", R"({"q":1,"body":"a\nb"})", "a\nb"},
      {"whole text of a number", BodyForm::kWholeText, "text/plain", R"({"q":1,"body":1.5})", "1.5"},
      {"whole XML", BodyForm::kWholeXML, "application/xml", R"({"q":1,"body":"<a>&amp;</a>","x":2})",
       "<a>&amp;</a>"},
      {"whole bytes from Base64", BodyForm::kWholeBinary, "application/pdf", R"({"q":1,"body":{"base64":"JVBERg"}})",
       "%PDF"},
      {"whole bytes absent", BodyForm::kWholeBinary, "application/pdf", R"({"q":1})", nullptr},
      {"no body form", BodyForm::kNone, "", R"({"q":1,"a":1})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::RequestShape s = shapeWith({"q", ParamIn::kQuery, ParamStyle::kForm, true});
    s.method = "POST";
    s.body.form = c.form;
    s.body.contentType = c.contentType;
    // The name is set in every row, but it matters only to the whole forms. When the arguments
    // lack it, as in the two absent rows, there is no body and no error.
    s.body.argument = "body";
    std::string body;
    auto r = buildRequest(s, args(c.args), "http://h", body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The URL is the same in every row: arguments that no parameter claims do not spill into the
    // query, not even with kNone.
    EXPECT_EQ(r.value().url, "http://h/x?q=1");
    // Rows without a body stop here, since the checks below need one to compare.
    if (c.body == nullptr) {
      EXPECT_EQ(r.value().body, nullptr);
      continue;
    }
    // The request does not own its bytes: it points at the string the caller passed in, so that
    // string must outlive the request and stay unchanged while it is in use.
    ASSERT_EQ(r.value().body, &body);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(r.value().contentType, c.contentType);
  }
}

TEST(BuildRequest, PathKeyQueryAndRefusals) {
  common::RequestShape s = shapeWith({"q", ParamIn::kQuery, ParamStyle::kForm, true}, "/search");
  // This is the fixed query that came with the path key. It is written as it stands, ahead of the
  // pairs made from arguments.
  s.query = "type=user";
  std::string body;
  auto r = buildRequest(s, args(R"({"q":"a"})"), "http://h", body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().url, "http://h/search?type=user&q=a");
  // Without a query credential there is no place to insert one, and npos says so.
  EXPECT_EQ(r.value().querySecretAt, std::string::npos);

  // The base URL's own query goes first, then the path key's, then the sorted pairs; a
  // query credential takes its sorted place (its value joins on the wire) in place of
  // an argument of its name, even one a style spreads over several pairs.
  common::RequestShape two = s;
  // On its own this exploded parameter would turn ["x","y"] into "key=x&key=y". The credential of
  // the same name must suppress both pairs, not just the first.
  two.params.push_back({"key", ParamIn::kQuery, ParamStyle::kForm, true});
  // The last two arguments are the base URL's own query and the credential's name. Only the name
  // is passed, so the URL built here cannot hold the secret value.
  r = buildRequest(two, args(R"({"q":"a","key":["x","y"]})"), "http://h", body, "tenant=7", "key");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().url, "http://h/search?tenant=7&type=user&key=&q=a");
  // The offset points just behind "key=", here 39, where the value has to be inserted. It is not
  // the end of the URL, because "&q=a" follows.
  EXPECT_EQ(r.value().url.substr(0, r.value().querySecretAt), "http://h/search?tenant=7&type=user&key=");
  // The credential is added although the shape declares no parameter of that name, and its name is
  // escaped as a query component, giving "api+key". The parameter q has no argument and simply
  // sends nothing.
  r = buildRequest(shapeWith({"q", ParamIn::kQuery, ParamStyle::kForm, true}, "/a"), args("{}"), "http://h", body,
                   "tenant=7", "api key");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().url, "http://h/a?tenant=7&api+key=");

  std::string path, query;
  // The fragment is cut off before the query is looked for, so the "?y" behind "#" does not count
  // as one.
  common::splitPathKey("/files/{id}?x=1#frag?y", path, query);
  EXPECT_EQ(path, "/files/{id}");
  EXPECT_EQ(query, "x=1");
  // Both outputs are reused from the call above, so this also checks that a key without a query
  // clears the old "x=1".
  common::splitPathKey("/#Action=Describe", path, query);
  EXPECT_EQ(path, "/");
  EXPECT_EQ(query, "");

  // A path parameter cannot be left out as a query parameter can, because its placeholder would
  // stay in the URL. The build therefore fails and names the parameter.
  auto missing = buildRequest(shapeWith({"p", ParamIn::kPath, ParamStyle::kSimple, false}, "/{p}"), args("{}"),
                              "http://h", body);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing required path parameter \"p\"");
  // Inside the raw string, \r and \n are JSON escapes that args turns into real control bytes.
  // Sent as they are, they would end the header line and let the rest of the value pass as a new
  // one, so the build is refused.
  auto split = buildRequest(shapeWith({"X-A", ParamIn::kHeader, ParamStyle::kSimple, false}),
                            args(R"({"X-A":"a\r\nb"})"), "http://h", body);
  ASSERT_FALSE(split.ok());
  // The message names the header but does not repeat its value.
  EXPECT_EQ(split.error().message(), "build request: header \"X-A\" holds CR, LF or NUL");
}

}  // namespace
}  // namespace dispatcher
