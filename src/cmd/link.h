// A plain link to the daemon for the commands a person runs (`ls`, `term`):
// requests written one at a time, frames read in order.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"
#include "sys/bufreader.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "wire/wire.h"

namespace dudave::cmd {

class Link {
 public:
  explicit Link(sys::UniqueFd fd);

  // Connects to a running daemon without starting one; fails with "no daemon
  // running" when nothing answers on the socket.
  static Result<Link> toRunning();

  // Sends the request (t and a fresh id filled in) and reads frames until
  // its reply; frames read on the way are handed to `other` when given.
  Result<json::Value> call(json::Value req, const std::function<void(const wire::Frm&)>& other = nullptr);
  // The hello of `role`, answered ok or failed with the daemon's word.
  Result<json::Value> hello(const std::string& role);

  Status send(std::string_view frame);
  Result<wire::Frm> next() { return wire::Read(reader_); }
  int fd() const { return fd_.get(); }

 private:
  sys::UniqueFd fd_;
  sys::BufReader reader_;
  int64_t nextID_ = 1;
};

}  // namespace dudave::cmd
