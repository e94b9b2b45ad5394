// Reading JSON and YAML documents, decoding them into records and extracting tool
// specs.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "specloader/parse.h"
#include "specloader/record_builder.h"
#include "specloader/record_fields.h"
#include "specloader/specloader.h"
#include "specloader/tree_reader.h"
#include "specloader/document_dump.h"
#include "support/logcapture.h"
#include "support/request_shapes.h"

namespace specloader {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The input may be YAML or JSON, as normalizeSpec takes both. The name only labels a failure
// through SCOPED_TRACE.
struct NormCase {
  std::string name;
  std::string input;
  std::string want;  // normalised JSON text
};

// Plain scalars get their type from their spelling: "0o17" is 1*8+7 = 15 and "0x1F" is 31, but
// "012" is decimal 12, and "1_000" or "yes" stays text. Members come out sorted by key and floats
// in their shortest form, so 1.0 is written as 1. A float too small to hold, 1e-400, becomes 0,
// whereas the overflowing 1e400 is a failure in the BadInput test.
TEST(Normalize, CoreSchemaAndJSONWriting) {
  const NormCase cases[] = {
      {"empty input", "", "null"},
      {"only white space and comments", "  \n# nothing here\n\n   # still nothing\n", "null"},
      {"only white space, tabs included", " \t\r\n\t\n", "null"},
      {"explicit null", "null", "null"},
      {"JSON numbers, escaping and member order",
       R"({"z": 1.0, "a": 1e3, "m": "x<y&z>", "n": -0.5, "big": 100000000000000000000000})",
       R"({"a":1000,"big":1e+23,"m":"x\u003cy\u0026z\u003e","n":-0.5,"z":1})"},
      {"core nulls and booleans", "a: ~\nb: Null\nc: NULL\nd:\ne: TRUE\nf: False\ng: true\nh: yes\ni: on\n",
       R"({"a":null,"b":null,"c":null,"d":null,"e":true,"f":false,"g":true,"h":"yes","i":"on"})"},
      {"core integers", "a: 0o17\nb: 0x1F\nc: -12\nd: +7\ne: 012\nf: -0\ng: 1_000\nh: 0b101\ni: 0O17\nj: 0x\n",
       R"({"a":15,"b":31,"c":-12,"d":7,"e":12,"f":0,"g":"1_000","h":"0b101","i":"0O17","j":"0x"})"},
      {"integers beyond int64",
       "a: 9223372036854775807\nb: 9223372036854775808\nc: 100000000000000000000\nd: -100000000000000000000\n",
       R"({"a":9223372036854775807,"b":9223372036854775808,"c":100000000000000000000,"d":-100000000000000000000})"},
      {"core floats", "a: 1.5e3\nb: .5\nc: 1.\nd: -2.5E-3\ne: 1e5\nf: +.5\ng: 1.0\nh: .\ni: 1e\nj: 1.2.3\nk: 1e-400\n",
       R"({"a":1500,"b":0.5,"c":1,"d":-0.0025,"e":100000,"f":0.5,"g":1,"h":".","i":"1e","j":"1.2.3","k":0})"},
      {"quoted scalars are text", "a: \"12\"\nb: 'true'\nc: '~'\nd: \"\"\ne: ''\n",
       R"({"a":"12","b":"true","c":"~","d":"","e":""})"},
      {"tags", "a: !!str 12\nb: !!float 3\nc: !!int \"7\"\nd: ! 12\ne: !!null x\nf: !!bool \"false\"\ng: !custom 5\n",
       R"({"a":"12","b":3,"c":7,"d":"12","e":null,"f":false,"g":5})"},
      {"block scalars and dates stay text", "a: |\n  line one\n  line two\nb: >\n  folded\n  text\nc: 2001-12-14\n",
       R"({"a":"line one\nline two\n","b":"folded text\n","c":"2001-12-14"})"},
      {"sequences", "- 1\n- \"2\"\n- [true, null, ~, x]\n- {k: v}\n", R"([1,"2",[true,null,null,"x"],{"k":"v"}])"},
      {"quoted numeric keys are text", "responses:\n  '200': ok\n  \"404\": missing\n",
       R"({"responses":{"200":"ok","404":"missing"}})"},
      {"anchors and aliases copy the node", "a: &x {k: [1, 2]}\nb: *x\nc: &s text\nd: *s\n*s : key\n",
       R"({"a":{"k":[1,2]},"b":{"k":[1,2]},"c":"text","d":"text","text":"key"})"},
      {"only the first document is read", "a: 1\n---\nb: 2\n", R"({"a":1})"},
      {"invalid code points escaped in JSON stay valid", "a: \"\\u2028\\xe9\"\n", R"({"a":"\u2028é"})"},
      {"top-level scalar", "hello", R"("hello")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT below
    // lets the loop go on. The streamed text is evaluated only when the assertion fails, so
    // error() is not asked of a result that holds a value.
    auto got = normalizeSpec(c.input);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

// The prefix tells which stage refused the input: "parse spec: yaml: " for text that cannot be
// read, "normalize spec: " for values and keys JSON has no form for, and "decode spec: " for a
// value of the wrong type in a record.
struct ErrCase {
  std::string name;
  std::string input;
  std::string prefix;  // the outer message the error starts with
};

// Gives empty lists inside each other: nested(2) is "[[]]", so the depth counts the innermost list
// too.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Normalize, BadInput) {
  // Both quotes count towards the key's length, so 1022 letters make 1024 characters before the
  // colon and 1023 letters make 1025, one more than the limit allows.
  const std::string longKey1022 = "{\"" + std::string(1022, 'k') + "\": 1}";
  const std::string longKey1023 = "{\"" + std::string(1023, 'k') + "\": 1}";
  const std::string laughs =
      "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
      "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
      "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
      "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
      "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
      "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n";
  // "200: a" under a plain key parses as YAML but has a number for a key, so it fails at the
  // normalize stage. A plain 200 next to a quoted '200' fails earlier, as a repeated key, because
  // the two have the same text.
  const ErrCase cases[] = {
      {"unterminated flow sequence", "a: [1, 2", "parse spec: yaml: "},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "parse spec: yaml: "},
      {"invalid UTF-8", "a: \xff\xfe\n", "parse spec: yaml: "},
      {"JSON duplicate member", R"({"a": 1, "b": 2, "a": 3})", "parse spec: yaml: "},
      {"duplicate member nested in an example",
       R"({"paths": {"/a": {"get": {"responses": {"200": {"example": {"id": 1, "id": 2}}}}}}})", "parse spec: yaml: "},
      {"YAML duplicate key", "a: 1\nb: 2\na: 3\n", "parse spec: yaml: "},
      {"quoted and plain key with the same text", "'200': a\n200: b\n", "parse spec: yaml: "},
      {"colon on a later line", "{\"a\"\n: 1}", "parse spec: yaml: "},
      {"key longer than 1024 characters", longKey1023, "parse spec: yaml: "},
      {"unknown alias", "a: *nope\n", "parse spec: yaml: "},
      {"alias inside its own anchor", "a: &x [1, *x]\n", "parse spec: yaml: "},
      {"collection as a key", "? [a, b]\n: 1\n", "parse spec: yaml: "},
      {"flow collection as a key", "{[1]: 2}", "parse spec: yaml: "},
      {"bad !!int", "a: !!int twelve\n", "parse spec: yaml: "},
      {"100,000-deep flow nesting", nested(100000), "parse spec: yaml: "},
      {"alias expansion blow-up", laughs, "parse spec: yaml: line 6, column 32: document contains excessive aliasing"},
      {"garbage after a JSON document", "{\"a\": 1} }", "parse spec: yaml: "},
      {"unquoted numeric key", "responses:\n  200: ok\n", "normalize spec: "},
      {"boolean key", "true: x\n", "normalize spec: "},
      {"null key", "~: x\n", "normalize spec: "},
      {"NaN value", "a: .nan\n", "normalize spec: "},
      {"infinite value", "a: -.Inf\n", "normalize spec: "},
      {"overflowing float", "a: 1e400\n", "normalize spec: "},
      {"non-string key through an alias", "a: &n 5\n*n : x\n", "normalize spec: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeSpec(c.input);
    ASSERT_FALSE(got.ok()) << got.value();
    // Only the start of the message is compared here, since the rest carries the place and the
    // detail. The exact wording is pinned for a few inputs after the loop.
    EXPECT_THAT(got.error().message(), StartsWith(c.prefix));
    // The over-long key, the 100,000-deep nesting and the alias expansion are the inputs above 300
    // bytes. For these the comparison with Parse is left out.
    if (c.input.size() > 300) continue;  // the large ones are slow in debug builds
    // Parse reports the same failure.
    auto parsed = Parse(c.input);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), got.error().message());
  }
  // The key limit counts from the opening quote: 1024 characters to the colon pass.
  EXPECT_TRUE(normalizeSpec(longKey1022).ok());
  // Nesting up to the JSON reader's limit is accepted, so every raw schema can be
  // read back; the messages name the cause and place.
  const int depth = static_cast<int>(common::kMaxJSONDepth);
  // The limit comes from the JSON reader's own constant, so the test follows along when that
  // constant is changed.
  EXPECT_TRUE(normalizeSpec(nested(depth)).ok());
  // The four objects around the value (the document, paths, /a and get) use up four levels, so
  // depth - 4 more lists land exactly on the limit. The same text with depth - 3 lists is one
  // level too deep and has to fail.
  EXPECT_TRUE(decodeDocument("{\"paths\": {\"/a\": {\"get\": {\"x\": " + nested(depth - 4) + "}}}}").ok());
  EXPECT_THAT(normalizeSpec(nested(depth + 1)).error().message(),
              HasSubstr("exceeded max depth of " + std::to_string(depth)));
  EXPECT_FALSE(decodeDocument("{\"paths\": {\"/a\": {\"get\": {\"x\": " + nested(depth - 3) + "}}}}").ok());
  // The line in the message is that of the second "a", where the repeat is found, and not that of
  // the first.
  EXPECT_EQ(normalizeSpec("a: 1\na: 2\n").error().message(),
            "parse spec: yaml: line 2: mapping key \"a\" already defined");
  EXPECT_THAT(normalizeSpec("x:\n  200: ok\n").error().message(), HasSubstr("\"200\""));
}

// The message carries the path to the offending value: member names joined by dots, and list
// places as an index from zero. In "tags": ["a", 1] the number stands second, so the path ends in
// "tags[1]". Some cases give just the common prefix and so leave the path unchecked.
TEST(Decode, WrongTypesFail) {
  const ErrCase cases[] = {
      {"top-level list", "[1, 2]", "decode spec: "},
      {"top-level text", "\"text\"", "decode spec: "},
      {"top-level number", "42", "decode spec: "},
      {"paths not an object", R"({"paths": []})", "decode spec: paths: "},
      {"path item not an object", R"({"paths": {"/a": "x"}})", "decode spec: paths./a: "},
      {"operation not an object", R"({"paths": {"/a": {"get": []}}})", "decode spec: paths./a.get: "},
      {"required not a boolean", R"({"paths": {"/a": {"get": {"parameters": [{"name": "q", "required": "yes"}]}}}})",
       "decode spec: paths./a.get.parameters[0].required: "},
      {"tags not a list", R"({"paths": {"/a": {"get": {"tags": "pets"}}}})", "decode spec: paths./a.get.tags: "},
      {"tags not text", R"({"paths": {"/a": {"get": {"tags": ["a", 1]}}}})", "decode spec: paths./a.get.tags[1]: "},
      {"operationId a number", R"({"paths": {"/a": {"get": {"operationId": 5}}}})", "decode spec: "},
      {"path parameters not a list", R"({"paths": {"/a": {"parameters": {}}}})", "decode spec: "},
      {"content not an object", R"({"paths": {"/a": {"post": {"requestBody": {"content": []}}}}})", "decode spec: "},
      {"schemas not an object", R"({"components": {"schemas": [1]}})", "decode spec: components.schemas: "},
      {"component parameter not an object", R"({"components": {"parameters": {"p": 1}}})", "decode spec: "},
      {"request bodies not an object", R"({"components": {"requestBodies": [1]}})",
       "decode spec: components.requestBodies: "},
      {"component request body not an object", R"({"components": {"requestBodies": {"B": 1}}})",
       "decode spec: components.requestBodies.B: "},
      {"body reference not text", R"({"paths": {"/a": {"post": {"requestBody": {"$ref": 1}}}}})",
       "decode spec: paths./a.post.requestBody.$ref: "},
      {"ignored members are not checked, but read ones are", "paths:\n  /a:\n    get:\n      summary: [x]\n",
       "decode spec: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases go through Parse, not decodeDocument, so they also show that a decoding error
    // reaches the caller with its message intact.
    auto got = Parse(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith(c.prefix));
  }
}

// Joins method, path and name with single spaces, keeping the order of the specs. An empty path
// therefore shows as two spaces in a row, as in "GET  get_".
std::vector<std::string> names(const std::vector<ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Method + " " + s.Path + " " + s.Name);
  return out;
}

// A null stands for an absent member wherever it appears here, so it gives no operation and no
// error. The options, head and trace members are passed over even when they hold an object.
TEST(Decode, NoOperations) {
  for (const std::string doc : {"", "  \n", "null", "{}", R"({"paths": null})", R"({"paths": {}})",
                                R"({"openapi": "3.0.0", "info": {"title": "x"}})",
                                R"({"paths": {"/a": null, "/b": {"get": null, "options": {}, "head": {}, "trace": {}}}})"}) {
    SCOPED_TRACE(doc);
    auto got = Parse(doc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Having no operations counts as a success with an empty list, so a caller cannot tell it from
    // a failure by size alone and has to look at ok().
    EXPECT_TRUE(got.value().empty());
  }
}

// The path "/ignored" is missing from the result, which shows that the losing member is dropped
// whole and that the two maps are not merged. Path keys themselves are data and are not folded;
// the method names below them are fields and do match as "GET" or "Post".
TEST(Decode, MembersMatchWithoutLetterCase) {
  // "PATHS" and "paths" both name the field; the last in byte-wise order ("paths") wins.
  auto got = Parse(R"({
    "PATHS": {"/ignored": {"get": {}}},
    "paths": {"/a": {"GET": {"OperationId": "upper"}, "Post": {"operationid": "mixed"}}},
    "Components": {"Schemas": {"S": {"type": "string"}}}
  })");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(names(got.value()), (std::vector<std::string>{"GET /a upper", "POST /a mixed"}));

  // Keys inside a raw schema are sorted, but their spelling is kept, since nothing below a raw
  // field is matched against record fields.
  auto doc = decodeDocument(R"({"components": {"schemas": {"S": {"b": 1, "a": 2}}}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value().Components.Schemas.at("S"), R"({"a":2,"b":1})");
}

// Looks at the records before any spec is built from them: what each field receives, how null is
// taken in different places, and how raw JSON is written.
TEST(Decode, RecordFields) {
  const std::string yaml = R"(
paths:
  /items/{id}:
    parameters:
      - $ref: '#/components/parameters/Id'
      - {name: trace, in: header, required: null}
    post:
      operationId: createItem
      tags: [b, a, null]
      parameters:
        - name: q
          in: query
          required: true
          description: Query & more
          schema: {type: string, maxLength: 10.0, example: "<b>"}
        - name: n
          in: query
          schema: null
      requestBody:
        content:
          application/json:
            schema: {$ref: '#/components/schemas/Item'}
          text/plain: null
components:
  parameters:
    Id: {name: id, in: path, schema: {type: integer}}
  schemas:
    Item: {type: object, description: 'see #/components/schemas/Other', properties: {a: {type: string}}}
)";
  auto got = decodeDocument(yaml);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const document& doc = got.value();
  ASSERT_EQ(doc.Paths.size(), 1u);
  const pathItem& item = doc.Paths.at("/items/{id}");
  ASSERT_EQ(item.Parameters.size(), 2u);
  // Decoding keeps the reference as written and does not copy the component's fields in. The
  // component itself is checked further down under doc.Components.
  EXPECT_EQ(item.Parameters[0].Ref, "#/components/parameters/Id");
  EXPECT_EQ(item.Parameters[1].In, "header");
  // The document says "required: null", which reads as false, the same as leaving the member out.
  EXPECT_FALSE(item.Parameters[1].Required);
  // An operation the path item does not declare is a null pointer, so code that walks the methods
  // must test each one before using it.
  EXPECT_EQ(item.Get, nullptr);
  ASSERT_NE(item.Post, nullptr);
  const operation& op = *item.Post;
  EXPECT_EQ(op.OperationID, "createItem");
  // The null in the list becomes an empty tag instead of being dropped, so the list keeps its
  // length and order.
  EXPECT_EQ(op.Tags, (std::vector<std::string>{"b", "a", ""}));
  ASSERT_EQ(op.Parameters.size(), 2u);
  EXPECT_TRUE(op.Parameters[0].Required);
  EXPECT_EQ(op.Parameters[0].Description, "Query & more");
  // Raw JSON is the system's encoding of the subtree: members sorted, 10.0 as 10,
  // < and > escaped. A null schema is kept as the JSON null.
  EXPECT_EQ(op.Parameters[0].Schema, R"({"example":"\u003cb\u003e","maxLength":10,"type":"string"})");
  EXPECT_EQ(op.Parameters[1].Schema, "null");
  ASSERT_TRUE(op.RequestBody.has_value());
  EXPECT_EQ(op.RequestBody->Content.at("application/json").Schema, R"({"$ref":"#/components/schemas/Item"})");
  // A null media type still gets its entry in the map, but no schema member was read, so the text
  // is empty. This differs from the "schema: null" above, which gives the text "null"; code that
  // asks whether a schema was given has to tell the two apart.
  EXPECT_EQ(op.RequestBody->Content.at("text/plain").Schema, "");
  EXPECT_EQ(doc.Components.Parameters.at("Id").In, "path");
  EXPECT_EQ(doc.Components.Schemas.at("Item"),
            R"({"description":"see #/components/schemas/Other","properties":{"a":{"type":"string"}},"type":"object"})");

  // Raw fields are byte for byte what normalising the whole document gives.
  auto norm = normalizeSpec(yaml);
  ASSERT_TRUE(norm.ok());
  // Takes the longer way round to the same schema: normalise the whole text, parse it, pick the
  // subtree and encode that. The comparison fails if the decoder's way of writing raw JSON drifts
  // from that of normalizeSpec.
  auto tree = common::parseJSON(norm.value());
  ASSERT_TRUE(tree.ok());
  auto item_schema = common::encodeJSON(tree.value()["components"]["schemas"]["Item"]);
  ASSERT_TRUE(item_schema.ok());
  EXPECT_EQ(doc.Components.Schemas.at("Item"), item_schema.value());
}

// Paths are visited in byte-wise order, so "/Zoo" comes before "/a/{id}:cancel" because capitals
// sort first, and that comes before "/apple" because "/" sorts before "p". Within a path the order
// is GET, POST, PUT, PATCH, DELETE, whatever the document's own order.
TEST(Parse, OrderNamesAndDescriptions) {
  auto got = Parse(R"({"paths": {
    "/apple": {"delete": {}, "put": {}, "patch": {}, "post": {}, "get": {}, "options": {}},
    "/Zoo": {"get": {"operationId": "dup"}},
    "/a/{id}:cancel": {"post": {"summary": "  Cancel it  ", "description": ""}},
    "/": {"get": {"summary": "", "description": "\tOnly description\n"}},
    "": {"get": {"summary": "S", "description": "D", "tags": ["t2", "t1"]}},
    "/b": {"get": {"operationId": "dup"}}
  }})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto& specs = got.value();
  // Both "" and "/" derive the name "get_", so the second gets the suffix "_2". The repeated
  // operationId "dup" stays with /Zoo, the first to use it, and /b falls back to the name derived
  // from its method and path, "get_b".
  EXPECT_EQ(names(specs), (std::vector<std::string>{
                              "GET  get_",
                              "GET / get__2",  // the derived names meet: the later one is suffixed
                              "GET /Zoo dup",
                              "POST /a/{id}:cancel post_a_id_cancel",
                              "GET /apple get_apple",
                              "POST /apple post_apple",
                              "PUT /apple put_apple",
                              "PATCH /apple patch_apple",
                              "DELETE /apple delete_apple",
                              "GET /b get_b",
                          }));
  // Summary and description are joined by a blank line when both have text. When one is empty the
  // other stands alone, trimmed, as the two checks below on "/" and "/a/{id}:cancel" show.
  EXPECT_EQ(specs[0].Description, "S\n\nD");
  EXPECT_EQ(specs[0].Tags, (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(specs[1].Description, "Only description");
  EXPECT_TRUE(specs[1].Tags.empty());
  EXPECT_EQ(specs[3].Description, "Cancel it");
  // Index 4 is GET /apple, which has no parameters and no body. Its schema is still an object,
  // with neither an empty "properties" nor an empty "required".
  EXPECT_EQ(InputSchemaText(specs[4]), R"({"type":"object"})");
}

TEST(Parse, BuilderInputs) {
  // Path-level parameters, component parameters and rewritten component schemas
  // reach the builder; a reference inside a description is rewritten as well, so
  // the definition it names is carried.
  auto got = Parse(R"(
paths:
  /pets/{petId}:
    parameters:
      - $ref: '#/components/parameters/PetId'
    put:
      parameters:
        - {name: dryRun, in: query, schema: {type: boolean}}
      requestBody:
        content:
          application/json:
            schema: {$ref: '#/components/schemas/Pet'}
components:
  parameters:
    PetId: {name: petId, in: path, required: true, schema: {type: string}}
  schemas:
    Pet:
      description: 'Owner: #/components/schemas/Owner'
      required: [name]
      properties: {name: {type: string}}
    Owner: {type: object}
)");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got.value().size(), 1u);
  // This is a reference into the result, so got has to stay alive and unchanged while the spec is
  // looked at.
  const ToolSpec& s = got.value()[0];
  EXPECT_EQ(s.Name, "put_pets_petId");
  ASSERT_NE(s.Shape, nullptr);
  // The shape tells where each argument goes in the request. The path parameter comes from the
  // path item, through a reference, and the query parameter from the operation; both end up in the
  // same shape.
  EXPECT_EQ(testsupport::namesIn(*s.Shape, testsupport::kPath), (std::vector<std::string>{"petId"}));
  EXPECT_EQ(testsupport::namesIn(*s.Shape, testsupport::kQuery), (std::vector<std::string>{"dryRun"}));
  // The properties of an object body stand beside the parameters and not under a "body" argument.
  // "required" lists the path parameter before the body's own required members, and dryRun is
  // absent because nothing marks it as required. Pet's description is not part of this schema, and
  // so there are no definitions here.
  EXPECT_EQ(InputSchemaText(s),
            R"({"properties":{"dryRun":{"type":"boolean"},"name":{"type":"string"},"petId":{"type":"string"}},)"
            R"("required":["petId","name"],"type":"object"})");

  // An array body, one argument, carries the rewritten definitions it names.
  auto arr = Parse(R"({"paths": {"/x": {"post": {"requestBody": {"content": {"application/json":
      {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/Pet"}}}}}}}},
      "components": {"schemas": {"Pet": {"description": "see #/components/schemas/Owner"}, "Owner": {}}}})");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  // Owner is named nowhere but in the text of Pet's description, yet it must appear among the
  // definitions, because references are rewritten wherever their text occurs. Dropping it would
  // leave "#/definitions/Owner" pointing at nothing.
  EXPECT_EQ(InputSchemaText(arr.value()[0]),
            R"({"definitions":{"Owner":{},"Pet":{"description":"see #/definitions/Owner"}},)"
            R"("properties":{"body":{"items":{"$ref":"#/definitions/Pet"},"type":"array"}},"type":"object"})");
}

// The media types an operation's answers come in that are files or pictures: its
// success answers' (references into the component responses followed one hop,
// percent-decoded), or its default answer's where it declares no success.
TEST(Parse, BinaryAnswerTypes) {
  // Each operation covers one rule and is named after it. The Zip response is referenced twice
  // from the first one, and the 404, 500 and default answers carry types of their own, so that a
  // type taken from the wrong answer would show up in the lists.
  const std::string yaml = R"(
paths:
  /a:
    get:
      operationId: mixed
      responses:
        '200':
          content:
            image/png: {schema: {type: string, format: binary}}
            application/json: {}
            application/pdf: {}
        2XX: {$ref: '#/components/responses/Zip'}
        '201': {$ref: '#/components/responses/Zip'}
        '404': {content: {image/gif: {}}}
        default: {content: {video/mp4: {}}}
    post:
      operationId: defaultOnly
      responses:
        default: {$ref: '#/components/responses/Pdf%20File'}
        '500': {content: {image/gif: {}}}
    put:
      operationId: successBeatsDefault
      responses:
        '204': {description: none}
        default: {content: {image/png: {}}}
    patch:
      operationId: textOnly
      responses:
        '200':
          content:
            application/json: {}
            text/csv: {}
            application/problem+json: {}
            application/atom+xml: {}
            application/xml: {}
            application/x-yaml: {}
            application/javascript: {}
            application/x-www-form-urlencoded: {}
            '*/*': {}
    delete:
      operationId: chainedAndMissing
      responses:
        '200': {$ref: '#/components/responses/Alias'}
        '202': {$ref: '#/components/responses/Nope'}
        '203': {$ref: '#/components/schemas/Zip', content: {audio/mpeg: {}}}
components:
  responses:
    Zip: {content: {application/zip: {}, application/json: {}}}
    Pdf File: {content: {application/pdf: {}}}
    Alias: {$ref: '#/components/responses/Zip'}
)";
  auto tree = common::parseJSON(normalizeSpec(yaml).value());
  ASSERT_TRUE(tree.ok());
  // The dumped tree is strict JSON with the same content, so the expectations are checked once for
  // the YAML reading and once for the JSON one.
  for (const std::string& doc : {yaml, tree.value().dump()}) {
    auto got = Parse(doc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::map<std::string, std::vector<std::string>> answers;
    for (const auto& s : got.value()) answers[s.Name] = s.Answers;
    using V = std::vector<std::string>;
    // The list is sorted byte-wise and holds no repeats: application/zip comes in through both
    // "2XX" and "201" but is listed once. The JSON types are left out as text-like, image/gif
    // belongs to an error answer, and the default answer does not count because successes are
    // declared.
    EXPECT_EQ(answers["mixed"], (V{"application/pdf", "application/zip", "image/png"}));
    // The reference says "Pdf%20File" and the component is called "Pdf File", so it is found only
    // after percent-decoding. The type of the 500 answer is not used in place of a missing
    // success.
    EXPECT_EQ(answers["defaultOnly"], (V{"application/pdf"}));
    // The 204 answer has no content, but it is a declared success, and that alone rules the
    // default answer out. The image/png there must not appear.
    EXPECT_EQ(answers["successBeatsDefault"], V{});
    EXPECT_EQ(answers["textOnly"], V{});
    // One hop only; a missing target or another form counts as written.
    EXPECT_EQ(answers["chainedAndMissing"], (V{"audio/mpeg"}));
  }
}

TEST(MediaTypes, BinaryOrTextLike) {
  const struct {
    std::string_view media;
    bool binary;
  } cases[] = {
      {"image/png", true},
      {"application/octet-stream", true},
      {"application/pdf", true},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true},  // "xml" inside, not XML
      {"audio/mpeg; codecs=mp3", true},
      {"image/*", true},
      {"text/plain", false},
      {"TEXT/HTML; charset=utf-8", false},
      {"application/json", false},
      {"application/vnd.api+JSON", false},
      {"application/x-ndjson", false},
      {"application/xml", false},
      {"application/soap+xml", false},
      {" application/x-www-form-urlencoded ", false},
      {"application/javascript", false},
      {"application/x-yaml", false},
      {"*/*", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(binaryMediaType(c.media), c.binary);
  }
}

TEST(Parse, RequestBodiesByReference) {
  // The same document as YAML and as JSON (which takes the JSON scanner).
  const std::string yaml = R"(
paths:
  /pets:
    post:
      operationId: byRef
      requestBody: {$ref: '#/components/requestBodies/Pet'}
    put:
      operationId: missing
      requestBody: {$ref: '#/components/requestBodies/Nope'}
    patch:
      operationId: chained
      requestBody: {$ref: '#/components/requestBodies/Alias'}
    delete:
      operationId: otherForm
      requestBody:
        $ref: '#/components/schemas/Pet'
        content:
          application/json:
            schema: {properties: {own: {type: string}}}
components:
  RequestBodies:
    Pet:
      content:
        application/json; charset=utf-8:
          schema: {$ref: '#/components/schemas/Pet'}
    Alias: {$ref: '#/components/requestBodies/Pet'}
  schemas:
    Pet: {required: [name], properties: {name: {type: string}}}
)";
  // The YAML is normalised and parsed so that its dump can serve as the JSON version. Checking the
  // tree first keeps a broken fixture from looking like a fault in the reading.
  auto tree = common::parseJSON(normalizeSpec(yaml).value());
  ASSERT_TRUE(tree.ok());
  for (const std::string& doc : {yaml, tree.value().dump()}) {
    auto got = Parse(doc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::map<std::string, std::string> schemas;
    // Specs are looked up by name here, so the test does not depend on the order in which the
    // operations come out.
    for (const auto& s : got.value()) schemas[s.Name] = InputSchemaText(s);
    // Two references are followed on the way to this result: from the operation to the component
    // body, then from that body's schema to the component schema. The media type with a "charset"
    // parameter still counts as JSON, and the component map is found although it is written
    // "RequestBodies".
    EXPECT_EQ(schemas["byRef"], R"({"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})");
    // A missing body, a reference from one component body to another (one hop only)
    // and a reference of another form leave the body as written.
    EXPECT_EQ(schemas["missing"], R"({"type":"object"})");
    EXPECT_EQ(schemas["chained"], R"({"type":"object"})");
    // A reference into the schemas is not a body reference, so it is ignored and the content
    // written next to it is used. Hence the property "own" and not the "name" of Pet.
    EXPECT_EQ(schemas["otherForm"], R"({"properties":{"own":{"type":"string"}},"type":"object"})");
  }
}

TEST(Names, PathToToolName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/pets/{petId}", "pets_petId"},
      {"/jobs/{id}:cancel", "jobs_id_cancel"},
      {"/api/user-profiles/", "api_user-profiles"},
      {"/", ""},
      {"", ""},
      {"//a//b//", "a__b"},
      {"/{a}/{b}", "a_b"},
      {"__x__", "x"},
      {"/ünï/cödé", "ünï_cödé"},
  };
  // In "/jobs/{id}:cancel" the slashes and the colon become "_", the braces leave no trace, and
  // the underscore at the start is cut, giving "jobs_id_cancel". Double separators inside a path
  // stay double, as in "a__b". Letters outside ASCII are kept as they are.
  for (const auto& [path, want] : cases) EXPECT_EQ(pathToToolName(path), want) << path;

  // Without an operationId the name is the method in lower case, "_" and the path's name, so
  // "DELETE" with "pets_petId" gives "delete_pets_petId".
  operation op;
  EXPECT_EQ(toolName(op, "DELETE", "/pets/{petId}"), "delete_pets_petId");
  // An operationId is taken over unchanged, with its spaces and slash; none of the clean-up
  // applied to paths touches it.
  op.OperationID = " Keep/As Is ";
  EXPECT_EQ(toolName(op, "GET", "/x"), " Keep/As Is ");
}

// Each text is trimmed on its own before joining, and the blanks cut include the no-break space
// U+00A0 and the ideographic space U+3000. Equal texts are not merged, and a text that is empty
// after trimming adds no separator.
TEST(Names, CombineDocs) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "", ""},
      {"  summary \n", "", "summary"},
      {"", "\u00a0description\u3000", "description"},
      {"same", "same", "same\n\nsame"},
      {" a ", " b ", "a\n\nb"},
      {"\t\n", " \n ", ""},
  };
  for (const auto& [summary, description, want] : cases) {
    EXPECT_EQ(combineDocs(summary, description), want) << summary << "|" << description;
  }
}

}  // namespace
}  // namespace specloader

