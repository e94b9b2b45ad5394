// Throughput of the JSON writer, reader and re-indenter on a generated ~1 MB document
// shaped like an OpenAPI description, and of the reader on GitHub's API description
// (about 13 MB).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.h"

namespace {

const common::Json& document() {
  static const common::Json doc = [] {
    common::Json paths = common::Json::object();
    // The size is checked only after each batch of 50 paths, because dump() serialises everything
    // built so far and checking per path would make setup far slower. The text can thus overshoot
    // 1,000,000 bytes by up to one batch, and the bound on i ends the loop in any case.
    for (int i = 0; paths.dump().size() < 1000000 && i < 100000; i += 50) {
      for (int k = i; k < i + 50; ++k) {
        const std::string id = std::to_string(k);
        common::Json op = {
            {"operationId", "getThing" + id},
            {"summary", "Fetch thing " + id + " <with> & \"quotes\" \xe2\x80\x94 caf\xc3\xa9"},
            {"tags", {"things", "group" + std::to_string(k % 17)}},
            {"parameters",
             {{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "integer"}, {"minimum", 1}}}},
              {{"name", "limit"}, {"in", "query"}, {"schema", {{"type", "number"}, {"default", 0.25 * k}}}}}},
            {"responses",
             {{"200",
               {{"description", "OK"},
                {"content",
                 {{"application/json",
                   {{"schema", {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/Thing"}}}}}}}}}}}}},
        };
        // The id is part of the key, as in /things/7/{id}, so no path overwrites another and the
        // document keeps growing.
        paths["/things/" + id + "/{id}"] = {{"get", op}};
      }
    }
    return common::Json{{"openapi", "3.0.3"}, {"paths", paths}};
  }();
  return doc;
}

// Encoded once and shared: it is the input of the reading benchmarks and the byte count for the
// writing one.
const std::string& documentText() {
  static const std::string text = common::encodeJSON(document()).value();
  return text;
}

void BM_EncodeJSON(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto r = common::encodeJSON(doc);
    benchmark::DoNotOptimize(r);
  }
  // The rate counts bytes of output text here. Calling documentText() after the loop keeps its
  // one-time encoding out of the timing.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(documentText().size()));
}
BENCHMARK(BM_EncodeJSON)->Unit(benchmark::kMillisecond);

// A JSON text written as a string literal, as a tool result carries a schema: a
// quote to escape every few bytes.
void BM_EncodeJSONTextAsString(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    // A new string each time, so the growth of the output buffer is part of the figure.
    std::string out;
    common::encodeJSONString(out, text);
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes read, not the longer escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncodeJSONTextAsString)->Unit(benchmark::kMillisecond);

void BM_ParseJSON(benchmark::State& state) {
  const auto& text = documentText();
  for (auto _ : state) {
    // The parsed value is destroyed at the end of each iteration, so freeing it is timed along
    // with building it.
    auto r = common::parseJSON(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJSON)->Unit(benchmark::kMillisecond);

void BM_PrettyJSON(benchmark::State& state) {
  const auto& text = documentText();
  for (auto _ : state) {
    auto r = common::prettyJSON(text);
    benchmark::DoNotOptimize(r);
  }
  // Counts the input text, not the indented result.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PrettyJSON)->Unit(benchmark::kMillisecond);

void BM_IsValidJSON(benchmark::State& state) {
  const auto& text = documentText();
  // Runs on the same bytes as BM_ParseJSON, so the two rates can be compared directly.
  for (auto _ : state) benchmark::DoNotOptimize(common::isValidJSON(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IsValidJSON)->Unit(benchmark::kMillisecond);

const std::string& gitHubText() {
  static const std::string text = [] {
    std::ifstream f(std::filesystem::path(KORVAXIS_SOURCE_DIR) /
                    "tests/fixtures/npm/node_modules/@octokit/openapi/generated/api.github.com.json",
                    std::ios::binary);
    std::ostringstream ss;
    // When the file cannot be opened nothing is copied and the text stays empty, which
    // BM_ReadGitHubJSON takes as the sign that the fixtures are absent.
    ss << f.rdbuf();
    return ss.str();
  }();
  return text;
}

// parseJSON (Arg 1) and isValidJSON (Arg 0) of GitHub's document.
void BM_ReadGitHubJSON(benchmark::State& state) {
  const auto& text = gitHubText();
  // Must come before the loop: otherwise an absent file would be reported as a very fast parse of
  // zero bytes.
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  const bool build = state.range(0) != 0;
  for (auto _ : state) {
    if (build) {
      auto r = common::parseJSON(text);
      benchmark::DoNotOptimize(r);
    } else {
      benchmark::DoNotOptimize(common::isValidJSON(text));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetLabel(build ? "parseJSON" : "isValidJSON");
}
BENCHMARK(BM_ReadGitHubJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
