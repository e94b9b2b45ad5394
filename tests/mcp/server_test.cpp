/*
 * Checks mcp::Server by its wire behaviour: JSON lines are written to its input and the output
 * lines are compared, mostly as exact text with object members in sorted order. A typical test
 * registers tools, starts a Harness that runs Serve on another thread, sends requests and ends
 * with finish, which also shows that no further line was written. Protocol requests are answered
 * in order on the reading thread, while tool calls run on five workers and may answer in any
 * order. Tests therefore use a ping as proof that earlier lines were handled, and gates or polled
 * counters to know that a call is running before they cancel it, fill the queue or end the input.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using common::Json;
using mcptest::callLine;
using mcptest::Gate;
using mcptest::Harness;
using mcptest::LogCapture;
using mcptest::request;
using namespace std::chrono_literals;

// The full text of the notification line without its line feed; the full-queue test also uses its
// length to work out how many fit into a pipe.
const std::string kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// The handler is stored as given, so passing nullptr registers a tool that has nothing to run,
// which the error test relies on.
mcp::ToolEntry tool(std::string name, mcp::ToolHandler h, std::string description = "",
                    std::string schema = R"({"type":"object"})") {
  return mcp::ToolEntry{{std::move(name), std::move(description), std::move(schema), {}}, std::move(h)};
}

mcp::ToolEntry textTool(std::string name, std::string text) {
  // The text is captured by value because the handler is called long after this function has
  // returned.
  return tool(std::move(name), [text](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    return mcp::ToolResult::ok(text);
  });
}

// The id is inserted as JSON text, so a string id needs its own quotes, and the message is
// inserted without escaping. errorLine("2", -32601, "m") gives
// {"error":{"code":-32601,"message":"m"},"id":2,"jsonrpc":"2.0"}.
std::string errorLine(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

TEST(ServerInitialize, NegotiatesProtocolVersionAndAnswersExactly) {
  struct Case {
    Json requested;  // null: no protocolVersion member
    std::string answered;
  };
  // Three outcomes are covered: a supported version is echoed, a missing or empty one falls back
  // to 2025-03-26, and an unknown one gets 2025-06-18. Matching is exact, so "2024-11-05" followed
  // by a space counts as unknown.
  const std::vector<Case> cases = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {nullptr, "2025-03-26"},      {"", "2025-03-26"},           {"2099-01-01", "2025-06-18"},
      {"2024-11-05 ", "2025-06-18"},
  };
  mcp::Server server("test-server", "9.9");
  Harness h(server);
  int id = 0;
  for (const auto& c : cases) {
    Json params = {{"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    if (!c.requested.is_null()) params["protocolVersion"] = c.requested;
    // The same connection is initialized again for every row, so a repeated initialize must
    // negotiate afresh. The ids count up from 1, which ties each answer to its row.
    ASSERT_TRUE(h.sendLine(request(++id, "initialize", params)));
    auto line = h.readLine();
    ASSERT_TRUE(line) << "no answer for " << c.requested;
    EXPECT_EQ(*line, R"({"id":)" + std::to_string(id) +
                         R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":")" +
                         c.answered + R"(","serverInfo":{"name":"test-server","version":"9.9"}}})")
        << "requested " << c.requested;
  }
  // initialize without any params at all
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":"x","method":"initialize"})"));
  auto line = h.readLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << *line;
  common::Result<void> served;
  EXPECT_TRUE(h.finish(&served).empty());
  EXPECT_TRUE(served.ok());
}

// Lines are answered on the reading thread in arrival order, so each input line
// lines up with the next output line; notifications produce nothing.
TEST(ServerFraming, ProtocolErrorsPingAndSilentNotifications) {
  // The id is null because no id can be taken from a line that does not parse.
  const std::string parseError = errorLine("null", -32700, "Parse error");
  struct Case {
    std::string in;
    std::string out;  // empty: no response expected
  };
  // Some rows mark boundaries: "id":null is a request and is answered, while a missing id makes a
  // notification. "promptsx" lacks the slash and so gets the general unknown-method text. The
  // version must be the string "2.0", not the number. A batch of one is still answered as an
  // array, but an empty batch gets a single error object.
  const std::vector<Case> cases = {
      {"", parseError},
      {"   ", parseError},
      {"{not json", parseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", parseError},
      {"\xff\xfe{}", parseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\x01ng\"}", parseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a<b","method":"ping","params":{}})", R"({"id":"a\u003cb","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})", errorLine("2", -32601, "prompts not supported")},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get"})", errorLine("3", -32601, "prompts not supported")},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list"})", errorLine("4", -32601, "resources not supported")},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read"})", errorLine("5", -32601, "resources not supported")},
      {R"({"jsonrpc":"2.0","id":6,"method":"logging/setLevel"})", errorLine("6", -32601, "logging not supported")},
      {R"({"jsonrpc":"2.0","id":7,"method":"completion/complete"})", errorLine("7", -32601, "Method completion/complete not found")},
      {R"({"jsonrpc":"2.0","id":8,"method":"promptsx"})", errorLine("8", -32601, "Method promptsx not found")},
      {R"({"jsonrpc":"1.0","id":9,"method":"ping"})", errorLine("9", -32600, "Invalid JSON-RPC version")},
      {R"({"id":10,"method":"ping"})", errorLine("10", -32600, "Invalid JSON-RPC version")},
      {R"({"jsonrpc":2.0,"id":11,"method":"ping"})", errorLine("11", -32600, "Invalid JSON-RPC version")},
      {R"([{"jsonrpc":"2.0","id":12,"method":"ping"}])", R"([{"id":12,"jsonrpc":"2.0","result":{}}])"},
      {"[]", errorLine("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", errorLine("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":13})", errorLine("13", -32600, "Invalid Request")},
      // Invalid UTF-8 inside a string reads as U+FFFD and is answered, not a crash.
      {"{\"jsonrpc\":\"2.0\",\"id\":14,\"method\":\"x\xc3\x28\"}",
       errorLine("14", -32601, "Method x\xef\xbf\xbd( not found")},
      // Notifications and responses to nothing get no answer.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"a":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}})", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})", ""},
      {R"({"jsonrpc":"2.0","id":15,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":16,"method":"ping"})", R"({"id":16,"jsonrpc":"2.0","result":{}})"},
  };
  mcp::Server server("s", "1");
  Harness h(server);
  // All lines are sent before any answer is checked; the harness's reader thread keeps emptying
  // the output meanwhile.
  for (const auto& c : cases) ASSERT_TRUE(h.sendLine(c.in));
  for (const auto& c : cases) {
    // Nothing is read for a silent row. If the server did answer one, that line would be compared
    // with the next row's answer and fail there.
    if (c.out.empty()) continue;
    auto line = h.readLine();
    ASSERT_TRUE(line) << "no answer to " << c.in;
    EXPECT_EQ(*line, c.out) << "input: " << c.in;
  }
  common::Result<void> served;
  auto rest = h.finish(&served);
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(rest.empty()) << rest.front();
  EXPECT_TRUE(served.ok());
}

TEST(ServerFraming, HugeLinesDeepNestingAndSplitWrites) {
  mcp::Server server("s", "1");
  // The tool returns only the length of its argument, which proves that the whole string arrived
  // without sending five million characters back.
  server.SetTools({tool("len", [](const common::Context&, const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
    return mcp::ToolResult::ok(std::to_string(req.arguments.value("s", std::string()).size()));
  })});
  Harness h(server);

  const std::string big(5'000'000, 'x');
  ASSERT_TRUE(h.sendLine(callLine(1, "len", {{"s", big}})));
  auto r = h.waitResponse(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["content"][0]["text"], "5000000");

  // 100,000 levels of nesting: a parse error, never a stack overflow.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The first deep line is nothing but brackets. The second hides the same depth inside the
  // arguments of a call that is otherwise well formed, and is still refused with a null id,
  // because the line fails as a whole before its id is used.
  ASSERT_TRUE(h.sendLine(deep));
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"len","arguments":{"s":)" +
                         std::string(100'000, '[') + std::string(100'000, ']') + "}}}"));
  EXPECT_EQ(h.readLine(), errorLine("null", -32700, "Parse error"));
  EXPECT_EQ(h.readLine(), errorLine("null", -32700, "Parse error"));

  // A line arriving in pieces, two lines in one write.
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  ASSERT_TRUE(h.send(ping.substr(0, 10)));
  // The pause gives the server time to read the first ten characters alone, so that it has to keep
  // an incomplete line until the rest arrives.
  std::this_thread::sleep_for(20ms);
  // The second ping ends with a carriage return and a line feed; the carriage return counts as
  // trailing white space and does not spoil the JSON.
  ASSERT_TRUE(h.send(ping.substr(10) + "\n" + R"({"jsonrpc":"2.0","id":4,"method":"ping"})" + "\r\n"));
  EXPECT_EQ(h.readLine(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(h.readLine(), R"({"id":4,"jsonrpc":"2.0","result":{}})");

  common::Result<void> served;
  EXPECT_TRUE(h.finish(&served).empty());
  EXPECT_TRUE(served.ok());
}

TEST(ServerTools, ListIsSortedCompactKeepsSchemaOrderAndFollowsChanges) {
  mcp::Server server("s", "1");
  auto noop = [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    return mcp::ToolResult::ok("");
  };
  // The tools are registered out of order and must be listed by byte order: "A", "a", "b". The
  // schema of "b" must lose its spaces but keep "z" before "a", and a schema that is not JSON must
  // be listed as {"type":"object"}.
  server.SetTools({
      tool("b", noop, "B <tool>", "{ \"type\" : \"object\",\n \"properties\" : { \"z\" : {\"type\":\"string\"}, \"a\" : {} } }"),
      tool("a", noop, "", "not json"),
      tool("A", noop, "upper"),
  });
  Harness h(server);
  ASSERT_TRUE(h.sendLine(request(1, "tools/list", {{"cursor", "ignored"}})));
  EXPECT_EQ(h.readLine(),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
            R"({"annotations":{},"description":"upper","inputSchema":{"type":"object"},"name":"A"},)"
            R"({"annotations":{},"inputSchema":{"type":"object"},"name":"a"},)"
            R"({"annotations":{},"description":"B \u003ctool\u003e","inputSchema":{"type":"object","properties":{"z":{"type":"string"},"a":{}}},"name":"b"}]}})");

  // Adding a name that exists replaces the whole entry, so "b" also loses its description, which
  // is checked below. Deleting an unknown name is ignored.
  server.AddTools({textTool("b", "replaced"), textTool("C", "")});
  server.DeleteTools({"a", "missing"});
  ASSERT_TRUE(h.sendLine(request(2, "tools/list")));
  // The next line can be taken directly as the answer: no client has sent initialize, so the
  // changes above put no notification in between.
  auto r = h.readJSON();
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& t : (*r)["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "b"}));
  EXPECT_FALSE((*r)["result"]["tools"][2].contains("description"));
  EXPECT_FALSE((*r)["result"].contains("nextCursor"));

  server.SetTools({});
  ASSERT_TRUE(h.sendLine(request(3, "tools/list")));
  EXPECT_EQ(h.readLine(), R"({"id":3,"jsonrpc":"2.0","result":{"tools":[]}})");
  EXPECT_TRUE(h.finish().empty());
}

TEST(ServerTools, ProducedSchemasAreWrittenAtEachListingLikeHeldOnes) {
  // A schema larger than the pieces the list is written in, produced on demand, and
  // the same tools with the schema held as text list identically.
  std::string big = R"({"properties":{)";
  // Each property takes 22 characters plus the digits of its number, the first one less for its
  // comma. The 40,000 of them and the frame come to 1,068,922 characters, just over the 1,048,576
  // that the check below demands.
  for (int i = 0; i < 40000; ++i) big += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"type":"string"})";
  big += R"(},"type":"object"})";
  auto noop = [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    return mcp::ToolResult::ok("");
  };
  // The counter is shared because the producer is copied along with its entry; every copy must
  // count in the same place.
  auto produced = std::make_shared<std::atomic<int>>(0);
  auto lazy = [&](std::string name, std::string text) {
    mcp::ToolEntry e = tool(std::move(name), noop, "d");
    // With the held text cleared, the schema in the listing can only come from the producer.
    e.tool.inputSchema.clear();
    // Captured by value, since the producer outlives the call that builds it.
    e.tool.writeInputSchema = [produced, text](std::string& out) {
      ++*produced;
      out += text;
    };
    return e;
  };

  mcp::Server held("s", "1");
  held.SetTools({tool("a", noop, "d", big), tool("b", noop), tool("c", noop, "d", R"({"type":"object"})")});
  Harness hh(held);
  ASSERT_TRUE(hh.sendLine(request(1, "tools/list")));
  const std::string want = hh.readLine().value_or("");
  EXPECT_TRUE(hh.finish().empty());
  // Guards the comparison below: it fails if no line came, which leaves want empty, and if the
  // list did not really pass one mebibyte.
  ASSERT_GT(want.size(), std::size_t{1} << 20);

  mcp::Server server("s", "1");
  server.SetTools({lazy("a", big), tool("b", noop), lazy("c", R"({"type":"object"})")});
  Harness h(server);
  // Both requests reuse id 1, so that each answer must equal the earlier line byte for byte, id
  // included.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.sendLine(request(1, "tools/list")));
    EXPECT_EQ(h.readLine(), want);
  }
  EXPECT_EQ(produced->load(), 4);  // once per produced tool and listing, never kept
  server.DeleteTools({"a", "c"});
  ASSERT_TRUE(h.sendLine(request(2, "tools/list")));
  EXPECT_EQ(h.readLine(), R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
                          R"({"annotations":{},"inputSchema":{"type":"object"},"name":"b"}]}})");
  // The third listing holds only "b", whose schema is held as text, so no producer ran and the
  // count is still two tools times two listings.
  EXPECT_EQ(produced->load(), 4);
  EXPECT_TRUE(h.finish().empty());
}

// The writer drains pending notifications before Serve returns at end of input, so
// the count of notifications in the output is exact.
TEST(ServerNotifications, ListChangedOnlyForInitializedClientAndOnlyOnChange) {
  mcp::Server server("s", "1");
  server.SetTools({textTool("x", "")});
  Harness h(server);
  // This add and the SetTools after it must leave no trace: the four lines counted at the end all
  // belong to changes made after initialize.
  server.AddTools({textTool("y", "")});  // nobody initialized yet
  server.SetTools({textTool("x", "")});
  ASSERT_TRUE(h.sendLine(request(1, "ping")));
  ASSERT_TRUE(h.waitResponse(1));

  ASSERT_TRUE(h.sendLine(request(2, "initialize", {{"protocolVersion", "2025-06-18"}})));
  // The answer must be in before the changes begin, otherwise the first of them could come before
  // the server knows of an initialized client. The initialize request alone is enough;
  // notifications/initialized is never sent here.
  ASSERT_TRUE(h.waitResponse(2));
  server.AddTools({});            // 1: even an empty add
  server.DeleteTools({"nope"});   // nothing removed
  server.DeleteTools({});         // nothing removed
  server.DeleteTools({"x"});      // 2
  server.AddTools({textTool("z", "")});  // 3
  server.SetTools({});            // 4
  // The lines left over are compared as a whole, so a notification too many, one too few or any
  // other message fails the test.
  auto rest = h.finish();
  ASSERT_EQ(rest.size(), 4u);
  for (const auto& l : rest) EXPECT_EQ(l, kListChanged);
}

TEST(ServerNotifications, FullQueueDropsWithoutBlockingTheCaller) {
  mcp::Server server("s", "1");
  Harness h(server, /*readNow=*/false);
  // A small pipe fills after a few dozen notifications, so the writer blocks early and the queue
  // behind it has to overflow.
  ASSERT_GT(fcntl(h.outWriteFd(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_TRUE(h.sendLine(request(1, "initialize")));
  // Read just the initialize answer, then leave the output unread so the writer blocks.
  std::string got;
  char c;
  while (read(h.outReadFd(), &c, 1) == 1 && c != '\n') got += c;
  ASSERT_NE(got.find(R"("id":1)"), std::string::npos) << got;

  // Each empty add asks for one notification, so a thousand of them are far more than the pipe and
  // the queue can hold.
  for (int i = 0; i < 1000; ++i) server.AddTools({});  // must not block although nobody reads
  // finish starts the reader, which lets the blocked writer go on and deliver whatever was kept.
  auto rest = h.finish();
  // A notification takes 62 bytes with its line feed, so 4096 / 62 = 66 fit into the pipe. With
  // one in the writer's hands and 100 in the queue, at most 66 + 1 + 100 = 167 can arrive; the
  // queue alone accounts for the lower bound of 100.
  const auto lineCap = 4096 / (kListChanged.size() + 1);
  EXPECT_GE(rest.size(), 100u);
  EXPECT_LE(rest.size(), lineCap + 1 + 100);
  for (const auto& l : rest) EXPECT_EQ(l, kListChanged);
}

TEST(ServerCall, ResultsErrorsAndArgumentNumbersAsDoubles) {
  mcp::Server server("s", "1");
  // The tools cover the ways a call can end: a result, a result marked as an error, a returned
  // Error, two kinds of exception, and no handler at all.
  server.SetTools({
      tool("echo",
           [](const common::Context&, const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
             return mcp::ToolResult::ok(req.name + " " + req.arguments.dump());
           }),
      tool("fail",
           [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
             return mcp::ToolResult::error("bad \"input\"");
           }),
      tool("broken",
           [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
             return common::Error("boom: deeper");
           }),
      tool("throws",
           [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
             throw std::runtime_error("thrown");
           }),
      tool("nohandler", nullptr),
      tool("nomemory",
           [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
             throw std::bad_alloc();
           }),
  });
  Harness h(server);
  // Whole numbers reach the handler as doubles, so its dump shows 1 as 1.0 and -3 as -3.0, with
  // the keys sorted.
  ASSERT_TRUE(h.sendLine(callLine(1, "echo", Json::parse(R"({"n":1,"m":[2,{"k":-3}],"f":1.5,"s":"x"})"))));
  ASSERT_TRUE(h.sendLine(callLine(2, "echo")));
  ASSERT_TRUE(h.sendLine(callLine(3, "fail", Json::object())));
  ASSERT_TRUE(h.sendLine(callLine(4, "nope")));
  ASSERT_TRUE(h.sendLine(callLine(5, "broken")));
  ASSERT_TRUE(h.sendLine(callLine(6, "throws")));
  ASSERT_TRUE(h.sendLine(callLine(7, "nohandler")));
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})"));
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":5}})"));
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":"ten","method":"tools/call","params":{"name":"echo","arguments":7}})"));
  ASSERT_TRUE(h.sendLine(callLine(11, "nomemory")));

  // Workers finish in any order, so the answers are filed by id. The key is the id's JSON text,
  // which is why the string id "ten" is looked up with its quotes.
  std::map<std::string, std::string> byId;
  for (int i = 0; i < 11; ++i) {
    auto l = h.readLine();
    ASSERT_TRUE(l) << "answers so far: " << byId.size();
    byId[Json::parse(*l)["id"].dump()] = *l;
  }
  EXPECT_TRUE(h.finish().empty());
  EXPECT_EQ(byId["1"], R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"echo {\"f\":1.5,\"m\":[2.0,{\"k\":-3.0}],\"n\":1.0,\"s\":\"x\"}","type":"text"}]}})");
  EXPECT_EQ(byId["2"], R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"echo null","type":"text"}]}})");
  // An error the tool reports itself is a normal result with isError set. An Error returned by the
  // handler, or an exception such as the one from "throws", becomes a protocol error with code
  // -32603 instead.
  EXPECT_EQ(byId["3"], R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"bad \"input\"","type":"text"}],"isError":true}})");
  EXPECT_EQ(byId["4"], errorLine("4", -32602, "tool 'nope' not found: tool not found"));
  EXPECT_EQ(byId["5"], errorLine("5", -32603, "boom: deeper"));
  EXPECT_EQ(byId["6"], errorLine("6", -32603, "thrown"));
  // Only the code is checked here, so the wording of the message may change.
  EXPECT_NE(byId["7"].find(R"({"error":{"code":-32603,)"), std::string::npos) << byId["7"];
  // A call without params is treated as one with an empty tool name, hence the empty quotes in the
  // message.
  EXPECT_EQ(byId["8"], errorLine("8", -32602, "tool '' not found: tool not found"));
  EXPECT_NE(byId["9"].find(R"({"error":{"code":-32602,)"), std::string::npos) << byId["9"];
  // Arguments need not be an object: the bare 7 is passed on to the handler and comes back as 7.0.
  EXPECT_EQ(byId["\"ten\""], R"({"id":"ten","jsonrpc":"2.0","result":{"content":[{"text":"echo 7.0","type":"text"}]}})");
  // Running out of memory is the tool's failure, not a protocol error.
  EXPECT_EQ(byId["11"], R"({"id":11,"jsonrpc":"2.0","result":{"content":[{"text":"internal error: out of memory","type":"text"}],"isError":true}})");
  // Looking up a missing key in the map adds it, so this also fails if an answer came under an
  // unexpected id.
  EXPECT_EQ(byId.size(), 11u);
}