namespace specloader {
namespace {

// The pruned reading that Parse uses gives the same records, and the same failures,
// as reading the whole tree.
TEST(Decode, PrunedReadingMatchesFullReading) {
  // The inputs mix documents that decode with documents that fail. In many of the failing ones the
  // fault sits in a part no record uses, such as an example or an unknown member, because that is
  // where a reading that skips parts could miss it or report another place.
  const std::string cases[] = {
      R"({"paths": {"/b": {"x-meta": {"deep": [1, {"k": "v"}]}, "get": {"responses": {"200": {"description": "ok"}},
         "parameters": [{"name": "q", "in": "query", "schema": {"type": "integer", "minimum": 1.0, "enum": [1, 2.5, -3e2, true, null, "s<"]},
                         "examples": {"a": {"value": 1}}}]}},
         "/a": {"parameters": [{"$ref": "#/components/parameters/P"}], "post": {"requestBody": {"content": {
           "application/json": {"schema": {"z": 1, "a": {"y": [], "b": {}}, "m": "#/components/schemas/S"}, "example": {"x": 1}},
           "text/plain": {"schema": "just text"}}}}}},
         "components": {"schemas": {"S": {"type": "object", "properties": {"b": {}, "a": {"description": "\u2028&"}}},
                                    "T": true, "U": null, "V": [3, {"b": 1, "a": 2}], "W": 12.50},
                        "parameters": {"P": {"name": "p", "in": "path", "schema": {"type": "string"}}},
                        "examples": {"E": {"value": {"b": 1, "a": [1, 2]}}}}})",
      "openapi: 3.1.0\npaths:\n  /x:\n    get:\n      Summary: s\n      tags: [a, b]\n      parameters:\n"
      "        - name: id\n          in: path\n          Schema: {type: string, b: 0x1F, a: 0o7}\n"
      "          schema: {type: integer}\n      responses:\n        '200': {description: ok}\n",
      // Anchors and aliases: the pruned reading hands over to the full one.
      "components:\n  schemas:\n    A: &a {type: string, b: 1}\n    B: *a\npaths:\n  /x:\n    get:\n"
      "      parameters: [{name: q, in: query, schema: *a}]\n",
      // Failures inside skipped parts are still found.
      R"({"paths": {"/a": {"get": {"responses": {"200": {"content": {"x": {"example": {"id": 1, "id": 2}}}}}}}}})",
      R"({"info": {"x": 1, "x": 2}})",
      "info:\n  200: x\n",
      "info: {a: .nan}\n",
      R"({"components": {"schemas": {"S": {"b": 1, "a": 2, "b": 3}}}})",
      R"({"components": {"schemas": {"S": {"a": 1, "a": 2}}}})",
      "components:\n  schemas:\n    S:\n      200: x\n",
      "components:\n  schemas:\n    S: -.inf\n",
      R"({"paths": {"/a": {"get": [1, {"a": 1, "a": 2}]}}})",
      R"({"paths": {"/a": {"get": {"parameters": {"a": 1}}}}})",
      R"({"paths": {"/a": {"get": {"parameters": [{"schema": {"a": 1}, "Schema": {"b": 2}}]}}}})",
      R"({"paths": {"/a": {"get": {"parameters": [{"schema": {"a": 1}, "Schema": {"b": 2}, "x": {"a": 1, "a": 1}}]}}}})",
      "[{\"a\": 1}, {\"b\": [2]}]",
      R"({"paths": {"/a": {"post": {"requestBody": {"$ref": "#/components/requestBodies/B", "x": {"a": 1}}}}},
         "components": {"requestBodies": {"B": {"description": "d", "content": {"application/json": {"schema": {"b": 1, "a": 2}}}},
                                          "C": null, "D": {"$ref": "#/components/requestBodies/B"}}}})",
      R"({"components": {"requestBodies": {"B": {"content": {"x": {"example": {"id": 1, "id": 2}}}}}}})",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    // The second argument selects the reading: true for the pruned one, false for the whole tree.
    auto pruned = decodeDocument(c, true);
    auto full = decodeDocument(c, false);
    // The message is built only when the two outcomes differ, so if one reading succeeded the
    // other must have failed, and error() is asked of that one.
    ASSERT_EQ(pruned.ok(), full.ok()) << (pruned.ok() ? full.error().message() : pruned.error().message());
    if (pruned.ok()) {
      EXPECT_EQ(dumpDocument(pruned.value()), dumpDocument(full.value()));
    } else {
      // The full text is compared, place included. A skipped part therefore still has to be
      // checked in the same order as in the full reading, or the first failure found would be a
      // different one.
      EXPECT_EQ(pruned.error().message(), full.error().message());
    }
  }
}

