// The binary's command line: --help and --version answer and exit without serving,
// every other argument is refused with the usage and status 2. Standard input stays
// open in every case, so a binary that started serving instead would not exit.
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/process.h"

namespace {

using common::Json;
using namespace std::chrono_literals;

constexpr const char* kUsage = "Usage: korvaxis-mcp [--help | --version]\n";

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome runBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  testsupport::Process p(KORVAXIS_BIN, args, env);
  Outcome r;
  r.status = p.wait(10s);
  if (r.status) p.drainOutput();
  r.out = p.stdoutText();
  r.err = p.stderrText();
  return r;
}

std::string realBinaryPath() {
  char buf[PATH_MAX];
  return realpath(KORVAXIS_BIN, buf) != nullptr ? std::string(buf) : std::string();
}

TEST(CommandLine, HelpDescribesTheServerAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // The variable's value does not change the help text: it shows the default.
    const Outcome r = runBinary({flag}, {{"KORVAXIS_API_URL", "http://127.0.0.1:1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    for (const char* part : {"KORVAXIS_API_URL", "unset or empty: http://127.0.0.1:8787", "standard input and output",
                             "log lines go to standard error", "KORVAXIS_MAX_RESULT_BYTES", "SSL_CERT_FILE",
                             "KORVAXIS_READ_ONLY", "KORVAXIS_INCLUDE", "KORVAXIS_EXCLUDE", "KORVAXIS_REFRESH",
                             "-V, --version", "2 on a bad argument"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part << " missing from:\n" << r.out;
    }
    // The host configuration example is valid JSON naming this very binary.
    const std::size_t brace = r.out.find("{\n");
    ASSERT_NE(brace, std::string::npos) << r.out;
    auto example = common::parseJSON(r.out.substr(brace));
    ASSERT_TRUE(example.ok()) << r.out.substr(brace);
    const Json& entry = example.value()["mcpServers"]["korvaxis"];
    EXPECT_EQ(entry["command"], realBinaryPath());
    EXPECT_EQ(entry["env"], Json({{"KORVAXIS_API_URL", "http://127.0.0.1:8787"}}));
  }
}

TEST(CommandLine, VersionMatchesTheServerIdentity) {
  auto p = testsupport::startServer("http://127.0.0.1:1");
  testsupport::Client c(*p);
  auto init = c.initialize();
  ASSERT_TRUE(init);
  const Json& info = (*init)["result"]["serverInfo"];
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);

  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const Outcome r = runBinary({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, info["name"].get<std::string>() + " " + info["version"].get<std::string>() + "\n");
    EXPECT_EQ(r.out, "korvaxis-mcp 0.1.0\n");
  }
  // Both flags together: the help wins, whatever the order.
  EXPECT_EQ(runBinary({"-V", "--help"}).out.rfind(kUsage, 0), 0u);
}

TEST(CommandLine, AnyOtherArgumentIsRefusedWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // how the refused argument is shown
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "\"--bogus\""},
      {{"-x"}, "\"-x\""},
      {{"help"}, "\"help\""},
      {{"-hV"}, "\"-hV\""},
      {{"--help=yes"}, "\"--help=yes\""},
      {{"--"}, "\"--\""},
      {{""}, "\"\""},
      {{"http://127.0.0.1:8787"}, "\"http://127.0.0.1:8787\""},
      {{"--help", "extra"}, "\"extra\""},  // refused even beside a good flag
      {{"--version", "-h", "--nope"}, "\"--nope\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    const Outcome r = runBinary(tc.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvaxis-mcp: unknown argument " + tc.named + "\n" + kUsage +
                         "Run korvaxis-mcp --help for details.\n");
  }
}

}  // namespace
