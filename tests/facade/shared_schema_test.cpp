// Operations of parsed documents hold their input schema as an own part over shared
// definitions, decoded once. Every reader must see what it saw in the self-contained
// text: signatures, full descriptions, example arguments, the required list and
// coercion are compared with the same operation holding that text whole.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "facade/facade.h"
#include "facade/render.h"
#include "facade/schema.h"
#include "specloader/specloader.h"
#include "support/documents.h"

namespace facade {
namespace {

using common::Json;
using specloader::ToolSpec;

// A JSON value as a client would send it: every scalar as a string, containers also
// as their JSON text, so that coercion has something to convert at every level.
Json stringly(const Json& v, int depth) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = stringly(it.value(), depth + 1);
    if (depth % 2 == 1) return Json(out.dump());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(stringly(e, depth + 1));
    if (depth % 2 == 1) return Json(out.dump());
    return out;
  }
  if (v.is_string()) return Json("5");
  return Json(v.dump());
}

// Compares every reader's output for all operations of a document; returns how many
// operations were compared.
std::size_t expectSameAsText(const std::string& data, const std::string& what) {
  SCOPED_TRACE(what);
  auto parsed = specloader::Parse(data);
  if (!parsed.ok()) return 0;
  const std::vector<ToolSpec>& specs = parsed.value();
  std::shared_ptr<const registry> r = buildRegistry(specs);
  std::size_t n = 0;
  for (const ToolSpec& op : specs) {
    const ToolSpec* held = r->op(op.Name);
    if (held == nullptr || held->InputSchema != op.InputSchema) continue;  // a repeated name
    const std::shared_ptr<const decodedSchema> decoded = schemaOf(*r, op);
    ToolSpec whole = op;
    whole.InputSchema = specloader::OperationSchema::FromText(specloader::InputSchemaText(op));
    const decodedSchema wholeDecoded(whole.InputSchema);

    EXPECT_EQ(signature(op, *decoded), signature(whole)) << op.Name;
    const std::string fullText = full(whole);
    EXPECT_EQ(full(op, *decoded), fullText) << op.Name;
    EXPECT_EQ(requiredOf(*decoded), requiredOf(wholeDecoded)) << op.Name;

    // Arguments from the example, sent as strings, and every property as "5".
    Json args = stringly(common::parseJSON(exampleArgs(whole)).value(), 0);
    if (wholeDecoded.props != nullptr) {
      for (auto p = wholeDecoded.props->begin(); p != wholeDecoded.props->end(); ++p) {
        if (!args.contains(p.key())) args[p.key()] = "5";
      }
    }
    EXPECT_EQ(coerce(args, *decoded), coerce(args, wholeDecoded)) << op.Name;
    ++n;
  }
  return n;
}

TEST(SharedSchemas, RealDocumentsReadAsTheirWholeText) {
  const auto docs = testsupport::fixtureDocuments({".json", ".yaml", ".yml"});
  if (docs.empty()) GTEST_SKIP() << "fixture packages missing (make fixtures)";
  std::size_t compared = 0;
  for (const auto& p : docs) compared += expectSameAsText(testsupport::readFile(p), p.string());
  EXPECT_GT(compared, 1000u);
}

TEST(SharedSchemas, DenseReferenceGraphsReadAsTheirWholeText) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    EXPECT_EQ(expectSameAsText(testsupport::denseDocument(seed, 60, 120), "seed " + std::to_string(seed)), 120u);
  }
}

TEST(SharedSchemas, ReferencesResolveOnlyToCarriedNames) {
  // "P Q" is a definition, but the reference pattern captures only "P", so the
  // self-contained text carries "P" and a reference to "P Q" stays unresolved (an
  // "object"); "P" itself resolves to an integer.
  auto defs = std::make_shared<const specloader::Definitions>(std::map<std::string, std::string>{
      {"P", R"({"type":"integer"})"}, {"P Q", R"({"type":"boolean"})"}});
  const definitionsView view(defs.get());
  ASSERT_NE(view.find("P"), nullptr);
  EXPECT_EQ(*view.find("P"), Json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(view.find("P Q"), nullptr);
  EXPECT_EQ(view.find("R"), nullptr);
  const Json schema = Json::parse(R"({"$ref":"#/definitions/P Q"})");
  Json value = "true";
  coerceValue(value, &schema, view, 0);
  EXPECT_EQ(value, Json("true"));
  const Json intSchema = Json::parse(R"({"$ref":"#/definitions/P"})");
  value = " 7 ";
  coerceValue(value, &intSchema, view, 0);
  EXPECT_EQ(value, Json(7));
}

}  // namespace
}  // namespace facade
