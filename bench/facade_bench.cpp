// The facade's registry and search on a large API: GitHub's description (when the
// npm fixtures are installed) or a generated list of the same size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/context.h"
#include "facade/facade.h"
#include "specloader/specloader.h"

namespace {

using common::Json;

std::vector<specloader::ToolSpec> generatedSpecs() {
  static const char* kTags[] = {"repos", "issues", "pulls", "actions", "orgs", "users", "teams", "gists"};
  std::vector<specloader::ToolSpec> specs;
  // Operation 9, for example, is issues/operation-9, a POST on /issues/{owner}/{repo}/items/9.
  // Each of the eight tags gets 150 operations, and a third of all operations are POST.
  for (int i = 0; i < 1200; ++i) {
    specloader::ToolSpec s;
    s.Name = std::string(kTags[i % 8]) + "/operation-" + std::to_string(i);
    s.Method = i % 3 ? "GET" : "POST";
    s.Path = "/" + std::string(kTags[i % 8]) + "/{owner}/{repo}/items/" + std::to_string(i);
    s.Tags = {kTags[i % 8]};
    // Only the number in the first line differs between operations; the long paragraph is the same
    // for all, giving a text search a realistic amount to read.
    s.Description = "Summary of operation " + std::to_string(i) +
                    "\n\nA longer description that explains parameters, pagination, rate limits and the "
                    "permissions a token needs. See the documentation for more details about this endpoint.";
    s.InputSchema = specloader::OperationSchema::FromText(
        R"({"properties":{"owner":{"type":"string"},"repo":{"type":"string"}},"required":["owner","repo"],"type":"object"})");
    specs.push_back(std::move(s));
  }
  return specs;
}

const std::vector<specloader::ToolSpec>& specs() {
  // Loaded once for the whole program. A missing file, a failed parse or an empty result each lead
  // to the generated list.
  static const std::vector<specloader::ToolSpec> all = [] {
    namespace fs = std::filesystem;
    const fs::path p = fs::path(KORVAXIS_SOURCE_DIR) /
                       "tests/fixtures/npm/node_modules/@octokit/openapi/generated/api.github.com.json";
    std::ifstream f(p, std::ios::binary);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      auto parsed = specloader::Parse(ss.str());
      // Moves the vector out of the result, which avoids copying every operation.
      if (parsed.ok() && !parsed.value().empty()) return std::move(parsed).value();
    }
    return generatedSpecs();
  }();
  return all;
}

void BM_BuildRegistry(benchmark::State& state) {
  const auto& s = specs();
  // Each iteration builds a registry from the same specs and discards it, so its destruction is
  // timed too.
  for (auto _ : state) benchmark::DoNotOptimize(facade::buildRegistry(s));
  // Reads 1200 when the generated list was used, which tells the two data sets apart in the
  // output.
  state.counters["operations"] = static_cast<double>(s.size());
}
BENCHMARK(BM_BuildRegistry)->Unit(benchmark::kMillisecond);

// One searchOperations call through its tool entry, as the serving layer makes it.
void runSearch(benchmark::State& state, const Json& args) {
  // No dispatcher is needed, because searching sends no request to an API.
  auto fac = facade::Facade::New(nullptr);
  // Has to come before the searches, which otherwise would have no operations to look through.
  fac->Update(specs());
  auto tools = fac->Tools();
  // Relies on Tools() listing the search tool first: the handler is called directly, so the name
  // in the request does not select it. The reference points into tools, which must stay alive
  // through the loop.
  const mcp::ToolEntry& search = tools.front();
  common::Context ctx;
  mcp::CallToolRequest req{"searchOperations", args};
  for (auto _ : state) {
    auto r = search.handler(ctx, req);
    benchmark::DoNotOptimize(r);
  }
  state.counters["operations"] = static_cast<double>(specs().size());
}

// The generated list contains this phrase nowhere, so without the fixtures this run, too, measures
// a query that does not match as a whole.
void BM_SearchKeyword(benchmark::State& state) { runSearch(state, {{"query", "Pull Request"}}); }
BENCHMARK(BM_SearchKeyword)->Unit(benchmark::kMicrosecond);

// Nothing matches, neither the whole query nor any of its words: both scans run.
void BM_SearchKeywordNoMatch(benchmark::State& state) { runSearch(state, {{"query", "zzzz-qqqq-xxxx"}}); }
BENCHMARK(BM_SearchKeywordNoMatch)->Unit(benchmark::kMicrosecond);

// The whole query occurs nowhere; its words rank the operations.
void BM_SearchWords(benchmark::State& state) { runSearch(state, {{"query", "merge pull request"}}); }
BENCHMARK(BM_SearchWords)->Unit(benchmark::kMicrosecond);

// Differs from the tag repos in case only; on the generated list that tag covers 150 operations.
void BM_SearchCategory(benchmark::State& state) { runSearch(state, {{"category", "REPOS"}}); }
BENCHMARK(BM_SearchCategory)->Unit(benchmark::kMicrosecond);

// Passes neither a query nor a category.
void BM_SearchOverview(benchmark::State& state) { runSearch(state, Json::object()); }
BENCHMARK(BM_SearchOverview)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