// A parameter's description and schema that many operations repeat are held once,
// by every reading: JSON and YAML built while reading, and the full reading.
TEST(Decode, RepeatedParameterTextsAreHeldOnce) {
  // JSON in this form is valid flow-style YAML as well, even across the line break, so the same
  // text can be pasted into both documents.
  const std::string param = R"({"name": "id", "in": "path", "required": true, "description": "The key",
      "schema": {"type": "string"}})";
  const std::string json = R"({"paths": {"/a/{id}": {"get": {"parameters": [)" + param +
                           R"(]}}, "/b/{id}": {"parameters": [)" + param + R"(], "put": {}}},
      "components": {"parameters": {"p": )" + param + "}}}";
  // The parameter stands once at operation level and once at path level, so sharing has to work
  // across records of different kinds and not just within one list.
  const std::string yaml = "paths:\n  /a/{id}:\n    get:\n      parameters:\n      - " + param +
                           "\n  /b/{id}:\n    parameters:\n    - " + param + "\n    put: {}\n";
  // The pairs are the pruned and full readings of the JSON and the pruned reading of the YAML.
  // Each gets a document of its own, so texts are compared within one document and not between
  // readings.
  for (const auto& [doc, pruned] : {std::pair{json, true}, std::pair{json, false}, std::pair{yaml, true}}) {
    SCOPED_TRACE(doc.substr(0, 1) + (pruned ? " pruned" : " full"));
    auto decoded = decodeDocument(doc, pruned);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const document& d = decoded.value();
    const parameter& a = d.Paths.at("/a/{id}").Get->Parameters.at(0);
    const parameter& b = d.Paths.at("/b/{id}").Parameters.at(0);
    EXPECT_EQ(a.Description, "The key");
    EXPECT_EQ(a.Schema, R"({"type":"string"})");
    // Addresses are compared, not contents: equal addresses mean that both parameters hold the
    // very same string. The value checks just above would also pass with two separate copies.
    EXPECT_EQ(&a.Description.str(), &b.Description.str());
    EXPECT_EQ(&a.Schema.str(), &b.Schema.str());
    EXPECT_EQ(&a.In.str(), &b.In.str());
    // The YAML text has no components section, so looking up "p" there would throw.
    if (doc == json) {
      const parameter& c = d.Components.Parameters.at("p");
      EXPECT_EQ(&a.Schema.str(), &c.Schema.str());
    }
  }
}

