// loadToolset, unloadToolset and keeping loaded tools in step with new registries.
#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.h"

namespace facadetest {
namespace {

using Strings = std::vector<std::string>;

const char* kTotal = " operation(s) loaded in total. Call unloadToolset to remove them.";
const char* kNothingToLoad = "Nothing to load. Give \"categories\" and/or \"operations\" (see searchOperations).";
const char* kNothingToUnload = "Nothing to unload (none of the selected operations were loaded).";
const char* kNoSink = "dynamic tool loading is not available on this server.";

std::string loadedLine(const Strings& names) {
  std::string s = "Loaded " + std::to_string(names.size()) + " operation(s) as native tools: ";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
  return s + ".\nThey now appear in your tool list with full typed schemas; call them directly.";
}

std::vector<ToolSpec> petStore() {
  return {op("listPets", {"Pets"}, "List pets."), op("getPet", {"Pets"}, "Get a pet."),
          op("createPet", {"Pets", "Admin"}, "Create a pet."), op("health"), op("Version")};
}

class Toolsets : public ::testing::Test {
 protected:
  void SetUp() override { h.fac->Update(petStore()); }
  Harness h;
};

TEST(ToolsetsEmpty, LoadNeedsOperationsUnloadDoesNot) {
  Harness h;
  auto r = h.load({{"operations", {"x"}}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "No operations available yet \u2014 korvaxis-server is not reachable.");
  r = h.unload({{"operations", {"x"}}});
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, kNothingToUnload);
}

TEST_F(Toolsets, LoadCategoryThenAgain) {
  auto r = h.load({{"categories", {"Pets"}}});
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, loadedLine({"createPet", "getPet", "listPets"}) + "\n3" + kTotal);
  EXPECT_EQ(h.sink.registered(), (std::set<std::string>{"createPet", "getPet", "listPets"}));
  ASSERT_EQ(h.sink.calls().size(), 1u);  // one AddTools for the whole load

  r = h.load({{"categories", "Pets"}});  // a single text reads as a one-element list
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, std::string("No new tools loaded.\nAlready loaded: createPet, getPet, listPets.\n3") + kTotal);
  EXPECT_EQ(h.sink.calls().size(), 1u);  // nothing new reached the sink
}

