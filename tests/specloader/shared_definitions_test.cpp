// The input schema text shown for every operation equals the text of the builder that
// copied every reachable definition into each operation (tests/specloader/
// reference_schema.cpp), for every operation of the real fixture documents and of
// generated documents with dense reference graphs.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "specloader/parse.h"
#include "specloader/schema.h"
#include "specloader/reference_schema.h"
#include "specloader/specloader.h"
#include "support/documents.h"
#include "support/request_shapes.h"

namespace specloader {
namespace {

// Compares Parse's specs with the reference builder run over the same records;
// returns the number of operations compared.
std::size_t expectSameAsReference(const std::string& data, const std::string& what) {
  SCOPED_TRACE(what);
  auto specs = Parse(data);
  auto decoded = decodeDocument(data);
  EXPECT_EQ(specs.ok(), decoded.ok());
  if (!specs.ok() || !decoded.ok()) return 0;
  document& doc = decoded.value();
  for (auto& [name, text] : doc.Components.Schemas) text = rewriteComponentRefs(text);

  std::size_t i = 0;
  for (const auto& [path, item] : doc.Paths) {
    for (const Method& m : kMethods) {
      const std::unique_ptr<operation>& slot = item.*m.op;
      const std::string method(m.name);
      if (slot == nullptr) continue;
      operation op = *slot;
      resolveBodyRef(op.RequestBody, doc.Components.RequestBodies);
      auto want = reference::buildToolInputSchema(item.Parameters, op, doc.Components.Parameters,
                                                  doc.Components.Schemas);
      EXPECT_TRUE(want.ok());
      if (!want.ok() || i >= specs.value().size()) return i;
      const ToolSpec& got = specs.value()[i++];
      EXPECT_EQ(got.Method, method);
      EXPECT_EQ(got.Path, path);
      EXPECT_EQ(InputSchemaText(got), want.value().schema) << method << " " << path;
      // The shape keeps one parameter per name and location, where it first appears.
      auto firstOfEach = [](std::vector<std::string> names) {
        std::vector<std::string> out;
        for (std::string& n : names) {
          if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
        }
        return out;
      };
      EXPECT_NE(got.Shape, nullptr);
      if (got.Shape == nullptr) continue;
      EXPECT_EQ(testsupport::namesIn(*got.Shape, testsupport::kPath), firstOfEach(want.value().pathParams))
          << method << " " << path;
      EXPECT_EQ(testsupport::namesIn(*got.Shape, testsupport::kQuery), firstOfEach(want.value().queryParams))
          << method << " " << path;
    }
  }
  EXPECT_EQ(i, specs.value().size());
  return i;
}

TEST(SharedDefinitions, RealDocumentsShowTheReferenceText) {
  const auto docs = testsupport::fixtureDocuments({".json", ".yaml", ".yml"});
  if (docs.empty()) GTEST_SKIP() << "fixture packages missing (make fixtures)";
  std::size_t compared = 0;
  for (const auto& p : docs) compared += expectSameAsReference(testsupport::readFile(p), p.string());
  EXPECT_GT(compared, 1000u);
}

TEST(SharedDefinitions, DenseReferenceGraphsShowTheReferenceText) {
  int carrying = 0, unflattened = 0, cut = 0;
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    const std::string doc = testsupport::denseDocument(seed, 60, 120);
    EXPECT_EQ(expectSameAsReference(doc, "seed " + std::to_string(seed)), 120u);
    auto specs = Parse(doc);
    ASSERT_TRUE(specs.ok());
    for (const auto& s : specs.value()) {
      const std::string text = InputSchemaText(s);
      carrying += text.find(R"("definitions":{)") != std::string::npos;
      unflattened += text.find(R"("allOf":[)") != std::string::npos;
      cut += text.find(R"(#/definitions/S)") != std::string::npos && text.find(" Owner") != std::string::npos;
    }
  }
  // The documents exercise what they are made for.
  EXPECT_GT(carrying, 300);
  EXPECT_GT(unflattened, 50);
  EXPECT_GT(cut, 10);
}

TEST(SharedDefinitions, CarriedSetIsTheClosureOverTheReferenceGraph) {
  // A reaches B reaches C; D only from itself; names cut by the pattern resolve to
  // their cut form.
  auto defs = std::make_shared<const Definitions>(std::map<std::string, std::string>{
      {"A", R"({"$ref":"#/definitions/B"})"},
      {"B", R"({"description":"see #/definitions/C and #/definitions/Nowhere"})"},
      {"C", R"({"items":{"$ref":"#/definitions/A"}})"},
      {"D", R"({"$ref":"#/definitions/D"})"},
      {"P", "{}"},
      {"P Q", "{}"},
  });
  using Ids = std::vector<std::uint32_t>;
  EXPECT_EQ(defs->referencesOf(R"({"$ref":"#/definitions/P Q","x":"#/definitions/A#/definitions/A"})"), (Ids{0, 4}));
  EXPECT_EQ(defs->reach({0}), (Ids{0, 1, 2}));
  EXPECT_EQ(defs->reach({3}), (Ids{3}));
  EXPECT_EQ(defs->reach({}), Ids{});
  EXPECT_EQ(defs->find("P Q"), 5u);
  EXPECT_EQ(defs->find("Nowhere"), Definitions::npos);
  // Only names the pattern captures whole resolve.
  EXPECT_TRUE(defs->carries("P"));
  EXPECT_FALSE(defs->carries("P Q"));
  EXPECT_FALSE(defs->carries("Nowhere"));
  EXPECT_FALSE(defs->carries(""));
}

}  // namespace
}  // namespace specloader
