// The document read while its bytes arrive against Parse of the whole bytes: the same
// specs, API info and error texts for every fixture document and for hand-made ones
// that take each way through the reading (strict JSON, YAML, documents the record
// builder declines, broken ones), with the bytes cut into random chunks (seeded; the
// seed and the largest chunk are in every failure's trace) and with announced lengths
// that are right, missing, too small and too large.
#include "specloader/streamed.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "specloader/specloader.h"
#include "support/documents.h"
#include "support/logcapture.h"
#include "support/request_shapes.h"

namespace specloader {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  common::Result<std::vector<ToolSpec>> specs = common::Error("not read");
  APIInfo info;
  bool readAsArrived = false;
};

// Reads bytes as a transfer would hand them over: start with announced at the first
// byte (none for an empty body), then chunks of 1 to maxChunk bytes.
Outcome streamed(const std::string& bytes, std::size_t announced, std::uint32_t seed, std::size_t maxChunk) {
  StreamedReading reading;
  std::thread transfer([&] {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, maxChunk);
    if (!bytes.empty()) reading.start(announced);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(size(rng), bytes.size() - at);
      reading.chunk(std::string_view(bytes).substr(at, n));
      at += n;
    }
    reading.finish(true);
  });
  reading.read();
  const bool complete = reading.waitForEnd();
  transfer.join();
  Outcome out;
  EXPECT_TRUE(complete);
  EXPECT_EQ(reading.bytes(), bytes);
  out.readAsArrived = reading.readAsArrived();
  out.specs = reading.Parse({}, &out.info);
  return out;
}

// Every field of every spec, and the error text, as Parse of the whole bytes gives them.
void expectSameAsParse(const std::string& bytes, const Outcome& got) {
  APIInfo info;
  std::string copy = bytes;
  auto want = Parse(std::move(copy), {}, &info);
  ASSERT_EQ(want.ok(), got.specs.ok()) << (want.ok() ? got.specs.error().message() : want.error().message());
  if (!want.ok()) {
    EXPECT_EQ(want.error().message(), got.specs.error().message());
    return;
  }
  EXPECT_EQ(info.Title, got.info.Title);
  const auto& a = want.value();
  const auto& b = got.specs.value();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].Name);
    ASSERT_EQ(a[i].Name, b[i].Name);
    EXPECT_EQ(a[i].Method, b[i].Method);
    EXPECT_EQ(a[i].Path, b[i].Path);
    EXPECT_EQ(testsupport::shapeText(*a[i].Shape), testsupport::shapeText(*b[i].Shape));
    EXPECT_EQ(a[i].Tags, b[i].Tags);
    EXPECT_EQ(a[i].Description, b[i].Description);
    EXPECT_EQ(a[i].Summary(), b[i].Summary());
    EXPECT_EQ(a[i].Answers, b[i].Answers);
    ASSERT_EQ(InputSchemaText(a[i]), InputSchemaText(b[i]));
  }
}

struct Case {
  const char* name;
  std::string bytes;
  bool readAsArrived;  // strict JSON the record builder takes: read before the end
};

