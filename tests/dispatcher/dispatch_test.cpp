// Dispatch against local upstreams: the request that goes out (URL, method, body,
// headers) and the tool result that comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "dispatcher/dispatcher.h"
#include "support/raw_server.h"
#include "support/request_shapes.h"
#include "support/upstream.h"

namespace dispatcher {
namespace {

using common::Json;
using testsupport::RawServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Arguments as the MCP reader hands them on: numbers doubles, except integers beyond
// 2^53, which stay exact.
Json clientArgs(const char* text) {
  Json j = Json::parse(text);
  // Converts in place. Tests that build a Json from std::int64_t or std::uint64_t directly skip
  // this step and so cover the integer types themselves.
  common::argumentNumbers(j);
  return j;
}

// One request as the upstream received it. An absent header reads as an empty string, so
// hasContentType is kept separately to tell a missing Content-Type from an empty one. The length
// stays text for the same reason: "" is no header, "0" is a header announcing no body.
struct Seen {
  std::string method, target, body;
  bool hasContentType = false;
  std::string contentType;
  std::string contentLength;
};

// An httplib upstream answering every method on every path. Requests are recorded
// before the answer goes out, so a finished Dispatch has always been recorded. One
// upstream serves the whole suite: the dispatcher keeps its connection alive, and
// httplib holds an idle connection open for seconds when it stops.
class DispatchTest : public ::testing::Test {
 protected:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The mutex guards seen and responder, which the server's threads use while the test thread
  // reads or replaces them.
  struct Shared {
    testsupport::Upstream up;
    std::mutex mu;
    std::vector<Seen> seen;
    Responder responder;
  };
  // Exists only between SetUpTestSuite and TearDownTestSuite; the helpers below dereference it
  // without a check.
  static inline Shared* shared_ = nullptr;

  static void SetUpTestSuite() {
    shared_ = new Shared;
    // The same handler serves the five methods registered below, so a test can tell which one
    // arrived only from the recorded request.
    auto handler = [](const httplib::Request& req, httplib::Response& res) {
      Responder r;
      {
        // The lock covers recording and copying only. The responder runs after the scope ends, so
        // a slow one does not block seen() or other requests.
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->seen.push_back({req.method, req.target, req.body, req.has_header("Content-Type"),
                                 req.get_header_value("Content-Type"), req.get_header_value("Content-Length")});
        // A copy, so respondWith can replace the shared one while this request is still being
        // answered.
        r = shared_->responder;
      }
      if (r) {
        r(req, res);
      } else {
        // Without a responder the answer is an empty JSON object with a success status, enough for
        // tests that look only at the request.
        res.set_content("{}", "application/json");
      }
    };
    auto& s = shared_->up.server();
    s.set_tcp_nodelay(true);  // no Nagle delay between response head and body
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    // Started after the routes are registered, so no request can arrive before there is a handler
    // for it.
    shared_->up.start();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    // The server outlives each test, and several responders capture locals of their test by
    // reference. Dropping the old one here keeps it from being called after those locals are gone.
    respondWith(nullptr);
    clearSeen();
  }

  std::string url() const { return shared_->up.url(); }
  void respondWith(Responder r) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->responder = std::move(r);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    // Returned as a copy, which the caller can read without the lock; it does not grow with later
    // requests, so tests fetch it again after each call.
    return shared_->seen;
  }
  void clearSeen() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->seen.clear();
  }

  // Turns the two name lists into a request shape and sends it through a Dispatcher that lives for
  // this one call. An argument in neither list is a leftover: it goes into the body, or is not
  // sent when the method is GET. Tests about sharing or reusing a Dispatcher create their own.
  common::ToolResult call(const std::string& method, const std::string& path, const Json& args,
                       const std::vector<std::string>& pathParams = {},
                       const std::vector<std::string>& queryParams = {}) {
    std::vector<testsupport::NamedParam> params;
    for (const std::string& name : pathParams) params.push_back({name, testsupport::kPath});
    for (const std::string& name : queryParams) params.push_back({name, testsupport::kQuery});
    Dispatcher d(url());
    common::Context ctx;
    return d.Dispatch(ctx, testsupport::shapeValue(method, path, params), args);
  }
};

