// What hosts need of the binary: native tool names they accept, the hints and titles
// they read, instructions at initialize, word search and a cap on result size,
// against a local upstream that records the API requests it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/documents.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testsupport::resultIsError;
using testsupport::resultText;
using Strings = std::vector<std::string>;

// Shortest name is one character, longest 48. A shortened name may use the whole limit: the 60 x's
// of oddDocument become 39 x's, an underscore and 8 characters, which is 48.
const std::regex kHostPattern("^[A-Za-z0-9_-]{1,48}$");
// Tells the server's own tools from loaded ones in tools/list. A sixth meta-tool would have to be
// added here, or nativeTools would count it as a loaded operation.
const std::set<std::string> kMetaTools = {"callOperation", "describeOperation", "loadToolset", "searchOperations",
                                          "unloadToolset"};

// An empty summary leaves the key out instead of writing an empty string, so tests can see what a
// tool looks like when the document gives it no title.
Json operation(const std::string& id, const std::string& tag, const std::string& summary = "") {
  Json o = {{"operationId", id}, {"tags", Json::array({tag})}, {"responses", {{"200", {{"description", "ok"}}}}}};
  if (!summary.empty()) o["summary"] = summary;
  return o;
}

// Operation names hosts refuse or that would clash: too long, meta-tool names, names
// that map alike, non-ASCII, nothing left after mapping.
Json oddDocument() {
  Json paths = Json::object();
  // 60 characters against the 48 of kHostPattern, so the tool name has to be shortened.
  paths["/long"]["get"] = operation(std::string(60, 'x'), "odd", "A long name");
  paths["/meta/call"]["get"] = operation("callOperation", "odd");
  paths["/meta/load"]["post"] = operation("loadToolset", "odd");
  // This one, a.b and a/b would each become a_b, which the fourth operation already has as its own
  // name. The one that needs no mapping keeps a_b and the others get a suffix.
  paths["/ab/space"]["get"] = operation("a b", "odd");
  paths["/ab/dot"]["get"] = operation("a.b", "odd");
  paths["/ab/slash"]["get"] = operation("a/b", "odd");
  paths["/ab/safe"]["get"] = operation("a_b", "odd");
  // The bytes of é and the slash after it are a run of refused characters that becomes one
  // underscore: caf_cr_me.
  paths["/cafe"]["get"] = operation("caf\u00e9/cr\u00e8me", "odd");
  // Only the t survives, with no underscore left at either end. As the one DELETE here it also
  // serves to check the destructive hint.
  paths["/ete"]["delete"] = operation("\u00e9t\u00e9", "odd");
  // No character is usable, so the tool name is the underscore and suffix alone.
  paths["/bang"]["get"] = operation("!!!", "odd");
  Json create = operation("issues/create", "issues", "Create an issue");
  // One path parameter and one body field, so a call has to split its flat arguments between the
  // URL and the body.
  create["parameters"] =
      Json::array({{{"name", "owner"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}}});
  // The chain of [] creates the missing objects on the way down. The schema has no required list,
  // so title stays optional.
  create["requestBody"]["content"]["application/json"]["schema"] = {
      {"type", "object"}, {"properties", {{"title", {{"type", "string"}}}}}};
  paths["/repos/{owner}/issues"]["post"] = create;
  paths["/missing"]["get"] = operation("issues/missing", "issues", "Always 404");
  paths["/text"]["get"] = operation("text/get", "text", "Long text");
  return {{"openapi", "3.0.3"}, {"info", {{"title", "Korvaxis Test API"}, {"version", "1"}}}, {"paths", paths}};
}

// Each native tool of a tools/list answer: name -> the whole definition.
std::map<std::string, Json> nativeTools(testsupport::Client& c) {
  // Keyed by tool name, so two tools of the same name would collapse into one entry and show up as
  // a wrong size in the caller's check.
  std::map<std::string, Json> out;
  auto r = c.request("tools/list", nullptr, 60s);
  EXPECT_TRUE(r);
  // Without an answer the test is already marked as failed; the empty map lets the caller go on
  // without reading a missing value.
  if (!r) return out;
  for (const auto& t : (*r)["result"]["tools"]) {
    if (kMetaTools.count(t["name"]) == 0) out[t["name"]] = t;
  }
  return out;
}