// Items after the text are written in Base64, each as the negotiated version has it:
// audio only from 2025-03-26, an embedded resource before (and before initialize).
TEST(ServerCall, ContentItemsFollowTheNegotiatedVersion) {
  mcp::Server server("s", "1");
  std::atomic<int> audioSeen{0};
  server.SetTools({tool("media", [&audioSeen](const common::Context&,
                                            const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
    // The request tells the handler whether the negotiated version has audio items; the count at
    // the end expects this in two of the four steps.
    if (req.audio) ++audioSeen;
    mcp::ToolResult r = mcp::ToolResult::ok("OK");
    using Kind = common::ContentItem::Kind;
    r.more.push_back({Kind::kImage, "\x89PNG", "image/png", ""});
    r.more.push_back({Kind::kAudio, "ID3", "audio/mpeg", "korvaxis-mcp://answers/a.mp3"});
    // The length is given explicitly because the data begins with a zero byte, at which a plain
    // literal would end. The two bytes 00 FF become "AP8=" in Base64.
    r.more.push_back({Kind::kResource, std::string("\0\xff", 2), "application/pdf", "korvaxis-mcp://answers/\"x\".pdf"});
    return r;
  })});
  Harness h(server);
  const std::string image = R"({"data":"iVBORw==","mimeType":"image/png","type":"image"})";
  const std::string pdf =
      R"({"resource":{"blob":"AP8=","mimeType":"application/pdf","uri":"korvaxis-mcp://answers/\"x\".pdf"},"type":"resource"})";
  const std::string audioItem = R"({"data":"SUQz","mimeType":"audio/mpeg","type":"audio"})";
  const std::string audioResource =
      R"({"resource":{"blob":"SUQz","mimeType":"audio/mpeg","uri":"korvaxis-mcp://answers/a.mp3"},"type":"resource"})";
  // Builds the expected answer; only the id and the form of the audio item differ between steps,
  // and the items keep the order in which the handler added them.
  const auto line = [&](int id, const std::string& audio) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"OK","type":"text"},)" +
           image + "," + audio + "," + pdf + "]}}";
  };
  struct Step {
    const char* version;  // nullptr: no initialize
    // The steps run in this order on one connection: the first must come before any initialize,
    // and each later one changes the version in force.
    bool audio;
  } steps[] = {{nullptr, false}, {"2024-11-05", false}, {"2025-03-26", true}, {"2025-06-18", true}};
  int id = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version ? step.version : "before initialize");
    if (step.version != nullptr) {
      ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":100,"method":"initialize","params":{"protocolVersion":")" +
                             std::string(step.version) + R"("}})"));
      // Takes the initialize answer, id 100, out of the way, so that the next line read is the
      // answer to the call.
      ASSERT_TRUE(h.readLine());
    }
    ASSERT_TRUE(h.sendLine(callLine(++id, "media")));
    auto l = h.readLine();
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, line(id, step.audio ? audioItem : audioResource));
  }
  EXPECT_TRUE(h.finish().empty());
  EXPECT_EQ(audioSeen.load(), 2);
}

