// Descriptions read from elsewhere, through the built binary: KORVAXIS_SPEC_URL as a
// file path, a file:// URL and an http URL with a base path; a file replaced by a
// rename and one caught mid-write; conditional fetches answered with 304.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testsupport::resultIsError;
using testsupport::resultText;

// A document with one GET operation per name, at /<name>.
std::string document(std::initializer_list<const char*> names, const Json& servers = nullptr) {
  Json paths = Json::object();
  for (const char* n : names) {
    // The name serves as both operationId and path, so a test can call "listItems" and expect the
    // upstream to see a target ending in /listItems.
    paths[std::string("/") + n]["get"] = {{"operationId", n}, {"responses", {{"200", {{"description", "ok"}}}}}};
  }
  Json d = {{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", paths}};
  // With the default null the key is left out altogether, so the document says nothing about where
  // calls go and the base URL has to come from the environment.
  if (!servers.is_null()) d["servers"] = servers;
  return d.dump();
}

using testsupport::TempDir;

// An upstream answering every operation path with {} and recording the calls.
void serveOperations(testsupport::Upstream& up, const std::string& prefix) {
  // The path is a regular expression: the prefix "/api" matches /api/listItems, and an empty
  // prefix matches every GET path, descriptions included.
  up.server().Get(prefix + "/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
}

std::string call(testsupport::Client& c, const std::string& name) {
  auto r = c.call("callOperation", {{"name", name}, {"arguments", Json::object()}});
  // A missing answer becomes text as well, so a comparison with "{}" fails with a readable value
  // instead of dereferencing nothing.
  if (!r) return "<no answer>";
  // Tool errors keep their text behind "error: ", which lets a test tell a refused call from an
  // operation's own answer by the prefix alone.
  return (resultIsError(*r) ? "error: " : "") + resultText(*r);
}

// Five spellings of one description must load the same single tool. The description sits under
// /docs/v1 while the API base is /api, so the target seen in the end shows that calls follow the
// configured base and not the place the description came from.
TEST(SpecSource, FilePathFileURLAndHTTPWithABasePath) {
  TempDir tmp("spec");
  ASSERT_FALSE(tmp.path().empty());
  tmp.write("spec.json", document({"listItems"}));
  testsupport::Upstream api;
  serveOperations(api, "/api");
  const std::string doc = document({"listItems"});
  api.server().Get("/docs/v1/spec.json", [&doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });
  api.start();
  // Relative to the test's working directory, so this spelling works only while the started server
  // runs in that same directory.
  const std::string relative =
      std::filesystem::relative(tmp.path() + "/spec.json", std::filesystem::current_path()).string();
  for (const std::string& where : {tmp.path() + "/spec.json", relative, "file://" + tmp.path() + "/spec.json",
                                   "file://localhost" + tmp.path() + "/spec.json",
                                   api.url() + "/docs/v1/spec.json"}) {
    SCOPED_TRACE(where);
    auto p = testsupport::startServer(api.url() + "/api", {{"KORVAXIS_SPEC_URL", where}});
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    EXPECT_TRUE(p->waitStderr("connected to " + where + "; loaded 1 tools")) << p->stderrText();
    // Drops what was recorded so far, including the description read of the http case; otherwise
    // the count of exactly one request below would not hold.
    api.clearRequests();
    EXPECT_EQ(call(c, "listItems"), "{}");
    auto got = api.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/api/listItems");
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
}

TEST(SpecSource, MissingFileAndForeignSchemes) {
  {
    // A file that is not there is a passing condition: the server reports the path as it was
    // configured, with the system's reason, and keeps retrying.
    auto p = testsupport::startServer("http://127.0.0.1:1", {{"KORVAXIS_SPEC_URL", "./no/such/spec.json"}});
    EXPECT_TRUE(p->waitStderr("Korvaxis not reachable at ./no/such/spec.json (read ./no/such/spec.json: No such "
                              "file or directory); will keep retrying every 10s"))
        << p->stderrText();
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
  // A scheme that cannot be read and a file URL naming another host are configuration errors
  // instead: the process ends with status 1 and names the variable, with no retry.
  for (const char* where : {"ftp://127.0.0.1/spec.json", "file://otherhost/spec.json"}) {
    SCOPED_TRACE(where);
    testsupport::Process p(KORVAXIS_BIN, {}, {{"KORVAXIS_SPEC_URL", where}});
    p.closeStdin();
    EXPECT_EQ(p.wait(), 1);
    p.drainOutput();
    EXPECT_NE(p.stderrText().find("config: KORVAXIS_SPEC_URL: "), std::string::npos) << p.stderrText();
  }
}

// Waits up to two reconcile periods for needle on standard error.
bool waitPass(testsupport::Process& p, const std::string& needle) { return p.waitStderr(needle, 25s); }

// Follows one server through three states of its file: one operation, two after a clean
// replacement, then a broken file that must not cost it the two it has.
TEST(SpecSource, FileReplacedByARenameAndCaughtMidWrite) {
  TempDir tmp("spec");
  ASSERT_FALSE(tmp.path().empty());
  const std::string spec = tmp.path() + "/spec.json";
  tmp.write("spec.json", document({"a"}));
  testsupport::Upstream api;
  serveOperations(api, "");
  api.start();
  auto p = testsupport::startServer(api.url(), {{"KORVAXIS_SPEC_URL", spec}});
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  // The first load has to be over before the file changes. Otherwise the server could read the
  // two-operation version first and never log a change from 1 to 2.
  ASSERT_TRUE(p->waitStderr("connected to " + spec + "; loaded 1 tools"));

  // A new version written beside it and renamed over it.
  tmp.write("spec.json.new", document({"a", "b"}));
  // A rename within one directory swaps the file in a single step, so a read finds either the
  // whole old document or the whole new one.
  std::filesystem::rename(tmp.path() + "/spec.json.new", spec);
  ASSERT_TRUE(waitPass(*p, "spec changed at " + spec + ": 2 tools (was 1)")) << p->stderrText();
  EXPECT_EQ(call(c, "b"), "{}");

  // Caught mid-write: the first half of the next version fails to parse, and the last
  // good registry stays.
  const std::string next = document({"a", "b", "c"});
  // The document is one JSON object, so its first half lacks the closing braces and cannot parse.
  tmp.write("spec.json", next.substr(0, next.size() / 2));
  // The needle stops at the opening parenthesis, which leaves the wording of the parse error free
  // to change.
  ASSERT_TRUE(waitPass(*p, "lost connection to " + spec + " (")) << p->stderrText();
  // Operation "b" came with the second version and still answers, while "c" exists only in the
  // broken file and must be refused.
  EXPECT_EQ(call(c, "b"), "{}");
  EXPECT_NE(call(c, "c").find("error: "), std::string::npos);
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

// The description is served with both validators, an ETag and a Last-Modified date. The second
// read must send both back, and the 304 it gets must leave tools and log untouched.
TEST(SpecSource, NotModifiedIsAnUnchangedPass) {
  testsupport::Upstream up;
  const std::string doc = document({"a"});
  const std::string lastModified = "Wed, 16 Dec 2026 00:00:00 GMT";
  up.server().Get("/c/openapi.json", [&](const httplib::Request& r, httplib::Response& res) {
    // Only a request carrying this exact tag, quotes included, gets the empty 304; any other gets
    // the full document and its validators.
    if (r.get_header_value("If-None-Match") == "\"v1\"") {
      res.status = 304;
      res.set_header("ETag", "\"v1\"");
      return;
    }
    res.set_header("ETag", "\"v1\"");
    res.set_header("Last-Modified", lastModified);
    res.set_content(doc, "application/json");
  });
  // Added after the description's handler on purpose: /c/.* matches /c/openapi.json too, and
  // httplib takes the first handler that matches. In the other order the description would be read
  // as {}.
  serveOperations(up, "/c");
  up.start();
  // No KORVAXIS_SPEC_URL here: the description is looked for at openapi.json under the base URL.
  auto p = testsupport::startServer(up.url() + "/c");
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "/c; loaded 1 tools"));
  // Wait for the next pass's fetch.
  std::vector<testsupport::RecordedRequest> fetches;
  // An unchanged pass leaves no log line to wait for, so the recorded requests are polled instead:
  // 250 rounds of 100 ms give 25 s, the same limit as waitPass.
  for (int i = 0; i < 250 && fetches.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    // The recorded list is read from its start in every round, so without this the first fetch
    // would be counted again and end the loop too early.
    fetches.clear();
    for (auto& r : up.requests()) {
      if (r.target == "/c/openapi.json") fetches.push_back(r);
    }
  }
  ASSERT_EQ(fetches.size(), 2u);
  // The first fetch has no earlier answer to refer to, so it must be unconditional.
  EXPECT_FALSE(fetches[0].hasHeader("If-None-Match"));
  EXPECT_FALSE(fetches[0].hasHeader("If-Modified-Since"));
  EXPECT_EQ(fetches[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(fetches[1].header("If-Modified-Since"), lastModified);
  // The unchanged pass logs nothing and keeps the operations.
  EXPECT_EQ(call(c, "a"), "{}");
  testsupport::endServer(*p, ::testing::Test::HasFailure());
  // The absence checks below come after the server has ended and its output is drained, so they
  // cover the whole run and not just its beginning.
  p->drainOutput();
  EXPECT_EQ(p->stderrText().find("lost connection"), std::string::npos) << p->stderrText();
  EXPECT_EQ(p->stderrText().find("spec changed"), std::string::npos) << p->stderrText();
  EXPECT_EQ(p->stderrText().find("reconnected"), std::string::npos) << p->stderrText();
}

}  // namespace

namespace {

// The targets of the API requests (not description reads) since the last look.
std::vector<std::string> calls(testsupport::Upstream& up) {
  std::vector<std::string> out;
  for (auto& r : up.requests()) {
    // Description reads are told apart by "openapi" in the target, so an operation whose path
    // contains that word would be dropped here too.
    if (r.target.find("openapi") == std::string::npos) out.push_back(r.target);
  }
  // Clearing makes the next look start from nothing, which lets each block compare against its own
  // calls alone.
  up.clearRequests();
  return out;
}

TEST(SpecSource, BaseURLFromTheDocumentsServers) {
  testsupport::Upstream up;
  serveOperations(up, "/api");
  serveOperations(up, "/other");
  // The first entry is the one used: {version} takes its default v1, giving /api/v1?key=K on the
  // description's own host. The second entry must play no part.
  const Json servers = Json::array({{{"url", "/api/{version}?key=K"},
                                     {"variables", {{"version", {{"default", "v1"}, {"enum", {"v1", "v2"}}}}}}},
                                    {{"url", "https://elsewhere.test"}}});
  const std::string doc = document({"a"}, servers);
  up.server().Get("/docs/openapi.json", [&doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });
  up.start();
  const std::string spec = up.url() + "/docs/openapi.json";
  {
    // Relative to the description's URL, variables replaced by their defaults.
    auto p = testsupport::startServer("", {{"KORVAXIS_SPEC_URL", spec}});
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    // The query value is masked in the log line but still travels with the call, as the target
    // checked below shows.
    EXPECT_TRUE(p->waitStderr("calls go to " + up.url() + "/api/v1?key=*** (the document's servers entry)"))
        << p->stderrText();
    EXPECT_EQ(call(c, "a"), "{}");
    // The operation's path goes in before the base URL's query: /api/v1 and ?key=K with /a become
    // /api/v1/a?key=K.
    EXPECT_EQ(calls(up), std::vector<std::string>{"/api/v1/a?key=K"});
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
  {
    // KORVAXIS_API_URL, when set, wins.
    auto p = testsupport::startServer(up.url() + "/other/", {{"KORVAXIS_SPEC_URL", spec}});
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    // The newline in the needle proves that nothing follows the URL, in particular no mention of
    // the servers entry. The trailing slash is logged as configured but not doubled in the call's
    // target, /other/a.
    EXPECT_TRUE(p->waitStderr("calls go to " + up.url() + "/other/\n")) << p->stderrText();
    EXPECT_EQ(call(c, "a"), "{}");
    EXPECT_EQ(calls(up), std::vector<std::string>{"/other/a"});
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
}

TEST(SpecSource, ServersOfAFileAndAChangeOfThem) {
  TempDir tmp("spec");
  ASSERT_FALSE(tmp.path().empty());
  testsupport::Upstream up;
  serveOperations(up, "");
  up.start();
  // The file has a .yaml name but holds the JSON text that document() writes.
  const std::string spec = tmp.path() + "/spec.yaml";
  {
    // Relative to a file: no base URL, and calls say which variable to set.
    tmp.write("spec.yaml", document({"a"}, Json::array({{{"url", "/v1"}}})));
    auto p = testsupport::startServer("", {{"KORVAXIS_SPEC_URL", spec}});
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    const std::string why =
        "the document's servers URL \"/v1\" is relative to a description read from a file: set KORVAXIS_API_URL";
    EXPECT_TRUE(p->waitStderr("no base URL for calls: " + why)) << p->stderrText();
    // rfind with position 0 tests for a prefix: the answer must begin with the reason, and more
    // text may follow it.
    EXPECT_EQ(call(c, "a").rfind("error: " + why, 0), 0u);
    // The call is refused before anything is sent.
    EXPECT_TRUE(calls(up).empty());
    testsupport::endServer(*p, ::testing::Test::HasFailure());
  }
  const Json variables = {{"base", {{"default", "v1"}}}};
  tmp.write("spec.yaml", document({"a"}, Json::array({{{"url", up.url() + "/{base}"}, {"variables", variables}}})));
  auto p = testsupport::startServer("", {{"KORVAXIS_SPEC_URL", spec}});
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  EXPECT_TRUE(p->waitStderr("calls go to " + up.url() + "/v1 (the document's servers entry)")) << p->stderrText();
  EXPECT_EQ(call(c, "a"), "{}");
  EXPECT_EQ(calls(up), std::vector<std::string>{"/v1/a"});
  // The document moves its operations: later calls follow.
  tmp.write("spec.new", document({"a"}, Json::array({{{"url", up.url() + "/v2/"}}})));
  std::filesystem::rename(tmp.path() + "/spec.new", spec);
  // Here the trailing slash of "/v2/" is gone from the logged URL, unlike a base set through the
  // environment.
  ASSERT_TRUE(waitPass(*p, "calls go to " + up.url() + "/v2 (the document's servers entry)")) << p->stderrText();
  // The count stays at 1, so this line shows that a change of the servers entry alone counts as a
  // changed description.
  ASSERT_TRUE(p->waitStderr("spec changed at " + spec + ": 1 tools (was 1)")) << p->stderrText();
  EXPECT_EQ(call(c, "a"), "{}");
  EXPECT_EQ(calls(up), std::vector<std::string>{"/v2/a"});
  testsupport::endServer(*p, ::testing::Test::HasFailure());
}

}  // namespace
