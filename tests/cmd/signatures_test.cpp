// describeOperation's compact signatures through the built binary: each table row is
// one operation of a small document and the exact text describe gives for it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using testsupport::resultText;

// Builds small OpenAPI documents, serves them from a test upstream, starts the server on that
// upstream's URL and compares the text describeOperation returns, character for character. The
// fixture holds the upstream, the server process and the client, which have to be brought up in
// that order. Documents are glued together from JSON fragments by the helpers below, so commas and
// braces must fit where the pieces meet. Some tests go on to call an operation or ask for the full
// detail, to check that behaviour agrees with the signature.
struct SignatureCase {
  const char* op;
  const char* text;
};

// Serves document and starts the server on it with env; describe gives the texts.
class Signatures : public ::testing::Test {
 protected:
  // The order matters: the document is in place before the upstream starts, and the upstream runs
  // before the server is given its URL. Routes a test needs on the upstream are added before this
  // call. The initialize handshake must succeed before tools are called.
  void start(const std::string& document, const std::map<std::string, std::string>& env = {}) {
    up.setDocument(document);
    up.start();
    p = testsupport::startServer(up.url(), env);
    c = std::make_unique<testsupport::Client>(*p);
    ASSERT_TRUE(c->initialize());
  }
  void TearDown() override {
    // p is still null if a test stops before starting the server, hence the guard. The flag tells
    // endServer whether the test has already failed.
    if (p) testsupport::endServer(*p, HasFailure());
  }
  std::string describe(const std::string& name) {
    auto r = c->call("describeOperation", {{"name", name}});
    // A call without an answer gives "", which differs from the expected texts and so shows up as
    // an ordinary mismatch on that row.
    return r ? resultText(*r) : "";
  }
  void expectAll(const std::vector<SignatureCase>& cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the others; the operation's name
    // labels the failure. The rows hold bare pointers, so the strings behind them must live until
    // this returns.
    for (const SignatureCase& tc : cases) EXPECT_EQ(describe(tc.op), tc.text) << tc.op;
  }

  // Members are destroyed in reverse order: the client first, then the process, then the upstream.
  // The upstream therefore outlives the process that was started on its URL.
  testsupport::Upstream up;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
};

// A document of operations given as "path": {"method": operation} text, with these
// component schemas and, when given, security schemes and a document-wide security.
std::string document(const std::string& paths, const std::string& schemas, const std::string& securitySchemes = "",
                     const std::string& security = "") {
  // The arguments are pasted in unescaped, so each must be a complete JSON value. With schemas
  // "{}" and no security the result is
  // {"openapi":...,"info":{...},"components":{"schemas":{}},"paths":...}.
  std::string out = R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},)";
  // Optional parts carry their own comma, so leaving one out keeps the JSON valid.
  if (!security.empty()) out += R"("security":)" + security + ",";
  // BinaryAnswersShowWhatTheyReturn searches for the text "components":{ to insert more members,
  // so its spelling and spacing here matter.
  out += R"("components":{"schemas":)" + schemas;
  if (!securitySchemes.empty()) out += R"(,"securitySchemes":)" + securitySchemes;
  return out + R"(},"paths":)" + paths + "}";
}

std::string jsonBody(const std::string& schema) {
  // Gives one member of an operation, without a comma on either side; callers add "," before the
  // responses. The three closing braces end the media type, content and requestBody.
  return R"("requestBody":{"content":{"application/json":{"schema":)" + schema + "}}}";
}

// The answer declares no content, so operations using it get no Returns line.
constexpr const char* kOk = R"("responses":{"200":{"description":"ok"}})";

