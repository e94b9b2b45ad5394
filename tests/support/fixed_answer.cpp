/*
 * Runs a minimal TCP server on a background thread that sends fixed bytes to whoever connects. The
 * constructor opens the socket and learns its port before the thread starts, so the port is known
 * once construction ends. Connections are handled one after another, and the destructor stops the
 * loop through a shared flag.
 */
#include "support/fixed_answer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace testsupport {

FixedAnswer::FixedAnswer(std::string bytes) : bytes_(std::move(bytes)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind lets the system choose a free one and getsockname
  // reads it back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop see stop_ within about 20 ms when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::send(c, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
      // Counted before the close, so a client that has read to the end of the connection finds
      // itself included.
      ++served_;
      ::close(c);
    }
  });
}

FixedAnswer::~FixedAnswer() {
  // The thread must be joined before the socket is closed, as it polls fd_ until it leaves the
  // loop.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

}  // namespace testsupport
