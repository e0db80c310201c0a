// A plain link to the daemon for the commands a person runs (`ls`, `term`):
// requests written one at a time, frames read in order. Every request waits
// for its reply a bounded time: a stopped or wedged daemon takes what we
// write and never answers, and a person's command must end all the same.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "json/json.h"
#include "os/bufreader.h"
#include "wire/wire.h"

namespace dudave::cmd {

// How long a daemon has to answer a quick question (a hello, the listing).
inline constexpr std::chrono::milliseconds AnswerTimeout{5'000};

// "the daemon does not answer (pid N)"; without the pid when it is unknown.
Error notAnswering(pid_t pid);

// The entry of `key` in a "sessions" reply, if it lists one.
std::optional<json::Value> findSession(const json::Value& reply, const std::string& key);

class Link {
 public:
  explicit Link(UniqueFd fd);

  // Connects to a running daemon without starting one; fails with "no daemon
  // running" when nothing answers on the socket, and as `notAnswering` when
  // a daemon holds the socket but does not take the connection.
  static Result<Link> toRunning();

  // Sends the request (t and a fresh id filled in) and reads frames until
  // its reply; frames read on the way are handed to `other` when given.
  // Fails as `notAnswering` when the reply has not come within `wait`.
  Result<json::Value> call(json::Value req, std::chrono::milliseconds wait,
                           const std::function<void(const wire::Frm&)>& other = nullptr);
  // The hello of `role`, answered ok or failed with the daemon's word.
  // `flow` asks that our panes wait for us rather than cut us when we fall
  // behind: a person's terminal is slower than a flood of output.
  Result<json::Value> hello(const std::string& role, std::chrono::milliseconds wait, bool flow = false);

  // The next frame, waiting as long as it takes.
  Result<wire::Frm> next() { return wire::read(reader_); }
  int fd() const { return fd_.get(); }
  // The daemon's pid from the connection's peer credentials; 0 if unknown.
  pid_t daemonPid() const { return pid_; }

 private:
  UniqueFd fd_;
  os::BufReader reader_;
  pid_t pid_ = 0;
  int64_t nextID_ = 1;
};

}  // namespace dudave::cmd
