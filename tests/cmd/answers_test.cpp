// Answers that are not plain UTF-8 text, through the built binary against a scripted
// upstream: pictures and sounds as content items, other files embedded or saved to
// KORVAXIS_FILES_DIR, text in other character sets brought to UTF-8, and every
// content item checked against the protocol version the session negotiated.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "common/json.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using testsupport::resultIsError;
using testsupport::resultText;

// The bytes of a 1x1 PNG.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0"
    "\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);
// The data expected in the image item for kPNG. It is written out as a literal so that the check
// does not lean on an encoder or on unbase64.
constexpr const char* kPNGBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
// The length is given because the bytes hold zeros, at the first of which a string built from the
// bare pointer would end.
const std::string kMP3("ID3\x03\0\0\0\0\0\0\xff\xfb\x90\x64", 14);
const std::string kPDF("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n%%EOF\n");

// Lower-case hex, high half of each byte first. The tests compare all 64 digits with the answer's
// text and the first 8 with generated file names.
std::string sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char b : d) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Standard Base64 decoded; throws on anything else, padding included.
std::string unbase64(const std::string& s) {
  // A length that is a multiple of four keeps s[i + k] inside the string for every group. The
  // empty string passes and decodes to nothing.
  if (s.size() % 4 != 0) throw std::runtime_error("base64 length");
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only in the last two places of the last group. It still shifts v by six
      // bits, so that the group always fills 24 bits and the bytes below sit at fixed places.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const std::size_t at = kAlphabet.find(c);
      // The pad test refuses a character after padding, as in AB=C. An equals sign anywhere else
      // is not in the alphabet and fails the first test.
      if (at == std::string::npos || pad > 0) throw std::runtime_error("base64 character");
      v = v << 6 | static_cast<unsigned>(at);
    }
    out += static_cast<char>(v >> 16);
    // Each padding character takes one byte away. For QQ== the two values of 16 make v 4259840,
    // whose top byte is 65, the letter A, and the two lower bytes are left out.
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Checks every content item of a tools/call result against the protocol version's
// content types: text, image and embedded resources in all; audio from 2025-03-26.
void expectValidContent(const Json& result, const std::string& version) {
  // An ASSERT here leaves only this function, not the test that called it. Tests therefore assert
  // the number of items themselves before they index into the content.
  ASSERT_TRUE(result.is_object());
  ASSERT_TRUE(result.contains("content") && result["content"].is_array() && !result["content"].empty());
  // The first item is text whatever follows it, which is what resultText comparisons in the tests
  // build on.
  EXPECT_EQ(result["content"][0].value("type", ""), "text");
  for (const Json& item : result["content"]) {
    const std::string type = item.value("type", "");
    SCOPED_TRACE(type);
    if (type == "text") {
      EXPECT_TRUE(item["text"].is_string());
      // Exactly type and text: a further field in the item fails the check.
      EXPECT_EQ(item.size(), 2u);
    } else if (type == "image" || type == "audio") {
      if (type == "audio") {
        EXPECT_NE(version, "2024-11-05") << "no audio items before 2025-03-26";
      }
      ASSERT_TRUE(item["data"].is_string() && item["mimeType"].is_string());
      // rfind with position 0 tests for a prefix, so an image item must carry an image/ type and
      // an audio item an audio/ type.
      EXPECT_EQ(item["mimeType"].get<std::string>().rfind(type + "/", 0), 0u);
      EXPECT_NO_THROW(unbase64(item["data"].get<std::string>()));
      EXPECT_EQ(item.size(), 3u);
    } else if (type == "resource") {
      const Json& r = item["resource"];
      ASSERT_TRUE(r.is_object());
      ASSERT_TRUE(r["uri"].is_string() && r["blob"].is_string() && r["mimeType"].is_string());
      EXPECT_EQ(r["uri"].get<std::string>().rfind("korvaxis-mcp://answers/", 0), 0u);
      EXPECT_NO_THROW(unbase64(r["blob"].get<std::string>()));
      EXPECT_EQ(item.size(), 2u);
    } else {
      // An item without a type lands here as well, since its type reads as the empty string.
      ADD_FAILURE() << "content type " << type << " under " << version;
    }
  }
}

