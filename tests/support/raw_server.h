// A minimal scripted HTTP/1.1 server on 127.0.0.1 for cases a regular server cannot
// produce: exact status lines, resets mid-response, stalls, hand-made encodings. It
// counts accepted connections and requests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace testsupport {

class RawServer {
 public:
  struct Reply {
    enum Then { keepOpen, close, reset, stall };
    std::string bytes;
    Then then = keepOpen;
  };
  // Called once per request with the raw request (head and body).
  using Handler = std::function<Reply(const std::string& request)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }

  // Waits until n replies have been written whole; a reply that stalls counts once the
  // client has also read it off its socket, so that what the client does next follows
  // from having read it. False after timeout.
  bool waitDelivered(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits up to 50 ms for fd to become readable; false when stopping.
  bool waitReadable(int fd, bool& readable);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::thread acceptThread_;
  common::Mutex mu_;
  common::CondVar deliveredCv_;
  std::vector<std::thread> connThreads_ GUARDED_BY(mu_);
  int delivered_ GUARDED_BY(mu_) = 0;
};

// A socket bound to 127.0.0.1:port (0: any free port), not yet listening; port is set
// to the port bound. Throws when no socket can be bound.
int bindLoopback(int& port);

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedPort();

}  // namespace testsupport
