// The inside of a Session, shared by its files (session.cpp: start and the
// three threads; handoff.cpp: pause, resume, snapshot, restore).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "session/inqueue.h"
#include "session/ring.h"
#include "session/session.h"
#include "sys/event.h"
#include "sys/pollfile.h"

namespace dudave::session {

// Most bytes taken from the master for one chunk of output.
inline constexpr size_t ReadChunk = 32 * 1024;
// A read at least this long is taken for bulk output, and what else is
// already waiting in the terminal joins its chunk.
inline constexpr size_t BulkRead = 1024;

struct Session::Impl {
  // Null only for a session restored dead. Set before any thread starts and
  // never replaced, so it is read without the lock.
  std::unique_ptr<sys::PollFile> master;
  InQueue in{InputQueueSize, InputQueueBytes};
  // A write to the terminal failed: later input is discarded until the
  // session dies. Written by whoever holds the input queue's turn.
  std::atomic<bool> inputFailed{false};

  std::mutex mu;  // guards everything below up to threadMu
  Ring ring;
  const void* owner = nullptr;
  Sink sink;
  bool alive = true;
  int code = 0;
  // Fired by the reader when it stops; a fresh one for each reader.
  std::shared_ptr<sys::Event> readDone = std::make_shared<sys::Event>();
  bool pausing = false;
  // Signalled when `pausing` is cleared; the watcher waits on it before it
  // reaps a shell that ended during a pause.
  std::condition_variable unpaused;
  // The shell has been reaped (or is not ours to signal): its pid may
  // already belong to another process.
  bool reaped = false;

  // Guards the reader's handle, which Resume replaces.
  std::mutex threadMu;
  std::thread reader, writer, watcher;

  // Each thread holds `self` so that the session outlives it.
  void readLoop(SessionPtr self);
  void writeLoop(SessionPtr self);
  void watch(SessionPtr self, OnExit onExit);
  // Waits for the shell to end and reaps it, setting `reaped` under the
  // lock in the same step so Kill never signals a pid we no longer own.
  int waitExit(int pid);

  // Starts the reader (caller holds threadMu); fails when no thread could
  // be made.
  Status startReaderLocked(const SessionPtr& self);
  // Starts reader, writer and watcher; on failure closes the master and the
  // queue (what did start then ends by itself) and returns the error.
  Status startThreads(const SessionPtr& self, OnExit onExit);
};

// The exit code of a wait status: exit status, 128 + signal, or -1.
int exitCode(int status);

}  // namespace dudave::session
