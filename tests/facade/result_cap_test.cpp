// The cap on an operation's result text.
#include <gtest/gtest.h>

#include "facade/facade.h"

namespace {

std::string cut(std::size_t kept, std::size_t total) {
  return "\n\n[Result cut to " + std::to_string(kept) + " of " + std::to_string(total) +
         " bytes. Ask for less with the operation's paging or filter arguments.]";
}

TEST(ResultCap, CutsAtACharacterBoundary) {
  const std::string e = "\u00e9";     // 2 bytes
  const std::string euro = "\u20ac";  // 3 bytes
  const std::string emoji = "\U0001F600";  // 4 bytes
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 0, "abcdef"},  // no cap
      {"abcdef", 6, "abcdef"},  // fits exactly
      {"abcdef", 4, "abcd" + cut(4, 6)},
      {"ab" + e + "cd", 3, "ab" + cut(2, 6)},  // inside the 2-byte character
      {"ab" + e + "cd", 4, "ab" + e + cut(4, 6)},
      {"a" + euro + "b", 2, "a" + cut(1, 5)},
      {"a" + euro + "b", 3, "a" + cut(1, 5)},
      {"a" + emoji + "b", 4, "a" + cut(1, 6)},
      {"a" + emoji + "b", 5, "a" + emoji + cut(5, 6)},
      {emoji + "b", 1, cut(0, 5)},
      // Bytes that are no character are cut where the cap falls, after at most three steps back.
      {"a\x80\x80\x80\x80\x80z", 5, "a\x80" + cut(2, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    std::string t = c.text;
    facade::capResultText(t, c.max);
    EXPECT_EQ(t, c.want);
  }
}

}  // namespace
