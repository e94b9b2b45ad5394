/*
 * Gives the tests OpenAPI text from two sources: files found on disk and a document built in
 * memory. The first path walks the fixture package directories, filters by extension and name, and
 * returns sorted paths whose bytes are then read one file at a time. The second draws from a
 * seeded random generator: it first fixes a list of schema names, then builds schemas, a shared
 * parameter and operations that point at those names, and serializes the result. Since the names
 * exist before the first schema is built, a schema can refer forward, backward or to itself.
 */
#include "support/documents.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The comparison is exact and includes the dot: ".yaml" matches "a.yaml" but neither "a.yml" nor
// "a.YAML".
bool hasExt(const fs::path& p, std::initializer_list<const char*> exts) {
  for (const char* e : exts) {
    if (p.extension() == e) return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> fixtureDocuments(std::initializer_list<const char*> exts) {
  const fs::path modules = fs::path(KORVAXIS_SOURCE_DIR) / "tests/fixtures/npm/node_modules";
  std::vector<fs::path> out;
  for (const char* pkg : {"@scalar/galaxy", "@readme/oas-examples", "@octokit/openapi"}) {
    const fs::path dir = modules / pkg;
    // A package that is not installed is passed over, so with none installed the result is empty
    // rather than an error, and the caller can skip its test.
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file() || !hasExt(e.path(), exts)) continue;
      const std::string name = e.path().filename().string();
      if (name == "package.json" || name.find("asyncapi") != std::string::npos ||
          e.path().string().find("/asyncapi/") != std::string::npos) {
        continue;
      }
      // The dereferenced GitHub descriptions are 60-80 MB each and hold the same
      // operations as their referencing twins; one of them is enough.
      if (name.find(".deref.") != std::string::npos && name != "api.github.com.deref.json") continue;
      out.push_back(e.path());
    }
  }
  // Directory iteration has no specified order; sorting keeps runs comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps line endings and other bytes as they are on disk. A file that cannot be opened
// yields an empty string, not an exception.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Needs schemas to be at least 1, because references are drawn from the generated names and pick
// cannot draw from zero choices; operations may be 0, which leaves "paths" empty.
std::string denseDocument(std::uint32_t seed, int schemas, int operations) {
  using nlohmann::json;
  std::mt19937 rng(seed);
  // Yields 0 to n - 1. Every random choice goes through this one generator, so adding, dropping or
  // reordering a draw changes everything generated after it for the same seed.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };

  // Plain names, names the pattern cuts short, and prefixes of other names.
  static const char* const kOdd[] = {" Owner", "/x", "%20y", "~1z", "\xC3\xA9t\xC3\xA9", "+v", ":w", "<t>"};
  std::vector<std::string> names;
  for (int i = 0; i < schemas; ++i) {
    std::string base = "S" + std::to_string(i);
    if (chance(10)) base += ".v" + std::to_string(pick(3)) + "-x_y";
    names.push_back(base);
    // The base name stays in the list beside the longer one, so "S4" and "S4/x" can both be
    // defined and a reference cut at the slash still finds a schema.
    if (chance(15)) names.push_back(base + kOdd[pick(8)]);
  }
  // The name goes in unescaped: "S4/x" becomes "#/components/schemas/S4/x", with the slash left as
  // it is.
  auto ref = [&](const std::string& name) { return json{{"$ref", "#/components/schemas/" + name}}; };
  auto anyName = [&] { return names[pick(static_cast<int>(names.size()))]; };

  // A schema that refers to up to `refs` others in the ways the readers meet them.
  std::function<json(int, int)> schema = [&](int refs, int depth) -> json {
    json s = json::object();
    // Kinds 6 to 8 share the default case, so a third of the draws give plain objects. Past depth
    // 2 the kind is fixed at 6, which does not recurse; this is what ends the nesting.
    const int kind = depth > 2 ? 6 : pick(9);
    switch (kind) {
      case 0:
        return ref(anyName());
      case 1:
        s["type"] = "array";
        s["items"] = chance(70) ? ref(anyName()) : schema(refs, depth + 1);
        break;
      case 2: {
        json all = json::array();
        // The count, one to three, is drawn once in the initializer; drawing it in the condition
        // would change the limit on each pass.
        for (int k = 0, n = 1 + pick(3); k < n; ++k) all.push_back(chance(70) ? ref(anyName()) : schema(refs, depth + 1));
        s["allOf"] = all;
        if (chance(50)) s["properties"] = {{"own" + std::to_string(pick(5)), {{"type", "integer"}}}};
        break;
      }
      case 3: {
        json alts = json::array({{{"type", "null"}}});
        alts.push_back(chance(60) ? ref(anyName()) : json{{"type", "integer"}});
        s[chance(50) ? "oneOf" : "anyOf"] = alts;
        break;
      }
      case 4:
        s["type"] = "object";
        // Here the reference text sits in prose, not under a "$ref" key, so it looks like a
        // reference without being one.
        s["description"] = "see #/components/schemas/" + anyName() + " and #/components/schemas/" + anyName();
        break;
      case 5:
        s["enum"] = json::array({"#/components/schemas/" + anyName(), 1, 2.5, nullptr});
        break;
      default: {
        s["type"] = "object";
        json props = json::object();
        for (int k = 0, n = 1 + pick(4); k < n; ++k) {
          std::string pname = "p" + std::to_string(k);
          if (chance(5)) pname = "#/components/schemas/" + anyName();
          static const char* const kTypes[] = {"integer", "number", "boolean", "string"};
          // Only the first refs properties may be references: with refs 1 and four properties, p0
          // may be one while p1 to p3 get a plain type.
          props[pname] = (k < refs && chance(60)) ? ref(anyName()) : json{{"type", kTypes[pick(4)]}};
        }
        s["properties"] = props;
        if (chance(50)) s["required"] = json::array({"p0"});
        break;
      }
    }
    return s;
  };

  json components = {{"schemas", json::object()}};
  for (const auto& n : names) components["schemas"][n] = schema(1 + pick(4), 0);
  // A chain of references longer than flattening follows, and a self reference.
  for (int i = 0; i < 18; ++i) components["schemas"]["Chain" + std::to_string(i)] = ref("Chain" + std::to_string(i + 1));
  components["schemas"]["Chain18"] = {{"properties", {{"end", {{"type", "integer"}}}}}};
  components["schemas"]["Self"] = ref("Self");
  components["parameters"] = {{"Shared", {{"name", "shared"}, {"in", "query"}, {"schema", ref(anyName())}}}};

  json paths = json::object();
  for (int i = 0; i < operations; ++i) {
    json op = json::object();
    op["operationId"] = "op" + std::to_string(i);
    op["tags"] = json::array({"t" + std::to_string(pick(5))});
    json params = json::array();
    params.push_back({{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "integer"}}}});
    if (chance(50)) params.push_back({{"name", "q"}, {"in", "query"}, {"required", chance(50)}, {"schema", ref(anyName())}});
    if (chance(20)) params.push_back({{"$ref", "#/components/parameters/Shared"}});
    if (chance(20)) {
      params.push_back({{"name", "d"}, {"in", "query"}, {"description", "like #/components/schemas/" + anyName()},
                        {"schema", {{"type", "string"}}}});
    }
    op["parameters"] = params;
    if (chance(70)) {
      json body;
      switch (pick(5)) {
        case 0:
          body = ref(anyName());
          break;
        case 1:
          body = {{"allOf", json::array({ref(anyName()), ref(anyName())})}};
          break;
        case 2:
          // Half of these bodies start at Chain0, 18 references from the end, a quarter at Chain2,
          // 16 from it, and a quarter at the schema that refers to itself.
          body = ref(chance(50) ? "Chain0" : (chance(50) ? "Chain2" : "Self"));
          break;
        case 3:
          body = {{"type", "array"}, {"items", ref(anyName())}};
          break;
        default:
          body = schema(3, 0);
          break;
      }
      op["requestBody"] = {{"content", {{"application/json", {{"schema", body}}}}}};
    }
    // The index makes each path unique, so every path item holds one operation, under either
    // method.
    paths["/r" + std::to_string(i) + "/{id}"][chance(50) ? "post" : "put"] = op;
  }
  json doc = {{"openapi", "3.0.3"}, {"info", {{"title", "dense"}, {"version", "1"}}}, {"paths", paths},
              {"components", components}};
  return doc.dump();
}

}  // namespace testsupport