// 5 workers busy and 100 calls queued: the next calls are answered "server busy" at
// once, and the reading thread stays free for pings and cancellations.
TEST(ServerCall, FullQueueAnswersBusyAtOnceAndKeepsReading) {
  LogCapture log;
  Gate gate;
  std::atomic<int> cancelled{0};
  mcp::Server server("s", "1");
  server.SetTools({tool("block", [&](const common::Context& ctx, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    gate.wait();
    if (ctx.cancelled()) ++cancelled;
    return mcp::ToolResult::ok("done");
  })});
  Harness h(server);
  // Five calls run and 100 wait, so ids 0 to 104 are accepted and the last three, 105 to 107, are
  // refused.
  constexpr int kCalls = 108;
  std::string burst;
  for (int i = 0; i < 5; ++i) burst += callLine(i, "block") + "\n";
  ASSERT_TRUE(h.send(burst));
  // The first five must occupy the workers before the rest is sent. Otherwise calls could still
  // sit in the queue when the burst arrives, and other ids would be refused.
  ASSERT_TRUE(gate.waitInside(5));
  burst.clear();
  for (int i = 5; i < kCalls; ++i) burst += callLine(i, "block") + "\n";
  ASSERT_TRUE(h.send(burst));
  const std::string busy = R"(,"jsonrpc":"2.0","result":{"content":[{"text":"server busy: 105 calls in progress; try again","type":"text"}],"isError":true}})";
  // Refusals are written by the reading thread, so they come in id order, and no other answer can
  // mix in while the gate is closed.
  for (int i = 105; i < kCalls; ++i) EXPECT_EQ(h.readLine(), R"({"id":)" + std::to_string(i) + busy);
  // While every worker is held: a ping is answered, a cancellation reaches a running call.
  ASSERT_TRUE(h.sendLine(request("p", "ping")));
  EXPECT_EQ(h.readLine(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})"));
  // Lines are handled in order, so the answer to this second ping shows that the cancellation took
  // effect before the gate opens.
  ASSERT_TRUE(h.sendLine(request("q", "ping")));
  EXPECT_EQ(h.readLine(), R"({"id":"q","jsonrpc":"2.0","result":{}})");
  // Three calls were refused but the log has a single line: the message is not repeated for every
  // refusal.
  EXPECT_EQ(log.count("Tool call queue full, answering server busy"), 1);
  gate.open();

  std::set<int> ids;
  // Of the 105 accepted calls, the cancelled one stays silent, which leaves 104 answers in any
  // order.
  for (int i = 0; i < 104; ++i) {
    auto l = h.readLine();
    ASSERT_TRUE(l) << "answered: " << ids.size();
    auto j = Json::parse(*l);
    EXPECT_EQ(j["result"]["content"][0]["text"], "done");
    ids.insert(j["id"].get<int>());
  }
  EXPECT_TRUE(h.finish().empty());
  EXPECT_EQ(ids.size(), 104u);
  EXPECT_EQ(ids.count(0), 0u);  // cancelled: no response
  EXPECT_EQ(cancelled.load(), 1);
  // The queued calls passed through the gate too, yet never more than five at a time were counted
  // inside.
  EXPECT_EQ(gate.maxInside(), 5);
}