// Path and query write the same value differently. In a path an array is joined with commas and an
// object becomes name,value pairs sorted by name, so {"b":1,"a":"x"} gives "a,x,b,1"; null becomes
// an escaped <nil>. In a query an array repeats its name, null is left out and an object is spread
// into its members: f={"b":[1,2],"a":0.5,"c":null} loses the name f and adds a=0.5 and b=[1,2],
// escaped. A space is %20 in a path and + in a query.
TEST_F(DispatchTest, BuildsPathAndQuery) {
  struct Case {
    std::string name, path;
    // Rows through clientArgs carry numbers as doubles, written without an exponent from 1e-6 up
    // to but not including 1e21. Rows that build the Json directly keep their integer type.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so its last digit shows whether
    // the value stayed exact.
    Json args;
    std::vector<std::string> pathParams, queryParams;
    std::string target;
  } cases[] = {
      {"string", "/items/{id}", clientArgs(R"({"id":"a b/c"})"), {"id"}, {}, "/items/a%20b%2Fc"},
      {"large double", "/items/{id}", clientArgs(R"({"id":1234567})"), {"id"}, {}, "/items/1234567"},
      {"small double", "/items/{id}", clientArgs(R"({"id":0.00001})"), {"id"}, {}, "/items/0.00001"},
      {"exponent from 1e21", "/items/{id}", clientArgs(R"({"id":-1e21})"), {"id"}, {}, "/items/-1e+21"},
      {"exponent below 1e-6", "/items/{id}", clientArgs(R"({"id":1e-7})"), {"id"}, {}, "/items/1e-7"},
      {"not a number", "/items/{id}", Json{{"id", std::nan("")}}, {"id"}, {}, "/items/NaN"},
      {"infinity", "/items/{id}", Json{{"id", -std::numeric_limits<double>::infinity()}}, {"id"}, {}, "/items/-Inf"},
      {"integer beyond 2^53", "/items/{id}", clientArgs(R"({"id":9007199254740993})"), {"id"}, {},
       "/items/9007199254740993"},
      {"whole double", "/items/{id}", clientArgs(R"({"id":42})"), {"id"}, {}, "/items/42"},
      {"fraction", "/items/{id}", clientArgs(R"({"id":-0.5})"), {"id"}, {}, "/items/-0.5"},
      {"int64", "/items/{id}", Json{{"id", std::int64_t{9007199254740993}}}, {"id"}, {}, "/items/9007199254740993"},
      {"int64 min", "/items/{id}", Json{{"id", std::numeric_limits<std::int64_t>::min()}}, {"id"}, {},
       "/items/-9223372036854775808"},
      {"uint64 max", "/items/{id}", Json{{"id", std::numeric_limits<std::uint64_t>::max()}}, {"id"}, {},
       "/items/18446744073709551615"},
      {"bool", "/items/{id}", clientArgs(R"({"id":true})"), {"id"}, {}, "/items/true"},
      {"null is present", "/items/{id}", clientArgs(R"({"id":null})"), {"id"}, {}, "/items/%3Cnil%3E"},
      {"array", "/items/{id}", clientArgs(R"({"id":["x y",1,null,[2,3]]})"), {"id"}, {},
       "/items/x%20y,1,%3Cnil%3E,%5B2%2C3%5D"},
      {"object", "/items/{id}", clientArgs(R"({"id":{"b":1,"a":"x"}})"), {"id"}, {}, "/items/a,x,b,1"},
      {"non-ASCII", "/items/{id}", clientArgs(R"({"id":"é"})"), {"id"}, {}, "/items/%C3%A9"},
      {"dots that are no segment kept", "/items/{id}/x", clientArgs(R"({"id":"..."})"), {"id"}, {}, "/items/.../x"},
      {"placeholder twice", "/a/{x}/b/{x}", clientArgs(R"({"x":"v w"})"), {"x"}, {}, "/a/v%20w/b/v%20w"},
      {"two params", "/u/{user}/r/{repo}", clientArgs(R"({"repo":"r","user":"u"})"), {"user", "repo"}, {}, "/u/u/r/r"},
      {"query", "/items", clientArgs(R"({"limit":10,"q":"a b&c"})"), {}, {"limit", "q"}, "/items?limit=10&q=a+b%26c"},
      {"query absent", "/items", clientArgs(R"({"other":1})"), {}, {"limit", "q"}, "/items"},
      {"query sorted by name", "/items", clientArgs(R"({"z":1,"a":"x","M":true})"), {}, {"z", "a", "M"},
       "/items?M=true&a=x&z=1"},
      {"query name listed twice", "/items", clientArgs(R"({"a":1})"), {}, {"a", "a"}, "/items?a=1"},
      {"query name encoded", "/items", clientArgs(R"({"a b":"é/"})"), {}, {"a b"}, "/items?a+b=%C3%A9%2F"},
      {"query null and array", "/items", clientArgs(R"({"n":null,"t":["x","y"]})"), {}, {"n", "t"},
       "/items?t=x&t=y"},
      {"query array element forms", "/items", clientArgs(R"({"t":[1e6,true,{"a":1},[1,2]]})"), {}, {"t"},
       "/items?t=1000000&t=true&t=%7B%22a%22%3A1%7D&t=%5B1%2C2%5D"},
      {"query object", "/items", clientArgs(R"({"f":{"b":[1,2],"a":0.5,"c":null},"a":"z"})"), {}, {"f", "a"},
       "/items?a=z&a=0.5&b=%5B1%2C2%5D"},
      {"query NaN", "/items", Json{{"n", std::nan("")}}, {}, {"n"}, "/items?n=NaN"},
      {"query large double", "/items", clientArgs(R"({"n":1e21})"), {}, {"n"}, "/items?n=1e%2B21"},
      {"path and query", "/items/{id}", clientArgs(R"({"id":7,"dryRun":false,"x":1})"), {"id"}, {"dryRun"},
       "/items/7?dryRun=false"},
  };
  for (const auto& c : cases) {
    // The record is emptied for each row, so that exactly one entry means this call sent one
    // request and index 0 is that request.
    clearSeen();
    auto r = call("GET", c.path, c.args, c.pathParams, c.queryParams);
    EXPECT_FALSE(r.isError) << c.name << ": " << r.text;
    auto s = seen();
    ASSERT_EQ(s.size(), 1u) << c.name;
    EXPECT_EQ(s[0].target, c.target) << c.name;
  }
  // A dot segment is refused, naming the argument, and nothing is sent.
  clearSeen();
  // The same template accepts "..." above, since three dots are an ordinary segment; ".." would
  // change which path is addressed.
  auto r = call("GET", "/items/{id}/x", clientArgs(R"({"id":".."})"), {"id"}, {});
  EXPECT_TRUE(r.isError);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.text.rfind("path parameter \"id\" is or holds a \".\" or \"..\" segment", 0), 0u) << r.text;
  EXPECT_TRUE(seen().empty());
}