std::vector<Case> handMade() {
  const std::string pretty =
      "{\n  \"openapi\": \"3.0.0\",\n  \"info\": {\"title\": \"Pets\", \"version\": \"1\"},\n"
      "  \"paths\": {\n    \"/pets/{id}\": {\n      \"parameters\": [{\"name\": \"id\", \"in\": \"path\", "
      "\"required\": true, \"schema\": {\"type\": \"integer\"}}],\n      \"get\": {\n        \"operationId\": "
      "\"getPet\",\n        \"summary\": \"One pet\",\n        \"tags\": [\"pets\"],\n        \"parameters\": "
      "[{\"name\": \"full\", \"in\": \"query\", \"schema\": {\"$ref\": \"#/components/schemas/Flag\"}}]\n      },\n"
      "      \"post\": {\n        \"requestBody\": {\"$ref\": \"#/components/requestBodies/Pet\"}\n      }\n    }\n"
      "  },\n  \"components\": {\n    \"schemas\": {\n      \"Flag\": {\"type\": \"boolean\", \"description\": "
      "\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\"},\n      \"Pet\": {\"type\": \"object\", \"properties\": {\"flag\": "
      "{\"$ref\": \"#/components/schemas/Flag\"}}}\n    },\n    \"requestBodies\": {\n      \"Pet\": {\"content\": "
      "{\"application/json\": {\"schema\": {\"$ref\": \"#/components/schemas/Pet\"}}}}\n    }\n  }\n}\n";
  std::string crlf;
  for (char c : pretty) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string oneLine;
  for (char c : pretty) {
    if (c != '\n') oneLine += c;
  }
  return {
      {"pretty", pretty, true},
      {"crlf", crlf, true},
      {"one line", oneLine, true},
      {"tabs between tokens", "{\n\t\"openapi\":\t\"3.0.0\",\n\t\"paths\": {}\n}\n", true},
      {"yaml", "openapi: 3.0.0\ninfo:\n  title: Y\npaths:\n  /a:\n    get:\n      operationId: a\n", false},
      {"yaml anchors",
       "openapi: 3.0.0\npaths:\n  /a:\n    get: &op\n      operationId: a\n  /b:\n    get: *op\n", false},
      {"fields differing in case", "{\n\"paths\": {\"/a\": {\"get\": {\"operationId\": \"a\",\n\"OperationId\": \"b\"}}}\n}",
       false},
      {"wrong type for a field", "{\n\"paths\": {\"/a\": {\"get\": {\"operationId\": 7}}}\n}\n", false},
      {"repeated path", "{\n\"paths\": {\"/a\": {},\n\"/a\": {}}\n}\n", false},
      {"cut short", "{\n  \"openapi\": \"3.0.0\",\n  \"paths\": {\n    \"/a\": {\n", false},
      {"broken literal", "{\n\"paths\": tr\nue}\n", false},
      {"number across a break", "{\n\"x\": 12\n34}\n", false},
      {"line break inside a string", "{\n\"info\": {\"title\": \"a\nb\"}}\n", false},
      {"colon on a later line", "{\n\"paths\"\n: {}}\n", false},
      {"garbage after the document", "{\"paths\": {}}\n{}\n", false},
      {"top-level array", "[\n1,\n2\n]\n", false},
      {"top-level scalar", "42\n", false},
      {"empty", "", false},
      {"blank lines", "\n\n  \n", false},
      {"invalid UTF-8", "{\n\"info\": {\"title\": \"\xff\xfe\"}}\n", false},
      {"escapes and structure inside strings",
       R"({"info":{"title":"a\"b,{}[]: \\","x":"\\\"\u0022,"},"paths":{"/a,b":{"get":{"summary":"x\\\\","tags":["[,]","\"{"]}}}})",
       true},
      {"line separator in a string", "{\n\"info\": {\"title\": \"a\xe2\x80\xa8z\"},\n\"paths\": {}\n}\n", true},
  };
}

TEST(StreamedReading, HandMadeDocumentsReadAsTheWholeBytesAre) {
  testsupport::LogCapture logs;  // renamed duplicates are logged by both readings
  for (const Case& c : handMade()) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      for (std::size_t maxChunk : {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{4096}}) {
        const std::size_t size = c.bytes.size();
        for (std::size_t announced : {size, std::size_t{0}, size / 2, size + 100}) {
          SCOPED_TRACE(std::string(c.name) + ": seed " + std::to_string(seed) + ", chunks up to " +
                       std::to_string(maxChunk) + " bytes, announced " + std::to_string(announced));
          const Outcome got = streamed(c.bytes, announced, seed, maxChunk);
          expectSameAsParse(c.bytes, got);
          // Only a right or generous announcement gives room the reading can use.
          EXPECT_EQ(got.readAsArrived, c.readAsArrived && announced >= size);
        }
      }
    }
  }
}

