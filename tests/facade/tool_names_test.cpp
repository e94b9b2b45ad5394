// Host-safe native tool names: the naming rule, and native tools loaded, called and
// unloaded under them.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "facade/tool_names.h"
#include "helpers.h"

namespace facadetest {
namespace {

using facade::nativeToolNames;
using Strings = std::vector<std::string>;

// Pins down how operation names become native tool names, and how those names hold through
// loading, refreshing and unloading. The first tests call the naming functions directly; the
// fixture tests go through a Harness, whose sink shows which tools are registered and which calls
// reached it. The expected values hang together: issues/create maps to issues_create, but github()
// also has a safe operation of that name, so the mapped one appears as issues_create_b2a12046.
const std::regex kHostPattern("^[A-Za-z0-9_-]{1,48}$");

TEST(ToolNames, SafeNamesAndMapping) {
  const struct {
    std::string op;
    bool safe;
    std::string mapped;
  } cases[] = {
      {"listPets", true, "listPets"},
      {"__x-y__", true, "x-y"},  // safe as it is; the mapping would drop the "_"
      {std::string(48, 'y'), true, std::string(48, 'y')},
      {std::string(49, 'y'), false, std::string(49, 'y')},
      {"issues/create", false, "issues_create"},
      {"repos/{owner}/{repo}", false, "repos_owner_repo"},
      {"a  ..  b", false, "a_b"},  // one "_" per run
      {"caf\u00e9/cr\u00e8me", false, "caf_cr_me"},  // each non-ASCII character is other
      {"/", false, ""},
      {"\u00e9", false, ""},
      {"", false, ""},
      {"callOperation", false, "callOperation"},
      {"searchOperations", false, "searchOperations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(facade::isHostSafeToolName(c.op), c.safe);
    // Mapping alone neither shortens nor avoids reserved names: 49 "y" and "callOperation" come
    // back unchanged although both are unsafe. The hash that settles such cases is added by
    // nativeToolNames.
    EXPECT_EQ(facade::mappedToolName(c.op), c.mapped);
  }
  // FNV-1a, 32 bits, of the bytes.
  EXPECT_EQ(facade::nameHash(""), "811c9dc5");
  // The hash is taken of the operation's name, not of its mapped form, which is why a b, a.b and
  // a/b get different suffixes in the table below.
  EXPECT_EQ(facade::nameHash("issues/create"), "b2a12046");
}

TEST(ToolNames, WholeRegistryTable) {
  // Sorted byte-wise, as the registry's names are.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", "_811c9dc5"},                                            // empty
      {"/", "_2a0c975e"},                                           // nothing left after mapping
      {"a b", "a_b_10a3f9f2"},                                      // collides with a_b, which is safe
      {"a.b", "a_b_108bf50c"},
      {"a/b", "a_b_3a8e75c1"},
      {"a_b", "a_b"},
      {"callOperation", "callOperation_e21d5e7a"},                  // meta-tool names
      {"issues/create", "issues_create"},
      {"loadToolset", "loadToolset_d94cee29"},
      {"p.q", "p_q"},                                               // the first in byte order keeps it
      {"p/q", "p_q_52d13223"},
      {"searchOperations", "searchOperations_8013cc2b"},
      {std::string(60, 'x'), std::string(39, 'x') + "_37d12e35"},  // too long
      {std::string(48, 'y'), std::string(48, 'y')},
      {std::string(49, 'y'), std::string(39, 'y') + "_e2aefcc4"},
      {"\u00e9", "_1e9de8c1"},                                      // non-ASCII only
      {"\u00e9t\u00e9", "t"},                                     // what is left of it
  };
  Strings ops, want;
  for (const auto& [o, t] : table) {
    ops.push_back(o);
    want.push_back(t);
  }
  // The order decides who keeps a contested name: p.q comes before p/q, so it gets p_q and the
  // other is hashed. std::string compares bytes as unsigned, which puts the non-ASCII names last.
  ASSERT_TRUE(std::is_sorted(ops.begin(), ops.end()));
  const Strings got = nativeToolNames(ops);
  ASSERT_EQ(got.size(), want.size());
  std::set<std::string> unique;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i]);
    EXPECT_EQ(got[i], want[i]);
    // A hashed name stays within the pattern because the mapped part is cut to 39 characters: 39 +
    // "_" + 8 hex digits = 48.
    EXPECT_TRUE(std::regex_match(got[i], kHostPattern));
    // Holds because the table's operations are all different; a repeated operation would share its
    // name.
    EXPECT_TRUE(unique.insert(got[i]).second);
  }
}

