// Meta-tool calls a hostile client can make cheaply: describeOperation with a very
// long unknown name (every operation is a suggestion candidate), and loadToolset /
// unloadToolset naming one large category many times over.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "facade/facade.h"
#include "specloader/specloader.h"

namespace {

using common::Json;

// n operations in one category, named like the operations of a large API.
std::vector<specloader::ToolSpec> category(int n) {
  std::vector<specloader::ToolSpec> specs;
  for (int i = 0; i < n; ++i) {
    specloader::ToolSpec s;
    s.Name = "repos/operation-" + std::to_string(i);
    s.Method = "GET";
    s.Path = "/repos/items/" + std::to_string(i);
    s.Tags = {"c"};
    s.InputSchema = specloader::OperationSchema::FromText(R"({"type":"object"})");
    specs.push_back(std::move(s));
  }
  return specs;
}

class NullSink : public facade::ToolSink {
 public:
  void AddTools(std::vector<mcp::ToolEntry>) override {}
  void DeleteTools(const std::vector<std::string>&) override {}
};

const mcp::ToolEntry& toolNamed(const std::vector<mcp::ToolEntry>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.tool.name == name) return t;
  }
  std::abort();
}

// describeOperation with an unknown name of range(1) bytes on range(0) operations.
// The name repeats a prefix of every operation's name, so each byte starts a partial
// match: the worst case for matching names one by one.
void BM_DescribeLongUnknownName(benchmark::State& state) {
  auto fac = facade::Facade::New(nullptr);
  fac->Update(category(static_cast<int>(state.range(0))));
  const auto tools = fac->Tools();
  const mcp::ToolEntry& describe = toolNamed(tools, "describeOperation");
  std::string name;
  const std::string piece = "repos/operation-x";
  while (name.size() < static_cast<std::size_t>(state.range(1))) name += piece;
  name.resize(static_cast<std::size_t>(state.range(1)));
  common::Context ctx;
  const mcp::CallToolRequest req{"describeOperation", Json{{"name", name}}};
  // The first call builds the registry's name automaton; it is timed apart.
  benchmark::DoNotOptimize(describe.handler(ctx, req));
  for (auto _ : state) benchmark::DoNotOptimize(describe.handler(ctx, req));
  state.counters["operations"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DescribeLongUnknownName)
    ->Args({2000, 100 << 10})
    ->Args({2000, 1 << 20})
    ->Args({22000, 1 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first unknown name on a fresh 22,000-operation registry, automaton build included.
void BM_FirstUnknownNameBuildsTheAutomaton(benchmark::State& state) {
  const auto specs = category(22000);
  const mcp::CallToolRequest req{"describeOperation", Json{{"name", "no-such-operation"}}};
  common::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    auto fac = facade::Facade::New(nullptr);
    fac->Update(specs);
    const auto tools = fac->Tools();
    state.ResumeTiming();
    benchmark::DoNotOptimize(toolNamed(tools, "describeOperation").handler(ctx, req));
  }
}
BENCHMARK(BM_FirstUnknownNameBuildsTheAutomaton)->Unit(benchmark::kMillisecond)->UseRealTime();

// loadToolset or unloadToolset with {"categories": ["c"] x 100000} on a category of
// 2,000 operations; the other half of each round is not timed.
void runRepeatedCategory(benchmark::State& state, bool timeLoad) {
  NullSink sink;
  auto fac = facade::Facade::New(nullptr);
  fac->Bind(&sink);
  fac->Update(category(2000));
  const auto tools = fac->Tools();
  const mcp::ToolEntry& load = toolNamed(tools, "loadToolset");
  const mcp::ToolEntry& unload = toolNamed(tools, "unloadToolset");
  const Json args{{"categories", Json(std::vector<std::string>(100000, "c"))}};
  const mcp::CallToolRequest loadReq{"loadToolset", args};
  const mcp::CallToolRequest unloadReq{"unloadToolset", args};
  common::Context ctx;
  for (auto _ : state) {
    if (!timeLoad) state.PauseTiming();
    benchmark::DoNotOptimize(load.handler(ctx, loadReq));
    if (!timeLoad) state.ResumeTiming();
    if (timeLoad) state.PauseTiming();
    benchmark::DoNotOptimize(unload.handler(ctx, unloadReq));
    if (timeLoad) state.ResumeTiming();
  }
}
void BM_LoadRepeatedCategory(benchmark::State& state) { runRepeatedCategory(state, true); }
BENCHMARK(BM_LoadRepeatedCategory)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_UnloadRepeatedCategory(benchmark::State& state) { runRepeatedCategory(state, false); }
BENCHMARK(BM_UnloadRepeatedCategory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
