#include <gtest/gtest.h>

#include "common/json.h"

namespace common {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(PrettyJSON, Table) {
  const Case cases[] = {
      {"object with nesting",
       R"({"b":1,"a":[1,2.50,{"x":"y"}],"e":{},"f":[]})",
       "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.50,\n    {\n      \"x\": \"y\"\n    }\n  ],\n  \"e\": {},\n  \"f\": []\n}"},
      {"duplicate members kept", R"({"a":1,"a":2})", "{\n  \"a\": 1,\n  \"a\": 2\n}"},
      {"number text kept", "[1E+2, -0.0, 1.000, 12345678901234567890123]",
       "[\n  1E+2,\n  -0.0,\n  1.000,\n  12345678901234567890123\n]"},
      {"string text kept", R"(["\u00e9<\/", "a,b]{:\"", "é"])",
       "[\n  \"\\u00e9<\\/\",\n  \"a,b]{:\\\"\",\n  \"é\"\n]"},
      {"existing indentation replaced", "{\n\t\"a\" :\r\n [ 1 ,\n\n 2 ] }", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"nested empties", "[[[]],{\"a\":{}}]", "[\n  [\n    []\n  ],\n  {\n    \"a\": {}\n  }\n]"},
      {"empty containers with inner space", "{ } ", "{} "},
      {"leading space dropped, trailing kept", "  \n[1]\n\n ", "[\n  1\n]\n\n "},
      {"scalar", " 12 ", "12 "},
      {"string scalar", "\"x\"", "\"x\""},
      {"literals", "[true,false,null]", "[\n  true,\n  false,\n  null\n]"},
      {"invalid: missing value", R"({"a":})", R"({"a":})"},
      {"invalid: trailing garbage", " [1] x", " [1] x"},
      {"invalid: two values", "1 2", "1 2"},
      {"invalid: empty", "", ""},
      {"invalid: only space", "  \n", "  \n"},
      {"invalid: single quotes", "{'a':1}", "{'a':1}"},
      {"invalid: unterminated", "[\"abc", "[\"abc"},
      {"invalid: raw control in string", "[\"a\tb\"]", "[\"a\tb\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prettyJSON(c.in), c.want) << c.name;
    // The append form writes the same text after what the string holds.
    std::string out = "Schema:\n";
    appendPrettyJSON(out, c.in);
    EXPECT_EQ(out, "Schema:\n" + c.want) << c.name;
  }
}

// Strings are copied a block of bytes at a time: an escaped quote or backslash
// anywhere in a block must not end the string.
TEST(PrettyJSON, EscapesAtEveryPositionOfABlock) {
  for (const std::string escape : {R"(\")", R"(\\)", R"(\\\")", R"(\u0022)"}) {
    for (std::size_t before = 0; before <= 34; ++before) {
      const std::string text = "\"" + std::string(before, 'a') + escape + "b,]\"";
      EXPECT_EQ(prettyJSON("{\"k\":" + text + ",\"n\":[1]}"), "{\n  \"k\": " + text + ",\n  \"n\": [\n    1\n  ]\n}")
          << text;
    }
  }
}

TEST(CompactJSON, Table) {
  const Case cases[] = {
      {"white space removed", " { \"a\" : [ 1 , 2.0 ] ,\n\"b\":\t{ } } \n", R"({"a":[1,2.0],"b":{}})"},
      {"order, duplicates and text kept", R"({"z": 1E3, "a": "x y\u0041", "z": [ ]})", R"({"z":1E3,"a":"x y\u0041","z":[]})"},
      {"spaces inside strings kept", R"([" a , b "])", R"([" a , b "])"},
      {"scalar", "  true  ", "true"},
      {"invalid unchanged", " {\"a\" 1} ", " {\"a\" 1} "},
  };
  for (const auto& c : cases) EXPECT_EQ(compactJSON(c.in), c.want) << c.name;
}

TEST(PrettyJSON, DepthLimitOfTextFunctions) {
  // 10000 levels are valid text; one more is not and comes back unchanged.
  std::string deep;
  for (std::size_t i = 0; i < kMaxJSONTextDepth; ++i) deep += "[ ";
  for (std::size_t i = 0; i < kMaxJSONTextDepth; ++i) deep += "] ";
  EXPECT_EQ(compactJSON(deep), std::string(kMaxJSONTextDepth, '[') + std::string(kMaxJSONTextDepth, ']'));
  const std::string over = "[" + deep + "]";
  EXPECT_EQ(prettyJSON(over), over);
  EXPECT_EQ(compactJSON(over), over);

  // Indentation grows by two spaces per level.
  const std::string three = prettyJSON("[[[1]]]");
  EXPECT_EQ(three, "[\n  [\n    [\n      1\n    ]\n  ]\n]");
}

TEST(PrettyJSON, AgreesWithParsedValue) {
  const std::string doc = R"({"name":"pet","tags":["a","b"],"n":{"x":1.5e-7,"y":[{},[],[null]]}})";
  auto before = parseJSON(doc);
  auto after = parseJSON(prettyJSON(doc));
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(before.value(), after.value());
  EXPECT_EQ(compactJSON(prettyJSON(doc)), doc);
}

}  // namespace
}  // namespace common

namespace common {
namespace {

// The bounded form writes what fits and only measures the rest: the size it gives is
// always that of the whole pretty text, and what it wrote is that text when it fits,
// a part of it within the limit otherwise.
TEST(PrettyJSON, BoundedWritesWithinTheLimitAndMeasuresTheWhole) {
  const std::string nested = std::string(40, '[') + "1,2,3" + std::string(40, ']');
  const std::string inputs[] = {R"({"b":1,"a":[1,2.50,{"x":"y"}],"e":{},"f":[]})", nested, "  [1]\n ", "\"long string\"",
                                "not json", "[\"abc"};
  for (const std::string& in : inputs) {
    const std::string whole = prettyJSON(in);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, whole.size() / 2, whole.size() - 1,
                              whole.size(), whole.size() + 10}) {
      std::string out = "prefix:";
      const std::size_t size = appendPrettyJSON(out, in, limit);
      EXPECT_EQ(size, whole.size()) << in << " limit " << limit;
      const std::string written = out.substr(7);
      if (whole.size() <= limit) {
        EXPECT_EQ(written, whole) << in << " limit " << limit;
      } else {
        EXPECT_LE(written.size(), limit) << in << " limit " << limit;
        EXPECT_EQ(whole.compare(0, written.size(), written), 0) << in << " limit " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace common
