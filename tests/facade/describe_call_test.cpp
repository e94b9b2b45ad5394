// describeOperation, unresolved names, and callOperation with its progressive help,
// against a real dispatcher and a local upstream.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "facade/render.h"
#include "helpers.h"
#include "support/upstream.h"

namespace facadetest {
namespace {

// Only id is required, and the three types let the tests send text such as "7" or "TRUE" and see
// each value converted.
const char* kThingSchema = R"({"type":"object","properties":{"id":{"type":"integer","description":"Thing id"},)"
                           R"("limit":{"type":"integer"},"flag":{"type":"boolean"}},"required":["id"]})";

// The text of the help after a first failure. The name must arrive with its quotes on, as in
// hint("\"badThing\""), because it is pasted in twice as it stands.
std::string hint(const std::string& quotedName) {
  return "\n\nHint: call describeOperation(" + quotedName + ") to see the arguments, or describeOperation(" +
         quotedName + ", \"full\") for the full schema.";
}

// The harness has no dispatcher, so tests on this fixture keep to descriptions and to calls that
// fail on the name.
class Describe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six names contain "alpha" in some case, one more than the five that a suggestion lists;
    // balpha sorts last of them and drops out.
    h.fac->Update({op("getThing", {"Things"}, "Fetch one thing.\nLonger text.", "GET", "/things/{id}", kThingSchema),
                   op("listThings", {"Things"}, "List things."), op("Alpha"), op("alpha"), op("alphabet"),
                   op("alphanumeric"), op("alphas"), op("beta"), op("balpha")});
  }
  // The name must be in the current registry, since the result of op() is dereferenced unchecked.
  // Look the spec up again after an Update.
  const ToolSpec& spec(const std::string& n) { return *h.fac->snapshot()->op(n); }
  Harness h;
};

