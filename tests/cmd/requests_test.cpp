// The requests an upstream receives, through the built binary: call arguments as a
// client writes them (raw JSON text, so number literals reach the server unchanged)
// and the request line, body and Content-Type the local upstream records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testsupport::resultIsError;
using testsupport::resultText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only path parameters come out required; query ones are optional. The default schema is an empty
// object, which makes the parameter untyped.
Json param(const std::string& name, const std::string& in, Json schema = Json::object()) {
  return {{"name", name}, {"in", in}, {"required", in == "path"}, {"schema", std::move(schema)}};
}

// The parameters key is left out when the list is empty, so an operation such as createPet has
// only what its request body adds.
Json op(const std::string& id, Json params = Json::array()) {
  Json o = {{"operationId", id}, {"responses", {{"200", {{"description", "ok"}}}}}};
  if (!params.empty()) o["parameters"] = std::move(params);
  return o;
}

// A one-element brace list such as {"name"} becomes a JSON array here, which is the form that
// required needs. An empty list adds no required key.
Json objectSchema(Json props, Json required = Json::array()) {
  Json s = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// The media type is used as the key exactly as given, so a parameter such as charset=utf-8 stays
// part of the key.
Json jsonBody(const std::string& mediaType, Json schema) { return {{"content", {{mediaType, {{"schema", schema}}}}}}; }

// probe: one untyped path parameter and query parameters of each kind; probeBody
// sends everything else as its body; the rest declare their bodies in the ways real
// documents do.
Json document() {
  Json paths = Json::object();
  // The two array parameters differ in item type, so one set of calls covers integer and string
  // elements. Names matter too: q, tags and z sort in that order, which lets a case show an array
  // standing between two plain parameters.
  const Json queries = Json::array({param("q", "query"),
                                    param("ids", "query", {{"type", "array"}, {"items", {{"type", "integer"}}}}),
                                    param("tags", "query", {{"type", "array"}, {"items", {{"type", "string"}}}}),
                                    param("filter", "query", {{"type", "object"}}), param("z", "query")});
  // The three probe operations share this list and differ only in method and operationId. None
  // declares a body, so whatever a call passes beyond these six names is a leftover argument.
  Json probeParams = queries;
  probeParams.push_back(param("p", "path"));
  paths["/probe/{p}"]["get"] = op("probe", probeParams);
  paths["/probe/{p}"]["post"] = op("probeBody", probeParams);
  paths["/probe/{p}"]["delete"] = op("probeDelete", probeParams);

  // The arguments of this call split in two: client_id fills the path and access_token goes into
  // the body, although the method is DELETE.
  Json revoke = op("revokeToken", Json::array({param("client_id", "path", {{"type", "string"}})}));
  revoke["requestBody"] =
      jsonBody("application/json", objectSchema({{"access_token", {{"type", "string"}}}}, {"access_token"}));
  paths["/applications/{client_id}/token"]["delete"] = revoke;

  // Two references are crossed here: the operation points at a body component, and the schema in
  // that body points at schemas/Pet. Both must resolve before age is known to be an integer and
  // name to be required.
  Json create = op("createPet");
  create["requestBody"] = {{"$ref", "#/components/requestBodies/Pet"}};
  paths["/pets"]["post"] = create;
  // The target of this reference is itself a reference, so the operation ends up with no arguments
  // at all.
  Json missing = op("createGhost");
  missing["requestBody"] = {{"$ref", "#/components/requestBodies/Ghost"}};
  paths["/ghosts"]["post"] = missing;

  Json note = op("putNote");
  // The media type key carries a charset parameter, so matching it as JSON cannot rest on
  // comparing the whole string with application/json. The boolean property lets a call show that
  // the schema was really used: the string "true" arrives as true.
  note["requestBody"] = jsonBody("application/json; charset=utf-8",
                                 objectSchema({{"text", {{"type", "string"}}}, {"pinned", {{"type", "boolean"}}}}));
  paths["/notes"]["put"] = note;
  // Each media type has a property of its own, a or b, so the described signature reveals which of
  // the two was chosen.
  Json vendor = op("patchVendor");
  vendor["requestBody"] = {{"content",
                            {{"application/vnd.x+json", {{"schema", objectSchema({{"a", {{"type", "string"}}}})}}},
                             {"application/merge-patch+json", {{"schema", objectSchema({{"b", {{"type", "string"}}}})}}}}}};
  paths["/vendor"]["patch"] = vendor;

  // Pet is both a schema and a request body. The two live in separate maps, and the reference path
  // tells them apart.
  Json components = {
      {"schemas", {{"Pet", objectSchema({{"name", {{"type", "string"}}}, {"age", {{"type", "integer"}}}}, {"name"})}}},
      {"requestBodies", {{"Pet", jsonBody("application/json", {{"$ref", "#/components/schemas/Pet"}})},
                         // A reference inside a component body is not followed: one hop only.
                         {"Ghost", {{"$ref", "#/components/requestBodies/Pet"}}}}}};
  return {{"openapi", "3.0.3"},
          {"info", {{"title", "t"}, {"version", "1"}}},
          {"paths", paths},
          {"components", components}};
}

// Gives each test a fresh upstream, server process and client, so recorded requests never carry
// over from one test to the next. Calls go in through c, the process turns them into HTTP, and up
// records what arrives for the test to compare.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply is {} whatever was sent, because the tests judge the recorded request and need
    // only a successful answer.
    auto echo = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
    // The patterns are regular expressions, and each is registered for five methods. A request
    // sent with the wrong method still gets a normal answer and then shows up as a difference in
    // the compared request line.
    for (const char* pattern : {"/probe/.*", "/applications/.*", "/pets", "/ghosts", "/notes", "/vendor"}) {
      up.server().Get(pattern, echo);
      up.server().Post(pattern, echo);
      up.server().Put(pattern, echo);
      up.server().Patch(pattern, echo);
      up.server().Delete(pattern, echo);
    }
    // The order matters: routes and document are in place before the upstream starts, and the
    // upstream runs before the server process is given its URL, since that process fetches the
    // document from it.
    up.setDocument(document().dump());
    up.start();
    p = testsupport::startServer(up.url());
    c = std::make_unique<testsupport::Client>(*p);
    // A fatal failure here makes googletest skip the test body, but TearDown still runs.
    ASSERT_TRUE(c->initialize());
  }
  // The check on p covers a SetUp that ended before the process existed. HasFailure() is read
  // here, after the test body, so it reflects every expectation in the test.
  void TearDown() override {
    if (p) testsupport::endServer(*p, HasFailure());
  }

  // The one API request (not a document fetch) since the last call.
  std::vector<testsupport::RecordedRequest> apiRequests() {
    // Keeps the recorded order and clears nothing itself. A test that makes several calls and
    // wants the requests of just one must call up.clearRequests() first, as the table loop does.
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : up.requests()) {
      if (r.target != "/openapi.json") out.push_back(r);
    }
    return out;
  }

  // When no reply comes back the result is an empty string, so the comparison in the test fails
  // with a readable difference and no empty result is dereferenced.
  std::string describe(const std::string& name) {
    auto r = c->call("describeOperation", {{"name", name}});
    return r ? resultText(*r) : "";
  }

  // Members are destroyed in reverse order: the client goes before the process it was built on,
  // and the upstream goes last.
  testsupport::Upstream up;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
};

