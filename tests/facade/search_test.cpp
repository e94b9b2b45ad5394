// searchOperations: overview, category and keyword filters, the listing format and
// its 80-line cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "facade/render.h"
#include "helpers.h"

namespace facadetest {
namespace {

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    h.fac->Update({
        op("listPets", {"Pets"}, "List all pets.\nSupports paging with a cursor.", "GET", "/pets"),
        op("health", {}, "", "GET", "/health"),
        op("version", {}, "  \n  Server version  \r\nmore", "GET", "/version"),
    });
  }
  Harness h;
};

TEST(SearchEmpty, NoOperationsWhateverTheArguments) {
  Harness h;
  for (const Json& a : {Json::object(), Json{{"query", "pets"}}, Json{{"category", "other"}}, Json(nullptr)}) {
    auto r = h.search(a);
    EXPECT_EQ(r.text, kNoOps);
    EXPECT_FALSE(r.isError);
  }
}

TEST_F(Search, OverviewForNoBlankOrNonTextArguments) {
  const std::string overview =
      "3 operations in 2 categories. Call searchOperations with a category or query to drill in.\n\nCategories:\n"
      "  Pets (1)\n  other (2)\n";
  for (const Json& a : {Json::object(), Json{{"query", "   "}}, Json{{"query", ""}, {"category", " \t\n"}},
                        Json{{"query", 5}, {"category", Json::array({"Pets"})}}, Json{{"category", true}}}) {
    SCOPED_TRACE(a.dump());
    auto r = h.search(a);
    EXPECT_EQ(r.text, overview);
    EXPECT_FALSE(r.isError);
  }
}

TEST(SearchOverview, CountOfOneKeepsWording) {
  Harness h;
  h.fac->Update({op("only", {"T"})});
  EXPECT_EQ(h.search().text,
            "1 operations in 1 categories. Call searchOperations with a category or query to drill in.\n\n"
            "Categories:\n  T (1)\n");
}

TEST_F(Search, ListingLineFormat) {
  auto r = h.search({{"category", "other"}});
  EXPECT_FALSE(r.isError);
  // An empty description leaves out the second dash; a blank-prefixed description
  // shows its first non-blank line, trimmed, without the carriage return.
  EXPECT_EQ(r.text, std::string("2 operation(s):\n") + "  health \u2014 GET /health\n" +
                        "  version \u2014 GET /version \u2014 Server version\n" + kFooter);
}