TEST(ToolNames, OtherOperationsDoNotMoveANameExceptByCollision) {
  const Strings base = {"gists/list", "issues/create", "issues/list", "listPets", "repos/get"};
  const Strings before = nativeToolNames(base);
  // More and fewer operations around them, none mapping to the same name.
  Strings more = {"a/new", "gists/list", "issues/create", "issues/list", "listPets", "repos/get", "zz.top"};
  const Strings after = nativeToolNames(more);
  // The longer list has one extra name in front and one at the end, so base[i] sits at i + 1.
  for (std::size_t i = 0; i < base.size(); ++i) EXPECT_EQ(after[i + 1], before[i]) << base[i];
  // A safe name that arrives takes its own name back from a mapped one.
  const Strings clash = nativeToolNames({"issues/create", "issues_create"});
  // Byte order does not help the mapped name here: "/" sorts before "_", yet the safe name wins
  // and the earlier one takes the hash.
  EXPECT_EQ(clash, (Strings{"issues_create_b2a12046", "issues_create"}));
  // A repeated record shares its name.
  EXPECT_EQ(nativeToolNames({"a/b", "a/b", "c"}), (Strings{"a_b", "a_b", "c"}));
}

std::vector<ToolSpec> github() {
  auto create = op("issues/create", {"issues"}, "Create an issue\n\nAny user with pull access can create one.", "POST",
                   "/repos/{owner}/{repo}/issues");
  // The summary is the first 15 characters of the description; the definitions test expects
  // exactly this part as the tool's title.
  create.SummaryLength = std::string_view("Create an issue").size();
  auto remove = op("issues/remove-label", {"issues"}, "", "DELETE", "/labels/{name}");
  return {create, remove, op("issues_create", {"other"}, "Safe as it is.", "PUT"),
          op("callOperation", {"meta"}, "Shadow.")};
}

class NativeNames : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so tools loaded or renamed in one test do not reach
  // the next.
  void SetUp() override { h.fac->Update(github()); }
  Harness h;
};

TEST_F(NativeNames, LoadShowsRenamesAndRegistersSafeNames) {
  auto r = h.load({{"categories", Strings{"issues", "meta", "other"}}});
  EXPECT_FALSE(r.isError);
  // An arrow appears only where the tool name differs from the operation's; issues_create keeps
  // its name and is listed plainly.
  EXPECT_EQ(r.text,
            "Loaded 4 operation(s) as native tools: callOperation \u2192 callOperation_e21d5e7a, issues/create \u2192 "
            "issues_create_b2a12046, issues/remove-label \u2192 issues_remove-label, issues_create.\n"
            "They now appear in your tool list with full typed schemas; call them directly.\n"
            "4 operation(s) loaded in total. Call unloadToolset to remove them.");
  EXPECT_EQ(h.sink.registered(), (std::set<std::string>{"callOperation_e21d5e7a", "issues_create",
                                                         "issues_create_b2a12046", "issues_remove-label"}));
  // Loading again by either name finds them loaded, shown the same way.
  r = h.load({{"operations", Strings{"issues_remove-label", "issues/create"}}});
  // The answer lists issues/create first although it was asked for second, and shows operation
  // names whichever name was given.
  EXPECT_EQ(r.text,
            "No new tools loaded.\nAlready loaded: issues/create \u2192 issues_create_b2a12046, issues/remove-label "
            "\u2192 issues_remove-label.\n4 operation(s) loaded in total. Call unloadToolset to remove them.");
}

TEST_F(NativeNames, DefinitionsNameTheOperationAndCarryHints) {
  ASSERT_FALSE(h.load({{"categories", Strings{"issues", "other"}}}).isError);
  const mcp::Tool renamed = h.sink.entry("issues_create_b2a12046").tool;
  // A renamed tool's description starts with the operation's name, so the original can still be
  // recognised. With no description the name stands alone, without the dash, and a tool that kept
  // its name gets no prefix.
  EXPECT_EQ(renamed.description,
            "issues/create \u2014 Create an issue\n\nAny user with pull access can create one.");
  EXPECT_EQ(renamed.title, "Create an issue");
  const mcp::Tool bare = h.sink.entry("issues_remove-label").tool;
  EXPECT_EQ(bare.description, "issues/remove-label");
  EXPECT_EQ(bare.title, "");
  const mcp::Tool kept = h.sink.entry("issues_create").tool;
  EXPECT_EQ(kept.description, "Safe as it is.");

  using H = mcp::ToolAnnotations;
  // Optional hints are equal when both are unset or both hold the same value, so an unset hint
  // does not pass for false.
  auto same = [](const H& a, const H& b) {
    return a.readOnlyHint == b.readOnlyHint && a.destructiveHint == b.destructiveHint &&
           a.idempotentHint == b.idempotentHint && a.openWorldHint == b.openWorldHint;
  };
  EXPECT_TRUE(same(renamed.annotations, H{false, false, false, true}));  // POST
  EXPECT_TRUE(same(bare.annotations, H{false, true, true, true}));       // DELETE
  EXPECT_TRUE(same(kept.annotations, H{false, true, true, true}));       // PUT
  const struct {
    const char* method;
    H hints;
  } methods[] = {{"GET", {true, std::nullopt, std::nullopt, true}},  {"HEAD", {true, std::nullopt, std::nullopt, true}},
                 {"POST", {false, false, false, true}},            {"PUT", {false, true, true, true}},
                 {"PATCH", {false, true, false, true}},            {"DELETE", {false, true, true, true}},
                 {"OPTIONS", {std::nullopt, std::nullopt, std::nullopt, true}}};
  // Asks for the hints directly, without loading an operation per method; the three checks above
  // show that loaded tools carry them.
  for (const auto& m : methods) EXPECT_TRUE(same(facade::methodHints(m.method), m.hints)) << m.method;
}

