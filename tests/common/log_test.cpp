#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace common {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogWriter([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { setLogWriter({}); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(LogTest, LineFormat) {
  logLine("hello world");
  logLine("already ended\n");
  logLine("");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello world\n$)");
  EXPECT_TRUE(std::regex_match(got[0], line)) << got[0];
  EXPECT_EQ(got[1].substr(20), "already ended\n");
  EXPECT_EQ(got[2].size(), 21u);
  EXPECT_EQ(got[2].back(), '\n');
}

TEST_F(LogTest, UsesLocalTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-05:30", 1);  // five and a half hours east of UTC
  tzset();
  const std::time_t before = std::time(nullptr);
  logLine("tz");
  const std::time_t after = std::time(nullptr);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  auto expected = [](std::time_t t) {
    t += 5 * 3600 + 30 * 60;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S tz\n", &tm);
    return std::string(buf);
  };
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::AnyOf(expected(before), expected(after)));
}

TEST(Log, ConcurrentLinesDoNotInterleaveOnStandardError) {
  char path[] = "/tmp/korvaxis-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int savedErr = dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);

  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine("t" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  close(fd);

  std::ifstream in(path);
  std::string line;
  std::map<int, int> counts;
  int total = 0;
  while (std::getline(in, line)) {
    ++total;
    ASSERT_TRUE(std::regex_search(line, kStamp)) << line.substr(0, 40);
    const std::string rest = line.substr(20);
    ASSERT_EQ(rest.size(), 3003u);
    const int t = rest[1] - '0';
    ASSERT_EQ(rest.substr(3), std::string(3000, static_cast<char>('a' + t)));
    ++counts[t];
  }
  std::remove(path);
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines);
}

TEST(LogDeathTest, FatalWritesOneLineAndExitsWithOne) {
  EXPECT_EXIT(fatal("config: boom"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config: boom
$)");
}

}  // namespace
}  // namespace common