TEST_F(Toolsets, LoadAnswersTable) {
  struct Case {
    Json args;
    bool isError;
    std::string text;
  };
  const std::vector<Case> cases{
      {Json::object(), true, kNothingToLoad},
      {{{"categories", Json::array()}, {"operations", ""}}, true, kNothingToLoad},
      {{{"categories", 5}, {"operations", Json{{"a", "getPet"}}}}, true, kNothingToLoad},
      // Exact names only; unresolved categories come first with their prefix.
      {{{"operations", {"nope", "getpet", "nope"}}, {"categories", {"pets"}}},
       true,
       std::string(kNothingToLoad) + " Unknown: category:pets, nope, getpet, nope."},
      // Non-string and empty list elements are skipped.
      {{{"operations", {1, "", nullptr, "getPet", "zzz"}}},
       false,
       loadedLine({"getPet"}) + "\nUnknown (skipped): zzz.\n1" + kTotal},
      // Untagged operations live in "other"; one named twice is loaded once.
      {{{"categories", {"other"}}, {"operations", {"health", "health"}}},
       false,
       loadedLine({"Version", "health"}) + "\n3" + kTotal},
      {{{"categories", {"Admin", "Pets", "x"}}, {"operations", {"getPet", "y"}}},
       false,
       loadedLine({"createPet", "listPets"}) + "\nAlready loaded: getPet.\nUnknown (skipped): category:x, y.\n5" +
           kTotal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = h.load(c.args);
    EXPECT_EQ(r.isError, c.isError);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(h.sink.registered().size(), 5u);
}

TEST_F(Toolsets, UnloadAnswersTable) {
  ASSERT_FALSE(h.load({{"categories", {"Pets", "other"}}}).isError);
  struct Case {
    Json args;
    std::string text;
  };
  const std::vector<Case> cases{
      {Json::object(), kNothingToUnload},
      {{{"categories", {"pets"}}}, kNothingToUnload},  // exact category names
      {{{"all", 1}}, kNothingToUnload},                // the number 1 is not true
      {{{"all", "yes"}}, kNothingToUnload},
      {{{"all", false}, {"operations", "health"}}, "Unloaded 1 operation(s): health. 4 still loaded."},
      {{{"operations", {"health", "unknownOp"}}}, kNothingToUnload},
      {{{"categories", {"Admin"}}, {"operations", {"Version"}}},
       "Unloaded 2 operation(s): Version, createPet. 2 still loaded."},
      {{{"all", "TRUE"}, {"operations", "nothing"}}, "Unloaded 2 operation(s): getPet, listPets. 0 still loaded."},
      {{{"all", true}}, kNothingToUnload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = h.unload(c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_TRUE(h.sink.registered().empty());
  EXPECT_EQ(h.sink.unknownDeletes(), 0);
  // One AddTools, then one DeleteTools per successful unload.
  auto calls = h.sink.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].add);
  EXPECT_FALSE(calls[1].add || calls[2].add || calls[3].add);
}

TEST_F(Toolsets, UnloadUsesCurrentCategories) {
  ASSERT_FALSE(h.load({{"operations", {"getPet", "health"}}}).isError);
  // The new document moves getPet out of Pets; "Pets" then no longer names it,
  // and a dropped operation is gone from the loaded set.
  std::vector<ToolSpec> next = petStore();
  next[1].Tags = {"Moved"};
  h.fac->Update(next);
  EXPECT_EQ(h.unload({{"categories", "Pets"}}).text, kNothingToUnload);
  EXPECT_EQ(h.unload({{"categories", "Moved"}}).text, "Unloaded 1 operation(s): getPet. 1 still loaded.");
  h.fac->Update({op("unrelated")});  // health leaves the registry and so is unloaded
  EXPECT_EQ(h.unload({{"operations", "health"}}).text, kNothingToUnload);
}

TEST(ToolsetsUnbound, NoSinkAnswersAndNothingLoaded) {
  Harness h(nullptr, /*bind=*/false);
  h.fac->Update(petStore());
  // The first two checks of a load still come first.
  EXPECT_EQ(h.load(Json::object()).text, kNothingToLoad);
  for (const Json& a : {Json{{"operations", {"getPet"}}}, Json{{"categories", "Pets"}}}) {
    auto r = h.load(a);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, kNoSink);
  }
  for (const Json& a : {Json::object(), Json{{"all", true}}, Json{{"operations", "getPet"}}}) {
    auto r = h.unload(a);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, kNoSink);
  }
  h.fac->Update(petStore());  // refresh without a sink does nothing
  // Once bound, nothing was recorded as loaded while unbound.
  h.fac->Bind(&h.sink);
  EXPECT_EQ(h.load({{"operations", {"getPet"}}}).text, loadedLine({"getPet"}) + "\n1" + kTotal);
}

TEST_F(Toolsets, RefreshReplacesKeptAndDeletesDropped) {
  ASSERT_FALSE(h.load({{"operations", {"getPet", "health", "listPets"}}}).isError);
  h.sink.clearCalls();

  std::vector<ToolSpec> next = petStore();
  next[1].InputSchema =
      specloader::OperationSchema::FromText(R"({"type":"object","properties":{"petId":{"type":"string"}}})");
  next[1].Description = "Get a pet, v2.";
  next.erase(next.begin() + 3);  // health
  h.fac->Update(next);

  auto calls = h.sink.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].add);
  Strings added = calls[0].names;
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (Strings{"getPet", "listPets"}));
  EXPECT_FALSE(calls[1].add);
  EXPECT_EQ(calls[1].names, (Strings{"health"}));
  EXPECT_EQ(h.sink.registered(), (std::set<std::string>{"getPet", "listPets"}));
  EXPECT_EQ(h.sink.entry("getPet").tool.inputSchema, specloader::InputSchemaText(next[1]));
  EXPECT_EQ(h.sink.entry("getPet").tool.description, "Get a pet, v2.");

  // Every Update re-registers the loaded tools, changed or not; nothing to delete.
  h.sink.clearCalls();
  h.fac->Update(next);
  calls = h.sink.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].add);
  EXPECT_EQ(calls[0].names.size(), 2u);

  // A refresh with nothing loaded does not reach the sink.
  EXPECT_FALSE(h.unload({{"all", true}}).isError);
  h.sink.clearCalls();
  h.fac->Update(petStore());
  EXPECT_TRUE(h.sink.calls().empty());
}

TEST_F(Toolsets, MetaToolNameIsNeverReplaced) {
  h.fac->Update({op("searchOperations", {"Meta"}, "Shadow.")});
  auto r = h.load({{"operations", "searchOperations"}});
  EXPECT_FALSE(r.isError);
  EXPECT_FALSE(h.sink.has("searchOperations"));
  EXPECT_EQ(h.sink.entry("searchOperations_8013cc2b").tool.description, "searchOperations \u2014 Shadow.");
  EXPECT_EQ(h.unload({{"categories", "Meta"}}).text, "Unloaded 1 operation(s): searchOperations. 0 still loaded.");
  EXPECT_FALSE(h.sink.has("searchOperations_8013cc2b"));
  EXPECT_EQ(h.sink.unknownDeletes(), 0);
}

}  // namespace
}  // namespace facadetest
