// The five meta-tools end to end through the built binary, against a local upstream
// that serves a small OpenAPI document and records the API requests it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testsupport::resultIsError;
using testsupport::resultText;

// The leading newline makes the blank line between the list and the advice. As a plain pointer it
// can only be added to a std::string, hence the std::string(...) around some literals below.
constexpr const char* kFooter = "\nUse describeOperation(name) for arguments, callOperation(name, arguments) to run.";

// Null tags leave the key out, which puts the operation in the category "other". An empty params
// array likewise writes no parameters key.
Json operation(const std::string& id, const Json& tags, const std::string& summary, Json params = Json::array()) {
  Json o = {{"operationId", id}, {"summary", summary}, {"responses", {{"200", {{"description", "ok"}}}}}};
  if (!tags.is_null()) o["tags"] = tags;
  if (!params.empty()) o["parameters"] = std::move(params);
  return o;
}

// Writes required even when it is false; callers pass true for path parameters.
Json param(const std::string& name, const std::string& in, const std::string& type, bool required = false) {
  return {{"name", name}, {"in", in}, {"required", required}, {"schema", {{"type", type}}}};
}

// Pets, an untagged health check, a category with non-ASCII letters, 80 operations in
// Bulk and one in Extra that share the summary "Bulk item".
Json document(const std::string& getPetSummary = "Fetch one pet", bool withHealth = true) {
  Json paths = Json::object();
  paths["/pets"]["get"] =
      operation("listPets", Json::array({"Pets"}), "List pets", Json::array({param("limit", "query", "integer")}));
  Json create = operation("createPet", Json::array({"Pets"}), "Create a pet");
  // Only name is required. age is an integer so that a call can pass "3" as a string and show the
  // conversion.
  Json body = {{"type", "object"},
               {"required", Json::array({"name"})},
               {"properties", {{"name", {{"type", "string"}}}, {"age", {{"type", "integer"}}}}}};
  create["requestBody"]["content"]["application/json"]["schema"] = body;
  paths["/pets"]["post"] = create;
  paths["/pets/{petId}"]["get"] =
      operation("getPet", Json::array({"Pets"}), getPetSummary, Json::array({param("petId", "path", "integer", true)}));
  if (withHealth) paths["/health"]["get"] = operation("health", nullptr, "Liveness probe");
  paths["/eleves"]["get"] =
      operation("listEleves", Json::array({"\u00c9l\u00e8ves"}), "Liste des \u00e9l\u00e8ves inscrits");
  for (int i = 0; i < 81; ++i) {
    // Three digits with leading zeros make byte order and number order the same, which the paging
    // checks rely on. "bulk080" needs 8 bytes with its end, well inside 16.
    char name[16];
    std::snprintf(name, sizeof name, "bulk%03d", i);
    // Numbers 0 to 79 go to Bulk and number 80 to Extra, so a category listing has 80 and a search
    // for the shared summary 81.
    paths[std::string("/bulk/") + name]["get"] = operation(name, Json::array({i < 80 ? "Bulk" : "Extra"}), "Bulk item");
  }
  return {{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", paths}};
}

// Every test has its own upstream, server process and client, so loaded tools and the count of
// failed calls start from nothing and no test depends on another.
class MetaTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // /pets/404 answers with an API error, every other pet path with JSON.
    up.server().Get(R"(/pets/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The pattern admits digits only, so the captured id can be compared as text here and
      // written below as a bare JSON number.
      if (req.matches[1] == "404") {
        res.status = 404;
        res.set_content(R"({"code":"NOT_FOUND","message":"no such pet"})", "application/json");
        return;
      }
      res.set_content(R"({"id":)" + std::string(req.matches[1]) + "}", "application/json");
    });
    up.server().Get("/pets",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
    // Echoes the body as plain text, so the result text is the body byte for byte.
    up.server().Post("/pets", [](const httplib::Request& req, httplib::Response& res) {
      // The content type follows the body after a bar, so one result text shows both.
      res.status = 201;
      res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
    });
    up.server().Get("/health",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("up", "text/plain"); });
    up.server().set_keep_alive_max_count(1);
    up.setDocument(document().dump());
    up.start();
    // The upstream has to be running first, since the server is given its address. A failed
    // handshake is fatal: GoogleTest then skips the test body but still runs TearDown.
    p = testsupport::startServer(up.url());
    c = std::make_unique<testsupport::Client>(*p);
    ASSERT_TRUE(c->initialize());
  }
  void TearDown() override {
    // p is still empty if SetUp ended before it started the server.
    if (p) testsupport::endServer(*p, HasFailure());
  }

  // Null JSON stands for no answer, with the test already marked as failed, so callers can go on
  // reading the result.
  Json call(const std::string& tool, const Json& args) {
    auto r = c->call(tool, args);
    EXPECT_TRUE(r.has_value()) << tool << " " << args.dump();
    return r ? *r : Json(nullptr);
  }
  // Drops the error flag. Where it matters whether a result is a failure, tests use call() and
  // resultIsError.
  std::string text(const std::string& tool, const Json& args) { return resultText(call(tool, args)); }
  // API requests (not document fetches), waiting briefly for the upstream to record them.
  std::vector<testsupport::RecordedRequest> apiRequests(std::size_t want) {
    return up.apiRequests(want);
  }
  // Includes the meta-tools, so the count is 5 plus the loaded operations. Without an answer it is
  // empty.
  std::vector<std::string> toolNames() {
    std::vector<std::string> names;
    auto r = c->request("tools/list");
    if (r) {
      for (const auto& t : (*r)["result"]["tools"]) names.push_back(t["name"]);
    }
    return names;
  }

  // The order matters at destruction, which runs backwards: the client goes before the process it
  // talks to, and the process before the upstream it calls.
  testsupport::Upstream up;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
};

