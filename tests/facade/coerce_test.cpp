// Argument coercion and the schema node model it rests on.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "facade/schema.h"

namespace {

using common::Json;

// Client arguments as the MCP layer delivers them: numbers doubles, except integers
// beyond 2^53, which stay exact.
Json clientJSON(const std::string& text) {
  auto parsed = common::parseJSON(text);
  EXPECT_TRUE(parsed.ok()) << text;
  Json v = parsed.ok() ? parsed.value() : Json();
  common::argumentNumbers(v);
  return v;
}

// nlohmann's own dump keeps integers (42) and doubles (42.0) apart, which the
// comparisons below rely on.
std::string typed(const Json& v) { return v.dump(); }

// Coerces {"v": value} against a schema whose property v is propSchema.
Json coerceOne(const std::string& propSchema, const Json& value, const std::string& defs = "") {
  std::string schema = R"({"type":"object","properties":{"v":)" + propSchema + "}";
  if (!defs.empty()) schema += R"(,"definitions":)" + defs;
  schema += "}";
  Json args = Json::object();
  args["v"] = value;
  Json out = facade::coerce(args, schema);
  EXPECT_TRUE(out.is_object() && out.contains("v")) << out.dump();
  return out.value("v", Json());
}

struct CoerceCase {
  const char* schema;
  const char* input;     // JSON text of the argument as the client sent it
  const char* expected;  // nlohmann dump of the coerced value
  const char* defs = "";
};

class CoerceTable : public ::testing::TestWithParam<CoerceCase> {};

TEST_P(CoerceTable, ConvertsOrPassesThrough) {
  const CoerceCase& c = GetParam();
  Json got = coerceOne(c.schema, clientJSON(c.input), c.defs);
  EXPECT_EQ(typed(got), c.expected) << "schema " << c.schema << " input " << c.input;
}

constexpr const char* kInt = R"({"type":"integer"})";
constexpr const char* kNum = R"({"type":"number"})";
constexpr const char* kBool = R"({"type":"boolean"})";

INSTANTIATE_TEST_SUITE_P(
    Scalars, CoerceTable,
    ::testing::Values(
        // integer
        CoerceCase{kInt, R"(" 42 ")", "42"}, CoerceCase{kInt, R"("-7")", "-7"},
        CoerceCase{kInt, R"("+5")", "5"}, CoerceCase{kInt, R"("007")", "7"},
        CoerceCase{kInt, R"("\u00a042\u2003\n")", "42"},  // Unicode white space
        CoerceCase{kInt, R"("12.5")", "12.5"}, CoerceCase{kInt, R"("1e3")", "1000.0"},
        CoerceCase{kInt, R"("abc")", R"("abc")"}, CoerceCase{kInt, R"("")", R"("")"},
        CoerceCase{kInt, R"("4 2")", R"("4 2")"}, CoerceCase{kInt, R"("1_000")", R"("1_000")"},
        CoerceCase{kInt, "42", "42.0"},  // numbers are never converted
        CoerceCase{kInt, "12.0", "12.0"}, CoerceCase{kInt, "true", "true"}, CoerceCase{kInt, "null", "null"},
        CoerceCase{kInt, R"("9223372036854775807")", "9223372036854775807"},
        CoerceCase{kInt, R"("-9223372036854775808")", "-9223372036854775808"},
        CoerceCase{kInt, R"("9223372036854775808")", "9.223372036854776e+18"},
        CoerceCase{kInt, R"("-9223372036854775809")", "-9.223372036854776e+18"},
        CoerceCase{kInt, R"("0x1p3")", "8.0"},
        // integers a double cannot write exactly are sent on as they are
        CoerceCase{kInt, "9007199254740993", "9007199254740993"},
        CoerceCase{kNum, "-9007199254740993", "-9007199254740993"},
        CoerceCase{kInt, "9007199254740992", "9.007199254740992e+15"},  // a double
        // number
        CoerceCase{kNum, R"("3.25")", "3.25"}, CoerceCase{kNum, R"(" 7 ")", "7.0"},
        CoerceCase{kNum, R"("-.5")", "-0.5"}, CoerceCase{kNum, R"("5.")", "5.0"},
        CoerceCase{kNum, R"("2E-2")", "0.02"}, CoerceCase{kNum, R"("0x1.8p1")", "3.0"},
        CoerceCase{kNum, R"("-0X10P-4")", "-1.0"}, CoerceCase{kNum, R"("1e-400")", "0.0"},
        CoerceCase{kNum, R"("1e400")", R"("1e400")"}, CoerceCase{kNum, R"("-1e400")", R"("-1e400")"},
        CoerceCase{kNum, R"("0x1p99999")", R"("0x1p99999")"}, CoerceCase{kNum, R"("0x10")", R"("0x10")"},
        CoerceCase{kNum, R"("1e")", R"("1e")"}, CoerceCase{kNum, R"(".")", R"(".")"},
        CoerceCase{kNum, R"("+-1")", R"("+-1")"}, CoerceCase{kNum, R"x("nan(1)")x", R"x("nan(1)")x"},
        CoerceCase{kNum, R"("+nan")", R"("+nan")"}, CoerceCase{kNum, R"("infin")", R"("infin")"},
        CoerceCase{kNum, R"("1,5")", R"("1,5")"}, CoerceCase{kNum, "3.5", "3.5"},
        // boolean
        CoerceCase{kBool, R"(" TRUE ")", "true"}, CoerceCase{kBool, R"("false ")", "false"},
        CoerceCase{kBool, R"("1")", R"("1")"}, CoerceCase{kBool, R"("yes")", R"("yes")"},
        CoerceCase{kBool, "1", "1.0"},
        // types that are never converted
        CoerceCase{R"({"type":"string"})", "5", "5.0"},
        CoerceCase{R"({"type":["string","null"]})", R"("5")", R"("5")"},
        CoerceCase{R"({"type":["string","null"]})", R"("true")", R"("true")"},
        CoerceCase{R"({"type":"null"})", R"("5")", R"("5")"},
        CoerceCase{R"({"type":"Integer"})", R"("5")", R"("5")"},  // names are exact
        CoerceCase{"{}", R"("5")", R"("5")"}, CoerceCase{"null", R"("5")", R"("5")"},
        CoerceCase{"7", R"("5")", R"("5")"}));

INSTANTIATE_TEST_SUITE_P(
    NodesAndResolution, CoerceTable,
    ::testing::Values(
        CoerceCase{R"({"type":["null","integer"]})", R"("5")", "5"},
        CoerceCase{R"({"Type":"integer"})", R"("5")", "5"},  // member names ignore case
        // "type" sorts after "TYPE", so it is the spelling that counts
        CoerceCase{R"({"TYPE":"integer","type":"string"})", R"("5")", R"("5")"},
        // "type" keeps whatever is written, so a later misfit still replaces it
        CoerceCase{R"({"TYPE":"integer","type":5})", R"("5")", R"("5")"},
        // a "$ref" that is not a string is passed over and the earlier spelling stays
        CoerceCase{R"({"$REF":"#/definitions/Count","$ref":5})", R"("5")", "5", R"({"Count":{"type":"integer"}})"},
        CoerceCase{R"({"$ref":"#/definitions/Count"})", R"("5")", "5", R"({"Count":{"type":"integer"}})"},
        CoerceCase{R"({"$ref":"#/definitions/Missing"})", R"("5")", R"("5")", R"({"Count":{"type":"integer"}})"},
        // members beside a followed reference are dropped
        CoerceCase{R"({"$ref":"#/definitions/S","type":"integer"})", R"("5")", R"("5")", R"({"S":{"type":"string"}})"},
        CoerceCase{R"({"anyOf":[{"type":"null"},{"type":"integer"}]})", R"("5")", "5"},
        CoerceCase{R"({"oneOf":[{"type":"string"}],"anyOf":[{"type":"integer"}]})", R"("5")", R"("5")"},
        CoerceCase{R"({"oneOf":[],"anyOf":[{"type":"integer"}]})", R"("5")", "5"},
        CoerceCase{R"({"oneOf":[{"type":"null"},{"type":"boolean"}]})", R"(" True")", "true"},
        CoerceCase{R"({"anyOf":[{"$ref":"#/definitions/N"}]})", R"("2.5")", "2.5", R"({"N":{"type":"number"}})"},
        // a typed node ignores its alternatives
        CoerceCase{R"({"type":"string","anyOf":[{"type":"integer"}]})", R"("5")", R"("5")"},
        // "type": null stops the type search, so the alternatives decide
        CoerceCase{R"({"type":null,"anyOf":[{"type":"integer"}]})", R"("5")", "5"},
        // wrong-typed members are passed over, the others still read
        CoerceCase{R"({"type":"integer","properties":5,"$ref":7})", R"("5")", "5"}));

INSTANTIATE_TEST_SUITE_P(
    Containers, CoerceTable,
    ::testing::Values(
        CoerceCase{R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"("{\"n\":\"3\",\"x\":\"y\"}")",
                   R"({"n":3,"x":"y"})"},
        CoerceCase{R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"({"n":"3","x":"y"})",
                   R"({"n":3,"x":"y"})"},
        CoerceCase{R"({"type":"object"})", R"("{bad")", R"("{bad")"},
        CoerceCase{R"({"type":"object"})", R"("[1]")", R"("[1]")"},
        CoerceCase{R"({"type":"object"})", R"(" null ")", "null"},
        CoerceCase{R"({"type":"object"})", R"("{\"m\":1,\"k\":[2]}")", R"({"k":[2.0],"m":1.0})"},
        CoerceCase{R"({"type":"object"})", "5", "5.0"},
        CoerceCase{R"({"properties":{"n":{"type":"integer"}}})", R"("{\"n\":\"3\"}")", R"({"n":3})"},
        CoerceCase{R"({"type":"array","items":{"type":"integer"}})", R"("[\"1\",\"2\"]")", "[1,2]"},
        CoerceCase{R"({"type":"array","items":{"type":"integer"}})", R"(["1","2","x",3])", R"([1,2,"x",3.0])"},
        CoerceCase{R"({"type":"array","items":{"type":"integer"}})", R"("null")", "null"},
        CoerceCase{R"({"type":"array","items":{"type":"integer"}})", R"("{}")", R"("{}")"},
        CoerceCase{R"({"type":"array"})", R"("[\"1\",2]")", R"(["1",2.0])"},
        // numbers inside a decoded string are read as the client's numbers are
        CoerceCase{R"({"type":"array"})", R"("[9007199254740993,12345678901234567890,2,0.5]")",
                   "[9007199254740993,12345678901234567890,2.0,0.5]"},
        CoerceCase{R"({"items":{"type":"boolean"}})", R"("[\"true\"]")", "[true]"},
        CoerceCase{R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})",
                   R"("[[\"1\"],\"[\\\"2\\\"]\"]")", "[[1],[2]]"},
        // a definition that refers only to itself stays an unresolved reference: "object"
        CoerceCase{R"({"$ref":"#/definitions/A"})", R"("{\"a\":1}")", R"({"a":1.0})", R"({"A":{"$ref":"#/definitions/A"}})"},
        CoerceCase{R"({"$ref":"#/definitions/A"})", R"("5")", R"("5")", R"({"A":{"$ref":"#/definitions/A"}})"},
        CoerceCase{R"({"$ref":"#/definitions/A"})", R"(["5"])", R"(["5"])", R"({"A":{"$ref":"#/definitions/A"}})"},
        // recursive definitions coerce at every level within reach
        CoerceCase{R"({"$ref":"#/definitions/T"})", R"({"n":"1","kids":[{"n":"2","kids":"[{\"n\":\"3\"}]"}]})",
                   R"({"kids":[{"kids":[{"n":3}],"n":2}],"n":1})",
                   R"({"T":{"type":"object","properties":{"n":{"type":"integer"},"kids":{"type":"array","items":{"$ref":"#/definitions/T"}}}}})"}));

TEST(Coerce, NaNAndInfinityWords) {
  Json nan = coerceOne(kNum, Json("NaN"));
  ASSERT_TRUE(nan.is_number_float());
  EXPECT_TRUE(std::isnan(nan.get<double>()));
  for (const char* word : {"inf", "+Inf", "INFINITY"}) {
    Json v = coerceOne(kNum, Json(word));
    ASSERT_TRUE(v.is_number_float()) << word;
    EXPECT_EQ(v.get<double>(), HUGE_VAL) << word;
  }
  EXPECT_EQ(coerceOne(kNum, Json("-infinity")).get<double>(), -HUGE_VAL);
  // The integer rule falls back to the double syntax as well.
  EXPECT_TRUE(std::isinf(coerceOne(kInt, Json(" -Inf ")).get<double>()));
}

TEST(Coerce, SubnormalsSurvive) {
  Json v = coerceOne(kNum, Json("4.9e-324"));
  ASSERT_TRUE(v.is_number_float());
  EXPECT_GT(v.get<double>(), 0.0);
}

TEST(Coerce, ReturnsArgumentsUntouchedWithoutWork) {
  const Json args = clientJSON(R"({"a":"5","b":{"c":"1"}})");
  for (const char* schema : {R"({"type":"object"})", R"({"properties":{}})", R"({"properties":5})", "not json",
                             "", "[1]", "null"}) {
    EXPECT_EQ(typed(facade::coerce(args, schema)), typed(args)) << schema;
  }
  EXPECT_EQ(typed(facade::coerce(Json::object(), R"({"properties":{"a":{"type":"integer"}}})")), "{}");
  EXPECT_EQ(typed(facade::coerce(Json::array({"5"}), R"({"properties":{"a":{"type":"integer"}}})")), R"(["5"])");
}

TEST(Coerce, OnlyDescribedArgumentsChange) {
  const std::string schema =
      R"({"type":"object","Properties":{"a":{"type":"integer"},"flag":{"type":"boolean"}},"allOf":[{"properties":{"z":{"type":"integer"}}}]})";
  Json out = facade::coerce(clientJSON(R"({"a":"5","A":"6","z":"7","flag":"false","other":"8"})"), schema);
  EXPECT_EQ(typed(out), R"({"A":"6","a":5,"flag":false,"other":"8","z":"7"})");
}

// Builds {"type":"array","items":...} nested levels deep around an integer schema,
// and the matching value nested as deep around the string "1".
std::pair<std::string, Json> nestedArrays(int levels) {
  std::string schema = R"({"type":"integer"})";
  Json value = "1";
  for (int i = 0; i < levels; ++i) {
    schema = R"({"type":"array","items":)" + schema + "}";
    value = Json::array({value});
  }
  return {schema, value};
}

Json innermost(Json v) {
  while (v.is_array()) v = v.at(0);
  return v;
}

TEST(Coerce, ValuesDeeperThanSixteenLevelsStayAsSent) {
  auto [schema16, value16] = nestedArrays(16);  // the string sits at depth 16
  EXPECT_EQ(typed(innermost(coerceOne(schema16, value16))), "1");
  auto [schema17, value17] = nestedArrays(17);
  EXPECT_EQ(typed(innermost(coerceOne(schema17, value17))), R"("1")");
}

// A chain of n references, R0 -> R1 -> ... -> Rn, where Rn is an integer schema.
std::string refChain(int n) {
  Json defs = Json::object();
  for (int i = 0; i < n; ++i) defs["R" + std::to_string(i)] = {{"$ref", "#/definitions/R" + std::to_string(i + 1)}};
  defs["R" + std::to_string(n)] = {{"type", "integer"}};
  return defs.dump();
}

TEST(Coerce, ReferenceChainsFollowSeventeenHopsFromTheTop) {
  const std::string ref = R"({"$ref":"#/definitions/R1"})";  // the property itself is hop 1
  EXPECT_EQ(typed(coerceOne(ref, Json("5"), refChain(17))), "5");
  EXPECT_EQ(typed(coerceOne(ref, Json("5"), refChain(18))), R"("5")");
}

TEST(ResolveNode, ReportsTheSchemaItStoppedAt) {
  Json defs = clientJSON(R"({"A":{"$ref":"#/definitions/B","description":"dropped"},"B":{"type":"string","x":1}})");
  Json schema = clientJSON(R"({"$ref":"#/definitions/A"})");
  facade::resolved r = facade::resolveNode(&schema, &defs, 0);
  ASSERT_NE(r.schema, nullptr);
  EXPECT_EQ(r.schema, &defs["B"]);
  EXPECT_EQ(facade::primaryType(r.n), "string");

  // Past the limit nothing is followed.
  r = facade::resolveNode(&schema, &defs, 17);
  EXPECT_EQ(r.schema, &schema);
  EXPECT_EQ(facade::primaryType(r.n), "object");

  // An alternative list of only null types leaves the node as it is.
  Json nulls = clientJSON(R"({"anyOf":[{"type":"null"},{"type":["null"]}]})");
  r = facade::resolveNode(&nulls, nullptr, 0);
  EXPECT_EQ(r.schema, &nulls);
  EXPECT_EQ(facade::primaryType(r.n), "");

  // A bare reference counts as "object" and can be chosen even when unresolved.
  Json alts = clientJSON(R"({"oneOf":[{"type":"null"},{"$ref":"elsewhere"},{"type":"integer"}]})");
  r = facade::resolveNode(&alts, nullptr, 0);
  EXPECT_EQ(r.schema, &alts["oneOf"][1]);
}

struct TypeCase {
  const char* schema;
  const char* type;
};

class PrimaryTypeTable : public ::testing::TestWithParam<TypeCase> {};

TEST_P(PrimaryTypeTable, PicksTheSingleType) {
  Json schema = clientJSON(GetParam().schema);
  EXPECT_EQ(facade::primaryType(facade::decodeNode(&schema)), GetParam().type) << GetParam().schema;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryTypeTable,
    ::testing::Values(TypeCase{R"({"type":"string"})", "string"}, TypeCase{R"({"type":"widget"})", "widget"},
                      TypeCase{R"({"type":["string","null"]})", "string"},
                      TypeCase{R"({"type":["null","integer"]})", "integer"}, TypeCase{R"({"type":["null"]})", "null"},
                      TypeCase{R"({"type":[null,"string"]})", ""},
                      TypeCase{R"({"type":null,"properties":{"a":{}}})", ""},
                      TypeCase{R"({"type":[],"properties":{"a":{}}})", "object"},
                      TypeCase{R"({"type":["string",5],"items":{}})", "array"},
                      TypeCase{R"({"type":5,"$ref":"x"})", "object"}, TypeCase{R"({"properties":{}})", ""},
                      TypeCase{R"({"items":null})", "array"}, TypeCase{R"({"ITEMS":{}})", "array"},
                      TypeCase{R"({"$ref":""})", ""}, TypeCase{R"({"$ref":null,"items":[]})", "array"},
                      TypeCase{R"({"properties":null})", ""}, TypeCase{"{}", ""}, TypeCase{R"("string")", ""},
                      TypeCase{"null", ""}));

TEST(DecodeNode, ReadsMembersLeniently) {
  // The long s (U+017F) folds to s, so it spells "items" too.
  Json schema = clientJSON(R"({"item\u017f":{"type":"string"},"$REF":"#/x","enum":"no","oneOf":[1],"anyOf":null})");
  facade::node n = facade::decodeNode(&schema);
  ASSERT_NE(n.Items, nullptr);
  EXPECT_EQ(*n.Items, Json({{"type", "string"}}));
  EXPECT_EQ(n.Ref, "#/x");
  EXPECT_EQ(n.Enum, nullptr);
  EXPECT_TRUE(n.hasOneOf());
  EXPECT_EQ(n.AnyOf, nullptr);
  EXPECT_EQ(n.Type, nullptr);

  // A later JSON null empties a list that an earlier spelling set.
  Json twice = clientJSON(R"({"ENUM":[1],"enum":null,"Type":"x","type":null})");
  n = facade::decodeNode(&twice);
  EXPECT_FALSE(n.hasEnum());
  ASSERT_NE(n.Type, nullptr);
  EXPECT_TRUE(n.Type->is_null());
}

TEST(RequiredOf, ReadsTheTopLevelList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(facade::requiredOf(R"({"required":["b","a","b"],"properties":{"a":{}}})"), (V{"b", "a", "b"}));
  EXPECT_EQ(facade::requiredOf(R"({"Required":["x"]})"), (V{"x"}));
  EXPECT_EQ(facade::requiredOf(R"({"required":["x",5,null,"y"]})"), (V{"x", "y"}));
  EXPECT_EQ(facade::requiredOf(R"({"required":"x"})"), V{});
  EXPECT_EQ(facade::requiredOf(R"(["x"])"), V{});
  EXPECT_EQ(facade::requiredOf(R"({"required":["x"])"), V{});
  EXPECT_EQ(facade::requiredOf(""), V{});
}

}  // namespace
