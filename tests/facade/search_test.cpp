// searchOperations: the overview, category listings a page at a time, ranked queries
// (the rules of facade/search_index.h as exact answers), and the answer when nothing
// matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "facade/render.h"
#include "helpers.h"

namespace facadetest {
namespace {

// Drives searchOperations through a Harness and compares the complete answer text. A test loads
// operations with Update, which replaces the whole registry, then calls search with JSON
// arguments. Without a usable argument the answer is an overview, a category alone gives a listing
// in name order, and a query gives a ranked list or names the closest words. Expected answers are
// put together by the helpers line and ranked and the shared constants. Each test has its own
// Harness, so no registry carries over.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two of the three operations have no tags, so they are counted under "other". The description
    // of version starts with a blank line and has a carriage return after its first text, for the
    // test of the listing line.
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
  // An empty registry is reported before the arguments matter, and arguments that are null instead
  // of an object get the same answer. None of this counts as an error.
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
  // Blank text counts as not given, and so does a value of another type: the number 5, an array or
  // true is ignored and not reported as an error.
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

// Without a summary the second dash is left out along with it, which is what an operation with an
// empty description shows.
std::string line(const std::string& name, const std::string& method, const std::string& path,
                 const std::string& summary = "") {
  return "  " + name + " \u2014 " + method + " " + path + (summary.empty() ? "" : " \u2014 " + summary) + "\n";
}

// The note about further results comes before the footer, so a case that is cut short has to put
// it at the end of lines. The heading has no place for an offset, so the case with an offset
// writes its own.
std::string ranked(std::size_t matched, std::size_t shown, const std::string& lines) {
  return std::to_string(matched) + " operation(s) matched, " + std::to_string(shown) + " shown, best first:\n" +
         lines + kFooter;
}

TEST_F(Search, ListingLineFormat) {
  auto r = h.search({{"category", "other"}});
  EXPECT_FALSE(r.isError);
  // An empty description leaves out the second dash; a blank-prefixed description
  // shows its first non-blank line, trimmed, without the carriage return.
  EXPECT_EQ(r.text, std::string("2 operation(s) matched, 2 shown:\n") + line("health", "GET", "/health") +
                        line("version", "GET", "/version", "Server version") + kFooter);
}

TEST(SearchLines, SummaryWithoutMarkupCutToOneHundredCharacters) {
  Harness h;
  // The 95 letters and the four characters of " été" make 99, and the ellipsis fills the hundredth
  // place. Counted in bytes the text would be two longer, because each é takes two. The operation
  // named exact has 100 characters and must stay whole, without an ellipsis.
  const std::string longSummary = std::string(95, 'x') + " \u00e9t\u00e9 and more words after";
  h.fac->Update({
      op("marked", {}, "Get a **bold** [linked](https://example.com/a) `code` <b>tag</b> &amp; more\nrest"),
      op("long", {}, longSummary),
      op("exact", {}, std::string(100, 'y')),
  });
  // 100 characters with the ellipsis; "é" counts as one character.
  EXPECT_EQ(h.search({{"category", "other"}}).text,
            "3 operation(s) matched, 3 shown:\n" + line("exact", "GET", "/exact", std::string(100, 'y')) +
                line("long", "GET", "/long", std::string(95, 'x') + " \u00e9t\u00e9\u2026") +
                line("marked", "GET", "/marked", "Get a bold linked code tag & more") + kFooter);
}

TEST(SearchCategory, PagesWithOffsetAndLimit) {
  Harness h;
  std::vector<ToolSpec> specs;
  for (int i = 0; i < 23; ++i) {
    char name[16];
    // The leading zero makes the order of names equal the order of numbers; without it op10 would
    // be listed before op2.
    std::snprintf(name, sizeof name, "op%02d", i);
    specs.push_back(op(name, {"T"}));
  }
  // Belongs to another category, so a total of 23 shows that the count is taken after filtering.
  specs.push_back(op("unrelated", {"U"}));
  h.fac->Update(specs);
  // Gives the lines for from up to but not including to, with the method GET and the path made of
  // a slash and the name, which the operations above have by default.
  auto lines = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "op%02d", i);
      out += line(name, "GET", std::string("/") + name);
    }
    return out;
  };
  // The heading mentions the offset only when it is not 0, and the note gives what is left after
  // the page: 23 less 10 is 13, and from offset 10 it is 3. An offset past the end is set to the
  // total, so 99 is shown as 23 with no lines. A limit of 2.7 becomes 2, which leaves 21.
  const struct {
    Json args;
    std::string text;
  } cases[] = {
      {{{"category", "t"}}, "23 operation(s) matched, 10 shown:\n" + lines(0, 10) +
                                "  \u2026 and 13 more: offset 10 shows the next.\n" + kFooter},
      {{{"category", "t"}, {"offset", 10}}, "23 operation(s) matched, 10 shown from offset 10:\n" + lines(10, 20) +
                                                "  \u2026 and 3 more: offset 20 shows the next.\n" + kFooter},
      {{{"category", "t"}, {"offset", 20}, {"limit", 50}},
       "23 operation(s) matched, 3 shown from offset 20:\n" + lines(20, 23) + kFooter},
      {{{"category", "t"}, {"offset", 22}, {"limit", 0}},  // limits below 1 show one
       "23 operation(s) matched, 1 shown from offset 22:\n" + lines(22, 23) + kFooter},
      {{{"category", "t"}, {"offset", 99}}, std::string("23 operation(s) matched, 0 shown from offset 23:\n") + kFooter},
      {{{"category", "t"}, {"offset", -4}, {"limit", 2.7}},  // negative offsets start at 0; fractions are cut
       "23 operation(s) matched, 2 shown:\n" + lines(0, 2) + "  \u2026 and 21 more: offset 2 shows the next.\n" +
           kFooter},
      {{{"category", "t"}, {"offset", "3"}, {"limit", "x"}},  // not numbers: the defaults
       "23 operation(s) matched, 10 shown:\n" + lines(0, 10) + "  \u2026 and 13 more: offset 10 shows the next.\n" +
           kFooter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(h.search(c.args).text, c.text);
  }
  // Every operation of the category is reached, 50 at most at a time.
  std::vector<ToolSpec> many;
  // Starting at 1000 gives all names the same length, so none is the beginning of another and the
  // search for each name below cannot hit the wrong one.
  for (int i = 0; i < 120; ++i) many.push_back(op("m" + std::to_string(1000 + i), {"Big"}));
  h.fac->Update(many);
  std::string seen;
  // Asks for 500 but moves on by 50, so the operations are all seen only if a page really holds
  // 50. The three pages have 50, 50 and 20 lines.
  for (int offset = 0; offset < 120; offset += 50) {
    const std::string t = h.search({{"category", "big"}, {"offset", offset}, {"limit", 500}}).text;
    // Searching backwards from position 0 can only match at the start, so this compares the
    // beginning of the answer.
    EXPECT_EQ(t.rfind("120 operation(s) matched, " + std::to_string(std::min(50, 120 - offset)) + " shown", 0), 0u);
    seen += t;
  }
  for (int i = 0; i < 120; ++i) EXPECT_NE(seen.find("  m" + std::to_string(1000 + i) + " \u2014"), std::string::npos);
}

