// Drives a child process (the built binary) over pipes: lines to its standard input,
// lines and JSON-RPC messages from its standard output, text from its standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"

namespace testsupport {

using namespace std::chrono_literals;

// Which of a child's output pipes are read as it writes. A pipe left unread fills
// up, after which the child's writes to it block, until Process::startReading.
struct ProcessPipes {
  bool readStdout = true;
  bool readStderr = true;
};

class Process {
 public:
  using Pipes = ProcessPipes;

  // Starts path with args. env entries are set (an empty value sets the empty text);
  // KORVAXIS_API_URL is removed from the inherited environment unless env names it.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, Pipes pipes = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Writes raw bytes to the child's standard input; false when the pipe is closed.
  bool send(std::string_view data);
  bool sendLine(std::string_view line) { return send(std::string(line) + "\n"); }
  void closeStdin();
  // Closes the read end of standard output: the child's writes to it fail with EPIPE
  // and poll shows it the reader gone. False when standard output is being read (the
  // reading thread would hold the pipe open); start with Pipes::readStdout false.
  bool closeStdout();

  // The next complete standard-output line (without its line feed).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // Every standard-output byte seen so far, complete lines or not.
  std::string stdoutText();
  std::string stderrText();
  // Waits until standard error contains needle.
  bool waitStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s);

  // Starts reading the pipes that Pipes left unread.
  void startReading();
  // Fills the unread standard-error pipe to the last byte, so that the child's next
  // write to it blocks; false when standard error is being read.
  bool fillStderr();

  void signal(int sig);
  // Waits until both output pipes have reached their end (the child and anything it
  // started have closed them), so that stdoutText and stderrText hold every byte.
  void drainOutput();
  // Exit status, or 128+signal when killed by a signal; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);

 private:
  void pump(int fd, std::string* buf);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int errFill_ = -1;  // a non-blocking way into the child's standard-error pipe
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_buf_, err_buf_;
  std::size_t out_pos_ = 0;  // start of the first unread line in out_buf_
  bool out_eof_ = false;
  std::optional<int> status_;
  std::thread out_thread_, err_thread_;
};

// An MCP client over a Process: numbered requests, responses matched by id,
// notifications kept aside.
class Client {
 public:
  explicit Client(Process& p) : p_(p) {}

  // Sends a request and waits for the response with its id. Lines that are
  // notifications are kept in notifications(); other responses in others().
  std::optional<common::Json> request(const std::string& method, const common::Json& params = nullptr,
                                      std::chrono::milliseconds timeout = 10s);
  // Sends initialize with the given protocol version (omitted when empty).
  std::optional<common::Json> initialize(const std::string& version = "2025-06-18");
  // tools/call; returns the response's "result" (null when the response is an error).
  std::optional<common::Json> call(const std::string& tool, const common::Json& arguments,
                                   std::chrono::milliseconds timeout = 10s);
  // tools/call of callOperation with the operation's arguments written as raw JSON
  // text (numbers no value type holds, members in the order written); returns the
  // response's "result", or nothing when no response with its id came.
  std::optional<common::Json> callOperationRaw(const std::string& name, const std::string& argsText,
                                               std::chrono::milliseconds timeout = 10s);
  // callOperationRaw for a test: no response is a test failure, and reads as null.
  common::Json callRaw(const std::string& name, const std::string& argsText);
  // Reads messages until one is a notification with this method.
  bool waitNotification(const std::string& method, std::chrono::milliseconds timeout = 10s);
  // Reads any one message.
  std::optional<common::Json> next(std::chrono::milliseconds timeout = 10s);

  std::vector<common::Json>& notifications() { return notes_; }
  std::vector<common::Json>& others() { return others_; }
  long nextId() { return ++id_; }

 private:
  Process& p_;
  long id_ = 0;
  std::vector<common::Json> notes_;
  std::vector<common::Json> others_;
};

// The text of a tool result's single content item.
std::string resultText(const common::Json& result);
bool resultIsError(const common::Json& result);

// A tools/call line that runs operation op through callOperation; id and argsText are
// JSON texts, written as given.
std::string callLine(std::string_view id, std::string_view op, std::string_view argsText = "{}");

// Milliseconds from t until now.
long long msSince(std::chrono::steady_clock::time_point t);

// Sanitizer builds keep freed memory in quarantine, so the process's memory is only
// measured, not checked, there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A "<field>:" line of /proc/<pid>/status in kB (VmRSS, VmHWM), -1 when absent.
long statusKB(pid_t pid, const std::string& field);

// VmRSS once it has dropped below limitKB, or its last value after 3 s: the process
// frees its buffers just after writing the response the test has already read.
long settledRSS(pid_t pid, long limitKB);

// Whether transparent huge pages are switched off on this machine.
bool hugePagesOff();

// The "THPeligible:" line of /proc/self/smaps for the mapping that holds at; empty
// when no mapping does.
std::string hugePageEligibility(const void* at);

// Whether thread tid of process pid is inside a write(2) to fd, as /proc shows it.
bool blockedInWrite(pid_t pid, pid_t tid, int fd);

// Starts the built server binary with KORVAXIS_API_URL set to url (unset when empty).
std::unique_ptr<Process> startServer(const std::string& url, const std::map<std::string, std::string>& extraEnv = {},
                                     Process::Pipes pipes = {});

// Ends a server started for a test: on a failed test its standard error is printed;
// then its input is closed and it must exit with status 0.
void endServer(Process& p, bool testFailed);

}  // namespace testsupport