TEST_F(Describe, DetailLevels) {
  const std::string sig = facade::signature(spec("getThing"));
  const std::string full = facade::full(spec("getThing"));
  // If both renderings were equal, the table below could not tell which level was chosen.
  ASSERT_NE(sig, full);
  struct Case {
    Json args;
    bool full;
  };
  // The name is trimmed but detail is not: only the exact text "full" selects the full form.
  // "Full", " full " and the number 1 quietly fall back to the signature instead of failing.
  const std::vector<Case> cases{
      {{{"name", "getThing"}}, false},
      {{{"name", "  getThing\t"}, {"detail", "full"}}, true},
      {{{"name", "getThing"}, {"detail", "Full"}}, false},
      {{{"name", "getThing"}, {"detail", " full "}}, false},
      {{{"name", "getThing"}, {"detail", "signature"}}, false},
      {{{"name", "getThing"}, {"detail", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = h.describe(c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.full ? full : sig);
  }
}

TEST_F(Describe, UnresolvedNames) {
  struct Case {
    Json name;
    std::string text;
  };
  // Lookup is case-sensitive, so GETTHING fails and only earns a suggestion. The echoed name is
  // trimmed and then escaped: the trailing newline of the a"b\c row disappears, while the inner
  // tab of the x, y row shows up as \t.
  const std::vector<Case> cases{
      {nullptr, kNeedName},
      {"   ", kNeedName},
      {42, kNeedName},
      {"GETTHING", "Unknown operation \"GETTHING\". Use searchOperations to find it. Did you mean: getThing?"},
      {"getThingById", "Unknown operation \"getThingById\". Use searchOperations to find it. Did you mean: getThing?"},
      // More than five candidates: the first five in byte order, capitals first.
      {"ALPHA",
       "Unknown operation \"ALPHA\". Use searchOperations to find it. "
       "Did you mean: Alpha, alpha, alphabet, alphanumeric, alphas?"},
      {"zzz", "Unknown operation \"zzz\". Use searchOperations to find it."},
      {"a\"b\\c\n", "Unknown operation \"a\\\"b\\\\c\". Use searchOperations to find it."},
      {"x\ty", "Unknown operation \"x\\ty\". Use searchOperations to find it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump());
    Json args = Json::object();
    // The null row leaves the member out altogether, so it tests an absent name and not a JSON
    // null.
    if (!c.name.is_null()) args["name"] = c.name;
    // Both tools must give the same text for a bad name. callOperation can be run here without a
    // dispatcher because it stops at the name.
    for (const char* tool : {"describeOperation", "callOperation"}) {
      auto r = h.call(tool, args);
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(r.text, c.text) << tool;
    }
  }
}

TEST(DescribeEmpty, NoSuggestionsBeforeFirstRegistry) {
  // No Update has run, so there are no names to suggest, yet the answer is still an ordinary tool
  // error.
  Harness h;
  auto r = h.describe({{"name", "a"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Unknown operation \"a\". Use searchOperations to find it.");
}

TEST(UnknownOp, DuplicateNamesSuggestedTwice) {
  // The registry keeps an entry per record even when names clash, and the suggestions show both.
  auto r = facade::buildRegistry({op("dup"), op("dup")});
  EXPECT_EQ(facade::unknownOp(*r, "DUP"),
            "Unknown operation \"DUP\". Use searchOperations to find it. "
            "Did you mean: dup, dup?");
}

// callOperation against a local upstream: /ok/... answers 200, /fail/... 404 with an
// API error body, POST /items echoes.
class Call : public ::testing::Test {
 protected:
  // The routes are in place before the server starts, the dispatcher takes its URL from the
  // running server, and the harness comes last because it is handed a raw pointer to the
  // dispatcher.
  void SetUp() override {
    up.server().Get("/ok/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    up.server().Get("/fail/.*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"code":"NOT_FOUND","message":"no such thing"})", "application/json");
    });
    // Echoes the body as plain text, so the result text is the body byte for byte.
    up.server().Post("/items", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "text/plain");
    });
    // One request per connection, so stopping does not wait out idle keep-alives.
    up.server().set_keep_alive_max_count(1);
    up.start();
    disp = std::make_unique<dispatcher::Dispatcher>(up.url(), std::chrono::seconds(10));
    h = std::make_unique<Harness>(disp.get());
    ToolSpec good = op("getThing", {"Things"}, "Fetch one thing.", "GET", "/ok/{id}", kThingSchema);
    const std::vector<testsupport::NamedParam> params = {
        {"id", testsupport::kPath}, {"limit", testsupport::kQuery}, {"flag", testsupport::kQuery}};
    good.Shape = testsupport::shapeFor("GET", good.Path, params);
    // A copy with a new path needs a new shape as well, since the dispatcher is given the shape
    // and not the spec.
    ToolSpec bad = good;
    bad.Name = "badThing";
    bad.Path = "/fail/{id}";
    bad.Shape = testsupport::shapeFor("GET", bad.Path, params);
    // Same path and shape as badThing, so both fail with the same text and only the name can keep
    // their failure counts apart.
    ToolSpec other = bad;
    other.Name = "otherBad";
    // "name" is required twice but is not declared under properties. It still has to reach the
    // request body, while count and tags have types to be converted to.
    ToolSpec post = op("createItem", {"Items"}, "Create.", "POST", "/items",
                       R"({"type":"object","properties":{"count":{"type":"integer"},"tags":{"type":"array",)"
                       R"("items":{"type":"number"}}},"required":["name","count","name"]})");
    specs = {good, bad, other, post};
    h->fac->Update(specs);
  }
  // What the dispatcher itself answers for a request, for building expected texts.
  std::string dispatched(const ToolSpec& s, const Json& args) {
    common::Context ctx;
    return disp->Dispatch(ctx, *s.Shape, args).text;
  }
  const ToolSpec& spec(const std::string& n) { return *h->fac->snapshot()->op(n); }
  // The upstream records a request just after answering it, so wait briefly.
  std::vector<testsupport::RecordedRequest> requests(std::size_t want) {
    // Polls for at most 200 times 5 ms, about one second, and then returns whatever was recorded.
    // Callers must check the size before indexing.
    for (int i = 0; i < 200 && up.requests().size() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return up.requests();
  }

  // Members are destroyed in reverse order, so the harness goes before the dispatcher it points
  // to, and the dispatcher before the upstream.
  testsupport::Upstream up;
  std::unique_ptr<dispatcher::Dispatcher> disp;
  std::unique_ptr<Harness> h;
  std::vector<ToolSpec> specs;
};

TEST_F(Call, CoercedArgumentsReachUpstream) {
  up.clearRequests();
  // The name is trimmed, "7" fills the path, " 5 " becomes 5 and "TRUE" becomes true. The query
  // lists flag before limit, giving /ok/7?flag=true&limit=5.
  auto r = h->callOp({{"name", " getThing "}, {"arguments", {{"id", "7"}, {"limit", " 5 "}, {"flag", "TRUE"}}}});
  EXPECT_FALSE(r.isError) << r.text;
  auto reqs = requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/ok/7?flag=true&limit=5");

  up.clearRequests();
  // tags is text holding a JSON array: it is parsed first, then its items are converted, so "1.5"
  // becomes the number 1.5 and 2 stays as it is.
  r = h->callOp({{"name", "createItem"}, {"arguments", {{"name", "x"}, {"count", "3"}, {"tags", "[\"1.5\", 2]"}}}});
  EXPECT_FALSE(r.isError) << r.text;
  reqs = requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(r.text, R"({"count":3,"name":"x","tags":[1.5,2]})");
}

TEST_F(Call, HelpLadderAndReset) {
  const Json args{{"name", "badThing"}, {"arguments", {{"id", 1}}}};
  // The bare failure text from the dispatcher; every step of the ladder is this text plus its own
  // help.
  const std::string failure = dispatched(spec("badThing"), Json{{"id", 1.0}});
  const ToolSpec& s = spec("badThing");
  // One entry per consecutive failure: hint, signature, full schema, and full schema again, since
  // the ladder stays on its last step.
  const std::vector<std::string> help{hint("\"badThing\""), "\n\n--- arguments ---\n" + facade::signature(s),
                                      "\n\n--- full schema ---\n" + facade::full(s),
                                      "\n\n--- full schema ---\n" + facade::full(s)};
  for (std::size_t i = 0; i < help.size(); ++i) {
    auto r = h->callOp(args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, failure + help[i]) << "failure " << i + 1;
  }
  // Unresolved names and describeOperation leave the count alone.
  h->callOp({{"name", "nope"}});
  h->describe({{"name", "badThing"}});
  // Still the last step; had either call above reset the count, the short hint would be back.
  EXPECT_EQ(h->callOp(args).text, failure + help[3]);

  // A success of the same operation name resets its count.
  std::vector<ToolSpec> swapped = specs;
  // Index 1 is badThing. Giving it the path and shape of getThing makes the same name succeed.
  swapped[1].Path = "/ok/{id}";
  swapped[1].Shape = swapped[0].Shape;
  h->fac->Update(swapped);
  auto ok = h->callOp(args);
  EXPECT_FALSE(ok.isError) << ok.text;
  EXPECT_EQ(ok.text, dispatched(spec("badThing"), Json{{"id", 1.0}}));
  h->fac->Update(specs);
  // Failing again after the success starts the ladder from the hint; without the reset this would
  // be the full schema.
  EXPECT_EQ(h->callOp(args).text, failure + help[0]);
}

TEST_F(Call, CountsAreKeptPerTrimmedName) {
  const std::string failure = dispatched(spec("badThing"), Json{{"id", 1.0}});
  auto callBad = [&](const std::string& name) { return h->callOp({{"name", name}, {"arguments", {{"id", 1}}}}).text; };
  EXPECT_EQ(callBad("badThing"), failure + hint("\"badThing\""));
  EXPECT_EQ(callBad("otherBad"), failure + hint("\"otherBad\""));
  // The padded name counts as the second failure of badThing, so it gets the signature. The
  // failure of otherBad in between did not move it on.
  EXPECT_EQ(callBad("  badThing\n"), failure + "\n\n--- arguments ---\n" + facade::signature(spec("badThing")));
  EXPECT_EQ(callBad("otherBad"), failure + "\n\n--- arguments ---\n" + facade::signature(spec("otherBad")));

  // The count survives the operation leaving the registry and coming back.
  h->fac->Update({specs[0]});
  // The name is unknown for now, and that failure must not clear the count kept for it.
  EXPECT_TRUE(h->callOp({{"name", "badThing"}}).isError);
  h->fac->Update(specs);
  // Two failures before the swap and one after it make three, hence the full schema.
  EXPECT_EQ(callBad("badThing"), failure + "\n\n--- full schema ---\n" + facade::full(spec("badThing")));
}

TEST_F(Call, MissingRequiredArgumentsSendNothing) {
  up.clearRequests();
  const ToolSpec& post = spec("createItem");
  struct Case {
    Json arguments;
    // The names come in the order of the schema's "required" list, neither sorted nor merged.
    std::string missing;
  };
  // "required" lists name twice; a missing name is then reported twice.
  const std::vector<Case> cases{
      {Json::object(), "name, count, name"},
      {"{\"name\":\"x\",\"count\":1}", "name, count, name"},  // text is not parsed
      {Json::array({1}), "name, count, name"},
      {{{"count", 1}}, "name, name"},
      {{{"name", "x"}}, "count"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].arguments.dump());
    auto r = h->callOp({{"name", "createItem"}, {"arguments", cases[i].arguments}});
    EXPECT_TRUE(r.isError);
    // rfind with position 0 can match only at the start, so this is a prefix test; the help that
    // follows is left open.
    EXPECT_EQ(r.text.rfind("missing required argument(s): " + cases[i].missing + "\n\n", 0), 0u) << r.text;
  }
  // Leaving "arguments" out altogether is treated like an empty object.
  EXPECT_EQ(h->callOp({{"name", "createItem"}}).text,
            "missing required argument(s): name, count, name\n\n--- full schema ---\n" + facade::full(post));
  EXPECT_TRUE(up.requests().empty());

  // null counts as present, so the request goes out.
  auto r = h->callOp({{"name", "createItem"}, {"arguments", {{"name", nullptr}, {"count", "2"}}}});
  EXPECT_FALSE(r.isError) << r.text;
  auto reqs = requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  // The null is passed on unchanged, while "2" is still converted to a number.
  EXPECT_EQ(r.text, R"({"count":2,"name":null})");
}

TEST_F(Call, NativeToolDispatchesWithoutHelpOrCounting) {
  ASSERT_FALSE(h->load({{"operations", {"badThing", "getThing"}}}).isError);
  mcp::ToolEntry bad = h->sink.entry("badThing");
  EXPECT_EQ(bad.tool.name, "badThing");
  EXPECT_EQ(bad.tool.description, spec("badThing").Description);
  EXPECT_EQ(bad.tool.inputSchema, specloader::InputSchemaText(spec("badThing")));
  const std::string failure = dispatched(spec("badThing"), Json{{"id", 1.0}});
  // Three failures in a row return the bare text each time, where callOperation would have climbed
  // to the full schema.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(invoke(bad, {{"id", 1}}).text, failure);
  // Native failures did not count towards callOperation's help.
  EXPECT_EQ(h->callOp({{"name", "badThing"}, {"arguments", {{"id", 1}}}}).text, failure + hint("\"badThing\""));

  // Waiting for all of them first keeps a late recording from landing after the clear and being
  // counted below.
  ASSERT_EQ(requests(5).size(), 5u);  // three native calls, one callOperation, one direct
  up.clearRequests();
  // Native tools convert text arguments just as callOperation does.
  auto r = invoke(h->sink.entry("getThing"), {{"id", "9"}, {"limit", "3"}});
  EXPECT_FALSE(r.isError) << r.text;
  // No required check: a missing path parameter goes to the dispatcher, which answers.
  auto missing = invoke(h->sink.entry("getThing"), "not an object");
  EXPECT_EQ(missing.text, dispatched(spec("getThing"), Json::object()));
  auto reqs = requests(1);
  // Only the call with an id reached the upstream; the dispatcher answered the ones without it by
  // itself.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ok/9?limit=3");
}

}  // namespace
}  // namespace facadetest