TEST(SearchCategory, FilterTable) {
  Harness h;
  h.fac->Update({
      op("listPets", {"Pets"}, "List all pets.\nSupports paging with a cursor."),
      op("createPet", {"pets", "Store"}, "Create a pet."),
      op("health", {}, "Liveness probe"),
      op("tagged", {"OTHER"}, "Explicitly other"),
      op("ecole", {"\u00c9l\u00e8ves"}, "Liste des \u00e9l\u00e8ves de l'\u00e9cole"),
  });
  const struct {
    Json args;
    std::vector<std::string> names;  // in registry order; empty: no operation
  } cases[] = {
      {{{"category", "PETS"}}, {"createPet", "listPets"}},
      {{{"category", "  pets  "}}, {"createPet", "listPets"}},
      {{{"category", "other"}}, {"health", "tagged"}},  // untagged and tagged OTHER
      {{{"category", "OTHER"}}, {"health", "tagged"}},
      {{{"category", "store"}}, {"createPet"}},
      {{{"category", "\u00e9L\u00c8VES"}}, {"ecole"}},  // categories compare under case folding
      {{{"category", "nothing"}}, {}},
  };
  // Holding the snapshot keeps the specs alive while the expected lines are built from them.
  auto reg = h.fac->snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = h.search(c.args);
    EXPECT_FALSE(r.isError);
    if (c.names.empty()) {
      EXPECT_EQ(r.text, kNoMatch);
      continue;
    }
    // The same number stands for matched and shown, so a case may not name more operations than
    // the default page of ten.
    std::string want =
        std::to_string(c.names.size()) + " operation(s) matched, " + std::to_string(c.names.size()) + " shown:\n";
    for (const auto& n : c.names) {
      // The pointer is used without a check, so every name in the table must be one that was
      // loaded above.
      const ToolSpec& s = *reg->op(n);
      want += line(n, s.Method, s.Path, facade::firstLine(s.Description));
    }
    EXPECT_EQ(r.text, want + kFooter);
  }
}

