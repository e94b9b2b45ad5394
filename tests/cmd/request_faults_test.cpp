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
#include "support/recording_upstream.h"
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
  explicit Faults(const Json& doc, const std::map<std::string, std::string>& env = {}) : upstream(doc.dump()) {
    p = testsupport::startServer(upstream.url(), env);
    c = std::make_unique<testsupport::Client>(*p);
    EXPECT_TRUE(c->initialize());
  }
  ~Faults() { testsupport::endServer(*p, ::testing::Test::HasFailure()); }

  std::vector<Seen> take() {
    std::vector<Seen> out;
    for (const std::string& r : upstream.take()) out.push_back(split(r));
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

  testsupport::RecordingUpstream upstream;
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

// A parameter "$ref" whose pointer is percent-encoded, into another operation's
// parameters or into the components, is the parameter it points at.
TEST(RequestFaults, PercentEncodedParameterReferences) {
  Json paths = Json::object();
  paths["/v2/domains/{domain_name}"]["get"] = op("getDomain", Json::array({param("domain_name", "path")}));
  paths["/v2/domains/{domain_name}/records"]["get"] =
      op("listRecords", Json::array({{{"$ref", "#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/0"}},
                                     {{"$ref", "#/components/parameters/per%20page"}}}));
  paths["/v2/domains/{domain_name}/records"]["post"] =
      op("createRecord", Json::array({{{"$ref", "#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/0"}}}));
  Json components = {{"parameters", {{"per page", param("per_page", "query", {{"type", "integer"}})}}}};
  Faults f(document(paths, components));
  expectCases(f, {
      {"path parameter by pointer", "listRecords", R"({"domain_name":"ex.com","per_page":"5"})",
       "GET /v2/domains/ex.com/records?per_page=5 HTTP/1.1", "", "{}"},
      {"not in the body", "createRecord", R"({"domain_name":"ex.com","type":"A"})", "POST /v2/domains/ex.com/records HTTP/1.1",
       R"({"type":"A"})", "{}"},
      {"required as a path parameter", "createRecord", R"({"type":"A"})", "", "",
       "missing required argument(s): domain_name\n\nHint: call describeOperation(\"createRecord\") to see the "
       "arguments, or describeOperation(\"createRecord\", \"full\") for the full schema.",
       true},
  });
}

// A requirement naming several schemes that all place the token alike is met by the
// one token, sent once; when no requirement can be, the log says so once.
TEST(RequestFaults, RequirementsMetByOneToken) {
  Json schemes = {{"Oauth2", {{"type", "oauth2"}, {"flows", Json::object()}}},
                  {"Oauth2c", {{"type", "oauth2"}, {"flows", Json::object()}}},
                  {"bearer", {{"type", "http"}, {"scheme", "bearer"}}},
                  {"keyA", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Key"}}},
                  {"keyB", {{"type", "apiKey"}, {"in", "header"}, {"name", "x-key"}}},
                  {"clientId", {{"type", "apiKey"}, {"in", "header"}, {"name", "PLAID-CLIENT-ID"}}},
                  {"secret", {{"type", "apiKey"}, {"in", "header"}, {"name", "PLAID-SECRET"}}},
                  {"version", {{"type", "apiKey"}, {"in", "header"}, {"name", "Plaid-Version"}}},
                  {"queryKey", {{"type", "apiKey"}, {"in", "query"}, {"name", "key"}}}};
  auto secured = [](const std::string& id, Json security) {
    Json o = op(id);
    o["security"] = std::move(security);
    return o;
  };
  Json paths = Json::object();
  paths["/google"]["get"] = secured("google", {{{"Oauth2", {"a"}}, {"Oauth2c", {"a"}}}});
  paths["/bearers"]["get"] = secured("bearers", {{{"Oauth2", {"a"}}, {"bearer", Json::array()}}});
  paths["/keys"]["get"] = secured("keys", {{{"keyA", Json::array()}, {"keyB", Json::array()}}});
  paths["/plaid"]["get"] = secured("plaid", {{{"clientId", Json::array()}, {"secret", Json::array()},
                                              {"version", Json::array()}}});
  paths["/plaid2"]["get"] = secured("plaid2", {{{"clientId", Json::array()}, {"secret", Json::array()}}});
  paths["/mixed"]["get"] = secured("mixed", {{{"keyA", Json::array()}, {"queryKey", Json::array()}},
                                             {{"queryKey", Json::array()}}});
  Faults f(document(paths, {{"securitySchemes", schemes}}), {{"KORVAXIS_API_TOKEN", "t0k"}});
  const struct {
    const char* op;
    const char* line;
    const char* credential;  // the header lines the token went in
  } cases[] = {
      {"google", "GET /google HTTP/1.1", "Authorization: Bearer t0k\r\n"},
      {"bearers", "GET /bearers HTTP/1.1", "Authorization: Bearer t0k\r\n"},
      {"keys", "GET /keys HTTP/1.1", "X-Key: t0k\r\n"},
      {"plaid", "GET /plaid HTTP/1.1", ""},
      {"mixed", "GET /mixed?key=t0k HTTP/1.1", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.op);
    std::string text;
    bool isError = false;
    const Seen s = f.call(tc.op, "{}", text, isError);
    EXPECT_EQ(s.line, tc.line);
    EXPECT_FALSE(isError) << text;
    std::string carried;
    std::size_t at = 0;
    while (at < s.head.size()) {
      const std::size_t end = s.head.find("\r\n", at) + 2;
      const std::string h = s.head.substr(at, end - at);
      if (h.find("t0k") != std::string::npos) carried += h;
      at = end;
    }
    EXPECT_EQ(carried, tc.credential);
  }
  // Written at the first call of such an operation, once.
  const std::string line =
      "an operation requires \"clientId\" (apiKey in header PLAID-CLIENT-ID) and \"secret\" (apiKey in header "
      "PLAID-SECRET) and \"version\" (apiKey in header Plaid-Version) together, which one token cannot meet: set "
      "them in KORVAXIS_API_HEADERS in the server's environment\n";
  EXPECT_TRUE(f.p->waitStderr(line)) << f.p->stderrText();
  const std::string log = f.p->stderrText();
  EXPECT_EQ(log.find("which one token cannot meet"), log.rfind("which one token cannot meet")) << log;
}

// A body that cannot be sent: required, the call is refused before sending; optional,
// the call goes without it and the answer's last line says so. Arguments that nothing
// takes are left out and named; an object body still takes any member.
TEST(RequestFaults, UnsendableBodiesAndArgumentsNothingTakes) {
  const Json xml = {{"application/xml", {{"schema", {{"type", "object"}}}}}};
  auto withBody = [](Json o, Json content, bool required) {
    o["requestBody"] = {{"content", std::move(content)}, {"required", required}};
    return o;
  };
  Json paths = Json::object();
  paths["/upload"]["post"] = withBody(op("upload"), xml, true);
  paths["/touch"]["put"] = withBody(op("touch", Json::array({param("id", "query")})), xml, false);
  paths["/items"]["get"] = op("list", Json::array({param("limit", "query")}));
  paths["/bulk"]["post"] =
      withBody(op("bulk"), {{"application/json", {{"schema", {{"type", "array"}, {"items", kString}}}}}}, false);
  paths["/pets"]["post"] =
      withBody(op("createPet"),
               {{"application/json", {{"schema", {{"type", "object"}, {"properties", {{"name", kString}}}}}}}}, false);
  Faults f(document(paths));
  expectCases(f, {
      {"required body refused", "upload", R"({"a":1})", "", "",
       "request body (application/xml) cannot be sent: only JSON, form, multipart and plain-text bodies can; "
       "nothing was sent\n\nHint: call describeOperation(\"upload\") to see the arguments, or "
       "describeOperation(\"upload\", \"full\") for the full schema.",
       true},
      {"optional body left out", "touch", R"({"id":"7"})", "PUT /touch?id=7 HTTP/1.1", "",
       "{}\n\n[Sent without its request body (application/xml): only JSON, form, multipart and plain-text bodies "
       "can be sent.]"},
      {"optional body left out, with what was meant for it", "touch", R"({"id":"7","name":"n"})",
       "PUT /touch?id=7 HTTP/1.1", "",
       "{}\n\n[Sent without its request body (application/xml): only JSON, form, multipart and plain-text bodies "
       "can be sent.]\n\n[Not sent: name \u2014 the operation takes no such argument.]"},
      {"no body", "list", R"({"limit":"5","sort":"asc","q":"x"})", "GET /items?limit=5 HTTP/1.1", "",
       "{}\n\n[Not sent: q, sort \u2014 the operation takes no such argument.]"},
      {"every argument taken", "list", R"({"limit":"5"})", "GET /items?limit=5 HTTP/1.1", "", "{}"},
      {"whole body", "bulk", R"({"body":["a"],"dryRun":true})", "POST /bulk HTTP/1.1", R"(["a"])",
       "{}\n\n[Not sent: dryRun \u2014 the operation takes no such argument.]"},
      {"object body takes extra members", "createPet", R"({"name":"Rex","extra":1})", "POST /pets HTTP/1.1",
       R"({"extra":1,"name":"Rex"})", "{}"},
  });
}

// A body whose schema says "additionalProperties": false takes only its listed
// members: the others are left out and named in the answer's last line. A parameter
// named like a body member takes that argument, and describe says the member is
// hidden. A member whose "$ref" leads to a readOnly definition is no argument, and
// references with percent-encoded names reach their targets.
TEST(RequestFaults, ClosedBodiesHiddenMembersAndReferencedReadOnly) {
  auto withBody = [](Json o, Json schema) {
    o["requestBody"] = {{"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
    return o;
  };
  const Json closed = {{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", {{"name", kString}, {"tag", kString}}}};
  Json paths = Json::object();
  paths["/pets"]["post"] = withBody(op("createPet"), closed);
  paths["/refs"]["post"] = withBody(op("createRef"), {{"$ref", "#/components/schemas/Closed%5FPet"}});
  paths["/find"]["post"] =
      withBody(op("findPets", Json::array({param("tag", "query")})),
               {{"type", "object"}, {"properties", {{"tag", kString}, {"limit", {{"type", "integer"}}}}}});
  paths["/events"]["post"] = op("insertEvent");
  paths["/events"]["post"]["requestBody"] = {{"$ref", "#/components/requestBodies/Event%20Body"}};
  const Json components = {
      {"schemas",
       {{"Closed_Pet", closed},
        {"Stamp", {{"type", "string"}, {"readOnly", true}}},
        {"Event",
         {{"type", "object"},
          {"properties", {{"summary", kString}, {"created", {{"$ref", "#/components/schemas/Stamp"}}}}}}}}},
      {"requestBodies",
       {{"Event Body", {{"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Event"}}}}}}}}}}}};
  Faults f(document(paths, components));
  expectCases(f, {
      {"closed body: listed members sent", "createPet", R"({"name":"Rex","tag":"dog"})", "POST /pets HTTP/1.1",
       R"({"name":"Rex","tag":"dog"})", "{}"},
      {"closed body: others left out and named", "createPet", R"({"name":"Rex","color":"red","age":3})",
       "POST /pets HTTP/1.1", R"({"name":"Rex"})",
       "{}\n\n[Not sent: age, color \u2014 the operation takes no such argument.]"},
      {"closed body through an encoded reference", "createRef", R"({"tag":"cat","x":1})", "POST /refs HTTP/1.1",
       R"({"tag":"cat"})", "{}\n\n[Not sent: x \u2014 the operation takes no such argument.]"},
      {"a parameter takes the member's argument", "findPets", R"({"tag":"a","limit":2})",
       "POST /find?tag=a HTTP/1.1", R"({"limit":2})", "{}"},
      {"encoded request body reference, readOnly member through $ref", "insertEvent", R"({"summary":"s"})",
       "POST /events HTTP/1.1", R"({"summary":"s"})", "{}"},
  });

  auto describe = [&](const std::string& name) {
    auto r = f.c->call("describeOperation", {{"name", name}});
    return r ? resultText(*r) : std::string();
  };
  EXPECT_EQ(describe("findPets"),
            "findPets  (POST /find)\nArguments:\n  limit: integer\n"
            "  tag: string (query; hides the body member of the same name)\n");
  EXPECT_EQ(describe("insertEvent"), "insertEvent  (POST /events)\nArguments:\n  summary: string\n");
  EXPECT_EQ(describe("createRef"), "createRef  (POST /refs)\nArguments:\n  name: string\n  tag: string\n");
}

}  // namespace