// A shared text is a value: copies share the text, assignment and moves hand it on, and
// texts made apart are told apart by identity even when equal. (The sanitizer builds
// catch a text freed twice or never.)
TEST(SharedText, CopiesShareMovesHandOn) {
  // The id stands for the stored text and not for the handle: a and b are two objects with one id.
  // The checks that follow keep a alive as the yardstick for the others.
  sharedText a = std::string("alpha");
  sharedText b = a;
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(b, "alpha");
  sharedText c = std::move(b);
  EXPECT_EQ(c.id(), a.id());
  EXPECT_TRUE(b.empty());  // a moved-from text is empty
  EXPECT_EQ(b.id(), nullptr);
  // Self-assignment with nothing else changed: if the old text were released before the new one is
  // taken up, c would be left with a text already given up. Here a also holds that text, so the
  // value check sees the content and not the count of its holders.
  const sharedText& self = c;
  c = self;
  EXPECT_EQ(c, "alpha");
  // Assigning new text moves c to a text of its own. The text is not changed in place, which is
  // why a, which shared it until now, still reads "alpha".
  c = "beta";
  EXPECT_EQ(c, "beta");
  EXPECT_EQ(a, "alpha");
  EXPECT_NE(sharedText("beta").id(), c.id());
  // Empty text has no storage, so its id is null, whether it was made from an empty string or by
  // default. Two empty texts thus compare as the same one.
  EXPECT_EQ(sharedText(std::string()).id(), nullptr);
  EXPECT_EQ(sharedText().str(), "");

  // A pool gives equal texts the same id, which separately made texts do not have. The second
  // "gamma" is put together from two pieces so that it comes from another buffer, and a match can
  // rest on content alone.
  textPool pool;
  const sharedText x = pool.intern("gamma");
  const sharedText y = pool.intern(std::string("gam") + "ma");
  EXPECT_EQ(x.id(), y.id());
  EXPECT_NE(x.id(), pool.intern("delta").id());
  // Interning keeps the rule for empty text: a null id and no entry that others would share.
  EXPECT_EQ(pool.intern("").id(), nullptr);
}