TEST_F(Signatures, ReferencesShowTypesAndEnumValues) {
  // Region has nine values, one more than a signature lists: the first eight are shown, then an
  // ellipsis in place of lon1. The three-valued enum is shown whole.
  const std::string schemas =
      R"({"conversation_enum_state":{"type":"string","enum":["active","inactive","closed"]},)"
      R"("Region":{"type":"string","enum":["nyc1","nyc2","nyc3","sfo1","sfo2","sfo3","ams2","ams3","lon1"]},)"
      R"("DiskRequest":{"type":"object","properties":{"image":{"type":"string","description":"An image."},)"
      R"("sizes":{"type":"array","items":{"type":"integer"}},"state":{"$ref":"#/components/schemas/conversation_enum_state"}}},)"
      R"("Pet":{"type":"object","properties":{"name":{"type":"string"}}}})";
  // The body of createDisk refers to properties inside another schema, not just to whole schemas.
  // In "encoded" the %2F stands for a slash within a single path segment, so it does not lead to
  // the image property; like the reference to a property that does not exist, it must fall back to
  // "any" and not fail the description.
  const std::string paths =
      std::string(R"({"/conversations":{"post":{"operationId":"createConversation",)") +
      R"("parameters":[{"name":"filter","in":"query","schema":{"$ref":"#/components/schemas/conversation_enum_state"}}],)" +
      jsonBody(R"({"type":"object","properties":{"State":{"$ref":"#/components/schemas/conversation_enum_state"},)"
               R"("Region":{"$ref":"#/components/schemas/Region"},"pet":{"$ref":"#/components/schemas/Pet"},)"
               R"("regions":{"type":"array","items":{"$ref":"#/components/schemas/Region"}}}})") +
      "," + kOk + R"(}},"/disks":{"post":{"operationId":"createDisk",)" +
      jsonBody(R"({"type":"object","required":["image"],"properties":{)"
               R"("image":{"$ref":"#/components/schemas/DiskRequest/properties/image"},)"
               R"("sizes":{"$ref":"#/components/schemas/DiskRequest/properties/sizes"},)"
               R"("state":{"$ref":"#/components/schemas/DiskRequest/properties/state"},)"
               R"("encoded":{"$ref":"#/components/schemas/DiskRequest%2Fproperties/image"},)"
               R"("missing":{"$ref":"#/components/schemas/DiskRequest/properties/nothing"}}})") +
      "," + kOk + "}}}";
  start(document(paths, schemas));
  // Query parameters and body properties come out as one list in byte order, so Region and State
  // precede filter. An enum reference is replaced by its values, also inside an array, while an
  // object reference keeps its schema name, as in "pet: Pet".
  expectAll({
      {"createConversation",
       "createConversation  (POST /conversations)\n"
       "Arguments:\n"
       "  Region: {nyc1|nyc2|nyc3|sfo1|sfo2|sfo3|ams2|ams3|\u2026}\n"
       "  State: {active|inactive|closed}\n"
       "  filter: {active|inactive|closed}\n"
       "  pet: Pet\n"
       "  regions: {nyc1|nyc2|nyc3|sfo1|sfo2|sfo3|ams2|ams3|\u2026}[]\n"},
      {"createDisk",
       "createDisk  (POST /disks)\n"
       "Arguments:\n"
       "  encoded: any\n"
       "  image: string (required)\n"
       "  missing: any\n"
       "  sizes: integer[]\n"
       "  state: {active|inactive|closed}\n"},
  });
}

// Trello takes its key in the query, declared both as a security scheme and as a
// required parameter; another operation takes its token in a header it also declares.
std::string placesDocument() {
  // The two operations differ in where the credential goes. getCards spells its header x-api-key
  // while the scheme says X-API-Key, and it also has a query parameter called key, the name used
  // by the other scheme. That parameter must not be mistaken for the credential.
  const std::string paths =
      std::string(R"({"/boards":{"get":{"operationId":"getBoards","security":[{"key":[]}],"parameters":[)") +
      R"({"name":"key","in":"query","required":true,"schema":{"type":"string"},"description":"Your API key."},)"
      R"({"name":"X-Request-Id","in":"header","required":true,"schema":{"type":"string"}},)"
      R"({"name":"session","in":"cookie","schema":{"type":"string"}},)"
      R"({"name":"fields","in":"query","schema":{"type":"string"}}],)" + kOk +
      R"(}},"/cards":{"get":{"operationId":"getCards","security":[{"header":[]}],"parameters":[)"
      R"({"name":"x-api-key","in":"header","required":true,"schema":{"type":"string"}},)"
      R"({"name":"key","in":"query","schema":{"type":"string"}}],)" + kOk + "}}}";
  // The document-wide security names the query scheme, but getCards declares its own, which takes
  // precedence over it.
  return document(paths, "{}",
                  R"({"key":{"type":"apiKey","in":"query","name":"key"},)"
                  R"("header":{"type":"apiKey","in":"header","name":"X-API-Key"}})",
                  R"([{"key":[]}])");
}

TEST_F(Signatures, HeaderAndCookieArgumentsSayWhereTheyGo) {
  start(placesDocument());
  // Header and cookie arguments are marked with their place; a query argument such as fields has
  // no mark.
  expectAll({
      {"getBoards",
       "getBoards  (GET /boards)\n"
       "Arguments:\n"
       "  X-Request-Id: string (header) (required)\n"
       "  fields: string\n"
       "  key: string (required) \u2014 Your API key.\n"
       "  session: string (cookie)\n"},
      {"getCards",
       "getCards  (GET /cards)\n"
       "Arguments:\n"
       "  key: string\n"
       "  x-api-key: string (header) (required)\n"},
  });
  // Without a token the key is the caller's to give.
  auto r = c->call("callOperation", {{"name", "getBoards"}, {"arguments", {{"X-Request-Id", "r"}}}});
  ASSERT_TRUE(r.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. X-Request-Id was
  // given, so key must be the one name on the list although both are required.
  EXPECT_EQ(resultText(*r).rfind("missing required argument(s): key\n", 0), 0u) << resultText(*r);
}

TEST_F(Signatures, ArgumentsTheTokenFillsAreNotRequired) {
  // The call further down really reaches the upstream, so /boards needs a route that answers.
  up.server().Get("/boards", [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
  start(placesDocument(), {{"KORVAXIS_API_TOKEN", "tok-123"}});
  expectAll({
      {"getBoards",
       "getBoards  (GET /boards)\n"
       "Arguments:\n"
       "  X-Request-Id: string (header) (required)\n"
       "  fields: string\n"
       "  key: string (set by KORVAXIS_API_TOKEN) \u2014 Your API key.\n"
       "  session: string (cookie)\n"},
      // The header the token goes in is matched without regard to case; a query
      // parameter of the scheme's name on an operation that takes it elsewhere stays.
      {"getCards",
       "getCards  (GET /cards)\n"
       "Arguments:\n"
       "  key: string\n"
       "  x-api-key: string (header) (set by KORVAXIS_API_TOKEN)\n"},
  });
  // The same arguments as in the test without a token, where the call was refused for want of key.
  // Here the token supplies it.
  auto r = c->call("callOperation", {{"name", "getBoards"}, {"arguments", {{"X-Request-Id", "r"}}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(testsupport::resultIsError(*r)) << resultText(*r);
  auto sent = up.apiRequests(1);
  ASSERT_EQ(sent.size(), 1u);
  // The token arrives once, under the parameter's name. X-Request-Id travels as a header and so is
  // absent from the target.
  EXPECT_EQ(sent[0].target, "/boards?key=tok-123");
}

// Bodies that do not flatten (allOf over alternatives, anyOf) show their members and
// their alternatives; readOnly members are no arguments in either kind of body.
TEST_F(Signatures, ComposedBodiesShowMembersAndAlternatives) {
  // The id of droplet_create is readOnly and must vanish from the signature, while image is a
  // choice within one property and becomes "string|integer".
  const std::string schemas =
      R"({"droplet_single":{"type":"object","required":["name"],"properties":{"name":{"type":"string"}}},)"
      R"("droplet_multiple":{"type":"object","required":["names"],"properties":{"names":{"type":"array","items":{"type":"string"}}}},)"
      R"("droplet_create":{"type":"object","required":["size","image"],"properties":{"size":{"type":"string"},)"
      R"("image":{"oneOf":[{"type":"string"},{"type":"integer"}]},"id":{"type":"integer","readOnly":true},)"
      R"("backups":{"type":"boolean","description":"Enable backups."}}}})";
  // droplets_create combines a choice with a fixed part, findUser is a choice between two objects
  // and a plain string, and insertEvent is a flat object. In insertEvent etag is both required and
  // readOnly, and draft says readOnly false, so the flag's value has to be read and not just its
  // presence.
  const std::string paths =
      std::string(R"({"/v2/droplets":{"post":{"operationId":"droplets_create",)") +
      jsonBody(R"({"allOf":[{"oneOf":[{"$ref":"#/components/schemas/droplet_single"},)"
               R"({"$ref":"#/components/schemas/droplet_multiple"}]},{"$ref":"#/components/schemas/droplet_create"}]})") +
      "," + kOk + R"(}},"/v2/users":{"post":{"operationId":"findUser",)" +
      R"("parameters":[{"name":"X-Trace","in":"header","schema":{"type":"string"}}],)" +
      jsonBody(R"({"anyOf":[{"type":"object","required":["id"],"properties":{"id":{"type":"string"}}},)"
               R"({"type":"object","properties":{"email":{"type":"string"},"seen":{"type":"string","readOnly":true}}},)"
               R"({"type":"string"}]})") +
      "," + kOk + R"(}},"/v2/events":{"post":{"operationId":"insertEvent",)" +
      jsonBody(R"({"type":"object","required":["etag","summary"],"properties":{"etag":{"type":"string","readOnly":true},)"
               R"("id":{"type":"string","readOnly":true},"summary":{"type":"string"},)"
               R"("secret":{"type":"string","writeOnly":true},"draft":{"type":"boolean","readOnly":false}}})") +
      "," + kOk + "}}}";
  start(document(paths, schemas));
  // Members that apply to all alternatives are listed first, then the alternatives. One given by
  // reference is led by its schema name, as in "droplet_single: name", while an inline one shows
  // just its members or its type.
  expectAll({
      {"droplets_create",
       "droplets_create  (POST /v2/droplets)\n"
       "Arguments:\n"
       "  backups: boolean \u2014 Enable backups.\n"
       "  image: string|integer (required)\n"
       "  size: string (required)\n"
       "  one of:\n"
       "    - droplet_single: name: string (required)\n"
       "    - droplet_multiple: names: string[] (required)\n"},
      {"findUser",
       "findUser  (POST /v2/users)\n"
       "Arguments:\n"
       "  X-Trace: string (header)\n"
       "  one of:\n"
       "    - id: string (required)\n"
       "    - email: string\n"
       "    - string\n"},
      {"insertEvent",
       "insertEvent  (POST /v2/events)\n"
       "Arguments:\n"
       "  draft: boolean\n"
       "  secret: string\n"
       "  summary: string (required)\n"},
  });
  // The input schema the host sees leaves the readOnly members out as well.
  auto r = c->call("describeOperation", {{"name", "insertEvent"}, {"detail", "full"}});
  ASSERT_TRUE(r.has_value());
  const std::string full = resultText(*r);
  EXPECT_EQ(full.find("\"etag\""), std::string::npos) << full;
  // The exact indentation ties this to a required list one level below the root. With summary as
  // its sole entry, etag must be gone from the list as well as from the properties.
  EXPECT_NE(full.find("\"required\": [\n    \"summary\"\n  ]"), std::string::npos) << full;
}

// A signature over 4 KB keeps every argument by name and type, leaves descriptions
// out, shows nested objects as {…} and points to the full detail; what the answer
// returns stays.
TEST_F(Signatures, WideSignaturesFold) {
  // Forty descriptions of 120 characters make 4800, so the descriptions of the p arguments alone
  // pass the 4 KB limit.
  const std::string description(120, 'd');
  std::string props = R"({"meta":{"type":"object","properties":{"a":{"type":"string"}}},)"
                      R"("metas":{"type":"array","items":{"type":"object"}},)"
                      R"("kind":{"type":"string","enum":["x","y"],"description":")" + description + "\"}";
  for (int i = 0; i < 40; ++i) {
    // Counting from 10 gives p10 to p49, all two digits long, so sorting by name agrees with the
    // loop order used to build the expected text.
    props += ",\"p" + std::to_string(10 + i) + R"(":{"type":"integer","description":")" + description + "\"}";
  }
  props += "}";
  // The second operation carries the same long description once and stays well under the limit. It
  // shows that folding is decided for each operation: its description is kept and its meta reads
  // "object", not the folded form.
  const std::string paths = std::string(R"({"/pay":{"post":{"operationId":"payments","summary":"Pay.",)") +
                            jsonBody(R"({"type":"object","required":["p10","meta"],"properties":)" + props + "}") +
                            R"(,"responses":{"200":{"content":{"application/pdf":{}}}}}},)"
                            R"("/narrow":{"post":{"operationId":"narrow",)" +
                            jsonBody(R"({"type":"object","properties":{"meta":{"type":"object","description":")" +
                                     description + "\"}}}") +
                            "," + kOk + "}}}";
  start(document(paths, "{}"));
  // kind, meta and metas sort before p10. Enum values survive folding; only descriptions and
  // nested members go.
  std::string want = "payments  (POST /pay)\nPay.\nArguments:\n  kind: {x|y}\n  meta: {\u2026} (required)\n"
                     "  metas: {\u2026}[]\n";
  // Required marks survive too: i == 0 is p10, which the body's required list names along with
  // meta.
  for (int i = 0; i < 40; ++i) want += "  p" + std::to_string(10 + i) + ": integer" + (i == 0 ? " (required)" : "") + "\n";
  want += "Returns: file (application/pdf)\n";  // still shown, before the note
  want += "Long signature folded (descriptions and nested members left out): describeOperation with detail: \"full\" "
          "shows every argument.\n";
  // The string joined in the second row is a temporary that lives until this whole statement ends,
  // which covers the call. Moving the rows into a variable first would leave that pointer
  // dangling.
  expectAll({
      {"payments", want.c_str()},
      {"narrow", ("narrow  (POST /narrow)\nArguments:\n  meta: object \u2014 " + description + "\n").c_str()},
  });
}

// Answers that are files or pictures show what they return after the arguments:
// the success answers' types (references into the component responses followed,
// percent-decoded), or the default answer's where no success is declared. Text-like
// answers (JSON, text, XML, YAML) add nothing. Read alike from JSON and YAML.
TEST_F(Signatures, BinaryAnswersShowWhatTheyReturn) {
  // Each operation covers one rule. The JSON under photo's 404 is ignored because it is not a
  // success. export has two successes, whose types are merged, and a default that is left out.
  // users declares a success with nothing but text-like types, so its image default is not used
  // either.
  const std::string paths =
      R"({"/users/{id}/photo":{"get":{"operationId":"photo","parameters":[{"name":"id","in":"path","required":true,)"
      R"("schema":{"type":"string"}}],"responses":{"200":{"content":{"image/png":{"schema":{"type":"string",)"
      R"("format":"binary"}}}},"404":{"content":{"application/json":{}}}}}},)"
      R"("/invoice":{"get":{"operationId":"invoice","summary":"The invoice.","responses":{"200":{"content":{)"
      R"("application/json":{},"application/pdf":{}}}}}},)"
      R"("/export":{"post":{"operationId":"export",)" +
      jsonBody(R"({"type":"object","properties":{"year":{"type":"integer"}}})") +
      R"(,"responses":{"201":{"content":{"image/png":{}}},"200":{"content":{"application/pdf":{}}},)"
      R"("default":{"content":{"application/zip":{}}}}}},)"
      R"("/clip":{"get":{"operationId":"clip","responses":{"200":{"$ref":"#/components/responses/Audio%20Clip"}}}},)"
      R"("/fallback":{"get":{"operationId":"fallback","responses":{"default":{"content":{)"
      R"("application/octet-stream":{}}}}}},)"
      R"("/users":{"get":{"operationId":"users","responses":{"200":{"content":{"application/json":{},"text/csv":{},)"
      R"("application/xml":{}}},"default":{"content":{"image/png":{}}}}}}})";
  std::string doc = document(paths, "{}");
  // The searched text is 14 characters long, so the new member lands just inside the opening brace
  // of components. Its trailing comma separates it from the schemas that follow.
  doc.insert(doc.find(R"("components":{)") + 14,
             R"("responses":{"Audio Clip":{"content":{"audio/ogg":{},"audio/mpeg":{}}}},)");
  start(doc);
  // The types are sorted, so export lists application/pdf before image/png whatever the order of
  // the statuses. One shared kind gives "image" or "audio"; a mixture, as in export, is called
  // "file".
  expectAll({
      {"photo", "photo  (GET /users/{id}/photo)\nArguments:\n  id: string (required)\nReturns: image (image/png)\n"},
      {"invoice", "invoice  (GET /invoice)\nThe invoice.\nArguments: none\nReturns: file (application/pdf)\n"},
      {"export", "export  (POST /export)\nArguments:\n  year: integer\nReturns: file (application/pdf, image/png)\n"},
      {"clip", "clip  (GET /clip)\nArguments: none\nReturns: audio (audio/mpeg, audio/ogg)\n"},
      {"fallback", "fallback  (GET /fallback)\nArguments: none\nReturns: file (application/octet-stream)\n"},
      {"users", "users  (GET /users)\nArguments: none\n"},
  });
}

TEST_F(Signatures, BinaryAnswersOfAYAMLDocument) {
  // The start helper passes no content type, so this test sets the document itself and repeats the
  // remaining steps in the same order.
  up.setDocument("openapi: 3.0.3\ninfo: {title: t, version: '1'}\npaths:\n  /logo:\n    get:\n"
                 "      operationId: logo\n      responses:\n        '200':\n"
                 "          $ref: '#/components/responses/Logo'\n"
                 "  /report:\n    get:\n      operationId: report\n      responses:\n        2XX:\n          content:\n"
                 "            application/pdf: {schema: {type: string, format: binary}}\n"
                 "            image/jpeg: {}\n            application/json: {}\n"
                 "  /status:\n    get:\n      operationId: status\n      responses:\n        '200':\n"
                 "          content: {application/x-yaml: {}, text/plain: {}}\n"
                 "components:\n  responses:\n    Logo:\n      content:\n"
                 "        image/svg+xml: {}\n        image/gif: {}\n",
                 "application/yaml");
  up.start();
  p = testsupport::startServer(up.url(), {});
  c = std::make_unique<testsupport::Client>(*p);
  ASSERT_TRUE(c->initialize());
  // In report the range key 2XX counts as a success; its JSON is dropped, and PDF with JPEG is a
  // mixture, hence "file". status offers only YAML and plain text, so it gets no Returns line.
  expectAll({
      // SVG is XML text, and comes back as text.
      {"logo", "logo  (GET /logo)\nArguments: none\nReturns: image (image/gif)\n"},
      {"report", "report  (GET /report)\nArguments: none\nReturns: file (application/pdf, image/jpeg)\n"},
      {"status", "status  (GET /status)\nArguments: none\n"},
  });
}

}  // namespace
