/*
 * Pins down the JSON writer byte for byte: values go through encodeJSON, or strings through
 * encodeJSONString, and the text is compared in full. The tests cover escaping, replacement of
 * invalid UTF-8, number layout, member order, failure on non-finite doubles and very deep nesting.
 * Two more tests change the numbers inside a parsed value first and then encode it, to show what
 * the conversion does to the text. The last test takes encodeJSONString as its reference, so it
 * relies on the string cases tested before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/json.h"

namespace common {
namespace {

struct EncodeCase {
  const char* name;
  Json value;
  std::string want;
};

TEST(EncodeJSON, Table) {
  const EncodeCase cases[] = {
      {"html characters", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line and paragraph separators", "x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"quote and backslash", "q\"b\\", R"("q\"b\\")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other control characters", std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"valid multi-byte kept", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence at end", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated sequence before ASCII", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"int64 min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"int64 max", Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {"uint64 max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"zero int", Json(0), "0"},
      {"double 1e21", Json(1e21), "1e+21"},
      {"double 1e20", Json(1e20), "100000000000000000000"},
      {"just below 1e21", Json(999999999999999900000.0), "999999999999999900000"},
      {"large double keeps shortest digits", Json(1.2345678901234567e20), "123456789012345670000"},
      {"two to the 64th", Json(18446744073709551616.0), "18446744073709552000"},
      {"double 1e-6", Json(1e-6), "0.000001"},
      {"double 1e-7", Json(1e-7), "1e-7"},
      {"negative 1e-7", Json(-1e-7), "-1e-7"},
      {"two-digit negative exponent", Json(1.2e-10), "1.2e-10"},
      {"double 0.1", Json(0.1), "0.1"},
      {"whole double", Json(3.0), "3"},
      {"positive zero", Json(0.0), "0"},
      {"negative zero", Json(-0.0), "-0"},
      {"smallest subnormal", Json(5e-324), "5e-324"},
      {"largest double", Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {"three-digit exponent", Json(1.5e300), "1.5e+300"},
      {"shortest round trip", Json(0.1 + 0.2), "0.30000000000000004"},
      {"null true false", Json::array({nullptr, true, false}), "[null,true,false]"},
      {"empty containers", Json::array({Json::array(), Json::object(), Json::array({Json::object()})}), "[[],{},[{}]]"},
      {"members by byte order",
       Json::object({{"b", 1}, {"B", 2}, {"a", Json::object({{"\xc3\xa9", 1}, {"z", 2}})}}),
       "{\"B\":2,\"a\":{\"z\":2,\"\xc3\xa9\":1},\"b\":1}"},
      {"member names escaped", Json::object({{"<k>", "v"}}), R"({"\u003ck\u003e":"v"})"},
      {"mixed nesting", Json::parse(R"({"a":[1,{"b":[2,[3]]},4],"c":{}})"), R"({"a":[1,{"b":[2,[3]]},4],"c":{}})"},
  };
  for (const auto& c : cases) {
    auto got = encodeJSON(c.value);
    // Has to stop the test on an error, because value() on a failed result throws.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

// Plain runs are passed a block of bytes at a time: a byte that needs escaping is
// found wherever it falls in a block, and nothing else is escaped.
TEST(EncodeJSON, EscapesAtEveryPositionOfABlock) {
  const std::pair<std::string, std::string> pieces[] = {
      {"\"", R"(\")"},        {"\\", R"(\\)"},           {"<", R"(\u003c)"},  {">", R"(\u003e)"},
      {"&", R"(\u0026)"},     {"\x01", R"(\u0001)"},     {"\n", R"(\n)"},     {"\x7f~ /", "\x7f~ /"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", R"(\u2028)"}, {"\xff", R"(\ufffd)"},
  };
  for (const auto& [piece, written] : pieces) {
    // Offsets 0 to 34 put the piece at every position of a 16-byte block twice, and of a 32-byte
    // block at least once, including pieces that straddle a boundary.
    for (std::size_t before = 0; before <= 34; ++before) {
      // Tails of 15 and 17 bytes fall on either side of a 16-byte block, so the text after the
      // piece ends both in a short rest and just past a full block.
      for (std::size_t after : {0, 1, 15, 17}) {
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        // Starting with text already there shows that the string is appended and the old content
        // kept.
        std::string out = "x";
        encodeJSONString(out, head + piece + tail);
        EXPECT_EQ(out, "x\"" + head + written + tail + "\"") << before << " " << after;
      }
    }
  }
}

TEST(EncodeJSON, DoublesReadBackExactly) {
  // Includes the smallest subnormal and the smallest normal double, and values beyond 1e21 where
  // the exponent form is used.
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 123456789.123456789, 9007199254740993.0, 4.9406564584124654e-324,
                           2.2250738585072014e-308, 1e22, 8.41e21, 1e-6 * (1 - 1e-16)};
  for (double d : values) {
    const std::string s = formatJSONDouble(d);
    // Exact equality is meant: the text must hold enough digits for strtod to return the very same
    // double.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

TEST(EncodeJSON, NonFiniteDoublesFail) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const char* names[] = {"NaN", "+Inf", "-Inf"};
  for (int k = 0; k < 3; ++k) {
    auto top = encodeJSON(Json(bad[k]));
    ASSERT_FALSE(top.ok());
    EXPECT_NE(top.error().message().find(names[k]), std::string::npos) << top.error().message();
    // One bad number deep inside a container fails the whole value.
    EXPECT_FALSE(encodeJSON(Json::object({{"a", Json::array({1, bad[k]})}})).ok());
  }
}

TEST(EncodeJSON, AppendsToExistingText) {
  std::string out = "prefix:";
  ASSERT_TRUE(encodeJSONTo(out, Json::array({1, "x"})).ok());
  EXPECT_EQ(out, R"(prefix:[1,"x"])");
  encodeJSONString(out, "<");
  EXPECT_EQ(out, R"(prefix:[1,"x"]"\u003c")");
}

TEST(EncodeJSON, VeryDeepValueDoesNotUseCallStack) {
  constexpr int kDepth = 200000;
  Json v = Json::array();
  // Starts at 1 because v is already one empty array, so the result has exactly kDepth levels.
  for (int i = 1; i < kDepth; ++i) {
    Json outer = Json::array();
    // Moved, not copied: a copy would walk the whole nest again at every level.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  auto got = encodeJSON(v);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(NumbersToDouble, ConvertsEveryIntegerAndNothingElse) {
  Json v = Json::parse(R"({"a":[1,-2,{"b":3}],"c":1.5,"d":"4","e":null,"f":true})");
  // The largest uint64 has no exact double. It rounds up to 2 to the 64th, which the encoder then
  // writes as 18446744073709552000.
  v["u"] = std::numeric_limits<std::uint64_t>::max();
  numbersToDouble(v);
  EXPECT_TRUE(v["a"][0].is_number_float());
  EXPECT_EQ(v["a"][0].get<double>(), 1.0);
  EXPECT_TRUE(v["a"][1].is_number_float());
  EXPECT_EQ(v["a"][1].get<double>(), -2.0);
  EXPECT_TRUE(v["a"][2]["b"].is_number_float());
  EXPECT_TRUE(v["u"].is_number_float());
  EXPECT_EQ(v["u"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(v["c"].get<double>(), 1.5);
  EXPECT_TRUE(v["d"].is_string());
  EXPECT_TRUE(v["e"].is_null());
  EXPECT_TRUE(v["f"].is_boolean());
  // Whole doubles are written without a fraction, so the small converted integers read as before
  // and only "u" shows the conversion in its digits.
  EXPECT_EQ(encodeJSON(v).value(), R"({"a":[1,-2,{"b":3}],"c":1.5,"d":"4","e":null,"f":true,"u":18446744073709552000})");
}

TEST(ArgumentNumbers, IntegersADoubleWritesExactlyBecomeDoubles) {
  // Parsed as a client's arguments are: non-negative integers unsigned, negative ones
  // signed, fractions, exponents and -0 doubles.
  Json v = parseJSON(R"({"a":[9007199254740992,-9007199254740992,{"b":0}],"big":9007199254740993,)"
                     R"("neg":-9007199254740993,"p60":1152921504606846976,"umax":18446744073709551615,)"
                     R"("min":-9223372036854775808,"f":1.5,"e":1e3,"z":-0,"s":"4"})")
               .value();
  // The limit is 2 to the 53rd, 9007199254740992, on either side of zero; one further stays an
  // integer. Being representable is not enough: "p60" is exactly 2 to the 60th, but as a double
  // its shortest digits would be written 1152921504606847000.
  argumentNumbers(v);
  EXPECT_TRUE(v["a"][0].is_number_float());
  EXPECT_TRUE(v["a"][1].is_number_float());
  EXPECT_TRUE(v["a"][2]["b"].is_number_float());
  for (const char* exact : {"big", "neg", "p60", "umax", "min"}) {
    // is_number_integer holds for signed and unsigned integers alike, so it fits both the negative
    // and the positive values.
    EXPECT_TRUE(v[exact].is_number_integer()) << exact;
  }
  EXPECT_TRUE(v["s"].is_string());
  // Every integer comes back with the digits it was sent with; only 1e3 changes its spelling, to
  // 1000.
  EXPECT_EQ(encodeJSON(v).value(),
            R"({"a":[9007199254740992,-9007199254740992,{"b":0}],"big":9007199254740993,"e":1000,"f":1.5,)"
            R"("min":-9223372036854775808,"neg":-9007199254740993,"p60":1152921504606846976,)"
            R"("s":"4","umax":18446744073709551615,"z":-0})");
}

}  // namespace
}  // namespace common

// writtenAsItStands is true exactly for the short ASCII texts that encodeJSONString
// writes as they stand, whatever follows them: each byte that needs an escape or a
// check (controls, quote, backslash, < > &, DEL, bytes from 0x80 up) at every position.
TEST(EncodeJSON, WrittenAsItStandsForPlainASCII) {
  // Thirteen bytes from the literal and a NUL added separately, fourteen in all; the explicit
  // length has to match the literal.
  const std::string bytes = std::string("a~ \x1f\"\\<>&\x7f\x80\xc3\xe2", 13) + std::string(1, '\0');
  for (std::size_t n = 0; n < 16; ++n) {
    // When at equals n no byte is replaced, so the plain text of each length, the empty one
    // included, is tried as well.
    for (std::size_t at = 0; at <= n; ++at) {
      for (const char b : bytes) {
        // The buffer has 32 bytes whatever n is, so there is memory beyond the text for a check
        // that looks at more than n bytes.
        std::string buf(32, 'x');
        buf[n] = '"';  // what follows the text does not count
        if (at < n) buf[at] = b;
        const std::string text = buf.substr(0, n);
        std::string encoded;
        common::encodeJSONString(encoded, text);
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
        SCOPED_TRACE("length " + std::to_string(n) + ", byte " + std::to_string(static_cast<unsigned char>(b)) +
                     " at " + std::to_string(at));
        // The expected value is computed, not listed: the text must be ASCII and come out of the
        // encoder as itself between quotes. DEL therefore counts as plain, since the encoder
        // leaves it alone, and so does the empty text.
        EXPECT_EQ(common::writtenAsItStands(buf.data(), n), ascii && encoded == '"' + text + '"');
      }
    }
  }
}
