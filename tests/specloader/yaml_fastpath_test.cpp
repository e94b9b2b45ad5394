// The block-YAML fast path against libyaml: wherever the fast path reads a text, its
// events are libyaml's, event for event; where it declines, libyaml's reading stands.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "specloader/parse.h"
#include "specloader/specloader.h"
#include "specloader/yaml_events.h"
#include "support/documents.h"
#include "support/yaml_events_dump.h"

namespace specloader {
namespace {

using testsupport::fastEvents;
using testsupport::libyamlEvents;

// Where the fast path reads text, libyaml reads the same events.
void expectAsLibyaml(std::string_view text, bool fastReads) {
  SCOPED_TRACE(std::string(text));
  const auto fast = fastEvents(text);
  EXPECT_EQ(fast.has_value(), fastReads);
  if (fast) {
    EXPECT_EQ(*fast, libyamlEvents(text));
  }
}

TEST(YAMLFastPath, ReadsBlockYAMLAsLibyamlDoes) {
  const char* const kRead[] = {
      "a: 1\n",
      "a: 1",
      "---\na: b\n",
      "# top\n\na: b # note\n  # deeper comment\nc:   d  \n",
      "a:\n  b:\n    c: x\n  d: y\ne: z\n",
      "a:\n- x\n- y\nb:\n  - 1\n  -  2\n",
      "a:\n  - k: v\n    l: w\n  -   m: n\n  -\n    o: p\n  -\n  - q\n",
      "a:\n- b:\n  - x\n  c: y\n",
      "a:\nb: \nc: # nothing\nd: ~\n",
      "a: -1\nb: -x\nc: ?x\nd: :x\ne: x:y\nf: a#b\ng: 'q' # c\nh: http://h/p?q=1\n",
      "a: 'it''s'\nb: ''\nc: ''''\nd: \"\"\ne: 'a  b  '\n",
      "a: \"t\\tn\\n\\\"\\\\\\/ \\x41\\u00e9\\U0001F600\\0\\a\\b\\e\\f\\r\\v\\N\\_\\L\\P\\ \"\n",
      "a: 'one\n  two\n\n  three\n\n\n  four  \n   five'\nb: x\n",
      "a:\n  b: \"one\n    two \\u0041\n\n    three\"\n",
      "a:\n  'x'\nb:\n  plain on its own line\n",
      "'q': 1\n\"d\\u0041\": 2\n'': 3\n",
      "a: {}\nb: []\nc: [x, 'y z', \"w\", -1, a b]\nd: [ x ,y ]\n",
      "a: {b: 1, 'c': \"d\", e: [x, {f: g}], $ref: '#/x'}\nb:\n- {type: string}\n- [[1], []]\n",
      "  a: 1\n  b: 2\n",
      "a: caf\xC3\xA9 \xF0\x9F\x98\x80\n",
      // plain scalars over several lines
      "a: one\n  two  \n\n  three\n\n\n   four # c\n  # c\nb: x\n",
      "a:\n- one\n  two\n-   k: v\n      w\n      - x\nb: y\n  z\n",
      "a: 1\n - b\n",
      // block scalars, chomped three ways
      "a: |\n  l1\n    more\n\n  l3\nb: >\n  f1\n  f2\n\n  f3\n    deep\n  f4\nc: x\n",
      "a: |-\n  x\n\n\nb: |+\n  y\n\n\nc: >-\n  z\n  w\nd: >+\n  v\n",
      "a: |\nb: >\n\nc: | # c\n   x\n  \n   #not a comment\n",
      "a:\n  - |\n    x\n    y\n  - >-\n     z\n",
      "a: |\n    x\n\n      y\n     \n",
      "a: |\n  x",
      "a: >\n  x\n\n",
      // sequences opened on a dash's line
      "a:\n- - x\n  - y\n- - - z\n",
  };
  for (const char* text : kRead) expectAsLibyaml(text, true);
}

TEST(YAMLFastPath, DeclinesWhatItCannotDecideAlone) {
  const char* const kDeclined[] = {
      "",
      "# only a comment\n",
      "plain\n",
      "- x\n",                    // a sequence at the top
      "- |\n  x\n",
      "k: v\n...\n",              // a document end
      "a: one\n two # c\n  three\n",  // a deeper line after a comment
      "{a: 1}\n",
      "%YAML 1.1\n---\na: 1\n",
      "a: 1\n---\nb: 2\n",
      "a: &x 1\nb: *x\n",
      "a: !!str 1\n",
      "a: |2\n  text\n",      // an indentation indicator
      "a: |x\n  text\n",
      "a: |\n    x\n  y\n",   // a line between the block's indentation and the key's
      "a: {b: 1\n  }\n",
      "? a\n: b\n",
      "a: b\n  c: d\n",      // a key inside a plain scalar
      "a: b: c\n",           // a mapping value where none may be
      "a: b:\n",
      "a : b\n",             // blank before the colon
      "a:\tb\n",             // a tab
      "a: b\r\n",            // a carriage return
      "a: \xC2\x85\n",       // NEL
      "a: \xE2\x80\xA8\n",   // a line separator
      ("\xEF\xBB\xBF" "a: 1\n"),  // a byte order mark
      "a: \xFF\n",
      "a: {b: http://x}\n",
      "a: {b: 1}x\n",
      "a: {b: }\n",
      "a: [x, , y]\n",
      "a: {b:1}\n",
      "a: {'b' : 1}\n",
      "a: [x,]\n",
      "a: [x\n  , y]\n",
      "a: - b\n",
      "a: - - a\n",
      "a:\n  - x\n  y: 1\n",
      "a:\n    b: 1\n  c: 2\n",
      "a: 'x\n---\n  y'\n",
      "a: 'x\ny'\n",           // a continuation line not deeper than the key
      "a: \"x\\\n  y\"\n",     // an escaped line break
      "a: \"\\ud800\"\n",      // an escaped surrogate
      "a: \"\\q\"\n",
      "a: 'x' y\n",
      "a: 'x'# c\n",
      "a: 'open\n",
      "a: @x\n",
      "'a\n  b': 1\n",
  };
  for (const char* text : kDeclined) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(fastEvents(text).has_value());
  }
  // Nesting deeper than any reader takes, whatever the consumer says.
  EXPECT_FALSE(fastEvents("a: " + std::string(30000, '[') + "\n").has_value());
  EXPECT_FALSE(fastEvents("a:\n" + [] {
                 std::string dashes;
                 for (int i = 0; i < 30000; ++i) dashes += "- ";
                 return dashes + "x\n";
               }()).has_value());
  // A key just within libyaml's limit is read; one beyond ours is left to libyaml.
  expectAsLibyaml(std::string(1000, 'k') + ": v\n", true);
  expectAsLibyaml(std::string(1001, 'k') + ": v\n", false);
}

// The outcome of a whole reading: the specs, or the error.
std::string outcome(std::string_view text, Reader how) {
  auto r = parseWith(text, how);
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& s : r.value()) out += s.Name + ' ' + s.Method + ' ' + s.Path + ' ' + InputSchemaText(s) + '\n';
  auto n = normalizeSpec(text, how);
  return out + (n ? n.value() : "error: " + n.error().message());
}