// The ranking rules, each shown on a small API.
class Ranking : public ::testing::Test {
 protected:
  void SetUp() override {
    // The operation zz/widget is added before the other two widgets, so an answer in order of
    // insertion would fail the tie case. The paths of aa and bb are equally long and the name
    // decides between them, while the longer path of zz puts it last.
    h.fac->Update({
        op("logs/list", {"logs"}, "List log entries", "GET", "/logs"),
        op("messages/delete", {"messages"}, "Delete a message", "DELETE", "/messages/{message_id}"),
        op("messages/list", {"messages"}, "List messages", "GET", "/messages"),
        op("messages/send", {"messages"}, "Send a message", "POST", "/messages"),
        op("mail/send", {"mail"}, "Send mail", "POST", "/mail"),
        op("users/me", {"users"}, "Get the authenticated user", "GET", "/user"),
        op("users/get", {"users"}, "Get a user", "GET", "/users/{id}"),
        op("issues/create", {"issues"}, "Create an issue", "POST", "/issues"),
        op("schedules/create", {"schedules"}, "Create a schedule", "POST", "/schedules"),
        op("zz/widget", {"w"}, "Widget", "GET", "/zz/widgets/all"),
        op("aa/widget", {"w"}, "Widget", "GET", "/aa/widget"),
        op("bb/widget", {"w"}, "Widget", "GET", "/bb/widget"),
    });
  }
  Harness h;
};

