// Parse of GitHub's API description (about 13 MB of JSON, and the same document
// written as block YAML) beside a bare libyaml event scan of the same bytes, which is
// the floor for any libyaml-based reader. Peak memory is measured in a fresh process:
//   specloader_bench --rss <file>   prints the peak RSS of one Parse of the file
// and the benchmark BM_PeakRSS runs that for both forms and reports the figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "specloader/json_events.h"
#include "specloader/parse.h"
#include "specloader/schema.h"
#include "specloader/specloader.h"
#include "support/yaml_twin.h"

namespace {

const std::filesystem::path kGitHub = std::filesystem::path(KORVAXIS_SOURCE_DIR) /
                                      "tests/fixtures/npm/node_modules/@octokit/openapi/generated/api.github.com.json";

// One allocation of the file's size, so the peak memory before parsing is the text.
std::string readFile(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return {};
  std::string text(size, '\0');
  std::ifstream f(p, std::ios::binary);
  f.read(text.data(), static_cast<std::streamsize>(size));
  return text;
}

const std::string& document(bool yaml) {
  static const std::string json = std::filesystem::exists(kGitHub) ? readFile(kGitHub) : std::string();
  static const std::string yamlText = json.empty() ? std::string() : benchsupport::yamlTwin(json);
  return yaml ? yamlText : json;
}

long scanEvents(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  long n = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      n = -1;
      break;
    }
    const bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    ++n;
    if (end) break;
  }
  yaml_parser_delete(&p);
  return n;
}