// One scripted HTTP answer. Type and disposition go into the header lines as they stand, so the
// table can hold odd quoting and raw control bytes.
struct Answer {
  std::string type;  // Content-Type; empty: none sent
  std::string body;
  std::string disposition = {};
  int status = 200;
};

// Every operation is GET /<name> and answers as the table says.
std::map<std::string, Answer> answers() {
  // The key is the path, the operationId and, when the answer names no file, the start of the
  // generated file name. Tests build the table again to compare received bytes with those sent.
  std::map<std::string, Answer> a;
  a["png"] = {"image/png", kPNG};
  a["mp3"] = {"audio/mpeg", kMP3};
  a["pdf"] = {"application/pdf", kPDF};
  // 1048577 bytes, one more than the 1 MiB up to which a file is embedded.
  a["big"] = {"application/octet-stream", std::string((1 << 20) + 1, '\x01')};
  // The same type as png but over 5 MiB, so the tests expect it to be handled as a file and not as
  // an image item.
  a["bigPng"] = {"image/png", kPNG + std::string(5 << 20, '\0')};
  a["bigMp3"] = {"audio/mpeg", kMP3 + std::string(5 << 20, '\0')};
  a["latin1"] = {"text/plain; charset=ISO-8859-1", "caf\xe9 cr\xe8me"};
  a["sjis"] = {"text/plain; charset=\"Shift_JIS\"", "\x93\xfa\x96{\x8c\xea"};
  a["sjisJson"] = {"application/json;charset=shift_jis", "{\"name\":\"\x93\xfa\x96{\"}"};
  // The literal is split because a hex escape takes in every hex digit after it, and c and d would
  // be read as part of \xfe.
  a["badUtf8"] = {"text/plain", "ab\xff\xfe" "cd"};
  // The text ends on the first byte of a two-byte character, so it cannot be decoded in the
  // character set it declares.
  a["badSjis"] = {"text/plain; charset=Shift_JIS", "ab\x93"};
  a["plain"] = {"text/plain; charset=utf-8", "caf\xc3\xa9"};
  a["untyped"] = {"", "just text \xe2\x9c\x93"};
  a["untypedBytes"] = {"", std::string("\x00\xff\x10", 3)};
  a["octets"] = {"application/octet-stream", std::string("\x00\x01\x02", 3)};
  a["failPng"] = {"image/png", kPNG, {}, 500};
  a["failLatin1"] = {"text/plain; charset=ISO-8859-1", "d\xe9j\xe0 vu", {}, 409};
  a["dotdot"] = {"application/pdf", kPDF, "attachment; filename=\"../../etc/passwd\""};
  a["hidden"] = {"application/pdf", kPDF, "attachment; filename=\"..hidden.pdf\""};
  // After C++ unescaping the header holds doubled backslashes, which quoted-string rules reduce to
  // dir\sub\win.pdf. Only the last part is expected as the name.
  a["backslashes"] = {"application/pdf", kPDF, "attachment; filename=\"dir\\\\sub\\\\win.pdf\""};
  // Both forms of the name are sent, and the extended one must win. Its encoded line feed, %0A,
  // must be gone from the resulting name.
  a["extended"] = {"application/pdf", kPDF,
                   "attachment; filename=\"fallback.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%0A.pdf"};
  a["controls"] = {"application/zip", "PK\x03\x04", "inline; filename=\"a\tb\x7f" "c.zip\""};
  // 200 letters, a two-byte character and the extension are more than the 128 bytes a saved name
  // is expected to have. The expected name keeps .pdf and 124 letters.
  a["long"] = {"application/pdf", kPDF, "attachment; filename=\"" + std::string(200, 'x') + "\xc3\xa9.pdf\""};
  a["report"] = {"application/pdf", kPDF, "attachment; filename=report.pdf"};
  return a;
}

