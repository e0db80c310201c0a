// A terminal session: one login shell on a pseudo-terminal, recorded in a
// replay ring, handed to at most one attached sink, fed by a non-blocking
// input queue, and reported through a callback when it exits. Sessions belong
// to the daemon, not to a client.
//
// Each live session runs three threads: a reader (master -> ring and sink),
// a writer (input queue -> master) and an exit watcher (reaps the shell by
// its pid, marks the session dead, calls onExit). Each thread holds a
// reference to the session, so the object stays valid while any of them
// runs, whatever its holders do; the last reference may therefore be dropped
// on one of those threads, and the destructor copes with that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/doorbell.h"
#include "base/error.h"
#include "session/handoff.h"
#include "session/modes.h"
#include "session/ring.h"

namespace dudave::session {

// Flow control of an attachment whose viewer paces the program: waits at
// most the given time for the viewer to take what it was sent; true when
// the reader may go on (there is room, or the viewer is gone or was cut).
// Called by the reader without the session's lock, between reads, so the
// program waits on its terminal as over a slow ssh link.
using Gate = std::function<bool(std::chrono::milliseconds)>;

// Where live output goes while attached; takes ownership of the chunk. Runs
// under the session's lock: it may only queue.
using Sink = std::function<void(std::string chunk)>;

// Called by Attach under the session's lock with the replay (data, from,
// reset); returns the sink for live output.
using AttachFn = std::function<Sink(std::string data, int64_t from, bool reset)>;

// A person's view of the session, beside the application's attachment: any
// number of them, none of which may slow the application or one another.
struct Viewer {
  Sink sink;
  // Whether its link takes more output now; under the session's lock, so it
  // only looks. A viewer without room is skipped while something else keeps
  // the pane going, and is reopened from the ring once it has room again.
  std::function<bool()> room;
  // Its flow control, as a Gate: the pane waits only while every one of its
  // sinks says so, and never while the application shows it.
  Gate gate;
  // Reopens it after a skip with the ring from the first byte it missed
  // (data, from, reset), as a reattach would; under the session's lock.
  std::function<void(std::string data, int64_t from, bool reset)> reopen;
};
using ViewerAttachFn = std::function<Viewer(std::string data, int64_t from, bool reset)>;

class Session;

// Rung by every session's input and output, once armed: the process watch
// sleeps on it while no terminal shows activity.
Doorbell& activityBell();

// Whether the shell still runs; once it has ended, its exit code: the exit
// status, 128 + the signal that ended it, or -1 when no status could be had.
struct ExitState {
  bool alive = true;
  int code = 0;
  bool operator==(const ExitState&) const = default;
};
using SessionPtr = std::shared_ptr<Session>;
using OnExit = std::function<void(const SessionPtr&)>;

// A child's wait status as the exit code the protocol reports: its status,
// 128 + the signal that ended it, or -1.
int exitCode(int status);

// Entries, and bytes, that the input queue holds before further input is
// dropped. A paste of a few MiB still fits whole.
inline constexpr size_t InputQueueSize = 1024;
inline constexpr size_t InputQueueBytes = 8 << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the login shell: $SHELL (or /bin/sh, looked up on PATH) with
  // "-l", in `cwd` when that is a directory (else HOME), on a cols x rows
  // terminal (80 x 24 when either is 0), with our environment plus the
  // session's variables and `env` on top. The error is the platform's text;
  // nothing is left running then. onExit is called exactly once, on the
  // watcher's thread and without the session's lock, after the session is
  // marked dead.
  static Result<SessionPtr> start(const std::string& key, const std::string& cwd, uint16_t cols, uint16_t rows,
                                  const std::map<std::string, std::string>& env, OnExit onExit);
  // Rebuilds a session from a handoff record and takes over its FD in every
  // case (the caller must not CloseFD it afterwards); the record's Input is
  // written to the shell before any later input. The session is dead when
  // the record says so or has no descriptor; onExit is then never called.
  static SessionPtr restore(OnExit onExit, const session::Handoff& st);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string key;
  const int pid;
  const int64_t startedAt;

  // Queues input without waiting; dropped when the queue is full or the
  // session is dead.
  void write(std::string data);
  // Replays from `since` and installs the returned sink, atomically with
  // respect to output: every byte reaches the attachment once, replayed or
  // live. `owner` identifies the attachment; a previous one is replaced
  // without notice.
  void attach(const void* owner, int64_t since, const AttachFn& attach);
  // The terminal modes the output so far has left set, as of the replay's
  // end: called only from inside attach's callback or a viewer's reopen,
  // which hold the lock.
  TermModes modesLocked() const;
  // Sets the flow control of the attachment `owner`, if it is the current
  // one; it goes with the sink (a detach or another attach clears it).
  void setGate(const void* owner, Gate gate);
  // As attach, for a viewer `owner`: it is added beside the application's
  // attachment and the other viewers, replacing only an earlier one of the
  // same owner.
  void attachViewer(const void* owner, int64_t since, const ViewerAttachFn& attach);
  // Clears the sink only if `owner` is still the current owner; a viewer
  // `owner` is removed.
  void detach(const void* owner);
  // Whether the shell runs, and once it has ended its exit code.
  ExitState exitState();
  // Nothing happens when either is 0; otherwise the terminal is resized and
  // its foreground group gets SIGWINCH.
  void resize(uint16_t cols, uint16_t rows);
  // SIGHUP to the foreground group and the shell's group (only while the
  // shell has not been reaped, so a recycled pid is never signalled), then
  // the master is closed once no thread uses it. The exit is reported as
  // usual.
  void kill();
  // A count that moves with every chunk of input or output: what runs in a
  // terminal nearly always reads or writes it first, so a session whose
  // count stands still has most likely not changed its directory, its
  // foreground program or its ports.
  uint64_t activity() const;
  // The bytes of output the terminal has given so far.
  int64_t outputTotal();
  // The terminal's foreground process group, or 0.
  int foregroundPgrp();
  // (cols, rows), or (0, 0)
  std::pair<uint16_t, uint16_t> size();

  // Handoff to a new executable. Pause stops the reader (the shell keeps
  // running; its output waits in the terminal): "pause KEY: reader did not
  // stop" after 2 s. Resume starts a new reader once the old one has ended,
  // and lets input that Snapshot held flow again.
  Status pause();
  void resume();
  // The shell ended during a pause and waits, unreaped, for the resume.
  bool exitHeld();
  // Fills `out`; for a live session its FD is an inheritable duplicate of
  // the master, owned by `out`, and its Input what is queued for the shell:
  // from here until Resume nothing more is written to the terminal. On error
  // `out` is filled with FD -1. With `shareRing` (and a ring in a memory
  // file) the ring goes as an inheritable duplicate of that file, RingFd,
  // instead of as a copy of its bytes.
  Status snapshot(session::Handoff& out, bool shareRing = false);

  // The memory file that holds the ring and the session's record (key,
  // shell, exit state), for a process that is to keep them beyond ours; -1
  // when the ring lives in private memory.
  int ringFd() const;
  // A close-on-exec duplicate of the terminal's master, for the keeper to
  // hold; empty for a session without one.
  UniqueFd masterCopy();
  // Marks the session's record as forgotten: a worker that finds it in the
  // keeper's hands does not bring it back.
  void markDropped();

  struct Impl;

 private:
  Session(std::string key, int pid, int64_t startedAt);
  Session(std::string key, int pid, int64_t startedAt, Ring ring);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dudave::session
