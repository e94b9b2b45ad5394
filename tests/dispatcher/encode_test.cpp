// URL component encoding, content-type detection and the shaping of responses into
// tool results.
#include <gtest/gtest.h>

#include "dispatcher/dispatcher.h"
#include "dispatcher/internal.h"

namespace dispatcher {
namespace {

// Escaping works byte by byte. Letters, digits and "-._~$&+:=@" pass unchanged, and every other
// byte in these rows becomes "%" plus two upper-case hex digits. The slash is among the escaped,
// so "a b/c" stays one segment as "a%20b%2Fc". A segment of ".." comes back as it is, neither
// escaped nor refused.
TEST(EscapePathSegment, KeepsSegmentSafeBytesAndEscapesTheRest) {
  struct Case {
    // The row holding a NUL gives its length, 6, because building a string from a plain literal
    // would stop at the NUL and test only "a".
    std::string in, want;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"%;,?#[]{}\"'\\|^`<>!*()", "%25%3B%2C%3F%23%5B%5D%7B%7D%22%27%5C%7C%5E%60%3C%3E%21%2A%28%29"},
      {"<nil>", "%3Cnil%3E"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},  // é€ byte by byte, upper-case hex
      {std::string("a\0b\n\x7F\xFF", 6), "a%00b%0A%7F%FF"},
      {"", ""},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

// A query component keeps fewer bytes than a path segment: "$&+:=@" are escaped here too, since
// "&" and "=" would split the pair. Because a space is written as "+", a literal "+" must become
// "%2B" or it would be read back as a space.
TEST(EscapeQueryComponent, SpaceIsPlusAndOnlyUnreservedStay) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a b&c", "a+b%26c"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"$&+:=@/?%#", "%24%26%2B%3A%3D%40%2F%3F%25%23"},
      {"[x y]", "%5Bx+y%5D"},
      {"\xC3\xA9", "%C3%A9"},
      {"+", "%2B"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeQueryComponent(c.in), c.want) << c.in;
}

// The rule is a search for "json" anywhere in the text, ignoring case, not a parse of the media
// type. That is why suffixes such as "+json" and trailing parameters need no handling of their
// own.
TEST(IsJSON, AnyContentTypeContainingJsonInAnyCase) {
  EXPECT_TRUE(isJSON("application/json"));
  EXPECT_TRUE(isJSON("application/problem+json"));
  EXPECT_TRUE(isJSON("text/json; charset=utf-8"));
  EXPECT_TRUE(isJSON("Application/JSON"));
  EXPECT_TRUE(isJSON("application/vnd.api+jSoN"));
  EXPECT_FALSE(isJSON("text/plain"));
  EXPECT_FALSE(isJSON(""));
  EXPECT_FALSE(isJSON("jso"));
  EXPECT_FALSE(isJSON("application/js-on"));
}

// The blank check comes before the content type counts: a body of white space gives "OK (status)"
// even when it is declared JSON. Otherwise a JSON type with a body that parses is indented by two
// spaces, and empty containers stay on one line. For "  [1]\n" the leading spaces go but the final
// newline stays. Everything else is passed on byte for byte.
TEST(SuccessResult, EmptyBodyJSONAndRaw) {
  struct Case {
    std::string status, type, body, want;
  } cases[] = {
      {"204 No Content", "", "", "OK (204 No Content)"},
      {"200 OK", "application/json", " \n\t\r ", "OK (200 OK)"},
      {"200 OK", "text/plain", "\xE2\x80\x83", "OK (200 OK)"},  // em space is white space too
      {"200 OK", "application/json", R"({"a":1,"b":[true,{}],"c":[]})",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {}\n  ],\n  \"c\": []\n}"},
      {"200 OK", "application/json", "  [1]\n", "[\n  1\n]\n"},
      {"200 OK", "text/plain", R"({"a":1})", R"({"a":1})"},
      {"200 OK", "application/json", "not json", "not json"},
      {"200 OK", "", " raw \n", " raw \n"},
  };
  for (const auto& c : cases) {
    auto r = successResult(c.status, c.type, c.body);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.want) << c.body;
  }
}

// The short form needs the whole body to be one JSON object whose code is a non-empty string.
// Member names ignore case, and unknown members are skipped. A missing message counts as empty,
// which leaves the trailing space in "[X] ", while an empty or null suggestion drops the dash as
// well. The fallback keeps the body unaltered after the dash, even when it is empty.
TEST(APIErrorResult, DecodesTheErrorBodyOrFallsBack) {
  const std::string dash = " \u2014 ";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"code":"NOT_FOUND","message":"no such item","suggestion":"list items first"})",
       "[NOT_FOUND] no such item" + dash + "list items first"},
      {R"({"code":"NOT_FOUND","message":"no such item"})", "[NOT_FOUND] no such item"},
      {R"({"Code":"X","MESSAGE":"m","Suggestion":"s","extra":[1,2]})", "[X] m" + dash + "s"},
      {R"({"code":"X","suggestion":null})", "[X] "},
      {R"({"code":"X","message":"m","suggestion":""})", "[X] m"},
      // Fallbacks: numeric code, non-string message, empty or null code, not an
      // object, not JSON, trailing text, empty body.
      {R"({"code":404,"message":"m"})", "api error: 404 Not Found" + dash + R"({"code":404,"message":"m"})"},
      {R"({"code":"X","message":5})", "api error: 404 Not Found" + dash + R"({"code":"X","message":5})"},
      {R"({"code":"X","suggestion":{}})", "api error: 404 Not Found" + dash + R"({"code":"X","suggestion":{}})"},
      {R"({"code":"","message":"m"})", "api error: 404 Not Found" + dash + R"({"code":"","message":"m"})"},
      {R"({"code":null,"message":"m"})", "api error: 404 Not Found" + dash + R"({"code":null,"message":"m"})"},
      {R"(["code"])", "api error: 404 Not Found" + dash + R"(["code"])"},
      {"null", "api error: 404 Not Found" + dash + "null"},
      {"<html>oops</html>\n", "api error: 404 Not Found" + dash + "<html>oops</html>\n"},
      {R"({"code":"X"} x)", "api error: 404 Not Found" + dash + R"({"code":"X"} x)"},
      {"", "api error: 404 Not Found" + dash},
  };
  for (const auto& c : cases) {
    auto r = apiErrorResult("404 Not Found", c.body);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.want) << c.body;
  }
}

TEST(APIErrorResult, DeeplyNestedBodyDoesNotOverflow) {
  // The body is balanced JSON with a usable code, but 200000 levels would cost a recursive parser
  // or destructor one stack frame each. The expected text is the fallback, so nesting this deep
  // counts as a body that cannot be decoded.
  std::string body = "{\"code\":\"X\",\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto r = apiErrorResult("400 Bad Request", body);
  EXPECT_TRUE(r.isError);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // ignores the 400000 brackets.
  EXPECT_EQ(r.text.rfind("api error: 400 Bad Request \u2014 {", 0), 0u);
}

// A code without a standard phrase gives an empty string, not a placeholder text.
TEST(StandardReason, KnownAndUnknownCodes) {
  EXPECT_EQ(standardReason(200), "OK");
  EXPECT_EQ(standardReason(204), "No Content");
  EXPECT_EQ(standardReason(418), "I'm a teapot");
  EXPECT_EQ(standardReason(599), "");
}

}  // namespace
}  // namespace dispatcher
