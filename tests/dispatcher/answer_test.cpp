// What an answer's bytes are taken for (character sets) and the names a
// binary answer is saved under; saving itself against a real directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dispatcher/answer.h"
#include "support/temp_dir.h"

namespace dispatcher {
namespace {

// The Content-Type goes through parseMediaType first, then readAnswer weighs it against the bytes.
// An empty type is judged by content alone: "plain" is text, a NUL followed by 0xff is binary. A
// declared application/octet-stream is binary even when the body would pass as UTF-8, and a
// declared character set whose bytes do not decode is binary too.
TEST(ReadAnswer, UTF8AsItStandsOtherCharsetsConvertedTheRestBinary) {
  struct Case {
    std::string type, body;
    AnswerBytes want;
    // Filled in only for kConverted rows; the default lets the other rows leave it out.
    std::string converted = {};
  } cases[] = {
      {"text/plain", "caf\xc3\xa9", AnswerBytes::kText},
      {"", "plain", AnswerBytes::kText},
      {"text/plain; charset=us-ascii", "caf\xc3\xa9", AnswerBytes::kText},  // called ASCII, written in UTF-8
      {"text/plain; charset=windows-1252", "\x93quoted\x94 \x80", AnswerBytes::kConverted,
       "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac"},
      {"text/plain; charset=ISO-8859-1", "\xe9", AnswerBytes::kConverted, "\xc3\xa9"},
      {"application/json; charset=UTF-16LE", std::string("{\0}\0", 4), AnswerBytes::kConverted, "{}"},
      {"text/plain; charset=Shift_JIS", "\x82\xa0", AnswerBytes::kConverted, "\xe3\x81\x82"},
      {"text/plain; charset=Shift_JIS", "\x82", AnswerBytes::kBinary},       // cut short
      {"text/plain; charset=EUC-JP", "\xa1", AnswerBytes::kBinary},          // cut short
      {"text/plain; charset=no-such-set", "plain", AnswerBytes::kText},      // unknown: UTF-8 or nothing
      {"text/plain; charset=no-such-set", "\xe9", AnswerBytes::kBinary},
      {"text/plain", "\xc3(", AnswerBytes::kBinary},
      {"application/json", "\"\xed\xa0\x80\"", AnswerBytes::kBinary},  // an encoded surrogate
      {"", std::string("\0\xff", 2), AnswerBytes::kBinary},
      {"application/octet-stream", "valid text", AnswerBytes::kBinary},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so text converted for one row cannot satisfy the next.
    std::string converted;
    EXPECT_EQ(readAnswer(common::parseMediaType(c.type), c.body, converted), c.want) << c.type << " " << c.body;
    // The output string is compared only after a conversion; for text and binary answers the test
    // leaves its content open.
    if (c.want == AnswerBytes::kConverted) {
      EXPECT_EQ(converted, c.converted) << c.type;
    }
  }
}

TEST(SafeFileName, LastSegmentNoControlsNoLeadingDotsAtMost128Bytes) {
  // 200 letters exceed the 128-byte limit by themselves. With ".pdf" behind them the stem is cut
  // to 124 letters, and 124 + 4 makes exactly 128. After 123 letters a two-byte character would
  // fill bytes 124 and 125; cutting at 124 would split it, so it goes whole and the name ends up
  // 127 bytes long.
  const std::string x200(200, 'x');
  struct Case {
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x7fc"
    // would be read as one escape, not as DEL and the letter c.
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\temp\\a.txt", "a.txt"},
      {".bashrc", "bashrc"},
      {" .. .hidden ", "hidden"},
      {"a\tb\x7f" "c\xc2\x85" "d.zip", "abcd.zip"},  // C0, DEL and C1 controls
      {"dir/", ""},
      {"..", ""},
      {"\xff.pdf", ""},  // not UTF-8
      {x200 + ".pdf", std::string(124, 'x') + ".pdf"},
      {std::string(127, 'x') + "\xc3\xa9" ".pdf", std::string(124, 'x') + ".pdf"},
      {std::string(123, 'x') + "\xc3\xa9" ".pdf", std::string(123, 'x') + ".pdf"},  // never half a character
      {"a." + x200, "a." + std::string(126, 'x')},  // a long extension is cut as a name is
  };
  for (const auto& c : cases) {
    const std::string got = safeFileName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // Checked apart from the expected name, so a row whose own expectation broke the limit would
    // fail as well.
    EXPECT_LE(got.size(), kMaxFileName);
  }
}

// The extended value is percent-decoded and converted from the character set it declares. If that
// fails, as for %FF in UTF-8, the plain name is used instead. The result is reduced as in
// safeFileName, after decoding: "..%2F..%2Fetc%2Fpasswd" turns into a path first and then into
// "passwd". A semicolon inside quotes belongs to the name.
TEST(DispositionName, ExtendedNameFirstThenThePlainOne) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"attachment; filename=\"plain.pdf\"", "plain.pdf"},
      {"attachment; filename=plain.pdf", "plain.pdf"},
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf; filename=\"resume.pdf\"", "r\xc3\xa9sum\xc3\xa9.pdf"},
      {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "caf\xc3\xa9.txt"},
      {"attachment; filename*=UTF-8''%FF.pdf; filename=\"fallback.pdf\"", "fallback.pdf"},
      {"attachment; filename=\"a\\\"b.txt\"", "a\"b.txt"},
      {"attachment; filename=\"../../x;y.txt\"", "x;y.txt"},
      {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"inline", ""},
      {"", ""},
  };
  // An empty result means the header gave no name, so a caller has to be ready for one.
  for (const auto& c : cases) EXPECT_EQ(dispositionName(c.in), c.want) << c.in;
}

