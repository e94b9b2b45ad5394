// A call's final URL keeps the base URL's scheme, host and port: path texts cannot
// move the request to another host or port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "dispatcher/dispatcher.h"
#include "support/request_shapes.h"
#include "support/upstream.h"

namespace dispatcher {
namespace {

using common::Json;
using ::testing::StartsWith;

// Two upstreams: the base URL's, and another on 127.0.0.2 that must never be reached.
class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* u : {&base_, &other_}) {
      u->server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
      });
    }
    base_.start();
    otherPort_ = other_.server().bind_to_any_port("127.0.0.2");
    ASSERT_GT(otherPort_, 0) << "127.0.0.2 is not usable here";
    otherThread_ = std::thread([this] { other_.server().listen_after_bind(); });
    while (!other_.server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    other_.server().stop();
    if (otherThread_.joinable()) otherThread_.join();
  }

  testsupport::Upstream base_;
  testsupport::Upstream other_;  // started by hand on 127.0.0.2
  int otherPort_ = 0;
  std::thread otherThread_;
};

TEST_F(OriginTest, PathTextThatLeavesTheBaseHostOrPortSendsNothing) {
  const std::string other = "127.0.0.2:" + std::to_string(otherPort_);
  struct Case {
    std::string base, path, target;
    bool sent;  // reaches the base upstream
  };
  const std::vector<Case> cases = {
      // "http://127.0.0.1:P" + "@127.0.0.2:Q": the base's host and port become a user name.
      {base_.url(), "{target}", "@" + other, false},
      {base_.url(), "{target}/x", "@" + other, false},
      // "http://127.0.0.1:P" + "0": another port, or none that parses.
      {base_.url(), "{target}", "0", false},
      {"http://localhost:" + std::to_string(base_.port()), "{target}", "@" + other, false},
      // Path texts that stay on the base host.
      {base_.url(), "/items/{target}", "@" + other, true},
      {base_.url(), "/{target}", "@" + other, true},
      {base_.url() + "/api", "{target}", "@" + other, true},  // a base path absorbs the text
      {"HTTP://127.0.0.1:" + std::to_string(base_.port()), "/items", "", true},
  };
  common::Context ctx;
  for (const auto& c : cases) {
    base_.clearRequests();
    other_.clearRequests();
    const auto shape = testsupport::shapeFor("GET", c.path, {{"target", testsupport::kPath}});
    auto r = Dispatcher(c.base).Dispatch(ctx, *shape, Json{{"target", c.target}});
    const std::string where = c.base + " + " + c.path + " with " + c.target;
    EXPECT_TRUE(other_.requests().empty()) << where;
    if (c.sent) {
      EXPECT_FALSE(r.isError) << where << ": " << r.text;
      EXPECT_EQ(base_.requests().size(), 1u) << where;
    } else {
      EXPECT_TRUE(r.isError) << where;
      EXPECT_THAT(r.text, StartsWith("build request: ")) << where;
      EXPECT_TRUE(base_.requests().empty()) << where;
    }
  }
}

}  // namespace
}  // namespace dispatcher
