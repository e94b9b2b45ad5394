// Credentials through the built binary: where the token goes for each kind of security
// scheme, the extra headers in both forms and their bad inputs, precedence, redirects
// that leave the base origin, and a scan of every log line and tool result for the
// secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/secret.h"
#include "common/text.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testsupport::resultIsError;
using testsupport::resultText;

// Sentinels: each is distinctive enough that finding it anywhere is a leak.
constexpr const char* kToken = "tok3n:S3CRET-a/b";  // written user:password for HTTP basic
constexpr const char* kTokenQuery = "tok3n%3AS3CRET-a%2Fb";
constexpr const char* kHeaderSecret = "hdr-S3CRET-7781";
constexpr const char* kPassword = "pa55-S3CRET-9923";

std::vector<std::string> secretForms() {
  return {kToken,
          kTokenQuery,
          common::base64(kToken),
          kHeaderSecret,
          kPassword,
          common::base64(std::string("ac0123:") + kPassword),
          "S3CRET"};
}

Json op(const std::string& id, const Json& security = nullptr) {
  Json o = {{"operationId", id},
            {"parameters", Json::array({{{"name", "a"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                                        {{"name", "api_key"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                                        {{"name", "z"}, {"in", "query"}, {"schema", {{"type", "string"}}}}})},
            {"responses", {{"200", {{"description", "ok"}}}}}};
  if (!security.is_null()) o["security"] = security;
  return o;
}

Json req(const std::string& scheme) { return Json::array({{{scheme, Json::array()}}}); }

// Schemes of every kind. "aMtls" comes first in byte order and no token can satisfy
// it, so an operation without requirements takes the next: the header key.
Json schemes() {
  return {{"aMtls", {{"type", "mutualTLS"}}},
          {"apiKeyHeader", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-API-Key"}}},
          {"basicAuth", {{"type", "http"}, {"scheme", "basic"}}},
          {"bearerAuth", {{"type", "http"}, {"scheme", "Bearer"}}},
          {"cookieKey", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "session"}}},
          {"oauth", {{"type", "oauth2"}, {"flows", Json::object()}}},
          {"oidc", {{"type", "openIdConnect"}, {"openIdConnectUrl", "http://127.0.0.1:1/x"}}},
          {"queryKey", {{"type", "apiKey"}, {"in", "query"}, {"name", "api_key"}}}};
}

Json document(Json components, Json docSecurity, const std::map<std::string, Json>& ops) {
  Json paths = Json::object();
  for (const auto& [id, o] : ops) paths["/" + id]["get"] = o;
  Json d = {{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", paths}};
  if (!components.is_null()) d["components"] = std::move(components);
  if (!docSecurity.is_null()) d["security"] = std::move(docSecurity);
  return d;
}

Json mainDocument() {
  return document({{"securitySchemes", schemes()}}, nullptr,
                  {{"bearer", op("bearer", req("bearerAuth"))},
                   {"basic", op("basic", req("basicAuth"))},
                   {"header", op("header", req("apiKeyHeader"))},
                   {"query", op("query", req("queryKey"))},
                   {"cookie", op("cookie", req("cookieKey"))},
                   {"oauth", op("oauth", Json::array({{{"oauth", {"read"}}}}))},
                   {"oidc", op("oidc", req("oidc"))},
                   {"none", op("none", Json::array())},
                   {"unsecured", op("unsecured")},
                   {"secondOnly", op("secondOnly", Json::array({{{"aMtls", Json::array()}},
                                                                {{"cookieKey", Json::array()}}}))},
                   {"bothNeeded", op("bothNeeded", Json::array({{{"apiKeyHeader", Json::array()},
                                                                 {"queryKey", Json::array()}}}))},
                   {"optional", op("optional", Json::array({Json::object(), {{"queryKey", Json::array()}}}))},
                   {"unknownScheme", op("unknownScheme", req("nowhere"))},
                   {"hop", op("hop", req("apiKeyHeader"))},
                   {"home", op("home", req("apiKeyHeader"))},
                   {"loop", op("loop", req("queryKey"))},
                   {"denied", op("denied", req("bearerAuth"))},
                   {"failing", op("failing", req("queryKey"))}});
}

// What an API request carried of the credentials, in one comparable text.
std::string carried(const testsupport::RecordedRequest& r) {
  std::string s = r.target;
  for (const char* h : {"Authorization", "X-API-Key", "Cookie", "X-Trace"}) {
    if (r.hasHeader(h)) s += std::string(" | ") + h + ": " + r.header(h);
  }
  return s;
}

void scan(const std::string& text, const std::string& where) {
  for (const std::string& s : secretForms()) {
    EXPECT_EQ(text.find(s), std::string::npos) << "secret " << s << " in " << where << ":\n" << text;
  }
}

// One server against one local upstream serving doc; at its end every log line is
// scanned for the secrets.
class Session {
 public:
  Session(const Json& doc, const std::map<std::string, std::string>& env, const std::string& userInfo = "") {
    auto answer = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
    for (const char* id : {"/bearer", "/basic", "/header", "/query", "/cookie", "/oauth", "/oidc", "/none",
                           "/unsecured", "/secondOnly", "/bothNeeded", "/optional", "/unknownScheme", "/landing"}) {
      up.server().Get(id, answer);
    }
    up.server().Get("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"message":"no token"})", "application/json");
    });
    up.server().Get("/failing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("upstream broke", "text/plain");
    });
    // A redirect back to the base origin keeps the credentials.
    up.server().Get("/home", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing"); });
    // Redirects to itself forever, echoing the query credential in the target.
    up.server().Get("/loop", [](const httplib::Request& r, httplib::Response& res) {
      res.set_redirect("/loop?api_key=" + httplib::detail::encode_query_param(r.get_param_value("api_key")));
    });
    up.setDocument(doc.dump());
    up.start();
    const std::string url =
        userInfo.empty() ? up.url() : "http://" + userInfo + "@127.0.0.1:" + std::to_string(up.port());
    p = testsupport::startServer(url, env);
    c = std::make_unique<testsupport::Client>(*p);
    EXPECT_TRUE(c->initialize());
  }
  ~Session() { end(); }

  // Ends the server; its whole standard error, scanned for secrets.
  std::string end() {
    if (!ended_) {
      ended_ = true;
      testsupport::endServer(*p, ::testing::Test::HasFailure());
      p->drainOutput();
      scan(p->stderrText(), "standard error");
    }
    return p->stderrText();
  }

  // Calls an operation; returns the result text, scanned for secrets.
  std::string call(const std::string& name, const Json& args = Json::object(), bool* isError = nullptr) {
    auto r = c->call("callOperation", {{"name", name}, {"arguments", args}});
    if (!r) {
      ADD_FAILURE() << "no answer for " << name;
      return "";
    }
    const std::string text = resultText(*r);
    scan(text, "the result of " + name);
    if (isError != nullptr) *isError = resultIsError(*r);
    return text;
  }

  // The API requests (not document fetches) since the last look, then forgets them.
  std::vector<testsupport::RecordedRequest> apiRequests() {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : up.requests()) {
      (r.target == "/openapi.json" ? fetches_ : out).push_back(r);
    }
    up.clearRequests();
    return out;
  }
  // The document fetches so far; the API requests since the last look are forgotten.
  std::vector<testsupport::RecordedRequest> fetches() {
    (void)apiRequests();
    return fetches_;
  }

  testsupport::Upstream up;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;

 private:
  bool ended_ = false;
  std::vector<testsupport::RecordedRequest> fetches_;
};

// Header and cookie parameters meet the credentials: an argument named like a
// configured header or like the token's header is left off, and a cookie token joins
// the call's own cookies in one Cookie header.
TEST(Credentials, HeaderAndCookieArgumentsDoNotReplaceCredentials) {
  auto withArgs = [](const std::string& id, const std::string& scheme) {
    Json o = op(id, req(scheme));
    for (const char* h : {"X-API-Key", "X-Trace"}) {
      o["parameters"].push_back({{"name", h}, {"in", "header"}, {"schema", {{"type", "string"}}}});
    }
    o["parameters"].push_back({{"name", "prefs"}, {"in", "cookie"}, {"schema", {{"type", "string"}}}});
    return o;
  };
  const Json doc = document({{"securitySchemes", schemes()}}, nullptr,
                            {{"header", withArgs("header", "apiKeyHeader")},
                             {"cookie", withArgs("cookie", "cookieKey")}});
  Session s(doc, {{"KORVAXIS_API_TOKEN", kToken}, {"KORVAXIS_API_HEADERS", std::string("X-Trace: ") + kHeaderSecret}});
  const Json args = {{"X-API-Key", "mine"}, {"X-Trace", "mine"}, {"prefs", "p"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"header", "/header | X-API-Key: tok3n:S3CRET-a/b | Cookie: prefs=p | X-Trace: hdr-S3CRET-7781"},
      {"cookie", "/cookie | X-API-Key: mine | Cookie: prefs=p; session=tok3n:S3CRET-a/b | X-Trace: hdr-S3CRET-7781"},
  };
  for (const auto& [name, want] : cases) {
    s.call(name, args);
    auto got = s.apiRequests();
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(carried(got[0]), want) << name;
    EXPECT_EQ(got[0].headers.count("Cookie"), 1u) << name;
  }
}

TEST(Credentials, TokenGoesWhereEachOperationsSecuritySays) {
  Session s(mainDocument(), {{"KORVAXIS_API_TOKEN", kToken}});
  const std::string basic = "Basic " + common::base64(kToken);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bearer", "/bearer?a=1&api_key=mine&z=2 | Authorization: Bearer tok3n:S3CRET-a/b"},
      {"basic", "/basic?a=1&api_key=mine&z=2 | Authorization: " + basic},
      {"header", "/header?a=1&api_key=mine&z=2 | X-API-Key: tok3n:S3CRET-a/b"},
      // Merged into the sorted query; an argument of the same name does not replace it.
      {"query", "/query?a=1&api_key=tok3n%3AS3CRET-a%2Fb&z=2"},
      {"cookie", "/cookie?a=1&api_key=mine&z=2 | Cookie: session=tok3n:S3CRET-a/b"},
      {"oauth", "/oauth?a=1&api_key=mine&z=2 | Authorization: Bearer tok3n:S3CRET-a/b"},
      {"oidc", "/oidc?a=1&api_key=mine&z=2 | Authorization: Bearer tok3n:S3CRET-a/b"},
      // security: [] takes nothing.
      {"none", "/none?a=1&api_key=mine&z=2"},
      // No requirement anywhere: the first declared scheme the token can satisfy.
      {"unsecured", "/unsecured?a=1&api_key=mine&z=2 | X-API-Key: tok3n:S3CRET-a/b"},
      // The first requirement cannot be met by a token, the second can.
      {"secondOnly", "/secondOnly?a=1&api_key=mine&z=2 | Cookie: session=tok3n:S3CRET-a/b"},
      // Two schemes at once need two credentials: one token meets neither.
      {"bothNeeded", "/bothNeeded?a=1&api_key=mine&z=2"},
      // {} makes the credential optional; it is still sent.
      {"optional", "/optional?a=1&api_key=tok3n%3AS3CRET-a%2Fb&z=2"},
      {"unknownScheme", "/unknownScheme?a=1&api_key=mine&z=2"},
  };
  for (const auto& [name, want] : cases) {
    s.call(name, {{"a", "1"}, {"z", "2"}, {"api_key", "mine"}});
    auto got = s.apiRequests();
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(carried(got[0]), want) << name;
  }
  // The document fetch carries no token.
  for (const auto& f : s.fetches()) EXPECT_EQ(carried(f), "/openapi.json");
}

TEST(Credentials, DocumentLevelSecurityAndDocumentsWithoutSchemes) {
  {
    // An operation without its own security takes the document's.
    Session s(document({{"securitySchemes", schemes()}}, req("cookieKey"),
                       {{"unsecured", op("unsecured")}, {"none", op("none", Json::array())}}),
              {{"KORVAXIS_API_TOKEN", kToken}});
    s.call("unsecured");
    s.call("none");
    auto got = s.apiRequests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(carried(got[0]), "/unsecured | Cookie: session=tok3n:S3CRET-a/b");
    EXPECT_EQ(carried(got[1]), "/none");
  }
  {
    // No scheme declared at all: a bearer token.
    Session s(document(nullptr, nullptr, {{"unsecured", op("unsecured")}}), {{"KORVAXIS_API_TOKEN", kToken}});
    s.call("unsecured");
    auto got = s.apiRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(carried(got[0]), "/unsecured | Authorization: Bearer tok3n:S3CRET-a/b");
  }
}

TEST(Credentials, HeadersInBothFormsWinOverTheTokenAndGoWithTheFetch) {
  struct Case {
    const char* name;
    const char* headers;
  };
  const Case cases[] = {
      {"lines", "X-Trace: a, b, c\r\n\nAuthorization: Token hdr-S3CRET-7781\nX-API-Key:  hdr-S3CRET-7781  \n"},
      {"json", R"(  {"X-Trace":"a, b, c","authorization":"Token hdr-S3CRET-7781","x-api-key":"hdr-S3CRET-7781"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Session s(mainDocument(), {{"KORVAXIS_API_TOKEN", kToken}, {"KORVAXIS_API_HEADERS", k.headers}});
    s.call("bearer");
    s.call("header");
    s.call("cookie");
    s.call("none");
    auto got = s.apiRequests();
    ASSERT_EQ(got.size(), 4u);
    const std::string configured = " | Authorization: Token hdr-S3CRET-7781 | X-API-Key: hdr-S3CRET-7781";
    EXPECT_EQ(carried(got[0]), "/bearer" + configured + " | X-Trace: a, b, c");
    EXPECT_EQ(carried(got[1]), "/header" + configured + " | X-Trace: a, b, c");
    EXPECT_EQ(carried(got[2]), "/cookie" + configured + " | Cookie: session=tok3n:S3CRET-a/b | X-Trace: a, b, c");
    // security: [] keeps the token out, not the headers configured for every call.
    EXPECT_EQ(carried(got[3]), "/none" + configured + " | X-Trace: a, b, c");
    auto fetches = s.fetches();
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(carried(fetches[0]), "/openapi.json" + configured + " | X-Trace: a, b, c");
  }
}

TEST(Credentials, BadHeadersEndStartUpNamingTheLineNeverTheValue) {
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"no colon", "KORVAXIS_API_HEADERS", "X-Ok: 1\nhdr-S3CRET-7781",
       "config: KORVAXIS_API_HEADERS line 2: no \":\" between name and value"},
      {"name with a blank", "KORVAXIS_API_HEADERS", "X-Ok: 1\n\nX Bad: hdr-S3CRET-7781",
       "config: KORVAXIS_API_HEADERS line 3: name is not an HTTP token"},
      {"empty name", "KORVAXIS_API_HEADERS", ": hdr-S3CRET-7781",
       "config: KORVAXIS_API_HEADERS line 1: name is not an HTTP token"},
      {"carriage return inside", "KORVAXIS_API_HEADERS", "X-A: hdr-S3CRET\r-7781",
       "config: KORVAXIS_API_HEADERS line 1: value holds CR, LF or NUL"},
      {"two faults", "KORVAXIS_API_HEADERS", "(x): 1\nnothing",
       "config: KORVAXIS_API_HEADERS line 1: name is not an HTTP token; KORVAXIS_API_HEADERS line 2: no \":\" "
       "between name and value"},
      {"json line feed", "KORVAXIS_API_HEADERS", R"({"X-A":"hdr-S3CRET\n-7781"})",
       "config: KORVAXIS_API_HEADERS member 1: value holds CR, LF or NUL"},
      {"json number", "KORVAXIS_API_HEADERS", R"({"X-A":"ok","X-B":7781})",
       "config: KORVAXIS_API_HEADERS member 2: value is not a JSON string"},
      {"json bad name", "KORVAXIS_API_HEADERS", R"({"X-A:hdr-S3CRET-7781":"x"})",
       "config: KORVAXIS_API_HEADERS member 1: name is not an HTTP token"},
      {"json broken", "KORVAXIS_API_HEADERS", R"({"X-A":"hdr-S3CRET-7781")",
       "config: KORVAXIS_API_HEADERS: not a valid JSON object"},
      {"token with a line break", "KORVAXIS_API_TOKEN", "tok3n:S3CRET\nsecond",
       "config: KORVAXIS_API_TOKEN: holds a line break or NUL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::Process p(KORVAXIS_BIN, {}, {{"KORVAXIS_API_URL", "http://127.0.0.1:1"}, {k.variable, k.value}});
    p.closeStdin();
    EXPECT_EQ(p.wait(), 1);
    p.drainOutput();
    const std::string err = p.stderrText();
    EXPECT_NE(err.find(k.error), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    scan(err, "standard error");
    EXPECT_EQ(p.stdoutText(), "");
  }
}

TEST(Credentials, RedirectsCarryCredentialsOnlyToTheBaseOrigin) {
  // A second upstream on another loopback address records what reaches it.
  httplib::Server other;
  std::mutex mu;
  std::vector<testsupport::RecordedRequest> seen;
  other.Get("/landing", [&](const httplib::Request& r, httplib::Response& res) {
    testsupport::RecordedRequest rec;
    rec.target = r.target;
    for (const auto& [k, v] : r.headers) rec.headers.emplace(k, v);
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(rec);
    res.set_content("{}", "application/json");
  });
  const int otherPort = other.bind_to_any_port("127.0.0.2");
  if (otherPort <= 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  std::thread serving([&] { other.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{other, serving};
  const std::string away = "http://127.0.0.2:" + std::to_string(otherPort) + "/landing?x=1";

  Json doc = mainDocument();
  {
    Session s(doc,
              {{"KORVAXIS_API_TOKEN", kToken}, {"KORVAXIS_API_HEADERS", std::string("X-Trace: ") + kHeaderSecret}},
              std::string("ac0123:") + kPassword);
    // The start-up line shows the base URL with its password as "***".
    EXPECT_TRUE(s.p->waitStderr("connected to http://ac0123:***@127.0.0.1:" + std::to_string(s.up.port())));
    // Same origin: everything goes along.
    s.call("home");
    auto got = s.apiRequests();
    ASSERT_EQ(got.size(), 2u);
    const std::string userPass = "Basic " + common::base64(std::string("ac0123:") + kPassword);
    for (const auto& r : got) {
      EXPECT_EQ(r.header("X-API-Key"), kToken) << r.target;
      EXPECT_EQ(r.header("X-Trace"), kHeaderSecret) << r.target;
      EXPECT_EQ(r.header("Authorization"), userPass) << r.target;
    }
    // The document fetch carries the headers and the base URL's user and password.
    auto fetches = s.fetches();
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(fetches[0].header("X-Trace"), kHeaderSecret);
    EXPECT_EQ(fetches[0].header("Authorization"), userPass);
  }
  {
    // The hop to 127.0.0.2 carries none of them: not the token, not the configured
    // headers, not the password; neither for a call nor for the document fetch.
    testsupport::Upstream up;
    up.server().Get("/away", [away](const httplib::Request&, httplib::Response& res) { res.set_redirect(away); });
    up.server().Get("/cookieAway", [away](const httplib::Request&, httplib::Response& res) { res.set_redirect(away); });
    Json d = document({{"securitySchemes", schemes()}}, nullptr,
                      {{"away", op("away", req("apiKeyHeader"))}, {"cookieAway", op("cookieAway", req("cookieKey"))}});
    up.setDocument(d.dump());
    up.start();
    const std::string base = "http://ac0123:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(up.port());
    auto p = testsupport::startServer(
        base, {{"KORVAXIS_API_TOKEN", kToken}, {"KORVAXIS_API_HEADERS", std::string("X-Trace: ") + kHeaderSecret}});
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    for (const char* name : {"away", "cookieAway"}) {
      auto r = c.call("callOperation", {{"name", name}, {"arguments", Json::object()}});
      ASSERT_TRUE(r);
      EXPECT_FALSE(resultIsError(*r)) << resultText(*r);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(seen.size(), 2u);
      for (const auto& r : seen) {
        EXPECT_EQ(carried(r), "/landing?x=1");
        for (const auto& [k, v] : r.headers) scan(k + ": " + v, "a header sent to 127.0.0.2");
      }
    }
    testsupport::endServer(*p, ::testing::Test::HasFailure());
    p->drainOutput();
    scan(p->stderrText(), "standard error");
  }
  {
    // The document itself redirected away: the fetch follows without credentials.
    testsupport::Upstream up;
    up.server().Get("/docs/openapi.json", [otherPort](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.2:" + std::to_string(otherPort) + "/landing?doc");
    });
    up.start();
    auto p = testsupport::startServer(up.url() + "/docs",
                                      {{"KORVAXIS_API_HEADERS", std::string("X-Trace: ") + kHeaderSecret}});
    EXPECT_TRUE(p->waitStderr("connected to")) << p->stderrText();
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(carried(seen[2]), "/landing?doc");
    }
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
}

TEST(Credentials, ErrorTextsAndEchoedTargetsShowNoSecret) {
  Session s(mainDocument(),
            {{"KORVAXIS_API_TOKEN", kToken}, {"KORVAXIS_API_HEADERS", std::string("X-Trace: ") + kHeaderSecret}},
            std::string("ac0123:") + kPassword);
  bool isError = false;
  // Ten redirects whose targets echo the query credential: the error quotes the last
  // target with the credential as "***".
  const std::string loop = s.call("loop", Json::object(), &isError);
  EXPECT_TRUE(isError);
  EXPECT_NE(loop.find("/loop?api_key=***\": stopped after 10 redirects"), std::string::npos) << loop;
  EXPECT_EQ(s.apiRequests().size(), 11u);
  const std::string failing = s.call("failing", Json::object(), &isError);
  EXPECT_TRUE(isError);
  EXPECT_NE(failing.find("upstream broke"), std::string::npos) << failing;
  // Every meta-tool answer is scanned as well.
  for (const char* tool : {"searchOperations", "describeOperation"}) {
    auto r = s.c->call(tool, {{"name", "query"}, {"query", "query"}});
    ASSERT_TRUE(r);
    scan(resultText(*r), tool);
  }
}

TEST(Credentials, MissingCredentialHintOncePerRun) {
  Session s(mainDocument(), {});
  bool isError = false;
  const std::string first = s.call("denied", Json::object(), &isError);
  EXPECT_TRUE(isError);
  // The result itself is as without the hint.
  EXPECT_EQ(first.rfind("api error: 401 Unauthorized \u2014 {\"message\":\"no token\"}\n\nHint:", 0), 0u) << first;
  s.call("denied");
  const std::string err = s.end();
  EXPECT_NE(err.find("the API answered 401 Unauthorized to an operation it secures with \"bearerAuth\" (http bearer), "
                     "and no credential is configured: set KORVAXIS_API_TOKEN in the server's environment"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("KORVAXIS_API_TOKEN"), err.rfind("KORVAXIS_API_TOKEN")) << "logged more than once: " << err;
}

TEST(Credentials, NoHintWithACredentialOrWithoutDeclaredSecurity) {
  Json doc = document(nullptr, nullptr, {{"denied", op("denied")}});
  for (const auto& env : std::vector<std::map<std::string, std::string>>{{}, {{"KORVAXIS_API_HEADERS", "X-A: b"}}}) {
    Session s(env.empty() ? doc : mainDocument(), env);
    s.call("denied");
    const std::string err = s.end();
    EXPECT_EQ(err.find("KORVAXIS_API"), std::string::npos) << err;
  }
}

TEST(Credentials, HelpListsTheVariablesAndNoValue) {
  testsupport::Process p(KORVAXIS_BIN, {"--help"}, {{"KORVAXIS_API_TOKEN", kToken}});
  EXPECT_EQ(p.wait(), 0);
  p.drainOutput();
  const std::string out = p.stdoutText();
  EXPECT_NE(out.find("KORVAXIS_API_TOKEN"), std::string::npos);
  EXPECT_NE(out.find("KORVAXIS_API_HEADERS"), std::string::npos);
  scan(out + p.stderrText(), "--help");
}

}  // namespace
