// End-to-end figures for `make bench` (scripts/bench.sh starts the upstream):
//
//   loadbench --bin <korvaxis-mcp> --base <url> --json <file> --yaml <file> [--runs N]
//     <url>/json/openapi.json and <url>/yaml/openapi.json serve the two files; every
//     other path under <url>/json/ answers a small JSON echo. Prints one table row per
//     figure: ours, the reference measured in the same run (or the fixed figure of
//     the Node.js server), the goal, and whether it is met. The floor row is the bare
//     fetch of the same URL plus a bare validating parse by simdjson, with start-up as
//     a multiple of it.
//   loadbench --yaml-of <json file> --out <yaml file>
//     Writes the document as block-style YAML.
//   loadbench --ab <old korvaxis-mcp> --bin <korvaxis-mcp> --base <url> [--runs N]
//     Start-up (medians, runs alternating between the two binaries) and peak RSS of
//     both against <url>/openapi.json, as multiples of that document's floor.
//   loadbench --one <file>
//     Parse of one document in this fresh process: "<bytes> <median ms> <peak RSS MiB>".
//   loadbench --large <label> --bin <korvaxis-mcp> --base <url> --file <file> --node-ms <ms>
//             --node-mib <MiB> [--runs N] [--category <name>] [--query <keyword>]
//     Rows for a large document served at <url>/openapi.json: start-up time and memory
//     against the fixed figures of the Node.js server, search and describe latencies,
//     describe full of the operation carrying the most definitions, and loadToolset of
//     a category followed by tools/list; and the floor row as above.
//
// Times are medians over the runs; latencies are percentiles over many calls.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#ifdef KORVAXIS_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "cmd/reconciler_testing.h"
#include "dispatcher/dispatcher.h"
#include "facade/facade.h"
#include "specloader/specloader.h"
#include "support/yaml_twin.h"

extern char** environ;

// Bytes requested through operator new, to see what a pass allocates. GCC cannot
// tell that the replaced delete pairs with the replaced new, which calls malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static std::atomic<std::size_t> gAllocated{0};