TEST_F(MetaTools, ToolsListShowsTheFiveMetaToolsExactly) {
  // Searching and describing only read; loading and unloading change the tool list
  // alone; a call may do anything.
  auto r = c->request("tools/list");
  ASSERT_TRUE(r);
  // Needed beside the text search below, which would not notice an extra tool.
  ASSERT_EQ((*r)["result"]["tools"].size(), 5u);
  // Byte for byte as the client receives them.
  const std::vector<std::string> entries{
      R"j({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"Discover korvaxis operations without loading their schemas. With no arguments, lists the categories. With a category, lists that category's operations, a page at a time (offset, limit). With a query in plain words (e.g. \"open a new issue\", \"get pod logs\"), ranks operations by how well their name, summary, path, tags and description match, forms of a word and common synonyms included, and lists the best 10 (limit: up to 50); a verb such as create, list, update or delete favours operations of that method. Then use describeOperation for an operation's arguments and callOperation to run it.","inputSchema":{"type":"object","properties":{"query":{"type":"string","description":"what you want to do, in a few words"},"category":{"type":"string","description":"restrict results to one category"},"limit":{"type":"integer","minimum":1,"maximum":50,"description":"how many operations to list (default 10)"},"offset":{"type":"integer","minimum":0,"description":"how many operations to skip, to page through a long list"}}},"name":"searchOperations"})j",
      R"j({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"Show one operation's arguments. detail=\"signature\" (default) gives a compact typed argument list; detail=\"full\" gives the complete JSON schema and an example.","inputSchema":{"type":"object","required":["name"],"properties":{"name":{"type":"string","description":"operation name, e.g. from searchOperations"},"detail":{"type":"string","enum":["signature","full"],"description":"level of detail (default signature)"}}},"name":"describeOperation"})j",
      R"j({"annotations":{"openWorldHint":true},"description":"Run a korvaxis operation by name. Put the operation's parameters in \"arguments\" (path, query, and body fields together, by name). Argument types are coerced to the operation's schema. If a call fails, the error includes progressively more help; you can also call describeOperation for the full schema.","inputSchema":{"type":"object","required":["name"],"properties":{"name":{"type":"string","description":"operation name, e.g. from searchOperations"},"arguments":{"type":"object","description":"the operation's parameters, by name","additionalProperties":true}}},"name":"callOperation"})j",
      R"j({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false},"description":"Promote operations to native MCP tools so they appear in your tool list with full typed schemas and can be called directly (instead of via callOperation). Select whole categories and/or individual operations. Loading adds schemas to context, so load only what you need and call unloadToolset when done.","inputSchema":{"type":"object","properties":{"categories":{"type":"array","items":{"type":"string"},"description":"categories to load (see searchOperations)"},"operations":{"type":"array","items":{"type":"string"},"description":"individual operation names to load"}}},"name":"loadToolset"})j",
      R"j({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false},"description":"Remove previously loaded native tools, reverting those operations to callOperation-only. Select categories and/or operations, or set \"all\" to unload everything.","inputSchema":{"type":"object","properties":{"categories":{"type":"array","items":{"type":"string"},"description":"categories to unload"},"operations":{"type":"array","items":{"type":"string"},"description":"individual operation names to unload"},"all":{"type":"boolean","description":"unload every currently loaded operation"}}},"name":"unloadToolset"})j",
  };
  // Searches the server's raw output instead of parsed JSON, so key order and spacing count too.
  // The entries are looked up one by one, as the output also holds the other messages; their order
  // is left open.
  const std::string raw = p->stdoutText();
  for (const auto& e : entries) EXPECT_NE(raw.find(e), std::string::npos) << e;
}