// Describes each table entry as a GET without parameters. Only a 200 response is declared, also
// for the entries that answer with 409 or 500.
std::string document(const std::map<std::string, Answer>& a) {
  Json paths = Json::object();
  for (const auto& [name, answer] : a) {
    paths["/" + name]["get"] = {{"operationId", name}, {"responses", {{"200", {{"description", "ok"}}}}}};
  }
  return Json{{"openapi", "3.0.3"}, {"info", {{"title", "t"}, {"version", "1"}}}, {"paths", paths}}.dump();
}

// Runs the binary against a server that plays the answers() table. SetUp starts only the server; a
// test then calls start() with a protocol version and environment, and call() for each operation.
// start() must come first, since it creates the client and records the version that call() checks
// items against.
class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::map<std::string, Answer> table = answers();
    const std::string doc = document(table);
    // The table and the document are captured by copy, because the handler runs after SetUp has
    // returned and its locals are gone.
    server = std::make_unique<testsupport::RawServer>([table, doc](const std::string& request) {
      // Takes the path without its slash from the request line: in GET /png HTTP/1.1 the first
      // space is at 3, start is 5, the next space is at 8, and the name is png.
      const std::size_t start = request.find(' ') + 2;
      const std::string name = request.substr(start, request.find(' ', start) - start);
      Answer a = {"application/json", doc};
      // at() throws for a path outside the table, so a name must be added to answers() before an
      // operation can use it.
      if (name != "openapi.json") a = table.at(name);
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Failed") + "\r\n";
      // An empty type sends no header at all, which is the case untyped and untypedBytes are there
      // for.
      if (!a.type.empty()) head += "Content-Type: " + a.type + "\r\n";
      if (!a.disposition.empty()) head += "Content-Disposition: " + a.disposition + "\r\n";
      head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
      return testsupport::RawServer::Reply{head + a.body};
    });
  }
  void TearDown() override {
    // p is null when a test ends before it has started a process.
    if (p) testsupport::endServer(*p, HasFailure());
  }

  void start(const std::string& version, const std::map<std::string, std::string>& env = {}) {
    // A test may start several sessions, as the loop over versions does. The earlier process is
    // ended before its pointer is replaced.
    if (p) testsupport::endServer(*p, HasFailure());
    p = testsupport::startServer(server->url(), env);
    c = std::make_unique<testsupport::Client>(*p);
    ASSERT_TRUE(c->initialize(version));
    // Set only once initialize has succeeded, as the ASSERT above returns early.
    this->version = version;
  }

  // Calls the operation; the result's every item is checked against the version.
  Json call(const std::string& op) {
    Json r = c->callRaw(op, "{}");
    SCOPED_TRACE(op);
    expectValidContent(r, version);
    return r;
  }

  // Members are destroyed in reverse order: the client goes before the process it was built on,
  // and the process before the server it talks to.
  std::unique_ptr<testsupport::RawServer> server;
  std::unique_ptr<testsupport::Process> p;
  std::unique_ptr<testsupport::Client> c;
  std::string version;
};

