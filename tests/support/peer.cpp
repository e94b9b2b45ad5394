#include "support/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {
namespace {

// An IPv4 address as /proc/net/tcp writes it.
std::string procAddress(const sockaddr_in& a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return buf;
}

// The send or receive queue of the socket local -> remote; -1 when there is none.
long queueOf(const std::string& local, const std::string& remote, bool send) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues;
    if (!(fields >> slot >> loc >> rem >> state >> queues)) continue;
    if (loc != local || rem != remote) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return std::stol(send ? queues.substr(0, colon) : queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

}  // namespace

bool waitPeerRead(int fd, std::chrono::milliseconds timeout) {
  sockaddr_in own{}, peer{};
  socklen_t ownLen = sizeof own, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || own.sin_family != AF_INET) {
    return false;
  }
  const std::string ownText = procAddress(own), peerText = procAddress(peer);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Everything sent has been acknowledged, so it is in the peer's receive queue
    // (the peer's socket has the two addresses the other way round), and that is empty.
    const long unacked = queueOf(ownText, peerText, true);
    const long unread = unacked == 0 ? queueOf(peerText, ownText, false) : 0;
    if (unacked == 0 && unread == 0) return true;
    if (unacked < 0 || unread < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 1);
  }
}

}  // namespace testsupport