void* operator new(std::size_t n) {
  gAllocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

#ifdef KORVAXIS_HAVE_SIMDJSON
constexpr std::size_t kParsePadding = simdjson::SIMDJSON_PADDING;
#else
constexpr std::size_t kParsePadding = 0;
#endif

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Where the server's standard error goes.
std::string logPath() {
  static const std::string p = "/tmp/loadbench-" + std::to_string(getpid()) + ".log";
  return p;
}

// The server as a child process talking MCP over pipes.
class Server {
 public:
  Server(const std::string& bin, const std::string& apiURL) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KORVAXIS_API_URL=", 17) != 0) env.emplace_back(*e);
    }
    env.push_back("KORVAXIS_API_URL=" + apiURL);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = bin;
    char* argv[] = {arg0.data(), nullptr};
    start_ = Clock::now();
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", bin.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Server() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Clock::time_point started() const { return start_; }

  void send(const std::string& line) {
    std::string s = line + "\n";
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
      const ssize_t n = write(in_, p, left);
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // The next line from the server, or nothing after 30 s.
  std::optional<std::string> line() {
    for (;;) {
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return l;
      }
      scanned_ = buf_.size();
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return std::nullopt;
      char tmp[65536];
      const ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // Waits for the response with this id; notifications are skipped.
  // The answer to id; onLine runs as each line has arrived, before it is parsed.
  std::optional<nlohmann::json> response(long id, const std::function<void()>& onLine = [] {}) {
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      onLine();
      auto j = nlohmann::json::parse(*l, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
  }
  // Ends input and returns the child's peak RSS in MiB so far. It is read from the
  // child's own VmHWM while it runs: the ru_maxrss that wait4 reports also holds the
  // high-water mark of the address space the child had before its exec, which after
  // posix_spawn (a vfork) is this process's own, so a bench that has just parsed a
  // large document itself would report its own peak as the server's.
  double finish() {
    long hwmKB = -1;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) hwmKB = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    close(in_);
    in_ = -1;
    rusage ru{};
    int exitStatus = 0;
    wait4(pid_, &exitStatus, 0, &ru);
    pid_ = -1;
    return static_cast<double>(hwmKB >= 0 ? hwmKB : ru.ru_maxrss) / 1024.0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;
  Clock::time_point start_;
};

std::string request(long id, const std::string& method, const nlohmann::json& params) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::string toolCall(long id, const std::string& tool, const nlohmann::json& args) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", args}});
}

// initialize, its answer, then notifications/initialized; false when no answer came.
bool handshake(Server& s, long& id) {
  s.send(request(++id, "initialize",
                 {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                  {"clientInfo", {{"name", "loadbench"}, {"version", "1"}}}}));
  if (!s.response(id)) return false;
  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return true;
}

struct Startup {
  double ms = 0;
  double readyMs = 0;  // spawn to the first searchOperations answer, which needs the registry
  double rssMiB = 0;
};

// Spawn to the first tools/list answer, spawn to the answer of a searchOperations sent
// after it, and the process's peak memory once that is in.
Startup startup(const std::string& bin, const std::string& url, int runs) {
  std::vector<double> times;
  std::vector<double> ready;
  std::vector<double> rss;
  for (int i = 0; i < runs; ++i) {
    Server s(bin, url);
    s.send(request(1, "initialize",
                   {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                    {"clientInfo", {{"name", "loadbench"}, {"version", "1"}}}}));
    // Sends a request and notes when its answer, holding member in its result, came.
    auto timed = [&](const std::string& req, int id, const char* member, const char* what,
                     std::vector<double>& at) {
      s.send(req);
      auto r = s.response(id);
      at.push_back(msSince(s.started()));
      if (!r || !(*r)["result"].contains(member)) {
        std::fprintf(stderr, "no %s answer from %s\n", what, url.c_str());
        std::exit(1);
      }
    };
    timed(request(2, "tools/list", nlohmann::json::object()), 2, "tools", "tools/list", times);
    timed(toolCall(3, "searchOperations", nlohmann::json::object()), 3, "content", "searchOperations", ready);
    rss.push_back(s.finish());
    const std::string log = readFile(logPath());
    if (log.find("connected to ") == std::string::npos || log.find("; loaded 0 tools") != std::string::npos) {
      std::fprintf(stderr, "the server did not load the document from %s: %s\n", url.c_str(), log.c_str());
      std::exit(1);
    }
  }
  return {median(times), median(ready), median(rss)};
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

// One request at a time, the answer's round trip: from sending the request until the
// whole answer line has arrived. Reading the answer's JSON is the client's work and
// is left out (for a multi-megabyte describe answer it would be most of the figure).
Latency roundTrips(Server& s, long& id, int n, const std::function<std::string(long)>& make) {
  std::vector<double> v;
  v.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const long my = ++id;
    const auto t0 = Clock::now();
    s.send(make(my));
    double arrived = 0;
    auto r = s.response(my, [&] { arrived = msSince(t0); });
    v.push_back(arrived);
    if (!r || !r->contains("result") || (*r)["result"].value("isError", false)) {
      std::fprintf(stderr, "call failed: %s\n", r ? r->dump().substr(0, 300).c_str() : "no answer");
      std::exit(1);
    }
  }
  return {percentile(v, 0.5), percentile(v, 0.99)};
}

// Calls per second with inFlight requests outstanding.
double throughput(Server& s, long& id, int n, int inFlight, const std::function<std::string(long)>& make) {
  const auto t0 = Clock::now();
  int sent = 0;
  int done = 0;
  while (done < n) {
    while (sent < n && sent - done < inFlight) {
      s.send(make(++id));
      ++sent;
    }
    auto l = s.line();
    if (!l) {
      std::fprintf(stderr, "throughput run stalled\n");
      std::exit(1);
    }
    if (l->find("\"id\"") != std::string::npos) ++done;
  }
  return n / (msSince(t0) / 1000.0);
}

std::size_t onBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A bare libcurl GET with one reused handle: the floor of any call.
Latency bareGet(const std::string& url, int n) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (curl_easy_perform(c) != CURLE_OK) std::exit(1);
    v.push_back(msSince(t0));
  }
  curl_easy_cleanup(c);
  return {percentile(v, 0.5), percentile(v, 0.99)};
}

