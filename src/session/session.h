// A terminal session: one login shell on a pseudo-terminal, recorded in a
// replay ring, handed to at most one attached sink, fed by a non-blocking
// input queue, and reported through a callback when it exits. Sessions belong
// to the daemon, not to a client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "session/state.h"
#include "sys/error.h"

namespace dudave::session {

// Where live output goes while attached; takes ownership of the chunk. Runs
// under the session's lock: it may only queue.
using Sink = std::function<void(std::string chunk)>;

// Called by Attach under the session's lock with the replay (data, from,
// reset); returns the sink for live output.
using AttachFn = std::function<Sink(std::string data, int64_t from, bool reset)>;

class Session;
using SessionPtr = std::shared_ptr<Session>;
using OnExit = std::function<void(const SessionPtr&)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the login shell. The session object stays valid for as long as
  // any of its threads runs, whatever its holders do.
  static Result<SessionPtr> Start(const std::string& key, const std::string& cwd, uint16_t cols, uint16_t rows,
                                  const std::map<std::string, std::string>& env, OnExit onExit);
  // Rebuilds a session from a handoff record (dead when the record says so or
  // has no descriptor; onExit is then never called).
  static SessionPtr Restore(OnExit onExit, const State& st);

  ~Session();

  const std::string Key;
  const int Pid;
  const int64_t StartedAt;

  // Queues input without waiting; dropped when the queue is full or the
  // session is dead.
  void Write(std::string data);
  // Replays from `since` and installs the returned sink, atomically with
  // respect to output. `owner` identifies the attachment.
  void Attach(const void* owner, int64_t since, const AttachFn& attach);
  // Clears the sink only if `owner` is still the current owner.
  void Detach(const void* owner);
  // (alive, exit code)
  std::pair<bool, int> State();
  void Resize(uint16_t cols, uint16_t rows);
  void Kill();
  int ForegroundPgrp();
  // (cols, rows), or (0, 0)
  std::pair<uint16_t, uint16_t> Size();

  // Handoff to a new executable.
  Status Pause();
  void Resume();
  // Fills `out`; for a live session its FD is an inheritable duplicate of
  // the master.
  Status Snapshot(session::State& out);

  struct Impl;

 private:
  Session(std::string key, int pid, int64_t startedAt);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dudave::session