// A tool that counts its start, then waits up to 10 s for its cancellation and counts
// the cancellation it saw.
mcp::ToolEntry waitTool(std::atomic<int>& started, std::atomic<int>& sawCancel) {
  return tool("wait", [&](const common::Context& ctx, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    ++started;
    for (int i = 0; i < 2000 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(5ms);
    if (ctx.cancelled()) ++sawCancel;
    return mcp::ToolResult::ok("finished");
  });
}

// A tool that counts its start, then waits for the gate, ignoring cancellation; with
// sawCancel it counts the cancellation it finds once the gate opens.
mcp::ToolEntry stuckTool(std::atomic<int>& started, Gate& gate, std::atomic<int>* sawCancel = nullptr) {
  return tool("stuck", [&started, &gate, sawCancel](const common::Context& ctx,
                                                    const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    ++started;
    gate.wait();
    if (sawCancel != nullptr && ctx.cancelled()) ++*sawCancel;
    return mcp::ToolResult::ok("stuck");
  });
}

// The tools of the end-of-input tests: "wait" and "stuck" sharing one count of starts
// and one of cancellations seen.
struct EndOfInputTools {
  Gate gate;
  std::atomic<int> started{0}, sawCancel{0};
  // The handlers keep references to the members of this object, so it must live until the server's
  // workers have ended.
  std::vector<mcp::ToolEntry> tools() { return {waitTool(started, sawCancel), stuckTool(started, gate, &sawCancel)}; }
};

// End of input is not the end of the client: serving waits while calls run, and every
// queued and running call answers before Serve returns with success.
TEST(ServerCall, EndOfInputAnswersEveryQueuedAndRunningCall) {
  mcp::Server server("s", "1");
  EndOfInputTools t;
  server.SetTools(t.tools());
  Harness h(server);
  std::string burst;
  // Twelve calls make five running and seven queued when the input ends, so both kinds are
  // covered.
  for (int i = 1; i <= 12; ++i) burst += callLine(i, "stuck") + "\n";
  burst += R"({"jsonrpc":"2.0","id":99,"method":"ping"})";  // no line feed: not processed
  ASSERT_TRUE(h.send(burst));
  ASSERT_TRUE(t.gate.waitInside(5));
  h.closeInput();
  // An empty result means that Serve has not returned within the 200 ms.
  EXPECT_FALSE(h.waitServe(200ms));  // the calls still run
  t.gate.open();
  auto served = h.waitServe(10s);
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->ok()) << served->error().message();
  std::set<int> ids;
  for (const std::string& l : h.finish()) {
    auto j = Json::parse(l);
    EXPECT_EQ(j["result"]["content"][0]["text"], "stuck") << l;
    // The insert fails for an id already seen, so a call answered twice is caught here.
    EXPECT_TRUE(ids.insert(j["id"].get<int>()).second) << l;
  }
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(t.started.load(), 12);
  EXPECT_EQ(t.sawCancel.load(), 0);
}