// Operations whose arguments come out alike share one input schema; others keep
// their own, and each still reads as its own full text.
TEST(Parse, OperationsWithTheSameArgumentsShareTheirInputSchema) {
  // The first two operations differ in path and name but have the same argument; the third differs
  // from them just in the argument's type.
  const std::string json = R"({"paths": {
      "/a/{id}": {"get": {"operationId": "getA", "parameters": [{"name": "id", "in": "path", "schema": {"type": "string"}}]}},
      "/b/{id}": {"get": {"operationId": "getB", "parameters": [{"name": "id", "in": "path", "schema": {"type": "string"}}]}},
      "/c/{id}": {"get": {"operationId": "getC", "parameters": [{"name": "id", "in": "path", "schema": {"type": "integer"}}]}}}})";
  auto specs = Parse(json);
  ASSERT_TRUE(specs.ok()) << specs.error().message();
  // The map holds pointers into the specs, so specs must neither be changed nor destroyed while it
  // is used.
  std::map<std::string, const ToolSpec*> by;
  for (const ToolSpec& s : specs.value()) by[s.Name] = &s;
  // This has to stop the test when a name is missing: the lookups below use operator[], which
  // would add a null pointer for an unknown name, and that pointer would then be followed.
  ASSERT_EQ(by.size(), 3u);
  // The pointers themselves are compared, so two equal but separate schemas would fail here. A
  // holder of one spec must therefore not change its schema in place, as the other operation would
  // see the change.
  EXPECT_EQ(by["getA"]->InputSchema.get(), by["getB"]->InputSchema.get());
  EXPECT_NE(by["getA"]->InputSchema.get(), by["getC"]->InputSchema.get());
  EXPECT_EQ(InputSchemaText(*by["getB"]),
            R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})");
  // The document does not say "required" for the id, yet it is listed as required: a path
  // parameter always has to be filled in.
  EXPECT_EQ(InputSchemaText(*by["getC"]),
            R"({"properties":{"id":{"type":"integer"}},"required":["id"],"type":"object"})");
  EXPECT_EQ(by["getB"]->Path, "/b/{id}");
}