TEST(StreamedReading, FixtureDocumentsReadAsTheWholeBytesAre) {
  const auto docs = testsupport::fixtureDocuments({".json", ".yaml", ".yml"});
  if (docs.empty()) GTEST_SKIP() << "fixture documents not installed (run `make fixtures`)";
  std::uint32_t seed = 20261216;
  std::size_t readAsArrived = 0;
  for (const fs::path& p : docs) {
    const std::string bytes = testsupport::readFile(p);
    ++seed;
    // Small documents in small chunks too; large ones in chunks of the size a
    // transfer hands over.
    std::vector<std::size_t> chunkings{std::size_t{1} << 16};
    if (bytes.size() < (std::size_t{1} << 20)) chunkings.push_back(64);
    for (std::size_t maxChunk : chunkings) {
      SCOPED_TRACE(p.string() + ": seed " + std::to_string(seed) + ", chunks up to " + std::to_string(maxChunk) +
                   " bytes");
      const Outcome got = streamed(bytes, bytes.size(), seed, maxChunk);
      expectSameAsParse(bytes, got);
      if (got.readAsArrived && maxChunk > 64) ++readAsArrived;
    }
  }
  // Most fixture documents are strict JSON the builder takes as they arrive.
  EXPECT_GT(readAsArrived, docs.size() / 3);
}

// The boundaries of bytes cut into chunks anywhere, against the plain definition
// followed byte by byte: strings through their escapes (runs of backslashes of either
// parity, quotes escaped or not, at and across every cut), and outside them the last
// structural character or white space.
TEST(StreamedReading, TokenBoundariesAsDefined) {
  auto reference = [](std::string_view bytes, bool& inString, bool& escaped) {
    std::size_t safe = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (std::string_view(",:{}[] \t\n\r").find(c) != std::string_view::npos) {
        safe = i + 1;
      }
    }
    return safe;
  };
  std::mt19937 rng(20261218);
  const std::string_view outside[] = {",", ":", "{", "}", "[", "]", " ", "\t", "\n", "\r", "1", "true", "-0.5",
                                      "\x80", std::string_view("\0", 1), "\x7b", "\x7d"};
  // Whole escapes only, so that runs of backslashes of either length form between them.
  const std::string_view inside[] = {"a", "\\\\", "\\\"", "\\n", ",", "{", "]", " ", "\n",
                                     "\xC3\xA9", std::string_view("\0", 1), "\\u00e9"};
  for (int round = 0; round < 300; ++round) {
    // Text whose backslashes all stand in strings, as in strict JSON.
    std::string text;
    const std::size_t length = rng() % 3000;
    while (text.size() < length) {
      if (rng() % 3 == 0) {
        text += '"';
        for (std::size_t k = rng() % 90; k > 0; --k) text += inside[rng() % std::size(inside)];
        text += '"';
      } else {
        for (std::size_t k = rng() % 70; k > 0; --k) text += outside[rng() % std::size(outside)];
      }
    }
    if (rng() % 2 == 0) text += "\"open \\";  // ends inside a string, after a backslash
    TokenBoundaries got;
    bool inString = false, escaped = false;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t kSizes[] = {1, 2, 63, 64, 65, 127, 128, 200, 1000};
      const std::size_t size = std::min(text.size() - at, kSizes[rng() % std::size(kSizes)]);
      const std::string_view chunk = std::string_view(text).substr(at, size);
      SCOPED_TRACE("round " + std::to_string(round) + ", chunk at " + std::to_string(at) + " of " +
                   std::to_string(size));
      ASSERT_EQ(got.next(chunk), reference(chunk, inString, escaped));
      at += size;
    }
  }
}

TEST(StreamedReading, FailedTransferLeavesTheReadingWithoutWaiting) {
  // The reading waits for bytes mid-document; the transfer then fails.
  const std::string head = "{\n\"openapi\": \"3.0.0\",\n\"paths\": {\n";
  StreamedReading reading;
  std::thread transfer([&] {
    reading.start(head.size() * 10);
    reading.chunk(head);
    reading.finish(false);
  });
  reading.read();
  EXPECT_FALSE(reading.waitForEnd());
  transfer.join();
  EXPECT_FALSE(reading.readAsArrived());
}

}  // namespace
}  // namespace specloader