TEST_F(MetaTools, SearchOverviewCategoriesAndKeywords) {
  Json r = call("searchOperations", Json::object());
  EXPECT_FALSE(resultIsError(r));
  // Byte order: capitals come before the lower-case "other", and É after ASCII. The counts add up
  // to 80 + 1 + 3 + 1 + 1 = 86. "other" holds the untagged health operation.
  const std::string categories = "Categories:\n  Bulk (80)\n  Extra (1)\n  Pets (3)\n  other (1)\n  \u00c9l\u00e8ves (1)\n";
  EXPECT_EQ(resultText(r),
            "86 operations in 5 categories. Call searchOperations with a category or query to drill in.\n\n" +
                categories);

  // Spaces around the category and its case are ignored. Without a query there is no ranking: the
  // operations come by name and the heading lacks "best first".
  EXPECT_EQ(text("searchOperations", {{"category", " pets "}}),
            std::string("3 operation(s) matched, 3 shown:\n") + "  createPet \u2014 POST /pets \u2014 Create a pet\n" +
                "  getPet \u2014 GET /pets/{petId} \u2014 Fetch one pet\n" +
                "  listPets \u2014 GET /pets \u2014 List pets\n" + kFooter);
  const std::string eleve = "  listEleves \u2014 GET /eleves \u2014 Liste des \u00e9l\u00e8ves inscrits\n";
  // Non-ASCII categories match under case folding, query words after lower-casing.
  EXPECT_EQ(text("searchOperations", {{"category", "\u00c9L\u00c8VES"}}),
            "1 operation(s) matched, 1 shown:\n" + eleve + kFooter);
  EXPECT_EQ(text("searchOperations", {{"query", "\u00c9L\u00c8VES"}}),
            "1 operation(s) matched, 1 shown, best first:\n" + eleve + kFooter);
  // Query and category together must both match, and "other" can be asked for like a tag of the
  // document.
  EXPECT_EQ(text("searchOperations", {{"query", "probe"}, {"category", "OTHER"}}),
            std::string("1 operation(s) matched, 1 shown, best first:\n  health \u2014 GET /health \u2014 Liveness probe\n") +
                kFooter);
  // Nothing found: the API's nearest words (by edit distance, then byte-wise; no
  // words of digits alone), then its few categories.
  EXPECT_EQ(text("searchOperations", {{"query", "pest"}}),
            "no operation matches 'pest'; this API's words include: pet, des, get, list, pets, liste, bulk, "
            "create.\n\n" +
                categories);
  // An unknown category with no query gets general advice, without word suggestions or the list of
  // categories.
  EXPECT_EQ(text("searchOperations", {{"category", "none"}}),
            "No operations matched. Call searchOperations with no arguments to see the categories.");
}