// After end of input the output's reader goes away: the client is gone. Queued calls
// never start, running ones are cancelled and write nothing, and Serve returns with
// success promptly even though a handler ignores its cancellation. Before end of input
// the same closed output only fails writes (ServerErrors below).
TEST(ServerCall, OutputReaderGoneAfterEndOfInputCancelsCallsAndReturnsPromptly) {
  // Declared outside the inner block so that the counters can be read after the server's
  // destructor has waited for its workers.
  EndOfInputTools t;
  {
    mcp::Server server("s", "1");
    server.SetTools(t.tools());
    // The output is read here, not by a reading thread that would keep the pipe's
    // read end open while it waits.
    Harness h(server, /*readNow=*/false);
    ASSERT_TRUE(h.sendLine(request("p", "ping")));
    std::string got;
    char c;
    while (read(h.outReadFd(), &c, 1) == 1 && c != '\n') got += c;
    EXPECT_EQ(got, R"({"id":"p","jsonrpc":"2.0","result":{}})");
    std::string burst = callLine(1, "stuck") + "\n";
    // With the stuck call this makes 13 calls: five start and eight stay queued.
    for (int i = 2; i < 14; ++i) burst += callLine(i, "wait") + "\n";
    ASSERT_TRUE(h.send(burst));
    for (int i = 0; i < 500 && t.started < 5; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(t.started.load(), 5);

    h.closeInput();
    EXPECT_FALSE(h.waitServe(100ms));  // draining: the calls would answer
    const auto gone = std::chrono::steady_clock::now();
    // No call is writing at this moment, so Serve has to notice the closed pipe by itself and not
    // through a failed write.
    h.closeOutputReader();
    auto served = h.waitServe(5s);
    const auto took = std::chrono::steady_clock::now() - gone;
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->ok()) << served->error().message();
    // The stuck handler would hold its gate for up to 20 s, so a return within one second shows
    // that Serve did not wait for it.
    EXPECT_LT(took, 1s);
    // Lets the stuck handler finish; without this the server's destructor would be held up until
    // the gate's own time limit.
    t.gate.open();
    EXPECT_TRUE(h.finish().empty());
  }  // the server's destructor waits for the stuck call
  EXPECT_EQ(t.started.load(), 5);  // the 8 queued calls never started
  // Four "wait" calls and the stuck one make five; the stuck call finds its context still
  // cancelled when the gate opens.
  EXPECT_EQ(t.sawCancel.load(), 5);
}

