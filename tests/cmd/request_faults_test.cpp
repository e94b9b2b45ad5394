// Requests that documents make hard to get right, through the built binary against a
// scripted upstream that keeps each request's raw bytes: template variables in a path
// key's query, percent-encoded references, security requirements met by one token,
// bodies that cannot be sent and arguments that nothing takes. Each test serves a
// small document of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/recording_upstream.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using namespace std::string_literals;
using testsupport::resultIsError;
using testsupport::resultText;

// The plain string schema that param() falls back on and the bodies below reuse. A braced list of
// pairs that start with a string becomes a JSON object, so this is {"type":"string"} and not an
// array.
const Json kString = {{"type", "string"}};

// Builds one entry of an operation's parameters. The schema is taken by value and moved in, so a
// caller can pass a temporary or share kString.
Json param(const std::string& name, const std::string& in, Json schema = kString) {
  Json p = {{"name", name}, {"in", in}, {"schema", std::move(schema)}};
  // OpenAPI wants a path parameter marked as required. The createRecord case below relies on the
  // mark coming along through a "$ref".
  if (in == "path") p["required"] = true;
  return p;
}

// Builds the smallest operation with an id and a 200 response. The tests add "security" or
// "requestBody" to the returned value afterwards.
Json op(const std::string& id, Json params = Json::array()) {
  Json o = {{"operationId", id}, {"responses", {{"200", {{"description", "ok"}}}}}};
  // With no parameters the key is left out altogether, so such an operation declares nothing and
  // not an empty list.
  if (!params.empty()) o["parameters"] = std::move(params);
  return o;
}

