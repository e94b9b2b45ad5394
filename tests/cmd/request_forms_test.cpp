// Every declared parameter style and body form, through the built binary against a
// scripted upstream that keeps each request's raw bytes: the request line, the
// headers the form adds and the body, exactly as they arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/recording_upstream.h"
#include "support/process.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testsupport::resultIsError;
using testsupport::resultText;

// A null style and a negative explode leave their keys out of the parameter, so a case can test
// the defaults for its location. With style "form" and explode 0 the document says "explode":
// false outright; 1 gives true.
Json param(const std::string& name, const std::string& in, Json schema, const char* style = nullptr,
           int explode = -1) {
  Json p = {{"name", name}, {"in", in}, {"schema", std::move(schema)}};
  // OpenAPI demands required: true on path parameters, so it is set here for all of them.
  if (in == "path") p["required"] = true;
  if (style != nullptr) p["style"] = style;
  if (explode >= 0) p["explode"] = explode == 1;
  return p;
}

// These schemas are shared by parameters and body properties alike. Their types also show up in
// the describe test, where kArray reads as string[] and kObject as object.
const Json kArray = {{"type", "array"}, {"items", {{"type", "string"}}}};
const Json kObject = {{"type", "object"}};
const Json kString = {{"type", "string"}};

// The id is the name by which the cases call the operation and by which describe() looks it up. An
// operation without parameters gets no "parameters" key at all.
Json op(const std::string& id, Json params = Json::array()) {
  Json o = {{"operationId", id}, {"responses", {{"200", {{"description", "ok"}}}}}};
  if (!params.empty()) o["parameters"] = std::move(params);
  return o;
}

// Works on its own copy of the operation and returns it with the body added. The content object is
// keyed by media type. The required key is written only when true, which is why only some whole
// bodies are described as "(required)".
Json withBody(Json o, Json content, bool required = false) {
  o["requestBody"] = {{"content", std::move(content)}};
  if (required) o["requestBody"]["required"] = true;
  return o;
}

Json objectSchema(Json props) { return {{"type", "object"}, {"properties", std::move(props)}}; }