TEST_F(Ranking, Rules) {
  const std::string logs = line("logs/list", "GET", "/logs", "List log entries");
  const std::string del = line("messages/delete", "DELETE", "/messages/{message_id}", "Delete a message");
  const std::string list = line("messages/list", "GET", "/messages", "List messages");
  const std::string send = line("messages/send", "POST", "/messages", "Send a message");
  const std::string mail = line("mail/send", "POST", "/mail", "Send mail");
  const std::string me = line("users/me", "GET", "/user", "Get the authenticated user");
  const std::string user = line("users/get", "GET", "/users/{id}", "Get a user");
  const std::string issue = line("issues/create", "POST", "/issues", "Create an issue");
  const std::string schedule = line("schedules/create", "POST", "/schedules", "Create a schedule");
  const std::string zz = line("zz/widget", "GET", "/zz/widgets/all", "Widget");
  const std::string aa = line("aa/widget", "GET", "/aa/widget", "Widget");
  const std::string bb = line("bb/widget", "GET", "/bb/widget", "Widget");
  // The rule is just a label for the failure message. An empty text means that nothing may match.
  const struct {
    const char* rule;
    Json args;
    std::string text;
  } cases[] = {
      // Plural and verb endings meet their stems, on both sides.
      {"stemming", {{"query", "logs"}}, ranked(1, 1, logs)},
      {"stemming", {{"query", "LOG"}}, ranked(1, 1, logs)},
      // ("schedule" also stands for "create": an assistant schedules what an API creates.)
      {"stemming", {{"query", "scheduled"}}, ranked(2, 2, schedule + issue)},
      {"stemming", {{"query", "entry"}}, ranked(1, 1, logs)},
      // Stop words count for nothing; "me" is not one of them.
      {"stop words", {{"query", "the logs of the API"}}, ranked(1, 1, logs)},
      {"stop words", {{"query", "the of a"}}, ""},
      // A verb favours its method, never filters: all three message operations stay.
      {"verb hint", {{"query", "send message"}}, ranked(4, 4, send + mail + list + del)},
      {"verb hint", {{"query", "remove a message"}}, ranked(3, 3, del + list + send)},
      {"verb hint", {{"query", "show messages"}}, ranked(3, 3, list + send + del)},
      // Synonyms: a text message, a bug, who the caller is, email and mail.
      // (Equal scores below: the shorter path first.)
      {"synonyms", {{"query", "sms"}}, ranked(3, 3, list + send + del)},
      {"synonyms", {{"query", "report a bug"}}, ranked(1, 1, issue)},
      {"synonyms", {{"query", "who am i"}}, ranked(2, 2, me + user)},
      {"synonyms", {{"query", "email"}}, ranked(4, 4, mail + list + send + del)},
      // The whole query in a name or summary first.
      {"whole query", {{"query", "create schedule"}}, ranked(2, 2, schedule + issue)},
      // Equal scores: the shorter path, then registry (byte-wise name) order.
      {"ties", {{"query", "widget"}}, ranked(3, 3, aa + bb + zz)},
      {"limit", {{"query", "widget"}, {"limit", 1}}, ranked(3, 1, aa + "  \u2026 and 2 more: offset 1 shows the next.\n")},
      {"offset", {{"query", "widget"}, {"offset", 2}},
       std::string("3 operation(s) matched, 1 shown from offset 2, best first:\n") + zz + kFooter},
      {"category", {{"query", "email"}, {"category", "MAIL"}}, ranked(1, 1, mail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.args.dump());
    auto r = h.search(c.args);
    EXPECT_FALSE(r.isError);
    if (c.text.empty()) {
      // Only the opening is compared here, because the rest lists words and categories, and the
      // next test has that text in full.
      EXPECT_EQ(r.text.rfind("no operation matches", 0), 0u) << r.text;
    } else {
      EXPECT_EQ(r.text, c.text);
    }
  }
}

TEST_F(Ranking, NothingFoundNamesTheClosestWordsAndTheCategories) {
  // The counts add up to the twelve operations of the fixture, and the categories are in name
  // order.
  const std::string categories =
      "\nCategories:\n  issues (1)\n  logs (1)\n  mail (1)\n  messages (3)\n  schedules (1)\n  users (2)\n  w (3)\n";
  // The misspelled word is one letter short of "message", which therefore comes first. Eight words
  // are offered, in the forms the operations use and not as stems, so both message and messages
  // appear.
  EXPECT_EQ(h.search({{"query", "mesage"}}).text,
            "no operation matches 'mesage'; this API's words include: message, messages, create, delete, issue, "
            "mail, me, aa.\n" +
                categories);
  // No word at all to compare.
  EXPECT_EQ(h.search({{"query", "the of a"}}).text, "no operation matches 'the of a'.\n" + categories);
  // A word found only outside the category.
  EXPECT_EQ(h.search({{"query", "widget"}, {"category", "logs"}}).text.rfind(
                "no operation matches 'widget'; this API's words include: widget", 0),
            0u);
}

TEST(SearchNothingFound, CategoriesOnlyWhenAtMostForty) {
  // These are the last count that is still listed and the first that is not.
  for (int count : {40, 41}) {
    SCOPED_TRACE(count);
    Harness h;
    std::vector<ToolSpec> specs;
    for (int i = 0; i < count; ++i) specs.push_back(op("op" + std::to_string(i), {"cat" + std::to_string(i)}));
    h.fac->Update(specs);
    const std::string t = h.search({{"query", "qqqq"}}).text;
    // With up to 40 categories the heading must have a blank line before it, so the two searches
    // differ by one position. A missing heading fails as well: npos plus one wraps to 0, which
    // does not equal the npos found on the left.
    EXPECT_EQ(t.find("\nCategories:\n"), count <= 40 ? t.find("\n\nCategories:\n") + 1 : std::string::npos) << t;
    if (count > 40) {
      EXPECT_NE(t.find("\nCall searchOperations with no arguments to see the 41 categories.\n"), std::string::npos);
    }
  }
}

TEST(SearchLargeQuery, AnsweredAndBounded) {
  Harness h;
  std::vector<ToolSpec> specs;
  for (int i = 0; i < 300; ++i) {
    // Spreads the operations over seven categories, few enough to be listed when nothing is found.
    // Each description contains "item", so the long query below matches all 300.
    specs.push_back(op("op" + std::to_string(i), {"t" + std::to_string(i % 7)},
                       "Word" + std::to_string(i) + " common text about item " + std::to_string(i)));
  }
  h.fac->Update(specs);
  // 10,000 words, most of them found (about 100 KB), and 100 KB of one unknown word.
  std::string words;
  for (int i = 0; i < 10000; ++i) words += "word" + std::to_string(i % 400) + " item ";
  // A single word of 102,400 bytes that no operation contains, which leads to the answer for
  // nothing found.
  const std::string blob(100 * 1024, 'q');
  for (const std::string& q : {words, blob}) {
    auto r = h.search({{"query", q}});
    EXPECT_FALSE(r.isError);
    // That answer quotes the query, so it can only stay below 4096 bytes if a long query is
    // shortened first.
    EXPECT_LT(r.text.size(), 4096u) << r.text.substr(0, 200);
  }
  EXPECT_EQ(h.search({{"query", words}}).text.rfind("300 operation(s) matched, 10 shown, best first:\n", 0), 0u);
}

TEST(SearchSnapshot, DuplicateNamesListedTwice) {
  Harness h;
  // The second record replaces the first under the same name, but the list still has two entries.
  // Both are therefore shown with the summary "two".
  h.fac->Update({op("dup", {"x"}, "one"), op("dup", {"y"}, "two")});
  const std::string both = std::string("2 operation(s) matched, 2 shown, best first:\n  dup \u2014 GET /dup \u2014 two\n"
                                       "  dup \u2014 GET /dup \u2014 two\n") +
                           kFooter;
  EXPECT_EQ(h.search({{"query", "dup"}}).text, both);
  // Both entries are judged by the record that byName keeps.
  EXPECT_EQ(h.search({{"query", "one"}}).text.rfind("no operation matches 'one'", 0), 0u);
  // Only the replaced record had the tag x, so that category is empty, while y below counts both
  // entries.
  EXPECT_EQ(h.search({{"category", "x"}}).text, kNoMatch);
  EXPECT_EQ(h.search({{"category", "Y"}}).text,
            std::string("2 operation(s) matched, 2 shown:\n  dup \u2014 GET /dup \u2014 two\n"
                        "  dup \u2014 GET /dup \u2014 two\n") +
                kFooter);
}

TEST(SearchSnapshot, NextCallSeesNewRegistry) {
  Harness h;
  h.fac->Update({op("alpha", {"A"})});
  EXPECT_EQ(h.search({{"query", "alpha"}}).text.rfind("1 operation(s) matched", 0), 0u);
  // Update replaces the set and does not add to it, so alpha must be gone in the very next search.
  // An index kept from the first registry would still find it.
  h.fac->Update({op("beta", {"B"})});
  EXPECT_EQ(h.search({{"query", "alpha"}}).text.rfind("no operation matches 'alpha'", 0), 0u);
  // Loading an empty set brings back the answer for no operations, even for a query that matched
  // the set before.
  h.fac->Update({});
  EXPECT_EQ(h.search({{"query", "beta"}}).text, kNoOps);
}

}  // namespace
}  // namespace facadetest