TEST(ServerCall, CancelledNotificationCancelsRunningAndQueuedCallsWithoutResponse) {
  mcp::Server server("s", "1");
  Gate gate;
  std::atomic<bool> sawCancel{false}, waitStarted{false}, queuedRan{false};
  server.SetTools({
      tool("wait",
           [&](const common::Context& ctx, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
             waitStarted = true;
             for (int i = 0; i < 1000 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(10ms);
             sawCancel = ctx.cancelled();
             return mcp::ToolResult::ok("finished");
           }),
      tool("block",
           [&](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
             gate.wait();
             return mcp::ToolResult::ok("blocked");
           }),
      tool("queued",
           [&](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
             queuedRan = true;
             return mcp::ToolResult::ok("queued");
           }),
  });
  Harness h(server);
  ASSERT_TRUE(h.sendLine(callLine(1, "wait")));
  // The cancellation must hit a running call, so the test polls until the handler has started.
  for (int i = 0; i < 500 && !waitStarted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waitStarted);
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})"));

  // Fill the workers, queue one more call and cancel it before it starts.
  for (int i = 10; i < 15; ++i) ASSERT_TRUE(h.sendLine(callLine(i, "block")));
  // Five calls inside the gate mean that every worker is taken, including the one the cancelled
  // call had to give up. The next call can therefore only be queued.
  ASSERT_TRUE(gate.waitInside(5));
  ASSERT_TRUE(h.sendLine(callLine(20, "queued")));
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":20}})"));
  // Unknown ids and an id of another type are ignored.
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":999}})"));
  // The string "10" must not cancel the running call with the number 10, which is expected among
  // the answers below.
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"10"}})"));
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"));
  ASSERT_TRUE(h.sendLine(request(30, "ping")));
  // The ping's answer proves that all the cancellations above were handled; only then may the gate
  // open and let the queue move.
  ASSERT_TRUE(h.waitResponse(30));
  gate.open();

  std::set<int> ids;
  for (int i = 0; i < 5; ++i) {
    auto l = h.readLine();
    ASSERT_TRUE(l);
    ids.insert(Json::parse(*l)["id"].get<int>());
  }
  // Starts as an error, so that ok() below holds only if finish stored the real result of Serve.
  common::Result<void> served(common::Error("not run"));
  EXPECT_TRUE(h.finish(&served).empty());
  EXPECT_TRUE(served.ok());
  EXPECT_TRUE(sawCancel);
  // Call 20 was cancelled in the queue, so its handler was never entered although workers came
  // free afterwards.
  EXPECT_FALSE(queuedRan);
  EXPECT_EQ(ids, (std::set<int>{10, 11, 12, 13, 14}));
}

TEST(ServerStop, CancelsRunningCallsAndReturnsPromptly) {
  mcp::Server server("s", "1");
  Gate gate;
  std::atomic<int> started{0}, sawCancel{0};
  // The stuck tool gets no cancellation counter here, so sawCancel counts the "wait" call alone.
  server.SetTools({waitTool(started, sawCancel), stuckTool(started, gate)});
  Harness h(server);
  ASSERT_TRUE(h.sendLine(callLine(1, "wait")));
  ASSERT_TRUE(h.sendLine(callLine(2, "stuck")));
  for (int i = 0; i < 500 && started < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 2);

  server.Stop();
  auto served = h.waitServe(5s);  // does not wait for the stuck call
  ASSERT_TRUE(served);
  ASSERT_FALSE(served->ok());
  EXPECT_EQ(served->error().message(), "context canceled");
  // Serve returns without waiting for handlers, so the cancelled one may need a moment longer to
  // count itself.
  for (int i = 0; i < 500 && sawCancel == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sawCancel.load(), 1);
  gate.open();
  EXPECT_TRUE(h.finish().empty());  // no responses for cancelled calls

  // Serving stays cancelled.
  auto again = server.Serve(-1, -1, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "context canceled");
}