// Fixture with its own upstream for each test. The server is not started in SetUp, because tests
// need it with different environments; each test calls start() first and ends the process itself.
class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the request body back as plain text, so the result text of a call shows exactly what
    // the server put in the body.
    up.server().Post(R"(/repos/([^/]+)/issues)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "text/plain");
    });
    up.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      // The code and message fields are what the server turns into the failure text "[NOT_FOUND]
      // gone".
      res.status = 404;
      res.set_content(R"({"code":"NOT_FOUND","message":"gone"})", "application/json");
    });
    // 40 ASCII bytes, then "é" across bytes 41 and 42, then more.
    up.server().Get("/text", [](const httplib::Request&, httplib::Response& res) {
      // 40 + 2 + 100 = 142 bytes in UTF-8, the total that the cut notice in ResultCap reports.
      res.set_content(std::string(40, 'a') + "\u00e9" + std::string(100, 'b'), "text/plain");
    });
    up.server().Get("/meta/call", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("called", "text/plain");
    });
    // One request per connection: the upstream closes it after the answer instead of keeping it
    // open for the next call.
    up.server().set_keep_alive_max_count(1);
    // The handlers and the document are set before the upstream starts, so the server under test
    // can't fetch an unfinished one.
    up.setDocument(oddDocument().dump());
    up.start();
  }

  // Starts the binary against the upstream and points c at it, replacing the client of an earlier
  // start. The caller owns the process and must hold the returned pointer while it uses c, since
  // dropping it destroys the process.
  std::unique_ptr<testsupport::Process> start(const std::map<std::string, std::string>& env = {}) {
    auto p = testsupport::startServer(up.url(), env);
    c = std::make_unique<testsupport::Client>(*p);
    return p;
  }
  // Gives null JSON when no answer came, after marking the test as failed. A JSON-RPC error also
  // reads as null, so a test that expects one uses c->call directly to tell the two apart.
  Json call(const std::string& tool, const Json& args) {
    auto r = c->call(tool, args, 60s);
    EXPECT_TRUE(r.has_value()) << tool << " " << args.dump();
    return r ? *r : Json(nullptr);
  }
  std::vector<testsupport::RecordedRequest> apiRequests(std::size_t want) {
    return up.apiRequests(want);
  }

  testsupport::Upstream up;
  // Empty until start() has run; call() must not be used before that.
  std::unique_ptr<testsupport::Client> c;
};