TEST_F(NativeNames, MetaToolsAreNeverReplaced) {
  ASSERT_FALSE(h.load({{"operations", "callOperation"}}).isError);
  EXPECT_FALSE(h.sink.has("callOperation"));
  EXPECT_TRUE(h.sink.has("callOperation_e21d5e7a"));
  // The answer names the operation, while the sink is told the native name, as the last check
  // shows.
  EXPECT_EQ(h.unload({{"operations", "callOperation"}}).text,
            "Unloaded 1 operation(s): callOperation. 0 still loaded.");
  const auto calls = h.sink.calls();
  // One call for the load and one for the unload; the size must be right before calls[1] is read.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].names, Strings{"callOperation_e21d5e7a"});
}

TEST_F(NativeNames, UnloadTakesEitherName) {
  const struct {
    Json args;
    std::string answer;
    Strings deleted;
  } cases[] = {
      {{{"operations", "issues/create"}}, "Unloaded 1 operation(s): issues/create. 3 still loaded.",
       {"issues_create_b2a12046"}},
      {{{"operations", "issues_create_b2a12046"}}, "Unloaded 1 operation(s): issues/create. 3 still loaded.",
       {"issues_create_b2a12046"}},
      {{{"operations", Strings{"issues_remove-label", "issues_create"}}},
       "Unloaded 2 operation(s): issues/remove-label, issues_create. 2 still loaded.",
       {"issues_remove-label", "issues_create"}},
      {{{"categories", "issues"}}, "Unloaded 2 operation(s): issues/create, issues/remove-label. 2 still loaded.",
       {"issues_create_b2a12046", "issues_remove-label"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Each case starts with all four operations loaded, so the remaining counts are 4 - 1 = 3 or 4
    // - 2 = 2. The load's own call is then cleared, leaving only the unload's to count.
    ASSERT_FALSE(h.load({{"categories", Strings{"issues", "meta", "other"}}}).isError);
    h.sink.clearCalls();
    // "issues_create" means the safe operation of that name, not issues/create, which maps to it.
    // The category case leaves it loaded too, since it belongs to "other".
    EXPECT_EQ(h.unload(c.args).text, c.answer);
    const auto calls = h.sink.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Compared as sets, so the order in which the sink gets the names does not matter.
    EXPECT_EQ(std::set<std::string>(calls[0].names.begin(), calls[0].names.end()),
              std::set<std::string>(c.deleted.begin(), c.deleted.end()));
    // Removes what the case left loaded, so that the next one starts from the same state.
    h.unload({{"all", true}});
  }
}

TEST_F(NativeNames, ARefreshThatRenamesATool) {
  // Without issues_create, issues/create maps to that name; when it arrives, the
  // loaded tool moves aside under its hashed name.
  h.fac->Update({op("issues/create", {"issues"})});
  ASSERT_FALSE(h.load({{"operations", "issues/create"}}).isError);
  EXPECT_EQ(h.sink.registered(), (std::set<std::string>{"issues_create"}));
  h.sink.clearCalls();
  h.fac->Update(github());
  // Only the loaded operation is registered, under its new name; the arriving issues_create has
  // not been loaded and does not appear.
  EXPECT_EQ(h.sink.registered(), (std::set<std::string>{"issues_create_b2a12046"}));
  EXPECT_EQ(h.unload({{"operations", "issues_create_b2a12046"}}).text,
            "Unloaded 1 operation(s): issues/create. 0 still loaded.");
  // A name one loaded operation gives up and another takes stays registered.
  h.fac->Update({op("a.b"), op("a/b")});
  ASSERT_FALSE(h.load({{"operations", Strings{"a.b", "a/b"}}}).isError);
  // "." sorts before "/", so a.b holds a_b and a/b takes the hash.
  EXPECT_EQ(h.sink.registered(), (std::set<std::string>{"a_b", "a_b_3a8e75c1"}));
  h.fac->Update({op("a/b")});
  EXPECT_EQ(h.sink.registered(), (std::set<std::string>{"a_b"}));
  // The name alone would not show the change, as a_b was registered before for a.b; the
  // description shows that it now stands for a/b.
  EXPECT_EQ(h.sink.entry("a_b").tool.description, "a/b");
}

}  // namespace
}  // namespace facadetest
