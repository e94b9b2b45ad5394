/*
 * Runs a program on three pipes and, on top of that, exchanges JSON-RPC messages with it, one per
 * line. Each output pipe that is read has a thread in pump, which appends to a buffer under mu_
 * and wakes cv_; readLine and waitStderr sleep on cv_ and search those buffers. Client turns lines
 * into JSON and sets aside messages that nobody asked for yet. The free functions build requests,
 * pick results apart and read memory and thread state from /proc. The child is reaped in wait,
 * whose stored status tells the rest of Process that the pid must no longer be signalled.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

// SIGPIPE is ignored for the whole test process, so a write to a child that has gone fails in send
// instead of ending the tests. The child sets the default again before execve, because an ignored
// signal would stay ignored in the new program.
Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, Pipes pipes) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 0,
  // 1 and 2 do not carry the flag. Without it the child would hold the write end of its own
  // standard input and never see its end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    // An inherited variable that env also names is left out, so the child does not get two entries
    // for one key.
    if (key == "KORVAXIS_API_URL" || env.count(key)) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers refer to the strings in envs, which must not change or grow from here until
  // execve.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Both arrays are complete before the fork: another thread, such as a pump, may hold the
  // allocator's lock at that moment, and the child has no thread that would release it.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, which wait then reports as status 127. _exit leaves out the
    // exit handlers and the output buffers copied from the test process.
    _exit(127);
  }
  // This has to come before err[1] is closed, since the path names that descriptor.
  if (!pipes.readStderr) {
    // Opening the pipe anew gives a description of its own, so O_NONBLOCK here leaves
    // the child's standard error blocking.
    errFill_ = ::open(("/proc/self/fd/" + std::to_string(err[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // The child's ends are closed here, as a write end still open in this process would keep the
  // pumps from ever seeing the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pipes.readStdout) out_thread_ = std::thread([this] { pump(out_, &out_buf_); });
  if (pipes.readStderr) err_thread_ = std::thread([this] { pump(err_, &err_buf_); });
}

// A joinable thread marks a pipe that is being read, so a second call starts nothing. After a join
// a new pump may start; at the end of the pipe, or on a descriptor of -1, its first read returns 0
// or fails and it finishes at once.
void Process::startReading() {
  if (!out_thread_.joinable()) out_thread_ = std::thread([this] { pump(out_, &out_buf_); });
  if (!err_thread_.joinable()) err_thread_ = std::thread([this] { pump(err_, &err_buf_); });
}

bool Process::fillStderr() {
  if (errFill_ < 0 || err_thread_.joinable()) return false;
  // Whole pages while they fit, then single bytes into the last page's rest.
  const std::string page(4096, '.');
  // Linux writes up to 4096 bytes to a pipe whole or not at all, so in non-blocking mode this loop
  // ends when no full page fits.
  while (::write(errFill_, page.data(), page.size()) > 0) {
  }
  while (::write(errFill_, ".", 1) > 0) {
  }
  // EAGAIN means the pipe is full; another error, such as EPIPE with no reader left, gives false.
  return errno == EAGAIN;
}

// The order matters: the child is killed and reaped first, then the write ends held here are
// closed, then the pumps are joined, and only then are the descriptors they read from closed.
Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    wait(10s);
  }
  closeStdin();
  // errFill_ is itself a write end of the standard-error pipe, so the pump could not reach the end
  // while it is open.
  if (errFill_ >= 0) close(errFill_);
  errFill_ = -1;
  startReading();  // the pumps end at the pipes' end
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// The read happens without mu_, so a silent child does not lock out stdoutText or readLine. The
// lock is taken only to append or to record the end.
void Process::pump(int fd, std::string* buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      // Only standard output has an end flag. It lets readLine give up early, while waitStderr
      // waits out its timeout even if standard error has ended.
      if (buf == &out_buf_) out_eof_ = true;
      cv_.notify_all();
      return;
    }
    buf->append(chunk, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

// A pipe may accept only part of the data, so the written prefix is dropped and the rest tried
// again. On false some bytes may already have reached the child.
bool Process::send(std::string_view data) {
  while (!data.empty()) {
    if (in_ < 0) return false;
    ssize_t n = write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::closeStdin() {
  if (in_ >= 0) {
    close(in_);
    // With -1 stored, a repeated call or the destructor does not close a number that has since
    // been given to another file.
    in_ = -1;
  }
}

bool Process::closeStdout() {
  if (out_thread_.joinable()) return false;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return true;
}

// With out_buf_ "ab\ncd" and out_pos_ 0, the line feed is at 2, "ab" is returned and out_pos_
// becomes 3; the next call waits for the rest of "cd".
std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes already searched are not searched again as a long line arrives in chunks.
  std::size_t from = out_pos_;
  for (;;) {
    auto nl = out_buf_.find('\n', from);
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(out_pos_, nl - out_pos_);
      out_pos_ = nl + 1;
      return line;
    }
    from = out_buf_.size();
    // Tested after the search, so lines that came before the end are still handed out. A last line
    // without a line feed is not returned; stdoutText shows it.
    if (out_eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string Process::stdoutText() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_buf_;
}

std::string Process::stderrText() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_buf_;
}

bool Process::waitStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The whole buffer is searched, so text that arrived before the call counts and returns at once.
  return cv_.wait_for(lock, timeout, [&] { return err_buf_.find(needle) != std::string::npos; });
}

// A pipe that was never read has no thread, and is not waited for.
void Process::drainOutput() {
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Process::signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!status_) kill(pid_, sig);
}

// waitpid has no timeout, so it is polled every 5 ms, at least once even with a timeout of 0. A
// child can be reaped only once, hence the stored status for later calls.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<common::Json> Client::next(std::chrono::milliseconds timeout) {
  auto line = p_.readLine(timeout);
  if (!line) return std::nullopt;
  auto j = common::parseJSON(*line);
  // A line that does not parse becomes a JSON string, so request and waitNotification keep it in
  // others_ instead of losing it.
  if (!j.ok()) return common::Json("<<not json>> " + *line);
  return std::move(j).value();
}

std::optional<common::Json> Client::request(const std::string& method, const common::Json& params,
                                            std::chrono::milliseconds timeout) {
  long id = nextId();
  common::Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) req["params"] = params;
  p_.sendLine(req.dump());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all messages read on the way, so a stream of notifications cannot
    // prolong the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if (m->is_object() && m->contains("id") && (*m)["id"] == id) return m;
    if (m->is_object() && !m->contains("id")) {
      notes_.push_back(*m);
    } else {
      others_.push_back(*m);
    }
  }
}

std::optional<common::Json> Client::initialize(const std::string& version) {
  common::Json params = {{"capabilities", common::Json::object()},
                         {"clientInfo", {{"name", "test-client"}, {"version", "1.0"}}}};
  if (!version.empty()) params["protocolVersion"] = version;
  return request("initialize", params);
}

std::optional<common::Json> Client::call(const std::string& tool, const common::Json& arguments,
                                         std::chrono::milliseconds timeout) {
  common::Json params = {{"name", tool}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  auto r = request("tools/call", params, timeout);
  if (!r) return std::nullopt;
  if (r->contains("result")) return (*r)["result"];
  // Null says that a response came without a result; nullopt says that none came in time.
  return common::Json(nullptr);
}

std::optional<common::Json> Client::callOperationRaw(const std::string& name, const std::string& argsText,
                                                     std::chrono::milliseconds timeout) {
  const long id = nextId();
  // name goes in unescaped, so it must hold nothing that JSON would need escaped.
  if (!p_.sendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"tools/call","params":{"name":"callOperation","arguments":{"name":")" + name +
                   R"(","arguments":)" + argsText + "}}}")) {
    return std::nullopt;
  }
  // At most 50 messages are read, each with the full timeout. Those with another id or none are
  // dropped, not put in notes_ or others_.
  for (int i = 0; i < 50; ++i) {
    auto m = next(timeout);
    if (!m) break;
    if (m->is_object() && m->value("id", -1L) == id) return (*m)["result"];
  }
  return std::nullopt;
}

common::Json Client::callRaw(const std::string& name, const std::string& argsText) {
  auto r = callOperationRaw(name, argsText);
  if (!r) ADD_FAILURE() << "no response to " << name << " " << argsText;
  return r ? *r : common::Json(nullptr);
}

bool Client::waitNotification(const std::string& method, std::chrono::milliseconds timeout) {
  for (auto it = notes_.begin(); it != notes_.end(); ++it) {
    if (it->value("method", "") == method) {
      // Taken out, so that one notification satisfies one wait. Earlier calls may have put it here
      // while looking for something else.
      notes_.erase(it);
      return true;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = next(left);
    if (!m) return false;
    if (m->is_object() && !m->contains("id")) {
      if (m->value("method", "") == method) return true;
      notes_.push_back(*m);
    } else {
      others_.push_back(*m);
    }
  }
}

std::string resultText(const common::Json& result) {
  if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
  return result["content"][0].value("text", "");
}

bool resultIsError(const common::Json& result) {
  return result.is_object() && result.value("isError", false);
}

std::string callLine(std::string_view id, std::string_view op, std::string_view argsText) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id;
  line += R"(,"method":"tools/call","params":{"name":"callOperation","arguments":{"name":")";
  line += op;
  line += R"(","arguments":)";
  line += argsText;
  // These close the outer arguments, the params and the message.
  line += "}}}";
  return line;
}

long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

long statusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that starts with it. stol skips the
    // blanks and stops before the unit, so "VmRSS:  1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long settledRSS(pid_t pid, long limitKB) {
  long rss = statusKB(pid, "VmRSS");
  // A process that has gone reads as -1, which ends the loop for any limit from 0 up.
  for (int i = 0; i < 60 && rss >= limitKB; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rss = statusKB(pid, "VmRSS");
  }
  return rss;
}

bool hugePagesOff() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  // The kernel puts the mode in force in brackets, as in "always madvise [never]". A file that is
  // missing or empty counts as off.
  return modes.empty() || modes.find("[never]") != std::string::npos;
}

std::string hugePageEligibility(const void* at) {
  std::ifstream f("/proc/self/smaps");
  const auto a = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(f, line);) {
    const std::string first = line.substr(0, line.find(' '));
    const std::size_t dash = first.find('-');
    // Field lines begin with a name ending in a colon, while a mapping begins with its address
    // range in hexadecimal.
    if (dash != std::string::npos && first.back() != ':') {  // a mapping's first line
      const auto lo = std::stoull(first.substr(0, dash), nullptr, 16);
      const auto hi = std::stoull(first.substr(dash + 1), nullptr, 16);
      // The upper address is exclusive: for 1000-2000, address 1fff is inside and 2000 is not.
      inside = a >= lo && a < hi;
    } else if (inside && first == "THPeligible:") {
      return line;
    }
  }
  return "";
}

bool blockedInWrite(pid_t pid, pid_t tid, int fd) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  std::string arg;
  // For a thread that is not blocked the file holds a word instead of a number, so the extraction
  // fails and the answer is false.
  if (!(f >> nr >> arg)) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%x", fd);
  // The first argument of write is the descriptor, shown in hexadecimal: 10 appears as 0xa.
  return nr == SYS_write && arg == buf;
}

std::unique_ptr<Process> startServer(const std::string& url, const std::map<std::string, std::string>& extraEnv,
                                     Process::Pipes pipes) {
  std::map<std::string, std::string> env = extraEnv;
  // A url given here wins over an entry in extraEnv; an empty one leaves that entry as it is.
  if (!url.empty()) env["KORVAXIS_API_URL"] = url;
  return std::make_unique<Process>(KORVAXIS_BIN, std::vector<std::string>{}, env, pipes);
}

void endServer(Process& p, bool testFailed) {
  if (testFailed) std::fprintf(stderr, "server standard error:\n%s\n", p.stderrText().c_str());
  p.closeStdin();
  // A timeout gives nullopt, which does not equal 0 and so fails the test as well.
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace testsupport