TEST_F(Hosts, GeneratedNamesCallsAndUnloads) {
  auto p = start();
  auto init = c->initialize();
  ASSERT_TRUE(init);
  // The quoted API name comes from info.title of the served document.
  EXPECT_EQ((*init)["result"]["instructions"],
            "This server fronts the HTTP API \"Korvaxis Test API\" through five tools. Find an operation with "
            "searchOperations (no arguments lists the categories; a query in plain words lists the best-matching "
            "operations, best first; a category lists its operations a page at a time), read its arguments with "
            "describeOperation, then run it with callOperation. To call some operations often, loadToolset adds "
            "them as tools of their own.");

  // The three categories hold the 13 operations of oddDocument. Loading them in one call puts the
  // clashing names side by side.
  Json r = call("loadToolset", {{"categories", Strings{"odd", "issues", "text"}}});
  ASSERT_FALSE(resultIsError(r)) << resultText(r);
  // Operations are listed in byte order of their own names, so "!!!" comes first and the name
  // starting with é last. The arrow appears only where the tool name differs: a_b stands alone.
  EXPECT_EQ(resultText(r),
            "Loaded 13 operation(s) as native tools: !!! \u2192 _2d53a722, a b \u2192 a_b_10a3f9f2, a.b \u2192 "
            "a_b_108bf50c, a/b \u2192 a_b_3a8e75c1, a_b, caf\u00e9/cr\u00e8me \u2192 caf_cr_me, callOperation "
            "\u2192 callOperation_e21d5e7a, issues/create \u2192 issues_create, issues/missing \u2192 "
            "issues_missing, loadToolset \u2192 loadToolset_d94cee29, text/get \u2192 text_get, " +
                std::string(60, 'x') + " \u2192 " + std::string(39, 'x') +
                "_37d12e35, \u00e9t\u00e9 \u2192 t.\n"
                "They now appear in your tool list with full typed schemas; call them directly.\n"
                "13 operation(s) loaded in total. Call unloadToolset to remove them.");
  std::map<std::string, Json> tools = nativeTools(*c);
  ASSERT_EQ(tools.size(), 13u);
  for (const auto& [name, t] : tools) EXPECT_TRUE(std::regex_match(name, kHostPattern)) << name;
  // The meta-tools are still the server's own.
  auto list = c->request("tools/list", nullptr, 60s);
  // Asked for again because nativeTools leaves the meta-tools out. Operations named callOperation
  // and loadToolset are loaded now, and must not have taken over those two tools.
  ASSERT_TRUE(list);
  std::set<std::string> metaDescriptions;
  for (const auto& t : (*list)["result"]["tools"]) {
    if (kMetaTools.count(t["name"]) != 0) metaDescriptions.insert(t["description"].get<std::string>().substr(0, 20));
  }
  EXPECT_EQ(metaDescriptions, (std::set<std::string>{"Discover korvaxis op", "Show one operation's",
                                                     "Run a korvaxis opera", "Promote operations t",
                                                     "Remove previously lo"}));

  // Hints by method, the summary as title, the operation name first in the description.
  const Json& create = tools["issues_create"];
  // Comparing the dumped text also shows that no further hint is present. A POST is neither
  // destructive nor idempotent.
  EXPECT_EQ(create["annotations"].dump(),
            R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})");
  EXPECT_EQ(create["description"], "issues/create \u2014 Create an issue");
  EXPECT_EQ(create["title"], "Create an issue");
  // owner is required as a path parameter; title is not, as the body schema doesn't demand it.
  EXPECT_EQ(create["inputSchema"]["required"], Json::array({"owner"}));
  EXPECT_EQ(tools["t"]["annotations"].dump(),
            R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":true,"readOnlyHint":false})");
  EXPECT_EQ(tools["a_b"]["annotations"].dump(), R"({"openWorldHint":true,"readOnlyHint":true})");
  EXPECT_FALSE(tools["a_b"].contains("description"));  // no description, same name: nothing to say
  // With no summary the description is the operation name alone, which still leads from the
  // suffixed tool back to a/b.
  EXPECT_EQ(tools["a_b_3a8e75c1"]["description"], "a/b");
  EXPECT_FALSE(tools["a_b"].contains("title"));

  // The native tool and callOperation reach the same request.
  up.clearRequests();
  // owner fills the path and title, the argument left over, becomes the body.
  r = call("issues_create", {{"owner", "octo"}, {"title", "Bug"}});
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  EXPECT_EQ(resultText(r), R"({"title":"Bug"})");
  r = call("callOperation", {{"name", "issues/create"}, {"arguments", {{"owner", "octo"}, {"title", "Bug"}}}});
  EXPECT_FALSE(resultIsError(r)) << resultText(r);
  auto reqs = apiRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/repos/octo/issues");
    EXPECT_EQ(q.body, R"({"title":"Bug"})");
  }
  // The suffixed tool reaches the API operation, while plain callOperation, used just above, is
  // still the meta-tool.
  r = call("callOperation_e21d5e7a", Json::object());
  EXPECT_EQ(resultText(r), "called");

  // A native failure names the operation that describeOperation takes.
  r = call("issues_missing", Json::object());
  EXPECT_TRUE(resultIsError(r));
  EXPECT_EQ(resultText(r),
            "[NOT_FOUND] gone\n\nHint: call describeOperation(\"issues/missing\") to see the arguments, or "
            "describeOperation(\"issues/missing\", \"full\") for the full schema.");
  r = call("describeOperation", {{"name", "issues/missing"}});
  EXPECT_FALSE(resultIsError(r)) << resultText(r);

  // Unloading by either name.
  r = call("unloadToolset", {{"operations", Strings{"issues_create", "a/b", "callOperation"}}});
  EXPECT_EQ(resultText(r), "Unloaded 3 operation(s): a/b, callOperation, issues/create. 10 still loaded.");
  tools = nativeTools(*c);
  EXPECT_EQ(tools.count("issues_create") + tools.count("a_b_3a8e75c1") + tools.count("callOperation_e21d5e7a"), 0u);
  EXPECT_EQ(tools.size(), 10u);
  // Uses the client directly, since has_value() must separate an answered error from no answer at
  // all.
  auto again = c->call("issues_create", {{"owner", "o"}});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_null());  // the server answers a JSON-RPC error: no such tool
  // Unloading removes only the native tool; the operation can still be run by name through the
  // meta-tool.
  r = call("callOperation", {{"name", "callOperation"}, {"arguments", Json::object()}});
  EXPECT_EQ(resultText(r), "called");

  // The query's words in another order than the name's, ranked over slashed names.
  EXPECT_EQ(resultText(call("searchOperations", {{"query", "issue create"}})),
            "2 operation(s) matched, 2 shown, best first:\n"
            "  issues/create \u2014 POST /repos/{owner}/issues \u2014 Create an issue\n"
            "  issues/missing \u2014 GET /missing \u2014 Always 404\n\n"
            "Use describeOperation(name) for arguments, callOperation(name, arguments) to run.");
  testsupport::endServer(*p, HasFailure());
}

