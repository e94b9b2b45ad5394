// The base URL through the built binary: its query goes with every request and the
// document fetch, a fragment is refused at start-up, and error texts name the cause
// and quote URLs at a bounded length.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testsupport::resultIsError;
using testsupport::resultText;

// Runs the built binary with different base URLs and checks the requests that reach a scripted
// upstream, the log on stderr and the error texts. The document made here has a single GET
// operation with an integer array and a string as query parameters, enough to see how arguments
// join the base URL's query. Tests that make calls start the upstream first, then the process,
// then the client. The fragment test needs no upstream, because the process must exit by itself.
std::string document(const std::string& path) {
  Json items = {{"operationId", "listItems"},
                {"parameters",
                 Json::array({{{"name", "ids"}, {"in", "query"},
                               {"schema", {{"type", "array"}, {"items", {{"type", "integer"}}}}}},
                              {{"name", "a"}, {"in", "query"}, {"schema", {{"type", "string"}}}}})},
                {"responses", {{"200", {{"description", "ok"}}}}}};
  return Json{{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", {{path, {{"get", items}}}}}}
      .dump();
}

TEST(BaseURL, QueryGoesWithEveryRequestAndTheDocumentFetch) {
  testsupport::Upstream up;
  const std::string doc = document("/items");
  up.server().Get("/api/openapi.json", [&doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });
  up.server().Get("/api/items", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  up.start();
  // Trailing slashes before the query are dropped as without one.
  auto p = testsupport::startServer(up.url() + "/api//?key=K%2F1&v=2");
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  // The log shows the base URL as given, doubled slash included, but with the query's values
  // masked.
  EXPECT_TRUE(p->waitStderr("connected to " + up.url() + "/api//?key=***&v=***; loaded 1 tools"));
  for (const Json& args : {Json::object(), Json{{"a", "x"}, {"ids", {2, 1}}}}) {
    auto r = c.call("callOperation", {{"name", "listItems"}, {"arguments", args}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(resultIsError(*r)) << resultText(*r);
  }
  std::vector<std::string> targets;
  for (const auto& r : up.requests()) targets.push_back(r.target);
  // One document fetch and two calls, so a repeated or extra request fails here.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/api/openapi.json?key=K%2F1&v=2");
  EXPECT_EQ(targets[1], "/api/items?key=K%2F1&v=2");
  // The base query comes first and unchanged, K%2F1 neither decoded nor encoded again. The array
  // repeats its name for each element and keeps the order given, 2 before 1.
  EXPECT_EQ(targets[2], "/api/items?key=K%2F1&v=2&a=x&ids=2&ids=1");
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

TEST(BaseURL, FragmentIsRefusedAtStartUp) {
  // A fragment after a path, an empty one, and one behind credentials and a query: the bare # is
  // enough to be refused.
  for (const char* url : {"http://127.0.0.1:1/api#part", "http://127.0.0.1:1#", "http://u:p@127.0.0.1:1/?q=1#x"}) {
    SCOPED_TRACE(url);
    testsupport::Process p(KORVAXIS_BIN, {}, {{"KORVAXIS_API_URL", url}});
    p.closeStdin();
    EXPECT_EQ(p.wait(), 1);
    p.drainOutput();
    EXPECT_NE(p.stderrText().find("config: KORVAXIS_API_URL must not hold a fragment (the part from \"#\")"),
              std::string::npos)
        << p.stderrText();
    // Stdout carries the protocol, so the refusal may appear on stderr only.
    EXPECT_EQ(p.stdoutText(), "");
  }
}

TEST(BaseURL, AHugeResponseHeaderIsNamedAsSuch) {
  testsupport::Upstream up;
  const std::string doc = document("/items");
  up.server().Get("/big/openapi.json", [](const httplib::Request&, httplib::Response& res) {
    // 1048576 bytes in one header line, about ten times the 100 KiB named in the error.
    res.set_header("X-Big", std::string(1 << 20, 'a'));
    res.set_content("{}", "application/json");
  });
  up.server().Get("/items", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Big", std::string(1 << 20, 'a'));
    res.set_content("{}", "application/json");
  });
  // The document at the plain base URL has normal headers, so the second session loads it and
  // meets the long header only in the call.
  up.setDocument(doc);
  up.start();
  {
    auto p = testsupport::startServer(up.url() + "/big");
    EXPECT_TRUE(p->waitStderr("Korvaxis not reachable at " + up.url() + "/big (fetch " + up.url() +
                              "/big/openapi.json: a response header line is longer than 100 KiB)"))
        << p->stderrText();
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  auto r = c.call("callOperation", {{"name", "listItems"}, {"arguments", Json::object()}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(resultIsError(*r));
  EXPECT_EQ(resultText(*r).rfind("network error: GET \"" + up.url() +
                                     "/items\": a response header line is longer than 100 KiB",
                                 0),
            0u)
      << resultText(*r);
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

TEST(BaseURL, ErrorTextsQuoteALongURLCut) {
  testsupport::Upstream up;
  up.setDocument(document("/items"));
  up.start();
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  // The document must be loaded before the upstream stops, or the call would not get as far as
  // connecting for listItems.
  ASSERT_TRUE(p->waitStderr("loaded 1 tools"));
  const std::string url = up.url();
  up.stop();  // every call now fails to connect, and its error quotes the URL
  Json ids = Json::array();
  std::string full = url + "/items";
  for (int i = 0; i < 400000; ++i) {
    ids.push_back(i);
    // Rebuilds the URL the binary is expected to form, about 4.3 million bytes, because the error
    // must state its exact length.
    full += (i == 0 ? "?ids=" : "&ids=") + std::to_string(i);
  }
  auto r = c.call("callOperation", {{"name", "listItems"}, {"arguments", {{"ids", ids}}}}, 30s);
  ASSERT_TRUE(r);
  const std::string text = resultText(*r);
  EXPECT_TRUE(resultIsError(*r));
  const std::string head = "network error: GET \"" + url + "/items?ids=0&ids=1&ids=2";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 400);
  // 256 bytes of the URL, then how long it was.
  EXPECT_EQ(text.find("\u2026 (" + std::to_string(full.size()) + " bytes)\": "), 20 + 256u) << text.substr(0, 400);
  EXPECT_LT(text.size(), 4096u);
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

}  // namespace
