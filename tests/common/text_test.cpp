#include <gtest/gtest.h>

#include "common/text.h"

namespace common {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc xyz", R"("abc xyz")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                       // encoded surrogate
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},  // printable kept
      {"\xe2\x80\x94\xe2\x80\xa6", "\"\xe2\x80\x94\xe2\x80\xa6\""},  // em dash, ellipsis
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                        // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                                 // no-break space is not printable
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\x8b", R"("\u200b")"},                             // format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},                             // private use
      {"\xcd\xb8", R"("\u0378")"},                                 // unassigned
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"name\"with\\quote\n", R"("name\"with\\quote\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(TrimSpace, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \t\n", "a b"},
      {"\xe3\x80\x80\xc2\xa0x\xc2\x85", "x"},              // U+3000, U+00A0, U+0085
      {"\xe2\x80\x83x y\xe2\x80\xa9\xe1\x9a\x80", "x y"},  // U+2003, U+2029, U+1680
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                  // zero-width space is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                  // nor is the byte-order mark
      {" \xffx\xa0 ", "\xffx\xa0"},                        // stray bytes are not white space
      {"x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(ToLower, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},  // ÀÉÎ
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ -> σασ, no final-sigma rule
      {"\xe2\x84\xaa", "k"},                                     // Kelvin sign
      {"\xc4\xb0", "i"},                                         // İ, simple mapping
      {"\xc7\x85", "\xc7\x86"},                                  // title-case ǅ
      {"\xe2\x85\xab", "\xe2\x85\xbb"},                          // Roman numeral twelve
      {"\xc3\x9f", "\xc3\x9f"},                                  // ß stays
      {"a\xff" "B", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"AB\xe2\x84\xaa" "CD\xc3\x89", "abkcd\xc3\xa9"},  // shorter after an ASCII run
      {"Xy\xc8\xba" "Z", "xy\xe2\xb1\xa5" "z"},            // Ⱥ -> ⱥ, longer after an ASCII run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLower(c.in), c.want) << c.in;
    std::string out = "Q ";
    appendLower(out, c.in);
    EXPECT_EQ(out, "Q " + c.want) << c.in;
  }
}

TEST(EqualFold, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", true},  // ΣΑΣ vs σας
      {"\xe2\x84\xaa", "k", true},                                     // Kelvin sign vs k
      {"K", "\xe2\x84\xaa", true},
      {"\xc5\xbf", "S", true},                                         // long s
      {"\xc3\xa9", "\xc3\x89", true},
      {"\xc3\xa9", "e", false},
      {"\xc3\x9f", "ss", false},                                       // simple folding only
      {"\xe1\xba\x9e", "\xc3\x9f", true},                              // capital sharp s
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(JoinAndSort, ByteOrder) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");

  std::vector<std::string> v = {"apple", "\xc3\xa9", "Zoo", "z", "Apple", "a", "", "ab"};
  sortBytewise(v);
  EXPECT_EQ(v, (std::vector<std::string>{"", "Apple", "Zoo", "a", "ab", "apple", "z", "\xc3\xa9"}));
}

TEST(TrimTrailingSlashes, Table) {
  EXPECT_EQ(trimTrailingSlashes("http://h:1/api//"), "http://h:1/api");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
  EXPECT_EQ(trimTrailingSlashes("a/b"), "a/b");
}

// Only a "%" with two hex digits after it is decoded; a cut or foreign escape stays.
TEST(PercentDecoded, Table) {
  const struct {
    std::string in, want;
  } cases[] = {{"p%40ss%2Fw%3a", "p@ss/w:"}, {"%25%41", "%A"}, {"100%", "100%"}, {"%4", "%4"},
               {"a%zz%4g", "a%zz%4g"},    {"%00x", std::string("\0x", 2)}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(percentDecoded(c.in), c.want) << c.in;
}

// Both alphabets, padding optional but whole when present, nothing else; and every
// length of bytes reads back from its encoding, padded or not.
TEST(Base64Decode, Table) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zg", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"AP8Q+/8=", true, "\x00\xFF\x10\xFB\xFF"s},
      {"AP8Q-_8", true, "\x00\xFF\x10\xFB\xFF"s},
      {"Zg=", false, ""},     // padding, but not to a multiple of four
      {"Z", false, ""},       // one digit cannot end a group
      {"Zm9vY", false, ""},
      {"Zg===", false, ""},
      {"Zg==Zg==", false, ""},  // padding inside
      {"Zm 9v", false, ""},
      {"Zm9v\n", false, ""},
      {"Zm9*", false, ""},
      {"====", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::size_t size = 0;
    ASSERT_EQ(base64DecodedSize(c.in, size), c.ok);
    if (!c.ok) continue;
    std::string out = "x";
    appendBase64Decoded(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
    EXPECT_EQ(size, c.want.size());
  }
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    const std::string padded = base64(bytes);
    for (const std::string& text : {padded, padded.substr(0, padded.find('='))}) {
      std::size_t size = 0;
      ASSERT_TRUE(base64DecodedSize(text, size)) << text;
      std::string out;
      appendBase64Decoded(out, text);
      EXPECT_EQ(out, bytes);
      EXPECT_EQ(size, bytes.size());
    }
    bytes += static_cast<char>(n * 37 + 200);
  }
}

}  // namespace
}  // namespace common