TEST_F(Search, MatchesTable) {
  h.fac->Update({
      op("listPets", {"Pets"}, "List all pets.\nSupports paging with a cursor."),
      op("createPet", {"pets", "Store"}, "Create a pet."),
      op("health", {}, "Liveness probe"),
      op("tagged", {"OTHER"}, "Explicitly other"),
      op("ecole", {"\u00c9l\u00e8ves"}, "Liste des \u00e9l\u00e8ves de l'\u00e9cole"),
  });
  struct Case {
    Json args;
    std::vector<std::string> names;  // expected matches in order; empty means no match
  };
  const std::vector<Case> cases{
      {{{"category", "PETS"}}, {"createPet", "listPets"}},
      {{{"category", "  pets  "}}, {"createPet", "listPets"}},
      {{{"category", "other"}}, {"health", "tagged"}},  // untagged and tagged OTHER
      {{{"category", "OTHER"}}, {"health", "tagged"}},
      {{{"category", "store"}}, {"createPet"}},
      {{{"category", "nothing"}}, {}},
      {{{"query", "  PAGING "}}, {"listPets"}},  // second line of the description
      {{{"query", "pets list"}}, {"listPets"}},  // spans name, joining space and description
      {{{"query", "pet"}}, {"createPet", "listPets"}},
      {{{"query", "pet"}, {"category", "store"}}, {"createPet"}},  // both tests must pass
      {{{"query", "probe"}, {"category", "pets"}}, {}},
      {{{"query", "\u00c9COLE"}}, {"ecole"}},           // non-ASCII letters compare lower-cased
      {{{"category", "\u00e9L\u00c8VES"}}, {"ecole"}},  // categories compare under case folding
      {{{"query", "zzz"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = h.search(c.args);
    EXPECT_FALSE(r.isError);
    if (c.names.empty()) {
      EXPECT_EQ(r.text, kNoMatch);
      continue;
    }
    std::string want = std::to_string(c.names.size()) + " operation(s):\n";
    auto reg = h.fac->snapshot();
    for (const auto& n : c.names) {
      const ToolSpec& s = *reg->op(n);
      want += "  " + n + " \u2014 " + s.Method + " " + s.Path + " \u2014 " + facade::firstLine(s.Description) + "\n";
    }
    EXPECT_EQ(r.text, want + kFooter);
  }
}

TEST(SearchCap, EightyListedEightyOneTruncated) {
  for (int count : {80, 81, 200}) {
    SCOPED_TRACE(count);
    Harness h;
    std::vector<ToolSpec> specs;
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "op%03d", i);
      specs.push_back(op(name, {"T"}));
    }
    specs.push_back(op("unrelated", {"U"}));
    h.fac->Update(specs);
    std::string t = h.search({{"category", "t"}}).text;
    EXPECT_EQ(t.rfind(std::to_string(count) + " operation(s):\n", 0), 0u);
    EXPECT_NE(t.find("  op079 \u2014 GET /op079\n"), std::string::npos);
    EXPECT_EQ(t.find("op080"), std::string::npos);
    std::string tail = count > 80 ? "  op079 \u2014 GET /op079\n  \u2026 and " + std::to_string(count - 80) +
                                        " more; narrow with a query or category.\n" + kFooter
                                  : std::string("  op079 \u2014 GET /op079\n") + kFooter;
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    // Header line, 80 listed lines, optional "and more" line, blank line, footer.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1 + 80 + (count > 80 ? 1 : 0) + 1);
  }
}

TEST(SearchSnapshot, DuplicateNamesListedTwice) {
  Harness h;
  h.fac->Update({op("dup", {"x"}, "one"), op("dup", {"y"}, "two")});
  const std::string both =
      std::string("2 operation(s):\n  dup \u2014 GET /dup \u2014 two\n  dup \u2014 GET /dup \u2014 two\n") + kFooter;
  EXPECT_EQ(h.search({{"query", "dup"}}).text, both);
  // Both entries are judged by the record that byName keeps.
  EXPECT_EQ(h.search({{"query", "one"}}).text, kNoMatch);
  EXPECT_EQ(h.search({{"category", "x"}}).text, kNoMatch);
  EXPECT_EQ(h.search({{"category", "Y"}}).text, both);
}

TEST(SearchSnapshot, NextCallSeesNewRegistry) {
  Harness h;
  h.fac->Update({op("a1", {"A"})});
  EXPECT_NE(h.search({{"query", "a1"}}).text, kNoMatch);
  h.fac->Update({op("b1", {"B"})});
  EXPECT_EQ(h.search({{"query", "a1"}}).text, kNoMatch);
  h.fac->Update({});
  EXPECT_EQ(h.search({{"query", "b1"}}).text, kNoOps);
}

}  // namespace
}  // namespace facadetest

namespace facadetest {
namespace {

// A query that occurs nowhere as a whole is matched by its words.
class WordSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    h.fac->Update({
        op("pulls/merge", {"pulls"}, "Merge a pull request", "PUT", "/repos/{owner}/{repo}/pulls/{pull_number}/merge"),
        op("pulls/list", {"pulls"}, "List pull requests", "GET", "/repos/{owner}/{repo}/pulls"),
        op("issues/create", {"issues"}, "Create an issue", "POST", "/repos/{owner}/{repo}/issues"),
        op("PostCustomers", {"customers"}, "Create a customer", "POST", "/v1/customers"),
        op("GetCustomers", {"customers"}, "List all customers", "GET", "/v1/customers"),
        op("caf\u00e9s/list", {}, "Liste des caf\u00e9s", "GET", "/cafes"),
    });
  }
  std::string line(const std::string& name, const std::string& method, const std::string& path,
                   const std::string& summary) {
    return "  " + name + " \u2014 " + method + " " + path + " \u2014 " + summary + "\n";
  }
  Harness h;
};

