// The built binary against a description, an upstream or arguments that try to take
// the credentials or the request elsewhere: a servers entry that moves to another
// origin, header parameters the HTTP client owns, secrets in the base URL's text, a
// cookie argument named like the token's cookie, dot segments in path arguments,
// validators that are no HTTP, a description path that is no regular file, and
// failures whose help would outgrow the result cap.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/mutex.h"
#include "support/raw_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::resultIsError;
using testsupport::resultText;

constexpr const char* kToken = "tok-S3CRET-5521";

// One operation per entry of ops (path, operation object), each a GET.
Json document(const std::vector<std::pair<std::string, Json>>& ops, const Json& servers = nullptr,
              const Json& components = nullptr) {
  Json paths = Json::object();
  for (const auto& [path, o] : ops) {
    Json withResponses = o;
    withResponses["responses"] = {{"200", {{"description", "ok"}}}};
    paths[path]["get"] = withResponses;
  }
  Json d = {{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", paths}};
  if (!servers.is_null()) d["servers"] = servers;
  if (!components.is_null()) d["components"] = components;
  return d;
}

Json param(const std::string& name, const std::string& in) {
  Json p = {{"name", name}, {"in", in}, {"schema", {{"type", "string"}}}};
  if (in == "path") p["required"] = true;
  return p;
}

// An upstream that answers every GET with {} and records it.
void answerAll(testsupport::Upstream& up) {
  up.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
}

std::string call(testsupport::Client& c, const std::string& name, const Json& args = Json::object()) {
  auto r = c.call("callOperation", {{"name", name}, {"arguments", args}});
  if (!r) return "<no answer>";
  return (resultIsError(*r) ? "error: " : "") + resultText(*r);
}

std::vector<testsupport::RecordedRequest> apiRequests(testsupport::Upstream& up) {
  std::vector<testsupport::RecordedRequest> out;
  for (auto& r : up.requests()) {
    if (r.target.find("openapi") == std::string::npos) out.push_back(r);
  }
  up.clearRequests();
  return out;
}

std::vector<std::string> targets(testsupport::Upstream& up) {
  std::vector<std::string> out;
  for (auto& r : apiRequests(up)) out.push_back(r.target);
  return out;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Replaces a description file at once, as a rename does.
void replace(const testsupport::TempDir& tmp, const std::string& name, const Json& doc) {
  tmp.write(name + ".new", doc.dump());
  std::filesystem::rename(tmp.path() + "/" + name + ".new", tmp.path() + "/" + name);
}

// With KORVAXIS_API_URL unset, calls and the token stay on the origin of the first
// good load: a later document that names another host or port, or http for https,
// moves nothing, and one line says so per move. A move within the origin is followed.
TEST(HostileDocument, ServersEntryCannotMoveCallsToAnotherOrigin) {
  testsupport::TempDir tmp("pin");
  ASSERT_FALSE(tmp.path().empty());
  testsupport::Upstream first, other;
  answerAll(first);
  answerAll(other);
  first.start();
  other.start();
  const std::vector<std::pair<std::string, Json>> ops = {{"/a", {{"operationId", "a"}}}};
  const auto servers = [](const std::string& url) { return Json::array({{{"url", url}}}); };
  tmp.write("spec.json", document(ops, servers(first.url() + "/v1?key=QK-S3CRET-77")).dump());
  // A second server whose first base is https: a later http one is another origin.
  tmp.write("tls.json", document(ops, servers("https://127.0.0.1:" + std::to_string(other.port()))).dump());
  auto p = testsupport::startServer("", {{"KORVAXIS_SPEC_URL", tmp.path() + "/spec.json"}, {"KORVAXIS_API_TOKEN", kToken}});
  auto tls = testsupport::startServer("", {{"KORVAXIS_SPEC_URL", tmp.path() + "/tls.json"}, {"KORVAXIS_API_TOKEN", kToken}});
  testsupport::Client c(*p), ct(*tls);
  ASSERT_TRUE(c.initialize());
  ASSERT_TRUE(ct.initialize());
  EXPECT_TRUE(p->waitStderr("calls go to " + first.url() + "/v1?key=*** (the document's servers entry)"))
      << p->stderrText();
  EXPECT_EQ(call(c, "a"), "{}");
  auto got = apiRequests(first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kToken);

  // The next pass: another port, and for the second server http for https.
  replace(tmp, "spec.json", document(ops, servers(other.url() + "/evil")));
  replace(tmp, "tls.json", document(ops, servers(other.url())));
  const std::string moved = "the document's servers entry moved to " + other.url() + "/evil; calls stay at " +
                            first.url() + "/v1?key=***, where they went first: KORVAXIS_API_URL chooses where calls go";
  ASSERT_TRUE(p->waitStderr(moved, 25s)) << p->stderrText();
  EXPECT_TRUE(tls->waitStderr("the document's servers entry moved to " + other.url() + "; calls stay at https://127.0.0.1:" +
                                  std::to_string(other.port()) + ", where they went first",
                              25s))
      << tls->stderrText();
  EXPECT_EQ(call(c, "a"), "{}");
  got = apiRequests(first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/a?key=QK-S3CRET-77");
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kToken);
  // The second server's call goes out as TLS, which the plain upstream cannot read.
  EXPECT_THAT(call(ct, "a"), HasSubstr("https://127.0.0.1:" + std::to_string(other.port()) + "/a"));
  EXPECT_THAT(targets(other), Not(Contains(HasSubstr("/a"))));

  // Another document on the foreign origin: calls stay, and the move is not logged again.
  replace(tmp, "spec.json",
          document({{"/a", {{"operationId", "a"}}}, {"/b", {{"operationId", "b"}}}}, servers(other.url() + "/x")));
  ASSERT_TRUE(p->waitStderr("2 tools (was 1)", 25s)) << p->stderrText();
  EXPECT_EQ(call(c, "b"), "{}");
  got = apiRequests(first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/b?key=QK-S3CRET-77");
  EXPECT_THAT(targets(other), Not(Contains(HasSubstr("/b"))));
  testsupport::endServer(*p, ::testing::Test::HasFailure());
  testsupport::endServer(*tls, ::testing::Test::HasFailure());
  p->drainOutput();
  EXPECT_EQ(count(p->stderrText(), "servers entry moved"), 1u) << p->stderrText();
  EXPECT_THAT(p->stderrText(), Not(HasSubstr("S3CRET")));
}

// Header parameters the HTTP client owns are dropped when the document is read: an
// argument cannot name another virtual host, frame the body or open a second request.
TEST(HostileDocument, HeaderParametersTheClientOwnsAreNeverSent) {
  const std::vector<std::string> owned = {"Host",    "Content-Length", "Transfer-Encoding", "Connection",
                                          "Keep-Alive", "TE",          "Trailer",           "Upgrade",
                                          "Expect",  "Proxy-Authorization", "proxy-connection", "Cookie"};
  Json params = Json::array({param("X-Fine", "header")});
  Json args = {{"X-Fine", "kept"}};
  for (const std::string& h : owned) {
    params.push_back(param(h, "header"));
    args[h] = h == "Content-Length" ? "0" : "evil-" + h;
  }
  testsupport::Upstream up;
  answerAll(up);
  up.setDocument(document({{"/h", {{"operationId", "h"}, {"parameters", params}}}}).dump());
  up.start();
  auto p = testsupport::startServer(up.url(), {{"KORVAXIS_API_TOKEN", kToken}});
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  // They are no arguments, so the answer names them as not sent.
  EXPECT_EQ(call(c, "h", args),
            "{}\n\n[Not sent: Connection, Content-Length, Cookie, Expect, Host, Keep-Alive, Proxy-Authorization, TE, "
            "Trailer, Transfer-Encoding, Upgrade, proxy-connection \u2014 the operation takes no such argument.]");
  auto got = apiRequests(up);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/h");
  EXPECT_EQ(got[0].header("X-Fine"), "kept");
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_FALSE(got[0].hasHeader("Content-Length"));
  EXPECT_FALSE(got[0].hasHeader("Cookie"));
  for (const auto& [name, value] : got[0].headers) EXPECT_THAT(value, Not(HasSubstr("evil"))) << name;
  // The schema the assistant sees offers none of them.
  auto d = c.call("describeOperation", {{"name", "h"}, {"detail", "full"}});
  ASSERT_TRUE(d);
  EXPECT_THAT(resultText(*d), HasSubstr("X-Fine"));
  EXPECT_THAT(resultText(*d), Not(HasSubstr("Transfer-Encoding")));
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

// The base URL's user part and the values of its own query read "***" in every log
// line and tool result that quotes a URL. A password moves out of the URL the calls
// use, so their texts quote no user part at all.
TEST(HostileDocument, BaseURLSecretsAreMaskedWhereURLsAreQuoted) {
  const Json doc =
      document({{"/items", {{"operationId", "items"}, {"parameters", Json::array({param("q", "query")})}}}});
  struct Case {
    std::string userInfo, shownUser, quotedUser;
  };
  for (const Case& k : {Case{"ghp_USERTOKEN-S3CRET", "***@", "***@"}, Case{"ac01:pw-S3CRET-9", "ac01:***@", ""}}) {
    SCOPED_TRACE(k.userInfo);
    testsupport::Upstream up;
    up.server().Get("/raw/openapi.json", [&doc](const httplib::Request&, httplib::Response& res) {
      res.set_content(doc.dump(), "application/json");
    });
    up.start();
    const std::string host = "127.0.0.1:" + std::to_string(up.port());
    const std::string url = "http://" + k.userInfo + "@" + host + "/raw?key=QKEY_S3CRET_1234&v=2";
    const std::string shown = "http://" + k.shownUser + host + "/raw?key=***&v=***";
    const std::string quoted = "http://" + k.quotedUser + host + "/raw";
    auto p = testsupport::startServer(url);
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    EXPECT_TRUE(p->waitStderr("connected to " + shown + "; loaded 1 tools")) << p->stderrText();
    up.stop();  // calls now fail to connect, and their texts quote the URL
    const std::string text = call(c, "items", {{"q", "x"}});
    EXPECT_EQ(text.rfind("error: network error: GET \"" + quoted + "/items?key=***&v=***&q=x\": ", 0), 0u) << text;
    EXPECT_THAT(text, Not(HasSubstr("S3CRET")));
    EXPECT_TRUE(p->waitStderr(
        "lost connection to " + shown + " (fetch " + quoted + "/openapi.json?key=***&v=***: ", 25s))
        << p->stderrText();
    testsupport::endServer(*p, ::testing::Test::HasFailure());
    p->drainOutput();
    EXPECT_THAT(p->stderrText(), Not(HasSubstr("S3CRET")));
  }
}

// A cookie argument named like the cookie the token goes in is left out, so a server
// that reads the first of two never takes the argument for the credential.
TEST(HostileDocument, CookieArgumentNamedLikeTheTokensCookieIsLeftOut) {
  const Json components = {{"securitySchemes", {{"c", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "sid"}}}}}};
  Json o = {{"operationId", "c"},
            {"security", Json::array({{{"c", Json::array()}}})},
            {"parameters", Json::array({param("sid", "cookie"), param("prefs", "cookie")})}};
  testsupport::Upstream up;
  answerAll(up);
  up.setDocument(document({{"/c", o}}, nullptr, components).dump());
  up.start();
  auto p = testsupport::startServer(up.url(), {{"KORVAXIS_API_TOKEN", kToken}});
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"sid", "attacker"}, {"prefs", "p"}}, std::string("prefs=p; sid=") + kToken},
      {{{"sid", "attacker"}}, std::string("sid=") + kToken},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(call(c, "c", args), "{}");
    auto got = apiRequests(up);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headers.count("Cookie"), 1u);
    EXPECT_EQ(got[0].header("Cookie"), want) << args.dump();
  }
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