// Builds the OpenAPI document that the server reads at startup. Operation ids, paths and property
// names here are repeated in the expected request lines, bodies and descriptions of the tests
// below, so a change here needs the matching change there.
Json document() {
  Json paths = Json::object();
  // One operation carries all the query styles. A case passes only the argument it is about, and
  // the others must then leave no trace in the request line. "nested" has neither style nor
  // explode, so its properties become parameters of their own: {"a":[1,2]} arrives as a=... and
  // the name nested never appears.
  paths["/q"]["get"] = op("queries", Json::array({
                                         param("plain", "query", kArray),
                                         param("csv", "query", kArray, "form", 0),
                                         param("csvObject", "query", kObject, "form", 0),
                                         param("spaced", "query", kArray, "spaceDelimited", 0),
                                         param("piped", "query", kArray, "pipeDelimited", 0),
                                         param("created", "query", kObject, "deepObject", 1),
                                         param("nested", "query", kObject),
                                     }));
  // X-Obj and X-Pairs differ only in explode: {"b":2,"a":1} arrives as a,1,b,2 without it, while
  // X-Pairs joins name and value as a=...,b=2. Accept is declared here like the others, but it is
  // neither offered as an argument nor sent with the value given.
  paths["/h"]["get"] = op("headers", Json::array({
                                         param("X-Ids", "header", kArray),
                                         param("X-Obj", "header", kObject),
                                         param("X-Pairs", "header", kObject, "simple", 1),
                                         param("X-Trace", "header", kString),
                                         param("Accept", "header", kString),
                                         param("session", "cookie", kString),
                                         param("prefs", "cookie", kArray),
                                         // A header named like a query parameter yields the name.
                                         param("q", "header", kString),
                                         param("q", "query", kString),
                                     }));
  paths["/obj/{o}"]["get"] = op("pathObject", Json::array({param("o", "path", kObject)}));
  paths["/objx/{o}"]["get"] = op("pathObjectExploded", Json::array({param("o", "path", kObject, "simple", 1)}));
  // Explode is off, so the two elements share one label prefix: .a,b. The matrix path after it is
  // exploded and repeats the name for each element: ;m=a;m=b.
  paths["/lab/{l}"]["get"] = op("pathLabel", Json::array({param("l", "path", kArray, "label", 0)}));
  paths["/mat/{m}"]["get"] = op("pathMatrix", Json::array({param("m", "path", kArray, "matrix", 1)}));
  // The path key itself holds a fragment. It must not reach the upstream, while the query is still
  // added to what is left: q=x gives /?q=x.
  paths["/#Action=DescribeInstances"]["get"] = op("fragment", Json::array({param("q", "query", kString)}));
  paths["/files/{id}#add_shared_link"]["put"] = op("fragmentPath", Json::array({param("id", "path", kString)}));
  // The path key already has a query, so a parameter has to be joined with & and not with a second
  // question mark.
  paths["/search?type=user"]["get"] = op("fixedQuery", Json::array({param("q", "query", kString)}));

  // Three arrays of the same schema differ only in their encoding. expand is deepObject and
  // arrives as expand[0]=a, ids is unexploded form and arrives as ids=1,2, and tags has no entry
  // and is repeated as tags=t1&tags=t2. Objects and arrays of objects without an entry are written
  // with bracketed paths such as items[0][price].
  paths["/form"]["post"] =
      withBody(op("form"), {{"application/x-www-form-urlencoded",
                             {{"schema", objectSchema({{"name", kString},
                                                       {"metadata", kObject},
                                                       {"items", {{"type", "array"}, {"items", kObject}}},
                                                       {"tags", kArray},
                                                       {"expand", kArray},
                                                       {"ids", kArray}})},
                              {"encoding", {{"expand", {{"style", "deepObject"}, {"explode", true}}},
                                            {"ids", {{"style", "form"}, {"explode", false}}}}}}}});
  // One property for each kind of part: binary becomes a file part, an object a JSON part, and a
  // plain string a part with no content type.
  paths["/upload"]["post"] = withBody(
      op("upload"),
      {{"multipart/form-data",
        {{"schema", objectSchema({{"file", {{"type", "string"}, {"format", "binary"}}}, {"meta", kObject},
                                  {"title", kString}})}}}});
  paths["/merge"]["patch"] = withBody(
      op("mergePatch"), {{"application/merge-patch+json", {{"schema", objectSchema({{"title", kString}})}}}});
  // The schema says object, yet a CSV body is taken and described as one string argument. The
  // schema of the record type next to it is equally plain, but that media type cannot be sent, so
  // it is only described and never called.
  paths["/csv"]["post"] = withBody(op("csvOnly"), {{"text/csv", {{"schema", kObject}}}});
  paths["/record"]["post"] = withBody(op("recordOnly"), {{"application/vnd.acme.record", {{"schema", kObject}}}});

  // Bodies the argument object cannot hold.
  const Json pets = {{"type", "array"}, {"items", objectSchema({{"name", kString}})}};
  // Marked required, unlike the other array bodies, so that the description has a "(required)" to
  // show.
  paths["/bulk"]["post"] = withBody(op("bulk"), {{"application/json", {{"schema", pets}}}}, true);
  Json named = withBody(op("bulkNamed"), {{"application/json", {{"schema", pets}}}});
  // The extension sits on the operation, beside requestBody and not inside it.
  named["x-codegen-request-body-name"] = "pets";
  paths["/bulk-named"]["post"] = named;
  Json xnamed = withBody(op("bulkXNamed"), {{"application/json", {{"schema", pets}}}});
  xnamed["x-body-name"] = "items";
  paths["/bulk-x"]["post"] = xnamed;
  // The query parameter already owns the name body, so the whole body has to move on to
  // requestBody.
  paths["/bulk-clash"]["post"] = withBody(op("bulkClash", Json::array({param("body", "query", kString)})),
                                          {{"application/json", {{"schema", pets}}}});
  // The case passes the string "42" and expects the bare number 42 as the body, so the integer
  // type has to be applied to a whole body as well.
  paths["/count"]["put"] = withBody(op("count"), {{"application/json", {{"schema", {{"type", "integer"}}}}}});
  paths["/render"]["post"] = withBody(op("renderRaw"), {{"text/plain", {{"schema", kString}}}}, true);
  const Json patchOps = {{"type", "array"}, {"items", kObject}};
  const Json patchObject = objectSchema({{"spec", kObject}});
  // A JSON patch is an array of operations, so an object schema cannot be sent as one. The JSON
  // patch type is listed first to show that the choice follows the schema and not the order. The
  // array schema below must lead to the opposite choice.
  paths["/k8s"]["patch"] = withBody(op("patchObject"), {{"application/json-patch+json", {{"schema", patchObject}}},
                                                        {"application/merge-patch+json", {{"schema", patchObject}}},
                                                        {"application/strategic-merge-patch+json",
                                                         {{"schema", patchObject}}}});
  paths["/k8s-ops"]["patch"] = withBody(op("patchOps"), {{"application/json-patch+json", {{"schema", patchOps}}},
                                                         {"application/merge-patch+json", {{"schema", patchOps}}}});
  paths["/pets"]["post"] = withBody(op("createPet"), {{"application/json", {{"schema", objectSchema({{"name", kString}})}}}});
  return {{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", paths}};
}

// A raw request taken apart: the request line, the header lines as sent, the body.
struct Raw {
  // Kept without its line end, so it can be compared with a case's line directly.
  std::string line;
  std::vector<std::string> headers;
  std::string body;

  explicit Raw(const std::string& request) {
    // With no blank line the whole request counts as head and the body is empty. Otherwise the
    // body starts four characters on, after the blank line, and may hold further line breaks or
    // NUL bytes untouched.
    const std::size_t headEnd = request.find("\r\n\r\n");
    std::string head = request.substr(0, headEnd);
    body = headEnd == std::string::npos ? "" : request.substr(headEnd + 4);
    std::size_t at = 0;
    // The first piece goes to line, and each later one to a new entry in headers, which is only
    // created when it is needed. The last line has no line end, so end becomes head.size() and at
    // moves past it, which ends the loop. An empty head gives one pass and an empty line.
    for (bool first = true; at <= head.size(); first = false) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      (first ? line : headers.emplace_back()) = head.substr(at, end - at);
      at = end + 2;
    }
  }
  // The value of the one header of that name (any case), "" when absent; "<twice>"
  // when sent more than once.
  std::string header(std::string name) const {
    std::string found;
    int count = 0;
    for (const std::string& h : headers) {
      const std::size_t colon = h.find(':');
      // Equal length is checked first, so the loop below can index both strings up to the colon.
      // It also keeps X-Id from matching X-Ids.
      if (colon == std::string::npos || colon != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(h[i]) == std::tolower(name[i]);
      if (!same) continue;
      ++count;
      found = h.substr(colon + 1);
      while (!found.empty() && found.front() == ' ') found.erase(0, 1);
    }
    // No case expects "<twice>", so a header sent two times fails an equality check instead of
    // passing on its last value.
    return count > 1 ? "<twice>" : found;
  }
};

// The fields are C strings, so an expected body ends at its first NUL. The multipart test, whose
// body contains one, builds its expectation as a std::string instead.
struct FormCase {
  const char* name;
  const char* op;
  const char* args;         // raw JSON text of the operation's arguments
  const char* line;         // request line as received
  const char* contentType;  // "" when the request has none
  const char* body;         // "" when the request has none
  // Further headers the request must carry, "Name: value" each.
  std::vector<std::string> headers = {};
};

// The document at /openapi.json; every other request is kept and answered with {}.
class RequestForms : public ::testing::Test {
 protected:
  // The order matters: the server is started with the upstream's address, and the client is built
  // on the running process. Each test gets a fresh set. If initialize fails, gtest skips the test
  // body.
  void SetUp() override {
    upstream = std::make_unique<testsupport::RecordingUpstream>(document().dump());
    p = testsupport::startServer(upstream->url());
    c = std::make_unique<testsupport::Client>(*p);
    ASSERT_TRUE(c->initialize());
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed SetUp, so p may still be unset here.
    if (p) testsupport::endServer(*p, HasFailure());
  }

  // Used in pairs: one call before the operation throws away what has gathered so far, and one
  // after it yields just what the operation sent.
  std::vector<std::string> take() { return upstream->take(); }

  // Without a reply this returns "", so the caller's comparison fails with a readable difference.
  // A null detail leaves the argument out, so the default level of detail is described.
  std::string describe(const std::string& name, const char* detail = nullptr) {
    Json args = {{"name", name}};
    if (detail != nullptr) args["detail"] = detail;
    auto r = c->call("describeOperation", args);
    return r ? resultText(*r) : "";
  }

  // Calls tc.op and compares the one request the upstream received.
  void expectRequest(const FormCase& tc) {
    // All cases fail on the same lines below, so the trace is what tells which one it was.
    SCOPED_TRACE(tc.name);
    take();
    Json r = c->callRaw(tc.op, tc.args);
    EXPECT_FALSE(resultIsError(r)) << resultText(r);
    auto requests = take();
    // Fatal, because requests[0] does not exist when nothing was sent. It also catches an
    // operation that sends two requests.
    ASSERT_EQ(requests.size(), 1u);
    const Raw raw(requests[0]);
    EXPECT_EQ(raw.line, tc.line);
    EXPECT_EQ(raw.header("Content-Type"), tc.contentType);
    EXPECT_EQ(raw.body, tc.body);
    for (const std::string& h : tc.headers) {
      // Splits at the first ": ", so the expected value may itself contain a colon.
      const std::size_t colon = h.find(": ");
      EXPECT_EQ(raw.header(h.substr(0, colon)), h.substr(colon + 2)) << h;
    }
    // The headers of the header parameter case appear only there; Accept keeps the
    // client's own default.
    EXPECT_NE(raw.header("Accept"), "text/html");
    // Checked for every case: a q argument belongs to the query and must not turn up as a header
    // too.
    EXPECT_EQ(raw.header("q"), "");
  }

  // Members are destroyed in reverse order, so the client goes before the process it was built on,
  // and the upstream goes last.
  std::unique_ptr<testsupport::RecordingUpstream> upstream;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
};

// Separators and data have to stay apart on the wire. ["a","b,c","d"] gives a,b%2Cc,d, so
// splitting at the commas before decoding returns three elements. With spaceDelimited the
// separator is %20 while a space inside an element is +, giving a%20b+c. In paths and cookies a
// space in the data is %20 instead.
TEST_F(RequestForms, EveryStyleAndBodyFormArrivesAsDeclared) {
  // Objects are written in key order and not as passed: {"k2":"v 2","k1":1} arrives as
  // k1,1,k2,v+2. Both cookies share one Cookie header, also sorted by name, and the semicolon in
  // "a;b" is escaped because a plain one would begin another cookie.
  const FormCase cases[] = {
      // Query styles: separators stay, elements are escaped.
      {"form exploded (default)", "queries", R"({"plain":["a b","c"]})", "GET /q?plain=a+b&plain=c HTTP/1.1", "", ""},
      {"form", "queries", R"({"csv":["a","b,c","d"]})", "GET /q?csv=a,b%2Cc,d HTTP/1.1", "", ""},
      {"form object", "queries", R"({"csvObject":{"k2":"v 2","k1":1}})", "GET /q?csvObject=k1,1,k2,v+2 HTTP/1.1",
       "", ""},
      {"spaceDelimited", "queries", R"({"spaced":["a","b c"]})", "GET /q?spaced=a%20b+c HTTP/1.1", "", ""},
      {"pipeDelimited", "queries", R"({"piped":["a","b|c"]})", "GET /q?piped=a|b%7Cc HTTP/1.1", "", ""},
      {"deepObject", "queries", R"({"created":{"gte":5,"lt":"x&y"}})",
       "GET /q?created[gte]=5&created[lt]=x%26y HTTP/1.1", "", ""},
      {"nested values as compact JSON", "queries", R"({"nested":{"a":[1,2],"b":{"c":true}},"plain":[[1],{"k":"v"}]})",
       "GET /q?a=%5B1%2C2%5D&b=%7B%22c%22%3Atrue%7D&plain=%5B1%5D&plain=%7B%22k%22%3A%22v%22%7D HTTP/1.1", "", ""},
      // Header and cookie parameters; Accept is the request's own, and q is the query's.
      {"headers and cookies", "headers",
       R"({"X-Ids":["1","2"],"X-Obj":{"b":2,"a":1},"X-Pairs":{"b":2,"a":[1,2]},"X-Trace":"t 1",)"
       R"("Accept":"text/html","session":"a;b","prefs":["x","y z"],"q":"s"})",
       "GET /h?q=s HTTP/1.1", "", "",
       {"X-Ids: 1,2", "X-Obj: a,1,b,2", "X-Pairs: a=[1,2],b=2", "X-Trace: t 1",
        "Cookie: prefs=x,y%20z; session=a%3Bb"}},
      // Paths.
      {"object in a path", "pathObject", R"({"o":{"R":100,"G":"2 0"}})", "GET /obj/G,2%200,R,100 HTTP/1.1", "", ""},
      {"exploded object in a path", "pathObjectExploded", R"({"o":{"R":100,"G":200}})", "GET /objx/G=200,R=100 HTTP/1.1",
       "", ""},
      {"label", "pathLabel", R"({"l":["a","b"]})", "GET /lab/.a,b HTTP/1.1", "", ""},
      {"matrix exploded", "pathMatrix", R"({"m":["a","b"]})", "GET /mat/;m=a;m=b HTTP/1.1", "", ""},
      {"fragment dropped, query kept", "fragment", R"({"q":"x"})", "GET /?q=x HTTP/1.1", "", ""},
      {"fragment after a placeholder", "fragmentPath", R"({"id":"f 1"})", "PUT /files/f%201 HTTP/1.1", "", ""},
      {"fixed query", "fixedQuery", R"({"q":"x"})", "GET /search?type=user&q=x HTTP/1.1", "", ""},
      {"fixed query alone", "fixedQuery", R"({})", "GET /search?type=user HTTP/1.1", "", ""},
      // Bodies.
      {"form body", "form",
       R"({"name":"a b","metadata":{"order_id":6735,"tags":["x"]},"items":[{"price":"p_1","qty":2}],)"
       R"("tags":["t1","t2"],"expand":["a","b"],"ids":[1,2]})",
       "POST /form HTTP/1.1", "application/x-www-form-urlencoded",
       "expand[0]=a&expand[1]=b&ids=1,2&items[0][price]=p_1&items[0][qty]=2&metadata[order_id]=6735&"
       "metadata[tags][0]=x&name=a+b&tags=t1&tags=t2"},
      {"merge patch", "mergePatch", R"({"title":"t"})", "PATCH /merge HTTP/1.1", "application/merge-patch+json",
       R"({"title":"t"})"},
  };
  // A fatal check leaves only expectRequest, so the remaining cases still run after one has
  // failed.
  for (const FormCase& tc : cases) expectRequest(tc);
}

TEST_F(RequestForms, WholeBodiesArriveAsOneArgument) {
  // A whole body consists of its one argument alone, so the "other" passed to bulkNamed is
  // dropped. An object body made from separate arguments keeps unknown ones, as "extra" in
  // createPet shows. Leaving out an optional whole body sends neither a body nor a Content-Type.
  const FormCase cases[] = {
      // Non-object bodies: one argument holds the whole body, named by the extensions,
      // else body, else requestBody.
      {"array body", "bulk", R"({"body":[{"name":"a"},{"name":"b"}]})", "POST /bulk HTTP/1.1", "application/json",
       R"([{"name":"a"},{"name":"b"}])"},
      {"body named by the codegen extension", "bulkNamed", R"({"pets":[{"name":"a"}],"other":1})",
       "POST /bulk-named HTTP/1.1", "application/json", R"([{"name":"a"}])"},
      {"body named by x-body-name", "bulkXNamed", R"({"items":[]})", "POST /bulk-x HTTP/1.1", "application/json",
       "[]"},
      {"body named requestBody beside a parameter body", "bulkClash", R"({"body":"q","requestBody":[{"name":"a"}]})",
       "POST /bulk-clash?body=q HTTP/1.1", "application/json", R"([{"name":"a"}])"},
      {"scalar body coerced", "count", R"({"body":"42"})", "PUT /count HTTP/1.1", "application/json", "42"},
      {"absent optional whole body", "count", R"({})", "PUT /count HTTP/1.1", "", ""},
      {"text body", "renderRaw", R"({"body":"# Title\n\"raw\""})", "POST /render HTTP/1.1", "text/plain",
       "# Title\n\"raw\""},
      {"other text as it stands, with its declared type", "csvOnly", R"({"body":"id,name\n1,\"a, b\"\n"})",
       "POST /csv HTTP/1.1", "text/csv", "id,name\n1,\"a, b\"\n"},
      {"merge patch fits an object", "patchObject", R"({"spec":{"replicas":2}})", "PATCH /k8s HTTP/1.1",
       "application/merge-patch+json", R"({"spec":{"replicas":2}})"},
      {"JSON patch fits an array", "patchOps", R"({"body":[{"op":"remove","path":"/a"}]})", "PATCH /k8s-ops HTTP/1.1",
       "application/json-patch+json", R"([{"op":"remove","path":"/a"}])"},
      {"object body unchanged", "createPet", R"({"name":"Rex","extra":1})", "POST /pets HTTP/1.1", "application/json",
       R"({"extra":1,"name":"Rex"})"},
  };
  for (const FormCase& tc : cases) expectRequest(tc);
}

