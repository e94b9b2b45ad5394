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

TEST(ConfigMaxResultBytes, Values) {
  const std::string bad = "KORVAXIS_MAX_RESULT_BYTES must be a whole number of bytes from 1 to 1099511627776";
  const struct {
    const char* value;  // nullptr: unset
    std::size_t want;   // 0 with ok false: an error
    bool ok;
  } cases[] = {
      {nullptr, 0, true},       {"", 0, true},          {"1", 1, true},
      {"100000", 100000, true}, {"007", 7, true},       {"1099511627776", std::size_t{1} << 40, true},
      {"0", 0, false},          {"-5", 0, false},       {"12k", 0, false},
      {" 12", 0, false},        {"1.5", 0, false},      {"1099511627777", 0, false},
      {"99999999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    auto r = config::ParseMaxResultBytes(c.value);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    } else {
      EXPECT_EQ(r.error().message(), bad);
    }
  }
  // Load reads it from the environment; a bad value fails the whole configuration.
  setenv("KORVAXIS_MAX_RESULT_BYTES", "2048", 1);
  auto r = config::Load();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().MaxResultBytes, 2048u);
  setenv("KORVAXIS_MAX_RESULT_BYTES", "lots", 1);
  r = config::Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), bad);
  unsetenv("KORVAXIS_MAX_RESULT_BYTES");
  r = config::Load();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().MaxResultBytes, 0u);
}

}  // namespace
