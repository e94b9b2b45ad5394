// Requests that documents make hard to get right, through the built binary against a
// scripted upstream that keeps each request's raw bytes: template variables in a path
// key's query, percent-encoded references, security requirements met by one token,
// bodies that cannot be sent and arguments that nothing takes. Each test serves a
// small document of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "dispatcher/raw_server.h"
#include "support/process.h"

namespace {

using common::Json;
using testsupport::resultIsError;
using testsupport::resultText;

const Json kString = {{"type", "string"}};

Json param(const std::string& name, const std::string& in, Json schema = kString) {
  Json p = {{"name", name}, {"in", in}, {"schema", std::move(schema)}};
  if (in == "path") p["required"] = true;
  return p;
}

Json op(const std::string& id, Json params = Json::array()) {
  Json o = {{"operationId", id}, {"responses", {{"200", {{"description", "ok"}}}}}};
  if (!params.empty()) o["parameters"] = std::move(params);
  return o;
}

Json document(Json paths, Json components = Json::object()) {
  Json d = {{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", std::move(paths)}};
  if (!components.empty()) d["components"] = std::move(components);
  return d;
}

// One call and what reached the upstream: its request line, headers and body.
struct Seen {
  std::string line;
  std::string head;  // the header lines, each ending in CRLF
  std::string body;
};

Seen split(const std::string& request) {
  Seen s;
  const std::size_t lineEnd = request.find("\r\n");
  const std::size_t headEnd = request.find("\r\n\r\n");
  s.line = request.substr(0, lineEnd);
  if (headEnd != std::string::npos) {
    s.head = request.substr(lineEnd + 2, headEnd - lineEnd);
    s.body = request.substr(headEnd + 4);
  }
  return s;
}

// The server started on doc with env, against an upstream that answers every API
// request with {} and keeps its bytes.
class Faults {
 public:
  explicit Faults(const Json& doc, const std::map<std::string, std::string>& env = {}) {
    const std::string text = doc.dump();
    server = std::make_unique<dispatchertest::RawServer>([this, text](const std::string& request) {
      dispatchertest::RawServer::Reply reply;
      std::string body = "{}";
      if (request.rfind("GET /openapi.json ", 0) == 0) {
        body = text;
      } else {
        common::MutexLock lock(&mu);
        seen.push_back(request);
      }
      reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
      return reply;
    });
    p = testsupport::startServer(server->url(), env);
    c = std::make_unique<testsupport::Client>(*p);
    EXPECT_TRUE(c->initialize());
  }
  ~Faults() { testsupport::endServer(*p, ::testing::Test::HasFailure()); }

  std::vector<Seen> take() {
    common::MutexLock lock(&mu);
    std::vector<Seen> out;
    for (const std::string& r : seen) out.push_back(split(r));
    seen.clear();
    return out;
  }

  // Calls an operation with raw JSON arguments: the result text, its error flag, and
  // the one request sent (an empty line when none was).
  Seen call(const std::string& name, const char* args, std::string& text, bool& isError) {
    take();
    Json r = c->callRaw(name, args);
    text = resultText(r);
    isError = resultIsError(r);
    auto requests = take();
    EXPECT_LE(requests.size(), 1u);
    return requests.empty() ? Seen{} : requests[0];
  }

  common::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
  std::unique_ptr<dispatchertest::RawServer> server;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
};

struct Case {
  const char* name;
  const char* op;
  const char* args;
  const char* line;  // the request line received; "" when nothing is sent
  const char* body;  // the body received
  const char* text;  // the whole result text
  bool isError = false;
};

void expectCases(Faults& f, const std::vector<Case>& cases) {
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text;
    bool isError = false;
    const Seen s = f.call(tc.op, tc.args, text, isError);
    EXPECT_EQ(s.line, tc.line);
    EXPECT_EQ(s.body, tc.body);
    EXPECT_EQ(text, tc.text);
    EXPECT_EQ(isError, tc.isError);
  }
}

// Template variables in the query part of a path key are filled from the arguments
// and escaped as query text; a variable filled there is not sent again as a pair, and
// a piece whose variable is absent is left out.
TEST(RequestFaults, PathKeyQueryTemplatesAreFilled) {
  Json paths = Json::object();
  paths["/search/contacts-lists?q={q}"]["get"] = op("search", Json::array({param("q", "query")}));
  paths["/pricing/{country}?currency={currency}"]["get"] =
      op("pricing", Json::array({param("country", "path"), param("currency", "query")}));
  paths["/alerts?lat={lat}&lon={lon}&units=si"]["get"] = op("alerts");
  paths["/notes?tag={tag}"]["post"] = op("note");
  Faults f(document(paths));
  expectCases(f, {
      {"declared query variable", "search", R"({"q":"a b&c"})", "GET /search/contacts-lists?q=a+b%26c HTTP/1.1",
       "", "{}"},
      {"absent variable leaves its piece out", "search", R"({})", "GET /search/contacts-lists HTTP/1.1", "", "{}"},
      {"path and query variables", "pricing", R"({"country":"DE","currency":"EUR"})",
       "GET /pricing/DE?currency=EUR HTTP/1.1", "", "{}"},
      {"undeclared variables, fixed pair kept", "alerts", R"({"lat":1.5,"lon":-2})",
       "GET /alerts?lat=1.5&lon=-2&units=si HTTP/1.1", "", "{}"},
      {"one of two variables", "alerts", R"({"lon":"7/8"})", "GET /alerts?lon=7%2F8&units=si HTTP/1.1", "", "{}"},
      {"array written unexploded", "search", R"({"q":["x","y z"]})", "GET /search/contacts-lists?q=x,y+z HTTP/1.1",
       "", "{}"},
      {"a filled variable stays out of the body", "note", R"({"tag":"t","text":"hi"})", "POST /notes?tag=t HTTP/1.1",
       R"({"text":"hi"})", "{}"},
  });
}

}  // namespace
