// The reconciler with the program's fetch (specloader::FetchRaw) against a real
// upstream: parse failures and refused statuses of real exchanges reach the state
// table with FetchFrom's texts, an unchanged document is skipped after its digest,
// and large documents are digested beside the parse.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/reconciler_testing.h"
#include "common/log.h"
#include "support/logcapture.h"
#include "support/upstream.h"

namespace {

using ::testing::ElementsAre;

using Logs = testsupport::LogCapture;

const std::string kOne = R"({"paths": {"/a": {"get": {"operationId": "a"}}}})";
const std::string kTwo = R"({"paths": {"/a": {"get": {}}, "/b": {"post": {}}}})";
const std::string kBad = R"({"paths": {"/a": {"get": {}}, "/a": {}}})";

TEST(ReconcilerOwnFetch, SameOutcomesAsFetchFrom) {
  Logs logs;
  testsupport::Upstream up;
  up.start();
  std::vector<std::vector<std::string>> updates;
  cmd::plainReconciler rec(
      [&](const std::vector<specloader::ToolSpec>& specs) {
        std::vector<std::string> names;
        for (const auto& s : specs) names.push_back(s.Name);
        updates.push_back(names);
      },
      up.url() + "/");

  up.setDocument(kOne);
  rec.reconcile();
  rec.reconcile();  // unchanged: no update, no line
  up.setDocument(kTwo);
  rec.reconcile();
  up.setDocument(kBad);
  rec.reconcile();
  up.setDocument(kTwo);
  rec.reconcile();  // same bytes as before the failure: loaded again
  rec.reconcile();
  up.setDocument("nope", "text/plain", 503);
  rec.reconcile();

  const std::string url = up.url() + "/";
  EXPECT_THAT(updates, ElementsAre(ElementsAre("a"), ElementsAre("get_a", "post_b"), ElementsAre("get_a", "post_b")));
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "connected to " + url + "; loaded 1 tools");
  EXPECT_EQ(lines[1], "spec changed at " + url + ": 2 tools (was 1)");
  EXPECT_EQ(lines[2].rfind("lost connection to " + url + " (parse spec: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "reconnected to " + url + "; loaded 2 tools");
  EXPECT_EQ(lines[4], "lost connection to " + url + " (fetch " + up.url() +
                          "/openapi.json: status 503 Service Unavailable); existing tools will return network "
                          "errors until it returns");
  EXPECT_FALSE(rec.connected());
}

// Documents of a megabyte and more are digested beside the parse when nothing is
// loaded; the digest must still be the one later passes compare against.
TEST(ReconcilerOwnFetch, LargeDocumentsDigestedBesideTheParse) {
  Logs logs;
  testsupport::Upstream up;
  up.start();
  std::vector<std::size_t> updates;
  cmd::plainReconciler rec([&](const std::vector<specloader::ToolSpec>& specs) { updates.push_back(specs.size()); },
                      up.url());
  const auto big = [](char fill, const std::string& tail) {
    return R"({"paths": {"/a": {"get": {"description": ")" + std::string(std::size_t{3} << 20, fill) + R"("}}}, )" +
           tail + "}";
  };

  up.setDocument(big('x', R"("x-broken": [1, })"));
  rec.reconcile();  // parse fails while the digest runs beside it
  up.setDocument(big('x', R"("x": 1)"));
  rec.reconcile();
  rec.reconcile();  // unchanged
  up.setDocument(big('y', R"("x": 1)"));
  rec.reconcile();
  rec.reconcile();  // unchanged

  EXPECT_THAT(updates, ElementsAre(1u, 1u));
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Korvaxis not reachable at " + up.url() + " (parse spec: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "reconnected to " + up.url() + "; loaded 1 tools");
  EXPECT_EQ(lines[2], "spec changed at " + up.url() + ": 1 tools (was 1)");
}

}  // namespace
