// Real OpenAPI documents from the npm fixture packages (tests/fixtures/npm, installed
// by `make fixtures`): every one loads, with one spec per operation.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "specloader/document_dump.h"
#include "specloader/parse.h"
#include "specloader/specloader.h"
#include "support/documents.h"

namespace specloader {
namespace {

namespace fs = std::filesystem;

const fs::path kModules = fs::path(KORVAXIS_SOURCE_DIR) / "tests/fixtures/npm/node_modules";
// Counts get/post/put/patch/delete members of the path items under "paths"; -1 when
// the text is not an OpenAPI or Swagger document.
long countOperations(const std::string& jsonText) {
  const auto doc = nlohmann::json::parse(jsonText, nullptr, false);
  if (!doc.is_object() || !(doc.contains("openapi") || doc.contains("swagger"))) return -1;
  long n = 0;
  const auto paths = doc.find("paths");
  if (paths == doc.end() || !paths->is_object()) return 0;
  for (const auto& [path, item] : paths->items()) {
    if (!item.is_object()) continue;
    for (const char* m : {"get", "post", "put", "patch", "delete"}) {
      if (item.contains(m) && item[m].is_object()) ++n;
    }
  }
  return n;
}

// The JSON form of a YAML document: json/x.json beside yaml/x.yaml, or x.json beside x.yaml.
fs::path jsonTwin(const fs::path& yaml) {
  std::string s = yaml.string();
  const std::size_t at = s.rfind("/yaml/");
  if (at != std::string::npos) s.replace(at, 6, "/json/");
  fs::path p(s);
  p.replace_extension(".json");
  return p;
}

// Path ascending byte-wise, then GET, POST, PUT, PATCH, DELETE; every spec named and
// with an object schema.
void expectExtractionOrder(const std::vector<ToolSpec>& specs) {
  static const std::map<std::string, int> kRank{{"GET", 0}, {"POST", 1}, {"PUT", 2}, {"PATCH", 3}, {"DELETE", 4}};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ASSERT_FALSE(specs[i].Name.empty()) << specs[i].Path;
    ASSERT_EQ(InputSchemaText(specs[i]).front(), '{') << specs[i].Name;
    if (i == 0) continue;
    const auto& a = specs[i - 1];
    const auto& b = specs[i];
    ASSERT_TRUE(a.Path < b.Path || (a.Path == b.Path && kRank.at(a.Method) < kRank.at(b.Method)))
        << a.Method << " " << a.Path << " / " << b.Method << " " << b.Path;
  }
}

#define SKIP_WITHOUT_FIXTURES()                                                                     \
  if (!fs::exists(kModules)) GTEST_SKIP() << "fixture documents not installed (run `make fixtures`)"

TEST(RealDocuments, JSON) {
  SKIP_WITHOUT_FIXTURES();
  int loaded = 0;
  for (const auto& p : testsupport::fixtureDocuments({".json"})) {
    const std::string text = testsupport::readFile(p);
    const long want = countOperations(text);
    if (want < 0) continue;
    SCOPED_TRACE(p.string());
    auto got = Parse(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(static_cast<long>(got.value().size()), want);
    expectExtractionOrder(got.value());
    if (text.size() < (1u << 20)) {
      auto pruned = decodeDocument(text, true);
      auto full = decodeDocument(text, false);
      ASSERT_TRUE(pruned.ok() && full.ok());
      EXPECT_EQ(dumpDocument(pruned.value()), dumpDocument(full.value()));
    }
    ++loaded;
  }
  EXPECT_GT(loaded, 50);
}

TEST(RealDocuments, YAML) {
  SKIP_WITHOUT_FIXTURES();
  int loaded = 0;
  for (const auto& p : testsupport::fixtureDocuments({".yaml", ".yml"})) {
    const fs::path twin = jsonTwin(p);
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(fs::exists(twin)) << twin;
    const long want = countOperations(testsupport::readFile(twin));
    if (want < 0) continue;
    const std::string text = testsupport::readFile(p);
    auto got = Parse(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(static_cast<long>(got.value().size()), want);
    auto pruned = decodeDocument(text, true);
    auto full = decodeDocument(text, false);
    ASSERT_TRUE(pruned.ok() && full.ok());
    EXPECT_EQ(dumpDocument(pruned.value()), dumpDocument(full.value()));
    ++loaded;
  }
  EXPECT_GT(loaded, 50);
}

}  // namespace
}  // namespace specloader