// A path argument that is, or holds, a dot segment is refused before anything is
// sent, naming the argument; dots that are no segment pass.
TEST(HostileDocument, DotSegmentsInPathArgumentsAreRefused) {
  testsupport::Upstream up;
  answerAll(up);
  up.setDocument(
      document({{"/a/{id}", {{"operationId", "get"}, {"parameters", Json::array({param("id", "path")})}}}}).dump());
  up.start();
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  for (const char* id : {"..", ".", "../../items", "%2e%2E", ".%2e", "%2e", "a/../b", "x/.", "..\\admin", "a/%2E%2e/b"}) {
    EXPECT_EQ(call(c, "get", {{"id", id}}).rfind("error: path parameter \"id\" is or holds a \".\" or \"..\" segment", 0),
              0u)
        << id;
  }
  EXPECT_TRUE(apiRequests(up).empty());
  const std::vector<std::pair<std::string, std::string>> fine = {
      {"...", "/a/..."}, {"a..b", "/a/a..b"}, {".hidden", "/a/.hidden"}, {"%2e1", "/a/%252e1"}};
  for (const auto& [id, target] : fine) {
    EXPECT_EQ(call(c, "get", {{"id", id}}), "{}") << id;
    auto got = apiRequests(up);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, target);
  }
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

// Help never takes a failure past KORVAXIS_MAX_RESULT_BYTES: where the argument list
// or the full schema would not fit beside the failure, the text points to
// describeOperation instead; help that fits is given as before.
TEST(HostileDocument, FailuresWithHelpStayUnderTheResultCap) {
  constexpr std::size_t kCap = 2000;
  Json params = Json::array({param("id", "path")});
  for (int i = 0; i < 300; ++i) {
    Json q = param("filter" + std::to_string(i), "query");
    q["description"] = std::string(150, 'd');
    params.push_back(q);
  }
  testsupport::Upstream up;
  up.server().Get("/fails/.*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(100000, 'e'), "text/plain");
  });
  up.setDocument(document({{"/big/{id}", {{"operationId", "big"}, {"parameters", params}}},
                           {"/small/{id}", {{"operationId", "small"}, {"parameters", Json::array({param("id", "path")})}}},
                           {"/fails/{id}", {{"operationId", "fails"}, {"parameters", Json::array({param("id", "path")})}}}})
                     .dump());
  up.start();
  auto p = testsupport::startServer(up.url(), {{"KORVAXIS_MAX_RESULT_BYTES", std::to_string(kCap)}});
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  const std::string pointer = "describeOperation(\"big\")";
  std::vector<std::size_t> sizes;
  for (int n = 1; n <= 3; ++n) {
    const std::string text = call(c, "big");
    sizes.push_back(text.size() - 7);  // without "error: "
    EXPECT_EQ(text.rfind("error: missing required argument(s): id", 0), 0u) << text;
    EXPECT_THAT(text, HasSubstr(pointer)) << n;
    EXPECT_THAT(text, Not(HasSubstr("--- ")));
    EXPECT_LE(sizes.back(), kCap);
  }
  // A failure cut to the cap keeps the pointer after the line that says so.
  for (int n = 1; n <= 3; ++n) {
    const std::string text = call(c, "fails", {{"id", "1"}});
    sizes.push_back(text.size() - 7);
    EXPECT_THAT(text, HasSubstr("[Result cut to 2000 of "));
    EXPECT_THAT(text, HasSubstr("describeOperation(\"fails\")")) << n;
    EXPECT_THAT(text, Not(HasSubstr("--- ")));
    EXPECT_LE(sizes.back(), kCap + 400);
  }
  std::printf("[ figures  ] failures under a %zu-byte cap:", kCap);
  for (std::size_t n : sizes) std::printf(" %zu", n);
  std::printf("\n");
  // Help that fits stays as it was.
  (void)call(c, "small");
  EXPECT_THAT(call(c, "small"), HasSubstr("--- arguments ---"));
  EXPECT_THAT(call(c, "small"), HasSubstr("--- full schema ---"));
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

