/*
 * Checks the shape of a log line, its escaping, its clock, its behaviour under threads and the way
 * fatal ends the process. Tests built on LogTest capture lines in memory through setLogWriter,
 * while the others go through the real standard error, redirected to a temporary file or to a full
 * pipe in a forked child. The date, time and trailing space take 20 bytes, which is why message
 * text is read from offset 20.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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

// Installs a writer that stores lines in the fixture. The writer captures this, so TearDown must
// remove it before the fixture is destroyed, or a later log call would reach a dead object.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogWriter([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { setLogWriter({}); }

  // Returns a copy taken under the lock, so callers can inspect it while the writer may still
  // append.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string lineOf(const std::string& s) { return s + "\n"; }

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
  // An empty message still makes a line: 20 bytes of stamp plus the line feed.
  EXPECT_EQ(got[2].size(), 21u);
  EXPECT_EQ(got[2].back(), '\n');
}

// One trailing line feed counts as the end of the line and is not escaped, so a message ending in
// two shows one as \n. UTF-8 for U+0080 to U+009F is escaped as a code point, while U+00A0 just
// above that range is kept.
TEST_F(LogTest, ControlCharactersAreEscapedSoEachLineStaysOneLine) {
  struct Case {
    std::string message, shown;
  };
  const std::vector<Case> cases = {
      {"decode spec: paths./a\n2024/01/01 00:00:00 forged", "decode spec: paths./a\\n2024/01/01 00:00:00 forged"},
      {"status 500 \x1b[31mred\x1b[0m", "status 500 \\x1b[31mred\\x1b[0m"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "del\x7f", "cr\\rtab\\tnul\\x00del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b end", "c1 \\u0085 \\u009b end"},
      // Printable text stays as it is: backslashes, non-ASCII, U+00A0, invalid UTF-8.
      {"a\\nb \xc3\xa9 \xc2\xa0 \xff \xc2", "a\\nb \xc3\xa9 \xc2\xa0 \xff \xc2"},
      {"two line feeds\n\n", "two line feeds\\n"},
  };
  for (const auto& c : cases) logLine(c.message);
  const auto got = lines();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_GE(got[i].size(), 20u);
    EXPECT_EQ(got[i].substr(20), lineOf(cases[i].shown)) << "case " << i;
    // The first line feed being the last byte proves there is exactly one.
    EXPECT_EQ(got[i].find('\n'), got[i].size() - 1) << "case " << i;
  }
}

TEST_F(LogTest, UsesLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-05:30", 1);  // five and a half hours east of UTC
  tzset();
  // The second may tick over during the call, so the times on both sides of it are accepted.
  const std::time_t before = std::time(nullptr);
  logLine("tz");
  const std::time_t after = std::time(nullptr);
  // The zone is put back before any assertion, so a failure cannot leave it set for later tests.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  auto expected = [](std::time_t t) {
    // Shifts by 19800 seconds and formats as UTC, so the expected text does not depend on TZ.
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
    // The prefix such as "t0 " is 3 bytes and the payload 3000. A single digit is enough for the
    // thread number as long as kThreads stays at 10 or below.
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

// Runs body in a child whose standard error is a pipe that nobody drains and that is
// already full; the child's exit status, or -1 when it is still running after 10 s.
int exitStatusWithFullStderr(void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    int p[2];
    // Non-blocking mode lets the fill loops stop with an error once the pipe is full. The read end
    // stays open in the child, so later writes block instead of raising SIGPIPE.
    if (pipe2(p, O_NONBLOCK) != 0) _exit(100);
    const std::string chunk(4096, 'x');
    while (write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    // Single bytes use up any room too small for a whole chunk.
    while (write(p[1], "x", 1) > 0) {
    }
    fcntl(p[1], F_SETFL, 0);  // blocking again, as standard error usually is
    dup2(p[1], STDERR_FILENO);
    body();
    // Reached only if body returns. 100 and 101 keep setup failure and a returning body distinct
    // from the expected status 1.
    _exit(101);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie remains.
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Log, FatalEndsTheProcessWhenStandardErrorDoesNotDrain) {
  EXPECT_EQ(exitStatusWithFullStderr([] { fatal("serve: context canceled"); }), 1);
  // Another thread is stuck writing a line and holds the log.
  EXPECT_EQ(exitStatusWithFullStderr([] {
              std::thread([] { logLine("stuck"); }).detach();
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              fatal("serve: context canceled");
            }),
            1);
}

}  // namespace
}  // namespace common