TEST_F(MetaTools, SearchRanksAndPages) {
  const std::string get = "  getPet \u2014 GET /pets/{petId} \u2014 Fetch one pet\n";
  const std::string list = "  listPets \u2014 GET /pets \u2014 List pets\n";
  const std::string create = "  createPet \u2014 POST /pets \u2014 Create a pet\n";
  // "retrieve" stands for get, fetch and read; the verb favours GET; the whole query's
  // words in a summary come first.
  EXPECT_EQ(text("searchOperations", {{"query", "retrieve the pets"}}),
            "3 operation(s) matched, 3 shown, best first:\n" + get + list + create + kFooter);
  // "add" has to lead to the create operation, though none of its texts contains that word.
  EXPECT_EQ(text("searchOperations", {{"query", "add a new pet"}}),
            "3 operation(s) matched, 3 shown, best first:\n" + create + list + get + kFooter);
  // The count is of the matches, not of the lines shown: 3 matched, 1 shown, 2 left. The next
  // offset is the current one plus the lines shown, 0 + 1.
  EXPECT_EQ(text("searchOperations", {{"query", "add a new pet"}, {"limit", 1}}),
            "3 operation(s) matched, 1 shown, best first:\n" + create +
                "  \u2026 and 2 more: offset 1 shows the next.\n" + kFooter);

  // 81 share the summary; the 80 tagged Bulk hold the word twice. Ten by default.
  std::string all = text("searchOperations", {{"query", "BULK ITEMS"}});
  EXPECT_EQ(all.rfind("81 operation(s) matched, 10 shown, best first:\n  bulk000 \u2014 GET /bulk/bulk000 \u2014 Bulk item\n",
                      0),
            0u)
      << all;
  // 81 - 10 = 71 remain, and the next page starts at 0 + 10.
  EXPECT_NE(all.find("  bulk009 \u2014 GET /bulk/bulk009 \u2014 Bulk item\n  \u2026 and 71 more: offset 10 shows the "
                     "next.\n\nUse describeOperation"),
            std::string::npos)
      << all;
  // Offset 80 leaves the last of 81. It is bulk080, which ranks lowest as its tag is Extra and not
  // Bulk. The last page has no line about more.
  all = text("searchOperations", {{"query", "bulk item"}, {"offset", 80}});
  EXPECT_EQ(all, "81 operation(s) matched, 1 shown from offset 80, best first:\n"
                 "  bulk080 \u2014 GET /bulk/bulk080 \u2014 Bulk item\n" +
                     std::string(kFooter));

  // A category of 80, page by page: every operation is reached.
  std::string pages;
  // 50 is the highest limit the tool's schema allows, so 80 operations take two pages, of 50 and
  // of 30.
  for (int offset : {0, 50}) {
    pages += text("searchOperations", {{"category", "bulk"}, {"offset", offset}, {"limit", 50}});
  }
  EXPECT_EQ(pages.rfind("80 operation(s) matched, 50 shown:\n  bulk000 \u2014 GET /bulk/bulk000 \u2014 Bulk item\n", 0),
            0u);
  EXPECT_NE(pages.find("  bulk049 \u2014 GET /bulk/bulk049 \u2014 Bulk item\n  \u2026 and 30 more: offset 50 shows the "
                       "next.\n"),
            std::string::npos);
  EXPECT_NE(pages.find("80 operation(s) matched, 30 shown from offset 50:\n  bulk050 \u2014"), std::string::npos);
  for (int i = 0; i < 80; ++i) {
    char name[32];
    // The two spaces in front and the dash behind make this match a list entry and not the same
    // name inside a path.
    std::snprintf(name, sizeof name, "  bulk%03d \u2014", i);
    EXPECT_NE(pages.find(name), std::string::npos) << name;
  }
}

TEST_F(MetaTools, SearchAnswersHugeQueriesBriefly) {
  // 10,000 words (about 100 KB) of which some are found, and 100 KB of one unknown word.
  std::string words;
  // Every third word is "pets"; the others are unknown and all different, such as zzyzx1 and
  // zzyzx2, so they can't be dismissed as one repeated word.
  for (int i = 0; i < 10000; ++i) words += i % 3 == 0 ? "pets " : "zzyzx" + std::to_string(i) + " ";
  const std::string blob(100 * 1024, 'q');
  for (const std::string& q : {words, blob}) {
    Json r = call("searchOperations", {{"query", q}});
    EXPECT_FALSE(resultIsError(r));
    const std::string t = resultText(r);
    // The bound matters most for the unknown word: the answer quotes the query, and quoting it
    // whole would return 100 KB. Only the first 300 bytes are printed on failure.
    EXPECT_LT(t.size(), 2048u) << t.substr(0, 300);
  }
  // Thousands of unknown words must not hide the three pet operations that the known one finds.
  EXPECT_EQ(text("searchOperations", {{"query", words}}).rfind("3 operation(s) matched, 3 shown, best first:\n", 0),
            0u);
  EXPECT_EQ(text("searchOperations", {{"query", blob}}).rfind("no operation matches 'qqqq", 0), 0u);
}

