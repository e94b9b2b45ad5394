#include "config/config.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(ConfigLoad, DefaultAndExplicitValues) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:8787"},
      {"", "http://127.0.0.1:8787"},
      {"http://example.test:9000//", "http://example.test:9000//"},
      {"  http://spaced ", "  http://spaced "},
  };
  for (const auto& c : cases) {
    if (c.env == nullptr) {
      unsetenv("KORVAXIS_API_URL");
    } else {
      setenv("KORVAXIS_API_URL", c.env, 1);
    }
    auto r = config::Load();
    ASSERT_TRUE(r.ok()) << (c.env ? c.env : "<unset>");
    EXPECT_EQ(r.value().APIBaseURL, c.want);
  }
  unsetenv("KORVAXIS_API_URL");
}

TEST(ConfigValidate, EmptyBaseURLFails) {
  config::Config c;
  auto r = c.Validate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "KORVAXIS_API_URL must not be empty");
  c.APIBaseURL = "x";
  EXPECT_TRUE(c.Validate().ok());
}

}  // namespace
