// Argument coercion and operation rendering on large input schemas: the largest
// operation of the GitHub description (when the npm fixtures are installed) and a
// generated schema of the same shape.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.h"
#include "facade/render.h"
#include "facade/schema.h"
#include "specloader/specloader.h"

namespace {

using common::Json;

// A body of many typed properties, enums, arrays of references and a
// self-referencing definition, written the way the input-schema builder writes it.
specloader::ToolSpec generatedOp() {
  Json props = Json::object();
  Json required = Json::array();
  // The 80 properties cycle through eight shapes, ten of each: field_0, field_8 and so on are
  // integers, field_5, field_13 and so on refer to Tree. The shape of a field therefore follows
  // from its number alone, and every run measures the same schema.
  for (int i = 0; i < 80; ++i) {
    const std::string name = "field_" + std::to_string(i);
    Json s;
    switch (i % 8) {
      case 0: s = {{"type", "integer"}, {"description", "Count of things.\nMore detail."}}; break;
      case 1: s = {{"type", "boolean"}}; break;
      case 2: s = {{"type", "number"}, {"description", "A ratio."}}; break;
      case 3: s = {{"enum", {"asc", "desc", nullptr}}, {"type", "string"}}; break;
      // The doubled braces matter: a list holding one key and value pair becomes an object, so
      // items is {"$ref": ...} and not a two-element array.
      case 4: s = {{"type", "array"}, {"items", {{"$ref", "#/definitions/Label"}}}}; break;
      case 5: s = {{"$ref", "#/definitions/Tree"}, {"description", "A tree."}}; break;
      case 6: s = {{"anyOf", {{{"type", "null"}}, {{"type", "integer"}}}}}; break;
      default: s = {{"type", "string"}, {"description", "Some text <b>&amp;</b>."}}; break;
    }
    props[name] = s;
    // Every third field is required, 27 of the 80. Because 3 and 8 share no factor, each of the
    // eight shapes occurs both as a required and as an optional property.
    if (i % 3 == 0) required.push_back(name);
  }
  // Tree refers to itself through the items of children, so code that expands references has to
  // stop somewhere on its own.
  Json defs = {
      {"Label", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}, {"color", {{"type", "string"}}}}}}},
      {"Tree",
       {{"type", "object"},
        {"properties",
         {{"id", {{"type", "integer"}}}, {"children", {{"type", "array"}, {"items", {{"$ref", "#/definitions/Tree"}}}}}}}}}};
  Json schema = {{"definitions", defs}, {"properties", props}, {"required", required}, {"type", "object"}};
  specloader::ToolSpec op;
  op.Name = "generated/update";
  op.Method = "PATCH";
  op.Path = "/things/{id}";
  op.Description = "Update a thing.\nLong description follows.";
  // The schema is handed over as JSON text, the same form InputSchemaText gives back for size
  // comparison and for stringArgs.
  op.InputSchema = specloader::OperationSchema::FromText(common::encodeJSON(schema).value());
  return op;
}

// The GitHub operation with the largest input schema, or the generated one.
const specloader::ToolSpec& largeOp() {
  // The static is initialised on the first call only, so reading and parsing the large file
  // happens once, outside the timed loops, and the three benchmarks on largeOp share the result.
  static const specloader::ToolSpec op = [] {
    namespace fs = std::filesystem;
    const fs::path p =
        fs::path(KORVAXIS_SOURCE_DIR) / "tests/fixtures/npm/node_modules/@octokit/openapi/generated/api.github.com.json";
    std::ifstream f(p, std::ios::binary);
    // A missing file, a failed parse and an empty operation list all fall through to generatedOp,
    // so the benchmark runs without the fixtures.
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      auto specs = specloader::Parse(ss.str());
      if (specs.ok() && !specs.value().empty()) {
        const specloader::ToolSpec* best = &specs.value().front();
        for (const auto& s : specs.value()) {
          // The comparison is strict, so the first of several equally large schemas wins.
          if (specloader::InputSchemaText(s).size() > specloader::InputSchemaText(*best).size()) best = &s;
        }
        // This returns a copy: best points into specs, which is destroyed when this block ends.
        return *best;
      }
    }
    return generatedOp();
  }();
  return op;
}

// Client arguments for every property of op, each sent as a string that coercion
// turns into the declared type.
Json stringArgs(const specloader::ToolSpec& op) {
  Json schema = common::parseJSON(specloader::InputSchemaText(op)).value();
  const Json* props = facade::memberOf(schema, "properties", facade::memberKind::kObject);
  const Json* defs = facade::memberOf(schema, "definitions", facade::memberKind::kObject);
  Json args = Json::object();
  // An operation without a properties object gets no arguments; BM_Coerce then still runs, and its
  // label says 0 args.
  if (props == nullptr) return args;
  for (auto it = props->begin(); it != props->end(); ++it) {
    // The reference is resolved first, since a property such as field_5 carries only a $ref and
    // its type stands in the definition. There it finds Tree, an object, and gets the object text
    // below.
    std::string_view type = facade::primaryType(facade::resolveNode(&it.value(), defs, 0).n);
    if (type == "integer") {
      args[it.key()] = " 42 ";
    } else if (type == "number") {
      args[it.key()] = "1.5e3";
    } else if (type == "boolean") {
      args[it.key()] = "TRUE";
    } else if (type == "object") {
      // The ids are strings inside the text as well, at the top and within children, while Tree
      // declares them as integers, so there is conversion work below the top level too.
      args[it.key()] = R"({"id":"7","name":"x","children":[{"id":"8"}]})";
    } else if (type == "array") {
      args[it.key()] = R"(["1","2","3"])";
    } else {
      args[it.key()] = "text";
    }
  }
  return args;
}

// The operation is passed as a function and not as a value, so that registering a benchmark does
// not load the file; that happens when the benchmark body first calls Op.
template <const specloader::ToolSpec& (*Op)()>
void BM_Coerce(benchmark::State& state) {
  const specloader::ToolSpec& op = Op();
  // Built before the loop and const, so each iteration starts from the same unconverted strings.
  const Json args = stringArgs(op);
  const facade::decodedSchema schema(op.InputSchema);  // decoded once, as the registry does
  for (auto _ : state) {
    Json out = facade::coerce(args, schema);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(op.Name + " (" + std::to_string(args.size()) + " args)");
}

template <const specloader::ToolSpec& (*Op)()>
void BM_Signature(benchmark::State& state) {
  const specloader::ToolSpec& op = Op();
  const facade::decodedSchema schema(op.InputSchema);
  for (auto _ : state) {
    std::string s = facade::signature(op, schema);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(op.Name + " (" + std::to_string(specloader::InputSchemaText(op).size()) + " schema bytes)");
}

template <const specloader::ToolSpec& (*Op)()>
void BM_Full(benchmark::State& state) {
  const specloader::ToolSpec& op = Op();
  const facade::decodedSchema schema(op.InputSchema);
  for (auto _ : state) {
    std::string s = facade::full(op, schema);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(op.Name + " (" + std::to_string(specloader::InputSchemaText(op).size()) + " schema bytes)");
}

// Gives the generated operation the signature the templates take, a function returning a const
// reference, and builds it once.
const specloader::ToolSpec& generated() {
  static const specloader::ToolSpec op = generatedOp();
  return op;
}

// Without the fixtures these three measure the same operation as the three below; the label then
// reads generated/update.
BENCHMARK_TEMPLATE(BM_Coerce, largeOp)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Signature, largeOp)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Full, largeOp)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Coerce, generated)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Signature, generated)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Full, generated)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
