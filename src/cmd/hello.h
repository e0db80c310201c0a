// The commands' side of the hello: one frame out, exactly one frame back.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "json/json.h"

namespace dudave::cmd {

using Deadline = std::chrono::steady_clock::time_point;

// What the daemon answered: "ok", and "error" when it refused.
struct HelloReply {
  bool ok = false;
  std::string error;
};

// Writes the hello frame, then reads the one reply frame straight from the
// socket, without read-ahead, so that the frames behind it stay there for
// whoever reads the connection next. Reading fails with "i/o timeout" once
// `deadline` has passed. A reply that does not decode is a refusal with an
// empty error.
Result<HelloReply> exchangeHello(int fd, const json::Value& hello, Deadline deadline);

}  // namespace dudave::cmd
