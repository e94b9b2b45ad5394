#include "common/large_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace common {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Growing a string that already holds megabytes takes the room asked for, rounded to
// whole 2 MiB stretches, and keeps its bytes: not the double that std::string::reserve
// would take from its capacity.
TEST(ReserveLarge, GrowsByTheRoomAskedForAndKeepsTheBytes) {
  struct Case {
    std::size_t have, more;
  } cases[] = {
      {10 * kMiB, 4 * kMiB - 100},  // the double would be 20 MiB
      {12 * kMiB + 1, kMiB},
      {0, 5 * kMiB},
      {100, 100},  // small: the string's own growth
  };
  for (const auto& c : cases) {
    std::string s(c.have, 'x');
    if (c.have > 0) s.back() = 'y';
    reserveLarge(s, c.more);
    const std::size_t want = c.have + c.more;
    EXPECT_GE(s.capacity(), want) << c.have << " + " << c.more;
    if (want >= 2 * kMiB) {
      EXPECT_LE(s.capacity(), (want + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB)) << c.have << " + " << c.more;
    }
    ASSERT_EQ(s.size(), c.have);
    if (c.have > 0) {
      EXPECT_EQ(s.front(), 'x');
      EXPECT_EQ(s.back(), 'y');
    }
  }
}

}  // namespace
}  // namespace common
