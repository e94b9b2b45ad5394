// Header and cookie parameters go with the request to its own origin, and stay there
// when a redirect leads to another scheme, host or port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/request_shape.h"
#include "dispatcher/dispatcher.h"
#include "support/raw_server.h"

namespace {

using common::ParamIn;
using common::ParamStyle;
using testsupport::RawServer;

// Server handlers add to the list while the test body takes from it, so both go through the mutex.
class Recorder {
 public:
  void add(const std::string& r) {
    common::MutexLock lock(&mu_);
    seen_.push_back(r);
  }
  // Swapping under the lock returns and empties the list in one step, so the second path starts
  // with no requests left from the first.
  std::vector<std::string> take() {
    common::MutexLock lock(&mu_);
    std::vector<std::string> out;
    out.swap(seen_);
    return out;
  }

 private:
  common::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

// The head may carry further header lines after the status, which is how Location gets in.
// Content-Length must match the two bytes of "{}", because the connection stays open and its
// closing cannot mark the end of the body.
RawServer::Reply answer(const std::string& head) {
  return {"HTTP/1.1 " + head + "\r\nContent-Length: 2\r\n\r\n{}", RawServer::Reply::keepOpen};
}

TEST(HeaderHops, OwnHeadersStayWithTheFirstOrigin) {
  Recorder other;
  RawServer elsewhere([&](const std::string& r) {
    other.add(r);
    return answer("200 OK");
  });
  Recorder home;
  // This server comes after the objects its handler captures by reference. Locals are destroyed in
  // reverse order, so it goes first and its handler cannot outlive them.
  RawServer base([&](const std::string& r) {
    home.add(r);
    // The space after the path makes the match cover the whole path. The redirect targets "/there"
    // and "/here" match neither prefix and get the plain 200, which ends the chain.
    if (r.rfind("POST /away ", 0) == 0) return answer("307 Temporary Redirect\r\nLocation: " + elsewhere.url() + "/there");
    if (r.rfind("POST /near ", 0) == 0) return answer("307 Temporary Redirect\r\nLocation: /here");
    return answer("200 OK");
  });
  dispatcher::Dispatcher d(base.url());
  for (const char* path : {"/away", "/near"}) {
    SCOPED_TRACE(path);
    common::RequestShape shape;
    shape.method = "POST";
    shape.path = path;
    shape.params = {{"X-Key", ParamIn::kHeader, ParamStyle::kSimple, false},
                    {"sid", ParamIn::kCookie, ParamStyle::kForm, true}};
    shape.body.form = common::BodyForm::kWholeText;
    shape.body.contentType = "text/plain";
    shape.body.argument = "body";
    common::Context ctx;
    auto r = d.Dispatch(ctx, shape, common::Json{{"X-Key", "k-123"}, {"sid", "s-456"}, {"body", "hi"}});
    ASSERT_FALSE(r.isError) << r.text;
    const std::vector<std::string> first = home.take();
    const std::vector<std::string> second = path == std::string("/away") ? other.take() : std::vector<std::string>{};
    // Either way the list becomes the request as first sent, then the one after the redirect. For
    // "/away" each server saw one of them, for "/near" the first server saw both.
    const std::vector<std::string> all = path == std::string("/away") ? std::vector<std::string>{first[0], second.at(0)}
                                                                      : first;
    ASSERT_EQ(all.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string& req = all[i];
      // This is false only for the second request of "/away", the one that reached the other
      // server.
      const bool own = i == 0 || path == std::string("/near");
      // The line breaks on both sides make this match a complete header line. Comparing with own
      // checks presence and absence in one statement.
      EXPECT_EQ(req.find("\r\nX-Key: k-123\r\n") != std::string::npos, own) << req;
      EXPECT_EQ(req.find("\r\nCookie: sid=s-456\r\n") != std::string::npos, own) << req;
      // The body and its type follow the 307 either way.
      EXPECT_NE(req.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << req;
      // A 307 keeps method and body, so the last two bytes are still the text argument.
      EXPECT_EQ(req.substr(req.size() - 2), "hi");
    }
  }
}

}  // namespace