TEST_F(MetaTools, DescribeOperation) {
  // Spaces around the name are dropped, but its case counts: "getpet" below is unknown and only
  // leads to a suggestion.
  Json r = call("describeOperation", {{"name", " getPet "}});
  EXPECT_FALSE(resultIsError(r));
  const std::string sig = "getPet  (GET /pets/{petId})\nFetch one pet\nArguments:\n  petId: integer (required)\n";
  EXPECT_EQ(resultText(r), sig);
  // The full form is the signature text followed by the schema and an example, in which an integer
  // is shown as 0.
  std::string full = text("describeOperation", {{"name", "getPet"}, {"detail", "full"}});
  EXPECT_EQ(full, sig +
                      "\nSchema:\n{\n  \"properties\": {\n    \"petId\": {\n      \"type\": \"integer\"\n    }\n  },\n"
                      "  \"required\": [\n    \"petId\"\n  ],\n  \"type\": \"object\"\n}\n\nExample arguments:\n"
                      "{\n  \"petId\": 0\n}\n");
  r = call("describeOperation", {{"name", "getpet"}});
  EXPECT_TRUE(resultIsError(r));
  EXPECT_EQ(resultText(r), "Unknown operation \"getpet\". Use searchOperations to find it. Did you mean: getPet?");
}

TEST_F(MetaTools, CallOperationRequestsAndHelpLadder) {
  // The string "3" must reach the API as the number 3, as the schema makes age an integer.
  Json r = call("callOperation", {{"name", "createPet"}, {"arguments", {{"name", "Rex"}, {"age", "3"}}}});
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  EXPECT_EQ(resultText(r), R"({"age":3,"name":"Rex"}|application/json)");
  // Spaces around a number are dropped before the conversion, so the URL gets limit=5.
  r = call("callOperation", {{"name", "listPets"}, {"arguments", {{"limit", " 5 "}}}});
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  auto reqs = apiRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/pets");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/pets?limit=5");

  const std::string sig = "getPet  (GET /pets/{petId})\nFetch one pet\nArguments:\n  petId: integer (required)\n";
  const std::string failure = "[NOT_FOUND] no such pet";
  // Used for each of the failing calls, since the help grows with repeated failures of an
  // operation: a hint first, then the arguments, then the full schema.
  const Json bad{{"name", "getPet"}, {"arguments", {{"petId", "404"}}}};
  const std::string hint =
      "\n\nHint: call describeOperation(\"getPet\") to see the arguments, or describeOperation(\"getPet\", \"full\") "
      "for the full schema.";
  r = call("callOperation", bad);
  EXPECT_TRUE(resultIsError(r));
  EXPECT_EQ(resultText(r), failure + hint);
  EXPECT_EQ(text("callOperation", bad), failure + "\n\n--- arguments ---\n" + sig);
  // The third and fourth failures get the same text: the full schema is the last step and is
  // repeated.
  for (int i = 0; i < 2; ++i) {
    std::string t = text("callOperation", bad);
    EXPECT_EQ(t.rfind(failure + "\n\n--- full schema ---\n" + sig + "\nSchema:\n", 0), 0u) << t;
  }
  // Missing required arguments count as failures too; success resets.
  EXPECT_EQ(text("callOperation", {{"name", "getPet"}}).rfind("missing required argument(s): petId\n\n--- full", 0),
            0u);
  r = call("callOperation", {{"name", "getPet"}, {"arguments", {{"petId", 12}}}});
  EXPECT_FALSE(resultIsError(r));
  // A JSON answer is laid out with indentation, whereas the plain text answers above come through
  // unchanged.
  EXPECT_EQ(resultText(r), "{\n  \"id\": 12\n}");
  // After the success the same bad call starts again with the short hint.
  EXPECT_EQ(text("callOperation", bad), failure + hint);
  // 2 calls at the top, 4 failures with id 404, the success, and the last failure make 8.
  EXPECT_EQ(apiRequests(8).size(), 8u);  // the missing-argument call sent nothing
}