TEST(ServerStop, StopWhileTheQueueIsFull) {
  LogCapture log;
  // Both counters outlive the server, so they are final when they are checked after the block.
  std::atomic<int> cancelled{0}, inside{0};
  {
    mcp::Server server("s", "1");
    server.SetTools({tool("wait", [&](const common::Context& ctx, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
      ++inside;
      for (int i = 0; i < 2000 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(5ms);
      if (ctx.cancelled()) ++cancelled;
      return mcp::ToolResult::ok("finished");
    })});
    Harness h(server);
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += callLine(i, "wait") + "\n";
    ASSERT_TRUE(h.send(burst));
    for (int i = 0; i < 1000 && inside < 5; ++i) std::this_thread::sleep_for(5ms);
    burst.clear();
    // Ids 5 to 105 are 101 calls: 100 fill the queue and the last is refused. Reading that refusal
    // proves that the queue is full before Stop is called.
    for (int i = 5; i < 106; ++i) burst += callLine(i, "wait") + "\n";
    ASSERT_TRUE(h.send(burst));
    auto busy = h.readLine();  // call 105 found no room
    ASSERT_TRUE(busy);
    EXPECT_NE(busy->find(R"("id":105,)"), std::string::npos) << *busy;
    for (int i = 0; i < 1000 && inside < 5; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(inside.load(), 5);
    server.Stop();
    auto served = h.waitServe(5s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->error().message(), "context canceled");
    // Neither the five cancelled calls nor the 100 queued ones write an answer.
    EXPECT_TRUE(h.finish().empty());
  }  // the server's destructor waits for its workers
  EXPECT_EQ(cancelled.load(), 5);
  EXPECT_EQ(inside.load(), 5);  // queued calls never start
}

TEST(ServerErrors, WriteFailuresAreLoggedAndEndServingOnlyOnTheReadingThread) {
  LogCapture log;
  mcp::Server server("s", "1");
  server.SetTools({textTool("t", "x")});
  Harness h(server, /*readNow=*/false);
  h.closeOutputReader();
  // This answer is written by a worker, whose failed write is only logged and leaves Serve
  // running.
  ASSERT_TRUE(h.sendLine(callLine(1, "t")));
  ASSERT_TRUE(log.waitFor("Error writing tool response: "));
  // A ping is answered on the reading thread, where the same failure ends Serve. Waiting for the
  // first log line keeps the two failures apart.
  ASSERT_TRUE(h.sendLine(request(2, "ping")));
  auto served = h.waitServe();
  ASSERT_TRUE(served);
  ASSERT_FALSE(served->ok());
  const std::string msg = served->error().message();
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(msg.rfind("failed to write response: ", 0), 0u) << msg;
  EXPECT_TRUE(log.contains("Error handling message: " + msg));
}

TEST(ServerErrors, NotificationWriteFailureIsOnlyLogged) {
  LogCapture log;
  mcp::Server server("s", "1");
  Harness h(server, /*readNow=*/false);
  ASSERT_TRUE(h.sendLine(request(1, "initialize")));
  char c;
  // Takes the initialize answer out of the pipe byte by byte, which also shows that the client
  // counts as initialized before the reader is closed.
  while (read(h.outReadFd(), &c, 1) == 1 && c != '\n') {
  }
  h.closeOutputReader();
  // Even an empty add sends a notification, and with the reader gone its write must fail.
  server.AddTools({});
  ASSERT_TRUE(log.waitFor("Error writing notification: "));
  common::Result<void> served(common::Error("not run"));
  h.finish(&served);
  EXPECT_TRUE(served.ok());
}

TEST(ServerErrors, ReadErrorIsLoggedAndReturned) {
  LogCapture log;
  mcp::Server server("s", "1");
  // A directory can be opened but not read like a file, so the first read fails with an error
  // instead of giving end of input.
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Called directly without a Harness, because Serve returns as soon as the read fails.
  auto r = server.Serve(dir, out[1], false);
  close(dir);
  close(out[0]);
  close(out[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_TRUE(log.contains("Error reading input: " + r.error().message()));
}

// A handler may change the tool list while it runs (loadToolset does): the registry
// lock is not held around handlers.
TEST(ServerTools, HandlersMayChangeTheRegistry) {
  mcp::Server server("s", "1");
  server.SetTools({tool("load", [&](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    server.AddTools({textTool("native", "native says hi")});
    // The tool removes itself while it is running; its result must still reach the client.
    server.DeleteTools({"load"});
    return mcp::ToolResult::ok("loaded");
  })});
  Harness h(server);
  ASSERT_TRUE(h.sendLine(request(1, "initialize")));
  ASSERT_TRUE(h.sendLine(callLine(2, "load")));
  // Notifications may arrive before or after the answers, so those met while waiting are kept and
  // counted at the end.
  std::vector<Json> skipped;
  auto r = h.waitResponse(2, &skipped);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["content"][0]["text"], "loaded");
  ASSERT_TRUE(h.sendLine(callLine(3, "native")));
  r = h.waitResponse(3, &skipped);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["content"][0]["text"], "native says hi");
  ASSERT_TRUE(h.sendLine(callLine(4, "load")));
  r = h.waitResponse(4, &skipped);
  ASSERT_TRUE(r);
  // The tool deleted itself during the first call, so calling it again gives the unknown-tool
  // error.
  EXPECT_EQ((*r)["error"]["code"], -32602);
  int notes = 0;
  for (const auto& l : h.finish()) notes += l == kListChanged;
  for (const auto& j : skipped) notes += j.value("method", "") == "notifications/tools/list_changed";
  // One notification for the add and one for the delete, wherever in the output they turned up.
  EXPECT_EQ(notes, 2);
}

}  // namespace

namespace {

TEST(ServerHints, InstructionsTitleAndAnnotations) {
  mcp::Server server("test-server", "9.9");
  auto noop = [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    return mcp::ToolResult::ok("");
  };
  mcp::ToolEntry all = tool("all", noop, "d");
  all.tool.title = "All <hints>";
  // All four hints are set, two of them to false, and all four must be listed: a hint set to false
  // is written, while one never set, as in the next tool, is left out.
  all.tool.annotations = {true, false, true, false};
  mcp::ToolEntry some = tool("some", noop);
  some.tool.annotations.openWorldHint = true;
  mcp::ToolEntry streamed = tool("streamed", noop, "", "");
  streamed.tool.title = "T";
  streamed.tool.annotations.destructiveHint = true;
  // This tool's schema is produced on demand, which checks that the title and hints are also
  // written around a produced schema.
  streamed.tool.writeInputSchema = [](std::string& out) { out += R"({"type":"object"})"; };
  server.SetTools({std::move(all), std::move(some), std::move(streamed)});
  server.SetInstructions("Use \"search\" first.\nThen call.");
  Harness h(server);
  ASSERT_TRUE(h.sendLine(request(1, "initialize", {{"protocolVersion", "2025-06-18"}})));
  EXPECT_EQ(h.readLine(),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)"
            R"("instructions":"Use \"search\" first.\nThen call.","protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"test-server","version":"9.9"}}})");
  ASSERT_TRUE(h.sendLine(request(2, "tools/list")));
  EXPECT_EQ(h.readLine(),
            R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
            R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
            R"("description":"d","inputSchema":{"type":"object"},"name":"all","title":"All \u003chints\u003e"},)"
            R"({"annotations":{"openWorldHint":true},"inputSchema":{"type":"object"},"name":"some"},)"
            R"({"annotations":{"destructiveHint":true},"inputSchema":{"type":"object"},"name":"streamed","title":"T"}]}})");
  // Empty instructions leave the member out again.
  server.SetInstructions("");
  ASSERT_TRUE(h.sendLine(request(3, "initialize", {{"protocolVersion", "2025-06-18"}})));
  auto line = h.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("instructions"), std::string::npos) << *line;
  common::Result<void> served;
  EXPECT_TRUE(h.finish(&served).empty());
}