// One row of the table. The pointers refer to string literals, so nothing is owned. Line and body
// are compared as exact text, which makes escaping, number format and member order all part of the
// expectation.
struct RequestCase {
  const char* name;
  const char* op;
  const char* args;  // raw JSON text of the operation's arguments
  const char* line;  // method and target as received
  const char* body;  // "" when the request has none
};

// Path and query escape differently: "a b" becomes a%20b in the path but a+b in the query. A plus
// sign must therefore be escaped in the query, so 1e21 is 1e+21 in the path and 1e%2B21 after q=.
// In a path array the separating commas stay bare while a comma inside an element becomes %2C,
// which keeps the two distinguishable.
TEST_F(Requests, ArgumentsToRequestLines) {
  // Large integers show whether a value passed through a double: 9007199254740993 is 2^53+1 and
  // would come back ending in 992. Query objects lose their own name: filter {"b":"x
  // y","a":1,"n":null} with q 2 gives a=1&b=x+y&q=2, with the null member dropped and the rest
  // sorted among the other parameters. In the path, an object alternates names and values, as in
  // a,x,b,1000000.
  const RequestCase cases[] = {
      // Numbers: the JSON number text in path and query, plain below 1e21 and from 1e-6.
      {"million", "probe", R"({"p":1000000})", "GET /probe/1000000", ""},
      {"seven digits", "probe", R"({"p":1234567})", "GET /probe/1234567", ""},
      {"run id", "probe", R"({"p":9876543210})", "GET /probe/9876543210", ""},
      {"timestamp query", "probe", R"({"p":1,"q":1734567890})", "GET /probe/1?q=1734567890", ""},
      {"1e-5", "probe", R"({"p":0.00001})", "GET /probe/0.00001", ""},
      {"1.5e-5", "probe", R"({"p":1.5e-5})", "GET /probe/0.000015", ""},
      {"1e-6 is plain", "probe", R"({"p":1e-6})", "GET /probe/0.000001", ""},
      {"below 1e-6", "probe", R"({"p":9.5e-7})", "GET /probe/9.5e-7", ""},
      {"below 1e21", "probe", R"({"p":1e20})", "GET /probe/100000000000000000000", ""},
      {"1e21", "probe", R"({"p":1e21})", "GET /probe/1e+21", ""},
      {"1e21 in query", "probe", R"({"p":1,"q":1e21})", "GET /probe/1?q=1e%2B21", ""},
      {"negative", "probe", R"({"p":-1234567,"q":-0.5})", "GET /probe/-1234567?q=-0.5", ""},
      {"negative zero", "probe", R"({"p":-0,"q":-0.0})", "GET /probe/-0?q=-0", ""},
      {"whole double", "probe", R"({"p":42.0})", "GET /probe/42", ""},
      // Integers a double cannot hold keep their digits; 2^53 itself is a double.
      {"2^53-1", "probe", R"({"p":9007199254740991})", "GET /probe/9007199254740991", ""},
      {"2^53", "probe", R"({"p":9007199254740992})", "GET /probe/9007199254740992", ""},
      {"2^53+1", "probe", R"({"p":9007199254740993,"q":-9007199254740993})",
       "GET /probe/9007199254740993?q=-9007199254740993", ""},
      {"2^60 keeps its digits", "probe", R"({"p":1152921504606846976})", "GET /probe/1152921504606846976", ""},
      {"beyond int64", "probe", R"({"p":12345678901234567890})", "GET /probe/12345678901234567890", ""},
      {"uint64 max", "probe", R"({"p":18446744073709551615})", "GET /probe/18446744073709551615", ""},
      {"int64 min", "probe", R"({"p":-9223372036854775808})", "GET /probe/-9223372036854775808", ""},
      // Beyond 64 bits a literal keeps its text.
      {"beyond uint64: its digits", "probe", R"({"p":18446744073709551616})", "GET /probe/18446744073709551616", ""},
      {"large ids in an array", "probe", R"({"p":1,"ids":[9007199254740993,2]})",
       "GET /probe/1?ids=9007199254740993&ids=2", ""},
      {"integer from a string", "probe", R"({"p":1,"ids":"[\"9007199254740993\", 12345678901234567890]"})",
       "GET /probe/1?ids=9007199254740993&ids=12345678901234567890", ""},
      // Arrays: one pair per element in element order; commas between path elements.
      {"query array", "probe", R"({"p":1,"ids":[1,2,3]})", "GET /probe/1?ids=1&ids=2&ids=3", ""},
      {"element order kept", "probe", R"({"p":1,"ids":[3,1,2000000]})", "GET /probe/1?ids=3&ids=1&ids=2000000",
       ""},
      {"empty query array", "probe", R"({"p":1,"ids":[],"q":"x"})", "GET /probe/1?q=x", ""},
      {"only an empty array", "probe", R"({"p":1,"ids":[]})", "GET /probe/1", ""},
      {"reserved characters in a query array", "probe", R"({"p":1,"tags":["a b","c/d","e&f=g","é",""]})",
       "GET /probe/1?tags=a+b&tags=c%2Fd&tags=e%26f%3Dg&tags=%C3%A9&tags=", ""},
      {"null elements left out", "probe", R"({"p":1,"tags":["x",null,"y"]})", "GET /probe/1?tags=x&tags=y", ""},
      {"names sorted around arrays", "probe", R"({"p":1,"z":true,"tags":["b","a"],"q":"s"})",
       "GET /probe/1?q=s&tags=b&tags=a&z=true", ""},
      {"path array", "probe", R"({"p":[1,2,3]})", "GET /probe/1,2,3", ""},
      {"path array of strings", "probe", R"({"p":["a b","c/d",",","x?"]})", "GET /probe/a%20b,c%2Fd,%2C,x%3F", ""},
      {"path array of numbers", "probe", R"({"p":[1e21,0.00001,9007199254740993]})",
       "GET /probe/1e+21,0.00001,9007199254740993", ""},
      {"empty path array", "probe", R"({"p":[]})", "GET /probe/", ""},
      // Null: left out of the query, written as before in the path.
      {"null query", "probe", R"({"p":1,"q":null})", "GET /probe/1", ""},
      {"null query among others", "probe", R"({"p":1,"q":null,"z":"v"})", "GET /probe/1?z=v", ""},
      {"null path", "probe", R"({"p":null})", "GET /probe/%3Cnil%3E", ""},
      // Objects: one pair per member in the query, the written form in the path.
      {"query object", "probe", R"({"p":1,"filter":{"state":"open","limit":1000000}})",
       "GET /probe/1?limit=1000000&state=open", ""},
      {"object members sorted with other names", "probe", R"({"p":1,"filter":{"b":"x y","a":1,"n":null},"q":2})",
       "GET /probe/1?a=1&b=x+y&q=2", ""},
      {"empty query object", "probe", R"({"p":1,"filter":{}})", "GET /probe/1", ""},
      {"path object", "probe", R"({"p":{"b":1000000,"a":"x"}})", "GET /probe/a,x,b,1000000", ""},
      {"booleans and strings", "probe", R"({"p":"a b/c","q":false})", "GET /probe/a%20b%2Fc?q=false", ""},
      // Bodies: the same number text, integers exact.
      {"body numbers", "probeBody",
       R"({"p":1,"big":9007199254740993,"huge":12345678901234567890,"e":1e21,"small":1.5e-5,"tiny":1e-7,)"
       R"("neg":-0,"list":[9007199254740993,0.5],"obj":{"id":1152921504606846976}})",
       "POST /probe/1",
       R"({"big":9007199254740993,"e":1e+21,"huge":12345678901234567890,"list":[9007199254740993,0.5],)"
       R"("neg":-0,"obj":{"id":1152921504606846976},"small":0.000015,"tiny":1e-7})"},
      // DELETE sends leftover arguments as its body, and no body without them.
      {"delete with body", "probeDelete", R"({"p":7,"q":"x","reason":"dup"})", "DELETE /probe/7?q=x",
       R"({"reason":"dup"})"},
      {"delete without body", "probeDelete", R"({"p":7,"q":"x"})", "DELETE /probe/7?q=x", ""},
      {"delete declared body", "revokeToken", R"({"client_id":"c1","access_token":"t"})",
       "DELETE /applications/c1/token", R"({"access_token":"t"})"},
      // Bodies given by reference and with media type parameters.
      {"body by reference", "createPet", R"({"name":"Rex","age":"3"})", "POST /pets", R"({"age":3,"name":"Rex"})"},
      {"charset body", "putNote", R"({"text":"hi","pinned":"true"})", "PUT /notes", R"({"pinned":true,"text":"hi"})"},
  };
  for (const RequestCase& tc : cases) {
    // Drops the requests of earlier cases, so the count below belongs to this call alone.
    up.clearRequests();
    Json r = c->callRaw(tc.op, tc.args);
    EXPECT_FALSE(resultIsError(r)) << tc.name << ": " << resultText(r);
    auto seen = apiRequests();
    // This must be fatal because seen[0] is read next. It ends the whole test, so later rows do
    // not run, whereas a mismatch in the checks below lets the loop go on.
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].method + " " + seen[0].target, tc.line) << tc.name;
    EXPECT_EQ(seen[0].body, tc.body) << tc.name;
    // The expected header follows from the body alone: none without a body, and plain
    // application/json with one. That holds for putNote too, whose declared type has a charset
    // parameter.
    const std::string contentType = *tc.body == '\0' ? "" : "application/json";
    EXPECT_EQ(seen[0].header("Content-Type"), contentType) << tc.name;
  }
}