TEST_F(Hosts, ResultCap) {
  // The notice gives the bytes kept, 40, and not the limit of 41.
  const std::string cut =
      "\n\n[Result cut to 40 of 142 bytes. Ask for less with the operation's paging or filter arguments.]";
  {
    auto p = start({{"KORVAXIS_MAX_RESULT_BYTES", "41"}});
    ASSERT_TRUE(c->initialize());
    // Byte 41 is the first of "é": the cut falls before it.
    Json r = call("callOperation", {{"name", "text/get"}});
    EXPECT_FALSE(resultIsError(r));
    EXPECT_EQ(resultText(r), std::string(40, 'a') + cut);
    // operations is a plain string here, not an array, and is accepted as a list of one. The
    // native tool has to obey the same cap as callOperation.
    ASSERT_FALSE(resultIsError(call("loadToolset", {{"operations", "text/get"}})));
    EXPECT_EQ(resultText(call("text_get", Json::object())), std::string(40, 'a') + cut);
    // A failure's text is cut before the help is added.
    r = call("callOperation", {{"name", "issues/missing"}});
    EXPECT_TRUE(resultIsError(r));
    EXPECT_EQ(resultText(r).rfind("[NOT_FOUND] gone\n\nHint: call describeOperation", 0), 0u) << resultText(r);
    testsupport::endServer(*p, HasFailure());
  }
  {
    // Unset: whole.
    auto p = start();
    ASSERT_TRUE(c->initialize());
    EXPECT_EQ(resultText(call("callOperation", {{"name", "text/get"}})),
              std::string(40, 'a') + "\u00e9" + std::string(100, 'b'));
    testsupport::endServer(*p, HasFailure());
  }
  // A bad value ends start-up with a line naming the variable.
  auto p = start({{"KORVAXIS_MAX_RESULT_BYTES", "64k"}});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_NE(p->stderrText().find(
                "config: KORVAXIS_MAX_RESULT_BYTES must be a whole number of bytes from 1 to 1099511627776"),
            std::string::npos)
      << p->stderrText();
}