// "other" has a value among the arguments but is not declared as a path parameter. Only declared
// names are substituted, so its placeholder is left alone.
TEST_F(DispatchTest, UnknownPlaceholderStaysInThePath) {
  // Braces go out as they are; the upstream sees them verbatim.
  auto r = call("GET", "/a/{x}/{other}", clientArgs(R"({"x":"1","other":"2"})"), {"x"});
  EXPECT_FALSE(r.isError) << r.text;
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].target, "/a/1/{other}");
}

TEST_F(DispatchTest, BaseURLTrailingSlashesAndPrefix) {
  common::Context ctx;
  Dispatcher d(url() + "/api///");
  // All the slashes at the end go while the prefix stays, so joining "/api" and "/items" gives a
  // single slash between them.
  EXPECT_EQ(d.baseURL(), url() + "/api");
  auto r = d.Dispatch(ctx, testsupport::shapeValue("GET", "/items"), Json::object());
  EXPECT_FALSE(r.isError) << r.text;
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].target, "/api/items");
}

TEST_F(DispatchTest, MissingPathParameterSendsNothing) {
  // An object without the name, null, an empty array and a bare string all count as not having the
  // argument. The string equals the parameter's name, which must not be mistaken for a key.
  for (const Json& args : {clientArgs(R"({"other":1})"), Json(), Json::array(), Json("id")}) {
    auto r = call("GET", "/items/{id}", args, {"id"});
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "missing required path parameter \"id\"");
  }
  auto r = call("DELETE", "/items/{a\"b}", Json::object(), {"a\"b"});
  // The name is quoted in the message, so a quote inside it comes out escaped.
  EXPECT_EQ(r.text, "missing required path parameter \"a\\\"b\"");
  // Nothing was cleared in between, so this covers all five calls above.
  EXPECT_TRUE(seen().empty());
}

