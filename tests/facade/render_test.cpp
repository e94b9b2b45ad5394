// Rendering of operations: signatures, full descriptions, example arguments and labels.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "facade/render.h"
#include "specloader/specloader.h"

namespace {

using common::Json;
using specloader::ToolSpec;

// Pins the exact text that the render functions give for an operation. Most tests build a ToolSpec
// from literals, with the schema passed as text through OperationSchema::FromText, and compare the
// result of signature, full or exampleArgs with a literal. The label tables go one step lower:
// they parse a schema fragment and hand its address to typeLabel, in one test together with a set
// of definitions. The two shared specs are constants, so no test depends on another or on the
// order in which they run.
ToolSpec op(std::string name, std::string method, std::string path, std::string description, std::string schema) {
  ToolSpec s;
  s.Name = std::move(name);
  s.Method = std::move(method);
  s.Path = std::move(path);
  s.Description = std::move(description);
  // The text goes in unparsed, because one test passes JSON that breaks off in the middle and
  // expects full to print it back as it was.
  s.InputSchema = specloader::OperationSchema::FromText(std::move(schema));
  return s;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
// function that returns Json. After a failure the caller goes on with a default Json, and value()
// is not called on a failed result.
Json parse(const std::string& text) {
  auto parsed = common::parseJSON(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : Json();
}

// Has one argument from the path, required and described, and one optional argument without a
// description, so both forms of an argument line show up. The second line of the description is
// there to be left out of the signature.
const ToolSpec kGetPet = op("getPet", "GET", "/pets/{petId}", "Fetch one pet.\nLonger text about pets.",
                            R"({"properties":{"petId":{"description":"Pet id","type":"string"},)"
                            R"("verbose":{"type":"boolean"}},"required":["petId"],"type":"object"})");

// The "(required)" mark and the dash with its text are separate additions: petId gets both and
// verbose neither, so its line ends right after the type.
TEST(Signature, PathAndQueryArguments) {
  EXPECT_EQ(facade::signature(kGetPet),
            "getPet  (GET /pets/{petId})\n"
            "Fetch one pet.\n"
            "Arguments:\n"
            "  petId: string (required) \u2014 Pet id\n"
            "  verbose: boolean\n");
}

// The full text is the signature, a blank line, the schema indented by two spaces, another blank
// line and the example. The example holds required arguments, so verbose is in the schema but not
// in the example.
TEST(Full, SignatureSchemaAndExample) {
  EXPECT_EQ(facade::full(kGetPet),
            "getPet  (GET /pets/{petId})\n"
            "Fetch one pet.\n"
            "Arguments:\n"
            "  petId: string (required) \u2014 Pet id\n"
            "  verbose: boolean\n"
            "\n"
            "Schema:\n"
            "{\n"
            "  \"properties\": {\n"
            "    \"petId\": {\n"
            "      \"description\": \"Pet id\",\n"
            "      \"type\": \"string\"\n"
            "    },\n"
            "    \"verbose\": {\n"
            "      \"type\": \"boolean\"\n"
            "    }\n"
            "  },\n"
            "  \"required\": [\n"
            "    \"petId\"\n"
            "  ],\n"
            "  \"type\": \"object\"\n"
            "}\n"
            "\n"
            "Example arguments:\n"
            "{\n"
            "  \"petId\": \"...\"\n"
            "}\n");
}

// A body with references, enums of numbers and null, arrays of arrays and
// alternatives, as the input-schema builder writes it.
const ToolSpec kCreateIssue = op(
    "createIssue", "POST", "/repos/{owner}/{repo}/issues", "\n\n   Create an issue.\r\nIn a repository.",
    R"({"definitions":{"Label":{"properties":{"color":{"type":"string"},"name":{"type":"string"}},"type":"object"}},)"
    R"("properties":{"assignees":{"items":{"type":"string"},"type":"array"},"body":{"type":["string","null"]},)"
    R"("labels":{"description":"Labels to set.\nMore text.","items":{"$ref":"#/definitions/Label"},"type":"array"},)"
    R"("limit":{"enum":[10,1000000,2.5],"type":"integer"},)"
    R"("milestone":{"oneOf":[{"type":"string"},{"type":"integer"}]},)"
    R"("owner":{"description":"The account owner.","type":"string"},"repo":{"type":"string"},)"
    R"("state":{"enum":["open","closed",null],"type":"string"},)"
    R"("title":{"description":"  Issue title  ","type":"string"},)"
    R"("weights":{"items":{"items":{"type":"number"},"type":"array"},"type":"array"}},)"
    R"("required":["owner","repo","title","labels","state","milestone","weights","limit"],"type":"object"})");

// Blank lines before the description are skipped and the carriage return after its first line is
// dropped. The type list of string and null reads as plain "string", while the null inside the
// enum of state stays visible as <nil>. In limit, 1000000 turns into 1e+06 but 10 and 2.5 keep
// their form. Label is an object and not an enum, so its name is shown although its definition is
// at hand.
TEST(Signature, BodyArgumentsWithReferencesEnumsAndAlternatives) {
  EXPECT_EQ(facade::signature(kCreateIssue),
            "createIssue  (POST /repos/{owner}/{repo}/issues)\n"
            "Create an issue.\n"
            "Arguments:\n"
            "  assignees: string[]\n"
            "  body: string\n"
            "  labels: Label[] (required) \u2014 Labels to set.\n"
            "  limit: {10|1e+06|2.5} (required)\n"
            "  milestone: string|integer (required)\n"
            "  owner: string (required) \u2014 The account owner.\n"
            "  repo: string (required)\n"
            "  state: {open|closed|<nil>} (required)\n"
            "  title: string (required) \u2014 Issue title\n"
            "  weights: number[][] (required)\n");
}

// An enum gives its first value (10, "open") and alternatives give their first member, so
// milestone is a string. An array holds one element built from its items: weights, an array of
// arrays of numbers, becomes [[0]]. The arguments assignees and body are missing because they are
// not required, yet inside Label both properties are filled although it has no required list.
TEST(ExampleArgs, FollowsReferencesEnumsAndAlternatives) {
  EXPECT_EQ(facade::exampleArgs(kCreateIssue),
            R"({"labels":[{"color":"...","name":"..."}],"limit":10,"milestone":"...","owner":"...",)"
            R"("repo":"...","state":"open","title":"...","weights":[[0]]})");
}

// "A" comes before "b" because capitals have lower byte values, even though b is the required one.
// The required name zz has no property and so gets no argument line. The description of d is a
// number, not text, and is left out.
TEST(Signature, ArgumentsSortByteWiseRegardlessOfRequired) {
  ToolSpec s = op("op", "DELETE", "/x", "",
                  R"({"properties":{"b":{"type":"integer"},"A":{"$ref":"#/definitions/Pet","description":"The pet."},)"
                  R"("c":{"$ref":"#/definitions/Pet"},"d":{"description":5,"type":"string"}},"required":["b","zz"]})");
  EXPECT_EQ(facade::signature(s),
            "op  (DELETE /x)\n"
            "Arguments:\n"
            "  A: Pet \u2014 The pet.\n"
            "  b: integer (required)\n"
            "  c: Pet\n"
            "  d: string\n");
  // A required name without a property gets the placeholder text.
  EXPECT_EQ(facade::exampleArgs(s), R"({"b":0,"zz":"..."})");
}

// Covers a schema without a properties member and one where it is empty. Both say "none", the
// second even though its required list names an argument.
TEST(Signature, NoPropertiesMeansNoArguments) {
  EXPECT_EQ(facade::signature(op("ping", "GET", "/ping", "  Health check.  ", R"({"type":"object"})")),
            "ping  (GET /ping)\nHealth check.\nArguments: none\n");
  // A description of nothing but white space leaves no line behind, not even an empty one, so
  // "Arguments: none" follows the heading directly.
  EXPECT_EQ(facade::signature(op("ping", "GET", "/ping", " \n\t", R"({"properties":{},"required":["a"]})")),
            "ping  (GET /ping)\nArguments: none\n");
}

TEST(Full, InvalidSchemaTextIsShownUnchanged) {
  // Breaks off where a value should follow, so it cannot be parsed as JSON.
  const std::string bad = "{\"properties\": {\"a\": ";
  ToolSpec s = op("broken", "PUT", "/b", "Broken.", bad);
  EXPECT_EQ(facade::signature(s), "broken  (PUT /b)\nBroken.\nArguments: none\n");
  EXPECT_EQ(facade::exampleArgs(s), "{}");
  // The raw text stands where the indented schema would be, with the headings and blank lines
  // around it unchanged, so the layout does not depend on whether the schema can be read.
  EXPECT_EQ(facade::full(s),
            "broken  (PUT /b)\nBroken.\nArguments: none\n\nSchema:\n" + bad + "\n\nExample arguments:\n{}\n");
}

TEST(ExampleArgs, SelfReferenceStopsAtTheNinthLevel) {
  ToolSpec s = op("tree", "POST", "/tree", "",
                  R"({"definitions":{"Node":{"properties":{"child":{"$ref":"#/definitions/Node"},)"
                  R"("name":{"type":"string"}},"type":"object"}},)"
                  R"("properties":{"root":{"$ref":"#/definitions/Node"}},"required":["root"],"type":"object"})");
  // Nine nested objects: depths 0 to 8 are filled, the members at depth 9 are null.
  std::string want = R"({"child":null,"name":null})";
  // Works from the inside out: the starting text is the object at depth 8, and the eight rounds
  // for depths 7 to 0 wrap it, which gives nine objects. The name in the object at depth 7 sits at
  // depth 8 and is still filled. In the innermost object even the plain string is null, so the
  // bound comes before the type.
  for (int depth = 7; depth >= 0; --depth) want = R"({"child":)" + want + R"(,"name":"..."})";
  EXPECT_EQ(facade::exampleArgs(s), R"({"root":)" + want + "}");
}

TEST(ExampleArgs, ValuesByType) {
  ToolSpec s = op(
      "kinds", "POST", "/k", "",
      R"({"definitions":{"Mode":{"enum":["fast","slow"]}},"properties":{)"
      R"("arr":{"type":"array"},"big":{"enum":[12345678901234567890,1.5]},"flag":{"type":"boolean"},)"
      R"("mode":{"$ref":"#/definitions/Mode"},"n":{"type":"number"},"nil":{"enum":[null,1]},)"
      R"("obj":{"type":"object"},"odd":{"type":"widget"},"anyOfNull":{"anyOf":[{"type":"null"},{"type":"boolean"}]},)"
      R"("txt":{"enum":["a<b&c>"]},"nested":{"properties":{"x":{"type":"integer"},"y":{"items":{}}}}},)"
      R"("required":["arr","big","flag","mode","n","nil","obj","odd","anyOfNull","txt","nested","nested"]})");
  // The keys come out sorted, and nested appears once although it is required twice. The large
  // integer is written as 12345678901234567000, so digits past the seventeenth are lost. An enum
  // that starts with null gives null, but anyOf passes over its null type and takes the boolean.
  // The unknown type widget gets the text placeholder, y counts as an array because it has items,
  // and the characters <, & and > are written as escapes.
  EXPECT_EQ(facade::exampleArgs(s),
            R"({"anyOfNull":false,"arr":[],"big":12345678901234567000,"flag":false,"mode":"fast","n":0,"nested":{"x":0,"y":["..."]},)"
            R"("nil":null,"obj":{},"odd":"...","txt":"a\u003cb\u0026c\u003e"})");
  // Pretty printing in the full text carries the same values.
  EXPECT_NE(facade::full(s).find("\"nested\": {\n    \"x\": 0,\n    \"y\": [\n      \"...\"\n    ]\n  },"),
            std::string::npos);
}

TEST(ExampleArgs, ManySelfReferencesStayBounded) {
  // Ten properties referring back to their own definition would give 10^9 values at
  // depth 8; the example is cut off with nulls instead.
  Json props = Json::object();
  // Each property points back to the definition that holds it, so every further level multiplies
  // the number of values by ten.
  for (int i = 0; i < 10; ++i) props["p" + std::to_string(i)] = {{"$ref", "#/definitions/Fan"}};
  Json schema = {{"definitions", {{"Fan", {{"type", "object"}, {"properties", props}}}}},
                 {"properties", {{"fan", {{"$ref", "#/definitions/Fan"}}}}},
                 {"required", {"fan"}}};
  std::string example = facade::exampleArgs(op("fan", "GET", "/fan", "", schema.dump()));
  // Reading the example back shows that the cut leaves well-formed JSON and does not just break
  // off the text.
  Json decoded = parse(example);
  ASSERT_TRUE(decoded.is_object());
  // The cut may only thin out the deeper levels: two steps below fan there must still be objects.
  EXPECT_TRUE(decoded["fan"]["p0"]["p0"].is_object());
  EXPECT_NE(example.find("null"), std::string::npos);
  EXPECT_LT(example.size(), 10u * 1000 * 1000);
}

// Serves the parameterized table and the test with definitions. The members point to string
// literals, which live as long as the program, so cases can be copied freely.
struct LabelCase {
  const char* schema;
  const char* label;
};

class TypeLabelTable : public ::testing::TestWithParam<LabelCase> {};

// The typeLabel function takes a pointer, so the parsed schema needs a local variable that
// outlives the call. The schema text is added to the message because a failed case is otherwise
// known by its index.
TEST_P(TypeLabelTable, Labels) {
  Json schema = parse(GetParam().schema);
  EXPECT_EQ(facade::typeLabel(&schema), GetParam().label) << GetParam().schema;
}

// No definitions are passed here, so a reference to Pet can only show its name. A reference
// outside "#/definitions/" reads as "object", and one with nothing after that prefix gives an
// empty label. Null is dropped from a list of types but kept among alternatives:
// ["null","integer"] is "integer", while oneOf of string and null is "string|null". Where both
// oneOf and anyOf are present, oneOf is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeLabelTable,
    ::testing::Values(
        LabelCase{R"({"type":"string"})", "string"}, LabelCase{R"({"$ref":"#/definitions/Pet"})", "Pet"},
        LabelCase{R"({"type":"array","items":{"$ref":"#/definitions/Pet"}})", "Pet[]"},
        LabelCase{R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})", "string[][]"},
        LabelCase{R"({"oneOf":[{"type":"string"},{"type":"null"}]})", "string|null"},
        LabelCase{R"({"oneOf":[{"type":"string"}],"anyOf":[{"type":"integer"}]})", "string"},
        LabelCase{R"({"anyOf":[{"type":"integer"},{}]})", "integer|any"},
        LabelCase{R"({"enum":["asc","desc"],"type":"string"})", "{asc|desc}"},
        LabelCase{R"({"enum":[1,2.5,1000000,123456]})", "{1|2.5|1e+06|123456}"},
        LabelCase{R"({"enum":[null,true,[1,"a"],{"b":2,"a":0.00001}]})", "{<nil>|true|[1 a]|map[a:1e-05 b:2]}"},
        LabelCase{R"({"enum":[]})", "any"}, LabelCase{"{}", "any"}, LabelCase{"null", "any"},
        LabelCase{R"({"$ref":"#/components/schemas/Pet"})", "object"}, LabelCase{R"({"$ref":"#/definitions/"})", ""},
        LabelCase{R"({"type":"array"})", "array"}, LabelCase{R"({"items":{"type":"integer"}})", "integer[]"},
        LabelCase{R"({"type":"array","items":null})", "any[]"},
        LabelCase{R"({"type":["null","integer"]})", "integer"}, LabelCase{R"({"type":"widget"})", "widget"},
        LabelCase{R"({"properties":{"a":{}}})", "object"},
        // enum comes first, then references, then alternatives
        LabelCase{R"({"enum":["x"],"$ref":"#/definitions/Pet","oneOf":[{}]})", "{x}"},
        LabelCase{R"({"$ref":"#/definitions/Pet","oneOf":[{}]})", "Pet"}));

// With definitions, a named enum shows its values and a reference to a place inside a
// definition shows that place's type; other names stay names.
TEST(TypeLabel, ReferencesIntoDefinitions) {
  // This is the content of a definitions member, without the member itself, although the
  // references below still spell out "#/definitions/". The name after that prefix is therefore a
  // top-level key here.
  const Json defs = parse(
      R"({"State":{"enum":["active","inactive","closed"],"type":"string"},"Alias":{"$ref":"#/definitions/State"},)"
      R"("Many":{"enum":[1,2,3,4,5,6,7,8,9,10]},"Loop":{"$ref":"#/definitions/Loop"},)"
      R"("Disk":{"properties":{"image":{"type":"string"},"size":{"$ref":"#/definitions/Disk/properties/image"},)"
      R"("a/b":{"items":{"type":"integer"},"type":"array"},"tags":{"items":{"$ref":"#/definitions/State"}},)"
      R"("self":{"$ref":"#/definitions/Disk/properties/self"}},"type":"object"},)"
      R"("Pair":{"oneOf":[{"type":"integer"},{"type":"boolean"}]}})");
  // At most eight enum values are shown: eight appear in full, while a ninth is replaced by an
  // ellipsis. Alias reaches State through a second reference. In a JSON Pointer "~1" stands for a
  // slash and "%7E" is the URL form of "~", so both spellings find the key "a/b". Array positions
  // may not have leading zeros, so "01" finds nothing, and neither does 2, as Pair has two
  // alternatives. Loop keeps its name because no enum is ever reached.
  const std::vector<LabelCase> cases = {
      {R"({"$ref":"#/definitions/State"})", "{active|inactive|closed}"},
      {R"({"$ref":"#/definitions/Alias"})", "{active|inactive|closed}"},
      {R"({"items":{"$ref":"#/definitions/State"},"type":"array"})", "{active|inactive|closed}[]"},
      {R"({"$ref":"#/definitions/Many"})", "{1|2|3|4|5|6|7|8|…}"},
      {R"({"enum":["a","b","c","d","e","f","g","h","i"]})", "{a|b|c|d|e|f|g|h|…}"},
      {R"({"enum":["a","b","c","d","e","f","g","h"]})", "{a|b|c|d|e|f|g|h}"},
      {R"({"$ref":"#/definitions/Disk"})", "Disk"},
      {R"({"$ref":"#/definitions/Loop"})", "Loop"},
      {R"({"$ref":"#/definitions/Disk/properties/image"})", "string"},
      {R"({"$ref":"#/definitions/Disk/properties/size"})", "string"},
      {R"({"$ref":"#/definitions/Disk/properties/a~1b"})", "integer[]"},
      {R"({"$ref":"#/definitions/Disk/properties/a%7E1b"})", "integer[]"},
      {R"({"$ref":"#/definitions/Disk/properties/tags"})", "{active|inactive|closed}[]"},
      {R"({"$ref":"#/definitions/Pair/oneOf/1"})", "boolean"},
      {R"({"$ref":"#/definitions/Pair/oneOf/01"})", "any"},
      {R"({"$ref":"#/definitions/Pair/oneOf/2"})", "any"},
      {R"({"$ref":"#/definitions/Disk/properties/missing"})", "any"},
      {R"({"$ref":"#/definitions/Nowhere/properties/x"})", "any"},
      // A place that refers to itself ends at the reference bound.
      {R"({"$ref":"#/definitions/Disk/properties/self"})", "any"},
  };
  for (const LabelCase& c : cases) {
    const Json schema = parse(c.schema);
    EXPECT_EQ(facade::typeLabel(&schema, &defs), c.label) << c.schema;
  }
}

// Labels follow the schema text as deep as it goes and are never cut short.
TEST(TypeLabel, DeepNestingIsLabelledInFull) {
  // A schema is open repeated levels times, then inner, then close repeated as often. The expected
  // label is a std::string because it is computed by repeat and not a literal.
  struct Case {
    int levels;
    const char* open;
    const char* close;
    const char* inner;
    std::string want;
  };
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each array level adds one "[]", so 65 levels end in 65 pairs. A oneOf with a single member
  // adds nothing, which leaves "boolean" after 70 levels, whereas each anyOf puts one more "null|"
  // in front. The level counts must stay within the depth that common::parseJSON accepts, or parse
  // reports a failure.
  const std::vector<Case> cases = {
      {65, R"({"type":"array","items":)", "}", R"({"type":"string"})", "string" + repeat("[]", 65)},
      {900, R"({"type":"array","items":)", "}", R"({"type":"string"})", "string" + repeat("[]", 900)},
      {70, R"({"oneOf":[)", "]}", R"({"type":"boolean"})", "boolean"},
      {70, R"({"anyOf":[{"type":"null"},)", "]}", R"({"$ref":"#/definitions/Pet"})", repeat("null|", 70) + "Pet"},
  };
  for (const auto& c : cases) {
    const std::string schema = repeat(c.open, c.levels) + c.inner + repeat(c.close, c.levels);
    Json parsed = parse(schema);
    EXPECT_EQ(facade::typeLabel(&parsed), c.want) << c.levels << " x " << c.open;
  }
}

// The deepest input schema the JSON reader accepts renders on a thread with the
// default stack, as the tool-call workers have; one level more is not read at all.
TEST(TypeLabel, DeepestReadableSchemaRendersOnAWorkerStack) {
  // Wraps the string type in the given number of arrays, each of which adds one level of JSON
  // nesting and one "[]" to the label.
  auto specWith = [](int arrays) {
    std::string prop = R"({"type":"string"})";
    for (int i = 0; i < arrays; ++i) prop = R"({"type":"array","items":)" + prop + "}";
    ToolSpec s;
    s.Name = "deep";
    s.Method = "GET";
    s.Path = "/deep";
    s.InputSchema = specloader::OperationSchema::FromText(R"({"properties":{"a":)" + prop + R"(},"type":"object"})");
    return s;
  };
  // The top object, "properties" and the innermost schema take three levels.
  const int deepest = static_cast<int>(common::kMaxJSONDepth) - 3;
  std::string text, beyond;
  // The specs are built, rendered and destroyed on the new thread, so all work on the deep schema
  // has to fit its stack. The results are written through references, and join must come before
  // the checks below read them.
  std::thread([&] {
    text = facade::signature(specWith(deepest));
    beyond = facade::signature(specWith(deepest + 1));
  }).join();
  std::string want = "  a: string";
  for (int i = 0; i < deepest; ++i) want += "[]";
  // The newline is part of the search, so a label with more or fewer brackets than expected does
  // not match. The message shows just the first 200 bytes of a very long line.
  EXPECT_NE(text.find(want + "\n"), std::string::npos) << text.substr(0, 200);
  // One level too many looks the same as a schema that is not valid JSON: the heading stays and
  // there are no arguments.
  EXPECT_EQ(beyond, "deep  (GET /deep)\nArguments: none\n");
}

struct LineCase {
  const char* text;
  const char* line;
};

class FirstLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(FirstLineTable, Trims) { EXPECT_EQ(facade::firstLine(GetParam().text), GetParam().line); }

// Blank lines at the start are skipped, and trimming also removes wide spaces such as U+2003 and
// U+00A0. Only a line feed ends the line: a carriage return or U+2028 between words stays in the
// text.
INSTANTIATE_TEST_SUITE_P(Cases, FirstLineTable,
                         ::testing::Values(LineCase{"", ""}, LineCase{" \n\t\r\n ", ""}, LineCase{"One.", "One."},
                                           LineCase{"  One.  \nTwo.", "One."}, LineCase{"\n\n  One. \r\nTwo.", "One."},
                                           LineCase{"\u2003One two\u00a0\nThree", "One two"},
                                           LineCase{"One\rstill one\nTwo", "One\rstill one"},
                                           LineCase{"line\u2028next", "line\u2028next"}));

}  // namespace