// A description path that is no regular file is refused at once, without waiting for
// a FIFO's writer or reading a device without end; a file past 256 MiB is refused
// naming the limit. The handshake is answered meanwhile.
TEST(HostileDocument, DescriptionPathThatIsNoRegularFile) {
  testsupport::TempDir tmp("notfile");
  ASSERT_FALSE(tmp.path().empty());
  const std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = tmp.path() + "/huge.json";
  tmp.write("huge.json", "");
  ASSERT_EQ(::truncate(huge.c_str(), (std::int64_t{256} << 20) + 1), 0);  // sparse: no disk taken
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fifo, "not a regular file"}, {"/dev/zero", "not a regular file"}, {huge, "larger than the 256 MiB limit"}};
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto p = testsupport::startServer("http://127.0.0.1:1", {{"KORVAXIS_SPEC_URL", path}});
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(p->waitStderr("Korvaxis not reachable at " + path + " (read " + path + ": " + why + "); ", 2s))
        << p->stderrText();
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
}

// Validators go back to the server as header lines only when they are what HTTP
// allows: an ETag or Last-Modified holding a bare CR sends no conditional header, and
// no header of its own; well-formed ones, a weak ETag included, are sent back.
TEST(HostileDocument, ValidatorsOutsideHTTPsGrammarAreNotSentBack) {
  const std::string doc = document({{"/a", {{"operationId", "a"}}}}).dump();
  struct Case {
    std::string validators;
    std::vector<std::string> sent;  // the conditional lines of the second fetch
  };
  const std::vector<Case> cases = {
      {"ETag: \"e\"\rX-Injected: yes\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\rX-Injected: again\r\n", {}},
      {"ETag: e-unquoted\r\nLast-Modified: yesterday\r\n", {}},
      {"ETag: W/\"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       {"If-None-Match: W/\"v1\"", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}},
  };
  struct Served {
    common::Mutex mu;
    std::vector<std::string> heads GUARDED_BY(mu);
  };
  std::vector<std::unique_ptr<Served>> served;
  std::vector<std::unique_ptr<testsupport::RawServer>> servers;
  std::vector<std::unique_ptr<testsupport::Process>> procs;
  for (const Case& k : cases) {
    served.push_back(std::make_unique<Served>());
    Served* s = served.back().get();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + k.validators +
                              "Content-Length: " + std::to_string(doc.size()) + "\r\nConnection: close\r\n\r\n" + doc;
    servers.push_back(std::make_unique<testsupport::RawServer>([s, reply](const std::string& request) {
      common::MutexLock lock(&s->mu);
      s->heads.push_back(request);
      return testsupport::RawServer::Reply{reply, testsupport::RawServer::Reply::close};
    }));
    procs.push_back(testsupport::startServer(servers.back()->url(), {{"KORVAXIS_SPEC_URL", servers.back()->url() + "/d.json"}}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].validators);
    ASSERT_TRUE(procs[i]->waitStderr("loaded 1 tools")) << procs[i]->stderrText();
    std::vector<std::string> heads;
    for (int tries = 0; tries < 250 && heads.size() < 2; ++tries) {
      std::this_thread::sleep_for(100ms);
      common::MutexLock lock(&served[i]->mu);
      heads = served[i]->heads;
    }
    ASSERT_GE(heads.size(), 2u);
    EXPECT_THAT(heads[0], Not(HasSubstr("If-")));
    std::vector<std::string> sent;
    std::size_t at = 0;
    while ((at = heads[1].find("\r\nIf-", at)) != std::string::npos) {
      at += 2;
      sent.push_back(heads[1].substr(at, heads[1].find("\r\n", at) - at));
    }
    EXPECT_EQ(sent, cases[i].sent) << heads[1];
    EXPECT_THAT(heads[1], Not(HasSubstr("Injected")));
    testsupport::endServer(*procs[i], ::testing::Test::HasFailure());
  }
}

}  // namespace
