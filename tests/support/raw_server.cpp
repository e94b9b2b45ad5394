/*
 * Serves scripted replies over loopback TCP, with one thread accepting and one more for each
 * connection. serve cuts requests out of the byte stream, passes each to the handler, writes the
 * reply and then keeps, closes, resets or stalls the connection as the reply asks. Threads wait
 * for input in short polls so that they notice stop_; mu_ guards the thread list and the count
 * that waitDelivered waits on.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "support/peer.h"

namespace testsupport {

namespace {

// The Content-Length of a request head, 0 when it has none.
std::size_t contentLength(const std::string& head) {
  std::size_t pos = 0;
  // The search starts after the first line break, which skips the request line. Header names are
  // compared without regard to case, and strtoul passes over the blank before the number.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0) {
      return static_cast<std::size_t>(std::strtoul(head.c_str() + pos + 15, nullptr, 10));
    }
  }
  return 0;
}

}  // namespace

int bindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks one, so the number is read back from the socket.
  port = ntohs(addr.sin_port);
  return fd;
}

int closedPort() {
  int port = 0;
  int fd = bindLoopback(port);
  ::close(fd);
  return port;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = bindLoopback(port_);
  if (::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("listen failed");
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  stop_ = true;
  // The accepting thread goes first, so that no connection thread is added after the list is
  // taken.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    common::MutexLock lock(&mu_);
    // The threads are joined without mu_, because serve locks it to count a reply and could
    // otherwise never finish.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

bool RawServer::waitReadable(int fd, bool& readable) {
  pollfd p{fd, POLLIN, 0};
  // A hangup or error also counts as readable; the recv or accept that follows then reports it.
  readable = ::poll(&p, 1, 50) > 0;
  return !stop_;
}

// n counts from the server's start, not from this call, so replies already delivered are included.
bool RawServer::waitDelivered(int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  common::MutexLock lock(&mu_);
  while (delivered_ < n) {
    if (!deliveredCv_.WaitUntil(&mu_, deadline)) return delivered_ >= n;
  }
  return true;
}

void RawServer::acceptLoop() {
  while (!stop_) {
    bool readable = false;
    if (!waitReadable(listenFd_, readable)) break;
    if (!readable) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    common::MutexLock lock(&mu_);
    connThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  std::string buf;
  bool open = true;
  while (open) {
    // Read one request: the head up to the blank line, then Content-Length bytes.
    std::size_t headEnd;
    // A request is whole once the blank line and the body are there: with headEnd 100 and
    // Content-Length 5, that takes 109 bytes.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos ||
           buf.size() < headEnd + 4 + contentLength(buf.substr(0, headEnd + 2))) {
      bool readable = false;
      if (!waitReadable(fd, readable)) {
        open = false;
        break;
      }
      if (!readable) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;
    std::size_t total = headEnd + 4 + contentLength(buf.substr(0, headEnd + 2));
    std::string request = buf.substr(0, total);
    // Bytes past this request stay in buf as the start of the next one.
    buf.erase(0, total);
    ++requests_;

    // Called without a lock on the connection's own thread, so a handler may run for several
    // connections at once and must guard what it shares.
    Reply reply = handler_(request);
    std::size_t sent = 0;
    while (sent < reply.bytes.size()) {
      ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
      // A failed send leaves sent short of the size, and the reply is not counted as delivered.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent == reply.bytes.size() && (reply.then != Reply::stall || testsupport::waitPeerRead(fd))) {
      {
        common::MutexLock lock(&mu_);
        ++delivered_;
      }
      deliveredCv_.SignalAll();
    }
    if (reply.then == Reply::close) break;
    if (reply.then == Reply::reset) {
      linger l{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    if (reply.then == Reply::stall) {
      // Hold the connection without answering until the peer goes or the server stops.
      for (;;) {
        bool readable = false;
        if (!waitReadable(fd, readable)) break;
        if (!readable) continue;
        char chunk[512];
        // What the client sends during a stall is read and thrown away, so that its closing can be
        // noticed.
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
      }
      break;
    }
  }
  ::close(fd);
}

}  // namespace testsupport