TEST_F(DispatchTest, NonObjectArgumentsCountAsEmpty) {
  for (const Json& args : {Json(), Json::array({1, 2}), Json(3.0)}) {
    clearSeen();
    // With nothing to read from, the declared query parameter is skipped as absent and the POST
    // goes out without a body, not with an encoded null or array.
    auto r = call("POST", "/items", args, {}, {"q"});
    EXPECT_FALSE(r.isError) << r.text;
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].target, "/items");
    EXPECT_EQ(s[0].body, "");
    EXPECT_FALSE(s[0].hasContentType);
  }
}

TEST_F(DispatchTest, BodyAndContentTypePerMethod) {
  // id is used up by the path and dryRun by the query; the other three are left for the body.
  // X-Trace looks like a header but is not declared as a parameter, so it is sent as an ordinary
  // member. Members are sorted by byte, which puts the capital X before "name", while the array
  // keeps its order "b","a".
  const Json args = clientArgs(R"({"id":7,"dryRun":true,"tags":["b","a"],"name":"n","X-Trace":"t"})");
  struct Case {
    std::string method;
    std::string body;  // empty: no body and no Content-Type
  } cases[] = {
      {"POST", R"({"X-Trace":"t","name":"n","tags":["b","a"]})"},
      {"PUT", R"({"X-Trace":"t","name":"n","tags":["b","a"]})"},
      {"PATCH", R"({"X-Trace":"t","name":"n","tags":["b","a"]})"},
      {"DELETE", R"({"X-Trace":"t","name":"n","tags":["b","a"]})"},
      {"GET", ""},
  };
  for (const auto& c : cases) {
    clearSeen();
    auto r = call(c.method, "/items/{id}", args, {"id"}, {"dryRun"});
    EXPECT_FALSE(r.isError) << c.method << ": " << r.text;
    auto s = seen();
    ASSERT_EQ(s.size(), 1u) << c.method;
    EXPECT_EQ(s[0].method, c.method);
    EXPECT_EQ(s[0].target, "/items/7?dryRun=true") << c.method;
    EXPECT_EQ(s[0].body, c.body) << c.method;
    // Body and Content-Type go together: a request has both or neither.
    EXPECT_EQ(s[0].hasContentType, !c.body.empty()) << c.method;
    if (!c.body.empty()) {
      EXPECT_EQ(s[0].contentType, "application/json");
    }
  }
}

// Path and query use up both arguments, so nothing remains to encode. The request must then have
// no body at all, where an empty object "{}" would be a different request.
TEST_F(DispatchTest, BodyMethodsWithOnlyPathAndQueryArgsSendNoBody) {
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    clearSeen();
    auto r = call(method, "/items/{id}", clientArgs(R"({"id":1,"q":"x"})"), {"id"}, {"q"});
    EXPECT_FALSE(r.isError) << r.text;
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].method, method);
    EXPECT_EQ(s[0].body, "");
    EXPECT_FALSE(s[0].hasContentType) << method << " sent Content-Type " << s[0].contentType;
    // A bodiless DELETE goes out as before, without a Content-Length.
    EXPECT_EQ(s[0].contentLength, std::string(method) == "DELETE" ? "" : "0") << method;
  }
}

TEST_F(DispatchTest, BodyUsesTheSystemJSONEncoding) {
  // An array-shaped body schema kept under allOf still sends one object of the
  // remaining arguments; nested members sorted, <>& escaped, numbers as JSON.
  Json args = clientArgs(R"({"items":[{"z":1,"a":"<&>"}],"big":1e21,"half":0.5,"tiny":1e-7,"n":null})");
  // Added after clientArgs so that it stays a 64-bit integer. It lies beyond 2^53, and passing
  // through a double would change its last digit.
  args["count"] = std::int64_t{-9007199254740993};
  auto r = call("POST", "/bulk", args);
  EXPECT_FALSE(r.isError) << r.text;
  ASSERT_EQ(seen().size(), 1u);
  // Compared as exact text, because parsing it again would hide member order, escapes and number
  // forms. Unlike in a query, null is kept.
  EXPECT_EQ(seen()[0].body,
            R"({"big":1e+21,"count":-9007199254740993,"half":0.5,"items":[{"a":"\u003c\u0026\u003e","z":1}],)"
            R"("n":null,"tiny":1e-7})");
}

