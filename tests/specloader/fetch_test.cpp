// Fetching the document from a local upstream.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "specloader/specloader.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/upstream.h"

namespace specloader {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr const char* kDoc = R"({"paths": {"/pets": {"get": {"operationId": "listPets"}}}})";

// Answers on 127.0.0.1 with canned bytes, then holds the connection open (without
// sending more) until the client goes, so a client waiting for more bytes runs into
// its own time-out.
struct RawServer : testsupport::RawServer {
  explicit RawServer(std::string response)
      : testsupport::RawServer([response = std::move(response)](const std::string&) {
          return Reply{response, Reply::stall};
        }) {}
};

TEST(Fetch, LoadsDocumentAndKeepsRawBytes) {
  testsupport::Upstream up;
  up.setDocument(kDoc);
  up.start();
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    up.clearRequests();
    auto got = FetchFrom(up.url() + suffix);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().Raw, kDoc);
    ASSERT_EQ(got.value().Specs.size(), 1u);
    EXPECT_EQ(got.value().Specs[0].Name, "listPets");
    // The upstream records a request after answering it.
    auto reqs = up.requests();
    for (int i = 0; i < 100 && reqs.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reqs = up.requests();
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/openapi.json");
    EXPECT_TRUE(reqs[0].body.empty());
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  }
}

bool kernelAlignsLargeMappings() {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool aligned = reinterpret_cast<std::uintptr_t>(p) % (std::uintptr_t{2} << 20) == 0;
  munmap(p, kSize);
  return aligned;
}

// A large body arrives in a buffer marked for transparent huge pages, from its first
// page to its last.
TEST(Fetch, LargeBodyBufferOnHugePages) {
  if (testsupport::kSanitized) GTEST_SKIP() << "sanitizer runtimes place large blocks their own way";
  if (testsupport::hugePagesOff()) GTEST_SKIP() << "transparent huge pages are off";
  const std::string doc = R"({"paths": {}, "x": ")" + std::string(std::size_t{5} << 20, 'x') + R"("})";
  testsupport::Upstream up;
  up.setDocument(doc);
  up.start();
  auto got = FetchRaw(up.url());
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::string& body = got.value();
  ASSERT_EQ(body, doc);
  // Where the kernel places anonymous mappings of whole 2 MiB stretches on a stretch,
  // the first and last bytes are covered too.
  const bool aligned = kernelAlignsLargeMappings();
  for (std::size_t at : {std::size_t{0}, body.size() / 2, body.size() - 1}) {
    if (!aligned && at != body.size() / 2) continue;
    EXPECT_THAT(testsupport::hugePageEligibility(body.data() + at), HasSubstr("1")) << "byte " << at;
  }
}

TEST(Fetch, EmptyAndNullBodiesGiveNoSpecs) {
  testsupport::Upstream up;
  up.start();
  for (const std::string body : {"", "  \n\t", "null", "{}", "openapi: 3.1.0\npaths: {}\n"}) {
    SCOPED_TRACE(body);
    up.setDocument(body, "application/yaml");
    auto got = FetchFrom(up.url());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got.value().Specs.empty());
    EXPECT_EQ(got.value().Raw, body);
  }
}

TEST(Fetch, ParseErrorsPassThroughUnchanged) {
  testsupport::Upstream up;
  up.start();
  const std::pair<std::string, std::string> cases[] = {
      {"[1, 2", "parse spec: "}, {"[1, 2]", "decode spec: "}, {"42", "decode spec: "}, {"200: x", "normalize spec: "}};
  for (const auto& [body, prefix] : cases) {
    up.setDocument(body);
    auto got = FetchFrom(up.url());
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith(prefix));
    EXPECT_EQ(got.error().message(), Parse(body).error().message());
  }
}

TEST(Fetch, StatusOtherThan200Fails) {
  testsupport::Upstream up;
  up.start();
  const std::pair<int, std::string> cases[] = {
      {404, "404 Not Found"}, {204, "204 No Content"}, {201, "201 Created"}, {500, "500 Internal Server Error"}};
  for (const auto& [status, text] : cases) {
    up.setDocument(kDoc, "application/json", status);
    auto got = FetchFrom(up.url() + "/");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "fetch " + up.url() + "/openapi.json: status " + text);
  }
}

TEST(Fetch, StatusLineTakenAsSentAndBodyNotRead) {
  // The body would take longer than the time-out to arrive; the failure must come
  // at once from the status.
  RawServer raw("HTTP/1.1 404 Nothing  Here\r\nContent-Length: 100000\r\n\r\npartial");
  const auto start = Clock::now();
  auto got = FetchFrom(raw.url());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "fetch " + raw.url() + "/openapi.json: status 404 Nothing  Here");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(Fetch, BodySlowerThanTheLimitFailsToRead) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"paths\":");
  const auto start = Clock::now();
  auto got = FetchFrom(raw.url());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("read " + raw.url() + "/openapi.json: "));
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST(Fetch, Redirects) {
  testsupport::Upstream up;
  up.setDocument(kDoc);
  // /hop/N/openapi.json redirects to /hop/N-1/..., and /hop/0 to the document.
  up.server().Get(R"(/hop/(\d+)/openapi\.json)", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    res.set_redirect(n == 0 ? "/openapi.json" : "/hop/" + std::to_string(n - 1) + "/openapi.json");
  });
  up.server().Get("/loop/openapi.json",
                  [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop/openapi.json", 307); });
  up.server().Get("/nowhere/openapi.json",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  up.start();

  // 1 and 10 redirects in a row are followed; the 11th is not.
  for (const int hops : {0, 9}) {
    auto got = FetchFrom(up.url() + "/hop/" + std::to_string(hops));
    ASSERT_TRUE(got.ok()) << hops << ": " << got.error().message();
    EXPECT_EQ(got.value().Raw, kDoc);
  }
  auto tooMany = FetchFrom(up.url() + "/hop/10");
  ASSERT_FALSE(tooMany.ok());
  EXPECT_THAT(tooMany.error().message(), StartsWith("fetch " + up.url() + "/hop/10/openapi.json: "));
  EXPECT_THAT(tooMany.error().message(), Not(HasSubstr("status")));

  auto loop = FetchFrom(up.url() + "/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_THAT(loop.error().message(), StartsWith("fetch " + up.url() + "/loop/openapi.json: "));

  // A redirect status without a target is a final response.
  auto bare = FetchFrom(up.url() + "/nowhere");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "fetch " + up.url() + "/nowhere/openapi.json: status 302 Found");
}

TEST(Fetch, NoResponse) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    testsupport::Upstream probe;
    probe.start();
    port = probe.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string cases[] = {base, "not a url", "file:///etc", "ftp://127.0.0.1:1"};
  for (const auto& url : cases) {
    auto got = FetchFrom(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_THAT(got.error().message(), StartsWith("fetch " + url + "/openapi.json: ")) << url;
    EXPECT_GT(got.error().message().size(), ("fetch " + url + "/openapi.json: ").size());
  }
}

}  // namespace
}  // namespace specloader
