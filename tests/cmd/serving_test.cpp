// The built binary as an MCP client sees it. The upstream URL points at a closed local
// port, so these checks do not depend on the upstream or on tool behaviour.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/process.h"

namespace {

using common::Json;
using namespace std::chrono_literals;

// Runs the server as a child process, writes JSON-RPC lines to its standard input and checks the
// replies, the exit status and the output. No process is shared between tests, but the lines sent
// within one go to a single session, so their order matters. Closing standard input ends a session
// with status 0, while a signal ends it with status 1. The check on the whole output comes after
// the wait for exit, when the text can no longer grow.
constexpr const char* kClosedPort = "http://127.0.0.1:1";

// Every standard-output byte is a complete JSON-RPC line.
void expectOnlyJSONLines(const std::string& out) {
  // No output passes. Otherwise the final newline required here guarantees that the search in the
  // loop finds one, so nl is never npos and the scan moves forward.
  ASSERT_TRUE(out.empty() || out.back() == '\n') << out;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    auto line = std::string_view(out).substr(start, nl - start);
    auto j = common::parseJSON(line);
    ASSERT_TRUE(j.ok()) << "not JSON: " << line;
    // A missing member reads as "" and fails the comparison like a wrong version.
    EXPECT_EQ(j.value().value("jsonrpc", ""), "2.0") << line;
    // With two 10-byte lines, newlines included, start goes 0, 10, 20 and the loop ends at the
    // size.
    start = nl + 1;
  }
}

TEST(ServingBinary, InitializeNegotiatesEachProtocolVersion) {
  auto p = testsupport::startServer(kClosedPort);
  testsupport::Client c(*p);
  // Known versions are echoed, an empty one gets 2025-03-26 and an unknown one gets 2025-06-18.
  // All five requests go to the same process, so a repeated initialize must be answered too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {"", "2025-03-26"},           {"1.0", "2025-06-18"},
  };
  for (const auto& [requested, answered] : cases) {
    auto r = c.initialize(requested);
    ASSERT_TRUE(r) << "no answer for '" << requested << "'";
    const Json expected = {
        {"capabilities", {{"tools", {{"listChanged", true}}}}},
        // No document has been read, so no title.
        {"instructions",
         "This server fronts an HTTP API through five tools. Find an operation with searchOperations (no "
         "arguments lists the categories; a query in plain words lists the best-matching operations, best "
         "first; a category lists its operations a page at a time), read its arguments with describeOperation, "
         "then run it with callOperation. To call some operations often, loadToolset adds them as tools of "
         "their own."},
        {"protocolVersion", answered},
        {"serverInfo", {{"name", "korvaxis-mcp"}, {"version", "0.1.0"}}},
    };
    // Comparing the whole result makes an added or missing member fail, not just a changed one.
    EXPECT_EQ((*r)["result"], expected) << "requested '" << requested << "'";
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST(ServingBinary, ErrorCodesPingAndSilentNotifications) {
  auto p = testsupport::startServer(kClosedPort);
  struct Case {
    std::string in, out;
  };
  // An empty out marks a notification, which must get no reply. No initialize is sent, so these
  // answers must not depend on a handshake. Replies are compared as text, which pins the key order
  // as well.
  const std::vector<Case> cases = {
      {"", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{]", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})",
       R"({"error":{"code":-32601,"message":"prompts not supported"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"resources not supported"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"logging/setLevel","params":{"level":"debug"}})",
       R"({"error":{"code":-32601,"message":"logging not supported"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"sampling/unknown"})",
       R"({"error":{"code":-32601,"message":"Method sampling/unknown not found"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":6,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/unknown"})", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"noSuchTool","arguments":{}}})",
       R"({"error":{"code":-32602,"message":"tool 'noSuchTool' not found: tool not found"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"last","method":"ping"})", R"({"id":"last","jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(p->sendLine(c.in));
    // Nothing is read here, so a stray reply to a notification would be taken for the next case's
    // answer and fail there.
    if (c.out.empty()) continue;
    EXPECT_EQ(p->readLine(), c.out) << "input: " << c.in;
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
  expectOnlyJSONLines(p->stdoutText());
}

TEST(ServingBinary, ToolsListIsOnePageSortedByName) {
  auto p = testsupport::startServer(kClosedPort);
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  auto r = c.request("tools/list");
  ASSERT_TRUE(r);
  const Json& result = (*r)["result"];
  // A cursor would mean that more tools follow on another page.
  EXPECT_FALSE(result.contains("nextCursor"));
  ASSERT_TRUE(result["tools"].is_array());
  std::vector<std::string> names;
  for (const auto& t : result["tools"]) {
    // Every meta-tool says whether it reaches beyond the server.
    EXPECT_TRUE(t["annotations"]["openWorldHint"].is_boolean()) << t;
    EXPECT_TRUE(t["inputSchema"].is_object()) << t;
    names.push_back(t["name"]);
  }
  // Sorting a copy keeps the order received for comparison; std::string compares by byte value, so
  // capitals come before small letters.
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST(ServingBinary, EndOfInputExitsZeroAndStdoutCarriesOnlyJSON) {
  auto p = testsupport::startServer(kClosedPort);
  ASSERT_TRUE(p->sendLine("garbage \x01\xff"));
  // Deeply nested, never closed input must not bring the process down: the ping after it still has
  // to be answered.
  ASSERT_TRUE(p->sendLine(std::string(100'000, '[')));
  ASSERT_TRUE(p->sendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  ASSERT_TRUE(p->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));  // unterminated: not processed
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
  const std::string out = p->stdoutText();
  expectOnlyJSONLines(out);
  EXPECT_NE(out.find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos) << out;
  // Searching for the id alone also catches an error reply to the unterminated line.
  EXPECT_EQ(out.find(R"("id":2)"), std::string::npos) << out;
  EXPECT_EQ(p->stderrText().find("serve:"), std::string::npos) << p->stderrText();
}

TEST(ServingBinary, TerminationSignalsEndServingWithStatusOne) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = testsupport::startServer(kClosedPort);
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());  // serving has begun
    // Standard input stays open, so the signal alone has to end the process.
    p->signal(sig);
    EXPECT_EQ(p->wait(), 1) << "signal " << sig;
    // An interrupted session names its reason on standard error, where plain end of input leaves
    // no "serve:" line.
    EXPECT_TRUE(p->waitStderr("serve: context canceled\n", 1s)) << p->stderrText();
    expectOnlyJSONLines(p->stdoutText());
  }
}

}  // namespace