// A batch is answered member by member in one array line: requests answered on the
// reading thread and by workers alike, errors of single members, no entry for
// notifications; a batch of notifications only gets no line at all.
TEST(ServerBatch, EachRequestAnsweredInOneArray) {
  mcp::Server server("s", "1");
  server.SetTools({textTool("echo", "echoed")});
  Harness h(server);
  // Six members give five answers: the notification has none, and the bare 7 is answered as an
  // invalid request with a null id.
  ASSERT_TRUE(h.sendLine(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo"}},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"(7,)"
      R"({"jsonrpc":"2.0","id":2,"method":"nope"},)"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"}])"));
  auto line = h.readLine();
  ASSERT_TRUE(line);
  auto all = common::parseJSON(*line);
  ASSERT_TRUE(all.ok()) << *line;
  ASSERT_TRUE(all.value().is_array()) << *line;
  std::map<std::string, std::string> byId;
  for (const Json& r : all.value()) {
    // Each member is encoded again, so it can be compared as text wherever it stands in the array;
    // the order of the answers is not checked.
    auto text = common::encodeJSON(r);
    ASSERT_TRUE(text.ok());
    byId[r["id"].dump()] = text.value();
  }
  EXPECT_EQ(byId.size(), 5u) << *line;
  EXPECT_EQ(byId["1"], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(byId["\"c\""], R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"echoed","type":"text"}]}})");
  EXPECT_EQ(byId["null"], errorLine("null", -32600, "Invalid Request"));
  EXPECT_EQ(byId["2"], errorLine("2", -32601, "Method nope not found"));
  EXPECT_NE(byId["3"].find(R"("name":"echo")"), std::string::npos) << byId["3"];

  ASSERT_TRUE(h.sendLine(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"));
  // If the batch of notifications had produced a line, it would be read in place of this ping's
  // answer.
  ASSERT_TRUE(h.sendLine(request(4, "ping")));
  EXPECT_EQ(h.readLine(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(h.finish().empty());
}

// A cancelled member of a batch leaves its place out; the others still answer.
TEST(ServerBatch, CancelledMemberIsLeftOut) {
  mcp::Server server("s", "1");
  std::atomic<bool> started{false};
  server.SetTools({tool("wait", [&](const common::Context& ctx, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
    started = true;
    for (int i = 0; i < 1000 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(5ms);
    return mcp::ToolResult::ok("finished");
  })});
  Harness h(server);
  ASSERT_TRUE(h.sendLine("[" + callLine(1, "wait") + "," + request(2, "ping") + "]"));
  // The call has to be running before it is cancelled, so that a started member is what gets left
  // out.
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
  // The ping was answered long before, but the array is written only once the other member is
  // settled. A single remaining answer still comes as an array.
  EXPECT_EQ(h.readLine(), R"([{"id":2,"jsonrpc":"2.0","result":{}}])");
  EXPECT_TRUE(h.finish().empty());
}

// Ids come back with the text the client wrote; numbers no value type holds whole
// reach the handler as their text, and are written back as it.
TEST(ServerIds, NumbersKeepTheirText) {
  mcp::Server server("s", "1");
  std::atomic<int> cancelled{0};
  std::atomic<bool> started{false};
  server.SetTools({tool("echo", [](const common::Context&, const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
                     // Encoded with encodeJSON instead of dump, so that numbers held as text come
                     // out as they were written.
                     auto text = common::encodeJSON(req.arguments);
                     return mcp::ToolResult::ok(text.ok() ? text.value() : "encode failed: " + text.error().message());
                   }),
                   tool("wait", [&](const common::Context& ctx, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
                     started = true;
                     for (int i = 0; i < 1000 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(5ms);
                     if (ctx.cancelled()) ++cancelled;
                     return mcp::ToolResult::ok("finished");
                   })});
  Harness h(server);
  // These ids would change if they were stored as numbers: the first is one more than 2 to the
  // power of 64, 1e400 is too large for a double, and 1.50 would come back as 1.5.
  for (std::string id : {"18446744073709551617", "-18446744073709551617", "1e400", "1.50", "1E2", "-0", "0.1e-400",
                         "123456789012345678901234567890123456789"}) {
    ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"));
    EXPECT_EQ(h.readLine(), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
  }
  // A call filed under a fraction id is cancelled by that id.
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","id":1.50,"method":"tools/call","params":{"name":"wait"}})"));
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  ASSERT_TRUE(h.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.50}})"));
  // The spaces around 2.50 are not part of the number and disappear, while its last zero stays.
  // The cancelled call writes nothing, so this batch gives the next line.
  ASSERT_TRUE(h.sendLine(R"([{"jsonrpc":"2.0","id": 2.50 ,"method":"ping"},{"jsonrpc":"2.0","id":7,"method":"ping"}])"));
  EXPECT_EQ(h.readLine(), R"([{"id":2.50,"jsonrpc":"2.0","result":{}},{"id":7,"jsonrpc":"2.0","result":{}}])");
  ASSERT_TRUE(h.sendLine(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"big":123456789012345678901234567890,"neg":-98765432109876543210,"huge":2e999,"small":12,"f":1.5}}})"));
  EXPECT_EQ(h.readLine(),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"big\":123456789012345678901234567890,\"f\":1.5,\"huge\":2e999,\"neg\":-98765432109876543210,\"small\":12}","type":"text"}]}})");
  EXPECT_TRUE(h.finish().empty());
  // finish has already waited for Serve and its calls, so the count is final; one means that id
  // 1.50 found its call.
  EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