// Bare GETs per second from inFlight threads, each with its own handle.
double bareThroughput(const std::string& url, int n, int inFlight) {
  std::atomic<int> left{n};
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int t = 0; t < inFlight; ++t) {
    ts.emplace_back([&] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      while (left.fetch_sub(1) > 0) curl_easy_perform(c);
      curl_easy_cleanup(c);
    });
  }
  for (auto& t : ts) t.join();
  return n / (msSince(t0) / 1000.0);
}

double bareNlohmann(const std::string& text, int runs) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto j = nlohmann::json::parse(text);
    v.push_back(msSince(t0));
  }
  return median(v);
}

double bareLibyaml(const std::string& text, int runs) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&p, &ev)) break;
      const bool end = ev.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&ev);
      if (end) break;
    }
    yaml_parser_delete(&p);
    v.push_back(msSince(t0));
  }
  return median(v);
}

// V8's JSON.parse of the file (its read and decoding not counted), when node is here.
std::optional<double> bareNode(const std::string& file, int runs) {
  const std::string cmd = "node -e 'const t=require(\"fs\").readFileSync(process.argv[1],\"utf8\");const v=[];"
                          "for(let i=0;i<" + std::to_string(runs) +
                          ";i++){const s=process.hrtime.bigint();JSON.parse(t);"
                          "v.push(Number(process.hrtime.bigint()-s)/1e6)}v.sort((a,b)=>a-b);"
                          "console.log(v[Math.floor(v.length/2)])' '" + file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int rc = pclose(p);
  if (!got || rc != 0) return std::nullopt;
  return std::atof(buf);
}

struct Row {
  std::string what;
  std::string ours;
  std::string reference;
  std::string goal;
  bool met;
};

std::string fmt(double v, const char* unit, int digits = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f %s", digits, v, unit);
  return b;
}

void printTable(const std::vector<Row>& rows) {
  std::printf("| Figure | korvaxis-mcp | Reference (same run) | Goal | Met |\n|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.what.c_str(), r.ours.c_str(), r.reference.c_str(), r.goal.c_str(),
                r.met ? "yes" : "NO");
  }
}

// The floor of a start-up: the bare fetch of the document's URL into memory with one
// fresh libcurl handle, then a bare validating parse of those bytes by simdjson (a
// yardstick only, linked into this program alone). Medians over the runs; 0 for the
// parse where simdjson is not installed.
struct Floor {
  double fetchMs = 0;
  double parseMs = 0;
  double total() const { return fetchMs + parseMs; }
};

struct FloorBody {
  CURL* curl = nullptr;
  std::string bytes;
};

std::size_t onFloorBody(char* data, std::size_t size, std::size_t count, void* p) {
  auto* b = static_cast<FloorBody*>(p);
  const std::size_t n = size * count;
  if (b->bytes.empty()) {
    curl_off_t length = -1;
    curl_easy_getinfo(b->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) b->bytes.reserve(static_cast<std::size_t>(length) + kParsePadding);
  }
  b->bytes.append(data, n);
  return n;
}

