/*
 * Exercises parseJSON, checking both the value it builds and the error it returns, and holds
 * isValidJSON, encodeJSON, prettyJSON and compactJSON to the same grammar where they meet. Literal
 * text goes in, and the Result is inspected for its value, its message or a round trip back to
 * text. Parsing and plain validation have separate depth limits, kMaxJSONDepth and
 * kMaxJSONTextDepth, and both are probed at the limit and one past it. The tests share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/json.h"

namespace common {
namespace {

// Yields depth opening brackets followed by as many closing ones, so nestedArrays(2) is "[[]]".
// The innermost array is empty, which makes the nesting level exactly depth.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The type of a number follows its text: a minus sign gives a signed integer, no sign an unsigned
// one, and a fraction, an exponent or a size beyond 64 bits gives a double.
TEST(ParseJSON, ValuesAndTypes) {
  auto r = parseJSON(R"( {"s":"x","i":-5,"u":7,"big":18446744073709551615,"huge":18446744073709551616,
                        "f":2.5,"e":1E2,"neg0":-0.0,"negint0":-0,"negint00":-0e0,"tiny":1e-400,"t":true,"n":null,"a":[],"o":{}} )");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Json& v = r.value();
  EXPECT_EQ(v["s"], "x");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<std::int64_t>(), -5);
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v["huge"].is_number_float());
  // One past the largest unsigned value is 2^64, a power of two that a double holds exactly, so
  // plain equality works without a tolerance.
  EXPECT_EQ(v["huge"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 100.0);
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(v["neg0"].get<double>()));
  // -0 written without a fraction keeps its sign too, so it encodes back as -0.
  EXPECT_TRUE(v["negint0"].is_number_float());
  EXPECT_TRUE(std::signbit(v["negint0"].get<double>()));
  EXPECT_TRUE(std::signbit(v["negint00"].get<double>()));
  EXPECT_EQ(encodeJSON(v["negint0"]).value(), "-0");
  // 1e-400 lies below the smallest positive double and rounds to zero. Underflow is accepted,
  // while overflow such as 1e400 is an error by default.
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_EQ(v["t"], true);
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_TRUE(v["a"].is_array());
  EXPECT_TRUE(v["o"].is_object());
}

TEST(ParseJSON, StringDecoding) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\xc3\xa9\xc3\x89"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},            // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},              // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},    // high surrogate then a non-surrogate escape
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},          // invalid UTF-8, one U+FFFD per byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe6\x97\xa5\"", "\xe6\x97\xa5"},
  };
  for (const auto& c : cases) {
    auto r = parseJSON(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r.value().get<std::string>(), c.want) << c.in;
  }
}

// The later value replaces the earlier one outright, even when the kind changes; b ends as 3 with
// nothing left of its object.
TEST(ParseJSON, DuplicateMemberKeepsLastValue) {
  auto r = parseJSON(R"({"a":1,"b":{"c":1},"a":{"x":[2]},"b":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(encodeJSON(r.value()).value(), R"({"a":{"x":[2]},"b":3})");
}

// Text that stops too early and text with a wrong byte give different messages: "tru" merely ends,
// while "trUe" names the U. In "01" the 0 is already a complete number, so the 1 is reported as
// trailing data.
TEST(ParseJSON, InvalidInputIsAnErrorNotAnException) {
  struct Case {
    std::string in;
    std::string message;  // empty: any message
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1]x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul!", ""},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", ""},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"NaN", ""},
      {"\xef\xbb\xbf{}", ""},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    // Starts as a successful Result, so the failure asserted below can only come from the
    // assignment. Declaring it outside the macro also keeps it in scope for the later checks.
    Result<Json> r = Json();
    ASSERT_NO_THROW(r = parseJSON(c.in)) << c.in;
    ASSERT_FALSE(r.ok()) << c.in;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.in;
    }
    EXPECT_FALSE(isValidJSON(c.in)) << c.in;
  }
}

TEST(ParseJSON, NumberOutOfRangeIsAnError) {
  // Well-formed text, but no double holds it.
  EXPECT_TRUE(isValidJSON("[1e400]"));
  auto r = parseJSON("[1e400]");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("1e400"), std::string::npos);
  // The largest double is about 1.8e308, so 1e308 fits, while 1e309 overflows with either sign.
  EXPECT_FALSE(parseJSON("-1e309").ok());
  // A syntax error later in the text is the one reported.
  EXPECT_EQ(parseJSON("[1e400 x]").error().message(), "invalid character 'x' after array element");
  EXPECT_TRUE(parseJSON("1e308").ok());
}

// Kept as text, numbers no value type holds whole read back and write out as they
// were sent, in every text form; every other number is read as before.
TEST(ParseJSON, NumbersKeptAsText) {
  struct Case {
    const char* in;
    bool text;  // held as its text
  };
  const Case cases[] = {
      {"123456789012345678901234567890", true}, {"-98765432109876543210", true}, {"18446744073709551616", true},
      {"1e400", true}, {"-2.5E+999", true}, {"18446744073709551615", false}, {"-9223372036854775808", false},
      {"-0", false}, {"1.5", false}, {"1e-400", false}, {"1e308", false},
  };
  for (const auto& c : cases) {
    // The number sits inside an array so that it is also tested as an element. The depth is passed
    // at its usual bound only to reach the third argument.
    auto r = parseJSON(std::string("[") + c.in + "]", kMaxJSONDepth, Numbers::kKeepText);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    const Json& v = r.value()[0];
    EXPECT_EQ(isNumberText(v), c.text) << c.in;
    if (!c.text) {
      // Numbers that fit must equal what the default mode reads, including 1e-400, which becomes
      // zero in both modes.
      EXPECT_EQ(v, parseJSON(c.in).value()) << c.in;
      continue;
    }
    EXPECT_EQ(numberTextOf(v), c.in);
    EXPECT_EQ(encodeJSON(r.value()).value(), std::string("[") + c.in + "]");
    EXPECT_EQ(textForm(v), c.in);
    EXPECT_EQ(requestTextForm(v), c.in);
    Json copy = r.value();
    // argumentNumbers works in place, hence the copy. A number kept as text must come through it
    // unchanged.
    argumentNumbers(copy);
    EXPECT_EQ(copy, r.value()) << c.in;
  }
  // A JSON string that looks like a number is not number text, and asking an ordinary number for
  // its text gives an empty string.
  EXPECT_FALSE(isNumberText(Json("1")));
  EXPECT_EQ(numberTextOf(Json(1)), "");
}

TEST(ParseJSON, DepthBound) {
  EXPECT_TRUE(parseJSON(nestedArrays(kMaxJSONDepth)).ok());
  auto over = parseJSON(nestedArrays(kMaxJSONDepth + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "exceeded max depth");

  // Objects count the same as arrays.
  std::string objs;
  // The loop includes its upper limit, so it opens kMaxJSONDepth + 1 objects, one too many. The
  // scalar 1 inside adds no level.
  for (std::size_t i = 0; i <= kMaxJSONDepth; ++i) objs += "{\"a\":";
  objs += "1" + std::string(kMaxJSONDepth + 1, '}');
  EXPECT_FALSE(parseJSON(objs).ok());

  // An explicit bound of 10000 admits exactly 10000 levels.
  auto at = parseJSON(nestedArrays(10000), 10000);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(encodeJSON(at.value()).value(), nestedArrays(10000));
  EXPECT_FALSE(parseJSON(nestedArrays(10001), 10000).ok());
}

TEST(ParseJSON, MillionDeepInputIsRejectedWithoutCrashing) {
  const std::string open(1000000, '[');
  const std::string deep = nestedArrays(1000000);
  EXPECT_FALSE(parseJSON(open).ok());
  EXPECT_FALSE(parseJSON(deep).ok());
  EXPECT_FALSE(isValidJSON(deep));
  // Text nested beyond the limit counts as invalid, and the formatting functions hand invalid text
  // back byte for byte.
  EXPECT_EQ(prettyJSON(deep), deep);
  EXPECT_EQ(compactJSON(open), open);
}

TEST(ParseJSON, ValueAtTheBoundSurvivesCopyCompareAndDump) {
  // The library copies, compares and dumps recursively; the default bound must
  // keep that safe on a worker thread, sanitizer builds included.
  std::string objs;
  // Starting at 1 leaves room for the innermost array: kMaxJSONDepth - 1 objects plus [1] land
  // exactly on the bound.
  for (std::size_t i = 1; i < kMaxJSONDepth; ++i) objs += "{\"a\":";
  objs += "[1]" + std::string(kMaxJSONDepth - 1, '}');
  bool same = false;
  std::size_t dumped = 0;
  std::thread worker([&] {
    auto r = parseJSON(objs);
    // Leaves same false and dumped zero, so a failed parse shows up in the checks after the join.
    if (!r.ok()) return;
    Json copy = r.value();
    same = copy == r.value();
    dumped = copy.dump().size();
  });
  worker.join();
  EXPECT_TRUE(same);
  // dump() without arguments adds no white space and the input has none, so the sizes must match
  // exactly.
  EXPECT_EQ(dumped, objs.size());
}

TEST(IsValidJSON, AcceptsWhatGoodReadersAccept) {
  // Validity concerns grammar alone: a lone surrogate escape and bytes outside UTF-8 pass here,
  // just as parseJSON accepts them and substitutes U+FFFD.
  const char* valid[] = {"0", "-0", "-0.5e-3", "1E+2", " \t\r\n\"x\" \n", "[]", "{}", R"({"a":[1,{"b":null}]})",
                         "\"\xff\xfe\"",  // bytes that are not UTF-8 are tolerated inside strings
                         "\"\\ud800\""};
  for (const char* s : valid) EXPECT_TRUE(isValidJSON(s)) << s;
  EXPECT_TRUE(isValidJSON(nestedArrays(kMaxJSONTextDepth)));
  EXPECT_FALSE(isValidJSON(nestedArrays(kMaxJSONTextDepth + 1)));
}

}  // namespace
}  // namespace common
