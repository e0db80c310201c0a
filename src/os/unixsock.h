// Unix stream sockets: the daemon's listener, the commands' connection to it,
// and the peer's identity. Every descriptor made here is close-on-exec.
// (Not named socket.h: with src/ on the include path it would shadow the
// system's <sys/socket.h>.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace dudave::os {

// Binds and listens on `path`, which must not exist. Errors read
// "listen unix PATH: bind: ...".
Result<UniqueFd> listenUnix(const std::string& path);

// Connects to the socket at `path`. Errors read
// "dial unix PATH: connect: connection refused" and the like.
Result<UniqueFd> connectUnix(const std::string& path);
// The same, giving up after `timeout` when the listener's backlog is full
// (a daemon that has stopped accepting): "... connect: resource temporarily
// unavailable".
Result<UniqueFd> connectUnix(const std::string& path, std::chrono::milliseconds timeout);

// Waits for the next connection on a listener. A connection that was
// aborted before it could be taken is skipped. A listener woken by
// shutdown(2) fails with EINVAL.
Result<UniqueFd> acceptUnix(int listener);

// For a non-blocking listener served by a loop that must also hear other
// news: waits until a connection may be there or `wake` (-1 for none) is
// readable; a signal or a shut-down listener returns early too.
void waitAcceptable(int listener, int wake);
// Takes the next connection of a non-blocking listener without waiting: an
// empty descriptor when there is none. Aborted connections are skipped.
Result<UniqueFd> acceptNow(int listener);

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether the peer has closed its end of the connection in both directions,
// so that nothing we send reaches anyone. A peer that only stopped writing
// (shutdown(SHUT_WR)) still listens and is not gone.
bool peerGone(int fd);

// The credentials the peer had when it connected.
Result<PeerCred> peerCred(int fd);

}  // namespace dudave::os
