#include "common/secret.h"
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Secret, Base64) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},       {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"user:pa55\xff", "dXNlcjpwYTU1/w=="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(common::base64(in), want) << in;
}

TEST(Secret, RedactsEveryWireFormOfEveryCredential) {
  common::Credentials c;
  c.token.emplace("t0k en/1");
  c.user = "ac";
  c.password.emplace("pw:secret");
  c.headers.push_back({"X-Key", common::Secret("hdr-value")});
  c.headers.push_back({"X-Flag", common::Secret("1")});
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"GET \"http://h:1/x?k=t0k+en%2F1&a=1\": refused", "GET \"http://h:1/x?k=***&a=1\": refused"},
      {"echo t0k en/1 and dDBrIGVuLzE=", "echo *** and ***"},
      {"pw:secret, pw%3Asecret, YWM6cHc6c2VjcmV0", "***, ***, ***"},
      {"hdr-valuehdr-value", "******"},
      // Values under 4 bytes are left alone.
      {"port 1001", "port 1001"},
  };
  for (const auto& k : cases) EXPECT_EQ(common::redactSecrets(c, k.in), k.want) << k.in;
  EXPECT_EQ(common::redactSecrets(common::Credentials{}, "t0k en/1"), "t0k en/1");
}

}  // namespace

// The base URL's user part and query values, masked where its text is quoted and
// nowhere else: a pair of the same text inside a longer name or value stays.
TEST(Secret, MasksTheBaseURLsUserPartAndQueryValues) {
  struct Case {
    const char* url;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"http://ghp_abc@h.test/v1?key=K1&v=2", "GET \"http://ghp_abc@h.test/v1/items?key=K1&v=2&rev=20\": failed",
       "GET \"http://***@h.test/v1/items?key=***&v=***&rev=20\": failed"},
      // The user alone, of 4 bytes or more, wherever it appears; a short one only in the URL.
      {"http://ghp_abc@h.test", "user ghp_abc said no", "user *** said no"},
      {"http://ab@h.test", "http://ab@h.test/x ab", "http://***@h.test/x ab"},
      // Only the password of user:password.
      {"https://u:pw@h.test?x=1", "https://u:pw@h.test/a?x=1", "https://u:***@h.test/a?x=***"},
      // Pairs count only after "?" or "&" and before the value ends.
      {"http://h.test/?v=1", "http://h.test/a?v=1&v=10&rv=1&x=v=1", "http://h.test/a?v=***&v=10&rv=1&x=v=1"},
      {"http://h.test/?flag&e=", "http://h.test/a?flag&e=", "http://h.test/a?flag&e="},
      // An error text after an unquoted URL.
      {"http://h.test/?v=2", "fetch http://h.test/d?v=2: refused", "fetch http://h.test/d?v=***: refused"},
      {"http://h.test/a:b@c", "http://h.test/a:b@c/x", "http://h.test/a:b@c/x"},
      {"", "nothing to mask", "nothing to mask"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::maskBaseURL(c.text, c.url), c.want) << c.url;
  }
}
