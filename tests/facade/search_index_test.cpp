// The search index's text rules as tables: words, stems, stop words, markup.
#include "facade/search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Fixes the text rules that search is built on, then the ranking itself. Tables of literals cover
// how text is split into lower-case words, which word forms share a stem, which words count for
// nothing and how markup is removed. The last test builds a small index and checks order, filter,
// limit and word suggestions. Tests share no state.
TEST(SearchWords, SplitTable) {
  const struct {
    std::string text;
    Strings words;
  } cases[] = {
      {"getUserById", {"get", "user", "by", "id"}},
      {"HTMLParser parseHTML", {"html", "parser", "parse", "html"}},
      {"issues/create-comment", {"issues", "create", "comment"}},
      {"me.calendar.ListEvents", {"me", "calendar", "list", "events"}},
      {"readCoreV1NamespacedPodLog", {"read", "core", "v", "1", "namespaced", "pod", "log"}},
      {"oauth2Token 2fa", {"oauth", "2", "token", "2", "fa"}},
      {"/repos/{owner}/{repo}/pulls/{pull_number}", {"repos", "owner", "repo", "pulls", "pull", "number"}},
      {"snake_case_name", {"snake", "case", "name"}},
      {"\u00c9COLE \u00c9l\u00e8ves", {"\u00e9cole", "\u00e9l\u00e8ves"}},  // lower-cased past ASCII
      {"a \u2014 \u201cquoted\u201d\u2026 caf\u00e9s", {"a", "quoted", "caf\u00e9s"}},
      {"   ", {}},
  };
  // In a run of capitals the last one starts the next word, so "HTMLParser" gives html and parser.
  // Digits form words of their own: "2fa" becomes 2 and fa.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(facade::splitWords(c.text), c.words);
  }
}

TEST(SearchWords, StemsMeetAcrossForms) {
  // Each group's words share one stem; no two groups share one.
  const std::vector<Strings> groups{
      {"log", "logs"},
      {"message", "messages"},
      {"schedule", "scheduled", "scheduling", "schedules"},
      {"create", "created", "creates", "creating"},
      {"policy", "policies"},
      {"branch", "branches"},
      {"status", "statuses"},
      {"address", "addresses"},
      {"stop", "stopped", "stops"},
      {"run", "running", "runs"},
      {"install", "installed"},
      {"add", "added", "adds"},
      {"apply", "applied"},
      {"repository", "repositories"},
  };
  std::vector<std::string> stems;
  for (const auto& g : groups) {
    const std::string stem = facade::stemWord(g.front());
    for (const auto& w : g) EXPECT_EQ(facade::stemWord(w), stem) << w;
    // Each new stem is compared with those of all earlier groups, so every pair of groups is
    // checked once. Without this, a stemmer that returned the same text for everything would pass.
    for (const auto& s : stems) EXPECT_NE(s, stem) << g.front();
    stems.push_back(stem);
  }
  // Short words, words with digits or letters past ASCII, and "-ss"/"-us"/"-is" stay.
  for (const char* w : {"id", "is", "us", "string", "access", "analysis", "v2", "caf\u00e9s"}) {
    EXPECT_EQ(facade::stemWord(w), w);
  }
}

TEST(SearchWords, StopWords) {
  for (const char* w : {"the", "a", "of", "to", "who", "am", "i", "please", "someone"}) EXPECT_TRUE(facade::isStopWord(w)) << w;
  // Words that carry meaning in APIs.
  for (const char* w : {"me", "my", "all", "new", "up", "out", "off", "get", "list"}) {
    EXPECT_FALSE(facade::isStopWord(w)) << w;
  }
}

TEST(SearchWords, MarkupStripped) {
  const struct {
    std::string text;
    std::string plain;
  } cases[] = {
      {"Get a <b>bold</b> <a href=\"https://x.test/a\">link</a>", "Get a bold link"},
      {"See [the docs](https://docs.test/x \"title\") and ![logo](logo.png).", "See the docs and logo."},
      {"**Note:** `code` and _emphasis_ and snake_case", "Note: code and emphasis and snake_case"},
      {"## Heading\n\nText  with\tspaces", "Heading Text with spaces"},
      {"Tom &amp; Jerry &lt;3 &nbsp;&#39;x", "Tom & Jerry <3 x"},
      {"Read https://api.test/v1?q=1 first", "Read first"},
      {"<!-- hidden -->shown", "shown"},
      {"a < b and c > d", "a < b and c > d"},  // not tags
      {"unclosed <b tag", "unclosed <b tag"},
  };
  // An address in running text disappears, but a link keeps its label. A "<" that opens no
  // complete tag stays as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(facade::stripMarkup(c.text), c.plain);
  }
}

TEST(SearchIndexRank, KeepFiltersAndEmptyIndexAnswersNothing) {
  // The inputs hold the address of this vector, so it has to be declared before them and outlive
  // them.
  const std::vector<std::string> tags{"t"};
  const std::vector<facade::SearchInput> ops{
      {"alpha", "GET", "/alpha", "First thing", "", &tags},
      {"beta", "POST", "/beta", "Second thing", "", &tags},
  };
  const facade::SearchIndex index(ops);
  // Equal scores: the shorter path ("/beta") first.
  EXPECT_EQ(index.rank("thing").best, (std::vector<std::uint32_t>{1, 0}));
  // The limit shortens the list of best results but not the count: one position is returned while
  // matched is still 2.
  EXPECT_EQ(index.rank("thing", nullptr, 1).best, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(index.rank("thing", nullptr, 1).matched, 2u);
  // Results are positions in the input vector, and the filter is given the same positions, so 0 is
  // alpha.
  EXPECT_EQ(index.rank("thing", [](std::uint32_t i) { return i == 0; }).best, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(index.rank("nothing here").matched, 0u);
  EXPECT_EQ(index.closestWords("thin", 2), (Strings{"thing", "beta"}));
  EXPECT_GT(index.memoryBytes(), 0u);
  // An index built from nothing must answer with empty lists too.
  const facade::SearchIndex empty;
  EXPECT_TRUE(empty.rank("thing").best.empty());
  EXPECT_TRUE(empty.closestWords("thing", 3).empty());
}

}  // namespace
