// The two JSON readers that share common/json_lex.h, side by side on tricky strings
// and numbers: the JSON reader (parseJSON, isValidJSON) and the spec loader's fast
// path (its scanner, and jsonFastPathReads for the whole reading). Where both read a
// token they give the same text; the reader refuses whatever the fast path refuses;
// and the fast path declines more only where the reader replaces broken Unicode by
// U+FFFD or a number is out of range.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "specloader/json_events.h"
#include "specloader/parse.h"

namespace specloader {
namespace {

// The scalar texts the fast path's scanner hands on for text, or nothing when it
// declines.
std::optional<std::vector<std::string>> scan(const std::string& text) {
  JSONScanner scanner(text);
  std::vector<std::string> scalars;
  const bool ok = scanner.run([&](yaml_event_type_t type, std::string_view s, yaml_scalar_style_t) {
    if (type == YAML_SCALAR_EVENT) scalars.emplace_back(s);
    return true;
  });
  if (!ok) return std::nullopt;
  return scalars;
}

const std::string kFFFD = "\xEF\xBF\xBD";

struct Case {
  std::string value;  // one JSON string or number, as written
  std::string error;  // parseJSON's error for [value], or empty when it reads it
  std::string text;   // for a string the reader reads: its characters
  bool scans;         // the fast path's scanner reads [value]
  bool fast;          // the fast path reads [value] by itself (jsonFastPathReads)
};

TEST(JSONLex, ReaderAndFastPathAgreeOnTrickyTokens) {
  const Case cases[] = {
      // Strings both read alike.
      {R"("plain")", "", "plain", true, true},
      {R"("\"\\\/\b\f\n\r\t")", "", "\"\\/\b\f\n\r\t", true, true},
      {R"("\u00e9\u00C9\u0041")", "", "\xC3\xA9\xC3\x89" "A", true, true},
      {R"("\u0000")", "", std::string(1, '\0'), true, true},
      {R"("\ud83d\ude00")", "", "\xF0\x9F\x98\x80", true, true},
      {R"("\uD83D\uDE80x")", "", "\xF0\x9F\x9A\x80x", true, true},
      {R"("\uD800\uDC00\uDBFF\uDFFF")", "", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, true},
      {"\"a\x7F\"", "", "a\x7F", true, true},                      // DEL
      {"\"\xC2\x80\xC2\x85\xC2\x9F\"", "", "\xC2\x80\xC2\x85\xC2\x9F", true, true},  // C1 controls
      {R"("\u0085\u007f")", "", "\xC2\x85\x7F", true, true},
      {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, true},
      {"\"\xE6\x97\xA5\\n\xF0\x9F\x98\x80\"", "", "\xE6\x97\xA5\n\xF0\x9F\x98\x80", true, true},
      // Lone surrogates: U+FFFD to the reader, declined by the fast path.
      {R"("\ud83d")", "", kFFFD, false, false},
      {R"("\ude00")", "", kFFFD, false, false},
      {R"("\ud83dx")", "", kFFFD + "x", false, false},
      {R"("\ud83d\u0041")", "", kFFFD + "A", false, false},
      {R"("\ud83d\ud83d\ude00")", "", kFFFD + "\xF0\x9F\x98\x80", false, false},
      {R"("\ude00\ud83d")", "", kFFFD + kFFFD, false, false},
      // Invalid UTF-8 (overlong forms, encoded surrogates, beyond U+10FFFF, truncated
      // and stray bytes): one U+FFFD per byte to the reader, declined by the fast path.
      {"\"\xC0\xAF\"", "", kFFFD + kFFFD, false, false},
      {"\"\xE0\x80\xAF\"", "", kFFFD + kFFFD + kFFFD, false, false},
      {"\"\xF0\x80\x80\xAF\"", "", kFFFD + kFFFD + kFFFD + kFFFD, false, false},
      {"\"a\xED\xA0\x80\"", "", "a" + kFFFD + kFFFD + kFFFD, false, false},
      {"\"\xF4\x90\x80\x80\"", "", kFFFD + kFFFD + kFFFD + kFFFD, false, false},
      {"\"\xE6\x97\"", "", kFFFD + kFFFD, false, false},
      {"\"\x80x\xFF\"", "", kFFFD + "x" + kFFFD, false, false},
      // Strings neither reads.
      {R"("\u12")", R"(invalid character '"' in \u hexadecimal character escape)", "", false, false},
      {R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)", "", false, false},
      {R"("\ud83d\udc0")", R"(invalid character '"' in \u hexadecimal character escape)", "", false, false},
      {R"("\x41")", "invalid character 'x' in string escape code", "", false, false},
      {R"("\U0001F600")", "invalid character 'U' in string escape code", "", false, false},
      {R"("\ud83d\")", "unexpected end of JSON input", "", false, false},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)", "", false, false},
      {"\"a\x1F\"", R"(invalid character '\x1f' in string literal)", "", false, false},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)", "", false, false},
      // Numbers both read.
      {"0", "", "", true, true},
      {"-0", "", "", true, true},
      {"-0.0", "", "", true, true},
      {"1.5e+10", "", "", true, true},
      {"1E-2", "", "", true, true},
      {"1e-999", "", "", true, true},
      {"123456789012345678901234567890", "", "", true, true},
      // Numbers too large for a double: the reader fails, the fast path scans them but
      // leaves them to libyaml because they cannot be written.
      {"1e999", "json: number 1e999 is out of range", "", true, false},
      {"-1e999", "json: number -1e999 is out of range", "", true, false},
      // Numbers neither reads.
      {"01", "invalid character '1' after array element", "", false, false},
      {"-01", "invalid character '1' after array element", "", false, false},
      {"-", "invalid character ']' in numeric literal", "", false, false},
      {"-a", "invalid character 'a' in numeric literal", "", false, false},
      {"1.", "invalid character ']' after decimal point in numeric literal", "", false, false},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", "", false, false},
      {"1e", "invalid character ']' in exponent of numeric literal", "", false, false},
      {"1e+", "invalid character ']' in exponent of numeric literal", "", false, false},
      {".5", "invalid character '.' looking for beginning of value", "", false, false},
      {"+1", "invalid character '+' looking for beginning of value", "", false, false},
      {"0x10", "invalid character 'x' after array element", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const bool isString = c.value[0] == '"';
    const std::string array = "[" + c.value + "]";
    const auto parsed = common::parseJSON(array);
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().message(), c.error);
    const bool rangeError = c.error.find("out of range") != std::string::npos;
    EXPECT_EQ(common::isValidJSON(array), c.error.empty() || rangeError);
    const auto scanned = scan(array);
    EXPECT_EQ(scanned.has_value(), c.scans);
    EXPECT_EQ(jsonFastPathReads(array), c.fast);
    if (parsed.ok() && isString) {
      EXPECT_EQ(parsed.value()[0].get<std::string>(), c.text);
    }
    if (scanned) {
      ASSERT_EQ(scanned->size(), 1u);
      EXPECT_EQ(scanned->front(), isString ? c.text : c.value);
    }

    // Where the reader and the scanner differ, and the same verdicts as a member's
    // value and (strings) as its name.
    if (scanned) {
      EXPECT_TRUE(parsed.ok() || rangeError);
    }
    if (parsed.ok() && !scanned) {
      EXPECT_NE(c.text.find(kFFFD), std::string::npos);
    }
    for (const bool asKey : {false, true}) {
      if (asKey && !isString) continue;
      const std::string text = asKey ? "{" + c.value + ": 0}" : R"({"k": )" + c.value + "}";
      SCOPED_TRACE(text);
      const auto p = common::parseJSON(text);
      const auto s = scan(text);
      EXPECT_EQ(p.ok(), c.error.empty());
      EXPECT_EQ(s.has_value(), c.scans);
      if (!p.ok() || !s || !isString) continue;
      EXPECT_EQ(asKey ? p.value().begin().key() : p.value()["k"].get<std::string>(), c.text);
      EXPECT_EQ(asKey ? s->front() : s->back(), c.text);
    }
  }
}

// The scanners pass plain runs a block of bytes at a time: each byte that ends a run
// must be seen wherever it falls in a block, and a run must not end early.
TEST(JSONLex, RunEndingBytesAtEveryPositionOfABlock) {
  struct Piece {
    std::string raw;   // as written inside the string
    std::string text;  // what the reader reads, or empty when nobody reads it
    bool scans;        // the fast path reads it
  };
  const Piece pieces[] = {
      {"", "", true},
      {R"(\n)", "\n", true},
      {R"(\")", "\"", true},
      {R"(\u00e9)", "\xC3\xA9", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\x7F~ ", "\x7F~ ", true},
      {"\xFF", kFFFD, false},
      {"\x01", "", false},
      {"\x1F", "", false},
  };
  for (const Piece& piece : pieces) {
    for (std::size_t before = 0; before <= 34; ++before) {
      for (std::size_t after : {0, 1, 15, 17}) {
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        const std::string text = "[\"" + head + piece.raw + tail + "\"]";
        SCOPED_TRACE(text);
        const bool reads = !piece.text.empty() || piece.raw.empty();
        EXPECT_EQ(common::isValidJSON(text), reads);
        const auto parsed = common::parseJSON(text);
        ASSERT_EQ(parsed.ok(), reads);
        const auto scanned = scan(text);
        ASSERT_EQ(scanned.has_value(), piece.scans);
        if (!reads) continue;
        EXPECT_EQ(parsed.value()[0].get<std::string>(), head + piece.text + tail);
        if (scanned) {
          EXPECT_EQ(scanned->front(), head + piece.text + tail);
        }
      }
    }
  }
}

// A token cut off by the end of the input: the reader says so, the fast path declines.
TEST(JSONLex, TokensCutOffAtTheEnd) {
  for (const std::string text : {R"(["abc)", R"(["\)", R"(["\u12)", R"(["\ud83d\ud8)", R"(["\ud83d)", "[-",
                                   "[1.", "[1e", "[1e+", "[\"\xE6\x97"}) {
    SCOPED_TRACE(text);
    const auto parsed = common::parseJSON(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "unexpected end of JSON input");
    EXPECT_FALSE(common::isValidJSON(text));
    EXPECT_FALSE(scan(text).has_value());
  }
}

}  // namespace
}  // namespace specloader
