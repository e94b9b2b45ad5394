// One input line through the MCP serving layer: whatever arrives, every line written
// to the output is one JSON-RPC message.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "mcp/server.h"

namespace {

mcp::Server& server() {
  // Built once, on the first input, and kept for later ones, so state left in the server carries
  // over between inputs.
  static mcp::Server* s = [] {
    common::setLogWriter([](std::string_view) {});
    auto* srv = new mcp::Server("korvaxis-mcp", "0.1.0");
    mcp::ToolEntry echo{{"echo", "echoes its arguments", R"({"type":"object"})", nullptr},
                        [](const common::Context&, const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
                          return mcp::ToolResult::ok(req.arguments.dump());
                        }};
    srv->SetTools({echo});
    return srv;
  }();
  return *s;
}

}  // namespace

// Serve runs on this thread while one helper feeds its input pipe and another drains its output. A
// pipe holds a limited amount, so without the helpers a large input or reply could block for good.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int in[2], out[2];
  if (pipe(in) != 0) return 0;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return 0;
  }
  std::string output;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  });
  std::thread writer([&] {
    std::string line(reinterpret_cast<const char*>(data), size);
    // The input may hold line feeds of its own, so Serve can receive several lines.
    line += '\n';
    std::string_view rest(line);
    while (!rest.empty()) {
      ssize_t n = write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    close(in[1]);
  });
  auto r = server().Serve(in[0], out[1], false);
  writer.join();
  // The reader's loop ends only when the last write end is closed, so this must precede its join;
  // output is examined after that join and needs no lock.
  close(out[1]);
  reader.join();
  close(in[0]);
  close(out[0]);
  if (!r.ok()) __builtin_trap();
  std::string_view rest(output);
  // For "{}\n", nl is 2, "{}" is checked and 3 bytes are dropped; empty output passes.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) __builtin_trap();  // every message ends with a line feed
    if (!common::isValidJSON(rest.substr(0, nl))) __builtin_trap();
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