TEST_F(DispatchTest, UnencodableBodySendsNothing) {
  // JSON has no form for NaN or infinity, so encoding has to fail before anything is sent.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The id is an ordinary number and fills the path, which leaves the bad value alone to cause
    // the failure.
    Json args = {{"id", 1.0}, {"value", bad}};
    auto r = call("POST", "/items/{id}", args, {"id"});
    EXPECT_TRUE(r.isError);
    EXPECT_THAT(r.text, StartsWith("encode args: "));
    // The prefix must be followed by a reason.
    EXPECT_GT(r.text.size(), std::string("encode args: ").size());
  }
  // GET drops the extra argument, so nothing needs encoding.
  auto r = call("GET", "/items/{id}", Json{{"id", 1.0}, {"value", std::nan("")}}, {"id"});
  EXPECT_FALSE(r.isError) << r.text;
  // One request in total: the GET. The two POSTs before it would have been counted here too.
  EXPECT_EQ(seen().size(), 1u);
}

// A successful answer that is empty or only white space becomes "OK" with its status. JSON types,
// +json included, are indented by two spaces; the same JSON sent as text/plain, or a body that
// does not parse, is passed on unchanged. An error body with a text code and message becomes
// "[CODE] message", with the suggestion after a dash. Any other error, such as one with a numeric
// code, gives the status and the raw body.
TEST_F(DispatchTest, ResultTexts) {
  const std::string dash = " \u2014 ";
  struct Case {
    std::string name;
    int status;
    std::string type, body;
    bool isError;
    std::string want;
  } cases[] = {
      {"204", 204, "", "", false, "OK (204 No Content)"},
      {"201 white space", 201, "text/plain", "  \n", false, "OK (201 Created)"},
      {"json", 200, "application/json", R"({"a":[1,{"b":null}]})", false,
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}"},
      {"problem+json", 200, "application/problem+json", R"({"a":1})", false, "{\n  \"a\": 1\n}"},
      {"text/json charset", 200, "text/json; charset=utf-8", "[]", false, "[]"},
      {"text/plain", 200, "text/plain", R"({"a":1})", false, R"({"a":1})"},
      {"invalid json", 200, "application/json", "{oops", false, "{oops"},
      {"error body", 404, "application/json",
       R"({"code":"NOT_FOUND","message":"no such item","suggestion":"list items first"})", true,
       "[NOT_FOUND] no such item" + dash + "list items first"},
      {"error body no suggestion", 404, "application/json", R"({"code":"NOT_FOUND","message":"no such item"})", true,
       "[NOT_FOUND] no such item"},
      {"html 500", 500, "text/html", "<html><body>boom</body></html>", true,
       "api error: 500 Internal Server Error" + dash + "<html><body>boom</body></html>"},
      {"numeric code", 500, "application/json", R"({"code":500,"message":"m"})", true,
       "api error: 500 Internal Server Error" + dash + R"({"code":500,"message":"m"})"},
      {"empty error body", 400, "", "", true, "api error: 400 Bad Request" + dash},
      {"3xx without Location", 304, "", "", true, "api error: 304 Not Modified" + dash},
  };
  for (const auto& c : cases) {
    // Captures the row by reference, which holds because the call below finishes within the same
    // turn of the loop.
    respondWith([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Rows without a type set no content, so the answer has neither body nor type to go by.
      if (!c.type.empty()) res.set_content(c.body, c.type.c_str());
    });
    auto r = call("GET", "/x", Json::object());
    EXPECT_EQ(r.isError, c.isError) << c.name;
    EXPECT_EQ(r.text, c.want) << c.name;
  }
}

TEST_F(DispatchTest, LargeBodiesBothWays) {
  // Large enough for compression and several reads; the request body must not wait
  // for a 100-continue.
  std::string big(3 << 20, 'x');
  respondWith([&big](const httplib::Request& req, httplib::Response& res) {
    // The upstream returns the blob followed by the number of body bytes it received, so comparing
    // one text checks both directions.
    res.set_content(big + std::to_string(req.body.size()), "text/plain");
  });
  Json args = {{"blob", big}};
  auto start = std::chrono::steady_clock::now();
  auto r = call("POST", "/upload", args);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(r.isError);
  // The JSON around the blob takes 9 bytes before it and 2 after, 11 in all, so the upstream
  // counts 3145728 + 11 = 3145739 bytes.
  EXPECT_EQ(r.text, big + std::to_string(big.size() + 11));  // {"blob":"..."}
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body.size(), big.size() + 11);
}