TEST(ExtensionFor, KnownTypesAndBinForTheRest) {
  EXPECT_EQ(extensionFor("image/jpeg"), "jpg");
  EXPECT_EQ(extensionFor("application/pdf"), "pdf");
  EXPECT_EQ(extensionFor("audio/mpeg"), "mp3");
  EXPECT_EQ(extensionFor("application/x-unknown"), "bin");
  // Commas are counted from the right in groups of three, so 999 stays as it is and 1000 is the
  // first number to get one.
  EXPECT_EQ(groupedDigits(0), "0");
  EXPECT_EQ(groupedDigits(999), "999");
  EXPECT_EQ(groupedDigits(1000), "1,000");
  EXPECT_EQ(groupedDigits(12345678), "12,345,678");
}

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
// which then differs from the non-empty contents expected below.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The steps share one directory and build on each other: each repeated name relies on the file an
// earlier call left there, so their order matters.
TEST(SaveAnswer, NumbersTakenNamesAndFailsWithoutWriting) {
  testsupport::TempDir dir("save");
  // With an empty path the names below would land in the root directory, so the test stops here.
  ASSERT_FALSE(dir.path().empty());
  auto first = saveAnswer(dir.path(), "a.txt", "one");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value(), dir.path() + "/a.txt");
  // The number goes before the extension, and counting starts at 2; a name without an extension
  // gets it at the end, as "a-2" below.
  auto second = saveAnswer(dir.path(), "a.txt", "two");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), dir.path() + "/a-2.txt");
  auto bare = saveAnswer(dir.path(), "a", "three");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value(), dir.path() + "/a");
  auto bare2 = saveAnswer(dir.path(), "a", "four");
  ASSERT_TRUE(bare2.ok());
  EXPECT_EQ(bare2.value(), dir.path() + "/a-2");
  // Read back only after the later saves, to show that a taken name was left with its first
  // contents.
  EXPECT_EQ(slurp(dir.path() + "/a.txt"), "one");
  EXPECT_EQ(slurp(dir.path() + "/a-2.txt"), "two");
  // A dangling link is a name taken: nothing is created where it points.
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/b.txt").c_str()), 0);
  auto linked = saveAnswer(dir.path(), "b.txt", "five");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked.value(), dir.path() + "/b-2.txt");
  // lstat does not follow links, so a failure here means that nothing exists at the link's target.
  struct stat st {};
  EXPECT_NE(::lstat((dir.path() + "/elsewhere").c_str(), &st), 0);
  // A directory that cannot be written to names the file it could not create.
  if (::geteuid() != 0) {
    // Root passes over permission bits, hence the check of the user above. Mode 0500 still allows
    // listing and entering the directory but not creating files; 0700 is put back afterwards so
    // that its entries can be removed again.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    auto denied = saveAnswer(dir.path(), "c.txt", "six");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message(), "cannot create \"c.txt\": Permission denied");
    ::chmod(dir.path().c_str(), 0700);
  }
  // A missing directory is a failure; it is not created on the way.
  EXPECT_FALSE(saveAnswer(dir.path() + "/missing", "d.txt", "seven").ok());
}

}  // namespace
}  // namespace dispatcher