// Every field of every record table, placed where its record stands and holding a
// number: the full reading and the pruned one (which builds only what the tables
// name) decode it the same way, and every field read as anything but raw JSON
// refuses the number, naming the field. Field names are written in upper case, as
// members match without regard to case.
TEST(Decode, EveryTableFieldIsReadAlikeByBothReadings) {
  // The two texts are what comes before and after a single member of the record, so that before,
  // member and after make a complete document. The table is held as a pointer and a count, since
  // the tables may differ in size.
  struct Record {
    std::string_view before, after;
    const Field* fields;
    std::size_t count;
  };
  // The response table is listed twice, once below an operation's status and once below the
  // components, because a response can be written in either place. A new record table needs a line
  // here to be covered; fields added to the tables listed are picked up by themselves.
  const Record records[] = {
      {"{", "}", kDocumentFields.data(), kDocumentFields.size()},
      {R"({"paths": {"/a": {)", "}}}", kPathItemFields.data(), kPathItemFields.size()},
      {R"({"paths": {"/a": {"get": {)", "}}}}", kOperationFields.data(), kOperationFields.size()},
      {R"({"paths": {"/a": {"get": {"parameters": [{)", "}]}}}}", kParameterFields.data(), kParameterFields.size()},
      {R"({"paths": {"/a": {"get": {"requestBody": {)", "}}}}}", kRequestBodyFields.data(), kRequestBodyFields.size()},
      {R"({"paths": {"/a": {"get": {"requestBody": {"content": {"application/json": {)", "}}}}}}}",
       kMediaTypeFields.data(), kMediaTypeFields.size()},
      {R"({"components": {)", "}}", kComponentsFields.data(), kComponentsFields.size()},
      {R"({"paths": {"/a": {"get": {"responses": {"200": {)", "}}}}}}", kResponseFields.data(), kResponseFields.size()},
      {R"({"components": {"responses": {"R": {)", "}}}}", kResponseFields.data(), kResponseFields.size()},
  };
  // Responses are read leniently (only describe's hint comes of them): a value of
  // the wrong type is left out, alike in both readings.
  const auto lenient = [](const Record& r, const Field& f) {
    // The response table is recognised by its address, which both response lines above share. The
    // two kinds cover the fields that hold responses while sitting in other tables.
    return r.fields == kResponseFields.data() || f.kind == Kind::kResponses || f.kind == Kind::kResponseMap;
  };
  for (const Record& r : records) {
    for (std::size_t i = 0; i < r.count; ++i) {
      const Field& f = r.fields[i];
      std::string upper(f.name);
      // Changes the letters a to z and leaves other bytes alone, so a name such as "$ref" becomes
      // "$REF". Done by arithmetic, it does not depend on the locale.
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      // For a field called "paths" in the outermost record this gives {"PATHS": 7}.
      const std::string doc = std::string(r.before) + common::quote(upper) + ": 7" + std::string(r.after);
      SCOPED_TRACE(doc);
      auto pruned = decodeDocument(doc, true);
      auto full = decodeDocument(doc, false);
      ASSERT_EQ(pruned.ok(), full.ok()) << (pruned.ok() ? full.error().message() : pruned.error().message());
      if (lenient(r, f)) {
        ASSERT_TRUE(full.ok()) << full.error().message();
        EXPECT_EQ(dumpDocument(pruned.value()), dumpDocument(full.value()));
        // Left out means that the result equals that of the same document without the member,
        // which is why the two surrounding texts are joined with nothing between them.
        EXPECT_EQ(dumpDocument(full.value()), dumpDocument(decodeDocument(std::string(r.before) + std::string(r.after))
                                                                 .value()));
      } else if (f.kind == Kind::kRaw) {
        ASSERT_TRUE(full.ok()) << full.error().message();
        EXPECT_EQ(dumpDocument(pruned.value()), dumpDocument(full.value()));
        // The dump writes raw fields in different forms depending on the record, so the number is
        // looked for in each form it can take. A raw field added with another form in dumpDocument
        // needs its pattern here.
        EXPECT_THAT(dumpDocument(full.value()),
                    testing::AnyOf(HasSubstr("=7 "), HasSubstr("=7}"), HasSubstr("=7\n"), HasSubstr("=7/"),
                                   HasSubstr("/7 "), HasSubstr("application/json 7 "), HasSubstr("info 7\n"),
                                   HasSubstr("security 7\n"), HasSubstr("securitySchemes 7\n"),
                                   HasSubstr("servers 7\n")));
      } else {
        ASSERT_FALSE(full.ok());
        EXPECT_EQ(pruned.error().message(), full.error().message());
        // The document spells the member in capitals, but the message names it as the table does.
        // The text after the colon is cut short because the type asked for differs from field to
        // field.
        EXPECT_THAT(full.error().message(), HasSubstr(std::string(f.name) + ": cannot decode number as "));
      }
    }
  }
}

}  // namespace
}  // namespace specloader

namespace specloader {
namespace {

// decodeDocument gives doc the records, or the failure, of the full reading, and so
// does the record builder where it took the document (built).
void expectLikeFullReading(const std::string& doc, const document* built) {
  // The full reading is the yardstick, and the default call is compared with it. A null built
  // means that the builder declined the document, so there are no records of its own to check.
  auto full = decodeDocument(doc, false);
  auto decoded = decodeDocument(doc);
  ASSERT_EQ(decoded.ok(), full.ok()) << (decoded.ok() ? full.error().message() : decoded.error().message());
  if (!full.ok()) {
    EXPECT_EQ(decoded.error().message(), full.error().message());
    // When both fail, equal messages are all there is to compare; neither result holds a document
    // to dump.
    return;
  }
  EXPECT_EQ(dumpDocument(decoded.value()), dumpDocument(full.value()));
  // Checks the builder's records directly, apart from decodeDocument, so a fallback to the tree
  // inside that function cannot hide a wrong record.
  if (built != nullptr) {
    EXPECT_EQ(dumpDocument(*built), dumpDocument(full.value()));
  }
}

// Strict JSON is built into the records while it is read; what the builder declines
// is read as a tree and decoded. Either way the records, or the failure, are those
// of the full reading. built says whether the builder is expected to take the
// document itself (so that these cases keep exercising it).
TEST(Decode, RecordsBuiltWhileReadingMatchTheFullReading) {
  // Writes an operation with 70 unknown members, "x-0" to "x-69", ahead of its summary, 71 in all.
  // Each is harmless alone; it is their number that makes the builder decline.
  const std::string many = [] {
    std::string s = R"({"paths": {"/a": {"get": {)";
    for (int i = 0; i < 70; ++i) s += "\"x-" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return s + R"("summary": "s"}}}})";
  }();
  // A false in built does not mean that the document is bad. With "description" and "Description"
  // in one record the decoder still succeeds, while "x-a" written twice makes it fail; the builder
  // leaves both to it. A change that lets the builder take more documents has to turn the flag
  // here.
  const struct {
    std::string doc;
    bool built;
  } cases[] = {
      {"{}", true},
      {R"({"paths": null, "components": null})", true},
      // Nulls wherever a record, map or list stands.
      {R"({"paths": {"/a": null, "/b": {"get": null, "parameters": null, "post": {"requestBody": null, "tags": null}}}})",
       true},
      {R"({"paths": {"/a": {"get": {"parameters": [null, {"name": "q", "in": "query", "required": null, "schema": null}],
         "tags": ["a", null, "b"], "requestBody": {"content": {"application/json": null, "text/plain": {"schema": null}}}}}}})",
       true},
      {R"({"components": {"schemas": {"A": null, "B": {"b": 1, "a": [2, {"d": 4, "c": 3}]}}, "parameters": {"P": null},
         "requestBodies": {"B": null, "C": {"content": null, "$ref": "r"}}}})",
       true},
      {R"({"paths": {"/a": {"get": {"parameters": [{"name": "a", "in": "path", "required": true, "Description": "\u00e9\n"},
         {"name": "b", "in": "query", "required": false}], "operationId": "op\"1", "summary": "", "description": "d"}}}})",
       true},
      // Parameter styles, body encodings, the body's required flag and the body name
      // extensions, as the document writes them (any JSON value).
      {R"({"paths": {"/a": {"post": {"parameters": [{"name": "q", "in": "query", "style": "pipeDelimited",
         "explode": false}, {"name": "h", "in": "header", "style": 5, "explode": "yes"}],
         "x-codegen-request-body-name": "pets", "x-body-name": {"n": 1},
         "requestBody": {"required": true, "content": {"application/x-www-form-urlencoded": {"schema": {"type": "object"},
         "encoding": {"tags": {"style": "deepObject", "explode": true, "contentType": "text/plain"}}}}}}}},
         "components": {"parameters": {"P": {"name": "p", "in": "path", "style": "matrix", "explode": true}},
         "requestBodies": {"B": {"required": null, "content": {"multipart/form-data": {"encoding": null}}}}}})",
       true},
      // Member names match fields without regard to case, also by Unicode folding.
      {R"({"PATHS": {"/a": {"GET": {"OperationId": "x", "Tags": ["t"]}, "Parameters": [{"ſchema": {"type": "string"}}]}}})",
       true},
      // Escaped key text is compared decoded.
      {R"({"paths": {"/a": {"get": {"summary": "s", "summ\u0061ry": "t"}}}})", false},
      {R"({"paths": {"/a": {}, "/\u0061": {}}})", false},
      // Two members naming one field: the decoder keeps the last in byte-wise order.
      {R"({"paths": {"/a": {"get": {"description": "lower", "Description": "upper"}}}})", false},
      {R"({"paths": {"/a": {"get": {"Description": "upper", "description": "lower"}}}})", false},
      {R"({"components": {"schemas": {"S": {"a": 1}}, "Schemas": {"T": {"b": 2}}}})", false},
      // Repeated keys, in records and in maps.
      {R"({"paths": {"/a": {"get": {"x-a": 1, "summary": "s", "x-a": 2}}}})", false},
      {R"({"paths": {"/a": {}, "/a": {}}})", false},
      {R"({"components": {"schemas": {"S": 1, "S": 2}}})", false},
      {R"({"components": {"parameters": {"P": {}, "P": {}}}})", false},
      // Values of a type the field does not take.
      {R"({"paths": {"/a": {"get": {"summary": 1}}}})", false},
      {R"({"paths": {"/a": {"get": {"tags": "t"}}}})", false},
      {R"({"paths": {"/a": {"get": {"tags": [["t"]]}}}})", false},
      {R"({"paths": {"/a": {"get": {"tags": [1]}}}})", false},
      {R"({"paths": {"/a": {"get": {"description": {"a": 1}}}}})", false},
      {R"({"paths": {"/a": {"get": {"parameters": [{"required": "yes"}]}}}})", false},
      {R"({"paths": {"/a": {"get": {"parameters": [7]}}}})", false},
      {R"({"paths": {"/a": {"get": {"parameters": {"a": 1}}}}})", false},
      {R"({"paths": {"/a": {"get": 1}}})", false},
      {R"({"paths": {"/a": []}})", false},
      {R"({"paths": ["/a"]})", false},
      {R"({"components": {"requestBodies": {"B": 1}}})", false},
      {R"(["a"])", false},
      // A record with many members is left to the decoder.
      {many, false},
      // The document's info is kept as its JSON text, whatever it holds.
      {R"({"info": {"version": "1", "title": "Pet \u00e9 API", "x-logo": {"b": [1, null], "a": true}}})", true},
      {R"({"info": null, "paths": {}})", true},
      {R"({"Info": "not an object"})", true},
      {R"({"info": {"title": 1}, "INFO": {"title": "t"}})", false},
      // Security: the document's and an operation's requirements and the schemes, as
      // raw JSON; an empty list stays "[]", apart from an absent member.
      {R"({"security": [{"b": []}, {}], "paths": {"/a": {"get": {"security": []}, "post": {"Security": [{"k": ["s"]}]},
         "put": {}}}, "components": {"securitySchemes": {"k": {"type": "apiKey", "in": "query", "name": "key"},
         "b": {"type": "http", "scheme": "bearer"}}}})",
       true},
      {R"({"security": null, "components": {"securitySchemes": null}})", true},
      // Servers, as raw JSON.
      {R"({"servers": [{"url": "https://{host}/v1", "variables": {"host": {"default": "a.test"}}}], "paths": {}})",
       true},
      // Responses: the success and default statuses, their references and the media
      // types of their content that are not text-like, in byte-wise order; the rest
      // of a response, and every other status, is not read.
      {R"({"paths": {"/a": {"get": {"responses": {"200": {"description": "d", "content": {"image/png": {"schema":
         {"type": "string"}}, "application/json": {}, "application/pdf": null, "Image/GIF; q=1": {"x": [1]}}},
         "2XX": {"$ref": "#/components/responses/R"}, "204": null, "404": {"content": {"image/png": {}}},
         "default": {"content": {"application/zip": {}}}}}, "post": {"responses": {"default": {"CONTENT":
         {"text/csv": {}, "application/octet-stream": {}}}, "400": {"$ref": "#/x"}}}, "put": {"responses": {}}}},
         "components": {"responses": {"R": {"content": {"video/mp4": {}, "application/xml": {}}}, "E": null,
         "Ref": {"$ref": "#/components/responses/R"}}}})",
       true},
      {R"({"paths": {"/a": {"get": {"responses": null}}}, "components": {"responses": null}})", true},
      // Responses written oddly are left out by the decoder, which the builder leaves
      // them to; repeats fail as elsewhere.
      {R"({"paths": {"/a": {"get": {"responses": {"200": "ok", "201": {"content": {"image/png": {}}}}}}}})", false},
      {R"({"paths": {"/a": {"get": {"responses": {"200": {"content": ["image/png"], "$ref": 1}}}}}})", false},
      {R"({"paths": {"/a": {"get": {"responses": ["200"]}}}, "components": {"responses": {"R": 1}}})", false},
      {R"({"paths": {"/a": {"get": {"responses": {"200": {"$ref": {"a": 1}}}}}}})", false},
      {R"({"paths": {"/a": {"get": {"responses": {"404": {}, "404": {}}}}}})", false},
      {R"({"paths": {"/a": {"get": {"responses": {"200": {}, "200": {}}}}}})", false},
      {R"({"paths": {"/a": {"get": {"responses": {"200": {"content": {"text/plain": {}, "text/plain": {}}}}}}}})",
       false},
      {R"({"components": {"responses": {"R": {}, "R": {}}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Each case needs a fresh builder, since the records gather in it. It is declared before the
    // reader, which holds a pointer to it, so that it is also destroyed after the reader.
    RecordBuilder records;
    TreeReader reader(true, &records);
    // The return value says whether the builder took the whole document. After a false the builder
    // may have been left part-way, so its result is not looked at.
    const bool built = reader.readJSON(c.doc);
    EXPECT_EQ(built, c.built);
    expectLikeFullReading(c.doc, built ? &records.result() : nullptr);
  }
}

}  // namespace
}  // namespace specloader

