// KORVAXIS_INCLUDE, KORVAXIS_EXCLUDE, KORVAXIS_READ_ONLY and KORVAXIS_REFRESH through
// the built binary, against a local upstream serving a document with tags, names,
// methods and paths to select by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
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

// A null id leaves out "operationId" and an empty tag list leaves out "tags", so the server meets
// an operation that lacks the key instead of one with an empty value. The expected names show such
// an operation as "get_health", made from its method and path.
Json operation(const char* id, std::vector<std::string> tags) {
  // Joining a null pointer to a std::string is undefined, so the nameless operation gets "health"
  // as its text. The shared words "Summary of" let one search query match whatever is offered.
  Json o = {{"summary", std::string("Summary of ") + (id ? id : "health")},
            {"responses", {{"200", {{"description", "ok"}}}}}};
  if (id != nullptr) o["operationId"] = id;
  if (!tags.empty()) o["tags"] = tags;
  return o;
}

// Eight operations: "admin" is an operation's name and another's tag, the health
// check has neither name nor tag, and the paths nest for "*" and "**".
Json document(bool withLabels = false) {
  // Indexing the same path twice adds a second method to one path item, so GET and POST on the
  // issues path share a key as they do in a real document.
  Json paths = Json::object();
  paths["/repos/{owner}/{repo}/issues"]["get"] = operation("listIssues", {"issues"});
  paths["/repos/{owner}/{repo}/issues"]["post"] = operation("createIssue", {"issues"});
  paths["/repos/{owner}/{repo}/issues/{number}/comments"]["get"] = operation("listComments", {"issues", "comments"});
  paths["/repos/{owner}/{repo}"]["get"] = operation("getRepo", {"repos"});
  paths["/repos/{owner}/{repo}"]["delete"] = operation("deleteRepo", {"repos"});
  paths["/admin/users/{id}"]["patch"] = operation("admin", {"users"});
  paths["/admin/settings"]["put"] = operation("putSettings", {"admin"});
  paths["/health"]["get"] = operation(nullptr, {});
  // The two additions fall on either side of an "issues" filter: addLabels carries that tag and
  // createFork does not. Of ten operations such a filter keeps 4 and leaves out 6, where the plain
  // document gives 3 and 5.
  if (withLabels) {
    paths["/repos/{owner}/{repo}/issues/{number}/labels"]["post"] = operation("addLabels", {"issues"});
    paths["/repos/{owner}/{repo}/forks"]["post"] = operation("createFork", {"repos"});
  }
  return {{"openapi", "3.0.3"}, {"info", {{"title", "Scoped"}, {"version", "1"}}}, {"paths", paths}};
}

// Sorted by byte value, so "getRepo" comes before "get_health" ('R' sorts below '_'). offered()
// walks this list and keeps its order, so every expected list compared with it must follow the
// same order. A new operation in the default document needs its name here, or offered() will not
// ask about it.
const std::vector<std::string> kAll = {"admin",       "createIssue", "deleteRepo", "getRepo",
                                       "get_health", "listComments", "listIssues", "putSettings"};

// Standard error's log lines without their time stamps.
std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < err.size();) {
    std::size_t end = err.find('\n', pos);
    // A last line without a newline is taken up to the end of the text. pos then passes the size
    // and the loop ends; a text that does end in a newline adds no empty entry.
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(pos, end - pos);
    // The first 20 characters are taken to be the stamp. A line of 20 characters or fewer is kept
    // whole, so an unexpected short line still shows up in a comparison.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
    pos = end + 1;
  }
  return out;
}

