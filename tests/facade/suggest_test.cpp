// The automaton behind unknown-name suggestions against the plain rule it replaces:
// a name is suggested when its lower-cased form contains the lower-cased query or
// the query contains it, first five in byte order.
#include "facade/suggest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "facade/facade.h"
#include "specloader/specloader.h"

namespace facade {
namespace {

// Checks name matching at two levels by working out each answer again with plain string searches.
// naiveOccurring gives one flag per name in list order, so repeated names keep a flag each and the
// empty name is found in every text. naiveUnknownOp rebuilds the whole message, so a wrong
// candidate, order, cut-off or separator fails the comparison.
std::vector<bool> naiveOccurring(const std::vector<std::string>& names, const std::string& text) {
  std::vector<bool> out;
  for (const auto& n : names) out.push_back(text.find(n) != std::string::npos);
  return out;
}

TEST(NameMatcher, EdgeCases) {
  // Repeats, the empty name, names inside names, bytes above 0x7F.
  const std::vector<std::string> names = {"a",  "aa", "aaa", "",     "ab", "b", "ab", "abcab",
                                          "bc", "c",  "x",   "\xc3\xa9t\xc3\xa9", "\xff"};
  const nameMatcher m(names);
  for (const std::string text : {"", "a", "aaaa", "abcabc", "cab", "zzz", "l'\xc3\xa9t\xc3\xa9 \xff", "xbca"}) {
    EXPECT_EQ(m.occurring(text), naiveOccurring(names, text)) << text;
  }
  const nameMatcher none({});
  EXPECT_TRUE(none.occurring("anything").empty());
}

TEST(NameMatcher, AgreesWithTheNaiveRuleOnRandomInput) {
  // The seed is fixed and numbers are taken with %, so a failing round comes back on the next run.
  // Four letters and names of zero to six characters make repeats, empty names and names inside
  // names frequent.
  std::mt19937 rng(7);
  auto word = [&](std::size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = "abc_"[rng() % 4];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> names;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 40); i < n; ++i) names.push_back(word(6));
    const nameMatcher m(names);
    for (int t = 0; t < 20; ++t) {
      const std::string text = word(60);
      ASSERT_EQ(m.occurring(text), naiveOccurring(names, text)) << "round " << round << " text " << text;
    }
  }
}

std::string naiveUnknownOp(const registry& r, const std::string& name) {
  const std::string q = common::toLower(name);
  std::vector<std::string> c;
  for (std::size_t i = 0; i < r.entries.size() && c.size() < 5; ++i) {
    // Hides the parameter inside the loop only; the message below quotes the parameter as it was
    // typed, not its lower-cased form.
    const std::string& name = r.entries[i].op->Name;
    const std::string l = common::toLower(name);
    // Both directions count: "pet" lies inside "getpet", and "zzgetpetzz" contains it.
    if (l.find(q) != std::string::npos || q.find(l) != std::string::npos) c.push_back(name);
  }
  std::string out = "Unknown operation " + common::quote(name) + ". Use searchOperations to find it.";
  if (!c.empty()) out += " Did you mean: " + common::join(c, ", ") + "?";
  return out;
}

TEST(UnknownOp, SuggestionsAreThoseOfThePlainRule) {
  std::vector<specloader::ToolSpec> specs;
  for (const char* n : {"getPet", "GetPet", "listPets", "pets", "PET", "deletePet", "get", "g", "Ünïcode", "x_y",
                        "getPet", "getPetById", "pet"}) {
    specloader::ToolSpec s;
    s.Name = n;
    specs.push_back(s);
  }
  const auto r = buildRegistry(specs);
  // 200,010 characters with the only matches in the middle; a failure prints just the first 40.
  const std::string longQuery = std::string(100000, 'z') + "getpetbyid" + std::string(100000, 'q');
  for (const std::string q : {"pet", "PET", "getpets", "zzgetpetzz", "ünïcodes", "ÜNÏ", "nothing", "X_Y!", "g",
                              "petsgetpetlistpets", longQuery.c_str()}) {
    EXPECT_EQ(unknownOp(*r, q), naiveUnknownOp(*r, q)) << q.substr(0, 40);
  }
}

}  // namespace
}  // namespace facade