// A file that cannot be opened reads as the empty string, so comparing it with a body that is not
// empty fails without a separate check.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Answers, PicturesSoundsAndFilesBecomeContentItems) {
  for (const std::string v : {"2025-03-26", "2025-06-18", "2024-11-05"}) {
    SCOPED_TRACE(v);
    start(v);
    const bool audio = v != "2024-11-05";

    Json r = call("png");
    EXPECT_FALSE(resultIsError(r));
    EXPECT_EQ(resultText(r), "OK (200 OK): image/png, 70 bytes");
    ASSERT_EQ(r["content"].size(), 2u);
    EXPECT_EQ(r["content"][1], (Json{{"type", "image"}, {"mimeType", "image/png"},
                                     {"data", kPNGBase64}}));

    // A sound is an audio item where the version has one; before, it is a file.
    r = call("mp3");
    ASSERT_EQ(r["content"].size(), 2u);
    if (audio) {
      EXPECT_EQ(resultText(r), "OK (200 OK): audio/mpeg, 14 bytes");
      EXPECT_EQ(r["content"][1]["type"], "audio");
      EXPECT_EQ(r["content"][1]["mimeType"], "audio/mpeg");
      EXPECT_EQ(unbase64(r["content"][1]["data"].get<std::string>()), kMP3);
    } else {
      EXPECT_EQ(resultText(r), "OK (200 OK): audio/mpeg, 14 bytes, SHA-256 " + sha256Hex(kMP3));
      EXPECT_EQ(r["content"][1]["resource"]["mimeType"], "audio/mpeg");
      // The generated name is the operation, a dash, the first 8 digits of the digest and an
      // extension that fits the media type.
      EXPECT_EQ(r["content"][1]["resource"]["uri"], "korvaxis-mcp://answers/mp3-" + sha256Hex(kMP3).substr(0, 8) + ".mp3");
      EXPECT_EQ(unbase64(r["content"][1]["resource"]["blob"].get<std::string>()), kMP3);
    }

    // Any other file up to 1 MiB is embedded, named after the operation and digest.
    r = call("pdf");
    EXPECT_EQ(resultText(r), "OK (200 OK): application/pdf, " + std::to_string(kPDF.size()) + " bytes, SHA-256 " +
                                 sha256Hex(kPDF));
    ASSERT_EQ(r["content"].size(), 2u);
    EXPECT_EQ(r["content"][1]["resource"]["uri"], "korvaxis-mcp://answers/pdf-" + sha256Hex(kPDF).substr(0, 8) + ".pdf");
    EXPECT_EQ(r["content"][1]["resource"]["mimeType"], "application/pdf");
    EXPECT_EQ(unbase64(r["content"][1]["resource"]["blob"].get<std::string>()), kPDF);
    // The name an answer gives is the embedded file's too.
    r = call("extended");
    ASSERT_EQ(r["content"].size(), 2u);
    // In the URI the accented letters stay percent-encoded as UTF-8, while the line feed sent in
    // the header is gone.
    EXPECT_EQ(r["content"][1]["resource"]["uri"], "korvaxis-mcp://answers/r%C3%A9sum%C3%A9.pdf");
  }
}

TEST_F(Answers, LargeFilesWithoutTheDirectoryAreOnlyNamed) {
  start("2025-06-18");
  const std::map<std::string, Answer> table = answers();
  for (const char* op : {"big", "bigPng", "bigMp3"}) {
    SCOPED_TRACE(op);
    const Answer& a = table.at(op);
    Json r = call(op);
    EXPECT_FALSE(resultIsError(r));
    // The text item stands alone, so none of the bytes are in the answer.
    ASSERT_EQ(r["content"].size(), 1u);
    std::string size = std::to_string(a.body.size());
    // Puts in the commas from the right, so earlier positions stay valid: 1048577 becomes 1048,577
    // at 4 and 1,048,577 at 1. Stopping above 0 avoids a leading comma.
    for (int at = static_cast<int>(size.size()) - 3; at > 0; at -= 3) size.insert(static_cast<std::size_t>(at), ",");
    EXPECT_EQ(resultText(r), "OK (200 OK): " + a.type + ", " + size + " bytes, SHA-256 " + sha256Hex(a.body) +
                                 "\n[Not included: files embedded in an answer are limited to 1 MiB. With "
                                 "KORVAXIS_FILES_DIR set, answers like this one are saved there.]");
  }
}