namespace specloader {
namespace {

// Field names match under simple case folding. Characters that fold to an ASCII
// letter take more bytes than it, so keys longer than the field still match.
TEST(FieldNames, MatchUnderSimpleCaseFolding) {
  // The literals are split after "\xbf" because a hex escape runs on over hex digits and would
  // swallow the "c" or "C" that follows. The long s takes two bytes, so that key has 7 bytes for a
  // 6-letter field, and a comparison of lengths would wrongly rule it out. "@" is 0x40 and "`" is
  // 0x60, as far apart as "A" and "a", so folding by that bit alone would match them.
  const struct {
    std::string_view key, field;
    bool match;
  } cases[] = {
      {"schema", "schema", true},
      {"SCHEMA", "schema", true},
      {"ScHeMa", "schema", true},
      {"schemas", "schema", false},
      {"schem", "schema", false},
      {"", "schema", false},
      {"\xc5\xbf" "chema", "schema", true},             // long s
      {"\xc5\xbf" "CHEMA", "schema", true},
      {"\xe2\x84\xaa", "k", true},                       // Kelvin sign
      {"\xe2\x84\xaa" "x", "k", false},
      {"\xc3\xa9", "ab", false},                         // same length, not ASCII
      {"opera\xc5\xbf" "ionId", "operationid", false},   // long s where a t stands
      {"$REF", "$ref", true},
      {"$ref ", "$ref", false},
      {"@", "`", false},  // the bytes next to the letters do not fold
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The order of arguments matters: the key comes from the document in any spelling, and the
    // field is the table's name, here in lower case.
    EXPECT_EQ(fieldIs(c.key, c.field), c.match);
  }
}

}  // namespace
}  // namespace specloader

