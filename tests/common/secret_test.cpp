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
