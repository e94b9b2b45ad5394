// Drives mcp::Server::Serve over two pipes on a thread of its own: lines go in, output
// lines are collected by a reader thread; log lines are captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "support/logcapture.h"
#include "mcp/server.h"

namespace mcptest {

using namespace std::chrono_literals;

using testsupport::LogCapture;

// Two threads share this object: the serving thread stores result_, and the reader thread fills
// pending_, lines_ and eof_. mu_ guards all four, and cv_ wakes whoever waits for them. The server
// is held by reference and used until the serving thread is joined, so it must outlive the
// Harness; tests declare it first.
class Harness {
 public:
  // readNow false leaves the output pipe unread until startReading.
  explicit Harness(mcp::Server& s, bool readNow = true) : server_(s) {
    if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) std::abort();
    serving_ = std::thread([this] {
      // Serve runs without the lock, so readLine and waitServe can wait and time out while it is
      // still serving.
      auto r = server_.Serve(in_[0], out_[1], false);
      std::lock_guard<std::mutex> l(mu_);
      result_.emplace(std::move(r));
      cv_.notify_all();
    });
    if (readNow) startReading();
  }

  ~Harness() {
    if (in_[1] >= 0) close(in_[1]);
    // A reader is needed here because Serve may be blocked on a full output pipe and the join
    // below would then never end. After finish the reader has already been joined, so a second one
    // starts and ends at its first read.
    if (!reader_.joinable()) startReading();
    if (serving_.joinable()) serving_.join();
    // The reader sees end of file only once the write end is closed, so this comes after Serve has
    // returned and before the reader is joined.
    if (out_[1] >= 0) close(out_[1]);
    if (reader_.joinable()) reader_.join();
    for (int fd : {in_[0], out_[0]}) {
      if (fd >= 0) close(fd);
    }
  }

  int outReadFd() const { return out_[0]; }
  int outWriteFd() const { return out_[1]; }

  // Must not be called while a reader is running: assigning to a joinable std::thread terminates
  // the program.
  void startReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(out_[0], buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> l(mu_);
        pending_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read may end in the middle of a line. After "ab\ncd" the line "ab" is queued and "cd"
        // stays in pending_ until its line feed arrives; a tail without one is never handed out.
        while ((nl = pending_.find('\n')) != std::string::npos) {
          lines_.push_back(pending_.substr(0, nl));
          pending_.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> l(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }

  // Closes the read end of the output pipe, so that writes fail.
  void closeOutputReader() {
    close(out_[0]);
    out_[0] = -1;
  }

  bool send(std::string_view data) {
    // A pipe may take only part of the data, so the loop continues with the rest. The call blocks
    // while the pipe is full and Serve is not reading.
    while (!data.empty()) {
      ssize_t n = write(in_[1], data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool sendLine(std::string_view line) { return send(std::string(line) + "\n"); }

  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    // Lines already collected are still handed out after end of file; nullopt means the time ran
    // out or the output ended with nothing left.
    if (!cv_.wait_for(l, timeout, [&] { return !lines_.empty() || eof_; }) || lines_.empty()) return std::nullopt;
    std::string s = std::move(lines_.front());
    lines_.pop_front();
    return s;
  }

  std::optional<common::Json> readJSON(std::chrono::milliseconds timeout = 10s) {
    auto line = readLine(timeout);
    if (!line) return std::nullopt;
    auto j = common::parseJSON(*line);
    // Text that does not parse comes back as a marked string, so a test shows what arrived instead
    // of reporting a missing answer.
    if (!j.ok()) return common::Json("<<not json>> " + *line);
    return std::move(j).value();
  }

  // Reads messages until the response with this id; others are kept in skipped.
  std::optional<common::Json> waitResponse(const common::Json& id, std::vector<common::Json>* skipped = nullptr,
                                           std::chrono::milliseconds timeout = 10s) {
    // One deadline covers all messages read, so a stream of notifications cannot extend the wait
    // beyond the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = readJSON(left);
      if (!m) return std::nullopt;
      if (m->is_object() && m->contains("id") && (*m)["id"] == id && !m->contains("method")) return m;
      if (skipped != nullptr) skipped->push_back(*m);
    }
  }

  void closeInput() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }

  // The result of Serve once it has returned, waiting up to timeout.
  std::optional<common::Result<void>> waitServe(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return result_.has_value(); })) return std::nullopt;
    return *result_;
  }

  // Ends input, waits for Serve to return, and gives every output line not yet read.
  std::vector<std::string> finish(common::Result<void>* served = nullptr) {
    closeInput();
    if (!reader_.joinable()) startReading();  // Serve may be waiting for output to drain
    if (serving_.joinable()) serving_.join();
    // Reading result_ without the lock is fine here, because the thread that wrote it has been
    // joined.
    if (served != nullptr) *served = *result_;
    close(out_[1]);
    out_[1] = -1;
    reader_.join();
    std::lock_guard<std::mutex> l(mu_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  mcp::Server& server_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread serving_, reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  std::optional<common::Result<void>> result_;
};

inline std::string request(const common::Json& id, const std::string& method, const common::Json& params = nullptr) {
  common::Json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params leave the member out; to send an empty object, pass Json::object().
  if (!params.is_null()) r["params"] = params;
  return r.dump();
}

inline std::string callLine(const common::Json& id, const std::string& tool, const common::Json& args = nullptr) {
  common::Json p = {{"name", tool}};
  if (!args.is_null()) p["arguments"] = args;
  return request(id, "tools/call", p);
}

// A gate that handlers wait on until the test opens it; counts who is inside.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    cv_.notify_all();
    // The limit keeps a forgotten open() from hanging a test for good. The gate never closes
    // again, so calls that arrive after open() pass straight through.
    cv_.wait_for(l, 20s, [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitInside(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    // Counts the callers waiting at this moment, not those that have already left.
    return cv_.wait_for(l, timeout, [&] { return inside_ >= n; });
  }
  int maxInside() {
    std::lock_guard<std::mutex> l(mu_);
    return maxInside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  int maxInside_ = 0;
};

}  // namespace mcptest
