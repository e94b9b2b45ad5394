// Handlers on several threads while Update swaps registries, some built beside: every
// answer comes from one whole registry, and the loaded set always matches the sink.
// Run under TSan too.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "helpers.h"
#include "support/upstream.h"

namespace facadetest {
namespace {

// Two alternating documents that differ in every answer a search can give.
std::vector<ToolSpec> generation(char g, int n) {
  std::vector<ToolSpec> specs;
  for (int i = 0; i < n; ++i) {
    std::string name = std::string("op") + g + std::to_string(i);
    ToolSpec s = op(name, {std::string("cat") + g, i % 2 ? "odd" : "even"}, std::string("generation ") + g, "GET",
                    "/ok/" + name, R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    s.Shape = testsupport::shapeFor("GET", s.Path, {{"n", testsupport::kQuery}});
    specs.push_back(s);
  }
  return specs;
}

TEST(Concurrency, SwapsDuringSearchesCallsLoadsAndUnloads) {
  testsupport::Upstream up;
  up.server().Get("/ok/.*",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // One request per connection, so stopping does not wait out idle keep-alives.
  up.server().set_keep_alive_max_count(1);
  up.start();
  dispatcher::Dispatcher disp(up.url(), std::chrono::seconds(10));
  Harness h(&disp);

  const auto genA = generation('A', 12);
  const auto genB = generation('B', 7);
  // The answers each registry gives on its own.
  std::set<std::string> overviews, keyword;
  for (const auto* g : {&genA, &genB}) {
    Harness solo;
    solo.fac->Update(*g);
    overviews.insert(solo.search().text);
    keyword.insert(solo.search({{"query", "GENERATION"}, {"category", "odd"}}).text);
  }
  ASSERT_EQ(overviews.size(), 2u);
  ASSERT_EQ(keyword.size(), 2u);
  h.fac->Update(genA);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> searches{0}, calls{0}, loads{0};
  // Every third swap builds its registry beside; each such build counts itself done.
  std::atomic<int> beside{0}, besideBuilt{0};
  std::vector<std::thread> threads;
  // Keep swapping until every kind of handler has run a fair number of times.
  threads.emplace_back([&] {
    for (int i = 0; i < 100000; ++i) {
      if (i % 3 == 0) {
        ++beside;
        h.fac->Update(i % 2 ? genA : genB, {}, facade::Facade::Build::kBeside,
                      [&besideBuilt](const std::string& failure) { besideBuilt += failure.empty() ? 1 : 0; });
      } else {
        h.fac->Update(i % 2 ? genA : genB);
      }
      if (i >= 200 && searches >= 200 && calls >= 30 && loads >= 100) break;
    }
    stop = true;
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        if (!overviews.count(h.search().text)) ++bad;
        if (!keyword.count(h.search({{"query", "generation"}, {"category", "ODD"}}).text)) ++bad;
        ++searches;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      auto r = h.callOp({{"name", i % 2 ? "opA1" : "opB1"}, {"arguments", {{"n", "3"}}}});
      // Either it ran, or the name was not in the snapshot at the time.
      if (r.isError && r.text.rfind("Unknown operation", 0) != 0) ++bad;
      ++calls;
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto r = t == 0 ? h.load({{"categories", {"catA", "catB"}}}) : h.load({{"operations", {"opA3", "opB3"}}});
        // Every registry holds one of each pair, so a load always selects something.
        if (r.isError) ++bad;
        ++loads;
        if (i % 3 == 0) h.unload({{"categories", "odd"}});
        if (i % 7 == 0) h.unload({{"all", true}});
      }
    });
  }
  for (auto& th : threads) th.join();
  // A build beside that Update left to its thread still ends (bounded wait).
  for (int i = 0; i < 10000 && besideBuilt < beside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(besideBuilt.load(), beside.load());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(calls.load(), 30);
  EXPECT_GE(loads.load(), 100);
  EXPECT_EQ(h.sink.unknownDeletes(), 0);

  // The loaded set equals what the sink holds: unloading everything removes exactly
  // the registered tools and leaves the sink empty.
  std::set<std::string> before = h.sink.registered();
  std::string answer = h.unload({{"all", true}}).text;
  std::set<std::string> reported;
  std::smatch m;
  if (std::regex_search(answer, m, std::regex("operation\\(s\\): (.*)\\. 0 still loaded\\.$"))) {
    std::string list = m[1];
    std::size_t pos = 0;
    while (pos <= list.size()) {
      std::size_t end = list.find(", ", pos);
      if (end == std::string::npos) end = list.size();
      reported.insert(list.substr(pos, end - pos));
      pos = end + 2;
    }
  } else {
    EXPECT_EQ(answer, "Nothing to unload (none of the selected operations were loaded).");
  }
  EXPECT_EQ(reported, before);
  EXPECT_TRUE(h.sink.registered().empty());
}

}  // namespace
}  // namespace facadetest