// Three kinds of call are made without clearing the record in between: a missing path argument, a
// null body argument and a missing body argument. Only the null one may reach the upstream.
TEST_F(Requests, RequiredChecksAreUnchanged) {
  // A null path argument is present; an absent one is missing and sends nothing.
  Json r = c->callRaw("probe", R"({"q":1})");
  EXPECT_TRUE(resultIsError(r));
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the blank line is left open.
  EXPECT_EQ(resultText(r).rfind("missing required argument(s): p\n\n", 0), 0u) << resultText(r);
  r = c->callRaw("revokeToken", R"({"client_id":"c1","access_token":null})");
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  r = c->callRaw("revokeToken", R"({"client_id":"c1"})");
  EXPECT_EQ(resultText(r).rfind("missing required argument(s): access_token\n\n", 0), 0u) << resultText(r);
  auto seen = apiRequests();
  // A count of one shows that both refused calls sent nothing.
  ASSERT_EQ(seen.size(), 1u);
  // A null body member is sent as null, unlike a null query argument, which is left out.
  EXPECT_EQ(seen[0].body, R"({"access_token":null})");
}

// The signatures are compared whole, so the order of arguments and the required marks count as
// well as the types.
TEST_F(Requests, SignaturesOfDeclaredBodies) {
  EXPECT_EQ(describe("createPet"),
            "createPet  (POST /pets)\nArguments:\n  age: integer\n  name: string (required)\n");
  EXPECT_EQ(describe("putNote"), "putNote  (PUT /notes)\nArguments:\n  pinned: boolean\n  text: string\n");
  // Path parameters and body properties form one list sorted by name: access_token comes from the
  // body and client_id from the path. Both are marked required, one through the schema's required
  // list and the other through its parameter.
  EXPECT_EQ(describe("revokeToken"),
            "revokeToken  (DELETE /applications/{client_id}/token)\nArguments:\n"
            "  access_token: string (required)\n  client_id: string (required)\n");
  // Of two JSON-structured types, the merge patch fits an object schema; a reference
  // to a body reached only through another reference contributes nothing.
  EXPECT_EQ(describe("patchVendor"), "patchVendor  (PATCH /vendor)\nArguments:\n  b: string\n");
  EXPECT_EQ(describe("createGhost"), "createGhost  (POST /ghosts)\nArguments: none\n");
}

}  // namespace