TEST_F(RequestForms, MultipartPartsByType) {
  take();
  Json r = c->callRaw("upload", R"({"title":"T","meta":{"a":[1]},"file":"bytes\u0000here"})");
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  auto requests = take();
  ASSERT_EQ(requests.size(), 1u);
  const Raw raw(requests[0]);
  EXPECT_EQ(raw.line, "POST /upload HTTP/1.1");
  const std::string type = raw.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  // Searching backwards from position 0 can only match at the start, so this is a prefix check. It
  // is fatal because the boundary is cut out right behind the prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string b = type.substr(prefix.size());
  // The boundary must not occur inside any part, and a long one makes such a clash unlikely.
  EXPECT_GE(b.size(), 20u);
  // The boundary is not known beforehand, so the expected body is built around the one announced
  // in the header. Each part opens with -- and the boundary, and the last line adds a closing --.
  // The NUL is added as its own one-character string, since inside a literal it would end the text
  // being appended.
  const std::string want = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nbytes" +
                           std::string(1, '\0') + "here\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"meta\"\r\nContent-Type: application/json\r\n\r\n"
                           "{\"a\":[1]}\r\n--" +
                           b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n--" + b + "--\r\n";
  EXPECT_EQ(raw.body, want);
}

TEST_F(RequestForms, HeaderValuesThatWouldSplitTheRequestSendNothing) {
  // The strings are raw, so the escapes are decoded as JSON and not by C++. They cover a full line
  // break, a bare line feed in the second element of an array, and a NUL. Sent as it is, the first
  // value would add an X-Evil header line of its own.
  for (const char* args : {R"({"X-Trace":"a\r\nX-Evil: 1"})", R"({"X-Ids":["ok","a\nb"]})", R"({"X-Trace":"a\u0000"})"}) {
    SCOPED_TRACE(args);
    take();
    Json r = c->callRaw("headers", args);
    EXPECT_TRUE(resultIsError(r));
    // Only the start is compared. It shows that the call was refused while the request was being
    // built, which fits the empty take() after it.
    EXPECT_EQ(resultText(r).rfind("build request: header ", 0), 0u) << resultText(r);
    EXPECT_TRUE(take().empty());
  }
}