// Wraps the paths in the openapi and info members that an OpenAPI 3.0 document must have.
// Components are added only when there are some.
Json document(Json paths, Json components = Json::object()) {
  Json d = {{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", std::move(paths)}};
  if (!components.empty()) d["components"] = std::move(components);
  return d;
}

// One call and what reached the upstream: its request line, headers and body.
struct Seen {
  // The first line without its CRLF, for example "GET /a HTTP/1.1". Empty means that nothing was
  // sent, which the refusal cases compare against.
  std::string line;
  std::string head;  // the header lines, each ending in CRLF
  std::string body;
};

// Cuts at the first CRLF and the first blank line. For "GET /a HTTP/1.1\r\nHost: x\r\n\r\nhi"
// these are at 15 and 24: the head is the 9 characters from 17, "Host: x\r\n", and the body starts
// at 28.
Seen split(const std::string& request) {
  Seen s;
  const std::size_t lineEnd = request.find("\r\n");
  const std::size_t headEnd = request.find("\r\n\r\n");
  s.line = request.substr(0, lineEnd);
  // Without a blank line the head has no end, so head and body stay empty and only the request
  // line is filled in.
  if (headEnd != std::string::npos) {
    // The length reaches two characters past the last header's text and so keeps its CRLF, which
    // the header loops below need. A request without headers gives length 0 and an empty head.
    s.head = request.substr(lineEnd + 2, headEnd - lineEnd);
    s.body = request.substr(headEnd + 4);
  }
  return s;
}

// The server started on doc with env, against an upstream that answers every API
// request with {} and keeps its bytes.
class Faults {
 public:
  // The upstream is built first because the server needs its URL to start. EXPECT is used since a
  // fatal ASSERT cannot return from a constructor; after a failed handshake the test still goes
  // on.
  explicit Faults(const Json& doc, const std::map<std::string, std::string>& env = {}) : upstream(doc.dump()) {
    p = testsupport::startServer(upstream.url(), env);
    c = std::make_unique<testsupport::Client>(*p);
    EXPECT_TRUE(c->initialize());
  }
  // Runs before the members are destroyed, so the upstream is still there while the server ends.
  // The helper is also told whether the test has failed by then.
  ~Faults() { testsupport::endServer(*p, ::testing::Test::HasFailure()); }

  // Hands over the requests received since the last take, split into their parts. call() counts on
  // this to tell one call's requests from those of earlier ones.
  std::vector<Seen> take() {
    std::vector<Seen> out;
    for (const std::string& r : upstream.take()) out.push_back(split(r));
    return out;
  }

  // Calls an operation with raw JSON arguments: the result text, its error flag, and
  // the one request sent (an empty line when none was).
  Seen call(const std::string& name, const char* args, std::string& text, bool& isError) {
    // Drops whatever earlier calls left behind, so that the requests taken after this call are its
    // own.
    take();
    Json r = c->callRaw(name, args);
    text = resultText(r);
    isError = resultIsError(r);
    auto requests = take();
    // One call may send one request at most. The redirect test, which expects two, therefore uses
    // callRaw() and take() directly.
    EXPECT_LE(requests.size(), 1u);
    return requests.empty() ? Seen{} : requests[0];
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // client goes before the process it was made from, and the upstream goes last.
  testsupport::RecordingUpstream upstream;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
};

// One row of a table run by expectCases(). The error flag comes last with a default, so only the
// rows of refused calls spell it out.
struct Case {
  const char* name;
  const char* op;
  const char* args;
  const char* line;  // the request line received; "" when nothing is sent
  const char* body;  // the body received
  const char* text;  // the whole result text
  bool isError = false;
};

// Runs the rows in order against one running server. The checks are not fatal, so a failing row is
// reported under its name and the later rows still run.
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
  // The keys carry their query part as written, since the template in the key itself is what is
  // tested. Subscripting a missing path or method creates it.
  Json paths = Json::object();
  paths["/search/contacts-lists?q={q}"]["get"] = op("search", Json::array({param("q", "query")}));
  paths["/pricing/{country}?currency={currency}"]["get"] =
      op("pricing", Json::array({param("country", "path"), param("currency", "query")}));
  // Neither lat nor lon is declared as a parameter, so the key's template is the only place that
  // names them; units=si is a fixed pair without a variable.
  paths["/alerts?lat={lat}&lon={lon}&units=si"]["get"] = op("alerts");
  // This operation declares neither tag nor a request body. What the template does not take is
  // still expected as a JSON body.
  paths["/notes?tag={tag}"]["post"] = op("note");
  Faults f(document(paths));
  // In "a b&c" the space becomes + and the ampersand %26, so the value cannot split into a second
  // pair. An array is joined by a bare comma while its items are escaped: ["x","y z"] gives x,y+z.
  // When the only piece drops out, the question mark goes too.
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
  // Holds the one real definition of domain_name, at index 0 of its parameters; the two operations
  // on the records path only point at it.
  paths["/v2/domains/{domain_name}"]["get"] = op("getDomain", Json::array({param("domain_name", "path")}));
  // The pointer has two layers of escaping: %7B and %7D stand for braces, and ~1 stands for a
  // slash. Undoing both gives the path key "/v2/domains/{domain_name}". In the second reference
  // %20 is the space in "per page".
  paths["/v2/domains/{domain_name}/records"]["get"] =
      op("listRecords", Json::array({{{"$ref", "#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/0"}},
                                     {{"$ref", "#/components/parameters/per%20page"}}}));
  paths["/v2/domains/{domain_name}/records"]["post"] =
      op("createRecord", Json::array({{{"$ref", "#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/0"}}}));
  // The component's key "per page" differs from the parameter's own name per_page, so a lookup
  // that used the key as the name would show up in the query.
  Json components = {{"parameters", {{"per page", param("per_page", "query", {{"type", "integer"}})}}}};
  Faults f(document(paths, components));
  // The string "5" is accepted for the integer and written as per_page=5. In createRecord the
  // referenced parameter goes into the path and stays out of the body, and leaving it out stops
  // the call before anything is sent.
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
  // The two oauth2 schemes and bearer all put the token into Authorization. keyA and keyB name the
  // same header, because header names ignore case. clientId, secret and version are three
  // different headers, and queryKey goes into the query.
  Json schemes = {{"Oauth2", {{"type", "oauth2"}, {"flows", Json::object()}}},
                  {"Oauth2c", {{"type", "oauth2"}, {"flows", Json::object()}}},
                  {"bearer", {{"type", "http"}, {"scheme", "bearer"}}},
                  {"keyA", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Key"}}},
                  {"keyB", {{"type", "apiKey"}, {"in", "header"}, {"name", "x-key"}}},
                  {"clientId", {{"type", "apiKey"}, {"in", "header"}, {"name", "PLAID-CLIENT-ID"}}},
                  {"secret", {{"type", "apiKey"}, {"in", "header"}, {"name", "PLAID-SECRET"}}},
                  {"version", {{"type", "apiKey"}, {"in", "header"}, {"name", "Plaid-Version"}}},
                  {"queryKey", {{"type", "apiKey"}, {"in", "query"}, {"name", "key"}}}};
  // Adds a security list to a bare operation. The entries of the list are alternatives, while the
  // schemes inside one entry are needed together.
  auto secured = [](const std::string& id, Json security) {
    Json o = op(id);
    o["security"] = std::move(security);
    return o;
  };
  Json paths = Json::object();
  paths["/google"]["get"] = secured("google", {{{"Oauth2", {"a"}}, {"Oauth2c", {"a"}}}});
  paths["/bearers"]["get"] = secured("bearers", {{{"Oauth2", {"a"}}, {"bearer", Json::array()}}});
  paths["/keys"]["get"] = secured("keys", {{{"keyA", Json::array()}, {"keyB", Json::array()}}});
  // Three different headers in one entry and no alternative: a single token cannot fill them, so
  // this call is the one that leads to the log line checked at the end.
  paths["/plaid"]["get"] = secured("plaid", {{{"clientId", Json::array()}, {"secret", Json::array()},
                                              {"version", Json::array()}}});
  paths["/plaid2"]["get"] = secured("plaid2", {{{"clientId", Json::array()}, {"secret", Json::array()}}});
  // The first entry wants the token in a header and in the query at once, the second in the query
  // alone. The expected request is key=t0k with no credential header, so the second entry is the
  // one used.
  paths["/mixed"]["get"] = secured("mixed", {{{"keyA", Json::array()}, {"queryKey", Json::array()}},
                                             {{"queryKey", Json::array()}}});
  Faults f(document(paths, {{"securitySchemes", schemes}}), {{"KORVAXIS_API_TOKEN", "t0k"}});
  // An empty credential means that no header line carried the token. For plaid the request still
  // goes out and is no error; for mixed the token is in the request line.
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
    // Gathers each header line that contains the token. Comparing the whole text shows both where
    // the token went and that it was not sent in a second header.
    std::string carried;
    std::size_t at = 0;
    while (at < s.head.size()) {
      // The end lies just past the line's CRLF. Each line must have one, as split() leaves them:
      // otherwise find() returns npos, the sum wraps round to 1 and the loop no longer moves
      // forward.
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
  // The log is written by another process, so the test waits for the line before it looks at the
  // whole text.
  EXPECT_TRUE(f.p->waitStderr(line)) << f.p->stderrText();
  const std::string log = f.p->stderrText();
  // The first and the last occurrence are the same only when the text appears once. They would
  // also agree if it were absent, which the wait above rules out.
  EXPECT_EQ(log.find("which one token cannot meet"), log.rfind("which one token cannot meet")) << log;
}

// A body that cannot be sent: required, the call is refused before sending; optional,
// the call goes without it and the answer's last line says so. Arguments that nothing
// takes are left out and named; an object body still takes any member.
TEST(RequestFaults, UnsendableBodiesAndArgumentsNothingTakes) {
  // A media type that is none of the kinds the server can send, so the outcome depends only on
  // whether the body is required.
  const Json record = {{"application/vnd.acme.record", {{"schema", {{"type", "object"}}}}}};
  // Takes the operation by value and returns the changed copy, so calls can be nested around op().
  auto withBody = [](Json o, Json content, bool required) {
    o["requestBody"] = {{"content", std::move(content)}, {"required", required}};
    return o;
  };
  Json paths = Json::object();
  paths["/upload"]["post"] = withBody(op("upload"), record, true);
  paths["/touch"]["put"] = withBody(op("touch", Json::array({param("id", "query")})), record, false);
  // A GET without a request body: an argument other than limit has nowhere to go.
  paths["/items"]["get"] = op("list", Json::array({param("limit", "query")}));
  // An array has no members to spread over arguments, so the whole body is passed as one argument
  // named body, and anything beside it is left over.
  paths["/bulk"]["post"] =
      withBody(op("bulk"), {{"application/json", {{"schema", {{"type", "array"}, {"items", kString}}}}}}, false);
  paths["/pets"]["post"] =
      withBody(op("createPet"),
               {{"application/json", {{"schema", {{"type", "object"}, {"properties", {{"name", kString}}}}}}}}, false);
  Faults f(document(paths));
  // The notes follow the answer in a fixed order, first the dropped body and then the arguments
  // not sent. Those are listed by name and not in the order given: sort and q come out as "q,
  // sort". An object schema that does not forbid other members leaves nothing over.
  expectCases(f, {
      {"required body refused", "upload", R"({"a":1})", "", "",
       "request body (application/vnd.acme.record) cannot be sent: only JSON, form, multipart, plain-text, XML "
       "and binary bodies can; nothing was sent\n\nHint: call describeOperation(\"upload\") to see the arguments, or "
       "describeOperation(\"upload\", \"full\") for the full schema.",
       true},
      {"optional body left out", "touch", R"({"id":"7"})", "PUT /touch?id=7 HTTP/1.1", "",
       "{}\n\n[Sent without its request body (application/vnd.acme.record): only JSON, form, multipart, "
       "plain-text, XML and binary bodies can be sent.]"},
      {"optional body left out, with what was meant for it", "touch", R"({"id":"7","name":"n"})",
       "PUT /touch?id=7 HTTP/1.1", "",
       "{}\n\n[Sent without its request body (application/vnd.acme.record): only JSON, form, multipart, "
       "plain-text, XML and binary bodies can be sent.]\n\n[Not sent: name \u2014 the operation takes no such argument.]"},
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
  // This helper takes a schema and not a content map. It leaves "required" out, which in OpenAPI
  // makes the body optional.
  auto withBody = [](Json o, Json schema) {
    o["requestBody"] = {{"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
    return o;
  };
  // Used twice, directly and through a reference, so that the limit to listed members is checked
  // on both ways in.
  const Json closed = {{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", {{"name", kString}, {"tag", kString}}}};
  Json paths = Json::object();
  paths["/pets"]["post"] = withBody(op("createPet"), closed);
  // %5F is an underscore, so this points at Closed_Pet.
  paths["/refs"]["post"] = withBody(op("createRef"), {{"$ref", "#/components/schemas/Closed%5FPet"}});
  // tag is both a query parameter and a member of the body. One argument cannot mean both, and the
  // parameter takes it.
  paths["/find"]["post"] =
      withBody(op("findPets", Json::array({param("tag", "query")})),
               {{"type", "object"}, {"properties", {{"tag", kString}, {"limit", {{"type", "integer"}}}}}});
  paths["/events"]["post"] = op("insertEvent");
  // The start of a chain of three references: the request body, its Event schema, and the Stamp
  // behind created. The readOnly mark is at the far end, so it is found only if each link is
  // followed.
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
  // With the closed schema color and age are dropped and named as "age, color", while name still
  // goes out. In findPets tag appears in the query alone and the body keeps just limit.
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

  // A call that brings no result becomes an empty string, so the comparison fails with a readable
  // difference and no empty value is dereferenced.
  auto describe = [&](const std::string& name) {
    auto r = f.c->call("describeOperation", {{"name", name}});
    return r ? resultText(*r) : std::string();
  };
  // tag is listed once, as the query parameter, with a note that the body member of that name
  // cannot be reached.
  EXPECT_EQ(describe("findPets"),
            "findPets  (POST /find)\nArguments:\n  limit: integer\n"
            "  tag: string (query; hides the body member of the same name)\n");
  // created is missing because its schema is readOnly, which is known only after following the
  // reference to Stamp.
  EXPECT_EQ(describe("insertEvent"), "insertEvent  (POST /events)\nArguments:\n  summary: string\n");
  EXPECT_EQ(describe("createRef"), "createRef  (POST /refs)\nArguments:\n  name: string\n  tag: string\n");
}

// Bodies of XML and of bytes, and binary multipart parts: a document with each kind.
Json bytesDocument() {
  // Takes the content map as it is, so one operation can offer several media types.
  auto withBody = [](Json o, Json content) {
    o["requestBody"] = {{"content", std::move(content)}};
    return o;
  };
  const Json bytes = {{"type", "string"}, {"format", "binary"}};
  Json paths = Json::object();
  paths["/logo"]["put"] = withBody(op("putLogo"), {{"image/png", {{"schema", bytes}}}});
  // A wildcard range without a schema: the type to send has to come from the argument, or else
  // falls back to application/octet-stream.
  paths["/photo"]["post"] = withBody(op("postPhoto"), {{"image/*", Json::object()}});
  // The upstream answers this path with a 307 to /logo, so a body sent here has to be sent a
  // second time.
  paths["/moved/logo"]["put"] = withBody(op("putMovedLogo"), {{"image/png", {{"schema", bytes}}}});
  // The JSON object keeps its keys sorted, so image/jpeg comes before image/png whatever the order
  // here. That makes JPEG the first type offered, the one used when the argument's type is not
  // among them.
  paths["/avatar"]["put"] = withBody(op("putAvatar"), {{"image/png", Json::object()}, {"image/jpeg", Json::object()}});
  Json blob = withBody(op("postBlob"), {{"application/octet-stream", Json::object()}});
  // This extension gives the body argument its name: callers of postBlob pass content and not
  // body.
  blob["x-codegen-request-body-name"] = "content";
  paths["/blob"]["post"] = blob;
  paths["/pet"]["post"] = withBody(op("addPet"), {{"application/xml", {{"schema", {{"$ref", "#/components/schemas/Pet"}}}}}});
  paths["/feed"]["post"] = withBody(op("postFeed"), {{"application/atom+xml", {{"schema", kString}}}});
  // Offers JSON and raw bytes for the same body. The arguments are then still read as members of
  // the JSON object.
  paths["/either"]["post"] =
      withBody(op("either"), {{"application/json", {{"schema", {{"type", "object"}, {"properties", {{"name", kString}}}}}}},
                              {"application/octet-stream", Json::object()}});
  // The encoding limits logo to two types, while file has no entry there and is sent as
  // application/octet-stream.
  paths["/upload"]["post"] = withBody(
      op("upload"), {{"multipart/form-data",
                      {{"schema", {{"type", "object"},
                                   {"properties", {{"file", bytes}, {"logo", bytes}, {"title", kString}}}}},
                       {"encoding", {{"logo", {{"contentType", "image/png, image/jpeg"}}}}}}}});
  // The xml name is what the signature shows as the root element, found through the reference in
  // addPet.
  const Json pet = {{"type", "object"}, {"properties", {{"name", kString}}}, {"xml", {{"name", "Pet"}}}};
  return document(paths, {{"schemas", {{"Pet", pet}}}});
}

// The value of a header in a head of "Name: value\r\n" lines, "" when absent.
std::string headerIn(const std::string& head, const std::string& name) {
  // The leading CRLF ties the match to the start of a line, so a name cannot match inside another
  // header or a value. The head gets the same prefix below to let its first line match. The case
  // of the name must agree.
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = ("\r\n" + head).find(key);
  if (at == std::string::npos) return "";
  // The position was found in a string two characters longer than head, hence the minus 2. For
  // "Host: x\r\n" the key has 8 characters and is found at 0, so the value starts at 6.
  const std::size_t from = at + key.size() - 2;
  return head.substr(from, head.find("\r\n", from) - from);
}

struct BytesCase {
  const char* name;
  const char* op;
  std::string args;
  const char* contentType;  // as received
  // A std::string and not a C string, since the expected bytes may contain zeros and a char
  // pointer would end at the first one.
  std::string body;         // as received
};

// Checks the type and the bytes received. The result text is not compared and only explains a
// failure.
void expectBytes(Faults& f, const std::vector<BytesCase>& cases) {
  for (const BytesCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text;
    bool isError = false;
    const Seen s = f.call(tc.op, tc.args.c_str(), text, isError);
    EXPECT_FALSE(isError) << text;
    EXPECT_EQ(headerIn(s.head, "Content-Type"), tc.contentType);
    EXPECT_EQ(s.body, tc.body);
  }
}

// Calls that must fail before anything is sent, with a text that starts with want.
void expectRefused(Faults& f, const std::vector<std::array<std::string, 3>>& cases) {
  // The rows have no name, so the arguments serve as the trace. Only the start of the text is
  // compared, which lets a row leave out the tail of a long message; a text shorter than that
  // fails the check without throwing.
  for (const auto& [op, args, want] : cases) {
    SCOPED_TRACE(args);
    std::string text;
    bool isError = false;
    const Seen s = f.call(op, args.c_str(), text, isError);
    EXPECT_TRUE(isError);
    EXPECT_EQ(s.line, "");
    EXPECT_EQ(text.substr(0, want.size()), want) << text;
  }
}

// The eight signature bytes of a PNG, then a length of 13 and the first chunk's name. The explicit
// 16 is needed because the literal contains zeros, at which the string would otherwise end.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Two things are checked in each row: the exact bytes that arrive, and which media type is chosen
// when the argument and the document may disagree.
TEST(RequestFaults, XMLAndBinaryBodiesArriveByteForByte) {
  Faults f(bytesDocument());
  expectBytes(f, {
      {"XML as it stands", "addPet", R"({"body":"<Pet><name>R\u00e9x</name></Pet>\n"})", "application/xml",
       "<Pet><name>R\xC3\xA9x</name></Pet>\n"},
      {"an +xml type", "postFeed", R"({"body":"<feed/>"})", "application/atom+xml", "<feed/>"},
      {"text as its UTF-8 bytes", "putLogo", R"({"body":"a,b\n\u00e9"})", "image/png", "a,b\n\xC3\xA9"},
      {"Base64, standard", "putLogo", R"({"body":{"base64":"AP8Q+/8="}})", "image/png", "\x00\xFF\x10\xFB\xFF"s},
      {"Base64, URL-safe", "putLogo", R"({"body":{"base64":"AP8Q-_8="}})", "image/png", "\x00\xFF\x10\xFB\xFF"s},
      {"Base64, unpadded", "putLogo", R"({"body":{"base64":"AP8Q-_8"}})", "image/png", "\x00\xFF\x10\xFB\xFF"s},
      {"Base64, empty", "putLogo", R"({"body":{"base64":""}})", "image/png", ""},
      {"a data: URL", "putLogo", R"({"body":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg"})", "image/png", kPNG},
      {"a data: URL's type where a wildcard allows it", "postPhoto", R"({"body":"data:image/webp;base64,UklGRg=="})",
       "image/webp", "RIFF"},
      {"contentType beside base64 where a wildcard allows it", "postPhoto",
       R"({"body":{"base64":"R0lGODlh","contentType":"image/gif"}})", "image/gif", "GIF89a"},
      {"a wildcard and no type given", "postPhoto", R"({"body":"x"})", "application/octet-stream", "x"},
      {"one of the types offered", "putAvatar", R"({"body":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg"})",
       "image/png", kPNG},
      {"a type not offered: the first offered", "putAvatar", R"({"body":"data:image/gif;base64,R0lGODlh"})",
       "image/jpeg", "GIF89a"},
      {"the one declared type stands", "putLogo", R"({"body":{"base64":"R0lGODlh","contentType":"image/gif"}})",
       "image/png", "GIF89a"},
      {"a data: URL without Base64 is text", "putLogo", R"({"body":"data:text/plain,hi"})", "image/png",
       "data:text/plain,hi"},
      {"a body named by the extension", "postBlob", R"({"content":{"base64":"AAEC"}})", "application/octet-stream",
       "\x00\x01\x02"s},
      {"JSON kept where it is offered", "either", R"({"name":"a"})", "application/json", R"({"name":"a"})"},
  });
}

TEST(RequestFaults, BadBinaryArgumentsSendNothing) {
  Faults f(bytesDocument());
  // The whole message, shared by the rows that differ only in what is wrong with the Base64.
  const std::string bad = "argument \"body\": \"base64\" is not valid Base64 (standard or URL-safe alphabet, padding "
                          "optional, no white space)";
  // The first five rows have a foreign character, a space, one padding sign where two belong, a
  // fifth character that alone holds just 6 bits, and data after the padding. In the content type
  // row the JSON escapes become a real CR and LF, which would start a new header line if written
  // out.
  expectRefused(f, {
      {"putLogo", R"({"body":{"base64":"AP8*"}})", bad},
      {"putLogo", R"({"body":{"base64":"AP8Q +/8="}})", bad},
      {"putLogo", R"({"body":{"base64":"QQ="}})", bad},
      {"putLogo", R"({"body":{"base64":"QUJDR"}})", bad},
      {"putLogo", R"({"body":{"base64":"QQ==QQ=="}})", bad},
      {"putLogo", R"({"body":"data:image/png;base64,iV?O"})",
       "argument \"body\": the data: URL's Base64 is not valid"},
      {"upload", R"({"title":"t","file":{"base64":"%%"}})", "argument \"file\": \"base64\" is not valid Base64"},
      {"putLogo", R"({"body":{"base64":"AA==","file":"x"}})", "argument \"body\": give either \"base64\" or \"file\""},
      {"putLogo", R"({"body":{"bytes":"AA=="}})", "argument \"body\": unknown member \"bytes\""},
      {"postPhoto", R"({"body":{"base64":"AA==","contentType":"image/png\r\nX-Evil: 1"}})",
       "argument \"body\": content type \"image/png\\r\\nX-Evil: 1\" is not a media type"},
      {"putLogo", R"({"body":{"file":"logo.png"}})",
       "argument \"body\": reading a file needs KORVAXIS_FILES_DIR, the directory files may be read from; it is not "
       "set"},
  });
}

// With KORVAXIS_FILES_DIR: files inside it are sent (read while the body is written),
// anything that leaves it, is no regular file or is too large is refused.
TEST(RequestFaults, FilesComeFromTheFilesDirectoryOnly) {
  testsupport::TempDir root("korvaxis-files");
  ASSERT_FALSE(root.path().empty());
  namespace fs = std::filesystem;
  // The allowed directory lies one level below the temporary root, so the root can hold existing
  // files just outside it. Their refusal then comes from where they are and not from their
  // absence.
  const std::string dir = root.path() + "/files";
  fs::create_directories(dir + "/sub");
  // This path begins with the same characters as the allowed directory, so a plain comparison of
  // string prefixes would let it through.
  fs::create_directories(root.path() + "/filesX");
  root.write("files/logo.png", kPNG);
  root.write("secret.txt", "secret");
  root.write("filesX/secret.txt", "secret");
  fs::create_symlink(root.path() + "/secret.txt", dir + "/out");
  // A relative link is resolved from the directory it lies in, so this one ends at logo.png
  // inside.
  fs::create_symlink("logo.png", dir + "/link.png");
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so a server
  // that did so would hang here and give no answer.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  root.write("files/big.bin", "");
  // One byte over 64 MiB, which is the 67108865 in the expected message.
  fs::resize_file(dir + "/big.bin", (std::uintmax_t{64} << 20) + 1);  // sparse: costs no disk
  root.write("files/half.bin", "");
  // Fits under the limit once but not twice: two parts of 40 MiB make the 83886080 bytes that the
  // last row expects.
  fs::resize_file(dir + "/half.bin", std::uintmax_t{40} << 20);

  Faults f(bytesDocument(), {{"KORVAXIS_FILES_DIR", dir}});
  // The last row steps through sub and back, which needs that directory to exist, and then follows
  // a link. The absolute path is put together at run time because the root's name is not fixed.
  expectBytes(f, {
      {"relative to the directory", "putLogo", R"({"body":{"file":"logo.png"}})", "image/png", kPNG},
      {"absolute under it", "putLogo", R"({"body":{"file":")" + dir + R"(/logo.png"}})", "image/png", kPNG},
      {"a link that stays inside", "putLogo", R"({"body":{"file":"sub/../link.png"}})", "image/png", kPNG},
  });

  // A file read in many pieces while it is sent, and read again for the hop after a 307.
  std::string large(std::size_t{3} << 20, '\0');
  // The pattern repeats after 1792 bytes, 256 times 7, and no power of two is a multiple of that.
  // Pieces of such a size that were lost, doubled or swapped would therefore change the content.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + i / 7);
  root.write("files/large.bin", large);
  // Clears the record by hand, because this call does not go through call(), which allows one
  // request only.
  f.take();
  const Json moved = f.c->callRaw("putMovedLogo", R"({"body":{"file":"large.bin"}})");
  EXPECT_FALSE(resultIsError(moved)) << resultText(moved);
  const std::vector<Seen> hops = f.take();
  // A 307 keeps the method and the body, so both requests must be a PUT with the full file; the
  // second one needs it read again from the start.
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].line, "PUT /moved/logo HTTP/1.1");
  EXPECT_EQ(hops[1].line, "PUT /logo HTTP/1.1");
  // Compares inside EXPECT_TRUE so that a failure prints the size and not megabytes of bytes.
  for (const Seen& hop : hops) EXPECT_TRUE(hop.body == large) << hop.body.size();

  // Multipart: one part from a file (named by its base name), one from Base64 with
  // the name and type given, the type one the encoding allows.
  std::string text;
  bool isError = false;
  // file has no name of its own and gets the last part of its path, logo.png. logo brings a name
  // and a type, and /9j/ decodes to FF D8 FF.
  const Seen s = f.call(
      "upload",
      R"({"title":"T","file":{"file":"sub/../logo.png"},"logo":{"base64":"/9j/","filename":"a.jpg","contentType":"image/jpeg"}})",
      text, isError);
  EXPECT_FALSE(isError) << text;
  // The boundary is not known beforehand, so it is read from the header and the expected body is
  // built around it.
  const std::string type = headerIn(s.head, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string b = "--" + type.substr(prefix.size());
  // The parts come as file, logo, title although title was given first. The text part has no
  // Content-Type, and the closing delimiter ends in two more hyphens.
  EXPECT_EQ(s.body, b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logo.png\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n" + kPNG + "\r\n" +
                        b + "\r\nContent-Disposition: form-data; name=\"logo\"; filename=\"a.jpg\"\r\n"
                        "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF\r\n" +
                        b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n" + b + "--\r\n");

  // Builds a row from a path and a reason. Both the arguments and the quoted path in the message
  // go through dump(), so their escaping agrees.
  auto refused = [&](const std::string& path, const std::string& why) {
    Json args = {{"body", {{"file", path}}}};
    return std::array<std::string, 3>{"putLogo", args.dump(), "argument \"body\": file " + Json(path).dump() + why};
  };
  const std::string outside = " is outside KORVAXIS_FILES_DIR";
  // The links and the dot-dot paths are judged by where they end up. A directory and a FIFO inside
  // are refused for their kind. In the last row the first file fits and the second goes over, so
  // the error names logo and the sum of both.
  expectRefused(f, {
      refused("../secret.txt", outside),
      refused("sub/../../secret.txt", outside),
      refused(root.path() + "/secret.txt", outside),
      refused(root.path() + "/filesX/secret.txt", outside),  // a name that only starts like the directory
      refused("out", outside),                               // a link that leads out
      refused("sub", " is not a regular file"),
      refused(".", " is not a regular file"),
      refused("fifo", " is not a regular file"),  // opened without waiting for a writer
      refused("big.bin", " is 67108865 bytes, over the 64 MiB limit"),
      refused("missing.png", " cannot be read: No such file or directory"),
      {"upload", R"({"title":"T","file":{"file":"../secret.txt"}})",
       "argument \"file\": file \"../secret.txt\" is outside KORVAXIS_FILES_DIR"},
      {"upload", R"({"file":{"file":"half.bin"},"logo":{"file":"half.bin"}})",
       "argument \"logo\": the body's files and bytes come to 83886080 bytes with it, over the 64 MiB limit"},
  });
}

TEST(RequestFaults, SignaturesSayWhatBytesAndXMLTake) {
  // This server runs without a files directory, and the signatures still mention the file form
  // together with the variable it needs.
  Faults f(bytesDocument());
  auto describe = [&](const char* name) {
    auto r = f.c->call("describeOperation", {{"name", name}});
    return r ? resultText(*r) : "";
  };
  // The same ending for each argument that takes bytes, kept once so the lines below show only
  // name and media type.
  const std::string forms =
      " \u2014 text, {\"base64\": \u2026}, a data: URL, or {\"file\": path} with KORVAXIS_FILES_DIR\n";
  EXPECT_EQ(describe("putLogo"), "putLogo  (PUT /logo)\nArguments:\n  body: file (image/png)" + forms);
  EXPECT_EQ(describe("postPhoto"), "postPhoto  (POST /photo)\nArguments:\n  body: file (image/*)" + forms);
  EXPECT_EQ(describe("postBlob"), "postBlob  (POST /blob)\nArguments:\n  content: file (application/octet-stream)" + forms);
  // The types are in the sorted order of the content map, while upload's logo below keeps the
  // order written in its encoding text.
  EXPECT_EQ(describe("putAvatar"), "putAvatar  (PUT /avatar)\nArguments:\n  body: file (image/jpeg, image/png)" + forms);
  // The root element is named only where the schema has an xml name; postFeed's plain string has
  // none and shows just XML.
  EXPECT_EQ(describe("addPet"), "addPet  (POST /pet)\nArguments:\n  body: string (XML, root <Pet>)\n");
  EXPECT_EQ(describe("postFeed"), "postFeed  (POST /feed)\nArguments:\n  body: string (XML)\n");
  EXPECT_EQ(describe("upload"), "upload  (POST /upload)\nArguments:\n  file: file (application/octet-stream)" + forms +
                                    "  logo: file (image/png, image/jpeg)" + forms + "  title: string\n");

  // Hosts that validate arguments against the input schema accept each form.
  auto r = f.c->call("describeOperation", {{"name", "putLogo"}, {"detail", "full"}});
  // Fatal, since the result is dereferenced on the next line.
  ASSERT_TRUE(r);
  const std::string full = resultText(*r);
  const std::size_t schemaAt = full.find("\nSchema:\n"), exampleAt = full.find("\n\nExample arguments:");
  ASSERT_NE(exampleAt, std::string::npos) << full;
  // Takes the text between the two markers. The 9 is the length of "\nSchema:\n", so parsing
  // starts at the first character of the schema itself.
  auto schema = common::parseJSON(full.substr(schemaAt + 9, exampleAt - schemaAt - 9));
  ASSERT_TRUE(schema.ok()) << full;
  const Json& body = schema.value()["properties"]["body"];
  // Plain text and data: URLs are both strings and share the first branch; the object with base64
  // or file is the second. The checks depend on this order.
  EXPECT_EQ(body["oneOf"][0], Json({{"type", "string"}}));
  EXPECT_EQ(body["oneOf"][1]["type"], "object");
  // Only the types of the members are checked here; that base64 and file exclude each other is
  // covered by the refusal rows above.
  for (const char* member : {"base64", "file", "filename", "contentType"}) {
    EXPECT_EQ(body["oneOf"][1]["properties"][member]["type"], "string") << member;
  }
}

}  // namespace