// Every operation of GitHub's description loaded at once: host-safe, unique names,
// the same in another run and after the document changes.
TEST(HostsGitHub, EveryOperationGetsAHostSafeStableName) {
  const std::filesystem::path file = std::filesystem::path(KORVAXIS_SOURCE_DIR) /
                                     "tests/fixtures/npm/node_modules/@octokit/openapi/generated/api.github.com.json";
  // Fatal, so that a missing fixture stops here with advice and not later in the JSON parser.
  ASSERT_TRUE(std::filesystem::exists(file)) << "run make fixtures";
  const std::string text = testsupport::readFile(file);
  const Json doc = Json::parse(text);
  // Collects operation ids by method. A path item can hold other keys such as shared parameters,
  // so it looks for the five methods by name.
  auto operations = [](const Json& d) {
    Strings ops;
    for (const auto& [path, item] : d["paths"].items()) {
      for (const char* m : {"get", "post", "put", "patch", "delete"}) {
        if (item.contains(m)) ops.push_back(item[m]["operationId"]);
      }
    }
    return ops;
  };
  const Strings ops = operations(doc);
  // Guards against a fixture that is nearly empty, with which the checks below would pass and
  // prove little.
  ASSERT_GT(ops.size(), 900u);

  // operation name -> tool name, for every operation of a document loaded at once.
  auto loadAll = [&operations](const Json& d) {
    const Strings ops = operations(d);
    const std::set<std::string> known(ops.begin(), ops.end());
    testsupport::Upstream up;
    up.setDocument(d.dump());
    up.start();
    auto p = testsupport::startServer(up.url());
    testsupport::Client c(*p);
    std::map<std::string, std::string> names;
    EXPECT_TRUE(c.initialize());
    auto r = c.call("loadToolset", {{"operations", ops}}, 120s);
    EXPECT_TRUE(r && !resultIsError(*r));
    if (!r) return names;
    EXPECT_EQ(resultText(*r).find("Unknown"), std::string::npos);
    for (const auto& [name, t] : nativeTools(c)) {
      EXPECT_TRUE(std::regex_match(name, kHostPattern)) << name;
      // A tool named otherwise than its operation starts its description with it.
      std::string op = name;
      if (known.count(name) == 0) {
        const std::string d = t.value("description", "");
        op = d.substr(0, d.find(" \u2014 "));
      }
      EXPECT_EQ(known.count(op), 1u) << name;
      // emplace fails if two tools claim the same operation.
      EXPECT_TRUE(names.emplace(op, name).second) << op;
    }
    testsupport::endServer(*p, false);
    return names;
  };
  const auto first = loadAll(doc);
  // Together with the uniqueness check below this makes the mapping one to one: no operation is
  // lost and no tool name is shared.
  EXPECT_EQ(first.size(), ops.size());
  std::set<std::string> unique;
  for (const auto& [op, name] : first) EXPECT_TRUE(unique.insert(name).second) << name;
  EXPECT_EQ(first.at("issues/create"), "issues_create");
  EXPECT_EQ(first.at("pulls/merge"), "pulls_merge");

  EXPECT_EQ(loadAll(doc), first);

  // Half the paths gone and a new operation: every remaining one keeps its name.
  Json changed = doc;
  std::size_t i = 0;
  for (auto it = changed["paths"].begin(); it != changed["paths"].end();) {
    // Drops paths 0, 2, 4 and so on. erase returns the iterator to go on with; the erased one must
    // not be advanced.
    it = (i++ % 2 == 0) ? changed["paths"].erase(it) : std::next(it);
  }
  changed["paths"]["/zz/new"]["get"] = {{"operationId", "zz/new-thing"},
                                        {"responses", {{"200", {{"description", "ok"}}}}}};
  const auto after = loadAll(changed);
  std::size_t kept = 0;
  for (const auto& [op, name] : after) {
    if (op == "zz/new-thing") {
      EXPECT_EQ(name, "zz_new-thing");
      continue;
    }
    // Fatal because first.at() would throw for an operation that the first run didn't have.
    ASSERT_EQ(first.count(op), 1u) << op;
    EXPECT_EQ(name, first.at(op)) << op;
    ++kept;
  }
  // Half of the paths need not hold half of the operations, so the bound is a loose third. It
  // keeps the loop from passing with hardly anything compared.
  EXPECT_GT(kept, ops.size() / 3);
}

}  // namespace