TEST_F(MetaTools, LoadCallAndUnloadNativeTools) {
  // Both selections are joined: 3 from Pets plus health make 4. The unknown name is reported as
  // skipped and doesn't turn the call into an error.
  Json r = call("loadToolset", {{"categories", {"Pets"}}, {"operations", {"health", "nope"}}});
  EXPECT_FALSE(resultIsError(r));
  EXPECT_EQ(resultText(r),
            "Loaded 4 operation(s) as native tools: createPet, getPet, health, listPets.\n"
            "They now appear in your tool list with full typed schemas; call them directly.\n"
            "Unknown (skipped): nope.\n4 operation(s) loaded in total. Call unloadToolset to remove them.");
  EXPECT_TRUE(c->waitNotification("notifications/tools/list_changed", 5s));
  auto names = toolNames();
  // 5 meta-tools and 4 loaded operations.
  EXPECT_EQ(names.size(), 9u);
  for (const char* n : {"createPet", "getPet", "health", "listPets"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }

  // A native call is coerced and dispatched directly, without help text.
  r = call("getPet", {{"petId", "7"}});
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  EXPECT_EQ(resultText(r), "{\n  \"id\": 7\n}");
  // Just the failure text, without the hint that callOperation adds to a first failure. The tool
  // has the operation's own name here.
  EXPECT_EQ(text("getPet", {{"petId", 404}}), "[NOT_FOUND] no such pet");
  auto reqs = apiRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/pets/7");

  // health was loaded by name and isn't in Pets, so it stays: 4 - 3 = 1, and the tool list below
  // has 5 + 1 = 6.
  r = call("unloadToolset", {{"categories", {"Pets"}}});
  EXPECT_EQ(resultText(r), "Unloaded 3 operation(s): createPet, getPet, listPets. 1 still loaded.");
  EXPECT_TRUE(c->waitNotification("notifications/tools/list_changed", 5s));
  EXPECT_EQ(toolNames().size(), 6u);
  // Sent as a raw request to see the JSON-RPC error itself. -32602 is the protocol's code for
  // invalid parameters.
  auto gone = c->request("tools/call", {{"name", "getPet"}, {"arguments", {{"petId", 1}}}});
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["error"]["code"], -32602);
  EXPECT_EQ((*gone)["error"]["message"], "tool 'getPet' not found: tool not found");
  // The string "True" is converted to a boolean, as with arguments of operations. Asking again
  // finds nothing loaded and gets a note saying so.
  EXPECT_EQ(text("unloadToolset", {{"all", "True"}}), "Unloaded 1 operation(s): health. 0 still loaded.");
  EXPECT_EQ(text("unloadToolset", {{"all", true}}), "Nothing to unload (none of the selected operations were loaded).");
}

// The server re-fetches the document every 10 seconds; a changed document refreshes
// loaded tools and drops the ones that vanished.
TEST_F(MetaTools, DocumentChangeRefreshesLoadedTools) {
  ASSERT_FALSE(resultIsError(call("loadToolset", {{"operations", {"getPet", "health"}}})));
  // Waits for the notification that the load itself causes, so the loop below looks for a later
  // one.
  ASSERT_TRUE(c->waitNotification("notifications/tools/list_changed", 5s));
  up.setDocument(document("Fetch one pet, v2", /*withHealth=*/false).dump());

  // 15 seconds leave room for one full interval of 10 and the work after it.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool refreshed = false;
  while (!refreshed && std::chrono::steady_clock::now() < deadline) {
    // Waits a second at a time so that the deadline is checked again. A notification alone doesn't
    // end the loop; the list must show both changes.
    if (!c->waitNotification("notifications/tools/list_changed", 1s)) continue;
    auto r = c->request("tools/list");
    ASSERT_TRUE(r);
    bool hasHealth = false;
    std::string desc;
    for (const auto& t : (*r)["result"]["tools"]) {
      if (t["name"] == "health") hasHealth = true;
      if (t["name"] == "getPet") desc = t.value("description", "");
    }
    // Here the description is the summary alone, because the tool name equals the operation name
    // and need not be repeated.
    refreshed = !hasHealth && desc == "Fetch one pet, v2";
  }
  ASSERT_TRUE(refreshed);
  // The vanished operation must also be gone from the set of loaded ones, not just from the tool
  // list.
  EXPECT_EQ(text("unloadToolset", {{"operations", "health"}}),
            "Nothing to unload (none of the selected operations were loaded).");
  // "v2" occurs only in the new summary, so finding it shows that the search uses the new document
  // as well.
  EXPECT_EQ(text("searchOperations", {{"query", "v2"}}),
            std::string("1 operation(s) matched, 1 shown, best first:\n"
                        "  getPet \u2014 GET /pets/{petId} \u2014 Fetch one pet, v2\n") +
                kFooter);
  auto gone = c->request("tools/call", {{"name", "health"}, {"arguments", Json::object()}});
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["error"]["code"], -32602);
}

}  // namespace