// A description written in block YAML, in the styles people write by hand: its texts
// read as written, and calls form the requests it declares.
TEST(RequestsFromYAML, BlockYAMLReadsAsWritten) {
  // This test does not use the fixture, since it needs a different document, so it sets up its own
  // upstream, process and client in the same order.
  testsupport::Upstream up;
  up.server().Get("/notes/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // Indentation carries meaning in this text. The block after | keeps its line breaks and any
  // indent beyond its first line, so the line indented by ten spaces under one indented by eight
  // keeps two. The block after >- joins its lines with spaces and drops the final newline, and the
  // unquoted two-line description is joined in the same way.
  up.setDocument(R"(# Notes, by hand
openapi: 3.0.3
info:
  title: Notes API
paths:
  /notes/{id}:
    get:
      operationId: getNote
      summary: 'Get a note'
      description: |
        Returns one note.

          An indented line stays.
      parameters:
        - name: id
          in: path
          required: true
          schema:
            type: integer
        - name: fields
          in: query
          description: Which fields to return,
            folded over two lines
          schema:
            type: array
            items: {}
        - name: "format"
          in: query
          description: >-
            One of
            the formats.
          schema:
            type: string
            enum: [plain, 'rich']
)",
                 "application/yaml");
  up.start();
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  // Waiting for this message ensures that the YAML was read before any call is made. The count is
  // 1 because the document declares a single operation.
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "; loaded 1 tools")) << p->stderrText();
  // The whole description is the native tool's.
  auto loaded = c.call("loadToolset", {{"operations", {"getNote"}}});
  // loaded is tested first, so a missing reply fails the assertion without being dereferenced.
  ASSERT_TRUE(loaded && !resultIsError(*loaded));
  auto list = c.request("tools/list");
  ASSERT_TRUE(list);
  std::string description;
  // If getNote is not listed, description stays empty and the comparison below fails.
  for (const auto& t : (*list)["result"]["tools"]) {
    if (t["name"] == "getNote") description = t["description"].get<std::string>();
  }
  // Summary and description are joined by a blank line. The two spaces before the last sentence
  // are the extra indent from the literal block, and the newline that ends that block is gone.
  EXPECT_EQ(description, "Get a note\n\nReturns one note.\n\n  An indented line stays.");
  auto d = c.call("describeOperation", {{"name", "getNote"}, {"detail", "full"}});
  ASSERT_TRUE(d);
  const std::string text = resultText(*d);
  EXPECT_THAT(text, HasSubstr("Which fields to return, folded over two lines"));
  EXPECT_THAT(text, HasSubstr("One of the formats."));
  // Only the opening of the list is checked, so the layout of its values is left free.
  EXPECT_THAT(text, HasSubstr(R"("enum": [)"));
  // fields has items without a type, so its strings pass as they are, one pair for each element.
  Json r = c.callRaw("getNote", R"({"id":7,"fields":["title","body"],"format":"rich"})");
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  std::vector<std::string> targets;
  for (auto& q : up.requests()) {
    if (q.target != "/openapi.json") targets.push_back(q.target);
  }
  // The record was never cleared, so exactly one target also shows that loading the tool, listing
  // tools and describing the operation sent no API request.
  EXPECT_THAT(targets, ElementsAre("/notes/7?fields=title&fields=body&format=rich"));
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}
