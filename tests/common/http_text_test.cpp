// The small HTTP and text helpers every folder shares.
#include "common/http_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/result.h"
#include "common/secret.h"
#include "common/text.h"

namespace {

TEST(HttpText, TokensOriginsAndFolds) {
  for (const char* ok : {"GET", "X-Key", "a!#$%&'*+-.^_`|~z", "9"}) EXPECT_TRUE(common::isToken(ok)) << ok;
  for (const char* bad : {"", "A B", "X:Y", "(x)", "caf\xc3\xa9", "a\r"}) EXPECT_FALSE(common::isToken(bad)) << bad;

  const std::pair<const char*, const char*> origins[] = {
      {"HTTP://Example.COM/a?b", "http://example.com:80"},
      {"https://127.0.0.1:8443/x", "https://127.0.0.1:8443"},
      {"https://[::1]/", "https://[::1]:443"},
      {"not a url", ""},
      {"/relative", ""},
  };
  for (const auto& [url, want] : origins) EXPECT_EQ(common::urlOrigin(url), want) << url;

  EXPECT_TRUE(common::asciiEqualFold("Content-TYPE", "content-type"));
  EXPECT_FALSE(common::asciiEqualFold("content-typ", "content-type"));
  // Only ASCII letters fold: the Kelvin sign is no "k", and bytes >= 0x80 stay.
  EXPECT_FALSE(common::asciiEqualFold("\xe2\x84\xaa", "k"));
  // These are the two cases of one accented letter in UTF-8. Their second bytes, 0x89 and 0xa9,
  // differ by 0x20 just as ASCII cases do, so a fold that flipped that bit without checking for a
  // letter would wrongly match them.
  EXPECT_FALSE(common::asciiEqualFold("\xc3\x89", "\xc3\xa9"));
  EXPECT_TRUE(common::asciiStartsWithFold("Location: /x", "location:"));
  EXPECT_FALSE(common::asciiStartsWithFold("Loc", "location:"));
}

TEST(HttpText, MethodsAndTheirBodies) {
  using common::MethodBody;
  const std::pair<const char*, MethodBody> cases[] = {
      {"POST", MethodBody::kAlways}, {"PUT", MethodBody::kAlways},  {"PATCH", MethodBody::kAlways},
      {"DELETE", MethodBody::kIfAny}, {"GET", MethodBody::kNone},   {"HEAD", MethodBody::kNone},
      {"OPTIONS", MethodBody::kNone}, {"post", MethodBody::kNone},  // methods are case-sensitive
  };
  for (const auto& [method, want] : cases) {
    EXPECT_EQ(common::methodBody(method), want) << method;
    // kIfAny counts as carrying a body, so DELETE is true here although it need not have one.
    EXPECT_EQ(common::methodCarriesBody(method), want != MethodBody::kNone) << method;
  }
}

TEST(HttpText, MaskingUsesTheWiresQueryEscaping) {
  // redactSecrets masks the query form the wire sends: both come from escapeFor.
  common::Credentials c;
  // The token mixes the kinds of byte the escaping treats differently: the space becomes +, the
  // slash %2F, the byte 0xff %FF, and the tilde stays. Any difference between the two escapings
  // would leave the token unmasked.
  c.token.emplace("a b/c~d\xff");
  const std::string wire = common::escapeFor(common::Location::kQuery, "a b/c~d\xff");
  EXPECT_EQ(wire, "a+b%2Fc~d%FF");
  EXPECT_EQ(common::redactSecrets(c, "?t=" + wire), "?t=***");
}

TEST(Result, ValueOfAnErrorThrowsItsMessage) {
  common::Result<int> r = common::Error("fetch x: status 404");
  EXPECT_FALSE(r.ok());
  // Asking an error for its value throws a logic_error carrying the message, so callers have to
  // look at ok() first.
  try {
    (void)r.value();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "fetch x: status 404");
  }
  common::Result<int> fine = 3;
  EXPECT_EQ(fine.value(), 3);
}

}  // namespace