Floor floorOf(const std::string& url, int runs) {
  std::vector<double> fetch;
  std::vector<double> parse;
  [[maybe_unused]] bool json = true;
  for (int i = 0; i < runs; ++i) {
    FloorBody b;
    const auto t0 = Clock::now();
    b.curl = curl_easy_init();
    curl_easy_setopt(b.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(b.curl, CURLOPT_WRITEFUNCTION, onFloorBody);
    curl_easy_setopt(b.curl, CURLOPT_WRITEDATA, &b);
    curl_easy_setopt(b.curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(b.curl);
    curl_easy_cleanup(b.curl);
    fetch.push_back(msSince(t0));
    if (rc != CURLE_OK || b.bytes.empty()) {
      std::fprintf(stderr, "floor: cannot fetch %s\n", url.c_str());
      std::exit(1);
    }
#ifdef KORVAXIS_HAVE_SIMDJSON
    if (!json) continue;
    // Fresh parser state each run, as a process that starts would have.
    simdjson::dom::parser fresh;
    const bool padded = b.bytes.capacity() >= b.bytes.size() + kParsePadding;
    const auto t1 = Clock::now();
    auto doc = fresh.parse(b.bytes.data(), b.bytes.size(), !padded);
    parse.push_back(msSince(t1));
    if (doc.error() != simdjson::SUCCESS) {
      // Not JSON (the YAML twin): the floor is the fetch.
      json = false;
      parse.clear();
    }
#endif
  }
  return {median(fetch), median(parse)};
}

std::string floorText(const Floor& f) {
#ifdef KORVAXIS_HAVE_SIMDJSON
  if (f.parseMs == 0) return "fetch " + fmt(f.fetchMs, "ms") + " (not JSON: parse not counted)";
  return "fetch " + fmt(f.fetchMs, "ms") + " + simdjson parse " + fmt(f.parseMs, "ms") + " = " + fmt(f.total(), "ms");
#else
  return "fetch " + fmt(f.fetchMs, "ms") + " (simdjson not installed: parse not counted)";
#endif
}

// The floor row of one document: the floor, and start-up as a multiple of it.
Row floorRow(const std::string& label, const Floor& f, double startupMs) {
  char times[64];
  std::snprintf(times, sizeof times, "%.2fx the floor", startupMs / f.total());
  return {"Floor (bare fetch + bare validating parse), " + label, floorText(f),
          "spawn to first tools/list " + fmt(startupMs, "ms") + " = " + times,
          "start-up <= 2x floor (" + fmt(2 * f.total(), "ms") + ")", startupMs <= 2 * f.total()};
}

// Writes the JSON file as block-style YAML (the YAML twin the upstream serves).
int toYAML(const std::string& in, const std::string& out) {
  const std::string yaml = benchsupport::yamlTwin(readFile(in));
  std::ofstream f(out, std::ios::binary);
  f << yaml;
  f.close();
  return f ? 0 : 1;
}

int one(const std::string& file) {
  const std::string text = readFile(file);
  std::vector<double> v;
  std::size_t specs = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto r = specloader::Parse(text);
    v.push_back(msSince(t0));
    specs = r ? r.value().size() : 0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%zu %.2f %.1f %zu\n", text.size(), median(v), static_cast<double>(ru.ru_maxrss) / 1024.0, specs);
  return 0;
}

// The figures of one large document (Microsoft Graph). The Node.js server's figures
// are the fixed ones measured beside ours on this kind of machine.
int large(std::map<std::string, std::string>& opt) {
  const std::string label = opt["--large"];
  const std::string bin = opt["--bin"];
  const std::string url = opt["--base"];
  const int runs = opt.count("--runs") != 0 ? std::atoi(opt["--runs"].c_str()) : 3;
  const double nodeMs = std::atof(opt["--node-ms"].c_str());
  const double nodeMiB = std::atof(opt["--node-mib"].c_str());
  const std::string category = opt.count("--category") != 0 ? opt["--category"] : "";
  const std::string query = opt.count("--query") != 0 ? opt["--query"] : "calendar";
  auto progress = [&](const char* what) { std::fprintf(stderr, "loadbench %s: %s\n", label.c_str(), what); };

  // The operation carrying the most definitions, from our own parse of the file.
  progress("finding the operation with the largest carried set");
  std::string largest;
  std::size_t carried = 0;
  std::size_t operations = 0;
  {
    auto specs = specloader::Parse(readFile(opt["--file"]));
    if (!specs) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), specs.error().message().c_str());
      return 1;
    }
    operations = specs.value().size();
    for (const auto& s : specs.value()) {
      if (s.InputSchema == nullptr || s.InputSchema->Shared() == nullptr) continue;
      const std::size_t n = s.InputSchema->Shared()->reach(s.InputSchema->Roots()).size();
      if (n > carried || largest.empty()) {
        carried = n;
        largest = s.Name;
      }
    }
  }

  std::vector<Row> rows;
  progress("start-up");
  const Startup st = startup(bin, url, runs);
  char docText[160];
  std::snprintf(docText, sizeof docText, "%s (%zu operations)", label.c_str(), operations);
  rows.push_back({std::string("Spawn to first tools/list, ") + docText, fmt(st.ms, "ms"),
                  "Node server: " + fmt(nodeMs, "ms", 0) + " (fixed)",
                  "<= 1/8 of Node (" + fmt(nodeMs / 8, "ms", 0) + ")", st.ms <= nodeMs / 8});
  rows.push_back({std::string("Spawn to first searchOperations answer (registry built), ") + docText,
                  fmt(st.readyMs, "ms"), "Node server: " + fmt(nodeMs, "ms", 0) + " (fixed)",
                  "<= 1/8 of Node (" + fmt(nodeMs / 8, "ms", 0) + ")", st.readyMs <= nodeMs / 8});
  rows.push_back({"Peak RSS over that start-up, " + label, fmt(st.rssMiB, "MiB"),
                  "Node server: " + fmt(nodeMiB, "MiB", 0) + " (fixed)",
                  "<= 1/3 of Node (" + fmt(nodeMiB / 3, "MiB", 0) + ")", st.rssMiB <= nodeMiB / 3});

  progress("floor");
  rows.push_back(floorRow(label, floorOf(url + "/openapi.json", runs), st.ms));

  progress("search and describe through the binary");
  Server s(bin, url);
  long id = 0;
  if (!handshake(s, id)) return 1;
  auto search = [&](long i) { return toolCall(i, "searchOperations", {{"query", query}}); };
  roundTrips(s, id, 10, search);
  const Latency se = roundTrips(s, id, 100, search);
  rows.push_back({"searchOperations p50, keyword \"" + query + "\", " + label, fmt(se.p50, "ms", 3),
                  "stdio round trip included", "< 5 ms", se.p50 < 5});
  auto signature = [&](long i) { return toolCall(i, "describeOperation", {{"name", largest}}); };
  roundTrips(s, id, 10, signature);
  const Latency sig = roundTrips(s, id, 100, signature);
  rows.push_back({"describeOperation signature p50 (" + largest + "), " + label, fmt(sig.p50, "ms", 3),
                  "stdio round trip included", "< 2 ms", sig.p50 < 2});
  auto fullCall = [&](long i) { return toolCall(i, "describeOperation", {{"name", largest}, {"detail", "full"}}); };
  roundTrips(s, id, 2, fullCall);
  const Latency fu = roundTrips(s, id, 10, fullCall);
  rows.push_back({"describeOperation full p50, largest carried set (" + std::to_string(carried) + " definitions), " + label,
                  fmt(fu.p50, "ms", 1), "stdio round trip included", "< 100 ms", fu.p50 < 100});
  if (!category.empty()) {
    const auto t0 = Clock::now();
    const long load = ++id;
    s.send(toolCall(load, "loadToolset", {{"categories", {category}}}));
    auto r = s.response(load);
    const long list = ++id;
    s.send(request(list, "tools/list", nlohmann::json::object()));
    auto l = s.response(list);
    const double ms = msSince(t0);
    if (!r || !l || (*r)["result"].value("isError", false)) {
      std::fprintf(stderr, "loadToolset %s failed\n", category.c_str());
      return 1;
    }
    const std::size_t tools = (*l)["result"]["tools"].size();
    rows.push_back({"loadToolset " + category + " then tools/list (" + std::to_string(tools) + " tools), " + label,
                    fmt(ms, "ms", 1), "stdio round trips included", "< 1000 ms", ms < 1000});
  }
  s.finish();
  printTable(rows);
  std::remove(logPath().c_str());
  return 0;
}

