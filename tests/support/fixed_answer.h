// A raw local upstream on 127.0.0.1 (random port) that answers every connection with
// the same bytes, whatever was asked: for heads and bodies no well-behaved HTTP server
// library would send.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class FixedAnswer {
 public:
  // Reads each request's head (up to its blank line, or about 5 s), writes bytes,
  // then closes the connection.
  explicit FixedAnswer(std::string bytes);
  ~FixedAnswer();
  FixedAnswer(const FixedAnswer&) = delete;
  FixedAnswer& operator=(const FixedAnswer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int served() const { return served_.load(); }  // connections answered so far

 private:
  std::string bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