// The upstream is ready after SetUp, but no server runs until a test calls start() with its own
// environment. call() and offered() work only between start() and stop(). A test may go through
// that pair several times against the same upstream, whose document and recorded requests carry
// over.
class Scope : public ::testing::Test {
 protected:
  void SetUp() override {
    up.server().Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("up", "text/plain"); });
    up.setDocument(document().dump());
    up.start();
  }

  // Starts the server with env and waits for its first pass.
  void start(const std::map<std::string, std::string>& env) {
    p = testsupport::startServer(up.url(), env);
    // The client is built on the current process, so each start() makes a new one along with it.
    c = std::make_unique<testsupport::Client>(*p);
    init = c->initialize();
    ASSERT_TRUE(init);
    // Requests about operations depend on the loaded document, so start() returns only once the
    // log reports a finished pass. The ASSERT macros return from the enclosing function without a
    // value, which is why start() is void.
    ASSERT_TRUE(p->waitStderr("connected to ")) << p->stderrText();
  }
  void stop() {
    // The null check lets TearDown run after a test that has already stopped its server, or that
    // never started one.
    if (p) testsupport::endServer(*p, HasFailure());
    p.reset();
  }
  void TearDown() override { stop(); }

  Json call(const std::string& tool, const Json& args) {
    // ASSERT cannot be used in a function that returns a value. A missing answer is therefore
    // recorded as a failure and handed on as JSON null, so the optional is not dereferenced while
    // empty.
    auto r = c->call(tool, args);
    EXPECT_TRUE(r.has_value()) << tool << " " << args.dump();
    return r ? *r : Json(nullptr);
  }
  // The operations of kAll that describeOperation knows.
  std::vector<std::string> offered() {
    std::vector<std::string> out;
    for (const std::string& name : kAll) {
      // An error result from describeOperation counts as "not offered". Only names in kAll are
      // asked for, so the operations added by document(true) do not appear here and are checked by
      // name in their tests.
      if (!resultIsError(call("describeOperation", {{"name", name}}))) out.push_back(name);
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the upstream outlives the process
  // and the client that depend on it.
  testsupport::Upstream up;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
  std::optional<Json> init;
};

// Each row runs a fresh server over the same eight operations and checks two things: which names
// can be described, and the whole start-up log.
TEST_F(Scope, SelectorsTable) {
  struct Row {
    const char* include;  // nullptr: unset
    const char* exclude;
    const char* readOnly;
    // Listed in kAll's order. Its size is also the tool count expected in the start-up line.
    std::vector<std::string> want;
    const char* note;       // what the start-up line adds; "" none
    const char* unmatched;  // a line about a selector that matches nothing, or nullptr
  };
  const Row rows[] = {
      {nullptr, nullptr, nullptr, kAll, "", nullptr},
      // Empty values are unset.
      {"", "", "", kAll, "", nullptr},
      {"issues", nullptr, nullptr, {"createIssue", "listComments", "listIssues"},
       " (5 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      // A name that is an operation's and another's tag selects both; prefixes choose.
      {"admin", nullptr, nullptr, {"admin", "putSettings"}, " (6 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"tag:admin", nullptr, nullptr, {"putSettings"}, " (7 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"op:admin", nullptr, nullptr, {"admin"}, " (7 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"DELETE", nullptr, nullptr, {"deleteRepo"}, " (7 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"method:GET", nullptr, nullptr, {"getRepo", "get_health", "listComments", "listIssues"},
       " (4 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"get_health,op:getRepo", nullptr, nullptr, {"getRepo", "get_health"}, " (6 left out by KORVAXIS_INCLUDE/EXCLUDE)",
       nullptr},
      // "*" within one segment, "**" at the end and in the middle.
      {"/repos/*/*", nullptr, nullptr, {"deleteRepo", "getRepo"}, " (6 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"/repos/**", nullptr, nullptr, {"createIssue", "deleteRepo", "getRepo", "listComments", "listIssues"},
       " (3 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"/repos/**/comments", nullptr, nullptr, {"listComments"}, " (7 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"path:/**/issues", nullptr, nullptr, {"createIssue", "listIssues"}, " (6 left out by KORVAXIS_INCLUDE/EXCLUDE)",
       nullptr},
      {"/admin/*", nullptr, nullptr, {"putSettings"}, " (7 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      // Exclusion alone, and after inclusion.
      {nullptr, "DELETE,tag:admin", nullptr,
       {"admin", "createIssue", "getRepo", "get_health", "listComments", "listIssues"},
       " (2 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      {"/repos/**", "POST,comments", nullptr, {"deleteRepo", "getRepo", "listIssues"},
       " (5 left out by KORVAXIS_INCLUDE/EXCLUDE)", nullptr},
      // A selector that matches nothing is named.
      {"issues,Issues", nullptr, nullptr, {"createIssue", "listComments", "listIssues"},
       " (5 left out by KORVAXIS_INCLUDE/EXCLUDE)", "KORVAXIS_INCLUDE: \"Issues\" matches no operation of the document"},
      {nullptr, "/nowhere/**", nullptr, kAll, " (0 left out by KORVAXIS_INCLUDE/EXCLUDE)",
       "KORVAXIS_EXCLUDE: \"/nowhere/**\" matches no operation of the document"},
      // Read-only mode applies after both, and counts apart.
      {nullptr, nullptr, "1", {"getRepo", "get_health", "listComments", "listIssues"},
       " (4 left out by KORVAXIS_READ_ONLY)", nullptr},
      {"issues", nullptr, "TRUE", {"listComments", "listIssues"},
       " (5 left out by KORVAXIS_INCLUDE/EXCLUDE, 1 by KORVAXIS_READ_ONLY)", nullptr},
      {nullptr, nullptr, "false", kAll, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("include=") + (row.include ? row.include : "<unset>") +
                 " exclude=" + (row.exclude ? row.exclude : "<unset>") +
                 " read-only=" + (row.readOnly ? row.readOnly : "<unset>"));
    std::map<std::string, std::string> env;
    // Only non-null values enter the map, which keeps the row of empty strings a different case
    // from the row of unset variables.
    if (row.include) env["KORVAXIS_INCLUDE"] = row.include;
    if (row.exclude) env["KORVAXIS_EXCLUDE"] = row.exclude;
    if (row.readOnly) env["KORVAXIS_READ_ONLY"] = row.readOnly;
    start(env);
    EXPECT_EQ(offered(), row.want);
    const std::vector<std::string> lines = logLines(p->stderrText());
    std::vector<std::string> want;
    if (row.unmatched != nullptr) want.push_back(row.unmatched);
    want.push_back("connected to " + up.url() + "; loaded " + std::to_string(row.want.size()) + " tools" + row.note);
    // Comparing the full list also fixes the order, with the unmatched selector named before the
    // connection line, and fails a row that logs anything more.
    EXPECT_EQ(lines, want);
    // Ends this row's process before the next row starts one with other variables.
    stop();
  }
}

TEST_F(Scope, ReadOnlyHidesWritesFromEveryTool) {
  start({{"KORVAXIS_READ_ONLY", "1"}});
  // The sentence names the hidden operation, so this text fits only requests for createIssue. The
  // loadToolset checks below spell out their own names.
  const std::string hides = "Read-only mode (KORVAXIS_READ_ONLY) hides \"createIssue\": this server offers only the "
                            "operations that read (GET and HEAD).";

  // The instructions say so, and callOperation's hints say it reads.
  const std::string instructions = (*init)["result"]["instructions"];
  const std::string readOnly = ". The server is read-only: it offers only the operations that read (GET and HEAD).";
  // Guards the subtraction in the next check: with a shorter text the unsigned difference would
  // wrap and substr would throw instead of reporting a failure.
  ASSERT_GT(instructions.size(), readOnly.size());
  EXPECT_EQ(instructions.substr(instructions.size() - readOnly.size()), readOnly) << instructions;
  auto list = c->request("tools/list");
  ASSERT_TRUE(list);
  for (const Json& t : (*list)["result"]["tools"]) {
    if (t["name"] == "callOperation") {
      EXPECT_EQ(t["annotations"], Json({{"readOnlyHint", true}, {"openWorldHint", true}}));
    }
  }

  // Search: no write in any listing, and categories of writes alone are gone.
  const std::string categories = resultText(call("searchOperations", Json::object()));
  // The four reads are listIssues, listComments, getRepo and the health check. Their tags give
  // issues, comments and repos; the untagged health check accounts for the fourth category.
  EXPECT_NE(categories.find("4 operations in 4 categories"), std::string::npos) << categories;
  // The tag "admin" is only on putSettings and "users" only on the PATCH operation, so neither
  // category has a read left to show.
  for (const char* gone : {"admin", "users"}) EXPECT_EQ(categories.find(gone), std::string::npos) << categories;
  const std::string issues = resultText(call("searchOperations", {{"category", "issues"}}));
  EXPECT_NE(issues.find("listIssues"), std::string::npos) << issues;
  EXPECT_EQ(issues.find("createIssue"), std::string::npos) << issues;
  // Every summary in the document starts with these words, so the query would match all eight
  // operations if the writes were still searchable.
  const std::string query = resultText(call("searchOperations", {{"query", "Summary of"}}));
  EXPECT_NE(query.find("4 operation(s)"), std::string::npos) << query;

  // Describe and call answer as for an unknown name, with the line that says why.
  for (const char* tool : {"describeOperation", "callOperation"}) {
    SCOPED_TRACE(tool);
    // The arguments fill both placeholders of createIssue's path, and both tools must still give
    // the same refusal, word for word.
    Json r = call(tool, {{"name", "createIssue"}, {"arguments", {{"owner", "o"}, {"repo", "r"}}}});
    EXPECT_TRUE(resultIsError(r));
    EXPECT_EQ(resultText(r), "Unknown operation \"createIssue\". Use searchOperations to find it.\n" + hides);
  }
  // A name no document has gets no such line.
  Json unknown = call("callOperation", {{"name", "nosuchOperation"}});
  EXPECT_EQ(resultText(unknown), "Unknown operation \"nosuchOperation\". Use searchOperations to find it.");

  // Loading: a category brings its reads only; a write by name is refused with the line.
  Json load = call("loadToolset", {{"categories", {"issues"}}, {"operations", {"deleteRepo"}}});
  EXPECT_FALSE(resultIsError(load));
  EXPECT_NE(resultText(load).find("Loaded 2 operation(s) as native tools: listComments, listIssues."),
            std::string::npos)
      << resultText(load);
  // The leading newline and the unbroken text pin the order: the skipped names have their own
  // line, followed directly by the read-only explanation.
  EXPECT_NE(resultText(load).find("\nUnknown (skipped): deleteRepo.\nRead-only mode (KORVAXIS_READ_ONLY) hides "
                                  "\"deleteRepo\""),
            std::string::npos)
      << resultText(load);
  Json refused = call("loadToolset", {{"operations", {"createIssue", "putSettings"}}});
  EXPECT_TRUE(resultIsError(refused));
  EXPECT_EQ(resultText(refused),
            "Nothing to load. Give \"categories\" and/or \"operations\" (see searchOperations). Unknown: createIssue, "
            "putSettings.\nRead-only mode (KORVAXIS_READ_ONLY) hides \"createIssue\", \"putSettings\": this server "
            "offers only the operations that read (GET and HEAD).");
  list = c->request("tools/list");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const Json& t : (*list)["result"]["tools"]) names.push_back(t["name"]);
  // Five built-in tools plus the two loaded reads, in sorted order. The refused second load
  // neither added a tool nor removed the earlier ones.
  EXPECT_EQ(names, (std::vector<std::string>{"callOperation", "describeOperation", "listComments", "listIssues",
                                             "loadToolset", "searchOperations", "unloadToolset"}));
  // Nothing but document fetches reached the upstream.
  EXPECT_TRUE(up.apiRequests(0).empty());
}

TEST_F(Scope, WithoutReadOnlyCallsKeepTheirHintsAndInstructions) {
  start({{"KORVAXIS_INCLUDE", "issues"}});
  const std::string instructions = (*init)["result"]["instructions"];
  EXPECT_EQ(instructions.find("read-only"), std::string::npos) << instructions;
  auto list = c->request("tools/list");
  ASSERT_TRUE(list);
  for (const Json& t : (*list)["result"]["tools"]) {
    if (t["name"] == "callOperation") {
      // The whole object is compared, so readOnlyHint has to be absent here, not merely false.
      EXPECT_EQ(t["annotations"], Json({{"openWorldHint", true}}));
    }
  }
  // A filtered-out write is unknown, without the read-only line.
  EXPECT_EQ(resultText(call("callOperation", {{"name", "deleteRepo"}})),
            "Unknown operation \"deleteRepo\". Use searchOperations to find it.");
}

TEST_F(Scope, AFilteredDocumentChangeIsFollowedOnTheNextPass) {
  // "Nothing" matches no operation and is there for the log check at the end. The one-second
  // refresh makes the changed document visible soon after it is set.
  start({{"KORVAXIS_INCLUDE", "issues,Nothing"}, {"KORVAXIS_REFRESH", "1"}});
  EXPECT_TRUE(p->waitStderr("loaded 3 tools (5 left out by KORVAXIS_INCLUDE/EXCLUDE)"));
  EXPECT_TRUE(resultIsError(call("describeOperation", {{"name", "addLabels"}})));
  up.setDocument(document(true).dump());
  // The new document has ten operations: 4 carry the tag and 6 do not. Waiting for this line
  // ensures that the second pass is over before the names are asked for.
  ASSERT_TRUE(p->waitStderr("spec changed at " + up.url() + ": 4 tools (was 3; 6 left out by KORVAXIS_INCLUDE/EXCLUDE)"))
      << p->stderrText();
  EXPECT_FALSE(resultIsError(call("describeOperation", {{"name", "addLabels"}})));
  // createFork is new in the document too, but tagged "repos", so its absence shows that the
  // filter is applied again to the changed document.
  EXPECT_TRUE(resultIsError(call("describeOperation", {{"name", "createFork"}})));
  // The selector that matches nothing was named once, not on every pass.
  const std::string err = p->stderrText();
  const std::string unmatched = "KORVAXIS_INCLUDE: \"Nothing\" matches no operation of the document";
  EXPECT_NE(err.find(unmatched), std::string::npos) << err;
  // Equal first and last positions mean a single occurrence. The check before it is needed because
  // both searches would return npos, and so be equal, if the line were missing.
  EXPECT_EQ(err.find(unmatched), err.rfind(unmatched)) << err;
}

TEST_F(Scope, RefreshZeroReadsTheDocumentOnce) {
  // Counts only requests for the document itself, among those recorded since the last
  // clearRequests().
  const auto fetches = [this] {
    std::size_t n = 0;
    for (const auto& r : up.requests()) n += r.target == "/openapi.json" ? 1 : 0;
    return n;
  };
  // With one second between passes, a second read comes within a few seconds...
  start({{"KORVAXIS_REFRESH", "1"}});
  // Polls for at most 100 times 50 ms, about five seconds, and stops as soon as the second fetch
  // is seen.
  for (int i = 0; i < 100 && fetches() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(fetches(), 2u);
  // The first server must be gone before the record is cleared, or one of its later fetches could
  // be counted against the second.
  stop();
  up.clearRequests();
  // ... and with 0, none in the same time, even when the document changes.
  start({{"KORVAXIS_REFRESH", "0"}});
  up.setDocument(document(true).dump());
  // Long enough for two passes at a one-second interval, so a server that still refreshed would
  // have fetched again. The one fetch expected below is the first pass, which start() waited for.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(resultIsError(call("describeOperation", {{"name", "addLabels"}})));
  EXPECT_EQ(p->stderrText().find("spec changed"), std::string::npos);
}

TEST_F(Scope, BadValuesEndStartUpNamingTheVariableAndTheItem) {
  // Items are numbered from 1, and an empty item counts: "issues," has its fault in item 2. For
  // KORVAXIS_REFRESH, 86401 and -1 lie just outside the two ends of the accepted range.
  const struct {
    const char* variable;
    const char* value;
    const char* error;
  } cases[] = {
      {"KORVAXIS_READ_ONLY", "yes", "config: KORVAXIS_READ_ONLY must be 1, 0, true or false"},
      {"KORVAXIS_INCLUDE", "issues,method:delete",
       "config: KORVAXIS_INCLUDE item 2 \"method:delete\": not an HTTP method in capitals (GET, HEAD, POST, PUT, "
       "PATCH, DELETE, OPTIONS, TRACE)"},
      {"KORVAXIS_INCLUDE", "issues,",
       "config: KORVAXIS_INCLUDE item 2: empty (two commas in a row, or one at an end)"},
      {"KORVAXIS_EXCLUDE", "path:admin/**", "config: KORVAXIS_EXCLUDE item 1 \"path:admin/**\": a path pattern starts "
                                            "with \"/\""},
      {"KORVAXIS_EXCLUDE", "a,b,/x/**y", "config: KORVAXIS_EXCLUDE item 3 \"/x/**y\": \"**\" stands for whole "
                                         "segments and is written alone between \"/\""},
      {"KORVAXIS_EXCLUDE", "op:", "config: KORVAXIS_EXCLUDE item 1 \"op:\": nothing follows the prefix"},
      {"KORVAXIS_REFRESH", "86401", "config: KORVAXIS_REFRESH must be a whole number of seconds from 0 to 86400"},
      {"KORVAXIS_REFRESH", "-1", "config: KORVAXIS_REFRESH must be a whole number of seconds from 0 to 86400"},
      {"KORVAXIS_REFRESH", "5m", "config: KORVAXIS_REFRESH must be a whole number of seconds from 0 to 86400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.variable) + "=" + k.value);
    // Built directly instead of through start(), which waits for a connection line that a refused
    // configuration does not log. The API URL is a working one, so the variable under test is the
    // only reason to stop.
    testsupport::Process proc(KORVAXIS_BIN, {}, {{"KORVAXIS_API_URL", up.url()}, {k.variable, k.value}});
    proc.closeStdin();
    EXPECT_EQ(proc.wait(), 1);
    proc.drainOutput();
    const std::string err = proc.stderrText();
    // Searched for as a part of the output, since a log line may carry a time stamp in front.
    EXPECT_NE(err.find(k.error), std::string::npos) << err;
    // The first newline must be the last character, which allows exactly one line. Empty output
    // would also satisfy this, as npos equals 0 - 1 in unsigned arithmetic, but the check above
    // already fails for it.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    // Standard output carries the protocol's answers, so a start-up error must leave it empty.
    EXPECT_EQ(proc.stdoutText(), "");
  }
  // Nothing was fetched: the configuration is refused before any pass.
  EXPECT_TRUE(up.requests().empty());
}

}  // namespace