void BM_BareLibyamlScan(benchmark::State& state) {
  const std::string& text = document(state.range(0) != 0);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  for (auto _ : state) benchmark::DoNotOptimize(scanEvents(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) != 0 ? "yaml" : "json");
}
BENCHMARK(BM_BareLibyamlScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The strict-JSON fast path's scan alone: every event handed to a consumer that only
// counts them, so the figure is the scanner's (strings, escapes, numbers, structure).
void BM_FastPathScan(benchmark::State& state) {
  const std::string& text = document(false);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  long events = 0;
  for (auto _ : state) {
    events = 0;
    specloader::JSONScanner scanner(text);
    const bool ok = scanner.run([&](yaml_event_type_t, std::string_view s, yaml_scalar_style_t) {
      benchmark::DoNotOptimize(s.data());
      ++events;
      return true;
    });
    if (!ok) return state.SkipWithError("the fast path declined the document");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_FastPathScan)->Unit(benchmark::kMillisecond);

// The same scan by nlohmann-json's SAX parser, for comparison: a counting handler
// that keeps nothing.
struct CountingSax : nlohmann::json_sax<nlohmann::json> {
  long events = 0;
  bool count() {
    ++events;
    return true;
  }
  bool null() override { return count(); }
  bool boolean(bool) override { return count(); }
  bool number_integer(number_integer_t) override { return count(); }
  bool number_unsigned(number_unsigned_t) override { return count(); }
  bool number_float(number_float_t, const string_t&) override { return count(); }
  bool string(string_t& s) override {
    benchmark::DoNotOptimize(s.data());
    return count();
  }
  bool binary(binary_t&) override { return count(); }
  bool start_object(std::size_t) override { return count(); }
  bool key(string_t& s) override {
    benchmark::DoNotOptimize(s.data());
    return count();
  }
  bool end_object() override { return count(); }
  bool start_array(std::size_t) override { return count(); }
  bool end_array() override { return count(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void BM_NlohmannSaxScan(benchmark::State& state) {
  const std::string& text = document(false);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  long events = 0;
  for (auto _ : state) {
    CountingSax sax;
    if (!nlohmann::json::sax_parse(text, &sax)) return state.SkipWithError("nlohmann-json rejected the document");
    events = sax.events;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_NlohmannSaxScan)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = document(state.range(0) != 0);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  std::size_t specs = 0;
  for (auto _ : state) {
    auto r = specloader::Parse(text);
    if (!r.ok()) return state.SkipWithError(r.error().message().c_str());
    specs = r.value().size();
    benchmark::DoNotOptimize(specs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["specs"] = static_cast<double>(specs);
  state.SetLabel(state.range(0) != 0 ? "yaml" : "json");
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same Parse read by libyaml alone (JSON without the fast path), for comparison.
void BM_ParseLibYAMLOnly(benchmark::State& state) {
  const std::string& text = document(false);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  for (auto _ : state) {
    auto r = specloader::parseWith(text, specloader::Reader::kLibYAML);
    if (!r.ok()) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r.value().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLibYAMLOnly)->Unit(benchmark::kMillisecond);

// Reading the document records only (fast path for JSON), without building schemas.
void BM_DecodeDocument(benchmark::State& state) {
  const std::string& text = document(state.range(0) != 0);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  for (auto _ : state) {
    auto r = specloader::decodeDocument(text);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) != 0 ? "yaml" : "json");
}
BENCHMARK(BM_DecodeDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The input schemas of every GitHub operation from the decoded records.
void BM_BuildSchemas(benchmark::State& state) {
  const std::string& text = document(false);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  auto doc = specloader::decodeDocument(text);
  if (!doc.ok()) return state.SkipWithError(doc.error().message().c_str());
  std::map<std::string, std::string> texts;
  for (const auto& [name, schema] : doc.value().Components.Schemas) texts[name] = specloader::rewriteComponentRefs(schema);
  const auto defs = std::make_shared<const specloader::Definitions>(std::move(texts));
  std::size_t ops = 0;
  for (auto _ : state) {
    ops = 0;
    for (const auto& [path, item] : doc.value().Paths) {
      for (const auto* op : {&item.Get, &item.Post, &item.Put, &item.Patch, &item.Delete}) {
        if (*op == nullptr) continue;
        auto r = specloader::buildToolInputSchema(item.Parameters, **op, doc.value().Components.Parameters, defs);
        benchmark::DoNotOptimize(r.ok());
        ++ops;
      }
    }
  }
  state.counters["ops"] = static_cast<double>(ops);
}
BENCHMARK(BM_BuildSchemas)->Unit(benchmark::kMillisecond);

// Reading the records without the pruning, for comparison.
void BM_DecodeFullTree(benchmark::State& state) {
  const std::string& text = document(false);
  if (text.empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  for (auto _ : state) {
    auto r = specloader::decodeDocument(text, false);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeFullTree)->Unit(benchmark::kMillisecond);

// Peak resident memory of this process image in KiB (VmHWM; unlike ru_maxrss it
// starts afresh at exec).
long maxRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// In the child process: read the document, then Parse it once; prints
// "<document bytes> <peak KiB before Parse> <peak KiB after Parse>".
int rssChild(const char* path) {
  const std::string text = readFile(path);
  if (text.empty()) return 2;
  const long before = maxRSSKiB();
  auto r = specloader::Parse(text);
  const long after = maxRSSKiB();
  std::printf("%zu %ld %ld\n", text.size(), before, after);
  return r.ok() ? 0 : 1;
}

void BM_PeakRSS(benchmark::State& state) {
  const bool yaml = state.range(0) != 0;
  if (document(false).empty()) return state.SkipWithError("fixture documents not installed (make fixtures)");
  std::string path = kGitHub.string();
  if (yaml) {
    // The child reads the YAML form from a file, so converting it costs the child nothing.
    path = (std::filesystem::temp_directory_path() / ("specloader_bench_" + std::to_string(getpid()) + ".yaml")).string();
    std::ofstream(path, std::ios::binary) << document(true);
  }
  double docMB = 0, extraMB = 0, peakMB = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl("/proc/self/exe", "specloader_bench", "--rss", path.c_str(), static_cast<char*>(nullptr));
      _exit(3);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::size_t bytes = 0;
    long before = 0, after = 0;
    if (std::sscanf(out.c_str(), "%zu %ld %ld", &bytes, &before, &after) != 3) {
      if (yaml) std::filesystem::remove(path);
      return state.SkipWithError("child process failed");
    }
    docMB = static_cast<double>(bytes) / (1 << 20);
    peakMB = static_cast<double>(after) / 1024;
    extraMB = static_cast<double>(after - before) / 1024;
  }
  if (yaml) std::filesystem::remove(path);
  state.counters["doc_MB"] = docMB;
  state.counters["peak_rss_MB"] = peakMB;
  state.counters["parse_extra_MB"] = extraMB;
  state.counters["extra_per_doc_byte"] = docMB > 0 ? extraMB / docMB : 0;
  state.SetLabel(yaml ? "yaml" : "json");
}
BENCHMARK(BM_PeakRSS)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) return rssChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