// Arguments are listed in byte order, so the capital X- names come before prefs. Accept is missing
// because it cannot be set, and q carries no "(header)" because the query parameter won the name.
TEST_F(RequestForms, DescribeShowsEveryArgument) {
  // Header and cookie parameters are arguments that say where they go; the query
  // parameter keeps q.
  EXPECT_EQ(describe("headers"),
            "headers  (GET /h)\nArguments:\n  X-Ids: string[] (header)\n  X-Obj: object (header)\n"
            "  X-Pairs: object (header)\n  X-Trace: string (header)\n"
            "  prefs: string[] (cookie)\n  q: string\n  session: string (cookie)\n");
  EXPECT_EQ(describe("bulk"), "bulk  (POST /bulk)\nArguments:\n  body: object[] (required)\n");
  EXPECT_EQ(describe("bulkNamed"), "bulkNamed  (POST /bulk-named)\nArguments:\n  pets: object[]\n");
  EXPECT_EQ(describe("bulkClash"), "bulkClash  (POST /bulk-clash)\nArguments:\n  body: string\n  requestBody: object[]\n");
  EXPECT_EQ(describe("renderRaw"), "renderRaw  (POST /render)\nArguments:\n  body: string (required)\n");
  EXPECT_EQ(describe("form"),
            "form  (POST /form)\nArguments:\n  expand: string[]\n  ids: string[]\n  items: object[]\n"
            "  metadata: object\n  name: string\n  tags: string[]\n");
  EXPECT_EQ(describe("csvOnly"), "csvOnly  (POST /csv)\nArguments:\n  body: string\n");
  // Asks for full detail, which appends the schema. Only the text up to the schema heading is
  // compared, so the schema's layout is left open.
  const std::string record = describe("recordOnly", "full");
  EXPECT_EQ(record.rfind("recordOnly  (POST /record)\nArguments: none\nRequest body (application/vnd.acme.record) "
                         "cannot be sent: only JSON, form, multipart, plain-text, XML and binary bodies can.\n\n"
                         "Schema:\n",
                         0),
            0u)
      << record;
  EXPECT_EQ(describe("createPet"), "createPet  (POST /pets)\nArguments:\n  name: string\n");
}

}  // namespace