TEST_F(DispatchTest, RedirectsKeepOrDropTheMethod) {
  respondWith([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/r/", 0) == 0) {
      // The status is taken from the path: "/r/307" without its first three characters gives 307.
      res.set_redirect("/landed", std::stoi(req.path.substr(3)));
      return;
    }
    // Repeats the method and body that arrived after the redirect, which is what the rows compare.
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  // 301, 302 and 303 turn the rows' methods into GET and drop the body; 307 and 308 keep both.
  struct Case {
    std::string method;
    int code;
    std::string want;  // what /landed saw: method and body
  } cases[] = {
      {"POST", 301, "GET "},        {"POST", 302, "GET "},         {"POST", 303, "GET "},
      {"PUT", 303, "GET "},         {"DELETE", 301, "GET "},
      // A GET sends no body: the argument is named as not sent.
      {"GET", 302, "GET \n\n[Not sent: a \u2014 the operation takes no such argument.]"},
      {"POST", 307, "POST {\"a\":1}"}, {"PATCH", 308, "PATCH {\"a\":1}"}, {"DELETE", 307, "DELETE {\"a\":1}"},
  };
  for (const auto& c : cases) {
    clearSeen();
    auto r = call(c.method, "/r/" + std::to_string(c.code), clientArgs(R"({"a":1})"));
    EXPECT_FALSE(r.isError) << c.method << " " << c.code << ": " << r.text;
    EXPECT_EQ(r.text, c.want) << c.method << " " << c.code;
    auto s = seen();
    // The first request and the one redirect followed; the index below relies on there being two.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].target, "/landed");
    // The expected text contains a brace exactly when a body survived the redirect, so it also
    // tells whether Content-Type must. A request turned into GET must not keep the header of a
    // body it no longer has.
    EXPECT_EQ(s[1].hasContentType, c.want.find('{') != std::string::npos) << c.method << " " << c.code;
  }
}

TEST_F(DispatchTest, RedirectChainLimit) {
  respondWith([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/loop") return res.set_redirect("/loop", 302);
    if (req.path.rfind("/chain/", 0) == 0) {
      int n = std::stoi(req.path.substr(7));
      // Counts down one hop at a time, so "/chain/10" takes ten redirects to reach 0 and "done",
      // which is still within the limit.
      if (n > 0) return res.set_redirect("/chain/" + std::to_string(n - 1), 307);
    }
    res.set_content("done", "text/plain");
  });
  auto ten = call("GET", "/chain/10", Json::object());
  EXPECT_FALSE(ten.isError) << ten.text;
  EXPECT_EQ(ten.text, "done");

  // The chain above left its own requests in the record, and they would spoil the count below.
  clearSeen();
  auto loop = call("GET", "/loop", Json::object());
  EXPECT_TRUE(loop.isError);
  EXPECT_THAT(loop.text, StartsWith("network error: "));
  EXPECT_THAT(loop.text, HasSubstr("10 redirects"));
  EXPECT_EQ(seen().size(), 11u);  // the request and ten redirects followed

  // One redirect more than the limit allows, although this chain would end.
  auto eleven = call("GET", "/chain/11", Json::object());
  EXPECT_THAT(eleven.text, StartsWith("network error: "));
}

TEST_F(DispatchTest, RedirectToAnotherSchemeIsRefused) {
  respondWith([](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd", 302); });
  auto r = call("GET", "/x", Json::object());
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, StartsWith("network error: "));
  // The error text must not carry the contents of the local file that the redirect points to.
  EXPECT_THAT(r.text, ::testing::Not(HasSubstr("root:")));
}

TEST_F(DispatchTest, ConcurrentCallsOnOneDispatcher) {
  // Echoes the path, which differs for every call, so an answer delivered to the wrong caller is
  // noticed.
  respondWith([](const httplib::Request& req, httplib::Response& res) { res.set_content(req.path, "text/plain"); });
  // Shared by the threads on purpose; each call still has its own Context.
  Dispatcher d(url());
  constexpr int kThreads = 4, kCalls = 10;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        common::Context ctx;
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = d.Dispatch(ctx, testsupport::shapeValue("GET", "/items/{id}", {{"id", testsupport::kPath}}), Json{{"id", id}});
        // Counted in an atomic and checked once after the joins: 4 threads with 10 calls each must
        // give 40.
        if (!r.isError && r.text == "/items/" + id) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST(DispatchTransport, ClosedPortIsANetworkError) {
  // The URL is well formed, so the failure comes from connecting and is reported as a network
  // error, not as a request that could not be built.
  Dispatcher d("http://127.0.0.1:" + std::to_string(testsupport::closedPort()));
  common::Context ctx;
  auto r = d.Dispatch(ctx, testsupport::shapeValue("GET", "/items"), Json::object());
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, StartsWith("network error: "));
  EXPECT_GT(r.text.size(), std::string("network error: ").size());
}

TEST(DispatchTransport, MalformedOrUnsupportedBaseURL) {
  common::Context ctx;
  // An empty URL, a space in the host, an unclosed IPv6 bracket, a space before the port, and a
  // line break that would begin a header of its own. Each is refused while the request is being
  // built.
  for (const char* base : {"", "http://bad host", "http://[::1", "127.0.0.1 :8787", "http://h\r\nX: y"}) {
    auto r = Dispatcher(base).Dispatch(ctx, testsupport::shapeValue("GET", "/items"), Json::object());
    EXPECT_TRUE(r.isError) << base;
    EXPECT_THAT(r.text, StartsWith("build request: ")) << base;
  }
  // This URL parses, but its scheme is not one the dispatcher sends over, so the failure belongs
  // to the next stage and has the other prefix.
  auto r = Dispatcher("ftp://127.0.0.1:1").Dispatch(ctx, testsupport::shapeValue("GET", "/items"), Json::object());
  EXPECT_THAT(r.text, StartsWith("network error: "));
  // A method holding spaces and a line break would write its own request line. The "build request"
  // prefix shows that it was refused before a connection to the port could matter.
  auto m = Dispatcher("http://127.0.0.1:1").Dispatch(ctx, testsupport::shapeValue("GET /x HTTP/1.1\r\n", "/items"), Json::object());
  EXPECT_THAT(m.text, StartsWith("build request: "));
}

// Raw-socket cases: exact status lines, encodings and broken responses.
TEST(DispatchTransport, RawResponses) {
  static const unsigned char kGzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x4a, 0x2f, 0x4a, 0x4d, 0x2d, 0xc9, 0xcc, 0x4b,
      0x57, 0xb2, 0x52, 0xca, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xce, 0xcf, 0x2d, 0x28, 0x4a, 0x2d, 0x2e, 0x4e, 0x4d,
      0x51, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0x51, 0xaa, 0x05, 0x00, 0xbe, 0xa2, 0x56, 0x1f, 0x26, 0x00, 0x00, 0x00};
  // The length is passed explicitly because the data contains zero bytes, at which a C string
  // would end.
  const std::string gzip(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
  using R = RawServer::Reply;
  struct Case {
    std::string name;
    R reply;
    bool isError;
    std::string want;  // exact text, or a prefix when prefixOnly
    bool prefixOnly = false;
  } cases[] = {
      {"gzip decoded",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
            std::to_string(gzip.size()) + "\r\n\r\n" + gzip},
       false,
       "{\n  \"greeting\": \"hello, compressed world\"\n}"},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       false,
       "hello world"},
      {"reason phrase as sent", {"HTTP/1.1 299 Fine By Me\r\nContent-Length: 0\r\n\r\n"}, false, "OK (299 Fine By Me)"},
      {"error reason as sent", {"HTTP/1.1 404 Nope\r\nContent-Length: 4\r\n\r\ngone"}, true,
       "api error: 404 Nope \u2014 gone"},
      {"no reason phrase", {"HTTP/1.1 204\r\n\r\n"}, false, "OK (204)"},
      {"interim 100 then final",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
       false,
       "OK (201 Created)"},
      {"body until close", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", R::close}, false,
       "to the end"},
      {"reset mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", R::reset}, true,
       "read response: ", true},
      {"closed mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", R::close}, true,
       "read response: ", true},
      {"truncated chunks",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", R::close},
       true,
       "read response: ",
       true},
      {"bad gzip",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!"},
       true,
       "read response: ",
       true},
      {"reset before answer", {"", R::reset}, true, "network error: ", true},
      {"closed before answer", {"", R::close}, true, "network error: ", true},
      {"garbage answer", {"SMTP ready\r\n\r\n", R::close}, true, "network error: ", true},
  };
  for (const auto& c : cases) {
    // A new server for each row, so a connection broken by one reply has no effect on the next.
    RawServer srv([&c](const std::string&) { return c.reply; });
    Dispatcher d(srv.url());
    common::Context ctx;
    auto r = d.Dispatch(ctx, testsupport::shapeValue("GET", "/x"), Json::object());
    EXPECT_EQ(r.isError, c.isError) << c.name << ": " << r.text;
    if (c.prefixOnly) {
      EXPECT_THAT(r.text, StartsWith(c.want)) << c.name;
      // The wording after the prefix is left open, but there must be some.
      EXPECT_GT(r.text.size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(r.text, c.want) << c.name;
    }
  }
}