TEST(YAMLFastPath, ReadsDocumentsAsLibyamlDoes) {
  // Each the fast path reads, and the consumer refuses or declines some: the
  // outcome is the libyaml reading's either way.
  const char* const kDocs[] = {
      "openapi: 3.0.0\ninfo:\n  title: T\npaths:\n  /p/{id}:\n    get:\n      operationId: getP\n"
      "      description: |\n        Gets one.\n      parameters:\n      - name: id\n        in: path\n"
      "        required: true\n"
      "        schema:\n          type: integer\n      - name: q\n        in: query\n        description: the\n"
      "          query\n        schema:\n          type: string\n          enum: [a, 'b']\n",
      "openapi: 3.0.0\npaths:\n  /a:\n    get: {}\n  /a:\n    post: {}\n",           // a repeated key
      "openapi: 3.0.0\npaths:\n  /a:\n    get:\n      responses:\n        200: {}\n",  // a key that is no text
      "openapi: 3.0.0\ninfo:\n  x: .nan\npaths: {}\n",
  };
  for (const char* text : kDocs) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(text, Reader::kAuto), outcome(text, Reader::kLibYAML));
  }
  EXPECT_TRUE(yamlFastPathReads(kDocs[0]));
  // Nesting past the depth limit, by indentation and by dashes on one line.
  std::string deep = "openapi: 3.0.0\nx:\n";
  for (int i = 1; i < 1100; ++i) deep += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  std::string dashes = "openapi: 3.0.0\nx:\n";
  for (int i = 0; i < 5000; ++i) dashes += "- ";
  dashes += "x\n";
  for (const std::string& text : {deep, dashes}) {
    const std::string got = outcome(text, Reader::kAuto);
    EXPECT_NE(got.find("exceeded max depth"), std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got, outcome(text, Reader::kLibYAML));
  }
}

TEST(YAMLFastPath, ReadsTheFixtureDocumentsAsLibyamlDoes) {
  const auto docs = testsupport::fixtureDocuments({".yaml", ".yml"});
  if (docs.empty()) GTEST_SKIP() << "fixture documents not installed (run `make fixtures`)";
  int read = 0, all = 0;
  for (const auto& p : docs) {
    SCOPED_TRACE(p.string());
    const std::string text = testsupport::readFile(p);
    ++all;
    const auto fast = fastEvents(text);
    if (!fast) continue;
    ++read;
    EXPECT_EQ(*fast, libyamlEvents(text));
    EXPECT_EQ(outcome(text, Reader::kAuto), outcome(text, Reader::kLibYAML));
  }
  std::printf("the fast path read %d of %d documents\n", read, all);
  EXPECT_GT(read, all / 2);
}

}  // namespace
}  // namespace specloader
