#include "config/scope.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace {

using config::Selector;

TEST(ScopePathMatches, Table) {
  const struct {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      // Literal segments.
      {"/pets", "/pets", true},
      {"/pets", "/pets/{id}", false},
      {"/pets/{id}", "/pets/{id}", true},
      {"/pets", "/pet", false},
      // "*" stays within one segment, empty included.
      {"/pets/*", "/pets/{id}", true},
      {"/pets/*", "/pets/{id}/toys", false},
      {"/pets/*", "/pets", false},
      {"/*/*", "/pets/{id}", true},
      {"/repos/*/*/issues", "/repos/{owner}/{repo}/issues", true},
      {"/repos/*/*/issues", "/repos/{owner}/issues", false},
      {"/pets/{*}", "/pets/{id}", true},
      {"/pets/*Id", "/pets/petId", true},
      {"/pets/*Id", "/pets/petIdx", false},
      {"/a*b*c", "/abc", true},
      {"/a*b*c", "/aXbYbZc", true},
      {"/a*b*c", "/aXbYbZ", false},
      {"/*", "/", true},
      // "**" at the end: any number of segments, none included.
      {"/repos/**", "/repos/{owner}/{repo}/issues/{n}", true},
      {"/repos/**", "/repos", true},
      {"/repos/**", "/reposx", false},
      {"/**", "/anything/at/all", true},
      {"/**", "/", true},
      // "**" in the middle and at the start.
      {"/repos/**/comments", "/repos/{o}/{r}/issues/{n}/comments", true},
      {"/repos/**/comments", "/repos/comments", true},
      {"/repos/**/comments", "/repos/{o}/comments/{id}", false},
      {"/**/issues", "/repos/{o}/{r}/issues", true},
      {"/**/issues", "/issues", true},
      {"/**/issues", "/repos/{o}/{r}/issues/{n}", false},
      {"/**/*/issues/**", "/repos/{o}/{r}/issues/{n}/labels", true},
      {"/a/**/b/**/c", "/a/x/b/y/z/c", true},
      {"/a/**/b/**/c", "/a/x/c/y/b", false},
      // Many "**" against a long path stay cheap and exact.
      {"/**/**/**/**/**/**/**/**/**/**/z", "/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y", false},
      {"/**/**/**/**/**/**/**/**/**/**/z", "/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/z", true},
      // A trailing slash is a segment of its own.
      {"/pets/", "/pets", false},
      {"/pets/*", "/pets/", true},
      // Query keys in paths are matched as written.
      {"/search*", "/search?type=code", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(config::PathMatches(c.pattern, c.path), c.want);
  }
}

TEST(ScopeSelectors, ParsedKinds) {
  const struct {
    const char* value;
    std::vector<std::pair<Selector::Kind, std::string>> want;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"issues", {{Selector::Kind::kName, "issues"}}},
      {" issues , DELETE,/repos/** ",
       {{Selector::Kind::kName, "issues"}, {Selector::Kind::kName, "DELETE"}, {Selector::Kind::kPath, "/repos/**"}}},
      {"tag:admin,op:admin,method:PATCH,path:/admin/*",
       {{Selector::Kind::kTag, "admin"},
        {Selector::Kind::kOperation, "admin"},
        {Selector::Kind::kMethod, "PATCH"},
        {Selector::Kind::kPath, "/admin/*"}}},
      // Only the four prefixes are prefixes; a tag may hold a colon.
      {"scope:read", {{Selector::Kind::kName, "scope:read"}}},
      {"tag:tag:x", {{Selector::Kind::kTag, "tag:x"}}},
      // A lower-case method unprefixed is a name (it may be a tag).
      {"delete", {{Selector::Kind::kName, "delete"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = config::ParseSelectors("KORVAXIS_INCLUDE", c.value);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::pair<Selector::Kind, std::string>> got;
    for (const Selector& s : r.value()) got.emplace_back(s.kind, s.text);
    EXPECT_EQ(got, c.want);
  }
  auto r = config::ParseSelectors("KORVAXIS_EXCLUDE", " tag:admin ,x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0].written, "tag:admin");
}

TEST(ScopeSelectors, RefusedItemsNamedWithTheVariable) {
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"a,,b", "KORVAXIS_EXCLUDE item 2: empty (two commas in a row, or one at an end)"},
      {"a,", "KORVAXIS_EXCLUDE item 2: empty (two commas in a row, or one at an end)"},
      {",a", "KORVAXIS_EXCLUDE item 1: empty (two commas in a row, or one at an end)"},
      {"a, tag: ", "KORVAXIS_EXCLUDE item 2 \"tag:\": nothing follows the prefix"},
      {"method:get",
       "KORVAXIS_EXCLUDE item 1 \"method:get\": not an HTTP method in capitals (GET, HEAD, POST, PUT, PATCH, DELETE, "
       "OPTIONS, TRACE)"},
      {"method:FETCH",
       "KORVAXIS_EXCLUDE item 1 \"method:FETCH\": not an HTTP method in capitals (GET, HEAD, POST, PUT, PATCH, "
       "DELETE, OPTIONS, TRACE)"},
      {"path:repos/*", "KORVAXIS_EXCLUDE item 1 \"path:repos/*\": a path pattern starts with \"/\""},
      {"x,y,/repos/**x",
       "KORVAXIS_EXCLUDE item 3 \"/repos/**x\": \"**\" stands for whole segments and is written alone between \"/\""},
      {"/a/***/b",
       "KORVAXIS_EXCLUDE item 1 \"/a/***/b\": \"**\" stands for whole segments and is written alone between \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = config::ParseSelectors("KORVAXIS_EXCLUDE", c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ScopeJudge, IncludeThenExcludeThenReadOnly) {
  const std::vector<std::string> issueTags = {"issues"};
  const std::vector<std::string> adminTags = {"admin"};
  const std::vector<std::string> none;
  const config::OperationFacts listIssues{"listIssues", "GET", "/repos/{o}/{r}/issues", &issueTags};
  const config::OperationFacts createIssue{"createIssue", "POST", "/repos/{o}/{r}/issues", &issueTags};
  const config::OperationFacts admin{"admin", "PATCH", "/users/{id}", &none};
  const config::OperationFacts settings{"putSettings", "PUT", "/admin/settings", &adminTags};
  using V = config::Scope::Verdict;
  const struct {
    const char* include;
    const char* exclude;
    bool readOnly;
    V want[4];  // listIssues, createIssue, admin, putSettings
  } cases[] = {
      {"", "", false, {V::kKept, V::kKept, V::kKept, V::kKept}},
      {"", "", true, {V::kKept, V::kReadOnly, V::kReadOnly, V::kReadOnly}},
      {"issues", "", false, {V::kKept, V::kKept, V::kFiltered, V::kFiltered}},
      // A name that is a tag of one operation and the name of another matches both.
      {"admin", "", false, {V::kFiltered, V::kFiltered, V::kKept, V::kKept}},
      {"tag:admin", "", false, {V::kFiltered, V::kFiltered, V::kFiltered, V::kKept}},
      {"op:admin", "", false, {V::kFiltered, V::kFiltered, V::kKept, V::kFiltered}},
      {"PUT,PATCH", "", false, {V::kFiltered, V::kFiltered, V::kKept, V::kKept}},
      {"", "POST", false, {V::kKept, V::kFiltered, V::kKept, V::kKept}},
      {"issues", "POST", true, {V::kKept, V::kFiltered, V::kFiltered, V::kFiltered}},
      {"/repos/**,admin", "", true, {V::kKept, V::kReadOnly, V::kReadOnly, V::kReadOnly}},
      // Exclusion wins over inclusion.
      {"issues", "issues", false, {V::kFiltered, V::kFiltered, V::kFiltered, V::kFiltered}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.include) + " | " + c.exclude + (c.readOnly ? " | read-only" : ""));
    config::Scope scope;
    scope.include = config::ParseSelectors("KORVAXIS_INCLUDE", c.include).value();
    scope.exclude = config::ParseSelectors("KORVAXIS_EXCLUDE", c.exclude).value();
    scope.readOnly = c.readOnly;
    const config::OperationFacts* ops[] = {&listIssues, &createIssue, &admin, &settings};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(ops[i]->name);
      EXPECT_EQ(scope.Judge(*ops[i]), c.want[i]);
    }
  }
}

TEST(ScopeJudge, MarksEverySelectorThatMatches) {
  const std::vector<std::string> tags = {"issues"};
  const config::OperationFacts op{"listIssues", "GET", "/issues", &tags};
  config::Scope scope;
  // The first include already takes the operation in; the later ones are still marked.
  scope.include = config::ParseSelectors("KORVAXIS_INCLUDE", "issues,GET,nothing,/issues").value();
  scope.exclude = config::ParseSelectors("KORVAXIS_EXCLUDE", "POST,op:listIssues,tag:issues").value();
  std::vector<bool> matched(7, false);
  EXPECT_EQ(scope.Judge(op, &matched), config::Scope::Verdict::kFiltered);
  EXPECT_EQ(matched, (std::vector<bool>{true, true, false, true, false, true, true}));
}

TEST(ScopeSettings, ReadOnlyAndRefreshValues) {
  const struct {
    const char* value;
    bool ok;
    bool want;
  } flags[] = {{nullptr, true, false}, {"", true, false},      {"0", true, false},    {"false", true, false},
               {"FALSE", true, false}, {"1", true, true},      {"true", true, true},  {"True", true, true},
               {"yes", false, false},  {"2", false, false},    {" 1", false, false},  {"on", false, false}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.value ? f.value : "<unset>");
    auto r = config::ParseReadOnly(f.value);
    ASSERT_EQ(r.ok(), f.ok);
    if (f.ok) {
      EXPECT_EQ(r.value(), f.want);
    } else {
      EXPECT_EQ(r.error().message(), "KORVAXIS_READ_ONLY must be 1, 0, true or false");
    }
  }
  const struct {
    const char* value;
    bool ok;
    int want;
  } periods[] = {{nullptr, true, 10},    {"", true, 10},        {"0", true, 0},       {"1", true, 1},
                 {"86400", true, 86400}, {"0060", true, 60},    {"86401", false, 0},  {"-1", false, 0},
                 {"1.5", false, 0},      {"10s", false, 0},     {" 10", false, 0},    {"99999999999999999999", false, 0}};
  for (const auto& p : periods) {
    SCOPED_TRACE(p.value ? p.value : "<unset>");
    auto r = config::ParseRefresh(p.value);
    ASSERT_EQ(r.ok(), p.ok);
    if (p.ok) {
      EXPECT_EQ(r.value(), p.want);
    } else {
      EXPECT_EQ(r.error().message(), "KORVAXIS_REFRESH must be a whole number of seconds from 0 to 86400");
    }
  }
}

TEST(ScopeSettings, LoadReadsThemAndReportsEveryBadOne) {
  const auto load = [](std::map<std::string, std::string> vars) {
    return config::Load([vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  };
  auto none = load({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().OperationScope.filters());
  EXPECT_EQ(none.value().RefreshSeconds, 10);

  auto set = load({{"KORVAXIS_INCLUDE", "issues,/repos/**"},
                   {"KORVAXIS_EXCLUDE", "DELETE"},
                   {"KORVAXIS_READ_ONLY", "true"},
                   {"KORVAXIS_REFRESH", "0"}});
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set.value().OperationScope.include.size(), 2u);
  EXPECT_EQ(set.value().OperationScope.exclude.size(), 1u);
  EXPECT_TRUE(set.value().OperationScope.readOnly);
  EXPECT_EQ(set.value().RefreshSeconds, 0);

  auto bad = load({{"KORVAXIS_INCLUDE", "ok,method:get"},
                   {"KORVAXIS_EXCLUDE", "x,,y"},
                   {"KORVAXIS_READ_ONLY", "yes"},
                   {"KORVAXIS_REFRESH", "1h"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "KORVAXIS_INCLUDE item 2 \"method:get\": not an HTTP method in capitals (GET, HEAD, POST, PUT, PATCH, "
            "DELETE, OPTIONS, TRACE); KORVAXIS_EXCLUDE item 2: empty (two commas in a row, or one at an end); "
            "KORVAXIS_READ_ONLY must be 1, 0, true or false; KORVAXIS_REFRESH must be a whole number of seconds "
            "from 0 to 86400");
}

}  // namespace
