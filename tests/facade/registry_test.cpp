// The registry index, the meta-tool table and the handler contract shared by all
// meta-tools.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "helpers.h"

namespace facadetest {
namespace {

using facade::buildRegistry;
using Strings = std::vector<std::string>;

// The operation names of the registry's entries, in order.
Strings names(const facade::registry& r) {
  Strings out;
  // Reads the name through the record the entry points to, so entries with a clashing name both
  // show the record that was kept.
  for (const auto& e : r.entries) out.push_back(e.op->Name);
  return out;
}

TEST(BuildRegistry, EmptyListGivesEmptyIndex) {
  // Even an empty list gives a usable registry object, not a null one.
  auto r = buildRegistry({});
  EXPECT_TRUE(r->byName.empty());
  EXPECT_TRUE(r->entries.empty());
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->byTag.empty());
}

TEST(BuildRegistry, CategoriesAndSorting) {
  auto r = buildRegistry({op("zeta"), op("Beta", {"Pets"}), op("alpha"), op("gamma", {"other"}),
                          op("delta", {"b", "a"}), op("eps", {"a", "a"})});
  // Sorting is by byte value, so capitals come first: "Beta" precedes "alpha". The categories
  // below follow the same rule, with "Pets" ahead of "a".
  EXPECT_EQ(names(*r), (Strings{"Beta", "alpha", "delta", "eps", "gamma", "zeta"}));
  EXPECT_EQ(r->tags, (Strings{"Pets", "a", "b", "other"}));
  EXPECT_EQ(r->byTag.at("Pets"), (Strings{"Beta"}));
  // Untagged operations share "other" with those tagged "other".
  EXPECT_EQ(r->byTag.at("other"), (Strings{"alpha", "gamma", "zeta"}));
  // Repeated categories on one record are not merged.
  EXPECT_EQ(r->byTag.at("a"), (Strings{"delta", "eps", "eps"}));
  // delta was tagged b and then a, and is listed under both.
  EXPECT_EQ(r->byTag.at("b"), (Strings{"delta"}));
  EXPECT_EQ(r->byName.size(), 6u);
  // The search index has one item per entry, so the two must stay the same size.
  EXPECT_EQ(r->search.size(), r->entries.size());
  EXPECT_EQ(r->entries[0].lowerName, "beta");
}

TEST(BuildRegistry, DuplicateNameKeepsLaterRecordButListsTwice) {
  auto r = buildRegistry({op("dup", {"x"}, "first"), op("dup", {"y"}, "second")});
  EXPECT_EQ(names(*r), (Strings{"dup", "dup"}));
  EXPECT_EQ(r->byName.size(), 1u);
  EXPECT_EQ(r->op("dup")->Description, "second");
  // Both entries point to the one surviving record, so a listing shows "second" twice and never
  // "first".
  EXPECT_EQ(r->entries[0].op, r->entries[1].op);
  EXPECT_EQ(r->entries[0].op->Description, "second");
  // Category x came from the replaced record alone. It still lists dup, though looking dup up
  // there gives the record tagged y.
  EXPECT_EQ(r->byTag.at("x"), (Strings{"dup"}));
  EXPECT_EQ(r->byTag.at("y"), (Strings{"dup"}));
}

TEST(BuildRegistry, CategoryNamesKeptExactly) {
  // Category names are neither trimmed nor folded to one case, so these two stay apart; the
  // leading space sorts before the letter p.
  auto r = buildRegistry({op("a", {" Pets "}), op("b", {"pets"})});
  EXPECT_EQ(r->tags, (Strings{" Pets ", "pets"}));
}

TEST(Tools, FiveEntriesInOrderWithExactTexts) {
  Harness h;
  // Stops the test here on a wrong count, because the code below indexes all five entries.
  ASSERT_EQ(h.tools.size(), 5u);
  const Strings names{"searchOperations", "describeOperation", "callOperation", "loadToolset", "unloadToolset"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(h.tools[i].tool.name, names[i]);
  EXPECT_EQ(h.tools[1].tool.description,
            "Show one operation's arguments. detail=\"signature\" (default) gives a compact typed argument list; "
            "detail=\"full\" gives the complete JSON schema and an example.");
  EXPECT_EQ(h.tools[4].tool.description,
            "Remove previously loaded native tools, reverting those operations to callOperation-only. Select "
            "categories and/or operations, or set \"all\" to unload everything.");
  for (const auto& e : h.tools) EXPECT_TRUE(static_cast<bool>(e.handler)) << e.tool.name;
}

// Member order matters on the wire: check it through an order-keeping parser.
TEST(Tools, SchemaMemberOrder) {
  Harness h;
  auto keys = [](const nlohmann::ordered_json& o) {
    Strings k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  struct Want {
    Strings top;
    Strings props;
  };
  // Rows follow the order of the tools, and both lists are compared in order, so moving a member
  // in a schema fails the test.
  const std::vector<Want> want{
      {{"type", "properties"}, {"query", "category", "limit", "offset"}},
      {{"type", "required", "properties"}, {"name", "detail"}},
      {{"type", "required", "properties"}, {"name", "arguments"}},
      {{"type", "properties"}, {"categories", "operations"}},
      {{"type", "properties"}, {"categories", "operations", "all"}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(h.tools[i].tool.name);
    auto s = nlohmann::ordered_json::parse(h.tools[i].tool.inputSchema);
    EXPECT_EQ(keys(s), want[i].top);
    EXPECT_EQ(s["type"], "object");
    EXPECT_EQ(keys(s["properties"]), want[i].props);
    // The key lists above already settle which tools have this member. Here only "name" may be in
    // it, which leaves detail and arguments optional.
    if (s.contains("required")) {
      EXPECT_EQ(s["required"], nlohmann::ordered_json::array({"name"}));
    }
  }
  auto detail = nlohmann::ordered_json::parse(h.tools[1].tool.inputSchema)["properties"]["detail"];
  EXPECT_EQ(keys(detail), (Strings{"type", "enum", "description"}));
  EXPECT_EQ(detail["enum"], nlohmann::ordered_json::array({"signature", "full"}));
  auto args = nlohmann::ordered_json::parse(h.tools[2].tool.inputSchema)["properties"]["arguments"];
  EXPECT_EQ(keys(args), (Strings{"type", "description", "additionalProperties"}));
  // Must stay true, since the names inside "arguments" differ from one operation to the next.
  EXPECT_EQ(args["additionalProperties"], true);
  auto cats = nlohmann::ordered_json::parse(h.tools[3].tool.inputSchema)["properties"]["categories"];
  EXPECT_EQ(keys(cats), (Strings{"type", "items", "description"}));
  EXPECT_EQ(cats["items"].dump(), R"({"type":"string"})");
}

// "arguments" that is not an object behaves exactly like an empty object, for every
// meta-tool, and no handler ever answers with an error value.
TEST(HandlerContract, NonObjectArgumentsCountAsEmpty) {
  Harness h;
  h.fac->Update({op("listPets", {"Pets"}, "List pets."), op("getPet", {"Pets"}, "Get a pet.")});
  // Gives unloadToolset something it could wrongly remove; the last check of the test looks for it
  // again.
  ASSERT_FALSE(h.load(Json{{"operations", {"getPet"}}}).isError);
  const Strings tools{"searchOperations", "describeOperation", "callOperation", "loadToolset", "unloadToolset"};
  // The last value wraps a valid argument object in an array, and must not be taken for that
  // object.
  const std::vector<Json> odd{nullptr,    Json("text"),        Json(3),
                              Json(true), Json::array({1, 2}), Json::array({Json{{"name", "getPet"}}})};
  for (const auto& t : tools) {
    // unloadToolset with empty arguments changes nothing, so the baseline is stable.
    mcp::ToolResult base = h.call(t, Json::object());
    for (const auto& a : odd) {
      SCOPED_TRACE(t + " with " + a.dump());
      mcp::ToolResult got = h.call(t, a);
      EXPECT_EQ(got.text, base.text);
      EXPECT_EQ(got.isError, base.isError);
    }
  }
  EXPECT_TRUE(h.sink.has("getPet"));
}

// Arbitrary member types never make a handler fail at the protocol level.
TEST(HandlerContract, WrongMemberTypesAreToolResults) {
  Harness h;
  h.fac->Update({op("listPets", {"Pets"}, "List pets.")});
  // These cover null, a number, a boolean, a mixed array, an object, and empty and blank text.
  const std::vector<Json> values{
      nullptr,  Json(1.5),  Json(false), Json::array({nullptr, 1, "x"}), Json{{"a", Json::array()}},
      Json(""), Json("   ")};
  for (const auto& t : h.tools) {
    for (const auto& v : values) {
      // Puts the same value under eight members at once. Five tools times seven values make 35
      // calls, each tool also seeing members that belong to the others.
      Json a{{"query", v},     {"category", v},   {"name", v},       {"detail", v},
             {"arguments", v}, {"categories", v}, {"operations", v}, {"all", v}};
      // invoke already fails the test when a handler returns an error value; the check below adds
      // that the result has some text, be it an answer or a tool error.
      mcp::ToolResult r = invoke(t, a);
      EXPECT_FALSE(r.text.empty()) << t.tool.name << " " << v.dump();
    }
  }
}

}  // namespace
}  // namespace facadetest

namespace facadetest {
namespace {

// Built beside: Update returns with the instructions in place, the first reader waits
// for the registry, and built runs once, on the thread that built it. With a tool
// loaded the registry is built at once, since the tool must follow it.
TEST(UpdateBeside, ReadersWaitForTheBuildAndLoadedToolsFollowAtOnce) {
  using Build = facade::Facade::Build;
  Harness h;
  // Carries the builder's thread id back to the test thread. A second set_value would throw, so a
  // callback that ran twice would not pass unnoticed.
  std::promise<std::thread::id> built;
  std::future<std::thread::id> done = built.get_future();
  h.fac->Update({op("listPets", {"Pets"}, "List pets."), op("getPet", {"Pets"}, "Get a pet.")}, "Pet Store",
                Build::kBeside, [&built](const std::string& failure) {
                  EXPECT_EQ(failure, "");
                  built.set_value(std::this_thread::get_id());
                });
  // Checked without any wait, because the instructions must be set by the time Update returns,
  // whether or not the build has ended.
  EXPECT_NE(h.sink.instructions().find("\"Pet Store\""), std::string::npos);
  // Nothing was registered before, so an answer given without waiting would lack both names.
  const std::string found = h.search({{"query", "pet"}}).text;
  EXPECT_NE(found.find("getPet"), std::string::npos) << found;
  EXPECT_NE(found.find("listPets"), std::string::npos) << found;
  // The time limit turns a build that never ends into a failure; get() alone would block for good.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());

  // A loaded tool changes how the next Update behaves: it builds on the calling thread although
  // kBeside is asked for.
  ASSERT_FALSE(h.load({{"operations", {"getPet"}}}).isError);
  // A plain variable is enough, as the callback has run before Update returns. A default id equals
  // that of no running thread, so the comparison below also fails if the callback never ran.
  std::thread::id builtOn;
  h.fac->Update({op("getPet", {"Pets"}, "Get one pet.")}, "", Build::kBeside,
                [&builtOn](const std::string&) { builtOn = std::this_thread::get_id(); });
  EXPECT_EQ(builtOn, std::this_thread::get_id());
  // The entry in the sink was replaced within the same call, so a client sees the new description
  // without loading the tool again.
  EXPECT_NE(h.sink.entry("getPet").tool.description.find("Get one pet."), std::string::npos);
}

// Specs made beside that cannot be made leave the previous registry, and built hears why.
TEST(UpdateBeside, AFailedMakeKeepsThePreviousRegistry) {
  Harness h;
  h.fac->Update({op("listPets", {"Pets"}, "List pets.")});
  std::promise<std::string> failed;
  std::future<std::string> failure = failed.get_future();
  // Update also accepts a function that makes the specs, and this one returns an error in place of
  // a list.
  auto failing = []() -> common::Result<std::vector<ToolSpec>> {
    return common::Error("build schema for GET /x: boom");
  };
  h.fac->Update(failing, "", facade::Facade::Build::kBeside, [&failed](const std::string& f) { failed.set_value(f); });
  ASSERT_EQ(failure.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The message reaches the callback word for word, with nothing put in front.
  EXPECT_EQ(failure.get(), "build schema for GET /x: boom");
  // Searching after the failure still finds the operation from the first Update.
  EXPECT_NE(h.search({{"query", "pets"}}).text.find("listPets"), std::string::npos);
}

TEST(Instructions, TitleFromEachDocument) {
  // The part shared by both forms of the text; only the opening changes with the title.
  const std::string rest =
      " through five tools. Find an operation with searchOperations (no arguments lists the categories; a "
      "query in plain words lists the best-matching operations, best first; a category lists its operations "
      "a page at a time), read its arguments with describeOperation, then run it with callOperation. To "
      "call some operations often, loadToolset adds them as tools of their own.";
  Harness h;  // binds: the sink has the text without a title
  EXPECT_EQ(h.sink.instructions(), "This server fronts an HTTP API" + rest);
  // 199 ASCII bytes, then a 2-byte character across the 200-byte limit.
  const std::string longTitle = std::string(199, 't') + "\u00e9 and more";
  // Leading blank lines are skipped, the first line with text is trimmed, and later lines are
  // dropped. Cutting the long title at 200 bytes would split its two-byte character, so that
  // character goes whole and 199 bytes remain. A title of nothing but whitespace counts as none.
  const struct {
    std::string title;
    std::string shown;
  } cases[] = {
      {"Pet Store", "Pet Store"},
      {"  \n GitHub v3 REST API \r\n(with a second line)", "GitHub v3 REST API"},
      {longTitle, std::string(199, 't')},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // One facade serves all the rows, so the blank title at the end also shows that the title
    // before it is not kept.
    h.fac->Update({op("a")}, c.title);
    // The cleaned title is stored in the registry and quoted in the instructions, and the two must
    // agree.
    EXPECT_EQ(h.fac->snapshot()->title, c.shown);
    EXPECT_EQ(h.sink.instructions(), c.shown.empty() ? "This server fronts an HTTP API" + rest
                                                     : "This server fronts the HTTP API \"" + c.shown + "\"" + rest);
  }
}

}  // namespace
}  // namespace facadetest