namespace specloader {
namespace {

// Handing the bytes over gives the same specs; the bytes are freed once read, after
// the caller's hook has run while they were still there.
TEST(Parse, HandedOverBytesAreFreedOnceRead) {
  const std::string doc =
      R"({"paths": {"/b/{id}": {"get": {"operationId": "getB", "parameters": [{"name": "id", "in": "path"}]}},
         "/a": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/A"}}}}}}},
         "components": {"schemas": {"A": {"type": "object", "properties": {"x": {"type": "integer"}}}}}})";
  // This call passes the text as a constant, so doc is still whole afterwards and can serve both
  // as the yardstick and as the source for the copy.
  auto viewed = Parse(doc);
  ASSERT_TRUE(viewed.ok()) << viewed.error().message();
  std::string bytes = doc;
  bool hadBytes = false;
  // std::move only casts, so the hook still finds the text in bytes, provided that Parse has not
  // yet emptied it. If the hook ran after the release, the comparison would see an empty string
  // and set the flag to false.
  auto owned = Parse(std::move(bytes), [&] { hadBytes = bytes == doc; });
  ASSERT_TRUE(owned.ok()) << owned.error().message();
  EXPECT_TRUE(hadBytes);
  EXPECT_TRUE(bytes.empty());
  // An empty string can keep its memory. Comparing the capacity with that of a new string shows
  // that the buffer was really given back.
  EXPECT_EQ(bytes.capacity(), std::string().capacity());
  // Stops the test when the sizes differ, as the loop uses one index for both lists.
  ASSERT_EQ(owned.value().size(), viewed.value().size());
  for (std::size_t i = 0; i < owned.value().size(); ++i) {
    EXPECT_EQ(owned.value()[i].Name, viewed.value()[i].Name);
    EXPECT_EQ(InputSchemaText(owned.value()[i]), InputSchemaText(viewed.value()[i]));
  }
  // A failing document still runs the hook and frees the bytes.
  std::string bad = "{\"paths\": [1]}";
  // Set back to false, since the first run left it true and a hook that is not called would go
  // unnoticed.
  hadBytes = false;
  auto failed = Parse(std::move(bad), [&] { hadBytes = !bad.empty(); });
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(hadBytes);
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace specloader

namespace specloader {
namespace {

// The same through libyaml: what the builder takes decodes as the full reading does,
// and what it declines (or what the reading refuses) gets the tree's result or error.
TEST(Decode, YAMLRecordsBuiltWhileReadingMatchTheFullReading) {
  // The cases specific to YAML are tags, anchors, plain numbers as keys and several documents in
  // one text. An empty text or "~" counts as built with empty records, while other top-level
  // scalars and lists are declined. "!!str 12" is accepted as an operationId because the tag makes
  // it text, whereas a plain 12 as a summary is declined.
  const struct {
    std::string doc;
    bool built;
  } cases[] = {
      {"", true},
      {"~\n", true},
      {"hello\n", false},
      {"- a\n", false},
      {"paths:\n  /a:\n    get:\n      operationId: !!str 12\n      Summary: s\n      tags: [a, ~, 'b']\n"
       "      parameters:\n        - {name: id, in: path, required: false}\n        - ~\n"
       "        - name: q\n          in: query\n          required: true\n          schema: {type: integer, maximum: 0x1F}\n"
       "      responses:\n        '200': {description: ok}\n",
       true},
      // Styles, encodings, the body's required flag and the body name extensions.
      {"paths:\n  /a:\n    post:\n      x-codegen-request-body-name: pets\n      x-body-name: [1]\n"
       "      parameters:\n        - {name: q, in: query, style: deepObject, explode: true}\n"
       "      requestBody:\n        required: true\n        content:\n          multipart/form-data:\n"
       "            encoding: {file: {contentType: image/png}}\n",
       true},
      {"paths:\n  /a:\n    get:\n      responses:\n        200: {description: ok}\n", false},  // a number as a key
      {"paths:\n  /a:\n    get:\n      summary: 12\n", false},
      {"paths:\n  /a:\n    get:\n      required: [1]\n      parameters:\n        - required: 'true'\n", false},
      {"paths:\n  /a:\n    get:\n      description: one\n      Description: two\n", false},
      {"components:\n  schemas:\n    A: &a {type: string}\n    B: *a\n", false},  // anchors need the whole tree
      {"paths:\n  /a: {}\n---\npaths:\n  /b: {}\n", true},                          // the first document only
      {"paths:\n  /a: {}\n  /a: {}\n", false},
      {"paths: {/a: {get: {summary: s}}\n", false},  // not YAML
      {"security:\n  - b: []\n  - {}\npaths:\n  /a:\n    get:\n      security: []\n"
       "components:\n  securitySchemes:\n    b: {type: http, scheme: bearer}\n",
       true},      {"paths:\n  /a:\n    get:\n      responses:\n        '200':\n          content:\n            image/png:\n"
       "              schema: {type: string, format: binary}\n            application/json: {}\n"
       "        default:\n          $ref: '#/components/responses/R'\n"
       "components:\n  responses:\n    R:\n      content: {application/pdf: {}}\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    RecordBuilder records;
    TreeReader reader(true, &records);
    // Two conditions have to hold here, unlike with readJSON: the reading must succeed, and
    // unwritable() must have nothing to report. Taking the first alone as success could accept
    // records from a document the full reading refuses.
    const bool built = reader.read(c.doc) && reader.unwritable().empty();
    EXPECT_EQ(built, c.built);
    expectLikeFullReading(c.doc, built ? &records.result() : nullptr);
  }
}

}  // namespace
}  // namespace specloader

namespace {

// The title is a courtesy to the caller: a document without one, with a number for one, or with an
// info that is not an object still parses, and the title is then empty.
TEST(APIInfo, TitleFromTheDocument) {
  const struct {
    std::string doc;
    std::string title;
  } cases[] = {
      {R"({"openapi": "3.0.3", "info": {"title": "Pet \u00e9 API", "version": "1"}, "paths": {}})", "Pet \u00e9 API"},
      {"openapi: 3.1.0\ninfo:\n  Title: From YAML\n  version: '1'\npaths: {}\n", "From YAML"},
      {R"({"info": {"version": "1"}})", ""},
      {R"({"info": {"title": 7}})", ""},
      {R"({"info": "text"})", ""},
      {R"({"paths": {}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    specloader::APIInfo info;
    // A value left from before must be overwritten even when the document has no title, so that a
    // caller can reuse one APIInfo for several documents.
    info.Title = "left over";
    // The copy is a temporary that Parse may consume, which leaves the table's text untouched. The
    // null stands where the hook would go.
    auto r = specloader::Parse(std::string(c.doc), nullptr, &info);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(info.Title, c.title);
  }
}

// Prepared, a document gives its operation count and logs renamed repeats at once;
// Make then gives what Parse gives, once.
TEST(Prepare, CountsAndRenamesAtOnceThenMakesWhatParseMakes) {
  // The DELETE repeats "getUser" and falls back to its derived name "delete_users_id". POST /z
  // declares exactly that name as its operationId, and a declared name wins although it comes
  // later, so the DELETE ends up as "delete_users_id_2".
  const std::string doc =
      R"({"paths":{"/users/{id}":{"get":{"operationId":"getUser","parameters":[{"name":"id","in":"path",)"
      R"("schema":{"type":"string"}}]},"delete":{"operationId":"getUser"}},"/z":{"post":{"operationId":)"
      R"("delete_users_id","requestBody":{"content":{"application/json":{"schema":{"type":"object",)"
      R"("properties":{"n":{"type":"integer"}}}}}}}}}})";
  // The capture has to be in place before Prepare, as the renaming is logged during that call.
  testsupport::LogCapture logs;
  auto pending = specloader::Prepare(std::string(doc), nullptr);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(pending.value().size(), 3u);
  // ElementsAre allows exactly one line, so the GET and the POST, which keep their names, must not
  // be logged.
  EXPECT_THAT(logs.take(), ::testing::ElementsAre(::testing::HasSubstr("is named \"delete_users_id_2\"")));
  auto made = pending.value().Make();
  ASSERT_TRUE(made.ok()) << made.error().message();
  // Empty because the line from Prepare was already taken above and Make does not report the
  // renaming a second time.
  EXPECT_TRUE(logs.take().empty());
  auto parsed = specloader::Parse(doc);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(made.value().size(), parsed.value().size());
  for (std::size_t i = 0; i < made.value().size(); ++i) {
    const specloader::ToolSpec& a = made.value()[i];
    const specloader::ToolSpec& b = parsed.value()[i];
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Method + " " + a.Path, b.Method + " " + b.Path);
    // The shapes are compared as text, since the two results hold separate objects and their
    // pointers would differ.
    EXPECT_EQ(testsupport::shapeText(*a.Shape), testsupport::shapeText(*b.Shape));
    EXPECT_EQ(specloader::InputSchemaText(a), specloader::InputSchemaText(b));
  }
  EXPECT_EQ(made.value()[1].Name, "delete_users_id_2");
  // The first Make hands the specs over. Calling it again is allowed and succeeds, but gives an
  // empty list, so a caller must hold on to the first result.
  auto again = pending.value().Make();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().empty());
}

// Keep drops operations before their specs are made: the others come out as Parse
// makes them, names included (a repeat stays renamed after the one it repeats is gone).
TEST(Prepare, KeepDropsOperationsAndLeavesTheOthersAsParseMakesThem) {
  const std::string doc =
      R"({"paths":{"/users/{id}":{"get":{"operationId":"getUser","tags":["users"],"parameters":[{"name":"id",)"
      R"("in":"path","schema":{"type":"string"}}]},"delete":{"operationId":"getUser"}},"/z":{"post":{)"
      R"("operationId":"makeZ","tags":["z","w"],"requestBody":{"content":{"application/json":{"schema":{)"
      R"("type":"object","properties":{"n":{"type":"integer"}}}}}}},"put":{}}}})";
  // The yardstick is made before the log capture starts and holds four specs, with nothing
  // dropped.
  auto parsed = specloader::Parse(doc);
  ASSERT_TRUE(parsed.ok());
  testsupport::LogCapture logs;
  auto pending = specloader::Prepare(std::string(doc), nullptr);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  std::vector<std::string> seen;
  // The function is called once for each operation, in the order of the specs, and true means
  // keep. Names are already settled at that point: the DELETE shows as "delete_users_id", not as
  // the "getUser" it declares. The facts are copied into new strings, so seen does not depend on
  // op after the call.
  const std::size_t dropped = pending.value().Keep([&seen](const specloader::OperationFacts& op) {
    seen.push_back(std::string(op.Method) + " " + std::string(op.Path) + " " + std::string(op.Name) + " [" +
                   common::join(op.Tags, ",") + "]");
    // Drops the first and the last of the four operations, so the two that stay have to move up
    // without being mixed up.
    return op.Method != "GET" && op.Method != "PUT";
  });
  // Keep returns the number dropped, not the number kept; both are 2 here, and the size checked
  // next is what is left.
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(pending.value().size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /users/{id} getUser [users]", "DELETE /users/{id} delete_users_id []",
                                            "POST /z makeZ [z,w]", "PUT /z put_z []"}));
  auto made = pending.value().Make();
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_EQ(made.value().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const specloader::ToolSpec& a = made.value()[i];
    // The first operation, GET, is gone, so entry 0 of the result stands against entry 1 of the
    // full list and entry 1 against entry 2.
    const specloader::ToolSpec& b = parsed.value()[i + 1];  // DELETE /users/{id}, POST /z
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Method + " " + a.Path, b.Method + " " + b.Path);
    EXPECT_EQ(a.Tags, b.Tags);
    EXPECT_EQ(specloader::InputSchemaText(a), specloader::InputSchemaText(b));
  }
  // Nobody else uses "getUser" any more, but the name is not worked out anew after Keep. A tool's
  // name thus does not depend on which other operations were filtered out.
  EXPECT_EQ(made.value()[0].Name, "delete_users_id");
}

}  // namespace
