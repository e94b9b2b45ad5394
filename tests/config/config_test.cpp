#include "config/config.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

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

namespace {

config::Lookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigLoad, BaseURLPasswordMovesToCredentials) {
  struct Case {
    const char* url;
    const char* wire;   // APIBaseURL
    const char* shown;  // ShownBaseURL
    const char* user;
    const char* password;  // nullptr: none
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787", "http://127.0.0.1:8787", "", nullptr},
      {"http://AC0123:authtoken@127.0.0.1:9/v1/", "http://127.0.0.1:9/v1/", "http://AC0123:***@127.0.0.1:9/v1/",
       "AC0123", "authtoken"},
      // Percent-encoded user information is decoded; an "@" in the password is the
      // last one before the host.
      {"https://us%40er:p%3Ass@w@h.test", "https://h.test", "https://us%40er:***@h.test", "us@er", "p:ss@w"},
      {"http://u:@h.test/x", "http://h.test/x", "http://u:***@h.test/x", "u", ""},
      // A user without a password stays in the URL, where libcurl sends it, and is
      // shown as "***": a token is often written so.
      {"http://user@h.test", "http://user@h.test", "http://***@h.test", "", nullptr},
      // The values of the base URL's own query are shown as "***", names kept.
      {"http://h.test/v1?key=K&v=2&flag&e=", "http://h.test/v1?key=K&v=2&flag&e=", "http://h.test/v1?key=***&v=***&flag&e=",
       "", nullptr},
      {"http://tok@h.test/?k=1", "http://tok@h.test/?k=1", "http://***@h.test/?k=***", "", nullptr},
      // An "@" after the host belongs to the path.
      {"http://h.test/a:b@c", "http://h.test/a:b@c", "http://h.test/a:b@c", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = config::Load(table({{"KORVAXIS_API_URL", c.url}}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().APIBaseURL, c.wire);
    EXPECT_EQ(r.value().ShownBaseURL, c.shown);
    EXPECT_EQ(r.value().Credentials.user, c.user);
    ASSERT_EQ(r.value().Credentials.password.has_value(), c.password != nullptr);
    if (c.password != nullptr) {
      EXPECT_EQ(r.value().Credentials.password->reveal(), c.password);
    }
  }
}

TEST(ConfigLoad, TokenAndHeaders) {
  auto r = config::Load(table({{"KORVAXIS_API_TOKEN", "  t0k\n"},
                               {"KORVAXIS_API_HEADERS", "A: 1, 2\n\n  B-c :  x: y  \r\nEmpty:\n"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const common::Credentials& c = r.value().Credentials;
  ASSERT_TRUE(c.token);
  EXPECT_EQ(c.token->reveal(), "t0k");
  ASSERT_EQ(c.headers.size(), 3u);
  EXPECT_EQ(c.headers[0].name, "A");
  EXPECT_EQ(c.headers[0].value.reveal(), "1, 2");
  EXPECT_EQ(c.headers[1].name, "B-c");
  EXPECT_EQ(c.headers[1].value.reveal(), "x: y");
  EXPECT_EQ(c.headers[2].name, "Empty");
  EXPECT_EQ(c.headers[2].value.reveal(), "");
  EXPECT_TRUE(c.hasHeader("b-C"));
  EXPECT_FALSE(c.hasHeader("B"));

  auto json = config::Load(table({{"KORVAXIS_API_HEADERS", "\n{\"X-B\": \"2\", \"X-A\": \"1,\\u00e9\"}"}}));
  ASSERT_TRUE(json.ok()) << json.error().message();
  ASSERT_EQ(json.value().Credentials.headers.size(), 2u);
  EXPECT_EQ(json.value().Credentials.headers[0].name, "X-A");
  EXPECT_EQ(json.value().Credentials.headers[0].value.reveal(), "1,\u00e9");

  // Blank values are as good as unset.
  auto none = config::Load(table({{"KORVAXIS_API_TOKEN", " \n"}, {"KORVAXIS_API_HEADERS", "\n \n"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().Credentials.any());
}

// KORVAXIS_FILES_DIR names an existing directory, kept absolute with its links
// resolved so that later checks of "inside the directory" compare real paths.
TEST(ConfigFilesDir, Values) {
  testsupport::TempDir tmp("filesdir");
  ASSERT_FALSE(tmp.path().empty());
  char* real = ::realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string dir(real);
  std::free(real);
  tmp.write("plain.txt", "x");
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
  const std::string bad = "KORVAXIS_FILES_DIR must name an existing directory";
  const struct {
    std::string value;  // "<unset>": not set
    std::string want;   // empty with ok false: an error
    bool ok;
  } cases[] = {
      {"<unset>", "", true},      {"", "", true},
      {dir, dir, true},           {dir + "/sub/", dir + "/sub", true},
      {dir + "/link", dir + "/sub", true},  {dir + "/sub/../sub", dir + "/sub", true},
      {dir + "/plain.txt", "", false},      {dir + "/missing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = config::ParseFilesDir(c.value == "<unset>" ? nullptr : c.value.c_str());
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    } else {
      EXPECT_EQ(r.error().message(), bad);
    }
  }
  auto loaded = config::Load(table({{"KORVAXIS_FILES_DIR", dir + "/link"}}));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().FilesDir, dir + "/sub");
  loaded = config::Load(table({{"KORVAXIS_FILES_DIR", dir + "/plain.txt"}}));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), bad);
}

}  // namespace