// The result cap counts the text only: the picture after it arrives whole.
TEST_F(Answers, ResultCapCutsTheTextOnly) {
  start("2025-06-18", {{"KORVAXIS_MAX_RESULT_BYTES", "12"}});
  Json r = call("png");
  // The cap falls right after the colon: OK (200 OK): is 12 bytes, and the whole line with
  // image/png, 70 bytes is 32. The note about the cut comes on top of the cap.
  EXPECT_EQ(resultText(r), "OK (200 OK):\n\n[Result cut to 12 of 32 bytes. Ask for less with the operation's paging or "
                           "filter arguments.]");
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(r["content"][1]["data"], kPNGBase64);
  // A native tool's answer goes the same way.
  ASSERT_TRUE(c->call("loadToolset", {{"operations", {"png"}}}));
  auto native = c->call("png", Json::object());
  ASSERT_TRUE(native);
  // This call does not go through the fixture's call(), so the content check has to be made here.
  expectValidContent(*native, version);
  ASSERT_EQ((*native)["content"].size(), 2u);
  EXPECT_EQ((*native)["content"][1]["data"], kPNGBase64);
}

TEST_F(Answers, TextInOtherCharacterSetsBecomesUTF8AndBadTextIsBinary) {
  start("2025-06-18");
  struct Case {
    const char* op;
    std::string text;  // the first item's text
    bool embedded;     // a resource item follows
    bool error = false;
  } cases[] = {
      {"latin1", "caf\xc3\xa9 cr\xc3\xa8me", false},
      {"sjis", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", false},
      {"sjisJson", "{\n  \"name\": \"\xe6\x97\xa5\xe6\x9c\xac\"\n}", false},
      {"plain", "caf\xc3\xa9", false},
      {"untyped", "just text \xe2\x9c\x93", false},
      {"failLatin1", "api error: 409 Failed \xe2\x80\x94 d\xc3\xa9j\xc3\xa0 vu", false, true},
      {"badUtf8", "OK (200 OK): text/plain (not valid UTF-8), 6 bytes, SHA-256 " + sha256Hex("ab\xff\xfe" "cd"), true},
      {"badSjis", "OK (200 OK): text/plain (not valid Shift_JIS), 3 bytes, SHA-256 " + sha256Hex("ab\x93"), true},
      {"untypedBytes", "OK (200 OK): application/octet-stream, 3 bytes, SHA-256 " + sha256Hex(std::string("\0\xff\x10", 3)),
       true},
      {"octets", "OK (200 OK): application/octet-stream, 3 bytes, SHA-256 " + sha256Hex(std::string("\0\1\2", 3)), true},
      // A failure's bytes are named, never passed on.
      {"failPng", "api error: 500 Failed \xe2\x80\x94 image/png, 70 bytes, SHA-256 " + sha256Hex(kPNG), false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.op);
    Json r = call(tc.op);
    EXPECT_EQ(resultIsError(r), tc.error);
    // Every case must start with the expected text, but only successes must equal it, which leaves
    // room for more text after an error.
    EXPECT_EQ(resultText(r).substr(0, tc.text.size()), tc.text);
    if (!tc.error) {
      EXPECT_EQ(resultText(r), tc.text);
    }
    EXPECT_EQ(r["content"].size(), tc.embedded ? 2u : 1u);
  }
  // The text/plain that is not text travels whole.
  Json r = call("badUtf8");
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(r["content"][1]["resource"]["mimeType"], "text/plain");
  EXPECT_EQ(unbase64(r["content"][1]["resource"]["blob"].get<std::string>()), "ab\xff\xfe" "cd");
  EXPECT_EQ(r["content"][1]["resource"]["uri"], "korvaxis-mcp://answers/badUtf8-" + sha256Hex("ab\xff\xfe" "cd").substr(0, 8) + ".txt");
}

TEST_F(Answers, FilesAreSavedUnderSafeNamesAndNeverReplaced) {
  testsupport::TempDir dir("answers");
  ASSERT_FALSE(dir.path().empty());
  testsupport::TempDir outside("outside");
  outside.write("target", "keep me");
  dir.write("report.pdf", "already here");
  // A link in the directory is a name taken, never a way out of it.
  ASSERT_EQ(::symlink((outside.path() + "/target").c_str(), (dir.path() + "/report-2.pdf").c_str()), 0);
  // Started after the directory is filled, so that report.pdf and the link report-2.pdf are there
  // before the first save.
  start("2025-06-18", {{"KORVAXIS_FILES_DIR", dir.path()}});

  // The cases run in order against one directory, and the order matters for report: two names are
  // taken beforehand, so the first save becomes report-3.pdf and the second report-4.pdf.
  struct Case {
    const char* op;
    std::string saved;  // the name inside the directory
  } cases[] = {
      {"report", "report-3.pdf"},
      {"report", "report-4.pdf"},
      {"dotdot", "passwd"},
      {"hidden", "hidden.pdf"},
      {"backslashes", "win.pdf"},
      {"extended", "r\xc3\xa9sum\xc3\xa9.pdf"},
      {"controls", "abc.zip"},
      {"long", std::string(128 - 4, 'x') + ".pdf"},
      {"pdf", "pdf-" + sha256Hex(kPDF).substr(0, 8) + ".pdf"},
      {"untypedBytes", "untypedBytes-" + sha256Hex(std::string("\0\xff\x10", 3)).substr(0, 8) + ".bin"},
      {"big", "big-" + sha256Hex(answers().at("big").body).substr(0, 8) + ".bin"},
      {"bigPng", "bigPng-" + sha256Hex(answers().at("bigPng").body).substr(0, 8) + ".png"},
  };
  const std::map<std::string, Answer> table = answers();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.op);
    Json r = call(tc.op);
    EXPECT_FALSE(resultIsError(r));
    // A saved file is not embedded as well, however small it is.
    ASSERT_EQ(r["content"].size(), 1u);
    const std::string text = resultText(r);
    const std::string path = dir.path() + "/" + tc.saved;
    // The first line of the text describes the answer; what follows the first line feed must be
    // the saved path and nothing more.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "Saved to " + path);
    EXPECT_EQ(slurp(path), table.at(tc.op).body);
  }
  // Had the save followed the link or replaced a taken name, one of these two texts would have
  // changed.
  EXPECT_EQ(slurp(outside.path() + "/target"), "keep me");
  EXPECT_EQ(slurp(dir.path() + "/report.pdf"), "already here");
  // Pictures still go as pictures; nothing else was written.
  Json r = call("png");
  EXPECT_EQ(r["content"][1]["type"], "image");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_symlink() ? 0 : 1;
  // One file for each case plus the report.pdf written beforehand. The link is not counted, and a
  // leftover temporary file would make the sum too high.
  EXPECT_EQ(files, std::size(cases) + 1);

  // A directory gone (a file in its place): the answer says why and embeds the bytes
  // instead.
  const std::string moved = dir.path() + ".moved";
  // The directory is moved away while the server runs, so the failure arises at the save and not
  // at start-up.
  std::filesystem::rename(dir.path(), moved);
  { std::ofstream(dir.path()) << "not a directory"; }
  r = call("octets");
  // Undone before the checks, so that an ASSERT that returns early still leaves the directory in
  // its place.
  std::filesystem::remove(dir.path());
  std::filesystem::rename(moved, dir.path());
  const std::string octets("\0\1\2", 3);
  EXPECT_EQ(resultText(r), "OK (200 OK): application/octet-stream, 3 bytes, SHA-256 " + sha256Hex(octets) +
                               "\n[Not saved: cannot open \"" + dir.path() + "\": Not a directory.]");
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(unbase64(r["content"][1]["resource"]["blob"].get<std::string>()), octets);
}

}  // namespace