TEST_F(WordSearch, Table) {
  const std::string merge = line("pulls/merge", "PUT", "/repos/{owner}/{repo}/pulls/{pull_number}/merge",
                                 "Merge a pull request");
  const std::string pulls = line("pulls/list", "GET", "/repos/{owner}/{repo}/pulls", "List pull requests");
  const std::string issue = line("issues/create", "POST", "/repos/{owner}/{repo}/issues", "Create an issue");
  const std::string post = line("PostCustomers", "POST", "/v1/customers", "Create a customer");
  const std::string get = line("GetCustomers", "GET", "/v1/customers", "List all customers");
  auto byWords = [](std::size_t n, const std::string& words) {
    return "No operation matched the whole query; " + std::to_string(n) + " operation(s) match some of its words (" +
           words + "), most words first:\n";
  };
  const struct {
    Json args;
    std::string text;
  } cases[] = {
      // A whole-query match is listed as ever, also when its words would find more.
      {{{"query", "pull request"}}, "2 operation(s):\n" + pulls + merge + kFooter},
      {{{"query", "create"}}, "2 operation(s):\n" + post + issue + kFooter},
      // Ranked by distinct words held; ties keep registry (byte-wise) order.
      {{{"query", "merge pull request"}}, byWords(2, "merge, pull, request") + merge + pulls + kFooter},
      {{{"query", "Create customer!"}}, byWords(3, "create, customer") + post + get + issue + kFooter},
      {{{"query", "customer, customer; create"}}, byWords(3, "customer, create") + post + get + issue + kFooter},
      // Words under two characters are dropped; punctuation, dashes and quotes split words.
      {{{"query", "a merge \u2014 \u201cpull\u201d"}}, byWords(2, "merge, pull") + merge + pulls + kFooter},
      {{{"query", "caf\u00c9s x"}}, byWords(1, "caf\u00e9s") + line("caf\u00e9s/list", "GET", "/cafes",
                                                                     "Liste des caf\u00e9s") + kFooter},
      // The category still filters.
      {{{"query", "create customer"}, {"category", "issues"}}, byWords(1, "create, customer") + issue + kFooter},
      // No word found, or no word left: today's answer.
      {{{"query", "zebra unicorn"}}, kNoMatch},
      {{{"query", "a b / c"}}, kNoMatch},
      {{{"query", "merge"}, {"category", "customers"}}, kNoMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = h.search(c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(WordSearchCap, EightyListedThenTheRest) {
  Harness h;
  std::vector<ToolSpec> ops;
  for (int i = 0; i < 85; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "op%03d", i);
    ops.push_back(op(name, {}, i % 2 == 0 ? "alpha beta" : "beta"));
  }
  h.fac->Update(ops);
  const std::string text = h.search({{"query", "beta gamma alpha"}}).text;
  EXPECT_EQ(text.rfind("No operation matched the whole query; 85 operation(s) match some of its words (beta, gamma, "
                       "alpha), most words first:\n  op000 \u2014 GET /op000 \u2014 alpha beta\n  op002",
                       0),
            0u)
      << text;
  // The 43 with both words, then the 42 with one; 80 listed.
  EXPECT_NE(text.find("  op084 \u2014 GET /op084 \u2014 alpha beta\n  op001 \u2014 GET /op001 \u2014 beta\n"),
            std::string::npos);
  EXPECT_NE(text.find("  op073 \u2014 GET /op073 \u2014 beta\n  \u2026 and 5 more; narrow with a query or category.\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace facadetest