TEST(DispatchTransport, SequentialCallsReuseOneConnection) {
  RawServer srv([](const std::string& req) {
    // The answer is the request's first word, its method, so every call can check that it got the
    // answer to its own request.
    std::string body = req.substr(0, req.find(' '));
    // Content-Length marks the end of the body without closing the connection, which is what
    // allows the connection to be used again.
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body};
  });
  Dispatcher d(srv.url());
  const char* methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "GET"};
  for (const char* m : methods) {
    common::Context ctx;
    auto r = d.Dispatch(ctx, testsupport::shapeValue(m, "/x"), Json{{"a", 1.0}});
    EXPECT_FALSE(r.isError) << r.text;
    // A GET sends no body: the argument is named as not sent.
    EXPECT_EQ(r.text, std::string(m) + (std::string_view(m) == "GET"
                                            ? "\n\n[Not sent: a \u2014 the operation takes no such argument.]"
                                            : ""));
  }
  // Six requests on one accepted connection: neither a change of method nor a request body may
  // cause a new one.
  EXPECT_EQ(srv.requests(), 6);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(DispatchTransport, CancellingTheContextEndsAStalledCall) {
  RawServer srv([](const std::string&) { return RawServer::Reply{"", RawServer::Reply::stall}; });
  Dispatcher d(srv.url());
  common::Context ctx;
  // Dispatch blocks this thread until it ends, so the cancelling has to come from another.
  std::thread canceller([&ctx, &srv] {
    // Cancels once the request is in and the server holds the connection.
    EXPECT_TRUE(srv.waitDelivered(1));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = d.Dispatch(ctx, testsupport::shapeValue("GET", "/slow"), Json::object());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the checks, as the thread refers to ctx and srv, which are locals of this test.
  canceller.join();
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, StartsWith("network error: "));
  EXPECT_THAT(r.text, HasSubstr("canceled"));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(srv.requests(), 1);

  // A context cancelled beforehand sends nothing.
  auto again = d.Dispatch(ctx, testsupport::shapeValue("GET", "/slow"), Json::object());
  EXPECT_THAT(again.text, StartsWith("network error: "));
  // The context is still cancelled from before, so the count stays at the one request of the first
  // call.
  EXPECT_EQ(srv.requests(), 1);
}

TEST(DispatchTransport, CancellingDuringTheBodyIsAReadFailure) {
  RawServer srv([](const std::string&) {
    // The head is complete but only 7 of the 100 announced bytes follow. Cancelling at this point
    // therefore counts as a failure to read the answer, where the stalled call without a head was
    // a network error.
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", RawServer::Reply::stall};
  });
  Dispatcher d(srv.url());
  common::Context ctx;
  std::thread canceller([&ctx, &srv] {
    // Cancels once the client has read the head and the first body bytes.
    EXPECT_TRUE(srv.waitDelivered(1));
    ctx.cancel();
  });
  auto r = d.Dispatch(ctx, testsupport::shapeValue("GET", "/slow"), Json::object());
  canceller.join();
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, StartsWith("read response: "));
}

TEST(DispatchTransport, OverallTimeout) {
  RawServer srv([](const std::string&) { return RawServer::Reply{"", RawServer::Reply::stall}; });
  // The second argument limits the whole call to one second. Nothing cancels the context here, so
  // only this limit can end the wait.
  Dispatcher d(srv.url(), std::chrono::seconds(1));
  common::Context ctx;
  auto start = std::chrono::steady_clock::now();
  auto r = d.Dispatch(ctx, testsupport::shapeValue("GET", "/slow"), Json::object());
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, StartsWith("network error: "));
  // Well above the one second set, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace dispatcher
