// Input schemas built from operation parameters and JSON request bodies.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "specloader/reference_schema.h"
#include "specloader/schema.h"
#include "support/request_shapes.h"

namespace specloader {
namespace {

using Strings = std::vector<std::string>;
using Defs = std::map<std::string, std::string>;
using ComponentParams = std::map<std::string, parameter>;

// Arguments left out stay empty or false, and the rows lean on that. An empty schema means the
// parameter declares none, which the builder turns into {"description":"","type":"string"}. An
// empty description beside a schema adds no description member at all.
parameter param(std::string name, std::string in, std::string schema = "", std::string description = "",
                bool required = false) {
  parameter p;
  p.Name = std::move(name);
  p.In = std::move(in);
  p.Schema = std::move(schema);
  p.Description = std::move(description);
  p.Required = required;
  return p;
}

// Only Ref is set, so name, location and schema have to come from the component parameter it
// points to. In the Parameters rows a reference that finds nothing, or that lacks the
// "#/components/parameters/" prefix, adds no argument and raises no error.
parameter refParam(std::string ref) {
  parameter p;
  p.Ref = std::move(ref);
  return p;
}

// An operation with parameters and, when body is given, a request body under media.
operation op(std::vector<parameter> params, std::string body = "", std::string media = "application/json") {
  operation o;
  o.Parameters = std::move(params);
  // An empty body text leaves RequestBody unset, so this helper cannot describe a media type entry
  // whose schema is empty. The rows that need such an entry fill in the operation themselves.
  if (!body.empty()) {
    requestBody rb;
    rb.Content[media].Schema = std::move(body);
    o.RequestBody = std::move(rb);
  }
  return o;
}

operation bodyOp(std::string body) { return op({}, std::move(body)); }

// The rows are initialized by position, so the order of these fields is part of every row: four
// inputs and the definitions' texts follow the row's name as listed, then come the expected
// results. Adding or moving a field means touching each table below.
struct Case {
  std::string name;
  // Parameters declared on the path item. They are handled before the operation's own, which
  // decides the order of required and of the name lists, and which of two schemas for one name
  // comes later and wins.
  std::vector<parameter> pathLevel;
  operation op;
  ComponentParams componentParams;
  // Schema texts by bare name. The references inside them are already in the "#/definitions/"
  // form, whereas parameter and body texts may also use "#/components/schemas/", which the builder
  // rewrites.
  Defs definitions;
  // The exact text expected, not just equal JSON: member order, escapes and white space count.
  std::string schema;
  // Names in the order they are declared, unlike the properties in the schema, which come out
  // sorted. Header and cookie parameters appear in neither this list nor queryParams, though they
  // do become properties.
  Strings pathParams;
  Strings queryParams;
};

// The builder over a shared copy of defs, with the schema as it is shown, and the
// reference builder's text (reference_schema.h), which shares the flattening and the
// request shape with it: each row's exact text holds both to it.
struct built {
  std::string schema;
  Strings pathParams;
  Strings queryParams;
  std::string reference;
};
// Runs both builders on the same inputs. The first builder's error is passed on unchanged and the
// second's is wrapped with "reference", so a failure message tells which of them refused the
// input.
common::Result<built> build(const std::vector<parameter>& pathLevel, const operation& o, const ComponentParams& params,
                            const Defs& defs) {
  // The inner Defs(defs) makes a copy for the Definitions object to own, leaving the caller's map
  // intact. ReferenceDepth relies on this when it reads its map again after the call.
  auto got = buildToolInputSchema(pathLevel, o, params, std::make_shared<const Definitions>(Defs(defs)));
  if (!got.ok()) return got.error();
  auto reference = reference::buildToolInputSchema(pathLevel, o, params, defs);
  if (!reference.ok()) return reference.error().wrap("reference");
  // This refers into got, so got has to live until the names have been copied out in the return
  // statement below.
  const common::RequestShape& shape = got.value().shape;
  return built{got.value().schema->Text(), testsupport::namesIn(shape, testsupport::kPath),
               testsupport::namesIn(shape, testsupport::kQuery), reference.value().schema};
}

// Being a function of its own, it limits what a failed ASSERT ends: the rest of this row is
// skipped, but the loop in the calling test goes on to the next row. The trace adds the row's name
// to each failure.
void expectCase(const Case& c) {
  SCOPED_TRACE(c.name);
  auto got = build(c.pathLevel, c.op, c.componentParams, c.definitions);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().schema, c.schema);
  // Both texts are held to the literal rather than to each other, so a mistake that the two
  // builders share still fails the row.
  EXPECT_EQ(got.value().reference, c.schema);
  EXPECT_EQ(got.value().pathParams, c.pathParams);
  EXPECT_EQ(got.value().queryParams, c.queryParams);
}

// No operation here has a body, so the results come from parameters alone. Properties are keyed
// and sorted by name, while required grows in declaration order without removing repeats: an id
// declared on both the path and the operation gives ["id","id"], yet a single path parameter in
// the shape.
TEST(ToolInputSchema, Parameters) {
  // The key and the parameter's name differ in case on purpose: the lookup uses "Limit", but the
  // property that comes out is "limit", taken from the name inside the component.
  const ComponentParams components = {
      {"Limit", param("limit", "query", R"({"type":"integer"})", "Page size", true)},
      // A component parameter is taken as it is; its own reference is not followed.
      {"Chained", [] {
         // Were this reference followed, the row would gain a second integer "limit". Instead the
         // entry's own name and location are used, and since it has no schema it comes out as a
         // string with an empty description.
         parameter p = refParam("#/components/parameters/Limit");
         p.Name = "chained";
         p.In = "query";
         return p;
       }()},
  };
  // In the re-encoding row, n has a description to add, so its schema is parsed and written again:
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and becomes 9007199254740992, while
  // 1.0 becomes 1. The schema of m has nothing to add, so its text keeps its member order and
  // loses just the spaces.
  const Case cases[] = {
      {"path and query with descriptions",
       {},
       op({param("id", "path", R"({"format":"int64","type":"integer"})", "The id"),
           param("q", "query", R"({"type":"string"})")}),
       {},
       {},
       R"({"properties":{"id":{"description":"The id","format":"int64","type":"integer"},"q":{"type":"string"}},"required":["id"],"type":"object"})",
       {"id"},
       {"q"}},
      {"own description wins over the parameter's",
       {},
       op({param("id", "path", R"({"description":"own","type":"string"})", "from parameter")}),
       {},
       {},
       R"({"properties":{"id":{"description":"own","type":"string"}},"required":["id"],"type":"object"})",
       {"id"},
       {}},
      {"path parameter with required false is still required; required query listed",
       {},
       op({param("id", "path", R"({"type":"string"})", "", false), param("q", "query", R"({"type":"string"})", "", true)}),
       {},
       {},
       R"({"properties":{"id":{"type":"string"},"q":{"type":"string"}},"required":["id","q"],"type":"object"})",
       {"id"},
       {"q"}},
      {"header and cookie parameters are arguments; empty and mis-cased locations are skipped",
       {},
       op({param("X-Trace", "header", R"({"type":"string"})"), param("session", "cookie", R"({"type":"string"})"),
           param("odd", "", R"({"type":"string"})"), param("Q", "Query", R"({"type":"string"})")}),
       {},
       {},
       R"({"properties":{"X-Trace":{"type":"string"},"session":{"type":"string"}},"type":"object"})",
       {},
       {}},
      {"component parameter reference found and missing",
       {},
       op({refParam("#/components/parameters/Limit"), refParam("#/components/parameters/Missing"),
           refParam("#/components/parameters/Chained"), refParam("#/parameters/Limit")}),
       components,
       {},
       R"({"properties":{"chained":{"description":"","type":"string"},"limit":{"description":"Page size","type":"integer"}},"required":["limit"],"type":"object"})",
       {},
       {"limit", "chained"}},
      {"query without schema, with and without description",
       {},
       op({param("a", "query", "", "Alpha"), param("b", "query")}),
       {},
       {},
       R"({"properties":{"a":{"description":"Alpha","type":"string"},"b":{"description":"","type":"string"}},"type":"object"})",
       {},
       {"a", "b"}},
      {"repeated declaration: required twice, later schema wins, one path parameter sent",
       {param("id", "path", R"({"type":"string"})")},
       op({param("id", "path", R"({"type":"integer"})")}),
       {},
       {},
       R"({"properties":{"id":{"type":"integer"}},"required":["id","id"],"type":"object"})",
       {"id"},
       {}},
      {"path-level parameters come first",
       {param("org", "path", R"({"type":"string"})"), param("v", "query", R"({"type":"string"})")},
       op({param("repo", "path", R"({"type":"string"})"), param("page", "query", R"({"type":"integer"})")}),
       {},
       {},
       R"({"properties":{"org":{"type":"string"},"page":{"type":"integer"},"repo":{"type":"string"},"v":{"type":"string"}},"required":["org","repo"],"type":"object"})",
       {"org", "repo"},
       {"v", "page"}},
      {"re-encoding with a description sorts members and passes numbers through doubles; others only lose white space",
       {},
       op({param("n", "query", R"({"type":"number","maximum":9007199254740993,"default":1.0})", "N"),
           param("m", "query", R"({ "type" : "integer", "minimum" : 1 })")}),
       {},
       {},
       R"({"properties":{"m":{"type":"integer","minimum":1},"n":{"default":1,"description":"N","maximum":9007199254740992,"type":"number"}},"type":"object"})",
       {},
       {"n", "m"}},
      {"non-object parameter schemas stay as they are",
       {},
       op({param("a", "query", "null", "A"), param("b", "query", "true", "B"), param("c", "query", "null")}),
       {},
       {},
       R"({"properties":{"a":null,"b":true,"c":null},"type":"object"})",
       {},
       {"a", "b", "c"}},
      {"component schema references in a parameter are rewritten and carried",
       {},
       op({param("s", "query", R"({"$ref":"#/components/schemas/State"})", "State")}),
       {},
       {{"State", R"({"enum":["on","off"],"type":"string"})"}},
       R"({"definitions":{"State":{"enum":["on","off"],"type":"string"}},"properties":{"s":{"$ref":"#/definitions/State","description":"State"}},"type":"object"})",
       {},
       {"s"}},
      {"names are escaped like the rest of our JSON",
       {},
       op({param("a<b", "query", R"({"type":"string"})", "x & y")}),
       {},
       {},
       R"({"properties":{"a\u003cb":{"description":"x \u0026 y","type":"string"}},"type":"object"})",
       {},
       {"a<b"}},
  };
  for (const auto& c : cases) expectCase(c);
}

// A body that describes properties is dissolved into the top level, so its properties stand beside
// the parameters. On a name clash the parameter's schema stays. Names required by the body are
// added only if not yet listed, which is why "name" appears once although both the path parameter
// and Pet require it.
TEST(ToolInputSchema, FlattenedBodies) {
  // Base and Extra both define and require "kind", so that merging them has a clash to settle.
  // Neither has a type member, which shows that flattening goes by properties and does not ask for
  // "type":"object".
  const Defs defs = {
      {"Pet", R"({"properties":{"id":{"type":"integer"},"name":{"type":"string"}},"required":["name"],"type":"object"})"},
      {"Base", R"({"properties":{"created":{"type":"string"},"kind":{"type":"string"}},"required":["kind"]})"},
      {"Extra", R"({"properties":{"kind":{"enum":["a"]},"size":{"type":"integer"}},"required":["kind","size"]})"},
      {"Owner", R"({"properties":{"pet":{"$ref":"#/definitions/Pet"}},"type":"object"})"},
  };
  const Case cases[] = {
      {"reference to a definition with two properties",
       {},
       bodyOp(R"({"$ref":"#/components/schemas/Pet"})"),
       {},
       defs,
       R"({"properties":{"id":{"type":"integer"},"name":{"type":"string"}},"required":["name"],"type":"object"})",
       {},
       {}},
      {"body property named like a parameter keeps the parameter's schema; required listed once",
       {},
       op({param("name", "path", R"({"type":"string"})", "Path name")}, R"({"$ref":"#/components/schemas/Pet"})"),
       {},
       defs,
       R"({"properties":{"id":{"type":"integer"},"name":{"description":"Path name","type":"string"}},"required":["name"],"type":"object"})",
       {"name"},
       {}},
      {"allOf merge: own properties win, repeated required names once",
       {},
       bodyOp(
           R"({"allOf":[{"$ref":"#/components/schemas/Base"},{"$ref":"#/components/schemas/Extra"}],"properties":{"kind":{"const":"own"},"note":{"type":"string"}},"required":["note","kind"]})"),
       {},
       defs,
       R"({"properties":{"created":{"type":"string"},"kind":{"const":"own"},"note":{"type":"string"},"size":{"type":"integer"}},"required":["kind","size","note"],"type":"object"})",
       {},
       {}},
      {"definitions referenced inside flattened properties are carried; the top-level target is not",
       {},
       bodyOp(R"({"$ref":"#/definitions/Owner"})"),
       {},
       defs,
       R"({"definitions":{"Pet":{"properties":{"id":{"type":"integer"},"name":{"type":"string"}},"required":["name"],"type":"object"}},"properties":{"pet":{"$ref":"#/definitions/Pet"}},"type":"object"})",
       {},
       {}},
      {"member names matched without regard to case; other members ignored",
       {},
       bodyOp(R"({"PROPERTIES":{"a":{"type":"string"}},"Required":["a"],"type":"array","x-extra":[1,{"b":2}]})"),
       {},
       {},
       R"({"properties":{"a":{"type":"string"}},"required":["a"],"type":"object"})",
       {},
       {}},
      {"allOf matched without regard to case, also by Unicode folding",
       {},
       bodyOp(R"({"ALLOF":[{"$ref":"#/definitions/Base"}],"propertie\u017f":{"own":{}}})"),
       {},
       defs,
       R"({"properties":{"created":{"type":"string"},"kind":{"type":"string"},"own":{}},"required":["kind"],"type":"object"})",
       {},
       {}},
      {"escaped property names are decoded once and written again",
       {},
       bodyOp(R"({"properties":{"a\u003cb":{"type":"string"},"q\"uote":{}},"required":["a\u003cb"]})"),
       {},
       {},
       R"({"properties":{"a\u003cb":{"type":"string"},"q\"uote":{}},"required":["a\u003cb"],"type":"object"})",
       {},
       {}},
      {"white space in a body is removed",
       {},
       bodyOp("{ \"properties\" : { \"a\" : { \"description\" : \"two  words\" , \"type\" : \"string\" } } }"),
       {},
       {},
       R"({"properties":{"a":{"description":"two  words","type":"string"}},"type":"object"})",
       {},
       {}},
      {"empty application/json schema is ignored",
       {},
       [] {
         operation o;
         // Indexing the map creates the entry with an empty schema. This differs from having no
         // body, and op() could not express it, because it takes an empty text as no body. The
         // result is the same bare object schema.
         o.RequestBody.emplace().Content["application/json"];
         return o;
       }(),
       {},
       {},
       R"({"type":"object"})",
       {},
       {}},
  };
  for (const auto& c : cases) expectCase(c);
}

// Each entry has a differently named property, so the property in the result tells which media
// type was chosen. Choice goes from the exact key "application/json", to the same type written
// with parameters or in other case, to types ending in +json.
TEST(ToolInputSchema, JSONMediaTypes) {
  // media type -> schema text of each body entry; which entry's property comes out.
  const struct {
    // The map sorts its keys, so the order in which a row lists its entries has no effect. ";
    // charset" comes before ";charset" because a space sorts below "c", hence property a wins
    // there. Likewise json-patch sorts before merge-patch and is passed over, and merge-patch
    // sorts before vnd.x, hence b.
    std::map<std::string, std::string> content;
    std::string schema;
  } cases[] = {
      {{{"application/json; charset=utf-8", R"({"properties":{"a":{}}})"}},
       R"({"properties":{"a":{}},"type":"object"})"},
      {{{"Application/JSON", R"({"properties":{"a":{}}})"}}, R"({"properties":{"a":{}},"type":"object"})"},
      {{{" application/json ;charset=UTF-8", R"({"properties":{"a":{}}})"}},
       R"({"properties":{"a":{}},"type":"object"})"},
      // The exact entry wins, even with an empty schema.
      {{{"application/json", R"({"properties":{"exact":{}}})"},
        {"application/json;charset=utf-8", R"({"properties":{"p":{}}})"}},
       R"({"properties":{"exact":{}},"type":"object"})"},
      {{{"application/json", ""}, {"application/json;charset=utf-8", R"({"properties":{"p":{}}})"}},
       R"({"type":"object"})"},
      // Among entries with parameters, the first in byte-wise order.
      {{{"application/json;charset=utf-8", R"({"properties":{"b":{}}})"},
        {"application/json; charset=utf-8", R"({"properties":{"a":{}}})"}},
       R"({"properties":{"a":{}},"type":"object"})"},
      // Of the JSON-structured types the first that fits an object schema: a JSON
      // patch would have to be an array; the merge patch fits.
      {{{"application/vnd.x+json", R"({"properties":{"a":{}}})"},
        {"application/merge-patch+json", R"({"properties":{"b":{}}})"},
        {"application/json-patch+json", R"({"properties":{"c":{}}})"},
        {"application/jsonl", R"({"properties":{"d":{}}})"},
        {"text/json", R"({"properties":{"e":{}}})"}},
       R"({"properties":{"b":{}},"type":"object"})"},
      // Types that are neither JSON nor JSON-structured stay out.
      {{{"application/jsonl", R"({"properties":{"d":{}}})"}, {"text/json", R"({"properties":{"e":{}}})"}},
       R"({"type":"object"})"},
  };
  for (const auto& c : cases) {
    operation o;
    // The optional must hold a value before the loop below reaches through it with the arrow.
    o.RequestBody.emplace();
    for (const auto& [media, schema] : c.content) o.RequestBody->Content[media].Schema = schema;
    auto got = build({}, o, {}, {});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().schema, c.schema) << c.content.begin()->first;
  }
}

// Flattening is all or nothing: one part that does not fit keeps the whole body together. An array
// becomes the single property "body", and the other bodies here become the one element of allOf,
// with their component references rewritten. A kept body still contains its references, so their
// targets are carried under definitions, unlike the target of a flattened body.
TEST(ToolInputSchema, UnflattenableBodiesGoUnderAllOf) {
  // Empty has no properties, and as one element of an allOf it is enough to stop the flattening,
  // even though its neighbour Pet would merge.
  const Defs defs = {
      {"Empty", R"({"type":"object"})"},
      {"Pet", R"({"properties":{"id":{"type":"integer"}}})"},
  };
  // References are followed and carried by different rules. "other.json#/definitions/Pet" is not
  // followed when flattening, yet Pet is carried, because the text contains "#/definitions/Pet".
  // "Nope" is found by the same scan but has no definition, so no definitions member appears.
  const Case cases[] = {
      {"array body: one argument",
       {},
       op({param("id", "path", R"({"type":"string"})")}, R"({"items":{"$ref":"#/components/schemas/Pet"},"type":"array"})"),
       {},
       defs,
       R"({"definitions":{"Pet":{"properties":{"id":{"type":"integer"}}}},"properties":{"body":{"items":{"$ref":"#/definitions/Pet"},"type":"array"},"id":{"type":"string"}},"required":["id"],"type":"object"})",
       {"id"},
       {}},
      {"missing definition stays dangling",
       {},
       bodyOp(R"({"$ref":"#/components/schemas/Nope"})"),
       {},
       defs,
       R"({"allOf":[{"$ref":"#/definitions/Nope"}],"type":"object"})",
       {},
       {}},
      {"allOf element without properties",
       {},
       bodyOp(R"({"allOf":[{"$ref":"#/definitions/Pet"},{"$ref":"#/definitions/Empty"}]})"),
       {},
       defs,
       R"({"allOf":[{"allOf":[{"$ref":"#/definitions/Pet"},{"$ref":"#/definitions/Empty"}]}],"definitions":{"Empty":{"type":"object"},"Pet":{"properties":{"id":{"type":"integer"}}}},"type":"object"})",
       {},
       {}},
      {"reference of another form",
       {},
       bodyOp(R"({"$ref":"other.json#/definitions/Pet"})"),
       {},
       defs,
       R"({"allOf":[{"$ref":"other.json#/definitions/Pet"}],"definitions":{"Pet":{"properties":{"id":{"type":"integer"}}}},"type":"object"})",
       {},
       {}},
      {"required of the wrong type",
       {},
       bodyOp(R"({"properties":{"a":{}},"required":"a"})"),
       {},
       {},
       R"({"allOf":[{"properties":{"a":{}},"required":"a"}],"type":"object"})",
       {},
       {}},
      {"required holding a number",
       {},
       bodyOp(R"({"properties":{"a":{}},"required":[1]})"),
       {},
       {},
       R"({"allOf":[{"properties":{"a":{}},"required":[1]}],"type":"object"})",
       {},
       {}},
      {"oneOf and empty properties",
       {},
       bodyOp(R"({"oneOf":[{"$ref":"#/definitions/Pet"}],"properties":{}})"),
       {},
       defs,
       R"({"allOf":[{"oneOf":[{"$ref":"#/definitions/Pet"}],"properties":{}}],"definitions":{"Pet":{"properties":{"id":{"type":"integer"}}}},"type":"object"})",
       {},
       {}},
      {"reference that is not a string",
       {},
       bodyOp(R"({"$ref":7,"properties":{"a":{}}})"),
       {},
       {},
       R"({"allOf":[{"$ref":7,"properties":{"a":{}}}],"type":"object"})",
       {},
       {}},
  };
  for (const auto& c : cases) expectCase(c);
}

// Definitions D0 -> D1 -> ... -> D<n>, the last one holding a property.
Defs referenceChain(int n) {
  // Gives n + 1 definitions joined by n references. For n = 2, D0 points to D1, D1 to D2, and D2
  // holds the leaf; for n = 0 there is just D0 with the leaf.
  Defs defs;
  for (int i = 0; i < n; ++i)
    defs["D" + std::to_string(i)] = R"({"$ref":"#/definitions/D)" + std::to_string(i + 1) + R"("})";
  defs["D" + std::to_string(n)] = R"({"properties":{"leaf":{"type":"string"}}})";
  return defs;
}

TEST(ToolInputSchema, ReferenceDepth) {
  // The body itself is the first reference: 16 references reach D15 -> D16 at depth 16.
  auto ok = build({}, bodyOp(R"({"$ref":"#/definitions/D0"})"), {}, referenceChain(15));
  ASSERT_TRUE(ok.ok());
  // No definitions member is left: the whole chain was followed, and the leaf property that came
  // out refers to nothing.
  EXPECT_EQ(ok.value().schema, R"({"properties":{"leaf":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(ok.value().reference, ok.value().schema);

  // One link more than above. The body's reference and the chain's 16 make 17, one past the limit,
  // so the body is kept under allOf instead of being flattened. The map is held in a variable
  // because the expected text is put together from it.
  auto defs = referenceChain(16);
  auto tooDeep = build({}, bodyOp(R"({"$ref":"#/definitions/D0"})"), {}, defs);
  ASSERT_TRUE(tooDeep.ok());
  std::string expected = R"({"allOf":[{"$ref":"#/definitions/D0"}],"definitions":{)";
  bool first = true;
  // Both this map and the definitions member are sorted byte by byte, so D10 to D16 come between
  // D1 and D2 in each. The depth limit applies to flattening alone: collecting the definitions to
  // carry goes on through all 17.
  for (const auto& [name, text] : defs) {  // every link of the chain is carried
    if (!first) expected += ',';
    first = false;
    expected += '"' + name + "\":" + text;
  }
  expected += R"(},"type":"object"})";
  EXPECT_EQ(tooDeep.value().schema, expected);
  EXPECT_EQ(tooDeep.value().reference, expected);
}

// References that lead back to themselves must end both walks: the one that flattens the body and
// the one that gathers the definitions to carry. The second visits a definition once, so Loop
// appears a single time although Fan names it three times.
TEST(ToolInputSchema, CyclesAndCarriedDefinitions) {
  // The three Pet entries have different types, so the expected text shows which of them was
  // carried. No row refers to Unused, and it must not turn up in any result.
  const Defs defs = {
      {"Loop", R"({"$ref":"#/definitions/Loop"})"},
      {"A", R"({"properties":{"b":{"$ref":"#/definitions/B"}}})"},
      {"B", R"({"properties":{"a":{"$ref":"#/definitions/A"}}})"},
      {"Pet", R"({"type":"string"})"},
      {"Pet Owner", R"({"type":"integer"})"},
      {"Pet.v2-x_y", R"({"type":"boolean"})"},
      {"Unused", R"({"type":"null"})"},
      {"Fan", R"({"allOf":[{"$ref":"#/definitions/Loop"},{"$ref":"#/definitions/Loop"},{"$ref":"#/definitions/Loop"}]})"},
  };
  // The body that refers to A is flattened, yet A is carried all the same, because the remaining
  // property b leads to B and B leads back to A. In the odd-character row the captured name ends
  // at the space: "#/definitions/Pet Owner" carries Pet, while the reference itself stays as
  // written. The last row shows that the scan reads plain text, including property names.
  const Case cases[] = {
      {"self-referencing body definition",
       {},
       bodyOp(R"({"$ref":"#/definitions/Loop"})"),
       {},
       defs,
       R"({"allOf":[{"$ref":"#/definitions/Loop"}],"definitions":{"Loop":{"$ref":"#/definitions/Loop"}},"type":"object"})",
       {},
       {}},
      {"allOf of self references fails and terminates",
       {},
       bodyOp(R"({"$ref":"#/definitions/Fan"})"),
       {},
       defs,
       R"({"allOf":[{"$ref":"#/definitions/Fan"}],"definitions":{"Fan":{"allOf":[{"$ref":"#/definitions/Loop"},{"$ref":"#/definitions/Loop"},{"$ref":"#/definitions/Loop"}]},"Loop":{"$ref":"#/definitions/Loop"}},"type":"object"})",
       {},
       {}},
      {"mutual references carried once each",
       {},
       bodyOp(R"({"$ref":"#/definitions/A"})"),
       {},
       defs,
       R"({"definitions":{"A":{"properties":{"b":{"$ref":"#/definitions/B"}}},"B":{"properties":{"a":{"$ref":"#/definitions/A"}}}},"properties":{"b":{"$ref":"#/definitions/B"}},"type":"object"})",
       {},
       {}},
      {"name with an odd character captured short; dots, dashes and underscores kept",
       {},
       op({param("o", "query", R"({"$ref":"#/definitions/Pet Owner"})"),
           param("v", "query", R"({"$ref":"#/definitions/Pet.v2-x_y"})")}),
       {},
       defs,
       R"({"definitions":{"Pet":{"type":"string"},"Pet.v2-x_y":{"type":"boolean"}},"properties":{"o":{"$ref":"#/definitions/Pet Owner"},"v":{"$ref":"#/definitions/Pet.v2-x_y"}},"type":"object"})",
       {},
       {"o", "v"}},
      {"references count anywhere, also in descriptions and names",
       {},
       op({param("see #/definitions/A", "query", R"({"description":"like #/components/schemas/Pet","type":"string"})")}),
       {},
       defs,
       R"({"definitions":{"A":{"properties":{"b":{"$ref":"#/definitions/B"}}},"B":{"properties":{"a":{"$ref":"#/definitions/A"}}},"Pet":{"type":"string"}},"properties":{"see #/definitions/A":{"description":"like #/definitions/Pet","type":"string"}},"type":"object"})",
       {},
       {"see #/definitions/A"}},
  };
  for (const auto& c : cases) expectCase(c);
}

TEST(ToolInputSchema, MemberOrder) {
  const Defs defs = {{"Item", R"({"type":"string"})"}};
  // The top-level members come out sorted: allOf, definitions, properties, required, type.
  // Property names sort byte by byte, so "Zeta" precedes "alpha", whereas required keeps the
  // declared order zeta, Zeta, alpha. The two spellings are separate parameters. The body has no
  // properties of its own, which is what brings in allOf.
  expectCase({"all five members",
              {},
              op({param("zeta", "query", R"({"type":"string"})", "", true), param("Zeta", "path", R"({"type":"string"})"),
                  param("alpha", "query", R"({"items":{"$ref":"#/definitions/Item"},"type":"array"})", "", true)},
                 R"({"additionalProperties":{"type":"integer"},"type":"object"})"),
              {},
              defs,
              R"({"allOf":[{"additionalProperties":{"type":"integer"},"type":"object"}],"definitions":{"Item":{"type":"string"}},"properties":{"Zeta":{"type":"string"},"alpha":{"items":{"$ref":"#/definitions/Item"},"type":"array"},"zeta":{"type":"string"}},"required":["zeta","Zeta","alpha"],"type":"object"})",
              {"Zeta"},
              {"zeta", "alpha"}});
}

// 20^7 is 1,280,000,000 visits. The path from the body to D7 takes just 8 references, so the depth
// limit does not cut the walk short; a definition that was already merged has to be recognized. No
// time is measured: a naive walk would show as a test that hardly ends.
TEST(ToolInputSchema, WideAllOfChainsFlattenWithoutBlowUp) {
  // Each of D0..D6 lists 20 references to the next; walked naively this is 20^7
  // visits within the depth bound.
  Defs defs;
  for (int i = 0; i < 7; ++i) {
    std::string next = R"({"$ref":"#/definitions/D)" + std::to_string(i + 1) + R"("})";
    std::string text = R"({"allOf":[)";
    // A comma goes before each copy but the first. The copies are identical, so repeating them can
    // add nothing to the result.
    for (int k = 0; k < 20; ++k) text += (k ? "," : "") + next;
    defs["D" + std::to_string(i)] = text + "]}";
  }
  defs["D7"] = R"({"properties":{"x":{"type":"string"}},"required":["x"]})";
  auto got = build({}, bodyOp(R"({"$ref":"#/definitions/D0"})"), {}, defs);
  ASSERT_TRUE(got.ok());
  // However many ways lead to D7, x is listed once under properties and once under required.
  EXPECT_EQ(got.value().schema, R"({"properties":{"x":{"type":"string"}},"required":["x"],"type":"object"})");
  // The reference builder gets the same input inside build, so it too has to cope with the wide
  // chain for this test to finish.
  EXPECT_EQ(got.value().reference, got.value().schema);
}

TEST(RewriteComponentRefs, ReplacesEveryOccurrence) {
  // The replacement works on text and knows nothing of JSON, so it reaches descriptions as well as
  // $ref values. The second member holds two occurrences back to back, so the search has to pick
  // up directly after the one just replaced.
  EXPECT_EQ(rewriteComponentRefs(R"({"$ref":"#/components/schemas/A","d":"#/components/schemas/#/components/schemas/"})"),
            R"({"$ref":"#/definitions/A","d":"#/definitions/#/definitions/"})");
  // The closing slash belongs to the pattern; without it the text stays unchanged.
  EXPECT_EQ(rewriteComponentRefs("#/components/schemas"), "#/components/schemas");
  EXPECT_EQ(rewriteComponentRefs(""), "");
}

}  // namespace
}  // namespace specloader
