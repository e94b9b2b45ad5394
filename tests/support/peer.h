// Waiting for the other end of a loopback TCP connection to read what was sent to it.
#pragma once

#include <chrono>

namespace testsupport {

// Waits until the peer of the connected loopback socket fd, in this or another process
// on the machine, has read every byte sent to it: its receive queue, as the kernel
// reports it in /proc/net/tcp, is empty. A server that writes part of a response and
// then misbehaves (stalls, resets) uses it so that what the client saw before the
// misbehaviour does not depend on timing. False after timeout or when the connection
// is not found.
bool waitPeerRead(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
