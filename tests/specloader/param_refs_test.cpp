// Parameter references by JSON pointer: the fragment's decoding, and which records a
// document's references are replaced by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "specloader/param_refs.h"

namespace specloader {
namespace {

// The accepted forms are "#" alone, which names the whole document and gives no tokens, and "#/"
// followed by tokens split at each slash, so "#/" gives one empty token. In "#/a~01" the "~0"
// becomes "~" and the "1" after it stays plain text; unescaping the result a second time would
// turn "a~1" into "a/".
TEST(ParamRefs, PointerTokensOfAFragment) {
  struct Case {
    const char* ref;
    bool ok;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/0", true,
       {"paths", "/v2/domains/{domain_name}", "get", "parameters", "0"}},
      {"#/components/parameters/per%20page", true, {"components", "parameters", "per page"}},
      // Percent-decoding comes first: an encoded "~" still escapes.
      {"#/a%7E1b/c~0d/e%25f", true, {"a/b", "c~d", "e%f"}},
      {"#/a~01", true, {"a~1"}},
      {"#", true, {}},
      {"#/", true, {""}},
      {"#/a//b", true, {"a", "", "b"}},
      // An encoded slash separates, as in the decoded pointer.
      {"#/%2F", true, {"", ""}},
      {"other.yaml#/a", false, {}},
      {"", false, {}},
      {"#a", false, {}},
      {"#/a~2", false, {}},
      {"#/a~", false, {}},
      {"#/a%2", false, {}},
      {"#/a%zz", false, {}},
      {"#/a%", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // Starting with a token in the list shows that a success replaces the old content: "#" must
    // leave the list empty. After a failure the list is not looked at, so nothing here fixes what
    // it then holds.
    std::vector<std::string> tokens = {"left over"};
    EXPECT_EQ(pointerTokens(c.ref, tokens), c.ok);
    if (c.ok) {
      EXPECT_EQ(tokens, c.tokens);
    }
  }
}

parameter named(std::string name, std::string in) {
  parameter p;
  p.Name = std::move(name);
  p.In = std::move(in);
  return p;
}

// Name and In stay empty, so an entry left unresolved shows up below as its reference followed by
// "||".
parameter ref(std::string to) {
  parameter p;
  p.Ref = std::move(to);
  return p;
}

TEST(ParamRefs, ReferencesIntoPathsAndEncodedComponents) {
  document doc;
  doc.Paths["/v2/domains/{domain_name}"].Get = std::make_unique<operation>();
  doc.Paths["/v2/domains/{domain_name}"].Get->Parameters = {named("domain_name", "path")};
  doc.Paths["/v2/domains/{domain_name}"].Parameters = {named("X-Trace", "header")};
  doc.Components.Parameters["per page"] = named("per_page", "query");
  doc.Components.Parameters["limit"] = named("limit", "query");
  // This reference is used again after resolveParamRefs, so the test needs that call to keep the
  // path item where it is.
  auto& records = doc.Paths["/v2/domains/{domain_name}/records"];
  records.Get = std::make_unique<operation>();
  // The last three must stay as written: the GET list has one parameter, so index 1 is past its
  // end; "/nowhere" is not declared; and "00" is not taken for index 0, though read as a number it
  // would name an entry.
  records.Get->Parameters = {ref("#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/0"),
                             ref("#/paths/~1v2~1domains~1{domain_name}/parameters/0"),
                             ref("#/components/parameters/per%20page"),
                             ref("#/components/parameters/limit"),
                             // a chain: to the first of this list
                             ref("#/paths/~1v2~1domains~1%7Bdomain_name%7D~1records/get/parameters/0"),
                             ref("#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/1"),
                             ref("#/paths/~1nowhere/get/parameters/0"),
                             ref("#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/00")};
  resolveParamRefs(doc);
  std::vector<std::string> got;
  // A resolved entry starts with "|", because the record put in its place carries no reference.
  for (const parameter& p : records.Get->Parameters) got.push_back(p.Ref.str() + "|" + p.Name + "|" + p.In.str());
  const std::vector<std::string> want = {
      "|domain_name|path",
      "|X-Trace|header",
      "|per_page|query",
      "#/components/parameters/limit||",  // plain: resolved where parameters are declared
      "|domain_name|path",
      "#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/1||",
      "#/paths/~1nowhere/get/parameters/0||",
      "#/paths/~1v2~1domains~1%7Bdomain_name%7D/get/parameters/00||",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace specloader