// Start-up of two binaries alternating run by run against one document, so that
// both see the same load on the machine, beside the floor of that document.
int compare(std::map<std::string, std::string>& opt) {
  const std::string url = opt["--base"];
  const int runs = opt.count("--runs") != 0 ? std::atoi(opt["--runs"].c_str()) : 7;
  std::vector<double> ms[2];
  std::vector<double> ready[2];
  std::vector<double> rss[2];
  const std::string bins[2] = {opt["--ab"], opt["--bin"]};
  for (int i = 0; i < runs; ++i) {
    for (int b = 0; b < 2; ++b) {
      const Startup s = startup(bins[b], url, 1);
      ms[b].push_back(s.ms);
      ready[b].push_back(s.readyMs);
      rss[b].push_back(s.rssMiB);
    }
  }
  const Floor f = floorOf(url + "/openapi.json", runs);
  std::printf("| %s | %.1f ms (search %.1f), %.1f MiB | %.1f ms (search %.1f), %.1f MiB | %.2fx -> %.2fx | %s |\n",
              url.c_str(), median(ms[0]), median(ready[0]), median(rss[0]), median(ms[1]), median(ready[1]),
              median(rss[1]), median(ms[0]) / f.total(), median(ms[1]) / f.total(), floorText(f).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (opt.count("--one") != 0) return one(opt["--one"]);
  if (opt.count("--yaml-of") != 0) return toYAML(opt["--yaml-of"], opt["--out"]);
  if (opt.count("--ab") != 0) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return compare(opt);
  }
  if (opt.count("--large") != 0) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return large(opt);
  }
  for (const char* k : {"--bin", "--base", "--json", "--yaml"}) {
    if (opt.count(k) == 0) {
      std::fprintf(stderr, "usage: loadbench --bin B --base URL --json FILE --yaml FILE [--runs N] | --one FILE\n");
      return 2;
    }
  }
  const int runs = opt.count("--runs") != 0 ? std::atoi(opt["--runs"].c_str()) : 7;
  const std::string bin = opt["--bin"];
  const std::string base = opt["--base"];
  const std::string jsonURL = base + "/json";
  const std::string yamlURL = base + "/yaml";
  const std::string jsonText = readFile(opt["--json"]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Row> rows;
  auto progress = [](const char* what) { std::fprintf(stderr, "loadbench: %s\n", what); };

  // The Node.js server's figures, measured on this kind of machine (fixed).
  constexpr double kNodeStartMs = 800;
  constexpr double kNodeRSS = 160;
  constexpr double kNodeCallP50 = 1.3;
  constexpr double kNodeCallsPerSec = 1650;

  progress("start-up, JSON");
  const Startup sj = startup(bin, jsonURL, runs);
  progress("start-up, YAML");
  const Startup sy = startup(bin, yamlURL, runs);
  rows.push_back({"Spawn to first tools/list, GitHub JSON (13 MB)", fmt(sj.ms, "ms"), "Node server: 800 ms (fixed)",
                  "<= 1/8 of Node (100 ms)", sj.ms <= kNodeStartMs / 8});
  rows.push_back({"Spawn to first searchOperations answer (registry built), GitHub JSON", fmt(sj.readyMs, "ms"),
                  "Node server: 800 ms (fixed)", "<= 1/8 of Node (100 ms)", sj.readyMs <= kNodeStartMs / 8});
  rows.push_back({"Spawn to first tools/list, YAML twin", fmt(sy.ms, "ms"), "JSON figure: " + fmt(sj.ms, "ms"),
                  "<= 2x JSON", sy.ms <= 2 * sj.ms});
  rows.push_back({"Peak RSS over that start-up, JSON", fmt(sj.rssMiB, "MiB"), "Node server: 160 MiB (fixed)",
                  "<= 1/3 of Node (53 MiB)", sj.rssMiB <= kNodeRSS / 3});
  rows.push_back({"Peak RSS over that start-up, YAML", fmt(sy.rssMiB, "MiB"), "Node server: 160 MiB (fixed)",
                  "<= 1/3 of Node (53 MiB)", sy.rssMiB <= kNodeRSS / 3});

  progress("floor");
  rows.push_back(floorRow("GitHub JSON", floorOf(jsonURL + "/openapi.json", runs), sj.ms));

  progress("load pass and bare parsers");
  dispatcher::Dispatcher disp(jsonURL);
  auto fac = facade::Facade::New(&disp);
  std::vector<double> load;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto l = specloader::FetchFrom(jsonURL);
    if (!l) {
      std::fprintf(stderr, "load failed: %s\n", l.error().message().c_str());
      return 1;
    }
    fac->Update(l.value().Specs);
    load.push_back(msSince(t0));
  }
  const double loadMs = median(load);
  const double nl = bareNlohmann(jsonText, runs);
  const double ly = bareLibyaml(jsonText, runs);
  const auto node = bareNode(opt["--json"], runs);
  double fastest = std::min(nl, ly);
  std::string refText = "nlohmann " + fmt(nl, "ms") + ", libyaml scan " + fmt(ly, "ms");
  if (node) {
    fastest = std::min(fastest, *node);
    refText += ", V8 JSON.parse " + fmt(*node, "ms");
  }
  rows.push_back({"Load pass (fetch + parse + schemas + registry), JSON", fmt(loadMs, "ms"),
                  "bare parse of the same bytes: " + refText, "<= 2x fastest bare parse (" + fmt(2 * fastest, "ms") + ")",
                  loadMs <= 2 * fastest});

  progress("unchanged document pass");
  {
    cmd::plainReconciler rec([&](const std::vector<specloader::ToolSpec>& specs) { fac->Update(specs); }, jsonURL);
    rec.reconcile();
    std::vector<double> t;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      const std::size_t before = gAllocated.load();
      const auto t0 = Clock::now();
      rec.reconcile();
      t.push_back(msSince(t0));
      bytes = gAllocated.load() - before;
    }
    const double pass = median(t);
    rows.push_back({"Reconcile pass, unchanged document", fmt(pass, "ms") + ", " + fmt(bytes / 1048576.0, "MiB") + " allocated",
                    "full load pass: " + fmt(loadMs, "ms") + "; document " + fmt(jsonText.size() / 1048576.0, "MiB"),
                    "one fetch + one digest: no parse", pass < loadMs / 2 && bytes < jsonText.size() * 3 / 2});
  }

  progress("calls, search and describe through the binary");
  {
    Server s(bin, jsonURL);
    long id = 0;
    if (!handshake(s, id)) return 1;
    const int calls = 2000;
    auto call = [](long i) { return toolCall(i, "callOperation", {{"name", "meta/root"}, {"arguments", nlohmann::json::object()}}); };
    roundTrips(s, id, 200, call);  // warm-up
    const Latency ours = roundTrips(s, id, calls, call);
    const Latency bare = bareGet(jsonURL + "/", calls);
    rows.push_back({"callOperation p50 (1 in flight, nginx echo)", fmt(ours.p50, "ms", 3) + " (p99 " + fmt(ours.p99, "ms", 2) + ")",
                    "bare libcurl GET " + fmt(bare.p50, "ms", 3) + "; Node server 1.3 ms (fixed)",
                    "overhead over bare GET <= 0.25 ms", ours.p50 - bare.p50 <= 0.25});
    const double tput = throughput(s, id, 8000, 8, call);
    const double bareT = bareThroughput(jsonURL + "/", 8000, 8);
    rows.push_back({"callOperation throughput, 8 in flight", fmt(tput, "calls/s", 0),
                    "bare libcurl GETs (8 threads) " + fmt(bareT, "/s", 0) + "; Node server 1650/s (fixed)",
                    ">= 5x Node (8250/s)", tput >= 5 * kNodeCallsPerSec});
    (void)kNodeCallP50;
    auto search = [](long i) { return toolCall(i, "searchOperations", {{"query", "pull request"}}); };
    roundTrips(s, id, 50, search);
    const Latency se = roundTrips(s, id, 500, search);
    rows.push_back({"searchOperations p50, keyword over 1,223 operations", fmt(se.p50, "ms", 3),
                    "stdio round trip included", "< 0.5 ms", se.p50 < 0.5});
    auto describe = [](long i) {
      return toolCall(i, "describeOperation", {{"name", "repos/update-branch-protection"}, {"detail", "full"}});
    };
    roundTrips(s, id, 50, describe);
    const Latency de = roundTrips(s, id, 500, describe);
    rows.push_back({"describeOperation full p50 (repos/update-branch-protection)", fmt(de.p50, "ms", 3),
                    "stdio round trip included", "< 1 ms", de.p50 < 1});
    s.finish();
  }
  printTable(rows);
  std::remove(logPath().c_str());
  return 0;
}
