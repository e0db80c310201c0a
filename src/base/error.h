// Errors are values: an operation returns Result<T> (or Status), and the text
// of an error is exactly what the user or the peer gets to see.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace dudave {

// What a caller may need to tell apart about an error, one list for every
// component so that no two mean the same value; Other for anything else.
enum class ErrorKind {
  Other,
  Eof,            // a stream ended cleanly between frames
  UnexpectedEof,  // a stream ended inside a frame
  FrameTooLarge,  // "wire: frame too large"
  EmptyFrame,     // "wire: empty frame"
  ShortData,      // "wire: short data frame"
  Deadline,       // a read deadline passed
  Closed,         // the descriptor was closed for its users
  Held,           // writes are held
  LineTooLong,    // a line longer than its bound
  NotOurs,        // a socket that is not our own daemon's
};

struct Error {
  std::string text;
  // The errno behind the error, 0 when it did not come from the system.
  int sys = 0;
  ErrorKind kind = ErrorKind::Other;

  // "prefix: cause", keeping the cause's identity.
  Error wrap(const std::string& prefix) const { return Error{prefix + ": " + text, sys, kind}; }
};

template <class T>
using Result = std::expected<T, Error>;

// Success or an error; it converts to true on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int sys = 0, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error{std::move(text), sys, kind});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The system's text for an errno value, starting in lower case like the rest
// of our error texts ("no such file or directory").
std::string errnoText(int err);

// An Error from errno, with an optional "what: " prefix.
Error sysError(int err, const std::string& what = "");

}  // namespace dudave
